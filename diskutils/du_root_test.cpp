// The disk utilities on shared loop disks (root): block access through the slice and through the
// SCSI fallback, the search for a volume's disks among other disks, the label fix-up of an
// unlabelled disk inside an emulated host, and ownership marks between two hosts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <thread>

#include "corvane/paths.h"
#include "diskutils/du_testutil.h"
#include "solhost/disk/diskset.h"
#include "solhost/disk/label.h"
#include "solhost/host/host_fixture.h"

namespace {

using solhost::Disk;
using solhost::DiskSpec;
using solhost::TestDisks;

struct Sector {
    char *p;
    Sector() : p(static_cast<char *>(aligned_alloc(4096, 4096))) { memset(p, 0, 4096); }
    ~Sector() { free(p); }
};

// Block n of a loop device, read or written with direct I/O past every cache.
int devBlock(const std::string &dev, int n, Sector &s, bool write) {
    int fd = solhost::dsk_openRaw(dev.c_str(), O_RDWR);
    if (fd < 0) return -1;
    int r = (int)(write ? pwrite(fd, s.p, 512, (off_t)n * 512) : pread(fd, s.p, 512, (off_t)n * 512));
    close(fd);
    return r;
}

// The label fix-up's command file is one for the whole machine (/tmp is shared), so a fix-up
// of another test run may hold it at any moment. Left behind means: there and held by nobody,
// for longer than another fix-up takes between creating it and locking it.
bool formatLockLeftBehind() {
    for (int i = 0; i < 100; i++) {
        int fd = open(CORVANE_FORMAT_LOCK, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(fd);
        if (held) return false;
        usleep(10000);
    }
    return true;
}

void putSig(const Disk &d, int64_t off, uint32_t value) {
    Sector s;
    ASSERT_EQ(devBlock(d.slice(2)->dev, (int)(off / 512), s, false), 512);
    memcpy(s.p + off % 512, &value, 4);
    ASSERT_EQ(devBlock(d.slice(2)->dev, (int)(off / 512), s, true), 512);
}

class DiskRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (loop devices)";
    }
    // Links slice devices into the scratch tree's raw directory under the names given.
    static void linkInto(const DuScratch &s, const Disk &d, const std::string &name) {
        for (const solhost::DiskDev &v : d.devs) {
            std::string l = s.rdsk_ + "/" + name + "s" + std::to_string(v.slice);
            ASSERT_EQ(symlink(v.dev.c_str(), l.c_str()), 0) << l;
        }
    }
};

std::vector<DiskSpec> disks(int n, uint64_t blocks = 8192) {
    std::vector<DiskSpec> v;
    for (int i = 1; i <= n; i++) {
        DiskSpec d;
        d.name = "c" + std::to_string(i) + "t0d0";
        d.blocks = blocks;
        v.push_back(d);
    }
    return v;
}

