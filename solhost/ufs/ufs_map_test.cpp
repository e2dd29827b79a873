// Block maps of ext4 files: the semantics on a scratch file system (/tmp when it is ext4), and
// the one thing that matters to clients on a real slice: the bytes at the mapped sectors of the
// raw device are the file's bytes.
#include "solhost/ufs/ufs_map.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "solhost/ufs/testsupport/loopdisk.h"

namespace {

constexpr int64_t BS = 4096;

struct ScratchFile {
    std::string path;
    int fd = -1;
    explicit ScratchFile(const std::string &dir, const char *name)
    {
        path = dir + "/" + name + "-" + std::to_string(getpid());
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    ~ScratchFile()
    {
        if (fd >= 0)
            close(fd);
        unlink(path.c_str());
    }
};

bool isExt4(const char *dir)
{
    struct statfs sf;
    return statfs(dir, &sf) == 0 && sf.f_type == 0xEF53 && sf.f_bsize == BS;
}

std::vector<char> pattern(size_t n, int seed)
{
    std::vector<char> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (char)('a' + (i * 7 + seed) % 26);
    return b;
}

void put(int fd, int64_t off, size_t n, int seed)
{
    auto b = pattern(n, seed);
    ASSERT_EQ(pwrite(fd, b.data(), n, off), (ssize_t)n);
}

struct MapRun {
    int64_t sector, len;
};

MapRun look(int fd, int64_t off)
{
    MapRun r{-2, -2};
    EXPECT_EQ(ufsmap_lookup(fd, off, &r.sector, &r.len), 0) << "offset " << off;
    return r;
}

class UfsMapTmp : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!isExt4("/tmp"))
            GTEST_SKIP() << "/tmp is not ext4 with 4 KiB blocks";
    }
};

// Layout: data [0,8K), hole [8K,64K), preallocated [64K,72K), data [72K,76K+100) (end of file).
TEST_F(UfsMapTmp, RunsOfDataHolesAndPreallocationEndAtTheBlockOfEndOfFile)
{
    ScratchFile f("/tmp", "ufsmap-runs");
    ASSERT_GE(f.fd, 0);
    put(f.fd, 0, 8192, 1);
    ASSERT_EQ(fallocate(f.fd, 0, 64 << 10, 8 << 10), 0);
    put(f.fd, 72 << 10, 4096 + 100, 2);
    ASSERT_EQ(fsync(f.fd), 0);
    const int64_t eofEnd = (76 << 10) + BS;

    struct Case {
        int64_t off;
        bool hole;
        int64_t runEnd;
    } cases[] = {
        {0, false, 8192},          {512, false, 8192},        {4096 + 1000, false, 8192},
        {8192, true, 64 << 10},    {30000, true, 64 << 10},   {64 << 10, true, 72 << 10},
        {(72 << 10) + 512, false, eofEnd},                    {eofEnd, true, eofEnd + BS},
        {eofEnd + 100, true, eofEnd + BS},
    };
    int64_t first = look(f.fd, 0).sector;
    ASSERT_GT(first, 0);
    for (const Case &c : cases) {
        MapRun r = look(f.fd, c.off);
        EXPECT_EQ(r.sector == -1, c.hole) << "offset " << c.off;
        EXPECT_EQ(c.off + r.len, c.runEnd) << "offset " << c.off;
        if (!c.hole && c.off < 8192) {   // the sector of the byte itself, not of its block
            EXPECT_EQ(r.sector, first + c.off / 512) << "offset " << c.off;
        }
    }
}

TEST_F(UfsMapTmp, UnsyncedWriteIsMappedToARealSector)
{
    ScratchFile f("/tmp", "ufsmap-fresh");
    ASSERT_GE(f.fd, 0);
    put(f.fd, 0, 3 * BS, 3);   // delayed allocation: no place on the device yet
    MapRun r = look(f.fd, 0);
    EXPECT_GT(r.sector, 0);
    EXPECT_EQ(r.len, 3 * BS);
}

