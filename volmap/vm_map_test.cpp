// Block maps, sizes and release, against an in-process stand-in for the block-map module.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "volmap/testsupport/vm_testsys.h"
#include "corvane/fslib.h"
#include "volmap/vm_backend.h"


namespace {

// What the module saw, and what it answers.
std::vector<UFSMapRequest> g_reqs;
int g_answer;  // 0, or the driver's negative result
// Set for each map request: "reg" when the descriptor is open on a regular file whose inode is the
// one named in the request, else "bad", so one check shows that the two belong together.
std::string g_reqFileType;

int fakeOpen(const char*, int) { return 77; }
int fakeClose(int) { return 0; }
int fakeIoctl(int, int cmd, void* arg)
{
    // Answered before arg is cast, and not recorded, so that g_reqs counts map requests alone.
    if (cmd == UFS_IOCTL_INIT)
        return 0;
    auto* r = static_cast<UFSMapRequest*>(arg);
    g_reqs.push_back(*r);
    struct stat st;
    g_reqFileType = fstat(r->fd, &st) == 0 && S_ISREG(st.st_mode) && (int32_t)st.st_ino == r->inode ? "reg" : "bad";
    auto* m = reinterpret_cast<FSMapInfo*>(r->reply);
    int64_t start = r->start & ~int64_t(511);
    // 80 bytes are the 64-byte head and one 16-byte extent, a start block and a block count.
    m->msgLen = 80;
    m->nExtents = 1;
    m->extentType = 0;
    m->fileOffset = start;
    // Rounded up to whole 512-byte blocks: start 0 and end 10000 give 10511, masked to 10240,
    // which makes 20 blocks in the extent below. An end at or before the rounded start gives zero
    // bytes.
    m->fileBytes = r->end > start ? ((r->end - start + 511) & ~int64_t(511)) : 0;
    FSMapInfo_CompactExtents(m)[0] = {1000, m->fileBytes / 512};
    // A failure travels as a negative errno beside the return value -1, so -6 in g_answer arrives
    // as errno -6.
    if (g_answer) {
        errno = g_answer;
        return -1;
    }
    return 0;
}

// node() puts a file on the list and copies its cookie to fc, so getMap and the direct calls that
// pass vc and fc act on the node made last.
struct VolmapMapTest : ::testing::Test {
    std::string dir;
    uint8_t vc[32] = {1}, fc[32] = {};
    alignas(8) unsigned char buf[4096];
    FSMapInfo* map = reinterpret_cast<FSMapInfo*>(buf);
    uint32_t room = sizeof buf;

