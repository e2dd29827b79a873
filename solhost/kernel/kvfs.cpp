// Mounts, the types over host files ("root" holding "/" and /dev, "local" over a backing
// directory), path names and lookupname.
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "solhost/kernel/khost.h"

namespace {

// Builds the emulated name space: mounts, host files as vnodes, and the walk from a path to a
// vnode. lookupnameat copies the path for lookupWalk, which asks each directory through VOP_LOOKUP
// and steps into mounts; in host directories hostLookup opens the entry with O_PATH and
// enterHostFile finds or makes its vnode. File I/O uses further descriptors that ioFd opens on
// demand. g_vfsLock guards the mount list and the links from covered vnodes to mounts, and
// g_rootOnce sets up "/" on first use. Permissions are decided here from the caller's credentials,
// apart from the host's own checks.
int sysErr() { return solhost_errno_from_linux(errno); }

// v_data of a vnode over a host file: descriptors opened for I/O when first needed.
struct HostNode {
  std::mutex lock;
  int rfd = -1;    // O_RDONLY
  int wfd = -1;    // O_RDWR
  ~HostNode() {
    if (rfd >= 0) close(rfd);
    if (wfd >= 0) close(wfd);
  }
};

// vfs_data of a mount over a host directory.
struct HostMount {
  std::string backing;   // the host directory, without a final '/' ("" for the host's "/")
  // Carries one hold for as long as the mount lasts; localUnmount gives it back.
  vnode_t *root = nullptr;
};

std::mutex g_vfsLock;                 // the mount list and every v_vfsmountedhere
std::vector<vfs_t *> g_mounts;        // emulated mounts, "/" first
// Static storage, unlike the mounts that solhost_domount allocates, so solhost_dounmount must
// refuse it before it reaches delete.
vfs_t g_rootVfs;
HostMount g_rootMount;
std::once_flag g_rootOnce;

// A descriptor of vp's file open for reading (write false) or writing; -1 with *err.
int ioFd(vnode_t *vp, bool write, int *err) {
  auto *n = static_cast<HostNode *>(vp->v_data);
  if (!n) {
    *err = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> g(n->lock);
  int &fd = write ? n->wfd : n->rfd;
  if (fd < 0) {
    char self[64];
    // v_fd is an O_PATH descriptor, which cannot read or write. Opening it again through /proc
    // reaches the same file even after a rename or unlink. The result stays open until the
    // HostNode is deleted, so callers must not close it; after a failure the slot is still -1 and
    // the next call tries again.
    snprintf(self, sizeof self, "/proc/self/fd/%d", vp->v_fd);
    fd = open(self, (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
      *err = sysErr();
      return -1;
    }
  }
  return fd;
}

void toVattr(const struct stat &st, const vnode_t *vp, vattr_t *va) {
  uint_t mask = va->va_mask;
  *va = vattr_t{};
  va->va_mask = mask ? mask : AT_ALL;
  va->va_type = khost::vtypeOf(st.st_mode);
  va->va_mode = st.st_mode;
  va->va_uid = st.st_uid;
  va->va_gid = st.st_gid;
  va->va_fsid = vp->v_vfsp ? vp->v_vfsp->vfs_dev : st.st_dev;
  va->va_nodeid = st.st_ino;
  va->va_nlink = uint_t(st.st_nlink);
  va->va_size = u_offset_t(st.st_size);
  va->va_atime = st.st_atim;
  va->va_mtime = st.st_mtim;
  va->va_ctime = st.st_ctim;
  va->va_rdev = makedevice(major(st.st_rdev), minor(st.st_rdev));
  va->va_blksize = uint_t(st.st_blksize);
  va->va_nblocks = u_longlong_t(st.st_blocks);
}

// What permissions are decided by of a host file.
vattr_t permOf(const struct stat &st) {
  vattr_t va{};
  va.va_type = khost::vtypeOf(st.st_mode);
  va.va_mode = st.st_mode;
  va.va_uid = st.st_uid;
  va.va_gid = st.st_gid;
  return va;
}

// Permission of cr for mode (VREAD | VWRITE | VEXEC) on a file of st.
int accessOf(const struct stat &st, int mode, const cred_t *cr) { return khost::accessOf(permOf(st), mode, cr); }

// The host serves every call as root's: what another user may do to a directory's entries is
// decided here. vp's file (a directory) for cr doing mode.
int accessVp(vnode_t *vp, int mode, const cred_t *cr) {
  if (!cr || cr->cr_uid == 0) return 0;
  struct stat st;
  if (fstat(vp->v_fd, &st) != 0) return sysErr();
  return accessOf(st, mode, cr);
}

int mayUnlinkIn(vnode_t *dvp, const char *nm, const cred_t *cr) {
  if (!cr || cr->cr_uid == 0) return 0;
  struct stat d;
  if (fstat(dvp->v_fd, &d) != 0) return sysErr();
  // The entry is looked at only if khost::mayUnlink asks for its owner, which it does in a sticky
  // directory. A symbolic link counts with its own owner, not its target's.
  return khost::mayUnlink(permOf(d), cr, [&](uid_t *owner) {
    struct stat f;
    if (fstatat(dvp->v_fd, nm, &f, AT_SYMLINK_NOFOLLOW) != 0) return sysErr();
    *owner = f.st_uid;
    return 0;
  });
}

// The emulated mount at path, or NULL. Under g_vfsLock.
vfs_t *mountAtLocked(const std::string &path) {
  for (vfs_t *v : g_mounts)
    if (v->vfs_mntpt && path == v->vfs_mntpt) return v;
  return nullptr;
}

std::string parentOf(const std::string &p) {
  size_t s = p.rfind('/');
  // "/a/b" gives "/a"; "/a", "/" and a name without a slash all give "/".
  return s == 0 || s == std::string::npos ? "/" : p.substr(0, s);
}

// The vnode of the host file that fd (O_PATH, taken) names, at the emulated path path.
int enterHostFile(vfs_t *vfsp, int fd, const std::string &path, vnode_t **vpp) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = sysErr();
    close(fd);
    return e;
  }
  // specvpOfFd opens a descriptor of its own, so fd is closed whether or not it succeeds.
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
    int err = 0;
    *vpp = khost::specvpOfFd(st.st_rdev, fd, path.c_str(), &err);
    close(fd);
    return *vpp ? 0 : err;
  }
  if ((*vpp = khost::vnHostFind(vfsp, st.st_dev, st.st_ino))) {
    close(fd);
    return 0;
  }
  if (vfsp == &g_rootVfs && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    // A file under "/" that a claiming type (ufs) owns is that type's vnode, as getf gives it.
    int e = 0;
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // Opening a FIFO for reading could block, so it matters that only regular files and
    // directories come here. If the open fails, nothing is claimed and the file becomes an
    // ordinary host vnode.
    int rfd = open(self, O_RDONLY | O_CLOEXEC);   // claims read the file through it
    vnode_t *claimed = rfd >= 0 ? khost::vnClaimed(rfd, st, path.c_str(), &e) : nullptr;
    if (rfd >= 0) close(rfd);
    if (claimed || e) {
      close(fd);
      *vpp = claimed;
      return e;
    }
  }
  auto *node = new HostNode;
  // A return of 0 means another call entered the same file first. *vpp is then that vnode, and the
  // node and fd from this call are left over and must be released. Otherwise the vnode takes over
  // both.
  if (khost::vnHostEnter(vfsp, st, khost::vtypeOf(st.st_mode), 0, node, path.c_str(), fd, vpp) == 0) {
    delete node;
    close(fd);
  }
  return 0;
}