TEST_F(DiskRoot, SectorAccessThroughSliceAndScsi) {
    TestDisks td;
    std::string err;
    // Just over the reach of a 21-bit block number, so a request past it could wrap onto block 1.
    ASSERT_EQ(td.create(disks(1, DU_SCSI_MAXBLOCK + 64), &err), 0) << err;
    const Disk &d = td.set().disks[0];
    DuScratch s;
    linkInto(s, d, "c1t0d0");
    int before = openFds();

    Sector buf, chk;
    memset(buf.p, 'S', 512);
    EXPECT_EQ(utils_accessDevice(1, "c1t0d0s0", buf.p, 1, 1, 0), 512);   // a slice name reaches s2
    ASSERT_EQ(devBlock(d.slice(2)->dev, 1, chk, false), 512);
    EXPECT_EQ(memcmp(chk.p, buf.p, 512), 0);
    Sector label;
    ASSERT_EQ(devBlock(d.slice(2)->dev, 0, label, false), 512);
    EXPECT_EQ(mustWeSunFormat((s.rdsk_ + "/c1t0d0s2").c_str()), 0);

    ASSERT_EQ(solhost::dsk_setReadable(d, false, &err), 0) << err;
    EXPECT_EQ(mustWeSunFormat((s.rdsk_ + "/c1t0d0s2").c_str()), -1);
    memset(buf.p, 0, 512);
    EXPECT_EQ(utils_accessDevice(0, "c1t0d0s2", buf.p, 0, 1, 0), 0);      // through SCSI
    EXPECT_EQ(memcmp(buf.p, label.p, 512), 0);
    memset(buf.p, 'T', 512);
    EXPECT_EQ(utils_accessDevice(1, "c1t0d0s2", buf.p, 1, 1, 0), 0);
    memset(buf.p, 'W', 512);
    EXPECT_EQ(utils_accessDevice(1, "c1t0d0s2", buf.p, DU_SCSI_MAXBLOCK + 1, 1, 0), -1);
    EXPECT_EQ(utils_accessDevice(1, "c1t0d0s2", buf.p, DU_SCSI_MAXBLOCK - 1, 2, 0), -1);
    EXPECT_EQ(utils_accessDevice(0, "c1t0d0s2", buf.p, 0, 257, 0), -1);
    ASSERT_EQ(solhost::dsk_setReadable(d, true, &err), 0) << err;
    ASSERT_EQ(devBlock(d.slice(2)->dev, 1, chk, false), 512);
    EXPECT_EQ(std::string(chk.p, 512), std::string(512, 'T')) << "a request beyond the command's reach wrapped";
    ASSERT_EQ(devBlock(d.slice(2)->dev, 0, chk, false), 512);
    EXPECT_EQ(memcmp(chk.p, label.p, 512), 0);
    EXPECT_EQ(openFds(), before);
}

TEST_F(DiskRoot, ScsiFallbackOnlyWhereTheSliceStartsTheDisk) {
    TestDisks td;
    std::string err;
    ASSERT_EQ(td.create(disks(1), &err), 0) << err;
    const Disk &d = td.set().disks[0];
    DuScratch s;
    linkInto(s, d, "c1t0d0");
    const uint32_t s0 = d.slice(0)->start;
    ASSERT_GT(s0, 2u);
    Sector before1, beforeS0;
    ASSERT_EQ(devBlock(d.slice(2)->dev, 1, before1, false), 512);
    ASSERT_EQ(devBlock(d.slice(2)->dev, (int)s0 + 1, beforeS0, false), 512);
    ASSERT_EQ(solhost::dsk_setReadable(d, false, &err), 0) << err;

    // The command addresses the unit from its block 0: for slice 0 it would reach the whole
    // disk's block 1 (the ownership mark), not block 1 of the slice.
    std::string s0Path = s.rdsk_ + "/c1t0d0s0";
    Sector buf;
    memset(buf.p, 'X', 512);
    EXPECT_EQ(utils_accessDevice(1, s0Path.c_str(), buf.p, 1, 1, 0), -1);
    EXPECT_EQ(utils_accessDevice(0, s0Path.c_str(), buf.p, 0, 1, 0), -1);
    // The whole-disk slice begins at the unit's block 0: there the fallback is the same blocks.
    EXPECT_EQ(utils_accessDevice(0, (s.rdsk_ + "/c1t0d0s2").c_str(), buf.p, 1, 1, 0), 0);
    EXPECT_EQ(memcmp(buf.p, before1.p, 512), 0);

    ASSERT_EQ(solhost::dsk_setReadable(d, true, &err), 0) << err;
    Sector now;
    ASSERT_EQ(devBlock(d.slice(2)->dev, 1, now, false), 512);
    EXPECT_EQ(memcmp(now.p, before1.p, 512), 0) << "the slice's block landed on the disk's block 1";
    ASSERT_EQ(devBlock(d.slice(2)->dev, (int)s0 + 1, now, false), 512);
    EXPECT_EQ(memcmp(now.p, beforeS0.p, 512), 0);
}