    void SetUp() override
    {
        dir = vm_testMakeDir("/tmp/volmap-map-");
        ASSERT_FALSE(dir.empty()) << "/tmp/volmap-map-...: " << strerror(errno);
        vm_testClearNodes();
        FS_Init();
        vm_resetModuleState();
        g_vmDev = {fakeOpen, fakeIoctl, fakeClose};
        // The shell's printf acts as the symbol lister and puts the symbol asked for at
        // 0xfe001000. ufs_initialize fails when it finds no symbols, so the command has to be set
        // before that call.
        g_vmNmCommand = "printf '[7]|0x00000000fe001000|16|FUNC|GLOB|0|1|%s\\n'";
        ASSERT_EQ(ufs_initialize(), 0);
        g_reqs.clear();
        g_answer = 0;
        unsetenv("WRITEFILL");
    }
    void TearDown() override
    {
        vm_testClearNodes();
        vm_resetModuleState();
        g_vmNmCommand = nullptr;
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // A file node as FS_GetCookies leaves it.
    FILENODE* node(const std::string& path)
    {
        auto* f = static_cast<FILENODE*>(vm_alloc(-8, sizeof(FILENODE), "ufsn"));
        snprintf(f->path, sizeof f->path, "%s", path.c_str());
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            f->dev = st.st_dev;
            f->ino = st.st_ino;
        }
        memcpy(f->volCookie, vc, 32);
        // The cookie is the last four characters of the path: ".../rel" gives "/rel" and
        // ".../nomap" gives "omap". Files whose nodes are listed together need names with
        // different endings, or a lookup finds the newer node.
        snprintf(reinterpret_cast<char*>(f->fileCookie), 32, "%s", path.c_str() + path.size() - 4);
        memcpy(fc, f->fileCookie, 32);
        f->next = fileHead.next;
        f->prev = &fileHead;
        fileHead.next->prev = f;
        fileHead.next = f;
        return f;
    }
    std::string file(const char* name, size_t size, char fill = 'd')
    {
        std::string p = dir + "/" + name;
        std::ofstream(p) << std::string(size, fill);
        return p;
    }
    // The buffer is cleared so that no field of the previous map can satisfy a check, and room is
    // set again because its address is passed.
    int getMap(int64_t off, int64_t len = -1)
    {
        memset(buf, 0, sizeof buf);
        room = sizeof buf;
        return FS_GetLockedMap(vc, fc, off, len, 0, map, &room, 0);
    }
};

// The lengths 4096 and -1 must lead to the same request, from 8192 to the file's end at 1048576.
// The reply's offset 8192 plus its 1040384 bytes then give that end as the allocation.
TEST_F(VolmapMapTest, RequestCoversOffsetToSizeWhateverTheLength)
{
    node(file("f1mb", 1 << 20));
    ASSERT_EQ(getMap(8192, 4096), 0);
    ASSERT_EQ(getMap(8192, -1), 0);
    ASSERT_EQ(g_reqs.size(), 2u);
    for (const auto& r : g_reqs) {
        EXPECT_EQ(r.start, 8192);
        EXPECT_EQ(r.end, 1 << 20);
        EXPECT_EQ(r.flags, 1u);  // holes are allocated unless WRITEFILL is set
        EXPECT_EQ(r.bufSize, sizeof buf);
    }
    EXPECT_EQ(g_reqFileType, "reg");
    EXPECT_EQ(map->allocation, map->fileOffset + map->fileBytes);
    EXPECT_EQ(map->allocation, 1 << 20);
    EXPECT_EQ(room, sizeof buf);  // never written back
    setenv("WRITEFILL", "", 1);
    vm_resetModuleState();
    ASSERT_EQ(ufs_initialize(), 0);
    ASSERT_EQ(getMap(0), 0);
    EXPECT_EQ(g_reqs.back().flags, 0u);
}

// The first map takes 10000 from the file into the node. Setting 12000 with both other sizes at -1
// changes only the node, so the next map reports 12000 while the file on disk keeps its 10000
// bytes.
TEST_F(VolmapMapTest, FirstMapRecordsTheSizeLaterMapsReportTheLogicalSize)
{
    std::string p = file("f10k", 10000);
    node(p);
    ASSERT_EQ(getMap(0), 0);
    EXPECT_EQ(map->fileSize, 10000);
    ASSERT_EQ(FS_SetFileSizes(vc, fc, 0, 12000, -1, -1), 0);
    ASSERT_EQ(getMap(0), 0);
    EXPECT_EQ(map->fileSize, 12000);
    struct stat st;
    stat(p.c_str(), &st);
    EXPECT_EQ(st.st_size, 10000);
}

TEST_F(VolmapMapTest, Results)
{
    std::string p = file("fres", 4096);
    node(p);
    struct Case {
        int answer;
        int rc;
    } cases[] = {{0, 0}, {-6, 1}, {-1, 408}, {-5, 408}};
    for (auto c : cases) {
        g_answer = c.answer;
        EXPECT_EQ(getMap(0), c.rc) << c.answer;
    }
    g_answer = 0;
    size_t before = g_reqs.size();
    EXPECT_EQ(getMap(-512), 408);  // a client's offset below the file's start
    EXPECT_EQ(g_reqs.size(), before);
    uint8_t other[32] = {9};
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(FS_GetLockedMap(vc, other, 0, -1, 0, map, &room, 0), 101);
    EXPECT_EQ(map->vendorStatus, 101);
    EXPECT_EQ(vm_testText(FSMapInfo_ErrorText(map)), "getFileInfo failed to find file info in list.\n");
    // The node stays on the list after the unlink, so the cookie is still found and the failure
    // comes later, at the file: status 101 again, but with another text.
    unlink(p.c_str());
    EXPECT_EQ(getMap(0), 101);
    EXPECT_EQ(vm_testText(FSMapInfo_ErrorText(map)),
              "ERROR|file does not exist and can not be created. " + p);
}

TEST_F(VolmapMapTest, AFifoInPlaceOfTheFileDoesNotHang)
{
    std::string p = dir + "/pipe";
    node(p);
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    // Opening a FIFO can wait for its other end without limit. SIGALRM's default action ends the
    // process after ten seconds, so a hang shows as a failure; alarm(0) cancels the timer once
    // both calls have returned.
    alarm(10);
    EXPECT_EQ(getMap(0), 101);
    EXPECT_EQ(FS_SetFileSizes(vc, fc, 0, 100, 100, -1), 408);  // not the node's own file
    alarm(0);
    EXPECT_TRUE(g_reqs.empty());
}

// The room of 104 bytes leaves 40 after the 64-byte head, which is 20 units of two bytes. The text
// is longer, so unit 19 must be the terminator, and byte 104, the first past the room, must still
// hold 0x5A.
TEST_F(VolmapMapTest, ErrorTextStaysInsideTheRoomOffered)
{
    node(dir + "/" + std::string(200, 'q'));
    memset(buf, 0x5A, sizeof buf);
    room = 64 + 40;
    EXPECT_EQ(FS_GetLockedMap(vc, fc, 0, -1, 0, map, &room, 0), 101);
    EXPECT_EQ(buf[64 + 40], 0x5A);
    EXPECT_EQ(FSMapInfo_ErrorText(map)[19], 0);
}

// mincore writes one byte per page, whose lowest bit tells whether the page is in memory. Mapping
// the file without touching it loads nothing, so counting does not change the count. The file must
// not be empty, since mmap refuses a length of zero.
int residentPages(const std::string& p)
{
    int fd = open(p.c_str(), O_RDONLY);
    struct stat st;
    fstat(fd, &st);
    void* m = mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    size_t pages = (st.st_size + 4095) / 4096;
    std::vector<unsigned char> v(pages);
    mincore(m, st.st_size, v.data());
    int n = 0;
    for (auto b : v)
        n += b & 1;
    munmap(m, st.st_size);
    close(fd);
    return n;
}

// A file just written has its pages in the cache, and Linux does not drop a dirty page before it
// is written out, so a count of zero after purge_purgeFile needs both steps. An empty file must
// give 0 as well.
TEST_F(VolmapMapTest, PurgeWritesAndDropsEveryCachedPage)
{
    std::string p = file("f40m", 40 << 20);
    ASSERT_GT(residentPages(p), 0);
    int fd = open(p.c_str(), O_RDONLY);
    EXPECT_EQ(purge_purgeFile(fd), 0);
    close(fd);
    EXPECT_EQ(residentPages(p), 0);
    std::string empty = file("empty", 0);
    fd = open(empty.c_str(), O_RDONLY);
    EXPECT_EQ(purge_purgeFile(fd), 0);
    close(fd);
    // Windows without a cached page are passed over: pages read back into some windows alone,
    // the last one short, are all dropped again.
    for (std::vector<off_t> at : {std::vector<off_t>{0}, {33 << 20}, {20 << 20, (40 << 20) - 4096}}) {
        fd = open(p.c_str(), O_RDONLY);
        char b[4096];
        for (off_t o : at)
            ASSERT_EQ(pread(fd, b, sizeof b, o), (ssize_t)sizeof b);
        // At least, because the kernel may read ahead and cache more pages than were asked for.
        ASSERT_GE(residentPages(p), (int)at.size());
        EXPECT_EQ(purge_purgeFile(fd), 0);
        close(fd);
        EXPECT_EQ(residentPages(p), 0) << at.size() << " windows read at " << at[0];
    }
}

std::string readAll(const std::string& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST_F(VolmapMapTest, Growth)
{
    struct Case {
        bool fill;
        int64_t from, to;
    } cases[] = {
        {true, 512 * 1024 + 100, 3 << 20},  // unaligned start: direct I/O is only advice
        {true, 1536 * 1024, 1843 * 1024},
        {false, 4096, 3 << 20},
    };
    for (auto c : cases) {
        if (c.fill)
            setenv("WRITEFILL", "1", 1);
        else
            unsetenv("WRITEFILL");
        vm_resetModuleState();
        std::string p = file("grow", static_cast<size_t>(c.from), 'g');
        ASSERT_EQ(sizeFile(node(p), c.to), 0) << c.from << "->" << c.to;
        std::string data = readAll(p);
        ASSERT_EQ(static_cast<int64_t>(data.size()), c.to);
        EXPECT_EQ(data.substr(0, c.from), std::string(c.from, 'g'));
        EXPECT_EQ(data.find_first_not_of('\0', c.from), std::string::npos);
        struct stat st;
        stat(p.c_str(), &st);
        // st_blocks counts the 512-byte units really allocated. A hole takes none, so the 4096
        // bytes of the unfilled case stay far below 1572864, half of 3 MiB.
        if (c.fill)
            EXPECT_GE(st.st_blocks * 512, c.to);  // written, not a hole
        else
            EXPECT_LT(st.st_blocks * 512, c.to / 2);
        unlink(p.c_str());
    }
}

TEST_F(VolmapMapTest, SetFileSizesNeverShrinksAndAFailedGrowthTruncatesNothing)
{
    std::string p = file("fs", 8192, 'k');
    node(p);
    EXPECT_EQ(FS_SetFileSizes(vc, fc, 0, -1, 4096, -1), 0);
    EXPECT_EQ(readAll(p), std::string(8192, 'k'));
    // Growth beyond what the process may write fails; the second try with minAlloc -1 must not
    // turn into a truncation.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old, lim;
    getrlimit(RLIMIT_FSIZE, &old);
    lim = old;
    // The 1 MiB limit lies between the file's 8192 bytes and the 4 MiB asked for. With SIGXFSZ
    // ignored, passing it fails with EFBIG instead of ending the process. The old limit returns
    // right after the call, so it does not bind later writes.
    lim.rlim_cur = 1 << 20;
    setrlimit(RLIMIT_FSIZE, &lim);
    int rc = FS_SetFileSizes(vc, fc, 0, -1, 4 << 20, -1);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(readAll(p), std::string(8192, 'k'));
    EXPECT_TRUE(vm_testLogged("FS_SetFileSizes failed for allocation size 4194304 trying minAlloc size"));
    EXPECT_TRUE(vm_testLogged("FS_SetFileSizes failed for minAlloc size -1"));
    uint8_t none[32] = {5};
    EXPECT_EQ(FS_SetFileSizes(vc, none, 0, 1, 1, -1), 408);
}

int64_t g_free;  // what the volume can still allocate, as the test's volume says
int64_t testFree(int) { return g_free; }

// Growth past the file's size is allocation ahead of writes: made whole or not at all, so that a
// file never takes in part the room another file's writes need. Growth to the size itself (the
// Close's) is no allocation and is always made.
TEST_F(VolmapMapTest, GrowthPastTheSizeIsMadeOnlyWhereTheVolumeHasRoomForAllOfIt)
{
    // The file starts each row with 4096 bytes. Growing it to 1048576 needs 1044480 more: exactly
    // that much free is enough, one byte less leaves the file alone. The minimum of 65536 needs
    // 61440, so 65536 free will do and 4096 will not. When the allocation equals the file size,
    // zero free bytes do not stop it, and neither does a free count of -1.
    struct Case {
        const char* what;
        int64_t fileSize, allocSize, minAlloc, free, want;
    } cases[] = {
        {"room for all of it", 4096, 1 << 20, -1, (1 << 20) - 4096, 1 << 20},
        {"no room for it", 4096, 1 << 20, -1, (1 << 20) - 4097, 4096},
        {"room for the minimum only", 4096, 1 << 20, 65536, 65536, 65536},
        {"no room for the minimum either", 4096, 1 << 20, 65536, 4096, 4096},
        {"the size itself", 65536, 65536, -1, 0, 65536},
        {"a volume that cannot tell", 4096, 1 << 20, -1, -1, 1 << 20},
    };
    auto saved = g_vmFreeBytes;
    g_vmFreeBytes = testFree;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = file("ahead", 4096, 'a');
        node(p);
        ASSERT_EQ(getMap(0), 0);  // records the size
        g_free = c.free;
        // Growth left out for want of room still returns 0, so only the size on disk tells the
        // rows apart.
        EXPECT_EQ(FS_SetFileSizes(vc, fc, 0, c.fileSize, c.allocSize, c.minAlloc), 0);
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.want);
        EXPECT_EQ(readAll(p).substr(0, 4096), std::string(4096, 'a'));
        ASSERT_EQ(FS_UnlockMap(vc, fc), 0);
        unlink(p.c_str());
    }
    g_vmFreeBytes = saved;
}

