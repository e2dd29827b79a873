// corvanefs as a real process against the driver's stand-in in a kernel host (root): a volume's
// disks found among others and handed over, SIGTERM ending every service process and the queue,
// an item too large for the service buffer, the children of fuse items, and the settings
// exported, the daemon restarted, and the command file replayed into the driver.
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <dirent.h>
#include <memory>

#include "clientd/cfs.h"
#include "clientd/testing/clienthost.h"
#include "clientd/testing/loopdisks.h"
#include "corvane/fserrors.h"
#include "corvane/volinfo.h"
#include "diskutils/diskutils.h"
#include "solhost/disk/diskset.h"

namespace {

using clienttest::ClientHost;
using clienttest::putSig;
using clienttest::readFile;
using clienttest::writeFile;

std::vector<unsigned char> volume(const std::vector<uint32_t> &sigs)
{
    std::vector<unsigned char> bytes(VolInfo_Size((int)sigs.size()));
    auto *vi = reinterpret_cast<VolInfo *>(bytes.data());
    vi->msgLen = VolInfo_Size((int)sigs.size());
    vi->nDisks = (FSULONG)sigs.size();
    vi->BlockSize = 512;
    for (size_t i = 0; i < sigs.size(); i++) {
        FSDisk &fd = VolInfo_Disks(vi)[i];
        memcpy(fd.DiskID, &sigs[i], 4);
        fd.IDoffset = 248;
        fd.IDlength = 4;
    }
    return bytes;
}

// Zombies whose parent is one of the given processes.
int zombiesOf(const std::vector<pid_t> &parents)
{
    int n = 0;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        char state = stat[close + 2];
        int ppid = atoi(stat.c_str() + close + 4);
        for (pid_t p : parents)
            if (state == 'Z' && ppid == p) n++;
    }
    if (d) closedir(d);
    return n;
}

// The daemon's processes: the leader and its children.
std::vector<pid_t> groupOf(pid_t pgid)
{
    std::vector<pid_t> v;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        pid_t pid = atoi(e->d_name);
        if (pid > 0 && getpgid(pid) == pgid) v.push_back(pid);
    }
    if (d) closedir(d);
    return v;
}

class Daemon : public ClientHost {};

TEST_F(Daemon, GetFdsOpensTheVolumesThreeDisksOfFiveAndSigtermEndsTheQueue)
{
    solhost::TestDisks td;
    std::string err;
    std::vector<solhost::DiskSpec> specs;
    for (int i = 1; i <= 5; i++) {
        solhost::DiskSpec d;
        d.name = "c" + std::to_string(i) + "t0d0";
        d.blocks = 8192;
        specs.push_back(d);
    }
    ASSERT_EQ(td.create(specs, &err), 0) << err;
    const auto &ds = td.set().disks;
    const char *names[5] = {"c7t0d0", "c3t1d0", "c4t2d0", "c5t0d0", "c6t3d0"};
    for (int i = 0; i < 5; i++)
        clienttest::linkSlices(ds[i], root, names[i]);
    putSig(ds[3], 248, 0xA1000001);
    putSig(ds[0], 248, 0xA1000002);
    putSig(ds[2], 248, 0xA1000003);
    putSig(ds[1], 248, 0x0BAD0001);
    putSig(ds[4], 248, 0x0BAD0003);

    pid_t d = startDaemon({"-d", "-t", "3", "-f", "SCREEN"});
    ASSERT_TRUE(waitFor([&] { return info().started == 1 && info().readers == 3; })) << readFile(root + "/daemon.out");
    EXPECT_TRUE(waitFor([&] { return groupOf(d).size() == 3; })) << "three service processes, " << groupOf(d).size();

    ClientHost::Answer a = submit(FSF_COMMAND_GETFDS, volume({0xA1000001, 0xA1000002, 0xA1000003}));
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.sub.result, 0) << readFile(root + "/daemon.out");
    EXPECT_EQ(a.sub.nvalid, 0);
    FakeInfo i = info();
    ASSERT_EQ(i.setfds, 1);
    ASSERT_EQ(i.nDisks, 3);
    const int want[3] = {3, 0, 2};
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(std::string(i.path[k]), root + "/dev/rdsk/" + names[want[k]] + "s2");
        struct stat st;
        ASSERT_EQ(stat(ds[want[k]].slice(2)->dev.c_str(), &st), 0);
        EXPECT_EQ((dev_t)i.rdev[k], st.st_rdev) << "the descriptor handed over is the disk's";
    }

    // A volume with a disk that is not there: disks missing, nothing handed over.
    a = submit(FSF_COMMAND_GETFDS, volume({0xA1000001, 0xA1000009}));
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.sub.result, FS_E_DISKSMISSING);
    EXPECT_EQ(info().setfds, 1);

    // SIGTERM to the start-up process: its read is interrupted, the queue dies, and every
    // service process ends.
    ASSERT_EQ(kill(d, SIGTERM), 0);
    EXPECT_EQ(clienttest::reap(d), 0);
    EXPECT_TRUE(waitFor([&] { return groupGone(d); })) << "a service process outlived the queue";
    i = info();
    EXPECT_EQ(i.dead, 1);
    EXPECT_GE(i.halted, 1);
    EXPECT_EQ(submit(FSF_COMMAND_DGRAM, std::vector<unsigned char>(80)).rc, FSF_E_QKILLED);
    daemons.clear();
}

