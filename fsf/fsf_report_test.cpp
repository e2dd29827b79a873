// The reports and the commands served by the client daemon, through the interpreter: golden
// replies over known records, who may run them, the request items the daemon gets, and the
// names a command may hand to the root daemons.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include "corvane/paths.h"
#include "fsf/testing/fake_daemon.h"
#include "fsf/testing/fixture.h"
#include "runtime/user/dgram.h"

namespace {

// The outcome of one command: the reply text up to its terminator, and the interpreter's return
// code.
struct Result {
    std::string reply;
    int rc;
};

// Runs one command line as root unless flags say otherwise. The interpreter takes a writable line,
// so each call works on its own copy, and the resize makes the terminator part of the string's own
// characters.
Result run(const std::string &line, int flags = FSF_CMD_ROOT)
{
    std::string buf = line;
    buf.resize(line.size() + 1);
    char reply[FSF_REPLY_BYTES + 16];
    // The fill keeps a reply the interpreter never wrote from passing for an empty one.
    memset(reply, 'x', sizeof reply);
    int rc = fsf_processConfigAs(reply, buf.data(), flags);
    return {reply, rc};
}

// Starts each test from known settings, an empty LUN list and a reset daemon, because the records
// and the list are globals that outlive a test.
class Report : public fake::CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        fake::resetDaemon();
        // The record after module load, with the cache's defaults.
        cfg.lanTimeout = 15;
        cfg.lanRetries = 20;
        cfg.pioThreads = FSF_LOAD_PIOTHREADS;
        cfg.mmapMode = FSF_LOAD_MMAPMODE;
        // VSTATS prints these as plain byte counts: 1 << 20 is 1048576 and 30 << 20 is 31457280.
        cfg.cacheConfig.LineSize = 1 << 20;
        cfg.cacheConfig.MaxMemory = 30 << 20;
        cfg.cacheConfig.initialized = 1;
        memset(g_BlockLunList, 0, sizeof g_BlockLunList);
    }
    // Answer functions capture locals of their test by reference. Those are gone once the test
    // body ends, so the daemon is reset here as well as in SetUp.
    void TearDown() override { fake::resetDaemon(); }

    // Returns a copy taken under the daemon's lock, so a test can walk it freely. It is a
    // snapshot: after further commands the test has to ask again.
    static std::vector<fake::DaemonItem> items()
    {
        std::lock_guard<std::mutex> g(fake::daemon().lock);
        return fake::daemon().items;
    }
    // A daemon that answers every item with result 0 and leaves its data.
    static void daemonAnswers()
    {
        // An answer reports on two levels: the return value says whether the queue delivered the
        // item, and result is what the daemon made of it. A command can fail on either.
        fake::daemon().answer = [](int32_t, char *, int32_t, int32_t &, int32_t &result) {
            result = 0;
            return 0;
        };
    }
    // The live figure of the allocator. It depends on what the process has allocated, so the
    // golden texts are built from it instead of holding a constant.
    static int memInUse()
    {
        int used = 0, other = 0;
        cormem_stats(&used, &other);
        return used;
    }
};

// Gives neighbouring counters different values, so a report that swaps two fields fails the
// comparison.
void fillStats(CorvaneStats &s)
{
    s.fusedRead = 1000;
    s.fusedWrite = 3000;
    s.unfusedRead = 11;
    s.unfusedWrite = 22;
    s.fileSizeBytes = 8000;
    s.zeroIoFiles = 3;
    s.mapCacheHits = 4;
    s.ioStalled = 5;
    s.dmaStalled = 6;
    s.cacheStats = {100, 200, 300, 7, 8, 9};
    s.nMsgs = 40;
    s.nCommErrs = 41;
    s.nMisMatch = 42;
    s.nOverflow = 43;
    for (int i = 0; i < FSF_FN_SLOTS; ++i) {
        // The values name their slot: sent 12 and received 22 can only be slot 2, which the report
        // prints as InitialMap.
        s.sent[i] = 10 + i;
        s.received[i] = 20 + i;
    }
    // The slot number is the power of two of the transfer size: slot 0 prints as 1b, slot 10 as 1k
    // (1024 bytes) and slot 22 as 4+m (4194304 bytes and up).
    s.usrIO[0] = 1;
    s.usrIO[10] = 2;
    s.physIO[22] = 5;
    s.memInUse = -1;   // a read refreshes both
    s.memFree = -1;
}

