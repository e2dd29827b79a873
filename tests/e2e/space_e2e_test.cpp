// Space on a small volume (needs root): a fused file that grows is given room ahead of its
// writes, and that room is only what the volume has to spare. Programs whose files fit on the
// volume together are never told it is full; a volume that is full says so, and the file then
// keeps what was acknowledged.
#include <sys/statvfs.h>

#include <fstream>
#include <thread>

#include "tests/e2e/system.h"

namespace {

using e2e::FusedSystem;
using e2e::kBuild;

constexpr int kMiB = 1 << 20;

class SpaceE2E : public FusedSystem {
protected:
    // Bytes free on the server's file system.
    long long serverFree()
    {
        sh(srv, "sync");
        struct statvfs s = {};
        if (statvfs(srv->path("/export/data").c_str(), &s) != 0)
            return -1;
        return (long long)s.f_bavail * (long long)s.f_frsize;
    }

    // e2e-ackwrite writes /mnt/data/NAME in the client, bounded in time, and stops at the first
    // failed record; its lines go to /var/tmp/NAME.log there. Its exit status: 0 when every record
    // and the close went through.
    int write(const std::string &name, int rec, int count, int seed)
    {
        return sh(cli, "timeout 60 " + kBuild + "/bin/e2e-ackwrite /mnt/data/" + name + " " + std::to_string(rec) +
                           " " + std::to_string(count) + " " + std::to_string(seed) + " 0 0 >/var/tmp/" + name +
                           ".log");
    }

    // Checks a written file against its writer's log, through the fused mount and on the server:
    // "" when every acknowledged record holds its bytes and the size is right, else what is not.
    std::string check(const std::string &name, int rec, int seed)
    {
        std::string out, bad;
        const std::string args = " " + std::to_string(rec) + " " + std::to_string(seed) + " /var/tmp/" + name + ".log";
        if (sh(cli, kBuild + "/bin/e2e-ackwrite -c /mnt/data/" + name + args + " 2>&1", &out) != 0)
            bad += "through the fused mount: " + out;
        {
            std::ofstream f(srv->path("/var/tmp/" + name + ".log"));
            f << writerLog(cli, name);
        }
        if (sh(srv, kBuild + "/bin/e2e-ackwrite -c /export/data/" + name + args + " 2>&1", &out) != 0)
            bad += "on the server: " + out;
        return bad;
    }

    std::string logs()
    {
        return "\n--- corvaned:\n" + ufstest::readFile(mdcLog) + "\n--- client:\n" + diag();
    }
};

// Two files, each a quarter of the free space, grow one after the other while the first stays
// open, or both at once, in records the client's cache gathers: the room each is given ahead
// alone is more than the volume holds, yet both are written whole and read back right.
TEST_F(SpaceE2E, TwoGrowingFilesThatFitTogetherAreBothWritten)
{
    fuse();
    if (HasFatalFailure())
        return;
    constexpr int rec = 65536;
    struct Case {
        const char *name;
        bool atOnce;
    } cases[] = {{"after", false}, {"atonce", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const long long free = serverFree();
        ASSERT_GT(free, 24LL * kMiB);
        const int count = (int)(free / 4 / rec);
        const std::string a = std::string(c.name) + "1", b = std::string(c.name) + "2";
        int rcA = -1, rcB = -1;
        if (c.atOnce) {
            std::thread t([&] { rcA = write(a, rec, count, 1); });
            rcB = write(b, rec, count, 2);
            t.join();
        } else {
            // Another program holds the first file open, so its writer's close is not its last:
            // what the file was given ahead stays with it while the second grows.
            ASSERT_EQ(sh(cli, "rm -f /var/tmp/go && mkfifo /var/tmp/go && : >/mnt/data/" + a), 0);
            ASSERT_GT(cli->spawn({"/bin/sh", "-c", "exec 3</mnt/data/" + a + "; read x </var/tmp/go"}), 0);
            rcA = write(a, rec, count, 1);
            rcB = write(b, rec, count, 2);
            sh(cli, "echo go >/var/tmp/go");
        }
        EXPECT_EQ(rcA, 0) << writerLog(cli, a) << logs();
        EXPECT_EQ(rcB, 0) << writerLog(cli, b) << logs();
        EXPECT_TRUE(serverSize(a, (int64_t)count * rec)) << logs();
        EXPECT_TRUE(serverSize(b, (int64_t)count * rec)) << logs();
        EXPECT_EQ(check(a, rec, 1), "");
        EXPECT_EQ(check(b, rec, 2), "");
        ASSERT_EQ(sh(cli, "rm -f /mnt/data/" + a + " /mnt/data/" + b), 0);
        if (HasFailure())
            return;
    }
}

// A file written past the free space straight to the disk (direct I/O, so that no cache holds
// bytes it has not written yet): the write that finds no room fails with ENOSPC, and the file
// keeps every block acknowledged before it. The room is the file's own to the end: what it was
// not given ahead is no loss to it.
TEST_F(SpaceE2E, AFullVolumeFailsTheWriteWithEnospcAndKeepsWhatWasAcknowledged)
{
    fuse();
    if (HasFatalFailure())
        return;
    const long long free = serverFree();
    ASSERT_GT(free, 24LL * kMiB);
    std::string out;
    ASSERT_EQ(sh(cli, "head -c " + std::to_string(free + 8LL * kMiB) + " /dev/urandom >/var/tmp/src", &out), 0) << out;
    EXPECT_NE(sh(cli, "dd if=/var/tmp/src of=/mnt/data/full bs=1M oflag=direct 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << out << logs();
    long long blocks = -1;
    size_t at = out.find("+0 records out");
    if (at != std::string::npos) {
        size_t from = out.rfind('\n', at);
        blocks = atoll(out.c_str() + (from == std::string::npos ? 0 : from + 1));
    }
    // All but the last few MiB of the free space were the file's to have (the file system's own
    // blocks for the file's extents take some).
    EXPECT_GE(blocks * kMiB, free - 4LL * kMiB) << out;
    ASSERT_TRUE(serverSize("full", blocks * kMiB)) << out << logs();
    std::string src = ufstest::readFile(cli->path("/var/tmp/src"));
    src.resize(static_cast<size_t>(blocks * kMiB));
    EXPECT_TRUE(ufstest::readFile(srv->path("/export/data/full")) == src) << "the server's file differs";
    EXPECT_EQ(sh(cli, "cmp -n " + std::to_string(blocks * kMiB) + " /var/tmp/src /mnt/data/full 2>&1", &out), 0)
        << out;
}

}  // namespace