TEST_F(DiskRoot, FinderPicksTheVolumesDisksAmongOthers) {
    TestDisks td;
    std::string err;
    ASSERT_EQ(td.create(disks(5), &err), 0) << err;
    const auto &ds = td.set().disks;
    DuScratch s;
    // This host knows the disks by names of its own, unlike the server's order.
    const char *names[5] = {"c7t0d0", "c3t1d0", "c4t2d0", "c5t0d0", "c6t3d0"};
    for (int i = 0; i < 5; i++) linkInto(s, ds[i], names[i]);
    putSig(ds[3], 248, 0xA1000001);
    putSig(ds[0], 248, 0xA1000002);
    putSig(ds[2], 248, 0xA1000003);
    putSig(ds[1], 248, 0x0BAD0001);   // stale: what an earlier description said of disk 0
    putSig(ds[4], 248, 0x0BAD0003);

    std::vector<unsigned char> bytes(VolInfo_Size(3));
    VolInfo *vi = reinterpret_cast<VolInfo *>(bytes.data());
    vi->msgLen = VolInfo_Size(3);
    vi->nDisks = 3;
    vi->BlockSize = 512;
    const uint32_t sigs[3] = {0xA1000001, 0xA1000002, 0xA1000003};
    for (int i = 0; i < 3; i++) {
        FSDisk &fd = VolInfo_Disks(vi)[i];
        memcpy(fd.DiskID, &sigs[i], 4);
        fd.IDoffset = 248;
        fd.IDlength = 4;
    }
    std::unique_ptr<DiskHandleBlock> b(new DiskHandleBlock);
    ASSERT_EQ(disk_openVolDisks(vi, b.get()), 0) << s.log();
    const int want[3] = {3, 0, 2};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::string(b->devPath[i]), s.rdsk_ + "/" + names[want[i]] + "s2");
        struct stat st;
        ASSERT_EQ(stat(ds[want[i]].slice(2)->dev.c_str(), &st), 0);
        EXPECT_EQ((dev_t)(unsigned)b->rdev[i], st.st_rdev);
        // The descriptor handed over reads the disk it names.
        Sector blk;
        ASSERT_EQ(pread(b->fd[i], blk.p, 512, 0), 512);
        uint32_t v;
        memcpy(&v, blk.p + 248, 4);
        EXPECT_EQ(v, sigs[i]);
        close(b->fd[i]);
    }
}

TEST_F(DiskRoot, PingAnswersOnlyToItsOwnEcho) {
    // On a local address the raw socket sees the request itself first; only the reply counts.
    EXPECT_EQ(ping_sendPing("127.0.0.1"), PING_ALIVE);
    const unsigned char *p = ping_packet();
    EXPECT_EQ(p[0], 8);
    EXPECT_EQ(p[1], 0);
    uint16_t id, seq;
    memcpy(&id, p + 4, 2);
    memcpy(&seq, p + 6, 2);
    EXPECT_EQ(id, (uint16_t)(getpid() & 0xffff));
    EXPECT_EQ(seq, 1);
    for (int i = 8; i < 16; i++) EXPECT_EQ(p[i], 0) << i;
    for (int i = 16; i < 64; i++) EXPECT_EQ(p[i], i - 8) << i;
    EXPECT_EQ(in_cksum(p, 64), 0);

    // A host that does not answer, though our request reaches its own raw socket: in a network
    // namespace of the test's own, with echo replies switched off.
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) _exit(9);
        if (ping_sendPing("127.0.0.1") != PING_ALIVE) _exit(1);
        FILE *f = fopen("/proc/sys/net/ipv4/icmp_echo_ignore_all", "w");
        if (!f || fputs("1", f) < 0 || fclose(f) != 0) _exit(9);
        _exit(ping_sendPing("127.0.0.1") == PING_NOANSWER ? 0 : 2);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: no answer from a live address; 2: own request taken for a reply";
}

