// Kernel-side facts drivers rely on, inside one process: mutex misuse panics, copies of kernel
// addresses fail instead of crashing, the host's own threads work for process 0, vnode calls
// into a module's code keep it from being removed, and nodes are bound without touching the
// process's umask.
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <thread>

#include "solhost/kernel/khost.h"

namespace {

// The threadsafe style re-runs the test binary in a child, so the panic ends that child and not
// the test run. The mutex is static, so it starts zeroed and is used without any mutex_init.
TEST(KernelSyncDeathTest, EnteringAHeldMutexTwicePanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        static kmutex_t m;
        mutex_enter(&m);
        mutex_enter(&m);
      },
      "panic: recursive mutex_enter");
}

TEST(KernelSyncDeathTest, ExitingAMutexNotHeldPanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        static kmutex_t m;
        mutex_exit(&m);
      },
      "panic: mutex_exit.*not owned");
  // Here the mutex is held, but by the thread that entered it, so an exit from another thread must
  // panic just as if nobody held it.
  EXPECT_DEATH(
      {
        static kmutex_t m;
        mutex_enter(&m);
        std::thread([] { mutex_exit(&m); }).join();
      },
      "panic: mutex_exit.*not owned");
}

// A page no one may touch.
struct BadPage {
  // PROT_NONE keeps the address range reserved while every read or write of it faults.
  void *p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ~BadPage() { munmap(p, 4096); }
};

TEST(KernelCopies, KernelAddressCopiesOfABadAddressFailInsteadOfCrashing) {
  BadPage bad;
  ASSERT_NE(bad.p, MAP_FAILED);
  char buf[16] = "kernel";
  EXPECT_EQ(ddi_copyin(bad.p, buf, sizeof buf, FKIOCTL), -1);
  EXPECT_EQ(ddi_copyout(buf, bad.p, sizeof buf, FKIOCTL), -1);
  char dst[16] = {};
  EXPECT_EQ(ddi_copyin(buf, dst, sizeof buf, FKIOCTL), 0) << "good kernel addresses still copy";
  EXPECT_STREQ(dst, "kernel");

  // UIO_READ writes to the iovec and UIO_WRITE reads from it, so the two passes fault on the store
  // and on the load. The uio is rebuilt each time, so one pass cannot affect the next.
  for (uio_rw_t rw : {UIO_READ, UIO_WRITE}) {
    iovec_t iov = {bad.p, 8};
    uio_t u = {};
    u.uio_iov = &iov;
    u.uio_iovcnt = 1;
    u.uio_segflg = UIO_SYSSPACE;
    u.uio_resid = 8;
    EXPECT_EQ(uiomove(buf, 8, rw, &u), EFAULT);
    EXPECT_EQ(u.uio_resid, 8) << "nothing counted as moved";
  }
}

TEST(KernelProcess, HostThreadsWorkForProcessZero) {
  std::thread([] {
    proc_t *p = curproc;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->p_pid, 0);
    EXPECT_EQ(ddi_get_pid(), 0);
    EXPECT_STREQ(PTOU(p)->u_comm, "sched");
    EXPECT_EQ(p->p_cred, kcred);
    char b[4];
    // b is a valid address in the host, so the failure comes from the thread belonging to process
    // 0 and not from a bad pointer.
    EXPECT_EQ(copyin(b, b, sizeof b), -1) << "process 0 has no user memory";
  }).join();
}

// ----- vnode calls into a module's code ---------------------------------------------------
ksema_t g_inRead, g_leaveRead;

// Reports that the call has arrived, then blocks until the test posts g_leaveRead, which holds the
// vnode call open for as long as the test needs.
int blockingRead(vnode_t *, uio_t *, int, cred_t *, caller_context_t *) {
  sema_v(&g_inRead);
  sema_p(&g_leaveRead);
  return 0;
}

