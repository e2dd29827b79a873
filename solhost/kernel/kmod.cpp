// Modules: load and unload, linkage, instances, soft state and minor nodes.
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "solhost/kernel/khost.h"

// Maps driver modules as shared objects, runs their entry points and takes them out once nothing
// still runs in their code. modLoad sets t_loading and calls init; the module answers with
// mod_install, which stores its ops, and modLoad then probes and attaches instance 0. modUnload
// calls fini, from which mod_remove detaches the instance and removes its nodes, then waits for
// calls and threads to end before it unmaps. Both hold g_modLock around the entry points, so
// functions the module calls back must not lock it again.
struct dev_info {
  khost::Module *mod;
  int instance;
  void *priv;
};

namespace khost {

std::mutex g_modLock;
std::mutex g_devLock;
std::vector<std::unique_ptr<Module>> g_modules;
thread_local Module *t_loading = nullptr;

namespace {
int g_nextId = 1;
constexpr int kUnloadWaitMs = 10000;   // threads of a module get this long to end after _fini

// A private copy of the file, so that a load is fresh even when an earlier load of the same
// file could not be unmapped.
int privateCopy(const std::string &path, const std::string &name) {
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  int mfd = memfd_create(name.c_str(), MFD_CLOEXEC);
  char buf[65536];
  ssize_t n;
  while (mfd >= 0 && (n = read(in, buf, sizeof buf)) > 0) {
    if (write(mfd, buf, size_t(n)) != n) {
      close(mfd);
      mfd = -1;
    }
  }
  close(in);
  return mfd;
}

// While an entry point runs on this thread its module answers at once, even before mod_install has
// set linkage. No lock is taken here, because modUnload already holds g_modLock when fini calls
// mod_remove.
Module *byLinkage(struct modlinkage *ml) {
  if (t_loading && (t_loading->linkage == ml || t_loading->linkage == nullptr)) return t_loading;
  for (auto &m : g_modules)
    if (m->linkage == ml) return m.get();
  return nullptr;
}

// The executable segments of the object dlopen gave as handle: where its code lies.
void addCodeRanges(Module *m) {
  struct link_map *lm = nullptr;
  if (dlinfo(m->handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return;
  struct Find {
    ElfW(Addr) base;
    Module *m;
  } f{lm->l_addr, m};
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *arg) {
        auto *f = static_cast<Find *>(arg);
        // Returning 0 goes on to the next loaded object, 1 stops. The load address picks out ours:
        // at base 0x7f0000000000 a segment with p_vaddr 0x1000 and p_memsz 0x500 gives the range
        // 0x7f0000001000 to 0x7f0000001500.
        if (info->dlpi_addr != f->base) return 0;
        for (int i = 0; i < info->dlpi_phnum; i++) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X))
            codeRangeAdd(f->m, info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        return 1;
      },
      &f);
}

std::string baseName(const std::string &path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is taken.
  // "/drv/foo.so" gives "foo"; a bare ".so" is left as it is.
  std::string b = path.substr(path.rfind('/') + 1);
  if (b.size() > 3 && b.compare(b.size() - 3, 3, ".so") == 0) b.resize(b.size() - 3);
  return b;
}
}  // namespace