// A host that answers our echo request late, through other ICMP traffic: on a raw socket opened
// before the request went out, it waits for the request of process `asker`, sends `noise` echo
// replies that are not ours (paced, so none is dropped on the way), and answers a second after
// the request came.
void lateOwner(int s, pid_t asker, int noise) {
    unsigned char in[4096], req[64];
    uint16_t id = (uint16_t)(asker & 0xffff);
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; i++) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) _exit(7);
        ssize_t n = recv(s, in, sizeof in, 0);
        if (n < 20) continue;
        int ihl = (in[0] & 0x0f) * 4;
        uint16_t rid;
        memcpy(&rid, in + ihl + 4, 2);
        if (n == ihl + 64 && in[ihl] == 8 && rid == id) {
            memcpy(req, in + ihl, 64);
            seen = true;
        }
    }
    if (!seen) _exit(7);
    auto asked = std::chrono::steady_clock::now();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send = [&](unsigned char *pkt) {
        memset(pkt + 2, 0, 2);
        unsigned short ck = in_cksum(pkt, 64);
        memcpy(pkt + 2, &ck, 2);
        if (sendto(s, pkt, 64, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != 64) _exit(8);
    };
    unsigned char other[64];
    memcpy(other, req, 64);
    other[0] = 0;
    uint16_t otherId = (uint16_t)(id ^ 0x5a5a);
    memcpy(other + 4, &otherId, 2);
    for (int i = 0; i < noise; i++) {
        send(other);
        if (i % 25 == 24) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_until(asked + std::chrono::seconds(1));
    req[0] = 0;
    send(req);
}

TEST_F(DiskRoot, PingWaitsThroughOtherTrafficForItsOwnReply) {
    for (int noise : {100, 400}) {
        SCOPED_TRACE(noise);
        pid_t child = fork();
        if (child == 0) {
            // A network of its own in which the kernel answers no echo: only the late owner does.
            if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) _exit(9);
            FILE *f = fopen("/proc/sys/net/ipv4/icmp_echo_ignore_all", "w");
            if (!f || fputs("1", f) < 0 || fclose(f) != 0) _exit(9);
            int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
            if (s < 0) _exit(9);
            pid_t self = getpid();
            pid_t owner = fork();
            if (owner == 0) {
                lateOwner(s, self, noise);
                _exit(0);
            }
            close(s);
            auto t0 = std::chrono::steady_clock::now();
            int r = ping_sendPing("127.0.0.1");
            auto took = std::chrono::steady_clock::now() - t0;
            int ost = 0;
            waitpid(owner, &ost, 0);
            if (!WIFEXITED(ost) || WEXITSTATUS(ost) != 0) _exit(9);
            if (r != PING_ALIVE) _exit(1);
            _exit(took >= std::chrono::milliseconds(900) ? 0 : 2);
        }
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0) << "1: the owner's late reply was not waited for; 2: answered before the "
                                         "owner replied; 9: the fake owner could not run";
    }
}

// Reads block 0 of a disk whichever way it can be read.
std::string block0(const Disk &d) {
    Sector s;
    int fd = open(d.image.c_str(), O_RDONLY);
    std::string out;
    if (fd >= 0 && pread(fd, s.p, 512, 0) == 512) out.assign(s.p, 512);
    if (fd >= 0) close(fd);
    return out;
}

class DiskHosts : public solhost::HostTest {};

