// The label record and USCSI commands on a plain image file (no loop device, no root).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "solhost/disk/diskset.h"
#include "solhost/disk/label.h"
#include "solhost/disk/uscsi.h"

namespace {

// Covers all 256 words, the stored checksum included. That checksum equals the XOR of the other
// 255, so a sealed block cancels to zero.
uint16_t xorOfAllWords(const void *block)
{
    const unsigned char *b = static_cast<const unsigned char *>(block);
    uint16_t x = 0;
    for (int i = 0; i < 256; i++) {
        uint16_t w;
        memcpy(&w, b + 2 * i, 2);
        x ^= w;
    }
    return x;
}

TEST(DiskLabel, DefaultLabelOfEverySize)
{
    struct Case {
        uint64_t blocks;
        bool s0;
    } cases[] = {{2048, false}, {2049, true}, {131072, true}, {0xFFFFFFFFull, true}};
    // The sizes sit on the edges: 2048 leaves no room after DSK_FIRST_DATA, 2049 leaves an s0 of
    // one block, and 0xFFFFFFFF is the largest count a 32-bit slice length can hold.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocks);
        DskLabel lb;
        ASSERT_EQ(dsk_labelDefault(&lb, c.blocks, "CORVTEST LUN1"), 0);
        EXPECT_EQ(dsk_labelCheck(&lb, c.blocks), 0);
        EXPECT_EQ(xorOfAllWords(&lb), 0) << "checksum does not cancel the block";
        EXPECT_EQ(lb.slice[2].start, 0u);
        EXPECT_EQ(lb.slice[2].nblocks, c.blocks);
        EXPECT_EQ(lb.slice[0].start, c.s0 ? uint32_t(DSK_FIRST_DATA) : 0u);
        EXPECT_EQ(lb.slice[0].nblocks, c.s0 ? uint32_t(c.blocks - DSK_FIRST_DATA) : 0u);
        for (int s : {1, 3, 4, 5, 6, 7})
            EXPECT_EQ(lb.slice[s].nblocks, 0u) << s;
        EXPECT_NE(strstr(lb.text, "CORVTEST LUN1"), nullptr);
    }
    // Both ends just outside the accepted range: no blocks at all, and 2^32, one more than the
    // largest size.
    DskLabel lb;
    EXPECT_EQ(dsk_labelDefault(&lb, 0, "x"), -1);
    EXPECT_EQ(dsk_labelDefault(&lb, 0x100000000ull, "x"), -1);
}

TEST(DiskLabel, AnyChangedByteIsCaughtUntilResealed)
{
    DskLabel lb;
    ASSERT_EQ(dsk_labelDefault(&lb, 65536, "d"), 0);
    // The text, the version, a slice start, a signature word, the fill, the magic, the checksum.
    for (size_t off : {0ul, 130ul, 148ul, 248ul, 400ul, 508ul, 511ul}) {
        SCOPED_TRACE(off);
        DskLabel c = lb;
        // Flipping one bit changes one word of the XOR, so the sum can no longer match. Byte 130
        // lies in the version, which dsk_labelCheck does not compare, so there the checksum alone
        // catches the change.
        reinterpret_cast<unsigned char *>(&c)[off] ^= 0x10;
        EXPECT_EQ(dsk_labelCheck(&c, 0), -1);
        // A new seal makes the edited text, version or fill acceptable again, because size 0 turns
        // the range check off. It cannot help byte 508, where the magic itself is wrong.
        if (off < 508) {
            dsk_labelSeal(&c);
            EXPECT_EQ(dsk_labelCheck(&c, 0), 0) << "resealed label refused";
        }
    }
    // Writing a signature the way the back-end does: the word, then the checksum again.
    DskLabel sig = lb;
    uint32_t v = 0x12345678;
    memcpy(reinterpret_cast<char *>(&sig) + 248, &v, 4);
    // The sum stops before byte 510, so the old checksum still lying there does not disturb the
    // new one.
    uint16_t sum = dsk_labelChecksum(&sig);
    memcpy(reinterpret_cast<char *>(&sig) + 510, &sum, 2);
    EXPECT_EQ(dsk_labelCheck(&sig, 0), 0);
}

TEST(DiskLabel, SliceOutsideTheDiskIsRefused)
{
    DskLabel lb;
    ASSERT_EQ(dsk_labelDefault(&lb, 65536, "d"), 0);
    EXPECT_EQ(dsk_labelCheck(&lb, 65536), 0);
    // s2 spans 65536 blocks, one more than the size given here, so the range test refuses it
    // although the checksum is right.
    EXPECT_EQ(dsk_labelCheck(&lb, 65535), -1) << "label larger than its disk";
    lb.slice[5] = {DSK_TAG_DATA, 0, 0xFFFFFFF0u, 0x20};   // wraps in 32 bits
    // Without this the stale checksum would refuse the label and the range test would never be
    // reached.
    dsk_labelSeal(&lb);
    EXPECT_EQ(dsk_labelCheck(&lb, 65536), -1);
}

