// Fault runs of the whole system (needs root): datagrams between a client and the controller
// dropped, and a disk of the volume that one client can no longer read. In each, every write the
// writer was told had gone through must be in the file afterwards, and the system must work on.
#include <sys/stat.h>

#include <functional>
#include <sstream>

#include "tests/e2e/system.h"

namespace {

using e2e::FusedSystem;
using e2e::kBuild;
using e2e::Stats;

// What the fault runs share: the writer, bounded waits and the checks of a finished writer.
class FaultRun : public FusedSystem {
protected:
    static constexpr int kRec = 65536;

    static std::string file(const solhost::Host *h, const std::string &p) { return ufstest::readFile(h->path(p)); }

    // Lines of text that begin with word.
    static int lines(const std::string &text, const std::string &word)
    {
        std::istringstream in(text);
        std::string l;
        int n = 0;
        while (std::getline(in, l))
            n += l.rfind(word, 0) == 0;
        return n;
    }

    static int times(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }

    static bool waitUntil(const std::function<bool()> &done, int seconds)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Starts the writer on /mnt/data/NAME in host h; its log is /var/tmp/NAME.log there.
    pid_t startWriter(const solhost::Host *h, const std::string &name, int count, int seed, int pauseMs, int seconds)
    {
        return h->spawn({kBuild + "/bin/e2e-ackwrite", "/mnt/data/" + name, std::to_string(kRec),
                         std::to_string(count), std::to_string(seed), std::to_string(pauseMs),
                         std::to_string(seconds)},
                        "/var/tmp/" + name + ".log");
    }

    std::string writerLog(const solhost::Host *h, const std::string &name)
    {
        return file(h, "/var/tmp/" + name + ".log");
    }

    bool writerDone(const solhost::Host *h, const std::string &name)
    {
        return lines(writerLog(h, name), "close ") > 0;
    }

    // Every acknowledged record of the writer's file is right and its size lies where the log
    // says: on the server's file system, and read back through the fused mount of host via.
    void checkAcked(const solhost::Host *h, const std::string &name, int seed, const solhost::Host *via)
    {
        std::string log = h->path("/var/tmp/" + name + ".log");
        std::string out;
        std::string check = kBuild + "/bin/e2e-ackwrite -c ";
        std::string args = " " + std::to_string(kRec) + " " + std::to_string(seed) + " " + log;
        FILE *p = popen((check + srv->path("/export/data/" + name) + args + " 2>&1").c_str(), "r");
        char buf[256];
        while (p && fgets(buf, sizeof buf, p))
            out += buf;
        int st = p ? pclose(p) : -1;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "on the server: " << out;
        // The log as the other host sees it: a copy in its own /var/tmp.
        std::string copy = writerLog(h, name);
        FILE *f = fopen(via->path("/var/tmp/check-" + name + ".log").c_str(), "w");
        ASSERT_TRUE(f);
        fwrite(copy.data(), 1, copy.size(), f);
        fclose(f);
        EXPECT_EQ(sh(via, check + "/mnt/data/" + name + " " + std::to_string(kRec) + " " + std::to_string(seed) +
                              " /var/tmp/check-" + name + ".log",
                     &out),
                  0)
            << "through the fused mount of " << via->name() << ": " << out;
    }

    // A new fused file written and read back on host h counts as fused.
    void worksFused(const solhost::Host *h, const std::string &name)
    {
        Stats before = stats(h);
        std::string out;
        ASSERT_EQ(sh(h, "set -e; head -c 300000 /dev/urandom >/var/tmp/" + name + ".src\n"
                        "dd if=/var/tmp/" + name + ".src of=/mnt/data/" + name + " bs=64k status=none\n",
                     &out),
                  0)
            << out << diag(h);
        ASSERT_TRUE(serverSize(name, 300000)) << diag(h);
        ASSERT_EQ(sh(h, "cmp /var/tmp/" + name + ".src /mnt/data/" + name, &out), 0) << out << diag(h);
        Stats after = stats(h);
        EXPECT_GE(after.fusedWrite - before.fusedWrite, 300000) << tool("stats", nullptr, h) << diag(h);
        EXPECT_GE(after.fusedRead - before.fusedRead, 300000) << tool("stats", nullptr, h);
        EXPECT_EQ(after.unfusedWrite, before.unfusedWrite);
        EXPECT_TRUE(file(srv, "/export/data/" + name) == file(h, "/var/tmp/" + name + ".src"));
    }
};

// ---------------------------------------------------------------------------------------------
// 30% of the SP datagrams between the client and the controller dropped, both ways.

class SpDropE2E : public FaultRun {
protected:
    void SetUp() override
    {
        FaultRun::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The controller again, logging its SP traffic, so that its answers to repeated
        // requests show in its log.
        ASSERT_EQ(sh(srv, "kill $(pidof corvaned)"), 0);
        ASSERT_TRUE(waitUntil([&] { return sh(srv, "pidof corvaned >/dev/null") != 0; }, 10));
        ASSERT_GT(srv->spawn({kBuild + "/bin/corvaned", "-d", "-l", "4", "-f", "/var/adm/corvaned.log"}), 0);
    }

    void TearDown() override
    {
        if (cli)
            sh(cli, "nft delete table inet spdrop 2>/dev/null");
        FaultRun::TearDown();
    }

