// Open-file records: the table of open fused files, open (new, joined, ghost, not fused), and
// the last close that tells the controller the size, lets the lease lapse or caches the map.
#include <cstring>

#include "fsf/fsf.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"

namespace {

IR *IRs[FSF_IR_SLOTS];

constexpr int32_t kLeaseFloor = 5000;

bool isGhostPath(const char *path)
{
    return strstr(path, "VelmoraClient.ghost") != nullptr || strstr(path, "CorvaneConfig.ghost") != nullptr;
}

char *copyPath(const char *path)
{
    int n = (int)strlen(path) + 1;
    auto *p = static_cast<char *>(cormem_memalign(1, n, "FILN"));
    if (p)
        memcpy(p, path, n);
    return p;
}

void destroyLock(sharedsem *&s)
{
    if (s)
        sharedsem_Destroy(s);
    s = nullptr;
}

// Takes the record out of the table when this was its last open; the mount's reference of this
// open is dropped here unless it is the last one, which the caller drops after its final
// request to the controller still needed the mount.
// Files whose last close is on its way to the controller, under the core lock. Until that Close
// has been answered the server's file still has the size it was allocated ahead, and an open that
// reads the size meanwhile would take that allocation for the file's size.
constexpr int kClosingSlots = 64;
struct Closing {
    void *inode;
    void *inode2;
};
Closing g_closing[kClosingSlots];
uint32_t g_closes;   // last closes marked so far, under the core lock

// Caller holds the core lock.
void markClosing(IR *ir)
{
    g_closes++;
    for (Closing &c : g_closing)
        if (!c.inode && !c.inode2) {
            c = {ir->inode, ir->inode2};
            return;
        }
}

void unmarkClosing(IR *ir)
{
    fsf_lock();
    for (Closing &c : g_closing)
        if (c.inode == ir->inode && c.inode2 == ir->inode2) {
            c = {nullptr, nullptr};
            break;
        }
    fsf_unlock();
}

// closing: the caller is the close that sends the file's Close, and marks the file as closing
// in the same hold of the lock that takes its record out of the table.
int decrementOrRemoveKeepingMount(IR *ir, bool closing = false)
{
    fsf_lock();
    int last = 0;
    if (--ir->openCount <= 0) {
        last = 1;
        for (IR *&slot : IRs)
            if (slot == ir)
                slot = nullptr;
        if (closing && !ir->ghost)
            markClosing(ir);
    } else if (ir->mount) {
        ir->mount->refCount--;
        OSL_Log(LOG_LEVEL_DEBUG1, "dec ref cnt %d here %s\n", ir->mount->refCount, ir->path);
    }
    fsf_unlock();
    return last;
}

// An open joining a record holds its reference on the mount its path led to; the record may
// have moved to another mount since (a volume refresh), and its closes count down there.
void moveJoinRef(IR *rec, FusedMount *given)
{
    if (!given || rec->mount == given)
        return;
    fsf_lock();
    given->refCount--;
    if (rec->mount)
        rec->mount->refCount++;
    fsf_unlock();
}

void dropMountRef(IR *ir)
{
    if (!ir->mount)
        return;
    fsf_lock();
    ir->mount->refCount--;
    OSL_Log(LOG_LEVEL_DEBUG1, "dec ref cnt %d here %s\n", ir->mount->refCount, ir->path);
    fsf_unlock();
}

} // namespace