// Compares the whole report with one golden text, so a changed label, space or line order fails
// here. The counts of maps and cache files in use come from the settings record, the other
// counters from the statistics.
TEST_F(Report, VerboseStatisticsOverKnownRecords)
{
    fillStats(stats);
    cfg.mapsInCache = 3;
    cfg.cacheConfig.FilesInUse = 2;
    cfg.cacheConfig.MemInUse = 4096;
    // Two figures are computed. The number of files is the count of InitialMap replies,
    // received[2] = 22, and the average is the fused bytes over it: (1000 + 3000) / 22 = 181,
    // rounded down. Size slots that hold zero are left out of the histogram lines.
    std::string expect = "------------- Verbose Statistics -------------\n"
                         "Fused:   Read: 1000 Write:3000\n"
                         "Cache:   Read: 100 Write:200  Benefited:300 FilesInUse:2 MemInUse:4096\n"
                         "         TimesSequential: 7 Not:8  TimesPunted:9\n"
                         "Unfused: Read: 11 Write:22\n"
                         "Maps:    InCache:3  Hits:4\n"
                         "Memory:  InUse:" +
                         std::to_string(memInUse()) +
                         "   Free:0\n"
                         "LAN:     Nmsgs:40   NcommErrs:41 NmisMatch:42 Noverflow:43\n"
                         "  ??           Sent:10  Received Resp:20\n"
                         "  GetVolume    Sent:11  Received Resp:21\n"
                         "  InitialMap   Sent:12  Received Resp:22\n"
                         "  ExtendedMap  Sent:13  Received Resp:23\n"
                         "  SetSize      Sent:14  Received Resp:24\n"
                         "  Close        Sent:15  Received Resp:25\n"
                         "  Dump         Sent:16  Received Resp:26\n"
                         "Number of files processed (GetInitialMaps): 22\n"
                         "Number of files processed with ZERO I/O 3\n"
                         "Times IO stalled 5 DMA stalled:6\n"
                         "UsrIO: 1b:1  1k:2 \n"
                         "fsfIO:\n"
                         "PhysIO: 4+m:5 \n"
                         "realIO:\n"
                         "dmaIO:\n"
                         "Average bytes processed per file: 181\n"
                         "Processing Density ( r+w / filesizebytes )  4000 / 8000\n"
                         "------------- Settings -------------\n"
                         "Hyper ON 65536 104857600 ReadLease:3600000 Write:3600000 \n"
                         "TacitClose:0 Renew:10000 UpdateSize:7000 Neofs:2 EOFDelay:1000\n"
                         "Log:2 File: HSMdelay:10000 HSMRetries:360 zfill:1\n"
                         "Min read:0 write:0 accum:0\n"
                         "LAN: timeout:15 retries:20 port:5501\n"
                         "Maps: GetOnOpen:1 MaxCache:0 Time:30000\n"
                         "IOQ: 30  ndma:16\n"
                         "Cache: Mode:RW LineSize:1048576 LinesPer:0 MaxMemory:31457280\n"
                         "OnFailure:ERROR mmap:BAIL MaxUnaligned:2097152 MultiPath:OFF\n"
                         "Exclude: Fuse:- Hyper:- Cache:- ForceInclude:-\n"
                         "parallelio: pio:OFF pioThreads:10  syncio:OFF\n";
    Result r = run("VSTATS");
    EXPECT_EQ(r.reply, expect);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(stats.memInUse, -1) << "the report reads a copy";

    // No file processed: no division.
    stats.received[2] = 0;
    // With received[2] at 0 the divisor of the average is zero, and the report prints 0. The
    // lower-case keyword also shows that case does not matter.
    EXPECT_NE(run("vstats").reply.find("Average bytes processed per file: 0\n"), std::string::npos);
}

