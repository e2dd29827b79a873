// Lease list: keys, reuse, release of the last lease of a file, lengths and caps, expiry on
// the lease clock (a test clock here), holder checks.
#include <gtest/gtest.h>

#include "corvane/fserrors.h"
#include "mdc/mdc.h"
#include "mdc/testsupport.h"
#include "runtime/core/osl.h"

using namespace mdct;

namespace {

int32_t g_now;
int32_t testClock() { return g_now; }

int g_unlocks;
unsigned char g_unlockedFc[32];
FSLONG fakeUnlock(const unsigned char *, const unsigned char *fc)
{
    g_unlocks++;
    memcpy(g_unlockedFc, fc, 32);
    return 0;
}
FSLONG g_capResult, g_readCap, g_writeCap;
FSLONG fakeCaps(const unsigned char *, FSLONG *r, FSLONG *w)
{
    if (g_capResult == 0) {
        *r = g_readCap;
        *w = g_writeCap;
    }
    return g_capResult;
}

class MdcLeases : public ::testing::Test {
protected:
    FSLibrary lib{};
    unsigned char vc[32] = {'V'}, fcA[32] = {'A'}, fcB[32] = {'B'};
    std::vector<unsigned char> cc1 = commCookie("10.0.0.1"), cc2 = commCookie("10.0.0.2");
    unsigned char msg1[16] = {1}, msg2[16] = {2};

    void SetUp() override
    {
        g_leaseClock = testClock;
        g_now = 1000000;
        g_unlocks = 0;
        lib.FS_UnlockMap = fakeUnlock;
        LEASE_Init();
        LEASE_Reset();
    }
    void TearDown() override
    {
        LEASE_Reset();
        g_leaseClock = MDC_LeaseClock;
    }
    uint32_t add(const unsigned char *fc, const unsigned char *msg, const std::vector<unsigned char> &cc,
                 int32_t duration, int intention = 0)
    {
        uint32_t key = 0;
        EXPECT_EQ(AddLeaseToList(vc, fc, msg, cc.data(), intention, duration, &key, &lib, nullptr), 0);
        return key;
    }
};

TEST_F(MdcLeases, LastLeaseOfFileReleasesIt)
{
    uint32_t k1 = add(fcA, msg1, cc1, 5000);
    uint32_t k2 = add(fcA, msg2, cc2, 5000);
    EXPECT_EQ(k2, k1 + 1);
    unsigned char v[32], f[32];
    EXPECT_EQ(RemoveLeaseFromList(k1, v, f, &lib, "t"), 0);
    EXPECT_EQ(g_unlocks, 0);
    EXPECT_EQ(RemoveLeaseFromList(k2, v, f, &lib, "t"), 0);
    EXPECT_EQ(g_unlocks, 1);
    EXPECT_EQ(memcmp(g_unlockedFc, fcA, 32), 0);
    EXPECT_EQ(memcmp(v, vc, 32), 0);
    EXPECT_EQ(RemoveLeaseFromList(k2, v, f, &lib, "t"), FS_E_FAILED);
    EXPECT_EQ(GetCookiesFromList(k2, v, f), FS_E_INVALID_KEY);
    EXPECT_EQ(ChangeLeaseEntry(k2, 10), -1);
}

TEST_F(MdcLeases, SameRequestAgainReusesItsLease)
{
    uint32_t k1 = add(fcA, msg1, cc1, 5000);
    uint32_t next = globalKey;
    g_now += 4000;
    uint32_t k2 = add(fcA, msg1, cc1, 9000, 1);
    EXPECT_EQ(k1, k2);
    EXPECT_EQ(globalKey, next);
    EXPECT_EQ(LEASE_Count(), 1);
    LeaseEntry e;
    ASSERT_EQ(GetLeaseCopy(k1, &e), 0);
    EXPECT_EQ(e.duration, 9000u);
    EXPECT_EQ(e.creation, (uint32_t)g_now);
    EXPECT_EQ(e.intention, 1);
    // Another sender with the same message id gets a lease of its own.
    EXPECT_NE(add(fcA, msg1, cc2, 5000), k1);
}

TEST_F(MdcLeases, ExpiryAtDurationPlusGrace)
{
    struct Case {
        int32_t start;
        int32_t duration;
        int32_t keptAt, goneAt;
    } cases[] = {
        {1000000, 5000, 34999, 35000},
        {(int32_t)0xfffff000u, 5000, 34999, 35000},   // the clock wraps in between
        {0, 0, 29999, 30000},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.start);
        g_now = c.start;
        g_unlocks = 0;
        uint32_t k = add(fcA, msg1, cc1, c.duration);
        g_now = (int32_t)((uint32_t)c.start + (uint32_t)c.keptAt);
        PurgeLeaseList();
        LeaseEntry e;
        EXPECT_EQ(GetLeaseCopy(k, &e), 0);
        EXPECT_EQ(g_unlocks, 0);
        g_now = (int32_t)((uint32_t)c.start + (uint32_t)c.goneAt);
        PurgeLeaseList();
        EXPECT_EQ(GetLeaseCopy(k, &e), FS_E_INVALID_KEY);
        EXPECT_EQ(g_unlocks, 1);
    }
}