TEST_F(UfsMapTmp, AllocationFillsOnlyTheHoleAndKeepsSizeAndData)
{
    ScratchFile f("/tmp", "ufsmap-alloc");
    ASSERT_GE(f.fd, 0);
    // data [0,4K), hole [4K,20K), data [20K,24K), hole [24K, 30000) up to end of file
    put(f.fd, 0, BS, 4);
    put(f.fd, 20 << 10, BS, 5);
    ASSERT_EQ(ftruncate(f.fd, 30000), 0);
    ASSERT_EQ(fsync(f.fd), 0);

    // 8192 bytes at 5000: the blocks [4K,12K) only.
    ASSERT_EQ(ufsmap_allocate(f.fd, f.fd, 5000, 8192), 0);
    EXPECT_NE(look(f.fd, 4096).sector, -1);
    EXPECT_EQ(look(f.fd, 4096).len, 8192);
    EXPECT_EQ(look(f.fd, 12 << 10).sector, -1);
    // 64 KiB at 16K: stops at the data that follows the hole.
    ASSERT_EQ(ufsmap_allocate(f.fd, f.fd, 16 << 10, 65536), 0);
    EXPECT_NE(look(f.fd, 16 << 10).sector, -1);
    EXPECT_EQ(look(f.fd, 12 << 10).sector, -1);
    // The hole holding end of file: allocated up to end of file, size unchanged.
    ASSERT_EQ(ufsmap_allocate(f.fd, f.fd, 25000, 8192), 0);
    EXPECT_NE(look(f.fd, 24 << 10).sector, -1);
    // Mapped and past end of file: left alone.
    ASSERT_EQ(ufsmap_allocate(f.fd, f.fd, 0, 8192), 0);
    ASSERT_EQ(ufsmap_allocate(f.fd, f.fd, 40000, 8192), 0);

    struct stat st;
    ASSERT_EQ(fstat(f.fd, &st), 0);
    EXPECT_EQ(st.st_size, 30000);
    std::vector<char> got(30000);
    ASSERT_EQ(pread(f.fd, got.data(), got.size(), 0), 30000);
    std::vector<char> want(30000, 0);
    auto a = pattern(BS, 4), b = pattern(BS, 5);
    memcpy(want.data(), a.data(), BS);
    memcpy(want.data() + (20 << 10), b.data(), BS);
    EXPECT_TRUE(got == want);
}

TEST_F(UfsMapTmp, PreallocatedRangeIsAllocatedForReal)
{
    ScratchFile f("/tmp", "ufsmap-prealloc");
    ASSERT_GE(f.fd, 0);
    ASSERT_EQ(fallocate(f.fd, 0, 0, 4 * BS), 0);
    ASSERT_EQ(look(f.fd, 0).sector, -1);
    ASSERT_EQ(ufsmap_allocate(f.fd, f.fd, 0, 8192), 0);
    EXPECT_NE(look(f.fd, 0).sector, -1);
    EXPECT_EQ(look(f.fd, 0).len, 8192);
    EXPECT_EQ(look(f.fd, 8192).sector, -1);
}

TEST_F(UfsMapTmp, RefusesWhatIsNoRegularFile)
{
    int dfd = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    int64_t s, l;
    EXPECT_EQ(ufsmap_lookup(dfd, 0, &s, &l), EINVAL);
    EXPECT_EQ(ufsmap_allocate(dfd, dfd, 0, 8192), EINVAL);
    close(dfd);
    ScratchFile f("/tmp", "ufsmap-bad");
    EXPECT_EQ(ufsmap_lookup(f.fd, UINT64_MAX - 10, &s, &l), EINVAL);
    EXPECT_EQ(l, 0);
}

// Reads n bytes at byte offset at of a block device with O_DIRECT.
std::vector<char> rawRead(const std::string &dev, int64_t at, size_t n)
{
    std::vector<char> out;
    int fd = open(dev.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0)
        return out;
    void *buf = nullptr;
    size_t room = (n + 4095) / 4096 * 4096;
    if (posix_memalign(&buf, 4096, room) == 0) {
        ssize_t got = pread(fd, buf, room, at);
        if (got >= (ssize_t)n)
            out.assign((char *)buf, (char *)buf + n);
        free(buf);
    }
    close(fd);
    return out;
}

TEST(UfsMapDisk, MappedSectorsHoldTheFileBytesOnSliceAndWholeDisk)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (loop devices)";
    ufstest::LoopDisk d;
    ASSERT_TRUE(d.setUp("ufsmap", 64, 4096)) << d.error;
    ScratchFile f(d.mountp, "data");
    ASSERT_GE(f.fd, 0);
    // A run written with a hole before the end, one written last and left unsynced.
    put(f.fd, 0, 40000, 6);
    put(f.fd, 128 << 10, 20000, 7);
    auto whole = pattern(40000, 6), tail = pattern(20000, 7);
    struct Piece {
        int64_t off;
        const std::vector<char> *bytes;
    } pieces[] = {{0, &whole}, {128 << 10, &tail}};
    for (const Piece &p : pieces) {
        int64_t at = p.off, endAt = p.off + (int64_t)p.bytes->size();
        for (int guard = 0; at < endAt && guard < 64; guard++) {
            MapRun r = look(f.fd, at);
            ASSERT_GT(r.sector, 0) << "offset " << at;
            ASSERT_GT(r.len, 0);
            size_t n = (size_t)std::min(r.len, endAt - at);
            std::vector<char> want(p.bytes->begin() + (at - p.off), p.bytes->begin() + (at - p.off) + n);
            EXPECT_TRUE(rawRead(d.slice, r.sector * 512, n) == want) << "slice, offset " << at;
            EXPECT_TRUE(rawRead(d.whole, (d.sliceStart + r.sector) * 512, n) == want)
                << "whole disk, offset " << at;
            at += r.len;
        }
        EXPECT_GE(at, endAt);
    }
}

}  // namespace
