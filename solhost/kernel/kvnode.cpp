// The switch of file-system types with each type's one operations table, the vnode calls
// through v_op, and the vnode cache.
#include <cstring>
#include <unistd.h>

#include <tuple>
#include <unordered_map>

#include "solhost/kernel/khost.h"

namespace khost {

// ----- module code ranges: a vnode call whose code lies in a module counts for it ------------
namespace {
// A slot of g_ranges is free while mod is null. Readers take no lock, so an address is matched
// only against a slot whose mod is set and whose lo and hi enclose it.
constexpr int kMaxRanges = 64;
struct CodeRange {
  std::atomic<uintptr_t> lo{0}, hi{0};
  std::atomic<Module *> mod{nullptr};
};
CodeRange g_ranges[kMaxRanges];
}  // namespace

// Number of calls that are between loading a table word and counting themselves in a module's
// vopCalls. Without it, a call that already holds a function pointer but is not yet counted would
// be invisible to whoever waits for a module to fall idle.
std::atomic<int> g_vopEntering{0};

void codeRangeAdd(Module *m, uintptr_t lo, uintptr_t hi) {
  for (CodeRange &r : g_ranges) {
    Module *none = nullptr;
    // The exchange claims the slot, so two threads adding at once cannot share it. At that moment
    // hi is still 0 and the range matches nothing; storing lo before hi keeps it empty until both
    // bounds are in place.
    if (r.mod.load() == nullptr && r.mod.compare_exchange_strong(none, m)) {
      r.lo.store(lo);
      r.hi.store(hi);
      return;
    }
  }
}

// Goes through the whole table without stopping at the first hit, because a module may have been
// added with several ranges.
void codeRangeRemove(Module *m) {
  for (CodeRange &r : g_ranges)
    if (r.mod.load() == m) {
      r.lo.store(0);
      r.hi.store(0);
      r.mod.store(nullptr);
    }
}

// Lock-free, since callVop runs it on each vnode call. The range is half open: with lo 0x1000 and
// hi 0x2000, 0x1fff belongs to the module and 0x2000 does not. Null means the code lies in no
// recorded module.
Module *moduleOfCode(const void *fn) {
  uintptr_t a = reinterpret_cast<uintptr_t>(fn);
  for (CodeRange &r : g_ranges) {
    Module *m = r.mod.load();
    if (m && a >= r.lo.load() && a < r.hi.load()) return m;
  }
  return nullptr;
}

// Whether any word of any type's table points into m's code.
bool tablesPointInto(Module *m);

}  // namespace khost