TEST_F(Report, ReportsAndClear)
{
    fillStats(stats);
    cfg.mapsInCache = 3;
    cfg.cacheConfig.FilesInUse = 2;
    cfg.cacheConfig.MemInUse = 4096;
    // The rows run in order against one record: the first STATS sees the filled counters, and the
    // last sees what CLEAR left. STATS puts writes before reads in each pair: fused 3000|1000,
    // cache 200|100, unfused 22|11.
    const struct {
        const char *line;
        const char *reply;
    } kCases[] = {
        {"STATS", "3000|1000|200|100|22|11"},
        {"CORMEM", "Unknown cormem option []\n"},
        {"CORMEM junk", "Unknown cormem option [junk]\n"},
        {"cormem walk", "The walk was printed to the log"},
        {"CORMEM check 1k", "OK"},
        {"CLEAR", "CLEAR"},
        {"stats", "0|0|0|0|0|0"},
    };
    for (const auto &c : kCases) {
        Result r = run(c.line);
        EXPECT_EQ(r.reply, c.reply) << c.line;
        // An unknown CORMEM option is told in the reply text only; the return code stays 0.
        EXPECT_EQ(r.rc, 0) << c.line;
    }
    // The memory figures are read live, so they are right even though CLEAR has just zeroed the
    // record's own copies.
    EXPECT_EQ(run("CORMEM STATS").reply, "SAMMEM STATS " + std::to_string(memInUse()) + " 0");

    // CLEAR zeroes the whole statistics record; the live counters of the settings stay.
    EXPECT_TRUE(std::all_of(reinterpret_cast<unsigned char *>(&stats),
                            reinterpret_cast<unsigned char *>(&stats) + sizeof stats,
                            [](unsigned char b) { return b == 0; }));
    // After CLEAR the size histogram is an empty line, and the density prints its two numbers as
    // text, so 0 / 0 involves no division.
    std::string v = run("VSTATS").reply;
    for (const char *line : {"Fused:   Read: 0 Write:0\n",
                             "Cache:   Read: 0 Write:0  Benefited:0 FilesInUse:2 MemInUse:4096\n",
                             "Maps:    InCache:3  Hits:0\n", "  InitialMap   Sent:0  Received Resp:0\n",
                             "UsrIO:\n", "Processing Density ( r+w / filesizebytes )  0 / 0\n"})
        EXPECT_NE(v.find(line), std::string::npos) << line;
    EXPECT_NE(v.find("Memory:  InUse:" + std::to_string(memInUse()) + "   Free:0\n"), std::string::npos);
}

TEST_F(Report, VerboseStatisticsAreCutToTheReplyBound)
{
    // Four exclusion lists filled to their last usable byte make the report longer than the reply
    // may be.
    for (char *list : {cfg.fuseExclude, cfg.hyperExclude, cfg.cacheExclude, cfg.forceInclude}) {
        memset(list, 'a', FSF_LIST_BYTES - 1);
        list[FSF_LIST_BYTES - 1] = '\0';
    }
    char reply[FSF_REPLY_BYTES + 64];
    memset(reply, 'x', sizeof reply);
    char line[] = "VSTATS";
    fsf_processConfig(reply, line);
    // The cut uses the full room, FSF_REPLY_BYTES - 1 characters and the terminator. The next
    // check reads the first byte past the bound, which must still hold the fill.
    EXPECT_EQ(strlen(reply), size_t{FSF_REPLY_BYTES - 1});
    EXPECT_EQ(reply[FSF_REPLY_BYTES], 'x');
}

