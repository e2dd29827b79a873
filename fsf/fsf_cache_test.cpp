// The per-file data cache over a file in memory behind cache_io_cb: lines, priming and late
// fills, bypasses, the sequential trim, the memory ceiling, and failed line transfers.
#include <gtest/gtest.h>

#include "fsf/testing/fake_rw.h"
#include "fsf/testing/fixture.h"

using namespace fake;

namespace {

struct Backing {
    std::vector<uint8_t> data;
    struct Call {
        int op;
        int64_t off;
        int32_t n;
        int writingBack;           // the handle's mark during the transfer
    };
    const CacheHandle *const *handle = nullptr;
    std::vector<Call> calls;
    int failNext = 0;              // the next transfer of op (failOp) fails with this
    int failOp = BLOCKIO_READ;

    int32_t io(int op, VmemAddr *a, int64_t off, int32_t *count)
    {
        calls.push_back({op, off, *count, handle && *handle ? (*handle)->writingBack : -1});
        if (failNext && op == failOp) {
            int rc = failNext;
            failNext = 0;
            *count = 0;
            return rc;
        }
        auto *mem = static_cast<uint8_t *>(a->addr);
        if (op == BLOCKIO_WRITE) {
            if ((int64_t)data.size() < off + *count)
                data.resize(off + *count, 0);
            memcpy(data.data() + off, mem, *count);
        } else {
            int64_t n = std::max<int64_t>(0, std::min<int64_t>(*count, (int64_t)data.size() - off));
            memcpy(mem, data.data() + off, n);
            *count = (int32_t)n;
        }
        return 0;
    }
    int reads() const { return (int)std::count_if(calls.begin(), calls.end(), [](auto &c) { return c.op == 0; }); }
    int writes() const { return (int)std::count_if(calls.begin(), calls.end(), [](auto &c) { return c.op == 1; }); }
};

constexpr int32_t MiB = 1 << 20;

class Cache : public CoreTest {
protected:
    Backing file;
    CacheHandle *h = nullptr;
    void SetUp() override
    {
        CoreTest::SetUp();
        cache_init(&cfg.cacheConfig, &stats.cacheStats);
        cacheBackend() = [this](void *, int op, VmemAddr *a, int64_t off, int32_t *n) { return file.io(op, a, off, n); };
        file.handle = &h;
        ASSERT_EQ(cache_open(&h, &file), 0);
    }
    void TearDown() override
    {
        if (h)
            cache_close(h);
        cacheBackend() = nullptr;
        EXPECT_EQ(cfg.cacheConfig.MemInUse, 0) << "every line given back";
    }
    void fill(int64_t n)
    {
        file.data.resize(n);
        for (int64_t i = 0; i < n; i++)
            file.data[i] = (uint8_t)(i * 13 + i / 4096);
    }
    int io(int op, int64_t off, void *buf, int32_t n, int32_t *moved)
    {
        VmemAddr a = {buf, (size_t)n, VMEM_ADDR_USER, 0};
        *moved = n;
        return cache_io(h, op, &a, off, moved);
    }
    int lines() const { return h->count; }
};

TEST_F(Cache, ASmallReadPrimesOneLineAndTheNextIsAHit)
{
    EXPECT_EQ(cfg.cacheConfig.LineSize, MiB);
    EXPECT_EQ(cfg.cacheConfig.MaxMemory, 30 * MiB);
    fill(4 * MiB);
    std::vector<uint8_t> buf(65536);
    int32_t moved = 0;
    ASSERT_EQ(io(0, 0, buf.data(), 65536, &moved), 0);
    EXPECT_EQ(moved, 65536);
    ASSERT_EQ(file.calls.size(), 1u);
    EXPECT_EQ(file.calls[0].n, MiB);
    long seq = stats.cacheStats.TimesSequential;
    ASSERT_EQ(io(0, 65536, buf.data(), 65536, &moved), 0);
    EXPECT_EQ(file.calls.size(), 1u);
    EXPECT_EQ(memcmp(buf.data(), file.data.data() + 65536, 65536), 0);
    EXPECT_EQ(stats.cacheStats.TimesSequential, seq);
    EXPECT_EQ(lines(), 1);
}

TEST_F(Cache, TransfersOfALineOrMoreGoStraightToTheFileAfterAFlush)
{
    fill(4 * MiB);
    for (int32_t n : {2 * MiB, MiB}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> buf(n), small(100, 0x77);
        int32_t moved = 0;
        ASSERT_EQ(io(1, 1000, small.data(), 100, &moved), 0);    // a dirty line
        file.calls.clear();
        ASSERT_EQ(io(0, 0, buf.data(), n, &moved), 0);
        EXPECT_EQ(moved, n);
        ASSERT_EQ(file.calls.size(), 2u);
        EXPECT_EQ(file.calls[0].op, 1) << "the dirty line goes back first";
        EXPECT_EQ(file.calls[1].n, n);
        EXPECT_EQ(buf[1000], 0x77);
        EXPECT_EQ(lines(), 0);
    }
}

TEST_F(Cache, ASequentialStreamKeepsTwoLinesAndWritesTrimmedOnesBack)
{
    fill(10 * MiB);
    std::vector<uint8_t> buf(512 * 1024), mark(10, 0x55);
    int32_t moved = 0;
    ASSERT_EQ(io(1, 0, mark.data(), 10, &moved), 0);
    int most = 0;
    for (int64_t off = 0; off < 10 * MiB; off += buf.size()) {
        ASSERT_EQ(io(0, off, buf.data(), (int32_t)buf.size(), &moved), 0);
        ASSERT_EQ(memcmp(buf.data() + (off ? 0 : 10), file.data.data() + off + (off ? 0 : 10), buf.size() - (off ? 0 : 10)), 0);
        most = std::max(most, lines());
    }
    EXPECT_LE(most, 3);
    EXPECT_EQ(lines(), 2);
    EXPECT_EQ(file.data[0], 0x55) << "the trimmed dirty line was written back";
}

TEST_F(Cache, AWriteAtALineStartReadsNothingAndALaterReadFillsTheRest)
{
    fill(4 * MiB);
    std::vector<uint8_t> w(100, 0x66);
    int32_t moved = 0;
    ASSERT_EQ(io(1, MiB, w.data(), 100, &moved), 0);
    EXPECT_EQ(file.calls.size(), 0u);
    ASSERT_EQ(lines(), 1);
    EXPECT_EQ(h->lines->unprimed, 1);
    EXPECT_EQ(h->lines->nbytes, 100);
    EXPECT_EQ(h->lines->dirty, 1);
    uint8_t r[10];
    ASSERT_EQ(io(0, MiB + 5000, r, 10, &moved), 0);
    ASSERT_EQ(file.calls.size(), 1u);
    EXPECT_EQ(file.calls[0].off, MiB + 100);
    EXPECT_EQ(file.calls[0].n, MiB - 100);
    EXPECT_EQ(h->lines->nbytes, MiB);
    EXPECT_EQ(moved, 10);
    EXPECT_EQ(memcmp(r, file.data.data() + MiB + 5000, 10), 0);
}

TEST_F(Cache, AReadAcrossTwoLinesEndsWhereTheFileEnds)
{
    fill(MiB + 100);
    std::vector<uint8_t> buf(1000);
    int32_t moved = 0;
    ASSERT_EQ(io(0, 1048000, buf.data(), 1000, &moved), 0);
    EXPECT_EQ(moved, 676);
    EXPECT_EQ(memcmp(buf.data(), file.data.data() + 1048000, 676), 0);

    // A read past the end of a file that ends inside the first window leaves one line.
    cache_flush(h, 0, -1, CACHE_FLUSH_DROP);
    fill(1048000);
    ASSERT_EQ(io(0, 1047800, buf.data(), 1000, &moved), 0);
    EXPECT_EQ(moved, 200);
    EXPECT_EQ(lines(), 1);
    EXPECT_EQ(h->lines->offset, 0);
}

// A line primed while the file ended inside it, the file grown past it since: a read from behind
// the line's valid part into the next window gets the file's bytes, contiguous from its offset,
// and a count that says what it got.
TEST_F(Cache, ALinePrimedShortIsFilledWhenTheFileHasGrownPastIt)
{
    fill(MiB / 2);
    std::vector<uint8_t> buf(4096);
    int32_t moved = 0;
    ASSERT_EQ(io(0, 0, buf.data(), 4096, &moved), 0);          // line A: nbytes 512 KiB
    ASSERT_EQ(h->lines->nbytes, MiB / 2);
    file.data.resize(MiB, 0);                                    // the platform's zero fill
    std::vector<uint8_t> w(100, 0x99);
    ASSERT_EQ(io(1, MiB, w.data(), 100, &moved), 0);             // line B at the next window
    std::vector<uint8_t> got(8000, 0xEE);
    ASSERT_EQ(io(0, MiB - 4000, got.data(), 8000, &moved), 0);
    ASSERT_EQ(moved, 4100);
    EXPECT_EQ(std::count(got.begin(), got.begin() + 4000, 0), 4000) << "the zeros of the grown file";
    EXPECT_EQ(std::count(got.begin() + 4000, got.begin() + 4100, 0x99), 100);
}

// A late fill that fails ends the write before it changes a byte: the line keeps what it had,
// and the file's bytes between the line's valid part and the write are never overwritten.
TEST_F(Cache, AFailedLateFillChangesNothing)
{
    fill(2 * MiB);
    std::vector<uint8_t> before = file.data;
    std::vector<uint8_t> w(100, 0x66), w2(10, 0x22);
    int32_t moved = 0;
    ASSERT_EQ(io(1, 0, w.data(), 100, &moved), 0);     // unprimed line, nbytes 100
    file.failNext = 5;
    EXPECT_EQ(io(1, 5000, w2.data(), 10, &moved), 5);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(h->lines->nbytes, 100);
    // The failure is kept and reported once more by the next call, which moves nothing.
    EXPECT_EQ(io(0, 0, w2.data(), 10, &moved), 5);
    ASSERT_EQ(cache_flush(h, 0, -1, CACHE_FLUSH_DROP), 0);
    EXPECT_EQ(std::count(file.data.begin(), file.data.begin() + 100, 0x66), 100);
    EXPECT_EQ(memcmp(file.data.data() + 100, before.data() + 100, 2 * MiB - 100), 0);
}

TEST_F(Cache, TheCeilingPurgesTheFilesLinesThenBypasses)
{
    cfg.cacheConfig.MaxMemory = 3 * MiB;
    fill(8 * MiB);
    std::vector<uint8_t> buf(100);
    int32_t moved = 0;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(io(1, (int64_t)i * 2 * MiB + 7, buf.data(), 100, &moved), 0);
    ASSERT_GT(cfg.cacheConfig.MemInUse, 3 * MiB * 100 / 110);
    long punted = stats.cacheStats.TimesPunted;
    file.calls.clear();
    ASSERT_EQ(io(0, 7 * MiB, buf.data(), 100, &moved), 0);
    EXPECT_EQ(stats.cacheStats.TimesPunted, punted + 1);
    EXPECT_EQ(file.writes(), 3) << "dirty lines written back";
    EXPECT_EQ(lines(), 1) << "the purge emptied the file, the read made one line";

    // Lines of another file keep the memory above the limit: this file's transfer goes straight.
    ASSERT_EQ(cache_flush(h, 0, -1, CACHE_FLUSH_DROP), 0);
    cfg.cacheConfig.MaxMemory = 30 * MiB;
    CacheHandle *other = nullptr;
    ASSERT_EQ(cache_open(&other, &file), 0);
    VmemAddr a = {buf.data(), 100, VMEM_ADDR_USER, 0};
    for (int i = 0; i < 3; i++) {
        int32_t n = 100;
        ASSERT_EQ(cache_io(other, 0, &a, (int64_t)i * 2 * MiB, &n), 0);
    }
    cfg.cacheConfig.MaxMemory = 3 * MiB;
    file.calls.clear();
    ASSERT_EQ(io(0, 3 * MiB, buf.data(), 100, &moved), 0);
    EXPECT_EQ(stats.cacheStats.TimesPunted, punted + 2);
    ASSERT_EQ(file.calls.size(), 1u);
    EXPECT_EQ(file.calls[0].n, 100);
    EXPECT_EQ(lines(), 0);
    cache_close(other);
}

TEST_F(Cache, WriteBackFailures)
{
    fill(4 * MiB);
    std::vector<uint8_t> buf(100, 1);
    int32_t moved = 0;
    // At close: returned by the close.
    ASSERT_EQ(io(1, 0, buf.data(), 100, &moved), 0);
    file.failOp = BLOCKIO_WRITE;
    file.failNext = 7;
    EXPECT_EQ(cache_close(h), 7);
    ASSERT_EQ(cache_open(&h, &file), 0);
    // In a purge: the transfer that purged reports it and moves nothing.
    cfg.cacheConfig.MaxMemory = MiB;
    ASSERT_EQ(io(1, 0, buf.data(), 100, &moved), 0);
    file.failNext = 8;
    file.calls.clear();
    EXPECT_EQ(io(0, 2 * MiB, buf.data(), 100, &moved), 8);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(file.reads(), 0);
    int32_t n = 100;
    VmemAddr a = {buf.data(), 100, VMEM_ADDR_USER, 0};
    EXPECT_EQ(cache_io(h, 0, &a, 2 * MiB, &n), 0) << "reported once";
}

// A line the sequential trim could not write back keeps its bytes: the next transfer reports
// the failure, and a later write-back (here the close) puts them into the file.
TEST_F(Cache, LineWhoseTrimWriteBackFailedIsWrittenLater)
{
    fill(4 * MiB);
    std::vector<uint8_t> buf(MiB / 2);
    int32_t moved = 0;
    for (int half = 0; half < 4; half++) {   // lines 0 and 1, whole, in halves
        std::fill(buf.begin(), buf.end(), uint8_t(0xA0 + half));
        ASSERT_EQ(io(1, (int64_t)half * (MiB / 2), buf.data(), MiB / 2, &moved), 0);
    }
    file.failOp = BLOCKIO_WRITE;
    file.failNext = 7;
    // Line 2 trims line 0, whose write-back fails.
    ASSERT_EQ(io(1, 2 * MiB, buf.data(), 100, &moved), 0);
    EXPECT_EQ(file.writes(), 1);
    EXPECT_EQ(io(1, 2 * MiB + 100, buf.data(), 100, &moved), 7) << "the next transfer reports it";
    EXPECT_EQ(cache_close(h), 0);
    h = nullptr;
    for (int half = 0; half < 4; half++)
        EXPECT_EQ(file.data[(size_t)half * (MiB / 2) + 5], uint8_t(0xA0 + half)) << half;
    // Failing at the close as well: the close says so.
    ASSERT_EQ(cache_open(&h, &file), 0);
    for (int half = 0; half < 4; half++)
        ASSERT_EQ(io(1, (int64_t)half * (MiB / 2), buf.data(), MiB / 2, &moved), 0);
    file.failNext = 7;
    ASSERT_EQ(io(1, 2 * MiB, buf.data(), 100, &moved), 0);
    file.failNext = 9;
    EXPECT_NE(cache_close(h), 0);
    h = nullptr;
}

TEST_F(Cache, SetSizeCutsTheValidParts)
{
    fill(2 * MiB);
    std::vector<uint8_t> buf(100);
    int32_t moved = 0;
    ASSERT_EQ(io(0, 10, buf.data(), 100, &moved), 0);
    ASSERT_EQ(io(0, MiB + 10, buf.data(), 100, &moved), 0);
    ASSERT_EQ(cache_setSize(h, 1000), 0);
    for (CacheLine *cl = h->lines; cl; cl = cl->next)
        EXPECT_EQ(cl->nbytes, cl->offset == 0 ? 1000 : 0);
    EXPECT_EQ(lines(), 2);
}

// The platform is told which writes carry bytes the program was already told were written (a
// line's write-back) and which are the program's own (a bypass): only the first must not fail.
TEST_F(Cache, LineWriteBacksAreMarkedAndBypassesAreNot)
{
    std::vector<uint8_t> buf(2 * MiB, 7);
    int32_t moved = 0;
    ASSERT_EQ(io(1, 0, buf.data(), 4096, &moved), 0);
    ASSERT_EQ(io(1, 4 * MiB, buf.data(), 2 * MiB, &moved), 0);   // a bypass
    ASSERT_EQ(cache_flush(h, 0, -1, CACHE_FLUSH_KEEP), 0);
    ASSERT_EQ(file.calls.size(), 2u);
    EXPECT_EQ(file.calls[0].op, 1);
    EXPECT_EQ(file.calls[0].n, 2 * MiB);
    EXPECT_EQ(file.calls[0].writingBack, 0);
    EXPECT_EQ(file.calls[1].n, 4096);
    EXPECT_EQ(file.calls[1].writingBack, 1);
    EXPECT_EQ(h->writingBack, 0);
}

} // namespace
