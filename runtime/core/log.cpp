// The level state every OS layer's OSL_SetLog and OSL_Log share. Constant-initialised only, so
// a plug-in loaded into a program sees the one copy, set up before any constructor runs.
#include "runtime/core/log.h"

extern "C" {

const char *const LogLevel2Str[LOG_LEVEL_COUNT] = {
    "Panic", "Print", "Error", "Info", "SP", "Hook", "FSF",
    "Cache", "LogIO", "PhysIO", "Debug1", "Debug2", "High",
};

static int s_defaultLevel = LOG_LEVEL_ERROR;
int *g_LogLevel = &s_defaultLevel;

int GetLogLevel(void)
{
    int *p = __atomic_load_n(&g_LogLevel, __ATOMIC_ACQUIRE);
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

const char *cor_levelName(int level)
{
    if (level < 0 || level >= LOG_LEVEL_COUNT)
        return "?";
    return LogLevel2Str[level];
}

}
