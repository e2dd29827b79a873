// SP handlers against the test back-end, loaded as a plug-in from a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "corvane/fserrors.h"
#include "mdc/mdc.h"
#include "mdc/testsupport.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "runtime/core/osl.h"

using namespace mdct;

namespace {

// Shared by the whole suite, because the plug-in is loaded once. The single tests reset state
// through the knobs, the call log and LEASE_Reset.
TempDir *g_plugDir, *g_fsDir;
TestFs *g_fs;
LanServerInfo *g_srv;

int32_t g_now;
int32_t testClock() { return g_now; }

// Sends requests as raw bytes through LAN_ProcessMessage, so conversion, dispatch, handler and
// reply are tested together. The knobs steer what the back-end returns, and its log shows which
// calls reached it with which arguments.
class MdcHandlers : public ::testing::Test {
protected:
    // Two clients with different cookies, for the tests where a lease belongs to one of them.
    std::vector<unsigned char> cc1 = commCookie("127.0.0.1"), cc2 = commCookie("127.0.0.2");
    // Counts up with each request, so no two requests of a test carry the same message ID.
    int id = 1000;

    static void SetUpTestSuite()
    {
        g_plugDir = new TempDir;
        g_fsDir = new TempDir;
        g_fs = new TestFs(*g_fsDir);
        // The environment and the plug-in directory must be set before the loader runs, because
        // the back-end is loaded from there. Without automatic purging, leases expire only when a
        // test calls PurgeLeaseList.
        g_fs->setEnv();
        copyFile(buildDir() + "/lib/libmdctestfs.so", g_plugDir->file("libmdctestfs.so"));
        snprintf(g_fsmdcsp_libdir, sizeof g_fsmdcsp_libdir, "%s", g_plugDir->path.c_str());
        FSMDCSP_ResetLoader();
        FSMDCSP_InitNoPurge();
        g_MaxDuplicateMessages = 0;
        LAN_InitServer(&g_srv);
        MDC_RegisterHandlers(g_srv);
    }
    static void TearDownTestSuite()
    {
        // The back-end helper works in g_fsDir, so it goes before the directory does.
        delete g_fs;
        delete g_fsDir;
        delete g_plugDir;
    }
    void SetUp() override
    {
        // Stops a test at once when the plug-in was not loaded; the handlers would otherwise
        // answer FS_E_NOLIBRARY everywhere.
        ASSERT_EQ(libCount, 1);
        ASSERT_NE(libs[0], nullptr);
        g_fs->knobs("");
        g_fs->clear();
        // A standing clock: the handlers add their own running time to a lease, and the real
        // clock steps by whole seconds, so a request crossing a second would grant 1000 more.
        g_now = 1000000;
        g_leaseClock = testClock;
        LEASE_Reset();
        unsetenv("MAXDGRAM");
        // The frame size is cached, so unsetting the variable has no effect without this reset.
        MDC_ResetMaxDgram();
    }
    void TearDown() override
    {
        g_leaseClock = MDC_LeaseClock;
        LEASE_Reset();
    }
    Bytes send(const Bytes &req, const std::vector<unsigned char> &cc)
    {
        // The handlers convert a request in place, so they get a copy and the test's bytes stay as
        // built. The reply is copied by its own length field and then freed; no reply gives an
        // empty result.
        Bytes b = req;
        lanheader *r = LAN_ProcessMessage(b.data(), (int)b.size(), g_srv, cc.data());
        if (!r)
            return {};
        Bytes out(reinterpret_cast<unsigned char *>(r), reinterpret_cast<unsigned char *>(r) + r->length);
        cormem_free(r);
        return out;
    }
    // An open file: returns the reply of its GetInitialMap.
    Bytes open(const std::string &file, const std::vector<unsigned char> &cc, int flag = 0, int lease = 0)
    {
        return send(getInitialMap(id++, "/srv/testfs", file, -1, -1, lease, 0, flag), cc);
    }
    // The result sits at byte 48 in the replies of the different handlers, which is what lets
    // setResult serve them all.
    static int result(const Bytes &r) { return get<int32_t>(r, 48); }
    static uint32_t key(const Bytes &r) { return get<uint32_t>(r, 56); }
};

TEST_F(MdcHandlers, GetVolume)
{
    Bytes ok = send(getVolume(id++, "/srv/testfs"), cc1);
    ASSERT_EQ(result(ok), 0);
    unsigned char cookie[32];
    // The volume info starts at byte 88 of the reply. The cookie taken from it is what the later
    // rows send back.
    memcpy(cookie, ok.data() + 88 + offsetof(VolInfo, Cookie), 32);

    // Expected lengths: 192 bytes up to the disks plus 80 for each one; 274 for the small error
    // frame; 272 + 28 = 300 when the back-end fails but leaves a text of 13 units.
    struct Case {
        const char *path;
        bool sendCookie;
        const char *knobs;
        int status;
        size_t length;
    } cases[] = {
        {"/srv/testfs", false, "", 0, 192 + 80},
        {"\\srv\\testfs", false, "ndisks=3\n", 0, 192 + 240},
        {"/srv/testfs/sub", false, "", 0, 192 + 80},
        {"", true, "", 0, 192 + 80},
        {"", false, "", FS_E_NOLIBRARY, 274},
        {"/other", false, "", FS_E_NOLIBRARY, 274},
        // A path no back-end owns is not answered with the cookie the client also sent.
        {"/other", true, "", FS_E_NOLIBRARY, 274},
        {"/srv/testfs/../../etc", false, "", FS_E_NOSHARE, 274},
        {"noshare", false, "", FS_E_NOSHARE, 274},
        {"/srv/testfs", false, "volbycookie_result=-125\n", FS_E_OSLEVEL, 272 + 2 * (13 + 1)},
    };
    // Names a file that is not there, so no share can be read from it.
    setenv("CORVANE_SMBPATH", g_fsDir->file("missing.conf").c_str(), 1);
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        g_fs->knobs(c.knobs);
        // Each row is sent in both byte orders and must give the same answer.
        for (bool foreign : {false, true}) {
            Bytes req = getVolume(id++, c.path, c.sendCookie ? cookie : nullptr);
            Bytes r = send(foreign ? toForeign(req) : req, cc1);
            EXPECT_EQ(result(r), c.status);
            EXPECT_EQ(r.size(), c.length);
            // The reply is in this host's byte order even when the request was foreign, and its
            // function code is the request's 1 negated.
            EXPECT_EQ(get<int32_t>(r, 0), 1);
            EXPECT_EQ(get<int32_t>(r, 24), -1);
            if (c.status == 0) {
                // The back-end's version is only certain to be there on success. Without a library
                // the field keeps what the request held.
                EXPECT_EQ(get<int32_t>(r, 4), 230);
            }
        }
    }
    unsetenv("CORVANE_SMBPATH");
}