TEST(DiskSize, Parse)
{
    // The last two texts overflow 64 bits: one in its digits alone, the other only once scaled, as
    // 17179869184 is 2^34 and G multiplies by 2^30, giving 2^64.
    struct Case {
        const char *text;
        uint64_t bytes;
    } cases[] = {{"512", 512},        {"64M", 64ull << 20}, {"2g", 2ull << 30}, {"4K", 4096},
                 {"", 0},             {"M", 0},             {"12Q", 0},         {"-5", 0},
                 {"99999999999999999999", 0},               {"17179869184G", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(solhost::dsk_parseSize(c.text), c.bytes) << c.text;
}

// USCSI on an image file: the file is the logical unit.
class UscsiFile : public ::testing::Test {
  protected:
    void SetUp() override
    {
        snprintf(path_, sizeof path_, "/tmp/solhost-uscsi.%d.XXXXXX", getpid());
        fd_ = mkstemp(path_);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(ftruncate(fd_, k_blocks * 512), 0);
        for (int b = 0; b < k_blocks; b++) {
            // Each block is filled with its own number cut to one byte, so a transfer to the wrong
            // place shows. Block 299 holds 43, and blocks 256 and up repeat the values from 0.
            std::vector<char> blk(512, char(b));
            ASSERT_EQ(pwrite(fd_, blk.data(), 512, off_t(b) * 512), 512);
        }
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        unlink(path_);
    }
    // Issues one command on the image and hands back the ioctl's result, with errno left for the
    // caller. The copy in out still points at cdb, which ends with this call, so callers may read
    // its status and residual but not follow that pointer.
    int send(std::vector<unsigned char> cdb, int flags, void *buf, size_t len, uscsi_cmd *out = nullptr)
    {
        uscsi_cmd c{};
        c.uscsi_flags = flags;
        c.uscsi_cdb = reinterpret_cast<char *>(cdb.data());
        c.uscsi_cdblen = static_cast<unsigned char>(cdb.size());
        c.uscsi_bufaddr = static_cast<char *>(buf);
        c.uscsi_buflen = len;
        int r = uscsi_ioctl(fd_, USCSICMD, &c);
        if (out)
            *out = c;
        return r;
    }
    static constexpr int k_blocks = 300;
    char path_[64];
    int fd_ = -1;
};

TEST_F(UscsiFile, ReadAndWriteSixReachTheBlocksAsked)
{
    struct Case {
        uint32_t lba;
        int count;      // as sent; 0 means 256
        int blocks;
    } cases[] = {{0, 1, 1}, {1, 1, 1}, {7, 3, 3}, {299, 1, 1}, {20, 0, 256}};
    // The cases share one file and each overwrites what it read. Their ranges do not overlap, and
    // the block after each range is still unwritten when it is checked, so the original fill can
    // be expected every time.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lba);
        std::vector<char> buf(size_t(c.blocks) * 512);
        // The block number goes in high byte first: 299 is sent as 0, 1, 0x2B. A count of 256 does
        // not fit the single count byte, hence the 0.
        std::vector<unsigned char> rd = {SCMD_READ_6, (unsigned char)(c.lba >> 16), (unsigned char)(c.lba >> 8),
                                         (unsigned char)c.lba, (unsigned char)c.count, 0};
        uscsi_cmd got;
        ASSERT_EQ(send(rd, USCSI_READ, buf.data(), buf.size(), &got), 0);
        EXPECT_EQ(got.uscsi_status, 0);
        for (int b = 0; b < c.blocks; b++)
            EXPECT_EQ(buf[size_t(b) * 512 + 100], char(c.lba + b)) << b;
        std::fill(buf.begin(), buf.end(), char(0xEE));
        std::vector<unsigned char> wr = rd;
        wr[0] = SCMD_WRITE_6;
        ASSERT_EQ(send(wr, USCSI_WRITE, buf.data(), buf.size()), 0);
        char after[512], before[512];
        // Looking at the last block of the range proves the whole count was written; for 20 with
        // count 0 that is block 275.
        ASSERT_EQ(pread(fd_, after, 512, off_t(c.lba + c.blocks - 1) * 512), 512);
        EXPECT_EQ(after[0], char(0xEE));
        // Block 299 is the last of the unit, so that case has no following block to look at.
        if (c.lba + c.blocks < uint32_t(k_blocks)) {
            ASSERT_EQ(pread(fd_, before, 512, off_t(c.lba + c.blocks) * 512), 512);
            EXPECT_EQ(before[0], char(c.lba + c.blocks)) << "wrote past the count";
        }
    }
}

TEST_F(UscsiFile, CommandsThatCannotBeDoneFailWithoutTouchingTheUnit)
{
    char buf[2 * 512];
    // 0x55 differs from the fill of blocks 0, 1 and 299, so a write that slipped through would be
    // seen below.
    memset(buf, 0x55, sizeof buf);
    struct Case {
        const char *what;
        std::vector<unsigned char> cdb;
        int flags;
        size_t len;
    } cases[] = {
        {"block beyond the unit", {SCMD_READ_6, 0, 1, 44, 1, 0}, USCSI_READ, 512},
        {"count runs past the end", {SCMD_WRITE_6, 0, 1, 43, 2, 0}, USCSI_WRITE, 1024},
        {"21-bit block number", {SCMD_READ_6, 0x1f, 0xff, 0xff, 1, 0}, USCSI_READ, 512},
        {"buffer shorter than the count", {SCMD_READ_6, 0, 0, 0, 2, 0}, USCSI_READ, 512},
        {"buffer longer than the count", {SCMD_WRITE_6, 0, 0, 0, 1, 0}, USCSI_WRITE, 1024},
        {"write sent as read", {SCMD_WRITE_6, 0, 0, 0, 1, 0}, USCSI_READ, 512},
        {"read sent as write", {SCMD_READ_6, 0, 0, 0, 1, 0}, USCSI_WRITE, 512},
        {"unknown operation", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, USCSI_READ, 512},
        {"short command block", {SCMD_READ_6, 0, 0}, USCSI_READ, 512},
    };
    // Block bytes 1, 44 make 300, the first block past the end; 1, 43 make 299, where a count of 2
    // runs over by one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uscsi_cmd got;
        // Cleared so that EIO has to come from this very call and not from the case before.
        errno = 0;
        EXPECT_EQ(send(c.cdb, c.flags, buf, c.len, &got), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(got.uscsi_status, USCSI_STATUS_CHECK);
    }
    // These are the blocks the refused writes aimed at: 299 by the one running past the end, 0 and
    // 1 by the one with the 1024-byte buffer.
    for (int b : {0, 1, 299}) {
        char blk[512];
        ASSERT_EQ(pread(fd_, blk, 512, off_t(b) * 512), 512);
        EXPECT_EQ(blk[0], char(b)) << "block " << b << " changed";
    }
    uscsi_cmd c{};
    errno = 0;
    EXPECT_EQ(uscsi_ioctl(fd_, 0x1234, &c), -1);
    EXPECT_EQ(errno, ENOTTY);
    // errno is not cleared between these calls, but each expected value differs from the one
    // before it, so a stale errno cannot pass.
    EXPECT_EQ(uscsi_ioctl(fd_, USCSICMD, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The command is well formed and its buffer matches the 48 bytes asked for, which leaves the
    // descriptor as the reason for the failure.
    unsigned char cdb[6] = {SCMD_INQUIRY_CMD, 0, 0, 0, 48, 0};
    c.uscsi_cdb = reinterpret_cast<char *>(cdb);
    c.uscsi_cdblen = 6;
    c.uscsi_flags = USCSI_READ;
    c.uscsi_bufaddr = buf;
    c.uscsi_buflen = 48;
    EXPECT_EQ(uscsi_ioctl(p[0], USCSICMD, &c), -1);
    EXPECT_EQ(errno, ENOTTY) << "a pipe is no disk";
    close(p[0]);
    close(p[1]);
}

TEST_F(UscsiFile, InquiryAnswersTheIdentityGivenToTheDisk)
{
    auto inquiry = [&](int alloc, char *out, size_t len) {
        return send({SCMD_INQUIRY_CMD, 0, 0, 0, (unsigned char)alloc, 0}, USCSI_READ, out, len);
    };
    char data[64];
    // The 0x7f fill marks bytes the answer did not reach, here and before the later inquiries.
    memset(data, 0x7f, sizeof data);
    ASSERT_EQ(inquiry(48, data, 48), 0);
    EXPECT_EQ(data[0], 0) << "not a disk";
    EXPECT_EQ(std::string(data + 8, 8), "SOLHOST ");
    EXPECT_EQ(std::string(data + 16, 16), "LOOP DISK       ");

    // The identity is set by path, yet the descriptor opened in SetUp must answer with it. Short
    // names come back padded with spaces to 8 and 16 characters.
    ASSERT_EQ(dsk_setInquiry(path_, "CORVTEST", "LOOPLUN1"), 0);
    memset(data, 0x7f, sizeof data);
    ASSERT_EQ(inquiry(48, data, 64), 0);
    EXPECT_EQ(std::string(data + 8, 8), "CORVTEST");
    EXPECT_EQ(std::string(data + 16, 16), "LOOPLUN1        ");
    EXPECT_EQ(data[48], 0x7f) << "more than 48 bytes written";

    // A shorter allocation gets a shorter answer, nothing past it.
    memset(data, 0x7f, sizeof data);
    uscsi_cmd got;
    ASSERT_EQ(send({SCMD_INQUIRY_CMD, 0, 0, 0, 20, 0}, USCSI_READ, data, 48, &got), 0);
    EXPECT_EQ(std::string(data + 8, 8), "CORVTEST");
    EXPECT_EQ(data[20], 0x7f);
    // 48 bytes of buffer less the 20 allowed by the command leave 28 untransferred.
    EXPECT_EQ(got.uscsi_resid, 28u);

    // 13 characters exceed the 8 of the vendor field, and 18 exceed the 16 of the product; both
    // are refused, not cut.
    EXPECT_EQ(dsk_setInquiry(path_, "TOOLONGVENDOR", "P"), -1);
    EXPECT_EQ(dsk_setInquiry(path_, "V", "A PRODUCT TOO LONG"), -1);
}

}  // namespace