// ----- the operations of types over host files --------------------------------------------
int hostOpen(vnode_t **vpp, int flag, cred_t *cr) {
  struct stat st;
  if (fstat((*vpp)->v_fd, &st) != 0) return sysErr();
  int mode = (flag & FREAD ? VREAD : 0) | (flag & (FWRITE | FTRUNC) ? VWRITE : 0);
  return accessOf(st, mode, cr);
}

int hostClose(vnode_t *, int, int, offset_t, cred_t *) { return 0; }

int hostRw(vnode_t *vp, uio_t *uio, int ioflag, bool write) {
  if (uio->uio_loffset < 0) return EINVAL;
  if (vp->v_type == VDIR) return EISDIR;
  int err = 0;
  int fd = ioFd(vp, write, &err);
  if (fd < 0) return err;
  if (write && (ioflag & FAPPEND)) {
    struct stat st;
    if (fstat(fd, &st) != 0) return sysErr();
    // An append ignores the caller's offset; uio_loffset then runs on from the old end of the
    // file, so the caller finds the position after its data there.
    uio->uio_loffset = st.st_size;
  }
  if (uio->uio_segflg == UIO_SYSSPACE) {
    // Kernel buffers move straight between the file and the iovecs; a bad address fails the
    // system call (EFAULT), not the host.
    while (uio->uio_resid > 0 && uio->uio_iovcnt > 0) {
      iovec_t v[64];
      int k = 0;
      size_t total = 0;
      // Takes up to 64 iovecs and cuts the last to what is left: three of 4096 bytes with
      // uio_resid 10000 give 4096, 4096 and 1808.
      for (int i = 0; i < uio->uio_iovcnt && k < 64 && total < size_t(uio->uio_resid); i++) {
        size_t l = std::min(uio->uio_iov[i].iov_len, size_t(uio->uio_resid) - total);
        v[k++] = {uio->uio_iov[i].iov_base, l};
        total += l;
      }
      // Zero-length iovecs alone add up to nothing; without this stop the loop would repeat with
      // no progress.
      if (total == 0) break;
      ssize_t r = write ? pwritev(fd, v, k, uio->uio_loffset) : preadv(fd, v, k, uio->uio_loffset);
      if (r < 0) return sysErr();
      uioskip(uio, size_t(r));
      if (size_t(r) < total) break;
    }
    if (write && (ioflag & (FSYNC | FDSYNC)) && fdatasync(fd) != 0) return sysErr();
    return 0;
  }
  constexpr size_t kChunk = 1 << 20;
  // One bounce buffer per thread, kept: calls of 1 MiB come one after another.
  thread_local std::unique_ptr<char[]> buf;
  thread_local size_t room = 0;
  while (uio->uio_resid > 0) {
    size_t n = std::min(size_t(uio->uio_resid), kChunk);
    // room is 0 or kChunk, so even a small first call allocates the full MiB, and later calls on
    // this thread reuse it.
    if (room < n) buf.reset(new char[room = kChunk]);
    if (write) {
      // Kept because uiomove moves uio_loffset on before the data is written.
      offset_t at = uio->uio_loffset;
      if (uiomove(buf.get(), n, UIO_WRITE, uio) != 0) return EFAULT;
      ssize_t w = pwrite(fd, buf.get(), n, at);
      int e = w < 0 ? sysErr() : 0;
      if (w < 0) w = 0;
      if (size_t(w) < n) {
        // What was not written is still to do: the caller sees the short count.
        uio->uio_resid += ssize_t(n - size_t(w));
        // With n 1048576 and w 4096, 1044480 bytes go back: uio_resid grows and the offset falls
        // by that much, undoing what uiomove had counted.
        uio->uio_loffset -= offset_t(n - size_t(w));
        if (e != 0) return e;
        break;
      }
    } else {
      ssize_t r = pread(fd, buf.get(), n, uio->uio_loffset);
      if (r < 0) return sysErr();
      if (r == 0) break;
      if (uiomove(buf.get(), size_t(r), UIO_READ, uio) != 0) return EFAULT;
      if (size_t(r) < n) break;
    }
  }
  if (write && (ioflag & (FSYNC | FDSYNC)) && fdatasync(fd) != 0) return sysErr();
  return 0;
}

int hostRead(vnode_t *vp, uio_t *uio, int ioflag, cred_t *, caller_context_t *) {
  return hostRw(vp, uio, ioflag, false);
}
int hostWrite(vnode_t *vp, uio_t *uio, int ioflag, cred_t *, caller_context_t *) {
  return hostRw(vp, uio, ioflag, true);
}

int hostIoctl(vnode_t *, int cmd, intptr_t, int, cred_t *, int *) { return cmd == _FIODIRECTIO ? 0 : ENOTTY; }
int hostSetfl(vnode_t *, int, int, cred_t *) { return 0; }

int hostGetattr(vnode_t *vp, vattr_t *va, int, cred_t *) {
  struct stat st;
  if (fstat(vp->v_fd, &st) != 0) return sysErr();
  toVattr(st, vp, va);
  return 0;
}