TEST_F(MdcHandlers, InitialMapLeaseAndClose)
{
    for (bool foreign : {false, true}) {
        SCOPED_TRACE(foreign);
        g_fs->clear();
        Bytes req = getInitialMap(id++, "/srv/testfs", "/d/f");
        Bytes r = send(foreign ? toForeign(req) : req, cc1);
        ASSERT_EQ(result(r), 0);
        EXPECT_EQ(get<int32_t>(r, 52), 3600000);
        EXPECT_EQ(memcmp(r.data() + 128, "TESTVOL", 7), 0);
        EXPECT_EQ(r[96], 'F');
        // 160 + map (64 + 2 compact extents) + the units up to the first 0 unit of the
        // entries (one: block 1000), + 1.
        EXPECT_EQ(r.size(), 160u + 96 + 4);
        EXPECT_EQ(get<int32_t>(r, 160 + offsetof(FSMapInfo, nExtents)), 2);
        auto l = g_fs->lines();
        ASSERT_GE(l.size(), 2u);
        EXPECT_EQ(l[0], "GetCookies /srv/testfs/d/f");
        EXPECT_EQ(l[1].substr(0, 13), "GetLockedMap ");
        // Start 0, length -1 and flag 0: the whole file, locked.
        EXPECT_NE(l[1].find(" 0 -1 0 "), std::string::npos) << l[1];
        EXPECT_EQ(LEASE_Count(), 1);
        // The close uses the key from the open. As this is the only lease on the file, the
        // back-end sees exactly one unlock.
        Bytes c = send(closeReq(id++, key(r)), cc1);
        EXPECT_EQ(c.size(), 88u);
        EXPECT_EQ(result(c), 0);
        EXPECT_EQ(g_fs->count("UnlockMap"), 1);
        EXPECT_EQ(LEASE_Count(), 0);
    }
}

