// The map cache of closed files: the map and lease of a read-only file kept after its last
// close, so that the next open of the same file needs no GetInitialMap.
#include <cstring>

#include "fsf/fsf.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"

namespace {

typedef struct MapCacheEntry {
    struct MapCacheEntry *next;
    FSMapInfo *map;
    int32_t    expiry;      // clock: no longer offered from here on
    int32_t    leaseEnd;    // clock: the lease lapses at the controller
    uint32_t   key;
    int32_t    nodeId;
    char       path[1024];
    FusedMount *mount;
} MapCacheEntry;

static_assert(offsetof(MapCacheEntry, expiry) == 2 * sizeof(void *));
static_assert(offsetof(MapCacheEntry, path) == 16 + 2 * sizeof(void *));
static_assert(offsetof(MapCacheEntry, mount) == offsetof(MapCacheEntry, path) + 1024);

MapCacheEntry *g_MapList;
void *mapsem;

constexpr uint32_t kMinCacheMs = 3000;

// The clock wraps at 32 bits: a moment is before another when the difference, read signed, is
// negative. Every span compared here is far below 2^31 ms.
bool before(uint32_t a, uint32_t b) { return (int32_t)(a - b) < 0; }

void lockList() { OSL_SemDown(mapsem); }
void unlockList() { OSL_SemUp(mapsem); }

// Unlinks e (prev is the entry before it, or NULL for the head). Under mapsem.
void unlink(MapCacheEntry *prev, MapCacheEntry *e)
{
    (prev ? prev->next : g_MapList) = e->next;
    e->next = nullptr;
    g_CorvaneConfig->mapsInCache--;
}

void freeEntry(MapCacheEntry *e)
{
    cormem_free(e->map);
    cormem_free(e);
}

// Ends the entries taken out of the list: a lease still running is closed at the controller.
// Runs without mapsem, so that no other user of the cache waits for those exchanges.
void retire(MapCacheEntry *list, uint32_t now)
{
    while (list) {
        MapCacheEntry *e = list;
        list = e->next;
        OSL_Log(LOG_LEVEL_FSF, "Expiring map:%x  origEx:%d cur:%d\n", (unsigned)(uintptr_t)e->map, e->expiry, (int)now);
        if (before(now, (uint32_t)e->leaseEnd))
            fsfsp_CloseKey(e->key, -1, e->mount->host);
        freeEntry(e);
    }
}

} // namespace

