// The client core against the real corvaned and its test back-end, over UDP on the loopback of
// a network namespace of the test's own (with /opt/Corvane/lib in a mount namespace of its own):
// the probe, GetVolume, GetInitialMap, SetSize and Close as this client sends them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "corvane/paths.h"
#include "fsf/fsf.h"
#include "mdc/testsupport.h"
#include "runtime/core/log.h"
#include "runtime/user/testlog.h"

using namespace mdct;

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class RealMdc : public ::testing::Test {
protected:
    TempDir dir, plugins;
    TestFs fs{dir};
    pid_t holder = -1, daemon = -1;
    int ownNet = -1, nsNet = -1, nsMnt = -1;
    CorvaneConfig cfg{};
    CorvaneStats stats{};

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for namespaces";
        copyFile(buildDir() + "/lib/libmdctestfs.so", plugins.file("libmdctestfs.so"));
        mdct::MdcNamespace ns;
        std::string nsErr = mdct::startMdcNamespace(plugins.path, "", &ns);
        holder = ns.holder;
        nsNet = ns.net;
        nsMnt = ns.mnt;
        ownNet = ns.own;
        ASSERT_EQ(nsErr, "");
        ASSERT_EQ(setns(nsNet, CLONE_NEWNET), 0);
        startDaemon();

        fsf_initialize(&cfg, &stats);
        cfg.lanTimeout = 2;
        cfg.lanRetries = 2;
    }

    void startDaemon()
    {
        std::string bin = buildDir() + "/bin/corvaned", log = dir.file("mdc.log");
        std::vector<std::string> args = {bin, "-d", "-f", log, "-l", "4"};
        daemon = mdct::spawnInNamespace(-1, nsMnt, fs, args, {}, log + ".out");
    }

    void TearDown() override
    {
        for (pid_t p : {daemon, holder})
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        if (ownNet >= 0) {
            setns(ownNet, CLONE_NEWNET);
            close(ownNet);
        }
        if (nsNet >= 0)
            close(nsNet);
        if (nsMnt >= 0)
            close(nsMnt);
    }

    // Probes until the daemon answers (it binds after loading its back-ends).
    bool waitReady()
    {
        for (int i = 0; i < 50; i++) {
            lanheader req{};
            fsfsp_InitMsgHeader(&req, sizeof req, SP_FC_RUTHERE, LAN_FLAG_TRACK);
            unsigned char reply[256];
            int len = sizeof reply;
            if (LAN_SendAndReceiveWithTimeout("127.0.0.1", cfg.spPort, &req, reply, &len, 1, 1, nullptr) == 0)
                return true;
            usleep(100 * 1000);
        }
        return false;
    }
};

TEST_F(RealMdc, FuseOpenSetSizeAndCloseThroughThisClient)
{
    TestLog log(LOG_LEVEL_ERROR);
    ASSERT_TRUE(waitReady()) << slurp(dir.file("mdc.log"));

    FusedMount t{};
    snprintf(t.mountPath, sizeof t.mountPath, "/mnt/t");
    snprintf(t.host, sizeof t.host, "127.0.0.1");
    snprintf(t.share, sizeof t.share, "/srv/testfs");
    FusedMount *m = nullptr;
    ASSERT_EQ(fsf_GetAndAddMount(&t, nullptr, &m), 0) << log.text();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->volume->nDisks, 1u);
    EXPECT_EQ(m->volume->BlockSize, 512);
    EXPECT_EQ(m->volume->GlomType, FS_GLOM_SIMPLE);

    FusedMount *mm = fsf_FindMountByPath("/mnt/t/dir/file", 1);
    ASSERT_EQ(mm, m);
    ASSERT_EQ(fsf_open(m, "/mnt/t/dir/file", (void *)1, (void *)1, FSF_MODE_WRITE, 0, 1, 0, nullptr), 0)
        << log.text();
    IR *ir = fsf_findIR((void *)1, (void *)1);
    ASSERT_NE(ir, nullptr);
    EXPECT_EQ(ir->fakeMap, 0);
    EXPECT_NE(ir->key, 0u);
    EXPECT_EQ(ir->map->nExtents, 2);
    EXPECT_EQ(ir->map->extentType, FS_EXT_COMPACT);
    EXPECT_EQ(FSMapInfo_CompactExtents(ir->map)[1].BlockOffset, 1008);
    EXPECT_EQ(ir->map->fileSize, 1 << 20);
    EXPECT_EQ(ir->localSize, 1 << 20);
    EXPECT_EQ(ir->leaseLength, (uint32_t)cfg.writeLease);

    EXPECT_EQ(fsfsp_setSize(ir, 12345), 0) << log.text();
    fsf_setFileSize(ir, 8192);
    EXPECT_EQ(fsf_close(ir), 0) << log.text();
    EXPECT_EQ(m->refCount, 0);

    // The back-end's calls for this client's requests, without its set-up and lease queries.
    std::vector<std::string> l;
    for (auto &line : fs.lines())
        if (line.rfind("Init", 0) != 0 && line.rfind("SetLog", 0) != 0 && line.rfind("GetMaxLeases", 0) != 0)
            l.push_back(line);
    // GetVolume; GetInitialMap, which allocates the hyper1 bytes asked for and maps again;
    // SetSize; Close with the size, which releases the file.
    std::vector<std::string> want = {"GetVolCookie /srv/testfs", "GetVolByCookie", "GetCookies /srv/testfs/dir/file",
                                     "GetLockedMap", "SetFileSizes", "GetLockedMap", "SetFileSizes",
                                     "SetFileSizes", "UnlockMap"};
    ASSERT_EQ(l.size(), want.size()) << slurp(fs.journal);
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(l[i].substr(0, want[i].size()), want[i]) << l[i];
    EXPECT_NE(l[4].find(" -1 65536 "), std::string::npos) << l[4];
    EXPECT_NE(l[6].find(" 12345 "), std::string::npos) << l[6];
    EXPECT_NE(l[7].find(" 8192 "), std::string::npos) << l[7];
    EXPECT_EQ(stats.nCommErrs, 0);
    EXPECT_EQ(stats.sent[SP_FC_GETINITIALMAP], 1);
    EXPECT_EQ(fsf_RemoveMount("/mnt/t", nullptr), 0);
}

