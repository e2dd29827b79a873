// The block-map walk over a scripted file: merging, rounding, buffer limits, holes with and
// without allocation, and lookups that give nothing to step over.
#include "ufsmod/ufsmod_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "corvane/ufsmod.h"
#include "corvane/volinfo.h"

namespace {

// A file as runs of bytes: each mapped run at a first sector, or a hole.
struct FakeRun {
    int64_t off, len, sector;   // sector -1: hole
};

struct FakeFile {
    explicit FakeFile(std::vector<FakeRun> r) : runs(std::move(r)) {}
    std::vector<FakeRun> runs;
    int allocFails = 0;       // bmap_write answers this errno (0: allocates)
    bool zeroRun = false;     // every lookup gives a run of 0 bytes
    std::vector<std::pair<int64_t, int>> writes;   // (offset, size) of each allocation
};

FakeFile *g_file;

int fakeRead(struct inode *, u_offset_t off, int64_t *bn, int *len)
{
    *bn = -1;
    *len = 0;
    if (g_file->zeroRun)
        return 0;
    for (const FakeRun &r : g_file->runs) {
        if ((int64_t)off >= r.off && (int64_t)off < r.off + r.len) {
            *bn = r.sector < 0 ? -1 : r.sector + ((int64_t)off - r.off) / 512;
            *len = (int)(r.off + r.len - (int64_t)off);
            return 0;
        }
    }
    return EINVAL;   // past the scripted file
}

// Every hole of the 8 KiB blocks holding [off, off + size) gets sectors of its own far from the
// rest; mapped runs stay as they are.
int fakeWrite(struct inode *, u_offset_t off, int size, int allocOnly, cred_t *)
{
    EXPECT_EQ(allocOnly, UFS_ALLOC_ONLY);
    g_file->writes.emplace_back((int64_t)off, size);
    if (g_file->allocFails)
        return g_file->allocFails;
    int64_t from = (int64_t)off - (int64_t)off % 8192, to = ((int64_t)off + size + 8191) / 8192 * 8192;
    std::vector<FakeRun> out;
    for (const FakeRun &r : g_file->runs) {
        int64_t a = std::max(r.off, from), b = std::min(r.off + r.len, to);
        if (r.sector >= 0 || a >= b) {
            out.push_back(r);
            continue;
        }
        if (a > r.off)
            out.push_back({r.off, a - r.off, -1});
        out.push_back({a, b - a, 900000 + a / 512});
        if (b < r.off + r.len)
            out.push_back({b, r.off + r.len - b, -1});
    }
    g_file->runs = out;
    return 0;
}

struct Ext {
    int64_t bo, nb;
    bool operator==(const Ext &) const = default;
};

struct Outcome {
    int rc;
    uint32_t used;
    FSMapInfo head;
    std::vector<Ext> ext;
};

Outcome walk(FakeFile &f, int64_t start, int64_t end, uint32_t bufSize, uint32_t flags)
{
    g_file = &f;
    std::vector<unsigned char> buf(bufSize, 0);
    UFSWalk w{fakeRead, fakeWrite, nullptr, nullptr, start, end, bufSize, flags};
    Outcome o{};
    o.rc = ufsmod_walk(w, buf.data(), &o.used);
    memcpy(&o.head, buf.data(), UFS_MAP_HEAD);
    for (int i = 0; i < o.head.nExtents; i++) {
        CompactExtent e;
        memcpy(&e, buf.data() + UFS_MAP_HEAD + 16 * i, sizeof e);
        o.ext.push_back({e.BlockOffset, e.nBlocks});
    }
    return o;
}

const int64_t K = 1024;

TEST(UfsmodWalk, Cases)
{
    // Runs used below: A = [0,8K) at 100, B = [8K,16K) at 116 (continues A), C = [16K,24K) at 500,
    // H = hole [24K,32K), D = [32K,40K) at 700.
    const std::vector<FakeRun> file = {
        {0, 8 * K, 100}, {8 * K, 8 * K, 116}, {16 * K, 8 * K, 500}, {24 * K, 8 * K, -1}, {32 * K, 8 * K, 700}};
    struct Case {
        const char *what;
        int64_t start, end;
        uint32_t bufSize, flags;
        int rc, status;
        int64_t fileOffset, fileBytes;
        std::vector<Ext> ext;
    } cases[] = {
        {"contiguous runs merge", 0, 16 * K, 4096, 0, 0, 0, 0, 16 * K, {{100, 32}}},
        {"start rounds down to a sector", 1000, 16 * K, 4096, 0, 0, 0, 512, 16 * K - 512, {{101, 31}}},
        {"head only", 0, 16 * K, 64, 0, UFS_ERR_PARTIAL, 0, 0, 0, {}},
        // A full buffer ends the walk even where the next run would only continue the last extent.
        {"buffer full", 0, 40 * K, 64 + 16, 0, UFS_ERR_PARTIAL, 0, 0, 8 * K, {{100, 16}}},
        {"no room for the next extent", 0, 40 * K, 64 + 24, 0, UFS_ERR_PARTIAL, 0, 0, 16 * K, {{100, 32}}},
        {"a hole stops the walk", 0, 40 * K, 4096, 0, UFS_ERR_PARTIAL, UFS_STATUS_HOLE, 0, 24 * K,
         {{100, 32}, {500, 16}}},
        {"a hole with no room left is no hole status", 0, 40 * K, 64 + 32, 0, UFS_ERR_PARTIAL, 0, 0, 24 * K,
         {{100, 32}, {500, 16}}},
        {"empty range", 8 * K, 8 * K, 4096, 0, 0, 0, 8 * K, 0, {}},
        {"the last run is taken whole", 0, 20 * K, 4096, 0, 0, 0, 0, 24 * K, {{100, 32}, {500, 16}}},
        {"a lookup error ends the walk", 32 * K, 48 * K, 4096, 0, UFS_ERR_PARTIAL, 0, 32 * K, 8 * K, {{700, 16}}},
    };
    for (const Case &c : cases) {
        FakeFile f(file);
        Outcome o = walk(f, c.start, c.end, c.bufSize, c.flags);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.head.vendorStatus, c.status);
        EXPECT_EQ(o.head.extentType, FS_EXT_COMPACT);
        EXPECT_EQ(o.head.fileOffset, c.fileOffset);
        EXPECT_EQ(o.head.fileBytes, c.fileBytes);
        EXPECT_EQ(o.head.msgLen, (int)(64 + 16 * c.ext.size()));
        EXPECT_EQ(o.used, (uint32_t)o.head.msgLen);
        EXPECT_EQ(o.head.fileSize, 0);
        EXPECT_EQ(o.head.allocation, 0);
        EXPECT_EQ(o.ext, c.ext);
        EXPECT_TRUE(f.writes.empty());
    }
}

