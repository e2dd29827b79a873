// Raw-disk I/O: the bottom of the fused path. The pieces of a canonical map, each on one disk of
// the volume, are read or written in turn through the vnode of that disk's raw device, which the
// mount holds open since it was fused (or its disks were last opened again).
#include <cstring>

#include "driver/vops.h"
#include "runtime/core/log.h"
#include "solhost/kernel/ddi.h"
#include "solhost/kernel/vnode.h"

int32_t g_cor_errno;

namespace {

constexpr offset_t kUioLimit = 0x1900000000LL;
constexpr int kRetries = 3;

// The mounts' disk handles as transfers take them: a multipath re-fuse replaces a mount's handles
// while other files of the mount move data, so each piece holds the file it uses until it is done.
kmutex_t g_diskLock;

file_t *holdDisk(const FusedMount *m, int ord)
{
    mutex_enter(&g_diskLock);
    auto *fp = reinterpret_cast<file_t *>(m->handles[ord]);
    if (fp) {
        mutex_enter(&fp->f_tlock);
        fp->f_count++;
        mutex_exit(&fp->f_tlock);
    }
    mutex_exit(&g_diskLock);
    return fp;
}

const char *opName(int op) { return op == BLOCKIO_READ ? "READ" : "WRITE"; }

// Zeros for a hole piece of a read, into the caller's memory as its descriptor names it.
int zeroFill(unsigned char *buf, int64_t n, const VmemAddr *desc)
{
    if (desc->space == VMEM_ADDR_KERNEL) {
        memset(buf, 0, (size_t)n);
        return 0;
    }
    static const unsigned char zeros[4096] = {};
    while (n > 0) {
        size_t k = n > (int64_t)sizeof zeros ? sizeof zeros : (size_t)n;
        if (copyout(zeros, buf, k) != 0)
            return -1;
        buf += k;
        n -= (int64_t)k;
    }
    return 0;
}

int64_t DoPhysIO(int op, int64_t off, int64_t n, unsigned char *buf, file_t *fp, const VmemAddr *desc)
{
    if (n == 0)
        return 0;
    if (!fp || !fp->f_vnode)
        return -1;
    vnode_t *vp = fp->f_vnode;
    // The segment is what the buffer descriptor says, on every attempt: a buffer the copy
    // refused is not tried again as memory of the other space.
    uio_seg_t seg = desc->space == VMEM_ADDR_KERNEL ? UIO_SYSSPACE : UIO_USERSPACE;
    const char *segName = seg == UIO_SYSSPACE ? "KERNEL" : "USR";
    int res = 0;
    for (int attempt = 0;; attempt++) {
        iovec_t iov;
        iov.iov_base = buf;
        iov.iov_len = (size_t)n;
        uio_t uio;
        memset(&uio, 0, sizeof uio);
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_loffset = off;
        uio.uio_segflg = seg;
        uio.uio_resid = (ssize_t)n;
        uio.uio_limit = kUioLimit;
        uio.uio_fmode = op == BLOCKIO_READ ? FREAD : FWRITE;
        OSL_Log(LOG_LEVEL_PHYSIO, "physIO %s res:%d off:%lld n:%lld file:%p uio.uio_resid:%lld buf:%p type:%s\n",
                opName(op), res, (long long)off, (long long)n, (void *)fp, (long long)uio.uio_resid, (void *)buf,
                segName);
        OSL_Log(LOG_LEVEL_DEBUG2, "uio->uio_iov    %p\n", (void *)uio.uio_iov);
        OSL_Log(LOG_LEVEL_DEBUG2, "uio->uio_iovcnt %d\n", uio.uio_iovcnt);
        OSL_Log(LOG_LEVEL_DEBUG2, "uio->uio_loffset %lld\n", (long long)uio.uio_loffset);
        OSL_Log(LOG_LEVEL_DEBUG2, "uio->uio_resid %lld\n", (long long)uio.uio_resid);
        OSL_Log(LOG_LEVEL_DEBUG2, "uio->uio_segflg %d\n", (int)uio.uio_segflg);
        OSL_Log(LOG_LEVEL_DEBUG2, "uio->uio_fmode %d\n", (int)uio.uio_fmode);
        OSL_Log(LOG_LEVEL_DEBUG2, "iov %p base %p len %lld\n", (void *)&iov, iov.iov_base, (long long)iov.iov_len);
        res = op == BLOCKIO_READ ? vp->v_op->vop_read(vp, &uio, 2, fp->f_cred, nullptr)
                                 : vp->v_op->vop_write(vp, &uio, 0, fp->f_cred, nullptr);
        OSL_Log(LOG_LEVEL_PHYSIO, "physIO %s res:%d off:%lld n:%lld file:%p uio.uio_resid:%lld buf:%p type:%s\n",
                opName(op), res, (long long)off, (long long)n, (void *)fp, (long long)uio.uio_resid, (void *)buf,
                segName);
        if (res == 0 && uio.uio_resid == 0)
            return n;
        // A buffer the copy cannot reach fails alike on every attempt.
        if (attempt < kRetries && res != EFAULT) {
            OSL_Log(LOG_LEVEL_ERROR,
                    "retry %d physIO %s failed res:%d off:%lld n:%lld file:%p uio_resid:%lld buf:%p type:%s\n", attempt,
                    opName(op), res, (long long)off, (long long)n, (void *)fp, (long long)uio.uio_resid, (void *)buf,
                    segName);
            continue;
        }
        OSL_Log(LOG_LEVEL_ERROR, "physIO %s failed res:%d off:%lld n:%lld file:%p uio_resid:%lld buf:%p type:%s\n",
                opName(op), res, (long long)off, (long long)n, (void *)fp, (long long)uio.uio_resid, (void *)buf,
                segName);
        __atomic_store_n(&g_cor_errno, res, __ATOMIC_RELAXED);
        return -1;
    }
}

int doSyncAio(int op, unsigned char *buf, FSMapInfo *cmap, VolInfo *vol, IR *ir, int64_t total, const VmemAddr *desc)
{
    int64_t pos = 0;
    const VerboseExtent *pieces = FSMapInfo_ExtentsAs<VerboseExtent>(cmap);
    FusedMount *m = ir ? ir->mount : nullptr;
    for (int i = 0; i < cmap->nExtents; i++) {
        const VerboseExtent &p = pieces[i];
        OSL_Log(LOG_LEVEL_PHYSIO, "doSyncAIO op:%d i:%d volOrd:%d total:%lld\n", op, i, (int)p.VolumeOrdinal,
                (long long)total);
        int64_t got;
        if (p.validity == FS_VALIDITY_HOLE && op == BLOCKIO_READ) {
            got = zeroFill(buf + pos, p.nBytes, desc) == 0 ? p.nBytes : -1;
        } else if (p.VolumeOrdinal < 0 || (uint32_t)p.VolumeOrdinal >= vol->nDisks || !m || !m->handles) {
            got = -1;
        } else {
            int64_t off = (int64_t)(uint32_t)vol->BlockSize * vol->Disks[p.VolumeOrdinal].BlockOffset +
                          p.PhysicalByteAddr;
            file_t *fp = holdDisk(m, p.VolumeOrdinal);
            got = DoPhysIO(op, off, p.nBytes, buf + pos, fp, desc);
            closef(fp);
        }
        if (got < 0) {
            OSL_Log(LOG_LEVEL_ERROR, "solaris_doio: Failed io:%d\n", i);
            return -1;
        }
        pos += got;
    }
    return 0;
}

} // namespace

extern "C" int fsf_replaceRaw_cb(FusedMount *m, uintptr_t *fresh)
{
    int n = m && m->volume && m->handles && fresh ? (int)m->volume->nDisks : 0;
    mutex_enter(&g_diskLock);
    for (int i = 0; i < n; i++) {
        uintptr_t old = m->handles[i];
        m->handles[i] = fresh[i];
        fresh[i] = old;
    }
    mutex_exit(&g_diskLock);
    for (int i = 0; i < n; i++) {
        closef(reinterpret_cast<file_t *>(fresh[i]));
        fresh[i] = 0;
    }
    return 0;
}

extern "C" int32_t blockio_doIO_cb(BlockIORequest *req, FSMapInfo *cmap)
{
    OSL_Log(LOG_LEVEL_PHYSIO, "solaris_doio: blk->addr.vaddr:%p ptr(IR):%p blk:%p\n", req->addr.addr, (void *)req->ptr,
            (void *)req);
    int rc = doSyncAio(req->op, static_cast<unsigned char *>(req->addr.addr), cmap, req->vol, req->ptr,
                       (int64_t)req->addr.count, &req->addr);
    OSL_Log(LOG_LEVEL_PHYSIO, "solaris_doio: result:%d\n", rc);
    return rc;
}