// The map records 20000 bytes, the size 5000 is only noted, and the appended 3000 make 23000; the
// release then cuts to 5000. The second file had no map, so its 7000 bytes stay although 100 was
// set. The empty list at the end shows that both releases removed their nodes.
TEST_F(VolmapMapTest, ReleaseCutsBackOnlyAfterAMapRecordedTheSize)
{
    std::string p = file("rel", 20000, 'r');
    node(p);
    ASSERT_EQ(getMap(0), 0);
    ASSERT_EQ(FS_SetFileSizes(vc, fc, 0, 5000, 5000, -1), 0);
    std::ofstream(p, std::ios::app) << std::string(3000, 'z');  // grown meanwhile
    ASSERT_EQ(FS_UnlockMap(vc, fc), 0);
    EXPECT_EQ(readAll(p), std::string(5000, 'r'));

    std::string q = file("nomap", 7000, 'n');
    node(q);
    ASSERT_EQ(FS_SetFileSizes(vc, fc, 0, 100, -1, -1), 0);  // size set, but no map recorded one
    ASSERT_EQ(FS_UnlockMap(vc, fc), 0);
    EXPECT_EQ(readAll(q).size(), 7000u);
    EXPECT_EQ(fileHead.next, &fileHead);
}

// Anyone who can write in the share can put a link, or another file, where a mapped file was.
// Maps, growth and the cut-back at release act on the node's own file or on nothing.
// A file cut over NFS after its map was given: a size sent for that map (a Close served late)
// grows it no further than its last block, where a client's writes can still lie, and the release
// that follows keeps it as the cut and what came after left it. Allocation asked ahead of a write
// is still made.
TEST_F(VolmapMapTest, ASizeFromBeforeACutDoesNotGrowTheFileBack)
{
    // grown is the size after FS_SetFileSizes, released the size after FS_UnlockMap. In the third
    // row 5100 falls in the block where 5000 ends, which reaches 5120 even with 512-byte blocks,
    // so it is taken. In the fourth the space up to 1048576 is made, then given back at release
    // down to 700000.
    struct Case {
        const char* what;
        int64_t cutTo, fileSize, allocSize, grown, released;
    } cases[] = {
        {"cut to nothing", 0, 1000000, 1000000, 0, 0},
        {"written again shorter", 700000, 1000000, 1000000, 700000, 700000},
        {"inside the last block", 5000, 5100, 5100, 5100, 5100},
        {"allocation ahead of a write", 700000, 700000, 1 << 20, 1 << 20, 700000},
        {"not cut: the size is taken as ever", 1000448, 2000000, 2000000, 2000000, 2000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = file("cut", 1000448, 'o');
        node(p);
        ASSERT_EQ(getMap(0), 0);
        // Emptied first so that the new content is all 'n': an old 'o' coming back would fail the
        // checks below.
        ASSERT_EQ(truncate(p.c_str(), 0), 0);
        std::ofstream(p, std::ios::app) << std::string(static_cast<size_t>(c.cutTo), 'n');
        EXPECT_EQ(FS_SetFileSizes(vc, fc, 0, c.fileSize, c.allocSize, -1), 0);
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.grown);
        ASSERT_EQ(FS_UnlockMap(vc, fc), 0);
        std::string data = readAll(p);
        EXPECT_EQ(static_cast<int64_t>(data.size()), c.released);
        EXPECT_EQ(data.substr(0, static_cast<size_t>(c.cutTo)), std::string(static_cast<size_t>(c.cutTo), 'n'));
        EXPECT_EQ(data.find_first_not_of('\0', static_cast<size_t>(c.cutTo)), std::string::npos);
        unlink(p.c_str());
    }
}

