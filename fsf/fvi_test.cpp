// The fused-volume list, driven in the order of the fuse sequence: a fuse arms the mount's entry,
// the daemon's disk-handle block fills it, the namesake mount a re-fuse replaces gives up its
// disks, an unfuse removes it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fsf/fsf.h"
#include "runtime/core/cormem.h"
#include "runtime/user/testlog.h"

namespace {

struct Block {
    std::vector<char> buf;
    explicit Block(const std::vector<std::string> &paths) : buf(paths.size() * FVI_PATH_BYTES + 1, 0)
    {
        for (size_t i = 0; i < paths.size(); ++i)
            memcpy(&buf[i * FVI_PATH_BYTES], paths[i].data(), std::min(paths[i].size(), size_t{FVI_PATH_BYTES}));
    }
    int n() const { return static_cast<int>(buf.size() / FVI_PATH_BYTES); }
    const char (*paths() const)[FVI_PATH_BYTES] { return reinterpret_cast<const char (*)[FVI_PATH_BYTES]>(buf.data()); }
};

std::string vol(const char *name, int *rc = nullptr)
{
    char reply[FSF_REPLY_BYTES + 16];
    memset(reply, 'x', sizeof reply);
    int r = fvi_getFusedVolInfo(name, reply);
    if (rc)
        *rc = r;
    return reply;
}

void fuse(const char *name, const std::vector<std::string> &paths)
{
    fvi_addFusedVolInfo(name, 0, nullptr);
    Block b(paths);
    fvi_addFusedVolInfo(nullptr, b.n(), b.paths());
}

class Fvi : public testing::Test {
protected:
    int before = 0;
    void SetUp() override
    {
        int other;
        cormem_stats(&before, &other);
        fvi_init();
    }
    void TearDown() override
    {
        fvi_destroy();
        int after = 0, other;
        cormem_stats(&after, &other);
        EXPECT_EQ(after, before);   // every entry and path freed
    }
};

TEST_F(Fvi, FusedMountShowsItsDisks)
{
    fuse("/mnt/a", {"/dev/rdsk/c1t0d0s2", "/dev/rdsk/c1t1d0s2", "/dev/rdsk/c1t2d0s2"});
    int rc = 1;
    EXPECT_EQ(vol("/mnt/a", &rc), "/mnt/a:3|/dev/rdsk/c1t0d0s2|/dev/rdsk/c1t1d0s2|/dev/rdsk/c1t2d0s2|\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(vol("/mnt/A", &rc), "VOL /mnt/A: Not a fused volume\n");
    EXPECT_EQ(rc, -1);
    fvi_removeFusedVolInfo("/mnt/a");   // unfuse
    EXPECT_EQ(vol("/mnt/a"), "VOL /mnt/a: Not a fused volume\n");
}

TEST_F(Fvi, WaitingFuseShowsMinus99)
{
    fvi_addFusedVolInfo("/mnt/w", 0, nullptr);
    EXPECT_EQ(vol("/mnt/w"), "/mnt/w:-99|\n");
    fvi_removeFusedVolInfo(nullptr);   // the hand-over of the disks failed
    EXPECT_EQ(vol("/mnt/w"), "VOL /mnt/w: Not a fused volume\n");
}

TEST_F(Fvi, DisksWithoutAWaitingFuseChangeNothing)
{
    TestLog log(LOG_LEVEL_DEBUG2);
    fuse("/mnt/a", {"/dev/d1"});
    Block b({"/dev/other"});
    fvi_addFusedVolInfo(nullptr, b.n(), b.paths());
    EXPECT_EQ(log.count("fvi_addData failed\n"), 1u);
    EXPECT_EQ(vol("/mnt/a"), "/mnt/a:1|/dev/d1|\n");
}

// The second fuse's disks arrive before the old namesake mount gives its disks up.
TEST_F(Fvi, RefuseKeepsTheNewDisks)
{
    fuse("/mnt/a", {"/dev/old1", "/dev/old2"});
    fvi_addFusedVolInfo("/mnt/a", 0, nullptr);
    EXPECT_EQ(vol("/mnt/a"), "/mnt/a:2|/dev/old1|/dev/old2|\n");   // still the mount in force
    Block b({"/dev/new1"});
    fvi_addFusedVolInfo(nullptr, b.n(), b.paths());
    fvi_removeFusedVolInfo("/mnt/a");   // the replaced mount releases its raw disks
    EXPECT_EQ(vol("/mnt/a"), "/mnt/a:1|/dev/new1|\n");
    fvi_removeFusedVolInfo("/mnt/a");   // unfuse
    EXPECT_EQ(vol("/mnt/a"), "VOL /mnt/a: Not a fused volume\n");
}

TEST_F(Fvi, FailedRefuseLeavesTheOldDisks)
{
    fuse("/mnt/a", {"/dev/old1"});
    fuse("/mnt/a", {"/dev/new1"});
    fvi_cancelFusedVolInfo("/mnt/a");   // e.g. the old mount still has open files
    EXPECT_EQ(vol("/mnt/a"), "/mnt/a:1|/dev/old1|\n");
    // The fuse before the disks arrived, failed the same way.
    fvi_addFusedVolInfo("/mnt/a", 0, nullptr);
    fvi_removeFusedVolInfo(nullptr);
    EXPECT_EQ(vol("/mnt/a"), "/mnt/a:1|/dev/old1|\n");
}

TEST_F(Fvi, FailedFirstFuseLeavesNoEntry)
{
    fuse("/mnt/b", {"/dev/b1"});
    fvi_cancelFusedVolInfo("/mnt/b");
    EXPECT_EQ(vol("/mnt/b"), "VOL /mnt/b: Not a fused volume\n");
    // A replacement that fails after the old mount went leaves nothing behind either.
    fuse("/mnt/c", {"/dev/c1"});
    fuse("/mnt/c", {"/dev/c2"});
    fvi_removeFusedVolInfo("/mnt/c");
    fvi_cancelFusedVolInfo("/mnt/c");
    EXPECT_EQ(vol("/mnt/c"), "VOL /mnt/c: Not a fused volume\n");
}

TEST_F(Fvi, TwoMountsPairTheDisksWithTheFuseArmedLast)
{
    fuse("/mnt/a", {"/dev/a"});
    fuse("/mnt/b", {"/dev/b"});
    EXPECT_EQ(vol("/mnt/a"), "/mnt/a:1|/dev/a|\n");
    EXPECT_EQ(vol("/mnt/b"), "/mnt/b:1|/dev/b|\n");
    fvi_removeFusedVolInfo("/mnt/a");
    EXPECT_EQ(vol("/mnt/b"), "/mnt/b:1|/dev/b|\n");
}

TEST_F(Fvi, LongRepliesAreCut)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i)
        paths.push_back("/dev/" + std::string(250, 'a' + i % 26));
    fuse("/mnt/long", paths);
    std::string r = vol("/mnt/long");
    EXPECT_EQ(r.size(), FSF_REPLY_BYTES - 1u);
    EXPECT_EQ(r.compare(0, 13, "/mnt/long:40|"), 0);

    TestLog log(LOG_LEVEL_PRINT);
    fvi_dump();
    std::string t = log.text();
    EXPECT_NE(t.find("**** fvi_dump start ****\n"), std::string::npos);
    EXPECT_NE(t.find("**** fvi_dump complete ****\n"), std::string::npos);
    EXPECT_NE(t.find("mount /mnt/long: /dev/" + std::string(250, 'a') + ",/dev/b"), std::string::npos);
}

TEST_F(Fvi, PathsAreReadWithinTheirFieldWidth)
{
    Block b({std::string(FVI_PATH_BYTES, 'z')});   // no terminator inside its 256 bytes
    fvi_addFusedVolInfo("/mnt/z", 0, nullptr);
    fvi_addFusedVolInfo(nullptr, b.n(), b.paths());
    EXPECT_EQ(vol("/mnt/z"), "/mnt/z:1|" + std::string(FVI_PATH_BYTES, 'z') + "|\n");
}

} // namespace
