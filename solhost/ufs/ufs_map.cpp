#include "solhost/ufs/ufs_map.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t SECTOR = 512;
// A run is reported in an int by the UFS routine; keep it well inside.
constexpr int64_t MAX_RUN = int64_t(1) << 30;
// Extents asked for per FIEMAP call, and at most per snapshot (about 56 bytes each).
constexpr uint32_t FIEMAP_SLOTS = 512;
constexpr size_t SNAP_EXTENTS = 8192;
constexpr size_t SNAP_FILES = 8;
// A change the file's stamps cannot show (a write already past its time update while the
// snapshot was taken) is seen again after this long.
constexpr auto SNAP_AGE = std::chrono::seconds(1);

// Flags of extents whose bytes are not plainly at fe_physical on the device.
constexpr uint32_t NOT_SECTORS = FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL |
                                 FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_ENCODED |
                                 FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_SHARED;
constexpr uint32_t NOT_PLACED = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC;

// What identifies a file and its state: any write, truncation or allocation changes the times
// (ext4 hands out a finer time once they were asked for), most change size or blocks too.
struct Stamp {
    uint32_t devMajor = 0, devMinor = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    uint64_t blocks = 0;
    int64_t mtimeSec = 0, ctimeSec = 0;
    uint32_t mtimeNsec = 0, ctimeNsec = 0;
    bool operator==(const Stamp &) const = default;
    bool sameFile(const Stamp &o) const { return devMajor == o.devMajor && devMinor == o.devMinor && ino == o.ino; }
};

struct FileShape {
    Stamp stamp;
    int64_t bsize = 0;
    int64_t eofEnd = 0;   // end of the block holding the last byte
};

int stampOf(int fd, Stamp &st)
{
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BLOCKS | STATX_MTIME | STATX_CTIME,
              &sx) != 0)
        return errno;
    if (!S_ISREG(sx.stx_mode))
        return EINVAL;
    st.devMajor = sx.stx_dev_major;
    st.devMinor = sx.stx_dev_minor;
    st.ino = sx.stx_ino;
    st.size = (int64_t)sx.stx_size;
    st.blocks = sx.stx_blocks;
    st.mtimeSec = sx.stx_mtime.tv_sec;
    st.mtimeNsec = sx.stx_mtime.tv_nsec;
    st.ctimeSec = sx.stx_ctime.tv_sec;
    st.ctimeNsec = sx.stx_ctime.tv_nsec;
    return 0;
}

int shapeOf(int fd, FileShape &s)
{
    if (int rc = stampOf(fd, s.stamp))
        return rc;
    struct statfs sf;
    if (fstatfs(fd, &sf) != 0)
        return errno;
    s.bsize = sf.f_bsize > 0 ? sf.f_bsize : 4096;
    s.eofEnd = (s.stamp.size + s.bsize - 1) / s.bsize * s.bsize;
    return 0;
}

// The extents of [from, to) of one file as they were once its data was written out. While the
// file keeps its stamp and the snapshot its age, the map cannot have changed: ext4 moves no
// written block by itself, and every write that could add a block changes the stamp.
struct Snapshot {
    Stamp stamp;
    int64_t from = 0, to = 0;
    std::vector<fiemap_extent> ext;   // ascending, none ending at or before from
    Clock::time_point synced;         // when the stamp was taken before the write-out
    uint64_t gen = 0;                 // g_ufsmapCache.gen it was taken under
    bool used = false;
};

// Snapshots of the last files mapped, and a count of allocations: each one makes every
// snapshot taken before it stale, even one being taken while the allocation ran.
struct SnapCache {
    std::array<Snapshot, SNAP_FILES> files;
    uint64_t gen = 0;
};
std::mutex g_ufsmapLock;   // g_ufsmapCache
SnapCache g_ufsmapCache;

enum class Found { RUN, NOT_PLACED, NOT_SECTORS };

// Sector 0 never holds file data: an extent there has no real place yet.
bool unplaced(const fiemap_extent &e)
{
    return !(e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) && ((e.fe_flags & NOT_PLACED) || e.fe_physical == 0);
}