TEST(KernelModules, VnodeCallRunningInAModulesCodeKeepsItFromBeingRemoved) {
  vnodeops_t tmpl = {};
  tmpl.vop_read = blockingRead;
  int n = solhost_vfs_define("modcode", &tmpl, nullptr);
  ASSERT_GT(n, 0);
  static vfs_t vfs = {};
  vfs.vfs_fstype = n;
  vfs.vfs_fsid.val[1] = n;
  vnode_t *vp = nullptr;
  ASSERT_EQ(solhost_vn_enter(&vfs, 1, VREG, 0, nullptr, "/modcode", &vp), 1);

  // A module whose code holds blockingRead.
  static struct modlinkage ml = {MODREV_1, {}};
  // Moving the unique_ptr into g_modules hands over ownership but not the address, so m stays
  // usable until the erase at the end.
  auto owned = std::make_unique<khost::Module>();
  khost::Module *m = owned.get();
  m->name = "modcode";
  m->linkage = &ml;
  {
    std::lock_guard<std::mutex> g(khost::g_modLock);
    khost::g_modules.push_back(std::move(owned));
  }
  // One byte is enough: the range covers the function's entry address, which is the value the
  // vnode table holds.
  uintptr_t fn = reinterpret_cast<uintptr_t>(&blockingRead);
  khost::codeRangeAdd(m, fn, fn + 1);

  std::thread reader([vp] {
    char b[8];
    iovec_t iov = {b, sizeof b};
    uio_t u = {};
    u.uio_iov = &iov;
    u.uio_iovcnt = 1;
    u.uio_segflg = UIO_SYSSPACE;
    u.uio_resid = sizeof b;
    VOP_READ(vp, &u, 0, kcred, nullptr);
  });
  // Without this wait the count could be read before the reader has entered the call.
  sema_p(&g_inRead);
  EXPECT_EQ(m->vopCalls.load(), 1);
  EXPECT_EQ(mod_remove(&ml), EBUSY) << "removed while a vnode call runs in its code";
  EXPECT_FALSE(m->removed);
  // Must come before the join, since the reader cannot return until it is posted.
  sema_v(&g_leaveRead);
  reader.join();
  EXPECT_EQ(m->vopCalls.load(), 0);
  EXPECT_EQ(mod_remove(&ml), 0);
  // Its table still leads into the code: unload would keep it mapped.
  EXPECT_TRUE(khost::tablesPointInto(m));
  // The change has to go through the live table; tmpl was only the template passed in when the
  // type was defined.
  vnodeops_t *live = solhost_fstype_ops(n);
  live->vop_read = fs_nosys;
  EXPECT_FALSE(khost::tablesPointInto(m));

  khost::codeRangeRemove(m);
  VN_RELE(vp);
  std::lock_guard<std::mutex> g(khost::g_modLock);
  for (auto it = khost::g_modules.begin(); it != khost::g_modules.end(); ++it)
    if (it->get() == m) {
      khost::g_modules.erase(it);
      break;
    }
}

// ----- binding nodes ----------------------------------------------------------------------
unsigned umaskNow() {
  char buf[4096];
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
  if (fd >= 0) close(fd);
  if (n <= 0) return ~0u;
  buf[n] = 0;
  const char *u = strstr(buf, "Umask:");
  return u ? unsigned(strtoul(u + 6, nullptr, 8)) : ~0u;
}

TEST(KernelNodes, BindingAPrivateNodeLeavesTheProcessUmaskAlone) {
  char dir[] = "/tmp/kfault-bind-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Under 022 a plain bind would leave a socket node at 0755, so a mode of 0600 shows that
  // bindNode set it.
  mode_t old = umask(022);
  std::atomic<bool> stop{false};
  std::atomic<int> changed{0};
  std::thread watcher([&] {
    while (!stop)
      if (umaskNow() != 022) changed++;
  });
  bool modeOk = true;
  for (int i = 0; i < 300; i++) {
    std::string path = std::string(dir) + "/n" + std::to_string(i);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(khost::bindNode(fd, path, 0600), 0) << path;
    struct stat st;
    modeOk &= stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
    close(fd);
    unlink(path.c_str());
  }
  // The watcher must be stopped and joined before the old umask is restored, or it could count
  // that restore as a change.
  stop = true;
  watcher.join();
  umask(old);
  rmdir(dir);
  EXPECT_TRUE(modeOk) << "a node was bound with another mode";
  EXPECT_EQ(changed.load(), 0) << "the process umask changed while nodes were bound";
}

}  // namespace
