// corvanefsmod fuses a mount of the real corvaned and its test back-end: a test program acts as
// the client daemon, reading the driver's request items from the device, sending their
// datagrams to the controller on the loopback of a network namespace of the test's own, and
// handing the volume's disks over when asked.
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>

#include "corvane/volinfo.h"
#include "driver/testing/drvhost.h"
#include "mdc/testsupport.h"
#include "runtime/user/dgram.h"

using namespace drvtest;
using namespace mdct;

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class FusedThroughTheDaemon : public DrvHost {
protected:
    TempDir dir, plugins;
    TestFs fs{dir};
    pid_t holder = -1, mdc = -1;
    int ownNet = -1, nsNet = -1, nsMnt = -1;
    std::thread daemon;
    std::atomic<int> daemonEnd{0};
    std::atomic<int> served[16] = {};     // items answered, by function
    std::vector<int> diskFds;
    std::string diskPath;
    // How the daemon hands the disks over: per disk 0 an open descriptor, -1 none, 1 a number
    // that is not open; extraDisks more than the volume has.
    std::vector<int> handOver;
    int extraDisks = 0;

    // Descriptors of the kernel host open on the disk file: the disks the driver holds.
    int held()
    {
        int n = 0;
        std::error_code ec;
        for (auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(host) + "/fd", ec)) {
            std::error_code ec2;
            if (std::filesystem::read_symlink(e.path(), ec2) != diskPath)
                continue;
            // Path descriptors (the kernel host's own handle of a cached vnode) hold no open file.
            std::ifstream info("/proc/" + std::to_string(host) + "/fdinfo/" + e.path().filename().string());
            std::string key;
            unsigned long flags = 0;
            while (info >> key)
                if (key == "flags:") {
                    info >> std::oct >> flags;
                    break;
                }
            if (!(flags & O_PATH))
                n++;
        }
        return n;
    }

    void SetUp() override
    {
        DrvHost::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        copyFile(buildDir() + "/lib/libmdctestfs.so", plugins.file("libmdctestfs.so"));
        mdct::MdcNamespace ns;
        std::string nsErr = mdct::startMdcNamespace(plugins.path, "", &ns);
        holder = ns.holder;
        nsNet = ns.net;
        nsMnt = ns.mnt;
        ownNet = ns.own;
        ASSERT_EQ(nsErr, "");
        // The daemon's datagrams leave from this process: it must see the controller's loopback.
        ASSERT_EQ(setns(nsNet, CLONE_NEWNET), 0);
        startMdc();
        diskPath = dir.file("disk0");
        std::ofstream(diskPath) << std::string(4096, 'D');
    }

    void startMdc()
    {
        std::string bin = buildDir() + "/bin/corvaned", log = dir.file("mdc.log");
        std::vector<std::string> args = {bin, "-d", "-f", log, "-l", "4"};
        mdc = mdct::spawnInNamespace(-1, nsMnt, fs, args, {}, log + ".out");
    }

    void TearDown() override
    {
        if (daemon.joinable())
            daemon.join();
        for (int fd : diskFds)
            close(fd);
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
            if (fd >= 0)
                close(fd);
        DrvHost::TearDown();
    }

    // Until the controller answers a probe sent as the daemon would send it.
    bool mdcReady()
    {
        for (int i = 0; i < 50; i++) {
            unsigned char req[48] = {}, reply[256];
            int32_t one = 1, fc = 99, len = 48;
            memcpy(req, &one, 4);
            memcpy(req + 24, &fc, 4);
            memcpy(req + 28, &len, 4);
            int n = sizeof reply;
            if (DGRAM_SendAndReceive("127.0.0.1", CORVANE_MDC_PORT, req, 48, reply, &n, 1) == 0)
                return true;
            usleep(100 * 1000);
        }
        return false;
    }

    // The client daemon's service loop: one item after the other until the queue dies.
    void serve(int fd)
    {
        daemon = std::thread([this, fd] {
            for (;;) {
                int rc = 0;
                Item it = readItem(fd, &rc);
                if (rc != 0) {
                    daemonEnd = rc;
                    return;
                }
                FsfItemHeader h = it.head();
                served[h.function & 15]++;
                if (h.function == FSF_COMMAND_DGRAM) {
                    DgramRelay relay;
                    memcpy(&relay, it.data(), sizeof relay);
                    std::vector<unsigned char> reply(h.nalloc - FSF_DGRAM_OFFSET);
                    int n = (int)reply.size();
                    int st = DGRAM_SendAndReceive(relay.address, (uint16_t)relay.port, it.data() + FSF_DGRAM_OFFSET,
                                                  h.nvalid - FSF_DGRAM_OFFSET, reply.data(), &n, relay.timeout);
                    if (st != 0)
                        n = 0;
                    std::vector<unsigned char> data(FSF_DGRAM_OFFSET + n);
                    memcpy(data.data(), &relay, sizeof relay);
                    memcpy(data.data() + FSF_DGRAM_OFFSET, reply.data(), n);
                    answer(fd, it, FSF_DGRAM_OFFSET + n, st, data.data(), (int)data.size());
                } else if (h.function == FSF_COMMAND_GETFDS) {
                    VolInfo v;
                    memcpy(&v, it.data(), sizeof v);
                    auto b = std::make_unique<DiskHandleBlock>();
                    memset(b.get(), 0, sizeof *b);
                    b->nDisks = (int)v.nDisks + extraDisks;
                    for (uint32_t i = 0; i < v.nDisks; i++) {
                        int kind = i < handOver.size() ? handOver[i] : 0;
                        int dfd = kind == 0 ? ::open(diskPath.c_str(), O_RDWR) : kind < 0 ? -1 : 999;
                        b->fd[i] = dfd;
                        snprintf(b->devPath[i], sizeof b->devPath[i], "%s", diskPath.c_str());
                        if (kind == 0)
                            diskFds.push_back(dfd);
                    }
                    int st = ioc(fd, FSF_IOC_SETFDS, b.get());
                    // The driver holds the disks now: the daemon's own descriptors go.
                    for (int d : diskFds)
                        close(d);
                    diskFds.clear();
                    answer(fd, it, h.nvalid, st);
                } else {
                    answer(fd, it, h.nvalid, -1);
                }
            }
        });
    }
};

