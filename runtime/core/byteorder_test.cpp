/*
 * Checks the byte-order helpers on small literal buffers. The first two tests and the last run
 * tables of cases, while the field helper test applies its calls to one buffer in turn, so each
 * expected value there builds on the one before.
 */
#include "runtime/core/byteorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Bytes of in beyond n must come out unchanged, which shows an overrun.
struct SwapCase {
    const char *what;
    Bytes in;
    int n;
    Bytes out;
};

TEST(ByteOrder, DoendianReversesExactlyNBytes) {
    const SwapCase cases[] = {
        {"8 bytes", {1, 2, 3, 4, 5, 6, 7, 8}, 8, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"4 of 6", {1, 2, 3, 4, 5, 6}, 4, {4, 3, 2, 1, 5, 6}},
        {"2 bytes", {0xAB, 0xCD, 0xEF}, 2, {0xCD, 0xAB, 0xEF}},
        {"1 byte changes nothing", {9, 8}, 1, {9, 8}},
    };
    for (const auto &c : cases) {
        Bytes b = c.in;
        doendian(b.data(), c.n);
        EXPECT_EQ(b, c.out) << c.what;
    }
}

TEST(ByteOrder, EndianizeSwapsWholeUnitsAndLeavesAnOddByte) {
    const SwapCase cases[] = {
        {"5 bytes", {1, 2, 3, 4, 5}, 5, {2, 1, 4, 3, 5}},
        {"4 bytes", {0, 'A', 0, 'B'}, 4, {'A', 0, 'B', 0}},
        {"1 byte", {7, 6}, 1, {7, 6}},
    };
    for (const auto &c : cases) {
        Bytes b = c.in;
        endianizeFsUniArray(b.data(), c.n);
        EXPECT_EQ(b, c.out) << c.what;
    }
}

TEST(ByteOrder, FieldHelpersLeaveFieldsOutsideTheValidBytesAlone) {
    Bytes b = {1, 2, 3, 4, 5, 6, 7, 8};
    // The last offset that fits is 6 - 4 = 2, so 4 is refused.
    doendianAt(b.data(), 6, 4, 4);   // cut by the end: untouched
    EXPECT_EQ(b, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    doendianAt(b.data(), 6, 2, 4);   // wholly inside
    EXPECT_EQ(b, (Bytes{1, 2, 6, 5, 4, 3, 7, 8}));
    // From offset 2 five valid bytes remain, rounded down to four: two units are swapped and the 7
    // stays.
    endianizeFsUniArrayAt(b.data(), 7, 2, 100);  // units up to the end of the valid bytes
    EXPECT_EQ(b, (Bytes{1, 2, 5, 6, 3, 4, 7, 8}));
    EXPECT_EQ(loadAt<int32_t>(b.data(), 7, 4), 0) << "a field cut by the end reads as 0";
}

TEST(ByteOrder, BytesToStringDropsTrailingZeros) {
    const struct {
        Bytes in;
        std::string out;
    } cases[] = {
        {{0x10, 0x30, 0x00, 0x00}, "10 30"},
        {{0xAB}, "AB"},
        {{0x00, 0x00}, ""},
        {{}, ""},
        {{0x00, 0x0F, 0x00, 0xE1, 0x00}, "00 0F 00 E1"},
        {{0x12, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "12 30"},
    };
    for (const auto &c : cases) {
        // Exactly the size the function asks for; the non-zero fill means the terminator must have
        // been written by the call.
        std::string buf(3 * c.in.size() + 1, '\x7f');
        bytesToString(c.in.data(), (int)c.in.size(), buf.data());
        EXPECT_STREQ(buf.c_str(), c.out.c_str());
    }
}

}  // namespace
