// 64-bit arithmetic and the size histograms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fsf/fsf.h"
#include "runtime/user/testlog.h"

namespace {

// These tests fix the edges of the arithmetic helpers and the histograms: truncation toward zero,
// quotients beyond 32 bits, refused divisors, bucket limits and cut output. The histogram tests
// fill a local array through IncIOStats, and the printing test then formats that same array at
// several buffer sizes.
TEST(FsfArith, DivisionKeepsSixtyFourBits)
{
    EXPECT_EQ(l_div_ll_l(int64_t{1} << 40, 512), int64_t{1} << 31);
    EXPECT_EQ(l_div_ll_l(-7, 2), -3);
    EXPECT_EQ(l_div_ll_l(7, -2), -3);
}

TEST(FsfArith, RemainderByPowersOfTwo)
{
    // The remainder takes the sign of the dividend.
    EXPECT_EQ(l_mod_ll_l(-5, 4), -1);
    EXPECT_EQ(l_mod_ll_l(70000, 65536), 4464);
    EXPECT_EQ(l_mod_ll_l(12345, 1), 0);
    EXPECT_EQ(l_mod_ll_l((int64_t{1} << 40) + 513, 512), 1);
}

// User space ends the process after a Panic message; the kernel layer goes on with 0.
TEST(FsfArithDeathTest, RemainderByAnyOtherDivisorIsAPanic)
{
    TestLog log(LOG_LEVEL_ERROR);
    // 131072 is a power of two but lies above the limit of 65536.
    for (int bad : {3, 0, -4, 131072}) {
        log.clear();
        EXPECT_DEATH(l_mod_ll_l(70000, bad), "");
        EXPECT_NE(log.text().find("blockio: bad mod:" + std::to_string(bad) + "\n"), std::string::npos);
    }
}

struct Bucket {
    int32_t n;
    int bucket;   // -1: not counted
};

TEST(FsfArith, HistogramBucketEdges)
{
    const Bucket kEdges[] = {
        {0, -1}, {-1, -1}, {-2147483647 - 1, -1},
        {1, 0}, {2, 1}, {3, 1}, {4, 2}, {511, 8}, {512, 9}, {1000, 9}, {1023, 9}, {1024, 10},
        {2097151, 20}, {2097152, 21}, {4194303, 21}, {4194304, 22}, {2147483647, 22},
    };
    for (const Bucket &b : kEdges) {
        SCOPED_TRACE(b.n);
        int32_t hist[FSF_HIST_BUCKETS] = {};
        IncIOStats(b.n, hist);
        // Checks the buckets past the used ones too, so a stray count anywhere fails.
        for (int k = 0; k < FSF_HIST_BUCKETS; ++k)
            EXPECT_EQ(hist[k], k == b.bucket ? 1 : 0) << "bucket " << k;
    }
}

TEST(FsfArith, PrintedHistogram)
{
    int32_t hist[FSF_HIST_BUCKETS] = {};
    char buf[256];
    memset(buf, 'x', sizeof buf);
    PrintIOStats(buf, hist, sizeof buf);
    EXPECT_STREQ(buf, "");

    for (int i = 0; i < 3; ++i)
        IncIOStats(4096, hist);
    // 100 lies between 64 and 128 and counts as 64b; 1 << 30 falls into the open-ended last
    // bucket.
    IncIOStats(100, hist);
    IncIOStats(1 << 30, hist);
    PrintIOStats(buf, hist, sizeof buf);
    EXPECT_STREQ(buf, " 64b:1  4k:3  4+m:1 ");

    // Cut with its terminator inside the size.
    memset(buf, 'x', sizeof buf);
    // Size 10 leaves nine characters: seven for the first entry and two of the next.
    PrintIOStats(buf, hist, 10);
    EXPECT_STREQ(buf, " 64b:1  4");
    EXPECT_EQ(buf[10], 'x');
    PrintIOStats(buf, hist, 1);
    EXPECT_STREQ(buf, "");
}

} // namespace
