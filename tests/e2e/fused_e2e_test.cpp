// The client driver end to end (needs root): programs in a client host write and read files of an
// NFS mount fused by corvanefsmod; the bytes of fused files go straight to the shared disk, those
// of excluded files over NFS.
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "tests/e2e/system.h"

namespace {

using e2e::FusedSystem;

class FusedE2E : public FusedSystem {
protected:
    using Stats = DriverStats;
    Stats stats() { return driverStats(); }
    std::string clientFile(const std::string &p) { return ufstest::readFile(cli->path(p)); }
};

TEST_F(FusedE2E, FusedFileWrittenAndReadWithDdIsOnTheDiskAtTheMappedSectors)
{
    fuse();
    if (HasFatalFailure())
        return;
    Stats before = stats();
    std::string out;
    ASSERT_EQ(sh(cli, "set -e; head -c 3000001 /dev/urandom >/var/tmp/src\n"
                      "dd if=/var/tmp/src of=/mnt/data/fused bs=64k status=none\n",
                 &out),
              0)
        << out << diag();
    ASSERT_TRUE(serverSize("fused", 3000001)) << diag();
    ASSERT_EQ(sh(cli, "set -e; dd if=/mnt/data/fused of=/var/tmp/back bs=48k status=none\n"
                      "cmp /var/tmp/src /var/tmp/back\n"
                      "stat -c %s /mnt/data/fused\n",
                 &out),
              0)
        << out << "\n" << ufstest::readFile(mdcLog) << diag();
    EXPECT_EQ(out, "3000001\n");
    Stats after = stats();
    EXPECT_GE(after.fusedWrite - before.fusedWrite, 3000001) << tool("stats") << diag();
    EXPECT_GE(after.fusedRead - before.fusedRead, 3000001) << tool("stats");
    EXPECT_EQ(after.unfusedWrite, before.unfusedWrite);
    std::string src = clientFile("/var/tmp/src");
    ASSERT_EQ(src.size(), 3000001u);
    EXPECT_TRUE(onDisk("/fused") == src) << "the file's bytes are not at the mapped sectors";
}

TEST_F(FusedE2E, ExcludedFileOnTheSameMountGoesOverNfs)
{
    fuse();
    if (HasFatalFailure())
        return;
    std::string out = tool("exclude nfsonly");
    Stats before = stats();
    ASSERT_EQ(sh(cli, "set -e; head -c 200000 /dev/urandom >/var/tmp/src\n"
                      "dd if=/var/tmp/src of=/mnt/data/nfsonly.bin bs=64k status=none\n"
                      "cmp /var/tmp/src /mnt/data/nfsonly.bin\n",
                 &out),
              0)
        << out;
    Stats after = stats();
    EXPECT_EQ(after.fusedWrite, before.fusedWrite) << tool("stats");
    EXPECT_EQ(after.fusedRead, before.fusedRead);
    // Over NFS the server's own file system has the bytes.
    EXPECT_TRUE(ufstest::readFile(srv->path("/export/data/nfsonly.bin")) == clientFile("/var/tmp/src"));
}

}  // namespace

