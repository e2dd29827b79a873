// The map cache of closed files: reuse, expiry and trimming, with the clock started far from,
// near 2^31 and near 2^32 so that every span crosses a wrap somewhere.
#include <gtest/gtest.h>

#include "fsf/testing/fixture.h"

using namespace fake;

namespace {

// Opens, closes and reopens files through the client core and judges from the fake controller's
// request log and the cache counters whether a map was kept, reused or given up. A read-only close
// through cycle leaves an entry, advanceClock ages it, and the next open first purges the list and
// then searches it. A reopen that adds no GetInitialMap was served from the cache, and a Close for
// an old key shows that its lease was ended early. expectLedger takes the keys of leases the
// client has not closed.
void *key(int i) { return reinterpret_cast<void *>((uintptr_t)(0x2000 + i)); }

class MapCache : public CoreTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    FusedMount *m = nullptr;
    uint32_t startClock() override { return GetParam(); }
    void SetUp() override
    {
        CoreTest::SetUp();
        cfg.maxCachedMaps = 4;
        // Shorter than the 60000 ms lease, so by default an entry expires while its lease still
        // runs.
        cfg.mapCacheTime = 30000;
        mdc().leaseGrant = 60000;
        m = fuseA();
        ASSERT_NE(m, nullptr);
    }
    IR *open(const char *name, int i, int mode = FSF_MODE_READ, int nodeId = 1)
    {
        std::string path = std::string("/mnt/a/") + name;
        FusedMount *mm = fsf_FindMountByPath(path.c_str(), 1);
        EXPECT_EQ(fsf_open(mm, path.c_str(), key(i), key(i), mode, 10, nodeId, 0, nullptr), 0);
        return fsf_findIR(key(i), key(i));
    }
    // Opens and closes a read-only file; returns its lease key.
    uint32_t cycle(const char *name, int i, int nodeId = 1)
    {
        IR *r = open(name, i, FSF_MODE_READ, nodeId);
        uint32_t k = r->key;
        EXPECT_EQ(fsf_close(r), 0);
        return k;
    }
    int gims() { return mdc().count(SP_FC_GETINITIALMAP); }
    int closesOf(uint32_t k)
    {
        std::lock_guard<std::mutex> g(mdc().lock);
        int n = 0;
        for (auto &r : mdc().log)
            n += r.function == SP_FC_CLOSE && r.key == k;
        return n;
    }
};

TEST_P(MapCache, AReopenTakesTheCachedMapWithTheLeaseLeft)
{
    uint32_t k = cycle("f", 1);
    EXPECT_EQ(closesOf(k), 0);
    EXPECT_EQ(cfg.mapsInCache, 1);
    advanceClock(5000);
    uint32_t reopen = now();
    IR *r = open("f", 2);
    EXPECT_EQ(gims(), 1);
    EXPECT_EQ(stats.mapCacheHits, 1);
    EXPECT_EQ(r->key, k);
    EXPECT_EQ(r->leaseStart, reopen);
    // The new length is what remains of the lease, 60000 - 5000, not the 25000 ms left of the
    // cache time.
    EXPECT_EQ(r->leaseLength, 55000u);
    EXPECT_EQ(r->fakeMap, 0);
    EXPECT_EQ(cfg.mapsInCache, 0);
    EXPECT_EQ(fsf_close(r), 0);
    // Closing the reopened file caches the map again, so its lease is still held.
    expectLedger({k});
}

TEST_P(MapCache, AnEntryExpiresAfterTheCacheTimeAndItsLeaseIsClosed)
{
    uint32_t k = cycle("f", 1);
    // Past the expiry at 30000 but before the lease end at 60000, so the purge in the next open
    // sends a Close.
    advanceClock(31000);
    IR *r = open("f", 2);
    EXPECT_EQ(gims(), 2);
    EXPECT_EQ(closesOf(k), 1);
    EXPECT_EQ(stats.mapCacheHits, 0);
    uint32_t k2 = r->key;
    fsf_close(r);
    expectLedger({k2});
}

