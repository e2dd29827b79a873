// corvaneufsmod in a kernel host of its own, over ext4 on a loop-device slice mounted as ufs:
// the maps it gives are checked against the bytes a client reads from the whole disk with
// O_DIRECT at the mapped sectors (plus the slice's start).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "corvane/ufsmod.h"
#include "corvane/volinfo.h"
#include "solhost/ufs/testsupport/loopdisk.h"
#include "solhost/user/dev.h"

namespace {

// The binaries and the module are taken from the build tree by absolute path, so the tests run
// whatever that build last produced.
const std::string kBin = std::string(CORVANE_BUILD_DIR) + "/bin/";
const std::string kModule = std::string(CORVANE_BUILD_DIR) + "/lib/corvaneufsmod.so";

// The bytes run over the letters 'A' to 'W' and repeat every 23: seed 0 gives 'A', 'N', 'D' for i
// = 0, 1, 2. None is zero, so an unwritten or zeroed sector cannot pass for file data, and
// neighbouring seeds differ at every position.
std::vector<char> pattern(size_t n, int seed)
{
    std::vector<char> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (char)('A' + (i * 13 + seed) % 23);
    return b;
}

// What getmap brings back. rc and err hold the same code, 0 or an errno value; head and ext stay
// empty when the caller supplied its own reply address or the buffer was smaller than the head.
struct Map {
    int rc = 0;
    int err = 0;
    FSMapInfo head{};
    std::vector<CompactExtent> ext;
};

// Each test gets its own disk, kernel host process and freshly loaded module. SetUp builds them in
// that order because each step needs the one before; the INIT ioctl is left to the test, so a test
// can also look at the module before it.
class UfsModule : public ::testing::Test {
protected:
    ufstest::LoopDisk disk;
    pid_t host = -1;
    // -1 means there is nothing to close; a test that closes the device itself sets it back to -1.
    int dev = -1;
    // Filled from the symbol table in SetUp and handed over by init(), so a test spoils a field
    // here to send a bad INIT.
    UFSVectors vectors{};
    // makeFile adds its descriptors here and TearDown closes them, so tests must not close them on
    // their own.
    std::vector<int> fds;

