// Opens with O_TRUNC of fused files on the whole system of tests/e2e/system.h (needs root): the
// file is cut once per open, and a rewrite that follows the last writer's close at once holds
// the new bytes only.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/system.h"

namespace {

using e2e::FusedSystem;

class TruncatingOpen : public FusedSystem {};

// The driver's SP log shows each map and size request it sends. The open maps the file as the
// cut left it; the setattr of size 0 the platform makes after the open cuts nothing more, so no
// further map or size request follows, and the file is empty on the server.
TEST_F(TruncatingOpen, CutsTheFileOnceAndAsksForItsMapOnce)
{
    fuse();
    if (HasFatalFailure())
        return;
    std::string out;
    ASSERT_EQ(sh(cli, "head -c 1048576 /dev/urandom >/mnt/data/once", &out), 0) << out;
    ASSERT_TRUE(serverSize("once", 1048576)) << diag();
    int rc = -1;
    out = tool("log 4", &rc);
    ASSERT_EQ(rc, 0) << out;
    const std::string messages = cli->path("/var/adm/messages");
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        size_t from = ufstest::readFile(messages).size();
        ASSERT_EQ(cli->runFn([] {
            int fd = open("/mnt/data/once", O_WRONLY | O_TRUNC);
            return fd < 0 ? 1 : close(fd);
        }), 0) << diag();
        ASSERT_TRUE(serverSize("once", 0)) << diag();
        std::string log = ufstest::readFile(messages).substr(from);
        EXPECT_EQ(occurrences(log, "commonOpen vp:"), 1) << log;
        EXPECT_EQ(occurrences(log, "GetInitialMap ["), 1) << log;
        EXPECT_EQ(occurrences(log, "GetExtendedMap ["), 0) << log;
        EXPECT_EQ(occurrences(log, "fsfsp_setSize:"), 0) << log;
        ASSERT_EQ(sh(cli, "head -c 300000 /dev/urandom >/mnt/data/once", &out), 0) << out;
        ASSERT_TRUE(serverSize("once", 300000)) << diag();
    }
}

// The shell's > right after the last one: the last close of the file may still be on its way to
// the controller, with the size it sets, when the next open cuts the file. Each rewrite must hold
// its own bytes only, longer or shorter than the one before, on the server and at the sectors of
// the file's map.
TEST_F(TruncatingOpen, RewriteRightAfterTheLastCloseHoldsTheNewBytesOnly)
{
    fuse();
    if (HasFatalFailure())
        return;
    std::string out;
    const int sizes[] = {1048576, 100000, 700000, 0, 300000, 65536, 1048576, 4096};
    std::string make = "set -e";
    for (size_t i = 0; i < std::size(sizes); i++)
        make += "; head -c " + std::to_string(sizes[i]) + " /dev/urandom >/var/tmp/v" + std::to_string(i);
    ASSERT_EQ(sh(cli, make, &out), 0) << out;
    for (size_t i = 1; i < std::size(sizes); i++) {
        SCOPED_TRACE(i);
        std::string a = "/var/tmp/v" + std::to_string(i - 1), b = "/var/tmp/v" + std::to_string(i);
        // One program, so that the second open follows the first close as closely as it can.
        ASSERT_EQ(cli->runFn([&] {
            for (const std::string &from : {a, b}) {
                std::string bytes = ufstest::readFile(from);
                int fd = open("/mnt/data/again", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0 || write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size() || close(fd) != 0)
                    return 1;
            }
            return 0;
        }), 0) << diag();
        ASSERT_TRUE(serverSize("again", sizes[i])) << diag();
        std::string want = ufstest::readFile(cli->path(b));
        EXPECT_TRUE(ufstest::readFile(srv->path("/export/data/again")) == want) << "the server's file differs";
        EXPECT_TRUE(onDisk("/again") == want) << "the bytes are not at the sectors of the file's map";
    }
    EXPECT_GT(driverStats().fusedWrite, 0) << tool("stats");
}

}  // namespace
