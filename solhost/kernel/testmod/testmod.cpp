// A small driver module that exercises the kernel host's interfaces for its tests.
#include "solhost/kernel/testmod/testmod.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "solhost/kernel/ddi.h"
#include "solhost/kernel/vnode.h"

#ifdef TM_UNIQUE
// Built without -fno-gnu-unique, this makes a unique symbol: the loader can no longer unmap the
// module, and the kernel host must still give the next load fresh globals. (The unique object
// itself is one per process, whatever the host does.)
template <class T>
struct TM_Unique {
  // Being a static of a template, v exists only if something uses it; the TM_COUNTER request is
  // that use.
  static inline int v = 0;
};
#endif

namespace {

// Soft-state anchor. An instance's entry holds nothing the module reads; its mere presence tells
// tm_open that the minor is attached.
void *g_state;
int g_counter;          // zero at every load
int g_seed = 42;        // 42 at every load
ksema_t g_sem;
kmutex_t g_lock;        // guards the pipe buffer and g_held
// Readers sleep on it while the pipe is empty; tm_write wakes them.
kcondvar_t g_cv;
char g_pipe[4096];
// Unread bytes are g_pipe[0] to g_pipe[g_pipeLen - 1]; reads take from the front and writes
// append.
size_t g_pipeLen;
// At most one file, owned through one raised f_count that closef must give back.
file_t *g_held;
int g_intrs;            // under g_lock

// The hooked table: its live address and the words it had (a driver's hook, as modules do it).
kmutex_t g_hookLock;
// Non-NULL exactly while the hooks are in place, so it also serves as the "already hooked" flag.
vnodeops_t *g_live;
vnodeops_t g_saved;
TM_Counts g_counts;     // under g_hookLock
char g_lastPn[256];

// Takes g_hookLock itself, so a caller must not hold it; what must point into g_counts, which that
// lock guards.
void countCall(int32_t *what) {
  mutex_enter(&g_hookLock);
  (*what)++;
  g_counts.lastPid = ddi_get_pid();
  strncpy(g_counts.lastComm, PTOU(curproc)->u_comm, sizeof g_counts.lastComm - 1);
  mutex_exit(&g_hookLock);
}

// Counts the call, notes the path text and forwards to the saved operation. The lock is dropped
// before forwarding, so a slow lookup does not hold up other hooked calls.
int hookLookup(vnode_t *dvp, char *nm, vnode_t **vpp, struct pathname *pnp, int flags, vnode_t *rdir, cred_t *cr) {
  countCall(&g_counts.lookup);
  mutex_enter(&g_hookLock);
  if (pnp && pnp->pn_buf) strncpy(g_lastPn, pnp->pn_buf, sizeof g_lastPn - 1);
  mutex_exit(&g_hookLock);
  return g_saved.vop_lookup(dvp, nm, vpp, pnp, flags, rdir, cr);
}
int hookRead(vnode_t *vp, uio_t *uiop, int ioflag, cred_t *cr, caller_context_t *ct) {
  countCall(&g_counts.read);
  return g_saved.vop_read(vp, uiop, ioflag, cr, ct);
}
int hookGetattr(vnode_t *vp, vattr_t *vap, int flags, cred_t *cr) {
  countCall(&g_counts.getattr);
  return g_saved.vop_getattr(vp, vap, flags, cr);
}

// Puts back only the three patched words, each with one atomic store, since other threads may be
// calling through the table. g_saved stays filled, so a call already inside a hook can still
// forward. Does nothing when no table is hooked.
void unhook() {
  mutex_enter(&g_hookLock);
  if (g_live) {
    __atomic_store_n(&g_live->vop_lookup, g_saved.vop_lookup, __ATOMIC_RELEASE);
    __atomic_store_n(&g_live->vop_read, g_saved.vop_read, __ATOMIC_RELEASE);
    __atomic_store_n(&g_live->vop_getattr, g_saved.vop_getattr, __ATOMIC_RELEASE);
    g_live = nullptr;
  }
  mutex_exit(&g_hookLock);
}

// arg is the tick count itself cast to a pointer, not an address.
void lingerThread(void *arg) { delay(clock_t(reinterpret_cast<intptr_t>(arg))); }

int tm_open(dev_t *devp, int, int otyp, cred_t *) {
  if (otyp != OTYP_CHR) return EINVAL;
  // The minor number is the instance number (tm_attach creates it so), which makes it the
  // soft-state index.
  if (!ddi_get_soft_state(g_state, int(getminor(*devp)))) return ENXIO;
  return 0;
}

int tm_close(dev_t, int, int, cred_t *) { return 0; }

// Blocks until the pipe has data, then hands over what is there, up to the request: with 10 bytes
// stored, a read of 4 gets 4 and moves the other 6 to the front. If uiomove fails, the pipe keeps
// its contents.
int tm_read(dev_t, struct uio *uio, cred_t *) {
  mutex_enter(&g_lock);
  // A loop, because one write wakes all sleeping readers and the first to get the lock may empty
  // the pipe again.
  while (g_pipeLen == 0) {
    if (cv_wait_sig(&g_cv, &g_lock) == 0) {
      g_intrs++;
      mutex_exit(&g_lock);
      return EINTR;
    }
  }
  size_t n = g_pipeLen < size_t(uio->uio_resid) ? g_pipeLen : size_t(uio->uio_resid);
  int r = uiomove(g_pipe, n, UIO_READ, uio);
  if (r == 0) {
    memmove(g_pipe, g_pipe + n, g_pipeLen - n);
    g_pipeLen -= n;
  }
  mutex_exit(&g_lock);
  return r;
}

// Never waits for room. With 4000 bytes stored, a write of 200 takes 96 and leaves uio_resid at
// 104; with a full pipe it takes nothing and still returns 0.
int tm_write(dev_t, struct uio *uio, cred_t *) {
  mutex_enter(&g_lock);
  size_t room = sizeof g_pipe - g_pipeLen;
  size_t n = room < size_t(uio->uio_resid) ? room : size_t(uio->uio_resid);
  int r = uiomove(g_pipe + g_pipeLen, n, UIO_WRITE, uio);
  if (r == 0) g_pipeLen += n;
  cv_broadcast(&g_cv);
  mutex_exit(&g_lock);
  return r;
}

int tm_ioctl(dev_t, int cmd, intptr_t arg, int mode, cred_t *cr, int *rvalp) {
  switch (cmd) {
    case TM_ECHO: {
      TM_Echo e;
      // mode tells ddi_copyin and ddi_copyout whether arg is a user or a kernel address.
      if (ddi_copyin(reinterpret_cast<void *>(arg), &e, sizeof e, mode)) return EFAULT;
      e.out = e.in * 2 + 1;
      size_t n = strnlen(e.text, sizeof e.text);
      // Swaps from both ends towards the middle: "abcde" has n = 5, so i = 0 and 1 swap and "c"
      // stays. strnlen keeps this inside text even without a NUL.
      for (size_t i = 0; i < n / 2; i++) {
        char t = e.text[i];
        e.text[i] = e.text[n - 1 - i];
        e.text[n - 1 - i] = t;
      }
      if (ddi_copyout(&e, reinterpret_cast<void *>(arg), sizeof e, mode)) return EFAULT;
      return 0;
    }
    case TM_PTR: {
      TM_Ptr p;
      if (ddi_copyin(reinterpret_cast<void *>(arg), &p, sizeof p, mode)) return EFAULT;
      if (p.len > 4096) return EINVAL;
      // A length of 0 still allocates one byte; kmem_free below must be given the same size. From
      // here on errors go into r, so that every path reaches the free.
      char *buf = static_cast<char *>(kmem_alloc(p.len ? p.len : 1, KM_SLEEP));
      int r = 0;
      if (copyin(reinterpret_cast<void *>(p.src), buf, p.len)) r = EFAULT;
      for (uint32_t i = 0; r == 0 && i < p.len; i++)
        if (buf[i] >= 'a' && buf[i] <= 'z') buf[i] = char(buf[i] - 'a' + 'A');
      if (r == 0 && copyout(buf, reinterpret_cast<void *>(p.dst), p.len)) r = EFAULT;
      kmem_free(buf, p.len ? p.len : 1);
      return r;
    }
    case TM_RESULT:
      return int(arg);
    case TM_HOLD: {
      file_t *fp = getf(int(arg));
      if (!fp) return EBADF;
      mutex_enter(&fp->f_tlock);
      // Raised before releasef: the count goes from getf's 1 to 2 and back to 1, so the file
      // outlives this call.
      fp->f_count++;
      mutex_exit(&fp->f_tlock);
      releasef(int(arg));
      mutex_enter(&g_lock);
      file_t *old = g_held;
      g_held = fp;
      mutex_exit(&g_lock);
      // A second TM_HOLD replaces the first, whose reference is dropped here, after g_lock is
      // released.
      if (old) closef(old);
      return 0;
    }
    case TM_READHELD: {
      TM_Read rd;
      if (ddi_copyin(reinterpret_cast<void *>(arg), &rd, sizeof rd, mode)) return EFAULT;
      if (rd.len > 4096) return EINVAL;
      char buf[4096];
      mutex_enter(&g_lock);
      // Read under g_lock, so that a concurrent TM_DROP or TM_HOLD cannot close the file midway.
      ssize_t n = g_held ? pread(g_held->f_fd, buf, rd.len, rd.off) : -1;
      int e = g_held ? errno : EBADF;
      mutex_exit(&g_lock);
      if (n < 0) return e;
      if (copyout(buf, reinterpret_cast<void *>(rd.buf), size_t(n))) return EFAULT;
      *rvalp = int(n);
      return 0;
    }
    case TM_DROP: {
      mutex_enter(&g_lock);
      file_t *fp = g_held;
      g_held = nullptr;
      mutex_exit(&g_lock);
      if (!fp) return EBADF;
      closef(fp);
      return 0;
    }
    // Both globals show in one number: successive calls after a load give 0, 1001, 2002. A load
    // that reset g_counter but left g_seed at 44 would start at 2000 instead of 0.
    case TM_COUNTER:
#ifdef TM_UNIQUE
      TM_Unique<int>::v++;
#endif
      *rvalp = g_counter++ + (g_seed++ - 42) * 1000;
      return 0;
    case TM_WAIT:
      // Nonzero means a signal ended the sleep without taking a count. A TM_POST that came earlier
      // stays in the semaphore and lets this pass at once.
      if (sema_p_sig(&g_sem)) {
        mutex_enter(&g_lock);
        g_intrs++;
        mutex_exit(&g_lock);
        return EINTR;
      }
      return 0;
    case TM_INTRS:
      mutex_enter(&g_lock);
      *rvalp = g_intrs;
      mutex_exit(&g_lock);
      return 0;
    case TM_LINGER:
      return thread_create(nullptr, 0, lingerThread, reinterpret_cast<void *>(arg), 0, nullptr, TS_RUN, minclsyspri)
                 ? 0
                 : EAGAIN;
    case TM_RAWIO: {
      TM_Rw rw;
      if (ddi_copyin(reinterpret_cast<void *>(arg), &rw, sizeof rw, mode)) return EFAULT;
      file_t *fp = getf(rw.fd);
      if (!fp) return EBADF;
      iovec_t iov = {reinterpret_cast<void *>(rw.buf), size_t(rw.len)};
      uio_t uio = {};
      uio.uio_iov = &iov;
      uio.uio_iovcnt = 1;
      uio.uio_loffset = rw.off;
      uio.uio_segflg = UIO_USERSPACE;
      uio.uio_resid = ssize_t(rw.len);
      uio.uio_limit = 0x1900000000;
      uio.uio_fmode = rw.write ? FWRITE : FREAD;
      int r = rw.write ? VOP_WRITE(fp->f_vnode, &uio, 0, fp->f_cred, nullptr)
                       : VOP_READ(fp->f_vnode, &uio, 2, fp->f_cred, nullptr);
      releasef(rw.fd);
      // Reported even when the operation failed; a failing copyout, however, replaces the
      // operation's result with EFAULT.
      rw.resid = uio.uio_resid;
      if (ddi_copyout(&rw, reinterpret_cast<void *>(arg), sizeof rw, mode)) return EFAULT;
      return r;
    }
    case TM_HOOK: {
      file_t *fp = getf(int(arg));
      if (!fp) return EBADF;
      vnodeops_t *ops = fp->f_vnode->v_op;
      // ops stays usable after the file is released, because a type's table lives as long as the
      // host and does not belong to the vnode.
      releasef(int(arg));
      mutex_enter(&g_hookLock);
      // One hook at a time: hooking the same table twice would save the hooks as the originals,
      // and each would then call itself without end.
      if (g_live) {
        mutex_exit(&g_hookLock);
        return EBUSY;
      }
      // Must be complete before the first store below, since a hook may run at once on another
      // thread and forwards through g_saved.
      g_saved = *ops;   // the whole table first, then single words
      g_live = ops;
      memset(&g_counts, 0, sizeof g_counts);
      __atomic_store_n(&ops->vop_lookup, &hookLookup, __ATOMIC_RELEASE);
      __atomic_store_n(&ops->vop_read, &hookRead, __ATOMIC_RELEASE);
      __atomic_store_n(&ops->vop_getattr, &hookGetattr, __ATOMIC_RELEASE);
      mutex_exit(&g_hookLock);
      return 0;
    }
    case TM_UNHOOK:
      unhook();
      return 0;
    case TM_HOOKCOUNT: {
      mutex_enter(&g_hookLock);
      // Copied under the lock and sent out after it, so hooked calls do not wait on the caller's
      // memory. The counts survive TM_UNHOOK and are cleared by the next TM_HOOK.
      TM_Counts c = g_counts;
      mutex_exit(&g_hookLock);
      return ddi_copyout(&c, reinterpret_cast<void *>(arg), sizeof c, mode) ? EFAULT : 0;
    }
    case TM_LOOKUP: {
      auto *lk = static_cast<TM_Lookup *>(kmem_zalloc(sizeof(TM_Lookup), KM_SLEEP));
      int r = ddi_copyin(reinterpret_cast<void *>(arg), lk, sizeof *lk, mode) ? EFAULT : 0;
      lk->path[sizeof lk->path - 1] = 0;
      vnode_t *vp = nullptr;
      if (r == 0) {
        mutex_enter(&g_hookLock);
        // Cleared first, so that without hooks pnbuf comes back empty instead of showing an
        // earlier lookup's text.
        g_lastPn[0] = 0;
        mutex_exit(&g_hookLock);
        r = lookupname(lk->path, UIO_SYSSPACE, lk->follow ? FOLLOW : NO_FOLLOW, nullptr, &vp);
      }
      if (r == 0) {
        lk->vtype = vp->v_type;
        lk->fstype = vp->v_vfsp ? vp->v_vfsp->vfs_fstype : -1;
        if (vp->v_path) strncpy(lk->vpath, vp->v_path, sizeof lk->vpath - 1);
        mutex_enter(&g_hookLock);
        memcpy(lk->pnbuf, g_lastPn, sizeof lk->pnbuf);
        mutex_exit(&g_hookLock);
        // lookupname returned vp held; the hold is dropped only after the last use of its fields.
        VN_RELE(vp);
        if (ddi_copyout(lk, reinterpret_cast<void *>(arg), sizeof *lk, mode)) r = EFAULT;
      }
      kmem_free(lk, sizeof *lk);
      return r;
    }
    case TM_POST:
      sema_v(&g_sem);
      return 0;
    case TM_CALL: {
      TM_Call c;
      if (ddi_copyin(reinterpret_cast<void *>(arg), &c, sizeof c, mode)) return EFAULT;
      if (!c.fn) return EINVAL;
      auto fn = reinterpret_cast<clock_t (*)(clock_t)>(c.fn);
      c.result = fn(clock_t(c.arg));
      if (ddi_copyout(&c, reinterpret_cast<void *>(arg), sizeof c, mode)) return EFAULT;
      return 0;
    }
    case TM_WAITWHO:
    case TM_WHO: {
      // An interrupted sleep does not return yet: the record is filled and copied out first, then
      // EINTR is answered. Unlike TM_WAIT, it leaves g_intrs alone.
      int slept = cmd == TM_WAITWHO ? sema_p_sig(&g_sem) : 0;
      TM_Who w = {};
      proc_t *p = curproc;
      if (!p) return ESRCH;
      w.pid = ddi_get_pid();
      w.uid = crgetuid(cr);
      w.gid = crgetgid(cr);
      // pidlock keeps the process found by prfind in place while its signal set is read.
      mutex_enter(&pidlock);
      proc_t *q = prfind(w.pid);
      w.sigPending = q && !sigisempty(&q->p_sig);
      mutex_exit(&pidlock);
      strncpy(w.comm, PTOU(p)->u_comm, sizeof w.comm - 1);
      if (ddi_copyout(&w, reinterpret_cast<void *>(arg), sizeof w, mode)) return EFAULT;
      return slept ? EINTR : 0;
    }
    case TM_VNODE: {
      TM_Vnode v;
      if (ddi_copyin(reinterpret_cast<void *>(arg), &v, sizeof v, mode)) return EFAULT;
      file_t *fp = getf(v.fd);
      if (!fp) return EBADF;
      vnode_t *vp = fp->f_vnode;
      v.vtype = vp->v_type;
      v.fstype = vp->v_vfsp ? vp->v_vfsp->vfs_fstype : -1;
      v.count = int32_t(vp->v_count);
      v.vnode = reinterpret_cast<uintptr_t>(vp);
      memset(v.path, 0, sizeof v.path);
      if (vp->v_path) strncpy(v.path, vp->v_path, sizeof v.path - 1);
      v.rdev = uint64_t(vp->v_rdev);
      memset(v.opname, 0, sizeof v.opname);
      if (vp->v_op && vp->v_op->vnop_name) strncpy(v.opname, vp->v_op->vnop_name, sizeof v.opname - 1);
      // Everything needed from the vnode is in v by now, so the copyout runs without the file.
      releasef(v.fd);
      if (ddi_copyout(&v, reinterpret_cast<void *>(arg), sizeof v, mode)) return EFAULT;
      return 0;
    }
    default:
      cmn_err(CE_NOTE, "solhost_testmod: unknown ioctl %d", cmd);
      return ENOTTY;
  }
}

// Creates the soft state before the minor node, because an open through the node looks for it; if
// the node fails, the state is freed again.
int tm_attach(dev_info_t *dip, ddi_attach_cmd_t cmd) {
  if (cmd != DDI_ATTACH) return DDI_FAILURE;
  int inst = ddi_get_instance(dip);
  if (ddi_soft_state_zalloc(g_state, inst) != DDI_SUCCESS) return DDI_FAILURE;
  if (ddi_create_minor_node(dip, "ctl", S_IFCHR, minor_t(inst), DDI_PSEUDO, 0) != DDI_SUCCESS) {
    cmn_err(CE_NOTE, "solhost_testmod: failed to create minor");
    ddi_soft_state_free(g_state, inst);
    return DDI_FAILURE;
  }
  cmn_err(CE_NOTE, "solhost_testmod: attached instance %d", inst);
  return DDI_SUCCESS;
}

int tm_detach(dev_info_t *dip, ddi_detach_cmd_t cmd) {
  if (cmd != DDI_DETACH) return DDI_FAILURE;
  ddi_remove_minor_node(dip, nullptr);
  ddi_soft_state_free(g_state, ddi_get_instance(dip));
  return DDI_SUCCESS;
}

int tm_getinfo(dev_info_t *, ddi_info_cmd_t, void *, void **) { return DDI_FAILURE; }

// The entries are positional. D_MP lets several threads enter at once, which is why the pipe, the
// held file and the hooks have their own locks.
struct cb_ops tm_cb_ops = {tm_open, tm_close, nodev, nodev, nodev, tm_read, tm_write, tm_ioctl, nodev, nodev,
                           nodev, nochpoll, ddi_prop_op, nullptr, D_MP, CB_REV, nodev, nodev};
struct dev_ops tm_ops = {DEVO_REV, 0, tm_getinfo, nulldev, nulldev, tm_attach, tm_detach, nodev, &tm_cb_ops,
                         nullptr, nulldev};
struct modldrv tm_modldrv = {&mod_driverops, "kernel host test module", &tm_ops};
// The chain mod_install and mod_remove work from: linkage, driver record, tm_ops, then tm_cb_ops.
struct modlinkage tm_modlinkage = {MODREV_1, {&tm_modldrv, nullptr}};

}  // namespace

