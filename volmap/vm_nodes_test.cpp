// Volume and file nodes: cookies, the mount-table search and the rules on client paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "volmap/testsupport/vm_testsys.h"
#include "corvane/fslib.h"
#include "volmap/vm_backend.h"


namespace {

// Drives the cookie calls against a scratch root in which the mount table is a text file each test
// writes and the base type is a string it sets. The basic fixture empties the global node lists
// before and after a test, so volume numbers start again at 1. The derived fixture also registers
// a share as a volume and ties it to a real block device, which file lookups need. Tests then
// check return codes and walk the circular lists from volHead and fileHead to see which nodes the
// calls left behind.
std::string g_type = "ufs";
// Ignores the path, so assigning g_type changes the type of the whole machine at once; the fixture
// puts "ufs" back before each test.
int fakeBaseType(const char*, char* out, size_t room)
{
    snprintf(out, room, "%s", g_type.c_str());
    return 0;
}

struct VolmapNodesTest : ::testing::Test {
    std::string root;
    void SetUp() override
    {
        // The name stays lower case: a case below relies on it.
        root = vm_testMakeDir("/tmp/volmap-nodes-");
        ASSERT_FALSE(root.empty()) << "/tmp/volmap-nodes-...: " << strerror(errno);
        mkdir((root + "/etc").c_str(), 0755);
        // Only the pointer is kept, so root must not be reassigned until TearDown has set g_vmRoot
        // back to "".
        g_vmRoot = root.c_str();
        g_vmBaseType = fakeBaseType;
        g_type = "ufs";
        vm_testClearNodes();
        FS_Init();
    }
    void TearDown() override
    {
        vm_testClearNodes();
        std::string cmd = "rm -rf " + root;
        ASSERT_EQ(system(cmd.c_str()), 0);
        g_vmRoot = "";
    }
    // The temporary stream truncates the file and closes it at the end of the statement, so each
    // call replaces the whole table and the text is on disk before the next lookup. Fields are
    // separated by tabs: device, mount point, type, options, time.
    void mnttab(const std::string& text) { std::ofstream(root + "/etc/mnttab") << text; }
};

TEST_F(VolmapNodesTest, VolumeCookiesCountVolumesAndRepeatForTheSameName)
{
    mnttab("/dev/dsk/c1t0d0s6\t/export\tufs\trw\t0\n");
    const char* names[] = {"/export/a", "/export/b", "/export/c", "/export/a"};
    // The fourth name repeats the first and gets 1 again, so four calls leave three nodes.
    const int expect[] = {1, 2, 3, 1};
    for (int i = 0; i < 4; i++) {
        auto mp = vm_testUni(names[i]);
        uint8_t cookie[32];
        // The filler proves that the call writes the full 32 bytes: one it left alone would still
        // read 0xEE where zero is expected.
        memset(cookie, 0xEE, sizeof cookie);
        ASSERT_EQ(FS_GetVolCookie(mp.data(), cookie), 0) << names[i];
        EXPECT_EQ(cookie[0], expect[i]) << names[i];
        for (int k = 1; k < 32; k++)
            ASSERT_EQ(cookie[k], 0);
    }
    int nodes = 0;
    for (VOLNODE* v = volHead.next; v != &volHead; v = v->next)
        nodes++;
    EXPECT_EQ(nodes, 3);
}

TEST_F(VolmapNodesTest, TrailingSlashIsDroppedInTheCallersName)
{
    mnttab("/dev/dsk/c1t0d0s6\t/export/data\tufs\trw\t0\n");
    auto mp = vm_testUni("/export/data/");
    uint8_t c1[32], c2[32];
    ASSERT_EQ(FS_GetVolCookie(mp.data(), c1), 0);
    // The slash is cut in the buffer that was passed in, so callers must hand over writable memory
    // and see the shortened name afterwards.
    EXPECT_EQ(vm_testText(mp.data()), "/export/data");
    auto plain = vm_testUni("/export/data");
    ASSERT_EQ(FS_GetVolCookie(plain.data(), c2), 0);
    EXPECT_EQ(memcmp(c1, c2, 32), 0);
}

TEST_F(VolmapNodesTest, MountTableSearch)
{
    struct Case {
        const char* table;
        const char* path;
        int status;
    } cases[] = {
        {"/dev/dsk/c1t0d0s6\t/export\tufs\trw\t0\n", "/export/data", 0},        // ancestor matches
        {"/dev/dsk/c1t0d0s6\t/export/data\tufs\trw\t0\n", "/export/data", 0},   // itself
        {"/dev/dsk/c1t0d0s0\t/\tufs\trw\t0\n", "/export", -1},                 // root never tried
        {"srv:/x\t/export/data\tnfs\trw\t0\n", "/export/data", -2},            // mount point, not ufs
        {"", "/export/data", -1},
        {"/dev/dsk/c1t0d0s6\t/exp\tufs\trw\t0\n", "/export/data", -1},          // prefixes are whole names
    };
    for (const auto& c : cases) {
        mnttab(c.table);
        char path[1024];
        snprintf(path, sizeof path, "%s", c.path);
        // 0 is a usable ufs entry, -1 no entry for the path or an ancestor below the root, and -2
        // an entry at the path that is not ufs.
        EXPECT_EQ(mdcfslib_checkmnttab(path), c.status) << c.table << " " << c.path;
    }
}

TEST_F(VolmapNodesTest, VolumeCookieResults)
{
    mnttab("/dev/dsk/c1t0d0s0\t/\tufs\trw\t0\n");
    uint8_t cookie[32];
    auto onRoot = vm_testUni("/export");
    EXPECT_EQ(FS_GetVolCookie(onRoot.data(), cookie), 3);
    // The table still offers no match, yet the result changes from 3 to 2: a wrong base type takes
    // precedence over a missing mount entry.
    g_type = "nfs";
    auto nfs = vm_testUni("/export");
    EXPECT_EQ(FS_GetVolCookie(nfs.data(), cookie), 2);
    EXPECT_TRUE(vm_testLogged("XQR1201W isUfs failed. /export is not a UFS volume."));
}

TEST_F(VolmapNodesTest, NoVolumeCookieIsHandedOutTwice)
{
    mnttab("/dev/dsk/c1t0d0s6\t/export\tufs\trw\t0\n");
    uint8_t cookie[32];
    // The number sits in the first cookie byte, so 255 is the last one that fits; a 256th would
    // wrap to 0. That volume is refused with 408, while names already registered keep resolving to
    // their old number.
    for (int i = 1; i <= 255; i++) {
        auto mp = vm_testUni("/export/v" + std::to_string(i));
        ASSERT_EQ(FS_GetVolCookie(mp.data(), cookie), 0);
        ASSERT_EQ(cookie[0], i);
    }
    auto more = vm_testUni("/export/v256");
    EXPECT_EQ(FS_GetVolCookie(more.data(), cookie), 408);
    auto again = vm_testUni("/export/v7");
    ASSERT_EQ(FS_GetVolCookie(again.data(), cookie), 0);
    EXPECT_EQ(cookie[0], 7);
}

// A device node of the file system that holds dir, as the volume description records it.
std::string deviceOf(const std::string& dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return "";
    for (const char* cand : {"/dev/vda", "/dev/vda1", "/dev/sda", "/dev/sda1", "/dev/nvme0n1p1", "/dev/root"}) {
        struct stat ds;
        // A block device's own number is in st_rdev, and a file on it carries the same number in
        // st_dev, so equality finds the disk under dir. Where no candidate matches, as on tmpfs,
        // the empty result makes the fixture skip.
        if (stat(cand, &ds) == 0 && S_ISBLK(ds.st_mode) && ds.st_rdev == st.st_dev)
            return cand;
    }
    return "";
}

// Registers share as the only volume, so its cookie number is 1 and volHead.next is its node.
struct VolmapFileCookieTest : VolmapNodesTest {
    std::string share, dev;
    void SetUp() override
    {
        VolmapNodesTest::SetUp();
        share = root + "/share";
        mkdir(share.c_str(), 0755);
        dev = deviceOf(share);
        if (dev.empty())
            GTEST_SKIP() << "no device node for the test file system";
        mnttab("/dev/dsk/c1t0d0s6\t" + share + "\tufs\trw\t0\n");
        auto mp = vm_testUni(share);
        uint8_t cookie[32];
        ASSERT_EQ(FS_GetVolCookie(mp.data(), cookie), 0);
        // The mount table names an invented device. The real one is written into the node so that
        // files under share can be matched to this volume.
        snprintf(volHead.next->volDevPath, sizeof volHead.next->volDevPath, "%s", dev.c_str());
    }
    int cookies(const std::string& path, uint8_t* vc, uint8_t* fc)
    {
        auto p = vm_testUni(path);
        return FS_GetCookies(p.data(), vc, fc);
    }
};

TEST_F(VolmapFileCookieTest, SamePathSameCookiesOneNodeAndANewCookieAfterRelease)
{
    std::ofstream(share + "/f") << "x";
    uint8_t v1[32], f1[32], v2[32], f2[32];
    ASSERT_EQ(cookies(share + "/f", v1, f1), 0);
    ASSERT_EQ(cookies(share + "/f", v2, f2), 0);
    EXPECT_EQ(memcmp(f1, f2, 32), 0);
    EXPECT_EQ(memcmp(v1, v2, 32), 0);
    EXPECT_EQ(v1[0], 1);
    // The list is circular, so this holds with at most one node linked: the repeated lookup added
    // none.
    EXPECT_EQ(fileHead.next->next, &fileHead);
    ASSERT_EQ(FS_UnlockMap(v1, f1), 0);
    // The first release removed the node, so the same cookies no longer name anything.
    EXPECT_EQ(FS_UnlockMap(v1, f1), 408);
    ASSERT_EQ(cookies(share + "/f", v2, f2), 0);
    EXPECT_EQ(fileHead.next->next, &fileHead);
}

TEST_F(VolmapFileCookieTest, AFileReplacedUnderItsPathGetsANodeOfItsOwn)
{
    std::ofstream(share + "/r") << "old";
    uint8_t v1[32], f1[32], v2[32], f2[32];
    ASSERT_EQ(cookies(share + "/r", v1, f1), 0);
    // Both files exist at the same time, which guarantees different inode numbers; deleting and
    // recreating the file could reuse the old one and hide the case.
    std::ofstream(share + "/r.new") << "new";
    ASSERT_EQ(rename((share + "/r.new").c_str(), (share + "/r").c_str()), 0);
    ASSERT_EQ(cookies(share + "/r", v2, f2), 0);
    EXPECT_NE(memcmp(f1, f2, 32), 0) << "the new file was given the old file's node";
    struct stat st;
    ASSERT_EQ(stat((share + "/r").c_str(), &st), 0);
    // The path is unchanged, so only the inode tells the files apart; the node at the head must
    // carry the new one.
    EXPECT_EQ(fileHead.next->ino, st.st_ino);
}

// Stops the clock, so cookies derived from the time alone would collide.
int frozenClock(long* s, long* us)
{
    *s = 1700000000;
    *us = 5;
    return 0;
}

TEST_F(VolmapFileCookieTest, FilesMadeInTheSameMicrosecondGetDistinctCookies)
{
    auto saved = g_vmTimeOfDay;
    g_vmTimeOfDay = frozenClock;
    std::ofstream(share + "/a") << "a";
    std::ofstream(share + "/b") << "b";
    uint8_t va[32], fa[32], vb[32], fb[32];
    ASSERT_EQ(cookies(share + "/a", va, fa), 0);
    ASSERT_EQ(cookies(share + "/b", vb, fb), 0);
    g_vmTimeOfDay = saved;
    // The first file gets plain seconds, a dot and unpadded microseconds; the second must differ
    // although the clock has not moved.
    EXPECT_STREQ(reinterpret_cast<char*>(fa), "1700000000.5");
    EXPECT_NE(memcmp(fa, fb, 32), 0);
    // Releasing one file must leave the other's node alone.
    ASSERT_EQ(FS_UnlockMap(vb, fb), 0);
    ASSERT_NE(fileHead.next, &fileHead);
    EXPECT_EQ(memcmp(fileHead.next->fileCookie, fa, 32), 0);
}

TEST_F(VolmapFileCookieTest, PathsOutsideTheVolumeOrNotRegularFilesAreRefused)
{
    std::ofstream(root + "/secret") << "s";
    std::ofstream(share + "/ok") << "o";
    mkdir((share + "/dir").c_str(), 0755);
    // Opening a FIFO for reading blocks until a writer appears, so a lookup that opened it plainly
    // would hang here.
    mkfifo((share + "/fifo").c_str(), 0600);
    symlink((root + "/secret").c_str(), (share + "/link").c_str());
    struct Case {
        std::string path;
        // 2 means the resolved file lies in no volume; 408 covers what cannot be served inside
        // one: wrong file type, missing, or a name too long.
        int rc;
    } cases[] = {
        {share + "/ok", 0},
        {share + "/../secret", 2},  // no volume holds what it resolves to
        {share + "/link", 2},
        {share + "/fifo", 408},
        {share + "/dir", 408},
        {share + "/missing", 408},
        {share + "/" + std::string(1100, 'n'), 408},
    };
    for (const auto& c : cases) {
        uint8_t v[32], f[32];
        EXPECT_EQ(cookies(c.path, v, f), c.rc) << c.path.substr(0, 80);
    }
}

TEST_F(VolmapFileCookieTest, LowerCaseRetryAndAnotherDevice)
{
    std::ofstream(share + "/lower") << "l";
    uint8_t v[32], f[32];
    ASSERT_EQ(cookies(share + "/LOWER", v, f), 0) << "share path must be lower case for this case";
    // The node records the spelling that exists on disk, not the one the client sent.
    EXPECT_EQ(std::string(fileHead.next->path), share + "/lower");
    // /dev/shm is another file system: no volume holds it.
    std::string other = "/dev/shm/volmap-" + std::to_string(getpid());
    std::ofstream(other) << "x";
    EXPECT_NE(cookies(other, v, f), 0);
    unlink(other.c_str());
}

// The lease purge thread releases files while request handlers look nodes up and make new ones.
TEST_F(VolmapFileCookieTest, ReleasesFromAnotherThreadDoNotRaceTheHandlers)
{
    for (int i = 0; i < 8; i++)
        std::ofstream(share + "/c" + std::to_string(i)) << "c";
    auto handler = [&](int seed) {
        for (int n = 0; n < 400; n++) {
            uint8_t v[32], f[32];
            // The seeds shift the threads by one file, so they meet on the same nodes: thread 0
            // uses and releases c3 at n = 3, thread 1 does so at n = 2.
            std::string p = share + "/c" + std::to_string((n + seed) % 8);
            if (cookies(p, v, f) == 0 && (n + seed) % 3 == 0)
                FS_UnlockMap(v, f);
        }
    };
    std::thread a(handler, 0), b(handler, 1), c(handler, 2);
    a.join();
    b.join();
    c.join();
    int nodes = 0;
    // The bound ends the walk if broken links never lead back to the head.
    for (FILENODE* f = fileHead.next; f != &fileHead && nodes < 100; f = f->next) {
        ASSERT_EQ(f->next->prev, f);
        nodes++;
    }
    // One node per file at most; fewer when the last call on a file released it.
    EXPECT_LE(nodes, 8);
}

TEST_F(VolmapNodesTest, GetCookiesBeforeAnyVolumeFails)
{
    std::ofstream(root + "/f") << "x";
    auto p = vm_testUni(root + "/f");
    uint8_t v[32], f[32];
    // An empty list is a head that points to itself.
    EXPECT_EQ(volHead.next, &volHead);
    EXPECT_EQ(fileHead.next, &fileHead);
    EXPECT_EQ(FS_GetCookies(p.data(), v, f), 408);
    EXPECT_TRUE(vm_testLogged("Volume list is empty"));
}

}  // namespace