int hostSetattr(vnode_t *vp, vattr_t *va, int, cred_t *cr, caller_context_t *) {
  if (cr && cr->cr_uid != 0) {
    struct stat cur;
    if (fstat(vp->v_fd, &cur) != 0) return sysErr();
    // The checks cover the requested attributes before the first is changed. The changes
    // themselves are not one step: if a later one fails, the earlier ones stay.
    if (int r = khost::maySetattr(permOf(cur), va, cr)) return r;
  }
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", vp->v_fd);
  if (va->va_mask & AT_SIZE) {
    int err = 0;
    int fd = ioFd(vp, true, &err);
    if (fd < 0) return err;
    if (ftruncate(fd, off_t(va->va_size)) != 0) return sysErr();
  }
  // The mode of a symbolic link is left alone without an error, and the same goes for its times
  // below.
  if ((va->va_mask & AT_MODE) && vp->v_type != VLNK && chmod(self, va->va_mode & 07777) != 0) return sysErr();
  if (va->va_mask & (AT_UID | AT_GID)) {
    uid_t u = va->va_mask & AT_UID ? va->va_uid : uid_t(-1);
    gid_t g = va->va_mask & AT_GID ? va->va_gid : gid_t(-1);
    if (fchownat(vp->v_fd, "", u, g, AT_EMPTY_PATH) != 0) return sysErr();
  }
  // Times come after the size because ftruncate itself sets the modification time and would
  // overwrite a requested one.
  if (va->va_mask & (AT_ATIME | AT_MTIME)) {
    struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (va->va_mask & AT_ATIME) ts[0] = va->va_atime;
    if (va->va_mask & AT_MTIME) ts[1] = va->va_mtime;
    if (vp->v_type != VLNK && utimensat(AT_FDCWD, self, ts, 0) != 0) return sysErr();
  }
  return 0;
}

int hostAccess(vnode_t *vp, int mode, int, cred_t *cr) {
  struct stat st;
  if (fstat(vp->v_fd, &st) != 0) return sysErr();
  return accessOf(st, mode, cr);
}

