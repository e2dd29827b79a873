/*
 * Runs the UTF-16 and UTF-8 conversions over tables of input, room and expected result, then
 * checks copying, bounded reads and a random round trip. Destination buffers in the table tests
 * are larger than the room passed in and filled with a mark value, so a write past the room shows
 * up as a changed mark. Log output is captured where a conversion is expected to report a
 * surrogate fault. The round trip encodes its text with a separate encoder, so an error shared by
 * both directions does not cancel out.
 */
#include "runtime/core/fsuni.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/testing_bigendian.h"
#include "runtime/user/testlog.h"

namespace {

using Units = std::vector<FSUNI>;
using Bytes = std::string;

// UTF-8 of a code point, written here by hand so the round trip has a reference of its own.
std::string utf8Of(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += (char)cp;
    } else if (cp < 0x800) {
        s += (char)(0xC0 | cp >> 6);
        s += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += (char)(0xE0 | cp >> 12);
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    } else {
        s += (char)(0xF0 | cp >> 18);
        s += (char)(0x80 | ((cp >> 12) & 0x3F));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    }
    return s;
}

TEST(Fsuni, Utf16ToUtf8) {
    const struct {
        const char *what;
        Units in;
        // Bytes, counting the one for the NUL.
        int room;
        Bytes out;
        const char *logged;  // Error line expected, or nullptr
    } cases[] = {
        {"2-byte form", {0x00E9}, 16, "\xC3\xA9", nullptr},
        {"3-byte form", {0x20AC}, 16, "\xE2\x82\xAC", nullptr},
        {"pair", {0xD83D, 0xDE00}, 16, "\xF0\x9F\x98\x80", nullptr},
        {"two pairs", {0xD83D, 0xDE00, 0xD83D, 0xDE01}, 16, "\xF0\x9F\x98\x80\xF0\x9F\x98\x81", nullptr},
        {"high then A", {0xD83D, 'A'}, 16, "\xED\xA0\xBD" "A",
         "Error utf16array_to_utf8asciz: invalid surrogate d83d , 0041 \n"},
        {"high at the end", {'x', 0xD800}, 16, "x\xED\xA0\x80",
         "Error utf16array_to_utf8asciz: surrogate found with no data left in source string\n"},
        {"lone low", {0xDC00}, 16, "\xED\xB0\x80", nullptr},
        {"cut to room", {'a', 'b', 'c', 'd'}, 4, "abc", nullptr},
        {"sequence cut by room", {0x00E9}, 2, "\xC3", nullptr},
        {"exact fit", {'a', 'b', 'c'}, 4, "abc", nullptr},
        {"room 1", {'a'}, 1, "", nullptr},
    };
    for (const auto &c : cases) {
        // Level 2 lets Error lines through, and a new capture for each case keeps one case's line
        // out of the next.
        TestLog log(2);
        // Eight marked bytes follow the room; the first of them is checked below.
        std::vector<char> out(c.room + 8, '\x7f');
        int n = utf16array_to_utf8asciz(c.in.data(), (int)c.in.size(), out.data(), c.room);
        EXPECT_EQ(std::string(out.data()), c.out) << c.what;
        // The count leaves out the NUL. For the cut to room case four bytes are stored, the last
        // gives way to the NUL, and 3 is returned.
        EXPECT_EQ(n, (int)c.out.size()) << c.what;
        EXPECT_EQ(out[c.room], '\x7f') << c.what << ": wrote past the room";
        EXPECT_EQ(log.text(), c.logged ? c.logged : "") << c.what;
    }
}

TEST(Fsuni, Utf8ToUtf16) {
    const struct {
        const char *what;
        Bytes in;
        int room;
        // Units written, or -1 on a fault; out then lists what was stored before it.
        int rc;
        Units out;  // units stored (also on failure)
    } cases[] = {
        {"2-byte form", "\xC3\xA9", 8, 1, {0x00E9}},
        {"3-byte form", "\xE2\x82\xAC", 8, 1, {0x20AC}},
        {"4-byte form", "\xF0\x9F\x98\x80", 8, 2, {0xD83D, 0xDE00}},
        {"lone continuation", "\x80", 8, -1, {}},
        {"cut sequence", "a\xC3", 8, -1, {'a'}},
        {"non-continuation inside", "\xE2\x41\x41", 8, -1, {}},
        {"5-byte lead", "\xF8\x88\x80\x80\x80", 8, -1, {}},
        {"3 chars in room 4", "abc", 4, 3, {'a', 'b', 'c'}},
        {"4 chars in room 4", "abcd", 4, -1, {'a', 'b', 'c'}},
        {"pair needs 2, 1 left", "ab\xF0\x9F\x98\x80", 4, -1, {'a', 'b'}},
        {"overlong 2-byte form kept", "\xC0\x80", 8, 1, {0x0000}},
    };
    for (const auto &c : cases) {
        Units out(c.room + 4, 0x7777);
        int rc = utf8array_to_utf16asciz(reinterpret_cast<const unsigned char *>(c.in.data()), (int)c.in.size(),
                                         out.data(), c.room);
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(Units(out.begin(), out.begin() + c.out.size()), c.out) << c.what;
        // The unit right after the expected ones must still hold the mark, which catches a
        // terminator as well as a stray unit.
        EXPECT_EQ(out[c.out.size()], 0x7777) << c.what << ": no terminator and nothing past the units";
    }
}