extern "C" int _init(void) {
  int r = ddi_soft_state_init(&g_state, 16, 1);
  if (r != 0) return r;
  sema_init(&g_sem, 0, nullptr, SEMA_DRIVER, nullptr);
  mutex_init(&g_lock, nullptr, MUTEX_DRIVER, nullptr);
  cv_init(&g_cv, nullptr, CV_DRIVER, nullptr);
  // Comes last, because once the module is installed its attach and device calls may run, and they
  // need the soft state, semaphore and locks.
  r = mod_install(&tm_modlinkage);
  if (r != 0) ddi_soft_state_fini(&g_state);
  return r;
}

// mod_remove goes first: if it refuses, the module stays loaded with its state, hooks and held
// file untouched.
extern "C" int _fini(void) {
  int r = mod_remove(&tm_modlinkage);
  if (r != 0) {
    cmn_err(CE_NOTE, "solhost_testmod: _fini refused: %d", r);
    return r;
  }
  // Must happen before the module's code is unmapped, or the live table would keep pointing into
  // it.
  unhook();
  if (g_held) closef(g_held);
  g_held = nullptr;
  ddi_soft_state_fini(&g_state);
  return 0;
}

extern "C" int _info(struct modinfo *mi) { return mod_info(&tm_modlinkage, mi); }