extern "C" {

void fsf_mapCacheInit(void)
{
    if (!mapsem)
        mapsem = OSL_SemCreate(OSL_SEM_PRIVATE);
}

int NameCompare(const char *a, const char *b) { return strcmp(a, b) == 0 ? 1 : 0; }

void PurgeMapList(void)
{
    if (!mapsem)
        return;
    CorvaneConfig *cfg = g_CorvaneConfig;
    MapCacheEntry *gone = nullptr;
    lockList();
    uint32_t now = (uint32_t)OSL_MSeconds();
    uint32_t margin = now + (uint32_t)cfg->tacitClose;
    for (MapCacheEntry *prev = nullptr, *e = g_MapList; e;) {
        MapCacheEntry *next = e->next;
        if (before((uint32_t)e->expiry, margin)) {
            unlink(prev, e);
            e->next = gone;
            gone = e;
        } else {
            prev = e;
        }
        e = next;
    }
    if (g_MapList && cfg->mapsInCache >= cfg->maxCachedMaps) {
        MapCacheEntry *prev = nullptr, *e = g_MapList;
        for (; e->next; prev = e, e = e->next) {
        }
        unlink(prev, e);
        e->next = gone;
        gone = e;
    }
    unlockList();
    retire(gone, now);
}

int AddToMapCache(IR *ir)
{
    CorvaneConfig *cfg = g_CorvaneConfig;
    if (!ir->map || ir->fakeMap || cfg->maxCachedMaps == 0 || !mapsem)
        return 0;
    if (ir->mode & FSF_MODE_WRITE) {
        // The file changes: a map of it kept from an earlier open is stale.
        lockList();
        MapCacheEntry *gone = nullptr;
        for (MapCacheEntry *prev = nullptr, *e = g_MapList; e; prev = e, e = e->next)
            if (e->mount == ir->mount && e->nodeId == ir->nodeId && NameCompare(e->path, ir->path)) {
                unlink(prev, e);
                gone = e;
                break;
            }
        unlockList();
        if (gone)
            freeEntry(gone);
        return 0;
    }
    uint32_t now = (uint32_t)OSL_MSeconds();
    uint32_t left = timeLeftMS(ir);
    uint32_t keep = left < (uint32_t)cfg->mapCacheTime ? left : (uint32_t)cfg->mapCacheTime;
    OSL_Log(LOG_LEVEL_FSF, "AddToMapCache ir:%x map:%x timeLeft:%d orig:%d exp:%d\n", (unsigned)(uintptr_t)ir,
            (unsigned)(uintptr_t)ir->map, (int)left, (int)(ir->leaseStart + ir->leaseLength), (int)(now + keep));
    if (keep < kMinCacheMs)
        return 0;
    PurgeMapList();
    auto *e = static_cast<MapCacheEntry *>(cormem_memalign(-8, sizeof(MapCacheEntry), "ATMC"));
    if (!e)
        return 0;
    e->expiry = (int32_t)(now + keep);
    e->leaseEnd = (int32_t)(now + left);
    e->map = ir->map;
    e->key = ir->key;
    e->nodeId = ir->nodeId;
    strncpy(e->path, ir->path, sizeof e->path - 1);
    e->mount = ir->mount;
    ir->map = nullptr;
    lockList();
    e->next = g_MapList;
    g_MapList = e;
    cfg->mapsInCache++;
    unlockList();
    return 1;
}

void GetMapFromCache(IR *ir)
{
    if (!mapsem)
        return;
    OSL_Log(LOG_LEVEL_FSF, "GetMapFromCache for %x %s %s\n", (unsigned)(uintptr_t)ir,
            ir->mount ? ir->mount->share : "", ir->path);
    PurgeMapList();
    lockList();
    MapCacheEntry *found = nullptr;
    for (MapCacheEntry *prev = nullptr, *e = g_MapList; e; prev = e, e = e->next)
        if (e->mount == ir->mount && NameCompare(e->path, ir->path) && e->nodeId == ir->nodeId) {
            unlink(prev, e);
            found = e;
            break;
        }
    unlockList();
    if (!found) {
        OSL_Log(LOG_LEVEL_FSF, "GetMapFromCache: no match\n");
        return;
    }
    cormem_free(ir->map);
    ir->map = found->map;
    ir->fakeMap = 0;
    ir->key = found->key;
    uint32_t now = (uint32_t)OSL_MSeconds();
    int32_t left = (int32_t)((uint32_t)found->leaseEnd - now);
    ir->leaseStart = now;
    ir->leaseLength = left > 0 ? (uint32_t)left : 0;
    __atomic_fetch_add(&g_CorvaneStats->mapCacheHits, 1, __ATOMIC_RELAXED);
    OSL_Log(LOG_LEVEL_FSF, "GetMapFromCache using map:%x for %d more msecs\n", (unsigned)(uintptr_t)ir->map,
            (int)ir->leaseLength);
    if (ir->map->fileSize > fsf_getFileSize_cb(ir))
        fsf_setFileSize(ir, ir->map->fileSize);
    ir->sizeSent = ir->map->fileSize;
    found->map = nullptr;
    freeEntry(found);
}

int fsf_GetMap(IR *ir, int quiet, int64_t wantedAlloc)
{
    GetMapFromCache(ir);
    if (!ir->map || ir->fakeMap)
        return fsfsp_GetInitialMap(ir, quiet, wantedAlloc);
    return 0;
}

// A mount on its way out takes its cached maps with it; their leases lapse at the controller.
// Called under the core lock, before the mount's block is freed.
void fsf_dropCachedMaps(FusedMount *m)
{
    if (!mapsem)
        return;
    lockList();
    MapCacheEntry *gone = nullptr;
    for (MapCacheEntry *prev = nullptr, *e = g_MapList; e;) {
        MapCacheEntry *next = e->next;
        if (e->mount == m) {
            unlink(prev, e);
            e->next = gone;
            gone = e;
        } else {
            prev = e;
        }
        e = next;
    }
    unlockList();
    while (gone) {
        MapCacheEntry *e = gone;
        gone = e->next;
        freeEntry(e);
    }
}

}
