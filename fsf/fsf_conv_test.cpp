// The map converters on hand-built volumes and maps: placement by layout, the edges of the walk,
// full canonical maps, and layout parameters that have no sound placement.
#include <gtest/gtest.h>

#include "fsf/testing/fixture.h"
#include "fsf/testing/volmaps.h"

using namespace fake;

namespace {

// Runs hand-built volumes and maps through the converters and compares the outcome with literal
// numbers. A test makes a volume with makeVol, samVol or veltVol and a map with compactMap,
// verboseMap or makeMap, converts a byte range through canonical or by a direct converter call,
// and checks the return code before it looks at pieces. An expected piece is written as file byte,
// disk byte, length, member ordinal and validity, with the disk byte counted from the start of the
// member's slice, not of the disk. The tests share no volumes or maps, so their order does not
// matter.
struct P {
    int64_t file, disk, bytes;
    int32_t ord, validity;
};

// Compares piece by piece and then checks the header against the same list: the lengths must add
// up to fileBytes, and msgLen must be the head plus 32 bytes a piece. An ASSERT here leaves only
// this helper, so the calling test goes on after a mismatch.
void expectPieces(const FSMapInfo *c, const std::vector<P> &want)
{
    auto got = piecesOf(c);
    // Has to stop the helper on a mismatch, because the loop below indexes got by the length of
    // want.
    ASSERT_EQ(got.size(), want.size());
    int64_t sum = 0;
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE("piece " + std::to_string(i));
        EXPECT_EQ(got[i].LogicalByteAddr, want[i].file);
        EXPECT_EQ(got[i].PhysicalByteAddr, want[i].disk);
        EXPECT_EQ(got[i].nBytes, want[i].bytes);
        EXPECT_EQ(got[i].VolumeOrdinal, want[i].ord);
        EXPECT_EQ(got[i].validity, want[i].validity);
        sum += want[i].bytes;
    }
    EXPECT_EQ(c->fileBytes, sum);
    EXPECT_EQ(c->extentType, FS_EXT_CANONICAL);
    EXPECT_EQ(c->msgLen, FSMAPINFO_HEADSIZE + 32 * (int)want.size());
}

VerboseExtent vx(int64_t file, int64_t disk, int64_t bytes, int32_t ord = 0, int32_t validity = 0)
{
    VerboseExtent e{};
    e.LogicalByteAddr = file;
    e.PhysicalByteAddr = disk;
    e.nBytes = bytes;
    e.VolumeOrdinal = ord;
    e.validity = validity;
    return e;
}

class Conv : public CoreTest {};

