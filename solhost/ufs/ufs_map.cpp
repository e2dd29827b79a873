#include "solhost/ufs/ufs_map.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr int64_t SECTOR = 512;
// A run is reported in an int by the UFS routine; keep it well inside.
constexpr int64_t MAX_RUN = int64_t(1) << 30;
constexpr int FIEMAP_SLOTS = 4;

// Flags of extents whose bytes are not plainly at fe_physical on the device.
constexpr uint32_t NOT_SECTORS = FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL |
                                 FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_ENCODED |
                                 FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_SHARED;
constexpr uint32_t NOT_PLACED = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC;

struct FileShape {
    int64_t size = 0;
    int64_t bsize = 0;
    int64_t eofEnd = 0;   // end of the block holding the last byte
};

int shapeOf(int fd, FileShape &s)
{
    struct stat st;
    struct statfs sf;
    if (fstat(fd, &st) != 0 || fstatfs(fd, &sf) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    s.size = st.st_size;
    s.bsize = sf.f_bsize > 0 ? sf.f_bsize : 4096;
    s.eofEnd = (s.size + s.bsize - 1) / s.bsize * s.bsize;
    return 0;
}


// The first extent that ends after off, in e; found = false when there is none before eofEnd.
int firstExtent(int fd, uint64_t off, uint64_t eofEnd, fiemap_extent &e, bool &found)
{
    alignas(struct fiemap) unsigned char buf[sizeof(struct fiemap) + FIEMAP_SLOTS * sizeof(struct fiemap_extent)];
    memset(buf, 0, sizeof buf);
    auto *fm = reinterpret_cast<struct fiemap *>(buf);
    fm->fm_start = off;
    fm->fm_length = eofEnd - off;
    fm->fm_extent_count = FIEMAP_SLOTS;
    if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0)
        return errno == ENOTTY ? EOPNOTSUPP : errno;
    found = false;
    for (uint32_t i = 0; i < fm->fm_mapped_extents && i < FIEMAP_SLOTS; i++) {
        if (fm->fm_extents[i].fe_logical + fm->fm_extents[i].fe_length > off) {
            e = fm->fm_extents[i];
            found = true;
            break;
        }
    }
    return 0;
}

int lookup(int fd, uint64_t off, const FileShape &s, int64_t *sector, int64_t *len)
{
    *sector = -1;
    *len = 0;
    int64_t o = (int64_t)off;
    if (o >= s.eofEnd) {
        *len = s.bsize - o % s.bsize;
        return 0;
    }
    for (int attempt = 0;; attempt++) {
        // A delayed allocation has no place on the device until written out.
        if (fdatasync(fd) != 0)
            return errno;
        fiemap_extent e;
        bool found = false;
        if (int rc = firstExtent(fd, off, s.eofEnd, e, found))
            return rc;
        int64_t runEnd;
        if (!found || (int64_t)e.fe_logical > o) {
            runEnd = found ? (int64_t)e.fe_logical : s.eofEnd;
        } else if (e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) {
            runEnd = e.fe_logical + e.fe_length;
        } else if (e.fe_flags & NOT_SECTORS) {
            return EINVAL;
        } else if ((e.fe_flags & NOT_PLACED) || e.fe_physical == 0) {
            // Sector 0 never holds file data: an extent there has no real place yet.
            if (attempt == 0 && fsync(fd) == 0)
                continue;
            return EAGAIN;
        } else {
            *sector = (int64_t)(e.fe_physical + (off - e.fe_logical)) / SECTOR;
            runEnd = e.fe_logical + e.fe_length;
        }
        *len = std::min({runEnd, s.eofEnd, o + MAX_RUN}) - o;
        return 0;
    }
}

}  // namespace

int ufsmap_lookup(int fd, uint64_t off, int64_t *sector, int64_t *len)
{
    *sector = -1;
    *len = 0;
    if (off > (uint64_t)INT64_MAX / 2)
        return EINVAL;
    FileShape s;
    if (int rc = shapeOf(fd, s))
        return rc;
    return lookup(fd, off, s, sector, len);
}

int ufsmap_allocate(int rfd, int wfd, uint64_t off, uint64_t size)
{
    if (off > (uint64_t)INT64_MAX / 2 || size > (uint64_t)MAX_RUN)
        return EINVAL;
    FileShape s;
    if (int rc = shapeOf(rfd, s))
        return rc;
    int64_t o = (int64_t)off;
    if (o >= s.size)
        return 0;
    int64_t sector, len;
    if (int rc = lookup(rfd, off, s, &sector, &len))
        return rc;
    if (sector != -1)
        return 0;
    int64_t from = o - o % s.bsize;
    int64_t want = std::max<int64_t>(size, 1);
    int64_t to = std::min({from + (want + s.bsize - 1) / s.bsize * s.bsize, o + len, s.size});

    static const char zeros[65536] = {};
    for (int64_t at = from; at < to;) {
        size_t n = (size_t)std::min<int64_t>(to - at, sizeof zeros);
        ssize_t w = pwrite(wfd, zeros, n, at);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (w == 0)
            return EIO;
        at += w;
    }
    if (fdatasync(wfd) != 0)
        return errno;
    // The zeros were only the means of allocation: keep them out of the cache, where they would
    // hide what clients write to these sectors on the raw device.
    posix_fadvise(wfd, from, to - from, POSIX_FADV_DONTNEED);
    return 0;
}