int hostLookup(vnode_t *dvp, char *nm, vnode_t **vpp, struct pathname *, int, vnode_t *, cred_t *) {
  if (dvp->v_type != VDIR) return ENOTDIR;
  // At the root of a mount ".." stays in place; lookupWalk has by then moved to the covered
  // directory if the path leaves the mount. The hold taken here is the caller's to release, as for
  // the other vnodes this function returns.
  if (!nm || !*nm || strcmp(nm, ".") == 0 || ((dvp->v_flag & VROOT) && strcmp(nm, "..") == 0)) {
    VN_HOLD(dvp);
    *vpp = dvp;
    return 0;
  }
  if (strlen(nm) >= MAXNAMELEN) return ENAMETOOLONG;
  std::string dpath = dvp->v_path ? dvp->v_path : "/";
  // With dpath "/" the prefix is empty, so "dev" gives "/dev" and not "//dev". That matters
  // because mount points are compared with this path as text.
  std::string path = strcmp(nm, "..") == 0 ? parentOf(dpath) : (dpath == "/" ? "" : dpath) + "/" + nm;
  if (strcmp(nm, "..") != 0) {
    // What a mount covers is never looked up in the host again: a FUSE mount may sit on it.
    std::lock_guard<std::mutex> g(g_vfsLock);
    vfs_t *m = mountAtLocked(path);
    // Only a mount that covers a vnode of this same vfs counts. The covered vnode is returned, not
    // the mounted root: lookupWalk enters the mount. Taking the hold under g_vfsLock keeps the
    // vnode valid, as solhost_dounmount unlists the mount under that lock before it releases the
    // vnode.
    if (m && m->vfs_vnodecovered && m->vfs_vnodecovered->v_vfsp == dvp->v_vfsp) {
      VN_HOLD(m->vfs_vnodecovered);
      *vpp = m->vfs_vnodecovered;
      return 0;
    }
  }
  // With O_PATH, O_NOFOLLOW opens a symbolic link itself, so lookupWalk can decide whether to
  // follow it.
  int fd = openat(dvp->v_fd, nm, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysErr();
  return enterHostFile(dvp->v_vfsp, fd, path, vpp);
}

int hostCreate(vnode_t *dvp, char *name, vattr_t *va, vcexcl_t excl, int mode, vnode_t **vpp, cred_t *cr, int) {
  if (!name || !*name) return EEXIST;
  if (strlen(name) >= MAXNAMELEN) return ENAMETOOLONG;
  struct stat old;
  if (fstatat(dvp->v_fd, name, &old, AT_SYMLINK_NOFOLLOW) != 0) {
    // A new name: the caller must be let write the directory.
    if (errno != ENOENT) return sysErr();
    if (int r = accessVp(dvp, VWRITE | VEXEC, cr)) return r;
  }
  // An existing file is simply opened unless EXCL was asked; O_NOFOLLOW makes an existing symbolic
  // link fail instead of creating its target.
  int fl = O_CREAT | O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (excl == EXCL ? O_EXCL : 0);
  mode_t perm = (va && (va->va_mask & AT_MODE)) ? va->va_mode & 07777 : 0644;
  int fd = openat(dvp->v_fd, name, fl, perm);
  // O_CREAT on an existing directory fails with EISDIR. Without EXCL that is no error yet: this
  // descriptor only lets the call go on to the lookup and the access check below.
  if (fd < 0 && errno == EISDIR && excl != EXCL) fd = openat(dvp->v_fd, name, O_PATH | O_CLOEXEC);
  if (fd < 0) return sysErr();
  struct stat st;
  bool fresh = fstat(fd, &st) == 0 && st.st_size == 0 && st.st_nlink == 1;
  if (cr && cr->cr_uid != 0 && fresh) {
    int r = fchown(fd, cr->cr_uid, cr->cr_gid);
    (void)r;
  }
  close(fd);
  vnode_t *vp = nullptr;
  // The descriptor above only made or found the file; the vnode comes from the ordinary lookup, so
  // a file already known keeps the vnode it has.
  int e = hostLookup(dvp, name, &vp, nullptr, 0, nullptr, cr);
  if (e != 0) return e;
  if (mode & (VWRITE | VREAD)) {
    struct stat cst;
    // The open was made with the host's rights, so the access asked for is checked against the
    // caller here. A refusal must also drop the hold that the lookup took.
    if (fstat(vp->v_fd, &cst) == 0 && (e = accessOf(cst, mode & (VREAD | VWRITE), cr)) != 0) {
      VN_RELE(vp);
      return e;
    }
  }
  if (va && (va->va_mask & AT_SIZE) && vp->v_type == VREG) {
    vattr_t sz{};
    sz.va_mask = AT_SIZE;
    sz.va_size = va->va_size;
    if ((e = hostSetattr(vp, &sz, 0, cr, nullptr)) != 0) {
      VN_RELE(vp);
      return e;
    }
  }
  *vpp = vp;
  return 0;
}

int hostRemove(vnode_t *dvp, char *nm, cred_t *cr) {
  if (int r = mayUnlinkIn(dvp, nm, cr)) return r;
  return unlinkat(dvp->v_fd, nm, 0) == 0 ? 0 : sysErr();
}

int hostLink(vnode_t *tdvp, vnode_t *svp, char *tnm, cred_t *cr) {
  // A vnode without a host descriptor, such as one that vnClaimed enters with -1, gives linkat
  // nothing to link from.
  if (svp->v_fd < 0) return EXDEV;
  if (int r = accessVp(tdvp, VWRITE | VEXEC, cr)) return r;
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", svp->v_fd);
  // AT_SYMLINK_FOLLOW is needed: without it linkat would try to link the /proc entry itself rather
  // than the file it points to.
  return linkat(AT_FDCWD, self, tdvp->v_fd, tnm, AT_SYMLINK_FOLLOW) == 0 ? 0 : sysErr();
}

int hostRename(vnode_t *sdvp, char *snm, vnode_t *tdvp, char *tnm, cred_t *cr) {
  if (tdvp->v_fd < 0) return EXDEV;
  if (int r = mayUnlinkIn(sdvp, snm, cr)) return r;
  if (int r = accessVp(tdvp, VWRITE | VEXEC, cr)) return r;
  return renameat(sdvp->v_fd, snm, tdvp->v_fd, tnm) == 0 ? 0 : sysErr();
}

int hostMkdir(vnode_t *dvp, char *nm, vattr_t *va, vnode_t **vpp, cred_t *cr) {
  if (int r = accessVp(dvp, VWRITE | VEXEC, cr)) return r;
  mode_t perm = (va && (va->va_mask & AT_MODE)) ? va->va_mode & 07777 : 0755;
  if (mkdirat(dvp->v_fd, nm, perm) != 0) return sysErr();
  if (cr && cr->cr_uid != 0) {
    int r = fchownat(dvp->v_fd, nm, cr->cr_uid, cr->cr_gid, AT_SYMLINK_NOFOLLOW);
    (void)r;
  }
  return hostLookup(dvp, nm, vpp, nullptr, 0, nullptr, cr);
}

int hostRmdir(vnode_t *dvp, char *nm, vnode_t *, cred_t *cr) {
  if (int r = mayUnlinkIn(dvp, nm, cr)) return r;
  return unlinkat(dvp->v_fd, nm, AT_REMOVEDIR) == 0 ? 0 : sysErr();
}

// Entries from the cookie uio_loffset on, as whole dirent64 records; uio_loffset becomes the
// cookie of the next entry.
int hostReaddir(vnode_t *vp, uio_t *uio, cred_t *, int *eofp) {
  if (vp->v_type != VDIR) return ENOTDIR;
  int fd = openat(vp->v_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysErr();
  // A cookie is a d_off value from an earlier call, so seeking a fresh descriptor to it goes on
  // where that call stopped.
  if (lseek(fd, off_t(uio->uio_loffset), SEEK_SET) < 0) {
    int e = sysErr();
    close(fd);
    return e;
  }
  char buf[8192];
  bool eof = false, full = false;
  int err = 0;
  offset_t next = uio->uio_loffset;
  while (!eof && !full) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) {
      err = sysErr();
      break;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    for (long at = 0; at < n;) {
      auto *d = reinterpret_cast<struct dirent64 *>(buf + at);
      // Records are not split: with 60 bytes left, records of 24, 24 and 32 give two copies and a
      // stop, and the cookie names the third. If even the first does not fit, the call returns 0
      // with nothing moved and the end of the directory not reported.
      if (size_t(d->d_reclen) > size_t(uio->uio_resid)) {
        full = true;
        break;
      }
      // uiomove adds the byte count to uio_loffset, which holds a cookie here, so it is put back
      // after each record.
      offset_t keep = uio->uio_loffset;
      if (uiomove(d, d->d_reclen, UIO_READ, uio) != 0) {
        err = EFAULT;
        full = true;
        break;
      }
      uio->uio_loffset = keep;
      next = offset_t(d->d_off);
      at += d->d_reclen;
    }
  }
  close(fd);
  uio->uio_loffset = next;
  if (eofp) *eofp = eof ? 1 : 0;
  return err;
}

int hostSymlink(vnode_t *dvp, char *linkname, vattr_t *, char *target, cred_t *cr) {
  if (int r = accessVp(dvp, VWRITE | VEXEC, cr)) return r;
  if (symlinkat(target, dvp->v_fd, linkname) != 0) return sysErr();
  if (cr && cr->cr_uid != 0) {
    int r = fchownat(dvp->v_fd, linkname, cr->cr_uid, cr->cr_gid, AT_SYMLINK_NOFOLLOW);
    (void)r;
  }
  return 0;
}

int hostReadlink(vnode_t *vp, uio_t *uio, cred_t *) {
  if (vp->v_type != VLNK) return EINVAL;
  char buf[MAXPATHLEN];
  // The empty path reads the link that v_fd itself refers to. The text gets no final null, and a
  // smaller caller buffer receives its beginning without an error.
  ssize_t n = readlinkat(vp->v_fd, "", buf, sizeof buf);
  if (n < 0) return sysErr();
  size_t cnt = std::min(size_t(n), size_t(uio->uio_resid));
  return uiomove(buf, cnt, UIO_READ, uio);
}

int hostFsync(vnode_t *vp, int, cred_t *) {
  if (vp->v_type != VREG) return 0;
  int err = 0;
  int fd = ioFd(vp, false, &err);
  if (fd < 0) return err;
  return fsync(fd) == 0 ? 0 : sysErr();
}

void hostInactive(vnode_t *vp, cred_t *) {
  delete static_cast<HostNode *>(vp->v_data);
  vp->v_data = nullptr;
}

int hostFid(vnode_t *vp, fid_t *fidp) {
  if (!fidp) return EINVAL;
  fidp->fid_len = sizeof(uint64_t);
  memcpy(fidp->fid_data, &vp->v_fileid, sizeof(uint64_t));
  return 0;
}

int hostRwlock(vnode_t *, int, caller_context_t *) { return 0; }
void hostRwunlock(vnode_t *, int, caller_context_t *) {}
int hostSeek(vnode_t *, offset_t, offset_t *noffp) { return noffp && *noffp < 0 ? EINVAL : 0; }
int hostCmp(vnode_t *a, vnode_t *b) { return a == b; }

int hostSpace(vnode_t *vp, int cmd, flock64_t *bfp, int, offset_t offset, cred_t *, caller_context_t *) {
  if (cmd != F_FREESP || !bfp) return EINVAL;
  int err = 0;
  int fd = ioFd(vp, true, &err);
  if (fd < 0) return err;
  offset_t start = bfp->l_start;
  // l_start may be relative to the caller's offset or to the file's end: -100 with SEEK_CUR at
  // offset 4096 gives 3996.
  if (bfp->l_whence == SEEK_CUR) {
    start += offset;
  } else if (bfp->l_whence == SEEK_END) {
    struct stat st;
    if (fstat(fd, &st) != 0) return sysErr();
    start += st.st_size;
  }
  if (start < 0 || bfp->l_len < 0) return EINVAL;
  // Length 0 means from start to the end of the file, so the file is cut, or grown, to start. A
  // positive length frees the blocks inside and keeps the size; the range then reads as zeros.
  if (bfp->l_len == 0) return ftruncate(fd, off_t(start)) == 0 ? 0 : sysErr();
  return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(start), off_t(bfp->l_len)) == 0 ? 0
                                                                                                         : sysErr();
}

