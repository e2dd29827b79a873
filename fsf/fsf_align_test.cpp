// The alignment layer over the real dispatch and fake member disks: the block calls it makes
// for heads, bodies and tails, the bounce pieces of unaligned memory, failures and faulting
// copies, and the padded end-of-file write.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fsf/testing/fake_disks.h"
#include "fsf/testing/fixture.h"
#include "fsf/testing/volmaps.h"
#include "runtime/user/testlog.h"

using namespace fake;

namespace {

// The tests send BlockIORequests through the alignment layer to one memory disk and check the
// result code, the block calls recorded below it, or the bytes left on the disk. The fixture seeds
// the disk from model, so a test whose write succeeds has to put the same bytes into model before
// expectDiskIsModel compares them. The record of calls grows until calls() drains it, which is why
// loops drain it after each transfer.
constexpr int64_t kFile = 64 * 1024;
constexpr int64_t kRunBlock = 100;     // the file's one run starts at volume block 100
constexpr int64_t kSlice = 8;          // the member's slice starts at block 8

// op is 0 for a read and 1 for a write; file is the offset of the call's first piece and bytes the
// sum over its pieces.
struct Call {
    int op;
    int64_t file, bytes;
    bool operator==(const Call &o) const { return op == o.op && file == o.file && bytes == o.bytes; }
};
// Lets a failed comparison show {1, 512, 512} as W@512+512.
std::ostream &operator<<(std::ostream &o, const Call &c)
{
    return o << (c.op ? "W" : "R") << "@" << c.file << "+" << c.bytes;
}

class Align : public CoreTest {
protected:
    Rec<VolInfo> vol = makeVol(FS_GLOM_SIMPLE, 0, 512, {{4096, kSlice}});
    Rec<FSMapInfo> map = compactMap({{kRunBlock, kFile / 512}}, 512);
    std::vector<uint8_t> model;   // the file's bytes as they must be on the disk

    void SetUp() override
    {
        CoreTest::SetUp();
        useMemoryDisks(1, 4 << 20);
        model.resize(kFile);
        for (int64_t i = 0; i < kFile; i++)
            model[i] = (uint8_t)(i * 13 + 5);
        // The seed is written before recording is switched on, so the record starts with the
        // test's own transfers.
        diskWrite(0, diskOf(0), model.data(), kFile);
        diskSet().record = true;
    }
    void TearDown() override { dropDisks(); }

    // The slice start and the run start are both in 512-byte blocks: file byte 0 lies at (8 + 100)
    // * 512 = 55296.
    static int64_t diskOf(int64_t file) { return (kSlice + kRunBlock) * 512 + file; }

