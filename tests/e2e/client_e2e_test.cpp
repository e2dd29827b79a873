// The client programs over the real driver (root): Corvaneconfig and corvanefs as real processes
// in a client host whose kernel host has corvanefsmod loaded, and the real corvaned with its test
// back-end in a network namespace of the test's own. The tool fuses, lists and unfuses a mount of
// the host's mount table while the daemon relays the driver's datagrams and hands the volume's
// disk over; every configuration command reaches the driver's interpreter and its reply comes
// back; the settings record survives an export, a restart of daemon and driver and the replay;
// SIGTERM to the daemon ends the driver's queue.
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <regex>

#include "clientd/cfs.h"
#include "corvane/fserrors.h"
#include "clientd/testing/clienthost.h"
#include "clientd/testing/loopdisks.h"
#include "fsf/fsf_config.h"
#include "mdc/testsupport.h"
#include "runtime/user/dgram.h"

namespace {

using clienttest::readFile;
using clienttest::writeFile;

constexpr uint32_t kSig = 0x5C0A0001;   // the signature the controller reports for the volume's disk

class RealClient : public clienttest::ClientHost {
protected:
    solhost::TestDisks disks;
    mdct::TempDir dir, plugins;
    mdct::TestFs fs{dir};
    pid_t holder = -1, mdc = -1;
    int ownNet = -1, nsNet = -1, nsMnt = -1;
    std::string tool = clienttest::kBin + "Corvaneconfig";
    std::string mnt;

    void SetUp() override
    {
        module = std::string(CORVANE_BUILD_DIR) + "/lib/corvanefsmod.so";
        ClientHost::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        mnt = root + "/mnt/data";
        std::filesystem::create_directories(mnt);
        writeFile(root + "/etc/mnttab", "127.0.0.1:/srv/testfs\t" + mnt + "\tnfs\trw\t0\n");
        // Three disks: only the second carries the volume's signature.
        std::vector<solhost::DiskSpec> specs(3);
        for (int i = 0; i < 3; i++) {
            specs[i].name = "c" + std::to_string(i + 1) + "t0d0";
            specs[i].blocks = 8192;
        }
        std::string err;
        ASSERT_EQ(disks.create(specs, &err), 0) << err;
        const uint32_t sigs[3] = {0x0BAD0001, kSig, 0x0BAD0003};
        for (int i = 0; i < 3; i++) {
            clienttest::linkSlices(disks.set().disks[i], root, specs[i].name);
            clienttest::putSig(disks.set().disks[i], 248, sigs[i]);
        }
        if (HasFatalFailure()) return;
        fs.knobs("sig=" + std::to_string(kSig) + "\n");
        mdct::copyFile(mdct::buildDir() + "/lib/libmdctestfs.so", plugins.file("libmdctestfs.so"));
        startNamespace();
        if (HasFatalFailure()) return;
        // The daemon's datagrams leave from the processes this one starts: they must see the
        // controller's loopback.
        ASSERT_EQ(setns(nsNet, CLONE_NEWNET), 0);
        startMdc();
        ASSERT_TRUE(mdcReady()) << readFile(dir.file("mdc.log"));
    }

    void TearDown() override
    {
        for (pid_t p : {mdc, holder})
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        if (ownNet >= 0) {
            setns(ownNet, CLONE_NEWNET);
            close(ownNet);
        }
        for (int fd : {nsNet, nsMnt})
            if (fd >= 0) close(fd);
        ClientHost::TearDown();
    }

    std::string disk(int i) const { return root + "/dev/rdsk/c" + std::to_string(i + 1) + "t0d0s2"; }

    // A network namespace with its loopback up, and a mount namespace where the controller finds
    // its back-end in the library directory.
    void startNamespace()
    {
        mdct::MdcNamespace ns;
        std::string nsErr = mdct::startMdcNamespace(plugins.path, "", &ns);
        holder = ns.holder;
        nsNet = ns.net;
        nsMnt = ns.mnt;
        ownNet = ns.own;
        ASSERT_EQ(nsErr, "");
    }