int hostMap(vnode_t *, offset_t, struct as *, caddr_t *, size_t, uchar_t, uchar_t, uint_t, cred_t *) { return 0; }
int hostAddmap(vnode_t *, offset_t, struct as *, caddr_t, size_t, uchar_t, uchar_t, uint_t, cred_t *) { return 0; }
int hostDelmap(vnode_t *, offset_t, struct as *, caddr_t, size_t, uint_t, uint_t, uint_t, cred_t *) { return 0; }
int hostVnevent(vnode_t *, vnevent_t) { return 0; }

const vnodeops_t kHostOps = {
    .vop_open = hostOpen,
    .vop_close = hostClose,
    .vop_read = hostRead,
    .vop_write = hostWrite,
    .vop_ioctl = hostIoctl,
    .vop_setfl = hostSetfl,
    .vop_getattr = hostGetattr,
    .vop_setattr = hostSetattr,
    .vop_access = hostAccess,
    .vop_lookup = hostLookup,
    .vop_create = hostCreate,
    .vop_remove = hostRemove,
    .vop_link = hostLink,
    .vop_rename = hostRename,
    .vop_mkdir = hostMkdir,
    .vop_rmdir = hostRmdir,
    .vop_readdir = hostReaddir,
    .vop_symlink = hostSymlink,
    .vop_readlink = hostReadlink,
    .vop_fsync = hostFsync,
    .vop_inactive = hostInactive,
    .vop_fid = hostFid,
    .vop_rwlock = hostRwlock,
    .vop_rwunlock = hostRwunlock,
    .vop_seek = hostSeek,
    .vop_cmp = hostCmp,
    .vop_space = hostSpace,
    .vop_map = hostMap,
    .vop_addmap = hostAddmap,
    .vop_delmap = hostDelmap,
    .vop_vnevent = hostVnevent,
};

// ----- mounts of host directories ---------------------------------------------------------
std::string noSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // "/" becomes empty so that the backing plus "/" is a correct prefix in both cases: "/srv" gives
  // "/srv/" and the host's root gives "/".
  return s == "/" ? "" : s;
}

int hostRootOf(vfs_t *vfsp, HostMount *hm, const char *mntpt) {
  std::string dir = hm->backing.empty() ? "/" : hm->backing;
  int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysErr();
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = sysErr();
    close(fd);
    return e;
  }
  vfsp->vfs_dev = st.st_dev;
  vfsp->vfs_fsid.val[0] = int32_t(st.st_dev);
  vfsp->vfs_bsize = 4096;
  vfsp->vfs_data = hm;
  auto *node = new HostNode;
  // As in enterHostFile, 0 leaves node and fd here to release, and hm->root is set either way.
  if (khost::vnHostEnter(vfsp, st, VDIR, 0, node, mntpt, fd, &hm->root) == 0) {
    delete node;
    close(fd);
  }
  hm->root->v_flag |= VROOT;
  return 0;
}

int localMount(vfs_t *vfsp, vnode_t *, struct mounta *uap, cred_t *) {
  if (!uap || !uap->special || uap->special[0] != '/') return EINVAL;
  auto *hm = new HostMount;
  hm->backing = noSlash(uap->special);
  int e = hostRootOf(vfsp, hm, vfsp->vfs_mntpt);
  // hostRootOf sets vfs_data only after its last step that can fail, so deleting hm leaves no
  // pointer to it.
  if (e != 0) delete hm;
  return e;
}

int localUnmount(vfs_t *vfsp, int, cred_t *) {
  auto *hm = static_cast<HostMount *>(vfsp->vfs_data);
  if (hm->root) VN_RELE(hm->root);
  delete hm;
  vfsp->vfs_data = nullptr;
  return 0;
}

int hostVfsRoot(vfs_t *vfsp, vnode_t **vpp) {
  auto *hm = static_cast<HostMount *>(vfsp->vfs_data);
  if (!hm || !hm->root) return EIO;
  VN_HOLD(hm->root);
  *vpp = hm->root;
  return 0;
}

vfsops_t g_localVfsops = {localMount, localUnmount, hostVfsRoot, nullptr, nullptr, nullptr, nullptr, nullptr};
// With no vfs_mount here, solhost_domount answers ENODEV for "root"; rootInit sets that one mount
// up instead.
vfsops_t g_rootVfsops = {nullptr, nullptr, hostVfsRoot, nullptr, nullptr, nullptr, nullptr, nullptr};

const int g_localType = solhost_vfs_define("local", &kHostOps, &g_localVfsops);
const int g_rootType = solhost_vfs_define("root", &kHostOps, &g_rootVfsops);

void rootInit() {
  g_rootVfs.vfs_op = &g_rootVfsops;
  g_rootVfs.vfs_fstype = g_rootType;
  g_rootVfs.vfs_fsid.val[1] = g_rootType;
  g_rootVfs.vfs_mntpt = "/";
  g_rootMount.backing = noSlash(khost::rootPath("/"));
  if (hostRootOf(&g_rootVfs, &g_rootMount, "/") != 0) {
    cmn_err(CE_PANIC, "cannot open the root directory %s", khost::rootPath("/").c_str());
    return;
  }
  // Callers must not hold g_vfsLock when they go through g_rootOnce, since it is taken here and is
  // not recursive.
  std::lock_guard<std::mutex> g(g_vfsLock);
  g_mounts.insert(g_mounts.begin(), &g_rootVfs);
}

// The calling process's current directory as an emulated path ("/" for the host's threads and
// for directories outside the host's root).
std::string callerCwd() {
  proc_t *p = curproc;
  if (!p || p->p_pid == 0) return "/";
  char link[64], buf[MAXPATHLEN];
  snprintf(link, sizeof link, "/proc/%d/cwd", int(p->p_pid));
  ssize_t n = readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return "/";
  buf[n] = 0;
  std::string cwd = buf;
  std::string root = noSlash(khost::rootPath("/"));
  if (root.empty()) return cwd;
  if (cwd == root) return "/";
  // With root "/srv/r", "/srv/r/usr" gives "/usr". The added slash keeps "/srv/r2" out.
  if (cwd.compare(0, root.size() + 1, root + "/") == 0) return cwd.substr(root.size());
  return "/";
}

int lookupWalk(pathname_t *pn, enum symfollow follow, vnode_t **dirvpp, vnode_t **compvpp, vnode_t *startvp);

}  // namespace

