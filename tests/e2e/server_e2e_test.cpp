// The metadata controller end to end (needs root): corvaned with libvolmap serving a loop disk
// whose ext4 slice is mounted as ufs, the kernel host with corvaneufsmod, and an SP client that
// uses what it gets the way a client host does: the signature and the mapped sectors are read,
// and written, with O_DIRECT on the whole disk.
//
// The server runs in a network and mount namespace of its own (its own loopback for port 5501
// and its own /opt/Corvane/lib), so it meets no other test's daemon.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/paths.h"
#include "solhost/ufs/testsupport/loopdisk.h"
#include "solhost/user/dev.h"
#include "tests/e2e/spclient.h"

namespace {

const std::string kBuild = CORVANE_BUILD_DIR;

std::vector<char> pattern(size_t n, int seed)
{
    std::vector<char> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<char>('A' + (i / 512 * 5 + i + static_cast<size_t>(seed)) % 26);
    return b;
}

bool rawIO(bool write, const std::string& dev, int64_t off, char* data, size_t len)
{
    int fd = open(dev.c_str(), (write ? O_WRONLY : O_RDONLY) | O_DIRECT);
    if (fd < 0)
        return false;
    void* b = nullptr;
    if (posix_memalign(&b, 4096, len) != 0) {
        close(fd);
        return false;
    }
    if (write)
        memcpy(b, data, len);
    ssize_t n = write ? pwrite(fd, b, len, off) : pread(fd, b, len, off);
    if (!write && n > 0)
        memcpy(data, b, static_cast<size_t>(n));
    free(b);
    close(fd);
    return n == static_cast<ssize_t>(len);
}

std::string readFile(const std::string& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void stopChild(pid_t& pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int st = 0;
    for (int i = 0; i < 500 && waitpid(pid, &st, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    pid = -1;
}

// In the server's fresh mount namespace: let go of the copies of other tests' scratch mounts, so
// that they can take their disks down while this server runs.
void dropForeignScratchMounts(const std::string& keep)
{
    std::ifstream m("/proc/self/mounts");
    std::string dev, mp, rest;
    std::vector<std::string> drop;
    while (m >> dev >> mp && std::getline(m, rest))
        if (mp.rfind("/tmp/", 0) == 0 && mp.rfind(keep, 0) != 0)
            drop.push_back(mp);
    for (auto it = drop.rbegin(); it != drop.rend(); ++it)
        umount2(it->c_str(), MNT_DETACH);
}

struct ServerE2E : ::testing::Test {
    ufstest::LoopDisk disk;
    pid_t kernel = -1, server = -1;
    std::string log;
    SpClient sp;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (loop devices, mounts, namespaces)";
        ASSERT_TRUE(disk.setUp("srve2e", 64, 2048)) << disk.error;
        kernel = fork();
        if (kernel == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that died
            std::string exe = kBuild + "/bin/solhost-kernel";
            execl(exe.c_str(), exe.c_str(), "-r", disk.root.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        char out[4096];
        bool up = false;
        for (int i = 0; i < 500 && !up; i++) {
            up = solhost_kernel_command(disk.root.c_str(), "ping", out, sizeof out) == 0;
            if (!up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(up) << "the kernel host did not start";
        std::string modload = "modload " + kBuild + "/lib/corvaneufsmod.so";
        ASSERT_EQ(solhost_kernel_command(disk.root.c_str(), modload.c_str(), out, sizeof out), 0) << out;
        std::string rdsk = disk.root + "/dev/rdsk";
        ASSERT_EQ(system(("mkdir -p " + rdsk).c_str()), 0);
        ASSERT_EQ(symlink(disk.whole.c_str(), (rdsk + "/c1t0d0s2").c_str()), 0);
        ASSERT_EQ(symlink(disk.slice.c_str(), (rdsk + "/c1t0d0s6").c_str()), 0);
        ASSERT_EQ(system(("mkdir -p " + disk.root + "/usr/ccs/bin && ln -sf " + kBuild + "/bin/solhost-nm " +
                          disk.root + "/usr/ccs/bin/nm")
                             .c_str()),
                  0);
        log = disk.dir + "/corvaned.log";
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        server = fork();
        if (server == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            // Its own loopback and its own plug-in directory holding only libvolmap.
            if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                (dropForeignScratchMounts(disk.dir), system("ip link set lo up")) != 0 || mount("tmpfs", CORVANE_DIR, "tmpfs", 0, "size=16m") != 0 ||
                mkdir(CORVANE_LIBDIR, 0755) != 0 ||
                system(("cp " + kBuild + "/lib/libvolmap.so " CORVANE_LIBDIR "/").c_str()) != 0)
                _exit(126);
            if (write(ready[1], "1", 1) != 1)
                _exit(126);
            close(ready[1]);
            setenv("SOLHOST_ROOT", disk.root.c_str(), 1);
            std::string exe = kBuild + "/bin/corvaned";
            execl(exe.c_str(), exe.c_str(), "-d", "-l", "3", "-f", log.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1) << "the server's namespaces could not be made";
        close(ready[0]);
        // The client's socket lives in the server's network namespace.
        bool opened = false;
        std::thread t([&] {
            int ns = open(("/proc/" + std::to_string(server) + "/ns/net").c_str(), O_RDONLY);
            opened = ns >= 0 && setns(ns, CLONE_NEWNET) == 0 && sp.open("127.0.0.1", CORVANE_MDC_PORT);
            if (ns >= 0)
                close(ns);
        });
        t.join();
        ASSERT_TRUE(opened);
        sp.timeoutMs = 200;
        std::vector<unsigned char> r;
        bool answered = false;
        for (int i = 0; i < 50 && !answered; i++)
            answered = sp.getVolume("", r) >= 0;  // any answer: the daemon is up
        ASSERT_TRUE(answered) << readFile(log);
        sp.timeoutMs = 5000;
    }

    void TearDown() override
    {
        stopChild(server);
        stopChild(kernel);
    }

    struct Mapped {
        int result = -1;
        uint32_t key = 0;
        FSMapInfo head{};
        std::vector<CompactExtent> ext;
    };
    Mapped initialMap(const std::string& file, int intention)
    {
        std::vector<unsigned char> r;
        Mapped m;
        m.result = sp.getInitialMap(disk.mountp, file, intention, -1, -1, r);
        const FSMapInfo* h = m.result >= 0 ? sp_initialMap(r) : nullptr;
        if (h) {
            memcpy(&m.head, h, FSMAPINFO_HEADSIZE);
            m.ext = sp_compactExtents(r, h);
            memcpy(&m.key, r.data() + 56, 4);
        }
        return m;
    }
};

TEST_F(ServerE2E, GetVolumeDescribesTheSliceAndItsSignatureIsOnTheWholeDisk)
{
    std::vector<unsigned char> r;
    ASSERT_EQ(sp.getVolume(disk.mountp, r), 0) << readFile(log);
    lanheader h;
    memcpy(&h, r.data(), sizeof h);
    EXPECT_EQ(h.revision, -230);
    const VolInfo* vi = sp_volInfo(r);
    ASSERT_NE(vi, nullptr);
    ASSERT_EQ(vi->nDisks, 1u);
    EXPECT_EQ(vi->BlockSize, 512);
    const FSDisk* d = VolInfo_Disks(vi);
    EXPECT_EQ(d->BlockOffset, disk.sliceStart);
    struct stat st;
    ASSERT_EQ(stat(disk.slice.c_str(), &st), 0);
    std::string size = readFile("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                                std::to_string(minor(st.st_rdev)) + "/size");
    EXPECT_EQ(d->nBlocks, atoll(size.c_str()));
    ASSERT_EQ(d->IDlength, 4);
    pid_t reader = fork();
    if (reader == 0) {
        char blk[512];
        int64_t at = d->IDoffset & ~int64_t(511);
        _exit(rawIO(false, disk.whole, at, blk, 512) && memcmp(blk + (d->IDoffset - at), d->DiskID, 4) == 0 ? 0 : 1);
    }
    int ws = -1;
    waitpid(reader, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "signature not found on " << disk.whole;
}

TEST_F(ServerE2E, InitialMapsMatchTheFileOnTheDisk)
{
    std::vector<unsigned char> vr;
    ASSERT_EQ(sp.getVolume(disk.mountp, vr), 0);
    int64_t sliceStart = VolInfo_Disks(sp_volInfo(vr))->BlockOffset;
    const std::string dir = disk.mountp;
    auto contiguous = pattern(2 << 20, 1);
    {
        int fd = open((dir + "/contig").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(write(fd, contiguous.data(), contiguous.size()), (ssize_t)contiguous.size());
        fsync(fd);
        close(fd);
        fd = open((dir + "/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
        auto p = pattern(4096, 2);
        ASSERT_EQ(pwrite(fd, p.data(), p.size(), 700 * 1024), 4096);
        fsync(fd);
        close(fd);
        fd = open((dir + "/unsynced").c_str(), O_CREAT | O_WRONLY, 0644);
        auto q = pattern(200 * 1024 + 7, 3);
        ASSERT_EQ(write(fd, q.data(), q.size()), (ssize_t)q.size());
        close(fd);
    }
    for (const char* name : {"contig", "sparse", "unsynced"}) {
        Mapped m = initialMap(std::string("/") + name, FS_INTENT_READ);
        ASSERT_EQ(m.result, 0) << name << "\n" << readFile(log);
        std::string want = readFile(dir + "/" + name);
        EXPECT_EQ(m.head.fileSize, (int64_t)want.size()) << name;
        int64_t pos = m.head.fileOffset;
        ASSERT_EQ(pos, 0);
        for (const auto& e : m.ext) {
            ASSERT_GT(e.BlockOffset, 0) << name;
            std::vector<char> got(static_cast<size_t>(e.nBlocks * 512));
            ASSERT_TRUE(rawIO(false, disk.whole, (sliceStart + e.BlockOffset) * 512, got.data(), got.size()));
            int64_t n = std::min<int64_t>(e.nBlocks * 512, (int64_t)want.size() - pos);
            ASSERT_EQ(memcmp(got.data(), want.data() + pos, static_cast<size_t>(n)), 0) << name;
            pos += e.nBlocks * 512;
        }
        EXPECT_GE(pos, (int64_t)want.size()) << name;
        EXPECT_EQ(sp.close(m.key, -1), 0) << name;
    }
}

TEST_F(ServerE2E, RawWritesThenSetSizeAndCloseAreWhatTheServerReads)
{
    std::vector<unsigned char> vr;
    ASSERT_EQ(sp.getVolume(disk.mountp, vr), 0);
    int64_t sliceStart = VolInfo_Disks(sp_volInfo(vr))->BlockOffset;
    const std::string path = disk.mountp + "/written";
    std::ofstream(path) << std::string(96 * 1024, 'o');
    Mapped m = initialMap("/written", 2);
    ASSERT_EQ(m.result, 0) << readFile(log);
    ASSERT_EQ(readFile(path), std::string(96 * 1024, 'o'));  // the server's cache holds the old bytes
    auto data = pattern(96 * 1024, 7);
    int64_t pos = 0;
    for (const auto& e : m.ext) {
        size_t n = static_cast<size_t>(std::min<int64_t>(e.nBlocks * 512, (int64_t)data.size() - pos));
        if (n == 0)
            break;
        ASSERT_TRUE(rawIO(true, disk.whole, (sliceStart + e.BlockOffset) * 512, data.data() + pos, n));
        pos += static_cast<int64_t>(n);
    }
    ASSERT_EQ(pos, (int64_t)data.size());
    const int64_t S = 70001;
    EXPECT_EQ(sp.setSize(m.key, S), 0);
    EXPECT_EQ(sp.close(m.key, S), 0);
    std::string now;
    for (int i = 0; i < 100; i++) {  // the release follows the close
        now = readFile(path);
        if ((int64_t)now.size() == S)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ((int64_t)now.size(), S) << readFile(log);
    EXPECT_EQ(now, std::string(data.data(), static_cast<size_t>(S)));
}

}  // namespace
