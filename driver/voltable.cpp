// The fused-mount table of the core: one block per mount, kept packed. It changes only under the
// core's lock (fsf_lock); readers outside the core take that lock around their walk.
#include <cstring>

#include "driver/drv.h"
#include "runtime/core/cormem.h"

namespace {
void *g_volTable[FSF_MOUNT_SLOTS];
int g_volUsed;
} // namespace

extern "C" {

void *fsf_volNew_cb(int32_t blockBytes)
{
    if (g_volUsed >= FSF_MOUNT_SLOTS || blockBytes <= 0)
        return nullptr;
    void *b = cormem_memalign(-8, blockBytes, "VOLN");
    if (b)
        g_volTable[g_volUsed++] = b;
    return b;
}

int fsf_volFree_cb(void *block)
{
    for (int i = 0; i < g_volUsed; i++)
        if (g_volTable[i] == block) {
            memmove(&g_volTable[i], &g_volTable[i + 1], sizeof(void *) * (size_t)(g_volUsed - i - 1));
            g_volTable[--g_volUsed] = nullptr;
            cormem_free(block);
            break;
        }
    return 0;
}

FusedMount *fsf_volGet_cb(int slot)
{
    return slot >= 0 && slot < g_volUsed ? static_cast<FusedMount *>(g_volTable[slot]) : nullptr;
}

}
