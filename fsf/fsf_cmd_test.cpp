// The command language: golden replies, number syntax, who may run what, SYNCIO's lock and the
// settings copies against live counters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "fsf/fsf.h"
#include "runtime/core/osl.h"

namespace {

// Feeds command lines to the parser as text and compares the reply, the return code and the
// settings record left behind. Before each FsfCmd test the fixture points the core's global record
// pointers at the two records below, so whatever a command stores can be read back directly. The
// locking tests play the transfer themselves by entering and leaving the SYNCIO section, and run
// the competing command on a second thread because it may block. Records, lock and report hook are
// shared process-wide, so the tests rely on the reset in SetUp and cannot overlap in one process.
CorvaneConfig g_cfg;
CorvaneStats g_stats;

// The record after module load: the core's defaults, the load overrides and the cache's own.
void loadDefaults()
{
    // Clears what the previous command or test left, live counters included. It also has to come
    // before the defaults, because fsf_setConfigDefaults writes logLevel only when it finds 0
    // there.
    memset(&g_cfg, 0, sizeof g_cfg);
    fsf_setConfigDefaults(&g_cfg);
    // Must follow fsf_setConfigDefaults, which would put pioThreads back to 5. That function does
    // not write mmapMode at all, so without the override below it would stay 0, which is
    // FSF_MMAP_LAN.
    g_cfg.pioThreads = FSF_LOAD_PIOTHREADS;
    g_cfg.logLevel = FSF_LOAD_LOGLEVEL;
    g_cfg.mmapMode = FSF_LOAD_MMAPMODE;
    // fsf_setConfigDefaults leaves cacheConfig alone, so the cache's values are filled in by hand.
    // 30 << 20 is the 31457280 that the CACHE replies show.
    g_cfg.cacheConfig.LineSize = 1 << 20;
    g_cfg.cacheConfig.MaxMemory = 30 << 20;
    g_cfg.cacheConfig.initialized = 1;
    g_CorvaneConfig = &g_cfg;
    g_CorvaneStats = &g_stats;
}

struct Result {
    std::string reply;
    int rc;
};

// Runs one command with root rights unless other flags are given. It keeps its buffers on the
// stack, so several threads may call it at once.
Result run(const char *line, int flags = FSF_CMD_ROOT)
{
    // The parser takes a writable line, so the literal is copied. 1100 bytes are enough for the
    // longest line used here, the 1058 characters of the list cut test.
    char buf[1100];
    snprintf(buf, sizeof buf, "%s", line);
    char reply[FSF_REPLY_BYTES + 16];
    // With the buffer full of x, a command that should answer with an empty string has to write
    // the terminator itself; an untouched buffer would not compare equal to "".
    memset(reply, 'x', sizeof reply);
    int rc = fsf_processConfigAs(reply, buf, flags);
    return {reply, rc};
}

class FsfCmd : public testing::Test {
protected:
    void SetUp() override
    {
        fsf_syncIOInit();
        loadDefaults();
        // Drops a handler that an earlier test may have left behind, so reports start out as
        // unknown keywords.
        g_fsfReportCommands = nullptr;
    }
};

struct Golden {
    const char *line;
    const char *reply;
    int rc;
    const char *after;   // reply of the bare keyword afterwards; nullptr: not asked
};

// Each row starts from fresh defaults. Two separators in a row make an empty argument, which keeps
// the old value: LEASE, two spaces, 20000 leaves the read lease at 3600000. Text that is no number
// counts as 0 and is then raised to the minimum, so LEASE 1001 abc gives 1001 1000. In EXCLUDE a +
// keeps a list and - empties it, and with | as separator a path may contain spaces. A line end at
// the end of the command is dropped, but a control character inside a list refuses the whole
// command.
const Golden kGolden[] = {
    {"ONFAIL", "ONFAIL ERROR", 0, nullptr},
    {"onfail lan", "ONFAIL LAN", 0, "ONFAIL LAN"},
    {"ONFAIL Retry", "ONFAIL RETRY", 0, "ONFAIL RETRY"},
    {"ONFAIL err", "ONFAIL ERROR", 0, nullptr},
    {"ONFAIL maybe", "Unknown onfail option [maybe]\n", 0, "ONFAIL ERROR"},
    {"MULTIPATH on", "MULTIPATH ON", 0, "MULTIPATH ON"},
    {"MULTIPATH", "MULTIPATH OFF", 0, nullptr},
    {"MULTIPATH yes", "Unknown multipath option [yes]. Must be ON or OFF.\n", 0, "MULTIPATH OFF"},
    {"MMAP", "MMAP BAIL", 0, nullptr},
    {"mmap fail", "MMAP FAIL", 0, "MMAP FAIL"},
    {"MMAP lan", "MMAP LAN", 0, "MMAP LAN"},
    {"MMAP x", "Unknown mmap option [x]\n", 0, "MMAP BAIL"},
    {"IOQ", "IOQ 30\n", 0, nullptr},
    {"IOQ 2k", "IOQ 2048\n", 0, "IOQ 2048\n"},
    {"NDMA 8", "NDMA 8\n", 0, "NDMA 8\n"},
    {"LEASE 500 0", "LEASE 1000 1000", 0, "LEASE 1000 1000"},
    {"LEASE  20000", "LEASE 3600000 20000", 0, "LEASE 3600000 20000"},
    {"LEASE|64K", "LEASE 65536 3600000", 0, nullptr},
    {"LEASE 1001 abc", "LEASE 1001 1000", 0, nullptr},
    {"TACITCLOSE 250", "TACITCLOSE 250", 0, "TACITCLOSE 250"},
    {"RENEW -5", "RENEW 0", 0, "RENEW 0"},
    {"RENEW", "RENEW 10000", 0, nullptr},
    {"HSMDELAY 5 7", "HSMDELAY 5 7", 0, "HSMDELAY 5 7"},
    {"HSMDELAY  7", "HSMDELAY 10000 7", 0, nullptr},
    {"UPDATESIZE 1x", "UPDATESIZE 1", 0, "UPDATESIZE 1"},
    {"MAPS 10", "MAPS 10 30000", 0, "MAPS 10 30000"},
    {"MAPS  5k", "MAPS 0 5120", 0, nullptr},
    {"LAN 30", "LAN 30 0 0", 0, "LAN 30 0 0"},
    {"LAN 10 3 6000", "LAN 10 3 6000", 0, nullptr},
    {"LAN", "LAN 15 20 5501", 0, nullptr},
    {"LAN  3 4", "LAN 15 20 5501", 0, nullptr},
    {"HYPER", "HYPER ON 65536 104857600", 0, nullptr},
    {"HYPER ON 1M", "HYPER ON 1048576 1048576", 0, "HYPER ON 1048576 1048576"},
    {"HYPER on", "HYPER OFF 0 0", 0, "HYPER OFF 0 0"},
    {"HYPER OFF 5 6", "HYPER OFF 0 0", 0, nullptr},
    {"HYPER maybe 5", "HYPER ON 65536 104857600", 0, nullptr},
    {"HYPER ON 4G 1g", "HYPER ON 4294967296 1073741824", 0, nullptr},
    {"EXCLUDE + + /tmp -", "EXCLUDE FuseExcl:- HyperExcl:- CacheExcl:/tmp CacheIncl:-", 0,
     "EXCLUDE FuseExcl:- HyperExcl:- CacheExcl:/tmp CacheIncl:-"},
    {"EXCLUDE|/a b|+|+|/d", "EXCLUDE FuseExcl:/a b HyperExcl:- CacheExcl:- CacheIncl:/d", 0, nullptr},
    {"EXCLUDE", "EXCLUDE FuseExcl:- HyperExcl:- CacheExcl:- CacheIncl:-", 0, nullptr},
    {"EXCLUDE|-\nsemclear|-|-|-", "EXCLUDE: control characters are not allowed in a list\n", 1,
     "EXCLUDE FuseExcl:- HyperExcl:- CacheExcl:- CacheIncl:-"},
    {"EXCLUDE + + + /x\r", "EXCLUDE FuseExcl:- HyperExcl:- CacheExcl:- CacheIncl:/x", 0, nullptr},
    {"EXCLUDE /a\n", "EXCLUDE FuseExcl:/a HyperExcl:- CacheExcl:- CacheIncl:-", 0, nullptr},
    {"EXCLUDE /a\r\n", "EXCLUDE FuseExcl:/a HyperExcl:- CacheExcl:- CacheIncl:-", 0, nullptr},
    {"EXCLUDE /a\rb", "EXCLUDE: control characters are not allowed in a list\n", 1, nullptr},
    {"CACHE", "CACHE RW 1048576 0 31457280", 0, nullptr},
    {"CACHE RW 4M 0 2M", "FAILED (Ex: cache [rw or off] linesize 0 totalsize)", 1, "CACHE RW 1048576 0 31457280"},
    {"CACHE OFF", "CACHE OFF 1048576 0 31457280", 0, "CACHE OFF 1048576 0 31457280"},
    {"cache rw 64k 3 1G", "CACHE RW 65536 3 1073741824", 0, "CACHE RW 65536 3 1073741824"},
    {"CACHE maybe 64k", "FAILED (Ex: cache [rw or off] linesize 0 totalsize)", 1, "CACHE RW 1048576 0 31457280"},
    {"CACHE OFF 30M", "FAILED (Ex: cache [rw or off] linesize 0 totalsize)", 1, "CACHE RW 1048576 0 31457280"},
    {"MIN 4096", "MIN 4096 0 0 0", 0, "MIN 4096 0 0 0"},
    {"MIN", "MIN 0 0 1 0", 0, nullptr},
    {"MIN 1 2 3 4", "MIN 1 2 3 4", 0, nullptr},
    {"NEOF 3", "NEOF 3\n", 0, "NEOF 3\n"},
    {"ZFILL 0", "ZFILL 0\n", 0, "ZFILL 0\n"},
    {"PIO ON 300", "PIO ON 10\n", 0, "PIO ON 10\n"},
    {"PIO 1 8", "PIO ON 8\n", 0, "PIO ON 8\n"},
    {"PARALLELIO off 256", "PIO OFF 256\n", 0, nullptr},
    {"PIO", "PIO OFF 10\n", 0, nullptr},
    {"PIO maybe 0", "PIO OFF 10\n", 0, nullptr},
    {"MAXUNALIGNEDXFER 1m", "MAXUNALIGNEDXFER 1048576\n", 0, "MAXUNALIGNEDXFER 1048576\n"},
    {"VOL", "VOL [Nfs Mount Name]\n", 0, nullptr},
    {"VOL /nowhere", "VOL /nowhere: Not a fused volume\n", 0, nullptr},
    {"vol DUMP", "Fused volume info written to the log\n", 0, nullptr},
    {"SYNCIO", "SYNCIO OFF", 0, nullptr},
    {"syncio on", "SYNCIO ON", 0, "SYNCIO ON"},
    {"SYNCIO maybe", "Unknown syncIO option [maybe]. Must be ON or OFF.\n", 0, "SYNCIO OFF"},
    {"FAKEIO 3", "FAKEIO 3\n", 0, "FAKEIO 3\n"},
    // Keywords no table knows, the tool's own words, the empty line: "" and 0.
    {"", "", 0, nullptr},
    {"NOSUCH 1 2", "", 0, nullptr},
    {"QUIT", "", 0, nullptr},
    {"LEASES 5000", "", 0, nullptr},
    // Reports and daemon-bound commands without their module: like an unknown keyword.
    {"STATS", "", 0, nullptr},
    {"EXPORT", "", 0, nullptr},
};

TEST_F(FsfCmd, GoldenReplies)
{
    for (const Golden &g : kGolden) {
        // Reloaded for every row, so a row never sees the change made by the one before and the
        // order of the table does not matter.
        loadDefaults();
        SCOPED_TRACE(std::string("line [") + g.line + "]");
        Result r = run(g.line);
        EXPECT_EQ(r.reply, g.reply);
        EXPECT_EQ(r.rc, g.rc);
        // The record is not reloaded here: the bare keyword must report what the first command
        // stored, or the old value if that command was refused.
        if (g.after) {
            std::string kw(g.line);
            // Cuts at either separator, so LEASE|64K would give LEASE. Without a separator
            // find_first_of returns npos and substr keeps the whole line.
            kw = kw.substr(0, kw.find_first_of(" |"));
            EXPECT_EQ(run(kw.c_str()).reply, g.after);
        }
    }
}

TEST_F(FsfCmd, CommandsChangeTheRecordInForce)
{
    run("LEASE 500 20000");
    // 500 is below the lower limit of 1000 ms and is raised to it; 20000 is stored as given.
    EXPECT_EQ(g_cfg.readLease, 1000);
    EXPECT_EQ(g_cfg.writeLease, 20000);
    run("EXCLUDE /f /h /c /i");
    EXPECT_STREQ(g_cfg.fuseExclude, "/f");
    EXPECT_STREQ(g_cfg.forceInclude, "/i");
    run("CACHE OFF 64k 2 1M");
    // OFF only sets the flag; the sizes on the same line are stored as well.
    EXPECT_EQ(g_cfg.cacheOff, 1);
    EXPECT_EQ(g_cfg.cacheConfig.LineSize, 65536);
    EXPECT_EQ(g_cfg.cacheConfig.LinesPer, 2);
    EXPECT_EQ(g_cfg.cacheConfig.MaxMemory, 1 << 20);
    run("ONFAIL LAN");
    EXPECT_EQ(g_cfg.onFailure, FSF_ONFAIL_LAN);
    run("HYPER ON 64k");
    EXPECT_EQ(g_cfg.hyper1, 65536);
    // With only one size given, HYPER uses it for both values.
    EXPECT_EQ(g_cfg.hyper2, 65536);
}

TEST_F(FsfCmd, ExcludeListIsCutTo1023Characters)
{
    std::string line = "EXCLUDE " + std::string(1050, 'a');
    Result r = run(line.c_str());
    EXPECT_EQ(strlen(g_cfg.fuseExclude), 1023u);
    // Cutting the list is not an error: the command still returns 0 and keeps the first 1023
    // characters, leaving one byte of the 1024 for the terminator.
    EXPECT_EQ(r.rc, 0);
}

TEST_F(FsfCmd, RepliesStayWithinTheirBound)
{
    // Fills all four lists to their limit, 4 times 1023 or 4092 characters before the labels, so
    // the full EXCLUDE reply has to be cut.
    for (auto *f : {g_cfg.fuseExclude, g_cfg.hyperExclude, g_cfg.cacheExclude, g_cfg.forceInclude}) {
        memset(f, 'p', FSF_LIST_BYTES - 1);
        f[FSF_LIST_BYTES - 1] = '\0';
    }
    char line[] = "EXCLUDE";
    char reply[FSF_REPLY_BYTES + 64];
    memset(reply, 'x', sizeof reply);
    // Called directly and not through run(), whose std::string result ends at the terminator and
    // would hide the guard bytes behind it.
    fsf_processConfig(reply, line);
    EXPECT_EQ(strlen(reply), FSF_REPLY_BYTES - 1u);
    // The first byte past the bound must still hold its fill value, which shows that the cut text
    // and its terminator stayed inside FSF_REPLY_BYTES.
    EXPECT_EQ(reply[FSF_REPLY_BYTES], 'x');
}

// One text with the value expected from the 32-bit parsers (v) and from the 64-bit one (ll). They
// differ when the result does not fit: 3G is 3221225472, above 2147483647, so v is 0. Negative
// results also become 0, two minus signs cancel out, and only the first suffix letter counts, so
// 5MK is 5 times 1048576.
struct Number {
    const char *text;
    int32_t v;
    int64_t ll;
};

TEST_F(FsfCmd, NumberArguments)
{
    const Number kNumbers[] = {
        {"1M", 1048576, 1048576},
        {"2kb", 2048, 2048},
        {"64k", 65536, 65536},
        {"3G", 0, 3221225472LL},
        {"4G", 0, 4294967296LL},
        {"1g", 1073741824, 1073741824},
        {"-5", 0, 0},
        {"--5", 5, 5},
        {"", 0, 0},
        {"12abc", 12, 12},
        {"7B", 7, 7},
        {"5MK", 5242880, 5242880},
        {"x9", 0, 0},
        {"-1k", 0, 0},
        {"2147483647", 2147483647, 2147483647},
    };
    for (const Number &n : kNumbers) {
        SCOPED_TRACE(n.text);
        // Each parser gets its own copy, so one that changed its text could not affect the next.
        char a[32], b[32], c[32];
        snprintf(a, sizeof a, "%s", n.text);
        snprintf(b, sizeof b, "%s", n.text);
        snprintf(c, sizeof c, "%s", n.text);
        EXPECT_EQ(val(a), n.v);
        EXPECT_EQ(fsf_ival(c), n.v);
        EXPECT_EQ(llval(b), n.ll);
    }
    EXPECT_EQ(fsf_stricmp("Lease", "LEASE"), 0);
    // A word that is a prefix of the other compares as smaller, with exactly -1, and is not taken
    // as equal.
    EXPECT_EQ(fsf_stricmp("LEASE", "LEASES"), -1);
}

// Through a ghost file anybody can write a command: only the reports are open to all.
TEST_F(FsfCmd, CallersThatAreNotRootGetOnlyTheReports)
{
    Result r = run("LEASE 5000", 0);
    EXPECT_EQ(r.reply, "Permission denied [LEASE]\n");
    EXPECT_EQ(r.rc, 1);
    // The refusal comes before anything is stored, so the default is still in force.
    EXPECT_EQ(g_cfg.readLease, 3600000);

    // Being inside a transfer gives no rights by itself; only FSF_CMD_ROOT does.
    r = run("EXCLUDE /x", FSF_CMD_INXFER);
    EXPECT_EQ(r.rc, 1);
    EXPECT_STREQ(g_cfg.fuseExclude, "-");

    // No report handler is installed here, yet LOG, EXPORT and the like return 1, while root gets
    // 0 for EXPORT in the golden table. The permission check therefore comes before the handler is
    // looked up.
    for (const char *word : {"LOG 11 /tmp/x", "EXPORT", "IMPORT", "BLOCKLUNS OFF", "CLEAR", "SYNCIO ON",
                             "INH CLEAN", "FAILMMAP ADD cp"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(run(word, 0).rc, 1);
    }
    EXPECT_EQ(g_cfg.syncIO, 0);

    EXPECT_EQ(run("VOL /nowhere", 0).reply, "VOL /nowhere: Not a fused volume\n");
    EXPECT_EQ(run("", 0).rc, 0);
}

int32_t g_seenFlags;
std::string g_seenWords;
// Stands in for the report module and records what it was called with. The bare vstats call
// reaches it too, so words[1] must be a valid string even when the line has no argument.
int32_t fakeReports(char *reply, char *words[FSF_CMD_WORDS], int flags)
{
    g_seenFlags = flags;
    g_seenWords = std::string(words[0]) + "," + words[1];
    snprintf(reply, FSF_REPLY_BYTES, "report %s", words[0]);
    // A value the parser does not return by itself in these tests, so seeing it proves that the
    // handler's result is passed on unchanged.
    return 7;
}

TEST_F(FsfCmd, ReportsAndDaemonCommandsGoToTheirHandler)
{
    g_fsfReportCommands = fakeReports;
    for (const char *kw : {"VER", "VERSION", "VSTATS", "STATS", "CLEAR", "CORMEM", "LOG", "EXPORT", "IMPORT",
                           "BLOCKLUNS"}) {
        std::string line = std::string(kw) + " arg";
        Result r = run(line.c_str(), FSF_CMD_ROOT | FSF_CMD_INXFER);
        EXPECT_EQ(r.reply, std::string("report ") + kw);
        EXPECT_EQ(r.rc, 7);
        EXPECT_EQ(g_seenWords, std::string(kw) + ",arg");
        EXPECT_EQ(g_seenFlags, FSF_CMD_ROOT | FSF_CMD_INXFER);
    }
    // Needs no root, and the handler gets the keyword as typed, not in upper case.
    EXPECT_EQ(run("vstats", 0).reply, "report vstats");
    // Emptied first, so a handler call made in spite of the refusal would leave its words here.
    g_seenWords.clear();
    EXPECT_EQ(run("EXPORT", 0).reply, "Permission denied [EXPORT]\n");
    EXPECT_EQ(g_seenWords, "");
    g_fsfReportCommands = nullptr;
}

// Runs a command on its own thread; true when it finished within ms.
struct Background {
    // Set only after reply is complete. The tests read reply only once this is true, so the string
    // is not read while the thread still writes it.
    std::atomic<bool> done{false};
    std::string reply;
    std::thread t;
    Background(const char *line, int flags)
    {
        t = std::thread([this, line, flags] {
            reply = run(line, flags).reply;
            done = true;
        });
    }
    // Polls about once a millisecond and returns as soon as the command is done. Sleeps can last
    // longer than asked, so ms is a lower bound for giving up, not an exact limit.
    bool finishedWithin(int ms)
    {
        for (int i = 0; i < ms && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done;
    }
    // Waits without a time limit. Whoever holds the lock the command needs must release it before
    // this object goes out of scope, or the test hangs.
    ~Background() { t.join(); }
};

// A ghost-file write is a fused transfer: with SYNCIO on it runs holding bigALock, so a SYNCIO
// it carries must not wait for that lock.
TEST_F(FsfCmd, SyncIOFromInsideATransferDoesNotWaitForItsOwnLock)
{
    // Written straight into the record, so that no command touches the lock before the simulated
    // transfer takes it.
    g_cfg.syncIO = 1;
    int taken = fsf_syncIOEnter();
    ASSERT_EQ(taken, 1);
    {
        Background b("SYNCIO OFF", FSF_CMD_ROOT | FSF_CMD_INXFER);
        bool finished = b.finishedWithin(5000);
        if (!finished)
            OSL_SemUp(bigALock);   // let the stuck command go so the test can end
        EXPECT_TRUE(finished);
        if (finished) {
            EXPECT_EQ(b.reply, "SYNCIO OFF");
        }
    }
    // The command has cleared the flag by now, so the release has to go by the value Enter
    // returned and not by the current setting.
    fsf_syncIOLeave(taken);
    EXPECT_EQ(g_cfg.syncIO, 0);
    EXPECT_FALSE(OSL_SemIsTaken(bigALock));
}

TEST_F(FsfCmd, SyncIOFromOutsideWaitsForTheSerialisedTransfer)
{
    g_cfg.syncIO = 1;
    int taken = fsf_syncIOEnter();
    ASSERT_EQ(taken, 1);
    {
        Background b("SYNCIO OFF", FSF_CMD_ROOT);
        EXPECT_FALSE(b.finishedWithin(100));
        // The waiting command must not have changed the flag yet: it takes the lock first and
        // stores afterwards.
        EXPECT_EQ(g_cfg.syncIO, 1);
        // Has to happen inside this block, because the destructor of b joins a thread that is
        // waiting for this very lock.
        fsf_syncIOLeave(taken);
        EXPECT_TRUE(b.finishedWithin(5000));
    }
    EXPECT_EQ(g_cfg.syncIO, 0);
}

// A transfer that started with SYNCIO off took nothing, so it must give nothing back when
// SYNCIO was switched on meanwhile; else two transfers would hold the serialising lock at once.
TEST_F(FsfCmd, SyncIOSwitchedDuringATransferKeepsTheLockBalanced)
{
    int before = fsf_syncIOEnter();
    EXPECT_EQ(before, 0);
    // Nobody holds the lock at this point, so a command from outside can run on this thread
    // without blocking.
    run("SYNCIO ON");
    fsf_syncIOLeave(before);

    int t1 = fsf_syncIOEnter();
    ASSERT_EQ(t1, 1);
    EXPECT_TRUE(OSL_SemIsTaken(bigALock));   // a second transfer would wait
    // This thread holds the lock itself; without FSF_CMD_INXFER the command would wait for it
    // forever.
    run("SYNCIO OFF", FSF_CMD_ROOT | FSF_CMD_INXFER);
    fsf_syncIOLeave(t1);                     // taken with the flag on: given back
    EXPECT_FALSE(OSL_SemIsTaken(bigALock));
    int t2 = fsf_syncIOEnter();
    EXPECT_EQ(t2, 0);
    fsf_syncIOLeave(t2);
    EXPECT_FALSE(OSL_SemIsTaken(bigALock));
}

// The map cache and the data cache count inside the settings record while commands rewrite it.
TEST_F(FsfCmd, SettingCommandsDoNotTurnBackLiveCounters)
{
    constexpr int kCounts = 20000;
    std::atomic<bool> go{false};
    // Plays the two caches. Relaxed atomic adds are enough, since only the totals matter and
    // join() orders them before the checks.
    std::thread counter([&] {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < kCounts; ++i) {
            __atomic_fetch_add(&g_cfg.mapsInCache, 1, __ATOMIC_RELAXED);
            __atomic_fetch_add(&g_cfg.cacheConfig.MemInUse, 4096, __ATOMIC_RELAXED);
            __atomic_fetch_add(&g_cfg.cacheConfig.FilesInUse, 1, __ATOMIC_RELAXED);
        }
    });
    go = true;
    // Ends with i = 1999, a RENEW, preceded by a CACHE at 1998, so both settings must be in force
    // afterwards. fsf_setConfig leaves out the live counters; if it copied the whole record, each
    // command would write back counts read earlier and the totals would fall short.
    for (int i = 0; i < 2000; ++i)
        run(i % 2 ? "RENEW 5000" : "CACHE RW 2M 0 64M");
    counter.join();
    EXPECT_EQ(g_cfg.mapsInCache, kCounts);
    EXPECT_EQ(g_cfg.cacheConfig.MemInUse, int64_t{kCounts} * 4096);
    EXPECT_EQ(g_cfg.cacheConfig.FilesInUse, kCounts);
    EXPECT_EQ(g_cfg.renew, 5000);
    EXPECT_EQ(g_cfg.cacheConfig.LineSize, 2 << 20);
}

TEST_F(FsfCmd, ConcurrentCommandsEachKeepTheirChange)
{
    // Setting commands change a copy of the record and write it back, so they must not overlap.
    // Otherwise a RENEW that made its copy while tacitClose was still 0 could put that 0 back over
    // 4321.
    std::thread a([] {
        for (int i = 0; i < 500; ++i)
            run("RENEW 1234");
    });
    std::thread b([] {
        for (int i = 0; i < 500; ++i)
            run("TACITCLOSE 4321");
    });
    a.join();
    b.join();
    EXPECT_EQ(g_cfg.renew, 1234);
    EXPECT_EQ(g_cfg.tacitClose, 4321);
}

TEST(FsfCmdText, ControlCharacters)
{
    EXPECT_EQ(fsf_hasControlChars("/a b/c"), 0);
    // Bytes from 0x80 up, as in UTF-8 names, are not control characters, even where char is signed
    // and they compare below the space.
    EXPECT_EQ(fsf_hasControlChars("caf\xc3\xa9"), 0);
    EXPECT_EQ(fsf_hasControlChars("/a\n"), 1);
    EXPECT_EQ(fsf_hasControlChars("\t"), 1);
    // DEL, 0x7f, counts as a control character although it lies above the printable range.
    EXPECT_EQ(fsf_hasControlChars("x\x7f"), 1);
}

} // namespace