// The run holding off (from <= off < to) in sn.
Found resolve(const Snapshot &sn, int64_t off, int64_t eofEnd, int64_t *sector, int64_t *len)
{
    *sector = -1;
    auto it = std::upper_bound(sn.ext.begin(), sn.ext.end(), off, [](int64_t o, const fiemap_extent &e) {
        return o < (int64_t)(e.fe_logical + e.fe_length);
    });
    int64_t runEnd;
    if (it == sn.ext.end() || (int64_t)it->fe_logical > off) {
        runEnd = it == sn.ext.end() ? sn.to : (int64_t)it->fe_logical;
    } else if (it->fe_flags & FIEMAP_EXTENT_UNWRITTEN) {
        runEnd = it->fe_logical + it->fe_length;
    } else if (it->fe_flags & NOT_SECTORS) {
        return Found::NOT_SECTORS;
    } else if (unplaced(*it)) {
        return Found::NOT_PLACED;
    } else {
        *sector = (int64_t)(it->fe_physical + (off - it->fe_logical)) / SECTOR;
        runEnd = it->fe_logical + it->fe_length;
    }
    *len = std::min({runEnd, eofEnd, off + MAX_RUN}) - off;
    return Found::RUN;
}

// Reads the extents from off on into sn (up to SNAP_EXTENTS of them, or to eofEnd).
int readExtents(int fd, int64_t off, int64_t eofEnd, Snapshot &sn)
{
    std::vector<unsigned char> buf(sizeof(struct fiemap) + FIEMAP_SLOTS * sizeof(struct fiemap_extent));
    auto *fm = reinterpret_cast<struct fiemap *>(buf.data());
    sn.from = off;
    sn.to = eofEnd;
    sn.ext.clear();
    for (int64_t at = off; at < eofEnd && sn.ext.size() < SNAP_EXTENTS;) {
        memset(buf.data(), 0, buf.size());
        fm->fm_start = at;
        fm->fm_length = eofEnd - at;
        fm->fm_extent_count = FIEMAP_SLOTS;
        if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0)
            return errno == ENOTTY ? EOPNOTSUPP : errno;
        uint32_t n = std::min(fm->fm_mapped_extents, FIEMAP_SLOTS);
        bool last = n < FIEMAP_SLOTS;
        for (uint32_t i = 0; i < n; i++) {
            const fiemap_extent &e = fm->fm_extents[i];
            if (e.fe_flags & FIEMAP_EXTENT_LAST)
                last = true;
            if ((int64_t)(e.fe_logical + e.fe_length) > at && (int64_t)e.fe_logical < eofEnd)
                sn.ext.push_back(e);
        }
        if (last)
            break;
        if (sn.ext.empty())
            return EIO;   // a full answer with nothing in range: the file system answers nonsense
        int64_t next = sn.ext.back().fe_logical + sn.ext.back().fe_length;
        if (next <= at)
            return EIO;   // no progress: the file system answers nonsense
        at = next;
        if (sn.ext.size() >= SNAP_EXTENTS || at >= eofEnd)
            sn.to = std::min(at, eofEnd);
    }
    return 0;
}

Snapshot *slotFor(const Stamp &st)
{
    Snapshot *oldest = &g_ufsmapCache.files[0];
    for (Snapshot &sn : g_ufsmapCache.files) {
        if (sn.used && sn.stamp.sameFile(st))
            return &sn;
        if (!sn.used || (oldest->used && sn.synced < oldest->synced))
            oldest = &sn;
    }
    return oldest;
}

// How a look-up may use what it knew before.
enum class Sync {
    CACHED,      // a snapshot of the file as it is now, or new extents for it without a write-out
    DATASYNC,    // write the data out, then read the extents
    FULLSYNC,    // the same with fsync, for an extent fdatasync left without a place
};