TEST_F(Report, BuildStamp)
{
    std::string v = run("VER").reply;
    EXPECT_EQ(run("version").reply, v);
    std::smatch m;
    // The groups are weekday, month, day and year. The day is padded with a blank below 10, which
    // the third group allows for.
    ASSERT_TRUE(std::regex_match(v, m,
                                 std::regex("corvanefsf_\\d+\\.\\d+\\.\\d+\\.\\d+ (Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
                                            "([A-Z][a-z]{2}) ([ 1-3]\\d) \\d\\d:\\d\\d:\\d\\d [A-Z]+ (\\d{4})")))
        << v;
    // The weekday is the date's.
    struct tm t{};
    std::string date = m[2].str() + " " + m[3].str() + " " + m[4].str();
    ASSERT_NE(strptime(date.c_str(), "%b %d %Y", &t), nullptr);
    // Noon, with both conversions in UTC, keeps the weekday independent of the time zone of the
    // machine that runs the test.
    t.tm_hour = 12;
    time_t when = timegm(&t);
    struct tm back{};
    gmtime_r(&when, &back);
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    EXPECT_EQ(m[1].str(), kDays[back.tm_wday]);
}

// Callers that are not root (ghost files of other users) get the reports and nothing that
// changes a record or reaches the client daemon.
TEST_F(Report, OnlyRootRunsWhatChangesOrReachesTheDaemon)
{
    // With a daemon that would answer, the empty item list at the end proves that the refusals
    // came before any request, not that a request failed.
    daemonAnswers();
    fillStats(stats);
    EXPECT_EQ(run("STATS", 0).reply, "3000|1000|200|100|22|11");
    EXPECT_EQ(run("VER", 0).reply, fsf_buildStamp());
    EXPECT_EQ(run("VSTATS", 0).reply.rfind("------------- Verbose Statistics", 0), 0u);
    // These run with FSF_CMD_INXFER but without FSF_CMD_ROOT: being inside a transfer gives no
    // rights. CORMEM is refused even for its plain report.
    for (const char *line : {"CLEAR", "CORMEM STATS", "LOG 11 x.log", "EXPORT", "IMPORT", "BLOCKLUNS ON"}) {
        Result r = run(line, FSF_CMD_INXFER);
        // The refusal names the keyword alone. strcspn gives its length: 6 for "CORMEM STATS", and
        // the whole length for a line without a blank.
        std::string kw(line, strcspn(line, " "));
        EXPECT_EQ(r.reply, "Permission denied [" + kw + "]\n");
        EXPECT_EQ(r.rc, 1);
    }
    EXPECT_TRUE(items().empty());
    EXPECT_EQ(stats.fusedRead, 1000);
    EXPECT_EQ(cfg.logLevel, 2);
    EXPECT_EQ(cfg.blockLuns, 0);
}

