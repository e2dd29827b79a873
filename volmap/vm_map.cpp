// Block maps, file sizes and release.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corvane/paths.h"
#include "volmap/vm_backend.h"

static int g_devfd = -1;
static bool g_ufsReady;
static std::atomic<int> g_symLookups;
static int g_writeFill = -1;
const char* g_vmNmCommand;

// The allocation is the server's own write, which may use the blocks kept back for root.
static int64_t fsFreeBytes(int fd)
{
    struct statvfs s;
    if (fstatvfs(fd, &s) != 0)
        return -1;
    return static_cast<int64_t>(s.f_bfree) * static_cast<int64_t>(s.f_frsize);
}
int64_t (*g_vmFreeBytes)(int fd) = fsFreeBytes;

constexpr int64_t VM_PURGE_WINDOW = 16777216;
constexpr int64_t VM_STRETCH_PIECE = 1048576;
constexpr long VM_NR_CACHESTAT = 451;   // cachestat(2), Linux 6.5; the C library has no wrapper

void vm_resetModuleState()
{
    if (g_devfd >= 0 && g_vmDev.close)
        g_vmDev.close(g_devfd);
    g_devfd = -1;
    g_ufsReady = false;
    g_writeFill = -1;
}

int writeZeros()
{
    if (g_writeFill < 0)
        g_writeFill = getenv("WRITEFILL") != nullptr;
    return g_writeFill;
}

uint64_t vm_parseNmLine(const char* line, bool* found)
{
    *found = false;
    const char* a = strchr(line, '|');
    const char* b = a ? strchr(a + 1, '|') : nullptr;
    if (!b)
        return 0;
    std::string field(a + 1, b);
    *found = true;
    return strtoull(field.c_str(), nullptr, 16);
}

uint64_t getKernelSymbol(const char* name)
{
    if (g_symLookups.fetch_add(1) != 0) {
        g_symLookups--;
        vm_log(VM_LOG_INFO, "We are doing things twice in getKernelSymbol\n");
        return 0;
    }
    // The names are the back-end's own five constants, never outside input.
    std::string cmd = g_vmNmCommand ? g_vmNmCommand
                                    : vm_rooted(CORVANE_NM) + " -x " + vm_rooted(CORVANE_KSYMS) +
                                          " | grep %s | grep -v FILE";
    char buf[1024];
    snprintf(buf, sizeof buf, cmd.c_str(), name);
    uint64_t addr = 0;
    if (FILE* p = popen(buf, "r")) {
        char line[256];
        while (fgets(line, sizeof line, p)) {
            bool found;
            uint64_t v = vm_parseNmLine(line, &found);
            if (found)
                addr = v;
        }
        pclose(p);
    }
    if (addr == 0)
        vm_log(VM_LOG_ERROR, "getKernelSymbol: Failed to find [%s]\n", name);
    g_symLookups--;
    return addr;
}

int ufs_initialize()
{
    if (g_ufsReady)
        return 0;
    UFSVectors v;
    memset(&v, 0, sizeof v);
    if (!(v.ufs_iget = getKernelSymbol("ufs_iget")) ||
        !(v.ufs_itimes_nolock = getKernelSymbol("ufs_itimes_nolock")) ||
        !(v.bmap_read = getKernelSymbol("bmap_read")) || !(v.bmap_write = getKernelSymbol("bmap_write")) ||
        !(v.ufs_vfsops = getKernelSymbol("ufs_vfsops")))
        return -1;
    std::string dev = vm_rooted(CORVANE_UFSMOD_DEVICE);
    int fd = g_vmDev.open(dev.c_str(), O_RDWR);
    if (fd < 0) {
        vm_log(VM_LOG_INFO, "failed to open kernel driver %s: %s\n", dev.c_str(), strerror(errno));
        return -1;
    }
    if (g_vmDev.ioctl(fd, UFS_IOCTL_INIT, &v) != 0) {
        vm_log(VM_LOG_INFO, "kernel ioctl UFS_IOCTL_INIT failed: %s\n", strerror(errno));
        g_vmDev.close(fd);
        return -1;
    }
    g_devfd = fd;
    g_ufsReady = true;
    return 0;
}