// The client is told a lease length although the server keeps no entry. The clock stands still, so
// no running time is added to the 3600000.
TEST_F(MdcHandlers, InitialMapUnlockedKeepsNoLease)
{
    Bytes r = open("/d/f", cc1, FS_M_FLAG_UNLOCKED);
    EXPECT_EQ(result(r), 0);
    EXPECT_EQ(get<int32_t>(r, 52), 3600000);
    EXPECT_EQ(get<int32_t>(r, 160 + offsetof(FSMapInfo, nExtents)), 2);
    EXPECT_EQ(g_fs->count("UnlockMap"), 1);
    EXPECT_EQ(result(send(getExtendedMap(id++, key(r)), cc1)), FS_E_INVALID_KEY);
}

// The lease is entered before the map is read, so a failing map has to take it away again, and
// with it the lock if nobody else holds the file.
TEST_F(MdcHandlers, InitialMapFailureDropsLease)
{
    g_fs->knobs("map_result=101\n");
    Bytes r = open("/d/f", cc1);
    EXPECT_EQ(result(r), 101);
    EXPECT_EQ(LEASE_Count(), 0);
    EXPECT_EQ(g_fs->count("UnlockMap"), 1);
    // With a second client holding the file it stays locked.
    g_fs->knobs("");
    Bytes other = open("/d/f", cc2);
    ASSERT_EQ(result(other), 0);
    g_fs->knobs("map_result=101\n");
    g_fs->clear();
    EXPECT_EQ(result(open("/d/f", cc1)), 101);
    EXPECT_EQ(g_fs->count("UnlockMap"), 0);
    // The lease left is the one of the second client.
    EXPECT_EQ(LEASE_Count(), 1);
}

TEST_F(MdcHandlers, InitialMapWithAllocationReadsMapAgain)
{
    Bytes r = send(getInitialMap(id++, "/srv/testfs", "/d/f", -1, 1 << 20), cc1);
    EXPECT_EQ(result(r), 0);
    auto l = g_fs->lines();
    // The four calls are GetCookies, GetLockedMap, SetFileSizes and a second GetLockedMap. The
    // flag 2 in the last is the reread flag.
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[2].substr(0, 13), "SetFileSizes ");
    EXPECT_NE(l[2].find(" 0 -1 1048576 -1"), std::string::npos) << l[2];
    EXPECT_NE(l[3].find(" 0 -1 2 "), std::string::npos) << l[3];
    // 400 from the sizes counts as done here.
    g_fs->knobs("setsizes_result=400\n");
    // Only the file size is given here, so a 400 becomes success without a second map.
    EXPECT_EQ(result(send(getInitialMap(id++, "/srv/testfs", "/d/g", 5, -1), cc1)), 0);
    g_fs->knobs("setsizes_result=408\n");
    // Any other size error ends the request and reaches the client as it is.
    EXPECT_EQ(result(send(getInitialMap(id++, "/srv/testfs", "/d/h", 5, -1), cc1)), 408);
}