TEST(UfsmodWalk, HolesAreAllocatedOnRequest)
{
    // Each allocation is a write-out of its own: the first hole asks for every hole up to the
    // end of the walk at once, not for one piece after another.
    FakeFile f({{0, 8 * K, 100}, {8 * K, 24 * K, -1}, {32 * K, 8 * K, 700}, {40 * K, 16 * K, -1},
                {56 * K, 8 * K, 800}});
    Outcome o = walk(f, 0, 64 * K, 4096, UFS_MAP_ALLOCATE);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.head.vendorStatus, 0);
    EXPECT_EQ(o.head.fileBytes, 64 * K);
    ASSERT_EQ(f.writes.size(), 1u);
    EXPECT_EQ(f.writes[0], std::make_pair(8 * K, (int)(56 * K)));
    EXPECT_EQ(o.ext, (std::vector<Ext>{{100, 16}, {900000 + 16, 48}, {700, 16}, {900000 + 80, 32}, {800, 16}}));

    // A walk that begins inside a hole asks from where it begins.
    FakeFile g({{0, 32 * K, -1}});
    o = walk(g, 12 * K, 32 * K, 4096, UFS_MAP_ALLOCATE);
    EXPECT_EQ(o.rc, 0);
    ASSERT_EQ(g.writes.size(), 1u);
    EXPECT_EQ(g.writes[0], std::make_pair(12 * K, (int)(20 * K)));
}

TEST(UfsmodWalk, FailedAllocationAndEmptyRunsEndTheWalk)
{
    FakeFile full({{0, 8 * K, 100}, {8 * K, 8 * K, -1}});
    full.allocFails = ENOSPC;
    Outcome o = walk(full, 0, 16 * K, 4096, UFS_MAP_ALLOCATE);
    EXPECT_EQ(o.rc, UFS_ERR_PARTIAL);
    EXPECT_EQ(o.head.vendorStatus, UFS_STATUS_HOLE);
    EXPECT_EQ(o.ext, (std::vector<Ext>{{100, 16}}));
    EXPECT_EQ(full.writes.size(), 1u);

    FakeFile stuck({{0, 8 * K, 100}});
    stuck.zeroRun = true;
    o = walk(stuck, 0, 8 * K, 4096, 0);
    EXPECT_EQ(o.rc, UFS_ERR_PARTIAL);
    EXPECT_EQ(o.head.nExtents, 0);
    EXPECT_EQ(o.head.fileBytes, 0);
}

}  // namespace
