// Block maps of ext4 files: the semantics on a scratch file system (/tmp when it is ext4), and
// the one thing that matters to clients on a real slice: the bytes at the mapped sectors of the
// raw device are the file's bytes.
#include "solhost/ufs/ufs_map.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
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

// Whether every byte of [from, to) is mapped. Walks the runs: blocks written apart need not lie
// next to each other on the device (other files take blocks in between), so one allocation can
// answer as several runs.
bool mappedThrough(int fd, int64_t from, int64_t to)
{
    for (int64_t at = from; at < to;) {
        MapRun r = look(fd, at);
        if (r.sector < 0 || r.len <= 0)
            return false;
        at += r.len;
    }
    return true;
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

TEST_F(UfsMapTmp, AllocationFillsTheHolesOfItsRangeAndKeepsSizeAndData)
{
    ScratchFile f("/tmp", "ufsmap-alloc");
    ASSERT_GE(f.fd, 0);
    // data [0,4K), hole [4K,20K), data [20K,24K), hole [24K, 30000) up to end of file
    put(f.fd, 0, BS, 4);
    put(f.fd, 20 << 10, BS, 5);
    ASSERT_EQ(ftruncate(f.fd, 30000), 0);
    ASSERT_EQ(fsync(f.fd), 0);

    // 4096 bytes at 5000: the blocks holding them, [4K,12K), only.
    ASSERT_EQ(ufsmap_allocate(f.fd, f.fd, 5000, 4096), 0);
    EXPECT_TRUE(mappedThrough(f.fd, 4096, 12 << 10));
    EXPECT_EQ(look(f.fd, 12 << 10).sector, -1);
    // 64 KiB at 16K: every hole of the range in one go, the data between left as it is, and the
    // hole holding end of file allocated up to end of file, size unchanged.
    ASSERT_EQ(ufsmap_allocate(f.fd, f.fd, 16 << 10, 65536), 0);
    EXPECT_TRUE(mappedThrough(f.fd, 16 << 10, 32 << 10));
    // The block holding end of file ends the last run.
    MapRun last = look(f.fd, 28 << 10);
    EXPECT_NE(last.sector, -1);
    EXPECT_EQ(last.len, 4096);
    EXPECT_EQ(look(f.fd, 12 << 10).sector, -1);
    ASSERT_EQ(ufsmap_allocate(f.fd, f.fd, 25000, 8192), 0);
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

namespace {

// Walks the whole file: every mapped run must hold want's bytes on the slice, and every hole must
// be zeros in want (a hole answered for data, or a sector of data the file no longer has there,
// is what a map out of date looks like). The device is read once, after the walk wrote the data
// out.
::testing::AssertionResult mapMatches(int fd, const std::string &dev, const std::vector<char> &want,
                                      int64_t *dataRuns = nullptr)
{
    struct Run {
        int64_t at, sector, n;
    };
    std::vector<Run> runs;
    int64_t size = (int64_t)want.size(), at = 0, lo = INT64_MAX, hi = 0;
    for (int guard = 0; at < size; guard++) {
        if (guard > 100000)
            return ::testing::AssertionFailure() << "no end of the walk at " << at;
        int64_t sector = -2, len = -2;
        if (int rc = ufsmap_lookup(fd, (uint64_t)at, &sector, &len))
            return ::testing::AssertionFailure() << "look-up at " << at << ": " << strerror(rc);
        if (len <= 0)
            return ::testing::AssertionFailure() << "empty run at " << at;
        int64_t n = std::min(len, size - at);
        auto from = want.begin() + at;
        if (sector == -1) {
            if (!std::all_of(from, from + n, [](char c) { return c == 0; }))
                return ::testing::AssertionFailure() << "hole answered for data at " << at << " (" << n << " bytes)";
        } else {
            runs.push_back({at, sector, n});
            lo = std::min(lo, sector * 512);
            hi = std::max(hi, sector * 512 + n);
        }
        at += len;
    }
    if (!runs.empty()) {
        lo -= lo % 4096;
        std::vector<char> disk = rawRead(dev, lo, (size_t)(hi - lo));
        if (disk.size() != (size_t)(hi - lo))
            return ::testing::AssertionFailure() << "cannot read " << dev;
        for (const Run &r : runs) {
            if (!std::equal(want.begin() + r.at, want.begin() + r.at + r.n, disk.begin() + (r.sector * 512 - lo)))
                return ::testing::AssertionFailure()
                       << "sector " << r.sector << " does not hold the bytes at " << r.at << " (" << r.n << " bytes)";
        }
    }
    if (dataRuns)
        *dataRuns = (int64_t)runs.size();
    return ::testing::AssertionSuccess();
}

// Writes n bytes at off that no other seed gives (the seed leads them), and keeps them in want.
void putWant(int fd, std::vector<char> &want, int64_t off, size_t n, int seed)
{
    auto b = pattern(n, seed);
    memcpy(b.data(), &seed, std::min(n, sizeof seed));
    ASSERT_EQ(pwrite(fd, b.data(), n, off), (ssize_t)n);
    if (want.size() < off + n)
        want.resize(off + n, 0);
    memcpy(want.data() + off, b.data(), n);
}

class UfsMapDiskChange : public ::testing::Test {
protected:
    ufstest::LoopDisk d;
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (loop devices)";
        ASSERT_TRUE(d.setUp("ufsmapchg", 128, 2048)) << d.error;
    }
};

// A file mapped once, changed without being synced, and mapped again at once: the second map must
// show the change. Each change leaves something of the file as it was (size, blocks, or both),
// so only a map that looks at the file again gets it right.
TEST_F(UfsMapDiskChange, MapAfterAChangeShowsTheChange)
{
    constexpr int64_t K = 1024;
    struct Case {
        const char *name, *file;
        bool prealloc;   // [64K,192K) preallocated instead of a hole
        void (*change)(int fd, std::vector<char> &want);
    } cases[] = {
        {"fill a hole", "fill", false, [](int fd, std::vector<char> &w) { putWant(fd, w, 96 * K, 32 * K, 11); }},
        {"append", "append", false, [](int fd, std::vector<char> &w) { putWant(fd, w, 256 * K, 64 * K + 100, 12); }},
        {"write preallocated", "prealloc", true, [](int fd, std::vector<char> &w) { putWant(fd, w, 64 * K, 128 * K, 13); }},
        {"punch and rewrite", "punch", false,
         [](int fd, std::vector<char> &w) {
             ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 64 * K), 0);
             putWant(fd, w, 0, 64 * K, 14);
         }},
        {"truncate and rewrite", "trunc", false,
         [](int fd, std::vector<char> &w) {
             ASSERT_EQ(ftruncate(fd, 0), 0);
             w.clear();
             putWant(fd, w, 0, 256 * K, 15);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFile f(d.mountp, c.file);
        ASSERT_GE(f.fd, 0);
        std::vector<char> want;
        putWant(f.fd, want, 0, 64 * K, 1);
        putWant(f.fd, want, 192 * K, 64 * K, 2);
        if (c.prealloc) {
            ASSERT_EQ(fallocate(f.fd, FALLOC_FL_KEEP_SIZE, 64 * K, 128 * K), 0);
        }
        ASSERT_EQ(fsync(f.fd), 0);
        ASSERT_TRUE(mapMatches(f.fd, d.slice, want)) << "before the change";
        c.change(f.fd, want);
        EXPECT_TRUE(mapMatches(f.fd, d.slice, want)) << "after the change";
    }
}

// Hole allocation changes the map under the mapper's feet; the next look-up must see it.
TEST_F(UfsMapDiskChange, MapAfterAllocationShowsTheAllocatedBlocks)
{
    ScratchFile f(d.mountp, "alloc");
    ASSERT_GE(f.fd, 0);
    std::vector<char> want;
    putWant(f.fd, want, 0, 16384, 3);
    ASSERT_EQ(ftruncate(f.fd, 65536), 0);
    want.resize(65536, 0);
    ASSERT_TRUE(mapMatches(f.fd, d.slice, want));
    ASSERT_EQ(look(f.fd, 20000).sector, -1);
    ASSERT_EQ(ufsmap_allocate(f.fd, f.fd, 20000, 8192), 0);
    MapRun r = look(f.fd, 20000);
    ASSERT_NE(r.sector, -1);
    EXPECT_EQ(20000 + r.len, 28672);   // the blocks holding bytes 20000 to 28191
    EXPECT_TRUE(mapMatches(f.fd, d.slice, want));
}

// Clients read an allocated hole straight from the disk: there it must be zeros, also where the
// blocks held another file's bytes before, and the data between the holes stays where it was.
TEST_F(UfsMapDiskChange, AllocatedHolesReadAsZerosOnTheDisk)
{
    {
        ScratchFile junk(d.mountp, "junk");
        ASSERT_GE(junk.fd, 0);
        put(junk.fd, 0, 16 << 20, 9);
        ASSERT_EQ(fsync(junk.fd), 0);
    }
    sync();  // the removed file's blocks are free once the removal is committed
    ScratchFile f(d.mountp, "holes");
    ASSERT_GE(f.fd, 0);
    std::vector<char> want;
    putWant(f.fd, want, 4 << 20, 8192, 4);
    ASSERT_EQ(ftruncate(f.fd, (12 << 20) + 1000), 0);
    want.resize((12 << 20) + 1000, 0);
    ASSERT_EQ(ufsmap_allocate(f.fd, f.fd, 0, (int64_t)want.size()), 0);
    for (int64_t at = 0; at < (int64_t)want.size();) {
        MapRun r = look(f.fd, at);
        ASSERT_NE(r.sector, -1) << "hole left at " << at;
        ASSERT_GT(r.len, 0);
        at += r.len;
    }
    EXPECT_TRUE(mapMatches(f.fd, d.slice, want));
}

// What a client writes to an allocated hole goes straight to the disk, at the sectors of the
// map; the server then reads the file through its file system: the allocation must leave extents
// the file system reads from the disk (not ones it answers with zeros itself), also in the
// partial last block, whose allocation goes through the cache.
TEST_F(UfsMapDiskChange, RawWritesToAnAllocatedHoleAreWhatTheFileReads)
{
    ScratchFile f(d.mountp, "rawafter");
    ASSERT_GE(f.fd, 0);
    const int64_t size = (9 << 20) + 1000;
    ASSERT_EQ(ftruncate(f.fd, size), 0);
    ASSERT_EQ(ufsmap_allocate(f.fd, f.fd, 0, size), 0);
    auto want = pattern((size_t)size, 6);
    // The client's way to the disk: the whole-disk device (the slice's own device is the mount's).
    for (int64_t at = 0; at < size;) {
        MapRun r = look(f.fd, at);
        ASSERT_NE(r.sector, -1) << "hole left at " << at;
        ASSERT_GT(r.len, 0);
        std::vector<char> run((size_t)r.len, 0);
        memcpy(run.data(), want.data() + at, (size_t)std::min(r.len, size - at));
        ASSERT_TRUE(ufstest::rawIO(true, d.whole, (d.sliceStart + r.sector) * 512, run.data(), run.size()))
            << "raw write at " << at;
        at += r.len;
    }
    ASSERT_EQ(posix_fadvise(f.fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    std::vector<char> got((size_t)size);
    ASSERT_EQ(pread(f.fd, got.data(), got.size(), 0), (ssize_t)size);
    int64_t bad = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
    EXPECT_EQ(bad, size) << "the file reads other bytes than the disk's from offset " << bad;
}

// More extents than one FIEMAP answer holds, and than one snapshot keeps: every run right across
// the seams, whole-block data runs and hole runs alternating.
TEST_F(UfsMapDiskChange, ManyExtentsMapRightAcrossSeams)
{
    ScratchFile f(d.mountp, "many");
    ASSERT_GE(f.fd, 0);
    constexpr int BLOCKS = 9000;
    std::vector<char> want;
    want.reserve((size_t)BLOCKS * 2 * BS);
    for (int i = 0; i < BLOCKS; i++)
        putWant(f.fd, want, (int64_t)i * 2 * BS, BS, i);
    ASSERT_EQ(fsync(f.fd), 0);
    int64_t runs = 0;
    EXPECT_TRUE(mapMatches(f.fd, d.slice, want, &runs));
    EXPECT_EQ(runs, BLOCKS);
    // Once more, from what the first walk left behind.
    EXPECT_TRUE(mapMatches(f.fd, d.slice, want, &runs));
    EXPECT_EQ(runs, BLOCKS);
}

}  // namespace