    // Fields not set here stay zero, so there is no trace function and pid is 0. The request
    // borrows vol, map and the buffer; nothing is copied.
    BlockIORequest request(int op, int64_t off, void *buf, int64_t n, int32_t maxUnaligned = 2097152)
    {
        BlockIORequest r{};
        r.op = op;
        r.align = vol->BlockSize;
        r.vol = vol.get();
        r.map = map.get();
        r.offset = off;
        r.addr = {buf, (size_t)n, VMEM_ADDR_USER, 0};
        r.MaxUnaligned = maxUnaligned;
        return r;
    }
    // Merges neighbouring pieces with the same call number into one Call. Call numbers must start
    // above 0, because last starts at 0 and a first piece numbered 0 would reach c.back() on an
    // empty vector.
    std::vector<Call> calls()
    {
        std::vector<Call> c;
        int last = 0;
        for (auto &p : diskSet().pieces) {
            if (p.call != last)
                c.push_back({p.op, p.fileOffset, 0});
            c.back().bytes += p.nBytes;
            last = p.call;
        }
        diskSet().pieces.clear();
        return c;
    }
    // The assertion leaves only this helper when it fails; the calling test goes on.
    void expectDiskIsModel()
    {
        std::vector<uint8_t> disk(kFile);
        diskRead(0, diskOf(0), disk.data(), kFile);
        ASSERT_EQ(disk, model);
    }
};

TEST_F(Align, AWriteWithHeadBodyAndTail)
{
    std::vector<uint8_t> data(2000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(200 + i);
    BlockIORequest r = request(BLOCKIO_WRITE, 1000, data.data(), 2000);
    ASSERT_EQ(directIO(&r), 0);
    // Bytes 1000 to 2999 split into 24 in the block at 512, 1536 in whole blocks from 1024, and
    // 440 in the block at 2560. The two partial blocks are read before they are written; the body
    // is written without a read.
    EXPECT_EQ(calls(), (std::vector<Call>{{0, 512, 512}, {1, 512, 512}, {1, 1024, 1536}, {0, 2560, 512}, {1, 2560, 512}}));
    std::copy(data.begin(), data.end(), model.begin() + 1000);
    expectDiskIsModel();
}

TEST_F(Align, BlockCallsByOffsetLengthAndMemory)
{
    struct Case {
        int64_t off, n;
        int misalign;
        // A limit of 1000 is rounded up to 1024, so 5120 unaligned bytes take five calls. 0 means
        // no limit, and 2147483647, which has no 32-bit round-up to a block, must also give a
        // single call.
        int32_t maxUnaligned;
        std::vector<Call> read;   // the calls of a read; a write adds a write after each read of
                                  // a partial block and writes where the read reads whole blocks
    } cases[] = {
        {100, 200, 0, 2097152, {{0, 0, 512}}},
        {0, 100, 0, 2097152, {{0, 0, 512}}},
        {0, 4096, 0, 2097152, {{0, 0, 4096}}},
        {0, 5120, 1, 1000, {{0, 0, 1024}, {0, 1024, 1024}, {0, 2048, 1024}, {0, 3072, 1024}, {0, 4096, 1024}}},
        {0, 5120, 3, 0, {{0, 0, 5120}}},
        {512, 5120, 5, 2147483647, {{0, 512, 5120}}},
        {1536, 1024 + 700, 0, 2097152, {{0, 1536, 1536}, {0, 3072, 512}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.off << " bytes " << c.n << " misalign " << c.misalign);
        std::vector<uint8_t> aligned(c.n + 1024 + 64);
        // The outer remainder turns a distance of 512 into 0 when the memory is already aligned;
        // misalign then moves base off the boundary by a known amount.
        uint8_t *base = aligned.data() + (512 - (uintptr_t)aligned.data() % 512) % 512 + c.misalign;
        // Read: the bytes of the model, nothing around them touched.
        memset(base - c.misalign, 0xAA, c.n + c.misalign + 16);
        BlockIORequest r = request(BLOCKIO_READ, c.off, base, c.n, c.maxUnaligned);
        ASSERT_EQ(directIO(&r), 0);
        EXPECT_EQ(calls(), c.read);
        EXPECT_EQ(0, memcmp(base, model.data() + c.off, c.n));
        EXPECT_EQ(base[c.n], 0xAA);
        // Only a misaligned base has a filled byte in front of it.
        if (c.misalign) {
            EXPECT_EQ(base[-1], 0xAA);
        }
        // Write: new bytes where asked, the rest of the blocks as they were.
        for (int64_t i = 0; i < c.n; i++)
            base[i] = (uint8_t)(i ^ 0x5A);
        r.op = BLOCKIO_WRITE;
        ASSERT_EQ(directIO(&r), 0);
        std::vector<Call> want;
        for (auto k : c.read) {
            // A block is partial if the unaligned start or the unaligned end falls in it. For
            // offset 1536 and 1724 bytes the end is 3260, so only the block at 3072 is read before
            // its write.
            bool partial = k.bytes == 512 && ((c.off % 512 && k.file == c.off / 512 * 512) ||
                                              ((c.off + c.n) % 512 && k.file == (c.off + c.n) / 512 * 512));
            if (partial)
                want.push_back(k);
            want.push_back({1, k.file, k.bytes});
        }
        EXPECT_EQ(calls(), want);
        std::copy(base, base + c.n, model.begin() + c.off);
        expectDiskIsModel();
    }
}

TEST_F(Align, AFailedPieceEndsTheTransferAndLeavesTheRestOfTheBuffer)
{
    std::vector<uint8_t> mem(8192, 0xAA);
    uint8_t *base = mem.data() + (512 - (uintptr_t)mem.data() % 512) % 512 + 1;
    // The misaligned base forces bounce pieces of 1024 bytes, so two pieces, 2048 bytes, have
    // arrived when the third call fails.
    diskSet().failCall = {3};
    BlockIORequest r = request(BLOCKIO_READ, 0, base, 5120, 1000);
    EXPECT_EQ(directIO(&r), BLOCKIO_E_IO);
    EXPECT_EQ(0, memcmp(base, model.data(), 2048));
    for (int i = 2048; i < 5120; i++)
        ASSERT_EQ(base[i], 0xAA) << i;
}

TEST_F(Align, BrokenPreconditionsAreRefused)
{
    TestLog log(LOG_LEVEL_ERROR);
    uint8_t buf[512];
    BlockIORequest r = request(BLOCKIO_READ, 0, buf, 0);
    EXPECT_EQ(directIO_diskAligned(&r), BLOCKIO_E_IO);
    r.addr.count = 100;
    EXPECT_EQ(directIO_diskAligned(&r), BLOCKIO_E_IO);
    r.addr.count = 512;
    // The count is valid again by now, so the offset alone causes the refusal; 100 is the 0x64 in
    // the message.
    r.offset = 100;
    EXPECT_EQ(directIO_diskAligned(&r), BLOCKIO_E_IO);
    EXPECT_EQ(directIO_diskHeadAligned(&r), BLOCKIO_E_IO);
    EXPECT_EQ(log.count("diskAligned: nbytes zero/neg:0"), 1u);
    EXPECT_EQ(log.count("diskAligned: nbytes not! 100"), 1u);
    EXPECT_EQ(log.count("diskAligned: offset not! 0x64"), 1u);
    EXPECT_EQ(log.count("diskHeadAligned  NOT! 100 align:512"), 1u);
    // The refusals come before any disk call.
    EXPECT_EQ(diskSet().calls, 0);
}

TEST_F(Align, AnUnalignedWriteIntoAHoleFailsWithTheReadResult)
{
    auto holes = makeMap(FS_EXT_VERBOSE, std::vector<VerboseExtent>{{0, 0, 4096, 0, FS_VALIDITY_HOLE}}, 4096);
    uint8_t buf[512] = {};
    // 16 bytes at offset 100 need their block read first, and that read meets the hole. The whole
    // block written below needs no read, so the write check answers instead.
    BlockIORequest r = request(BLOCKIO_WRITE, 100, buf, 16);
    r.map = holes.get();
    EXPECT_EQ(directIO(&r), BLOCKIO_E_READHOLE);
    r.offset = 0;
    r.addr.count = 512;
    EXPECT_EQ(directIO(&r), BLOCKIO_E_WRITEHOLE);
}

TEST_F(Align, ACopyThatFaultsFailsTheTransferAndWritesNothing)
{
    // The platform's copy answers 14 for an address it cannot reach.
    struct Case {
        int op;
        int64_t off, n;
        std::vector<Call> calls;
    } cases[] = {
        {BLOCKIO_WRITE, 100, 10, {{0, 0, 512}}},
        {BLOCKIO_WRITE, 0, 100, {{0, 0, 512}}},
        {BLOCKIO_READ, 100, 10, {{0, 0, 512}}},
        {BLOCKIO_READ, 1024, 100, {{0, 1024, 512}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " offset " << c.off);
        // With a null buffer the block is still read into the bounce buffer, and the copy to or
        // from the caller fails afterwards. That is why the writes too expect just a read call.
        BlockIORequest r = request(c.op, c.off, nullptr, c.n);
        EXPECT_EQ(directIO(&r), 14);
        EXPECT_EQ(calls(), c.calls);
    }
    expectDiskIsModel();
}

// The caller's bytes end on the last byte of a page that is followed by an inaccessible one:
// nothing past them may be read.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t n)
    {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        // The caller's bytes rounded up to pages, plus the inaccessible one. With 4096-byte pages,
        // 1000 bytes take two pages and data_ starts at 3096.
        pages_ = (n + page_ - 1) / page_ + 1;
        base_ = static_cast<uint8_t *>(mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + (pages_ - 1) * page_, page_, PROT_NONE);
        data_ = base_ + (pages_ - 1) * page_ - n;
    }
    ~GuardedBuffer() { munmap(base_, pages_ * page_); }
    uint8_t *data() { return data_; }

private:
    size_t page_, pages_;
    uint8_t *base_, *data_;
};

TEST_F(Align, AnEndOfFileWriteIsPaddedWithZerosNotWithTheBytesAfterTheBuffer)
{
    struct Case {
        int64_t off, n, engine;
    } cases[] = {
        {0, 1000, 1024},      // aligned start: 1000 bytes, 24 zeros
        {700, 1000, 1024},    // unaligned start and end
        {100, 10, 512},       // inside one block
        {4096, 512, 512},     // nothing to pad
        {8192, 4096 + 1, 4096 + 512},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.off << " bytes " << c.n);
        GuardedBuffer g(c.n);
        for (int64_t i = 0; i < c.n; i++)
            g.data()[i] = (uint8_t)(i + 1);
        BlockIORequest r = request(BLOCKIO_WRITE, c.off, g.data(), c.n);
        ASSERT_EQ(directIO_eofWrite(&r, c.engine), 0);
        std::copy(g.data(), g.data() + c.n, model.begin() + c.off);
        // The padding ends at offset + engine, not at a block boundary: for {100, 10, 512} bytes
        // 110 to 611 become zero and those from 612 on must keep their old values.
        std::fill(model.begin() + c.off + c.n, model.begin() + c.off + c.engine, 0);
        expectDiskIsModel();
        // Only empties the record; the split into calls is not checked here.
        calls();
    }
}

} // namespace
