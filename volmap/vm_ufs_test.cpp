// The back-end over the platform's real pieces (needs root): ext4 on a loop-disk slice mounted as
// ufs, a kernel host with corvaneufsmod, the device calls and the nm stand-in. What it hands out
// is checked the way a client uses it: raw O_DIRECT I/O on the whole disk.
#include <gtest/gtest.h>
#include <fcntl.h>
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

#include "corvane/fslib.h"
#include "solhost/ufs/fsstat.h"
#include "solhost/ufs/testsupport/loopdisk.h"
#include "solhost/user/dev.h"
#include "volmap/testsupport/vm_testsys.h"
#include "volmap/vm_backend.h"

namespace {

// Builds a loop disk, forks a kernel host over its root, loads the module there and points the
// library's hooks at both. Each test first calls describe, which fills vc, and mapOf then uses
// that cookie to fetch a file's extents. The tests add the slice's start to those extents, read or
// write the sectors on the whole disk, and compare the bytes with the file as the mounted file
// system shows it.
const std::string kBin = std::string(CORVANE_BUILD_DIR) + "/bin/";
const std::string kModule = std::string(CORVANE_BUILD_DIR) + "/lib/corvaneufsmod.so";

// Global because the hooks are plain function pointers and cannot reach the fixture's members.
std::string g_root;
int devOpen(const char* p, int fl) { return dev_open(p, fl); }
int devIoctl(int fd, int cmd, void* arg) { return dev_ioctl(fd, cmd, reinterpret_cast<intptr_t>(arg)) < 0 ? -1 : 0; }
int devClose(int fd) { return dev_close(fd); }
int baseType(const char* path, char* out, size_t room) { return solhost_fs_basetype(g_root, path, out, room); }

// Each 512-byte sector starts one letter before its predecessor, so swapped neighbours show up in
// a comparison. With seed 1, sector 0 starts with 'b', and at i = 512 the sum 7 + 512 + 1 = 520 is
// 0 modulo 26, giving 'a'. The content repeats after 26 sectors.
std::vector<char> pattern(size_t n, int seed)
{
    std::vector<char> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<char>('a' + (i / 512 * 7 + i + static_cast<size_t>(seed)) % 26);
    return b;
}

using ufstest::rawIO;
using ufstest::readFile;

struct VolmapUfsTest : ::testing::Test {
    ufstest::LoopDisk disk;
    pid_t host = -1;
    std::string nmCmd;
    uint8_t vc[32] = {};

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (loop devices, mount, the kernel host)";
        ASSERT_TRUE(disk.setUp("volmap", 64, 2048)) << disk.error;
        g_root = disk.root;
        host = fork();
        if (host == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that died
            std::string exe = kBin + "solhost-kernel";
            execl(exe.c_str(), exe.c_str(), "-r", disk.root.c_str(), static_cast<char*>(nullptr));
            // If exec fails, the child must leave at once, or it would go on running the tests as
            // a second copy.
            _exit(127);
        }
        ASSERT_GT(host, 0);
        char out[4096];
        bool up = false;
        // The host needs time after the fork, so it is pinged up to 500 times with 10 ms pauses,
        // about 5 seconds; modload must wait for an answer.
        for (int i = 0; i < 500 && !up; i++) {
            up = solhost_kernel_command(disk.root.c_str(), "ping", out, sizeof out) == 0;
            if (!up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(up) << "the kernel host did not start";
        ASSERT_EQ(solhost_kernel_command(disk.root.c_str(), ("modload " + kModule).c_str(), out, sizeof out), 0)
            << out;
        std::string rdsk = disk.root + "/dev/rdsk";
        ASSERT_EQ(system(("mkdir -p " + rdsk).c_str()), 0);
        // By the Solaris convention slice 2 spans the whole disk, while slice 6 is the one holding
        // the file system.
        ASSERT_EQ(symlink(disk.whole.c_str(), (rdsk + "/c1t0d0s2").c_str()), 0);
        ASSERT_EQ(symlink(disk.slice.c_str(), (rdsk + "/c1t0d0s6").c_str()), 0);
        g_vmRoot = disk.root.c_str();
        g_vmDev = {devOpen, devIoctl, devClose};
        g_vmBaseType = baseType;
        // The %s stays in the string as the place for a symbol name. g_vmNmCommand points into
        // nmCmd, so TearDown clears it before the string is destroyed.
        nmCmd = kBin + "solhost-nm -x " + disk.root + "/dev/ksyms | grep %s | grep -v FILE";
        g_vmNmCommand = nmCmd.c_str();
        unsetenv("WRITEFILL");
        vm_resetModuleState();
        vm_testClearNodes();
        FS_Init();
    }

    void TearDown() override
    {
        // Nodes and module state are dropped while the host is still running.
        vm_testClearNodes();
        vm_resetModuleState();
        g_vmNmCommand = nullptr;
        g_vmRoot = "";
        // After a skip or a failed fork host is -1, and kill(-1) would signal every process it is
        // allowed to reach.
        if (host > 0) {
            kill(host, SIGTERM);
            int st = 0;
            for (int i = 0; i < 1000 && waitpid(host, &st, WNOHANG) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // If the loop already reaped the host, waitpid returns -1 here, not 0, so SIGKILL goes
            // only to a host that outlasted the roughly 10 seconds.
            if (waitpid(host, &st, WNOHANG) == 0) {
                kill(host, SIGKILL);
                waitpid(host, &st, 0);
            }
        }
    }

    // GetVolume: the cookie and the description.
    std::vector<unsigned char> describe()
    {
        std::vector<unsigned char> b(4096);
        auto mp = vm_testUni(disk.mountp);
        EXPECT_EQ(FS_GetVolCookie(mp.data(), vc), 0);
        FSULONG room = 4096;
        int rc = FS_GetVolByCookie(vc, reinterpret_cast<VolInfo*>(b.data()), &room);
        EXPECT_EQ(rc, 0) << vm_testText(VolInfo_vError(reinterpret_cast<VolInfo*>(b.data())));
        return b;
    }

    // Owns the buffer the map lies in, so the pointer from map() is valid only as long as this
    // object.
    struct Got {
        int rc;
        std::vector<unsigned char> buf;
        FSMapInfo* map() { return reinterpret_cast<FSMapInfo*>(buf.data()); }
        uint8_t fc[32];
    };
    Got mapOf(const std::string& path)
    {
        Got g;
        g.buf.assign(65536, 0);
        auto p = vm_testUni(path);
        uint8_t v[32];
        // A failure here returns before a map is requested, leaving the buffer zeroed, so callers
        // must check rc before reading the map.
        g.rc = FS_GetCookies(p.data(), v, g.fc);
        if (g.rc != 0)
            return g;
        FSULONG room = 65536;
        g.rc = FS_GetLockedMap(vc, g.fc, 0, -1, 0, g.map(), &room, 0);
        return g;
    }
};

TEST_F(VolmapUfsTest, DescriptionAndSignatureSeenFromAnotherProcess)
{
    auto b = describe();
    auto* vi = reinterpret_cast<VolInfo*>(b.data());
    ASSERT_EQ(vi->nDisks, 1u);
    const FSDisk* d = VolInfo_Disks(vi);
    EXPECT_EQ(vi->BlockSize, 512);
    EXPECT_EQ(d->BlockOffset, disk.sliceStart);
    struct stat st;
    ASSERT_EQ(stat(disk.slice.c_str(), &st), 0);
    // Linux reports this size in 512-byte units whatever the device's sector size, so it compares
    // directly with nBlocks.
    std::string size = readFile("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                                std::to_string(minor(st.st_rdev)) + "/size");
    EXPECT_EQ(d->nBlocks, atoll(size.c_str()));
    pid_t child = fork();
    if (child == 0) {
        char blk[512];
        // Direct I/O needs aligned offsets, so the sector holding the signature is read and
        // indexed by the remainder: an offset of 1000 reads from 512 and compares at 488. The four
        // bytes must lie within one sector.
        bool ok = rawIO(false, disk.whole, d->IDoffset & ~int64_t(511), blk, 512) &&
                  memcmp(blk + (d->IDoffset & 511), d->DiskID, 4) == 0;
        // The child reports through its exit code alone; a test assertion made there would not
        // reach the parent.
        _exit(ok ? 0 : 1);
    }
    int st2 = -1;
    waitpid(child, &st2, 0);
    EXPECT_TRUE(WIFEXITED(st2) && WEXITSTATUS(st2) == 0) << "signature not on the whole disk";
}

TEST_F(VolmapUfsTest, MappedSectorsHoldTheFileForContiguousSparseAndUnsyncedFiles)
{
    describe();
    std::string dir = disk.mountp;
    auto contiguous = pattern(4 << 20, 1);
    {
        int fd = open((dir + "/contig").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(write(fd, contiguous.data(), contiguous.size()), (ssize_t)contiguous.size());
        fsync(fd);
        close(fd);
    }
    {
        int fd = open((dir + "/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
        // Sets the size without allocating blocks, so the 8 KiB written at 512 KiB has a hole on
        // either side.
        ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
        auto p = pattern(8192, 2);
        ASSERT_EQ(pwrite(fd, p.data(), p.size(), 512 * 1024), 8192);
        close(fd);
    }
    {
        int fd = open((dir + "/fresh").c_str(), O_CREAT | O_WRONLY, 0644);
        // 307323 bytes are 600 sectors and 123 bytes, so the last sector is only partly file data.
        auto p = pattern(300 * 1024 + 123, 3);
        ASSERT_EQ(write(fd, p.data(), p.size()), (ssize_t)p.size());
        close(fd);  // no sync: the file system has not placed it yet
    }
    for (const char* name : {"contig", "sparse", "fresh"}) {
        std::string path = dir + "/" + name;
        Got g = mapOf(path);
        ASSERT_EQ(g.rc, 0) << name;
        FSMapInfo* m = g.map();
        // Holes read as zeros here, so the sectors handed out for them must really contain zeros
        // on the disk.
        std::string want = readFile(path);
        ASSERT_EQ(m->extentType, 0);
        EXPECT_EQ(m->fileSize, (int64_t)want.size()) << name;
        EXPECT_GE(m->fileBytes, (int64_t)want.size()) << name;
        int64_t pos = m->fileOffset;
        for (int i = 0; i < m->nExtents; i++) {
            CompactExtent e = FSMapInfo_CompactExtents(m)[i];
            ASSERT_GE(e.BlockOffset, 0) << name << ": a hole was handed out";
            ASSERT_GT(e.BlockOffset, 0) << name << ": sector 0 of the slice is never file data";
            std::vector<char> got(static_cast<size_t>(e.nBlocks * 512));
            // Extent offsets count from the start of the slice; without sliceStart the read would
            // hit another part of the disk.
            ASSERT_TRUE(rawIO(false, disk.whole, (disk.sliceStart + e.BlockOffset) * 512, got.data(), got.size()));
            // Extents may reach past the end of the file, so the comparison stops at its last
            // byte.
            int64_t n = std::min<int64_t>(e.nBlocks * 512, (int64_t)want.size() - pos);
            ASSERT_EQ(memcmp(got.data(), want.data() + pos, static_cast<size_t>(n)), 0)
                << name << " extent " << i;
            pos += e.nBlocks * 512;
        }
        EXPECT_GE(pos, (int64_t)want.size()) << name;
        if (std::string(name) == "contig") {
            EXPECT_LE(m->nExtents, 4);
        }
    }
}

TEST_F(VolmapUfsTest, ClientBytesWrittenRawSurviveTheCutBackAtRelease)
{
    describe();
    std::string path = disk.mountp + "/client";
    {
        std::ofstream(path) << std::string(64 * 1024, 'a');
    }
    Got g = mapOf(path);
    ASSERT_EQ(g.rc, 0);
    // Fills the page cache with the old bytes before the raw write bypasses it. Without this read,
    // the stale-cache case might not arise.
    ASSERT_EQ(readFile(path), std::string(64 * 1024, 'a'));  // the server's cache now holds 'a'
    auto data = pattern(64 * 1024, 9);
    int64_t pos = 0;
    FSMapInfo* m = g.map();
    for (int i = 0; i < m->nExtents && pos < (int64_t)data.size(); i++) {
        CompactExtent e = FSMapInfo_CompactExtents(m)[i];
        size_t n = static_cast<size_t>(std::min<int64_t>(e.nBlocks * 512, (int64_t)data.size() - pos));
        ASSERT_TRUE(rawIO(true, disk.whole, (disk.sliceStart + e.BlockOffset) * 512, data.data() + pos, n));
        pos += static_cast<int64_t>(n);
    }
    ASSERT_EQ(pos, (int64_t)data.size());
    // 40000 is 78 sectors and 64 bytes, so the cut falls inside a block whatever the block size.
    const int64_t S = 40000;  // inside a block: the file system rewrites that block's head
    ASSERT_EQ(FS_SetFileSizes(vc, g.fc, 0, S, S, -1), 0);
    ASSERT_EQ(FS_UnlockMap(vc, g.fc), 0);
    std::string now = readFile(path);
    ASSERT_EQ((int64_t)now.size(), S);
    // If the cut used the cached copy of its block, 'a' bytes would replace the client's data just
    // before the new end.
    EXPECT_EQ(now, std::string(data.data(), static_cast<size_t>(S)));
}

}  // namespace
