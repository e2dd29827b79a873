// specfs: raw disks. A block or character device becomes a VCHR vnode keyed by its dev_t in the
// kernel's form; its reads and writes go straight to the device (O_DIRECT), whole 512-byte
// blocks at block offsets only, as on a raw disk. A disk made unreadable answers EIO.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "solhost/kernel/khost.h"

namespace {

int sysErr() { return solhost_errno_from_linux(errno); }

struct SpecNode {
  int fd = -1;          // O_DIRECT, read-write when the device allows it
  bool writable = false;
  dev_t hostdev = 0;
  ~SpecNode() {
    if (fd >= 0) close(fd);
  }
};

constexpr size_t kBounce = 1 << 20;   // one transfer to the device at most
constexpr size_t kAlign = 4096;

SpecNode *node(vnode_t *vp) { return static_cast<SpecNode *>(vp->v_data); }

bool aligned(const void *p, size_t n) { return (reinterpret_cast<uintptr_t>(p) % DEV_BSIZE) == 0 && n % DEV_BSIZE == 0; }

int specRw(vnode_t *vp, uio_t *uio, bool write) {
  SpecNode *n = node(vp);
  if (!n || n->fd < 0) return ENXIO;
  if (write && !n->writable) return EBADF;
  if (uio->uio_loffset < 0 || uio->uio_loffset % DEV_BSIZE != 0 || uio->uio_resid % DEV_BSIZE != 0) return EINVAL;
  // A disk made unreadable (no valid label) has sectors other than 512 bytes: it refuses every
  // transfer, also those the device would take because they happen to fit its sectors.
  int sector = DEV_BSIZE;
  if (ioctl(n->fd, BLKSSZGET, &sector) == 0 && sector != DEV_BSIZE) return EIO;
  // A raw device has no file-size limit: uio_limit does not apply.
  void *bounce = nullptr;
  int err = 0;
  while (uio->uio_resid > 0 && uio->uio_iovcnt > 0) {
    iovec_t *iov = uio->uio_iov;
    if (iov->iov_len == 0) {
      uio->uio_iov++;
      uio->uio_iovcnt--;
      continue;
    }
    size_t want = std::min({size_t(uio->uio_resid), kBounce, iov->iov_len});
    if (uio->uio_segflg == UIO_SYSSPACE && aligned(iov->iov_base, want)) {
      // An aligned kernel buffer goes to the device as it is; uiomove only accounts for it.
      ssize_t r = write ? pwrite(n->fd, iov->iov_base, want, uio->uio_loffset)
                        : pread(n->fd, iov->iov_base, want, uio->uio_loffset);
      if (r < 0) {
        err = sysErr();
        break;
      }
      uioskip(uio, size_t(r));
      if (size_t(r) < want) break;
      continue;
    }
    want = std::min(size_t(uio->uio_resid), kBounce);
    want -= want % DEV_BSIZE;
    if (!bounce && posix_memalign(&bounce, kAlign, kBounce) != 0) {
      bounce = nullptr;
      err = ENOMEM;
      break;
    }
    offset_t at = uio->uio_loffset;
    if (write) {
      if (uiomove(bounce, want, UIO_WRITE, uio) != 0) {
        err = EFAULT;
        break;
      }
      ssize_t r = pwrite(n->fd, bounce, want, at);
      if (r < 0 || size_t(r) < want) {
        size_t back = r < 0 ? want : want - size_t(r);
        uio->uio_resid += ssize_t(back);
        uio->uio_loffset -= offset_t(back);
        if (r < 0) err = sysErr();
        break;
      }
    } else {
      ssize_t r = pread(n->fd, bounce, want, at);
      if (r < 0) {
        err = sysErr();
        break;
      }
      if (r > 0 && uiomove(bounce, size_t(r), UIO_READ, uio) != 0) {
        err = EFAULT;
        break;
      }
      if (size_t(r) < want) break;
    }
  }
  free(bounce);
  return err;
}

int specRead(vnode_t *vp, uio_t *uio, int, cred_t *, caller_context_t *) { return specRw(vp, uio, false); }
int specWrite(vnode_t *vp, uio_t *uio, int, cred_t *, caller_context_t *) { return specRw(vp, uio, true); }

int specOpen(vnode_t **vpp, int flag, cred_t *) {
  SpecNode *n = node(*vpp);
  if (!n || n->fd < 0) return ENXIO;
  return (flag & FWRITE) && !n->writable ? EROFS : 0;
}
int specClose(vnode_t *, int, int, offset_t, cred_t *) { return 0; }

int specGetattr(vnode_t *vp, vattr_t *va, int, cred_t *) {
  SpecNode *n = node(vp);
  struct stat st;
  if (!n || fstat(n->fd, &st) != 0) return n ? sysErr() : ENXIO;
  uint_t mask = va->va_mask;
  *va = vattr_t{};
  va->va_mask = mask ? mask : AT_ALL;
  va->va_type = VCHR;
  va->va_mode = S_IFCHR | (st.st_mode & 07777);
  va->va_uid = st.st_uid;
  va->va_gid = st.st_gid;
  va->va_fsid = vp->v_vfsp ? vp->v_vfsp->vfs_dev : 0;
  va->va_nodeid = vp->v_fileid;
  va->va_nlink = 1;
  uint64_t size = 0;
  if (S_ISBLK(st.st_mode) && ioctl(n->fd, BLKGETSIZE64, &size) == 0) va->va_size = size;
  va->va_atime = st.st_atim;
  va->va_mtime = st.st_mtim;
  va->va_ctime = st.st_ctim;
  va->va_rdev = vp->v_rdev;
  va->va_blksize = DEV_BSIZE;
  return 0;
}

int specAccess(vnode_t *, int, int, cred_t *) { return 0; }
int specFsync(vnode_t *vp, int, cred_t *) {
  SpecNode *n = node(vp);
  return n && fsync(n->fd) == 0 ? 0 : (n ? sysErr() : ENXIO);
}
void specInactive(vnode_t *vp, cred_t *) {
  delete node(vp);
  vp->v_data = nullptr;
}
int specSeek(vnode_t *, offset_t, offset_t *noffp) { return noffp && *noffp < 0 ? EINVAL : 0; }
int specIoctl(vnode_t *, int, intptr_t, int, cred_t *, int *) { return ENOTTY; }
int specRwlock(vnode_t *, int, caller_context_t *) { return 0; }
void specRwunlock(vnode_t *, int, caller_context_t *) {}
int specCmp(vnode_t *a, vnode_t *b) { return a == b; }

const vnodeops_t kSpecOps = {
    .vop_open = specOpen,
    .vop_close = specClose,
    .vop_read = specRead,
    .vop_write = specWrite,
    .vop_ioctl = specIoctl,
    .vop_getattr = specGetattr,
    .vop_access = specAccess,
    .vop_fsync = specFsync,
    .vop_inactive = specInactive,
    .vop_rwlock = specRwlock,
    .vop_rwunlock = specRwunlock,
    .vop_seek = specSeek,
    .vop_cmp = specCmp,
};

const int g_specType = solhost_vfs_define("specfs", &kSpecOps, nullptr);
vfs_t g_specVfs = [] {
  vfs_t v{};
  v.vfs_fstype = g_specType;
  v.vfs_fsid.val[1] = g_specType;
  v.vfs_bsize = DEV_BSIZE;
  v.vfs_mntpt = "";
  return v;
}();

}  // namespace