TEST_F(Report, LogReachesTheDaemonAndTheLocalController)
{
    daemonAnswers();
    Result r = run("LOG debug1 corvane.log");
    EXPECT_EQ(r.reply, "LOG 10 corvane.log");
    EXPECT_EQ(cfg.logLevel, 10);
    EXPECT_STREQ(cfg.logFile, "corvane.log");
    auto it = items();
    ASSERT_EQ(it.size(), 1u);
    EXPECT_EQ(it[0].function, FSF_COMMAND_SETLOGLEVEL);
    // The item is always the full FsfLogLevelItem: 4 bytes of level and 256 of destination.
    EXPECT_EQ(it[0].nalloc, 260);
    EXPECT_EQ(it[0].resultIn, 0);
    ASSERT_EQ(it[0].data.size(), 260u);
    int32_t level;
    // Copied out because the bytes of a string need not be aligned for an int32_t.
    memcpy(&level, it[0].data.data(), 4);
    EXPECT_EQ(level, 10);
    // The 11 characters of the name are followed by 245 zero bytes, so nothing left over in the
    // buffer travels to the daemon.
    EXPECT_EQ(it[0].data.substr(4), std::string("corvane.log") + std::string(256 - 11, '\0'));
    // A controller answered the probe on this host: it is told too.
    EXPECT_EQ(fake::mdc().count(SP_FC_RUTHERE), 1);
    EXPECT_EQ(fake::mdc().count(SP_FC_SENDSTRINGCMD), 1);

    // Levels by name or number, clamped; no controller here.
    const struct {
        const char *line;
        const char *reply;
        int level;
    } kLevels[] = {
        {"LOG DEBUG2", "LOG 11 ", 11}, {"LOG 99 SCREEN", "LOG 11 SCREEN", 11}, {"LOG -3", "LOG 0 ", 0},
        {"log Hook system", "LOG 5 system", 5}, {"LOG", "LOG 5 system", 5},
    };
    // The rows build on each other. A level without a destination empties the stored one, so "LOG
    // DEBUG2" drops corvane.log. The bare LOG sets nothing and reports the 5 and system of the row
    // before. 99 is clamped to 11 and -3 to 0.
    for (const auto &c : kLevels) {
        // The reset starts the message counts afresh for each row, and the fault is set again
        // after it so that the probe times out.
        fake::resetMdc();
        fake::mdc().fault({SP_FC_RUTHERE, fake::Fault::Transport, DGRAM_E_TIMEOUT});
        Result l = run(c.line);
        EXPECT_EQ(l.reply, c.reply) << c.line;
        EXPECT_EQ(cfg.logLevel, c.level) << c.line;
        EXPECT_EQ(fake::mdc().count(SP_FC_SENDSTRINGCMD), 0) << c.line;
    }
    // One item from the first command and four from the five rows.
    EXPECT_EQ(items().size(), 5u) << "one item per LOG that sets, none for the bare LOG";
}

// The root daemons append to the LOG destination and read the BLOCKLUNS file, logging what they
// read: a name that leaves their own directories would let a command pick any file.
TEST_F(Report, NamesHandedToTheRootDaemonsStayInTheirDirectories)
{
    daemonAnswers();
    fake::mdc().fault({SP_FC_RUTHERE, fake::Fault::Transport, DGRAM_E_TIMEOUT});
    // Beyond names with a slash, the two directory names and names with a line feed or carriage
    // return are refused. The level stays at 2 because the destination is checked before anything
    // is stored.
    for (const char *dest : {"/tmp/x", "../x", "logs/x", ".", "..", "x\ny", "x\ry"}) {
        Result r = run(std::string("LOG 11 ") + dest);
        EXPECT_EQ(r.rc, 1) << dest;
        EXPECT_EQ(r.reply, "LOG: the destination must be SYSTEM, SCREEN or a file name without a directory\n");
        EXPECT_EQ(cfg.logLevel, 2) << dest;
        EXPECT_STREQ(cfg.logFile, "");
    }
    // A known value beforehand lets the loop show that a refused name does not replace the stored
    // one.
    strcpy(cfg.blockLunFile, CORVANE_DEVICES_FILE);
    // The paths fail for different reasons: another directory, a climb back out, a subdirectory, a
    // directory that merely begins with the same letters, no name after the slash, a relative
    // name, and a line feed.
    for (const char *file : {"/etc/shadow", "/opt/Corvane/../../etc/shadow", "/opt/Corvane/..", "/opt/Corvane/sub/x",
                             "/opt/Corvanex/y", "/opt/Corvane/", "devices.txt", "/opt/Corvane/a\nfuse"}) {
        Result r = run(std::string("BLOCKLUNS ON ") + file);
        EXPECT_EQ(r.rc, 1) << file;
        EXPECT_EQ(r.reply, "BLOCKLUNS: the list file must be a file of /opt/Corvane\n");
        EXPECT_EQ(cfg.blockLuns, 0);
        EXPECT_STREQ(cfg.blockLunFile, CORVANE_DEVICES_FILE);
    }
    EXPECT_TRUE(items().empty());
    EXPECT_EQ(fake::daemon().hooks + fake::daemon().unhooks, 0);

    // SYSTEM and SCREEN are accepted in either case, and the reply repeats them as typed.
    for (const char *dest : {"SYSTEM", "screen", "corvane.log"})
        EXPECT_EQ(run(std::string("LOG 3 ") + dest).reply, std::string("LOG 3 ") + dest);
    EXPECT_EQ(run("BLOCKLUNS OFF /opt/Corvane/luns.txt").reply, "BLOCKLUNS OFF /opt/Corvane/luns.txt\n");
}