    void startMdc()
    {
        std::string bin = clienttest::kBin + "corvaned", log = dir.file("mdc.log");
        std::vector<std::string> args = {bin, "-d", "-f", log, "-l", "4"};
        mdc = mdct::spawnInNamespace(-1, nsMnt, fs, args, {}, log + ".out");
    }

    // Until the controller answers a probe.
    bool mdcReady()
    {
        for (int i = 0; i < 50; i++) {
            mdct::Bytes req = mdct::ruThere(1);
            unsigned char reply[256];
            int n = sizeof reply;
            if (DGRAM_SendAndReceive("127.0.0.1", CORVANE_MDC_PORT, req.data(), (int)req.size(), reply, &n, 1) == 0)
                return true;
            usleep(100 * 1000);
        }
        return false;
    }

    // corvanefs in the foreground, once it holds its presence lock (a tool then fuses).
    pid_t startClientDaemon(int servers = 2)
    {
        pid_t d = startDaemon({"-d", "-t", std::to_string(servers), "-f", "SCREEN"});
        bool up = waitFor([&] {
            int fd = ::open((root + CFS_PRESENCE_FILE).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return false;
            bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
            close(fd);
            return held;
        });
        EXPECT_TRUE(up) << readFile(root + "/daemon.out");
        return d;
    }

    void stopClientDaemon(pid_t d)
    {
        ASSERT_EQ(kill(d, SIGTERM), 0);
        EXPECT_EQ(clienttest::reap(d), 0) << readFile(root + "/daemon.out");
        EXPECT_TRUE(waitFor([&] { return groupGone(d); })) << "a service process outlived the queue";
        std::erase(daemons, d);
    }

    int tool1(std::vector<std::string> args, std::string *out, const std::string &in = "")
    {
        args.insert(args.begin(), tool);
        return run(args, in, out);
    }

    // The driver's settings record, read as the daemon reads it before an export.
    CorvaneConfig config()
    {
        CorvaneConfig c;
        memset(&c, 0, sizeof c);
        int fd = dev_open(node().c_str(), O_RDWR);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(dev_ioctl(fd, FSF_IOC_GETCONFIG, (intptr_t)&c), 0);
        dev_close(fd);
        return c;
    }

    // Descriptors of the kernel host open on a disk's whole-disk slice: while the driver holds
    // the disk, its handle and the vnode behind it.
    int held(int i)
    {
        std::string dev = disks.set().disks[i].slice(2)->dev;
        int n = 0;
        std::error_code ec;
        for (auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(khost) + "/fd", ec)) {
            std::error_code ec2;
            if (std::filesystem::read_symlink(e.path(), ec2) == dev) n++;
        }
        return n;
    }