TEST(Fsuni, Mb2fsuniTerminatesInsideTheRoomEvenWhenItFails) {
    const struct {
        const char *in;
        int room;
        Units out;
    } cases[] = {
        {"abc", 4, {'a', 'b', 'c', 0}},
        {"abcd", 4, {'a', 'b', 'c', 0}},
        {"a\x80z", 4, {'a', 0}},
        {"", 1, {0}},
        {"x", 1, {0}},
    };
    for (const auto &c : cases) {
        Units out(c.room + 2, 0x7777);
        // With room 1 there is space for the terminator alone, so both the empty text and "x"
        // leave a single 0.
        mb2fsuni(out.data(), c.in, c.room);
        EXPECT_EQ(Units(out.begin(), out.begin() + c.out.size()), c.out) << c.in;
        EXPECT_EQ(out[c.room], 0x7777) << c.in << ": wrote past the room";
    }
}

TEST(Fsuni, CopyAndLengthRespectRoomAndField) {
    const Units src = {'a', 'b', 'c', 'd', 'e', 0};
    Units dst(8, 0x7777);
    // Eight bytes are four units: three are copied, the 0 takes the fourth, and the fifth keeps
    // its mark.
    fsunicpy(dst.data(), src.data(), 8);
    EXPECT_EQ(Units(dst.begin(), dst.begin() + 5), (Units{'a', 'b', 'c', 0, 0x7777}));
    EXPECT_EQ(fsunilength(src.data()), 5);
    // The bound ends the count at 3 although the 0 unit stands at index 5.
    EXPECT_EQ(fsunilength_n(src.data(), 3), 3);

    std::fill(dst.begin(), dst.end(), 0x7777);
    // Here the source bound of 2 decides, since 16 bytes would hold seven units and the 0.
    fsunicpy_n(dst.data(), src.data(), 16, 2);
    EXPECT_EQ(Units(dst.begin(), dst.begin() + 4), (Units{'a', 'b', 0, 0x7777}));
}

// A wire field with no 0 unit, placed at the very end of its allocation: a helper that read
// past the field would run off the heap block (and the sanitizer build would stop it).
TEST(Fsuni, BoundedFormsReadOnlyTheirField) {
    constexpr int kUnits = 6;
    // The extra byte makes up for the odd start, so the field ends exactly where the block does.
    auto raw = std::make_unique<unsigned char[]>(2 * kUnits + 1);
    unsigned char *field = raw.get() + 1;  // odd address, as inside a datagram
    const char16_t text[] = u"/exp\u00E9x";
    // Copies the six units of text and leaves out the literal's own 0 unit.
    std::memcpy(field, text, 2 * kUnits);
    const auto *f = reinterpret_cast<const FSUNI *>(field);

    EXPECT_EQ(fsunilength_n(f, kUnits), kUnits);
    char mb[32];
    fsuni2mb_n(mb, f, sizeof mb, kUnits);
    EXPECT_STREQ(mb, "/exp\xC3\xA9x");
    Units copy(16, 0x7777);
    fsunicpy_n(copy.data(), f, 32, kUnits);
    EXPECT_EQ(Units(copy.begin(), copy.begin() + kUnits + 1), (Units{'/', 'e', 'x', 'p', 0xE9, 'x', 0}));
    // A bound shorter than the field cuts the text there, without a 0 unit in the source.
    fsuni2mb_n(mb, f, sizeof mb, 3);
    EXPECT_STREQ(mb, "/ex");
}

TEST(Fsuni, RoundTripOfValidText) {
    // The fixed seed repeats the same texts on every run with the same library, so a failing round
    // can be reproduced.
    std::mt19937 rng(20261221);
    std::uniform_int_distribution<int> plane(0, 9);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        // Lengths run from 0 to 39, so the empty text is covered too.
        int len = round % 40;
        for (int i = 0; i < len; ++i) {
            uint32_t cp;
            // Out of ten values, four pick printable ASCII and two each pick the two-, three- and
            // four-byte ranges. Surrogates are drawn again because they are not valid text, and no
            // range yields 0, which would end the C string early.
            int p = plane(rng);
            if (p < 4)
                cp = 0x20 + rng() % 0x5F;
            else if (p < 6)
                cp = 0x80 + rng() % (0x800 - 0x80);
            else if (p < 8)
                do cp = 0x800 + rng() % (0x10000 - 0x800); while (cp >= 0xD800 && cp <= 0xDFFF);
            else
                cp = 0x10000 + rng() % (0x110000 - 0x10000);
            text += utf8Of(cp);
        }
        // A code point needs at most two units, plus one for the 0.
        Units u(2 * len + 1);
        mb2fsuni(u.data(), text.c_str(), (int)u.size());
        // A code point needs at most four bytes, plus one for the NUL.
        std::string back(4 * len + 1, '\0');
        fsuni2mb(back.data(), u.data(), (int)back.size());
        EXPECT_EQ(std::string(back.c_str()), text) << "round " << round;
    }
}

}  // namespace