// Refused names must not reach the back-end at all, so the test checks its call log as well as the
// status. The rows cover both kinds of slash, a separator chosen by the client, and "..x", which
// is an ordinary name.
TEST_F(MdcHandlers, FileNamesStayInsideTheShare)
{
    struct Case {
        const char *file;
        FSUNI sep;
        int status;
        const char *path;   // what the back-end is asked for
    } cases[] = {
        {"/d/f", 0, 0, "/srv/testfs/d/f"},
        {"d/f", 0, 0, "/srv/testfs/d/f"},          // no escape to a sibling "/srv/testfsd"
        {"2/secret", 0, 0, "/srv/testfs/2/secret"},
        {"/d/../../../etc/passwd", 0, FS_E_NOFILENAME, nullptr},
        {"\\..\\x", 0, FS_E_NOFILENAME, nullptr},
        {"..", '/', FS_E_NOFILENAME, nullptr},
        {"\\d\\f", '\\', 0, "/srv/testfs/d/f"},
        {"d:..:x", ':', FS_E_NOFILENAME, nullptr},
        {"/d/..x/f", 0, 0, "/srv/testfs/d/..x/f"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        g_fs->clear();
        Bytes r = send(getInitialMap(id++, "/srv/testfs", c.file, -1, -1, 0, 0, 0, c.sep), cc1);
        EXPECT_EQ(result(r), c.status);
        auto l = g_fs->lines();
        if (c.path) {
            ASSERT_FALSE(l.empty());
            EXPECT_EQ(l[0], std::string("GetCookies ") + c.path);
        } else {
            EXPECT_TRUE(l.empty());
        }
    }
    // The share part is held to the same rule and has an error code of its own.
    EXPECT_EQ(result(send(getInitialMap(id++, "/srv/testfs/../x", "/f"), cc1)), FS_E_NOSHARE);
}

TEST_F(MdcHandlers, InitialMapShareFillingTheField)
{
    // The share's 0 unit is the field's last unit: there is no file name, nothing is looked up
    // and no lease is made.
    Bytes req = getInitialMap(id++, "/srv/testfs", "x");
    // The share "/srv/testfs" takes units 0 to 10. Filling 11 to 1022 overwrites its terminator
    // and the name, and the 0 then goes into unit 1023.
    for (int i = 11; i < 1023; i++)
        put<uint16_t>(req, 112 + 2 * i, 'a');
    put<uint16_t>(req, 112 + 2 * 1023, 0);
    Bytes r = send(req, cc1);
    // Which check refuses first depends on whether the long share resolves, so both codes are
    // accepted.
    EXPECT_TRUE(result(r) == FS_E_NOFILENAME || result(r) == FS_E_NOSHARE) << result(r);
    EXPECT_EQ(r.size(), 256u);
    EXPECT_EQ(g_fs->count("GetCookies"), 0);
    EXPECT_EQ(LEASE_Count(), 0);
}

TEST(MdcConcatFilenameToPath, Joins)
{
    auto u = [](const std::string &s) {
        std::vector<FSUNI> v(s.begin(), s.end());
        v.push_back(0);
        return v;
    };
    auto text = [](const FSUNI *p) {
        std::string s;
        while (*p)
            s += (char)*p++;
        return s;
    };
    // The last row cannot fit: 1023 units of directory plus 11 of name exceed the 1024 of dst, so
    // the directory alone is expected.
    struct Case {
        std::string dir, name;
        FSUNI sep;
        std::string out;
    } cases[] = {
        {"/a", "/f", 0, "/a/f"}, {"/a", "f", 0, "/a/f"}, {"/a/", "f", 0, "/a/f"}, {"/a", "", 0, "/a"},
        {"/a/", "/f", '/', "/a/f"}, {"/a", "/", '/', "/a//"}, {"/a", "f", '/', "/a/f"},
        {std::string(2040, 'x'), "/abcdefghij", 0, std::string(2040, 'x').substr(0, 1024)},
    };
    for (auto &c : cases) {
        // A few units more than the function is told about; it gets 2048 bytes, which is 1024
        // units.
        FSUNI dst[1024 + 8];
        auto d = u(c.dir.substr(0, 1023)), n = u(c.name);
        ConcatFilenameToPath(n.data(), d.data(), c.sep, dst, 2048);
        std::string want = c.out.size() > 1023 ? c.out.substr(0, 1023) : c.out;
        EXPECT_EQ(text(dst), want) << c.dir.substr(0, 10) << " + " << c.name;
    }
}

// The second client knows the right key but not the holder's cookie. Each request has to fail
// before the back-end is called, and the holder must still be able to close.
TEST_F(MdcHandlers, ExtendedMapSetSizeCloseAnswerOnlyTheHolder)
{
    Bytes r = open("/d/f", cc1);
    uint32_t k = key(r);
    g_fs->clear();
    EXPECT_EQ(result(send(getExtendedMap(id++, k), cc2)), FS_E_INVALID_KEY);
    EXPECT_EQ(result(send(setSize(id++, k, 1), cc2)), FS_E_INVALID_KEY);
    EXPECT_EQ(result(send(closeReq(id++, k, 1), cc2)), FS_E_INVALID_KEY);
    EXPECT_TRUE(g_fs->lines().empty());
    EXPECT_EQ(LEASE_Count(), 1);
    EXPECT_EQ(result(send(closeReq(id++, k), cc1)), 0);
}

TEST_F(MdcHandlers, ExtendedMap)
{
    uint32_t k = key(open("/d/f", cc1));
    g_fs->clear();
    Bytes r = send(getExtendedMap(id++, k, 4096, 0, 0), cc1);
    EXPECT_EQ(result(r), 0);
    EXPECT_EQ(get<int32_t>(r, 52), 5000);          // no size change: a read lease
    // 88 bytes of head, a map of 96, and two units for the entries: 188.
    EXPECT_EQ(r.size(), 88u + 96 + 4);
    auto l = g_fs->lines();
    // A single call: the cookies come from the lease, so GetCookies is not repeated.
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find(" 4096 -1 0 "), std::string::npos) << l[0];

    // A partial map: status 1, no renewal.
    g_fs->knobs("map_result=1\n");
    r = send(getExtendedMap(id++, k, 0, 8192, 0, 100, -1), cc1);
    EXPECT_EQ(result(r), 1);
    EXPECT_EQ(get<int32_t>(r, 52), 0);
    // A size failure: no map call.
    g_fs->knobs("setsizes_result=408\n");
    g_fs->clear();
    r = send(getExtendedMap(id++, k, 0, 0, 0, 100, -1), cc1);
    EXPECT_EQ(result(r), 408);
    // The size is set before the map is read, so its failure leaves the map call out.
    EXPECT_EQ(g_fs->count("GetLockedMap"), 0);
    g_fs->knobs("setsizes_result=400\n");
    // A result of 400 is taken as done and the map is read as usual.
    EXPECT_EQ(result(send(getExtendedMap(id++, k, 0, 0, 0, 100, -1), cc1)), 0);
    EXPECT_EQ(result(send(getExtendedMap(id++, k + 1), cc1)), FS_E_INVALID_KEY);
}