// The pages of [off, off + len) of the file in the cache, or -1 where the system cannot tell.
static int64_t cachedPages(int fd, int64_t off, int64_t len)
{
    struct {
        uint64_t off, len;
    } range = {static_cast<uint64_t>(off), static_cast<uint64_t>(len)};
    struct {
        uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
    } stat = {};
    if (syscall(VM_NR_CACHESTAT, fd, &range, &stat, 0) != 0)
        return -1;
    return static_cast<int64_t>(stat.cache);
}

// Clients write the disk directly, under the server's page cache: dirty pages go to disk and every
// cached page of the file is dropped, or the server later reads, or writes back, stale blocks.
int purge_purgeFile(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    // A read-only shared mapping is not written back by msync on this host: the file's dirty pages
    // (and the allocation behind them) go to disk here, before any page can be dropped.
    if (st.st_size > 0 && fdatasync(fd) != 0)
        return -3;
    for (int64_t off = 0; off < st.st_size; off += VM_PURGE_WINDOW) {
        int64_t len = st.st_size - off < VM_PURGE_WINDOW ? st.st_size - off : VM_PURGE_WINDOW;
        // Most windows of a file the clients write hold no page here: nothing to write or drop.
        if (cachedPages(fd, off, len) == 0)
            continue;
        void* p = mmap(nullptr, static_cast<size_t>(len), PROT_READ, MAP_SHARED, fd, off);
        if (p == MAP_FAILED)
            return -2;
        int rc = msync(p, static_cast<size_t>(len), MS_SYNC | MS_INVALIDATE);
        munmap(p, static_cast<size_t>(len));
        if (rc != 0)
            return -3;
        // Only unmapped clean pages can be dropped.
        posix_fadvise(fd, off, len, POSIX_FADV_DONTNEED);
    }
    return 0;
}

// Direct I/O is advice: a transfer the device refuses unaligned is done through the cache.
static ssize_t writeAdvised(int fd, const void* buf, size_t n, off_t off)
{
    ssize_t w = pwrite(fd, buf, n, off);
    if (w < 0 && errno == EINVAL) {
        int fl = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, fl & ~O_DIRECT);
        w = pwrite(fd, buf, n, off);
        fcntl(fd, F_SETFL, fl);
    }
    return w;
}

static void dropCache(int fd)
{
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

int sizeFile(const FILENODE* node, int64_t size)
{
    // A negative size is never a length: a truncate that "cannot" fail must not be attempted.
    if (size < 0)
        return -1;
    const char* path = node->path;
    struct stat st;
    int fd = vm_openNodeFile(node, O_RDWR, &st);
    if (fd < 0)
        return -1;
    if (size == st.st_size) {
        vm_log(VM_LOG_INFO, "**** No op:  Size %lld for [%s] is correct nothing to do\n", (long long)size, path);
        close(fd);
        return 0;
    }
    if (size < st.st_size || !writeZeros()) {
        vm_log(VM_LOG_INFO, "**** Truncate: Size is %lld needs to be %lld FNAME is %s\n",
               (long long)st.st_size, (long long)size, path);
        // The file system rewrites the new last block through its cache: the cache must hold what
        // the clients wrote to the disk, so it is emptied first.
        if (purge_purgeFile(fd) != 0) {
            close(fd);
            return -1;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_DIRECT);
        int rc = ftruncate(fd, size);
        dropCache(fd);
        close(fd);
        return rc == 0 ? 0 : -1;
    }
    auto* zeros = static_cast<char*>(vm_alloc(-512, static_cast<int>(VM_STRETCH_PIECE), "ufsf"));
    if (!zeros) {
        close(fd);
        return -1;
    }
    vm_log(VM_LOG_INFO, "**** Stretch: Size is %lld needs to be %lld FNAME is %s\n", (long long)st.st_size,
           (long long)size, path);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_DIRECT);
    int rc = 0;
    int64_t cur = st.st_size;
    while (cur < size) {
        int64_t end = (cur / VM_STRETCH_PIECE + 1) * VM_STRETCH_PIECE;
        if (end > size)
            end = size;
        size_t n = static_cast<size_t>(end - cur);
        if (writeAdvised(fd, zeros, n, cur) != static_cast<ssize_t>(n)) {
            rc = -1;
            break;
        }
        cur = end;
    }
    vm_free(zeros);
    dropCache(fd);
    if (g_libLogLevel > 2) {
        struct stat now;
        if (fstat(fd, &now) == 0)
            vm_log(VM_LOG_INFO, "**** Stretch: needed was %lld and size is %lld FNAME is %s\n", (long long)size,
                   (long long)now.st_size, path);
    }
    close(fd);
    return rc;
}

