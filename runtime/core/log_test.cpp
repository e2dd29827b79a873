/*
 * Exercises the log through its public calls: threshold, choice of destination, file handling,
 * length limits, level file, concurrent use and the Panic exit. The log's state is global to the
 * process and keeps the pointer to the caller's level, so tests that bind their own integer finish
 * by binding a static one, or use TestLog. Output is read back from a temporary file, captured
 * standard output or a sink that stands in for the system log.
 */
#include "runtime/core/log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/user/testlog.h"

namespace {

std::string tmpPath(const std::string &what)
{
    // The process ID keeps test runs going on at the same time from sharing files.
    return "/tmp/corvane_logtest_" + std::to_string(getpid()) + "_" + what;
}

std::string slurp(const std::string &path)
{
    // Binary mode keeps the bytes as they are, including the NUL padding of the level file. A file
    // that cannot be opened gives an empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A global, because the sink is a plain function pointer and has no place for captured state.
std::vector<std::string> g_syslog;
void captureSyslog(const char *text) { g_syslog.emplace_back(text); }

struct SyslogCapture {
    SyslogCapture() { g_syslog.clear(); cor_setSyslogSink(captureSyslog); }
    // Puts the system log back even when an assertion leaves the scope early.
    ~SyslogCapture() { cor_setSyslogSink(nullptr); }
};

} // namespace

TEST(Log, ThresholdIsTheCallersInteger)
{
    TestLog log(LOG_LEVEL_ERROR);
    // The level comes back whether or not the line was written.
    EXPECT_EQ(OSL_Log(LOG_LEVEL_INFO, "hidden %d\n", 3), LOG_LEVEL_INFO);
    EXPECT_EQ(OSL_Log(LOG_LEVEL_ERROR, "shown %d\n", 2), LOG_LEVEL_ERROR);
    log.level() = LOG_LEVEL_INFO;   // a store into the bound integer takes effect at once
    EXPECT_EQ(GetLogLevel(), LOG_LEVEL_INFO);
    OSL_Log(LOG_LEVEL_INFO, "now %s\n", "shown");
    OSL_Log(LOG_LEVEL_SP, "still hidden\n");
    EXPECT_EQ(log.text(), "Error shown 2\nInfo now shown\n");

    // Rebinding only the threshold keeps the destination.
    int other = LOG_LEVEL_HIGH;
    OSL_SetLogLevelPtr(&other);
    OSL_Log(LOG_LEVEL_HIGH, "high\n");
    // Must come before other goes out of scope, since the log reads the threshold through the
    // pointer. The bound level is Info again, so the High line below is dropped.
    OSL_SetLogLevelPtr(&log.level());
    OSL_Log(LOG_LEVEL_HIGH, "dropped\n");
    EXPECT_EQ(log.text(), "Error shown 2\nInfo now shown\nHigh high\n");
}

TEST(Log, Destinations)
{
    int level = LOG_LEVEL_INFO;
    const std::string file = tmpPath("dest.log");
    const std::string missing = tmpPath("nodir") + "/x.log";
    struct Case { const char *dest; enum { SYS, OUT, FILE } where; const char *path; };
    // A null or empty name and "system" in any case mean the system log. A file that cannot be
    // opened, here for want of its directory, falls back to standard output.
    const Case cases[] = {
        {nullptr, Case::SYS, nullptr}, {"", Case::SYS, nullptr}, {"SyStEm", Case::SYS, nullptr},
        {"screen", Case::OUT, nullptr}, {"SCREEN", Case::OUT, nullptr},
        {missing.c_str(), Case::OUT, nullptr}, {file.c_str(), Case::FILE, file.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dest ? c.dest : "(null)");
        unlink(file.c_str());
        SyslogCapture sys;
        OSL_SetLog(&level, c.dest, "rttest");
        EXPECT_EQ(syslogfile() != 0, c.where == Case::SYS);
        testing::internal::CaptureStdout();
        OSL_Log(LOG_LEVEL_ERROR, "one %s\n", "%s%n");   // the text is never used as a format
        OSL_Log(LOG_LEVEL_INFO, "two\n");
        std::string out = testing::internal::GetCapturedStdout();
        switch (c.where) {
        case Case::SYS:
            // The sink receives the bare text, whereas standard output and files get the level
            // name in front.
            EXPECT_EQ(g_syslog, (std::vector<std::string>{"one %s%n\n", "two\n"}));
            EXPECT_EQ(out, "");
            break;
        case Case::OUT:
            EXPECT_EQ(out, "Error one %s%n\nInfo two\n");
            EXPECT_TRUE(g_syslog.empty());
            break;
        case Case::FILE:
            EXPECT_EQ(slurp(c.path), "Error one %s%n\nInfo two\n");
            EXPECT_EQ(out, "");
            EXPECT_TRUE(g_syslog.empty());
            break;
        }
    }
    unlink(file.c_str());
    // The log still points at the local level, which ends with this test, so a static integer
    // takes its place. At -1 it hides every level from 0 up.
    static int quiet = -1;
    OSL_SetLog(&quiet, "SCREEN", "rttest");
}

// The file is opened when it becomes the destination and kept: what is later put at its path,
// a link above all, receives nothing; and a link at the path is never followed.
TEST(Log, FileIsOpenedOnceAndNeverThroughALink)
{
    int level = LOG_LEVEL_ERROR;
    const std::string file = tmpPath("once.log"), moved = tmpPath("once.old"), target = tmpPath("once.target");
    for (const std::string &p : {file, moved, target})
        unlink(p.c_str());
    OSL_SetLog(&level, file.c_str(), "rttest");
    OSL_Log(LOG_LEVEL_ERROR, "one\n");
    // An open descriptor follows the file through a rename, so the second line must land under the
    // new name.
    ASSERT_EQ(rename(file.c_str(), moved.c_str()), 0);
    // The target does not exist, so its appearance would prove that the link had been followed.
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    OSL_Log(LOG_LEVEL_ERROR, "two\n");
    EXPECT_EQ(slurp(moved), "Error one\nError two\n");
    EXPECT_NE(access(target.c_str(), F_OK), 0);

    testing::internal::CaptureStdout();
    // Selecting the same path again forces a new open, which meets the link, is refused and falls
    // back to standard output.
    OSL_SetLog(&level, file.c_str(), "rttest");
    OSL_Log(LOG_LEVEL_ERROR, "three\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error three\n");
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    EXPECT_EQ(slurp(moved), "Error one\nError two\n");

    static int quiet = -1;
    OSL_SetLog(&quiet, "SCREEN", "rttest");
    for (const std::string &p : {file, moved, target})
        unlink(p.c_str());
}

TEST(Log, LongTextIsCut)
{
    TestLog log(LOG_LEVEL_ERROR);
    std::string big(2000, 'x');
    OSL_Log(LOG_LEVEL_ERROR, "%s", big.c_str());
    // The limit of 1023 applies to the message alone; the level name comes on top of it.
    EXPECT_EQ(log.text(), "Error " + std::string(1023, 'x'));
    // A destination longer than its buffer is cut, not overrun.
    std::string longDest = "/tmp/" + std::string(1500, 'd');
    int level = LOG_LEVEL_ERROR;
    OSL_SetLog(&level, longDest.c_str(), "rttest");
    testing::internal::CaptureStdout();
    OSL_Log(LOG_LEVEL_ERROR, "x\n");   // the cut name is too long for the file system
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error x\n");
}

TEST(Log, LevelFileOnlyForTheClientDaemon)
{
    const std::string path = tmpPath("loglevel.txt");
    cor_setLogLevelPath(path.c_str());
    struct Case { int level; const char *ident; bool written; };
    // The program name is matched without regard to case, and a negative level is written like any
    // other.
    const Case cases[] = {{10, "CorVaneFS", true}, {-1, "corvanefs", true}, {5, "corvaned", false},
                          {5, nullptr, false}};
    // Under this mask a file created with mode 0666 would end up as 0644, so the check for 0666
    // below proves that the mode does not depend on the mask.
    mode_t old = umask(022);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ident ? c.ident : "(null)");
        unlink(path.c_str());
        int level = c.level;
        OSL_SetLog(&level, "SCREEN", c.ident);
        std::string got = slurp(path);
        if (!c.written) {
            EXPECT_EQ(access(path.c_str(), F_OK), -1);
            continue;
        }
        std::string want = std::to_string(c.level);
        // Level 10 becomes the characters 1 and 0 followed by 30 NULs.
        want.resize(32, '\0');
        EXPECT_EQ(got, want);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u);
    }
    // An existing, longer file is replaced by the 32-byte record.
    { std::ofstream(path) << std::string(40, '7'); }
    int level = 3;
    OSL_SetLog(&level, "SCREEN", "CORVANEFS");
    std::string want = "3";
    want.resize(32, '\0');
    EXPECT_EQ(slurp(path), want);
    // The mask belongs to the whole process, so it is put back for the tests that follow.
    umask(old);
    unlink(path.c_str());
    cor_setLogLevelPath(nullptr);
    static int quiet = -1;
    OSL_SetLog(&quiet, "SCREEN", "rttest");
}