TEST_F(Report, ExportAndImportGoToTheDaemon)
{
    // The answer function reads this by reference, so the test can turn the daemon's verdict
    // between two commands.
    int32_t importResult = 0;
    fake::daemon().answer = [&](int32_t fn, char *, int32_t, int32_t &, int32_t &result) {
        result = fn == FSF_COMMAND_IMPORT ? importResult : 0;
        return 0;
    };
    // A value set just before the command shows that the export carries the current record.
    cfg.renew = 4242;
    EXPECT_EQ(run("EXPORT").reply, "EXPORT /opt/Corvane/Corvaneconfig.txt\n");
    auto it = items();
    ASSERT_EQ(it.size(), 1u);
    EXPECT_EQ(it[0].function, FSF_COMMAND_EXPORT);
    EXPECT_EQ(it[0].nalloc, (int32_t)sizeof(CorvaneConfig));
    // The item's result word takes the log level to the daemon for EXPORT, whereas a LOG item
    // carries 0 there.
    EXPECT_EQ(it[0].resultIn, cfg.logLevel);
    ASSERT_EQ(it[0].data.size(), sizeof(CorvaneConfig));
    EXPECT_EQ(memcmp(it[0].data.data(), &cfg, sizeof cfg), 0);

    EXPECT_EQ(run("IMPORT").reply, "IMPORT /opt/Corvane/Corvaneconfig.txt\n");
    // The queue delivers this item, but the daemon's own result is negative; the reply must report
    // failure all the same.
    importResult = -1;
    EXPECT_EQ(run("import").reply, "FAILED|IMPORT|/opt/Corvane/Corvaneconfig.txt\n");
    it = items();
    ASSERT_EQ(it.size(), 3u);
    EXPECT_EQ(it[1].function, FSF_COMMAND_IMPORT);
    // An IMPORT sends no data: the daemon reads the command file by itself.
    EXPECT_EQ(it[1].nalloc, 0);
    EXPECT_TRUE(it[1].data.empty());
}

// No daemon serves the queue: nothing is reported done that was not.
TEST_F(Report, DeadQueue)
{
    fake::mdc().fault({SP_FC_RUTHERE, fake::Fault::Transport, DGRAM_E_TIMEOUT});
    EXPECT_EQ(run("EXPORT").reply, "FAILED|EXPORT|/opt/Corvane/Corvaneconfig.txt\n");
    EXPECT_EQ(run("IMPORT").reply, "FAILED|IMPORT|/opt/Corvane/Corvaneconfig.txt\n");
    // LOG succeeds without a daemon because its answer is not examined, while EXPORT and IMPORT
    // depend on theirs.
    EXPECT_EQ(run("LOG 4").reply, "LOG 4 ");
    EXPECT_EQ(cfg.logLevel, 4) << "the module's own level changes";
    strcpy(g_BlockLunList, "c0t0d0s2|");
    EXPECT_EQ(run("BLOCKLUNS ON").reply, "FAILED");
    EXPECT_EQ(cfg.blockLuns, 0);
    // When the queue fails, the request buffer still holds the path that was to be sent, and its
    // length is unchanged. Copying it without checking the return value would install the path as
    // the protected list.
    EXPECT_STREQ(g_BlockLunList, "c0t0d0s2|") << "the path is no list";
    EXPECT_EQ(fake::daemon().hooks, 0);
    EXPECT_FALSE(fake::daemon().hooked);
}