    std::string messages()
    {
        std::string m;
        command("msgs", &m);
        return m;
    }
};

TEST_F(RealClient, ToolFusesListsAndUnfusesAMountWhileTheDaemonServesTheDriver)
{
    pid_t d = startClientDaemon();
    std::string out;
    EXPECT_EQ(tool1({"fuse", mnt}, &out), 0) << readFile(root + "/daemon.out") << messages();
    EXPECT_EQ(out, "Success\n");
    // The driver's probe and GetVolume went through the daemon to the controller.
    std::vector<std::string> calls;
    for (const std::string &line : fs.lines())
        if (line.rfind("GetVol", 0) == 0) calls.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(calls, (std::vector<std::string>{"GetVolCookie", "GetVolByCookie"})) << readFile(fs.journal);

    // The daemon found the disk with the volume's signature among the three and handed it over.
    EXPECT_EQ(tool1({"VOL", mnt}, &out), 0);
    EXPECT_EQ(out, mnt + ":1|" + disk(1) + "|\n\n");
    EXPECT_GT(held(1), 0);
    EXPECT_EQ(held(0) + held(2), 0);
    EXPECT_EQ(tool1({"FUSE"}, &out), 0);
    EXPECT_EQ(out, "OK|" + mnt + ",127.0.0.1,/srv/testfs\n");

    EXPECT_EQ(tool1({"unfuse", mnt}, &out), 0);
    EXPECT_EQ(out, "Success\n");
    EXPECT_EQ(held(1), 0);
    EXPECT_EQ(tool1({"FUSE"}, &out), 0);
    EXPECT_EQ(out, "OK\n");
    EXPECT_EQ(tool1({"VOL", mnt}, &out), 0);
    EXPECT_EQ(out, "VOL " + mnt + ": Not a fused volume\n\n");

    // A volume whose disk this host does not have: the daemon says so and nothing is fused.
    fs.knobs("sig=" + std::to_string(kSig + 7) + "\n");
    EXPECT_EQ(tool1({"fuse", mnt}, &out), FS_E_DISKSMISSING);
    EXPECT_EQ(out, "XQR1028W getVolumeInfo: Transaction failed with  10 do_fuse: [" + mnt +
                       "] [127.0.0.1] [/srv/testfs]\nERROR|Unable to find all the disks for [" + mnt +
                       "].  Check error log for more information.\n\n");
    EXPECT_EQ(tool1({"FUSE"}, &out), 0);
    EXPECT_EQ(out, "OK\n");
    stopClientDaemon(d);
}

// Each command goes to the driver's interpreter as the tool was given it; the tool prints the
// interpreter's reply and a line end, and exits with the request's result (-1 when the
// interpreter refused the command, as 255).
TEST_F(RealClient, EveryCommandReachesTheInterpreterAndItsReplyComesBack)
{
    pid_t d = startClientDaemon();
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{"LEASE", "500", "0"}, "LEASE 1000 1000\n", 0},
        {{"lease"}, "LEASE 1000 1000\n", 0},
        {{"onfail", "lan"}, "ONFAIL LAN\n", 0},
        {{"ONFAIL", "maybe"}, "Unknown onfail option [maybe]\n\n", 0},
        {{"MULTIPATH", "yes"}, "Unknown multipath option [yes]. Must be ON or OFF.\n\n", 0},
        {{"MMAP", "lan"}, "MMAP LAN\n", 0},
        {{"IOQ", "2k"}, "IOQ 2048\n\n", 0},
        {{"NDMA", "8"}, "NDMA 8\n\n", 0},
        {{"TACITCLOSE", "250"}, "TACITCLOSE 250\n", 0},
        {{"RENEW", "-5"}, "RENEW 0\n", 0},
        {{"HSMDELAY", "5", "7"}, "HSMDELAY 5 7\n", 0},
        {{"UPDATESIZE", "1x"}, "UPDATESIZE 1\n", 0},
        {{"MAPS", "10"}, "MAPS 10 30000\n", 0},
        {{"LAN", "10", "3", "5501"}, "LAN 10 3 5501\n", 0},
        {{"HYPER", "ON", "4G", "1g"}, "HYPER ON 4294967296 1073741824\n", 0},
        {{"EXCLUDE|/a b|+|+|/d"}, "EXCLUDE FuseExcl:/a b HyperExcl:- CacheExcl:- CacheIncl:/d\n", 0},
        {{"EXCLUDE|-\nsemclear|-|-|-"}, "EXCLUDE: control characters are not allowed in a list\n\n", 255},
        {{"cache", "rw", "64k", "3", "1G"}, "CACHE RW 65536 3 1073741824\n", 0},
        {{"CACHE", "RW", "4M", "0", "2M"}, "FAILED (Ex: cache [rw or off] linesize 0 totalsize)\n", 255},
        {{"MIN", "1", "2", "3", "4"}, "MIN 1 2 3 4\n", 0},
        {{"NEOF", "3"}, "NEOF 3\n\n", 0},
        {{"ZFILL", "0"}, "ZFILL 0\n\n", 0},
        {{"PIO", "ON", "300"}, "PIO ON 10\n\n", 0},
        {{"CLEAR"}, "CLEAR\n", 0},
        {{"CORMEM", "junk"}, "Unknown cormem option [junk]\n\n", 0},
        {{"VOL", "/mnt/none"}, "VOL /mnt/none: Not a fused volume\n\n", 0},
        {{"NOSUCH", "1"}, "\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::string out;
        EXPECT_EQ(tool1(c.args, &out), c.status);
        EXPECT_EQ(out, c.out);
    }
    // The same from the tool's loop on standard input: a prompt per line read, comments skipped,
    // QUIT ends it with status 0 whatever came before.
    std::string out;
    EXPECT_EQ(tool1({}, &out, "lease 2000 3000\n# lease 1 1\nCACHE RW 4M 0 2M\nVOL /mnt/none\nquit\nlease 1 1\n"), 0);
    EXPECT_EQ(out, "Command> LEASE 2000 3000\nCommand> Command> FAILED (Ex: cache [rw or off] linesize 0 totalsize)\n"
                   "Command> VOL /mnt/none: Not a fused volume\n\nCommand> ");
    EXPECT_EQ(tool1({"-d"}, &out, "CACHE RW 4M 0 2M\n"), 255) << "the last command's result";
    EXPECT_EQ(out, "");
    EXPECT_EQ(tool1({"LEASE"}, &out), 0);
    EXPECT_EQ(out, "LEASE 2000 3000\n");

