// getf: the calling process's descriptors as files of the kernel host.
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "solhost/kernel/khost.h"

namespace {

// Files outside every emulated mount and the host's root (tests that run without a namespace
// of their own): the local type, one vfs per device.
struct LocalVfs {
  std::mutex lock;
  std::map<dev_t, vfs_t *> byDev;
};
LocalVfs &lv() {
  static LocalVfs l;
  return l;
}

vfs_t *localVfsOf(dev_t dev) {
  LocalVfs &l = lv();
  std::lock_guard<std::mutex> g(l.lock);
  vfs_t *&v = l.byDev[dev];
  if (!v) {
    v = new vfs_t{};
    v->vfs_fstype = solhost_fstype_number("local");
    v->vfs_fsid.val[0] = int32_t(dev);
    v->vfs_fsid.val[1] = v->vfs_fstype;
    v->vfs_dev = dev;
    v->vfs_bsize = 4096;
    v->vfs_mntpt = "";
  }
  return v;
}

struct Resolver {
  vnode_t *(*fn)(void *, uint64_t) = nullptr;
  void *arg = nullptr;
};
std::mutex g_resolverLock;
std::map<dev_t, Resolver> g_resolvers;

bool hasResolver(dev_t dev) {
  std::lock_guard<std::mutex> g(g_resolverLock);
  return g_resolvers.count(dev) != 0;
}

// stat of (dirfd, path) from what the host has cached (a FUSE mount is not asked).
bool statNoSync(int dirfd, const char *path, int flags, struct stat *st) {
  struct statx sx;
  if (statx(dirfd, path, flags | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &sx) != 0) return false;
  *st = {};
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = sx.stx_ino;
  st->st_mode = sx.stx_mode;
  st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  return true;
}

// The open flags and offset of descriptor fd of process pid, from /proc.
bool fdInfo(pid_t pid, int fd, int *flags, off_t *pos) {
  std::string path = "/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd);
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return false;
  char line[256];
  bool got = false;
  while (fgets(line, sizeof line, f)) {
    unsigned long long v;
    if (sscanf(line, "pos: %llu", &v) == 1) *pos = off_t(v);
    if (sscanf(line, "flags: %llo", &v) == 1) {
      *flags = int(v);
      got = true;
    }
  }
  fclose(f);
  return got;
}

// The vnode of the open file lfd (a descriptor of the kernel host), held; NULL with *err set.
vnode_t *vnodeOf(int lfd, const struct stat &st, int *err) {
  {
    Resolver r;
    {
      std::lock_guard<std::mutex> g(g_resolverLock);
      auto it = g_resolvers.find(st.st_dev);
      if (it != g_resolvers.end()) r = it->second;
    }
    if (r.fn) {
      vnode_t *vp = r.fn(r.arg, st.st_ino);
      if (!vp) *err = ENOENT;
      return vp;
    }
  }
  if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", lfd);
    ssize_t len = readlink(link, path, sizeof path - 1);
    path[len > 0 ? len : 0] = 0;
    vnode_t *vp = khost::vnClaimed(lfd, st, path[0] == '/' ? path : nullptr, err);
    if (vp || *err) return vp;
  }
  vnode_t *vp = khost::vnOfHostFile(lfd, st, err);
  if (vp || *err) return vp;
  vfs_t *vfsp = localVfsOf(st.st_dev);
  if ((vp = khost::vnHostFind(vfsp, st.st_dev, st.st_ino))) return vp;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", lfd);
  ssize_t len = readlink(link, path, sizeof path - 1);
  path[len > 0 ? len : 0] = 0;
  int own = open(link, O_PATH | O_CLOEXEC);
  if (khost::vnHostEnter(vfsp, st, khost::vtypeOf(st.st_mode), 0, nullptr, path[0] == '/' ? path : nullptr, own,
                         &vp) == 0 &&
      own >= 0)
    close(own);
  return vp;
}

}  // namespace

namespace khost {

void releaseCallFiles(Ctx *c) {
  for (auto &[fd, fp] : c->files) closef(fp);
  c->files.clear();
}

}  // namespace khost

extern "C" {

void solhost_getf_resolver(dev_t dev, vnode_t *(*resolve)(void *arg, uint64_t ino), void *arg) {
  std::lock_guard<std::mutex> g(g_resolverLock);
  if (resolve)
    g_resolvers[dev] = Resolver{resolve, arg};
  else
    g_resolvers.erase(dev);
}

file_t *getf(int fd) {
  khost::Ctx *c = khost::current();
  if (!c || !c->proc || fd < 0) return nullptr;
  auto it = c->files.find(fd);
  if (it != c->files.end()) return it->second;
  std::string link = "/proc/" + std::to_string(c->proc->p.p_pid) + "/fd/" + std::to_string(fd);
  // Never a request to the host's own FUSE mounts: attributes as the host has them cached, and
  // no descriptor of such a file made here (its close would send one).
  struct stat st = {};
  if (!statNoSync(AT_FDCWD, link.c_str(), 0, &st)) return nullptr;
  int lfd = -1;
  int fl = 0;
  off_t off = 0;
  vnode_t *vp = nullptr;
  int err = 0;
  if (hasResolver(st.st_dev)) {
    // A path descriptor only: it reaches the file without opening it.
    lfd = open(link.c_str(), O_PATH | O_CLOEXEC);
    if (lfd < 0 || !fdInfo(c->proc->p.p_pid, fd, &fl, &off)) {
      if (lfd >= 0) close(lfd);
      return nullptr;
    }
    vp = vnodeOf(lfd, st, &err);
  } else {
    lfd = int(syscall(SYS_pidfd_getfd, c->proc->pidfd, fd, 0));
    if (lfd < 0) return nullptr;
    if (!statNoSync(lfd, "", AT_EMPTY_PATH, &st)) {
      close(lfd);
      return nullptr;
    }
    vp = vnodeOf(lfd, st, &err);
    fl = fcntl(lfd, F_GETFL);
    off = lseek(lfd, 0, SEEK_CUR);
  }
  if (!vp) {
    close(lfd);
    return nullptr;
  }
  auto *fp = static_cast<file_t *>(kmem_zalloc(sizeof(file_t), KM_SLEEP));
  int acc = fl & O_ACCMODE;
  fp->f_flag = ushort_t((acc == O_RDONLY || acc == O_RDWR ? FREAD : 0) | (acc == O_WRONLY || acc == O_RDWR ? FWRITE : 0) |
                        (fl & O_APPEND ? FAPPEND : 0) | (fl & O_NONBLOCK ? FNONBLOCK : 0) |
                        (fl & O_SYNC ? FSYNC : 0));
  fp->f_count = 1;
  fp->f_vnode = vp;
  fp->f_offset = off < 0 ? 0 : off;
  fp->f_cred = c->cred ? c->cred : kcred;
  crhold(fp->f_cred);
  fp->f_fd = lfd;
  c->files[fd] = fp;
  return fp;
}

void releasef(int fd) {
  khost::Ctx *c = khost::current();
  if (!c) return;
  auto it = c->files.find(fd);
  if (it == c->files.end()) return;
  file_t *fp = it->second;
  c->files.erase(it);
  closef(fp);
}

void closef(file_t *fp) {
  if (!fp) return;
  mutex_enter(&fp->f_tlock);
  int left = --fp->f_count;
  mutex_exit(&fp->f_tlock);
  if (left > 0) return;
  close(fp->f_fd);
  vn_rele(fp->f_vnode);
  crfree(fp->f_cred);
  kmem_free(fp, sizeof(file_t));
}

}  // extern "C"
