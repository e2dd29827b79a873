// The client driver end to end (needs root): programs in a client host write and read files of an
// NFS mount fused by corvanefsmod; the bytes of fused files go straight to the shared disk, those
// of excluded files over NFS.
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "tests/e2e/system.h"

namespace {

using e2e::FusedSystem;

struct Stats {
    long long fusedWrite = -1, fusedRead = -1, cacheWrite = -1, cacheRead = -1, unfusedWrite = -1, unfusedRead = -1;
};

class FusedE2E : public FusedSystem {
protected:
    Stats stats()
    {
        std::string out = tool("stats");
        Stats s;
        size_t bar = out.find('|');
        size_t start = out.rfind('\n', bar);
        start = start == std::string::npos ? 0 : start + 1;
        sscanf(out.c_str() + start, "%lld|%lld|%lld|%lld|%lld|%lld", &s.fusedWrite, &s.fusedRead, &s.cacheWrite,
               &s.cacheRead, &s.unfusedWrite, &s.unfusedRead);
        return s;
    }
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
