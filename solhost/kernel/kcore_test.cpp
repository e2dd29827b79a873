// The kernel host's primitives inside one process: locks, interruptible sleeps, kernel memory,
// uio moves and the file-system type switch.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

#include "solhost/kernel/khost.h"

namespace {

// Runs fn in a thread that works as a device call, so the caller's signal can reach its sleeps.
struct CallThread {
  khost::Ctx ctx;
  std::thread t;
  std::atomic<bool> done{false};
  int result = -100;

  template <class F>
  explicit CallThread(F fn) {
    ctx.isCall = true;
    t = std::thread([this, fn] {
      khost::setCurrent(&ctx);
      result = fn();
      khost::setCurrent(nullptr);
      done = true;
    });
  }
  ~CallThread() {
    if (t.joinable()) t.join();
  }
  // Bounded wait for the thread to finish.
  bool finishes() {
    for (int i = 0; i < 2000 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done;
  }
};

TEST(KernelSync, MutexExcludes) {
  static kmutex_t m;
  static long counter;
  counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([] {
      for (int k = 0; k < 20000; k++) {
        mutex_enter(&m);
        EXPECT_TRUE(mutex_owned(&m)) << "owner lost";
        counter++;
        mutex_exit(&m);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(counter, 8 * 20000);
  EXPECT_FALSE(mutex_owned(&m));
  EXPECT_TRUE(mutex_tryenter(&m));
  std::thread([] { EXPECT_FALSE(mutex_tryenter(&m)); EXPECT_FALSE(mutex_owned(&m)); }).join();
  mutex_exit(&m);
}

TEST(KernelSync, SemaphoreCountsAndHeld) {
  ksema_t s = {};
  sema_init(&s, 1, nullptr, SEMA_DRIVER, nullptr);
  EXPECT_FALSE(sema_held(&s));
  sema_p(&s);
  EXPECT_TRUE(sema_held(&s));
  EXPECT_EQ(sema_tryp(&s), 0);
  // A sleeper is woken by the post of another thread.
  std::thread t([&] { sema_p(&s); });
  sema_v(&s);
  t.join();
  EXPECT_TRUE(sema_held(&s));
  sema_v(&s);
  EXPECT_EQ(sema_p_sig(&s), 0);
}

// sema_v wakes only when a sleeper has said so: no post may fall between a sleeper's last look
// at the count and its sleep. Two threads hand a turn back and forth (each post meets a sleeper
// or one about to sleep), and four share a semaphore as a lock.
TEST(KernelSync, SemaphorePostsReachEverySleeper) {
  constexpr int kRounds = 5000;
  ksema_t ping = {}, pong = {};
  CallThread a([&] {
    for (int i = 0; i < kRounds; i++) sema_p(&ping), sema_v(&pong);
    return 0;
  });
  CallThread b([&] {
    for (int i = 0; i < kRounds; i++) sema_v(&ping), sema_p(&pong);
    return 0;
  });
  bool handed = a.finishes() && b.finishes();
  if (!handed)
    for (int i = 0; i < kRounds; i++) sema_v(&ping), sema_v(&pong);   // let them end
  EXPECT_TRUE(handed) << "a post was lost";

  ksema_t lock = {};
  sema_init(&lock, 1, nullptr, SEMA_DRIVER, nullptr);
  long counter = 0;
  std::vector<std::unique_ptr<CallThread>> ts;
  for (int t = 0; t < 4; t++)
    ts.push_back(std::make_unique<CallThread>([&] {
      for (int i = 0; i < kRounds; i++) {
        sema_p(&lock);
        counter++;
        sema_v(&lock);
      }
      return 0;
    }));
  bool ended = true;
  for (auto &t : ts) ended = t->finishes() && ended;
  if (!ended)
    for (int i = 0; i < 4 * kRounds; i++) sema_v(&lock);
  ASSERT_TRUE(ended) << "a post was lost";
  EXPECT_EQ(counter, 4L * kRounds);
  EXPECT_EQ(lock.s_count, 1);
}

// The interrupt may come at any moment of the sleeper's way into its sleep: it must never be
// lost (the sleeper would then sleep for good), and an interrupted sleeper takes nothing.
TEST(KernelSync, InterruptReachesEverySleepAtAnyMoment) {
  for (int i = 0; i < 300; i++) {
    ksema_t s = {};
    CallThread c([&] { return sema_p_sig(&s); });
    if (i % 3) std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
    khost::interrupt(&c.ctx, false);
    ASSERT_TRUE(c.finishes()) << "interrupt lost at round " << i;
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(s.s_count, 0);
  }
  for (int i = 0; i < 100; i++) {
    kmutex_t m = {};
    kcondvar_t cv = {};
    bool ownedAfter = false;
    CallThread c([&] {
      mutex_enter(&m);
      int r = cv_wait_sig(&cv, &m);
      ownedAfter = mutex_owned(&m);
      mutex_exit(&m);
      return r;
    });
    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(i % 40));
    khost::interrupt(&c.ctx, false);
    ASSERT_TRUE(c.finishes()) << "interrupt lost at round " << i;
    EXPECT_EQ(c.result, 0);
    EXPECT_TRUE(ownedAfter);
  }
}

TEST(KernelSync, InterruptedCallStaysInterruptedButUninterruptibleSleepsIgnoreIt) {
  ksema_t s = {};
  CallThread c([&] {
    int first = sema_p_sig(&s);
    int second = sema_p_sig(&s);    // the signal is still pending within the call
    sema_p(&s);                     // sleeps until the post below
    return first * 10 + second;
  });
  khost::interrupt(&c.ctx, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(c.done);
  sema_v(&s);
  ASSERT_TRUE(c.finishes());
  EXPECT_EQ(c.result, 11);
}

TEST(KernelSync, TimedWaitEndsAtItsTick) {
  kmutex_t m = {};
  kcondvar_t cv = {};
  mutex_enter(&m);
  clock_t start = ddi_get_lbolt();
  EXPECT_EQ(cv_timedwait(&cv, &m, start + 3), -1);
  EXPECT_GE(ddi_get_lbolt(), start + 3);
  EXPECT_TRUE(mutex_owned(&m));
  EXPECT_EQ(cv_timedwait(&cv, &m, start - 1), -1);   // already past: at once
  mutex_exit(&m);
}

TEST(KernelTime, LboltOffsetShiftsTheClock) {
  int64_t a = ddi_get_lbolt64();
  khost::g_lboltOffset = int64_t(1) << 32;
  int64_t b = ddi_get_lbolt64();
  khost::g_lboltOffset = 0;
  EXPECT_GE(b - a, int64_t(1) << 32);
  EXPECT_LT(b - a, (int64_t(1) << 32) + 100 * HZ);
  EXPECT_EQ(drv_usectohz(1000000), HZ);
  EXPECT_EQ(drv_usectohz(1), 1);
  EXPECT_EQ(drv_hztousec(3), 30000);
}

TEST(KernelMemory, FreeWithTheWrongSizeIsCaught) {
  void *p = kmem_zalloc(100, KM_SLEEP);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<char *>(p)[99], 0);
  EXPECT_DEATH(kmem_free(p, 99), "kmem_free: block .* of 100 bytes freed as 99 bytes");
  kmem_free(p, 100);
  khost::g_kmemFail = 1;
  EXPECT_EQ(kmem_alloc(8, KM_NOSLEEP), nullptr);
  void *q = kmem_alloc(8, KM_NOSLEEP);
  EXPECT_NE(q, nullptr);
  kmem_free(q, 8);
}

TEST(KernelUio, MovesAcrossIovecsAndStopsAtResid) {
  char a[4] = {}, b[3] = {}, c[8] = {};
  iovec_t iov[3] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
  uio_t uio = {};
  uio.uio_iov = iov;
  uio.uio_iovcnt = 3;
  uio.uio_loffset = 100;
  uio.uio_segflg = UIO_SYSSPACE;
  uio.uio_resid = 9;   // less than the iovecs hold
  char src[] = "0123456789AB";
  EXPECT_EQ(uiomove(src, 12, UIO_READ, &uio), 0);
  EXPECT_EQ(std::string(a, 4), "0123");
  EXPECT_EQ(std::string(b, 3), "456");
  EXPECT_EQ(std::string(c, 2), "78");
  EXPECT_EQ(c[2], 0);
  EXPECT_EQ(uio.uio_resid, 0);
  EXPECT_EQ(uio.uio_loffset, 109);
  // User space without a calling process: a fault, nothing moved.
  char d[4] = {};
  iovec_t uiov = {d, sizeof d};
  uio_t u2 = {};
  u2.uio_iov = &uiov;
  u2.uio_iovcnt = 1;
  u2.uio_segflg = UIO_USERSPACE;
  u2.uio_resid = 4;
  EXPECT_EQ(uiomove(src, 4, UIO_READ, &u2), EFAULT);
  EXPECT_EQ(u2.uio_resid, 4);
}

TEST(KernelFsTypes, NumbersAndCapacity) {
  static std::vector<solhost_fstype> types;
  static std::vector<std::string> names;
  types.reserve(64);
  names.reserve(64);
  auto add = [](const std::string &name) {
    names.push_back(name);
    types.push_back({names.back().c_str(), nullptr, nullptr});
    return solhost_fstype_register(&types.back());
  };
  // The host's own types hold their numbers from the start.
  EXPECT_EQ(solhost_fstype_number("local"), 1);
  EXPECT_EQ(solhost_fstype_number("root"), 2);
  EXPECT_EQ(solhost_fstype_number("specfs"), 3);
  EXPECT_EQ(add("root"), -1) << "a name twice";
  if (solhost_fstype_number("nfs") < 0) {
    EXPECT_EQ(add("nfs"), 7);
  }
  EXPECT_EQ(solhost_fstype_number("nfs"), 7);
  std::vector<int> got;
  for (int i = 0; i < 40; i++) {
    int n = add("t" + std::to_string(i));
    if (n < 0) break;
    EXPECT_TRUE(n != 1 && n != 2 && n != 3 && n != 7);
    got.push_back(n);
  }
  EXPECT_GE(got.size(), 21u) << "room for at least 21 types";
  EXPECT_LT(got.size(), 40u) << "the switch has an end";
  EXPECT_EQ(solhost_fstype_number("t3"), got[3]);
  EXPECT_EQ(solhost_fstype_number("nothing"), -1);
}

}  // namespace

namespace {

// A file-system type that claims one chosen file and counts what the switch asks of it.
struct Claims {
  ino_t ino = 0;
  int claims = 0;
  int inactive = 0;
  int refuse = 0;       // answer -refuse to the claim when not 0
  void *lastData = nullptr;
  vfs_t vfs = {};
} g_claims;

int claimOne(int, const struct stat *st, vfs_t **vfsp, void **data) {
  if (st->st_ino != g_claims.ino) return 0;
  g_claims.claims++;
  if (g_claims.refuse) return -g_claims.refuse;
  *vfsp = &g_claims.vfs;
  *data = new int(7);
  return 1;
}

void inactiveOne(vnode_t *vp) {
  g_claims.inactive++;
  g_claims.lastData = vp->v_data;
  delete static_cast<int *>(vp->v_data);
}

const solhost_fstype kClaimType = {"claimtest", claimOne, inactiveOne};
// Registered before any test runs (another test fills the switch).
const int g_claimType = solhost_fstype_register(&kClaimType);

// getf, releasef and closef as the device calls of one process use them.
TEST(KernelFiles, ClaimedFilesShareOneVnodeUntilTheLastHoldGoes) {
  ASSERT_GT(g_claimType, 0);
  g_claims.vfs.vfs_fstype = g_claimType;
  char path[] = "/tmp/kcore-claim-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  struct stat st;
  fstat(fd, &st);
  g_claims.ino = st.st_ino;
  std::shared_ptr<khost::Proc> me = khost::procFor(getpid());
  ASSERT_TRUE(me);

  auto inCall = [&](auto fn) {
    khost::Ctx c;
    c.proc = me;
    c.isCall = true;
    khost::setCurrent(&c);
    fn();
    khost::setCurrent(nullptr);   // the Ctx ends here: files the call left are dropped
  };
  file_t *kept = nullptr;
  inCall([&] {
    file_t *fp = getf(fd);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(getf(fd), fp) << "one call, one file per descriptor";
    EXPECT_EQ(fp->f_vnode->v_vfsp, &g_claims.vfs);
    EXPECT_EQ(*static_cast<int *>(fp->f_vnode->v_data), 7);
    EXPECT_EQ(fp->f_vnode->v_type, VREG);
    mutex_enter(&fp->f_tlock);
    fp->f_count++;
    mutex_exit(&fp->f_tlock);
    releasef(fd);
    kept = fp;
  });
  vnode_t *vp = kept->f_vnode;
  inCall([&] {
    file_t *fp = getf(fd);   // left to the end of the call on purpose
    ASSERT_NE(fp, nullptr);
    EXPECT_NE(fp, kept);
    EXPECT_EQ(fp->f_vnode, vp) << "the same file is the same vnode";
  });
  EXPECT_EQ(g_claims.claims, 1);
  EXPECT_EQ(g_claims.inactive, 0);
  closef(kept);
  EXPECT_EQ(g_claims.inactive, 1) << "the last hold frees v_data through the type";
  // A claim that fails fails getf; a descriptor the process does not have gives NULL.
  g_claims.refuse = EIO;
  inCall([&] {
    EXPECT_EQ(getf(fd), nullptr);
    EXPECT_EQ(getf(100000), nullptr);
  });
  EXPECT_EQ(g_claims.claims, 2);
  close(fd);
  unlink(path);
}

}  // namespace
