#include "runtime/core/fsmdcsup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/testing_bigendian.h"
#include "runtime/user/testlog.h"

namespace {

using testing_be::Image;
using testing_be::Layout;

VolInfo *asVol(Image &img) { return reinterpret_cast<VolInfo *>(img.data()); }
FSMapInfo *asMap(Image &img) { return reinterpret_cast<FSMapInfo *>(img.data()); }

TEST(WireRecords, ForeignVolInfoReadsRight) {
    for (int nDisks : {0, 1, 3}) {
        Layout l;
        testing_be::volInfoLayout(l, 0, nDisks);
        Image img(104 + 80 * nDisks);
        l.build(img);
        auto before = img.bytes();
        FSMDCSUP_TransVolInfo(asVol(img), img.size());
        EXPECT_EQ(l.verify(img.data(), before), "") << nDisks << " disks";
    }
    EXPECT_EQ(VolInfo_Size(3), 344);
}

TEST(WireRecords, ForeignMapInfoReadsRightForEveryKind) {
    const struct {
        int type;
        int n;
        int bytes;
    } cases[] = {{FS_EXT_COMPACT, 3, 64 + 48}, {FS_EXT_VERBOSE, 2, 128}, {FS_EXT_SIMPLE, 2, 112},
                 {FS_EXT_CANONICAL, 2, 128}, {7, 2, 128}};
    for (const auto &c : cases) {
        Layout l;
        testing_be::mapInfoLayout(l, 0, c.type, c.n);
        Image img(c.bytes);
        l.build(img);
        auto before = img.bytes();
        FSMDCSUP_TransMapInfo(asMap(img), img.size());
        EXPECT_EQ(l.verify(img.data(), before), "") << "extent type " << c.type;
    }
}

TEST(WireRecords, SingleEntryTranslationsMatchTheRecordWalk) {
    Layout l;
    testing_be::volInfoLayout(l, 0, 1);
    Image img(184);
    l.build(img);
    auto before = img.bytes();
    FSMDCSUP_TransFSDisk(VolInfo_Disks(asVol(img)));
    FSSystem sys;
    std::memcpy(&sys, img.data() + 64, sizeof sys);
    FSMDCSUP_TransFSSystem(&sys);
    EXPECT_EQ(std::memcmp(&sys, before.data() + 64, sizeof sys), 0);
    for (const auto &f : l.numbers) {
        if (f.off >= 104) {
            EXPECT_EQ(testing_be::readNative(img.data(), f.off, f.size), f.value) << f.name;
        }
    }

    for (int type : {0, 1, 2}) {
        Layout m;
        testing_be::mapInfoLayout(m, 0, type, 1);
        Image mi(64 + testing_be::extentBytes(type));
        m.build(mi);
        void *e = mi.data() + 64;
        if (type == 0)
            FSMDCSUP_TransCompactExtent(static_cast<CompactExtent *>(e));
        else if (type == 1)
            FSMDCSUP_TransVerboseExtent(static_cast<VerboseExtent *>(e));
        else
            FSMDCSUP_TransSimpleExtent(static_cast<SimpleExtent *>(e));
        for (const auto &f : m.numbers) {
            if (f.off >= 64) {
                EXPECT_EQ(testing_be::readNative(mi.data(), f.off, f.size), f.value) << f.name;
            }
        }
    }
}

// Bytes of a cut entry: a pattern, so a swap of any of its fields would show.
void fillTail(Image &img, int tail) {
    for (int i = 0; i < tail; ++i)
        img.bytes()[img.size() - tail + i] = (unsigned char)(1 + 13 * i);
}

// Counts from the wire are followed only over whole entries inside what was received (and,
// for a VolInfo, inside msgLen). The image is exactly avail bytes long, so a walk past it
// would leave the heap block; entries not followed keep their foreign bytes.
TEST(WireRecords, CountsPastTheDataAreNotFollowed) {
    const struct {
        const char *what;
        int disksBuilt;      // whole disks in the image
        int tail;            // bytes of a cut disk after them
        int64_t nDisks;      // what the sender claims
        int64_t msgLen;
        int disksTranslated;
    } cases[] = {
        {"count past the end", 2, 40, 1000, 104 + 80 * 1000, 2},
        {"huge count", 1, 79, 0xFFFFFFFF, 0x7FFFFFFF, 1},
        {"msgLen shorter than the disks", 3, 0, 3, 104 + 80, 1},
        {"msgLen below the head", 2, 0, 2, 50, 0},
    };
    for (const auto &c : cases) {
        Layout l;
        testing_be::volInfoLayout(l, 0, c.disksBuilt);
        Image img(104 + 80 * c.disksBuilt + c.tail);
        for (auto &f : l.numbers) {
            if (std::string(f.name) == "nDisks")
                f.value = c.nDisks;
            if (std::string(f.name) == "msgLen")
                f.value = c.msgLen;
        }
        l.build(img);
        fillTail(img, c.tail);
        auto before = img.bytes();
        FSMDCSUP_TransVolInfo(asVol(img), img.size());
        for (const auto &f : l.numbers) {
            bool inDisk = f.off >= 104;
            bool followed = !inDisk || (f.off - 104) / 80 < c.disksTranslated;
            int64_t want = followed ? testing_be::narrowed(f.value, f.size)
                                    : testing_be::readNative(before.data(), f.off, f.size);
            EXPECT_EQ(testing_be::readNative(img.data(), f.off, f.size), want) << c.what << ": " << f.name;
        }
        EXPECT_EQ(std::memcmp(img.data() + img.size() - c.tail, before.data() + img.size() - c.tail, c.tail), 0)
            << c.what << ": the cut disk was touched";
    }

    const struct {
        const char *what;
        int type;
        int built;
        int tail;
        int64_t nExtents;
        int translated;
    } maps[] = {
        {"count past the end", FS_EXT_SIMPLE, 2, 10, 0x7FFFFFFF, 2},
        {"negative count", FS_EXT_VERBOSE, 2, 0, -1, 0},
        {"cut head only", FS_EXT_COMPACT, 0, 0, 5, 0},
    };
    for (const auto &c : maps) {
        Layout l;
        testing_be::mapInfoLayout(l, 0, c.type, c.built);
        for (auto &f : l.numbers)
            if (std::string(f.name) == "nExtents")
                f.value = c.nExtents;
        Image img(64 + testing_be::extentBytes(c.type) * c.built + c.tail);
        l.build(img);
        fillTail(img, c.tail);
        auto before = img.bytes();
        FSMDCSUP_TransMapInfo(asMap(img), img.size());
        int size = testing_be::extentBytes(c.type);
        for (const auto &f : l.numbers) {
            bool followed = f.off < 64 || (f.off - 64) / size < c.translated;
            int64_t want = followed ? testing_be::narrowed(f.value, f.size)
                                    : testing_be::readNative(before.data(), f.off, f.size);
            EXPECT_EQ(testing_be::readNative(img.data(), f.off, f.size), want) << c.what << ": " << f.name;
        }
        EXPECT_EQ(std::memcmp(img.data() + img.size() - c.tail, before.data() + img.size() - c.tail, c.tail), 0)
            << c.what;
    }
}

// With vendorStatus set, an error text follows the head instead of disks, whatever nDisks
// says: it is neither swapped as disk fields nor dumped as disks, and the record is not
// refused for disks it never meant to carry.
TEST(WireRecords, VolInfoWithVendorStatusHasNoDisks) {
    Layout l;
    testing_be::volInfoLayout(l, 0, 0, -125);
    for (auto &f : l.numbers) {
        if (std::string(f.name) == "nDisks")
            f.value = 2;
        if (std::string(f.name) == "msgLen")
            f.value = 104 + 160;
    }
    l.texts.push_back({104, 80, u"Failed to initialize corvane UFS driver. Unsupported OS level."});
    Image img(104 + 160);
    l.build(img);
    auto before = img.bytes();
    FSMDCSUP_TransVolInfo(asVol(img), img.size());
    // The head reads right; the text, written big-endian, is left as it came.
    Layout head = l;
    head.texts.clear();
    EXPECT_EQ(head.verify(img.data(), before), "");
    EXPECT_EQ(FSMDCSUP_DisksInside(asVol(img), img.size()), 0);
    EXPECT_EQ(FSMDCSUP_CheckVolInfo(asVol(img), img.size()), 0);

    TestLog log(4);
    FSMDCSUP_DumpVolInfo(asVol(img), img.size());
    EXPECT_NE(log.text().find("SP vError "), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("DiskID"), std::string::npos) << log.text();
}

// Native records built here, dumped through the log file.
std::vector<unsigned char> nativeVolInfo(int nDisks, int built) {
    std::vector<unsigned char> b(104 + 80 * built, 0);
    VolInfo v{};
    v.msgLen = 104 + 80 * nDisks;
    v.FStype = 1;
    v.GlomType = 4;
    v.GlomInfo = 64;
    v.nDisks = nDisks;
    v.BlockSize = 512;
    v.Cookie[0] = 0xC0;
    v.Cookie[1] = 0x0C;
    std::memcpy(b.data(), &v, 104);
    for (int i = 0; i < built; ++i) {
        FSDisk d{};
        const unsigned char id[16] = {0xDE, 0xAD, 0x00, (unsigned char)(i + 1), 0x55, 0x55};
        std::memcpy(d.DiskID, id, 16);
        d.IDoffset = 512;
        d.BlockOffset = 2048 + i;
        d.nBlocks = 1LL << 33;
        d.IDlength = 4;
        d.DiskFlags = 2;
        std::memcpy(b.data() + 104 + 80 * i, &d, 80);
    }
    return b;
}

using testing_be::spLines;

TEST(WireRecords, VolInfoDumpText) {
    auto b = nativeVolInfo(2, 2);
    TestLog log(4);
    FSMDCSUP_DumpVolInfo(reinterpret_cast<VolInfo *>(b.data()), (int)b.size());
    EXPECT_EQ(log.text(), spLines("msgLen 264\nFStype 1\nvendorStatus 0\nGlomType 4\nGlomInfo 64\nBlockSize 512\n"
                                  "Cookie C0 0C\nnDisks 2\n"
                                  "DiskID DE AD 00 01 \nIDlength 4\nIDoffset 512\nBlockOffset 2048\nnBlocks 8589934592\n"
                                  "DiskID DE AD 00 02 \nIDlength 4\nIDoffset 512\nBlockOffset 2049\nnBlocks 8589934592\n"));
}

TEST(WireRecords, VolInfoDumpFollowsOnlyDisksInside) {
    auto b = nativeVolInfo(5, 2);
    b.resize(b.size() + 30, 0xEE);  // a cut third disk
    TestLog log(4);
    FSMDCSUP_DumpVolInfo(reinterpret_cast<VolInfo *>(b.data()), (int)b.size());
    std::string t = log.text();
    EXPECT_NE(t.find("SP nDisks 5\n"), std::string::npos);
    size_t n = 0;
    for (size_t p = 0; (p = t.find("SP DiskID ", p)) != std::string::npos; ++p)
        ++n;
    EXPECT_EQ(n, 2u);
}

TEST(WireRecords, VolInfoWithVendorStatusDumpsTheTextAndNoDisks) {
    std::vector<unsigned char> b(104 + 200, 0);
    VolInfo v{};
    v.msgLen = 104;
    v.vendorStatus = -125;
    v.nDisks = 2;  // ignored once the status is set
    std::memcpy(b.data(), &v, 104);
    const char16_t text[] = u"Failed to initialize corvane UFS driver. Unsupported OS level.";
    std::memcpy(b.data() + 104, text, sizeof text);
    TestLog log(4);
    FSMDCSUP_DumpVolInfo(reinterpret_cast<VolInfo *>(b.data()), (int)b.size());
    EXPECT_EQ(log.text(), spLines("msgLen 104\nFStype 0\nvendorStatus -125\nGlomType 0\nGlomInfo 0\nBlockSize 0\n"
                                  "Cookie \nvError Failed to initialize corvane UFS driver. Unsupported OS level.\n"));

    // A text without a 0 unit that runs to the end of the data ends there.
    std::vector<unsigned char> cut(b.begin(), b.begin() + 104 + 10);
    TestLog log2(4);
    FSMDCSUP_DumpVolInfo(reinterpret_cast<VolInfo *>(cut.data()), (int)cut.size());
    EXPECT_NE(log2.text().find("SP vError Faile\n"), std::string::npos) << log2.text();
}

TEST(WireRecords, MapDumpTextForEveryKind) {
    const struct {
        int type;
        const char *extentLines;
    } cases[] = {
        {FS_EXT_COMPACT, "BlockOffset -1\nnBlocks 16\n"},
        {FS_EXT_SIMPLE, "VolOrd -2\nVolSliceBlock 4096\nNBlocks 16\n"},
        {FS_EXT_VERBOSE, "VolumeOrdinal 1\nLogicalByteAddr 8192\nPhysicalByteAddr 1048576\nnBytes 65536\nvalidity 6\n"},
        {7, ""},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> b(64 + 32, 0);
        FSMapInfo m{};
        m.fileSize = 100000;
        m.allocation = 131072;
        m.msgLen = 64 + 32;
        m.vendorStatus = 0;
        m.nExtents = 1;
        m.extentType = c.type;
        m.fileOffset = 8192;
        m.fileBytes = 65536;
        std::memcpy(b.data(), &m, 64);
        unsigned char *e = b.data() + 64;
        if (c.type == FS_EXT_COMPACT) {
            CompactExtent x{-1, 16};
            std::memcpy(e, &x, sizeof x);
        } else if (c.type == FS_EXT_SIMPLE) {
            SimpleExtent x{0x7FFFFFFFEll, 4096, 16};  // only the low 32 bits of VolOrd count
            std::memcpy(e, &x, sizeof x);
        } else {
            VerboseExtent x{8192, 1048576, 65536, 1, 6};
            std::memcpy(e, &x, sizeof x);
        }
        TestLog log(4);
        FSMDCSUP_DumpFSMapInfo(reinterpret_cast<FSMapInfo *>(b.data()), (int)b.size());
        EXPECT_EQ(log.text(), spLines("msgLen 96\nvendorStatus 0\nfileSize 100000\nallocation 131072\n"
                                      "fileOffset 8192\nfileBytes 65536\nnExtents 1\nextentType " +
                                      std::to_string(c.type) + "\n" + c.extentLines))
            << "type " << c.type;
    }
}

TEST(WireRecords, DiskIdTextKeepsEveryByteAndTheLastBlank) {
    const unsigned char id[] = {0xDE, 0xAD, 0x00, 0x01};
    char buf[3 * 4 + 1];
    EXPECT_STREQ(FSMDCSUP_DiskIdToString(id, 4, buf), "DE AD 00 01 ");
    const unsigned char zeros[] = {0, 0};
    char zb[7];
    EXPECT_STREQ(FSMDCSUP_DiskIdToString(zeros, 2, zb), "00 00 ");

    // IDlength outside 0..16 cannot make the dump read past DiskID.
    FSDisk d{};
    std::memset(d.DiskID, 0xAB, 16);
    d.IDlength = 400;
    TestLog log(4);
    FSMDCSUP_DumpFSDisk(&d);
    d.IDlength = -3;
    FSMDCSUP_DumpFSDisk(&d);
    std::string t = log.text();
    EXPECT_NE(t.find("SP DiskID AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB \nSP IDlength 400\n"), std::string::npos);
    EXPECT_NE(t.find("SP DiskID \nSP IDlength -3\n"), std::string::npos);
}

}  // namespace