TEST_F(Daemon, AnItemLargerThanTheServiceBufferIsAnsweredAndServiceGoesOn)
{
    pid_t d = startDaemon({"-d", "-t", "1"});
    ASSERT_TRUE(waitFor([&] { return info().readers == 1; })) << readFile(root + "/daemon.out");
    // The driver hands out its head and the bytes that fit, and keeps the item in processing.
    std::vector<unsigned char> big(CFS_BUFSIZE, 'x');
    ClientHost::Answer a = submit(FSF_COMMAND_GETFDS, big, CFS_BUFSIZE, 2, 5);
    ASSERT_EQ(a.rc, 0) << "the cut item was never answered";
    EXPECT_EQ(a.sub.result, -1);
    EXPECT_EQ(a.sub.nvalid, 0);
    // The same process serves the next item.
    a = submit(42, std::vector<unsigned char>(16, 'y'), -1, 2, 5);
    ASSERT_EQ(a.rc, 0) << "the service process ended after the cut item";
    EXPECT_EQ(a.sub.answerFunction, -1);
    EXPECT_EQ(a.sub.nvalid, 16);
    EXPECT_EQ(std::string(a.data.begin(), a.data.begin() + 16), std::string(16, 'y'));

    // The driver's level, carried in the result word, is taken before the item is served when
    // it is 2 or more; the shared level file follows it.
    std::string levelFile = root + CORVANE_LOGLEVEL_FILE;
    ASSERT_EQ(submit(42, {}, -1, 5, 5).rc, 0);
    EXPECT_EQ(atoi(readFile(levelFile).c_str()), 5);
    ASSERT_EQ(submit(42, {}, -1, 1, 5).rc, 0);
    EXPECT_EQ(atoi(readFile(levelFile).c_str()), 5);
    kill(d, SIGTERM);
    EXPECT_EQ(clienttest::reap(d), 0);
    daemons.clear();
}

TEST_F(Daemon, FuseItemsLeaveNoChildToReap)
{
    pid_t d = startDaemon({"-d", "-t", "1"});
    ASSERT_TRUE(waitFor([&] { return info().readers == 1; }));
    std::string mp = "/mnt/nowhere";
    for (int k = 0; k < 3; k++) {
        ClientHost::Answer a = submit(k % 2 ? FSF_COMMAND_UNFUSE : FSF_COMMAND_FUSE,
                                      std::vector<unsigned char>(mp.begin(), mp.end()));
        ASSERT_EQ(a.rc, 0);
        EXPECT_EQ(a.sub.result, 0);
    }
    // The tasks take a second each before they run the tool, then end.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(waitFor([&] { return info().readers == 1; }));
    EXPECT_EQ(zombiesOf(groupOf(d)), 0);
    kill(d, SIGTERM);
    EXPECT_EQ(clienttest::reap(d), 0);
    daemons.clear();
}