extern "C" {

// A record that got a lease but will not be used (its open joined a record entered meanwhile,
// or found the table full): its map may go to the cache with the lease; else the lease is
// closed, so the file is not held at the controller until the lease lapses.
static void discardRecord(IR *ir)
{
    if (ir->map && !ir->fakeMap && !ir->ghost && !ir->infiniteLease && ir->mount && !AddToMapCache(ir))
        fsfsp_CloseKey(ir->key, -1, ir->mount->host);
    disposeIR(ir);
}

int findAnyIR(void)
{
    for (IR *ir : IRs)
        if (ir)
            return 1;
    return 0;
}

void fsf_setFileSize(IR *ir, int64_t size)
{
    if (!ir)
        return;
    if (size > ir->highWater)
        ir->highWater = size;
    // A file cut below what was written has no data past its end: a later write beyond it
    // zero-fills from there, so the bytes of before the cut never show again.
    if (size >= 0 && size < fsf_getFileSize_cb(ir) && size < ir->highWater)
        ir->highWater = size;
    fsf_setFileSize_cb(ir, size);
}

IR *fsf_findIR_(void *inode, void *inode2, int count)
{
    fsf_lock();
    IR *found = nullptr;
    for (IR *ir : IRs)
        if (ir && ir->inode == inode && ir->inode2 == inode2) {
            found = ir;
            if (count)
                ir->openCount++;
            break;
        }
    fsf_unlock();
    return found;
}

IR *fsf_findIR(void *inode, void *inode2) { return fsf_findIR_(inode, inode2, 0); }

void disposeIR(IR *ir)
{
    if (!ir) {
        OSL_Log(LOG_LEVEL_ERROR, "attempt to dispose of NULL ir\n");
        return;
    }
    if (ir->map && !AddToMapCache(ir))
        cormem_free(ir->map);
    ir->map = nullptr;
    destroyLock(ir->mapLock);
    cormem_free(ir->path);
    if (ir->ghostReply) {
        cormem_free(ir->ghostReply);
        fsf_ghostRelease();
    }
    if (ir->ghostSem)
        OSL_SemDestroy(ir->ghostSem);
    destroyLock(ir->zlock);
    destroyLock(ir->fsflock);
    if (ir->cacheSem)
        OSL_SemDestroy(ir->cacheSem);
    OSL_Log(LOG_LEVEL_FSF, "fsf: disposeIR:%x\n", (unsigned)(uintptr_t)ir);
    cormem_free(ir);
}

IR *addOrIncrement(IR *ir)
{
    fsf_lock();
    IR *now = nullptr;
    for (IR *e : IRs)
        if (e && e->inode == ir->inode) {
            e->openCount++;
            now = e;
            break;
        }
    if (!now) {
        int i = 0;
        for (; i < FSF_IR_SLOTS && IRs[i]; i++) {
        }
        if (i < FSF_IR_SLOTS) {
            IRs[i] = ir;
            now = ir;
            OSL_Log(LOG_LEVEL_FSF, "fsf: Adding IR %x\n", (unsigned)(uintptr_t)ir);
        } else {
            OSL_Log(LOG_LEVEL_ERROR, "fsf: REALLY Out of IR space i=%d\n", i);
        }
    }
    fsf_unlock();
    if (now && now != ir) {
        // Joined a record entered meanwhile: this open's reference on the mount now counts
        // for that record, and a writable open makes the record writable.
        if (ir->mode & FSF_MODE_WRITE)
            now->mode = FSF_MODE_WRITE;
        if (ir->cred.uid != 0)
            now->cred = ir->cred;
        moveJoinRef(now, ir->mount);
        discardRecord(ir);
    }
    return now;
}

int decrementOrRemove(IR *ir)
{
    int last = decrementOrRemoveKeepingMount(ir);
    if (!ir->ghost)
        stripeio_close(OSL_GetProcessId());
    if (last)
        dropMountRef(ir);
    return last;
}

int getFakeMap(IR *ir)
{
    ir->fakeMap = 1;
    ir->map = static_cast<FSMapInfo *>(cormem_memalign(-8, sizeof(FSMapInfo), "GETF"));
    if (ir->map)
        ir->map->msgLen = FSMAPINFO_HEADSIZE;
    ir->sizeSent = fsf_getFileSize_cb(ir);
    return 0;
}

int fsf_lockIR(IR *ir)
{
    sharedsem_Down(ir->fsflock, 2);
    return 0;
}

int fsf_unlockIR(IR *ir)
{
    sharedsem_Up(ir->fsflock, 2);
    return 0;
}

int fsf_open(FusedMount *mount, const char *path, void *inode, void *inode2, int mode, int64_t size, int nodeId,
             int hyperExcluded, const FsfCred *cred)
{
    OSL_Log(LOG_LEVEL_FSF, "fsf_open checking [%s]...\n", path);
    FsfCred who = cred ? *cred : FsfCred{-1, -1};
    CorvaneConfig *cfg = g_CorvaneConfig;

    if (IR *ir = fsf_findIR_(inode, inode2, 1)) {
        OSL_Log(LOG_LEVEL_FSF, "fsf_open collapsed open onto existing IR\n");
        // The joining open knows the size NFS gave it; the controller has not been told it, so
        // sizeSent stays what it was and the size goes out with the next update or the Close.
        if (size != -1 && size > fsf_getFileSize_cb(ir))
            fsf_setFileSize(ir, size);
        if (mode & FSF_MODE_WRITE)
            ir->mode = FSF_MODE_WRITE;
        if (who.uid != 0)
            ir->cred = who;
        moveJoinRef(ir, mount);
        if (!ir->ghost)
            stripeio_open(OSL_GetProcessId());
        fsf_openDone();
        return 0;
    }
    if (cfg->readLease > 0 && cfg->readLease < kLeaseFloor)
        cfg->readLease = kLeaseFloor;
    if (cfg->writeLease > 0 && cfg->writeLease < kLeaseFloor)
        cfg->writeLease = kLeaseFloor;

    if (isGhostPath(path)) {
        auto *ir = static_cast<IR *>(cormem_memalign(-8, sizeof(IR), "GHST"));
        if (!ir)
            return FS_E_NOMEM;
        ir->mount = mount;
        ir->path = copyPath(path);
        ir->inode = inode;
        ir->inode2 = inode2;
        ir->ghost = 1;
        ir->openCount = 1;
        ir->mode = mode;
        ir->cred = who;
        ir->ghostSem = OSL_SemCreate(OSL_SEM_PRIVATE);
        if (!ir->path || !ir->ghostSem) {
            disposeIR(ir);
            return FS_E_NOMEM;
        }
        if (!addOrIncrement(ir)) {
            disposeIR(ir);
            return -1;
        }
        fsf_openDone();
        return 0;
    }

    OSL_Log(LOG_LEVEL_FSF, "fsf:open: min rd chck, minR:%d filesize:%lld\n", cfg->minRead, (long long)size);
    if (mode == FSF_MODE_READ && size >= 0 && size < cfg->minRead) {
        fsf_openDone();
        return 0;
    }

    auto *ir = static_cast<IR *>(cormem_memalign(-8, sizeof(IR), "IR__"));
    if (!ir)
        return FS_E_NOMEM;
    ir->inode = inode;
    ir->inode2 = inode2;
    ir->mode = mode;
    ir->cred = who;
    ir->zlock = sharedsem_CreateWithTag(0, "zlock");
    ir->fsflock = sharedsem_CreateWithTag(0, "fsflock");
    ir->cacheSem = OSL_SemCreate(OSL_SEM_PRIVATE);
    ir->mount = mount;
    ir->openCount = 1;
    ir->lastSizeUpdate = (uint32_t)OSL_MSeconds();
    ir->path = copyPath(path);
    ir->nodeId = nodeId;
    ir->hyperExcluded = hyperExcluded;
    ir->mapLock = sharedsem_CreateWithTag(0, "mapsem2");
    if (!ir->zlock || !ir->fsflock || !ir->cacheSem || !ir->path || !ir->mapLock) {
        disposeIR(ir);
        return FS_E_NOMEM;
    }
    if (size >= 0)
        fsf_setFileSize(ir, size);

    int rc;
    if (cfg->getMapOnOpen == 0 || (cfg->minWrite != 0 && mode == FSF_MODE_WRITE) ||
        (cfg->accum != 0 && mode == FSF_MODE_READ))
        rc = getFakeMap(ir);
    else
        rc = fsf_GetMap(ir, 0, -1);
    if (rc != 0) {
        disposeIR(ir);
        return rc;
    }
    if (!addOrIncrement(ir)) {
        OSL_Log(LOG_LEVEL_ERROR, "fsf: Out of IR space\n");
        discardRecord(ir);
        return -1;
    }
    // Only an open that keeps a record has a close to give the pool reference back; one that
    // was refused or not fused would hold the process's pool for good.
    stripeio_open(OSL_GetProcessId());
    fsf_openDone();
    return 0;
}

int fsf_close(IR *ir)
{
    if (!ir)
        return 0;
    OSL_Log(LOG_LEVEL_FSF, "fsf_close called, ir:%x\n", (unsigned)(uintptr_t)ir);
    fsf_flush(ir);
    int last = decrementOrRemoveKeepingMount(ir, true);
    if (!ir->ghost)
        stripeio_close(OSL_GetProcessId());
    if (!ir->didIO)
        __atomic_fetch_add(&g_CorvaneStats->zeroIoFiles, 1, __ATOMIC_RELAXED);
    if (!last)
        return 0;
    if (ir->ghost) {
        dropMountRef(ir);
        disposeIR(ir);
        return 0;
    }
    int rc = 0;
    CorvaneConfig *cfg = g_CorvaneConfig;
    int64_t size = fsf_getFileSize_cb(ir);
    // A changed size goes out before the map may go into the cache, while the record still
    // has its map and lease.
    bool cacheable = !ir->fakeMap && cfg->maxCachedMaps != 0 && !(ir->mode & FSF_MODE_WRITE);
    if (cacheable && size != ir->sizeSent && !ir->infiniteLease)
        rc = fsfsp_setSize(ir, size);
    int cached = AddToMapCache(ir);
    uint32_t left = timeLeftMS(ir);
    if (cfg->tacitClose != 0 && left < (uint32_t)cfg->tacitClose && fsf_getFileSize_cb(ir) == ir->sizeSent) {
        OSL_Log(LOG_LEVEL_ERROR, "Skipping close\n");
    } else if (ir->infiniteLease) {
        OSL_Log(LOG_LEVEL_ERROR, "We shouldn't be here.\n");
    } else if (cached) {
        if (fsf_getFileSize_cb(ir) != ir->sizeSent) {
            OSL_Log(LOG_LEVEL_ERROR, "We shouldn't be here either.\n");
            rc = fsfsp_setSize(ir, fsf_getFileSize_cb(ir));
        }
    } else {
        rc = fsfsp_Close(ir);
    }
    unmarkClosing(ir);
    dropMountRef(ir);
    disposeIR(ir);
    OSL_Log(LOG_LEVEL_FSF, "fsf_close returning:%d\n", rc);
    return rc;
}

uint32_t fsf_closeCount(void)
{
    fsf_lock();
    uint32_t n = g_closes;
    fsf_unlock();
    return n;
}

int fsf_waitForClose(void *inode, void *inode2)
{
    // Bounded by what the Close itself may take: every attempt of the LAN client, with room.
    const CorvaneConfig *cfg = g_CorvaneConfig;
    int64_t boundMs = cfg ? (int64_t)(cfg->lanRetries + 1) * cfg->lanTimeout * 1000 + 5000 : 60000;
    for (int64_t waited = 0;; waited++) {
        bool closing = false;
        fsf_lock();
        for (const Closing &c : g_closing)
            if (c.inode == inode && c.inode2 == inode2 && (inode || inode2))
                closing = true;
        fsf_unlock();
        if (!closing)
            return 0;
        if (waited >= boundMs)
            return -1;
        OSL_SleepMS(1);
    }
}

void fsf_disposeAllIRs(void)
{
    for (IR *&slot : IRs) {
        IR *ir = slot;
        slot = nullptr;
        if (ir) {
            if (ir->mount)
                ir->mount->refCount = 0;
            disposeIR(ir);
        }
    }
}

void fsf_renewMapLocks(void)
{
    for (IR *ir : IRs)
        if (ir && ir->mapLock) {
            sharedsem_Destroy(ir->mapLock);
            ir->mapLock = sharedsem_CreateWithTag(0, "mapsem");
        }
}

}
