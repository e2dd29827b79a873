// The platform half of a fused file's open, read, write, flush and close: whether a file is
// fused, whether it gets a per-file data cache, and whether a transfer goes through that cache,
// straight to the disks through the core, or over NFS. Also the cache's transfer callback, where
// the MIN rules and the on-failure policy send bytes over NFS, and that NFS replay itself.
#include <cstring>

#include "driver/vops.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "solhost/kernel/ddi.h"
#include "solhost/kernel/vnode.h"

namespace {

// A longer list item is cut to its first 31 characters, so it matches any name that contains that
// prefix, whatever the rest of the item says.
constexpr int kMatchItem = 31;               // characters of a list item that are compared
constexpr offset_t kUioLimit = 0x1900000000LL;

// Every routing operation takes the file's cache semaphore first and bigALock (SYNCIO) second.
struct RouteLock {
    IR *ir;
    // What fsf_syncIOEnter returned, kept so that the destructor can hand it back to
    // fsf_syncIOLeave.
    int big;
    explicit RouteLock(IR *r) : ir(r)
    {
        if (ir->cacheSem)
            OSL_SemDown(ir->cacheSem);
        big = fsf_syncIOEnter();
    }
    // Releases in reverse order of taking. It still reads ir->cacheSem, so the record must outlive
    // the lock object; unix_close ends the lock's scope before fsf_close for that reason.
    ~RouteLock()
    {
        fsf_syncIOLeave(big);
        if (ir->cacheSem)
            OSL_SemUp(ir->cacheSem);
    }
    RouteLock(const RouteLock &) = delete;
    RouteLock &operator=(const RouteLock &) = delete;
};

UnixOpen *ucOf(IR *ir) { return static_cast<UnixOpen *>(ir->uc); }

// Called with the RouteLock held. The record is unlinked from the IR before it is freed, so the
// next holder of the lock finds either a whole record or none. The result of cache_close is
// dropped here; a caller that needs it closes the cache itself first and clears the pointer, as
// unix_close does.
void closeRecord(IR *ir, UnixOpen *uc)
{
    if (uc->cache)
        cache_close(uc->cache);
    ir->uc = nullptr;
    cormem_free(uc);
}

void countIO(int64_t moved) { IncIOStats(moved > 0 ? (int32_t)moved : 0, g_CorvaneStats->usrIO); }

} // namespace

