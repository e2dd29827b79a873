// Back-end loader: which directory entries are tried, in what order, which back-ends are
// accepted; the volume dispatch list.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "mdc/mdc.h"
#include "mdc/testsupport.h"

using namespace mdct;

namespace {

std::string lib(const char *variant) { return buildDir() + "/lib/lib" + variant + ".so"; }

class MdcLoader : public ::testing::Test {
protected:
    TempDir plugins, fsdir;
    TestFs fs{fsdir};
    void SetUp() override
    {
        fs.setEnv();
        snprintf(g_fsmdcsp_libdir, sizeof g_fsmdcsp_libdir, "%s", plugins.path.c_str());
        FSMDCSP_ResetLoader();
    }
    void TearDown() override { FSMDCSP_ResetLoader(); }
    std::vector<std::string> readdirOrder()
    {
        std::vector<std::string> v;
        DIR *d = opendir(plugins.path.c_str());
        while (dirent *e = readdir(d))
            v.push_back(e->d_name);
        closedir(d);
        return v;
    }
};

TEST_F(MdcLoader, CandidatesOrderAndAcceptance)
{
    std::map<std::string, const char *> files = {
        {"libvolmap.so", "mdctestfs"},      {"libx.so.1", "mdctestfs_minimal"}, {"old.a", "mdctestfs_initfail"},
        {"y.abc", "mdctestfs_v231"},        {"libcorcvt.so", "mdctestfs"},      {"notes.txt", "mdctestfs"},
    };
    for (auto &[name, variant] : files)
        copyFile(lib(variant), plugins.file(name));
    // Tried in the reverse of the directory order, one slot each, rejected ones left empty.
    std::vector<std::string> cands;
    for (auto &n : readdirOrder())
        if (n != "." && n != ".." && n != "libcorcvt.so" && n != "notes.txt")
            cands.insert(cands.begin(), n);
    ASSERT_EQ(cands.size(), 4u);
    FSMDCSP_InitNoPurge();
    EXPECT_EQ(libCount, 4);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(cands[i]);
        if (cands[i] == "libvolmap.so") {
            ASSERT_NE(libs[i], nullptr);
            EXPECT_EQ(libs[i]->FS_GetVersion(), 230);
            EXPECT_NE(libs[i]->FS_SetLog, nullptr);
            EXPECT_NE(libs[i]->FS_GetMaxLeases, nullptr);
        } else if (cands[i] == "libx.so.1") {
            ASSERT_NE(libs[i], nullptr);
            EXPECT_EQ(libs[i]->FS_GetVersion(), -230);
            EXPECT_EQ(libs[i]->FS_SetLog, nullptr);
            EXPECT_EQ(libs[i]->FS_GetMaxLeases, nullptr);
        } else {
            EXPECT_EQ(libs[i], nullptr);
        }
    }
    // A back-end above revision 230 is never initialised; the others are, once.
    EXPECT_EQ(fs.count("Init"), 3);
    auto all = [&] {
        std::ifstream f(fs.journal);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }();
    EXPECT_EQ(all.find("v231"), std::string::npos);
    EXPECT_NE(all.find("initfail Init"), std::string::npos);
    EXPECT_NE(all.find("testfs SetLog"), std::string::npos);
}

TEST_F(MdcLoader, BadCandidatesAreSkippedInOneCall)
{
    { std::ofstream(plugins.file("junk.so")) << "not a shared object\n"; }
    copyFile(lib("mdctestfs_nounlock"), plugins.file("nounlock.so"));
    copyFile(lib("mdctestfs"), plugins.file("good.so"));
    // Whatever the directory order, the first call gets past the bad ones to the good one.
    FSLibrary *l = FSMDCSP_LoadNextLibrary();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->FS_GetVersion(), 230);
    EXPECT_EQ(FSMDCSP_LoadNextLibrary(), nullptr);
    // Everything after the good one in the list was a bad candidate: nothing else loads.
    EXPECT_EQ(FSMDCSP_LoadNextLibrary(), nullptr);
}

TEST_F(MdcLoader, MissingDirectoryIsListedAgainLater)
{
    snprintf(g_fsmdcsp_libdir, sizeof g_fsmdcsp_libdir, "%s", plugins.file("later").c_str());
    EXPECT_EQ(FSMDCSP_LoadNextLibrary(), nullptr);
    ASSERT_EQ(mkdir(plugins.file("later").c_str(), 0700), 0);
    copyFile(lib("mdctestfs"), plugins.file("later/libfs.so"));
    EXPECT_NE(FSMDCSP_LoadNextLibrary(), nullptr);
}

TEST(MdcDispatch, SameCookieRepointedNotDuplicated)
{
    DISPATCH_Init();
    DISPATCH_Reset();
    FSLibrary a{}, b{};
    unsigned char c1[32] = {1}, c2[32] = {1}, c3[32] = {3};
    c2[31] = 0;   // equal to c1 byte for byte
    EXPECT_EQ(GetLibrary(c1), nullptr);
    AddVolumeDispatcherToList(c1, &a);
    AddVolumeDispatcherToList(c3, &a);
    AddVolumeDispatcherToList(c2, &b);
    EXPECT_EQ(GetLibrary(c1), &b);
    EXPECT_EQ(GetLibrary(c3), &a);
    unsigned char c4[32] = {1};
    c4[31] = 1;
    EXPECT_EQ(GetLibrary(c4), nullptr);
    DISPATCH_Reset();
}

}  // namespace
