// The metadata controller end to end (needs root): an emulated server host whose shared disk's
// ext4 slice is mounted as ufs on /export/data, with the kernel host, corvaneufsmod and corvaned
// with libvolmap; an SP client on a second host uses what it gets the way a client does: the
// signature and the mapped sectors are read, and written, with O_DIRECT on the whole disk.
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
#include "solhost/disk/diskset.h"
#include "solhost/host/host_fixture.h"
#include "solhost/ufs/testsupport/loopdisk.h"
#include "tests/e2e/spclient.h"

namespace {

// Each test gets its own disk, hosts and daemon from SetUp, asks for volume descriptions and block
// maps through one SpClient, and goes to the whole-disk device with rawIO. Extents count in
// 512-byte blocks from the slice's start, so raw offsets are (slice start + extent block) * 512.
// The key from an initial map names the file in the later extended map, set-size and close
// requests. Bytes moved raw are then held against what readFile sees through the server's mount,
// which shows whether map, disk and file system agree.
const std::string kBuild = CORVANE_BUILD_DIR;

// The extra 5 per sector makes neighbouring sectors start with different letters, so data read
// from the wrong sector shows up: with seed 1, sector 0 starts with 'B' and sector 1 with 'Y'. The
// sequence of starting letters repeats after 26 sectors.
std::vector<char> pattern(size_t n, int seed)
{
    std::vector<char> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<char>('A' + (i / 512 * 5 + i + static_cast<size_t>(seed)) % 26);
    return b;
}

using ufstest::rawIO;
using ufstest::readFile;

// The server host: the shared disk linked in, ext4 on c1t0d0s0 mounted as ufs on /export/data,
// its kernel host with corvaneufsmod, and corvaned with /opt/Corvane/lib/libvolmap.so. The
// client's socket lives in a second host on the same link.
struct VolmapServerE2E : solhost::HostTest {
    solhost::TestDisks td;
    solhost::Host* srv = nullptr;
    solhost::Host* cli = nullptr;
    std::string whole, log, exportDir;
    int64_t sliceStart = 0;
    uint32_t sliceBlocks = 0;
    SpClient sp;

    // Returns void because ASSERT_EQ leaves the function by a plain return; the command's output
    // goes into the failure message.
    void run(solhost::Host* h, const std::vector<std::string>& argv)
    {
        std::string out;
        ASSERT_EQ(h->run(argv, &out), 0) << argv[0] << ": " << out;
    }

    void SetUp() override
    {
        HostTest::SetUp();
        // A skip in the base SetUp does not stop this one by itself, so it has to return here
        // before it touches disks or hosts.
        if (IsSkipped())
            return;
        std::string err;
        solhost::DiskSpec disk;
        disk.name = "c1t0d0";
        disk.blocks = 131072;  // 64 MiB; s0 from block 2048 to the end
        ASSERT_EQ(td.create({disk}, &err), 0) << err;
        const solhost::Disk* d = td.disk("c1t0d0");
        // Slice 2 is taken as the whole disk, so offsets on this device include the slice start
        // that the extents leave out.
        whole = d->slice(2)->dev;
        sliceStart = d->slice(0)->start;
        sliceBlocks = d->slice(0)->nblocks;
        srv = addHost("server");
        cli = addHost("client");
        ASSERT_TRUE(srv && cli);
        ASSERT_EQ(srv->startKernel(&err), 0) << err;
        ASSERT_EQ(solhost::dsk_link(td.set(), srv->path(""), {}, &err), 0) << err;
        run(srv, {"mkfs.ext4", "-q", "-F", "/dev/rdsk/c1t0d0s0"});
        run(srv, {"mkdir", "-p", "/export/data", CORVANE_LIBDIR});
        run(srv, {"/usr/sbin/mount", "-F", "ufs", "/dev/dsk/c1t0d0s0", "/export/data"});
        run(srv, {"/usr/sbin/modload", kBuild + "/lib/corvaneufsmod.so"});
        run(srv, {"cp", kBuild + "/lib/libvolmap.so", CORVANE_LIBDIR "/"});
        ASSERT_GT(srv->spawn({kBuild + "/bin/corvaned", "-d", "-l", "3", "-f", "/var/adm/corvaned.log"}), 0);
        log = srv->path("/var/adm/corvaned.log");
        exportDir = srv->path("/export/data");
        bool opened = false;
        // setns moves only the calling thread into the client's network namespace, so a
        // short-lived thread opens the socket there. The socket stays in that namespace while the
        // test's own thread keeps its own. The join has to come before opened is read.
        std::thread t([&] {
            int ns = open(("/proc/" + std::to_string(cli->pid()) + "/ns/net").c_str(), O_RDONLY);
            opened = ns >= 0 && setns(ns, CLONE_NEWNET) == 0 && sp.open(srv->address(), CORVANE_MDC_PORT);
            if (ns >= 0)
                close(ns);
        });
        t.join();
        ASSERT_TRUE(opened);
        // spawn does not wait for the daemon to listen, so short requests are repeated: 50 tries
        // of 200 ms give it about 10 seconds. The longer time-out then holds for the tests.
        sp.timeoutMs = 200;
        std::vector<unsigned char> r;
        bool answered = false;
        for (int i = 0; i < 50 && !answered; i++)
            answered = sp.getVolume("", r) >= 0;  // any answer: the daemon is up
        ASSERT_TRUE(answered) << readFile(log);
        sp.timeoutMs = 5000;
    }

