// The callbacks a driver supplies to the core: the packed table of mount blocks, the disks of a
// volume (fake handles, counted), the platform's file size and memory copies.
#include <strings.h>

#include <cstring>
#include <mutex>

#include "fsf/testing/fake_platform.h"
#include "runtime/core/cormem.h"

namespace fake {

namespace {
// Keeps the mount blocks in a packed array and stands in for the disks with counted handles.
// fsf_volNew_cb appends and fsf_volFree_cb closes the gap, so slots 0 to g_used - 1 are filled and
// a slot number may name another mount after a free. g_tableLock guards the table, its count and
// its limit. Handles are made by fsf_getFDs_cb, moved into a mount by fsf_replaceRaw_cb and
// cleared by fsf_releaseRaw_cb.
std::mutex g_tableLock;
void *g_table[FSF_MOUNT_SLOTS];
int g_used = 0;
int g_limit = FSF_MOUNT_SLOTS;
Disks g_disks;
} // namespace

int mountSlotsUsed()
{
    std::lock_guard<std::mutex> g(g_tableLock);
    return g_used;
}

void setMountSlotLimit(int n)
{
    std::lock_guard<std::mutex> g(g_tableLock);
    g_limit = n;
}

Disks &disks() { return g_disks; }

void resetPlatform()
{
    std::lock_guard<std::mutex> g(g_tableLock);
    // Blocks still listed are freed here, so a mount pointer kept from before the reset must not
    // be used after it.
    for (int i = 0; i < g_used; i++)
        cormem_free(g_table[i]);
    memset(g_table, 0, sizeof g_table);
    g_used = 0;
    g_limit = FSF_MOUNT_SLOTS;
    g_disks = Disks();
}

} // namespace fake

using namespace fake;

extern "C" {

void *fsf_volNew_cb(int32_t blockBytes)
{
    std::lock_guard<std::mutex> g(g_tableLock);
    // A test can lower the limit to make mount creation fail as if the table were full.
    if (g_used >= g_limit)
        return nullptr;
    void *b = cormem_memalign(-8, blockBytes, "VOLN");
    if (b)
        g_table[g_used++] = b;
    return b;
}

int fsf_volFree_cb(void *block)
{
    std::lock_guard<std::mutex> g(g_tableLock);
    for (int i = 0; i < g_used; i++)
        if (g_table[i] == block) {
            // With five blocks and i = 1, three pointers (5 - 1 - 1) move from slots 2-4 to 1-3,
            // then slot 4 is cleared. A block that is not in the table is left alone, and the call
            // still returns 0.
            memmove(&g_table[i], &g_table[i + 1], sizeof(void *) * (g_used - i - 1));
            g_table[--g_used] = nullptr;
            cormem_free(block);
            break;
        }
    return 0;
}

FusedMount *fsf_volGet_cb(int slot)
{
    std::lock_guard<std::mutex> g(g_tableLock);
    return slot >= 0 && slot < g_used ? static_cast<FusedMount *>(g_table[slot]) : nullptr;
}

int fsf_getFDs_cb(FusedMount *, VolInfo *v, uintptr_t *handles)
{
    // Runs before getFdsResult is read, so the hook can still decide how this very call ends.
    if (g_disks.duringGetFds)
        g_disks.duringGetFds();
    if (g_disks.getFdsResult != 0)
        return g_disks.getFdsResult;
    // Every disk opened gets a handle of its own: 1, 2, ... in the order they were opened.
    for (uint32_t i = 0; i < v->nDisks; i++)
        handles[i] = (uintptr_t)++g_disks.opened;
    return 0;
}

int fsf_replaceRaw_cb(FusedMount *m, uintptr_t *fresh)
{
    for (uint32_t i = 0; i < m->volume->nDisks; i++) {
        uintptr_t old = m->handles[i];
        m->handles[i] = fresh[i];
        // Ownership passes to the mount, and zero leaves the caller nothing to release again.
        // Handles {1, 2} replaced by {3, 4} leave fresh as {0, 0} and add 2 to released.
        fresh[i] = 0;
        if (old)
            g_disks.released++;
    }
    return 0;
}

int fsf_releaseRaw_cb(FusedMount *m)
{
    if (m && m->volume)
        for (uint32_t i = 0; i < m->volume->nDisks; i++)
            if (m->handles[i]) {
                // Zero marks the handle as gone, so a second release counts nothing.
                m->handles[i] = 0;
                g_disks.released++;
            }
    return 0;
}

int64_t fsf_getFileSize_cb(IR *ir) { return ir ? ir->localSize : 0; }

void fsf_setFileSize_cb(IR *ir, int64_t size)
{
    if (ir)
        ir->localSize = size;
}

int vmem_memcpy_cb(VmemAddr *dst, VmemAddr *src, size_t n)
{
    if (!dst || !src || !dst->addr || !src->addr)
        return 14;
    memcpy(dst->addr, src->addr, n);
    return 0;
}

// The platform's keywords of the command language: none here. HELP keeps the core's text.
int fsf_processConfig_cb(char *reply, const char *kw, const char *, const char *, const char *, const char *)
{
    if (reply && (!kw || strcasecmp(kw, "HELP") != 0))
        reply[0] = 0;
    return 0;
}

void directIO_getDMAsizes_cb(int32_t *align, int32_t *granularity)
{
    if (align)
        *align = 512;
    if (granularity)
        *granularity = 512;
}

}