TEST_F(FusedThroughTheDaemon, FuseListAndUnfuseAMountOfTheController)
{
    ASSERT_TRUE(mdcReady()) << slurp(dir.file("mdc.log"));
    int dev = open();
    ASSERT_GE(dev, 0);
    serve(dev);
    int tool = open();
    ASSERT_GE(tool, 0);

    FuseRequest r{};
    snprintf(r.mount, sizeof r.mount, "/mnt/t");
    snprintf(r.host, sizeof r.host, "127.0.0.1");
    snprintf(r.share, sizeof r.share, "/srv/testfs");
    ASSERT_EQ(ioc(tool, FSF_IOC_FUSE, &r), 0) << slurp(fs.journal) << messages();
    EXPECT_EQ(served[FSF_COMMAND_DGRAM], 2);     // the probe and GetVolume
    EXPECT_EQ(served[FSF_COMMAND_GETFDS], 1);
    std::vector<std::string> calls;
    for (auto &line : fs.lines())
        if (line.rfind("GetVol", 0) == 0)
            calls.push_back(line.substr(0, line.find(' ') == std::string::npos ? line.size() : line.find(' ')));
    EXPECT_EQ(calls, (std::vector<std::string>{"GetVolCookie", "GetVolByCookie"})) << slurp(fs.journal);

    FuseRequest l;
    memset(&l, 0, sizeof l);
    l.index = 0;
    l.status = 0x1234;
    ASSERT_EQ(ioc(tool, FSF_IOC_LISTFUSED, &l), 0);
    EXPECT_STREQ(l.mount, "/mnt/t");
    EXPECT_STREQ(l.host, "127.0.0.1");
    EXPECT_STREQ(l.share, "/srv/testfs");
    EXPECT_EQ(l.status, 0x1234);
    l.index = 1;
    EXPECT_EQ(ioc(tool, FSF_IOC_LISTFUSED, &l), -1);
    // The disk paths the daemon handed over describe the mount.
    EXPECT_EQ(run(tool, "VOL /mnt/t"), "/mnt/t:1|" + diskPath + "|\n");

    char path[FSF_UNFUSE_PATH_BYTES] = "/mnt/t";
    EXPECT_EQ(ioc(tool, FSF_IOC_UNFUSE, path), 0);
    l.index = 0;
    EXPECT_EQ(ioc(tool, FSF_IOC_LISTFUSED, &l), -1);
    EXPECT_EQ(run(tool, "VOL /mnt/t"), "VOL /mnt/t: Not a fused volume\n");

    // A dead queue stops the daemon's reads and every later fuse.
    EXPECT_EQ(ioc(tool, FSF_IOC_SEMCLEAR, nullptr), 0);
    daemon.join();
    EXPECT_EQ(daemonEnd, FSF_E_QKILLED);
    EXPECT_EQ(ioc(tool, FSF_IOC_FUSE, &r), FSF_E_QKILLED);
    dev_close(tool);
    dev_close(dev);
}

// The disk hand-over of a three-disk volume: a disk without a descriptor leaves its handle empty;
// a descriptor that is not open, or more disks than the volume has, fail the fuse, and then
// nothing stays held.
TEST_F(FusedThroughTheDaemon, DiskHandOverHoldsWhatItWasGivenOrNothing)
{
    ASSERT_TRUE(mdcReady()) << slurp(dir.file("mdc.log"));
    fs.knobs("ndisks=3\n");
    int dev = open();
    ASSERT_GE(dev, 0);
    serve(dev);
    int tool = open();
    ASSERT_GE(tool, 0);
    struct Case {
        std::vector<int> kinds;
        int extra;
        int fuse;
        int heldAfter;
    } cases[] = {
        {{0, -1, 0}, 0, 0, 2},
        {{0, 1, 0}, 0, -2, 0},
        {{0, 0, 0}, 1, -1, 0},
    };
    for (const Case &c : cases) {
        handOver = c.kinds;
        extraDisks = c.extra;
        FuseRequest r{};
        snprintf(r.mount, sizeof r.mount, "/mnt/t");
        snprintf(r.host, sizeof r.host, "127.0.0.1");
        snprintf(r.share, sizeof r.share, "/srv/testfs");
        EXPECT_EQ(ioc(tool, FSF_IOC_FUSE, &r), c.fuse) << c.fuse;
        EXPECT_EQ(held(), c.heldAfter) << c.fuse;
        char path[FSF_UNFUSE_PATH_BYTES] = "/mnt/t";
        EXPECT_EQ(ioc(tool, FSF_IOC_UNFUSE, path), 0);
        EXPECT_EQ(held(), 0);
    }
    EXPECT_EQ(ioc(tool, FSF_IOC_SEMCLEAR, nullptr), 0);
    daemon.join();
    dev_close(tool);
    dev_close(dev);
}

} // namespace