TEST_F(DiskHosts, FixupLabelsDiskAndKeepsBlockZero) {
    TestDisks td;
    std::string err;
    ASSERT_EQ(td.create(disks(2), &err), 0) << err;
    const Disk &d = td.set().disks[0];
    putSig(d, 248, 0xC0DE0001);
    // The server's label with the signature in it; the default label format writes differs.
    Sector lb;
    ASSERT_EQ(devBlock(d.slice(2)->dev, 0, lb, false), 512);
    memcpy(lb.p, "server label", 12);
    dsk_labelSeal(reinterpret_cast<DskLabel *>(lb.p));
    ASSERT_EQ(devBlock(d.slice(2)->dev, 0, lb, true), 512);
    std::string before = block0(d);
    ASSERT_EQ(solhost::dsk_setReadable(d, false, &err), 0) << err;

    solhost::Host *h = addHost("fixhost");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(solhost::dsk_link(td.set(), h->path(""), {{"c1t0d0", "c4t0d0"}}, &err), 0) << err;
    std::string log = "/tmp/du-fixhost-" + std::to_string(getpid()) + ".log";

    // A name the label program cannot be given: nothing runs, the disk stays as it is.
    EXPECT_EQ(h->runFn([&] {
                  static int lv = 10;
                  OSL_SetLog(&lv, log.c_str(), "dutest");
                  return solarisutils_fixSunFormat("/dev/rdsk/c4t0d0s2", "c4t0d0") == -1 && !formatLockLeftBehind()
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(solhost::dsk_devReadable(d.slice(2)->dev), 0);

    // Repaired through a data slice, which does not begin where the unit does: block 0 goes back
    // to the unit's block 0 it was read from, not to the slice's first block.
    ASSERT_EQ(solhost::dsk_setReadable(d, true, &err), 0) << err;
    Sector s0;
    memcpy(s0.p, "data of slice 0", 15);
    ASSERT_EQ(devBlock(d.slice(0)->dev, 0, s0, true), 512);
    ASSERT_EQ(solhost::dsk_setReadable(d, false, &err), 0) << err;
    EXPECT_EQ(h->runFn([&] {
                  static int lv = 10;
                  OSL_SetLog(&lv, log.c_str(), "dutest");
                  return solarisutils_fixSunFormat("/dev/rdsk/c4t0d0s0", "c4t0d0s0") == 0 ? 0 : 1;
              }),
              0)
        << DuScratch::read(log);
    EXPECT_EQ(block0(d), before);
    Sector chk;
    ASSERT_EQ(devBlock(d.slice(0)->dev, 0, chk, false), 512);
    EXPECT_EQ(memcmp(chk.p, s0.p, 512), 0) << "the saved block landed on the slice";
    ASSERT_EQ(solhost::dsk_setReadable(d, false, &err), 0) << err;

    // The finder repairs the disk on its way: found, block 0 as the server wrote it.
    int rc = h->runFn([&] {
        static int lv = 10;
        OSL_SetLog(&lv, log.c_str(), "dutest");
        std::vector<unsigned char> bytes(VolInfo_Size(1));
        VolInfo *vi = reinterpret_cast<VolInfo *>(bytes.data());
        vi->msgLen = VolInfo_Size(1);
        vi->nDisks = 1;
        vi->BlockSize = 512;
        uint32_t sig = 0xC0DE0001;
        memcpy(VolInfo_Disks(vi)[0].DiskID, &sig, 4);
        VolInfo_Disks(vi)[0].IDoffset = 248;
        VolInfo_Disks(vi)[0].IDlength = 4;
        std::unique_ptr<DiskHandleBlock> b(new DiskHandleBlock);
        if (disk_openVolDisks(vi, b.get()) != 0) return 2;
        if (strcmp(b->devPath[0], "/dev/rdsk/c4t0d0s2") != 0) return 3;
        if (formatLockLeftBehind()) return 4;
        return 0;
    });
    EXPECT_EQ(rc, 0) << DuScratch::read(log);
    EXPECT_EQ(solhost::dsk_devReadable(d.slice(2)->dev), 1);
    EXPECT_EQ(block0(d), before) << "block 0 not written back as it was read";

    // The start-up sweep over the host's candidate disks repairs the other one the same way.
    const Disk &e = td.set().disks[1];
    putSig(e, 248, 0xC0DE0002);
    std::string beforeE = block0(e);
    ASSERT_EQ(solhost::dsk_setReadable(e, false, &err), 0) << err;
    EXPECT_EQ(h->runFn([&] {
                  static int lv = 10;
                  OSL_SetLog(&lv, log.c_str(), "dutest");
                  solarisutils_checkSunDisk();
                  return 0;
              }),
              0);
    EXPECT_EQ(solhost::dsk_devReadable(e.slice(2)->dev), 1) << DuScratch::read(log);
    EXPECT_EQ(block0(e), beforeE);
    EXPECT_EQ(block0(d), before);
    unlink(log.c_str());
}

TEST_F(DiskHosts, OwnershipMarksBetweenHosts) {
    TestDisks td;
    std::string err;
    ASSERT_EQ(td.create(disks(1), &err), 0) << err;
    const Disk &d = td.set().disks[0];
    solhost::Host *a = addHost("alpha");
    solhost::Host *b = addHost("beta");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(solhost::dsk_link(td.set(), a->path(""), {}, &err), 0) << err;
    ASSERT_EQ(solhost::dsk_link(td.set(), b->path(""), {{"c1t0d0", "c6t1d0"}}, &err), 0) << err;

    // Each step runs in a host; the answer is the marking code (0..255 as -code).
    auto mark = [](solhost::Host *h, const char *dev, const char *owner, const char *info) {
        return -h->runFn([=] {
            char msg[1024];
            return -utils_setOwner(dev, owner, msg, info);
        });
    };
    auto owner = [&](solhost::Host *h, const char *dev) {
        std::string path = "/tmp/du-owner-" + std::to_string(getpid());
        h->runFn([&] {
            char o[1024], i[1024];
            utils_getOwner(dev, o, i);
            DuScratch::write(path, std::string(o) + "/" + i);
            return 0;
        });
        std::string r = DuScratch::read(path);
        unlink(path.c_str());
        return r;
    };

    EXPECT_EQ(mark(b, "c6t1d0s2", "alpha", "db"), DU_OWN_UNMARKED_FAIL) << "only a host's own name marks a new disk";
    EXPECT_EQ(mark(a, "c1t0d0s2", "alpha", "db"), 0);
    EXPECT_EQ(owner(b, "c6t1d0s2"), "alpha/db");
    // The list beta shows carries alpha's mark.
    std::string listFile = "/tmp/du-list-" + std::to_string(getpid());
    b->runFn([&] {
        std::vector<char> l(DU_OWNERLIST_TOOL);
        utils_getVolOwnerList(l.data(), (int)l.size());
        DuScratch::write(listFile, l.data());
        return 0;
    });
    std::string list = DuScratch::read(listFile);
    unlink(listFile.c_str());
    EXPECT_NE(list.find(";c6t1d0s2;"), std::string::npos) << list;
    EXPECT_NE(list.find(";alpha;db|"), std::string::npos) << list;

    EXPECT_EQ(mark(b, "c6t1d0s2", "beta", "db"), DU_OWN_ALIVE) << "alpha answers its ping";
    EXPECT_EQ(owner(b, "c6t1d0s2"), "alpha/db");
    // Without the privilege to ask, nobody can show alpha is down.
    EXPECT_EQ(b->runFn([] {
                  if (setuid(65534) != 0) return 9;
                  return ping_sendPing("alpha") == PING_E_SOCKET ? 0 : 1;
              }),
              0);
    // The host goes off the link first: a network namespace whose last process has gone can
    // still answer pings for a while before the kernel tears it down.
    ASSERT_EQ(solhost::hst_ip(a->ref(), {"link", "set", "eth1", "down"}), 0);
    EXPECT_EQ(a->down(), 0);
    EXPECT_EQ(mark(b, "c6t1d0s2", "beta", "db"), 0) << "alpha is gone: taken over";
    EXPECT_EQ(owner(b, "c6t1d0s2"), "beta/db");

    // An owner whose name this host cannot resolve is not shown to be down.
    Sector s;
    du_formatMark(s.p, "db", "gamma");
    ASSERT_EQ(devBlock(d.slice(2)->dev, 1, s, true), 512);
    EXPECT_EQ(mark(b, "c6t1d0s2", "beta", "db"), DU_OWN_ALIVE);
    EXPECT_EQ(owner(b, "c6t1d0s2"), "gamma/db");
}

} // namespace