namespace khost {

vnode_t *specvpOfFd(dev_t hostdev, int fd, const char *path, int *err) {
  dev_t kdev = makedevice(major(hostdev), minor(hostdev));
  vnode_t *vp = solhost_vn_lookup(&g_specVfs, uint64_t(kdev));
  if (vp) return vp;
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = sysErr();
    return nullptr;
  }
  // Block devices (the disks) unbuffered, as raw disks are; character devices as they are.
  int direct = S_ISBLK(st.st_mode) ? O_DIRECT : 0;
  auto *n = new SpecNode;
  n->hostdev = hostdev;
  n->fd = open(self, O_RDWR | direct | O_CLOEXEC);
  n->writable = n->fd >= 0;
  if (n->fd < 0) n->fd = open(self, O_RDONLY | direct | O_CLOEXEC);
  if (n->fd < 0) {
    *err = sysErr();
    delete n;
    return nullptr;
  }
  if (solhost_vn_enter(&g_specVfs, uint64_t(kdev), VCHR, kdev, n, path, &vp) == 0) delete n;
  return vp;
}

}  // namespace khost

extern "C" {

vnode_t *solhost_specvp(dev_t hostdev, const char *path, int *err) {
  int dummy = 0;
  if (!err) err = &dummy;
  if (!path) {
    *err = EINVAL;
    return nullptr;
  }
  int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) {
    *err = sysErr();
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) || st.st_rdev != hostdev) {
    *err = ENXIO;
    close(fd);
    return nullptr;
  }
  vnode_t *vp = khost::specvpOfFd(hostdev, fd, path, err);
  close(fd);
  return vp;
}

}  // extern "C"
