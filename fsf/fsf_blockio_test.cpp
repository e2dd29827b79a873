// The block I/O dispatch over fake member disks: range and layout checks, the validity table
// with its statistics, and the choice between the parallel and the serial transfer.
#include <gtest/gtest.h>

#include <numeric>

#include "fsf/testing/fake_disks.h"
#include "fsf/testing/fixture.h"
#include "fsf/testing/volmaps.h"

using namespace fake;

namespace {

// Builds one map piece. Value-initialising the struct leaves every field not set here at zero, and
// validity 0 is the kind the tests below both read and write successfully.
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

// Each test runs with two fake member disks and an initialised stripe I/O layer. Tests change cfg
// and the disk set directly, so a request must be built after the settings it depends on.
class BlockIO : public CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        useMemoryDisks(2, 1 << 20);
        // A fatal failure here keeps the test body from running, though TearDown still runs.
        ASSERT_EQ(stripeio_Initialize(), 0);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse, so the stripe I/O layer is down before the disks under it go
        // away.
        stripeio_Shutdown();
        dropDisks();
    }
    // The pid also picks the address kind: 0 describes kernel memory, any other value user memory
    // of that process. The request holds plain pointers, so volume, map and buffer must outlive
    // it.
    BlockIORequest request(VolInfo *v, FSMapInfo *m, int op, int64_t off, void *buf, int64_t n, int pid = 0)
    {
        BlockIORequest r{};
        r.op = op;
        r.align = v->BlockSize;
        r.vol = v;
        r.map = m;
        r.offset = off;
        r.addr = {buf, (size_t)n, pid ? VMEM_ADDR_USER : VMEM_ADDR_KERNEL, 0};
        r.MaxUnaligned = cfg.maxUnaligned;
        r.pid = pid;
        return r;
    }
    // Sums all buckets, with 0LL keeping the total 64 bits wide. Callers that share one stats
    // block between cases compare the sum before and after.
    int64_t physIOCount() const { return std::accumulate(std::begin(stats.physIO), std::end(stats.physIO), 0LL); }
};

TEST_F(BlockIO, RangesOutsideTheMapAndUnknownLayoutsAllocateNothing)
{
    auto v = makeVol(FS_GLOM_SIMPLE, 0, 512, {{1000}});
    // Eight blocks of 512 bytes starting at file byte 4096 cover 4096 up to 8192. The range 3584
    // to 4608 begins too early and 7680 to 8704 ends too late, so each misses by one block.
    auto m = compactMap({{0, 8}}, 512, 4096);
    const int32_t before = g_kmemstat;
    // The sentinel is only compared, never dereferenced. It tells an output left alone, as after a
    // range error, from one set to null, as after a layout error.
    FSMapInfo *sentinel = reinterpret_cast<FSMapInfo *>(&v), *out = sentinel;
    EXPECT_EQ(GetCanonicalRegion(v.get(), m.get(), 3584, 1024, &out), BLOCKIO_E_OUTSIDEMAP);
    EXPECT_EQ(GetCanonicalRegion(v.get(), m.get(), 7680, 1024, &out), BLOCKIO_E_OUTSIDEMAP);
    EXPECT_EQ(out, sentinel);
    // The range now lies inside the map, which leaves the layout as the reason for refusal.
    for (int glom : {6, -1}) {
        v->GlomType = glom;
        EXPECT_EQ(GetCanonicalRegion(v.get(), m.get(), 4096, 1024, &out), BLOCKIO_E_LAYOUT);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(g_kmemstat, before);
}

TEST_F(BlockIO, PieceValidityDecidesAndEveryJudgedPieceIsCounted)
{
    // Pieces are judged in order and the failing one still counts: reading {0, 1, 0} counts two
    // and never reaches the third. In the first case validity 5 alone would give the offline
    // error, so the hole error shows that writes are checked as a whole before any piece is judged
    // or counted.
    struct Case {
        int op;
        std::vector<int32_t> validity;
        int32_t rc;
        int counted;
    } cases[] = {
        {BLOCKIO_WRITE, {5, 1}, BLOCKIO_E_WRITEHOLE, 0},   // the write check runs first
        {BLOCKIO_WRITE, {0, 6}, BLOCKIO_E_NOTWRITABLE, 0},
        {BLOCKIO_READ, {6}, 0, 1},
        {BLOCKIO_READ, {7}, BLOCKIO_E_VALIDITY, 1},
        {BLOCKIO_WRITE, {0, 7}, BLOCKIO_E_VALIDITY, 2},
        {BLOCKIO_READ, {0, 1, 0}, BLOCKIO_E_READHOLE, 2},
        {BLOCKIO_READ, {0, 5, 0}, BLOCKIO_E_OFFLINE, 2},
        {BLOCKIO_WRITE, {0, 0}, 0, 2},
    };
    auto v = makeVol(FS_GLOM_SIMPLE, 0, 512, {{1000}});
    std::vector<uint8_t> buf(4096);
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " case of " << c.validity.size());
        std::vector<VerboseExtent> ext;
        for (size_t i = 0; i < c.validity.size(); i++)
            ext.push_back(vx(512 * i, 512 * i, 512, 0, c.validity[i]));
        auto m = verboseMap(ext);
        int64_t before = physIOCount();
        BlockIORequest r = request(v.get(), m.get(), c.op, 0, buf.data(), m->fileBytes);
        EXPECT_EQ(blockio_parallelBlockIO(&r), c.rc);
        EXPECT_EQ(physIOCount() - before, c.counted);
    }
    // The counted column adds up to 0+0+1+1+2+2+2+2 = 10. This is an absolute value, so the
    // statistics must start at zero for this test.
    EXPECT_EQ(stats.physIO[9], 10);   // all of them 512 bytes
}