TEST_P(MapCache, AnEntryGoesWithItsLeaseWhenTheLeaseIsShorterThanTheCacheTime)
{
    mdc().leaseGrant = 10000;
    uint32_t k = cycle("f", 1);
    EXPECT_EQ(closesOf(k), 0);
    // The entry's expiry is the smaller of lease and cache time, here 10000, so expiry and lease
    // end coincide.
    advanceClock(10500);
    // The lease has ended: the entry goes without a Close for it.
    IR *r = open("f", 2);
    EXPECT_EQ(gims(), 2);
    EXPECT_EQ(closesOf(k), 0);
    fsf_close(r);
}

TEST_P(MapCache, WhatIsNeverCached)
{
    // A lease that ends within 3 s.
    mdc().leaseGrant = 2000;
    // With 2000 ms left, below the 3000 ms minimum, the map is not kept and the close gives the
    // lease back.
    uint32_t k = cycle("short", 1);
    EXPECT_EQ(closesOf(k), 1);
    EXPECT_EQ(cfg.mapsInCache, 0);
    mdc().leaseGrant = 60000;
    // The cache is off.
    cfg.maxCachedMaps = 0;
    k = cycle("off", 2);
    EXPECT_EQ(closesOf(k), 1);
    cycle("off", 3);
    EXPECT_EQ(gims(), 3);
    expectLedger();
}

TEST_P(MapCache, OnlyTheSameFileOfTheSameMountGetsTheMap)
{
    uint32_t k = cycle("f", 1, 1);
    IR *other = open("f", 2, FSF_MODE_READ, 2);   // recreated: another node id
    EXPECT_NE(other->key, k);
    EXPECT_EQ(gims(), 2);
    uint32_t k2 = other->key;
    fsf_close(other);
    // A writable close drops the cached map of its file without a Close for that lease.
    IR *w = open("g", 3, FSF_MODE_WRITE);
    // Caches a map of g while the writer is still open; the writer's close then has an entry to
    // drop.
    uint32_t kg = cycle("g", 4);
    EXPECT_EQ(fsf_close(w), 0);
    IR *r = open("g", 5);
    EXPECT_NE(r->key, kg);
    EXPECT_EQ(closesOf(kg), 0);
    uint32_t k5 = r->key;
    fsf_close(r);
    expectLedger({k, k2, kg, k5});
}

TEST_P(MapCache, AFullCacheDropsItsOldestEntryAndClosesItsLease)
{
    cfg.maxCachedMaps = 2;
    uint32_t k1 = cycle("a", 1);
    advanceClock(1000);
    uint32_t k2 = cycle("b", 2);
    advanceClock(1000);
    // The open of c already finds the cache full, 2 of 2, and drops the tail, which is a because
    // entries are added at the head. Its lease has 58000 ms left and so is closed; closing c then
    // brings the count back to 2.
    uint32_t k3 = cycle("c", 3);
    EXPECT_EQ(closesOf(k1), 1);
    EXPECT_EQ(closesOf(k2), 0);
    EXPECT_EQ(cfg.mapsInCache, 2);
    expectLedger({k2, k3});
}

TEST_P(MapCache, ARemovedMountTakesItsCachedMapsAlong)
{
    uint32_t k = cycle("f", 1);
    EXPECT_EQ(cfg.mapsInCache, 1);
    // Removal frees the entries without a Close, so k stays in the ledger until its lease lapses.
    EXPECT_EQ(fsf_RemoveMount("/mnt/a", nullptr), 0);
    EXPECT_EQ(cfg.mapsInCache, 0);
    expectLedger({k});
}

// The second and third start cross 2^31 and 2^32 about 10 s in. From the third, an expiry 30000 ms
// ahead is stored as 19999, which a plain less-than would take for long past.
INSTANTIATE_TEST_SUITE_P(Clock, MapCache,
                         ::testing::Values(100000u, 0x80000000u - 10000u, 0xFFFFFFFFu - 10000u));

} // namespace
