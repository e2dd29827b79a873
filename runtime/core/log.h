// Levelled logging shared by every program of the system (and, through the host program's
// symbols, by its plug-ins). The entry points OSL_SetLog and OSL_Log belong to the OS layer
// (runtime/core/osl.h); this header holds the levels and the level state they share.
#pragma once

#include "runtime/core/osl.h"

#define LOG_LEVEL_PANIC   0
#define LOG_LEVEL_PRINT   1
#define LOG_LEVEL_ERROR   2
#define LOG_LEVEL_INFO    3
#define LOG_LEVEL_SP      4
#define LOG_LEVEL_HOOK    5
#define LOG_LEVEL_FSF     6
#define LOG_LEVEL_CACHE   7
#define LOG_LEVEL_LOGIO   8
#define LOG_LEVEL_PHYSIO  9
#define LOG_LEVEL_DEBUG1  10
#define LOG_LEVEL_DEBUG2  11
#define LOG_LEVEL_HIGH    12
#define LOG_LEVEL_COUNT   13

#define LOG_MSG_SIZE      1024   // one message: at most 1023 characters and a NUL
#define LOG_DEST_SIZE     1024   // destination text: at most 1023 characters and a NUL
#define LOG_LEVELFILE_SIZE 32    // the level file: "%d" of the level, NUL-padded

extern "C" {

// Level names by number, 0 to 12.
extern const char *const LogLevel2Str[LOG_LEVEL_COUNT];

// The current threshold: the integer of whoever called OSL_SetLog last; until then a private
// integer holding 2 (Error). Read again for every message.
extern int *g_LogLevel;

int  GetLogLevel(void);        // *g_LogLevel
// The level name for any number ("?" outside 0 to 12).
const char *cor_levelName(int level);

// User space only.
int  syslogfile(void);         // true when the destination is the system log
void cor_setLogLevel(void);    // rewrites the level file with the current level

// Seams for tests. The level file path defaults to CORVANE_LOGLEVEL_FILE; NULL restores it.
// The text is used where it stands, so it must outlive its use.
void cor_setLogLevelPath(const char *path);
// Like OSL_SetLog with a file destination, for a file the caller has opened and checked itself
// (a path it must not open again by name): the log takes fd, writes to it and closes it when
// the destination changes next. name is only what the destination reads as.
void cor_setLogFile(int *level, int fd, const char *name);
// Receives every system-log text instead of the system log; NULL restores the system log.
typedef void (*CorSyslogSink)(const char *text);
void cor_setSyslogSink(CorSyslogSink sink);

}
