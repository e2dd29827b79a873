// The mount and umount stand-ins on a real slice: the table they keep, its vfstab form, and the
// mounts they refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "solhost/ufs/mnttab.h"
#include "solhost/ufs/testsupport/loopdisk.h"

namespace {

using ufstest::run;

TEST(MountStandIn, MountsRecordsAndUnmounts)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (loop devices, mount)";
    ufstest::LoopDisk d;
    ASSERT_TRUE(d.setUp("mount")) << d.error;
    std::vector<std::string> env = {"SOLHOST_ROOT=" + d.root};

    std::vector<MNT_Entry> tab;
    ASSERT_EQ(mnt_read(mnt_tabPath(d.root), tab), 0);
    ASSERT_EQ(tab.size(), 1u);
    EXPECT_EQ(tab[0].special, d.slice);
    EXPECT_EQ(tab[0].mountp, d.mountp);
    EXPECT_EQ(tab[0].fstype, "ufs");
    EXPECT_EQ(tab[0].options.compare(0, 3, "rw,"), 0) << tab[0].options;
    EXPECT_NE(tab[0].options.find(",dev="), std::string::npos);
    // The mount is the real one: the slice's file system is at the mount point.
    struct stat ms, ss;
    ASSERT_EQ(stat(d.mountp.c_str(), &ms), 0);
    ASSERT_EQ(stat(d.slice.c_str(), &ss), 0);
    EXPECT_EQ(ms.st_dev, ss.st_rdev);

    std::string out;
    ASSERT_EQ(run({ufstest::mountProgram(), "-p"}, &out, env), 0);
    EXPECT_EQ(out, d.slice + " - " + d.mountp + " ufs - no rw,intr,largefiles,logging,xattr,onerror=panic\n");

    struct Refused {
        std::vector<std::string> argv;
        int status;
    } refused[] = {
        {{ufstest::mountProgram(), "-F", "ufs", d.slice, d.dir}, 32},              // already mounted
        {{ufstest::mountProgram(), "-F", "ufs", d.image, d.root}, 32},            // no block device
        {{ufstest::mountProgram(), "-F", "ufs", d.whole, d.dir + "/none"}, 32},   // no mount point
        {{ufstest::mountProgram(), "-F", "ufs", "-o", "bogus", d.whole, d.root}, 32},
        {{ufstest::mountProgram(), "-F", "nfs", "srv:/x", d.root}, 32},
        {{ufstest::mountProgram(), "-F", "ufs", d.whole}, 1},
        {{ufstest::umountProgram(), d.root}, 1},                                  // not in the table
    };
    for (const Refused &r : refused)
        EXPECT_EQ(run(r.argv, nullptr, env), r.status) << r.argv[r.argv.size() - 1];
    ASSERT_EQ(mnt_read(mnt_tabPath(d.root), tab), 0);
    EXPECT_EQ(tab.size(), 1u);

    // Busy while a file is open on it; then unmounted by its special and out of the table.
    {
        std::ofstream held(d.mountp + "/held");
        EXPECT_EQ(run({ufstest::umountProgram(), d.mountp}, nullptr, env), 32);
    }
    ASSERT_EQ(run({ufstest::umountProgram(), d.slice}, nullptr, env), 0);
    d.mountp.clear();
    ASSERT_EQ(stat(d.dir.c_str(), &ms), 0);
    struct stat ds;
    ASSERT_EQ(stat((d.dir + "/mnt").c_str(), &ds), 0);
    EXPECT_EQ(ds.st_dev, ms.st_dev);
    ASSERT_EQ(mnt_read(mnt_tabPath(d.root), tab), 0);
    EXPECT_TRUE(tab.empty());
}

}  // namespace