    // Drops: on the way out to the controller's port and on the way back from it. The counters
    // before the drops count every datagram.
    void dropSp(int percent)
    {
        std::string port = std::to_string(CORVANE_MDC_PORT), pc = std::to_string(percent);
        must(cli, "set -e; nft add table inet spdrop\n"
                  "nft add chain inet spdrop out '{ type filter hook output priority 0; }'\n"
                  "nft add chain inet spdrop in '{ type filter hook input priority 0; }'\n"
                  "nft add rule inet spdrop out ip daddr " + srv->address() + " udp dport " + port + " counter\n"
                  "nft add rule inet spdrop out ip daddr " + srv->address() + " udp dport " + port +
                  " numgen random mod 100 '<' " + pc + " counter drop\n"
                  "nft add rule inet spdrop in ip saddr " + srv->address() + " udp sport " + port + " counter\n"
                  "nft add rule inet spdrop in ip saddr " + srv->address() + " udp sport " + port +
                  " numgen random mod 100 '<' " + pc + " counter drop\n");
    }

    // {all, dropped} datagrams of a chain.
    std::pair<long long, long long> counted(const std::string &chain)
    {
        std::string out;
        sh(cli, "nft list chain inet spdrop " + chain, &out);
        std::pair<long long, long long> n{-1, -1};
        std::istringstream in(out);
        std::string l;
        while (std::getline(in, l)) {
            size_t at = l.find("counter packets ");
            if (at == std::string::npos)
                continue;
            long long v = atoll(l.c_str() + at + 16);
            (l.find(" drop") != std::string::npos ? n.second : n.first) = v;
        }
        return n;
    }

    // The writer (and, with reader, a program reading another fused file over and over) while
    // the datagrams are dropped.
    void run(bool reader)
    {
        fuse();
        if (HasFatalFailure())
            return;
        // One second an attempt, many attempts: a request gets through however often it is lost.
        // Uncached, with small extensions, so that the writes need the controller often.
        tool("lan 1 30 " + std::to_string(CORVANE_MDC_PORT));
        tool("hyper on 65536 65536");
        tool("cache off");
        tool("updatesize 500");
        std::string out;
        if (reader) {
            ASSERT_EQ(sh(cli, "set -e; head -c 1000000 /dev/urandom >/var/tmp/rd.src\n"
                              "dd if=/var/tmp/rd.src of=/mnt/data/rd bs=64k status=none\n",
                         &out),
                      0)
                << out;
            ASSERT_TRUE(serverSize("rd", 1000000)) << diag();
        }
        Stats before = stats();
        dropSp(30);
        const int count = 96;
        ASSERT_GT(startWriter(cli, "net", count, 11, 0, 150), 0);
        pid_t rd = -1;
        if (reader) {
            rd = cli->spawn({"/bin/sh", "-c",
                             "for i in 1 2 3 4 5 6; do cmp /var/tmp/rd.src /mnt/data/rd && echo same || echo bad $?; "
                             "done; echo done"},
                            "/var/tmp/rd.log");
            ASSERT_GT(rd, 0);
        }
        bool done = waitUntil([&] { return writerDone(cli, "net") && (!reader || lines(file(cli, "/var/tmp/rd.log"), "done")); },
                              200);
        // The last close reaches the controller after the program's close: still with drops.
        bool closed = done && waitUntil([&] {
            struct stat st = {};
            return stat(srv->path("/export/data/net").c_str(), &st) == 0 && st.st_size == (off_t)count * kRec;
        }, 60);
        std::pair<long long, long long> out1 = counted("out"), in1 = counted("in");
        sh(cli, "nft delete table inet spdrop");
        ASSERT_TRUE(done) << "writer: " << writerLog(cli, "net") << "\nreader: " << file(cli, "/var/tmp/rd.log")
                          << diag();
        EXPECT_TRUE(closed) << "the server's file never got its size" << diag();
        std::string log = writerLog(cli, "net");
        EXPECT_EQ(lines(log, "ack "), count) << log;
        EXPECT_EQ(lines(log, "err "), 0) << log;
        EXPECT_EQ(lines(log, "close 0 0"), 1) << log;
        if (reader) {
            EXPECT_EQ(file(cli, "/var/tmp/rd.log"), "same\nsame\nsame\nsame\nsame\nsame\ndone\n");
        }
        // The drops happened, both ways, and the client's retries carried the requests.
        EXPECT_GT(out1.second, 0) << "no request dropped of " << out1.first;
        EXPECT_GT(in1.second, 0) << "no reply dropped of " << in1.first;
        std::string vs = tool("vstats");
        size_t ce = vs.find("NcommErrs:");
        ASSERT_NE(ce, std::string::npos) << vs;
        EXPECT_GT(atoi(vs.c_str() + ce + 10), 0) << vs;
        // A request whose reply was lost came again; the controller answered it from its tracker.
        EXPECT_GT(times(ufstest::readFile(mdcLog), "Found duplicate message"), 0)
            << "no repeated request answered by the controller";

        ASSERT_TRUE(serverSize("net", (int64_t)count * kRec)) << diag();
        checkAcked(cli, "net", 11, cli);
        Stats after = stats();
        EXPECT_GE(after.fusedWrite - before.fusedWrite, (long long)count * kRec) << tool("stats") << diag();
        EXPECT_EQ(after.unfusedWrite, before.unfusedWrite) << "writes went over NFS";
        if (reader) {
            EXPECT_GE(after.fusedRead - before.fusedRead, 6 * 1000000LL) << tool("stats");
        }
        worksFused(cli, "after");
    }
};

TEST_F(SpDropE2E, WritesGoThroughFusedWhileDatagramsAreDropped)
{
    run(false);
}

TEST_F(SpDropE2E, WritesAndReadsOfAnotherProgramGoThroughWhileDatagramsAreDropped)
{
    run(true);
}

}  // namespace