    // Reports: the build stamp, the statistics just cleared.
    EXPECT_EQ(tool1({"VER"}, &out), 0);
    EXPECT_TRUE(std::regex_match(out, std::regex("corvanefsf_\\d+\\.\\d+\\.\\d+\\.\\d+ [A-Z][a-z]{2} .+\n"))) << out;
    EXPECT_EQ(tool1({"STATS"}, &out), 0);
    EXPECT_EQ(out, "0|0|0|0|0|0\n");
    EXPECT_EQ(tool1({"VSTATS"}, &out), 0);
    EXPECT_EQ(out.rfind("------------- Verbose Statistics", 0), 0u) << out;

    // The daemon-bound commands, through the daemon: LOG opens a private file of the client's
    // directory and the daemon logs there at the new level; EXPORT writes the command file and
    // IMPORT replays it.
    std::string logFile = root + "/opt/Corvane/client.log";
    EXPECT_EQ(tool1({"LOG", "11", "client.log"}, &out), 0);
    EXPECT_EQ(out, "LOG 11 client.log\n");
    EXPECT_EQ(tool1({"LEASE", "2000", "3000"}, &out), 0);   // an item the daemon logs at level 11
    EXPECT_EQ(tool1({"EXPORT"}, &out), 0);
    EXPECT_EQ(out, "EXPORT /opt/Corvane/Corvaneconfig.txt\n\n");
    struct stat st;
    ASSERT_EQ(stat((root + CORVANE_CONFIG_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(readFile(root + CORVANE_CONFIG_FILE).find("Lease 2000 3000\n"), std::string::npos)
        << readFile(root + CORVANE_CONFIG_FILE);
    EXPECT_EQ(tool1({"LEASE", "5000", "5000"}, &out), 0);
    EXPECT_EQ(tool1({"IMPORT"}, &out), 0);
    EXPECT_EQ(out, "IMPORT /opt/Corvane/Corvaneconfig.txt\n\n");
    EXPECT_EQ(tool1({"LEASE"}, &out), 0);
    EXPECT_EQ(out, "LEASE 2000 3000\n");
    ASSERT_EQ(lstat(logFile.c_str(), &st), 0) << readFile(root + "/daemon.out");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_GT(st.st_size, 0);
    // Without a command file, IMPORT fails and says so.
    unlink((root + CORVANE_CONFIG_FILE).c_str());
    EXPECT_EQ(tool1({"IMPORT"}, &out), 0);
    EXPECT_EQ(out, "FAILED|IMPORT|/opt/Corvane/Corvaneconfig.txt\n\n");
    stopClientDaemon(d);
}

// The settings in the driver's record after a replay are those it held at the export: every
// field of the record but the caches' live counters, and the log level, log destination and
// FAKEIO, which the command file leaves out (the daemon's own options set the log).
void expectSameSettings(CorvaneConfig a, CorvaneConfig b)
{
    for (CorvaneConfig *c : {&a, &b}) {
        c->mapsInCache = 0;
        c->cacheConfig.FilesInUse = 0;
        c->cacheConfig.MemInUse = 0;
        c->logLevel = 0;
        memset(c->logFile, 0, sizeof c->logFile);
        c->fakeIO = 0;
    }
#define SAME(f) EXPECT_EQ(a.f, b.f) << #f
    SAME(hyper1); SAME(hyper2); SAME(readLease); SAME(writeLease); SAME(tacitClose); SAME(renew);
    SAME(updateSize); SAME(nEofs); SAME(eofDelay); SAME(hsmDelay); SAME(hsmRetries); SAME(zfill);
    SAME(pio); SAME(pioThreads); SAME(minRead); SAME(minWrite); SAME(accum); SAME(lanTimeout);
    SAME(lanRetries); SAME(spPort); SAME(getMapOnOpen); SAME(maxCachedMaps); SAME(mapCacheTime); SAME(ioq);
    SAME(ndma); SAME(multiPath); SAME(syncIO); SAME(blockLuns); SAME(cacheOff); SAME(onFailure); SAME(mmapMode);
    SAME(maxUnaligned); SAME(cacheConfig.LineSize); SAME(cacheConfig.LinesPer); SAME(cacheConfig.MaxMemory);
#undef SAME
    EXPECT_STREQ(a.blockLunFile, b.blockLunFile);
    EXPECT_STREQ(a.fuseExclude, b.fuseExclude);
    EXPECT_STREQ(a.hyperExclude, b.hyperExclude);
    EXPECT_STREQ(a.cacheExclude, b.cacheExclude);
    EXPECT_STREQ(a.forceInclude, b.forceInclude);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << "the records differ beyond their fields";
}

TEST_F(RealClient, ExportRestartAndReplayGiveTheSameSettingsRecord)
{
    // The administrator's fuse line: the start-up replay fuses the mount through the driver.
    writeFile(root + CORVANE_CONFIG_FILE, "fuse " + mnt + "\nexit\n", 0600);
    pid_t d = startClientDaemon();
    std::string fused = "OK|" + mnt + ",127.0.0.1,/srv/testfs\n";
    auto listed = [&] {
        std::string o;
        return tool1({"FUSE"}, &o) == 0 && o == fused;
    };
    ASSERT_TRUE(waitFor(listed)) << readFile(root + "/daemon.out");
    // Every setting away from its default, through the tool's loop as an administrator types it.
    std::string out;
    EXPECT_EQ(tool1({"-d"}, &out,
                    "LEASE 2000 3000\nTACITCLOSE 250\nRENEW 400\nUPDATESIZE 7\nNEOF 3\nHSMDELAY 5 7\n"
                    "ZFILL 0\nPIO ON 8\nMIN 1 2 3 4\nLAN 10 3 5501\nMAPS 10 5000\nIOQ 2048\nNDMA 8\n"
                    "MULTIPATH ON\nONFAIL RETRY\nMMAP LAN\nHYPER ON 1M 2M\nEXCLUDE|/a b|+|/cache|-\n"
                    "CACHE RW 64k 3 1G\nBLOCKLUNS OFF /opt/Corvane/luns.txt\nSYNCIO ON\nMAXUNALIGNEDXFER 8192\n"),
              0);
    EXPECT_EQ(out, "");
    CorvaneConfig before = config();
    EXPECT_EQ(tool1({"EXPORT"}, &out), 0);
    EXPECT_EQ(out, "EXPORT /opt/Corvane/Corvaneconfig.txt\n\n");
    std::string file = readFile(root + CORVANE_CONFIG_FILE);
    EXPECT_NE(file.find("\nfuse " + mnt + "\nexit\n"), std::string::npos) << file;

    // The daemon ends, the driver is loaded again with its defaults, a new daemon replays the file.
    stopClientDaemon(d);
    ASSERT_EQ(reloadDriver(), 0);
    EXPECT_NE(before.readLease, config().readLease) << "the settings were not away from the defaults";
    d = startClientDaemon();
    // The fuse line comes after the settings: once the new driver fused the mount again, with
    // its disk, every setting line has run.
    ASSERT_TRUE(waitFor(listed)) << readFile(root + "/daemon.out") << file;
    EXPECT_GT(held(1), 0);
    expectSameSettings(before, config());
    EXPECT_EQ(readFile(root + CORVANE_CONFIG_FILE), file) << "the replay rewrote the file";

    // IMPORT from the tool replays the same file into a record changed since.
    EXPECT_EQ(tool1({"-d"}, &out, "LEASE 5000 5000\nEXCLUDE - - - -\nPIO OFF 3\n"), 0);
    EXPECT_EQ(tool1({"IMPORT"}, &out), 0);
    EXPECT_EQ(out, "IMPORT /opt/Corvane/Corvaneconfig.txt\n\n");
    expectSameSettings(before, config());
    stopClientDaemon(d);
}

// SIGTERM to the daemon: its service processes end, the driver's queue dies, and a fuse after
// it fails at once, from the tool and from the driver itself.
TEST_F(RealClient, SigtermToTheDaemonEndsTheDriversQueue)
{
    pid_t d = startClientDaemon(3);
    std::string out;
    ASSERT_EQ(tool1({"fuse", mnt}, &out), 0) << out;
    stopClientDaemon(d);

    EXPECT_EQ(tool1({"fuse", mnt}, &out), FSF_E_QKILLED & 0xff);
    EXPECT_EQ(out, "ERROR|No Corvane client daemon is running. Fuse [" + mnt + "] not attempted.\n\n");
    // The driver's own answer, without the tool's check: the queue is dead.
    FuseRequest r{};
    snprintf(r.mount, sizeof r.mount, "%s", mnt.c_str());
    snprintf(r.host, sizeof r.host, "127.0.0.1");
    snprintf(r.share, sizeof r.share, "/srv/testfs");
    int fd = dev_open(node().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_NE(dev_ioctl(fd, FSF_IOC_FUSE, (intptr_t)&r), 0);
    EXPECT_EQ(errno, FSF_E_QKILLED);
    dev_close(fd);
    // The fused mount stays listed; the daemon-bound commands say they failed.
    EXPECT_EQ(tool1({"FUSE"}, &out), 0);
    EXPECT_EQ(out, "OK|" + mnt + ",127.0.0.1,/srv/testfs\n");
    EXPECT_EQ(tool1({"EXPORT"}, &out), 0);
    EXPECT_EQ(out, "FAILED|EXPORT|/opt/Corvane/Corvaneconfig.txt\n\n");
}

// SIGTERM while a fuse waits for the controller's answer to its GetVolume: the fuse fails at
// once with the dead queue instead of waiting for the service process that holds its item.
TEST_F(RealClient, SigtermDuringAFuseFailsIt)
{
    std::string block = dir.file("block");
    writeFile(block, "");
    fs.knobs("sig=" + std::to_string(kSig) + "\nblock=" + block + "\n");
    pid_t d = startClientDaemon();
    std::string out;
    pid_t t = fork();
    if (t == 0) {
        std::string o;
        int st = tool1({"fuse", mnt}, &o);
        _exit(st < 0 ? 200 : st);
    }
    ASSERT_TRUE(waitFor([&] { return fs.count("GetVolByCookie") == 1; })) << readFile(fs.journal);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(d, SIGTERM), 0);
    EXPECT_EQ(clienttest::reap(t), FSF_E_QKILLED & 0xff);
    unlink(block.c_str());
    EXPECT_EQ(readFile(root + "/stdout.1"), "XQR1028W getVolumeInfo: Transaction failed with  -391 do_fuse: [" + mnt +
                                                "] [127.0.0.1] [/srv/testfs]\n\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(clienttest::reap(d), 0) << readFile(root + "/daemon.out");
    EXPECT_TRUE(waitFor([&] { return groupGone(d); })) << "a service process outlived the queue";
    std::erase(daemons, d);
    EXPECT_EQ(tool1({"FUSE"}, &out), 0);
    EXPECT_EQ(out, "OK\n");
    EXPECT_EQ(held(1), 0);
}

}  // namespace