int vm_getLockedMap(const uint8_t* volCookie, const uint8_t* fileCookie, int64_t offset, FSMapInfo* map,
                    uint32_t* room)
{
    FILENODE* node = nullptr;
    if (mdcfslib_getFileInfo(&node, fileCookie, volCookie, map, *room) != 0)
        return VM_NOFILE;
    char text[2 * VM_PATHMAX + 64];
    // The offset comes from a client's request.
    if (offset < 0) {
        snprintf(text, sizeof text, "ERROR|negative map offset for %s", node->path);
        vm_mapText(map, *room, text);
        return FS_E_FAILED;
    }
    struct stat st;
    int fd = vm_openNodeFile(node, O_RDONLY, &st);
    if (fd < 0) {
        vm_log(VM_LOG_INFO, "Failed to open file %s: %s\n", node->path, strerror(errno));
        map->vendorStatus = VM_NOFILE;
        snprintf(text, sizeof text, "%s %s", "ERROR|file does not exist and can not be created.", node->path);
        vm_mapText(map, *room, text);
        return VM_NOFILE;
    }
    if (fstat(fd, &st) != 0) {
        vm_log(VM_LOG_INFO, "failed to stat file %s :%s\n", node->path, strerror(errno));
        map->vendorStatus = VM_NOSTAT;
        snprintf(text, sizeof text, "%s %s", "ERROR|stat failed for file", node->path);
        vm_mapText(map, *room, text);
        close(fd);
        return VM_NOSTAT;
    }
    if (purge_purgeFile(fd) != 0) {
        snprintf(text, sizeof text, "Purge Failed for %s.", node->path);
        vm_mapText(map, *room, text);
        close(fd);
        return FS_E_FAILED;
    }
    if (st.st_ino > INT32_MAX) {
        close(fd);
        return FS_E_FAILED;
    }
    UFSMapRequest req;
    memset(&req, 0, sizeof req);
    req.fd = fd;
    req.inode = static_cast<int32_t>(st.st_ino);
    req.start = offset;
    req.bufSize = *room;
    req.flags = writeZeros() ? 0 : 1;
    req.end = st.st_size;
    req.reply = reinterpret_cast<uintptr_t>(map);
    int ioc = g_vmDev.ioctl(g_devfd, UFS_IOCTL_GETMAP, &req);
    int err = errno;
    if (!node->sizeKnown) {
        node->fileSize = st.st_size;
        node->sizeKnown = 1;
    }
    if (st.st_size > node->diskSize)
        node->diskSize = st.st_size;
    map->fileSize = node->fileSize;
    map->allocation = map->fileOffset + map->fileBytes;
    int rc = ioc == 0 ? VM_OK : err == -6 ? VM_PARTIAL : FS_E_FAILED;
    if (g_libLogLevel > 2)
        dumpFSMapInfo(map);
    close(fd);
    return rc;
}

