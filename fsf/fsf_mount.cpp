// Fused mounts: fusing (probe, GetVolume, the disks, the table), lookup by path and by volume
// cookie, references and removal; the core's start and stop, its lock and the lease clock.
#include <cstdio>
#include <cstring>

#include "fsf/fsf.h"
#include "fsf/fsf_report.h"
#include "runtime/core/cormem.h"
#include "runtime/core/lansup.h"
#include "runtime/core/log.h"

namespace {

void *fsf_lock_semaphore;
void *getVolSem;
int g_unnamedMounts;
// Lookups that took a reference for an open not yet entered as a record: while any runs, a
// referenced mount without records is in use, not leaked.
int g_opening;

void volSemDown()
{
    if (getVolSem)
        OSL_SemDown(getVolSem);
}
void volSemUp()
{
    if (getVolSem)
        OSL_SemUp(getVolSem);
}

void logMount(int level, const char *fmt, const FusedMount *m)
{
    OSL_Log(level, fmt, m->host, m->mountPath, m->share, m->refCount);
}

// A count left on a mount when no record of any open file exists and no open is under way
// can only be a leak; clear it so that the mount can go. Under the core lock.
void recoverLeakedRefs(FusedMount *m, bool anyIR)
{
    if (m->refCount > 0 && !anyIR && g_opening == 0) {
        OSL_Log(LOG_LEVEL_ERROR, "vol referenced but no IRs:  host[%s] mount[%s] share[%s] ref:%d\n", m->host,
                m->mountPath, m->share, m->refCount);
        m->refCount = 0;
    }
}

void releaseMount(FusedMount *m)
{
    fsf_releaseRaw_cb(m);
    fsf_dropCachedMaps(m);
    fsf_volFree_cb(m);
}

// Does the mount path mp take the file path? Equal, or a prefix that ends with '/' or is
// followed by '/'.
bool pathTakes(const char *mp, const char *path)
{
    size_t n = strlen(mp);
    if (n == 0 || strncmp(mp, path, n) != 0)
        return false;
    if (path[n] == 0)
        return true;
    bool r = mp[n - 1] == '/' || path[n] == '/';
    OSL_Log(LOG_LEVEL_FSF, "fsf:matches [%s] and [%s] result:%d\n", mp, path, r ? 1 : 0);
    return r;
}

// A fuse's first steps, under getVolSem: probe the controller and fetch the volume the template
// names into a new temporary record (named, with room for the handles), which the caller frees
// with freeTemp whatever the result.
int fetchVolume(const FusedMount *tmpl, const unsigned char *cookie, FusedMount **out)
{
    *out = nullptr;
    int rc = fsf_ruThere(tmpl->host);
    VolInfo *vol = nullptr;
    if (rc == 0)
        rc = fsfsp_GetVol(tmpl, &vol, cookie);
    if (rc != 0) {
        cormem_free(vol);
        return rc;
    }
    auto *tmp = static_cast<FusedMount *>(cormem_memalign(-8, sizeof(FusedMount), "GAAM"));
    if (!tmp) {
        cormem_free(vol);
        return FS_E_NOMEM;
    }
    memcpy(tmp->mountPath, tmpl->mountPath, sizeof tmp->mountPath);
    tmp->mountPath[sizeof tmp->mountPath - 1] = 0;
    if (tmp->mountPath[0] == 0)
        snprintf(tmp->mountPath, sizeof tmp->mountPath, "[UNKNOWN%d]", g_unnamedMounts++);
    OSL_Log(LOG_LEVEL_FSF, "addFused: [%s] [%s] %x\n", tmp->mountPath, tmpl->host, (unsigned)(uintptr_t)tmp);
    tmp->volume = vol;
    tmp->handles = static_cast<uintptr_t *>(cormem_memalign(-8, (int)(vol->nDisks * sizeof(uintptr_t)), "GAM1"));
    *out = tmp;
    return tmp->handles ? 0 : FS_E_NOMEM;
}

// The client daemon finds and opens every disk of the temporary's volume into its handles.
int openDisks(FusedMount *tmp)
{
    int rc = fsf_getFDs_cb(tmp, tmp->volume, tmp->handles);
    if (rc != 0)
        OSL_Log(LOG_LEVEL_ERROR, "Failed to find all disks for mount.\n");
    return rc;
}

// Do two descriptions name one volume laid out alike? The open files' maps rest on the mount's:
// other disks cannot stand in for its own under them. The controller signs the disks anew for
// every description, so the signatures may differ.
bool sameVolume(const VolInfo *a, const VolInfo *b)
{
    if (a->nDisks != b->nDisks || memcmp(a, b, VOLINFO_HEADSIZE) != 0)
        return false;
    for (uint32_t i = 0; i < a->nDisks; i++) {
        const FSDisk &x = VolInfo_Disks(a)[i], &y = VolInfo_Disks(b)[i];
        if (x.BlockOffset != y.BlockOffset || x.nBlocks != y.nBlocks || x.DiskFlags != y.DiskFlags)
            return false;
    }
    return true;
}

void freeTemp(FusedMount *tmp)
{
    if (!tmp)
        return;
    cormem_free(tmp->handles);
    cormem_free(tmp->volume);
    cormem_free(tmp);
}

} // namespace

