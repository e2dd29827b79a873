// The process a kernel thread works for: its memory (copyin, copyout, uiomove), its
// credentials, its command name and its pending signals.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <linux/futex.h>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "solhost/kernel/khost.h"

namespace khost {

namespace {
thread_local Ctx *t_ctx = nullptr;
std::map<pid_t, std::weak_ptr<Proc>> g_procs;   // under pidlock

void futexWakeAll(uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }

std::string readSmall(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string s;
  char buf[4096];
  for (int i = 0; i < 16; i++) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, size_t(n));
  }
  close(fd);
  return s;
}
}  // namespace

// A copy between two addresses of the kernel host that may be bad: the system copies it (reading
// and writing this process's memory as another process's), so a bad address fails the copy
// instead of ending the host.
int kcopy(void *dst, const void *src, size_t len) {
  if (len == 0) return 0;
  struct iovec local = {dst, len};
  struct iovec remote = {const_cast<void *>(src), len};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(len) ? 0 : -1;
}

Ctx *current() { return t_ctx; }

// The kernel's own process: what the host's threads (and calls of no process) work for.
proc_t *proc0() {
  static proc_t p = [] {
    proc_t z{};
    z.p_pid = 0;
    z.p_cred = kcred;
    snprintf(z.p_user.u_comm, sizeof z.p_user.u_comm, "sched");
    return z;
  }();
  return &p;
}
void setCurrent(Ctx *c) { t_ctx = c; }

Ctx::~Ctx() {
  releaseCallFiles(this);
  if (cred) crfree(cred);
}

Proc::~Proc() {
  if (pidfd >= 0) close(pidfd);
  if (p.p_cred) crfree(p.p_cred);
}

bool sleepBegin(uint32_t *word) {
  Ctx *c = t_ctx;
  if (!c || !c->isCall) return false;
  std::lock_guard<std::mutex> g(c->sleepLock);
  c->sleepWord = word;
  return c->interrupted.load() != 0;
}

void sleepEnd() {
  Ctx *c = t_ctx;
  if (!c || !c->isCall) return;
  std::lock_guard<std::mutex> g(c->sleepLock);
  c->sleepWord = nullptr;
}

bool interrupted() {
  Ctx *c = t_ctx;
  return c && c->isCall && c->interrupted.load() != 0;
}

void interrupt(Ctx *c, bool killed) {
  if (c->proc) {
    // The process's state is in place before the call can see itself interrupted: a sleeper
    // that wakes in between must not take a killed caller for one told to stop.
    mutex_enter(&pidlock);
    // The host does not learn which signal the caller got; an interrupted call shows SIGINT.
    c->proc->p.p_sig.__sigbits[0] |= 1u << (SIGINT - 1);
    if (killed) c->proc->p.p_flag |= SKILLED;
    if (c->interrupted.exchange(1) == 0) c->proc->interruptedCalls++;
    mutex_exit(&pidlock);
  } else {
    c->interrupted.exchange(1);
  }
  std::lock_guard<std::mutex> g(c->sleepLock);
  if (c->sleepWord) {
    __atomic_fetch_add(c->sleepWord, 1, __ATOMIC_SEQ_CST);
    futexWakeAll(c->sleepWord);
  }
}

// An interrupted call that ends takes its pending signal along (it is delivered on return).
void callEnded(Ctx *c) {
  if (!c->proc || !c->interrupted.load()) return;
  mutex_enter(&pidlock);
  if (--c->proc->interruptedCalls == 0) {
    c->proc->p.p_sig.__sigbits[0] = 0;
    c->proc->p.p_sig.__sigbits[1] = 0;
  }
  mutex_exit(&pidlock);
}