TEST_F(MdcLeases, PurgeKeepsFileWhileAnotherLeaseHoldsIt)
{
    add(fcA, msg1, cc1, 5000);
    g_now += 20000;
    uint32_t k2 = add(fcA, msg2, cc2, 5000);
    g_now += 20000;
    PurgeLeaseList();
    EXPECT_EQ(LEASE_Count(), 1);
    EXPECT_EQ(g_unlocks, 0);
    // Renewal restarts the clock.
    ASSERT_EQ(ChangeLeaseEntry(k2, 5000), 0);
    g_now += 30000;
    PurgeLeaseList();
    EXPECT_EQ(LEASE_Count(), 1);
    g_now += 5000;
    PurgeLeaseList();
    EXPECT_EQ(LEASE_Count(), 0);
    EXPECT_EQ(g_unlocks, 1);
}

// Time the daemon did not run is not counted against the leases: a lease that would have lapsed
// meanwhile gets its whole length and grace again from when the daemon went on.
TEST_F(MdcLeases, TimeTheDaemonWasAwayDoesNotCount)
{
    uint32_t k = add(fcA, msg1, cc1, 5000);
    g_now += 40000;   // stopped for 40 s, of which 35 s were not its own
    // A renewal that waited in the socket is handled before the time away is known.
    uint32_t fresh = add(fcB, msg2, cc2, 5000);
    ShiftLeaseClocks(35000);
    PurgeLeaseList();
    LeaseEntry e;
    EXPECT_EQ(GetLeaseCopy(k, &e), 0);
    ASSERT_EQ(GetLeaseCopy(fresh, &e), 0);
    EXPECT_EQ(e.creation, (uint32_t)g_now) << "a lease no older than new";
    EXPECT_EQ(g_unlocks, 0);
    g_now += 29999;
    PurgeLeaseList();
    EXPECT_EQ(LEASE_Count(), 2);
    g_now += 1;
    PurgeLeaseList();
    EXPECT_EQ(LEASE_Count(), 1);
    EXPECT_EQ(g_unlocks, 1);
    EXPECT_EQ(memcmp(g_unlockedFc, fcA, 32), 0);
}

