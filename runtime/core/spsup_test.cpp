/*
 * Checks the translation, the reply verdicts and the log dumps of SP messages against byte images
 * and exact log texts. A Layout lists the fields of a message by offset; an Image builds them in
 * the other byte order, and after translation the Layout verifies them in this host's order. The
 * list from messages() feeds both the foreign and the native test, so a message added there is
 * covered by both. Further tests shorten datagrams or falsify their counts to show that nothing
 * past the received bytes is followed. The dump tests capture the log through TestLog and compare
 * what was written.
 */
#include "runtime/core/spsup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/core/lansup.h"
#include "runtime/core/testing_bigendian.h"
#include "runtime/user/testlog.h"

namespace {

using testing_be::Image;
using testing_be::Layout;
using testing_be::v32;
using testing_be::v64;

// One message for the translation tests. The size is that of the whole datagram, header included,
// and the offsets in body count from the datagram's start, so the first body field is at 48 or
// later.
struct MessageCase {
    const char *name;
    int size;
    // Holds void and int routines alike; the verdict of a reply routine is dropped, so tests that
    // need it call the routine directly.
    std::function<void(void *, int)> trans;
    Layout body;  // the header is added by the test
};

// Offsets and sizes are written out as numbers, not taken from the structs, so a struct field that
// moves makes the foreign test fail. The three lists of a body are numbers, unit arrays, and byte
// ranges that must stay as they arrived.
std::vector<MessageCase> messages() {
    std::vector<MessageCase> m;
    // The path starts at 180 and has 1024 units of two bytes: 180 + 2048 = 2228.
    m.push_back({"GetVolume", 2228, SPSUP_TransLanGetVolume,
                 {{}, {{180, 1024, u"/export/data"}}, {{84, 32}}}});
    // A path that fills the whole field, no 0 unit: swapped up to the field's end.
    m.push_back({"GetVolume full path", 2228, SPSUP_TransLanGetVolume,
                 {{}, {{180, 1024, std::u16string(1024, u'\u00E9')}}, {{84, 32}}}});
    // The length 13 is given explicitly because the string would otherwise end at its inner 0: 4
    // units of share, the 0 unit and 8 units of file name. It proves that the swap goes on behind
    // the share name.
    m.push_back({"GetInitialMap", 2160, SPSUP_TransLanGetInitialMap,
                 {{{"filesize", 48, 8, v64(1)},
                   {"allocsize", 56, 8, -1},
                   {"lease", 64, 4, 30000},
                   {"intention", 68, 4, 1},
                   {"flag", 72, 4, 8}},
                  {{112, 1024, std::u16string(u"data\0dir/file", 13)}},
                  {}}});
    m.push_back({"GetExtendedMap", 128, SPSUP_TransLanGetExtendedMap,
                 {{{"filesize", 48, 8, v64(1)},
                   {"allocation", 56, 8, v64(2)},
                   {"start", 64, 8, v64(3)},
                   {"length", 72, 8, -1},
                   {"lease", 80, 4, v32(1)},
                   {"key", 84, 4, (int32_t)0xDEADBEEF},
                   {"flag", 88, 4, 6}},
                  {},
                  {}}});
    m.push_back({"SetSize", 80, SPSUP_TransLanSetSize,
                 {{{"filesize", 48, 8, v64(1)}, {"lease", 56, 4, v32(1)}, {"key", 60, 4, v32(2)}}, {}, {}}});
    m.push_back({"Close", 96, SPSUP_TransLanClose, {{{"filesize", 48, 8, -1}, {"key", 56, 4, v32(2)}}, {}, {}}});

    // The record starts at 88 and takes 344 bytes: a head of 104 and three disks of 80.
    MessageCase gv{"GetVolume reply, 3 disks", 88 + 344, SPSUP_TransLanGetVolumeResp,
                   {{{"result", 48, 4, v32(5)}}, {}, {}}};
    testing_be::volInfoLayout(gv.body, 88, 3);
    m.push_back(gv);
    // Runs both map replies through each extent kind listed, with 7 as a kind the code does not
    // know. The initial map's record starts at 160 and the extended map's at 88.
    for (int type : {0, 1, 2, 3, 7}) {
        MessageCase im{"GetInitialMap reply", 0, SPSUP_TransLanGetInitialMapResp,
                       {{{"result", 48, 4, 1}, {"lease", 52, 4, v32(1)}, {"key", 56, 4, v32(2)}}, {}, {{96, 32}, {128, 32}}}};
        int n = type == 0 ? 3 : 2;
        testing_be::mapInfoLayout(im.body, 160, type, n);
        // For two simple extents this is 160 + 64 + 2 * 24 = 272. Kind 7 has no entry size to
        // multiply, so a fixed 64 bytes follow the record's head.
        im.size = 160 + 64 + (type == 7 ? 64 : n * testing_be::extentBytes(type));
        m.push_back(im);
        MessageCase em{"GetExtendedMap reply", 0, SPSUP_TransLanGetExtendedMapResp,
                       {{{"result", 48, 4, v32(3)}, {"lease", 52, 4, v32(4)}}, {}, {}}};
        testing_be::mapInfoLayout(em.body, 88, type, n);
        em.size = 88 + 64 + (type == 7 ? 64 : n * testing_be::extentBytes(type));
        m.push_back(em);
    }
    // No map field is listed here; what counts is that the fixed fields are translated and the
    // cookies kept when the reply brings an error result and no map.
    m.push_back({"GetInitialMap reply without a map", 256, SPSUP_TransLanGetInitialMapResp,
                 {{{"result", 48, 4, 407}, {"lease", 52, 4, 0}, {"key", 56, 4, v32(2)}}, {}, {{96, 32}, {128, 32}}}});
    m.push_back({"SetSize reply", 72, SPSUP_TransLanSetSizeResp,
                 {{{"result", 48, 4, v32(6)}, {"lease", 52, 4, v32(7)}}, {}, {}}});
    m.push_back({"Close reply", 88, SPSUP_TransLanCloseResp, {{{"result", 48, 4, v32(8)}}, {}, {}}});
    return m;
}

// A host of the other byte order sent the message: after the header and the body
// translation every field reads what the sender meant, and messageID, cookies, disk ids,
// byteOrder and the reserved bytes are what arrived.
TEST(SpMessages, ForeignMessagesReadRight) {
    for (auto &c : messages()) {
        Layout l = c.body;
        // The word "reply" in a case's name decides the sign, so it must stay in the names of
        // replies. 1 and -1 serve for all messages, because the body routines are called directly
        // and do not look at the code.
        int32_t fc = std::string(c.name).find("reply") != std::string::npos ? -1 : 1;
        testing_be::headerLayout(l, fc, c.size);
        Image img(c.size);
        // byteOrder is written in the sender's order, so this host reads 0x01000000 instead of 1
        // and takes the message as foreign.
        img.put32(0, 1);
        l.build(img);
        auto before = img.bytes();
        // The header goes first, and the body routine still sees a foreign message because the
        // header translation leaves byteOrder as it arrived.
        LANSUP_TransLanHeader(img.data(), img.size());
        c.trans(img.data(), img.size());
        std::string fails = l.verify(img.data(), before);
        EXPECT_EQ(fails, "") << c.name << " (" << c.size << " bytes)";
        // The checks below compare with img, which is of no use as a reference once it has failed.
        if (!fails.empty())
            continue;
        // Inside a larger buffer a datagram may start at any address (after a request item's
        // head, say): the same bytes translated there read the same.
        std::vector<unsigned char> odd(c.size + 1);
        // Copied from before, the bytes as sent; img has already been translated.
        std::memcpy(odd.data() + 1, before.data(), c.size);
        LANSUP_TransLanHeader(odd.data() + 1, c.size);
        c.trans(odd.data() + 1, c.size);
        EXPECT_EQ(std::memcmp(odd.data() + 1, img.data(), c.size), 0) << c.name << " at an odd address";
        // The body routine translates only the body: run on its own it leaves the header.
        Image again(c.size);
        again.put32(0, 1);
        l.build(again);
        c.trans(again.data(), again.size());
        // The header is the first 48 bytes, and build has written the same bytes here as in
        // before.
        EXPECT_EQ(std::memcmp(again.data(), before.data(), 48), 0) << c.name;
    }
}

// With byteOrder 1 neither routine may change a byte. The counts inside the replies are nonsense
// in this pattern, so this also shows that the check on them writes nothing; its verdict is not
// looked at.
TEST(SpMessages, NativeMessagesAreLeftAlone) {
    for (auto &c : messages()) {
        std::vector<unsigned char> b(c.size);
        // Neighbouring bytes differ in this pattern, so a swapped field of any width would show.
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = (unsigned char)(i * 7 + 3);
        const FSLONG one = 1;
        std::memcpy(b.data(), &one, 4);
        auto before = b;
        LANSUP_TransLanHeader(b.data(), c.size);
        c.trans(b.data(), c.size);
        EXPECT_EQ(b, before) << c.name;
    }
}

// The datagram ends inside the data its counts describe. The buffer is exactly as long as
// what was received, so a walk past it would leave the heap block.
TEST(SpMessages, CountsPastTheDatagramAreNotFollowed) {
    {
        Layout l;
        testing_be::headerLayout(l, -2, 0);
        l.numbers.push_back({"result", 48, 4, 0});
        testing_be::mapInfoLayout(l, 160, FS_EXT_SIMPLE, 2);
        // The layout describes two real extents, and only the count is falsified. At 24 bytes an
        // extent, 0x7FFFFFFF of them also exceed what a 32-bit product can hold.
        for (auto &f : l.numbers)
            if (std::string(f.name) == "nExtents")
                f.value = 0x7FFFFFFF;
        // 282 bytes: the fixed part, the record's head, two whole extents and the first 10 bytes
        // of a third.
        const int len = 160 + 64 + 2 * 24 + 10;
        Image img(len);
        img.put32(0, 1);
        l.build(img);
        for (int i = len - 10; i < len; ++i)
            img.bytes()[i] = (unsigned char)(0x31 + i);
        auto before = img.bytes();
        LANSUP_TransLanHeader(img.data(), len);
        EXPECT_EQ(SPSUP_TransLanGetInitialMapResp(img.data(), len), -1) << "the reply is refused";
        // Refusing the reply does not undo or skip the translation: the entries that arrived whole
        // are still swapped.
        EXPECT_EQ(l.verify(img.data(), before), "") << "the two whole extents read right";
        EXPECT_EQ(std::memcmp(img.data() + len - 10, before.data() + len - 10, 10), 0) << "the cut extent";
        EXPECT_EQ(reinterpret_cast<LanGetInitialMapResp *>(img.data())->mapInfo.nExtents, 0x7FFFFFFF)
            << "the count itself is what was sent";
    }
    {
        Layout l;
        testing_be::headerLayout(l, -1, 0);
        testing_be::volInfoLayout(l, 88, 2);
        for (auto &f : l.numbers) {
            if (std::string(f.name) == "nDisks")
                f.value = 900;
            // msgLen is made to agree with the 900 disks, so the record is consistent in itself
            // and only the datagram's length can expose the claim.
            if (std::string(f.name) == "msgLen")
                f.value = 104 + 80 * 900;
        }
        // 431 bytes: two whole disks and 79 of the 80 bytes of a third, one byte short of being
        // whole.
        const int len = 88 + 104 + 160 + 79;
        Image img(len);
        img.put32(0, 1);
        l.build(img);
        for (int i = len - 79; i < len; ++i)
            img.bytes()[i] = (unsigned char)(0x31 + i);
        auto before = img.bytes();
        LANSUP_TransLanHeader(img.data(), len);
        EXPECT_EQ(SPSUP_TransLanGetVolumeResp(img.data(), len), -1) << "the reply is refused";
        EXPECT_EQ(l.verify(img.data(), before), "");
        EXPECT_EQ(std::memcmp(img.data() + len - 79, before.data() + len - 79, 79), 0) << "the cut disk";
    }
    {
        // A request cut inside its path: the units received are swapped, nothing more.
        Image img(180 + 11);
        // 191 bytes in all: the five units of "/expo" fill 180 to 189, and byte 190 is half of a
        // sixth unit that must stay as it is. The header is not translated here, since the body
        // routine needs only byteOrder.
        img.put32(0, 1);
        img.putUnits(180, u"/expo");
        img.bytes()[190] = 0x5A;
        SPSUP_TransLanGetVolume(img.data(), img.size());
        EXPECT_EQ(std::memcmp(img.data() + 180, u"/expo", 10), 0);
        EXPECT_EQ(img.bytes()[190], 0x5A);
    }
}

// The verdict on a reply's counts does not depend on its byte order.
TEST(SpMessages, ReplyCountsAreJudgedInEitherOrder) {
    const struct {
        const char *what;
        int fc;          // -1 GetVolume, -2 GetInitialMap, -3 GetExtendedMap
        int count;       // what the record claims
        int built;       // entries present
        int type;        // extent kind (maps)
        int cut;         // bytes removed from the end
        int rc;
    } cases[] = {
        {"volume, all disks inside", -1, 3, 3, 0, 0, 0},
        {"volume, one disk short", -1, 3, 2, 0, 0, -1},
        {"volume, head cut", -1, 0, 0, 0, 1, -1},
        {"initial map, all extents inside", -2, 2, 2, FS_EXT_VERBOSE, 0, 0},
        {"initial map, last extent cut", -2, 2, 2, FS_EXT_VERBOSE, 1, -1},
        {"initial map, negative count", -2, -1, 0, FS_EXT_COMPACT, 0, -1},
        {"extended map, kind unknown", -3, 9, 0, 7, 0, 0},
        {"extended map, count past", -3, 40, 3, FS_EXT_SIMPLE, 0, -1},
    };
    // Each case runs foreign and native with the same expected verdict. The unknown extent kind
    // passes with a count of 9 and no entries, because no entries are followed for a kind whose
    // size is not known.
    for (const auto &c : cases) {
        for (bool foreign : {false, true}) {
            Layout l;
            int base = c.fc == -2 ? 160 : 88;
            int len;
            if (c.fc == -1) {
                testing_be::volInfoLayout(l, base, c.built);
                for (auto &f : l.numbers) {
                    if (std::string(f.name) == "nDisks")
                        f.value = c.count;
                    if (std::string(f.name) == "msgLen")
                        f.value = 104 + 80 * c.count;
                }
                // For "one disk short" this gives 88 + 104 + 2 * 80 = 352 bytes, while three disks
                // would need 432. "Head cut" leaves 191, one byte less than the head's end at 192.
                len = base + 104 + 80 * c.built - c.cut;
            } else {
                testing_be::mapInfoLayout(l, base, c.type, c.built);
                for (auto &f : l.numbers)
                    if (std::string(f.name) == "nExtents")
                        f.value = c.count;
                len = base + 64 + testing_be::extentBytes(c.type) * c.built - c.cut;
            }
            testing_be::headerLayout(l, c.fc, len);
            // Larger than the longest case, so the layout is always built whole and then cut. A
            // field at the cut keeps the bytes it would have had in the full message.
            Image full(base + 104 + 80 * 4);
            full.put32(0, 1);
            l.build(full);
            std::vector<unsigned char> b(full.bytes().begin(), full.bytes().begin() + len);
            if (!foreign) {
                // The same numbers in this host's order: reverse each field of the image.
                for (const auto &f : l.numbers)
                    if (f.off + f.size <= len)
                        std::reverse(b.begin() + f.off, b.begin() + f.off + f.size);
                // Written natively after the reversal, so the message counts as this host's own
                // and neither translation touches it.
                const FSLONG one = 1;
                std::memcpy(b.data(), &one, 4);
            }
            LANSUP_TransLanHeader(b.data(), len);
            int rc = c.fc == -1 ? SPSUP_TransLanGetVolumeResp(b.data(), len)
                   : c.fc == -2 ? SPSUP_TransLanGetInitialMapResp(b.data(), len)
                                : SPSUP_TransLanGetExtendedMapResp(b.data(), len);
            EXPECT_EQ(rc, c.rc) << c.what << (foreign ? " (foreign)" : " (native)");
        }
    }
    // The header is 48 bytes and the record would start at 88, so there are 0 bytes left for it.
    lanheader err{};
    err.byteOrder = 1;
    err.functionCode = -1;
    err.length = 48;
    err.result = 8;
    EXPECT_EQ(SPSUP_TransLanGetVolumeResp(&err, sizeof err), -1) << "a header-only reply holds no record";
}

// A msgLen near the lowest 32-bit number must not make the disks look inside the record: a
// 192-byte reply holds the head and no disk, and its claim of one is refused in either order.
TEST(SpMessages, VolumeReplyWithMsgLenNearTheMinimumIsRefused) {
    // Taking the head's 104 bytes off the first three values wraps in 32 bits: INT32_MIN + 103 -
    // 104 would come out as 2147483647, room enough for any disk. -1 is the plain negative case.
    for (int32_t msgLen : {INT32_MIN, INT32_MIN + 50, INT32_MIN + 103, -1}) {
        for (bool foreign : {false, true}) {
            LanGetVolumeResp g{};
            g.hdr.byteOrder = 1;
            g.hdr.functionCode = -1;
            g.hdr.length = 192;
            g.volInfo.msgLen = msgLen;
            g.volInfo.nDisks = 1;
            // 88 + 104 = 192, which is exactly the end of the record's head; the disk named by
            // nDisks would begin behind it.
            std::vector<unsigned char> b(192);
            std::memcpy(b.data(), &g, b.size());
            // These are the five fields set above. The others are zero and read the same in either
            // order.
            if (foreign)
                for (int off : {0, 24, 28, 88 + 0, 88 + 20})
                    std::reverse(b.begin() + off, b.begin() + off + 4);
            LANSUP_TransLanHeader(b.data(), (int)b.size());
            EXPECT_EQ(SPSUP_TransLanGetVolumeResp(b.data(), (int)b.size()), -1)
                << "msgLen " << msgLen << (foreign ? " (foreign)" : " (native)");
            TestLog log(4);
            // The refused reply is dumped as well: the log shows the claimed count of 1 but no
            // disk line, so the dump judges the bytes for itself and does not depend on the
            // verdict.
            SPSUP_DumpMessage(b.data(), (int)b.size());
            EXPECT_NE(log.text().find("SP nDisks 1\n"), std::string::npos) << log.text();
            EXPECT_EQ(log.text().find("SP DiskID"), std::string::npos) << "msgLen " << msgLen;
        }
    }
}

// ---- dumps ----

using testing_be::spLines;

// The last ten bytes are zero. The dump drops zeros at the end but keeps inner ones, so this id
// shows as six bytes.
const unsigned char kId[16] = {0x01, 0x00, 0x00, 0x00, 0x10, 0x27, 0, 0};

// Fills the header in this host's order. It does not set result, so callers pass a zeroed header
// to get the "result 0" that kHead expects.
void nativeHeader(lanheader &h, int fc, int length) {
    h.byteOrder = 1;
    h.revision = 230;
    h.functionCode = fc;
    h.length = length;
    h.flags = 1;
    std::memcpy(h.messageID, kId, 16);
}

// The lines that follow functionCode and length for a header from nativeHeader, so the two must
// change together. The result here is the header's; a reply's own result comes after it.
const std::string kHead = "messageID 01 00 00 00 10 27\nrevision 230\nresult 0\n";

// The expected lines follow the order in which the dump writes them, not the order of the struct.
// Keys show in hex without a prefix, -1 shows as a signed number, and 123456789012 needs more than
// 32 bits.
TEST(SpDumps, RequestTexts) {
    LanGetExtendedMap em{};
    nativeHeader(em.hdr, 3, sizeof em);
    em.filesize = -1;
    em.allocation = 1048576;
    em.start = 4096;
    em.length = -1;
    em.lease = 60000;
    em.key = 0xBEEF;
    em.flag = 6;
    LanClose cl{};
    nativeHeader(cl.hdr, 5, sizeof cl);
    cl.filesize = 123456789012LL;
    cl.key = 0x1F;

    TestLog log(4);
    SPSUP_DumpMessage(&em, sizeof em);
    SPSUP_DumpMessage(&cl, sizeof cl);
    EXPECT_EQ(log.text(), spLines("--- GetExtendedMap Message ---\nfunctionCode 3\nlength 128\n" + kHead +
                                  "lease 60000\nkey beef\nfilesize -1\nallocation 1048576\nstart 4096\n"
                                  "length -1\nflag 6\n"
                                  "--- Close Message ---\nfunctionCode 5\nlength 96\n" + kHead +
                                  "key 1f\nfilesize 123456789012\n"));
}

// The share and file name show as the non-zero bytes of their units, so an ASCII name reads
// the same whichever order the units are in.
TEST(SpDumps, InitialMapNamesReadTheSameInEitherOrder) {
    std::string texts[2];
    for (int foreignNames = 0; foreignNames < 2; ++foreignNames) {
        LanGetInitialMap m{};
        nativeHeader(m.hdr, 2, sizeof m);
        m.filesize = -1;
        m.allocsize = -1;
        m.lease = 0;
        m.intention = 1;
        m.flag = 8;
        const char16_t names[] = u"data\0dir/f.txt";
        // The array's size counts the inner 0 and the final one: 4 + 1 + 9 + 1 units, 30 bytes. A
        // string copy would have stopped after the share.
        std::memcpy(m.names, names, sizeof names);
        // Only the names are turned round, for example 'd' from 0x0064 to 0x6400; the numbers stay
        // native, so both texts must come out equal.
        if (foreignNames)
            for (FSUNI &u : m.names)
                u = (FSUNI)(u << 8 | u >> 8);
        TestLog log(4);
        SPSUP_DumpMessage(&m, sizeof m);
        texts[foreignNames] = log.text();
    }
    EXPECT_EQ(texts[0], spLines("--- GetInitialMap Message ---\nfunctionCode 2\nlength 2160\n" + kHead +
                                "share: [data]\nfilename:[dir/f.txt]\nlease 0\nintention 1\nflag 8\n"
                                "filesize -1\nallocsize -1\n"));
    EXPECT_EQ(texts[1], texts[0]);
}

// The same reply is dumped from an aligned struct and from a copy 3 bytes into a buffer, which
// makes both the header and the embedded map record unaligned.
TEST(SpDumps, DatagramAtAnOddAddressDumpsTheSame) {
    LanGetInitialMapResp im{};
    nativeHeader(im.hdr, -2, sizeof im);
    im.key = 0x77;
    im.mapInfo.nExtents = 1;
    im.mapInfo.extentType = FS_EXT_VERBOSE;
    // A record head of 64 bytes and one verbose extent of 32.
    im.mapInfo.msgLen = 96;
    VerboseExtent v{4096, 8192, 512, 2, 0};
    std::memcpy(im.mapInfo.extents, &v, sizeof v);
    std::vector<unsigned char> odd(sizeof im + 3);
    std::memcpy(odd.data() + 3, &im, sizeof im);
    std::string texts[2];
    for (int i = 0; i < 2; ++i) {
        TestLog log(4);
        SPSUP_DumpMessage(i == 0 ? static_cast<const void *>(&im) : odd.data() + 3, sizeof im);
        texts[i] = log.text();
    }
    // Makes sure that the extent was really dumped; two texts that both lacked it would also be
    // equal.
    EXPECT_NE(texts[0].find("SP LogicalByteAddr 4096\nSP PhysicalByteAddr 8192\n"), std::string::npos);
    EXPECT_EQ(texts[1], texts[0]);
}

// Five replies go into one log, so the expected text also fixes their order and shows that no dump
// leaves lines out or adds any between them.
TEST(SpDumps, ReplyTexts) {
    // GetExtendedMap reply with two simple extents.
    std::vector<unsigned char> em(88 + 64 + 48, 0);
    LanGetExtendedMapResp h{};
    nativeHeader(h.hdr, -3, (int)em.size());
    h.result = 1;
    h.lease = 0;
    h.mapInfo.fileSize = 10;
    h.mapInfo.allocation = 8192;
    h.mapInfo.msgLen = 112;
    h.mapInfo.nExtents = 2;
    h.mapInfo.extentType = FS_EXT_SIMPLE;
    h.mapInfo.fileBytes = 8192;
    // Copies the fixed part and the record's head only, 152 bytes; the two extents are placed
    // right behind it.
    std::memcpy(em.data(), &h, 88 + 64);
    SimpleExtent ex[2] = {{0, 100, 8}, {1, 200, 8}};
    std::memcpy(em.data() + 152, ex, sizeof ex);

    // GetVolume reply with the back-end's error text.
    std::vector<unsigned char> gv(88 + 104 + 40, 0);
    LanGetVolumeResp g{};
    nativeHeader(g.hdr, -1, (int)gv.size());
    g.result = -125;
    // A set vendorStatus turns the bytes behind the head into error text. It stands at 88 + 104 =
    // 192, where the disks would begin, and the dump then has a vError line and no nDisks line.
    g.volInfo.vendorStatus = -125;
    std::memcpy(gv.data(), &g, 88 + 104);
    std::memcpy(gv.data() + 192, u"no UFS", 14);

    LanGetInitialMapResp im{};
    nativeHeader(im.hdr, -2, sizeof im);
    im.result = 0;
    im.lease = 30000;
    im.key = 0xA5;
    im.fileCookie[0] = 0x7F;
    // The last of the 32 bytes is set, so the whole file cookie is printed. The volume cookie ends
    // in zeros after its third byte and shows as three bytes.
    im.fileCookie[31] = 0x01;
    im.volumeCookie[2] = 0x33;

    LanSetSizeResp ss{};
    nativeHeader(ss.hdr, -4, sizeof ss);
    ss.result = 409;
    LanCloseResp cr{};
    nativeHeader(cr.hdr, -5, sizeof cr);

    TestLog log(4);
    SPSUP_DumpMessage(em.data(), (int)em.size());
    SPSUP_DumpMessage(gv.data(), (int)gv.size());
    SPSUP_DumpMessage(&im, sizeof im);
    SPSUP_DumpMessage(&ss, sizeof ss);
    SPSUP_DumpMessage(&cr, sizeof cr);
    // The first 31 bytes of the file cookie: 7F and thirty zeros. The expected text adds the final
    // 01.
    std::string zeros31 = "7F";
    for (int i = 1; i < 31; ++i)
        zeros31 += " 00";
    EXPECT_EQ(log.text(),
              spLines("--- GetExtendedMap Reply Message ---\nfunctionCode -3\nlength 200\n" + kHead +
                      "result 1\nlease 0\n"
                      "msgLen 112\nvendorStatus 0\nfileSize 10\nallocation 8192\nfileOffset 0\nfileBytes 8192\n"
                      "nExtents 2\nextentType 2\n"
                      "VolOrd 0\nVolSliceBlock 100\nNBlocks 8\nVolOrd 1\nVolSliceBlock 200\nNBlocks 8\n"
                      "--- GetVolume Reply Message ---\nfunctionCode -1\nlength 232\n" + kHead +
                      "result -125\n"
                      "msgLen 0\nFStype 0\nvendorStatus -125\nGlomType 0\nGlomInfo 0\nBlockSize 0\nCookie \n"
                      "vError no UFS\n"
                      "--- GetInitalMap Reply Message ---\nfunctionCode -2\nlength 256\n" + kHead +
                      "result 0\nlease 30000\nkey a5\nfileCookie " + zeros31 + " 01\nvolumeCookie 00 00 33\n"
                      "msgLen 0\nvendorStatus 0\nfileSize 0\nallocation 0\nfileOffset 0\nfileBytes 0\n"
                      "nExtents 0\nextentType 0\n"
                      "--- SetSize Reply Message ---\nfunctionCode -4\nlength 72\n" + kHead +
                      "result 409\nlease 0\n"
                      "--- Close Reply Message ---\nfunctionCode -5\nlength 88\n" + kHead + "result 0\n"));
}

TEST(SpDumps, OtherCodesAndCutDatagramsDumpSafely) {
    lanheader h{};
    nativeHeader(h, 99, 48);
    TestLog log(4);
    SPSUP_DumpMessage(&h, sizeof h);
    nativeHeader(h, -7, 48);
    SPSUP_DumpMessage(&h, sizeof h);
    EXPECT_EQ(log.text(), "") << "RuThere and SendStringCmd have no dump";

    // A GetVolume reply claiming 600 disks in a 300-byte datagram: one whole disk is shown.
    std::vector<unsigned char> gv(300, 0);
    // 300 bytes less the 192 up to the end of the record's head leave 108: one disk of 80 bytes
    // and 28 bytes of a second, which must not be shown.
    LanGetVolumeResp g{};
    nativeHeader(g.hdr, -1, 300);
    g.volInfo.msgLen = 104 + 80 * 600;
    g.volInfo.nDisks = 600;
    g.volInfo.Disks[0].IDlength = 4;
    std::memcpy(gv.data(), &g, sizeof g);
    SPSUP_DumpMessage(gv.data(), (int)gv.size());
    std::string t = log.text();
    EXPECT_NE(t.find("SP nDisks 600\n"), std::string::npos);
    // The first and the last match being the same rules out a second disk line. It would also hold
    // with no match at all, which the next check excludes.
    EXPECT_EQ(t.find("SP DiskID"), t.rfind("SP DiskID")) << "exactly one disk line";
    EXPECT_NE(t.find("SP DiskID"), std::string::npos);
}

}  // namespace
