// The kernel host with its test module, driven from separate processes through the device
// calls, the control socket and the stand-in commands.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "solhost/kernel/devproto.h"
#include "solhost/kernel/testmod/testmod.h"
#include "solhost/user/dev.h"

namespace {

const std::string kBin = std::string(CORVANE_BUILD_DIR) + "/bin/";
const std::string kModule = std::string(CORVANE_BUILD_DIR) + "/lib/solhost_testmod.so";
const char *kNode = "/devices/pseudo/solhost_testmod@0:ctl";

// Waits for a child and gives its exit status (-1: killed by a signal, -2: still running after 20 s).
int reap(pid_t pid) {
  for (int i = 0; i < 2000; i++) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -2;
}

template <class F>
pid_t child(F f) {
  pid_t pid = fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = f();
    } catch (...) {
    }
    _exit(code);
  }
  return pid;
}

void onSignal(int) {}

class KernelHost : public ::testing::Test {
 protected:
  std::string root;
  pid_t host = -1;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the kernel host reaches callers' memory and descriptors: needs root";
    static int seq = 0;
    root = "/tmp/khost-test-" + std::to_string(getpid()) + "-" + std::to_string(++seq);
    std::filesystem::create_directories(root);
    host = fork();
    if (host == 0) {
      std::string exe = kBin + "solhost-kernel";
      execl(exe.c_str(), exe.c_str(), "-r", root.c_str(), (char *)nullptr);
      _exit(127);
    }
    ASSERT_GT(host, 0);
    std::string out;
    bool up = false;
    for (int i = 0; i < 500 && !up; i++) {
      up = command("ping", &out) == 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up) << "kernel host did not start";
    ASSERT_EQ(command("modload " + kModule, &out), 0) << out;
  }

  void TearDown() override {
    if (host > 0) {
      kill(host, SIGTERM);
      EXPECT_EQ(reap(host), 0) << "the kernel host did not stop cleanly";
    }
    if (!root.empty()) std::filesystem::remove_all(root);
  }

  int command(const std::string &cmd, std::string *out = nullptr) {
    std::vector<char> buf(65536);
    int r = solhost_kernel_command(root.c_str(), cmd.c_str(), buf.data(), buf.size());
    if (out) *out = buf.data();
    return r;
  }

  std::string node() const { return root + kNode; }

  int open() { return dev_open(node().c_str(), O_RDWR); }

  // Calls of the module in flight, from the kernel host's module list.
  int inflight() {
    std::string out;
    command("modinfo", &out);
    size_t at = out.find(" calls ");
    return at == std::string::npos ? -1 : atoi(out.c_str() + at + 7);
  }

  bool waitInflight(int n) {
    for (int i = 0; i < 1000; i++) {
      if (inflight() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The driver's close runs after the last holder closed the node: unload as soon as it has.
  int unloadWhenClosed(std::string *out, const std::string &module = "solhost_testmod") {
    int r = -1;
    for (int i = 0; i < 500; i++) {
      r = command("modunload " + module, out);
      if (r != EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return r;
  }
};

TEST_F(KernelHost, IoctlRecordsMoveThroughTheCallersMemory) {
  int fd = open();
  ASSERT_GE(fd, 0) << strerror(errno);

  TM_Echo e = {};
  e.in = 20;
  strcpy(e.text, "abcde");
  ASSERT_EQ(dev_ioctl(fd, TM_ECHO, intptr_t(&e)), 0) << strerror(errno);
  EXPECT_EQ(e.in, 20);
  EXPECT_EQ(e.out, 41);
  EXPECT_STREQ(e.text, "edcba");

  // A record that carries pointers to other buffers of the caller.
  char src[] = "hello, kernel";
  char dst[sizeof src] = {};
  TM_Ptr p = {uintptr_t(src), uint32_t(sizeof src), 0, uintptr_t(dst)};
  ASSERT_EQ(dev_ioctl(fd, TM_PTR, intptr_t(&p)), 0) << strerror(errno);
  EXPECT_STREQ(dst, "HELLO, KERNEL");
  dev_close(fd);
}

TEST_F(KernelHost, BadAddressesGiveEfault) {
  int fd = open();
  ASSERT_GE(fd, 0);
  char buf[16] = "abc";
  struct Case {
    const char *what;
    int cmd;
    TM_Ptr rec;
    bool recordItselfBad;
  } cases[] = {
      {"record address", TM_ECHO, {}, true},
      {"source buffer", TM_PTR, {8, 4, 0, uintptr_t(buf)}, false},
      {"destination buffer", TM_PTR, {uintptr_t(buf), 4, 0, 16}, false},
      {"unmapped page", TM_PTR, {uintptr_t(buf), 4, 0, uintptr_t(0x7ff0000000ull)}, false},
  };
  for (Case &c : cases) {
    intptr_t arg = c.recordItselfBad ? intptr_t(24) : intptr_t(&c.rec);
    errno = 0;
    EXPECT_EQ(dev_ioctl(fd, c.cmd, arg), -1) << c.what;
    EXPECT_EQ(errno, EFAULT) << c.what;
  }
  EXPECT_STREQ(buf, "abc");
  dev_close(fd);
}

TEST_F(KernelHost, DriverResultsArriveAsErrnoSignedUnchanged) {
  // (errno values Linux and the kernel share, and negative codes, pass as they are.)
  int fd = open();
  ASSERT_GE(fd, 0);
  for (int want : {-391, -6, -1, 5, 22}) {
    errno = 0;
    EXPECT_EQ(dev_ioctl(fd, TM_RESULT, want), -1) << want;
    EXPECT_EQ(errno, want);
  }
  // The kernel's numbers that Linux spells differently arrive as Linux's.
  struct {
    int kernel, linux;
  } differ[] = {{49, EDQUOT}, {93, ENOTEMPTY}, {151, ESTALE}, {78, ENAMETOOLONG}, {90, ELOOP}, {89, ENOSYS}};
  for (auto d : differ) {
    errno = 0;
    EXPECT_EQ(dev_ioctl(fd, TM_RESULT, d.kernel), -1);
    EXPECT_EQ(errno, d.linux) << d.kernel;
  }
  EXPECT_EQ(dev_ioctl(fd, TM_RESULT, 0), 0);
  dev_close(fd);
}

TEST_F(KernelHost, ReadBlocksUntilAnotherProcessWrites) {
  // The reader's descriptor is opened before the fork: its only call is the read.
  int rfd = open();
  ASSERT_GE(rfd, 0);
  pid_t reader = child([&] {
    int fd = rfd;
    char buf[64] = {};
    ssize_t n = dev_read(fd, buf, sizeof buf);
    return n == 5 && memcmp(buf, "hello", 5) == 0 ? 0 : 3;
  });
  ASSERT_TRUE(waitInflight(1)) << "the reader is not asleep in the driver";
  int st = 0;
  EXPECT_EQ(waitpid(reader, &st, WNOHANG), 0) << "the read returned without data";
  int fd = open();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(dev_write(fd, "hello", 5), 5);
  EXPECT_EQ(reap(reader), 0);
  dev_close(fd);
  dev_close(rfd);
}

// An interruptible sleep in the driver ends when the caller gets a signal whose handler was
// installed without SA_RESTART.
TEST_F(KernelHost, SigtermEndsInterruptibleSleeps) {
  struct Case {
    const char *what;
    int (*sleep)(int fd);
  } cases[] = {
      {"device read (cv_wait_sig)", [](int fd) {
         char b[8];
         return int(dev_read(fd, b, sizeof b));
       }},
      {"ioctl (sema_p_sig)", [](int fd) { return dev_ioctl(fd, TM_WAIT, 0); }},
      // The woken sleeper sees the signal pending; the next call of the process does not.
      {"pending signal", [](int fd) {
         TM_Who w = {};
         int r = dev_ioctl(fd, TM_WAITWHO, intptr_t(&w));
         int e = errno;
         TM_Who after = {};
         if (w.sigPending != 1 || dev_ioctl(fd, TM_WHO, intptr_t(&after)) != 0 || after.sigPending != 0) return 0;
         errno = e;
         return r;
       }},
  };
  // Several rounds: the signal comes right after the kernel host has the request, when the caller
  // may not be waiting for the reply yet; it must not be lost there.
  for (int round = 0; round < 10; round++)
  for (const Case &c : cases) {
    int fd = open();   // before the fork: the child's only call is the sleeping one
    ASSERT_GE(fd, 0);
    pid_t p = child([&] {
      struct sigaction sa = {};
      sa.sa_handler = onSignal;
      sa.sa_flags = 0;
      sigaction(SIGTERM, &sa, nullptr);
      int r = c.sleep(fd);
      return r == -1 && errno == EINTR ? 0 : 3;
    });
    ASSERT_TRUE(waitInflight(1)) << c.what;
    kill(p, SIGTERM);
    ASSERT_EQ(reap(p), 0) << c.what << ", round " << round;
    ASSERT_TRUE(waitInflight(0)) << c.what;
    dev_close(fd);
  }
  // The semaphore was not taken by the interrupted waiter: a post is still there for the next.
  int fd = open();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dev_ioctl(fd, TM_POST, 0), 0);
  EXPECT_EQ(dev_ioctl(fd, TM_WAIT, 0), 0);
  dev_close(fd);
}

int g_handlerPipe = -1;
void onUsr1(int) {
  char c = 'h';
  ssize_t n = write(g_handlerPipe, &c, 1);
  (void)n;
}

// A handler installed with SA_RESTART runs while the caller waits, and the sleep goes on.
TEST_F(KernelHost, RestartingHandlerIsWokenAndTheCallRunsAgain) {
  int pp[2];
  ASSERT_EQ(pipe(pp), 0);
  int rfd = open();
  ASSERT_GE(rfd, 0);
  pid_t p = child([&] {
    g_handlerPipe = pp[1];
    struct sigaction sa = {};
    sa.sa_handler = onUsr1;
    sa.sa_flags = SA_RESTART;   // what glibc's signal() installs
    sigaction(SIGUSR1, &sa, nullptr);
    int fd = rfd;
    char b[8];
    return dev_read(fd, b, sizeof b) == 1 && b[0] == 'x' ? 0 : 3;
  });
  close(pp[1]);
  ASSERT_TRUE(waitInflight(1));
  kill(p, SIGUSR1);
  struct pollfd pf = {pp[0], POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 10000), 1) << "the handler did not run during the call";
  char c;
  ASSERT_EQ(read(pp[0], &c, 1), 1);
  close(pp[0]);
  int fd = open();
  ASSERT_GE(fd, 0);
  // The driver's sleep ends (the caller is signalled), and the call runs again.
  int intrs = 0;
  for (int i = 0; i < 1000 && (intrs = dev_ioctl(fd, TM_INTRS, 0)) < 1; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(intrs, 1) << "the interruptible sleep was never woken";
  EXPECT_TRUE(waitInflight(1)) << "the read did not run again";
  EXPECT_EQ(dev_write(fd, "x", 1), 1);
  EXPECT_EQ(reap(p), 0);
  dev_close(fd);
  dev_close(rfd);
}

TEST_F(KernelHost, KilledCallerEndsItsCall) {
  int fd = open();
  ASSERT_GE(fd, 0);
  pid_t p = child([&] {
    dev_ioctl(fd, TM_WAIT, 0);
    return 3;
  });
  ASSERT_TRUE(waitInflight(1));
  kill(p, SIGKILL);
  EXPECT_EQ(reap(p), -1);
  EXPECT_TRUE(waitInflight(0)) << "the sleeper of a killed process stayed in the driver";
  dev_close(fd);
}

TEST_F(KernelHost, HeldFileOutlivesTheCallersDescriptorAndProcess) {
  std::string file = root + "/held.txt";
  std::ofstream(file) << "data of the held file";
  std::string path = node();
  pid_t p = child([&] {
    int dfd = dev_open(path.c_str(), O_RDWR);
    int ffd = ::open(file.c_str(), O_RDONLY);
    if (dfd < 0 || ffd < 0) return 2;
    if (dev_ioctl(dfd, TM_HOLD, ffd) != 0) return 3;
    close(ffd);
    return 0;
  });
  ASSERT_EQ(reap(p), 0);
  int fd = open();
  ASSERT_GE(fd, 0);
  char buf[64] = {};
  TM_Read rd = {5, uintptr_t(buf), 32, 0};
  EXPECT_EQ(dev_ioctl(fd, TM_READHELD, intptr_t(&rd)), 16);
  EXPECT_STREQ(buf, "of the held file");
  EXPECT_EQ(dev_ioctl(fd, TM_DROP, 0), 0);
  errno = 0;
  EXPECT_EQ(dev_ioctl(fd, TM_READHELD, intptr_t(&rd)), -1);
  EXPECT_EQ(errno, EBADF);
  // A descriptor the caller does not have.
  EXPECT_EQ(dev_ioctl(fd, TM_HOLD, 1000), -1);
  EXPECT_EQ(errno, EBADF);
  dev_close(fd);
}

TEST_F(KernelHost, SameFileIsSameVnode) {
  std::string a = root + "/a", b = root + "/b";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  int fd = open();
  int a1 = ::open(a.c_str(), O_RDONLY), a2 = ::open(a.c_str(), O_RDWR), b1 = ::open(b.c_str(), O_RDONLY);
  int d = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd >= 0 && a1 >= 0 && a2 >= 0 && b1 >= 0 && d >= 0);
  // Hold a1 so that its vnode stays cached while the others are looked up.
  ASSERT_EQ(dev_ioctl(fd, TM_HOLD, a1), 0);
  TM_Vnode va1 = {}, va2 = {}, vb = {}, vd = {};
  va1.fd = a1, va2.fd = a2, vb.fd = b1, vd.fd = d;
  for (TM_Vnode *v : {&va1, &va2, &vb, &vd}) ASSERT_EQ(dev_ioctl(fd, TM_VNODE, intptr_t(v)), 0);
  EXPECT_EQ(va1.vnode, va2.vnode);
  EXPECT_NE(va1.vnode, vb.vnode);
  EXPECT_EQ(va1.vtype, 1);   // VREG
  EXPECT_EQ(vd.vtype, 2);    // VDIR
  // Paths in the host's own namespace: its root stands at "/".
  EXPECT_STREQ(va1.path, "/a");
  EXPECT_STREQ(vd.path, "/");
  EXPECT_EQ(dev_ioctl(fd, TM_DROP, 0), 0);
  for (int x : {a1, a2, b1, d}) close(x);
  dev_close(fd);
}

TEST_F(KernelHost, CallerIdentity) {
  std::string path = node();
  pid_t p = child([&] {
    prctl(PR_SET_NAME, "Corvaneconfig");
    // The node is root's, mode 0600: others cannot open it; a descriptor opened by root works
    // on with the credentials of each call.
    int fd = dev_open(path.c_str(), O_RDWR);
    if (fd < 0) return 2;
    if (setegid(12) != 0 || seteuid(4321) != 0) return 4;
    errno = 0;
    if (dev_open(path.c_str(), O_RDWR) != -1 || errno != EACCES) return 6;
    TM_Who w = {};
    if (dev_ioctl(fd, TM_WHO, intptr_t(&w)) != 0) return 3;
    bool ok = w.pid == getpid() && w.uid == 4321 && w.gid == 12 && strcmp(w.comm, "Corvaneconfig") == 0 &&
              w.sigPending == 0;
    return ok ? 0 : 5;
  });
  EXPECT_EQ(reap(p), 0);
}

TEST_F(KernelHost, UnloadRefusedWhileOpenThenAccepted) {
  int fd = open();
  ASSERT_GE(fd, 0);
  // A forked child holds the same descriptor: the device stays open after the parent's close.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t p = child([&] {
    close(gate[1]);
    char c;
    return read(gate[0], &c, 1) == 0 ? 0 : 1;
  });
  close(gate[0]);
  dev_close(fd);
  std::string out;
  EXPECT_EQ(command("modunload solhost_testmod", &out), EBUSY) << out;
  std::string msgs;
  command("msgs", &msgs);
  EXPECT_NE(msgs.find("NOTICE: solhost_testmod: _fini refused: 16"), std::string::npos) << msgs;
  // Still there and working.
  int fd2 = open();
  ASSERT_GE(fd2, 0);
  EXPECT_EQ(dev_ioctl(fd2, TM_RESULT, 0), 0);
  dev_close(fd2);
  close(gate[1]);
  EXPECT_EQ(reap(p), 0);
  EXPECT_EQ(unloadWhenClosed(&out), 0) << out;
  EXPECT_FALSE(std::filesystem::exists(node()));
  errno = 0;
  EXPECT_EQ(open(), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(KernelHost, ReloadStartsWithFreshGlobals) {
  struct Case {
    const char *module;
    bool unmappable;
  } cases[] = {{"solhost_testmod", true}, {"solhost_testmod_unique", false}};
  std::string out;
  ASSERT_EQ(command("modunload solhost_testmod", &out), 0) << out;
  for (const Case &c : cases) {
    std::string file = std::string(CORVANE_BUILD_DIR) + "/lib/" + c.module + ".so";
    std::string path = root + "/devices/pseudo/" + c.module + "@0:ctl";
    for (int load = 0; load < 3; load++) {
      ASSERT_EQ(command("modload " + file, &out), 0) << out;
      int fd = dev_open(path.c_str(), O_RDWR);
      ASSERT_GE(fd, 0) << c.module << " load " << load;
      EXPECT_EQ(dev_ioctl(fd, TM_COUNTER, 0), 0) << c.module << " load " << load;
      EXPECT_EQ(dev_ioctl(fd, TM_COUNTER, 0), 1001) << c.module << " load " << load;
      dev_close(fd);
      ASSERT_EQ(unloadWhenClosed(&out, c.module), 0) << out;
      // The first unload of the unmappable one says so; later loads come from private copies.
      EXPECT_EQ(out.find("stays mapped") == std::string::npos, c.unmappable || load > 0) << out;
    }
  }
  ASSERT_EQ(command("modload " + kModule, &out), 0) << out;
}

TEST_F(KernelHost, ConsoleMessagesReachTheLogAndTheRing) {
  std::string msgs;
  command("msgs", &msgs);
  EXPECT_NE(msgs.find("NOTICE: solhost_testmod: attached instance 0\n"), std::string::npos) << msgs;
  std::ifstream f(root + "/var/adm/messages");
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_NE(ss.str().find("solhost_testmod: [ID 0 kern.notice] NOTICE: solhost_testmod: attached instance 0\n"),
            std::string::npos)
      << ss.str();
  command("msgs clear");
  command("msgs", &msgs);
  EXPECT_EQ(msgs, "");
}

// The address nm prints for a kernel routine is one a module can call; for every name, the last
// listing line that contains it (what the UFS back-end takes) is the name's own line.
TEST_F(KernelHost, KsymsAddressesAreCallable) {
  std::string cmd = kBin + "solhost-nm -x " + root + "/dev/ksyms";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> lines;
  char line[512];
  while (fgets(line, sizeof line, p)) lines.push_back(line);
  ASSERT_EQ(pclose(p), 0);
  auto lastContaining = [&](const std::string &name) {
    std::string found;
    for (const std::string &l : lines)
      if (l.find(name) != std::string::npos && l.find("FILE") == std::string::npos) found = l;
    return found;
  };
  std::vector<std::string> names = {"drv_usectohz", "cmn_err", "getf"};
  for (const char *ufs : {"ufs_iget", "bmap_read", "bmap_write", "ufs_vfsops", "ufs_itimes_nolock"})
    if (!lastContaining(ufs).empty()) names.push_back(ufs);
  for (const std::string &n : names) {
    std::string l = lastContaining(n);
    ASSERT_FALSE(l.empty()) << n;
    EXPECT_EQ(l.substr(l.rfind('|') + 1), n + "\n") << l;
    EXPECT_EQ(l.find("|0x"), l.find('|')) << l;
  }
  std::string l = lastContaining("drv_usectohz");
  size_t a = l.find('|') + 1;
  TM_Call c = {strtoull(l.substr(a, l.find('|', a) - a).c_str(), nullptr, 16), 2500000, 0};
  int fd = open();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dev_ioctl(fd, TM_CALL, intptr_t(&c)), 0);
  EXPECT_EQ(c.result, 250);
  dev_close(fd);
}

TEST_F(KernelHost, ModloadAndModunloadCommands) {
  std::string env = "SOLHOST_ROOT=" + root + " ";
  std::string out;
  // Already loaded by the fixture.
  EXPECT_NE(system((env + kBin + "solhost-modload " + kModule + " 2>/dev/null").c_str()), 0);
  EXPECT_EQ(system((env + kBin + "solhost-modunload solhost_testmod").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(node()));
  EXPECT_EQ(system((env + kBin + "solhost-modload " + kModule).c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(node()));
  struct stat st;
  ASSERT_EQ(stat(node().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace

namespace {

TEST_F(KernelHost, EndsWhenItsRootIsRemoved) {
  int fd = open();
  ASSERT_GE(fd, 0);
  std::filesystem::remove_all(root);
  EXPECT_EQ(reap(host), 0);
  host = -1;
  // The open descriptor now answers that nobody is there.
  errno = 0;
  EXPECT_EQ(dev_ioctl(fd, TM_RESULT, 0), -1);
  EXPECT_TRUE(errno == ENXIO || errno == EIO) << strerror(errno);
  dev_close(fd);
}

TEST_F(KernelHost, SecondKernelHostForTheSameRootRefuses) {
  std::string exe = kBin + "solhost-kernel";
  std::string cmd = exe + " -r " + root + " 2>/dev/null";
  std::string ksyms = root + "/dev/ksyms";
  struct stat before, after;
  ASSERT_EQ(stat(ksyms.c_str(), &before), 0);
  EXPECT_NE(system(cmd.c_str()), 0);
  std::string out;
  EXPECT_EQ(command("ping", &out), 0) << "the first kernel host lost its control socket";
  ASSERT_EQ(stat(ksyms.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the second kernel host replaced the first one's symbols";
}


// A sender may name any pid in its credentials (root may); the call belongs to the process that
// made the reply channel.
TEST_F(KernelHost, CallerIsTheProcessThatMadeTheReplyChannel) {
  pid_t other = child([] {
    pause();
    return 0;
  });
  int fd = open();
  ASSERT_GE(fd, 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  TM_Who w = {};
  DEVP_Request req = {};
  req.magic = DEVP_MAGIC;
  req.op = DEVP_IOCTL;
  req.cmd = TM_WHO;
  req.addr = uint64_t(uintptr_t(&w));
  struct iovec iov = {&req, sizeof req};
  alignas(struct cmsghdr) char cbuf[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int))] = {};
  struct msghdr mh = {};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = cbuf;
  mh.msg_controllen = sizeof cbuf;
  struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_CREDENTIALS;
  cm->cmsg_len = CMSG_LEN(sizeof(struct ucred));
  struct ucred uc = {other, 0, 0};
  memcpy(CMSG_DATA(cm), &uc, sizeof uc);
  cm = CMSG_NXTHDR(&mh, cm);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(cm), &sv[1], sizeof(int));
  ASSERT_EQ(sendmsg(fd, &mh, MSG_NOSIGNAL), ssize_t(sizeof req)) << strerror(errno);
  close(sv[1]);
  DEVP_Reply rep = {};
  struct pollfd pf = {sv[0], POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 10000), 1);
  ASSERT_EQ(recv(sv[0], &rep, sizeof rep, 0), ssize_t(sizeof rep));
  close(sv[0]);
  EXPECT_EQ(rep.result, 0);
  EXPECT_EQ(w.pid, getpid()) << "the call ran as the process the sender named";
  kill(other, SIGKILL);
  reap(other);
  dev_close(fd);
}

// While unload waits for a module's threads, the kernel host answers other commands.
TEST_F(KernelHost, UnloadWaitsForThreadsWithoutHoldingTheModuleTable) {
  int fd = open();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dev_ioctl(fd, TM_LINGER, 300), 0);   // 3 s
  dev_close(fd);
  std::string out;
  std::thread unload([&] { unloadWhenClosed(&out); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto t0 = std::chrono::steady_clock::now();
  std::string info;
  EXPECT_EQ(command("modinfo", &info), 0);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  unload.join();
  EXPECT_LT(took, 1.5) << "modinfo waited for the unload";
  EXPECT_NE(out.find("unloaded solhost_testmod"), std::string::npos) << out;
}

// A loop device of a scratch file, detached (only it) at the end.
struct LoopDev {
  std::string file, dev;
  explicit LoopDev(const std::string &dir, size_t bytes) {
    file = dir + "/disk.img";
    int f = ::open(file.c_str(), O_CREAT | O_RDWR, 0600);
    if (f < 0 || ftruncate(f, off_t(bytes)) != 0) return;
    close(f);
    std::string cmd = "losetup -f --show " + file + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[256] = {};
    if (p && fgets(buf, sizeof buf, p)) dev = buf;
    if (p) pclose(p);
    while (!dev.empty() && dev.back() == '\n') dev.pop_back();
  }
  ~LoopDev() {
    if (!dev.empty()) {
      std::string cmd = "losetup -d " + dev;
      int r = system(cmd.c_str());
      (void)r;
    }
  }
};

TEST_F(KernelHost, LoopDeviceIsARawDiskOfSpecfs) {
  LoopDev loop(root, 1 << 20);
  if (loop.dev.empty()) GTEST_SKIP() << "no loop device";
  int disk = ::open(loop.dev.c_str(), O_RDWR);
  ASSERT_GE(disk, 0);
  struct stat st;
  ASSERT_EQ(fstat(disk, &st), 0);
  int fd = open();
  ASSERT_GE(fd, 0);
  TM_Vnode v = {};
  v.fd = disk;
  ASSERT_EQ(dev_ioctl(fd, TM_VNODE, intptr_t(&v)), 0);
  EXPECT_EQ(v.vtype, 4) << "VCHR";
  EXPECT_STREQ(v.opname, "specfs");
  EXPECT_EQ(v.fstype, 3);
  EXPECT_EQ(v.rdev, (uint64_t(major(st.st_rdev)) << 32) | minor(st.st_rdev)) << "the kernel's dev_t form";

  // Whole blocks through an aligned and an unaligned user buffer; the bytes land on the disk.
  alignas(4096) static char aligned[8192];
  static char spare[8192 + 1];
  char *unaligned = spare + 1;
  for (size_t i = 0; i < 4096; i++) aligned[i] = char('a' + i % 26);
  TM_Rw w = {disk, 1, 8192, uint64_t(uintptr_t(aligned)), 4096, -1};
  ASSERT_EQ(dev_ioctl(fd, TM_RAWIO, intptr_t(&w)), 0) << strerror(errno);
  EXPECT_EQ(w.resid, 0);
  TM_Rw r = {disk, 0, 8192, uint64_t(uintptr_t(unaligned)), 4096, -1};
  ASSERT_EQ(dev_ioctl(fd, TM_RAWIO, intptr_t(&r)), 0) << strerror(errno);
  EXPECT_EQ(r.resid, 0);
  EXPECT_EQ(memcmp(unaligned, aligned, 4096), 0);
  memset(unaligned, 'Z', 1024);
  TM_Rw w2 = {disk, 1, 16384, uint64_t(uintptr_t(unaligned)), 1024, -1};
  ASSERT_EQ(dev_ioctl(fd, TM_RAWIO, intptr_t(&w2)), 0) << strerror(errno);
  char check[1024];
  ASSERT_EQ(pread(disk, check, sizeof check, 16384), ssize_t(sizeof check));
  EXPECT_EQ(memcmp(check, unaligned, sizeof check), 0);

  struct Case {
    int64_t off;
    uint64_t len;
  } bad[] = {{100, 512}, {512, 1000}, {-512, 512}};
  for (const Case &c : bad) {
    TM_Rw b = {disk, 0, c.off, uint64_t(uintptr_t(aligned)), c.len, -1};
    errno = 0;
    EXPECT_EQ(dev_ioctl(fd, TM_RAWIO, intptr_t(&b)), -1) << c.off << " " << c.len;
    EXPECT_EQ(errno, EINVAL) << c.off << " " << c.len;
  }
  // At the end of the disk a read comes back short.
  TM_Rw end = {disk, 0, (1 << 20) - 512, uint64_t(uintptr_t(aligned)), 1024, -1};
  ASSERT_EQ(dev_ioctl(fd, TM_RAWIO, intptr_t(&end)), 0);
  EXPECT_EQ(end.resid, 512);
  // A bad user buffer is EFAULT.
  TM_Rw fault = {disk, 0, 0, 8, 512, -1};
  EXPECT_EQ(dev_ioctl(fd, TM_RAWIO, intptr_t(&fault)), -1);
  EXPECT_EQ(errno, EFAULT);
  // A disk made unreadable (4096-byte sectors, as solhost/disk does it) refuses every transfer,
  // also one that fits its sectors; readable again, it takes them.
  ASSERT_EQ(ioctl(disk, LOOP_SET_BLOCK_SIZE, 4096ul), 0) << strerror(errno);
  for (int op : {0, 1}) {
    TM_Rw t = {disk, op, 8192, uint64_t(uintptr_t(aligned)), 4096, -1};
    errno = 0;
    EXPECT_EQ(dev_ioctl(fd, TM_RAWIO, intptr_t(&t)), -1) << op;
    EXPECT_EQ(errno, EIO) << op;
  }
  ASSERT_EQ(ioctl(disk, LOOP_SET_BLOCK_SIZE, 512ul), 0) << strerror(errno);
  TM_Rw again = {disk, 0, 8192, uint64_t(uintptr_t(aligned)), 4096, -1};
  EXPECT_EQ(dev_ioctl(fd, TM_RAWIO, intptr_t(&again)), 0) << strerror(errno);
  close(disk);
  dev_close(fd);
}

// A driver hooks the root type's table: the hooks see every call with the caller's identity
// until the table is put back, and lookups from the caller's directory keep its relative text.
TEST_F(KernelHost, HookedTableSeesCallsAndCallers) {
  std::filesystem::create_directories(root + "/dir");
  std::ofstream(root + "/dir/file") << "hello";
  std::filesystem::create_directories(root + "/dev/rdsk");
  std::filesystem::create_symlink("../../dir/file", root + "/dev/rdsk/c1t0d0s2");
  int fd = open();
  ASSERT_GE(fd, 0);
  int file = ::open((root + "/dir/file").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  TM_Vnode v = {};
  v.fd = file;
  ASSERT_EQ(dev_ioctl(fd, TM_VNODE, intptr_t(&v)), 0);
  EXPECT_STREQ(v.opname, "root");
  EXPECT_STREQ(v.path, "/dir/file");
  ASSERT_EQ(dev_ioctl(fd, TM_HOOK, file), 0);

  pid_t p = child([&] {
    prctl(PR_SET_NAME, "cat");
    if (chdir((root + "/dir").c_str()) != 0) return 2;
    char buf[16] = {};
    TM_Rw r = {file, 0, 0, uint64_t(uintptr_t(buf)), 5, -1};
    if (dev_ioctl(fd, TM_RAWIO, intptr_t(&r)) != 0 || strcmp(buf, "hello") != 0) return 3;
    TM_Lookup lk = {};
    strcpy(lk.path, "file");
    lk.follow = 1;
    if (dev_ioctl(fd, TM_LOOKUP, intptr_t(&lk)) != 0) return 4;
    if (strcmp(lk.vpath, "/dir/file") != 0 || lk.vtype != 1) return 5;
    if (strcmp(lk.pnbuf, "file") != 0) return 6;   // the caller's text, as it gave it
    if (chdir((root + "/dev/rdsk").c_str()) != 0) return 7;
    TM_Lookup dl = {};
    strcpy(dl.path, "c1t0d0s2");
    dl.follow = 0;
    if (dev_ioctl(fd, TM_LOOKUP, intptr_t(&dl)) != 0 || dl.vtype != 5) return 8;   // VLNK
    if (strcmp(dl.vpath, "/dev/rdsk/c1t0d0s2") != 0) return 9;
    TM_Lookup fl = {};
    strcpy(fl.path, "/dev/rdsk/c1t0d0s2");
    fl.follow = 1;
    if (dev_ioctl(fd, TM_LOOKUP, intptr_t(&fl)) != 0 || fl.vtype != 1 || strcmp(fl.vpath, "/dir/file") != 0)
      return 10;
    return 0;
  });
  EXPECT_EQ(reap(p), 0);
  TM_Counts c = {};
  ASSERT_EQ(dev_ioctl(fd, TM_HOOKCOUNT, intptr_t(&c)), 0);
  EXPECT_EQ(c.read, 1);
  EXPECT_GE(c.lookup, 5);
  EXPECT_EQ(c.lastPid, p);
  EXPECT_STREQ(c.lastComm, "cat");
  ASSERT_EQ(dev_ioctl(fd, TM_UNHOOK, 0), 0);
  char buf[8];
  TM_Rw r = {file, 0, 0, uint64_t(uintptr_t(buf)), 5, -1};
  ASSERT_EQ(dev_ioctl(fd, TM_RAWIO, intptr_t(&r)), 0);
  ASSERT_EQ(dev_ioctl(fd, TM_HOOKCOUNT, intptr_t(&c)), 0);
  EXPECT_EQ(c.read, 1) << "a call after unhooking reached the hook";
  TM_Lookup missing = {};
  strcpy(missing.path, "/dir/none");
  EXPECT_EQ(dev_ioctl(fd, TM_LOOKUP, intptr_t(&missing)), -1);
  EXPECT_EQ(errno, ENOENT);
  close(file);
  dev_close(fd);
}

}  // namespace