extern "C" {

// Tells whether a comma-separated list applies to a name. Items are plain, case-sensitive
// substrings: "tmp,log" matches "/a/catalog". A leading '-' switches the whole list off and a
// leading '*' matches every name; in a later item both are ordinary characters.
int unix_match(const char *name, const char *list)
{
    if (!list || !list[0] || list[0] == '-' || !name)
        return 0;
    if (list[0] == '*')
        return 1;
    const char *p = list;
    while (*p) {
        const char *end = strchr(p, ',');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        // "a,,b" therefore matches every name that gets this far, while the trailing comma of "a,"
        // adds nothing, because the loop stops at the end of the string.
        if (n == 0 && end)
            return 1;       // an empty item between two commas
        char item[kMatchItem + 1];
        size_t k = n < (size_t)kMatchItem ? n : (size_t)kMatchItem;
        memcpy(item, p, k);
        item[k] = 0;
        if (k && strstr(name, item))
            return 1;
        if (!end)
            break;
        p = end + 1;
    }
    return 0;
}

// Returns 0 both for a fused open and for a path on no fused mount, so the caller must look the IR
// up to learn which it was. The mount found here is released again on each path that ends without
// an IR.
int unix_open(const char *path, void *inode, void *inode2, void *fh, int64_t size, int mode, int nodeId,
              int noCache, const FsfCred *cred)
{
    OSL_Log(LOG_LEVEL_FSF, "unix_open [%s] inode:%x filp:%x siz:%lld mode:%d reuse:%d hint:%d\n", path,
            (unsigned)(uintptr_t)inode, (unsigned)(uintptr_t)fh, (long long)size, mode, 0, noCache);
    FusedMount *m = fsf_FindMountByPath(path, 1);
    if (!m)
        return 0;
    CorvaneConfig *cfg = g_CorvaneConfig;
    if (unix_match(path, cfg->fuseExclude)) {
        OSL_Log(LOG_LEVEL_FSF, "unix_open: [%s] Excluded from fusing.\n", path);
        fsf_UnrefMount(m);
        fsf_openDone();
        return DRV_E_EXCLUDED;
    }
    int hyperOff = 0;
    if (unix_match(path, cfg->hyperExclude)) {
        OSL_Log(LOG_LEVEL_FSF, "unix_open: [%s] Hyper Extension OFF.\n", path);
        hyperOff = 1;
    }
    int rc = fsf_open(m, path, inode, inode2, mode, size, nodeId, hyperOff, cred);
    if (rc == 0) {
        if (unix_match(path, cfg->cacheExclude)) {
            OSL_Log(LOG_LEVEL_FSF, "unix_open: [%s] Excluded from using the cache.\n", path);
            noCache = 1;
        }
        if (cfg->cacheOff == 1)
            noCache = 1;
        // fsf_open can succeed without leaving an IR, so the lookup decides whether there is
        // anything to attach a record to.
        IR *ir = fsf_findIR(inode, inode2);
        if (!ir) {
            // Not fused after all (a small read-only file): nobody will close a record for it.
            fsf_UnrefMount(m);
        } else if (!noCache || unix_match(path, cfg->forceInclude)) {
            // forceInclude has the last word: it overrides the caller's noCache, cacheExclude and
            // cacheOff alike.
            RouteLock lk(ir);
            UnixOpen *uc = ucOf(ir);
            // The count includes this open. From the second open on, the file has no cache and
            // transfers go straight to the core. Falling back to one open does not restore the
            // cache, since a record is made only by an open that finds the count below 2.
            if (ir->openCount >= 2) {
                if (uc) {
                    if (uc->cache)
                        OSL_Log(LOG_LEVEL_FSF,
                                "uninx_open: [%s] referecnceCount:%d Closing cache due to multiple opens\n", path,
                                ir->openCount);
                    closeRecord(ir, uc);
                }
            } else if (!uc && !ir->ghost) {
                uc = static_cast<UnixOpen *>(cormem_memalign(-8, sizeof(UnixOpen), "UNOP"));
                if (!uc) {
                    rc = EIO;
                } else {
                    uc->ir = ir;
                    uc->fh = fh;
                    ir->uc = uc;
                    // A cache that cannot be opened does not fail the open. The record stays with
                    // a null cache: transfers then take the uncached branches, and its fh still
                    // lets unix_read send small reads through cache_io_cb.
                    if (cache_open(&uc->cache, uc) != 0)
                        uc->cache = nullptr;
                }
            }
        }
    } else {
        fsf_UnrefMount(m);
    }
    OSL_Log(LOG_LEVEL_FSF, "unix_open: result:%d\n", rc);
    return rc;
}

int unix_read(IR *ir, VmemAddr *addr, int64_t *offset, int direct, int64_t *moved)
{
    *moved = 0;
    // fusedRW answers this code by repeating the whole call through the saved NFS operation, so
    // nothing may have been moved or counted yet.
    if (ir->forceLAN)
        return DRV_E_FORCELAN;
    CorvaneConfig *cfg = g_CorvaneConfig;
    int rc;
    {
        RouteLock lk(ir);
        UnixOpen *uc = ucOf(ir);
        // Reads that stay within the accum budget skip the cache and go to cache_io_cb, which adds
        // them to minBytes and replays them over NFS. With accum 65536 and minBytes 40960, a read
        // of 16384 gives 57344 and goes that way; the next one would give 73728 and takes the
        // branches below. The sum is made in 64 bits so that a large count cannot wrap it.
        if (ir->fakeMap && cfg->accum != 0 && (int64_t)cfg->accum >= (int64_t)ir->minBytes + (int64_t)addr->count) {
            // Without a record there is no file handle to replay with: the read hook reissues the
            // call through NFS itself.
            if (!uc)
                return DRV_E_FORCELAN;
            int32_t n = (int32_t)addr->count;
            rc = cache_io_cb(uc, 0, addr, *offset, &n);
            if (rc == 0) {
                *moved = n;
                *offset += n;
            }
        } else if (uc && uc->cache && direct) {
            // The cache may hold newer bytes than the disks for this range, so it is flushed
            // before the core reads around it.
            cache_flush(uc->cache, *offset, (int64_t)addr->count, CACHE_FLUSH_DROP);
            rc = fsf_read(ir, offset, addr, moved);
        } else if (uc && uc->cache) {
            int32_t n = (int32_t)addr->count;
            rc = cache_io(uc->cache, 0, addr, *offset, &n);
            if (rc == 0) {
                *moved = n;
                *offset += n;
                // An empty cached read is not yet taken as end of file: the core is asked at the
                // same, unmoved offset, and its result and count become the answer.
                if (n == 0)
                    rc = fsf_read(ir, offset, addr, moved);
            }
        } else {
            rc = fsf_read(ir, offset, addr, moved);
        }
    }
    // fusedRW adds this count to the uio's offset and takes it off the residue, so a negative one
    // would move the transfer backwards.
    if (*moved < 0)
        *moved = 0;
    countIO(*moved);
    return rc;
}

int unix_write(IR *ir, VmemAddr *addr, int64_t *offset, int direct, int64_t *moved)
{
    *moved = 0;
    if (ir->forceLAN)
        return DRV_E_FORCELAN;
    int rc;
    {
        RouteLock lk(ir);
        UnixOpen *uc = ucOf(ir);
        if (uc && uc->cache && direct) {
            // The range leaves the cache before the direct write; a line kept there could later
            // hide the new bytes or be written over them.
            cache_flush(uc->cache, *offset, (int64_t)addr->count, CACHE_FLUSH_DROP);
            rc = fsf_write(ir, offset, addr, moved);
        } else if (uc && uc->cache) {
            // Must succeed before the cache accepts any bytes; if it fails, the write ends with
            // its error and nothing is cached.
            rc = fsf_appriseZ(ir, *offset);
            if (rc != 0) {
                OSL_Log(LOG_LEVEL_ERROR, "Error %d during fsf_appriseZ\n", rc);
            } else {
                int32_t n = (int32_t)addr->count;
                rc = cache_io(uc->cache, 1, addr, *offset, &n);
                if (rc == 0) {
                    *moved = n;
                    *offset += n;
                    // The bytes may still be only in the cache, yet the size must cover them
                    // already. With a size of 1000, writing 200 bytes at 900 ends at 1100 and
                    // raises it; 50 bytes at 100 leave it alone.
                    if (*offset > fsf_getFileSize_cb(ir))
                        fsf_setFileSize(ir, *offset);
                }
            }
        } else {
            rc = fsf_write(ir, offset, addr, moved);
        }
    }
    if (*moved < 0)
        *moved = 0;
    countIO(*moved);
    return rc;
}

// Moves one range for the cache, or for unix_read directly, first through the core and, where the
// rules below allow, over NFS. On entry *count is the length wanted, on success the bytes moved.
int32_t cache_io_cb(void *owner, int op, VmemAddr *addr, int64_t offset, int32_t *count)
{
    auto *uc = static_cast<UnixOpen *>(owner);
    IR *ir = uc ? uc->ir : nullptr;
    if (!ir) {
        *count = 0;
        return EIO;
    }
    int32_t wanted = *count;
    OSL_Log(LOG_LEVEL_DEBUG2, "unix_kernel:cache_io_cb: nbytes:%d pos:%lld\n", wanted, (long long)offset);
    CorvaneConfig *cfg = g_CorvaneConfig;
    int rc = 0;
    bool minRule = false;
    if (ir->forceLAN) {
        rc = DRV_E_FORCELAN;
    } else if (ir->fakeMap) {
        if (op == 1 && cfg->minWrite != 0) {
            // With minWrite 100000, a first write of 60000 goes over NFS and a second reaches
            // 120000 and goes to the core. Reaching the limit exactly is enough here, whereas a
            // read total equal to accum still goes over NFS. Reads and writes add to the same
            // minBytes.
            ir->minBytes += wanted;
            if (ir->minBytes < cfg->minWrite) {
                rc = -1;
                minRule = true;
            }
        } else if (op == 0 && cfg->accum != 0) {
            // Only bytes the file holds are counted, so a request running past the end does not
            // use up the budget: size 10000, offset 8192 and 4096 wanted count as 1808, and an
            // offset past the end counts as 0.
            int64_t left = fsf_getFileSize_cb(ir) - offset;
            int64_t counted = (int64_t)wanted > left ? (left > 0 ? left : 0) : wanted;
            ir->minBytes += (int32_t)counted;
            if (ir->minBytes <= cfg->accum) {
                rc = -1;
                minRule = true;
            }
        }
    }
    if (rc == 0) {
        // The core works on copies of the address and position, so a replay after a failure starts
        // from the caller's own values.
        VmemAddr a = *addr;
        a.count = (size_t)wanted;
        int64_t pos = offset, moved = 0;
        ir->inCallback = 1;
        rc = op == 1 ? fsf_write(ir, &pos, &a, &moved) : fsf_read(ir, &pos, &a, &moved);
        ir->inCallback = 0;
        *count = rc == 0 ? (int32_t)moved : 0;
    }
    // This error is returned before the NFS fallback is considered, whatever the policy.
    if (rc == FSF_E_TERM) {
        OSL_Log(LOG_LEVEL_ERROR, "Failed to %s for file %s error: BLKIO_PROCESS_TERM_ERROR\n",
                op == 1 ? "WRITE" : "READ", ir->path ? ir->path : "");
        return rc;
    }
    // A line written back holds bytes the program was told were written: failing them now would
    // lose them, so they go over NFS whatever onFailure says (it rules the program's own transfers).
    bool acknowledged = op == 1 && uc->cache && uc->cache->writingBack;
    if (rc != 0 && (cfg->onFailure == FSF_ONFAIL_LAN || minRule || acknowledged)) {
        // unix_close clears fh when the open that made the record goes while others remain; from
        // then on the original error is returned instead of a replay.
        if (!uc->fh) {
            OSL_Log(LOG_LEVEL_ERROR, "unix_kernel: Could not do cache-back to LAN due to filp closed.\n");
            return rc;
        }
        *count = wanted;
        rc = unix_cache_cb(ir, uc->fh, op, addr, offset, count);
        OSL_Log(LOG_LEVEL_DEBUG1, "unix cache cb, over lan, result:%d nbytes:%d\n", rc, *count);
        if (rc == 0) {
            if (op == 1)
                g_CorvaneStats->unfusedWrite += *count;
            else
                g_CorvaneStats->unfusedRead += *count;
        }
    }
    return rc;
}

// Replays a range with the flags and credentials kept in the IR's filp; the handle argument is not
// used. Any failure comes back as -1, not as the file system's errno.
int unix_cache_cb(IR *ir, void *, int op, VmemAddr *addr, int64_t offset, int32_t *count)
{
    filp *f = filp_getFilp(ir);
    vnode_t *vp = f ? f->vnode : nullptr;
    OSL_Log(LOG_LEVEL_CACHE, "sys:unix_cache_cb: vp:%p data->vaddr:%p offset:%lld n:%d\n", (void *)vp, addr->addr,
            (long long)offset, *count);
    // The saved routines are called rather than the vnode's current ones, which would lead back
    // into the hooks and to the locks already held.
    const vnodeops_t *so = vp ? savedOps(vp) : nullptr;
    int rc = -1;
    if (so) {
        iovec_t iov;
        iov.iov_base = addr->addr;
        iov.iov_len = (size_t)*count;
        uio_t uio;
        memset(&uio, 0, sizeof uio);
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_loffset = offset;
        uio.uio_segflg = addr->space == VMEM_ADDR_KERNEL ? UIO_SYSSPACE : UIO_USERSPACE;
        uio.uio_resid = *count;
        uio.uio_limit = kUioLimit;
        uio.uio_fmode = op == 1 ? FWRITE : FREAD;
        OSL_Log(LOG_LEVEL_DEBUG2, "uio->uio_loffset %lld\n", (long long)uio.uio_loffset);
        OSL_Log(LOG_LEVEL_DEBUG2, "uio->uio_resid %lld\n", (long long)uio.uio_resid);
        OSL_Log(LOG_LEVEL_DEBUG2, "uio->uio_segflg %d\n", (int)uio.uio_segflg);
        // The replay names its own offset: an append flag of the first open would let NFS put
        // the range at its own end of file instead.
        int ioflag = f->flags & ~FAPPEND;
        int want = *count;
        int io = op == 1 ? so->vop_write(vp, &uio, ioflag, f->cred, nullptr)
                         : so->vop_read(vp, &uio, ioflag, f->cred, nullptr);
        // Even a write that then fails may have put some bytes on the server, so the flag depends
        // on the residue and not on the result.
        if (op == 1 && uio.uio_resid < want)
            ir->nfsWritten = 1;
        if (io == 0 && uio.uio_resid == 0) {
            rc = 0;
        } else {
            OSL_Log(LOG_LEVEL_CACHE, "unix_cache_cb: %s failed iores:%d uio_resid:%d", op == 1 ? "write" : "read", io,
                    (int)uio.uio_resid);
            // A read that ended at NFS's end of file moved what the file holds.
            if (io == 0 && op != 1 && uio.uio_resid < want) {
                *count = want - (int)uio.uio_resid;
                rc = 0;
            }
        }
    }
    OSL_Log(LOG_LEVEL_CACHE, "sys:unix_cache_cb: exit:%d\n", rc);
    return rc;
}

int unix_flush_cb(IR *) { return 0; }

// Takes the RouteLock itself, so fusedRW calls it only after unix_write has released the lock.
// DRV_FLUSH_SPACE also drops the cached lines, because its callers go on to change or map the file
// through NFS; other modes keep them.
int unix_flush(IR *ir, int64_t start, int64_t length, int mode)
{
    if (!ir)
        return -1;
    RouteLock lk(ir);
    UnixOpen *uc = ucOf(ir);
    OSL_Log(LOG_LEVEL_HOOK, "unix_flush: ir:%x uc:%x\n", (unsigned)(uintptr_t)ir, (unsigned)(uintptr_t)uc);
    int rc = 0;
    if (uc && uc->cache) {
        rc = cache_flush(uc->cache, start, length,
                         mode == DRV_FLUSH_SPACE ? CACHE_FLUSH_DROP : CACHE_FLUSH_KEEP);
        OSL_Log(LOG_LEVEL_HOOK, "flushed cache:%d\n", rc);
        // The core is flushed only after the cache was written back without error, and not for a
        // fakeMap file. Without a cache the result is 0.
        if (rc == 0 && !ir->fakeMap)
            rc = fsf_flush(ir);
    }
    OSL_Log(LOG_LEVEL_HOOK, "unix_flush: exit:%d\n", rc);
    return rc;
}

int unix_close(IR *ir, void *fh)
{
    OSL_Log(LOG_LEVEL_FSF, "unix_close:  ir:%x\n", (unsigned)(uintptr_t)ir);
    int rc = 0;
    {
        RouteLock lk(ir);
        UnixOpen *uc = ucOf(ir);
        if (uc) {
            // The count still includes the open being closed, as fsf_close runs later; 1 means
            // this is the last.
            if (ir->openCount <= 1) {
                if (uc->cache)
                    rc = cache_close(uc->cache);
                uc->cache = nullptr;
                closeRecord(ir, uc);
            } else if (uc->fh == fh) {
                uc->fh = nullptr;
            }
        }
    }
    // Runs even if writing back the cache failed, so that the open is given up in any case. The
    // cache's error, being the earlier one, is the one returned.
    int crc = fsf_close(ir);
    if (rc == 0)
        rc = crc;
    OSL_Log(LOG_LEVEL_FSF, "unix_close: returning:%d\n", rc);
    return rc;
}

}