namespace khost {

vtype_t vtypeOf(mode_t m) {
  switch (m & S_IFMT) {
    case S_IFREG: return VREG;
    case S_IFDIR: return VDIR;
    case S_IFBLK: return VBLK;
    case S_IFCHR: return VCHR;
    case S_IFLNK: return VLNK;
    case S_IFIFO: return VFIFO;
    case S_IFSOCK: return VSOCK;
    default: return VNON;
  }
}

mode_t ifmtOf(vtype_t t) {
  switch (t) {
    case VREG: return S_IFREG;
    case VDIR: return S_IFDIR;
    case VBLK: return S_IFBLK;
    case VCHR: return S_IFCHR;
    case VLNK: return S_IFLNK;
    case VFIFO: return S_IFIFO;
    case VSOCK: return S_IFSOCK;
    default: return 0;
  }
}

namespace {
bool inGroup(const cred_t *cr, gid_t gid) {
  if (cr->cr_gid == gid) return true;
  for (uint32_t i = 0; i < cr->cr_ngroups; i++)
    if (cr->cr_groups[i] == gid) return true;
  return false;
}
}  // namespace

int accessOf(const vattr_t &va, int mode, const cred_t *cr) {
  // Root passes every test but one: executing something other than a directory that has no execute
  // bit at all.
  if (!cr || cr->cr_uid == 0) return (mode & VEXEC) && va.va_type != VDIR && !(va.va_mode & 0111) ? EACCES : 0;
  // Only the first matching class counts: an owner whose own bits refuse is refused even if the
  // group's bits allow. For mode 0640 a group member gets shift 3 and the digit 4, so granted is
  // 0400: reading passes and writing gives EACCES.
  int shift = cr->cr_uid == va.va_uid ? 6 : inGroup(cr, va.va_gid) ? 3 : 0;
  int granted = int((va.va_mode >> shift) & 7) << 6;   // as VREAD/VWRITE/VEXEC bits
  return (mode & (VREAD | VWRITE | VEXEC) & ~granted) ? EACCES : 0;
}

int mayUnlink(const vattr_t &dir, const cred_t *cr, const std::function<int(uid_t *)> &entryOwner) {
  if (!cr || cr->cr_uid == 0) return 0;
  if (int r = accessOf(dir, VWRITE | VEXEC, cr)) return r;
  // In a sticky directory only the directory's owner, the entry's owner and root may remove an
  // entry. The callback comes last, so its error counts only where the entry's owner decides.
  if (!(dir.va_mode & S_ISVTX) || dir.va_uid == cr->cr_uid) return 0;
  uid_t owner = 0;
  if (int r = entryOwner(&owner)) return r;
  return owner == cr->cr_uid ? 0 : EPERM;
}

int maySetattr(const vattr_t &cur, const vattr_t *vap, const cred_t *cr) {
  if (!cr || cr->cr_uid == 0) return 0;
  uint_t mask = vap->va_mask;
  bool owner = cr->cr_uid == cur.va_uid;
  if ((mask & AT_SIZE) && accessOf(cur, VWRITE, cr) != 0) return EACCES;
  if ((mask & AT_MODE) && !owner) return EPERM;
  // Naming the uid the file already has is no change and passes; a different one is left to root.
  // The group may be changed by the owner, to a group the owner belongs to.
  if ((mask & AT_UID) && vap->va_uid != cur.va_uid) return EPERM;
  if ((mask & AT_GID) && vap->va_gid != cur.va_gid && !(owner && inGroup(cr, vap->va_gid))) return EPERM;
  if ((mask & (AT_ATIME | AT_MTIME)) && !owner && accessOf(cur, VWRITE, cr) != 0) return EPERM;
  return 0;
}

vnode_t *vnClaimed(int fd, const struct stat &st, const char *path, int *err) {
  if (vnode_t *vp = vnHostFind(nullptr, st.st_dev, st.st_ino)) {
    // A file a type claimed before stays that type's; one reached through the namespace first
    // is offered to the claiming types all the same.
    int t = vp->v_vfsp ? vp->v_vfsp->vfs_fstype : -1;
    if (t != g_localType && t != g_rootType) return vp;
    VN_RELE(vp);
  }
  // Asked outside the cache lock: a claim may look vnodes up itself.
  const solhost_fstype *types[SOLHOST_MAX_FSTYPES];
  int n = claimers(types);
  for (int i = 0; i < n; i++) {
    vfs_t *vfsp = nullptr;
    void *data = nullptr;
    // A claim returns below 0 for an error, which ends the search, 0 to pass the file on, and
    // above 0 to take it with the vfs and data it filled in. The first type to claim wins, so the
    // order claimers gives matters.
    int got = types[i]->claim(fd, &st, &vfsp, &data);
    if (got < 0) {
      *err = -got;
      return nullptr;
    }
    if (got == 0) continue;
    vnode_t *vp = nullptr;
    if (vnHostEnter(vfsp, st, vtypeOf(st.st_mode), 0, data, path, -1, &vp) == 0 && types[i]->inactive) {
      // Another call entered the same file meanwhile: this claim's data goes.
      vnode_t tmp{};
      tmp.v_data = data;
      tmp.v_vfsp = vfsp;
      types[i]->inactive(&tmp);
    }
    return vp;
  }
  // *err is not touched when no type claims the file, so callers set it to 0 beforehand.
  return nullptr;
}

vnode_t *vnOfHostFile(int fd, const struct stat &st, int *err) {
  char link[64], buf[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buf, sizeof buf - 1);
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
    if (n > 0) buf[n] = 0;
    return specvpOfFd(st.st_rdev, fd, n > 0 && buf[0] == '/' ? buf : nullptr, err);
  }
  // Pipes and sockets have link texts such as "pipe:[7]" and no place in the name space: the
  // result is NULL without an error.
  if (n <= 0 || buf[0] != '/') return nullptr;
  buf[n] = 0;
  std::string host = buf;
  std::call_once(g_rootOnce, rootInit);
  vfs_t *best = nullptr;
  size_t bestLen = 0;
  {
    // The mount whose backing directory holds the file most closely.
    std::lock_guard<std::mutex> g(g_vfsLock);
    for (vfs_t *v : g_mounts) {
      // This test must come before the cast: the vfs_data of other types need not be a HostMount.
      if (v->vfs_op != &g_localVfsops && v != &g_rootVfs) continue;
      const std::string &b = static_cast<HostMount *>(v->vfs_data)->backing;
      bool inside = b.empty() || host == b || host.compare(0, b.size() + 1, b + "/") == 0;
      // The longest backing wins: for "/srv/d/a" a mount backed by "/srv/d" beats a root with an
      // empty backing. If it is mounted on "/mnt", the path below becomes "/mnt/a".
      if (inside && (!best || b.size() > bestLen)) best = v, bestLen = b.size();
    }
  }
  if (!best) return nullptr;
  std::string rest = host.substr(bestLen);
  std::string path = std::string(best->vfs_mntpt) == "/" ? (rest.empty() ? "/" : rest)
                                                           : std::string(best->vfs_mntpt) + rest;
  vnode_t *vp = vnHostFind(best, st.st_dev, st.st_ino);
  if (vp) return vp;
  int own = open(link, O_PATH | O_CLOEXEC);
  if (own < 0) {
    *err = sysErr();
    return nullptr;
  }
  *err = enterHostFile(best, own, path, &vp);
  return *err ? nullptr : vp;
}

}  // namespace khost

