// The routines written into a hooked type's operations table. Per call they decide between the
// fused path (unixops.cpp and the core) and the file system's own routine saved at the hook.
// A file is fused while the core has an open-file record for its vnode.
#include <cstdio>
#include <cstring>

#include "driver/vops.h"
#include "fsf/fsf_report.h"
#include "runtime/core/log.h"
#include "solhost/kernel/ddi.h"
#include "solhost/kernel/vnode.h"

namespace {

constexpr int kNameBytes = 1024;
// Rounds of an open or a stat that saw a last close begin while it read the size (closes of
// other files count too, so a busy host may cost a few).
constexpr int kOpenRounds = 8;

IR *fusedIR(vnode_t *vp) { return vp ? fsf_findIR(vp, vp) : nullptr; }

const char *comm()
{
    proc_t *p = curproc;
    return p ? p->p_user.u_comm : "";
}

// A hook whose type was never saved (cannot happen for a table it was written into) answers EIO
// instead of calling nothing.
#define SAVED_OR_EIO(vp, so)                     \
    const vnodeops_t *so = savedOps(vp);         \
    if (!so)                                     \
        return EIO

FsfCred fsfCred(cred_t *cr)
{
    FsfCred c{-1, -1};
    if (cr) {
        c.uid = (int32_t)crgetuid(cr);
        c.gid = (int32_t)crgetgid(cr);
    }
    return c;
}

int deviceProtection(const char *name)
{
    const char *c = comm();
    if (strcmp(c, "corvanefs") == 0 || strcmp(c, "Corvaneconfig") == 0)
        return 0;
    if (fsf_blockLunProtected(name)) {
        OSL_Log(LOG_LEVEL_DEBUG2, "hook_lookup: deviceProtection: protecting [%s]", name);
        return EACCES;
    }
    return 0;
}

int64_t nodeIdOf(const vnodeops_t *so, vnode_t *vp, cred_t *cr)
{
    vattr_t va;
    memset(&va, 0, sizeof va);
    va.va_mask = AT_NODEID;
    return so->vop_getattr(vp, &va, 0, cr) == 0 ? (int64_t)va.va_nodeid : -1;
}

// FUSE hands a program's close to the driver after the program has gone on: a file whose last
// close is still being sent reads, over NFS, as the size allocated ahead for it. The server's
// attributes of a file once no last close of it is under way, and its record (nullptr: none). A
// last close may also begin after the wait and be done before the record is looked up: then the
// size was read while the record was still open and is no size at all, and both the wait and the
// attributes are taken again.
int settledAttr(const vnodeops_t *so, vnode_t *vp, vattr_t *va, int flags, cred_t *cr, IR **found)
{
    const uint32_t mask = va->va_mask;
    for (int round = 0;; round++) {
        uint32_t closes = fsf_closeCount();
        fsf_waitForClose(vp, vp);
        va->va_mask = mask;
        int rc = so->vop_getattr(vp, va, flags, cr);
        if (rc != 0)
            return rc;
        *found = fusedIR(vp);
        if (*found || fsf_closeCount() == closes || round == kOpenRounds)
            return 0;
    }
}

// A size change of a fused file that the server's file takes through NFS (change): the cache is
// written back first, and the new end of file becomes the fused size. Cut through NFS, the
// server's file has lost the blocks past its new end, which the file's map still names: the
// controller is told the size and the map is asked for again, so that no write goes to sectors
// the file no longer has. Without a map the file runs over NFS from here.
template <typename Change>
int resizeFused(IR *ir, int64_t size, Change change)
{
    int rc = unix_flush(ir, 0, -1, DRV_FLUSH_SPACE);
    if (rc != 0)
        return xlateError(rc);
    if ((rc = change()) != 0)
        return rc;
    fsf_setFileSize(ir, size);
    if (!ir->fakeMap && !ir->ghost && ir->map &&
        (fsf_flushFileSize(ir) != 0 || fsfsp_GetExtendedMap(ir, -1, 0, 6) != 0)) {
        OSL_Log(LOG_LEVEL_ERROR, "resize: no map of [%s] after its size change; it goes over NFS\n",
                ir->path ? ir->path : "");
        ir->forceLAN = 1;
    }
    return 0;
}

// The platform makes the truncation of an open with O_TRUNC a setattr of size 0 that follows the
// open in the same thread, for the same caller. commonOpen has made that cut already: the vnode
// it cut and the caller it cut it for, until this thread's next open or setattr.
struct CutAtOpen {
    vnode_t *vp;
    proc_t *proc;
};
thread_local CutAtOpen t_cutAtOpen = {nullptr, nullptr};

int commonOpen(vnode_t **vpp, int flag, cred_t *cr)
{
    vnode_t *vp = *vpp;
    if (!vp || !cr || (vp->v_type != VREG && vp->v_type != VLNK && vp->v_type != VNON))
        return -1;
    const vnodeops_t *so = savedOps(vp);
    if (!so)
        return -1;
    t_cutAtOpen = {nullptr, nullptr};
    int mode = (flag & (FREAD | FWRITE)) == FREAD ? DRV_OPEN_READ : DRV_OPEN_WRITE;
    vattr_t va;
    IR *found = nullptr;
    if (flag & FTRUNC) {
        // The file is cut here, before the open reads its size, so that this open and a record
        // the file has already take the file as it will be: the open maps what the file holds
        // after the cut, and a later cut would free blocks that map names. The setattr that
        // follows the open finds the cut made (hook_setattr). A last close still under way
        // would set the size it sends after the cut: it is waited for first.
        fsf_waitForClose(vp, vp);
        memset(&va, 0, sizeof va);
        va.va_mask = AT_SIZE;
        auto cut = [&] { return so->vop_setattr(vp, &va, 0, cr, nullptr); };
        IR *open = fusedIR(vp);
        if ((open ? resizeFused(open, 0, cut) : cut()) != 0)
            return -1;
        t_cutAtOpen = {vp, curproc};
    }
    memset(&va, 0, sizeof va);
    va.va_mask = AT_NODEID | AT_SIZE;
    if (settledAttr(so, vp, &va, 0, cr, &found) != 0)
        return -1;
    char name[kNameBytes];
    snprintf(name, sizeof name, "%s", vp->v_path ? vp->v_path : "");
    OSL_Log(LOG_LEVEL_SP, "commonOpen vp:%p id:%lld fullName [%s] nlink:%d flag:0x%x(%d)", (void *)vp,
            (long long)va.va_nodeid, name, (int)va.va_nlink, flag, flag);
    FsfCred who = fsfCred(cr);
    IR *ir = (flag & FTRUNC) ? nullptr : found;
    int rc;
    if (ir) {
        // The record's size may hold growth the controller was not told yet: this open knows
        // nothing newer, so it names no size rather than make that growth count as sent.
        rc = unix_open(name, vp, vp, vp, -1, mode, (int)va.va_nodeid, 0, &who);
    } else {
        rc = unix_open(name, vp, vp, vp, (int64_t)va.va_size, mode, (int)va.va_nodeid, 0, &who);
        ir = fusedIR(vp);
        if (ir && ir->fakeMap)
            fsf_setFileSize_cb(ir, (int64_t)va.va_size);
    }
    if (ir) {
        filp_setFilp(ir, vp, flag, cr);
        ir->directIOAdvice = 0;
    }
    return rc;
}

int commonClose(IR *ir, vnode_t *vp)
{
    filp *f = filp_getFilp(ir);
    OSL_Log(LOG_LEVEL_DEBUG1, "common_close vp:%p", (void *)vp);
    int rc = unix_close(ir, vp);
    // The file's record goes with its last open. An open that joins while this one closes keeps
    // the record alive with the same filp, so the count taken before the close does not tell.
    IR *left = fusedIR(vp);
    if (!left || left->filp != f)
        filp_freeFilp(f);
    return rc;
}

void logUio(const uio_t *u)
{
    OSL_Log(LOG_LEVEL_DEBUG2, "uio->uio_iov %p\n", (void *)u->uio_iov);
    OSL_Log(LOG_LEVEL_DEBUG2, "uio->uio_iovcnt %d\n", u->uio_iovcnt);
    OSL_Log(LOG_LEVEL_DEBUG2, "uio->uio_loffset %lld\n", (long long)u->uio_loffset);
    OSL_Log(LOG_LEVEL_DEBUG2, "uio->uio_segflg %d\n", (int)u->uio_segflg);
    OSL_Log(LOG_LEVEL_DEBUG2, "uio->uio_fmode %d\n", (int)u->uio_fmode);
    OSL_Log(LOG_LEVEL_DEBUG2, "uio->uio_limit %lld\n", (long long)u->uio_limit);
    OSL_Log(LOG_LEVEL_DEBUG2, "uio->uio_resid %lld\n", (long long)u->uio_resid);
}

// Reads or writes every iovec of the uio on the fused path. A failure that the on-failure policy
// sends to NFS, or a file that runs over NFS now, repeats the whole call through the saved
// operation, with the uio as the caller gave it.
int fusedRW(bool write, vnode_t *vp, IR *ir, uio_t *uiop, int ioflag, cred_t *cr, caller_context_t *ct,
            const vnodeops_t *so)
{
    const offset_t startOff = uiop->uio_loffset;
    const ssize_t startResid = uiop->uio_resid;
    int rc = 0;
    bool viaNfs = false;
    for (int i = 0; i < uiop->uio_iovcnt; i++) {
        iovec_t *iov = &uiop->uio_iov[i];
        VmemAddr va;
        memset(&va, 0, sizeof va);
        va.addr = iov->iov_base;
        va.count = iov->iov_len;
        va.space = uiop->uio_segflg == UIO_SYSSPACE ? VMEM_ADDR_KERNEL : VMEM_ADDR_USER;
        int64_t off = uiop->uio_loffset;
        if (write && (ioflag & FAPPEND))
            off = ir->localSize;
        OSL_Log(LOG_LEVEL_DEBUG1, write ? "write buf:%p at offset:%lld n:%lld\n" : "read buf:%p at offset:%lld n:%lld\n",
                va.addr, (long long)off, (long long)va.count);
        OSL_Log(LOG_LEVEL_DEBUG2, "vaddr: %p\n", va.addr);
        OSL_Log(LOG_LEVEL_DEBUG2, "nBytes: %lld\n", (long long)va.count);
        OSL_Log(LOG_LEVEL_DEBUG2, "addrSpace: %s\n", va.space == VMEM_ADDR_USER ? "VMEM_ADDR_USER" : "VMEM_ADDR_KERNEL");
        logUio(uiop);
        int64_t moved = 0;
        int direct = ir->directIOAdvice != 0;
        int r = write ? unix_write(ir, &va, &off, direct, &moved) : unix_read(ir, &va, &off, direct, &moved);
        if (r == 0 && write && (ioflag & FSYNC)) {
            // A synchronous write is done when its bytes are where they belong: a failed
            // write-back fails it.
            r = unix_flush(ir, 0, -1, DRV_FLUSH_SYNC);
        }
        if (r == DRV_E_FORCELAN) {
            viaNfs = true;
            break;
        }
        if (r != 0) {
            OSL_Log(LOG_LEVEL_ERROR, write ? "sys: write: failed %d\n" : "sys: read: failed %d\n", r);
            rc = xlateError(r);
            break;
        }
        OSL_Log(LOG_LEVEL_DEBUG1, write ? "I wrote %lld bytes\n" : "I read %lld bytes\n", (long long)moved);
        uiop->uio_loffset += moved;
        uiop->uio_resid = uiop->uio_resid > moved ? uiop->uio_resid - moved : 0;
        if (!write && moved < (int64_t)iov->iov_len)
            break;          // end of file
    }
    if (viaNfs || (rc != 0 && g_CorvaneConfig->onFailure == FSF_ONFAIL_LAN)) {
        uiop->uio_loffset = startOff;
        uiop->uio_resid = startResid;
        rc = write ? so->vop_write(vp, uiop, ioflag, cr, ct) : so->vop_read(vp, uiop, ioflag, cr, ct);
        // The file's size is the fused one (getattr, the Close): growth over NFS is growth too.
        if (write && uiop->uio_resid < startResid) {
            ir->nfsWritten = 1;
            if (uiop->uio_loffset > ir->localSize)
                fsf_setFileSize(ir, uiop->uio_loffset);
        }
    }
    return rc;
}

bool mmapListMatch(const char *list) { return unix_match(comm(), list) != 0; }

// A mapping's pages come from NFS: instead of closing this open early (which the open's own
// close would do again), the file's cache is written back and the file runs over NFS from here.
void bail(IR *ir)
{
    unix_flush(ir, 0, -1, DRV_FLUSH_SPACE);
    ir->forceLAN = 1;
}

} // namespace