TEST_F(MdcHandlers, SetSizeAndClose)
{
    uint32_t k = key(open("/d/f", cc1, 0, 12000));
    // The size -1 is still passed to the back-end here, unlike in the other handlers. In the
    // failing rows the lease in the reply is 0, yet the entry remains, which is why one key serves
    // all rows.
    struct Case {
        const char *knobs;
        long long size;
        int status, lease;
        const char *call;
    } cases[] = {
        {"", -1, 0, 12000, " 0 -1 -1 -1"},
        {"", 777, 0, 12000, " 0 777 -1 -1"},
        {"setsizes_result=400\n", 777, 400, 0, " 0 777 -1 -1"},
        {"setsizes_result=408\n", 777, 408, 0, " 0 777 -1 -1"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.size);
        g_fs->knobs(c.knobs);
        g_fs->clear();
        Bytes r = send(setSize(id++, k, c.size, 12000), cc1);
        ASSERT_EQ(r.size(), 72u);
        EXPECT_EQ(result(r), c.status);
        EXPECT_EQ(get<int32_t>(r, 52), c.lease);
        auto l = g_fs->lines();
        ASSERT_EQ(l.size(), 1u);
        EXPECT_NE(l[0].find(c.call), std::string::npos) << l[0];
    }
    EXPECT_EQ(result(send(setSize(id++, k + 7, 1), cc1)), FS_E_INVALID_KEY);

    // Close: 400 counts as done; the allocation follows the final size.
    g_fs->knobs("setsizes_result=400\n");
    g_fs->clear();
    Bytes r = send(closeReq(id++, k, 5000), cc1);
    EXPECT_EQ(result(r), 0);
    auto l = g_fs->lines();
    // The size is set first and the unlock follows, as the size call needs the file still held.
    ASSERT_EQ(l.size(), 2u);
    EXPECT_NE(l[0].find(" 0 5000 5000 -1"), std::string::npos) << l[0];
    EXPECT_EQ(l[1].substr(0, 9), "UnlockMap");
    EXPECT_EQ(result(send(closeReq(id++, k), cc1)), FS_E_INVALID_KEY);
    // A failed size is reported, the lease goes all the same.
    g_fs->knobs("");
    k = key(open("/d/f", cc1));
    g_fs->knobs("setsizes_result=408\n");
    EXPECT_EQ(result(send(closeReq(id++, k, 5000), cc1)), 408);
    EXPECT_EQ(LEASE_Count(), 0);
}

