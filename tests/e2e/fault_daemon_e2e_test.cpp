// Daemons that go away while a program writes a fused file (needs root): the client daemon
// killed and started again, the controller stopped until the file's leases ran out. Every write
// the program was told had succeeded must be in the server's file afterwards, with a size that
// covers it, and fused I/O must work again once the daemon is back.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/e2e/system.h"

namespace {

using e2e::FusedSystem;
using e2e::kBuild;
using Clock = std::chrono::steady_clock;

constexpr int kRec = 65536;

class FaultDaemonE2E : public FusedSystem {
protected:
    std::string log(const std::string &name) { return writerLog(cli, name); }

    // The checker on a file as this process sees it; "" when it finds nothing wrong.
    std::string check(const std::string &path, const std::string &name, int seed)
    {
        std::string cmd = kBuild + "/bin/e2e-ackwrite -c '" + path + "' " + std::to_string(kRec) + " " +
                          std::to_string(seed) + " '" + cli->path("/var/tmp/" + name + ".log") + "' 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        if (!p)
            return "cannot run the checker";
        std::string out;
        char buf[512];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        return pclose(p) == 0 ? "" : out;
    }

    // The server's file and the same file read through the client's fused mount both hold every
    // acknowledged record. The server's size settles after the writer's close (the driver sees
    // the last close late): the check is repeated until it holds, for at most ms.
    void expectAcknowledgedWritesKept(const std::string &name, int seed, int ms = 10000)
    {
        std::string bad;
        waitUntil([&] { return (bad = check(srv->path("/export/data/" + name), name, seed)).empty(); }, ms);
        std::string m = ufstest::readFile(mdcLog);
        EXPECT_EQ(bad, "") << "server's file\n" << tail(name) << diag() << ufstest::readFile(daemonLog)
                           << "\n--- controller:\n" << m.substr(m.size() > 20000 ? m.size() - 20000 : 0);
        std::string out;
        int rc = sh(cli, kBuild + "/bin/e2e-ackwrite -c /mnt/data/" + name + " " + std::to_string(kRec) + " " +
                             std::to_string(seed) + " /var/tmp/" + name + ".log",
                    &out);
        EXPECT_EQ(rc, 0) << "through the fused mount: " << out;
    }

    // Every process of client 0's daemon: the start-up process and the service processes it forked.
    std::vector<pid_t> daemonProcesses()
    {
        std::vector<pid_t> all{daemon};
        std::ifstream in("/proc/" + std::to_string(daemon) + "/task/" + std::to_string(daemon) + "/children");
        for (pid_t p; in >> p;)
            all.push_back(p);
        return all;
    }

    // A new file written and read back on the fused path.
    void expectFusedAgain(const std::string &name)
    {
        DriverStats before = driverStats();
        std::string out;
        int rc = 0;
        for (int i = 0; i < 3; i++) {   // the first open after a recovery may still find it under way
            rc = sh(cli, "set -e; head -c 1000000 /dev/urandom >/var/tmp/src\n"
                         "dd if=/var/tmp/src of=/mnt/data/" + name + " bs=64k status=none\n"
                         "cmp /var/tmp/src /mnt/data/" + name + "\n",
                    &out);
            if (rc == 0)
                break;
        }
        ASSERT_EQ(rc, 0) << out << diag();
        DriverStats after = driverStats();
        EXPECT_GE(after.fusedWrite - before.fusedWrite, 1000000) << tool("stats") << diag();
        EXPECT_TRUE(serverSize(name, 1000000)) << diag();
    }

    static bool gone(pid_t p)
    {
        std::string st = ufstest::readFile("/proc/" + std::to_string(p) + "/stat");
        return st.empty() || st.find(") Z") != std::string::npos;
    }

    // Signals every process of client 0's daemon and waits (at most 5 s) until none runs.
    bool signalDaemon(int sig)
    {
        std::vector<pid_t> procs = daemonProcesses();
        for (pid_t p : procs)
            kill(p, sig);
        if (sig != SIGKILL)
            return true;
        return waitUntil([&] { return std::all_of(procs.begin(), procs.end(), gone); }, 5000);
    }

    // The writer's last lines, for a failure's message.
    std::string tail(const std::string &name)
    {
        std::string l = log(name);
        return l.substr(l.size() > 400 ? l.size() - 400 : 0);
    }
};

}  // namespace