    // The values of a map reply that outlive its buffer. When no map came back, key and head stay
    // zero and ext stays empty, so tests check result first.
    struct Mapped {
        int result = -1;
        uint32_t key = 0;
        FSMapInfo head{};
        std::vector<CompactExtent> ext;
    };
    // Asks for a map of a file under /export/data, given as a path from that mount, and copies out
    // what the tests need, since the reply buffer ends with this call.
    Mapped initialMap(const std::string& file, int intention)
    {
        std::vector<unsigned char> r;
        Mapped m;
        m.result = sp.getInitialMap("/export/data", file, intention, -1, -1, r);
        const FSMapInfo* h = m.result >= 0 ? sp_initialMap(r) : nullptr;
        if (h) {
            // Only the fixed head is copied; the extents behind it are unpacked into ext.
            memcpy(&m.head, h, FSMAPINFO_HEADSIZE);
            m.ext = sp_compactExtents(r, h);
            memcpy(&m.key, r.data() + 56, 4);
        }
        return m;
    }
};

TEST_F(VolmapServerE2E, GetVolumeDescribesTheSliceAndItsSignatureIsOnTheWholeDisk)
{
    std::vector<unsigned char> r;
    ASSERT_EQ(sp.getVolume("/export/data", r), 0) << readFile(log);
    lanheader h;
    memcpy(&h, r.data(), sizeof h);
    EXPECT_EQ(h.revision, -230);
    const VolInfo* vi = sp_volInfo(r);
    ASSERT_NE(vi, nullptr);
    ASSERT_EQ(vi->nDisks, 1u);
    EXPECT_EQ(vi->BlockSize, 512);
    const FSDisk* d = VolInfo_Disks(vi);
    EXPECT_EQ(d->BlockOffset, sliceStart);
    EXPECT_EQ(d->nBlocks, sliceBlocks);
    ASSERT_EQ(d->IDlength, 4);
    // The child reports through its exit status alone and leaves with _exit, so it does not run
    // the test program's exit handlers or flush its buffers a second time.
    pid_t reader = fork();
    if (reader == 0) {
        char blk[512];
        int64_t at = d->IDoffset & ~int64_t(511);
        _exit(rawIO(false, whole, at, blk, 512) && memcmp(blk + (d->IDoffset - at), d->DiskID, 4) == 0 ? 0 : 1);
    }
    // WIFEXITED is false for -1, so a waitpid that fails also fails the test.
    int ws = -1;
    waitpid(reader, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "signature not found on " << whole;
}

TEST_F(VolmapServerE2E, InitialMapsMatchTheFileOnTheDisk)
{
    std::vector<unsigned char> vr;
    ASSERT_EQ(sp.getVolume("/export/data", vr), 0);
    int64_t sliceStart = VolInfo_Disks(sp_volInfo(vr))->BlockOffset;
    const std::string dir = exportDir;
    auto contiguous = pattern(2 << 20, 1);
    {
        int fd = open((dir + "/contig").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(write(fd, contiguous.data(), contiguous.size()), (ssize_t)contiguous.size());
        fsync(fd);
        close(fd);
        // One 4096-byte piece at 700 KiB in a file of 1 MiB leaves the rest unwritten.
        fd = open((dir + "/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
        auto p = pattern(4096, 2);
        ASSERT_EQ(pwrite(fd, p.data(), p.size(), 700 * 1024), 4096);
        fsync(fd);
        close(fd);
        // No fsync here: the bytes must still be on the disk once the map has been answered. The
        // length, 204807 bytes, ends 7 bytes into its 401st sector.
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
            // Holes are not accepted, even for the sparse file: its unwritten ranges must be
            // mapped to sectors that read as zeros, as the comparison below demands.
            ASSERT_GT(e.BlockOffset, 0) << name;
            std::vector<char> got(static_cast<size_t>(e.nBlocks * 512));
            ASSERT_TRUE(rawIO(false, whole, (sliceStart + e.BlockOffset) * 512, got.data(), got.size()));
            // The last extent may go beyond the file's end, and the bytes there are not compared.
            int64_t n = std::min<int64_t>(e.nBlocks * 512, (int64_t)want.size() - pos);
            ASSERT_EQ(memcmp(got.data(), want.data() + pos, static_cast<size_t>(n)), 0) << name;
            pos += e.nBlocks * 512;
        }
        // Without this, a map that ended early would pass, since the loop compares only what is
        // mapped.
        EXPECT_GE(pos, (int64_t)want.size()) << name;
        // A map from a client's offset: from 1 MiB on, and never from before the file's start.
        std::vector<unsigned char> er;
        // Only contig is longer than 1 MiB; sparse is exactly that long and is left out.
        if (want.size() > (1u << 20)) {
            ASSERT_EQ(sp.getExtendedMap(m.key, 1 << 20, 0, er), 0) << name;
            ASSERT_GE(er.size(), size_t(SP_GETEXTENDEDMAP_RESP_HEAD + FSMAPINFO_HEADSIZE));
            const auto* em = reinterpret_cast<const FSMapInfo*>(er.data() + SP_GETEXTENDEDMAP_RESP_HEAD);
            EXPECT_EQ(em->fileOffset, 1 << 20) << name;
            EXPECT_EQ(em->allocation, em->fileOffset + em->fileBytes) << name;
        }
        // A negative start is refused with 408, and the key must remain good for the close that
        // follows.
        EXPECT_EQ(sp.getExtendedMap(m.key, -4096, 0, er), 408) << name;
        EXPECT_EQ(sp.close(m.key, -1), 0) << name;
    }
}

TEST_F(VolmapServerE2E, RawWritesThenSetSizeAndCloseAreWhatTheServerReads)
{
    std::vector<unsigned char> vr;
    ASSERT_EQ(sp.getVolume("/export/data", vr), 0);
    int64_t sliceStart = VolInfo_Disks(sp_volInfo(vr))->BlockOffset;
    const std::string path = exportDir + "/written";
    // The file is written in full first so that it has blocks to map; the temporary stream closes
    // at the end of this statement, before the map is requested.
    std::ofstream(path) << std::string(96 * 1024, 'o');
    Mapped m = initialMap("/written", 2);
    ASSERT_EQ(m.result, 0) << readFile(log);
    ASSERT_EQ(readFile(path), std::string(96 * 1024, 'o'));  // the server's cache holds the old bytes
    auto data = pattern(96 * 1024, 7);
    int64_t pos = 0;
    // Writes stay inside the mapped extents and stop at the end of the data. As 96 KiB is 192
    // whole sectors, each length remains a multiple of 512, as direct writes need.
    for (const auto& e : m.ext) {
        size_t n = static_cast<size_t>(std::min<int64_t>(e.nBlocks * 512, (int64_t)data.size() - pos));
        if (n == 0)
            break;
        ASSERT_TRUE(rawIO(true, whole, (sliceStart + e.BlockOffset) * 512, data.data() + pos, n));
        pos += static_cast<int64_t>(n);
    }
    ASSERT_EQ(pos, (int64_t)data.size());
    // The size cuts sector 136 after 369 bytes and drops the last 28303 of the bytes written raw,
    // so the server must take the size from these requests and not from whole blocks.
    const int64_t S = 70001;
    EXPECT_EQ(sp.setSize(m.key, S), 0);
    EXPECT_EQ(sp.close(m.key, S), 0);
    std::string now;
    // Polls for about 2 seconds and looks at the size only. The content is compared afterwards,
    // where old 'o' bytes still served from the cache would show.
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