TEST_F(BlockIO, AFailedParallelTransferIsRedoneSerially)
{
    auto v = makeVol(FS_GLOM_SIMPLE, 0, 512, {{1000}, {1000}});
    // The file alternates between the disks: bytes 0 to 4095 on disk 0, the next 4096 on disk 1,
    // the last 4096 on disk 0 again behind the first piece. That gives the ordinals 0, 1, 0
    // expected of the serial call.
    auto m = verboseMap({vx(0, 0, 4096, 0), vx(4096, 0, 4096, 1), vx(8192, 4096, 4096, 0)});
    std::vector<uint8_t> data(12288), back(12288);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 7 + 3);
    cfg.pio = 1;
    cfg.pioThreads = 4;
    stripeio_open(77);   // the process's open file holds its pool
    DiskSet &d = diskSet();
    d.failCall = {1};   // the first piece a worker moves
    d.record = true;
    BlockIORequest w = request(v.get(), m.get(), BLOCKIO_WRITE, 0, data.data(), 12288, 77);
    EXPECT_EQ(blockio_parallelBlockIO(&w), 0);
    // Three one-piece calls from the workers, then one serial call with all three pieces.
    ASSERT_EQ(d.callOrdinals.size(), 4u);
    // Only the last call is compared, since the workers' calls before it have no fixed order. The
    // redo carries all three pieces, including those the workers had already moved.
    EXPECT_EQ(d.callOrdinals.back(), (std::vector<int32_t>{0, 1, 0}));
    d.failCall.clear();
    // Reading back with no failure set shows that the redo left every piece on the disks.
    BlockIORequest r = request(v.get(), m.get(), BLOCKIO_READ, 0, back.data(), 12288, 77);
    EXPECT_EQ(blockio_parallelBlockIO(&r), 0);
    EXPECT_EQ(back, data);
    // Both transfers of process 77 were served by the same pool.
    EXPECT_EQ(stripeio_poolCount(), 1);

    // A disk that fails every time fails the serial redo as well.
    d.failDisk = {1};
    EXPECT_EQ(blockio_parallelBlockIO(&r), BLOCKIO_E_IO);
}

TEST_F(BlockIO, SerialTransfersWhereParallelOnesCannotRun)
{
    cfg.pio = 1;
    DiskSet &d = diskSet();
    d.record = true;
    std::vector<uint8_t> buf(8192);
    // One disk: straight to the platform, no pool.
    auto one = makeVol(FS_GLOM_SIMPLE, 0, 512, {{1000}});
    auto m1 = verboseMap({vx(0, 0, 8192, 0)});
    BlockIORequest r = request(one.get(), m1.get(), BLOCKIO_READ, 0, buf.data(), 8192, 77);
    EXPECT_EQ(blockio_parallelBlockIO(&r), 0);
    // The call counter runs on through the whole test, so each step below must add exactly one,
    // even where the map has two pieces.
    EXPECT_EQ(d.calls, 1);
    // Kernel memory has no process to take workers from: no pool, one serial call.
    auto two = makeVol(FS_GLOM_SIMPLE, 0, 512, {{1000}, {1000}});
    auto m2 = verboseMap({vx(0, 0, 4096, 0), vx(4096, 0, 4096, 1)});
    r = request(two.get(), m2.get(), BLOCKIO_READ, 0, buf.data(), 8192, 0);
    EXPECT_EQ(blockio_parallelBlockIO(&r), 0);
    EXPECT_EQ(d.calls, 2);
    // Pieces that all lie on one disk of several: no worker either.
    auto m3 = verboseMap({vx(0, 0, 4096, 1), vx(4096, 8192, 4096, 1)});
    // The volume has two disks and the request names a process, so here the placement of the
    // pieces is what rules out workers.
    r = request(two.get(), m3.get(), BLOCKIO_READ, 0, buf.data(), 8192, 77);
    EXPECT_EQ(blockio_parallelBlockIO(&r), 0);
    EXPECT_EQ(d.calls, 3);
    EXPECT_EQ(stripeio_poolCount(), 0);
    // Parallel I/O off.
    cfg.pio = 0;
    // This is the map over both disks again, this time with a process, so the switch is what is
    // being tested.
    r = request(two.get(), m2.get(), BLOCKIO_READ, 0, buf.data(), 8192, 77);
    EXPECT_EQ(blockio_parallelBlockIO(&r), 0);
    EXPECT_EQ(d.calls, 4);
    EXPECT_EQ(stripeio_poolCount(), 0);
}

TEST_F(BlockIO, AFullUfsStripeMapIsMinusSeven)
{
    auto v = makeVol(FS_GLOM_UFSSTRIPE, 1, 512, {{4096}, {4096}});
    // The caller's map has a single run of 2048 blocks, 1048576 bytes. The error is therefore
    // about the pieces the run breaks into across the stripes, not about the number of entries
    // passed in.
    auto m = compactMap({{0, 2048}}, 512);
    std::vector<uint8_t> buf(2048 * 512);
    BlockIORequest r = request(v.get(), m.get(), BLOCKIO_READ, 0, buf.data(), (int64_t)buf.size());
    EXPECT_EQ(blockio_parallelBlockIO(&r), BLOCKIO_E_CMAPFULL);
}

} // namespace