namespace {

// Walks pn from startvp (or "/" for an absolute path). See lookupname.
int lookupWalk(pathname_t *pn, enum symfollow follow, vnode_t **dirvpp, vnode_t **compvpp, vnode_t *startvp) {
  vnode_t *root = solhost_rootvp();
  cred_t *cr = CRED();
  std::string text = pn->pn_buf;   // what is left, with links expanded
  vnode_t *dvp = text[0] == '/' ? root : startvp;
  VN_HOLD(dvp);
  int links = 0;
  int err = 0;
  size_t at = 0;
  vnode_t *last = nullptr;
  // At the top of each round dvp is held by the walk and no component is. A component's vnode
  // either becomes dvp or last, and its hold goes with it, or is released before the round ends.
  for (;;) {
    while (at < text.size() && text[at] == '/') at++;
    if (at >= text.size()) {
      // "/" alone, or a path ending in '/': the directory itself.
      last = dvp;
      // A second hold on the same vnode, since dvp and last are given away or released separately
      // below.
      VN_HOLD(last);
      break;
    }
    size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    std::string comp = text.substr(at, end - at);
    if (comp.size() >= MAXNAMELEN) {
      err = ENAMETOOLONG;
      break;
    }
    size_t after = end;
    while (after < text.size() && text[after] == '/') after++;
    bool final = after >= text.size();
    if (dvp->v_type != VDIR) {
      err = ENOTDIR;
      break;
    }
    if (comp == "..") {
      // Out of a mounted file system: continue from the directory it covers.
      while (dvp != root && (dvp->v_flag & VROOT) && dvp->v_vfsp && dvp->v_vfsp->vfs_vnodecovered) {
        vnode_t *up = dvp->v_vfsp->vfs_vnodecovered;
        VN_HOLD(up);
        VN_RELE(dvp);
        dvp = up;
      }
    }
    // Points into the original text. After a link was expanded, end may lie beyond that text, so
    // it is limited to the string's length.
    pn->pn_path = pn->pn_buf + std::min(strlen(pn->pn_buf), end);
    pn->pn_pathlen = strlen(pn->pn_path);
    std::vector<char> nm(comp.begin(), comp.end());
    nm.push_back(0);
    vnode_t *cvp = nullptr;
    err = dvp == root && comp == ".." ? (VN_HOLD(root), cvp = root, 0)
                                      : VOP_LOOKUP(dvp, nm.data(), &cvp, pn, 0, root, cr);
    if (err != 0) break;
    // Into what is mounted here.
    for (int depth = 0; depth < 16; depth++) {
      vfs_t *m;
      {
        std::lock_guard<std::mutex> g(g_vfsLock);
        m = cvp->v_vfsmountedhere;
      }
      // The loop goes on until nothing is mounted on the vnode reached, as a mounted root can be
      // covered in turn; it takes 16 steps at most.
      if (!m) break;
      vnode_t *r = nullptr;
      err = m->vfs_op && m->vfs_op->vfs_root ? m->vfs_op->vfs_root(m, &r) : EIO;
      // The covered vnode is dropped even when vfs_root failed, so after an error only dvp and
      // root are left to release.
      VN_RELE(cvp);
      cvp = r;
      if (err != 0) break;
    }
    if (err != 0) break;
    // Links in the middle of a path are followed whatever follow says; the last one only with
    // FOLLOW.
    if (cvp->v_type == VLNK && (!final || follow == FOLLOW)) {
      if (++links > MAXSYMLINKS) {
        VN_RELE(cvp);
        err = ELOOP;
        break;
      }
      char target[MAXPATHLEN];
      iovec_t iov = {target, sizeof target - 1};
      uio_t uio = {};
      uio.uio_iov = &iov;
      uio.uio_iovcnt = 1;
      uio.uio_segflg = UIO_SYSSPACE;
      uio.uio_resid = ssize_t(sizeof target - 1);
      err = VOP_READLINK(cvp, &uio, cr);
      VN_RELE(cvp);
      if (err != 0) break;
      size_t tn = sizeof target - 1 - size_t(uio.uio_resid);
      std::string t(target, tn);
      if (t.empty()) {
        err = ENOENT;
        break;
      }
      // The rest starts at its slash: "link/x" with link pointing to "/usr" becomes "/usr/x" and
      // is walked from its beginning. A relative target goes on from dvp, the directory that holds
      // the link.
      std::string rest = text.substr(end);
      if (t.size() + rest.size() >= MAXPATHLEN) {
        err = ENAMETOOLONG;
        break;
      }
      text = t + rest;
      at = 0;
      if (t[0] == '/') {
        VN_RELE(dvp);
        dvp = root;
        VN_HOLD(dvp);
      }
      continue;
    }
    if (final) {
      last = cvp;
      break;
    }
    VN_RELE(dvp);
    dvp = cvp;
    at = end;
  }
  VN_RELE(root);
  if (err != 0 || !last) {
    VN_RELE(dvp);
    return err ? err : ENOENT;
  }
  // The hold on the directory passes to a caller that asked for it; the one on *compvpp always
  // does.
  if (dirvpp)
    *dirvpp = dvp;
  else
    VN_RELE(dvp);
  *compvpp = last;
  return 0;
}

}  // namespace

