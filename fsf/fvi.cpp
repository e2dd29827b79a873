// The fused-volume information list: for each fused mount, the device paths the client daemon
// opened for its volume, for the VOL command and the log.
//
// A fuse arms its mount's entry, the daemon's disk-handle block fills it, and the namesake mount a
// re-fuse replaces gives up its disks by name. Keeping the paths of the mount in force apart from
// those of the fuse in progress lets that release hand over to the new paths instead of deleting
// them, and lets a failed re-fuse leave the old mount's paths in place.
#include <cstdio>
#include <cstring>

#include "fsf/fsf.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"

namespace {

FusedVolInfo fviHead;
void *g_fvi_sem = nullptr;
int g_init = 0;

void makeEmpty()
{
    fviHead.next = &fviHead;
    fviHead.prev = &fviHead;
}

// Takes the list's lock, creating the lock and the list when the driver's start-up did not.
void lock()
{
    if (!g_fvi_sem) {
        g_fvi_sem = OSL_SemCreate(0);
        if (!g_init) {
            makeEmpty();
            g_init = 1;
            OSL_Log(LOG_LEVEL_PRINT, "volinfo: Call fvi_init for driver_init and fvi_destroy from driver_fini\n");
        }
    }
    OSL_SemDown(g_fvi_sem);
}

void unlock() { OSL_SemUp(g_fvi_sem); }

void freePaths(char **paths, int32_t *count)
{
    for (int i = 0; i < *count && i < FVI_MAX_PATHS; ++i) {
        cormem_free(paths[i]);
        paths[i] = nullptr;
    }
    *count = 0;
}

void dropCurrent(FusedVolInfo *e)
{
    if (e->count > 0)
        freePaths(e->paths, &e->count);
    e->count = FVI_WAITING;
}

void dropPending(FusedVolInfo *e)
{
    if (e->pending == 2)
        freePaths(e->pendingPaths, &e->pendingCount);
    e->pending = 0;
    e->pendingCount = 0;
}

void unlinkFree(FusedVolInfo *e)
{
    OSL_Log(LOG_LEVEL_DEBUG2, "fvi_removeFusedVolInfo: deleting [%s]\n", e->name);
    dropCurrent(e);
    dropPending(e);
    e->prev->next = e->next;
    e->next->prev = e->prev;
    cormem_free(e);
}

FusedVolInfo *find(const char *name)
{
    for (FusedVolInfo *e = fviHead.next; e != &fviHead; e = e->next)
        if (strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

FusedVolInfo *firstWaiting()
{
    for (FusedVolInfo *e = fviHead.next; e != &fviHead; e = e->next)
        if (e->pending == 1)
            return e;
    return nullptr;
}

// A fuse failed: its paths go; an entry left without paths of a mount in force goes too.
void cancel(FusedVolInfo *e)
{
    dropPending(e);
    if (e->count == FVI_WAITING || e->provisional)
        unlinkFree(e);
}

} // namespace

void fvi_init(void)
{
    OSL_Log(LOG_LEVEL_DEBUG2, "fvi_init entered\n");
    if (!g_fvi_sem)
        g_fvi_sem = OSL_SemCreate(0);
    OSL_SemDown(g_fvi_sem);
    if (!g_init) {
        makeEmpty();
        g_init = 1;
    }
    OSL_SemUp(g_fvi_sem);
}

void fvi_destroy(void)
{
    OSL_Log(LOG_LEVEL_DEBUG2, "fvi_destroy entered\n");
    if (!g_fvi_sem)
        return;
    OSL_SemDown(g_fvi_sem);
    if (g_init)
        while (fviHead.next != &fviHead)
            unlinkFree(fviHead.next);
    g_init = 0;
    OSL_SemUp(g_fvi_sem);
    OSL_SemDestroy(g_fvi_sem);
    g_fvi_sem = nullptr;
}

int32_t fvi_addFusedVolInfo(const char *name, int nPaths, const char (*paths)[FVI_PATH_BYTES])
{
    lock();
    if (name) {
        OSL_Log(LOG_LEVEL_DEBUG2, "fvi_addFusedVolInfo: [%s]\n", name);
        FusedVolInfo *e = find(name);
        if (e) {
            // Fuses are serialised: the one before this has ended, so its paths now stand.
            e->provisional = 0;
            dropPending(e);
        } else if ((e = static_cast<FusedVolInfo *>(cormem_memalign(-8, sizeof(FusedVolInfo), "fvia")))) {
            snprintf(e->name, sizeof e->name, "%s", name);
            e->count = FVI_WAITING;
            e->next = fviHead.next;
            e->prev = &fviHead;
            fviHead.next->prev = e;
            fviHead.next = e;
        }
        if (e)
            e->pending = 1;
        unlock();
        return 0;
    }

    FusedVolInfo *e = firstWaiting();
    if (!e || !paths) {
        OSL_Log(LOG_LEVEL_DEBUG2, "fvi_addData failed\n");
        unlock();
        return 0;
    }
    OSL_Log(LOG_LEVEL_DEBUG2, "fvi_addData: Adding [%s] details\n", e->name);
    int n = nPaths < 0 ? 0 : (nPaths > FVI_MAX_PATHS ? FVI_MAX_PATHS : nPaths);
    // A first fuse has no mount in force: its paths stand at once, until the fuse is known to fail.
    bool first = e->count == FVI_WAITING;
    char **dst = first ? e->paths : e->pendingPaths;
    int32_t got = 0;
    for (int i = 0; i < n; ++i) {
        size_t len = strnlen(paths[i], FVI_PATH_BYTES);
        char *p = static_cast<char *>(cormem_memalign(8, static_cast<int>(len + 1 + 10), "fv01"));
        if (!p)
            break;
        memcpy(p, paths[i], len);
        p[len] = '\0';
        dst[got++] = p;
        OSL_Log(LOG_LEVEL_DEBUG2, "addFusedVolInfo: Adding [%s] [%s]\n", e->name, p);
    }
    if (first) {
        e->count = got;
        e->provisional = 1;
        e->pending = 0;
    } else {
        e->pendingCount = got;
        e->pending = 2;
    }
    unlock();
    return 0;
}

int32_t fvi_removeFusedVolInfo(const char *name)
{
    lock();
    OSL_Log(LOG_LEVEL_DEBUG2, "fvi_removeFusedVolInfo: entered [%s]\n",
            fviHead.next != &fviHead ? fviHead.next->name : "");
    if (!name) {
        if (FusedVolInfo *e = firstWaiting())
            cancel(e);
    } else if (FusedVolInfo *e = find(name)) {
        if (e->pending == 2) {
            // The namesake of the fuse in progress gave up its disks: the new paths take over.
            dropCurrent(e);
            memcpy(e->paths, e->pendingPaths, sizeof(char *) * static_cast<size_t>(e->pendingCount));
            memset(e->pendingPaths, 0, sizeof(char *) * static_cast<size_t>(e->pendingCount));
            e->count = e->pendingCount;
            e->pending = 0;
            e->pendingCount = 0;
            e->provisional = 1;
        } else if (e->pending == 1) {
            // The old mount went before its successor's disks arrived.
            dropCurrent(e);
            e->provisional = 0;
        } else {
            unlinkFree(e);
        }
    }
    unlock();
    return 0;
}

int32_t fvi_cancelFusedVolInfo(const char *name)
{
    if (!name)
        return fvi_removeFusedVolInfo(nullptr);
    lock();
    if (FusedVolInfo *e = find(name))
        cancel(e);
    unlock();
    return 0;
}

int32_t fvi_getFusedVolInfo(const char *name, char *reply)
{
    lock();
    OSL_Log(LOG_LEVEL_DEBUG2, "getFusedVolInfo: getting [%s]\n", name);
    FusedVolInfo *e = find(name);
    int32_t rc = 0;
    if (!e) {
        snprintf(reply, FSF_REPLY_BYTES, "VOL %s: Not a fused volume\n", name);
        rc = -1;
    } else {
        size_t len = static_cast<size_t>(snprintf(reply, FSF_REPLY_BYTES, "%s:%d", e->name, e->count));
        for (int i = 0; i < e->count && len < FSF_REPLY_BYTES - 1; ++i)
            len += static_cast<size_t>(snprintf(reply + len, FSF_REPLY_BYTES - len, "|%s", e->paths[i]));
        if (len < FSF_REPLY_BYTES - 1)
            snprintf(reply + len, FSF_REPLY_BYTES - len, "|\n");
    }
    unlock();
    return rc;
}

void fvi_dump(void)
{
    lock();
    OSL_Log(LOG_LEVEL_PRINT, "**** fvi_dump start ****\n");
    for (FusedVolInfo *e = fviHead.next; e != &fviHead; e = e->next) {
        char joined[2000];
        joined[0] = '\0';
        size_t len = 0;
        for (int i = 0; i < e->count && len < sizeof joined - 1; ++i)
            len += static_cast<size_t>(snprintf(joined + len, sizeof joined - len, "%s%s", i ? "," : "", e->paths[i]));
        OSL_Log(LOG_LEVEL_PRINT, "mount %s: %s \n", e->name, joined);
    }
    OSL_Log(LOG_LEVEL_PRINT, "**** fvi_dump complete ****\n");
    unlock();
}