std::string modLoad(const std::string &path, int &err) {
  std::lock_guard<std::mutex> g(g_modLock);
  std::string name = baseName(path);
  for (auto &m : g_modules)
    if (m->name == name) {
      err = EEXIST;
      return "module " + name + " is already loaded";
    }
  auto m = std::make_unique<Module>();
  m->name = name;
  m->path = path;
  m->id = g_nextId++;
  m->major = major_t(100 + m->id);
  std::string file = path;
  // RTLD_NOLOAD only tells whether the file is already mapped, but it takes a reference, which
  // dlclose gives back. A plain dlopen would then return the old object with its old static data,
  // hence the copy.
  void *old = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (old) {
    dlclose(old);
    m->memfd = privateCopy(path, name);
    if (m->memfd < 0) {
      err = errno ? errno : EIO;
      return "cannot copy " + path;
    }
    file = "/proc/self/fd/" + std::to_string(m->memfd);
  }
  m->file = file;
  m->handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m->handle) {
    const char *e = dlerror();
    if (m->memfd >= 0) close(m->memfd);
    err = ENOEXEC;
    return std::string("cannot load ") + path + ": " + (e ? e : "?");
  }
  m->init = reinterpret_cast<int (*)()>(dlsym(m->handle, "solhost_module_init"));
  m->fini = reinterpret_cast<int (*)()>(dlsym(m->handle, "solhost_module_fini"));
  m->info = reinterpret_cast<int (*)(struct modinfo *)>(dlsym(m->handle, "solhost_module_info"));
  if (!m->init || !m->fini) {
    dlclose(m->handle);
    if (m->memfd >= 0) close(m->memfd);
    err = EINVAL;
    return path + " has no _init or _fini";
  }
  Module *mp = m.get();
  g_modules.push_back(std::move(m));
  // The ranges go in before init runs, so that a table word init points into this code can already
  // be traced to the module.
  addCodeRanges(mp);
  // mod_install, byLinkage and the message tag find the module through t_loading, so it stays set
  // until attach has returned.
  t_loading = mp;
  int r = mp->init();
  if (r != 0) {
    t_loading = nullptr;
    codeRangeRemove(mp);
    dlclose(mp->handle);
    if (mp->memfd >= 0) close(mp->memfd);
    g_modules.pop_back();
    err = r;
    return "_init of " + name + " failed: " + std::to_string(r);
  }
  // Instance 0: probe, then attach, once _init has returned.
  std::string note;
  if (mp->ops) {
    mp->dip = new dev_info{mp, 0, nullptr};
    // A driver without a probe is still attached; one without an attach counts as failed. Either
    // failure leaves the module loaded with err 0, and only the note tells.
    int pr = mp->ops->devo_probe ? mp->ops->devo_probe(mp->dip) : DDI_PROBE_DONTCARE;
    if (pr == DDI_PROBE_FAILURE) {
      note = " (probe failed)";
    } else {
      int ar = mp->ops->devo_attach ? mp->ops->devo_attach(mp->dip, DDI_ATTACH) : DDI_FAILURE;
      mp->attached = ar == DDI_SUCCESS;
      if (!mp->attached) note = " (attach failed)";
    }
  }
  t_loading = nullptr;
  err = 0;
  return "loaded " + name + " id " + std::to_string(mp->id) + note;
}