extern "C" {

vnode_t *solhost_rootvp(void) {
  std::call_once(g_rootOnce, rootInit);
  VN_HOLD(g_rootMount.root);
  return g_rootMount.root;
}

void pn_alloc(pathname_t *pnp) {
  pnp->pn_buf = static_cast<char *>(kmem_zalloc(MAXPATHLEN, KM_SLEEP));
  pnp->pn_path = pnp->pn_buf;
  pnp->pn_pathlen = 0;
  pnp->pn_bufsize = MAXPATHLEN;
}

int pn_get(const char *str, uio_seg_t seg, pathname_t *pnp) {
  pn_alloc(pnp);
  size_t n = 0;
  // Copied a byte at a time so that user memory behind the terminating null is not touched. The
  // null must be among the first MAXPATHLEN bytes, so the longest text has MAXPATHLEN - 1. A
  // failure frees the buffer before returning.
  for (; n < MAXPATHLEN; n++) {
    char ch;
    if (seg == UIO_SYSSPACE)
      ch = str[n];
    else if (copyin(str + n, &ch, 1) != 0) {
      pn_free(pnp);
      return EFAULT;
    }
    pnp->pn_buf[n] = ch;
    if (ch == 0) break;
  }
  if (n >= MAXPATHLEN) {
    pn_free(pnp);
    return ENAMETOOLONG;
  }
  pnp->pn_pathlen = n;
  return 0;
}

void pn_free(pathname_t *pnp) {
  if (pnp->pn_buf) kmem_free(pnp->pn_buf, pnp->pn_bufsize);
  pnp->pn_buf = pnp->pn_path = nullptr;
  pnp->pn_pathlen = pnp->pn_bufsize = 0;
}

int lookupnameat(const char *fnamep, uio_seg_t seg, enum symfollow followlink, vnode_t **dirvpp, vnode_t **compvpp,
                 vnode_t *startvp) {
  if (!fnamep || !compvpp) return EFAULT;
  pathname_t pn;
  int err = pn_get(fnamep, seg, &pn);
  if (err != 0) return err;
  if (pn.pn_pathlen == 0) {
    pn_free(&pn);
    return ENOENT;
  }
  vnode_t *start = startvp;
  if (pn.pn_buf[0] != '/' && !start) {
    // Only a relative path without startvp needs the caller's directory. It is itself looked up in
    // the emulated name space, so mounts on the way to it are entered.
    std::string cwd = callerCwd();
    pathname_t cpn;
    err = pn_get(cwd.c_str(), UIO_SYSSPACE, &cpn);
    if (err == 0) {
      err = lookupWalk(&cpn, FOLLOW, nullptr, &start, nullptr);
      pn_free(&cpn);
    }
    if (err != 0) {
      pn_free(&pn);
      return err;
    }
    err = lookupWalk(&pn, followlink, dirvpp, compvpp, start);
    VN_RELE(start);
  } else {
    vnode_t *root = start ? nullptr : solhost_rootvp();
    err = lookupWalk(&pn, followlink, dirvpp, compvpp, start ? start : root);
    if (root) VN_RELE(root);
  }
  pn_free(&pn);
  return err;
}

int lookupname(const char *fnamep, uio_seg_t seg, enum symfollow followlink, vnode_t **dirvpp, vnode_t **compvpp) {
  return lookupnameat(fnamep, seg, followlink, dirvpp, compvpp, nullptr);
}

// ----- mounts -----------------------------------------------------------------------------
int solhost_domount(const char *fstype, const char *special, const char *dir, int flags, const char *data,
                    vfs_t **vfspp) {
  if (!fstype || !dir || dir[0] != '/') return EINVAL;
  int n = solhost_fstype_number(fstype);
  vfsops_t *ops = solhost_fstype_vfsops(n);
  if (n < 0 || !ops || !ops->vfs_mount) return ENODEV;
  vnode_t *mvp = nullptr;
  int err = lookupname(dir, UIO_SYSSPACE, FOLLOW, nullptr, &mvp);
  if (err != 0) return err;
  if (mvp->v_type != VDIR) {
    VN_RELE(mvp);
    return ENOTDIR;
  }
  auto *v = new vfs_t{};
  v->vfs_op = ops;
  v->vfs_fstype = n;
  v->vfs_fsid.val[1] = n;
  v->vfs_flag = flags & MS_RDONLY ? VFS_RDONLY : 0;
  v->vfs_mntpt = strdup(mvp->v_path ? mvp->v_path : dir);
  {
    std::lock_guard<std::mutex> g(g_vfsLock);
    // If something is already mounted on dir, lookupname ended in its root, whose own
    // v_vfsmountedhere may be clear; comparing the paths covers that case.
    if (mvp->v_vfsmountedhere || mountAtLocked(v->vfs_mntpt)) err = EBUSY;
  }
  struct mounta ua = {};
  ua.special = const_cast<char *>(special ? special : "");
  ua.dir = const_cast<char *>(v->vfs_mntpt);
  ua.flags = flags;
  ua.fstype = const_cast<char *>(fstype);
  ua.dataptr = const_cast<char *>(data ? data : "");
  ua.datalen = int(strlen(ua.dataptr));
  if (err == 0) err = ops->vfs_mount(v, mvp, &ua, CRED());
  if (err == 0) {
    std::lock_guard<std::mutex> g(g_vfsLock);
    // Tested again because vfs_mount ran without the lock and another mount may have taken the
    // place meanwhile.
    if (mvp->v_vfsmountedhere) {
      err = EBUSY;
    } else {
      // The hold from lookupname now belongs to the mount; solhost_dounmount releases it.
      v->vfs_vnodecovered = mvp;
      mvp->v_vfsmountedhere = v;
      g_mounts.push_back(v);
    }
  }
  if (err != 0) {
    free(const_cast<char *>(v->vfs_mntpt));
    delete v;
    VN_RELE(mvp);
    return err;
  }
  if (vfspp) *vfspp = v;
  return 0;
}

int solhost_dounmount(const char *dir, int flag) {
  if (!dir) return EINVAL;
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  vfs_t *v;
  {
    std::lock_guard<std::mutex> g(g_vfsLock);
    v = mountAtLocked(d);
    if (!v || v == &g_rootVfs) return EINVAL;
    // Its root is held by the mount itself; anything more is a user (or a mount below).
    if (v->vfs_count > 1) return EBUSY;
    // Off the list first, so searches by path no longer find it while vfs_unmount runs without the
    // lock. If vfs_unmount refuses, it goes back at the end of the list, and v_vfsmountedhere has
    // not changed.
    g_mounts.erase(std::find(g_mounts.begin(), g_mounts.end(), v));
  }
  int err = v->vfs_op->vfs_unmount ? v->vfs_op->vfs_unmount(v, flag, CRED()) : 0;
  if (err != 0) {
    std::lock_guard<std::mutex> g(g_vfsLock);
    g_mounts.push_back(v);
    return err;
  }
  vnode_t *covered = v->vfs_vnodecovered;
  {
    std::lock_guard<std::mutex> g(g_vfsLock);
    // Cleared before v is deleted, since lookupWalk reads this field to enter a mount.
    covered->v_vfsmountedhere = nullptr;
  }
  VN_RELE(covered);
  if (v->vfs_op->vfs_freevfs) v->vfs_op->vfs_freevfs(v);
  free(const_cast<char *>(v->vfs_mntpt));
  delete v;
  return 0;
}

vfs_t *solhost_vfs_at(const char *dir) {
  if (!dir) return nullptr;
  std::call_once(g_rootOnce, rootInit);
  std::lock_guard<std::mutex> g(g_vfsLock);
  return mountAtLocked(dir);
}

}  // extern "C"