namespace {

// A truncation of a fused file reaches the server's file: the controller is told the new size at
// the close and cuts the file there, and the bytes before the cut are the ones written.
TEST_F(FusedE2E, TruncationOfAFusedFileReachesTheServer)
{
    fuse();
    if (HasFatalFailure())
        return;
    std::string out;
    ASSERT_EQ(sh(cli, "set -e; head -c 300000 /dev/urandom >/var/tmp/src\n"
                      "dd if=/var/tmp/src of=/mnt/data/cut bs=64k status=none\n",
                 &out),
              0)
        << out << diag();
    ASSERT_TRUE(serverSize("cut", 300000)) << diag();
    // truncate opens the file (fused) and cuts it through its descriptor.
    ASSERT_EQ(sh(cli, "truncate -s 1000 /mnt/data/cut && stat -c %s /mnt/data/cut", &out), 0) << out;
    EXPECT_EQ(out, "1000\n");
    ASSERT_TRUE(serverSize("cut", 1000)) << diag();
    EXPECT_TRUE(ufstest::readFile(srv->path("/export/data/cut")) == clientFile("/var/tmp/src").substr(0, 1000));
    // A later write past the cut leaves zeros between, never the old bytes.
    ASSERT_EQ(sh(cli, "printf xyz | dd of=/mnt/data/cut bs=1 seek=5000 conv=notrunc status=none", &out), 0) << out;
    ASSERT_TRUE(serverSize("cut", 5003)) << diag();
    std::string now = ufstest::readFile(srv->path("/export/data/cut"));
    ASSERT_EQ(now.size(), 5003u);
    EXPECT_EQ(now.substr(1000, 4000), std::string(4000, '\0'));
    EXPECT_EQ(now.substr(5000), "xyz");
}

// An unfuse while a fused file is open is refused, and the file stays on the fused path until
// its close: the size it grew to reaches the server.
TEST_F(FusedE2E, UnfuseWhileAFileIsOpenKeepsItsCloseOnTheFusedPath)
{
    fuse();
    if (HasFatalFailure())
        return;
    std::string out;
    // The writer holds the file open across the unfuse, reading its go-ahead from a fifo.
    ASSERT_EQ(sh(cli, "rm -f /var/tmp/go && mkfifo /var/tmp/go && head -c 200000 /dev/urandom >/var/tmp/src", &out), 0)
        << out;
    pid_t writer = cli->spawn({"/bin/sh", "-c",
                               "exec 3>/mnt/data/held; dd if=/var/tmp/src bs=64k status=none >&3; "
                               "echo written >/var/tmp/state; read x </var/tmp/go; exec 3>&-; echo closed >/var/tmp/state"});
    ASSERT_GT(writer, 0);
    bool written = false;
    for (int i = 0; i < 400 && !written; i++) {
        written = clientFile("/var/tmp/state") == "written\n";
        if (!written)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(written) << diag();
    int rc = 0;
    out = tool("unfuse /mnt/data", &rc);
    EXPECT_NE(rc, 0) << out;
    ASSERT_EQ(sh(cli, "echo go >/var/tmp/go"), 0);
    EXPECT_TRUE(serverSize("held", 200000)) << diag();
    EXPECT_TRUE(ufstest::readFile(srv->path("/export/data/held")) == clientFile("/var/tmp/src"));
    // Once nothing is open the unfuse goes through.
    EXPECT_EQ(tool("unfuse /mnt/data", &rc), "Success\n");
    EXPECT_EQ(rc, 0);
}

}  // namespace

namespace {

// The controller stops answering: a file opened then stays on NFS whatever the policy; an
// uncached fused file whose map must grow falls back to NFS under ONFAIL LAN and fails under
// RETRY and ERROR.
TEST_F(FusedE2E, ControllerThatStopsAnsweringFallsBackByPolicy)
{
    fuse();
    if (HasFatalFailure())
        return;
    tool("lan 1 1 5501");
    tool("hyper off");
    // Uncached, so that a write needs its map when the program makes it.
    tool("cache off");
    std::string out;
    ASSERT_EQ(sh(cli, "rm -f /var/tmp/go && mkfifo /var/tmp/go && head -c 262144 /dev/urandom >/var/tmp/src", &out), 0)
        << out;
    struct Case {
        const char *policy;
        const char *after;     // what the held file's second write ends with
    } cases[] = {{"lan", "ok\n"}, {"retry", "fail\n"}, {"error", "fail\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.policy);
        tool(std::string("onfail ") + c.policy);
        std::string name = std::string("held-") + c.policy;
        ASSERT_EQ(sh(cli, "rm -f /var/tmp/state"), 0);
        pid_t writer = cli->spawn(
            {"/bin/sh", "-c",
             "exec 3<>/mnt/data/" + name + "; dd if=/var/tmp/src bs=64k count=1 status=none >&3; echo first >/var/tmp/state; "
             "read x </var/tmp/go; dd if=/var/tmp/src bs=64k skip=1 status=none >&3 && echo ok >/var/tmp/state || "
             "echo fail >/var/tmp/state"});
        ASSERT_GT(writer, 0);
        bool first = false;
        for (int i = 0; i < 400 && !first; i++) {
            first = clientFile("/var/tmp/state") == "first\n";
            if (!first)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_TRUE(first) << diag();
        Stats fusedBefore = stats();
        ASSERT_TRUE(signalController("STOP"));
        // Opened now: not fused, on NFS, under every policy.
        ASSERT_EQ(sh(cli, "dd if=/var/tmp/src of=/mnt/data/late-" + std::string(c.policy) + " bs=64k status=none", &out), 0)
            << out;
        EXPECT_EQ(stats().fusedWrite, fusedBefore.fusedWrite);
        EXPECT_TRUE(ufstest::readFile(srv->path("/export/data/late-" + std::string(c.policy))) ==
                    clientFile("/var/tmp/src"));
        ASSERT_EQ(sh(cli, "echo go >/var/tmp/go"), 0);
        std::string state;
        for (int i = 0; i < 1200; i++) {
            state = clientFile("/var/tmp/state");
            if (state == "ok\n" || state == "fail\n")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_EQ(state, c.after) << diag();
        ASSERT_TRUE(signalController("CONT"));
    }
}

}  // namespace

namespace {

// Writes that the MIN rule sends over NFS are replayed at their own offsets, also for a file
// opened for appending: the cache writes its lines back in any order, and each lands where it
// belongs on the server's file.
TEST_F(FusedE2E, AppendsReplayedOverNfsLandAtTheirOffsets)
{
    fuse();
    if (HasFatalFailure())
        return;
    std::string out;
    tool("min 0 100000000 1 0");
    Stats before = stats();
    ASSERT_EQ(sh(cli, "set -e; head -c 1600000 /dev/urandom >/var/tmp/src\n"
                      "dd if=/var/tmp/src of=/mnt/data/app bs=64k oflag=append conv=notrunc status=none\n",
                 &out),
              0)
        << out;
    ASSERT_TRUE(serverSize("app", 1600000)) << diag();
    EXPECT_TRUE(ufstest::readFile(srv->path("/export/data/app")) == clientFile("/var/tmp/src"));
    EXPECT_GE(stats().unfusedWrite - before.unfusedWrite, 1600000) << "the writes did not go over NFS";
}

}  // namespace

namespace {

// Programs that open, append and close one after another, as a shell's >> does, each find the
// file as the one before left it: no size the server allocated ahead shows through.
TEST_F(FusedE2E, AppendsOneAfterAnotherKeepTheFileWhole)
{
    fuse();
    if (HasFatalFailure())
        return;
    std::string out;
    ASSERT_EQ(sh(cli, "set -e; for i in 1 2 3 4 5 6 7 8; do printf 'line %s\\n' $i >>/mnt/data/log; done; "
                      "cat /mnt/data/log",
                 &out),
              0)
        << out << diag();
    EXPECT_EQ(out, "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\n") << diag();
}

}  // namespace

namespace {

// A client that does not see the volume's disk cannot fuse the mount: its files stay on NFS.
TEST_F(FusedE2E, MountWhoseDiskIsMissingStaysOnNfs)
{
    std::string err;
    ASSERT_EQ(solhost::dsk_unlink(td.set(), cli->path(""), {}, &err), 0) << err;
    int rc = 0;
    std::string out;
    for (int i = 0; i < 100; i++) {   // until the daemon serves the fuse
        out = tool("fuse /mnt/data", &rc);
        if (out.find("No Corvane client daemon") == std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(rc, 0) << out;
    EXPECT_EQ(tool("vol /mnt/data"), "VOL /mnt/data: Not a fused volume\n\n");   // the tool adds a line end
    Stats before = stats();
    ASSERT_EQ(sh(cli, "set -e; head -c 100000 /dev/urandom >/var/tmp/src\n"
                      "dd if=/var/tmp/src of=/mnt/data/plain bs=64k status=none\n"
                      "cmp /var/tmp/src /mnt/data/plain\n",
                 &out),
              0)
        << out;
    EXPECT_EQ(stats().fusedWrite, before.fusedWrite);
    EXPECT_TRUE(ufstest::readFile(srv->path("/export/data/plain")) == clientFile("/var/tmp/src"));
}

}  // namespace