TEST(Log, LinesOfThreadsNeverMixWhileTheDestinationChanges)
{
    const std::string a = tmpPath("mixa.log"), b = tmpPath("mixb.log");
    unlink(a.c_str());
    unlink(b.c_str());
    static int level = LOG_LEVEL_ERROR;
    OSL_SetLog(&level, a.c_str(), "rttest");
    std::atomic<bool> stop{false};
    std::thread switcher([&] {
        // Even rounds choose b and odd ones a, so the first switch already leaves the file chosen
        // above. The loop ends after 400 switches or once the writers are done.
        for (int i = 0; i < 400 && !stop; ++i)
            OSL_SetLog(&level, (i & 1) ? a.c_str() : b.c_str(), "rttest");
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 300; ++i)
                OSL_Log(LOG_LEVEL_ERROR, "writer %d line %03d end\n", t, i);
        });
    // The writers are joined before stop is set, so switching can go on for as long as they write.
    for (auto &w : writers)
        w.join();
    stop = true;
    switcher.join();
    static int quiet = -1;
    // Moves the destination away from both files before they are read and removed.
    OSL_SetLog(&quiet, "SCREEN", "rttest");
    size_t lines = 0;
    for (const std::string &p : {a, b}) {
        std::istringstream in(slurp(p));
        std::string line;
        while (std::getline(in, line)) {
            int t = -1, i = -1;
            char tail[8] = {};
            // Two lines run together or a torn one would not give all three fields, and the tail
            // must be exactly "end".
            ASSERT_EQ(sscanf(line.c_str(), "Error writer %d line %d %3s", &t, &i, tail), 3) << line;
            EXPECT_STREQ(tail, "end");
            ++lines;
        }
        unlink(p.c_str());
    }
    // Four writers of 300 lines each. Reaching the full count also shows that choosing a file
    // again appends to it, since truncating would lose earlier lines.
    EXPECT_EQ(lines, 1200u);
}

