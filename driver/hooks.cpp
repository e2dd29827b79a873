// Hooks of the file-system types' operation tables. The tables come with the kernel host's
// file-system layer; until the module is built against it, nothing is patched and every hook
// request fails. The entry points exist so that the control requests and unload keep their
// order of calls.
#include "driver/drv.h"
#include "runtime/core/log.h"

extern "C" {

void fstypeIdx_init(void) {}

// Not yet possible: no operation tables to patch.
int hook(struct vfs *, int how)
{
    OSL_Log(LOG_LEVEL_HOOK, "hook: operation tables not available (how %d)\n", how);
    return -1;
}

void unhook(void) {}

void unhookByName(const char *) {}

void hookall(void) { OSL_Log(LOG_LEVEL_DEBUG2, "Hookall called"); }

}