TEST_F(VolmapMapTest, AFileSwappedAfterItsCookiesWereMadeIsLeftAlone)
{
    // The swaps call for different guards: a link as the last name, another file under the same
    // name, which an open that follows no links still accepts and only device and inode give away,
    // and a link in place of the parent directory.
    enum Swap { LINK_TO_OUTSIDE, OTHER_FILE, DIRECTORY_LINK };
    for (Swap swap : {LINK_TO_OUTSIDE, OTHER_FILE, DIRECTORY_LINK}) {
        SCOPED_TRACE(swap);
        std::string base = dir + "/case" + std::to_string(swap);
        std::string outside = base + "-outside", sub = base + "/sub";
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
        std::ofstream(outside + "/f") << std::string(20000, 'v');
        std::string p = sub + "/f";
        std::ofstream(p) << std::string(20000, 'f');
        node(p);
        ASSERT_EQ(getMap(0), 0);
        // A cut to 5000 is now pending, below the 20000 bytes of the file swapped in, so a release
        // acting on the wrong file would visibly shorten it.
        ASSERT_EQ(FS_SetFileSizes(vc, fc, 0, 5000, 5000, -1), 0);

        switch (swap) {
        case LINK_TO_OUTSIDE:
            ASSERT_EQ(unlink(p.c_str()), 0);
            ASSERT_EQ(symlink((outside + "/f").c_str(), p.c_str()), 0);
            break;
        case OTHER_FILE:
            std::ofstream(sub + "/g") << std::string(20000, 'v');
            ASSERT_EQ(rename((sub + "/g").c_str(), p.c_str()), 0);
            break;
        case DIRECTORY_LINK:
            ASSERT_EQ(rename(sub.c_str(), (base + "/old").c_str()), 0);
            ASSERT_EQ(symlink(outside.c_str(), sub.c_str()), 0);
            break;
        }
        std::string victim = swap == OTHER_FILE ? p : outside + "/f";
        g_reqs.clear();
        EXPECT_EQ(getMap(0), 101);
        EXPECT_TRUE(g_reqs.empty()) << "another file went to the module";
        EXPECT_EQ(FS_SetFileSizes(vc, fc, 0, 5000, 40000, -1), 408);
        EXPECT_EQ(FS_UnlockMap(vc, fc), 0);
        EXPECT_EQ(readAll(victim), std::string(20000, 'v'));
    }
}

