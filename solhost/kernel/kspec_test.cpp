// specfs over a real block device (a loop disk), as the fused path reads it: the bytes of the
// caller's range in order, at sector offsets, past a MiB, and short at the device's end. Root
// only (loop devices).
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "solhost/disk/diskset.h"
#include "solhost/kernel/khost.h"

namespace {

constexpr size_t kSector = 512;
constexpr uint64_t kBlocks = 8192;   // 4 MiB

// Every byte of the disk tells where it lies: its offset's low byte, xor the sector number.
unsigned char byteAt(uint64_t off) { return static_cast<unsigned char>(off ^ (off / kSector) * 7); }

struct Aligned {
  void *p = nullptr;
  explicit Aligned(size_t n) {
    if (posix_memalign(&p, 4096, n) != 0) p = nullptr;
  }
  ~Aligned() { free(p); }
  unsigned char *bytes() const { return static_cast<unsigned char *>(p); }
};

TEST(SpecDisk, LargeReadsComeInOrderAndShortAtTheEnd) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  solhost::TestDisks td;
  std::string err;
  solhost::DiskSpec disk;
  disk.name = "c9t0d0";
  disk.blocks = kBlocks;
  ASSERT_EQ(td.create({disk}, &err), 0) << err;
  const solhost::DiskDev *whole = td.disk("c9t0d0")->slice(2);
  ASSERT_NE(whole, nullptr);
  const uint64_t size = kBlocks * kSector;
  {
    Aligned all(size);
    ASSERT_NE(all.p, nullptr);
    for (uint64_t i = 0; i < size; i++) all.bytes()[i] = byteAt(i);
    int fd = open(whole->dev.c_str(), O_WRONLY | O_DIRECT);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, all.p, size, 0), ssize_t(size));
    close(fd);
  }
  struct stat st;
  ASSERT_EQ(stat(whole->dev.c_str(), &st), 0);
  int e = 0;
  vnode_t *vp = solhost_specvp(st.st_rdev, whole->dev.c_str(), &e);
  ASSERT_NE(vp, nullptr) << e;

  struct Case {
    const char *what;
    uint64_t off;
    size_t len;
    size_t moved;
  } cases[] = {
      {"a MiB", 1 << 20, 1 << 20, 1 << 20},
      {"a MiB at a sector offset", 3 * kSector, 1 << 20, 1 << 20},
      {"pieces of unequal length", 4096, (700 << 10) + kSector, (700 << 10) + kSector},
      {"past the end", size - (300 << 10), 1 << 20, 300 << 10},
      {"more than a MiB", 0, (2 << 20) + 4096, (2 << 20) + 4096},
      {"one sector", 5 * kSector, kSector, kSector},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Aligned buf(k.len);
    ASSERT_NE(buf.p, nullptr);
    memset(buf.p, 0xee, k.len);
    iovec_t iov = {buf.p, k.len};
    uio_t u = {};
    u.uio_iov = &iov;
    u.uio_iovcnt = 1;
    u.uio_loffset = offset_t(k.off);
    u.uio_segflg = UIO_SYSSPACE;
    u.uio_resid = ssize_t(k.len);
    ASSERT_EQ(VOP_READ(vp, &u, 0, kcred, nullptr), 0);
    EXPECT_EQ(size_t(k.len - size_t(u.uio_resid)), k.moved);
    EXPECT_EQ(u.uio_loffset, offset_t(k.off + k.moved));
    size_t bad = k.len;
    for (size_t i = 0; i < k.moved && bad == k.len; i++)
      if (buf.bytes()[i] != byteAt(k.off + i)) bad = i;
    EXPECT_EQ(bad, k.len) << "first wrong byte at " << bad;
    for (size_t i = k.moved; i < k.len && bad == k.len; i++)
      if (buf.bytes()[i] != 0xee) bad = i;
    EXPECT_EQ(bad, k.len) << "written past the device's end at " << bad;
  }
  VN_RELE(vp);
}

}  // namespace