TEST_F(Report, BlockLunListFromTheDaemon)
{
    std::string list;
    int32_t answerResult = 0, answerLen = -2;   // -2: the length of list
    fake::daemon().answer = [&](int32_t fn, char *data, int32_t nalloc, int32_t &nvalid, int32_t &result) {
        EXPECT_EQ(fn, FSF_COMMAND_BLOCKLUNLIST);
        EXPECT_EQ(nalloc, FSF_BLOCKLUN_BYTES);
        EXPECT_EQ(data[nvalid], '\0') << "the path is terminated";
        // The list is copied without a terminator, over the path in the same buffer. The core must
        // therefore end the list at the returned length.
        memcpy(data, list.data(), list.size());
        nvalid = answerLen == -2 ? (int32_t)list.size() : answerLen;
        result = answerResult;
        return 0;
    };
    list = "c1t0d0s2|c2t0d0s2|c3t0d0s2|";
    Result r = run("BLOCKLUNS ON");
    EXPECT_EQ(r.reply, "BLOCKLUNS ON /opt/Corvane/devices.txt\n");
    EXPECT_EQ(cfg.blockLuns, 1);
    EXPECT_STREQ(cfg.blockLunFile, CORVANE_DEVICES_FILE);
    EXPECT_TRUE(fake::daemon().hooked);
    auto it = items();
    ASSERT_EQ(it.size(), 1u);
    EXPECT_EQ(it[0].data, CORVANE_DEVICES_FILE);
    EXPECT_EQ(it[0].resultIn, cfg.logLevel);
    EXPECT_STREQ(g_BlockLunList, list.c_str());
    EXPECT_EQ(fsf_blockLunProtected("c2t0d0s2"), 1);
    EXPECT_EQ(fsf_blockLunProtected("c3t0d0s2"), 1);
    // The name must match an entry whole: c2t0d0 is only the beginning of one, and an empty name
    // matches nothing.
    EXPECT_EQ(fsf_blockLunProtected("c2t0d0"), 0);
    EXPECT_EQ(fsf_blockLunProtected(""), 0);

    // A second, shorter list leaves nothing of the first.
    list = "c9t0d0s2|";
    EXPECT_EQ(run("BLOCKLUNS 1 /opt/Corvane/luns.txt").reply, "BLOCKLUNS ON /opt/Corvane/luns.txt\n");
    // These 9 characters overwrite only the start of a 21-character path, so equality also proves
    // that the rest of the path was cut off.
    EXPECT_STREQ(g_BlockLunList, "c9t0d0s2|");
    EXPECT_EQ(fsf_blockLunProtected("c1t0d0s2"), 0);
    EXPECT_EQ(items().back().data, "/opt/Corvane/luns.txt");

    // No argument: only the file goes back to the default; the switch is on, so no unhook.
    EXPECT_EQ(run("BLOCKLUNS").reply, "BLOCKLUNS ON /opt/Corvane/devices.txt\n");
    EXPECT_EQ(items().size(), 2u);
    EXPECT_EQ(fake::daemon().unhooks, 0);
    EXPECT_STREQ(cfg.blockLunFile, CORVANE_DEVICES_FILE);

    // Off: unhooked; the list stays.
    EXPECT_EQ(run("BLOCKLUNS off").reply, "BLOCKLUNS OFF /opt/Corvane/devices.txt\n");
    EXPECT_EQ(cfg.blockLuns, 0);
    EXPECT_FALSE(fake::daemon().hooked);
    EXPECT_EQ(run("BLOCKLUNS").reply, "BLOCKLUNS OFF /opt/Corvane/devices.txt\n");
    // One call for the switch going off and one for the bare BLOCKLUNS while it was off already,
    // so OSL_unhookDevFS has to bear a call with nothing hooked.
    EXPECT_EQ(fake::daemon().unhooks, 2);
    EXPECT_STREQ(g_BlockLunList, "c9t0d0s2|");

    // The daemon could not read the file, answered a length that is no length, or the hook
    // failed: the switch goes back off and the reply says so; the list is only replaced by a
    // list that was read.
    const struct {
        int32_t result, len, hook;
    } kFailures[] = {{-1, -2, 0}, {0, -1, 0}, {0, INT32_MIN, 0}, {0, -2, 5}};
    list = "c5t0d0s2|";
    // In turn: the daemon reports an error, two lengths are negative, and the hook returns 5. The
    // list is stored before the hook is tried, so the last row installs c5t0d0s2 although the
    // command fails.
    for (const auto &f : kFailures) {
        answerResult = f.result;
        answerLen = f.len;
        fake::daemon().hookResult = f.hook;
        EXPECT_EQ(run("BLOCKLUNS ON").reply, "FAILED");
        EXPECT_EQ(cfg.blockLuns, 0);
        EXPECT_FALSE(fake::daemon().hooked);
    }
    EXPECT_STREQ(g_BlockLunList, "c5t0d0s2|") << "only the last case read its list";

    // A length past the list's room is cut to it.
    fake::daemon().hookResult = 0;
    answerResult = 0;
    // The data fills all 73728 bytes and the claimed length is far larger. The cut to 73727 leaves
    // room for the terminator.
    answerLen = INT32_MAX;
    list = std::string(FSF_BLOCKLUN_BYTES, 'd');
    EXPECT_EQ(run("BLOCKLUNS ON").reply, "BLOCKLUNS ON /opt/Corvane/devices.txt\n");
    EXPECT_EQ(strlen(g_BlockLunList), size_t{FSF_BLOCKLUN_BYTES - 1});
}