int vm_setFileSizes(const uint8_t* volCookie, const uint8_t* fileCookie, int64_t fileSize, int64_t allocSize,
                    int64_t minAlloc)
{
    vm_log(VM_LOG_SP, "FS_SetFileSizes fs:%lld as:%lld\n", (long long)fileSize, (long long)allocSize);
    if (fileSize == -1 && allocSize == -1) {
        vm_log(VM_LOG_INFO, "Nothing to do in FS_SetFileSizes\n");
        return 0;
    }
    FILENODE* node = nullptr;
    if (mdcfslib_getFileInfo(&node, fileCookie, volCookie, nullptr, 0) != 0)
        return FS_E_FAILED;
    if (fileSize != -1)
        node->fileSize = fileSize;
    if (allocSize == -1)
        return 0;
    node->allocSize = allocSize;
    struct stat st;
    int fd = vm_openNodeFile(node, O_RDONLY, &st);
    if (fd < 0) {
        vm_log(VM_LOG_ERROR, "FS_SetFileSizes: checkFile function failed for %s in FS_SetFileSizes\n", node->path);
        return FS_E_FAILED;
    }
    int64_t spare = g_vmFreeBytes(fd);
    close(fd);
    if (st.st_size >= allocSize)
        return 0;
    // A size with no allocation ahead (a Close's) grows the file only where a client's writes can
    // lie: inside the blocks its map named. A file cut over NFS after that map has lost them;
    // past its last block a size from before the cut is no write of anyone's but zeros over the
    // file the cut left (a Close the client gave up on, served late). The file keeps its size;
    // the release cuts it no shorter than the size sent.
    int64_t lastBlock = st.st_blksize > 0 ? (st.st_size + st.st_blksize - 1) / st.st_blksize * st.st_blksize
                                          : st.st_size;
    if (fileSize != -1 && allocSize <= fileSize && st.st_size < node->diskSize && allocSize > lastBlock) {
        vm_log(VM_LOG_INFO, "FS_SetFileSizes: %s was cut to %lld since it held %lld: size %lld not taken\n",
               node->path, (long long)st.st_size, (long long)node->diskSize, (long long)allocSize);
        return 0;
    }
    // Growth past the file's size is allocation: the next map fills every hole up to the size on
    // disk. It is made only where the volume has room for all of it; a part would be taken from
    // the other files, which then could not have even the bytes they write. Nothing grown, the
    // map shows the allocation the file has, short of what was asked.
    auto grow = [&](int64_t size) {
        int rc = sizeFile(node, size);
        if (rc == 0 && size > node->diskSize)
            node->diskSize = size;
        return rc;
    };
    auto noRoom = [&](int64_t size) {
        return size > node->fileSize && spare >= 0 && size - st.st_size > spare;
    };
    if (noRoom(allocSize)) {
        vm_log(VM_LOG_INFO, "FS_SetFileSizes: no room for allocation size %lld of %s (%lld bytes free)\n",
               (long long)allocSize, node->path, (long long)spare);
        if (minAlloc > st.st_size && !noRoom(minAlloc))
            return grow(minAlloc);
        return 0;
    }
    int rc = grow(allocSize);
    if (rc == -1) {
        vm_log(VM_LOG_ERROR, "FS_SetFileSizes failed for allocation size %lld trying minAlloc size\n",
               (long long)allocSize);
        rc = grow(minAlloc);
        if (rc == -1)
            vm_log(VM_LOG_ERROR, "FS_SetFileSizes failed for minAlloc size %lld\n", (long long)minAlloc);
    }
    return rc;
}

int vm_unlockMap(const uint8_t* fileCookie)
{
    FILENODE* node = fileHead.next;
    while (node != &fileHead && memcmp(node->fileCookie, fileCookie, VM_COOKIE) != 0)
        node = node->next;
    if (node == &fileHead) {
        vm_log(VM_LOG_INFO, "FS_UnlockMap failed, either the list was empty or the entry was not in the list\n");
        return FS_E_FAILED;
    }
    struct stat st;
    int fd = vm_openNodeFile(node, O_RDONLY, &st);
    if (fd >= 0) {
        close(fd);
        vm_log(VM_LOG_DEBUG1, "name [%s] Stat fileSize %lld fileSize %lld allocSize %lld", node->path,
               (long long)st.st_size, (long long)node->fileSize, (long long)node->allocSize);
        if (node->sizeKnown && node->fileSize < st.st_size)
            sizeFile(node, node->fileSize);
    }
    node->prev->next = node->next;
    node->next->prev = node->prev;
    vm_free(node);
    return 0;
}
