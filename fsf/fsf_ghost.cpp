// Ghost files: a write to a path naming "CorvaneConfig.ghost" runs one configuration command,
// the next read returns its reply. Nothing reaches the disks or the controller.
#include <cstring>

#include "fsf/fsf.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"

namespace {

constexpr int kCommandBytes = 1024;

// ghost_lock, one for every ghost record: free after a write, taken by a read. It is binary:
// two writes leave one read to pass, not two. g_ghostMutex guards the flag and the count of
// waiting readers; g_ghostWake hands a release to one of them.
void *g_ghostMutex;
void *g_ghostWake;
bool g_ghostFree = true;
int g_ghostWaiting;

} // namespace

extern "C" {

void fsf_ghostInit(void)
{
    if (g_ghostMutex)
        return;
    g_ghostMutex = OSL_SemCreate(OSL_SEM_PRIVATE);
    g_ghostWake = OSL_SemCreate(OSL_SEM_PRIVATE);
    if (g_ghostWake)
        OSL_SemDown(g_ghostWake);
}

void fsf_ghostRelease(void)
{
    if (!g_ghostMutex)
        return;
    OSL_SemDown(g_ghostMutex);
    if (!g_ghostFree) {
        g_ghostFree = true;
        if (g_ghostWaiting > 0) {
            g_ghostWaiting--;
            OSL_SemUp(g_ghostWake);
        }
    }
    OSL_SemUp(g_ghostMutex);
}

void fsf_ghostClear(void) { fsf_ghostRelease(); }

static void ghostTake(void)
{
    OSL_SemDown(g_ghostMutex);
    while (!g_ghostFree) {
        g_ghostWaiting++;
        OSL_SemUp(g_ghostMutex);
        OSL_SemDown(g_ghostWake);
        OSL_SemDown(g_ghostMutex);
    }
    g_ghostFree = false;
    OSL_SemUp(g_ghostMutex);
}

int ghost_write(IR *ir, VmemAddr *data, size_t *written)
{
    int rc = -1;
    auto *cmd = static_cast<char *>(cormem_memalign(-8, kCommandBytes, "GW__"));
    if (cmd && ir->ghostSem) {
        OSL_SemDown(ir->ghostSem);
        if (!ir->ghostReply)
            ir->ghostReply = static_cast<char *>(cormem_memalign(-8, FSF_REPLY_BYTES, "GW1_"));
        if (ir->ghostReply) {
            size_t n = data->count < (size_t)kCommandBytes - 1 ? data->count : (size_t)kCommandBytes - 1;
            VmemAddr dst{cmd, n, VMEM_ADDR_KERNEL, 0};
            if (vmem_memcpy_cb(&dst, data, n) == 0) {
                cmd[n] = 0;
                // Commands that change settings or name files are the administrator's; a caller
                // that is not root gets the reports only.
                int flags = FSF_CMD_INXFER | (ir->cred.uid == 0 ? FSF_CMD_ROOT : 0);
                fsf_processConfigAs(ir->ghostReply, cmd, flags);
                *written = data->count;
                rc = 0;
            }
        }
        OSL_SemUp(ir->ghostSem);
    }
    cormem_free(cmd);
    fsf_ghostRelease();
    return rc;
}

int ghost_read(IR *ir, VmemAddr *data, size_t *got)
{
    *got = 0;
    if (!g_ghostMutex || !ir->ghostSem)
        return 0;
    ghostTake();
    OSL_SemDown(ir->ghostSem);
    if (ir->ghostReply) {
        size_t n = strlen(ir->ghostReply);
        if (n > data->count)
            n = data->count;
        VmemAddr src{ir->ghostReply, n, VMEM_ADDR_KERNEL, 0};
        if (vmem_memcpy_cb(data, &src, n) == 0)
            *got = n;
        cormem_free(ir->ghostReply);
        ir->ghostReply = nullptr;
    }
    OSL_SemUp(ir->ghostSem);
    return 0;
}

}
