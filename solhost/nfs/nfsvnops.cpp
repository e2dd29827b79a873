// The "nfs" file-system type of the kernel host: vnodes of files on an NFSv3 server, reached
// with nfsclient. `mount -F nfs server:/path /mnt/x` mounts one (special "server:/path").
//
// A vnode's v_data is its file handle; the vnode cache is keyed by the server's file id. The
// client caches nothing: every attribute and every byte comes from the server at the call, so
// what another host wrote is seen at once. Writes go to the server's memory (unstable) and are
// committed at fsync and at the last close; a write with FSYNC or FDSYNC is stable at once.
// Should the server restart in between (its write verifier changes), the commit reports EIO:
// what it forgot cannot be sent again, nothing keeps it here.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "solhost/nfs/nfsclient.h"
#include "solhost/kernel/khost.h"
#include "solhost/kernel/vnode.h"

namespace {

using nfsc::Attr;
using nfsc::Fh;

constexpr uint_t k_blksize = 8192;
constexpr major_t k_nfsMajor = 7;   // vfs_dev of a mount: (7, mount number)

struct NfsMnt {
    nfsc::Mount *client = nullptr;
    Fh rootFh;
    uint64_t rootId = 0;
    vnode_t *root = nullptr;   // held for the life of the mount
};

struct NfsNode {
    Fh fh;
    std::mutex lock;         // guards dirty and verf
    bool dirty = false;      // unstable writes since the last commit
    bool lost = false;       // the server's verifier changed under unstable writes
    uint64_t verf = 0;       // the server's write verifier of those writes
};

std::atomic<minor_t> g_nextMount{1};

inline NfsMnt *mntOf(vnode_t *vp) { return static_cast<NfsMnt *>(vp->v_vfsp->vfs_data); }
inline const Fh &fhOf(vnode_t *vp) { return static_cast<NfsNode *>(vp->v_data)->fh; }

// Results of the client are Linux numbers; callers of the type see the kernel's.
inline int sol(int linuxErr) { return solhost_errno_from_linux(linuxErr); }

vtype_t vtypeOf(int nfsType)
{
    switch (nfsType) {
    case nfsc::NF_REG: return VREG;
    case nfsc::NF_DIR: return VDIR;
    case nfsc::NF_BLK: return VBLK;
    case nfsc::NF_CHR: return VCHR;
    case nfsc::NF_LNK: return VLNK;
    case nfsc::NF_SOCK: return VSOCK;
    case nfsc::NF_FIFO: return VFIFO;
    default: return VNON;
    }
}

void toVattr(vnode_t *vp, const Attr &a, vattr_t *va)
{
    uint_t asked = va->va_mask;
    memset(va, 0, sizeof *va);
    va->va_mask = asked & AT_ALL;
    va->va_type = vtypeOf(a.type);
    va->va_mode = khost::ifmtOf(va->va_type) | (a.mode & 07777);
    va->va_uid = a.uid;
    va->va_gid = a.gid;
    va->va_fsid = vp->v_vfsp->vfs_dev;
    va->va_nodeid = a.fileid;
    va->va_nlink = a.nlink;
    va->va_size = a.size;
    va->va_atime = a.atime;
    va->va_mtime = a.mtime;
    va->va_ctime = a.ctime;
    va->va_rdev = makedevice(a.rdevMajor, a.rdevMinor);
    va->va_blksize = k_blksize;
    va->va_nblocks = (a.used + 511) / 512;
}

// The vnode of a file of mount vfsp, held: the cached one, or a new one with path as v_path.
int nodeFor(vfs_t *vfsp, const Fh &fh, const Attr &a, const char *path, vnode_t **vpp)
{
    if (vnode_t *vp = solhost_vn_lookup(vfsp, a.fileid)) {
        // The server reused the file id of a file that is gone: the cached vnode now stands for
        // the new file.
        auto *n = static_cast<NfsNode *>(vp->v_data);
        if (!(n->fh == fh))
            n->fh = fh;
        *vpp = vp;
        return 0;
    }
    auto *n = new (std::nothrow) NfsNode;
    if (n)
        n->fh = fh;
    if (!n)
        return ENOMEM;
    vtype_t t = vtypeOf(a.type);
    dev_t rdev = (t == VBLK || t == VCHR) ? makedevice(a.rdevMajor, a.rdevMinor) : 0;
    if (solhost_vn_enter(vfsp, a.fileid, t, rdev, n, path, vpp) != 1)
        delete n;   // another caller entered it first
    return *vpp ? 0 : ENOMEM;
}

// v_path of name in directory dvp.
std::string childPath(vnode_t *dvp, const char *name)
{
    if (!dvp->v_path)
        return {};
    char *p = solhost_path_join(dvp->v_path, name);
    std::string s = p ? p : "";
    free(p);
    return s;
}

// The vnode of what dvp's name now is, made on the server as the kernel host (root): it is
// given to the caller first.
int madeNode(vnode_t *dvp, const char *name, const Fh &fh, Attr *a, cred_t *cr, vnode_t **vpp)
{
    if (crgetuid(cr) != 0 || crgetgid(cr) != 0) {
        nfsc::SetAttr sa;
        sa.setUid = sa.setGid = true;
        sa.uid = crgetuid(cr);
        sa.gid = crgetgid(cr);
        nfsc_setattr(mntOf(dvp)->client, fh, sa, a);
    }
    std::string path = childPath(dvp, name);
    return nodeFor(dvp->v_vfsp, fh, *a, path.empty() ? nullptr : path.c_str(), vpp);
}

int getAttr(vnode_t *vp, Attr *a) { return sol(nfsc_getattr(mntOf(vp)->client, fhOf(vp), a)); }

// Moves n bytes that the uio's single kernel buffer already holds past it.
void uioSkip(uio_t *uio, size_t n)
{
    uio->uio_iov->iov_base = static_cast<char *>(uio->uio_iov->iov_base) + n;
    uio->uio_iov->iov_len -= n;
    uio->uio_resid -= ssize_t(n);
    uio->uio_loffset += offset_t(n);
}

// A uio whose whole transfer is one kernel buffer: the data goes straight to or from it.
bool directBuffer(const uio_t *uio)
{
    return uio->uio_segflg == UIO_SYSSPACE && uio->uio_iovcnt == 1 &&
           uio->uio_iov->iov_len >= size_t(uio->uio_resid);
}

// ----- permissions ------------------------------------------------------------------------
// The server takes every call as the kernel host's, root's: what another user may do is
// decided here, from the file's mode and owner, as a local file system decides it.

// The attributes permissions are decided by.
vattr_t permOf(vnode_t *vp, const Attr &a)
{
    vattr_t va = {};
    va.va_mask = AT_TYPE | AT_MODE | AT_UID | AT_GID;
    toVattr(vp, a, &va);
    return va;
}

int accessVp(vnode_t *vp, int mode, cred_t *cr)
{
    if (crgetuid(cr) == 0 && !(mode & VEXEC))
        return 0;   // nothing to ask the server
    Attr a;
    if (int r = getAttr(vp, &a))
        return r;
    return khost::accessOf(permOf(vp, a), mode, cr);
}

// Whether cr may take name out of directory dvp.
int mayUnlink(vnode_t *dvp, const char *name, cred_t *cr)
{
    if (crgetuid(cr) == 0)
        return 0;
    Attr d;
    if (int r = getAttr(dvp, &d))
        return r;
    return khost::mayUnlink(permOf(dvp, d), cr, [&](uid_t *owner) {
        Fh fh;
        Attr f;
        if (int r = nfsc_lookup(mntOf(dvp)->client, fhOf(dvp), name, &fh, &f))
            return sol(r);
        *owner = f.uid;
        return 0;
    });
}

// Whether cr may change the attributes vap asks for on the file of vp.
int maySetattr(vnode_t *vp, const vattr_t *vap, cred_t *cr)
{
    if (crgetuid(cr) == 0)
        return 0;
    Attr a;
    if (int r = getAttr(vp, &a))
        return r;
    return khost::maySetattr(permOf(vp, a), vap, cr);
}

// ----- operations -------------------------------------------------------------------------

int nfs_open(vnode_t **vpp, int flag, cred_t *cr)
{
    vnode_t *vp = *vpp;
    if (vp->v_type == VDIR && (flag & (FWRITE | FTRUNC)))
        return EISDIR;
    int mode = ((flag & FREAD) ? VREAD : 0) | ((flag & (FWRITE | FTRUNC)) ? VWRITE : 0);
    return mode ? accessVp(vp, mode, cr) : 0;
}

// Makes the file's unstable writes stable. 0, or EIO when the server lost some of them.
int commitNode(vnode_t *vp)
{
    auto *n = static_cast<NfsNode *>(vp->v_data);
    uint64_t before;
    {
        std::lock_guard<std::mutex> g(n->lock);
        if (!n->dirty)
            return 0;
        before = n->verf;
    }
    uint64_t after = 0;
    if (int r = nfsc_commit(mntOf(vp)->client, n->fh, &after))
        return sol(r);
    std::lock_guard<std::mutex> g(n->lock);
    bool lost = n->lost || after != before;
    if (n->verf == before)
        n->dirty = false;   // no new unstable write came meanwhile
    n->lost = false;
    return lost ? EIO : 0;
}

// Notes an unstable write answered with the server's verifier verf.
void wroteUnstable(vnode_t *vp, uint64_t verf)
{
    auto *n = static_cast<NfsNode *>(vp->v_data);
    std::lock_guard<std::mutex> g(n->lock);
    if (n->dirty && n->verf != verf)
        n->lost = true;
    n->dirty = true;
    n->verf = verf;
}

int nfs_close(vnode_t *vp, int flag, int count, offset_t, cred_t *)
{
    // Close to open: what this opener wrote is on the server's disk before the last close ends.
    return count == 1 && (flag & FWRITE) && vp->v_type == VREG ? commitNode(vp) : 0;
}

int nfs_read(vnode_t *vp, uio_t *uio, int, cred_t *, caller_context_t *)
{
    if (vp->v_type == VDIR)
        return EISDIR;
    if (uio->uio_loffset < 0)
        return EINVAL;
    NfsMnt *m = mntOf(vp);
    if (uio->uio_resid <= 0)
        return 0;
    if (directBuffer(uio)) {
        size_t got = 0;
        int r = nfsc_read(m->client, fhOf(vp), uint64_t(uio->uio_loffset), size_t(uio->uio_resid),
                          uio->uio_iov->iov_base, &got);
        if (r)
            return sol(r);
        uioSkip(uio, got);
        return 0;
    }
    // Other buffers (the caller's memory, several pieces) go through a bounce buffer, one
    // server call's worth at a time.
    std::vector<char> buf(std::min(size_t(uio->uio_resid), nfsc_readMax(m->client)));
    while (uio->uio_resid > 0) {
        size_t want = std::min(buf.size(), size_t(uio->uio_resid)), got = 0;
        int r = nfsc_read(m->client, fhOf(vp), uint64_t(uio->uio_loffset), want, buf.data(), &got);
        if (r)
            return sol(r);
        if (got == 0)
            break;
        if (uiomove(buf.data(), got, UIO_READ, uio) != 0)
            return EFAULT;
        if (got < want)
            break;
    }
    return 0;
}

int nfs_write(vnode_t *vp, uio_t *uio, int ioflag, cred_t *, caller_context_t *)
{
    if (vp->v_type != VREG)
        return vp->v_type == VDIR ? EISDIR : EINVAL;
    NfsMnt *m = mntOf(vp);
    if (ioflag & FAPPEND) {
        Attr a;
        if (int r = getAttr(vp, &a))
            return r;
        uio->uio_loffset = offset_t(a.size);
    }
    if (uio->uio_loffset < 0)
        return EINVAL;
    if (uio->uio_resid <= 0)
        return 0;
    bool stable = ioflag & (FSYNC | FDSYNC);
    uint64_t verf = 0;
    if (directBuffer(uio)) {
        size_t done = 0;
        int r = nfsc_write(m->client, fhOf(vp), uint64_t(uio->uio_loffset), size_t(uio->uio_resid),
                           uio->uio_iov->iov_base, &done, stable, &verf);
        uioSkip(uio, done);
        if (done && !stable)
            wroteUnstable(vp, verf);
        return sol(r);
    }
    std::vector<char> buf(std::min(size_t(uio->uio_resid), nfsc_writeMax(m->client)));
    while (uio->uio_resid > 0) {
        size_t n = std::min(buf.size(), size_t(uio->uio_resid)), done = 0;
        offset_t at = uio->uio_loffset;
        if (uiomove(buf.data(), n, UIO_WRITE, uio) != 0)
            return EFAULT;
        int r = nfsc_write(m->client, fhOf(vp), uint64_t(at), n, buf.data(), &done, stable, &verf);
        if (done && !stable)
            wroteUnstable(vp, verf);
        if (r) {
            // What was not written goes back to the uio's count.
            uio->uio_resid += ssize_t(n - done);
            uio->uio_loffset = at + offset_t(done);
            return sol(r);
        }
    }
    return 0;
}

int nfs_ioctl(vnode_t *, int cmd, intptr_t arg, int, cred_t *, int *rvalp)
{
    if (rvalp)
        *rvalp = 0;
    if (cmd == _FIODIRECTIO)
        // Nothing is cached here: every transfer goes to the server either way.
        return arg == DIRECTIO_ON || arg == DIRECTIO_OFF ? 0 : EINVAL;
    return ENOTTY;
}

int nfs_setfl(vnode_t *, int, int, cred_t *) { return 0; }

int nfs_getattr(vnode_t *vp, vattr_t *vap, int, cred_t *)
{
    Attr a;
    if (int r = getAttr(vp, &a))
        return r;
    toVattr(vp, a, vap);
    return 0;
}

int nfs_setattr(vnode_t *vp, vattr_t *vap, int, cred_t *cr, caller_context_t *)
{
    uint_t mask = vap->va_mask;
    if (mask & (AT_TYPE | AT_FSID | AT_NODEID | AT_NLINK | AT_RDEV | AT_BLKSIZE | AT_NBLOCKS))
        return EINVAL;
    if ((mask & AT_SIZE) && vp->v_type == VDIR)
        return EISDIR;
    if (int r = maySetattr(vp, vap, cr))
        return r;
    nfsc::SetAttr sa;
    sa.setMode = mask & AT_MODE;
    sa.mode = vap->va_mode & 07777;
    sa.setUid = mask & AT_UID;
    sa.uid = vap->va_uid;
    sa.setGid = mask & AT_GID;
    sa.gid = vap->va_gid;
    sa.setSize = mask & AT_SIZE;
    sa.size = vap->va_size;
    sa.setAtime = mask & AT_ATIME;
    sa.atime = vap->va_atime;
    sa.setMtime = mask & AT_MTIME;
    sa.mtime = vap->va_mtime;
    return sol(nfsc_setattr(mntOf(vp)->client, fhOf(vp), sa, nullptr));
}

int nfs_access(vnode_t *vp, int mode, int, cred_t *cr)
{
    Attr a;
    if (int r = getAttr(vp, &a))
        return r;
    return khost::accessOf(permOf(vp, a), mode, cr);
}

int nfs_lookup(vnode_t *dvp, char *nm, vnode_t **vpp, struct pathname *, int, vnode_t *, cred_t *cr)
{
    if (dvp->v_type != VDIR)
        return ENOTDIR;
    if (int r = accessVp(dvp, VEXEC, cr))
        return r;
    if (strcmp(nm, "") == 0 || strcmp(nm, ".") == 0) {
        VN_HOLD(dvp);
        *vpp = dvp;
        return 0;
    }
    if (strlen(nm) >= MAXNAMELEN)
        return ENAMETOOLONG;
    NfsMnt *m = mntOf(dvp);
    Fh fh;
    Attr a;
    if (int r = nfsc_lookup(m->client, fhOf(dvp), nm, &fh, &a))
        return sol(r);
    std::string path;
    if (strcmp(nm, "..") == 0) {
        if (dvp->v_path) {
            path = dvp->v_path;
            size_t slash = path.rfind('/');
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
    } else {
        path = childPath(dvp, nm);
    }
    return sol(nodeFor(dvp->v_vfsp, fh, a, path.empty() ? nullptr : path.c_str(), vpp));
}

int nfs_create(vnode_t *dvp, char *name, vattr_t *vap, vcexcl_t excl, int mode, vnode_t **vpp, cred_t *cr,
               int)
{
    if (vap->va_type != VREG && vap->va_type != VNON)
        return EINVAL;   // devices, pipes and sockets cannot be made over NFS here
    vnode_t *vp = nullptr;
    int r = nfs_lookup(dvp, name, &vp, nullptr, 0, nullptr, cr);
    if (r == 0) {
        if (excl == EXCL) {
            VN_RELE(vp);
            return EEXIST;
        }
        if (vp->v_type == VDIR && (mode & VWRITE)) {
            VN_RELE(vp);
            return EISDIR;
        }
        if (mode && (r = nfs_access(vp, mode, 0, cr)) != 0) {
            VN_RELE(vp);
            return r;
        }
        if (vp->v_type == VREG && (vap->va_mask & AT_SIZE) && vap->va_size == 0) {
            vattr_t va = {};
            va.va_mask = AT_SIZE;
            if ((r = nfs_setattr(vp, &va, 0, cr, nullptr)) != 0) {
                VN_RELE(vp);
                return r;
            }
        }
        *vpp = vp;
        return 0;
    }
    if (r != ENOENT)
        return r;
    if ((r = accessVp(dvp, VWRITE | VEXEC, cr)) != 0)
        return r;
    NfsMnt *m = mntOf(dvp);
    Fh fh;
    Attr a;
    r = nfsc_create(m->client, fhOf(dvp), name, (vap->va_mask & AT_MODE) ? vap->va_mode : 0644, excl == EXCL,
                    &fh, &a);
    if (r)
        return sol(r);
    return sol(madeNode(dvp, name, fh, &a, cr, vpp));
}

int nfs_remove(vnode_t *dvp, char *nm, cred_t *cr)
{
    if (int r = mayUnlink(dvp, nm, cr))
        return r;
    return sol(nfsc_remove(mntOf(dvp)->client, fhOf(dvp), nm));
}

int nfs_link(vnode_t *tdvp, vnode_t *svp, char *tnm, cred_t *cr)
{
    if (svp->v_vfsp != tdvp->v_vfsp)
        return EXDEV;
    if (int r = accessVp(tdvp, VWRITE | VEXEC, cr))
        return r;
    return sol(nfsc_link(mntOf(tdvp)->client, fhOf(svp), fhOf(tdvp), tnm));
}

int nfs_rename(vnode_t *sdvp, char *snm, vnode_t *tdvp, char *tnm, cred_t *cr)
{
    if (sdvp->v_vfsp != tdvp->v_vfsp)
        return EXDEV;
    if (int r = mayUnlink(sdvp, snm, cr))
        return r;
    if (int r = accessVp(tdvp, VWRITE | VEXEC, cr))
        return r;
    return sol(nfsc_rename(mntOf(sdvp)->client, fhOf(sdvp), snm, fhOf(tdvp), tnm));
}

int nfs_mkdir(vnode_t *dvp, char *dirname, vattr_t *vap, vnode_t **vpp, cred_t *cr)
{
    if (int r = accessVp(dvp, VWRITE | VEXEC, cr))
        return r;
    NfsMnt *m = mntOf(dvp);
    Fh fh;
    Attr a;
    int r = nfsc_mkdir(m->client, fhOf(dvp), dirname, (vap->va_mask & AT_MODE) ? vap->va_mode : 0755, &fh, &a);
    if (r)
        return sol(r);
    return sol(madeNode(dvp, dirname, fh, &a, cr, vpp));
}

int nfs_rmdir(vnode_t *dvp, char *nm, vnode_t *, cred_t *cr)
{
    if (strcmp(nm, ".") == 0)
        return EINVAL;
    if (int r = mayUnlink(dvp, nm, cr))
        return r;
    return sol(nfsc_rmdir(mntOf(dvp)->client, fhOf(dvp), nm));
}

// Entries from index uio_loffset on, as dirent64 records; the next index is each one's d_off.
int nfs_readdir(vnode_t *vp, uio_t *uio, cred_t *, int *eofp)
{
    if (vp->v_type != VDIR)
        return ENOTDIR;
    std::vector<nfsc::DirEntry> ents;
    if (int r = nfsc_readdir(mntOf(vp)->client, fhOf(vp), &ents))
        return sol(r);
    if (uio->uio_loffset < 0)
        return EINVAL;
    size_t i = size_t(uio->uio_loffset);
    bool moved = false;
    for (; i < ents.size(); i++) {
        const std::string &name = ents[i].name;
        size_t len = std::min(name.size(), size_t(MAXNAMELEN - 1));
        size_t reclen = (offsetof(dirent64_t, d_name) + len + 1 + 7) & ~size_t(7);
        if (reclen > size_t(uio->uio_resid)) {
            if (!moved)
                return EINVAL;   // not even one entry fits
            break;
        }
        alignas(8) char rec[sizeof(dirent64_t) + 8] = {};
        auto *d = reinterpret_cast<dirent64_t *>(rec);
        d->d_ino = ents[i].fileid;
        d->d_off = off_t(i + 1);
        d->d_reclen = ushort_t(reclen);
        d->d_type = DT_UNKNOWN;
        memcpy(d->d_name, name.data(), len);
        offset_t at = uio->uio_loffset;
        if (uiomove(rec, reclen, UIO_READ, uio) != 0)
            return EFAULT;
        uio->uio_loffset = at;   // the offset counts entries, not bytes
        moved = true;
    }
    uio->uio_loffset = offset_t(i);
    if (eofp)
        *eofp = i >= ents.size();
    return 0;
}

int nfs_symlink(vnode_t *dvp, char *linkname, vattr_t *, char *target, cred_t *cr)
{
    if (int r = accessVp(dvp, VWRITE | VEXEC, cr))
        return r;
    Fh fh;
    Attr a;
    if (int r = nfsc_symlink(mntOf(dvp)->client, fhOf(dvp), linkname, target, &fh, &a))
        return sol(r);
    vnode_t *vp = nullptr;
    int r = madeNode(dvp, linkname, fh, &a, cr, &vp);
    if (vp)
        VN_RELE(vp);
    return sol(r);
}

int nfs_readlink(vnode_t *vp, uio_t *uio, cred_t *)
{
    if (vp->v_type != VLNK)
        return EINVAL;
    std::string t;
    if (int r = nfsc_readlink(mntOf(vp)->client, fhOf(vp), &t))
        return sol(r);
    size_t n = std::min(t.size(), size_t(std::max<ssize_t>(uio->uio_resid, 0)));
    return uiomove(t.data(), n, UIO_READ, uio) ? EFAULT : 0;
}

int nfs_fsync(vnode_t *vp, int, cred_t *) { return vp->v_type == VREG ? commitNode(vp) : 0; }

void nfs_inactive(vnode_t *vp, cred_t *)
{
    commitNode(vp);   // nobody is left to hear a failure
    delete static_cast<NfsNode *>(vp->v_data);
    vp->v_data = nullptr;
}

int nfs_fid(vnode_t *vp, fid_t *fidp)
{
    const Fh &fh = fhOf(vp);
    if (fh.len > MAXFIDSZ)
        return ENOSPC;
    fidp->fid_len = ushort_t(fh.len);
    memcpy(fidp->fid_data, fh.data, fh.len);
    return 0;
}

int nfs_rwlock(vnode_t *, int, caller_context_t *) { return 0; }
void nfs_rwunlock(vnode_t *, int, caller_context_t *) {}

int nfs_seek(vnode_t *, offset_t, offset_t *noffp) { return *noffp < 0 ? EINVAL : 0; }

int nfs_cmp(vnode_t *vp1, vnode_t *vp2) { return vp1 == vp2; }

// F_FREESP: frees [start, start + len) (len 0: to the end of the file). The server cannot
// punch holes over NFSv3: a range inside the file is written with zeros.
int nfs_space(vnode_t *vp, int cmd, flock64_t *bfp, int, offset_t offset, cred_t *cr, caller_context_t *)
{
    if (cmd != F_FREESP)
        return EINVAL;
    if (vp->v_type != VREG)
        return EISDIR;
    Attr a;
    if (int r = getAttr(vp, &a))
        return r;
    offset_t start = bfp->l_start;
    if (bfp->l_whence == SEEK_CUR)
        start += offset;
    else if (bfp->l_whence == SEEK_END)
        start += offset_t(a.size);
    else if (bfp->l_whence != SEEK_SET)
        return EINVAL;
    if (start < 0 || bfp->l_len < 0)
        return EINVAL;
    uint64_t end = bfp->l_len == 0 ? UINT64_MAX : uint64_t(start) + uint64_t(bfp->l_len);
    if (end >= a.size) {
        vattr_t va = {};
        va.va_mask = AT_SIZE;
        va.va_size = u_offset_t(start);
        // l_len 0 sets the size, also beyond the end; a range reaching the end only cuts it.
        if (bfp->l_len != 0 && uint64_t(start) >= a.size)
            return 0;
        return nfs_setattr(vp, &va, 0, cr, nullptr);
    }
    NfsMnt *m = mntOf(vp);
    std::vector<char> zeros(std::min<uint64_t>(end - uint64_t(start), nfsc_writeMax(m->client)));
    for (uint64_t at = uint64_t(start); at < end;) {
        size_t n = size_t(std::min<uint64_t>(zeros.size(), end - at)), done = 0;
        if (int r = nfsc_write(m->client, fhOf(vp), at, n, zeros.data(), &done))
            return sol(r);
        at += done;
    }
    return 0;
}

int nfs_mapcall(vnode_t *, offset_t, struct as *, caddr_t *, size_t, uchar_t, uchar_t, uint_t, cred_t *)
{
    return 0;
}
int nfs_addmap(vnode_t *, offset_t, struct as *, caddr_t, size_t, uchar_t, uchar_t, uint_t, cred_t *) { return 0; }
int nfs_delmap(vnode_t *, offset_t, struct as *, caddr_t, size_t, uint_t, uint_t, uint_t, cred_t *) { return 0; }

int nfs_pathconf(vnode_t *, int cmd, ulong_t *valp, cred_t *)
{
    switch (cmd) {
    case 1: *valp = 32767; return 0;               // _PC_LINK_MAX
    case 4: *valp = MAXNAMELEN - 1; return 0;      // _PC_NAME_MAX
    case 5: *valp = MAXPATHLEN; return 0;          // _PC_PATH_MAX
    default: return EINVAL;
    }
}

int nfs_vnevent(vnode_t *, vnevent_t) { return 0; }

// ----- mounts -----------------------------------------------------------------------------

int nfs_mount(vfs_t *vfsp, vnode_t *, struct mounta *uap, cred_t *)
{
    std::string special = uap->special ? uap->special : "";
    size_t colon = special.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= special.size() || special[colon + 1] != '/')
        return EINVAL;
    auto *m = new (std::nothrow) NfsMnt;
    if (!m)
        return ENOMEM;
    Attr ra;
    std::string err;
    int r = nfsc_mount(special.substr(0, colon), special.substr(colon + 1), &m->client, &m->rootFh, &ra, &err);
    if (r) {
        delete m;
        cmn_err(CE_WARN, "nfs mount: %s: %s", special.c_str(), err.c_str());
        return sol(r);
    }
    if (vtypeOf(ra.type) != VDIR) {
        nfsc_unmount(m->client);
        delete m;
        return ENOTDIR;
    }
    m->rootId = ra.fileid;
    vfsp->vfs_data = m;
    vfsp->vfs_dev = makedevice(k_nfsMajor, g_nextMount++);
    vfsp->vfs_fsid.val[0] = int32_t(vfsp->vfs_dev);
    vfsp->vfs_bsize = k_blksize;
    if (uap->flags & MS_RDONLY)
        vfsp->vfs_flag |= VFS_RDONLY;
    r = nodeFor(vfsp, m->rootFh, ra, vfsp->vfs_mntpt, &m->root);
    if (r) {
        vfsp->vfs_data = nullptr;
        nfsc_unmount(m->client);
        delete m;
        return sol(r);
    }
    m->root->v_flag |= VROOT;
    return 0;
}

int nfs_unmount(vfs_t *vfsp, int, cred_t *)
{
    auto *m = static_cast<NfsMnt *>(vfsp->vfs_data);
    if (!m)
        return 0;
    VN_RELE(m->root);
    nfsc_unmount(m->client);
    vfsp->vfs_data = nullptr;
    delete m;
    return 0;
}

int nfs_root(vfs_t *vfsp, vnode_t **vpp)
{
    auto *m = static_cast<NfsMnt *>(vfsp->vfs_data);
    VN_HOLD(m->root);
    *vpp = m->root;
    return 0;
}

int nfs_sync(vfs_t *, short, cred_t *) { return 0; }

vfsops_t g_nfsVfsops = {
    nfs_mount, nfs_unmount, nfs_root, nullptr, nfs_sync, nullptr, nullptr, nullptr,
};

const vnodeops_t g_nfsTemplate = {
    .vnop_name = "nfs",
    .vop_open = nfs_open,
    .vop_close = nfs_close,
    .vop_read = nfs_read,
    .vop_write = nfs_write,
    .vop_ioctl = nfs_ioctl,
    .vop_setfl = nfs_setfl,
    .vop_getattr = nfs_getattr,
    .vop_setattr = nfs_setattr,
    .vop_access = nfs_access,
    .vop_lookup = nfs_lookup,
    .vop_create = nfs_create,
    .vop_remove = nfs_remove,
    .vop_link = nfs_link,
    .vop_rename = nfs_rename,
    .vop_mkdir = nfs_mkdir,
    .vop_rmdir = nfs_rmdir,
    .vop_readdir = nfs_readdir,
    .vop_symlink = nfs_symlink,
    .vop_readlink = nfs_readlink,
    .vop_fsync = nfs_fsync,
    .vop_inactive = nfs_inactive,
    .vop_fid = nfs_fid,
    .vop_rwlock = nfs_rwlock,
    .vop_rwunlock = nfs_rwunlock,
    .vop_seek = nfs_seek,
    .vop_cmp = nfs_cmp,
    .vop_space = nfs_space,
    .vop_map = nfs_mapcall,
    .vop_addmap = nfs_addmap,
    .vop_delmap = nfs_delmap,
    .vop_pathconf = nfs_pathconf,
    .vop_vnevent = nfs_vnevent,
};

struct Register {
    Register() { solhost_vfs_define("nfs", &g_nfsTemplate, &g_nfsVfsops); }
} g_register;

}  // namespace
