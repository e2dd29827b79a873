// Settings and statistics records: defaults, the load overrides, and the copies.
#include <gtest/gtest.h>

#include <cstring>

#include "fsf/fsf.h"
#include "runtime/core/cormem.h"

namespace {

// A record that starts zeroed shows what fsf_setConfigDefaults fills in; the checks for 0 hold
// whether the call writes the field or leaves it. A second record with logLevel already set shows
// that a nonzero level survives the call.
TEST(FsfConfig, DefaultsAreWrittenAndLogLevelOnlyWhenZero)
{
    CorvaneConfig c{};
    fsf_setConfigDefaults(&c);
    EXPECT_EQ(c.initialized, 1);
    EXPECT_EQ(c.hyper1, 65536);
    EXPECT_EQ(c.hyper2, 104857600);
    EXPECT_EQ(c.readLease, 3600000);
    EXPECT_EQ(c.writeLease, 3600000);
    EXPECT_EQ(c.tacitClose, 0);
    EXPECT_EQ(c.renew, 10000);
    EXPECT_EQ(c.updateSize, 7000);
    EXPECT_EQ(c.nEofs, 2);
    EXPECT_EQ(c.eofDelay, 1000);
    EXPECT_EQ(c.logLevel, 2);
    EXPECT_STREQ(c.logFile, "");
    EXPECT_EQ(c.hsmDelay, 10000);
    EXPECT_EQ(c.hsmRetries, 360);
    EXPECT_EQ(c.zfill, 1);
    EXPECT_EQ(c.pio, 0);
    EXPECT_EQ(c.pioThreads, 5);
    EXPECT_EQ(c.lanTimeout, 15);
    EXPECT_EQ(c.lanRetries, 20);
    EXPECT_EQ(c.spPort, 5501);
    EXPECT_EQ(c.getMapOnOpen, 1);
    EXPECT_EQ(c.maxCachedMaps, 0);
    EXPECT_EQ(c.mapCacheTime, 30000);
    EXPECT_EQ(c.ioq, 30);
    EXPECT_EQ(c.ndma, 16);
    EXPECT_EQ(c.onFailure, FSF_ONFAIL_ERROR);
    EXPECT_EQ(c.mmapMode, 0);   // written by module load, not by the core
    EXPECT_STREQ(c.fuseExclude, "-");
    EXPECT_STREQ(c.hyperExclude, "-");
    EXPECT_STREQ(c.cacheExclude, "-");
    EXPECT_STREQ(c.forceInclude, "-");
    EXPECT_EQ(c.maxUnaligned, 2097152);
    EXPECT_EQ(c.cacheConfig.LineSize, 0);   // the cache writes its own

    CorvaneConfig d{};
    d.logLevel = 7;
    fsf_setConfigDefaults(&d);
    EXPECT_EQ(d.logLevel, 7);
}

// The sign is dropped first and the result is then held at 6: -5 lands in slot 5, while 7, -7 and
// 99 share slot 6.
TEST(FsfConfig, StatsSlotsFoldHighCodesIntoTheLastSlot)
{
    EXPECT_EQ(fsf_statsSlot(2), 2);
    EXPECT_EQ(fsf_statsSlot(-5), 5);
    EXPECT_EQ(fsf_statsSlot(7), 6);
    EXPECT_EQ(fsf_statsSlot(99), 6);
    EXPECT_EQ(fsf_statsSlot(-7), 6);
    EXPECT_EQ(fsf_statsSlot(-99), 6);
}

// A work copy taken before the map cache and the data cache counted must not turn their
// counts back when it is written.
TEST(FsfConfig, SetConfigKeepsTheLiveCounters)
{
    static CorvaneConfig live{};
    // The global pointer is swapped for the test's own record and put back at the end, so tests
    // that run later see the record they expect.
    CorvaneConfig *saved = g_CorvaneConfig;
    g_CorvaneConfig = &live;
    fsf_setConfigDefaults(&live);
    live.cacheConfig.initialized = 1;
    live.cacheConfig.LineSize = 1 << 20;
    live.cacheConfig.MaxMemory = 30 << 20;

    CorvaneConfig work;
    fsf_getConfig(&work);
    // These counts move after the copy was taken, so work still holds 0 for them and a plain
    // whole-record copy would wipe them.
    live.mapsInCache = 3;
    live.cacheConfig.FilesInUse = 2;
    live.cacheConfig.MemInUse = 5 << 20;

    work.renew = 12345;
    work.cacheConfig.LineSize = 2 << 20;
    work.cacheConfig.MaxMemory = 64 << 20;
    // Cleared in the copy on purpose: live must still read 1 after the write, so this flag is kept
    // like the counters while LineSize and MaxMemory are taken over.
    work.cacheConfig.initialized = 0;
    EXPECT_EQ(fsf_setConfig(&work), 0);
    EXPECT_EQ(live.renew, 12345);
    EXPECT_EQ(live.cacheConfig.LineSize, 2 << 20);
    EXPECT_EQ(live.cacheConfig.MaxMemory, 64 << 20);
    EXPECT_EQ(live.mapsInCache, 3);
    EXPECT_EQ(live.cacheConfig.FilesInUse, 2);
    EXPECT_EQ(live.cacheConfig.MemInUse, 5 << 20);
    EXPECT_EQ(live.cacheConfig.initialized, 1);
    EXPECT_EQ(live.maxUnaligned, work.maxUnaligned);
    EXPECT_STREQ(live.forceInclude, "-");
    g_CorvaneConfig = saved;
}

// fsf_getStats fills the caller's copy with the allocator's own figures and leaves the live record
// as it was.
TEST(FsfConfig, StatisticsReadShowsTheAllocatorBytes)
{
    static CorvaneStats live{};
    CorvaneStats *saved = g_CorvaneStats;
    g_CorvaneStats = &live;
    // Values the allocator would not report here, so a match further down cannot come from copying
    // the live record.
    live.memFree = 77;
    live.memInUse = -1;
    void *p = cormem_memalign(8, 1000, "TST1");
    ASSERT_NE(p, nullptr);
    CorvaneStats out;
    fsf_getStats(&out);
    int used = 0, other = 0;
    cormem_stats(&used, &other);
    EXPECT_EQ(out.memInUse, used);
    // At least, not exactly, 1000: the allocator's total may include other blocks in use at this
    // moment.
    EXPECT_GE(out.memInUse, 1000);
    EXPECT_EQ(out.memFree, 0);
    EXPECT_EQ(live.memFree, 77);   // only the copy is refreshed
    cormem_free(p);
    g_CorvaneStats = saved;
}

}  // namespace
