// Fused read and write and the direct-I/O driver on one volume: the end-of-file rules, the
// zero fill, map extension, the engine results that refresh the map or wait, the onFailure
// policies, and partial-block writes from two threads.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include "fsf/testing/datapath.h"
#include "runtime/user/testlog.h"

using namespace fake;

namespace {

class Rw : public PathTest {
protected:
    File f;
    void SetUp() override
    {
        PathTest::SetUp();
        useLayout(layouts()[0]);
        f.name = "/f";
        placeFile(f.name, 0);
    }
    // A file of n bytes of a pattern, written and closed, then opened again.
    std::vector<uint8_t> makeFile(int64_t n)
    {
        std::vector<uint8_t> d(n);
        for (int64_t i = 0; i < n; i++)
            d[i] = (uint8_t)(i * 7 + 3);
        EXPECT_EQ(open(f), 0);
        int64_t moved = 0;
        EXPECT_EQ(write(f, 0, d.data(), n, &moved), 0);
        EXPECT_EQ(close(f), 0);
        EXPECT_EQ(open(f), 0);
        return d;
    }
    int requests(int fn, int flag = -1)
    {
        std::lock_guard<std::mutex> g(mdc().lock);
        int n = 0;
        for (auto &q : mdc().log)
            n += q.function == fn && (flag < 0 || q.flag == flag);
        return n;
    }
    // Maps of one verbose extent over the allocation, every piece of the given validity.
    void verboseMaps(int32_t *validity)
    {
        std::lock_guard<std::mutex> g(mdc().lock);
        mdc().mapper = [validity](unsigned char *r, int base, int cap, const FakeFile &ff) {
            int bytes = FSMAPINFO_HEADSIZE + (int)sizeof(VerboseExtent);
            if (base + bytes > cap)
                return -1;
            memset(r + base, 0, bytes);
            put<int64_t>(r, base + 0, ff.size);
            put<int64_t>(r, base + 8, ff.allocation);
            put<int32_t>(r, base + 16, bytes);
            put<int32_t>(r, base + 24, 1);
            put<int32_t>(r, base + 28, FS_EXT_VERBOSE);
            put<int64_t>(r, base + 40, ff.allocation);
            VerboseExtent v{};
            v.PhysicalByteAddr = ff.firstBlock * 512;
            v.nBytes = ff.allocation;
            v.validity = *validity;
            memcpy(r + base + FSMAPINFO_HEADSIZE, &v, sizeof v);
            return base + bytes;
        };
    }
    int rd(int64_t off, void *buf, int64_t n, int64_t *moved)
    {
        VmemAddr a = {buf, (size_t)n, VMEM_ADDR_USER, 0};
        int64_t pos = off;
        int rc = fsf_read(f.ir, &pos, &a, moved);
        if (rc == 0) {
            EXPECT_EQ(pos, off + *moved);
        }
        return rc;
    }
    int wr(int64_t off, const void *buf, int64_t n, int64_t *moved)
    {
        VmemAddr a = {const_cast<void *>(buf), (size_t)n, VMEM_ADDR_USER, 0};
        int64_t pos = off;
        int rc = fsf_write(f.ir, &pos, &a, moved);
        if (rc == 0) {
            EXPECT_EQ(pos, off + n);
        }
        return rc;
    }
    int64_t diskByteOfFile(int64_t off) { return (8 + off / 512) * 512 + off % 512; }   // simple layout
};

TEST_F(Rw, ReadsAtAndAcrossTheEndOfFile)
{
    auto d = makeFile(20000);
    std::vector<uint8_t> buf(10000);
    int calls = diskSet().calls;
    int64_t moved = 7;
    ASSERT_EQ(rd(20000, buf.data(), 100, &moved), 0);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(diskSet().calls, calls) << "no engine call at the end of file";
    ASSERT_EQ(rd(19000, buf.data(), 10000, &moved), 0);
    EXPECT_EQ(moved, 1000);
    EXPECT_EQ(memcmp(buf.data(), d.data() + 19000, 1000), 0);
}

// A reader polling at the end of file: nEofs empty reads, then one refresh of the map after
// eofDelay; the file has not grown, so the read is an end of file again, not an error.
TEST_F(Rw, PollingAtTheEndOfFileStaysAnEndOfFileUnderEveryPolicy)
{
    makeFile(4096);
    char c;
    for (int policy : {FSF_ONFAIL_ERROR, FSF_ONFAIL_LAN, FSF_ONFAIL_RETRY}) {
        SCOPED_TRACE(policy);
        cfg.onFailure = policy;
        int64_t moved = 0;
        ASSERT_EQ(rd(0, &c, 1, &moved), 0);     // data: the count of empty reads starts again
        int before = requests(SP_FC_GETEXTENDEDMAP);
        uint32_t t0 = now();
        for (int i = 1; i <= 7; i++) {
            moved = -5;
            ASSERT_EQ(rd(4096, &c, 1, &moved), 0) << "read " << i;
            EXPECT_EQ(moved, 0);
        }
        EXPECT_EQ(f.ir->forceLAN, 0);
        // Reads 3 and 6 each waited and asked once for the whole map.
        EXPECT_EQ(requests(SP_FC_GETEXTENDEDMAP) - before, 2);
        EXPECT_EQ(now() - t0, 2u * cfg.eofDelay);
        EXPECT_EQ(mdc().log.back().flag, 6);
    }
}

TEST_F(Rw, TheRefreshAtTheEndOfFileFindsWhatAnotherClientWrote)
{
    auto d = makeFile(4096);
    char c[100];
    int64_t moved = 0;
    ASSERT_EQ(rd(4096, c, 100, &moved), 0);
    ASSERT_EQ(rd(4096, c, 100, &moved), 0);
    // Another client appends 4096 bytes: the controller's size grows, the bytes are on disk.
    std::vector<uint8_t> more(4096, 0x5A);
    diskWrite(0, diskByteOfFile(4096), more.data(), 4096);
    {
        std::lock_guard<std::mutex> g(mdc().lock);
        mdc().files["/export|/f"].size = 8192;
    }
    ASSERT_EQ(rd(4096, c, 100, &moved), 0);
    EXPECT_EQ(moved, 100);
    EXPECT_EQ(c[0], 0x5A);
    EXPECT_EQ(size(f), 8192);
}

// The last block of a write at the end of file is padded with zeros by the engine, never from
// the bytes behind the caller's buffer: here an inaccessible page.
TEST_F(Rw, AWriteAtTheEndOfFileNeverReadsPastTheCallersBuffer)
{
    TearDown();
    PathTest::SetUp();
    useLayout(layouts()[1]);       // 4096-byte blocks
    placeFile(f.name, 0);
    std::vector<uint8_t> junk(8192, 0xAB);
    diskWrite(0, 8 * 4096, junk.data(), 8192);
    ASSERT_EQ(open(f), 0);
    long page = sysconf(_SC_PAGESIZE);
    auto *mem = static_cast<uint8_t *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
    uint8_t *data = mem + page - 1000;
    memset(data, 0x11, 1000);
    int calls = diskSet().calls;
    int64_t moved = 0;
    ASSERT_EQ(wr(0, data, 1000, &moved), 0);
    EXPECT_EQ(moved, 1000);
    EXPECT_EQ(size(f), 1000);
    EXPECT_GT(diskSet().calls, calls);
    std::vector<uint8_t> block(4096);
    diskRead(0, 8 * 4096, block.data(), 4096);
    EXPECT_EQ(std::count(block.begin(), block.begin() + 1000, 0x11), 1000);
    EXPECT_EQ(std::count(block.begin() + 1000, block.end(), 0), 4096 - 1000) << "the padding is zeros";
    // A second short write at the new end starts inside that block.
    ASSERT_EQ(wr(1000, data, 1000, &moved), 0);
    diskRead(0, 8 * 4096, block.data(), 4096);
    EXPECT_EQ(std::count(block.begin(), block.begin() + 2000, 0x11), 2000);
    EXPECT_EQ(std::count(block.begin() + 2000, block.end(), 0), 4096 - 2000);
    munmap(mem, 2 * page);
}

TEST_F(Rw, AWriteBeyondTheHighestWrittenByteZeroFillsTheGap)
{
    for (int zfill : {1, 0}) {
        SCOPED_TRACE(zfill);
        std::vector<uint8_t> junk(1 << 20, 0xAB);
        diskWrite(0, diskByteOfFile(0), junk.data(), junk.size());
        cfg.zfill = zfill;
        makeFile(65536);
        int64_t before = stats.fusedWrite;
        std::vector<uint8_t> data(100, 0x33);
        int64_t moved = 0;
        ASSERT_EQ(wr(640 * 1024, data.data(), 100, &moved), 0);
        EXPECT_EQ(stats.fusedWrite - before, 100 + (zfill ? 576 * 1024 : 0));
        EXPECT_EQ(f.ir->highWater, 640 * 1024 + 100);
        std::vector<uint8_t> gap(576 * 1024);
        diskRead(0, diskByteOfFile(65536), gap.data(), gap.size());
        EXPECT_EQ(std::count(gap.begin(), gap.end(), zfill ? 0 : 0xAB), (long)gap.size());
        ASSERT_EQ(close(f), 0);
    }
}

TEST_F(Rw, AFailedZeroFillFailsTheWriteAndWritesNoData)
{
    makeFile(4096);
    diskSet().failIf = [](const PieceIO &p) { return p.op == BLOCKIO_WRITE; };
    std::vector<uint8_t> data(100, 0x33);
    int64_t moved = 0;
    EXPECT_EQ(wr(300000, data.data(), 100, &moved), BLOCKIO_E_IO);
    EXPECT_EQ(moved, -1);
    diskSet().failIf = nullptr;
    EXPECT_EQ(size(f), 4096);
    std::vector<uint8_t> back(100);
    diskRead(0, diskByteOfFile(300000), back.data(), 100);
    EXPECT_EQ(std::count(back.begin(), back.end(), 0x33), 0);
}

TEST_F(Rw, EachPolicyAfterAFailedWrite)
{
    makeFile(8192);
    std::vector<uint8_t> data(512, 1);
    for (int policy : {FSF_ONFAIL_LAN, FSF_ONFAIL_RETRY, FSF_ONFAIL_ERROR}) {
        SCOPED_TRACE(policy);
        cfg.onFailure = policy;
        int64_t before = stats.unfusedWrite;
        diskSet().failDisk = {0};
        int64_t moved = 0;
        EXPECT_EQ(wr(0, data.data(), 512, &moved), BLOCKIO_E_IO);
        EXPECT_EQ(moved, -1);
        diskSet().failDisk.clear();
        EXPECT_EQ(stats.unfusedWrite - before, 512);
        EXPECT_EQ(f.ir->forceLAN, policy == FSF_ONFAIL_LAN);
        // Forced to NFS: every later transfer answers -1 at once, until the last close.
        int rc = wr(0, data.data(), 512, &moved);
        EXPECT_EQ(rc, policy == FSF_ONFAIL_LAN ? FSF_E_FORCED : 0);
        if (policy == FSF_ONFAIL_LAN) {
            EXPECT_EQ(f.ir->lanOrigin, 2);
            EXPECT_EQ(rd(0, data.data(), 10, &moved), FSF_E_FORCED);
            ASSERT_EQ(close(f), 0);
            ASSERT_EQ(open(f), 0);
            EXPECT_EQ(f.ir->forceLAN, 0);
        }
    }
}

TEST_F(Rw, AWriteBeyondTheAllocationExtendsTheMapFirst)
{
    makeFile(4096);
    int64_t alloc = f.ir->map->allocation;
    std::vector<uint8_t> data(1000, 9);
    int before = requests(SP_FC_GETEXTENDEDMAP);
    int64_t moved = 0;
    ASSERT_EQ(wr(alloc + 100, data.data(), 1000, &moved), 0);
    EXPECT_GE(f.ir->map->allocation, alloc + 1100);
    EXPECT_GE(requests(SP_FC_GETEXTENDEDMAP, 6) - before, 1);
    // A controller that answers without extents fails the write.
    {
        std::lock_guard<std::mutex> g(mdc().lock);
        mdc().mapper = [](unsigned char *r, int base, int cap, const FakeFile &ff) {
            if (base + FSMAPINFO_HEADSIZE > cap)
                return -1;
            memset(r + base, 0, FSMAPINFO_HEADSIZE);
            put<int64_t>(r, base, ff.size);
            put<int32_t>(r, base + 16, FSMAPINFO_HEADSIZE);
            return base + FSMAPINFO_HEADSIZE;
        };
    }
    EXPECT_EQ(wr(kRegion - 10, data.data(), 1000, &moved), FS_E_NOSPACE);
    EXPECT_EQ(moved, -1);
}

TEST_F(Rw, AnUnknownLayoutRefreshesTheMapTwiceAndFails)
{
    makeFile(4096);
    mount->volume->GlomType = 6;
    int before = requests(SP_FC_GETEXTENDEDMAP);
    char c[10];
    int64_t moved = 0;
    EXPECT_EQ(rd(0, c, 10, &moved), BLOCKIO_E_LAYOUT);
    EXPECT_EQ(requests(SP_FC_GETEXTENDEDMAP) - before, 2);
    EXPECT_EQ(f.ir->staleMap, 1);
    EXPECT_EQ(mdc().log.back().flag, 16) << "the stale mark rides on every later map request";
    mount->volume->GlomType = FS_GLOM_SIMPLE;
}

TEST_F(Rw, HolesRefreshTheMapABoundedNumberOfTimes)
{
    makeFile(8192);
    int32_t validity = FS_VALIDITY_HOLE;
    verboseMaps(&validity);
    ASSERT_EQ(fsfsp_GetExtendedMap(f.ir, -1, 0, 6), 0);
    char c[512] = {};
    int64_t moved = 0;
    int before = requests(SP_FC_GETEXTENDEDMAP);
    EXPECT_EQ(rd(0, c, 10, &moved), FSF_E_READHOLES);
    EXPECT_EQ(requests(SP_FC_GETEXTENDEDMAP) - before, 101);
    before = requests(SP_FC_GETEXTENDEDMAP);
    EXPECT_EQ(wr(0, c, 512, &moved), FS_E_NOSPACE);
    EXPECT_EQ(requests(SP_FC_GETEXTENDEDMAP) - before, 3);
}

TEST_F(Rw, AnOfflineFileIsWaitedForAndTheWaitEndsOnASignal)
{
    makeFile(8192);
    int32_t validity = FS_VALIDITY_OFFLINE;
    verboseMaps(&validity);
    ASSERT_EQ(fsfsp_GetExtendedMap(f.ir, -1, 0, 6), 0);
    cfg.hsmRetries = 2;
    cfg.hsmDelay = 1000;
    char c[10];
    int64_t moved = 0;
    uint32_t t0 = now();
    int renewals = requests(SP_FC_SETSIZE);
    EXPECT_EQ(rd(0, c, 10, &moved), BLOCKIO_E_OFFLINE);
    EXPECT_EQ(now() - t0, 4000u) << "hsmRetries + 2 waits";
    EXPECT_EQ(requests(SP_FC_SETSIZE), renewals) << "an hour's lease needs no renewal";

    // A short lease is renewed before each wait that it would not outlast.
    f.ir->leaseLength = 5500;
    f.ir->leaseStart = now();
    renewals = requests(SP_FC_SETSIZE);
    EXPECT_EQ(rd(0, c, 10, &moved), BLOCKIO_E_OFFLINE);
    EXPECT_GE(requests(SP_FC_SETSIZE) - renewals, 1);

    // Once the data is back, the next wait's refresh finds it.
    validity = FS_VALIDITY_OK;
    EXPECT_EQ(rd(0, c, 10, &moved), 0);
    EXPECT_EQ(moved, 10);

    validity = FS_VALIDITY_OFFLINE;
    ASSERT_EQ(fsfsp_GetExtendedMap(f.ir, -1, 0, 6), 0);
    signalPending() = 1;
    t0 = now();
    EXPECT_EQ(rd(0, c, 10, &moved), BLOCKIO_E_OFFLINE);
    EXPECT_EQ(now(), t0) << "no wait with a signal pending";
    signalPending() = 0;
}

// Two writes into one 512-byte block at different bytes, inside the file: each reads, merges and
// writes the block back, so while one of them is under way (here: a transfer holding zlock
// shared, as a write inside the file does) a write with a partial block must wait; a write of
// whole blocks need not.
TEST_F(Rw, AWriteWithAPartialBlockWaitsForTransfersInTheFile)
{
    makeFile(65536);
    struct Case {
        int64_t off, n;
        bool waits;
    } cases[] = {{1024 + 10, 100, true}, {1024, 512, false}, {2048, 700, true}, {100, 412, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.off);
        std::vector<uint8_t> data(c.n, 0x44);
        std::atomic<bool> done{false};
        sharedsem_Down(f.ir->zlock, SHAREDSEM_SHARED);
        std::thread w([&] {
            int64_t moved = 0;
            EXPECT_EQ(wr(c.off, data.data(), c.n, &moved), 0);
            done = true;
        });
        for (int i = 0; i < 100 && !done; i++)
            usleep(1000);
        EXPECT_EQ(done.load(), !c.waits);
        sharedsem_Up(f.ir->zlock, SHAREDSEM_SHARED);
        w.join();
        EXPECT_TRUE(done.load());
    }
}

TEST_F(Rw, SizeUpdatesAreSentOncePerIntervalAndAfterAFlush)
{
    makeFile(4096);
    std::vector<uint8_t> data(4096, 1);
    int before = requests(SP_FC_SETSIZE);
    int64_t moved = 0;
    for (int i = 0; i < 12; i++) {
        ASSERT_EQ(wr(4096 * (i + 1), data.data(), 4096, &moved), 0);
        advanceClock(1000);
    }
    // Twelve seconds of growing writes with an interval of 7: one update, at the ninth.
    EXPECT_EQ(requests(SP_FC_SETSIZE) - before, 1);
    EXPECT_EQ(mdcSize(f), 4096 * 9);
    EXPECT_EQ(fsf_flush(f.ir), 0);
    ASSERT_EQ(rd(0, data.data(), 10, &moved), 0);
    EXPECT_EQ(requests(SP_FC_SETSIZE) - before, 2);
    EXPECT_EQ(mdcSize(f), 4096 * 13);
}

} // namespace

