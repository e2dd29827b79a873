// Requests the client gave up on while the controller did not answer (needs root): with a LAN
// time-out of one second the controller is stopped for longer while a program opens a fused
// file, so that the open's GetInitialMap times out at the client and is served once the
// controller goes on. The lease it made is no one's: it must not keep the file at the size
// allocated ahead for a later writer, nor the disk space behind it.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/e2e/system.h"

namespace {

using e2e::FusedSystem;

class LateReplies : public FusedSystem {
protected:
    static std::string writeAndCompare(const std::string &name, int bytes)
    {
        return "head -c " + std::to_string(bytes) + " /dev/urandom >/var/tmp/src\n"
               "dd if=/var/tmp/src of=/mnt/data/" + name + " bs=64k status=none\n"
               "cmp /var/tmp/src /mnt/data/" + name + "\n";
    }
};

// A reader's open whose GetInitialMap the client gave up on; the file written again afterwards
// ends at the size written, on the server and through the mount, while the lease the late map
// made would still run.
TEST_F(LateReplies, AnOpenGivenUpOnLeavesNoLeaseThatHoldsTheFile)
{
    fuse();
    if (HasFatalFailure())
        return;
    tool("lan 1 1 5501");
    tool("lease 5000 5000");
    tool("onfail error");
    std::string out;
    ASSERT_EQ(sh(cli, "set -e\n" + writeAndCompare("held", 1000000), &out), 0) << out << diag();
    ASSERT_TRUE(serverSize("held", 1000000)) << diag();

    ASSERT_TRUE(signalController("STOP"));
    // The map request waits in the stopped controller; after its time-out the read goes on over
    // NFS.
    int rc = sh(cli, "head -c 4096 /mnt/data/held >/dev/null", &out);
    ASSERT_TRUE(signalController("CONT"));
    ASSERT_EQ(rc, 0) << out << diag();
    ASSERT_NE(ufstest::readFile(cli->path("/var/adm/messages")).find("Error getting initial map(1)"),
              std::string::npos)
        << "the open did not time out\n" << diag();

    DriverStats before = driverStats();
    ASSERT_EQ(sh(cli, "set -e\n" + writeAndCompare("held", 700000), &out), 0) << out << diag();
    EXPECT_GE(driverStats().fusedWrite - before.fusedWrite, 700000) << tool("stats") << diag();
    EXPECT_TRUE(serverSize("held", 700000))
        << "the server's file ends at " << serverFileSize("held") << "\n"
        << ufstest::readFile(mdcLog) << diag();
    // A new open reads the file's size from the server.
    ASSERT_EQ(sh(cli, "cmp /var/tmp/src /mnt/data/held", &out), 0) << out << diag();
}

}  // namespace