// Holds the back-end inside its map call while the lease is purged, then lets it finish. The
// handler has to notice at the end that the lease has gone.
TEST_F(MdcHandlers, InitialMapLosingItsLeaseMeanwhileFails)
{
    g_leaseClock = testClock;
    g_now = 5000000;
    std::string block = g_fsDir->file("block"), blocked = g_fsDir->file("blocked");
    { std::ofstream(block) << "x"; }
    g_fs->knobs("block=" + block + "\nblocked=" + blocked + "\n");
    Bytes r;
    // The request runs on its own thread because it does not return until the block file is
    // removed.
    std::thread t([&] { r = open("/d/f", cc1, 0, 1000); });
    // Waits up to 500 * 10 ms = 5 s for the sign that the map call has begun. Purging any earlier
    // could find no lease to take.
    for (int i = 0; i < 500 && access(blocked.c_str(), F_OK) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The map takes longer than the lease and its grace: the purge takes the lease.
    g_now += 70000;
    PurgeLeaseList();
    unlink(block.c_str());
    t.join();
    EXPECT_EQ(result(r), FS_E_NOLEASE);
    EXPECT_EQ(get<int32_t>(r, 52), 0);
    // The purge has already unlocked the map; a second unlock would mean the handler removed the
    // lease again.
    EXPECT_EQ(g_fs->count("UnlockMap"), 1);
    EXPECT_EQ(LEASE_Count(), 0);
}

TEST_F(MdcHandlers, LogCommandFromThisHostOnly)
{
    int saved = g_LocalLogLevel;
    struct Case {
        const char *cmd;
        const char *from;
        int level;
        int setLogCalls;
    } cases[] = {
        {"LOG 6 SCREEN", "127.0.0.1", 6, 1}, {"log 3 screen", "127.0.0.1", 3, 1},
        {"LOG 9 SCREEN", "127.0.0.2", 3, 0}, {"LOG -1 SCREEN", "127.0.0.1", 0, 1},
        {"LOG 99 SCREEN", "127.0.0.1", 11, 1}, {"DUMP", "127.0.0.1", 11, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        g_fs->clear();
        Bytes r = send(stringCmd(id++, c.cmd), commCookie(c.from));
        // Every command gets the same full reply with result 0, so the sender cannot tell from it
        // whether the command was applied.
        EXPECT_EQ(r.size(), 2132u);
        EXPECT_EQ(result(r), 0);
        EXPECT_EQ(g_LocalLogLevel, c.level);
        EXPECT_EQ(g_fs->count("SetLog " + std::to_string(c.level)), c.setLogCalls);
    }
    g_LocalLogLevel = saved;
    OSL_SetLog(&g_LocalLogLevel, "SCREEN", "mdctest");
}

TEST(MdcLogDestination, OnlySystemScreenOrAFileInTheLogDirectory)
{
    TempDir logs, outside;
    // The link points to a file that does not exist. If it were followed, the open would create
    // that file, which the check after the loop would find.
    ASSERT_EQ(symlink(outside.file("target").c_str(), logs.file("link").c_str()), 0);
    { std::ofstream(outside.file("x")) << ""; }
    // A second name for the same file raises its link count to 2, which is enough to be refused.
    ASSERT_EQ(link(outside.file("x").c_str(), logs.file("hardlink").c_str()), 0);
    mkdir(logs.file("dir").c_str(), 0700);
    struct Case {
        const char *logDir;   // nullptr: none fixed at start-up
        const char *dest;
        int result;
    } cases[] = {
        {nullptr, "", 0},           {nullptr, "SYSTEM", 0}, {nullptr, "screen", 0},
        {nullptr, "mdc.log", -1},   {"L", "mdc.log", 0},    {"L", "../mdc.log", -1},
        {"L", "/etc/cron.d/x", -1}, {"L", "link", -1},      {"L", "dir", -1},
        {"L", "hardlink", -1},      {"L", "..", -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.dest);
        MDC_SetLogDirectory(c.logDir ? logs.path.c_str() : nullptr);
        EXPECT_EQ(MDC_ApplyLogDestination(c.dest), c.result);
    }
    struct stat st;
    EXPECT_NE(lstat(outside.file("target").c_str(), &st), 0);
    EXPECT_EQ(stat(logs.file("mdc.log").c_str(), &st), 0);
    MDC_SetLogDirectory(nullptr);
    // Takes the log off the file before the temporary directory goes away.
    OSL_SetLog(&g_LocalLogLevel, "SCREEN", "mdctest");
}

// Anyone who may write in the log directory can swap the file for a link once it has been
// accepted, sticky bit or not; a file someone else owns is theirs to swap or fill.
TEST(MdcLogDestination, DirectoryOthersCanWriteOrFileOfAnotherOwnerRefused)
{
    TempDir logs;
    MDC_SetLogDirectory(logs.path.c_str());
    // The group write bit is 020 and that of others is 002. Either one is enough for a refusal,
    // with or without the sticky bit 01000.
    struct Case {
        mode_t mode;
        int result;
    } cases[] = {{0700, 0}, {0755, 0}, {0775, -1}, {0757, -1}, {0777, -1}, {01777, -1}, {01775, -1}, {01757, -1}};
    for (auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.mode));
        ASSERT_EQ(chmod(logs.path.c_str(), c.mode), 0);
        EXPECT_EQ(MDC_ApplyLogDestination("mdc.log"), c.result);
        OSL_SetLog(&g_LocalLogLevel, "SCREEN", "mdctest");
    }
    ASSERT_EQ(chmod(logs.path.c_str(), 0755), 0);
    // Only root can give a file to another user, so this part is skipped for other accounts.
    if (geteuid() == 0) {
        { std::ofstream(logs.file("theirs")) << ""; }
        ASSERT_EQ(chown(logs.file("theirs").c_str(), 65534, 65534), 0);
        EXPECT_EQ(MDC_ApplyLogDestination("theirs"), -1);
    }
    MDC_SetLogDirectory(nullptr);
    OSL_SetLog(&g_LocalLogLevel, "SCREEN", "mdctest");
}