    void SetUp() override
    {
        // A skip leaves SetUp at once and the test body does not run, but TearDown still does,
        // with host and dev at -1.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (loop devices, mount, the kernel host)";
        ASSERT_TRUE(disk.setUp("ufsmod", 64, 4096)) << disk.error;
        host = fork();
        if (host == 0) {
            std::string exe = kBin + "solhost-kernel";
            execl(exe.c_str(), exe.c_str(), "-r", disk.root.c_str(), (char *)nullptr);
            // Reached only when the exec fails. _exit keeps the child from running the exit
            // handlers and flushing the buffers it copied from the test process.
            _exit(127);
        }
        ASSERT_GT(host, 0);
        bool up = false;
        std::string out;
        // The host needs time before it answers commands: up to 500 pings with 10 ms between them,
        // so at least 5 seconds before giving up.
        for (int i = 0; i < 500 && !up; i++) {
            up = command("ping", &out) == 0;
            if (!up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(up) << "the kernel host did not start";
        ASSERT_EQ(command("modload " + kModule, &out), 0) << out;
        dev = dev_open((disk.root + CORVANE_UFSMOD_DEVICE).c_str(), O_RDWR);
        ASSERT_GE(dev, 0) << strerror(errno);
        // Looking up a name the table lacks gives 0, and a single 0 makes the product below 0,
        // which stops the test here instead of at a puzzling INIT failure.
        std::map<std::string, uint64_t> syms = ksyms();
        vectors.ufs_iget = syms["ufs_iget"];
        vectors.bmap_read = syms["bmap_read"];
        vectors.bmap_write = syms["bmap_write"];
        vectors.ufs_vfsops = syms["ufs_vfsops"];
        vectors.ufs_itimes_nolock = syms["ufs_itimes_nolock"];
        vectors.initialized = 1;   // the caller's word: the module must not take it
        ASSERT_NE(vectors.ufs_iget * vectors.bmap_read * vectors.bmap_write * vectors.ufs_vfsops *
                      vectors.ufs_itimes_nolock,
                  0u);
    }

    void TearDown() override
    {
        // Open files keep a mounted file system busy, so they are closed before the disk member is
        // destroyed, which happens after TearDown.
        for (int fd : fds)
            close(fd);
        if (dev >= 0)
            dev_close(dev);
        // host is still -1 when SetUp skipped or stopped early, and kill(-1, ...) would signal
        // every process this one may reach.
        if (host > 0) {
            kill(host, SIGTERM);
            int st = 0;
            pid_t done = 0;
            // waitpid gives 0 while the host is still running, so done stays 0 only if it outlasts
            // about 20 seconds of waiting. The SIGKILL that follows then makes the clean-stop
            // check fail, since a killed process has not exited normally.
            for (int i = 0; i < 2000 && (done = waitpid(host, &st, WNOHANG)) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (done == 0) {
                kill(host, SIGKILL);
                waitpid(host, &st, 0);
            }
            // A clean stop (the sanitizer build also fails it on leaks).
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "kernel host status " << st;
        }
    }

    int command(const std::string &cmd, std::string *out = nullptr)
    {
        // Zero-filled, so a command that writes no answer yields an empty string.
        std::vector<char> buf(65536);
        int r = solhost_kernel_command(disk.root.c_str(), cmd.c_str(), buf.data(), buf.size());
        if (out)
            *out = buf.data();
        return r;
    }

    std::string messages()
    {
        // Reading also clears, so each call returns only what was logged since the last one. Tests
        // call it for its text or just to drop old messages before the step they check.
        std::string m;
        command("msgs", &m);
        command("msgs clear");
        return m;
    }

    // The addresses as the back-end finds them: the Solaris nm table of /dev/ksyms, the text
    // between the first and second '|' of the last line naming the symbol.
    std::map<std::string, uint64_t> ksyms()
    {
        std::map<std::string, uint64_t> out;
        std::string table;
        EXPECT_EQ(ufstest::run({kBin + "solhost-nm", "-x", disk.root + "/dev/ksyms"}, &table), 0);
        std::istringstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            // For "[7]|0xfe001000|16|FUNC|GLOB|0|1|ufs_iget", a and b enclose the address and the
            // text after the last bar is the name. Lines with fewer than two bars, or with FILE
            // anywhere in them, are skipped.
            size_t a = line.find('|'), b = a == std::string::npos ? a : line.find('|', a + 1);
            size_t name = line.find_last_of('|');
            if (b == std::string::npos || line.find("FILE") != std::string::npos)
                continue;
            out[line.substr(name + 1)] = strtoull(line.substr(a + 1, b - a - 1).c_str(), nullptr, 16);
        }
        return out;
    }

    int ioctlResult(int cmd, void *arg)
    {
        // Cleared first so that a code left by an earlier call cannot be reported as this one's.
        errno = 0;
        int r = dev_ioctl(dev, cmd, (intptr_t)arg);
        return r == 0 ? 0 : errno;
    }

    int init() { return ioctlResult(UFS_IOCTL_INIT, &vectors); }

    // A file on the mounted slice with the given pieces of data; the descriptor stays open.
    int makeFile(const char *name, const std::vector<std::pair<int64_t, size_t>> &pieces, int64_t size,
                 bool sync)
    {
        std::string path = disk.mountp + "/" + name;
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        // Each piece gets its own seed, so a map that leads to the wrong piece shows up as a byte
        // mismatch.
        int seed = 0;
        for (auto [off, n] : pieces) {
            auto b = pattern(n, seed++);
            EXPECT_EQ(pwrite(fd, b.data(), n, off), (ssize_t)n);
        }
        // Sets the exact size after the pieces are written; ranges that no piece covers stay
        // holes.
        EXPECT_EQ(ftruncate(fd, size), 0);
        if (sync) {
            EXPECT_EQ(fsync(fd), 0);
        }
        fds.push_back(fd);
        return fd;
    }

    static int inodeOf(int fd)
    {
        struct stat st;
        fstat(fd, &st);
        return (int)st.st_ino;
    }

    Map getmap(int fd, int inode, int64_t start, int64_t end, uint32_t bufSize, uint32_t flags,
               void *reply = nullptr)
    {
        // At least one byte, so the request has a valid address even for a bufSize of 0. The 0xEE
        // fill keeps a reply that was never written from looking like a zeroed one.
        std::vector<unsigned char> buf(bufSize ? bufSize : 1, 0xEE);
        UFSMapRequest req{};
        req.fd = fd;
        req.inode = inode;
        req.start = start;
        req.bufSize = bufSize;
        req.flags = flags;
        req.end = end;
        req.reply = (uint64_t)(uintptr_t)(reply ? reply : buf.data());
        Map m;
        m.err = ioctlResult(UFS_IOCTL_GETMAP, &req);
        m.rc = m.err;
        // A reply address given by the caller may be unreadable on purpose, so nothing is parsed
        // then.
        if (!reply && bufSize >= UFS_MAP_HEAD) {
            memcpy(&m.head, buf.data(), UFS_MAP_HEAD);
            // Partial replies are parsed too. An extent counts only if it lies whole inside the
            // buffer: with a 64-byte head and 16 bytes each, 4096 bytes hold at most 252.
            for (int i = 0; m.rc != -1 && i < m.head.nExtents && UFS_MAP_HEAD + 16 * (i + 1) <= (int)bufSize; i++) {
                CompactExtent e;
                memcpy(&e, buf.data() + UFS_MAP_HEAD + 16 * i, sizeof e);
                m.ext.push_back(e);
            }
        }
        return m;
    }

    // Reads what the map says the file holds from the whole disk, as a client does, and compares
    // it with the file's bytes read through the file system.
    void expectMapHoldsFile(int fd, const Map &m)
    {
        // O_DIRECT goes past the page cache, so the comparison sees what is really on the disk. It
        // also asks for aligned memory, hence the 4096-byte alignment of the buffer.
        int raw = open(disk.whole.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        ASSERT_GE(raw, 0);
        int64_t off = m.head.fileOffset;
        void *buf = nullptr;
        for (const CompactExtent &e : m.ext) {
            ASSERT_GT(e.BlockOffset, 0);
            ASSERT_GT(e.nBlocks, 0);
            size_t n = (size_t)e.nBlocks * 512;
            ASSERT_EQ(posix_memalign(&buf, 4096, n), 0);
            // Extents count 512-byte sectors from the start of the slice, so the slice's own start
            // is added before turning them into a byte offset on the whole disk.
            ASSERT_EQ(pread(raw, buf, n, (disk.sliceStart + e.BlockOffset) * 512), (ssize_t)n);
            std::vector<char> want(n, 0);
            // Comes up short at the end of the file: a file of 98404 bytes mapped to 102400 leaves
            // 3996 bytes uncompared.
            ssize_t got = pread(fd, want.data(), n, off);
            ASSERT_GE(got, 0);
            // Past end of file the block's tail is whatever the disk holds.
            EXPECT_EQ(memcmp(buf, want.data(), (size_t)got), 0) << "extent at file offset " << off;
            free(buf);
            off += (int64_t)n;
        }
        close(raw);
        // The extents together must cover exactly the range the head claims, with no gap or
        // surplus.
        EXPECT_EQ(off, m.head.fileOffset + m.head.fileBytes);
    }
};

TEST_F(UfsModule, InitChecksEveryVectorAndUnknownCommandsAreRefused)
{
    // The file is valid and synced, so the refusal that follows can only come from the missing
    // INIT.
    int fd = makeFile("f", {{0, 4096}}, 4096, true);
    EXPECT_EQ(getmap(fd, inodeOf(fd), 0, 4096, 4096, 0).rc, UFS_ERR_NOTINIT);
    EXPECT_NE(messages().find("Corvane UFS driver called prior to initializing vectors!"), std::string::npos);

    struct Case {
        uint64_t UFSVectors::*field;
        uint64_t delta;   // 0: the field is cleared
        const char *message;
    } cases[] = {
        {&UFSVectors::ufs_iget, 0, "Missing ufs_iget vector!"},
        {&UFSVectors::bmap_read, 8, "Missing bmap_read vector!"},
        {&UFSVectors::bmap_write, 0, "Missing bmap_write vector!"},
        {&UFSVectors::ufs_itimes_nolock, 0, "Missing ufs_itimes_nolock vector!"},
        {&UFSVectors::ufs_vfsops, 16, "Missing vfsop vector!"},
    };
    // Each round sends a bad INIT, a good one and the same bad one again, so both the first
    // refusal and the loss of an earlier good state are seen.
    for (const Case &c : cases) {
        UFSVectors good = vectors;
        // A delta leaves the field non-zero but off by 8 or 16, so the module has to compare the
        // address and not merely see that one is there.
        vectors.*c.field = c.delta ? vectors.*c.field + c.delta : 0;
        EXPECT_EQ(init(), UFS_ERR_VECTOR) << c.message;
        vectors = good;
        std::string m = messages();
        EXPECT_NE(m.find(c.message), std::string::npos) << m;
        // A failed INIT leaves the module uninitialised, even after a good one.
        EXPECT_EQ(getmap(fd, inodeOf(fd), 0, 4096, 4096, 0).rc, UFS_ERR_NOTINIT);
        ASSERT_EQ(init(), 0);
        EXPECT_EQ(getmap(fd, inodeOf(fd), 0, 4096, 4096, 0).rc, 0);
        vectors.*c.field = c.delta ? vectors.*c.field + c.delta : 0;
        EXPECT_EQ(init(), UFS_ERR_VECTOR);
        vectors = good;
        // Drops this round's messages so the next round cannot find its text among old ones.
        messages();
    }
    EXPECT_EQ(ioctlResult(7, &vectors), UFS_ERR_BADCMD);
    EXPECT_NE(messages().find("Invalid ioctl value:7..."), std::string::npos);
}

TEST_F(UfsModule, MapsOfContiguousSparseAndUnsyncedFilesHoldTheirBytes)
{
    ASSERT_EQ(init(), 0);
    // Contiguous: 1 MiB written at once. One extent (ext4 gives it one run on a fresh slice).
    int whole = makeFile("contiguous", {{0, 1 << 20}}, 1 << 20, true);
    Map m = getmap(whole, inodeOf(whole), 0, 1 << 20, 4096, 0);
    EXPECT_EQ(m.rc, 0);
    EXPECT_EQ(m.head.nExtents, 1);
    // One extent: 64 bytes of head plus 16.
    EXPECT_EQ(m.head.msgLen, 80);
    EXPECT_EQ(m.head.fileBytes, 1 << 20);
    expectMapHoldsFile(whole, m);
    // From byte 1000: from the sector holding it.
    Map from = getmap(whole, inodeOf(whole), 1000, 1 << 20, 4096, 0);
    // 1000 rounds down to 512, the second sector of the file, so the extent also begins one sector
    // later than in the full map.
    EXPECT_EQ(from.head.fileOffset, 512);
    ASSERT_EQ(from.ext.size(), 1u);
    EXPECT_EQ(from.ext[0].BlockOffset, m.ext[0].BlockOffset + 1);
    expectMapHoldsFile(whole, from);

    // Sparse: data [0,16K), hole [16K,80K), data [80K,96K+100).
    const int64_t size = (96 << 10) + 100;
    int sparse = makeFile("sparse", {{0, 16 << 10}, {80 << 10, (16 << 10) + 100}}, size, true);
    Map stop = getmap(sparse, inodeOf(sparse), 0, size, 4096, 0);
    EXPECT_EQ(stop.rc, UFS_ERR_PARTIAL);
    EXPECT_EQ(stop.head.vendorStatus, UFS_STATUS_HOLE);
    // The walk ends where the hole begins, and the 16 KiB mapped so far are still usable.
    EXPECT_EQ(stop.head.fileBytes, 16 << 10);
    expectMapHoldsFile(sparse, stop);
    Map after = getmap(sparse, inodeOf(sparse), 80 << 10, size, 4096, 0);
    EXPECT_EQ(after.rc, 0);
    expectMapHoldsFile(sparse, after);

    // Allocation on request: the hole gets sectors, reads as zeros, and the size stays.
    Map filled = getmap(sparse, inodeOf(sparse), 0, size, 4096, UFS_MAP_ALLOCATE);
    EXPECT_EQ(filled.rc, 0);
    EXPECT_EQ(filled.head.vendorStatus, 0);
    // The last 100 bytes occupy a whole block, so the map runs to 100 KiB although the file ends
    // at 96 KiB + 100.
    EXPECT_EQ(filled.head.fileBytes, 100 << 10);
    expectMapHoldsFile(sparse, filled);
    struct stat st;
    ASSERT_EQ(fstat(sparse, &st), 0);
    EXPECT_EQ(st.st_size, size);
    // st_blocks counts 512-byte units and may include the file system's own blocks, so this is
    // only a lower bound.
    EXPECT_GE(st.st_blocks * 512, 100 << 10);
    std::vector<char> hole(64 << 10), zeros(64 << 10, 0);
    ASSERT_EQ(pread(sparse, hole.data(), hole.size(), 16 << 10), (ssize_t)hole.size());
    EXPECT_TRUE(hole == zeros);

    // Just written, not synced: the file system has not placed it yet.
    int fresh = makeFile("fresh", {{0, 200 << 10}}, 200 << 10, false);
    Map now = getmap(fresh, inodeOf(fresh), 0, 200 << 10, 4096, 0);
    // A full map is expected even without the allocate flag, and the raw read after it needs the
    // data to be on the disk by the time the ioctl returns.
    EXPECT_EQ(now.rc, 0);
    expectMapHoldsFile(fresh, now);
}

TEST_F(UfsModule, BadRequestsAreRefusedAndWriteNothing)
{
    ASSERT_EQ(init(), 0);
    int fd = makeFile("a", {{0, 8192}}, 8192, true);
    int other = makeFile("b", {{0, 8192}}, 8192, true);
    std::string outside = disk.dir + "/not-ufs";
    int plain = open(outside.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(plain, 0);
    ASSERT_EQ(write(plain, "x", 1), 1);
    fds.push_back(plain);
    int ino = inodeOf(fd);

    struct Case {
        const char *what;
        int fd, inode;
        int64_t start;
        uint32_t bufSize;
        int rc;
    } cases[] = {
        {"descriptor not open", 987, ino, 0, 4096, UFS_ERR_NOFILE},
        {"inode of another open file", fd, inodeOf(other), 0, 4096, UFS_ERR_NOFILE},
        {"inode of no open file", fd, ino + 1000, 0, 4096, UFS_ERR_NOFILE},
        {"negative inode", fd, -ino, 0, 4096, UFS_ERR_NOFILE},
        {"file outside any ufs mount", plain, inodeOf(plain), 0, 4096, UFS_ERR_NOFILE},
        {"negative start", fd, ino, -512, 4096, UFS_ERR_BADREQ},
        {"hugely negative start", fd, ino, INT64_MIN, 4096, UFS_ERR_BADREQ},
        {"buffer smaller than the head", fd, ino, 0, 63, UFS_ERR_BADREQ},
        {"no buffer", fd, ino, 0, 0, UFS_ERR_BADREQ},
        {"absurd buffer", fd, ino, 0, 0xFFFFFFF0u, UFS_ERR_BADREQ},
    };
    // Two equal buffers: after every refused request the reply must still match the untouched one,
    // which shows that not a byte was written.
    std::vector<unsigned char> reply(4096, 0xEE), untouched(4096, 0xEE);
    for (const Case &c : cases) {
        UFSMapRequest req{};
        req.fd = c.fd;
        req.inode = c.inode;
        req.start = c.start;
        req.bufSize = c.bufSize;
        req.end = 8192;
        // Allocation is asked for as well, so these requests must be refused even when they could
        // change the file.
        req.flags = UFS_MAP_ALLOCATE;
        req.reply = (uint64_t)(uintptr_t)reply.data();
        EXPECT_EQ(ioctlResult(UFS_IOCTL_GETMAP, &req), c.rc) << c.what;
        EXPECT_TRUE(reply == untouched) << c.what;
    }
    // A reply address the caller does not have, and a request block it does not have.
    EXPECT_EQ(getmap(fd, ino, 0, 8192, 4096, 0, (void *)16).rc, UFS_ERR_BADREQ);
    // Address 16 lies in the first page, which a process normally does not have mapped.
    EXPECT_EQ(ioctlResult(UFS_IOCTL_GETMAP, (void *)16), UFS_ERR_BADREQ);
    EXPECT_EQ(ioctlResult(UFS_IOCTL_INIT, (void *)16), UFS_ERR_BADREQ);
    // No kernel memory for the reply.
    ASSERT_EQ(command("kmemfail 1"), 0);
    // The injected failure has to be used up by this request, since the one after it is expected
    // to get a reply.
    EXPECT_EQ(getmap(fd, ino, 0, 8192, 4096, 0).rc, UFS_ERR_NOMEM);
    // A head-only buffer: partial, nothing mapped.
    Map head = getmap(fd, ino, 0, 8192, 64, 0);
    EXPECT_EQ(head.rc, UFS_ERR_PARTIAL);
    EXPECT_EQ(head.head.msgLen, 64);
    EXPECT_EQ(head.head.nExtents, 0);
    // The module still works, and unloads once its device is closed.
    EXPECT_EQ(getmap(fd, ino, 0, 8192, 4096, 0).rc, 0);
    std::string out;
    EXPECT_NE(command("modunload corvaneufsmod", &out), 0) << "unloaded while open";
    dev_close(dev);
    // Keeps TearDown from closing the device a second time.
    dev = -1;
    int r = -1;
    // The unload is retried for about 2 seconds instead of being required right after the close.
    for (int i = 0; i < 200 && r != 0; i++) {
        r = command("modunload corvaneufsmod", &out);
        if (r != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(r, 0) << out;
    struct stat st;
    EXPECT_NE(stat((disk.root + CORVANE_UFSMOD_DEVICE).c_str(), &st), 0);
    // A load whose minor node cannot be made still attaches, and says so.
    messages();
    ASSERT_EQ(command("minorfail 1"), 0);
    EXPECT_EQ(command("modload " + kModule, &out), 0) << out;
    EXPECT_NE(messages().find("Failed to create minor"), std::string::npos);
    EXPECT_NE(stat((disk.root + CORVANE_UFSMOD_DEVICE).c_str(), &st), 0);
}

TEST_F(UfsModule, ConcurrentCallersEachGetTheirOwnFilesMap)
{
    ASSERT_EQ(init(), 0);
    constexpr int kCallers = 4, kRounds = 25;
    std::vector<int> files;
    for (int i = 0; i < kCallers; i++) {
        // Each file: data, a hole the first request allocates, data; sizes differ per caller.
        int64_t gap = (int64_t)(i + 1) << 16;
        // Caller 0 gets 8192 + 65536 + 4096 = 77824 bytes and caller 3 gets 274432, so a map mixed
        // up between callers has the wrong length. All sizes are multiples of 4096, so fileBytes
        // can equal the size exactly.
        files.push_back(makeFile(("c" + std::to_string(i)).c_str(), {{0, 8192}, {8192 + gap, 4096}},
                                 8192 + gap + 4096, true));
    }
    std::vector<pid_t> kids;
    for (int i = 0; i < kCallers; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            int fd = files[i];
            // Must follow the same formula as the file creation above.
            int64_t size = 8192 + ((int64_t)(i + 1) << 16) + 4096;
            for (int r = 0; r < kRounds; r++) {
                // Children use the device and file descriptors inherited through fork. Round 0
                // allocates the hole; later rounds should find it mapped.
                Map m = getmap(fd, inodeOf(fd), 0, size, 4096, UFS_MAP_ALLOCATE);
                int64_t sectors = 0;
                // An extent without a positive sector subtracts a million, far more than the 536
                // sectors of the largest file, so the sum cannot come out right.
                for (const CompactExtent &e : m.ext)
                    sectors += e.BlockOffset > 0 ? e.nBlocks : -1000000;
                // The exit status tells the round that failed: 10 for the first, 34 for the last.
                if (m.rc != 0 || m.head.fileBytes != size || sectors * 512 != size)
                    _exit(10 + r);
            }
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        // waitpid stores a status only once the child has ended, so -1 still standing after about
        // 30 seconds marks one that hangs.
        int st = -1;
        for (int i = 0; i < 3000 && waitpid(pid, &st, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (st == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "caller status " << st;
    }
    // The range reaches past the end of each file and the return code is not looked at; what
    // counts is that the mapped part holds the file's bytes.
    for (int fd : files)
        expectMapHoldsFile(fd, getmap(fd, inodeOf(fd), 0, 1 << 20, 4096, 0));
}

}  // namespace