extern "C" {

int xlateError(int r)
{
    switch (r) {
    case 0:
        return 0;
    case 411:
        return EDQUOT;
    case FS_E_NOSPACE:
        return ENOSPC;
    default:
        return EIO;
    }
}

int hook_lookup(vnode_t *dvp, char *nm, vnode_t **vpp, struct pathname *pnp, int flags, vnode_t *rdir, cred_t *cr)
{
    SAVED_OR_EIO(dvp, so);
    int rc = so->vop_lookup(dvp, nm, vpp, pnp, flags, rdir, cr);
    if (rc != 0 || !vpp || !*vpp || !(*vpp)->v_vfsp || !dvp || !nm || !pnp)
        return rc;
    vnode_t *vp = *vpp;
    if (vp->v_type != VREG && vp->v_type != VDIR && vp->v_type != VLNK)
        return rc;
    int type = vp->v_vfsp->vfs_fstype;
    const char *buf = pnp->pn_buf ? pnp->pn_buf : "";
    if (type == DRV_FSTYPE_NFS) {
        if (*(volatile int *)&g_CorvaneConfig->logLevel >= LOG_LEVEL_DEBUG2)
            OSL_Log(LOG_LEVEL_DEBUG2, "hook_lookup nm [%s] pn_buf [%s] pn_path [%s] id:%lld dir id:%lld", nm, buf,
                    pnp->pn_path ? pnp->pn_path : "", (long long)nodeIdOf(so, vp, cr), (long long)nodeIdOf(so, dvp, cr));
    } else if (type == DRV_FSTYPE_ROOT && g_CorvaneConfig->blockLuns == 1 &&
               (strncmp(buf, "/dev/dsk", 8) == 0 || strncmp(buf, "/dev/rdsk", 9) == 0)) {
        OSL_Log(LOG_LEVEL_DEBUG2, "hook_lookup nm [%s] pnp->pn_buf [%s] pnp->pn_path [%s] mntpt [%s] comm %s ", nm, buf,
                pnp->pn_path ? pnp->pn_path : "", vp->v_vfsp->vfs_mntpt ? vp->v_vfsp->vfs_mntpt : "", comm());
        if (deviceProtection(nm) == EACCES) {
            VN_RELE(vp);
            *vpp = nullptr;
            return EACCES;
        }
    }
    return rc;
}

int hook_open(vnode_t **vpp, int flag, cred_t *cr)
{
    SAVED_OR_EIO(*vpp, so);
    int rc = so->vop_open(vpp, flag, cr);
    if (rc == 0) {
        OSL_Log(LOG_LEVEL_HOOK, "hook_open res:%d id:%d vp:%p flag:0x%x(%d)", rc,
                *vpp ? (int)(*vpp)->v_fileid : 0, (void *)*vpp, flag, flag);
        if (commonOpen(vpp, flag, cr) == -1)
            OSL_Log(LOG_LEVEL_DEBUG1, "Going over LAN");
    }
    return rc;
}

int hook_close(vnode_t *vp, int flag, int count, offset_t offset, cred_t *cr)
{
    SAVED_OR_EIO(vp, so);
    OSL_Log(LOG_LEVEL_HOOK, "Hook close called vp:%p offset:%lld count:%d flag:0%o(%d) v_count:%d\n", (void *)vp,
            (long long)offset, count, flag, flag, (int)vp->v_count);
    int crc = 0;
    IR *ir = count == 1 ? fusedIR(vp) : nullptr;
    if (ir) {
        OSL_Log(LOG_LEVEL_DEBUG1, "hook_close vp:%p offset:%lld count:%d flag:0%o(%d)\n", (void *)vp,
                (long long)offset, count, flag, flag);
        crc = commonClose(ir, vp);
    }
    int rc = so->vop_close(vp, flag, count, offset, cr);
    return crc != 0 ? xlateError(crc) : rc;
}

int hook_read(vnode_t *vp, uio_t *uiop, int ioflag, cred_t *cr, caller_context_t *ct)
{
    SAVED_OR_EIO(vp, so);
    OSL_Log(LOG_LEVEL_HOOK, "Hook read enter vp:%p ioflag:0x%x(%d)\n", (void *)vp, ioflag, ioflag);
    IR *ir = fusedIR(vp);
    if (!ir)
        return so->vop_read(vp, uiop, ioflag, cr, ct);
    return fusedRW(false, vp, ir, uiop, ioflag, cr, ct, so);
}

int hook_write(vnode_t *vp, uio_t *uiop, int ioflag, cred_t *cr, caller_context_t *ct)
{
    SAVED_OR_EIO(vp, so);
    OSL_Log(LOG_LEVEL_HOOK, "Hook write enter vp:%p uiop:%p flag:0x%x(%d) cr:%p\n", (void *)vp, (void *)uiop, ioflag,
            ioflag, (void *)cr);
    IR *ir = fusedIR(vp);
    OSL_Log(LOG_LEVEL_DEBUG1, "hook_write: After fsf_findIR ir%p\n", (void *)ir);
    if (!ir)
        return so->vop_write(vp, uiop, ioflag, cr, ct);
    return fusedRW(true, vp, ir, uiop, ioflag, cr, ct, so);
}

int hook_getattr(vnode_t *vp, vattr_t *vap, int flags, cred_t *cr)
{
    SAVED_OR_EIO(vp, so);
    // A stat right after a program closed a file it wrote must not see the allocation.
    IR *ir = nullptr;
    int rc = settledAttr(so, vp, vap, flags, cr, &ir);
    OSL_Log(LOG_LEVEL_HOOK, "hook_getattr orig res: %d and size:%lld", rc, (long long)vap->va_size);
    if (rc == 0 && (vap->va_mask & AT_SIZE) && ir) {
        OSL_Log(LOG_LEVEL_HOOK, "hook_getattr get size: %lld", (long long)ir->localSize);
        vap->va_size = (u_offset_t)ir->localSize;
    }
    return rc;
}

int hook_setattr(vnode_t *vp, vattr_t *vap, int flags, cred_t *cr, caller_context_t *ct)
{
    SAVED_OR_EIO(vp, so);
    OSL_Log(LOG_LEVEL_HOOK, "hook setattr vp:%p mask:0x%x", (void *)vp, vap ? (unsigned)vap->va_mask : 0u);
    CutAtOpen cut = t_cutAtOpen;
    t_cutAtOpen = {nullptr, nullptr};
    IR *ir = vap && (vap->va_mask & AT_SIZE) ? fusedIR(vp) : nullptr;
    if (!ir)
        return so->vop_setattr(vp, vap, flags, cr, ct);
    // The truncation of the open this thread has just made for this caller, of a file still
    // empty as that open left it: the open made the cut. A second one would free the blocks the
    // open's map names, and cost an NFS setattr and a map request to take them again.
    if (vap->va_mask == AT_SIZE && vap->va_size == 0 && cut.vp == vp && cut.proc == curproc &&
        fsf_getFileSize_cb(ir) == 0) {
        OSL_Log(LOG_LEVEL_HOOK, "hook setattr vp:%p: the open cut it already", (void *)vp);
        return 0;
    }
    return resizeFused(ir, (int64_t)vap->va_size, [&] { return so->vop_setattr(vp, vap, flags, cr, ct); });
}

int hook_space(vnode_t *vp, int cmd, flock64_t *bfp, int flag, offset_t offset, cred_t *cr, caller_context_t *ct)
{
    SAVED_OR_EIO(vp, so);
    OSL_Log(LOG_LEVEL_HOOK, "hook space vp:%p cmd:%d flags:0x%x(%d) offset:%lld", (void *)vp, cmd, flag, flag,
            (long long)offset);
    IR *ir = cmd == F_FREESP64 && bfp ? fusedIR(vp) : nullptr;
    if (!ir)
        return so->vop_space(vp, cmd, bfp, flag, offset, cr, ct);
    OSL_Log(LOG_LEVEL_HOOK, "hook space flock start:%lld len: %lld", (long long)bfp->l_start, (long long)bfp->l_len);
    // The fused size is the file's size: a start relative to the end counts from it.
    int64_t start = bfp->l_start;
    if (bfp->l_whence == SEEK_CUR)
        start += offset;
    else if (bfp->l_whence == SEEK_END)
        start += ir->localSize;
    if (start < 0)
        return EINVAL;
    flock64_t fl = *bfp;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    auto change = [&] { return so->vop_space(vp, cmd, &fl, flag, offset, cr, ct); };
    if (fl.l_len != 0) {
        // A hole punched inside the file: its size stays.
        int rc = unix_flush(ir, 0, -1, DRV_FLUSH_SPACE);
        return rc != 0 ? xlateError(rc) : change();
    }
    return resizeFused(ir, start, change);
}

int hook_ioctl(vnode_t *vp, int cmd, intptr_t arg, int flag, cred_t *cr, int *rvalp)
{
    SAVED_OR_EIO(vp, so);
    OSL_Log(LOG_LEVEL_HOOK, "hook ioctl vp:%p cmd:0x%x(%d) arg:0x%lx(%ld) flag:0x%x(%d)", (void *)vp, cmd, cmd,
            (long)arg, (long)arg, flag, flag);
    if (cmd == _FIODIRECTIO)
        if (IR *ir = fusedIR(vp))
            ir->directIOAdvice = arg == DIRECTIO_ON ? 1 : 0;
    return so->vop_ioctl(vp, cmd, arg, flag, cr, rvalp);
}

int hook_map(vnode_t *vp, offset_t off, struct as *as, caddr_t *addrp, size_t len, uchar_t prot, uchar_t maxprot,
             uint_t flags, cred_t *cr)
{
    SAVED_OR_EIO(vp, so);
    OSL_Log(LOG_LEVEL_HOOK, "hook map vp:%p off:%lld as:%p addrp:%p len:%lld prot:%d", (void *)vp, (long long)off,
            (void *)as, (void *)addrp, (long long)len, (int)prot);
    int mode = g_CorvaneConfig->mmapMode;
    IR *ir = fusedIR(vp);
    if (mode == FSF_MMAP_LAN || !ir || ir->forceLAN)
        return so->vop_map(vp, off, as, addrp, len, prot, maxprot, flags, cr);
    OSL_Log(LOG_LEVEL_HOOK, "hook_map found ir vp %p", (void *)vp);
    OSL_Log(LOG_LEVEL_HOOK, "hook_map called by [%s]", comm());
    bool toBail;
    if (mmapListMatch(g_mmapFailList))
        toBail = false;
    else if (mmapListMatch(g_mmapBailList))
        toBail = true;
    else
        toBail = mode == FSF_MMAP_BAIL;
    int rc = -1;
    if (toBail) {
        bail(ir);
        rc = so->vop_map(vp, off, as, addrp, len, prot, maxprot, flags, cr);
    }
    OSL_Log(LOG_LEVEL_HOOK, "hook map res %d", rc);
    return rc;
}

int hook_addmap(vnode_t *vp, offset_t off, struct as *as, caddr_t addr, size_t len, uchar_t prot, uchar_t maxprot,
                uint_t flags, cred_t *cr)
{
    SAVED_OR_EIO(vp, so);
    OSL_Log(LOG_LEVEL_HOOK, "hook addmap vp:%p off:%lld as:%p addr:%p len:%lld prot:%d", (void *)vp, (long long)off,
            (void *)as, (void *)addr, (long long)len, (int)prot);
    int mode = g_CorvaneConfig->mmapMode;
    IR *ir = fusedIR(vp);
    if (mode == FSF_MMAP_LAN || !ir || ir->forceLAN)
        return so->vop_addmap(vp, off, as, addr, len, prot, maxprot, flags, cr);
    OSL_Log(LOG_LEVEL_HOOK, "hook_addmap found ir vp %p", (void *)vp);
    if (mode != FSF_MMAP_BAIL)
        return -1;
    bail(ir);
    return so->vop_addmap(vp, off, as, addr, len, prot, maxprot, flags, cr);
}

int hook_delmap(vnode_t *vp, offset_t off, struct as *as, caddr_t addr, size_t len, uint_t prot, uint_t maxprot,
                uint_t flags, cred_t *cr)
{
    SAVED_OR_EIO(vp, so);
    OSL_Log(LOG_LEVEL_HOOK, "hook delmap vp:%p off:%lld as:%p addr:%p len:%lld prot:%d", (void *)vp, (long long)off,
            (void *)as, (void *)addr, (long long)len, (int)prot);
    int mode = g_CorvaneConfig->mmapMode;
    IR *ir = fusedIR(vp);
    if (mode == FSF_MMAP_LAN || !ir || ir->forceLAN)
        return so->vop_delmap(vp, off, as, addr, len, prot, maxprot, flags, cr);
    OSL_Log(LOG_LEVEL_HOOK, "hook_delmap found ir vp %p", (void *)vp);
    if (mode != FSF_MMAP_BAIL)
        return -1;
    bail(ir);
    return so->vop_delmap(vp, off, as, addr, len, prot, maxprot, flags, cr);
}

int hook_create(vnode_t *dvp, char *name, vattr_t *vap, vcexcl_t excl, int mode, vnode_t **vpp, cred_t *cr, int flag)
{
    SAVED_OR_EIO(dvp, so);
    OSL_Log(LOG_LEVEL_HOOK, "Hook create %s", name ? name : "");
    return so->vop_create(dvp, name, vap, excl, mode, vpp, cr, flag);
}

int hook_remove(vnode_t *dvp, char *nm, cred_t *cr)
{
    SAVED_OR_EIO(dvp, so);
    OSL_Log(LOG_LEVEL_HOOK, "hook remove vp:%p [%s]", (void *)dvp, nm ? nm : "");
    return so->vop_remove(dvp, nm, cr);
}

int hook_rename(vnode_t *sdvp, char *snm, vnode_t *tdvp, char *tnm, cred_t *cr)
{
    SAVED_OR_EIO(sdvp, so);
    OSL_Log(LOG_LEVEL_HOOK, "hook rename from:%s %p to:%s %p", snm ? snm : "", (void *)sdvp, tnm ? tnm : "",
            (void *)tdvp);
    return so->vop_rename(sdvp, snm, tdvp, tnm, cr);
}

int hook_fsync(vnode_t *vp, int syncflag, cred_t *cr)
{
    SAVED_OR_EIO(vp, so);
    OSL_Log(LOG_LEVEL_HOOK, "hook fsync vp:%p", (void *)vp);
    // A fused file's cached writes are its data too: the fsync is done once they are written
    // back, and a write-back that fails fails it (else a program that synced would lose them
    // later without a word).
    if (IR *ir = fusedIR(vp)) {
        int r = unix_flush(ir, 0, -1, DRV_FLUSH_SYNC);
        if (r != 0) {
            OSL_Log(LOG_LEVEL_ERROR, "sys: fsync: failed %d\n", r);
            return xlateError(r);
        }
    }
    return so->vop_fsync(vp, syncflag, cr);
}

int hook_rmdir(vnode_t *dvp, char *nm, vnode_t *cdir, cred_t *cr)
{
    SAVED_OR_EIO(dvp, so);
    OSL_Log(LOG_LEVEL_HOOK, "hook rmdir vp:%p [%s]", (void *)dvp, nm ? nm : "");
    return so->vop_rmdir(dvp, nm, cdir, cr);
}

int hook_seek(vnode_t *vp, offset_t ooff, offset_t *noffp)
{
    SAVED_OR_EIO(vp, so);
    OSL_Log(LOG_LEVEL_HOOK, "hook seek vp:%p off:%lld off:%lld", (void *)vp, (long long)ooff,
            noffp ? (long long)*noffp : 0LL);
    return so->vop_seek(vp, ooff, noffp);
}

int hook_setfl(vnode_t *vp, int oflags, int nflags, cred_t *cr)
{
    SAVED_OR_EIO(vp, so);
    OSL_Log(LOG_LEVEL_HOOK, "hook setfl vp:%p oflags:%d nflags:%d", (void *)vp, oflags, nflags);
    return so->vop_setfl(vp, oflags, nflags, cr);
}

int hook_access(vnode_t *vp, int mode, int flags, cred_t *cr)
{
    SAVED_OR_EIO(vp, so);
    OSL_Log(LOG_LEVEL_HOOK, "hook access vp:%p mode:0x%x(%d) flags:0x%x(%d)", (void *)vp, mode, mode, flags, flags);
    return so->vop_access(vp, mode, flags, cr);
}

int hook_pageio(vnode_t *vp, struct page *pp, u_offset_t io_off, size_t io_len, int flags, cred_t *cr)
{
    SAVED_OR_EIO(vp, so);
    int rc = so->vop_pageio(vp, pp, io_off, io_len, flags, cr);
    OSL_Log(LOG_LEVEL_HOOK, "hook pageio vp:%p pp:%p io_off:%lld io_len:%d flags:%d", (void *)vp, (void *)pp,
            (long long)io_off, (int)io_len, flags);
    return rc;
}

}
