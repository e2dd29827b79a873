// A close the client gave up on while the controller did not answer (needs root): with a LAN
// time-out of one second the controller is stopped while a program closes a fused file it
// wrote, and the file is written again, shorter, with O_TRUNC before the controller goes on and
// serves that old close. The close names a size the file had before the cut: it must not grow
// the rewritten file back to it.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/e2e/system.h"

namespace {

using e2e::FusedSystem;

class LateClose : public FusedSystem {};

TEST_F(LateClose, AnOldCloseServedAfterATruncatingRewriteLeavesTheRewrite)
{
    fuse();
    if (HasFatalFailure())
        return;
    tool("lan 1 1 5501");
    std::string out;
    ASSERT_EQ(sh(cli, "head -c 1000000 /dev/urandom >/var/tmp/old; head -c 700000 /dev/urandom >/var/tmp/new"), 0);

    // The program writes the whole file fused, then waits with it open until told to close it.
    DriverStats before = driverStats();
    std::string wout;
    int wrc = -1;
    std::thread writer([&] {
        wrc = sh(cli,
                 "set -e; rm -f /var/tmp/written /var/tmp/go\n"
                 "exec 3>/mnt/data/late\n"
                 "dd if=/var/tmp/old bs=64k status=none >&3\n"
                 "touch /var/tmp/written\n"
                 "i=0; while [ ! -e /var/tmp/go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                 "exec 3>&-\n",
                 &wout);
    });
    bool written = waitUntil([&] { return access(cli->path("/var/tmp/written").c_str(), F_OK) == 0; }, 30000);
    bool stopped = written && signalController("STOP");
    std::string messages = cli->path("/var/adm/messages");
    int failedBefore = occurrences(ufstest::readFile(messages), "SP_Close failed");
    sh(cli, "touch /var/tmp/go");
    writer.join();
    if (!stopped) {
        signalController("CONT");
        FAIL() << "the writer did not write or the controller did not stop: " << wout << diag();
    }
    ASSERT_EQ(wrc, 0) << wout << diag();
    // The close waits in the stopped controller until the client gives up on it.
    bool gaveUp =
        waitUntil([&] { return occurrences(ufstest::readFile(messages), "SP_Close failed") > failedBefore; }, 20000);

    // Written again with O_TRUNC while the old close still waits: over NFS, as the controller
    // does not answer the new open's map request either.
    int rc = gaveUp ? sh(cli, "dd if=/var/tmp/new of=/mnt/data/late bs=64k status=none", &out) : -1;
    int64_t rewritten = serverFileSize("late");
    ASSERT_TRUE(signalController("CONT"));
    ASSERT_TRUE(gaveUp) << "the close did not time out\n" << diag();
    ASSERT_EQ(rc, 0) << out << diag();
    EXPECT_GE(driverStats().fusedWrite - before.fusedWrite, 1000000) << "the first write was not fused";
    EXPECT_EQ(rewritten, 700000) << diag();

    // The controller serves what waited in it as soon as it goes on: a change of the file shows
    // within moments. A fused open answered afterwards was asked after the old close.
    waitUntil([&] { return serverFileSize("late") != 700000; }, 3000);
    sh(cli, "cat /mnt/data/late >/dev/null");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    EXPECT_EQ(serverFileSize("late"), 700000) << ufstest::readFile(mdcLog) << diag();
    EXPECT_TRUE(ufstest::readFile(srv->path("/export/data/late")) == ufstest::readFile(cli->path("/var/tmp/new")))
        << "the server's file is not the rewrite";
    DriverStats read = driverStats();
    ASSERT_EQ(sh(cli, "cmp /var/tmp/new /mnt/data/late", &out), 0) << out << diag();
    EXPECT_GE(driverStats().fusedRead - read.fusedRead, 700000) << "the read-back was not fused";

    // The system goes on fused.
    DriverStats again = driverStats();
    ASSERT_EQ(sh(cli, "set -e; dd if=/var/tmp/old of=/mnt/data/after bs=64k status=none; cmp /var/tmp/old "
                      "/mnt/data/after",
                 &out),
              0)
        << out << diag();
    EXPECT_GE(driverStats().fusedWrite - again.fusedWrite, 1000000) << tool("stats") << diag();
    EXPECT_TRUE(serverSize("after", 1000000)) << diag();
}

}  // namespace
