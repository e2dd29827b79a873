// Command line of corvaned and the sender identity.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "mdc/mdc.h"
#include "mdc/testsupport.h"

namespace {

// Puts the program name in front, as the parser expects from a real command line, and returns the
// parser's code: 0 when s is filled, 1 when the usage text is due.
int parse(std::vector<std::string> args, MdcSettings *s)
{
    args.insert(args.begin(), "corvaned");
    // The pointers are taken only after the insert, which may move the strings. They point into
    // args, a by-value copy that lives until the call returns.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    // The closing null is not counted in argc, which stays args.size().
    argv.push_back(nullptr);
    return MDC_ParseOptions((int)args.size(), argv.data(), s);
}

TEST(MdcOptions, ValuesClampedOrIgnored)
{
    // The numbers follow the field order: threads, level, sem, dups, noFork. The first row,
    // without arguments, pins the defaults. Out-of-range values differ by option: -t 150 is cut to
    // 99 but -t 0 falls back to 10, -l 12 leaves the level at 2, and -m -1 is kept as it is.
    struct Case {
        std::vector<std::string> args;
        int threads, level, sem, dups, noFork;
    } cases[] = {
        {{}, 10, 2, 1, 100, 0},
        {{"-t", "150"}, 99, 2, 1, 100, 0},
        {{"-t", "0"}, 10, 2, 1, 100, 0},
        {{"-t", "-4"}, 10, 2, 1, 100, 0},
        {{"-t", "7"}, 7, 2, 1, 100, 0},
        {{"-m", "2000"}, 10, 2, 1, 2000, 0},
        {{"-m", "5000"}, 10, 2, 1, 2000, 0},
        {{"-m", "0"}, 10, 2, 1, 0, 0},
        {{"-m", "-1"}, 10, 2, 1, -1, 0},
        {{"-s", "7"}, 10, 2, 1, 100, 0},
        {{"-s", "0"}, 10, 2, 0, 100, 0},
        {{"-s", "x"}, 10, 2, 0, 100, 0},
        {{"-l", "12"}, 10, 2, 1, 100, 0},
        {{"-l", "11"}, 10, 11, 1, 100, 0},
        {{"-l", "0"}, 10, 0, 1, 100, 0},
        {{"-l", "5", "-l", "7", "-d"}, 10, 7, 1, 100, 1},
        {{"-d", "-t3", "-s0"}, 3, 2, 0, 100, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        MdcSettings s;
        ASSERT_EQ(parse(c.args, &s), 0);
        EXPECT_EQ(s.listenerThreads, c.threads);
        EXPECT_EQ(s.logLevel, c.level);
        EXPECT_EQ(s.useHandlerSem, c.sem);
        EXPECT_EQ(s.maxDuplicateMessages, c.dups);
        EXPECT_EQ(s.noFork, c.noFork);
    }
}

TEST(MdcOptions, UsageCases)
{
    // The last two cases end in an option that lacks its value.
    for (std::vector<std::string> args : {std::vector<std::string>{"-?"}, {"-x"}, {"-l"}, {"-d", "-t"}}) {
        MdcSettings s;
        EXPECT_EQ(parse(args, &s), 1) << ::testing::PrintToString(args);
    }
}

TEST(MdcOptions, LogNameCutTo99)
{
    MdcSettings s;
    // 150 characters are more than the 100-byte logName can take, so 99 and the terminator remain.
    std::string longName(150, 'a');
    ASSERT_EQ(parse({"-f", longName}, &s), 0);
    EXPECT_EQ(std::string(s.logName), longName.substr(0, 99));
}

TEST(MdcCommCookie, AddressOnlyNotPort)
{
    sockaddr_in a{}, b{}, c{};
    a.sin_family = b.sin_family = c.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    b = a;
    a.sin_port = htons(4000);
    b.sin_port = htons(5000);
    // Only b gets this padding, so equal cookies show that neither sin_zero nor the port reaches
    // the identity.
    memset(b.sin_zero, 0x55, sizeof b.sin_zero);   // whatever the padding held
    inet_pton(AF_INET, "127.0.0.2", &c.sin_addr);
    unsigned char ka[16], kb[16], kc[16];
    MDC_MakeCommCookie(&a, ka);
    MDC_MakeCommCookie(&b, kb);
    MDC_MakeCommCookie(&c, kc);
    EXPECT_EQ(memcmp(ka, kb, 16), 0);
    EXPECT_NE(memcmp(ka, kc, 16), 0);
    EXPECT_EQ(memcmp(ka, mdct::commCookie("127.0.0.1").data(), 16), 0);
    EXPECT_TRUE(MDC_CommCookieIsLoopback(ka));
    EXPECT_FALSE(MDC_CommCookieIsLoopback(kc));
}

}  // namespace

namespace {

TEST(MdcOptions, UsageTextAndStatusOfTheProgram)
{
    // Standard error is merged in, so the text is caught on whichever stream it is printed.
    std::string cmd = mdct::buildDir() + "/bin/corvaned -x 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    int st = pclose(p);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    // Compared byte for byte, program path included, so any change to the usage wording must be
    // repeated here.
    std::string want = "Usage: " + mdct::buildDir() +
                       "/bin/corvaned [-d] [-l(value)] [-t(value)]\n-d:noFork (For use with the debugger)\n"
                       "-l:loglevel (0-11 defauilt 2)\n-m:Set the maximum duplicate messages handled. Set to 0 to "
                       "disable tracker. (default 100)\n-s:Use a semaphore around message handler (1 or 0  default "
                       "1)\n-t:listener threads(1-99 default=10)\n";
    EXPECT_EQ(out, want);
}

}  // namespace
