// The mount table: its line form, changes under the lock, and the base type the platform's
// statvfs reports from it.
#include "solhost/ufs/mnttab.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "solhost/ufs/fsstat.h"

namespace {

struct ScratchRoot {
    std::string dir;
    ScratchRoot()
    {
        dir = "/tmp/mnttab-test-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(dir + "/etc");
    }
    ~ScratchRoot() { std::filesystem::remove_all(dir); }
    std::string tab() const { return mnt_tabPath(dir); }
};

TEST(Mnttab, LineForm)
{
    struct Case {
        const char *line;
        bool ok;
        const char *mountp;
        const char *time;
    } cases[] = {
        {"/dev/dsk/c1t0d0s6\t/export/data\tufs\trw,intr,dev=70002\t1766300000\n", true, "/export/data", "1766300000"},
        {"/dev/dsk/c1t0d0s6\t/export/data\tufs\trw\t1766300000", true, "/export/data", "1766300000"},
        {"/dev/dsk/c1t0d0s6\t/export/data\tufs\trw\t1766300000\textra", true, "/export/data", "1766300000"},
        {"/dev/dsk/c1t0d0s6 /export/data ufs rw 1766300000", false, "", ""},
        {"/dev/dsk/c1t0d0s6\t/export/data\tufs\trw", false, "", ""},
        {"/dev/dsk/c1t0d0s6\t\tufs\trw\t1", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case &c : cases) {
        MNT_Entry e;
        ASSERT_EQ(mnt_parse(c.line, e), c.ok) << c.line;
        if (!c.ok)
            continue;
        EXPECT_EQ(e.mountp, c.mountp);
        EXPECT_EQ(e.fstype, "ufs");
        EXPECT_EQ(e.time, c.time);
        std::string again;
        ASSERT_TRUE(mnt_format(e, again));
        MNT_Entry back;
        ASSERT_TRUE(mnt_parse(again, back));
        EXPECT_EQ(back.special, e.special);
        EXPECT_EQ(back.options, e.options);
    }
    std::string line;
    EXPECT_FALSE(mnt_format(MNT_Entry{"/dev/x", "/a\tb", "ufs", "rw", "1"}, line));
    EXPECT_FALSE(mnt_format(MNT_Entry{"/dev/x", "/a\nb", "ufs", "rw", "1"}, line));
    EXPECT_FALSE(mnt_format(MNT_Entry{"/dev/x", "/a", "", "rw", "1"}, line));
}

TEST(Mnttab, AddAndRemoveKeepTheOtherLines)
{
    ScratchRoot r;
    {
        // A table written by someone else, with a comment and no newline at the end.
        std::ofstream(r.tab()) << "# kept\n/dev/a\t/x\tufs\trw\t1\n/dev/b\t/y\tnfs\trw\t2";
    }
    ASSERT_EQ(mnt_add(r.tab(), MNT_Entry{"/dev/c", "/z", "ufs", "rw", "3"}), 0);
    ASSERT_EQ(mnt_add(r.tab(), MNT_Entry{"/dev/a", "/w", "ufs", "ro", "4"}), 0);
    std::vector<MNT_Entry> tab;
    ASSERT_EQ(mnt_read(r.tab(), tab), 0);
    ASSERT_EQ(tab.size(), 4u);
    EXPECT_EQ(tab[1].fstype, "nfs");
    EXPECT_EQ(tab[2].mountp, "/z");

    MNT_Entry gone;
    // By special: the last entry of /dev/a goes; by mount point before special.
    ASSERT_EQ(mnt_remove(r.tab(), "/dev/a", &gone), 0);
    EXPECT_EQ(gone.mountp, "/w");
    ASSERT_EQ(mnt_remove(r.tab(), "/y", &gone), 0);
    EXPECT_EQ(gone.special, "/dev/b");
    EXPECT_EQ(mnt_remove(r.tab(), "/nowhere", nullptr), ENOENT);
    ASSERT_EQ(mnt_read(r.tab(), tab), 0);
    ASSERT_EQ(tab.size(), 2u);
    EXPECT_EQ(tab[0].mountp, "/x");
    EXPECT_EQ(tab[1].mountp, "/z");
    std::ifstream in(r.tab());
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "# kept");
    EXPECT_EQ(mnt_read(r.dir + "/none", tab), ENOENT);
}

TEST(Mnttab, BaseTypeComesFromTheMountHoldingThePath)
{
    ScratchRoot r;
    std::string file = r.dir + "/f";
    std::ofstream(file) << "x";
    char type[SOLHOST_FSTYPSZ];
    // Not in the table: the Linux type.
    ASSERT_EQ(solhost_fs_basetype(r.dir, file.c_str(), type, sizeof type), 0);
    EXPECT_STRNE(type, "ufs");
    // The scratch directory lies on the same file system as the file: a ufs entry for it, then
    // a later entry on the same device, which covers it.
    ASSERT_EQ(mnt_add(r.tab(), MNT_Entry{"/dev/dsk/c1t0d0s6", r.dir, "ufs", "rw", "1"}), 0);
    ASSERT_EQ(solhost_fs_basetype(r.dir, file.c_str(), type, sizeof type), 0);
    EXPECT_STREQ(type, "ufs");
    struct solhost_statvfs sv;
    ASSERT_EQ(solhost_statvfs_at(r.dir, file.c_str(), &sv), 0);
    EXPECT_STREQ(sv.f_basetype, "ufs");
    EXPECT_GT(sv.f_blocks, 0u);
    ASSERT_EQ(mnt_add(r.tab(), MNT_Entry{"srv:/e", r.dir + "/etc", "nfs", "rw", "2"}), 0);
    ASSERT_EQ(solhost_fs_basetype(r.dir, file.c_str(), type, 3), 0);
    EXPECT_STREQ(type, "nf");
    EXPECT_EQ(solhost_fs_basetype(r.dir, (r.dir + "/missing").c_str(), type, sizeof type), -1);
}

}  // namespace