// A settings record of the build at hand with every command-file field set to a value of its own.
std::vector<unsigned char> record()
{
    std::vector<unsigned char> rec(CFS_CONFIG_BYTES, 0);
    auto put32 = [&](size_t o32, size_t o64, int32_t v) { memcpy(&rec[sizeof(void *) == 8 ? o64 : o32], &v, 4); };
    auto put64 = [&](size_t o32, size_t o64, int64_t v) { memcpy(&rec[sizeof(void *) == 8 ? o64 : o32], &v, 8); };
    auto putS = [&](size_t o32, size_t o64, const std::string &s) {
        memcpy(&rec[sizeof(void *) == 8 ? o64 : o32], s.c_str(), s.size() + 1);
    };
    put64(4, 8, 5368709120LL);
    put64(12, 16, 65536);
    put32(20, 24, 6000);
    put32(24, 28, 7000);
    put32(216, 220, 3);
    put32(220, 224, 4);
    put32(224, 228, 5599);
    put32(1292, 1296, 1);
    putS(1300, 1304, "/tmp/a b");
    putS(2324, 2328, "-");
    putS(3348, 3352, "/cache");
    putS(4372, 4376, "-");
    putS(264, 268, "/opt/Corvane/devices.txt");
    put32(5400 + 8, 5408 + 8, 1048576);
    put64(5400 + 24, 5408 + 24, 31457280);
    return rec;
}

TEST_F(Daemon, ExportThenRestartReplaysEverySettingBeforeTheFuseLines)
{
    std::string mnt = root + "/mnt/data";
    std::filesystem::create_directories(mnt);
    writeFile(root + "/etc/mnttab", "srv1:/export/data\t" + mnt + "\tnfs\trw\t0\n");
    // The administrator's fuse line, in front of the settings, and a comment.
    writeFile(root + "/opt/Corvane/Corvaneconfig.txt", "fuse " + mnt + "\n# note\nHyper ON 1 1\nexit\n", 0600);

    pid_t d = startDaemon({"-d", "-t", "2"});
    ASSERT_TRUE(waitFor([&] { return info().readers == 2; }));
    ClientHost::Answer a = submit(FSF_COMMAND_EXPORT, record());
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.sub.result, 0);
    std::string file = readFile(root + "/opt/Corvane/Corvaneconfig.txt");
    struct stat st;
    ASSERT_EQ(stat((root + "/opt/Corvane/Corvaneconfig.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(file.find("# note"), std::string::npos);
    ASSERT_GE(file.size(), 5u);
    EXPECT_EQ(file.substr(file.size() - 5), "exit\n");
    EXPECT_NE(file.find("Exclude|/tmp/a b|-|/cache|-|\n"), std::string::npos) << file;
    // The start-up replay of this first start already fused the mount once.
    ASSERT_TRUE(waitFor([&] { return info().fuses == 1; }));

    // Restart: the old daemon ends, the driver is loaded again, a new daemon replays the file.
    kill(d, SIGTERM);
    EXPECT_EQ(clienttest::reap(d), 0);
    daemons.clear();
    ASSERT_TRUE(waitFor([&] { return groupGone(d); }));
    ASSERT_EQ(reloadDriver(), 0);
    d = startDaemon({"-d", "-t", "1"});
    ASSERT_TRUE(waitFor([&] { return info().fuses == 1; })) << readFile(root + "/daemon.out") << commands();

    // What reached the driver is the file, line by line, whole, in its order.
    std::string expect;
    std::istringstream lines(file);
    for (std::string l; std::getline(lines, l);) {
        if (l == "exit") break;
        expect += l.rfind("fuse ", 0) == 0 ? "#FUSE " + mnt + " srv1 /export/data\n" : l + "\n";
    }
    EXPECT_EQ(commands(), expect);
    EXPECT_EQ(std::string(info().lastFuse[1]), "srv1");

    // IMPORT replays it again; without a command file it answers -1.
    a = submit(FSF_COMMAND_IMPORT, {});
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.sub.result, 0);
    EXPECT_EQ(commands(), expect + expect);
    unlink((root + "/opt/Corvane/Corvaneconfig.txt").c_str());
    a = submit(FSF_COMMAND_IMPORT, {});
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.sub.result, -1);
    kill(d, SIGTERM);
    EXPECT_EQ(clienttest::reap(d), 0);
    daemons.clear();
}

}  // namespace