TEST(VolmapKernelSymbols, LastListedLineWinsAndMissingSymbolsFail)
{
    struct Case {
        const char* line;
        bool found;
        uint64_t addr;
    } lines[] = {
        {"[12]|0x00000000fe123456|64|FUNC|GLOB|0|2|bmap_read\n", true, 0xfe123456},
        {"[13]|fe00aa|64|FUNC|GLOB|0|2|x\n", true, 0xfe00aa},
        {"no bars here\n", false, 0},
        {"[1]|only one bar\n", false, 0},
    };
    for (auto c : lines) {
        bool found;
        EXPECT_EQ(vm_parseNmLine(c.line, &found), c.addr) << c.line;
        EXPECT_EQ(found, c.found) << c.line;
    }
    // The second address is expected although its line's name carries an extra _x, so the order of
    // the lines decides and not the names.
    g_vmNmCommand = "printf '[1]|0x10|8|FUNC|GLOB|0|1|%s\\n[2]|0x20|8|FUNC|GLOB|0|1|%s_x\\n'";
    EXPECT_EQ(getKernelSymbol("bmap_read"), 0x20u);
    // true prints nothing, so there is no line to parse: the lookup returns 0 and logs, and
    // ufs_initialize then returns -1.
    g_vmNmCommand = "true %s";
    EXPECT_EQ(getKernelSymbol("ufs_iget"), 0u);
    EXPECT_TRUE(vm_testLogged("getKernelSymbol: Failed to find [ufs_iget]"));
    vm_resetModuleState();
    EXPECT_EQ(ufs_initialize(), -1);
    g_vmNmCommand = nullptr;
}

TEST(VolmapMapDump, CanonicalMapPrintsTheHeadOnly)
{
    alignas(8) unsigned char b[256] = {};
    auto* m = reinterpret_cast<FSMapInfo*>(b);
    m->extentType = 3;
    m->nExtents = 2;
    m->msgLen = 128;
    size_t before = g_vmTestLog.size();
    dumpFSMapInfo(m);
    EXPECT_EQ(g_vmTestLog.size() - before, 8u);
    m->extentType = 0;
    // The dump is held to msgLen: 128 bytes less the 64-byte head leave room for 4 extents of 16
    // bytes, and two lines for each add 8 to the 8 of the head.
    m->nExtents = 1000;  // more than the record holds
    before = g_vmTestLog.size();
    dumpFSMapInfo(m);
    EXPECT_EQ(g_vmTestLog.size() - before, 8u + 2 * 4);
    EXPECT_EQ(g_vmTestLog[before], "3 msgLen              128\n");
}

}  // namespace