// An open whose GetInitialMap waits in a stopped controller past the client's time-out fails;
// the controller serves it once it goes on. The next answered request of the client sends it
// again with its own id, is answered from the controller's kept reply (no second lease), and
// closes the lease named there, which releases the file.
// Whether every thread of pid has stopped: a thread that was running when SIGSTOP was sent goes on
// until it next enters the kernel, long enough to answer a request sent right after the kill.
bool allStopped(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (int i = 0; i < 200; i++) {
        bool all = true;
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                std::ifstream in(dir + "/" + e->d_name + "/stat");
                std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                size_t paren = stat.rfind(')');
                if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'T')
                    all = false;
            }
            closedir(d);
        } else {
            return false;
        }
        if (all)
            return true;
        usleep(5 * 1000);
    }
    return false;
}

TEST_F(RealMdc, TheLeaseOfAnOpenGivenUpOnIsGivenBackOnceTheControllerAnswers)
{
    TestLog log(LOG_LEVEL_ERROR);
    ASSERT_TRUE(waitReady()) << slurp(dir.file("mdc.log"));
    cfg.lanTimeout = 1;
    cfg.lanRetries = 1;
    FusedMount t{};
    snprintf(t.mountPath, sizeof t.mountPath, "/mnt/t");
    snprintf(t.host, sizeof t.host, "127.0.0.1");
    snprintf(t.share, sizeof t.share, "/srv/testfs");
    FusedMount *m = nullptr;
    ASSERT_EQ(fsf_GetAndAddMount(&t, nullptr, &m), 0) << log.text();

    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
    ASSERT_TRUE(allStopped(daemon));
    EXPECT_NE(fsf_open(m, "/mnt/t/late", (void *)1, (void *)1, FSF_MODE_READ, 0, 1, 0, nullptr), 0);
    EXPECT_EQ(fsf_findIR((void *)1, (void *)1), nullptr);
    ASSERT_EQ(kill(daemon, SIGCONT), 0);
    auto count = [&](const std::string &word) {
        int n = 0;
        for (auto &line : fs.lines())
            n += line.rfind(word, 0) == 0;
        return n;
    };
    // The late request is served: the file is held by a lease no open of this client knows.
    for (int i = 0; i < 100 && count("GetCookies /srv/testfs/late") == 0; i++)
        usleep(20 * 1000);
    ASSERT_EQ(count("GetCookies /srv/testfs/late"), 1) << slurp(fs.journal);
    EXPECT_EQ(count("UnlockMap"), 0);

    ASSERT_EQ(fsf_open(m, "/mnt/t/other", (void *)2, (void *)2, FSF_MODE_READ, 0, 2, 0, nullptr), 0) << log.text();
    EXPECT_EQ(count("GetCookies /srv/testfs/late"), 1) << slurp(fs.journal);
    EXPECT_EQ(count("UnlockMap"), 1) << slurp(fs.journal);
    IR *ir = fsf_findIR((void *)2, (void *)2);
    ASSERT_NE(ir, nullptr);
    EXPECT_EQ(fsf_close(ir), 0) << log.text();
    EXPECT_EQ(count("UnlockMap"), 2) << slurp(fs.journal);
    EXPECT_EQ(fsf_RemoveMount("/mnt/t", nullptr), 0);
}

TEST_F(RealMdc, TheControllersErrorReplyIsNoAnswerToARequest)
{
    ASSERT_TRUE(waitReady()) << slurp(dir.file("mdc.log"));
    // A header cut below the controller's minimum draws its header-only error reply.
    LanClose req{};
    fsfsp_InitMsgHeader(&req.hdr, 40, SP_FC_CLOSE, LAN_FLAG_TRACK);
    LanCloseResp resp{};
    int got = sizeof resp;
    EXPECT_EQ(fsfLAN_SendAndReceiveWithTimeout("127.0.0.1", &req, &resp, &got, nullptr), FSF_E_SHORTREPLY);
}

} // namespace