namespace {

// With multiPath an I/O error has the disks of the mount found and opened again (by whatever
// path still reaches them) and the transfer tried again on them, while another file of the mount
// stays open: the mount stays the one both files hold, with their references, and the other
// file goes on with the new disks. Disks that cannot be opened again leave the mount as it was,
// and the transfer fails with its I/O error (the policy then decides) after that one fuse.
TEST_F(Rw, MultiPathOpensTheDisksAgainUnderTheOpenFilesAndTriesAgain)
{
    auto d = makeFile(8192);
    File g;
    g.name = "/g";
    placeFile(g.name, 1);
    ASSERT_EQ(open(g), 0);
    std::vector<uint8_t> gd(4096, 0x5a), buf(4096);
    int64_t moved = 0;
    ASSERT_EQ(write(g, 0, gd.data(), 4096, &moved), 0);
    cfg.multiPath = 1;
    FusedMount *m = f.ir->mount;
    ASSERT_EQ(g.ir->mount, m);
    const int refs = m->refCount, n = (int)m->volume->nDisks;
    ASSERT_EQ(refs, 2);
    // The path the mount's disks were opened by is gone: every piece through it fails.
    const uintptr_t dead = m->handles[0];
    diskSet().failIf = [m, dead](const PieceIO &) { return m->handles[0] == dead; };
    struct Case {
        const char *what;
        int getFds;
        int rc;
    } cases[] = {{"disks not found again", FS_E_DISKSMISSING, BLOCKIO_E_IO}, {"disks found again", 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        disks().getFdsResult = c.getFds;
        int volumes = requests(SP_FC_GETVOLUME), opened = disks().opened, released = disks().released;
        TestLog log(LOG_LEVEL_ERROR);
        EXPECT_EQ(rd(0, buf.data(), 4096, &moved), c.rc);
        EXPECT_EQ(requests(SP_FC_GETVOLUME) - volumes, 1);
        EXPECT_EQ(log.count("Can't remove fused volume"), 0u);
        EXPECT_EQ(log.count("Fuse failed for [/mnt/a/f] during IO Error."), c.rc ? 1u : 0u);
        EXPECT_EQ(mountSlotsUsed(), 1);
        EXPECT_EQ(f.ir->mount, m);
        EXPECT_EQ(g.ir->mount, m);
        EXPECT_EQ(m->refCount, refs);
        if (c.rc != 0) {
            EXPECT_EQ(moved, -1);
            EXPECT_EQ(m->handles[0], dead);
            EXPECT_EQ(disks().released, released);
            continue;
        }
        EXPECT_EQ(moved, 4096);
        EXPECT_EQ(memcmp(buf.data(), d.data(), 4096), 0);
        EXPECT_NE(m->handles[0], dead);
        EXPECT_EQ(disks().opened - opened, n);
        EXPECT_EQ(disks().released - released, n) << "the old disks are let go";
        // The other file moves its data on the disks opened again.
        ASSERT_EQ(read(g, 0, buf.data(), 4096, &moved), 0);
        EXPECT_EQ(buf, gd);
    }
    diskSet().failIf = nullptr;
    ASSERT_EQ(close(g), 0);
    ASSERT_EQ(close(f), 0);
    // No reference was left behind: the mount can be unfused, and gives its disks back.
    EXPECT_EQ(m->refCount, 0);
    EXPECT_EQ(fsf_RemoveMount("/mnt/a", nullptr), 0);
    EXPECT_EQ(mountSlotsUsed(), 0);
    EXPECT_EQ(disks().released, disks().opened);
}

// At log level 8 the engine traces through coros_log, which logs at the current level.
TEST_F(Rw, TheEngineTracesAtLogLevelEight)
{
    makeFile(4096);
    char c[100];
    int64_t moved = 0;
    for (int level : {LOG_LEVEL_FSF, LOG_LEVEL_LOGIO}) {
        cfg.logLevel = level;
        TestLog log(level);
        ASSERT_EQ(rd(0, c, 100, &moved), 0);
        EXPECT_EQ(log.count("blockIO: built Canonical map, nExtents:1"), level >= LOG_LEVEL_LOGIO ? 1u : 0u);
    }
    cfg.logLevel = 0;
}

} // namespace