// Each row can be worked out by hand. In the 64 KiB NT stripe, block 25000 of 8 bytes is volume
// byte 200000, which is 3392 bytes into unit 3. Over 3 members that unit is row 1 of member 0, so
// the disk byte is 65536 + 3392 = 68928 and 62144 bytes are left before unit 4 on member 1.
TEST_F(Conv, PlacementByLayout)
{
    struct Case {
        const char *name;
        int glom, glomInfo, bs;
        std::vector<DiskSpec> disks;
        std::vector<CompactExtent> runs;
        int64_t off, n;
        std::vector<P> want;
    } cases[] = {
        {"concat: a run across the end of member 0", FS_GLOM_CONCAT, 0, 512, {{1000}, {2000}}, {{990, 20}}, 0, 10240,
         {{0, 506880, 5120, 0, 0}, {5120, 0, 5120, 1, 0}}},
        {"NT stripe: 64 KiB units over 3 members", FS_GLOM_NTSTRIPE, 64, 8, {{100000}, {100000}, {100000}},
         {{25000, 12500}}, 0, 100000, {{0, 68928, 62144, 0, 0}, {62144, 65536, 37856, 1, 0}}},
        {"UFS stripe: 16 KiB units over 2 members", FS_GLOM_UFSSTRIPE, 16, 512, {{1000}, {1000}}, {{80, 16}}, 0, 8192,
         {{0, 24576, 8192, 0, 0}}},
        {"NT stripe of 2048: a unit of 2048 bytes", FS_GLOM_NTSTRIPE, 2048, 512, {{100}, {100}}, {{3, 6}}, 0, 3072,
         {{0, 1536, 512, 0, 0}, {512, 0, 2048, 1, 0}, {2560, 2048, 512, 0, 0}}},
        {"concat: a run over three members", FS_GLOM_CONCAT, 0, 512, {{4}, {2}, {4}}, {{3, 4}}, 0, 2048,
         {{0, 1536, 512, 0, 0}, {512, 0, 1024, 1, 0}, {1536, 0, 512, 2, 0}}},
        {"simple: start inside the second run, end inside the third", FS_GLOM_SIMPLE, 0, 512, {{1000}},
         {{10, 4}, {100, 4}, {200, 4}}, 2560, 2048, {{2560, 51712, 1536, 0, 0}, {4096, 102400, 512, 0, 0}}},
        {"UFS stripe: a run across two unit boundaries", FS_GLOM_UFSSTRIPE, 1, 512, {{100}, {100}}, {{1, 4}}, 0, 2048,
         {{0, 512, 512, 0, 0}, {512, 0, 1024, 1, 0}, {1536, 1024, 512, 0, 0}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto v = makeVol(c.glom, c.glomInfo, c.bs, c.disks);
        auto m = compactMap(c.runs, c.bs);
        int32_t rc;
        Cmap cm = canonical(v.get(), m.get(), c.off, c.n, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(cm->fileOffset, c.off);
        expectPieces(cm.get(), c.want);
    }
}

// Verbose and simple extents carry their own member ordinal, so the stripe arithmetic must not
// touch them. The request starts 512 bytes into the first extent, which moves its disk byte from
// 4096 to 4608, and the validity values 6 and 5 must come through unchanged.
TEST_F(Conv, MembersNamedByTheMapAreCopiedWhateverTheLayout)
{
    auto v = makeVol(FS_GLOM_NTSTRIPE, 64, 512, {{1000}, {1000}, {1000}});
    auto m = verboseMap({vx(0, 4096, 1024, 2, 6), vx(1024, 0, 512, 1, 5)});
    int32_t rc;
    Cmap cm = canonical(v.get(), m.get(), 512, 1024, &rc);
    ASSERT_EQ(rc, 0);
    expectPieces(cm.get(), {{512, 4608, 512, 2, 6}, {1024, 0, 512, 1, 5}});

    // Simple extents: blocks of the volume's BlockSize.
    SimpleExtent s{};
    // Slice block 3 of 4096 bytes is byte 12288, and the request begins one block into the extent,
    // hence disk byte 16384 on member 1.
    s.VolOrd = 1;
    s.VolSliceBlock = 3;
    s.NBlocks = 2;
    auto sm = makeMap(FS_EXT_SIMPLE, std::vector<SimpleExtent>{s}, 8192);
    auto v4 = makeVol(FS_GLOM_SIMPLE, 0, 4096, {{10}, {10}});
    cm = canonical(v4.get(), sm.get(), 4096, 4096, &rc);
    ASSERT_EQ(rc, 0);
    expectPieces(cm.get(), {{4096, 16384, 4096, 1, 0}});
}

// The single run holds 4 blocks, 2048 bytes, while the header claims 4096. The first request
// covers 1024 to 3072 and so begins inside the run but ends beyond it; the second begins exactly
// at its end. Both must give the same error although the header would allow them.
TEST_F(Conv, RangesTheMapDoesNotCover)
{
    auto v = makeVol(FS_GLOM_SIMPLE, 0, 512, {{1000}});
    auto m = compactMap({{10, 4}}, 512, 0);
    m->fileBytes = 4096;   // claims more than its extents hold
    int32_t rc;
    Cmap cm = canonical(v.get(), m.get(), 1024, 2048, &rc);
    EXPECT_EQ(rc, FS_E_UNKNOWN_OFFSET);   // the walk runs out after the first run
    cm = canonical(v.get(), m.get(), 2048, 512, &rc);
    EXPECT_EQ(rc, FS_E_UNKNOWN_OFFSET);   // no run holds the offset
}

TEST_F(Conv, FullCanonicalMaps)
{
    // 1,023 one-block runs on a simple volume: 1,022 pieces, then FS_E_PARTIAL.
    std::vector<CompactExtent> runs;
    // Using every second volume block leaves a gap between neighbouring runs, so no two of them
    // are adjacent on disk and each needs its own piece.
    for (int i = 0; i < 1023; i++)
        runs.push_back({2 * i, 1});
    auto v = makeVol(FS_GLOM_SIMPLE, 0, 512, {{4096}});
    auto m = compactMap(runs, 512);
    int32_t rc;
    Cmap cm = canonical(v.get(), m.get(), 0, 1023 * 512, &rc);
    EXPECT_EQ(rc, FS_E_PARTIAL);
    EXPECT_EQ(cm->nExtents, BLOCKIO_CMAP_PIECES);
    EXPECT_EQ(BLOCKIO_CMAP_PIECES, 1022);

    // The UFS stripe answers -1, which the dispatch turns into -7.
    auto u = makeVol(FS_GLOM_UFSSTRIPE, 1, 512, {{4096}, {4096}});
    // One run can overflow the map as well, through its stripe cuts. A unit of 1 KiB is 2 blocks,
    // so 2044 blocks make exactly 1022 pieces and still fit, while 2048 blocks would need 1024.
    auto one = compactMap({{0, 2044}}, 512);
    cm = canonical(u.get(), one.get(), 0, 2044 * 512, &rc);
    EXPECT_EQ(rc, 0);
    one = compactMap({{0, 2048}}, 512);
    cm = canonical(u.get(), one.get(), 0, 2048 * 512, &rc);
    EXPECT_EQ(rc, -1);
}

// Block -1 marks the hole. The request covers file bytes 512 to 3584: half of the first run, the
// whole hole of 2048 bytes from 1024, and one block of the last run. Blocks 4 to 9 lie within the
// first 16 KiB unit and the first member, so no layout adds a cut and three pieces are right for
// all four.
TEST_F(Conv, AHoleInACompactRunIsAHolePiece)
{
    for (int glom : {FS_GLOM_SIMPLE, FS_GLOM_CONCAT, FS_GLOM_NTSTRIPE, FS_GLOM_UFSSTRIPE}) {
        SCOPED_TRACE(glom);
        auto v = makeVol(glom, 16, 512, {{1000}, {1000}});
        auto m = compactMap({{4, 2}, {-1, 4}, {8, 2}}, 512);
        int32_t rc;
        Cmap cm = canonical(v.get(), m.get(), 512, 3072, &rc);
        ASSERT_EQ(rc, 0);
        auto p = piecesOf(cm.get());
        ASSERT_EQ(p.size(), 3u);
        EXPECT_EQ(p[1].LogicalByteAddr, 1024);
        EXPECT_EQ(p[1].nBytes, 2048);
        EXPECT_EQ(p[1].validity, FS_VALIDITY_HOLE);
        EXPECT_EQ(p[0].validity, 0);
        EXPECT_EQ(p[2].validity, 0);
    }
}

// These maps and volumes must be refused instead of giving a wrong disk address or a division by
// zero. The two concat rows probe the end of 4 + 4 blocks: a run at block 8 starts outside, a run
// of 4 at block 6 would end at 10. A UFS unit of 1 KiB under 4096-byte blocks holds less than one
// block.
TEST_F(Conv, LayoutsWithoutASoundPlacementAreRejected)
{
    struct Case {
        const char *name;
        int glom, glomInfo, bs;
        std::vector<DiskSpec> disks;
        std::vector<CompactExtent> runs;
    } cases[] = {
        {"concat: the run starts past the last member", FS_GLOM_CONCAT, 0, 512, {{4}, {4}}, {{8, 2}}},
        {"concat: the run reaches past the last member", FS_GLOM_CONCAT, 0, 512, {{4}, {4}}, {{6, 4}}},
        {"NT stripe of unit 0", FS_GLOM_NTSTRIPE, 0, 512, {{100}, {100}}, {{0, 4}}},
        {"UFS stripe of unit 0", FS_GLOM_UFSSTRIPE, 0, 512, {{100}, {100}}, {{0, 4}}},
        {"UFS stripe unit below the block", FS_GLOM_UFSSTRIPE, 1, 4096, {{100}, {100}}, {{0, 4}}},
        {"stripe over no disks", FS_GLOM_NTSTRIPE, 64, 512, {}, {{0, 4}}},
        {"a block size of 0", FS_GLOM_SIMPLE, 0, 0, {{100}}, {{0, 4}}},
        {"a negative block other than the hole mark", FS_GLOM_SIMPLE, 0, 512, {{100}}, {{-2, 4}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto v = makeVol(c.glom, c.glomInfo, c.bs, c.disks);
        // Only the volume gets the block size of 0; the map is built with 512, so the request
        // still has a length and the refusal comes from the volume.
        auto m = compactMap(c.runs, c.bs ? c.bs : 512);
        int32_t rc;
        Cmap cm = canonical(v.get(), m.get(), 0, m->fileBytes, &rc);
        EXPECT_EQ(rc, FS_E_INVALID_MAP);
    }
    auto v = makeVol(FS_GLOM_SIMPLE, 0, 512, {{100}});
    auto m = compactMap({{0, 4}}, 512);
    // Changes the type of an otherwise good map, so that the extent type is the only thing left to
    // refuse.
    m->extentType = 4;
    int32_t rc;
    Cmap cm = canonical(v.get(), m.get(), 0, 1024, &rc);
    EXPECT_EQ(rc, FS_E_INVALID_MAP);
}

// Here a unit number cannot be found by shifting or masking. Byte 2048 lies in unit 0 with 1024
// bytes left, unit 1 puts 3072 bytes on member 1, and unit 2 returns to member 0 at row 1, disk
// byte 3072, for the last 2048.
TEST_F(Conv, StripeUnitsThatAreNoPowerOfTwo)
{
    // 3 KiB units over 2 members: unit q of the volume is on member q % 2, row q / 2.
    auto v = makeVol(FS_GLOM_NTSTRIPE, 3, 512, {{100}, {100}});
    auto m = compactMap({{4, 12}}, 512);   // volume bytes 2048 to 8192
    int32_t rc;
    Cmap cm = canonical(v.get(), m.get(), 0, 6144, &rc);
    ASSERT_EQ(rc, 0);
    expectPieces(cm.get(), {{0, 2048, 1024, 0, 0}, {1024, 0, 3072, 1, 0}, {4096, 3072, 2048, 0, 0}});
}

// ---- SAM ------------------------------------------------------------------------------------

Rec<VolInfo> samVol(std::vector<uint32_t> flags, int unit)
{
    std::vector<DiskSpec> d;
    for (uint32_t f : flags)
        d.push_back({1 << 20, 0, f});
    return makeVol(FS_GLOM_SAM, unit, 512, d, FS_TYPE_SAM);
}

// Byte 100000 is 34464 bytes into unit 1, which lies on disk 1 in row 0: 1048576 + 34464 =
// 1083040, with 31072 bytes left in the unit. Unit 2 is back on the leader one row further, at
// 1114112, and the last 3392 bytes come from unit 3 on disk 1.
TEST_F(Conv, SamStripeGroupWithHeadAndTailTrim)
{
    auto v = samVol({0, 1, 0, 1}, 65536);
    auto m = verboseMap({vx(0, 1048576, 262144, 0, 0)});
    int32_t rc;
    Cmap cm = canonical(v.get(), m.get(), 100000, 100000, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(cm->fileOffset, 100000);
    expectPieces(cm.get(), {{100000, 1083040, 31072, 1, 0}, {131072, 1114112, 65536, 0, 0}, {196608, 1114112, 3392, 1, 0}});
}

TEST_F(Conv, SamRunsThatAreNotStriped)
{
    auto v = samVol({0, 1, 0, 1}, 65536);
    // A hole on a group leader is one piece; so is the hole after the last extent.
    auto m = verboseMap({vx(0, 0, 200000, 2, 1)});
    // Raises the map's size above its only extent, so the bytes from 200000 up count as a hole.
    // Without this the request would reach past the map, which SamRejections expects to fail with
    // FS_E_UNKNOWN_OFFSET.
    m->fileBytes = 300000;
    int32_t rc;
    Cmap cm = canonical(v.get(), m.get(), 65536, 200000, &rc);
    ASSERT_EQ(rc, 0);
    expectPieces(cm.get(), {{65536, 65536, 134464, 2, 1}, {200000, 0, 65536, 0, 1}});

    // Simple extents are in 512-byte units whatever the block size; a request on a unit boundary
    // needs no head trim.
    SimpleExtent s{};
    s.VolOrd = 2;
    // Slice block 1024 times 512 is 524288. The BlockSize of 4096 set below must not enter, or the
    // address would be 4194304. The request starts at unit 1, hence on disk 3 first, and then
    // takes row 1 of disk 2.
    s.VolSliceBlock = 1024;
    s.NBlocks = 512;
    auto sm = makeMap(FS_EXT_SIMPLE, std::vector<SimpleExtent>{s}, 262144);
    auto v4 = samVol({0, 1, 0, 1}, 65536);
    v4->BlockSize = 4096;
    cm = canonical(v4.get(), sm.get(), 65536, 131072, &rc);
    ASSERT_EQ(rc, 0);
    expectPieces(cm.get(), {{65536, 524288, 65536, 3, 0}, {131072, 589824, 65536, 2, 0}});
}

// Calls the SAM converter directly, so the codes are its own. The row with a later run on a
// non-leader begins with a valid extent, which shows that the leader check applies to each run the
// request reaches and not just to the first.
TEST_F(Conv, SamRejections)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> flags;
        int unit;
        std::vector<VerboseExtent> ext;
        int64_t off, n;
        int32_t rc;
    } cases[] = {
        {"an extent on a disk that is no group leader", {0, 1}, 65536, {vx(0, 0, 65536, 1)}, 0, 4096, FS_E_INVALID_MAP},
        {"a later run on a non-leader", {0, 1, 0}, 65536, {vx(0, 0, 131072, 0), vx(131072, 0, 65536, 1)}, 0, 196608,
         FS_E_INVALID_MAP},
        {"a stripe unit of 0 on a group of two", {0, 1}, 0, {vx(0, 0, 65536, 0)}, 4096, 4096, FS_E_INVALID_MAP},
        {"a negative stripe unit", {0, 1}, -512, {vx(0, 0, 65536, 0)}, 0, 4096, FS_E_INVALID_MAP},
        {"the first disk continues a group", {1, 0}, 65536, {vx(0, 0, 65536, 0)}, 0, 4096, FS_E_INVALID_MAP},
        {"a meta device that continues a group", {0, 3}, 65536, {vx(0, 0, 65536, 0)}, 0, 4096, FS_E_INVALID_MAP},
        {"an ordinal past the disks", {0}, 65536, {vx(0, 0, 65536, 5)}, 0, 4096, FS_E_INVALID_MAP},
        {"a range past the map", {0}, 65536, {vx(0, 0, 65536, 0)}, 61440, 8192, FS_E_UNKNOWN_OFFSET},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto v = samVol(c.flags, c.unit);
        auto m = verboseMap(c.ext);
        FSMapInfo *out = nullptr;
        Rec<FSMapInfo> buf(BLOCKIO_CMAP_BYTES);
        // The capacity is passed by pointer and the converter may overwrite it, as the full-map
        // test shows, so it is set afresh for each case.
        int32_t cap = BLOCKIO_CMAP_BYTES;
        out = buf.get();
        EXPECT_EQ(FS_SamConvertMap(v.get(), m.get(), out, &cap, c.off, c.n), c.rc);
    }
    // A stripe unit of 0 is harmless where nothing is striped.
    auto v = samVol({0, 0}, 0);
    auto m = verboseMap({vx(0, 0, 65536, 1)});
    int32_t rc;
    Cmap cm = canonical(v.get(), m.get(), 4096, 4096, &rc);
    EXPECT_EQ(rc, 0);
}

// A 512-byte unit over two disks cuts 1100 units into 1100 pieces, too many for the buffer. The
// capacity then comes back as the bytes needed, 1100 * 32 + 64 = 35264, and nExtents stays 0,
// unlike the simple layout above, which returns the pieces that fit.
TEST_F(Conv, SamFullMapTellsTheSizeNeeded)
{
    auto v = samVol({0, 1}, 512);
    auto m = verboseMap({vx(0, 0, 1100 * 512, 0)});
    Rec<FSMapInfo> buf(BLOCKIO_CMAP_BYTES);
    int32_t cap = BLOCKIO_CMAP_BYTES;
    EXPECT_EQ(FS_SamConvertMap(v.get(), m.get(), buf.get(), &cap, 0, 1100 * 512), FS_E_PARTIAL);
    EXPECT_EQ(cap, 35264);
    EXPECT_EQ(buf->nExtents, 0);
}

// ---- VELT LVM RAID0 -------------------------------------------------------------------------

Rec<VolInfo> veltVol()
{
    // Four disks A-D, each with two partitions of 1,000 sectors: entries 0-3 the first ones,
    // 4-7 the second ones.
    std::vector<DiskSpec> d;
    for (int row = 0; row < 2; row++)
        for (int col = 0; col < 4; col++)
            d.push_back({1000, row * 1000, 0, (unsigned char)('A' + col)});
    return makeVol(FS_GLOM_VELTLVM_RAID0, 65536, 512, d);
}

// A unit is 128 sectors, so sector 7812 is 4 sectors into unit 61, which is column 1, row 15. Row
// 15 starts at sector 1920 of the column; less the 1000 of the first partition, the run begins at
// 924 in entry 5, byte 473088, with 124 sectors left. Unit 62 follows at sector 920 of entry 6.
TEST_F(Conv, VeltRunAcrossTwoStripeUnits)
{
    auto v = veltVol();
    auto m = compactMap({{7812, 200}}, 512);
    int32_t rc;
    Cmap cm = canonical(v.get(), m.get(), 0, 102400, &rc);
    ASSERT_EQ(rc, 0);
    expectPieces(cm.get(), {{0, 473088, 63488, 5, 0}, {63488, 471040, 38912, 6, 0}});
}

TEST_F(Conv, VeltRequestsAcrossRunsAndInsideOneUnit)
{
    auto v = veltVol();
    auto m = compactMap({{0, 256}, {1024, 256}}, 512);
    int32_t rc;
    // Inside one stripe unit: one piece.
    Cmap cm = canonical(v.get(), m.get(), 4096, 8192, &rc);
    ASSERT_EQ(rc, 0);
    expectPieces(cm.get(), {{4096, 4096, 8192, 0, 0}});
    // From the middle of the first run into the second: cut at both ends.
    cm = canonical(v.get(), m.get(), 100352, 65536, &rc);
    ASSERT_EQ(rc, 0);
    expectPieces(cm.get(), {{100352, 34816, 30720, 1, 0}, {131072, 131072, 34816, 0, 0}});
}

TEST_F(Conv, VeltStripeWidthIsComputedOncePerMount)
{
    auto v = veltVol();
    auto m = compactMap({{7812, 200}}, 512);
    int32_t rc;
    Cmap cm = canonical(v.get(), m.get(), 0, 102400, &rc);
    ASSERT_EQ(rc, 0);
    // Reads the kept width at its raw byte position in VolInfo, so moving that field breaks this
    // check even if the conversion still works.
    EXPECT_EQ(reinterpret_cast<signed char *>(v.get())[103], 4);
    // Entries that no longer repeat would give a width of 8; the kept width still places the run.
    VolInfo_Disks(v.get())[4].DiskID[0] = 'Z';
    cm = canonical(v.get(), m.get(), 0, 102400, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(piecesOf(cm.get())[0].VolumeOrdinal, 5);
}

// The failures share the code -54, also where other converters answer FS_E_UNKNOWN_OFFSET. The map
// of 16 sectors ends at byte 8192, so the first request starts right at the end and the second
// starts inside but needs 4096 bytes more. A unit of 256 bytes is less than one sector, and sector
// 8000 is the first one past 8 entries of 1,000.
TEST_F(Conv, VeltRejections)
{
    auto v = veltVol();
    int32_t rc;
    auto past = compactMap({{0, 16}}, 512);
    Rec<FSMapInfo> buf(BLOCKIO_CMAP_BYTES);
    int32_t cap = BLOCKIO_CMAP_BYTES;
    EXPECT_EQ(FS_VELTLVMConvertMap(v.get(), past.get(), buf.get(), &cap, 8192, 512), -54);   // past the last run
    EXPECT_EQ(FS_VELTLVMConvertMap(v.get(), past.get(), buf.get(), &cap, 4096, 8192), -54);  // runs end early
    auto verbose = verboseMap({vx(0, 0, 8192)});
    Cmap cm = canonical(v.get(), verbose.get(), 0, 4096, &rc);
    EXPECT_EQ(rc, -54);
    auto small = veltVol();
    small->GlomInfo = 256;
    auto m = compactMap({{0, 16}}, 512);
    cm = canonical(small.get(), m.get(), 0, 4096, &rc);
    EXPECT_EQ(rc, -54);
    auto beyond = compactMap({{8000, 16}}, 512);   // logical sectors past the 8 entries
    cm = canonical(v.get(), beyond.get(), 0, 4096, &rc);
    EXPECT_EQ(rc, -54);
}

} // namespace