std::string modUnload(const std::string &which, int &err) {
  std::unique_lock<std::mutex> g(g_modLock);
  Module *m = nullptr;
  for (auto &p : g_modules) {
    Module *c = p.get();
    if (c->name == which || std::to_string(c->id) == which || c->path == which) m = c;
  }
  if (!m && which.empty() && g_modules.size() == 1) m = g_modules[0].get();
  // A module that another modUnload is waiting for is refused, so a single call gets to free it.
  if (!m || m->unloading) {
    err = EINVAL;
    return "no module " + which;
  }
  t_loading = m;
  int r = m->fini();
  t_loading = nullptr;
  if (r != 0) {
    err = r;
    return "_fini of " + m->name + " refused: " + std::to_string(r);
  }
  if (!m->removed) {
    // _fini did not remove the module: take its nodes away all the same.
    std::lock_guard<std::mutex> d(g_devLock);
    m->removed = true;
    devRemoveNodes(m);
  }
  // Wait for its code to go idle without the module table locked: other commands go on.
  m->unloading = true;
  // m stays valid without the lock, since unloading keeps other unloads off it. Its entry also
  // makes modLoad refuse the same name with EEXIST during the wait.
  g.unlock();
  // The entering count is read first: the other way round, a call could move from entering to
  // counted between the two loads and be missed by both.
  auto idle = [m] {
    // A vnode call that read a table word before _fini restored it has counted itself by the
    // time no call is between reading and counting.
    if (g_vopEntering.load() != 0 || m->vopCalls.load() != 0) return false;
    std::lock_guard<std::mutex> d(g_devLock);
    return m->inflight == 0 && m->connections == 0 && m->threads.load() == 0;
  };
  for (int i = 0; i < kUnloadWaitMs / 10 && !idle(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  g.lock();
  std::string note;
  // Checked afresh under the lock, as the loop may have ended by time. Even an idle module is kept
  // if a table still points into its code.
  bool keep = !idle() || tablesPointInto(m);
  if (keep) {
    // Its code still runs, or a table still leads into it: keep it mapped rather than pull it
    // from under a caller.
    cmn_err(CE_WARN, "modunload: %s still has %d threads, %d vnode calls%s; its code stays mapped", m->name.c_str(),
            m->threads.load(), m->vopCalls.load(), tablesPointInto(m) ? ", hooked tables" : "");
    note = " (still mapped: its code is in use)";
  } else {
    codeRangeRemove(m);
    dlclose(m->handle);
    void *still = dlopen(m->file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still) {
      dlclose(still);
      note = " (stays mapped; the next load uses a private copy)";
    }
    if (m->memfd >= 0) close(m->memfd);
    delete m->dip;
  }
  std::string name = m->name;
  // Searched by pointer, since loads and unloads during the wait may have shifted the entries.
  // With keep, release drops the entry without destroying the Module, which its code ranges and
  // running calls still refer to.
  for (auto it = g_modules.begin(); it != g_modules.end(); ++it)
    if (it->get() == m) {
      if (keep) (void)it->release();
      g_modules.erase(it);
      break;
    }
  err = 0;
  return "unloaded " + name + note;
}

std::string modList() {
  std::lock_guard<std::mutex> g(g_modLock);
  std::string out;
  for (auto &m : g_modules) {
    std::lock_guard<std::mutex> d(g_devLock);
    out += std::to_string(m->id) + " " + m->name + " " + m->path + " open " + std::to_string(m->connections) +
           " calls " + std::to_string(m->inflight - m->closing) + " closing " + std::to_string(m->closing) + "\n";
  }
  return out;
}

}  // namespace khost

using khost::Module;

extern "C" {

struct mod_ops mod_driverops = {1};

// Needs t_loading, so it answers EINVAL on a thread that is not running a module's entry point.
// Linkage and ops are stored only after all checks, so a refused call changes nothing.
int mod_install(struct modlinkage *ml) {
  Module *m = khost::t_loading;
  if (!m || !ml || ml->ml_rev != MODREV_1 || !ml->ml_linkage[0]) return EINVAL;
  auto *drv = static_cast<struct modldrv *>(ml->ml_linkage[0]);
  if (drv->drv_modops != &mod_driverops || !drv->drv_dev_ops) return EINVAL;
  struct dev_ops *ops = drv->drv_dev_ops;
  if (ops->devo_rev != DEVO_REV || !ops->devo_cb_ops || ops->devo_cb_ops->cb_rev != CB_REV) return EINVAL;
  m->linkage = ml;
  m->ops = ops;
  return 0;
}

int mod_remove(struct modlinkage *ml) {
  Module *m = khost::byLinkage(ml);
  if (!m) return EINVAL;
  {
    std::lock_guard<std::mutex> g(khost::g_devLock);
    // The counts are checked and the flag is set in one hold of g_devLock, so no connection or
    // device call can be counted in between.
    if (m->connections > 0 || m->inflight > 0 || m->vopCalls.load() > 0) return EBUSY;
    m->removed = true;
  }
  // Detach runs without g_devLock because it may call ddi_remove_minor_node, which locks it. If it
  // refuses, removed is taken back; an instance that was not attached skips this step.
  if (m->attached && m->ops->devo_detach && m->ops->devo_detach(m->dip, DDI_DETACH) != DDI_SUCCESS) {
    std::lock_guard<std::mutex> g(khost::g_devLock);
    m->removed = false;
    return EBUSY;
  }
  std::lock_guard<std::mutex> g(khost::g_devLock);
  m->attached = false;
  khost::devRemoveNodes(m);
  return 0;
}

int mod_info(struct modlinkage *ml, struct modinfo *mi) {
  Module *m = khost::byLinkage(ml);
  if (!mi) return 0;
  memset(mi, 0, sizeof *mi);
  if (m) {
    mi->mi_id = m->id;
    snprintf(mi->mi_name, sizeof mi->mi_name, "%s", m->name.c_str());
  }
  if (ml && ml->ml_linkage[0])
    snprintf(mi->mi_msinfo, sizeof mi->mi_msinfo, "%s", static_cast<struct modldrv *>(ml->ml_linkage[0])->drv_linkinfo);
  return 1;
}

int ddi_get_instance(dev_info_t *dip) { return dip ? dip->instance : -1; }
void *ddi_get_driver_private(dev_info_t *dip) { return dip ? dip->priv : nullptr; }
void ddi_set_driver_private(dev_info_t *dip, void *data) {
  if (dip) dip->priv = data;
}
void ddi_report_dev(dev_info_t *) {}
const char *ddi_driver_name(dev_info_t *dip) { return dip ? dip->mod->name.c_str() : ""; }

int ddi_create_minor_node(dev_info_t *dip, const char *name, int spec_type, minor_t minor_num, const char *,
                          int) {
  if (!dip || !name || !*name || strchr(name, '/') || (spec_type != S_IFCHR && spec_type != S_IFBLK))
    return DDI_FAILURE;
  if (khost::takeFailure(khost::g_minorFail)) return DDI_FAILURE;
  khost::MinorNode n;
  n.name = name;
  n.minor = minor_num;
  std::string dir = khost::rootPath("/devices/pseudo");
  n.path = dir + "/" + dip->mod->name + "@" + std::to_string(dip->instance) + ":" + name;
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  if (n.path.size() >= sizeof sa.sun_path || khost::mkdirs(dir, 0755) != 0) return DDI_FAILURE;
  memcpy(sa.sun_path, n.path.c_str(), n.path.size() + 1);
  struct stat st;
  // A socket left at this path would make bind fail with EADDRINUSE. Only sockets are removed, so
  // a file of another kind makes the call fail instead.
  if (lstat(n.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(n.path.c_str());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return DDI_FAILURE;
  if (khost::bindNode(fd, n.path, 0600) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return DDI_FAILURE;
  }
  n.listenFd = fd;
  std::lock_guard<std::mutex> g(khost::g_devLock);
  khost::devAddNode(dip->mod, n);
  return DDI_SUCCESS;
}

void ddi_remove_minor_node(dev_info_t *dip, const char *name) {
  if (!dip) return;
  std::lock_guard<std::mutex> g(khost::g_devLock);
  Module *m = dip->mod;
  if (!name) {
    khost::devRemoveNodes(m);
    return;
  }
  // devRemoveNodes works on a module's whole list, so the nodes with this name go into a temporary
  // Module and the others are put back first.
  std::vector<khost::MinorNode> keep;
  Module tmp;
  for (auto &n : m->nodes) (n.name == name ? tmp.nodes : keep).push_back(n);
  m->nodes = keep;
  khost::devRemoveNodes(&tmp);
}

// ----- soft state -------------------------------------------------------------------------
namespace {
struct SoftState {
  size_t size;
  size_t hint;
  std::mutex lock;
  std::map<int, void *> items;
};
}  // namespace

int ddi_soft_state_init(void **state_p, size_t size, size_t n_items) {
  if (!state_p || size == 0) return EINVAL;
  *state_p = new SoftState{size, n_items, {}, {}};
  return 0;
}

// No other thread may still use the state: the lock is part of the object deleted here. Remaining
// items are freed with it, and the cleared pointer makes a second call do nothing.
void ddi_soft_state_fini(void **state_p) {
  if (!state_p || !*state_p) return;
  auto *s = static_cast<SoftState *>(*state_p);
  for (auto &[i, p] : s->items) kmem_free(p, s->size);
  delete s;
  *state_p = nullptr;
}

int ddi_soft_state_zalloc(void *state, int item) {
  auto *s = static_cast<SoftState *>(state);
  if (!s || item < 0) return DDI_FAILURE;
  std::lock_guard<std::mutex> g(s->lock);
  if (s->items.count(item)) return DDI_FAILURE;
  s->items[item] = kmem_zalloc(s->size, KM_SLEEP);
  return DDI_SUCCESS;
}

// The lock covers only the lookup. The caller must keep the item from being freed while it uses
// the block.
void *ddi_get_soft_state(void *state, int item) {
  auto *s = static_cast<SoftState *>(state);
  if (!s) return nullptr;
  std::lock_guard<std::mutex> g(s->lock);
  auto it = s->items.find(item);
  return it == s->items.end() ? nullptr : it->second;
}

void ddi_soft_state_free(void *state, int item) {
  auto *s = static_cast<SoftState *>(state);
  if (!s) return;
  std::lock_guard<std::mutex> g(s->lock);
  auto it = s->items.find(item);
  if (it == s->items.end()) return;
  kmem_free(it->second, s->size);
  s->items.erase(it);
}

}  // extern "C"