TEST_F(MdcLeases, NegativeLeaseNeverExpires)
{
    for (int32_t d : {-1, -29999, -30000, INT32_MIN}) {
        SCOPED_TRACE(d);
        uint32_t k = add(fcB, msg1, cc1, d);
        for (uint32_t step : {30000u, 40000u, 0x7fffffffu, 0xfffffff0u}) {
            g_now = (int32_t)(1000000u + step);
            PurgeLeaseList();
        }
        LeaseEntry e;
        EXPECT_EQ(GetLeaseCopy(k, &e), 0);
        EXPECT_EQ(g_unlocks, 0);
        // Renewed with a finite length it expires again.
        ASSERT_EQ(ChangeLeaseEntry(k, 1000), 0);
        g_now += 31000;
        PurgeLeaseList();
        EXPECT_EQ(GetLeaseCopy(k, &e), FS_E_INVALID_KEY);
        g_now = 1000000;
        g_unlocks = 0;
    }
}

TEST_F(MdcLeases, OnlyTheHolderReachesItsLease)
{
    uint32_t k = add(fcA, msg1, cc1, 5000);
    LeaseEntry e;
    unsigned char v[32], f[32];
    EXPECT_EQ(LEASE_GetCopyFor(k, cc2.data(), &e), FS_E_INVALID_KEY);
    EXPECT_EQ(LEASE_ChangeFor(k, cc2.data(), 1), -1);
    EXPECT_EQ(LEASE_RemoveFor(k, cc2.data(), v, f, &lib, "t"), FS_E_FAILED);
    EXPECT_EQ(g_unlocks, 0);
    EXPECT_EQ(LEASE_GetCopyFor(k, cc1.data(), &e), 0);
    EXPECT_EQ(LEASE_RemoveFor(k, cc1.data(), v, f, &lib, "t"), 0);
    EXPECT_EQ(g_unlocks, 1);
}

TEST_F(MdcLeases, KeysDoNotRestartAtZero)
{
    // Two starts of the list must not hand out the same key sequence.
    LEASE_Init();
    uint32_t a = globalKey;
    LEASE_Init();
    uint32_t b = globalKey;
    EXPECT_NE(a, b);
}

TEST(MdcCalcLease, DefaultsAndCaps)
{
    FSLibrary plain{};
    FSLibrary capped{};
    capped.FS_GetMaxLeases = fakeCaps;
    unsigned char vc[32] = {};
    struct Case {
        FSLibrary *lib;
        FSLONG capResult, readCap, writeCap;
        int32_t requested;
        int intention;
        int32_t expected;
    } cases[] = {
        {nullptr, 0, 0, 0, 0, 1, 5000},
        {nullptr, 0, 0, 0, 0, 0, 3600000},
        {&plain, 0, 0, 0, 12000, 1, 12000},
        {&plain, 0, 0, 0, 12000, 0, 12000},
        {&plain, 0, 0, 0, -1, 0, -1},
        {&capped, 0, 2, 100, 10000, 1, 2000},
        {&capped, 0, 0, 100, 10000, 1, 10000},          // read cap 0 is 5000 s
        {&capped, 0, 2, 3600000, 90000000, 0, 86400000}, // cap overflows: one day
        {&capped, 0, 2, 5000000, 90000000, 0, 86400000}, // cap wraps positive: one day too
        {&capped, 1, 2, 2, 10000, 1, 10000},            // caps refused
        // An infinite (negative) lease is held to the cap of its intention.
        {&capped, 0, 2, 100, -1, 1, 2000},
        {&capped, 0, 2, 100, INT32_MIN, 0, 100000},
        {&capped, 0, 0, 100, -1, 1, 5000000},           // read cap 0 is 5000 s
        {&capped, 0, 2, 3600000, -1, 0, 86400000},      // cap overflows: one day
        {&capped, 1, 2, 2, -1, 1, -1},                  // caps refused: no cap
        {&capped, 0, -1, -1, -1, 1, -1},                // back-end left the caps as they came: no cap
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.requested << " cap " << c.readCap << "/" << c.writeCap);
        g_capResult = c.capResult;
        g_readCap = c.readCap;
        g_writeCap = c.writeCap;
        EXPECT_EQ(CalcLease(c.requested, c.intention, c.lib, vc), c.expected);
    }
}

}  // namespace
