// getf, the vnode cache and the switch of file-system types.
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "solhost/kernel/khost.h"

namespace {

constexpr int kMaxTypes = 32;
// Numbers with a fixed meaning: files of no registered type, the type that holds /dev and the
// network file system.
struct Fixed {
  const char *name;
  int number;
};
constexpr Fixed kFixed[] = {{"local", 1}, {"root", 2}, {"nfs", 7}};

struct Switch {
  std::mutex lock;
  const solhost_fstype *types[kMaxTypes] = {};
};
Switch &sw() {
  static Switch s;   // ready whenever a static constructor registers a type
  return s;
}

struct VnCache {
  std::mutex lock;
  std::map<std::pair<dev_t, ino_t>, vnode_t *> byId;
  std::map<dev_t, vfs_t *> localVfs;   // one per device, for files no type claims
};
VnCache &vc() {
  static VnCache c;
  return c;
}

int claimLocal(int, const struct stat *st, vfs_t **vfsp, void **data);

const solhost_fstype kLocal = {"local", claimLocal, nullptr};

int claimLocal(int, const struct stat *st, vfs_t **vfsp, void **data) {
  VnCache &c = vc();
  std::lock_guard<std::mutex> g(c.lock);
  vfs_t *&v = c.localVfs[st->st_dev];
  if (!v) {
    v = new vfs_t{};
    v->vfs_fstype = solhost_fstype_number("local");
    v->vfs_fsid.val[0] = int32_t(st->st_dev);
    v->vfs_fsid.val[1] = v->vfs_fstype;
    v->vfs_dev = st->st_dev;
    v->vfs_bsize = 4096;
    v->vfs_mntpt = "";
  }
  *vfsp = v;
  *data = nullptr;
  return 1;
}

vtype_t typeOf(mode_t m) {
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

const solhost_fstype *typeByNumber(int n) {
  Switch &s = sw();
  std::lock_guard<std::mutex> g(s.lock);
  return n >= 0 && n < kMaxTypes ? s.types[n] : nullptr;
}

void freeVnode(vnode_t *vp) {
  const solhost_fstype *t = vp->v_vfsp ? typeByNumber(vp->v_vfsp->vfs_fstype) : nullptr;
  if (t && t->inactive) t->inactive(vp);
  free(vp->v_path);
  delete vp;
}

// The vnode of the open file lfd (a descriptor of the kernel host), held; NULL with *err set.
vnode_t *vnodeOf(int lfd, const struct stat &st, int *err) {
  VnCache &c = vc();
  auto key = std::make_pair(st.st_dev, st.st_ino);
  {
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.byId.find(key);
    if (it != c.byId.end()) {
      it->second->v_count++;
      return it->second;
    }
  }
  // Ask the types outside the cache lock: a claim may look vnodes up itself.
  vfs_t *vfsp = nullptr;
  void *data = nullptr;
  int got = 0;
  const solhost_fstype *types[kMaxTypes];
  {
    Switch &s = sw();
    std::lock_guard<std::mutex> g(s.lock);
    memcpy(types, s.types, sizeof types);
  }
  for (int i = 0; i < kMaxTypes && got == 0; i++) {
    if (!types[i] || types[i] == &kLocal || !types[i]->claim) continue;
    got = types[i]->claim(lfd, &st, &vfsp, &data);
    if (got < 0) {
      *err = -got;
      return nullptr;
    }
  }
  if (got == 0) claimLocal(lfd, &st, &vfsp, &data);
  auto *vp = new vnode_t{};
  vp->v_count = 1;
  vp->v_data = data;
  vp->v_vfsp = vfsp;
  vp->v_type = typeOf(st.st_mode);
  vp->v_rdev = st.st_rdev;
  vp->v_hostdev = st.st_dev;
  vp->v_hostino = st.st_ino;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", lfd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n > 0 && path[0] == '/') {
    path[n] = 0;
    vp->v_path = strdup(path);
  }
  std::lock_guard<std::mutex> g(c.lock);
  auto [it, fresh] = c.byId.emplace(key, vp);
  if (!fresh) {
    // Another call made the same vnode meanwhile: use that one.
    it->second->v_count++;
    vnode_t *mine = vp;
    vp = it->second;
    c.lock.unlock();
    freeVnode(mine);
    c.lock.lock();
  }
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

int solhost_fstype_register(const struct solhost_fstype *type) {
  if (!type || !type->name) return -1;
  Switch &s = sw();
  std::lock_guard<std::mutex> g(s.lock);
  for (int i = 0; i < kMaxTypes; i++)
    if (s.types[i] && strcmp(s.types[i]->name, type->name) == 0) return -1;
  int want = -1;
  for (const Fixed &f : kFixed)
    if (strcmp(f.name, type->name) == 0) want = f.number;
  if (want < 0) {
    for (int i = 1; i < kMaxTypes && want < 0; i++) {
      bool fixed = false;
      for (const Fixed &f : kFixed) fixed |= f.number == i;
      if (!fixed && !s.types[i]) want = i;
    }
  }
  if (want < 0 || s.types[want]) return -1;
  s.types[want] = type;
  return want;
}

int solhost_fstype_number(const char *name) {
  Switch &s = sw();
  {
    std::lock_guard<std::mutex> g(s.lock);
    for (int i = 0; i < kMaxTypes; i++)
      if (s.types[i] && strcmp(s.types[i]->name, name) == 0) return i;
  }
  // The local type registers at its first use; a second caller racing it finds it registered.
  if (strcmp(name, "local") == 0 && solhost_fstype_register(&kLocal) < 0) {
    std::lock_guard<std::mutex> g(s.lock);
    return s.types[1] == &kLocal ? 1 : -1;
  }
  return strcmp(name, "local") == 0 ? 1 : -1;
}

void vn_hold(vnode_t *vp) {
  std::lock_guard<std::mutex> g(vc().lock);
  vp->v_count++;
}

void vn_rele(vnode_t *vp) {
  VnCache &c = vc();
  {
    std::lock_guard<std::mutex> g(c.lock);
    if (vp->v_count == 0) return;
    if (--vp->v_count > 0) return;
    c.byId.erase(std::make_pair(vp->v_hostdev, vp->v_hostino));
  }
  freeVnode(vp);
}

vnode_t *solhost_vn_find(dev_t dev, ino_t ino) {
  VnCache &c = vc();
  std::lock_guard<std::mutex> g(c.lock);
  auto it = c.byId.find(std::make_pair(dev, ino));
  if (it == c.byId.end()) return nullptr;
  it->second->v_count++;
  return it->second;
}

file_t *getf(int fd) {
  khost::Ctx *c = khost::current();
  if (!c || !c->proc || fd < 0) return nullptr;
  auto it = c->files.find(fd);
  if (it != c->files.end()) return it->second;
  int lfd = int(syscall(SYS_pidfd_getfd, c->proc->pidfd, fd, 0));
  if (lfd < 0) return nullptr;
  struct stat st;
  if (fstat(lfd, &st) != 0) {
    close(lfd);
    return nullptr;
  }
  int err = 0;
  vnode_t *vp = vnodeOf(lfd, st, &err);
  if (!vp) {
    close(lfd);
    return nullptr;
  }
  auto *fp = static_cast<file_t *>(kmem_zalloc(sizeof(file_t), KM_SLEEP));
  int fl = fcntl(lfd, F_GETFL);
  int acc = fl & O_ACCMODE;
  fp->f_flag = ushort_t((acc == O_RDONLY || acc == O_RDWR ? FREAD : 0) | (acc == O_WRONLY || acc == O_RDWR ? FWRITE : 0) |
                        (fl & O_APPEND ? FAPPEND : 0) | (fl & O_NONBLOCK ? FNONBLOCK : 0) |
                        (fl & O_SYNC ? FSYNC : 0));
  fp->f_count = 1;
  fp->f_vnode = vp;
  off_t off = lseek(lfd, 0, SEEK_CUR);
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