extern "C" {

void fsf_lock(void)
{
    if (!fsf_lock_semaphore)
        fsf_lock_semaphore = OSL_SemCreate(OSL_SEM_PRIVATE);
    int rc = OSL_SemDown(fsf_lock_semaphore);
    if (rc != 0)
        OSL_Log(LOG_LEVEL_ERROR, "fsf_lock: failed: %d\n", rc);
}

void fsf_unlock(void)
{
    if (fsf_lock_semaphore)
        OSL_SemUp(fsf_lock_semaphore);
}

uint32_t timeLeftMS(const IR *ir)
{
    // The clock wraps at 32 bits: measure how long ago the lease began, never where it ends.
    uint32_t elapsed = (uint32_t)OSL_MSeconds() - ir->leaseStart;
    return elapsed >= ir->leaseLength ? 0 : ir->leaseLength - elapsed;
}

int fsf_ruThere(const char *host)
{
    auto *reply = cormem_memalign(-8, 8192, "RUTH");
    if (!reply)
        return FS_E_NOMEM;
    lanheader req;
    memset(&req, 0, sizeof req);
    fsfsp_InitMsgHeader(&req, sizeof req, SP_FC_RUTHERE, LAN_FLAG_TRACK);
    LANSUP_DumpLanHeader(&req, sizeof req);
    int len = 8192;
    int rc = LAN_SendAndReceiveWithTimeout(host, g_CorvaneConfig->spPort, &req, reply, &len, 5, 1, nullptr);
    cormem_free(reply);
    OSL_Log(LOG_LEVEL_DEBUG1, "fsf_ruThere result:%d\n", rc);
    return rc;
}

int fsf_initialize(CorvaneConfig *cfg, CorvaneStats *stats)
{
    g_CorvaneConfig = cfg;
    g_CorvaneStats = stats;
    if (cfg->initialized == 0) {
        fsf_setConfigDefaults(cfg);
        cfg->initialized = 1;
        fsf_mapCacheInit();
        getVolSem = OSL_SemCreate(OSL_SEM_PRIVATE);
        fsf_syncIOInit();
    }
    if (!fsf_lock_semaphore)
        fsf_lock_semaphore = OSL_SemCreate(OSL_SEM_PRIVATE);
    fsf_ghostInit();
    fsf_reportInit();
    return stripeio_Initialize();
}

int fsf_AddMount(const FusedMount *tmpl, FusedMount **out)
{
    if (!tmpl || !tmpl->volume)
        return -1;
    int rc = fsf_RemoveMount(tmpl->mountPath, tmpl->volume->Cookie);
    OSL_Log(LOG_LEVEL_FSF, "fsf_addMount: [%s] res:%d\n", tmpl->mountPath, rc);
    if (rc != 0) {
        OSL_Log(LOG_LEVEL_ERROR, "Error removing mount [%s]\n", tmpl->mountPath);
        return rc;
    }
    int n = (int)tmpl->volume->nDisks;
    int volBytes = VolInfo_Size(n);
    int bytes = (int)sizeof(FusedMount) + volBytes + n * (int)sizeof(uintptr_t);
    fsf_lock();
    auto *block = static_cast<unsigned char *>(fsf_volNew_cb(bytes));
    if (block) {
        auto *m = reinterpret_cast<FusedMount *>(block);
        memcpy(m, tmpl, sizeof *m);
        m->volume = reinterpret_cast<VolInfo *>(block + sizeof *m);
        memcpy(m->volume, tmpl->volume, volBytes);
        m->handles = reinterpret_cast<uintptr_t *>(block + sizeof *m + volBytes);
        memcpy(m->handles, tmpl->handles, n * sizeof(uintptr_t));
        m->refCount = 0;
        m->reserved = 0;
        if (out)
            *out = m;
    }
    fsf_unlock();
    return block ? 0 : FS_E_NOMEM;
}

int fsf_GetAndAddMount(const FusedMount *tmpl, const unsigned char *cookie, FusedMount **out)
{
    volSemDown();
    FusedMount *tmp = nullptr;
    int rc = fetchVolume(tmpl, cookie, &tmp);
    if (rc == 0)
        rc = openDisks(tmp);
    if (rc == 0) {
        memcpy(tmp->host, tmpl->host, sizeof tmp->host);
        tmp->host[sizeof tmp->host - 1] = 0;
        memcpy(tmp->share, tmpl->share, sizeof tmp->share);
        tmp->share[sizeof tmp->share - 1] = 0;
        OSL_Log(LOG_LEVEL_FSF, "addFused: [%s] [%s] m:%x vol:%x\n", tmp->mountPath, tmp->host,
                (unsigned)(uintptr_t)tmp, (unsigned)(uintptr_t)tmp->volume);
        rc = fsf_AddMount(tmp, out);
        // The table holds copies of the handles; when it took none, the disks the daemon
        // opened for this fuse are held by nobody and must be let go.
        if (rc != 0)
            fsf_releaseRaw_cb(tmp);
    }
    freeTemp(tmp);
    volSemUp();
    return rc;
}

int fsf_RefuseMount(FusedMount *m)
{
    volSemDown();
    // The caller's file holds a reference, so the record and its volume stay while this runs.
    FusedMount tmpl;
    memset(&tmpl, 0, sizeof tmpl);
    memcpy(tmpl.mountPath, m->mountPath, sizeof tmpl.mountPath);
    memcpy(tmpl.host, m->host, sizeof tmpl.host);
    memcpy(tmpl.share, m->share, sizeof tmpl.share);
    FusedMount *tmp = nullptr;
    int rc = fetchVolume(&tmpl, nullptr, &tmp);
    if (rc == 0 && !sameVolume(tmp->volume, m->volume)) {
        OSL_Log(LOG_LEVEL_ERROR, "fsf_refuseMount: [%s] is another volume now; the mount keeps its disks\n",
                m->mountPath);
        rc = -1;
    }
    if (rc == 0)
        rc = openDisks(tmp);
    if (rc == 0) {
        OSL_Log(LOG_LEVEL_FSF, "fsf_refuseMount: [%s] disks opened again\n", m->mountPath);
        fsf_replaceRaw_cb(m, tmp->handles);
    }
    freeTemp(tmp);
    volSemUp();
    return rc;
}

int unknownName(const char *path) { return !path || strncmp(path, "UNKNOWN", 7) == 0; }

int fsf_RemoveMount(const char *path, const unsigned char *cookie)
{
    fsf_lock();
    bool anyIR = findAnyIR() != 0;
    OSL_Log(LOG_LEVEL_FSF, "fsf_removeMount: [%s]\n", path ? path : "");
    int rc = 0;
    bool byCookie = unknownName(path) != 0;
    for (int i = 0;; i++) {
        FusedMount *m = fsf_volGet_cb(i);
        if (!m)
            break;
        logMount(LOG_LEVEL_FSF, "fsf_removeMount: host[%s] mount[%s] share[%s] ref:%d\n", m);
        recoverLeakedRefs(m, anyIR);
        if (byCookie && !cookie)
            break;
        bool match = byCookie ? memcmp(m->volume->Cookie, cookie, FS_COOKIE_BYTES) == 0
                              : strcmp(m->mountPath, path) == 0;
        if (!match)
            continue;
        if (m->refCount > 0) {
            OSL_Log(LOG_LEVEL_ERROR, "Can't remove fused volume [%s].  File Reference Count = %d\n", m->mountPath,
                    m->refCount);
            rc = -1;
        } else {
            releaseMount(m);
        }
        break;
    }
    fsf_unlock();
    return rc;
}

int fsf_RemoveAllMounts(void)
{
    fsf_lock();
    OSL_Log(LOG_LEVEL_DEBUG1, "Remove All Fused Mounts\n");
    bool anyIR = findAnyIR() != 0;
    int rc = 0;
    for (int i = 0;;) {
        FusedMount *m = fsf_volGet_cb(i);
        if (!m)
            break;
        logMount(LOG_LEVEL_DEBUG1, "  host[%s] vol[%s] share[%s] ref:%d\n", m);
        recoverLeakedRefs(m, anyIR);
        if (m->refCount > 0) {
            logMount(LOG_LEVEL_ERROR, "volume still referenced: host[%s] vol[%s] share[%s] ref:%d\n", m);
            rc = -1;
            i++;
        } else {
            releaseMount(m);   // the later mounts moved down: look at index i again
        }
    }
    fsf_unlock();
    return rc;
}

FusedMount *fsf_FindMountByPath(const char *path, int takeRef)
{
    if (!path)
        return nullptr;
    fsf_lock();
    // Nested mounts: the longest mount path that takes the file is the file's own mount.
    FusedMount *best = nullptr;
    size_t bestLen = 0;
    for (int i = 0;; i++) {
        FusedMount *m = fsf_volGet_cb(i);
        if (!m)
            break;
        size_t n = strlen(m->mountPath);
        if (n > bestLen && pathTakes(m->mountPath, path)) {
            best = m;
            bestLen = n;
        }
    }
    if (best && takeRef) {
        best->refCount++;
        g_opening++;
        OSL_Log(LOG_LEVEL_DEBUG1, "inc reference %d %s %s\n", best->refCount, best->mountPath, path);
    }
    fsf_unlock();
    return best;
}

void fsf_openDone(void)
{
    fsf_lock();
    if (g_opening > 0)
        g_opening--;
    fsf_unlock();
}

FusedMount *fsf_FindMountByCookie(const unsigned char *cookie)
{
    fsf_lock();
    FusedMount *found = nullptr;
    for (int i = 0;; i++) {
        FusedMount *m = fsf_volGet_cb(i);
        if (!m)
            break;
        if (m->mountPath[0] && memcmp(m->volume->Cookie, cookie, FS_COOKIE_BYTES) == 0) {
            found = m;
            m->refCount++;
            OSL_Log(LOG_LEVEL_DEBUG1, "inc reference %d %s\n", m->refCount, m->mountPath);
            break;
        }
    }
    fsf_unlock();
    return found;
}

void fsf_UnrefMount(FusedMount *m)
{
    if (!m)
        return;
    fsf_lock();
    m->refCount--;
    OSL_Log(LOG_LEVEL_DEBUG1, "dec reference %d in UnrefMount(%s)\n", m->refCount, m->mountPath);
    if (m->refCount < 0)
        OSL_Log(LOG_LEVEL_ERROR, "Mount ref count less than zero\n");
    fsf_unlock();
}

int fsf_unrefAllMounts(void)
{
    fsf_lock();
    for (int i = 0;; i++) {
        FusedMount *m = fsf_volGet_cb(i);
        if (!m)
            break;
        logMount(LOG_LEVEL_DEBUG1, "  host[%s] vol[%s] share[%s] ref:%d\n", m);
        m->refCount = 0;
    }
    fsf_unlock();
    return 0;
}

void fsf_dumpMounts(void)
{
    OSL_Log(LOG_LEVEL_PRINT, "Dump Fused Mounts\n");
    fsf_lock();
    for (int i = 0;; i++) {
        FusedMount *m = fsf_volGet_cb(i);
        if (!m)
            break;
        logMount(LOG_LEVEL_PRINT, "  host[%s] vol[%s] share[%s] ref:%d\n", m);
    }
    fsf_unlock();
    OSL_Log(LOG_LEVEL_PRINT, "\n");
}

int fsf_shutdown(void)
{
    fsf_disposeAllIRs();
    for (FusedMount *m; (m = fsf_volGet_cb(0)) != nullptr;) {
        m->refCount = 0;
        char path[FSF_MOUNTPATH_BYTES];
        unsigned char cookie[FS_COOKIE_BYTES];
        memcpy(path, m->mountPath, sizeof path);
        memcpy(cookie, m->volume->Cookie, sizeof cookie);
        if (fsf_RemoveMount(path, cookie) != 0 || fsf_volGet_cb(0) == m)
            releaseMount(m);   // a name RemoveMount cannot select ("UNKNOWN...")
    }
    stripeio_Shutdown();
    return fsf_idDestroy();
}

int fsf_clearAll(void)
{
    // An emergency request: whoever holds these locks is taken to be stuck for good.
    if (fsf_lock_semaphore)
        while (OSL_SemIsTaken(fsf_lock_semaphore))
            OSL_SemUp(fsf_lock_semaphore);
    fsf_ghostClear();
    fsf_lock_semaphore = nullptr;
    fsf_renewMapLocks();
    return FSF_IR_SLOTS;
}

}