// The accepted file is the one written to: putting a link in its place afterwards redirects
// nothing.
TEST(MdcLogDestination, AcceptedFileKeepsTakingTheLines)
{
    TempDir logs, outside;
    MDC_SetLogDirectory(logs.path.c_str());
    int saved = g_LocalLogLevel;
    g_LocalLogLevel = LOG_LEVEL_ERROR;
    ASSERT_EQ(MDC_ApplyLogDestination("mdc.log"), 0);
    OSL_Log(LOG_LEVEL_ERROR, "before\n");
    // Renaming keeps the open file itself, so both lines must end up under the new name. The link
    // then put in the old place points to a target that must never appear.
    ASSERT_EQ(rename(logs.file("mdc.log").c_str(), logs.file("mdc.log.old").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("target").c_str(), logs.file("mdc.log").c_str()), 0);
    OSL_Log(LOG_LEVEL_ERROR, "after\n");
    // Moves the log back to the screen before the file is read and the directory removed.
    OSL_SetLog(&g_LocalLogLevel, "SCREEN", "mdctest");
    g_LocalLogLevel = saved;
    MDC_SetLogDirectory(nullptr);
    struct stat st;
    EXPECT_NE(lstat(outside.file("target").c_str(), &st), 0);
    std::ifstream f(logs.file("mdc.log.old"));
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(text, "Error before\nError after\n");
}

TEST_F(MdcHandlers, MaxDgramBoundsEveryReply)
{
    struct Case {
        const char *env;
        // The upper limit, 65507, is the largest UDP payload over IPv4: 65535 - 20 - 8. The lower
        // one, 2132, is the size of the reply to a string command.
        int size;
    } cases[] = {{nullptr, 65507}, {"100", 2132}, {"0", 2132}, {"8192", 8192}, {"70000", 65507}, {"-5", 2132}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.env ? c.env : "unset");
        if (c.env)
            setenv("MAXDGRAM", c.env, 1);
        else
            unsetenv("MAXDGRAM");
        MDC_ResetMaxDgram();
        EXPECT_EQ(maxDgramSize(), c.size);
        // A back-end filling all the room it is given: the reply stays inside the frame.
        g_fs->knobs("extents=100000\n");
        Bytes r = open("/d/f", cc1);
        EXPECT_EQ(result(r), 0);
        EXPECT_LE((int)r.size(), c.size);
        // Also guards against a reply cut far too short. The slack is the 256 bytes of the fixed
        // reply, which the back-end does not get as room, plus one compact extent of 16.
        EXPECT_GT((int)r.size(), c.size - 256 - 16);
        Bytes e = send(getExtendedMap(id++, key(r)), cc1);
        EXPECT_EQ(result(e), 0);
        EXPECT_LE((int)e.size(), c.size);
        g_fs->knobs("ndisks=100000\n");
        Bytes v = send(getVolume(id++, "/srv/testfs"), cc1);
        EXPECT_LE((int)v.size(), c.size);
    }
}

}  // namespace