std::shared_ptr<Proc> procFor(pid_t pid) {
  mutex_enter(&pidlock);
  std::shared_ptr<Proc> p = g_procs[pid].lock();
  if (p) {
    mutex_exit(&pidlock);
    return p;
  }
  mutex_exit(&pidlock);
  int pfd = int(syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) return nullptr;
  p = std::make_shared<Proc>();
  p->pidfd = pfd;
  p->p.p_pid = pid;
  std::string comm = readSmall("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  snprintf(p->p.p_user.u_comm, sizeof p->p.p_user.u_comm, "%s", comm.c_str());
  mutex_enter(&pidlock);
  std::shared_ptr<Proc> other = g_procs[pid].lock();
  if (other) {
    mutex_exit(&pidlock);
    return other;
  }
  // Records of ended processes go as new ones come.
  for (auto it = g_procs.begin(); it != g_procs.end();) it = it->second.expired() ? g_procs.erase(it) : ++it;
  g_procs[pid] = p;
  mutex_exit(&pidlock);
  return p;
}

cred_t *credOf(pid_t pid, uid_t uid, gid_t gid) {
  cred_t *cr = crget();
  cr->cr_uid = cr->cr_ruid = cr->cr_suid = uid;
  cr->cr_gid = cr->cr_rgid = cr->cr_sgid = gid;
  std::string st = readSmall("/proc/" + std::to_string(pid) + "/status");
  auto field = [&](const char *key) -> std::string {
    size_t at = st.find(std::string("\n") + key);
    if (at == std::string::npos) return {};
    at += strlen(key) + 1;
    size_t end = st.find('\n', at);
    return st.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  unsigned a, b, c;
  if (sscanf(field("Uid:").c_str(), "%u %u %u", &a, &b, &c) == 3 && b == uid) {
    cr->cr_ruid = a, cr->cr_uid = b, cr->cr_suid = c;
  }
  if (sscanf(field("Gid:").c_str(), "%u %u %u", &a, &b, &c) == 3 && b == gid) {
    cr->cr_rgid = a, cr->cr_gid = b, cr->cr_sgid = c;
  }
  std::string groups = field("Groups:");
  const char *s = groups.c_str();
  int used = 0;
  while (cr->cr_ngroups < SOLHOST_NGROUPS && sscanf(s, "%u%n", &a, &used) == 1) {
    cr->cr_groups[cr->cr_ngroups++] = a;
    s += used;
  }
  return cr;
}

}  // namespace khost

using khost::Ctx;

extern "C" {

kmutex_t pidlock;
static cred_t g_kcred = {1, 0, 0, 0, 0, 0, 0, 0, {}};
cred_t *kcred = &g_kcred;

proc_t *solhost_curproc(void) {
  Ctx *c = khost::current();
  return c && c->proc ? &c->proc->p : khost::proc0();
}

proc_t *prfind(pid_t pid) {
  auto it = khost::g_procs.find(pid);
  if (it == khost::g_procs.end()) return nullptr;
  std::shared_ptr<khost::Proc> p = it->second.lock();
  // The record outlives the caller's use: it stays while the process has calls or threads.
  return p ? &p->p : nullptr;
}

pid_t ddi_get_pid(void) {
  proc_t *p = solhost_curproc();
  return p ? p->p_pid : 0;
}

cred_t *solhost_curcred(void) {
  Ctx *c = khost::current();
  return c && c->cred ? c->cred : kcred;
}

cred_t *crget(void) {
  cred_t *cr = static_cast<cred_t *>(kmem_zalloc(sizeof(cred_t), KM_SLEEP));
  cr->cr_ref = 1;
  return cr;
}
cred_t *crdup(cred_t *cr) {
  cred_t *n = static_cast<cred_t *>(kmem_alloc(sizeof(cred_t), KM_SLEEP));
  *n = *cr;
  n->cr_ref = 1;
  return n;
}
void crhold(cred_t *cr) {
  if (cr != kcred) __atomic_fetch_add(&cr->cr_ref, 1, __ATOMIC_SEQ_CST);
}
void crfree(cred_t *cr) {
  if (cr == kcred || !cr) return;
  if (__atomic_sub_fetch(&cr->cr_ref, 1, __ATOMIC_SEQ_CST) == 0) kmem_free(cr, sizeof(cred_t));
}
uid_t crgetuid(const cred_t *cr) { return cr->cr_uid; }
uid_t crgetruid(const cred_t *cr) { return cr->cr_ruid; }
gid_t crgetgid(const cred_t *cr) { return cr->cr_gid; }
gid_t crgetrgid(const cred_t *cr) { return cr->cr_rgid; }
int crgetngroups(const cred_t *cr) { return int(cr->cr_ngroups); }
const gid_t *crgetgroups(const cred_t *cr) { return cr->cr_groups; }

// ----- the caller's memory ----------------------------------------------------------------
// The caller's memory is gone before the host has seen its reply channel close (it was killed
// while the call ran): the call learns it now, as the kernel's own process would be exiting.
static void callerGone(Ctx *c) {
  if (c->isCall) khost::interrupt(c, true);
}

int copyin(const void *uaddr, void *kaddr, size_t len) {
  if (len == 0) return 0;
  Ctx *c = khost::current();
  if (!c || !c->proc) return -1;
  struct iovec local = {kaddr, len};
  struct iovec remote = {const_cast<void *>(uaddr), len};
  ssize_t n = process_vm_readv(c->proc->p.p_pid, &local, 1, &remote, 1, 0);
  if (n < 0 && errno == ESRCH) callerGone(c);
  return n == ssize_t(len) ? 0 : -1;
}

int copyout(const void *kaddr, void *uaddr, size_t len) {
  if (len == 0) return 0;
  Ctx *c = khost::current();
  if (!c || !c->proc) return -1;
  struct iovec local = {const_cast<void *>(kaddr), len};
  struct iovec remote = {uaddr, len};
  ssize_t n = process_vm_writev(c->proc->p.p_pid, &local, 1, &remote, 1, 0);
  if (n < 0 && errno == ESRCH) callerGone(c);
  return n == ssize_t(len) ? 0 : -1;
}

int ddi_copyin(const void *from, void *to, size_t len, int mode) {
  if (mode & FKIOCTL) return khost::kcopy(to, from, len);
  return copyin(from, to, len);
}

int ddi_copyout(const void *from, void *to, size_t len, int mode) {
  if (mode & FKIOCTL) return khost::kcopy(to, from, len);
  return copyout(from, to, len);
}

void uioskip(uio_t *uio, size_t n) {
  while (n > 0 && uio->uio_resid > 0 && uio->uio_iovcnt > 0) {
    iovec_t *iov = uio->uio_iov;
    size_t cnt = std::min({iov->iov_len, n, size_t(uio->uio_resid)});
    if (cnt == 0) {
      uio->uio_iov++;
      uio->uio_iovcnt--;
      continue;
    }
    iov->iov_base = static_cast<char *>(iov->iov_base) + cnt;
    iov->iov_len -= cnt;
    uio->uio_resid -= ssize_t(cnt);
    uio->uio_loffset += offset_t(cnt);
    n -= cnt;
  }
}

int uiomove(void *p, size_t n, uio_rw_t rw, uio_t *uio) {
  char *k = static_cast<char *>(p);
  while (n > 0 && uio->uio_resid > 0) {
    if (uio->uio_iovcnt <= 0) return EFAULT;
    iovec_t *iov = uio->uio_iov;
    size_t cnt = iov->iov_len < n ? iov->iov_len : n;
    if (cnt > size_t(uio->uio_resid)) cnt = size_t(uio->uio_resid);
    if (cnt == 0) {
      uio->uio_iov++;
      uio->uio_iovcnt--;
      continue;
    }
    if (uio->uio_segflg == UIO_SYSSPACE) {
      int r = rw == UIO_READ ? khost::kcopy(iov->iov_base, k, cnt) : khost::kcopy(k, iov->iov_base, cnt);
      if (r != 0) return EFAULT;
    } else {
      int r = rw == UIO_READ ? copyout(k, iov->iov_base, cnt) : copyin(iov->iov_base, k, cnt);
      if (r != 0) return EFAULT;
    }
    iov->iov_base = static_cast<char *>(iov->iov_base) + cnt;
    iov->iov_len -= cnt;
    uio->uio_resid -= ssize_t(cnt);
    uio->uio_loffset += offset_t(cnt);
    k += cnt;
    n -= cnt;
  }
  return 0;
}

}  // extern "C"
