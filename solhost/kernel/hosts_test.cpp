// Two emulated hosts side by side, each with its own kernel host: each loads the test module
// with the stand-in modload at its own /devices, and neither sees the other's devices, its
// /opt/Corvane or its module's state.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "solhost/host/host_fixture.h"
#include "solhost/kernel/testmod/testmod.h"
#include "solhost/user/dev.h"

namespace {

const std::string kModule = std::string(CORVANE_BUILD_DIR) + "/lib/solhost_testmod.so";
const char *kNode = "/devices/pseudo/solhost_testmod@0:ctl";

class TwoHosts : public solhost::HostTest {};

// Inside a host: the counter of its module after one more bump, or -1 with errno.
int bump() {
  int fd = dev_open(kNode, O_RDWR);
  if (fd < 0) return -1;
  int r = dev_ioctl(fd, TM_COUNTER, 0);
  dev_close(fd);
  return r;
}

bool exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

TEST_F(TwoHosts, KernelsAndDevicesStayApart) {
  solhost::Host *a = addHost("khosta");
  solhost::Host *b = addHost("khostb");
  ASSERT_TRUE(a && b);
  std::string err, out;
  ASSERT_EQ(a->startKernel(&err), 0) << err;
  ASSERT_EQ(b->startKernel(&err), 0) << err;
  ASSERT_EQ(a->run({"/usr/sbin/modload", kModule}, &out), 0) << out;
  ASSERT_EQ(b->run({"/usr/sbin/modload", kModule}, &out), 0) << out;

  // Each device reaches its own host's module: the counters run apart.
  EXPECT_EQ(a->runFn([] { return bump() == 0 ? 0 : 1; }), 0);
  EXPECT_EQ(a->runFn([] { return bump() == 1001 ? 0 : 1; }), 0);
  EXPECT_EQ(b->runFn([] { return bump() == 0 ? 0 : 1; }), 0);

  // What one host puts in /opt/Corvane the other does not see.
  std::string mark = "/opt/Corvane/khost-mark-" + std::to_string(getpid());
  EXPECT_EQ(a->runFn([&] {
    mkdir("/opt/Corvane", 0755);
    int fd = open(mark.c_str(), O_WRONLY | O_CREAT, 0644);
    return fd >= 0 && close(fd) == 0 ? 0 : 1;
  }), 0);
  EXPECT_EQ(b->runFn([&] { return !exists(mark.c_str()) && errno == ENOENT ? 0 : 1; }), 0);

  // Unloading in one host takes its node away there only.
  ASSERT_EQ(a->run({"/usr/sbin/modunload", "solhost_testmod"}, &out), 0) << out;
  EXPECT_EQ(a->runFn([] { return exists(kNode) ? 1 : 0; }), 0);
  EXPECT_EQ(b->runFn([] { return exists(kNode) ? 0 : 1; }), 0);
  EXPECT_EQ(b->runFn([] { return bump() == 1001 ? 0 : 1; }), 0);
  // Each host lists its own kernel's symbols.
  EXPECT_EQ(b->run({"/usr/ccs/bin/nm", "-x", "/dev/ksyms"}, &out), 0) << out;
  EXPECT_NE(out.find("|ddi_create_minor_node\n"), std::string::npos) << out;
}

}  // namespace
