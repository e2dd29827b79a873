// A fused file cut and written again (needs root): the whole system of tests/e2e/system.h. A cut
// reaches the server's file through NFS and frees its blocks there; what a client writes after it
// must land in blocks the file owns again, and the server's file must end with the client's size
// and bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/e2e/system.h"

namespace {

using e2e::FusedSystem;

constexpr int64_t MiB = 1 << 20;

// Writes n bytes of c at off, 1 MiB at a time.
bool fill(int fd, int64_t off, int64_t n, char c)
{
    static char buf[1 << 20];
    memset(buf, c, sizeof buf);
    for (int64_t done = 0; done < n;) {
        size_t k = (size_t)std::min<int64_t>(n - done, sizeof buf);
        if (pwrite(fd, buf, k, off + done) != (ssize_t)k)
            return false;
        done += (int64_t)k;
    }
    return true;
}

class FusedCut : public FusedSystem {};

TEST_F(FusedCut, WritesAfterACutLandInTheFileOnTheServer)
{
    fuse();
    if (HasFatalFailure())
        return;
    struct Case {
        const char *name;
        int (*program)();   // runs in the client host, on /mnt/data/cut (4 MiB of 'A')
        std::string want;
    } cases[] = {
        {"ftruncate to 0, then the same bytes again", [] {
             int fd = open("/mnt/data/cut", O_RDWR);
             int bad = fd < 0 || ftruncate(fd, 0) != 0 || !fill(fd, 0, 4 * MiB, 'Q');
             return (close(fd) != 0) | bad;
         }, std::string(4 * MiB, 'Q')},
        {"an open with O_TRUNC, then the same bytes again", [] {
             int fd = open("/mnt/data/cut", O_WRONLY | O_TRUNC);
             int bad = fd < 0 || !fill(fd, 0, 4 * MiB, 'Q');
             return (close(fd) != 0) | bad;
         }, std::string(4 * MiB, 'Q')},
        {"ftruncate into the file, then a write past its old end", [] {
             int fd = open("/mnt/data/cut", O_RDWR);
             int bad = fd < 0 || ftruncate(fd, MiB) != 0 || !fill(fd, 3 * MiB, 2 * MiB, 'Q');
             return (close(fd) != 0) | bad;
         }, std::string(MiB, 'A') + std::string(2 * MiB, '\0') + std::string(2 * MiB, 'Q')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(cli->runFn([] {
            int fd = open("/mnt/data/cut", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int bad = fd < 0 || !fill(fd, 0, 4 * MiB, 'A');
            return (close(fd) != 0) | bad;
        }), 0);
        ASSERT_TRUE(serverSize("cut", 4 * MiB)) << diag();
        ASSERT_EQ(cli->runFn(c.program), 0) << diag();
        EXPECT_TRUE(serverSize("cut", (int64_t)c.want.size())) << diag();
        std::string got = ufstest::readFile(srv->path("/export/data/cut"));
        ASSERT_EQ(got.size(), c.want.size());
        size_t bad = std::mismatch(got.begin(), got.end(), c.want.begin()).first - got.begin();
        EXPECT_EQ(bad, got.size()) << "the server's file differs from offset " << bad;
    }
    // The writes took the fused path: the driver counted them (fused writes come first).
    std::string stats = tool("stats");
    size_t bar = stats.find('|');
    ASSERT_NE(bar, std::string::npos) << stats;
    size_t line = stats.rfind('\n', bar);
    EXPECT_GE(atoll(stats.c_str() + (line == std::string::npos ? 0 : line + 1)), 18 * MiB) << stats;
}

}  // namespace