namespace {

// The client daemon killed outright while a program writes a fused file, then started again: in
// the middle of the file, and while its service processes hold the requests of the file's last
// write-backs and its close. The requests the driver was waiting on go to the new daemon, so the
// program only pauses; the file is whole with its size at the controller, and new files are
// fused through the new daemon.
TEST_F(FaultDaemonE2E, ClientDaemonKilledWhileAProgramWritesAFusedFile)
{
    struct Case {
        const char *name;
        int records;
        int stopAt;        // acknowledged records before the daemon is stopped
        bool stopFirst;    // stopped a while first, so that the driver's requests wait in it
    } cases[] = {{"mid-file", 300, 30, false}, {"at-close", 40, 40, true}};
    fuse();
    if (HasFatalFailure())
        return;
    // Short leases: every write renews the file's, so requests are under way at the kill.
    tool("lease 5000 5000");
    int seed = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seed++;
        ASSERT_GT(startWriter(cli, c.name, c.records, seed, 20, 40), 0);
        ASSERT_TRUE(waitUntil([&] { return lines(log(c.name), "ack ") >= c.stopAt; }, 20000)) << log(c.name) << diag();
        if (c.stopFirst) {
            ASSERT_TRUE(signalDaemon(SIGSTOP));
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        ASSERT_TRUE(signalDaemon(SIGKILL)) << "the daemon would not end";
        ASSERT_TRUE(startDaemon(0));
        bool closed = waitUntil([&] { return lines(log(c.name), "close ") > 0; }, 60000);
        ASSERT_TRUE(closed) << "the writer hangs\n" << tail(c.name) << diag() << ufstest::readFile(daemonLog);
        EXPECT_EQ(lines(log(c.name), "ack "), c.records) << tail(c.name);
        EXPECT_NE(log(c.name).find("\nclose 0 0\n"), std::string::npos) << tail(c.name);
        expectAcknowledgedWritesKept(c.name, seed);
        EXPECT_FALSE(gone(daemon)) << "the new daemon did not stay\n" << ufstest::readFile(daemonLog);
        expectFusedAgain(std::string("again-") + c.name);
    }
}

// The controller stops answering while a program writes a fused file, and stays stopped until
// the file's lease has run out at the client and, by the controller's clock, at the controller;
// then it goes on while the program still writes. What the program was told was written is in
// the file with a size that covers it, and the file's I/O is fused again once the controller is
// back (under LAN the file stays on NFS until its close; later files are fused).
class ControllerStopped : public FaultDaemonE2E {
protected:
    struct Run {
        const char *policy;
        bool cached;          // off: the program's writes go to the disk as it makes them
        int records;
        bool closesWhileAway; // the program ends before the controller is back
        int seed;
    };

    void run(const Run &r)
    {
        fuse();
        if (HasFatalFailure())
            return;
        tool("lan 1 1 5501");
        tool("lease 5000 5000");
        tool(std::string("onfail ") + r.policy);
        if (!r.cached)
            tool("cache off");
        std::string name = std::string("cs-") + r.policy;
        ASSERT_GT(startWriter(cli, name, r.records, r.seed, 100, 150), 0);
        ASSERT_TRUE(waitUntil([&] { return lines(log(name), "ack ") >= 30; }, 20000)) << log(name) << diag();
        DriverStats before = driverStats();
        ASSERT_TRUE(signalController("STOP"));
        // 5 s of lease and the controller's 30 s of grace.
        std::this_thread::sleep_for(std::chrono::seconds(36));
        EXPECT_EQ(lines(log(name), "close ") > 0, r.closesWhileAway) << tail(name);
        ASSERT_TRUE(signalController("CONT"));
        bool closed = waitUntil([&] { return lines(log(name), "close ") > 0; }, 90000);
        ASSERT_TRUE(closed) << "the writer hangs\n" << tail(name) << diag();
        EXPECT_EQ(lines(log(name), "ack "), r.records) << tail(name);
        EXPECT_NE(log(name).find("\nclose 0 0\n"), std::string::npos) << tail(name);
        if (std::string(r.policy) == "error") {
            if (!r.cached) {
                EXPECT_GT(lines(log(name), "err "), 0) << "writes went on while the controller was away";
            }
            EXPECT_GT(driverStats().fusedWrite, before.fusedWrite) << "the file did not go on fused\n" << tool("stats");
        }
        // The controller's purge runs every 5 s: a lease it let go shows by then. A file closed
        // while it was away has its lease lapse there only after its length and grace.
        std::this_thread::sleep_for(std::chrono::seconds(r.closesWhileAway ? 42 : 6));
        expectAcknowledgedWritesKept(name, r.seed);
        // New files under the client's own time-outs: one second is short for a busy controller.
        tool("lan 15 20 5501");
        expectFusedAgain(std::string("again-") + r.policy);
    }
};

TEST_F(ControllerStopped, UnderOnfailLanTheWritesGoOnOverNfs) { run({"lan", true, 450, false, 31}); }

TEST_F(ControllerStopped, UnderOnfailErrorTheWritesFailUntilItIsBack) { run({"error", false, 450, false, 32}); }

// The cache holds what the program was told was written; its write-backs cannot go fused.
TEST_F(ControllerStopped, UnderOnfailErrorCachedWritesStillReachTheFile) { run({"error", true, 450, false, 33}); }

// The program closes the file while the controller is away: its Close gets no answer, and the
// file's lease lapses at the controller once its length and grace have run out again.
TEST_F(ControllerStopped, FileClosedWhileItIsAwayKeepsWhatWentOverNfs) { run({"lan", true, 150, true, 34}); }

}  // namespace
