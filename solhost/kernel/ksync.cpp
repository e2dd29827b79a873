// Kernel locks, threads and time. The locks are futex words so that they live in zero-filled
// module memory without an init call and fit the storage driver records reserve for them.
// An interruptible sleep registers its futex word with the thread's context; the caller's
// signal (khost::interrupt) bumps that word and wakes it.
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "solhost/kernel/khost.h"

namespace {

// Builds mutexes, condition variables, semaphores, tick time and detached threads on Linux
// futexes. The blocking waits share one pattern: read a word, check the condition, then sleep only
// if the word still has the value read, so a wake that falls between the check and the sleep is
// not lost. The interruptible waits put khost::sleepBegin before the sleep and khost::sleepEnd
// after it. Each new thread carries a khost::Ctx that thread_create fills from its caller and
// ThreadEnd deletes.
long futexWait(uint32_t *word, uint32_t val, const struct timespec *rel) {
  return syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, val, rel, nullptr, 0);
}
void futexWakeAll(uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }
void futexWakeOne(uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

uint32_t ld(const uint32_t *w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }
uint32_t tid() {
  thread_local uint32_t t = static_cast<uint32_t>(gettid());
  return t;
}

int64_t nowNs(clockid_t clk) {
  struct timespec ts;
  clock_gettime(clk, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct timespec ticksToTs(clock_t ticks) {
  int64_t ns = int64_t(ticks) * (1000000000 / HZ);
  return {time_t(ns / 1000000000), long(ns % 1000000000)};
}

}  // namespace

namespace khost {
std::atomic<int64_t> g_lboltOffset{0};
}

extern "C" {

int hz = HZ;

// ----- mutex ------------------------------------------------------------------------------
void mutex_init(kmutex_t *mp, const char *, kmutex_type_t, void *) { mp->m_state = 0, mp->m_owner = 0; }
void mutex_destroy(kmutex_t *) {}

void mutex_enter(kmutex_t *mp) {
  // A thread that enters what it holds would wait for itself for ever: the kernel panics.
  if (ld(&mp->m_state) != 0 && __atomic_load_n(&mp->m_owner, __ATOMIC_RELAXED) == tid())
    cmn_err(CE_PANIC, "recursive mutex_enter: mutex %p", static_cast<void *>(mp));
  // m_state is 0 when free, 1 when held and 2 when held with possible sleepers. An uncontended
  // enter goes from 0 to 1 without a system call. Otherwise the exchange writes 2, and a result of
  // 0 means the lock was free and is now this thread's. It then stays at 2 although perhaps nobody
  // sleeps, which costs a needless wake but loses none.
  uint32_t c = 0;
  if (!__atomic_compare_exchange_n(&mp->m_state, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    if (c != 2) c = __atomic_exchange_n(&mp->m_state, 2, __ATOMIC_ACQUIRE);
    while (c != 0) {
      futexWait(&mp->m_state, 2, nullptr);
      c = __atomic_exchange_n(&mp->m_state, 2, __ATOMIC_ACQUIRE);
    }
  }
  __atomic_store_n(&mp->m_owner, tid(), __ATOMIC_RELAXED);
}

int mutex_tryenter(kmutex_t *mp) {
  uint32_t c = 0;
  if (!__atomic_compare_exchange_n(&mp->m_state, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return 0;
  __atomic_store_n(&mp->m_owner, tid(), __ATOMIC_RELAXED);
  return 1;
}

void mutex_exit(kmutex_t *mp) {
  if (ld(&mp->m_state) == 0 || __atomic_load_n(&mp->m_owner, __ATOMIC_RELAXED) != tid())
    cmn_err(CE_PANIC, "mutex_exit: mutex %p not owned by thread %u", static_cast<void *>(mp), tid());
  // The owner goes first: once m_state is released another thread may have stored its own id here,
  // and clearing it then would make that thread's mutex_exit panic.
  __atomic_store_n(&mp->m_owner, 0, __ATOMIC_RELAXED);
  // From 1 the subtraction frees the lock and nothing more is needed. From 2 it leaves 1, so the
  // word is set to 0 and one sleeper is woken, which writes 2 again on behalf of the others.
  if (__atomic_fetch_sub(&mp->m_state, 1, __ATOMIC_RELEASE) != 1) {
    __atomic_store_n(&mp->m_state, 0, __ATOMIC_RELEASE);
    futexWakeOne(&mp->m_state);
  }
}

int mutex_owned(const kmutex_t *mp) {
  return ld(&mp->m_state) != 0 && __atomic_load_n(&mp->m_owner, __ATOMIC_RELAXED) == tid();
}

// ----- condition variables ----------------------------------------------------------------
void cv_init(kcondvar_t *cvp, const char *, kcv_type_t, void *) { cvp->cv_seq = 0, cvp->cv_waiters = 0; }
void cv_destroy(kcondvar_t *) {}
void cv_signal(kcondvar_t *cvp) {
  __atomic_fetch_add(&cvp->cv_seq, 1, __ATOMIC_SEQ_CST);
  futexWakeOne(&cvp->cv_seq);
}
void cv_broadcast(kcondvar_t *cvp) {
  __atomic_fetch_add(&cvp->cv_seq, 1, __ATOMIC_SEQ_CST);
  futexWakeAll(&cvp->cv_seq);
}

void cv_wait(kcondvar_t *cvp, kmutex_t *mp) {
  // Read while the mutex is still held: a signal sent after mutex_exit changes cv_seq, and the
  // wait then returns at once. It may also return without a signal, so callers must test their
  // condition again.
  uint32_t s = ld(&cvp->cv_seq);
  mutex_exit(mp);
  futexWait(&cvp->cv_seq, s, nullptr);
  mutex_enter(mp);
}

// 1 woken, 0 interrupted, -1 timed out. abstime < 0: no time limit.
static clock_t cvSleep(kcondvar_t *cvp, kmutex_t *mp, clock_t abstime, bool sig) {
  uint32_t s = ld(&cvp->cv_seq);
  // An interruption already pending ends the call before the mutex is let go, so the caller holds
  // it on return as on the other paths.
  if (sig && khost::sleepBegin(&cvp->cv_seq)) {
    khost::sleepEnd();
    return 0;
  }
  mutex_exit(mp);
  clock_t res = 1;
  if (abstime >= 0) {
    clock_t left = abstime - ddi_get_lbolt();
    if (left <= 0) {
      res = -1;
    } else {
      struct timespec ts = ticksToTs(left);
      futexWait(&cvp->cv_seq, s, &ts);
      // A wake that comes at or after the deadline counts as a timeout; an interruption below
      // overrides both results.
      if (ddi_get_lbolt() >= abstime) res = -1;
    }
  } else {
    futexWait(&cvp->cv_seq, s, nullptr);
  }
  if (sig) {
    if (khost::interrupted()) res = 0;
    khost::sleepEnd();
  }
  mutex_enter(mp);
  return res;
}

int cv_wait_sig(kcondvar_t *cvp, kmutex_t *mp) { return int(cvSleep(cvp, mp, -1, true)); }
clock_t cv_timedwait(kcondvar_t *cvp, kmutex_t *mp, clock_t abstime) {
  return cvSleep(cvp, mp, abstime < 0 ? 0 : abstime, false);
}
clock_t cv_timedwait_sig(kcondvar_t *cvp, kmutex_t *mp, clock_t abstime) {
  return cvSleep(cvp, mp, abstime < 0 ? 0 : abstime, true);
}

// ----- semaphores -------------------------------------------------------------------------
void sema_init(ksema_t *sp, uint_t count, const char *, ksema_type_t, void *) {
  sp->s_count = int32_t(count);
  sp->s_seq = 0;
}
void sema_destroy(ksema_t *) {}

int sema_tryp(ksema_t *sp) {
  int32_t c = __atomic_load_n(&sp->s_count, __ATOMIC_SEQ_CST);
  while (c > 0) {
    if (__atomic_compare_exchange_n(&sp->s_count, &c, c - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return 1;
  }
  return 0;
}

// The top bit of s_seq says that a thread may sleep on the word: sema_v wakes only then, so a
// semaphore used as a lock costs no system call while nobody waits. A sleeper sets it before its
// last look at the count; sema_v raises the count before it takes the bit away.
constexpr uint32_t k_semaWaiters = 0x80000000u;

static int semaSleep(ksema_t *sp, bool sig) {
  for (;;) {
    if (sema_tryp(sp)) return 0;
    // The futex compares against this value, bit included. A sema_v that changes the word after
    // this line keeps the thread from sleeping, and one that raised the count before it is seen by
    // the second sema_tryp.
    uint32_t s = __atomic_or_fetch(&sp->s_seq, k_semaWaiters, __ATOMIC_SEQ_CST);
    if (sema_tryp(sp)) return 0;
    if (sig) {
      if (khost::sleepBegin(&sp->s_seq)) {
        khost::sleepEnd();
        return 1;
      }
      if (__atomic_load_n(&sp->s_count, __ATOMIC_SEQ_CST) <= 0) futexWait(&sp->s_seq, s, nullptr);
      bool intr = khost::interrupted();
      khost::sleepEnd();
      if (intr) {
        if (sema_tryp(sp)) return 0;
        return 1;
      }
    } else if (__atomic_load_n(&sp->s_count, __ATOMIC_SEQ_CST) <= 0) {
      futexWait(&sp->s_seq, s, nullptr);
    }
  }
}

void sema_p(ksema_t *sp) { semaSleep(sp, false); }
int sema_p_sig(ksema_t *sp) { return semaSleep(sp, true); }

void sema_v(ksema_t *sp) {
  __atomic_fetch_add(&sp->s_count, 1, __ATOMIC_SEQ_CST);
  uint32_t old = ld(&sp->s_seq), next;
  do {
    // 0x80000005 becomes 6 and 0x7fffffff wraps to 0, so counting never sets the waiter bit by
    // itself.
    next = ((old & ~k_semaWaiters) + 1) & ~k_semaWaiters;
  } while (!__atomic_compare_exchange_n(&sp->s_seq, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  // All sleepers wake because the bit that stood for them is gone; those that find no count left
  // set it again in semaSleep.
  if (old & k_semaWaiters) futexWakeAll(&sp->s_seq);
}

int sema_held(ksema_t *sp) { return __atomic_load_n(&sp->s_count, __ATOMIC_SEQ_CST) <= 0; }

// ----- time -------------------------------------------------------------------------------
clock_t ddi_get_lbolt(void) { return clock_t(ddi_get_lbolt64()); }
int64_t ddi_get_lbolt64(void) {
  return nowNs(CLOCK_BOOTTIME) / (1000000000 / HZ) + khost::g_lboltOffset.load();
}
hrtime_t gethrtime(void) { return nowNs(CLOCK_MONOTONIC); }
// Rounds up so that a wait is not shorter than asked: at 100 ticks a second, 10000 microseconds
// give 1 tick and 10001 give 2.
clock_t drv_usectohz(clock_t usec) { return usec <= 0 ? 0 : (usec + (1000000 / HZ) - 1) / (1000000 / HZ); }
clock_t drv_hztousec(clock_t ticks) { return ticks * (1000000 / HZ); }

void delay(clock_t ticks) {
  if (ticks <= 0) return;
  struct timespec ts = ticksToTs(ticks);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // extern "C"

// ----- threads ----------------------------------------------------------------------------
namespace {

struct ThreadStart {
  void (*fn)(void *);
  void *arg;
  khost::Ctx *ctx;
};

// Ends the thread's context, also when the thread leaves through thread_exit.
struct ThreadEnd {
  khost::Ctx *ctx;
  ~ThreadEnd() {
    // The module is read before the context is deleted, and its thread count falls last, when
    // nothing here uses the context any more.
    khost::Module *m = ctx->mod;
    khost::setCurrent(nullptr);
    delete ctx;
    if (m) m->threads.fetch_sub(1);
  }
};

void *threadMain(void *p) {
  // Copied and freed before fn runs, since fn may leave through thread_exit and not return here.
  ThreadStart st = *static_cast<ThreadStart *>(p);
  delete static_cast<ThreadStart *>(p);
  khost::setCurrent(st.ctx);
  ThreadEnd end{st.ctx};
  st.fn(st.arg);
  return nullptr;
}

}  // namespace

extern "C" kthread_t *thread_create(caddr_t, size_t stksize, void (*fn)(void *), void *arg, size_t, proc_t *pp,
                                    int, pri_t) {
  if (!fn || khost::takeFailure(khost::g_threadFail)) return nullptr;
  khost::Ctx *me = khost::current();
  auto *c = new khost::Ctx;
  if (me) {
    c->mod = me->mod;
    if (me->proc && (pp == nullptr || pp == &me->proc->p)) c->proc = me->proc;
    if (me->cred) {
      crhold(me->cred);
      c->cred = me->cred;
    }
  }
  if (!c->mod) c->mod = khost::t_loading;
  if (!c->proc && pp && pp->p_pid != 0) c->proc = khost::procFor(pp->p_pid);
  // Counted before the thread exists; ThreadEnd takes it back, or the failure path below if
  // pthread_create fails.
  if (c->mod) c->mod->threads.fetch_add(1);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stksize >= 65536) pthread_attr_setstacksize(&attr, stksize);
  pthread_t t;
  auto *st = new ThreadStart{fn, arg, c};
  int rc = pthread_create(&t, &attr, threadMain, st);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete st;
    if (c->mod) c->mod->threads.fetch_sub(1);
    delete c;
    return nullptr;
  }
  // The handle is the context itself, which the new thread deletes when it ends.
  return reinterpret_cast<kthread_t *>(c);
}

extern "C" void thread_exit(void) { pthread_exit(nullptr); }