namespace {

constexpr int kMaxTypes = SOLHOST_MAX_FSTYPES;
struct Fixed {
  const char *name;
  int number;
};
// Numbers kept for these names even while their slots are empty. pickNumber uses them as slot
// indexes unchecked, so kMaxTypes must be larger than the highest one.
constexpr Fixed kFixed[] = {{"local", 1}, {"root", 2}, {"specfs", 3}, {"nfs", 7}};

// The index of a slot is the type's number. A null name marks it free. Names and claimers are kept
// as pointers, not copied, so they must outlive the switch. claimer is set by
// solhost_fstype_register, vfsops by solhost_vfs_define.
struct TypeSlot {
  const char *name = nullptr;
  const solhost_fstype *claimer = nullptr;
  vfsops_t *vfsops = nullptr;
  vnodeops_t ops{};
};

// The lock guards the names and pointers of the slots. The words of ops are also read without it,
// by callVop, which is why they are loaded atomically.
struct Switch {
  std::mutex lock;
  TypeSlot slot[kMaxTypes];
};
Switch &sw() {
  static Switch s;   // ready whenever a static constructor registers a type
  return s;
}

// Each function word a vnode call may go through must be listed here. A word left out would get no
// fs_nosys default and stay null when the template does not set it.
#define SOLHOST_VOP_SLOTS(X)                                                                                        \
  X(vop_open) X(vop_close) X(vop_read) X(vop_write) X(vop_ioctl) X(vop_setfl) X(vop_getattr) X(vop_setattr)         \
  X(vop_access) X(vop_lookup) X(vop_create) X(vop_remove) X(vop_link) X(vop_rename) X(vop_mkdir) X(vop_rmdir)       \
  X(vop_readdir) X(vop_symlink) X(vop_readlink) X(vop_fsync) X(vop_inactive) X(vop_fid) X(vop_rwlock)               \
  X(vop_rwunlock) X(vop_seek) X(vop_cmp) X(vop_frlock) X(vop_space) X(vop_realvp) X(vop_getpage) X(vop_putpage)     \
  X(vop_map) X(vop_addmap) X(vop_delmap) X(vop_poll) X(vop_dump) X(vop_pathconf) X(vop_pageio) X(vop_dumpctl)       \
  X(vop_dispose) X(vop_setsecattr) X(vop_getsecattr) X(vop_shrlock) X(vop_vnevent)

// The template is copied first, because it would overwrite the name and the defaults. Without a
// template a fresh slot is all null, so each listed word becomes fs_nosys.
void fillTable(vnodeops_t &t, const char *name, const vnodeops_t *tmpl) {
  if (tmpl) t = *tmpl;
  t.vnop_name = name;
#define SOLHOST_FILL(m) \
  if (!t.m) t.m = fs_nosys;
  SOLHOST_VOP_SLOTS(SOLHOST_FILL)
#undef SOLHOST_FILL
}

// Under the switch lock: the number for name, or -1.
int pickNumber(Switch &s, const char *name) {
  // A name can be entered once; a second attempt fails and does not replace the first.
  for (int i = 0; i < kMaxTypes; i++)
    if (s.slot[i].name && strcmp(s.slot[i].name, name) == 0) return -1;
  // A reserved name gets its own number or none at all; it never falls through to the free search
  // below.
  for (const Fixed &f : kFixed)
    if (strcmp(f.name, name) == 0) return s.slot[f.number].name ? -1 : f.number;
  // Starts at 1, so 0 is never handed out, and steps over reserved numbers even when they are
  // free. Other types entered in turn get 4, 5, 6 and then 8.
  for (int i = 1; i < kMaxTypes; i++) {
    bool fixed = false;
    for (const Fixed &f : kFixed) fixed |= f.number == i;
    if (!fixed && !s.slot[i].name) return i;
  }
  return -1;
}

// The lock guards the maps, nextId, each v_count and the vfs_count of mounts. The maps hold no
// reference of their own: a vnode stays entered while its count is above zero. It is found in byId
// and in one of byKey or byHost, depending on which enter call made it.
struct VnCache {
  std::mutex lock;
  std::map<std::pair<vfs_t *, uint64_t>, vnode_t *> byKey;
  // Types over host files: by the backing file and the mount it was reached through.
  std::map<std::tuple<dev_t, ino_t, vfs_t *>, vnode_t *> byHost;
  std::unordered_map<uint64_t, vnode_t *> byId;
  // Only ever counts up, so an id is not given to a second vnode after the first is gone.
  uint64_t nextId = 2;   // FUSE keeps 1 for its root
};
VnCache &vc() {
  static VnCache c;
  return c;
}

// Null for a vnode without a mount, for a number out of range, and for a type entered through
// solhost_vfs_define, which has no claimer.
const solhost_fstype *claimerOf(const vnode_t *vp) {
  if (!vp->v_vfsp) return nullptr;
  int n = vp->v_vfsp->vfs_fstype;
  if (n < 0 || n >= kMaxTypes) return nullptr;
  Switch &s = sw();
  std::lock_guard<std::mutex> g(s.lock);
  return s.slot[n].claimer;
}

// Under the cache lock: a new vnode, entered by id.
vnode_t *newVnode(VnCache &c, vfs_t *vfsp, vtype_t type, dev_t rdev, void *data, const char *path) {
  auto *vp = new vnode_t{};
  // This one reference belongs to the caller of the enter function.
  vp->v_count = 1;
  vp->v_data = data;
  vp->v_vfsp = vfsp;
  int n = vfsp ? vfsp->vfs_fstype : -1;
  // Takes the switch lock while the cache lock is held. That order must stay: code holding the
  // switch lock must not reach for the cache lock. A missing mount or a number out of range falls
  // back to type 1, the one reserved for "local".
  vp->v_op = solhost_fstype_ops(n >= 0 && n < kMaxTypes ? n : 1);
  if (!vp->v_op) vp->v_op = solhost_fstype_ops(solhost_fstype_number("local"));
  vp->v_type = type;
  vp->v_rdev = rdev;
  // The vnode owns this copy; destroyVnode frees it.
  vp->v_path = path ? strdup(path) : nullptr;
  // Marks that there is no host file to close. vnHostEnter puts the real descriptor in afterwards.
  vp->v_fd = -1;
  vp->v_id = c.nextId++;
  c.byId[vp->v_id] = vp;
  if (vfsp) vfsp->vfs_count++;
  return vp;
}

// After the vnode left the cache: the type lets go of it, then it is freed.
void destroyVnode(vnode_t *vp) {
  // Both hooks run before the descriptor is closed and the path freed, so they can still use v_fd,
  // v_path and v_data. The vnode is freed whatever they do; a new hold taken inside a hook does
  // not save it.
  fop_inactive(vp, kcred);
  const solhost_fstype *t = claimerOf(vp);
  if (t && t->inactive) t->inactive(vp);
  if (vp->v_fd >= 0) close(vp->v_fd);
  free(vp->v_path);
  delete vp;
}

// A word of the table, read whole (hooks store it whole while calls run).
template <class F>
F slot(F *word) {
  return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

// Runs a vnode call through the word the table holds now; a call into a module's code counts
// for that module while it runs.
template <class F, class... A>
auto callVop(F *word, A... args) {
  // Raised before the word is loaded, so no call can hold a pointer without showing in a counter.
  khost::g_vopEntering.fetch_add(1);
  F fn = slot(word);
  khost::Module *m = khost::moduleOfCode(reinterpret_cast<const void *>(fn));
  // Must come before g_vopEntering drops. The call then shows in one counter or the other at every
  // moment, with no gap between them.
  if (m) m->vopCalls.fetch_add(1);
  khost::g_vopEntering.fetch_sub(1);
  // The destructor lowers the count after fn has returned, which also works when fn returns void.
  // It keeps only the module pointer, so it does not touch the vnode the call may have changed.
  struct Leave {
    khost::Module *m;
    ~Leave() {
      if (m) m->vopCalls.fetch_sub(1);
    }
  } leave{m};
  // Calls the loaded copy, not the word again: a hook stored meanwhile could lie in a different
  // module from the one counted.
  return fn(args...);
}

}  // namespace

namespace khost {

// m must not be null. moduleOfCode gives null for code outside the modules, so a null m would
// match any such word.
bool tablesPointInto(Module *m) {
  Switch &s = sw();
  std::lock_guard<std::mutex> g(s.lock);
  for (TypeSlot &t : s.slot) {
    if (!t.name) continue;
    const void *const *w = reinterpret_cast<const void *const *>(&t.ops);
    // Treats the table as an array of pointer-sized words and leaves word 0 untested.
    for (int i = 1; i < VNODEOPS_WORDS; i++)
      if (moduleOfCode(__atomic_load_n(&w[i], __ATOMIC_ACQUIRE)) == m) return true;
  }
  return false;
}

// Lists the types that have a claim hook, in order of number. out needs room for up to kMaxTypes
// pointers, as no size is passed. The hooks can then be called without the switch lock.
int claimers(const solhost_fstype **out) {
  Switch &s = sw();
  std::lock_guard<std::mutex> g(s.lock);
  int n = 0;
  for (TypeSlot &t : s.slot)
    if (t.claimer && t.claimer->claim) out[n++] = t.claimer;
  return n;
}

// With a null vfsp the file is found through whichever mount sorts first. The reference is added
// under the lock, so the vnode cannot go away before the caller has it; the caller gives it back
// with vn_rele.
vnode_t *vnHostFind(vfs_t *vfsp, dev_t dev, ino_t ino) {
  VnCache &c = vc();
  std::lock_guard<std::mutex> g(c.lock);
  vnode_t *vp = nullptr;
  if (vfsp) {
    auto it = c.byHost.find(std::make_tuple(dev, ino, vfsp));
    if (it != c.byHost.end()) vp = it->second;
  } else {
    auto it = c.byHost.lower_bound(std::make_tuple(dev, ino, static_cast<vfs_t *>(nullptr)));
    // lower_bound may land on a later file. Looking for device 5, inode 10 when only inode 12 is
    // entered stops at 12, and this test rejects it.
    if (it != c.byHost.end() && std::get<0>(it->first) == dev && std::get<1>(it->first) == ino) vp = it->second;
  }
  if (vp) vp->v_count++;
  return vp;
}

// Returns 1 when a vnode was made and 0 when one was already there; either way *vpp carries a
// reference. On 1 the vnode owns fd, which is closed when it is destroyed. On 0 data, path and fd
// are not used and remain the caller's to dispose of.
int vnHostEnter(vfs_t *vfsp, const struct stat &st, vtype_t type, dev_t rdev, void *data, const char *path,
                int fd, vnode_t **vpp) {
  VnCache &c = vc();
  std::lock_guard<std::mutex> g(c.lock);
  auto key = std::make_tuple(st.st_dev, st.st_ino, vfsp);
  // Search and insertion happen under one hold of the lock, so two threads entering the same file
  // get the same vnode.
  auto it = c.byHost.find(key);
  if (it != c.byHost.end()) {
    it->second->v_count++;
    *vpp = it->second;
    return 0;
  }
  vnode_t *vp = newVnode(c, vfsp, type, rdev, data, path);
  vp->v_fileid = st.st_ino;
  // vn_rele rebuilds the byHost key from these fields and the mount, so they must not change while
  // the vnode is entered.
  vp->v_hostdev = st.st_dev;
  vp->v_hostino = st.st_ino;
  vp->v_fd = fd;
  c.byHost[key] = vp;
  *vpp = vp;
  return 1;
}

}  // namespace khost

extern "C" {

// ----- the switch -------------------------------------------------------------------------
int solhost_vfs_define(const char *name, const vnodeops_t *tmpl, vfsops_t *vfsops) {
  if (!name) return -1;
  Switch &s = sw();
  std::lock_guard<std::mutex> g(s.lock);
  int n = pickNumber(s, name);
  if (n < 0) return -1;
  TypeSlot &t = s.slot[n];
  fillTable(t.ops, name, tmpl);
  t.vfsops = vfsops;
  t.name = name;
  return n;
}

int solhost_fstype_register(const struct solhost_fstype *type) {
  if (!type || !type->name) return -1;
  Switch &s = sw();
  std::lock_guard<std::mutex> g(s.lock);
  int n = pickNumber(s, type->name);
  if (n < 0) return -1;
  TypeSlot &t = s.slot[n];
  // With no template the type starts with every listed word at fs_nosys. Its own behaviour comes
  // from the hooks in the claimer.
  fillTable(t.ops, type->name, nullptr);
  t.claimer = type;
  t.name = type->name;
  return n;
}

int solhost_fstype_number(const char *name) {
  if (!name) return -1;
  Switch &s = sw();
  std::lock_guard<std::mutex> g(s.lock);
  for (int i = 0; i < kMaxTypes; i++)
    if (s.slot[i].name && strcmp(s.slot[i].name, name) == 0) return i;
  return -1;
}

// The pointer stays good after the lock is dropped, because slots are static and do not move.
// Vnodes of a type share this table through v_op, so a word stored in it takes effect at once for
// existing vnodes too.
vnodeops_t *solhost_fstype_ops(int n) {
  if (n < 0 || n >= kMaxTypes) return nullptr;
  Switch &s = sw();
  std::lock_guard<std::mutex> g(s.lock);
  return s.slot[n].name ? &s.slot[n].ops : nullptr;
}

// Null both for an unused number and for a type that was entered without vfsops.
vfsops_t *solhost_fstype_vfsops(int n) {
  if (n < 0 || n >= kMaxTypes) return nullptr;
  Switch &s = sw();
  std::lock_guard<std::mutex> g(s.lock);
  return s.slot[n].name ? s.slot[n].vfsops : nullptr;
}

// ----- the cache --------------------------------------------------------------------------
void vn_hold(vnode_t *vp) {
  std::lock_guard<std::mutex> g(vc().lock);
  vp->v_count++;
}

void vn_rele(vnode_t *vp) {
  VnCache &c = vc();
  {
    std::lock_guard<std::mutex> g(c.lock);
    // A count that is already zero is left alone, so it neither drops below zero nor leads to
    // destruction here.
    if (vp->v_count == 0) return;
    if (--vp->v_count > 0) return;
    // The vnode does not record which map it is in, so both are tried, and the pointer is compared
    // before erasing. A host vnode with inode 10 also has v_fileid 10, which may be the byKey key
    // of another vnode on the same mount.
    auto k = c.byKey.find(std::make_pair(vp->v_vfsp, vp->v_fileid));
    if (k != c.byKey.end() && k->second == vp) c.byKey.erase(k);
    auto h = c.byHost.find(std::make_tuple(vp->v_hostdev, vp->v_hostino, vp->v_vfsp));
    if (h != c.byHost.end() && h->second == vp) c.byHost.erase(h);
    c.byId.erase(vp->v_id);
    if (vp->v_vfsp) vp->v_vfsp->vfs_count--;
  }
  // Runs after the lock is dropped, because a type's hook may release further vnodes and the mutex
  // is not recursive. By now no lookup can find this vnode, as it left the maps in the same locked
  // step that took its count to zero.
  destroyVnode(vp);
}

vnode_t *solhost_vn_find(dev_t dev, ino_t ino) { return khost::vnHostFind(nullptr, dev, ino); }

// Adds a reference on a hit, so the caller must release it. Sees only vnodes made by
// solhost_vn_enter, not those entered by host file.
vnode_t *solhost_vn_lookup(vfs_t *vfsp, uint64_t fileid) {
  VnCache &c = vc();
  std::lock_guard<std::mutex> g(c.lock);
  auto it = c.byKey.find(std::make_pair(vfsp, fileid));
  if (it == c.byKey.end()) return nullptr;
  it->second->v_count++;
  return it->second;
}

// Same contract as vnHostEnter, keyed by the type's own file id: 1 for a new vnode, 0 for an
// existing one, in which case data was not taken over. The new vnode has no descriptor.
int solhost_vn_enter(vfs_t *vfsp, uint64_t fileid, vtype_t type, dev_t rdev, void *data, const char *path,
                     vnode_t **vpp) {
  VnCache &c = vc();
  std::lock_guard<std::mutex> g(c.lock);
  auto key = std::make_pair(vfsp, fileid);
  auto it = c.byKey.find(key);
  if (it != c.byKey.end()) {
    it->second->v_count++;
    *vpp = it->second;
    return 0;
  }
  vnode_t *vp = newVnode(c, vfsp, type, rdev, data, path);
  vp->v_fileid = fileid;
  c.byKey[key] = vp;
  *vpp = vp;
  return 1;
}

// A stale id gives null rather than some newer vnode, since ids are not reused. A hit carries a
// reference for the caller.
vnode_t *solhost_vn_byid(uint64_t id) {
  VnCache &c = vc();
  std::lock_guard<std::mutex> g(c.lock);
  auto it = c.byId.find(id);
  if (it == c.byId.end()) return nullptr;
  it->second->v_count++;
  return it->second;
}

// A null or empty dir counts as the root: "" and "a" give "/a", "/tmp" and "a" give "/tmp/a", and
// a trailing slash is not doubled. name must not be null. The result comes from strdup, so the
// caller frees it with free.
char *solhost_path_join(const char *dir, const char *name) {
  std::string p = dir && *dir ? dir : "/";
  if (p.back() != '/') p += '/';
  p += name;
  return strdup(p.c_str());
}

// ----- vnode calls ------------------------------------------------------------------------
int fop_open(vnode_t **vpp, int flag, cred_t *cr) { return callVop(&(*vpp)->v_op->vop_open, vpp, flag, cr); }
// As with the other calls here, the table word is looked up afresh each time and the type's result
// is passed back unchanged. The vnode must be non-null and have a v_op; neither is checked.
int fop_close(vnode_t *vp, int flag, int count, offset_t offset, cred_t *cr) {
  return callVop(&vp->v_op->vop_close, vp, flag, count, offset, cr);
}
int fop_read(vnode_t *vp, uio_t *uiop, int ioflag, cred_t *cr, caller_context_t *ct) {
  return callVop(&vp->v_op->vop_read, vp, uiop, ioflag, cr, ct);
}
int fop_write(vnode_t *vp, uio_t *uiop, int ioflag, cred_t *cr, caller_context_t *ct) {
  return callVop(&vp->v_op->vop_write, vp, uiop, ioflag, cr, ct);
}
int fop_ioctl(vnode_t *vp, int cmd, intptr_t arg, int flag, cred_t *cr, int *rvalp) {
  return callVop(&vp->v_op->vop_ioctl, vp, cmd, arg, flag, cr, rvalp);
}
int fop_setfl(vnode_t *vp, int oflags, int nflags, cred_t *cr) {
  return callVop(&vp->v_op->vop_setfl, vp, oflags, nflags, cr);
}
int fop_getattr(vnode_t *vp, vattr_t *vap, int flags, cred_t *cr) {
  return callVop(&vp->v_op->vop_getattr, vp, vap, flags, cr);
}
int fop_setattr(vnode_t *vp, vattr_t *vap, int flags, cred_t *cr, caller_context_t *ct) {
  return callVop(&vp->v_op->vop_setattr, vp, vap, flags, cr, ct);
}
int fop_access(vnode_t *vp, int mode, int flags, cred_t *cr) {
  return callVop(&vp->v_op->vop_access, vp, mode, flags, cr);
}
// The directory's type does the search, even if the vnode it puts in *vpp belongs to another type.
int fop_lookup(vnode_t *dvp, char *nm, vnode_t **vpp, struct pathname *pnp, int flags, vnode_t *rdir, cred_t *cr) {
  return callVop(&dvp->v_op->vop_lookup, dvp, nm, vpp, pnp, flags, rdir, cr);
}
int fop_create(vnode_t *dvp, char *name, vattr_t *vap, vcexcl_t excl, int mode, vnode_t **vpp, cred_t *cr,
               int flag) {
  return callVop(&dvp->v_op->vop_create, dvp, name, vap, excl, mode, vpp, cr, flag);
}
int fop_remove(vnode_t *dvp, char *nm, cred_t *cr) { return callVop(&dvp->v_op->vop_remove, dvp, nm, cr); }
// Goes by the target directory's table. svp is passed on without a check that it has the same type
// or mount.
int fop_link(vnode_t *tdvp, vnode_t *svp, char *tnm, cred_t *cr) {
  return callVop(&tdvp->v_op->vop_link, tdvp, svp, tnm, cr);
}
// The source directory's table decides; the target directory may be of another type and is handed
// over as it is.
int fop_rename(vnode_t *sdvp, char *snm, vnode_t *tdvp, char *tnm, cred_t *cr) {
  return callVop(&sdvp->v_op->vop_rename, sdvp, snm, tdvp, tnm, cr);
}
int fop_mkdir(vnode_t *dvp, char *dirname, vattr_t *vap, vnode_t **vpp, cred_t *cr) {
  return callVop(&dvp->v_op->vop_mkdir, dvp, dirname, vap, vpp, cr);
}
int fop_rmdir(vnode_t *dvp, char *nm, vnode_t *cdir, cred_t *cr) {
  return callVop(&dvp->v_op->vop_rmdir, dvp, nm, cdir, cr);
}
int fop_readdir(vnode_t *vp, uio_t *uiop, cred_t *cr, int *eofp) {
  return callVop(&vp->v_op->vop_readdir, vp, uiop, cr, eofp);
}
int fop_symlink(vnode_t *dvp, char *linkname, vattr_t *vap, char *target, cred_t *cr) {
  return callVop(&dvp->v_op->vop_symlink, dvp, linkname, vap, target, cr);
}
int fop_readlink(vnode_t *vp, uio_t *uiop, cred_t *cr) { return callVop(&vp->v_op->vop_readlink, vp, uiop, cr); }
int fop_fsync(vnode_t *vp, int syncflag, cred_t *cr) { return callVop(&vp->v_op->vop_fsync, vp, syncflag, cr); }
// destroyVnode calls this when the count is already zero and the vnode is out of the cache.
void fop_inactive(vnode_t *vp, cred_t *cr) { callVop(&vp->v_op->vop_inactive, vp, cr); }
int fop_fid(vnode_t *vp, fid_t *fidp) { return callVop(&vp->v_op->vop_fid, vp, fidp); }
int fop_rwlock(vnode_t *vp, int write_lock, caller_context_t *ct) {
  return callVop(&vp->v_op->vop_rwlock, vp, write_lock, ct);
}
// Loads its own word, separate from the one fop_rwlock used. If the table is changed between the
// two calls, lock and unlock can reach different functions, so hooks on this pair must allow for
// that.
void fop_rwunlock(vnode_t *vp, int write_lock, caller_context_t *ct) {
  callVop(&vp->v_op->vop_rwunlock, vp, write_lock, ct);
}
int fop_seek(vnode_t *vp, offset_t ooff, offset_t *noffp) { return callVop(&vp->v_op->vop_seek, vp, ooff, noffp); }
// Only the first vnode's type is asked, so swapping the arguments can reach a different function.
int fop_cmp(vnode_t *vp1, vnode_t *vp2) { return callVop(&vp1->v_op->vop_cmp, vp1, vp2); }
int fop_frlock(vnode_t *vp, int cmd, flock64_t *bfp, int flag, offset_t offset, struct flk_callback *flk_cbp,
               cred_t *cr) {
  return callVop(&vp->v_op->vop_frlock, vp, cmd, bfp, flag, offset, flk_cbp, cr);
}
int fop_space(vnode_t *vp, int cmd, flock64_t *bfp, int flag, offset_t offset, cred_t *cr, caller_context_t *ct) {
  return callVop(&vp->v_op->vop_space, vp, cmd, bfp, flag, offset, cr, ct);
}
int fop_realvp(vnode_t *vp, vnode_t **vpp) { return callVop(&vp->v_op->vop_realvp, vp, vpp); }
int fop_getpage(vnode_t *vp, offset_t off, size_t len, uint_t *protp, struct page **plarr, size_t plsz,
                struct seg *seg, caddr_t addr, enum seg_rw rw, cred_t *cr) {
  return callVop(&vp->v_op->vop_getpage, vp, off, len, protp, plarr, plsz, seg, addr, rw, cr);
}
int fop_putpage(vnode_t *vp, offset_t off, size_t len, int flags, cred_t *cr) {
  return callVop(&vp->v_op->vop_putpage, vp, off, len, flags, cr);
}
int fop_map(vnode_t *vp, offset_t off, struct as *as, caddr_t *addrp, size_t len, uchar_t prot, uchar_t maxprot,
            uint_t flags, cred_t *cr) {
  return callVop(&vp->v_op->vop_map, vp, off, as, addrp, len, prot, maxprot, flags, cr);
}
int fop_addmap(vnode_t *vp, offset_t off, struct as *as, caddr_t addr, size_t len, uchar_t prot, uchar_t maxprot,
               uint_t flags, cred_t *cr) {
  return callVop(&vp->v_op->vop_addmap, vp, off, as, addr, len, prot, maxprot, flags, cr);
}
int fop_delmap(vnode_t *vp, offset_t off, struct as *as, caddr_t addr, size_t len, uint_t prot, uint_t maxprot,
               uint_t flags, cred_t *cr) {
  return callVop(&vp->v_op->vop_delmap, vp, off, as, addr, len, prot, maxprot, flags, cr);
}
int fop_poll(vnode_t *vp, short events, int anyyet, short *reventsp, struct pollhead **phpp) {
  return callVop(&vp->v_op->vop_poll, vp, events, anyyet, reventsp, phpp);
}
int fop_pathconf(vnode_t *vp, int cmd, ulong_t *valp, cred_t *cr) {
  return callVop(&vp->v_op->vop_pathconf, vp, cmd, valp, cr);
}
int fop_pageio(vnode_t *vp, struct page *pp, u_offset_t io_off, size_t io_len, int flags, cred_t *cr) {
  return callVop(&vp->v_op->vop_pageio, vp, pp, io_off, io_len, flags, cr);
}
int fop_vnevent(vnode_t *vp, vnevent_t vnevent) { return callVop(&vp->v_op->vop_vnevent, vp, vnevent); }

}  // extern "C"
