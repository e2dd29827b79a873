/*
 * Checks header translation on foreign, native and cut datagrams, then the exact text of the two
 * logging routines. Foreign headers are built as big-endian images from a layout that also holds
 * the expected values, so the same table fills the datagram and verifies it afterwards. Snapshots
 * taken before the call show which bytes had to stay.
 */
#include "runtime/core/lansup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/core/testing_bigendian.h"
#include "runtime/user/testlog.h"

namespace {

using testing_be::Image;
using testing_be::Layout;

// The zeros inside the first eight bytes are printed, while the expected log text ends before the
// eight trailing ones.
const unsigned char kId[16] = {0x12, 0x30, 0, 0, 0xFE, 0x01, 0x02, 0x03, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(LanHeader, ForeignHeaderReadsRightAndOpaqueBytesStay) {
    Layout l;
    testing_be::headerLayout(l, -3, 184);
    Image img(48);
    // byteOrder is set apart from the layout's fields: 1 stored as 00 00 00 01, which a
    // little-endian host does not read as 1.
    img.put32(0, 1);
    l.build(img);
    img.putBytes(8, kId, 16);
    // Taken after the ID is in place, so the snapshot covers the opaque bytes as well.
    auto before = img.bytes();

    ASSERT_TRUE(LANSUP_IsForeign(img.data(), img.size()));
    LANSUP_TransLanHeader(img.data(), img.size());
    EXPECT_EQ(l.verify(img.data(), before), "");
    EXPECT_EQ(std::memcmp(img.data(), "\0\0\0\1", 4), 0) << "byteOrder is never translated";
    EXPECT_TRUE(LANSUP_IsForeign(img.data(), img.size())) << "the mark stays foreign";

    // A second translation restores the foreign order.
    LANSUP_TransLanHeader(img.data(), img.size());
    EXPECT_EQ(img.bytes(), before);
}

TEST(LanHeader, NativeHeaderIsLeftAlone) {
    lanheader h{};
    h.byteOrder = 1;
    h.revision = 230;
    h.functionCode = 2;
    h.length = 2160;
    h.flags = 1;
    h.separator = 0x2F;
    std::memcpy(h.messageID, kId, 16);
    // A whole-struct copy lets the comparison catch a change in any byte, not just in the fields
    // set above.
    lanheader copy = h;
    EXPECT_FALSE(LANSUP_IsForeign(&h, sizeof h));
    LANSUP_TransLanHeader(&h, sizeof h);
    EXPECT_EQ(std::memcmp(&h, &copy, sizeof h), 0);
}

// Fields cut by the end of what was received are neither read nor changed; the buffer is
// exactly as long as the datagram so a read past it would leave the heap block.
TEST(LanHeader, ShortDatagramTranslatesOnlyWholeFields) {
    // Length 4 holds byteOrder alone, so the datagram is foreign but has no whole field to swap.
    // Length 2 cannot hold even that and is taken as native.
    for (int len : {30, 4, 44, 2}) {
        const struct { int len; } c{len};
        Layout l;
        testing_be::headerLayout(l, 3, 128);
        Image full(48);
        full.put32(0, 1);
        l.build(full);
        std::vector<unsigned char> buf(full.bytes().begin(), full.bytes().begin() + c.len);
        auto before = buf;
        LANSUP_TransLanHeader(buf.data(), c.len);
        for (const auto &f : l.numbers) {
            // A field counts as whole when its last byte lies within the length; only then must it
            // read as its native value.
            if (f.off + f.size <= c.len)
                EXPECT_EQ(testing_be::readNative(buf.data(), f.off, f.size), f.value) << f.name << " len " << c.len;
            else
                for (int i = f.off; i < f.off + f.size && i < c.len; ++i)
                    EXPECT_EQ(buf[i], before[i]) << f.name << " cut by len " << c.len << " was touched";
        }
    }
}

TEST(LanHeader, DumpAndPrintTexts) {
    lanheader h{};
    h.byteOrder = 1;
    h.revision = -230;
    h.functionCode = -99;
    h.length = 48;
    h.result = 8;
    std::memcpy(h.messageID, kId, 16);
    // The lines lack their level names because both routines must give the same text under
    // different levels. Their order is part of the check.
    const char *lines = "functionCode -99\nlength 48\nmessageID 12 30 00 00 FE 01 02 03\nrevision -230\nresult 8\n";
    {
        TestLog log(4);
        LANSUP_DumpLanHeader(&h, sizeof h);
        std::string want;
        // Each line is a log call of its own, so the level name is put before every one of them.
        for (const char *p = lines; *p;) {
            const char *nl = std::strchr(p, '\n');
            want += "SP " + std::string(p, nl + 1);
            p = nl + 1;
        }
        EXPECT_EQ(log.text(), want);
    }
    {
        // Threshold 1 admits Print and drops SP, so only the first of the two calls leaves text.
        TestLog log(1);
        LANSUP_PrintLanHeader(&h, sizeof h);
        LANSUP_DumpLanHeader(&h, sizeof h);  // level SP: below the threshold, not written
        std::string want = "Print Header information for message\n";
        for (const char *p = lines; *p;) {
            const char *nl = std::strchr(p, '\n');
            want += "Print " + std::string(p, nl + 1);
            p = nl + 1;
        }
        EXPECT_EQ(log.text(), want);
    }
}

}  // namespace