int lookup(int fd, uint64_t off, const FileShape &s, bool useCache, int64_t *sector, int64_t *len)
{
    *sector = -1;
    *len = 0;
    int64_t o = (int64_t)off;
    if (o >= s.eofEnd) {
        *len = s.bsize - o % s.bsize;
        return 0;
    }
    Sync mode = useCache ? Sync::CACHED : Sync::DATASYNC;
    for (;;) {
        uint64_t gen;
        Clock::time_point synced{};
        bool written = false;   // the data was written out since the file got this stamp
        {
            std::lock_guard<std::mutex> g(g_ufsmapLock);
            gen = g_ufsmapCache.gen;
            Snapshot *sn = slotFor(s.stamp);
            if (mode == Sync::CACHED && sn->used && sn->stamp == s.stamp && sn->gen == gen &&
                Clock::now() - sn->synced < SNAP_AGE) {
                if (o >= sn->from && o < sn->to) {
                    Found f = resolve(*sn, o, s.eofEnd, sector, len);
                    if (f == Found::RUN)
                        return 0;
                    if (f == Found::NOT_SECTORS)
                        return EINVAL;
                } else {
                    written = true;
                    synced = sn->synced;
                }
            }
        }
        Snapshot fresh;
        if (int rc = stampOf(fd, fresh.stamp))
            return rc;
        if (!written) {
            // A delayed allocation has no place on the device until written out.
            synced = Clock::now();
            if ((mode == Sync::FULLSYNC ? fsync(fd) : fdatasync(fd)) != 0)
                return errno;
        }
        if (int rc = readExtents(fd, o, s.eofEnd, fresh))
            return rc;
        Stamp after;
        if (int rc = stampOf(fd, after))
            return rc;
        // Only a map of a file nobody wrote while it was read is kept: a write under way shows
        // as a changed stamp or as an extent without a place.
        bool settled = after == fresh.stamp && fresh.stamp == s.stamp &&
                       std::none_of(fresh.ext.begin(), fresh.ext.end(), unplaced);
        Found f = resolve(fresh, o, s.eofEnd, sector, len);
        if (settled) {
            fresh.synced = synced;
            fresh.gen = gen;
            fresh.used = true;
            std::lock_guard<std::mutex> g(g_ufsmapLock);
            *slotFor(fresh.stamp) = std::move(fresh);
        }
        if (f == Found::RUN)
            return 0;
        if (f == Found::NOT_SECTORS)
            return EINVAL;
        if (mode == Sync::FULLSYNC) {
            *sector = -1;
            *len = 0;
            return EAGAIN;
        }
        mode = mode == Sync::CACHED && written ? Sync::DATASYNC : Sync::FULLSYNC;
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
    return lookup(fd, off, s, true, sector, len);
}

int ufsmap_allocate(int rfd, int wfd, uint64_t off, uint64_t size)
{
    if (off > (uint64_t)INT64_MAX / 2 || size > (uint64_t)MAX_RUN)
        return EINVAL;
    FileShape s;
    if (int rc = shapeOf(rfd, s))
        return rc;
    int64_t o = (int64_t)off;
    if (o >= s.stamp.size)
        return 0;
    int64_t from = o - o % s.bsize;
    int64_t want = std::max<int64_t>(size, 1);
    int64_t end = std::min((o + want + s.bsize - 1) / s.bsize * s.bsize, s.stamp.size);

    // Zeros go where the file system says there is a hole now, not where it said so before: the
    // first look-up writes the file out and maps it afresh, the others read that same map.
    std::vector<std::pair<int64_t, int64_t>> holes;
    for (int64_t at = from; at < end;) {
        int64_t sector, len;
        if (int rc = lookup(rfd, (uint64_t)at, s, at != from, &sector, &len))
            return rc;
        if (len <= 0)
            return EIO;
        int64_t stop = std::min(at + len, end);
        if (sector == -1) {
            if (!holes.empty() && holes.back().second == at)
                holes.back().second = stop;
            else
                holes.emplace_back(at, stop);
        }
        at = stop;
    }
    if (holes.empty())
        return 0;

    // Whatever happens below, no snapshot taken before it may answer again.
    struct Invalidate {
        ~Invalidate()
        {
            std::lock_guard<std::mutex> g(g_ufsmapLock);
            g_ufsmapCache.gen++;
        }
    } invalidate;
    // Large writes and one write-out for all the holes: allocating costs about what writing the
    // same zeros once costs. The zeros go to the device directly where the holes allow it (whole
    // blocks), so they neither pass through the cache nor have to be dropped from it; a hole's
    // partial last block (the file ends inside it) goes through the cache.
    alignas(4096) static const char zeros[4 << 20] = {};
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", wfd);
    int dfd = open(self, O_RDWR | O_DIRECT | O_CLOEXEC);
    int err = 0;
    for (const auto &[a, b] : holes) {
        for (int64_t at = a; at < b && !err;) {
            int64_t n = std::min<int64_t>(b - at, sizeof zeros);
            bool direct = dfd >= 0 && at % s.bsize == 0 && n >= s.bsize;
            if (direct)
                n -= n % s.bsize;
            ssize_t w = pwrite(direct ? dfd : wfd, zeros, (size_t)n, at);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && direct && errno == EINVAL) {
                // The file system takes no direct transfer here: through the cache then.
                close(dfd);
                dfd = -1;
                continue;
            }
            if (w <= 0)
                err = w < 0 ? errno : EIO;
            else
                at += w;
        }
        if (err)
            break;
    }
    if (dfd >= 0)
        close(dfd);
    // Also after a failed write: what was written must not stay behind in the cache.
    if (fdatasync(wfd) != 0 && !err)
        err = errno;
    // The zeros were only the means of allocation: keep them out of the cache, where they would
    // hide what clients write to these sectors on the raw device.
    for (const auto &[a, b] : holes)
        posix_fadvise(wfd, a, b - a, POSIX_FADV_DONTNEED);
    return err;
}