TEST(LogDeathTest, PanicEndsTheProcessAfterThreeSeconds)
{
    const std::string path = tmpPath("panic.log");
    // At 0 the Panic line is written. At -1 it is hidden, yet the process must still end.
    for (int threshold : {0, -1}) {
        SCOPED_TRACE(threshold);
        unlink(path.c_str());
        auto start = std::chrono::steady_clock::now();
        // Runs in the child process of the death test, so the level it binds does not affect the
        // log of the parent.
        auto child = [&] {
            rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);   // no core file from the test itself
            static int level;
            level = threshold;
            OSL_SetLog(&level, path.c_str(), "rttest");
            OSL_Log(LOG_LEVEL_PANIC, "broken invariant\n");
            // Reached only if the Panic call returns; the normal exit then fails the check for
            // SIGABRT.
            _exit(0);
        };
        EXPECT_EXIT(child(), testing::KilledBySignal(SIGABRT), "");
        auto took = std::chrono::steady_clock::now() - start;
        // Allows 100 ms below the three seconds for timer tolerance. There is no upper bound, so a
        // slow machine does not fail the test.
        EXPECT_GE(took, std::chrono::milliseconds(2900));
        EXPECT_EQ(slurp(path), threshold >= 0 ? "Panic broken invariant\n" : "");
    }
    unlink(path.c_str());
}