// A ghost write while SYNCIO is on runs inside a transfer that holds the serialising lock; the
// replay of an IMPORT would wait for it at its SYNCIO line, for ever.
TEST_F(Report, ImportInsideATransferWhileSyncIOIsOnIsRefused)
{
    daemonAnswers();
    cfg.syncIO = 1;
    Result r = run("IMPORT", FSF_CMD_ROOT | FSF_CMD_INXFER);
    EXPECT_EQ(r.reply, "IMPORT is refused inside a fused transfer while SYNCIO is ON\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(items().empty());
    // Only the combination is refused: IMPORT passes outside a transfer with SYNCIO on, and inside
    // one with SYNCIO off. Those two make the two items counted at the end.
    EXPECT_EQ(run("IMPORT").reply, "IMPORT /opt/Corvane/Corvaneconfig.txt\n");
    cfg.syncIO = 0;
    EXPECT_EQ(run("IMPORT", FSF_CMD_ROOT | FSF_CMD_INXFER).reply, "IMPORT /opt/Corvane/Corvaneconfig.txt\n");
    EXPECT_EQ(items().size(), 2u);
}

// The daemon replays the command file through the configuration tool, whose commands come back
// into the interpreter while the IMPORT still waits for the daemon's answer.
TEST_F(Report, TheReplayOfAnImportRunsWhileTheImportWaits)
{
    // Written by the tool's thread and polled by the waiting one, hence atomic.
    std::atomic<bool> replayed{false};
    // Declared outside the answer function so that the thread can outlive it and be joined after
    // the IMPORT returns.
    std::thread tool;
    fake::daemon().answer = [&](int32_t, char *, int32_t, int32_t &, int32_t &result) {
        // A second thread stands for the configuration tool. Its RENEW can finish only if the
        // waiting IMPORT holds no lock that the interpreter needs.
        tool = std::thread([&] {
            run("RENEW 4321");
            replayed = true;
        });
        // Waits about five seconds at most. A blocked replay then gives result -1 and a failed
        // comparison instead of a test that hangs.
        for (int i = 0; i < 5000 && !replayed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        result = replayed ? 0 : -1;
        return 0;
    };
    Result r = run("IMPORT");
    EXPECT_EQ(r.reply, "IMPORT /opt/Corvane/Corvaneconfig.txt\n");
    tool.join();   // a replay that waited for the IMPORT ends once the IMPORT does
    EXPECT_EQ(cfg.renew, 4321);
}

} // namespace
