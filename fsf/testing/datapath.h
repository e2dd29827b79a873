// A fixture for the fused data path: a volume of one of the six layouts on fake member disks, the
// fake controller handing out maps of that layout (each file its own region of the volume), and
// a small stand-in of the platform's routing of one open file's transfers: through the data
// cache when the file has one, else straight to fsf_read and fsf_write.
#pragma once

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "fsf/testing/fake_disks.h"
#include "fsf/testing/fake_rw.h"
#include "fsf/testing/fixture.h"
#include "fsf/testing/volmaps.h"

namespace fake {

struct Layout {
    const char *name;
    int glom, glomInfo, blockSize, fsType;
    std::vector<DiskSpec> disks;
    bool verbose;               // the controller sends verbose extents (SAM)
};

// Bytes of the volume each file may use, and so the largest allocation the controller grants.
constexpr int64_t kRegion = 2 << 20;

inline const std::vector<Layout> &layouts()
{
    static const std::vector<Layout> all = {
        {"simple", FS_GLOM_SIMPLE, 0, 512, FS_TYPE_UFS, {{32768}}, false},
        {"simple4k", FS_GLOM_SIMPLE, 0, 4096, FS_TYPE_UFS, {{4096}}, false},
        {"concat", FS_GLOM_CONCAT, 0, 512, FS_TYPE_UFS, {{5000}, {7000}, {20000}}, false},
        {"ntstripe", FS_GLOM_NTSTRIPE, 64, 512, FS_TYPE_UFS, {{12000}, {12000}, {12000}}, false},
        {"ufsstripe", FS_GLOM_UFSSTRIPE, 16, 512, FS_TYPE_UFS, {{16384}, {16384}}, false},
        {"sam", FS_GLOM_SAM, 65536, 512, FS_TYPE_SAM,
         {{16384, 0, 0}, {16384, 0, FS_DISK_STRIPECONT}, {16384, 0, 0}, {16384, 0, FS_DISK_STRIPECONT}}, true},
        {"velt", FS_GLOM_VELTLVM_RAID0, 65536, 512, FS_TYPE_UFS,
         {{8192, 0, 0, 'A'}, {8192, 0, 0, 'B'}, {8192, 0, 0, 'C'}, {8192, 0, 0, 'D'},
          {8192, 8192, 0, 'A'}, {8192, 8192, 0, 'B'}, {8192, 8192, 0, 'C'}, {8192, 8192, 0, 'D'}}, false},
    };
    return all;
}

// Bytes one member disk needs for the layout's slices.
inline int64_t memberBytes(const Layout &l)
{
    int64_t most = 0;
    for (auto &d : l.disks)
        most = std::max(most, (d.blockOffset + d.nBlocks) * l.blockSize);
    return most;
}

template <typename T> void put(unsigned char *p, int off, T v) { memcpy(p + off, &v, sizeof v); }

// The map of a whole file as the controller of the layout sends it, at base of a reply: compact
// runs over the file's region, or for SAM one verbose extent on a group leader.
inline int putLayoutMap(const Layout &l, unsigned char *r, int base, int cap, const FakeFile &f, int extents)
{
    const int64_t alloc = f.allocation;
    const int n = alloc <= 0 ? 0 : l.verbose ? 1 : extents;
    const int esz = l.verbose ? (int)sizeof(VerboseExtent) : (int)sizeof(CompactExtent);
    const int bytes = FSMAPINFO_HEADSIZE + esz * n;
    if (base + bytes > cap)
        return -1;
    memset(r + base, 0, FSMAPINFO_HEADSIZE);
    put<int64_t>(r, base + 0, f.size);
    put<int64_t>(r, base + 8, alloc);
    put<int32_t>(r, base + 16, bytes);
    put<int32_t>(r, base + 24, n);
    put<int32_t>(r, base + 28, l.verbose ? FS_EXT_VERBOSE : FS_EXT_COMPACT);
    put<int64_t>(r, base + 32, 0);
    put<int64_t>(r, base + 40, n ? alloc : 0);
    unsigned char *e = r + base + FSMAPINFO_HEADSIZE;
    if (l.verbose && n) {
        VerboseExtent v{};
        v.LogicalByteAddr = 0;
        v.PhysicalByteAddr = f.firstBlock * 512;
        v.nBytes = alloc;
        v.VolumeOrdinal = f.nodeId % 2 ? 0 : 2;
        memcpy(e, &v, sizeof v);
    } else {
        int64_t blocks = alloc / l.blockSize, per = n ? (blocks + n - 1) / n : 0;
        for (int i = 0; i < n; i++) {
            CompactExtent c{};
            c.BlockOffset = f.firstBlock + per * i;
            c.nBlocks = std::max<int64_t>(0, std::min<int64_t>(per, blocks - per * i));
            memcpy(e + sizeof c * i, &c, sizeof c);
        }
    }
    return base + bytes;
}

class PathTest : public CoreTest {
protected:
    FusedMount *mount = nullptr;
    const Layout *layout = nullptr;
    int mapExtents = 3;

    // One open file as the platform holds it.
    struct File {
        std::string name;         // path below the mount, "/f1"
        void *key = nullptr;
        IR *ir = nullptr;
        CacheHandle *cache = nullptr;
    };

    void SetUp() override
    {
        CoreTest::SetUp();
        cfg.cacheConfig.initialized = 1;
        cfg.cacheConfig.LineSize = 65536;
        cfg.cacheConfig.MaxMemory = 4 << 20;
        cache_init(&cfg.cacheConfig, &stats.cacheStats);
        ASSERT_EQ(stripeio_Initialize(), 0);
        signalPending() = 0;
        cacheBackend() = nullptr;
    }
    void TearDown() override
    {
        stripeio_Shutdown();
        dropDisks();
        cacheBackend() = nullptr;
    }

    // Fakes the volume of the layout on fresh member disks and fuses it at /mnt/a.
    void useLayout(const Layout &l, const std::string &fileDir = "")
    {
        layout = &l;
        if (fileDir.empty())
            useMemoryDisks((int)l.disks.size(), memberBytes(l));
        else
            ASSERT_TRUE(useFileDisks(fileDir, (int)l.disks.size(), memberBytes(l)));
        auto v = makeVol(l.glom, l.glomInfo, l.blockSize, l.disks, l.fsType);
        {
            std::lock_guard<std::mutex> g(mdc().lock);
            memcpy(v->Cookie, mdc().cookie, FS_COOKIE_BYTES);
            auto *b = reinterpret_cast<unsigned char *>(v.get());
            mdc().volume.assign(b, b + VolInfo_Size((int)l.disks.size()));
            mdc().blockSize = l.blockSize;
            mdc().maxAllocation = kRegion;
            const Layout *lp = &l;
            int *ext = &mapExtents;
            mdc().mapper = [lp, ext](unsigned char *r, int base, int cap, const FakeFile &f) {
                return putLayoutMap(*lp, r, base, cap, f, *ext);
            };
        }
        FusedMount t{};
        snprintf(t.mountPath, sizeof t.mountPath, "/mnt/a");
        snprintf(t.host, sizeof t.host, "mdc");
        snprintf(t.share, sizeof t.share, "/export");
        ASSERT_EQ(fsf_GetAndAddMount(&t, nullptr, &mount), 0);
        ASSERT_NE(mount, nullptr);
    }

    // The file's region of the volume; index from 0.
    void placeFile(const std::string &name, int index)
    {
        std::lock_guard<std::mutex> g(mdc().lock);
        FakeFile &f = mdc().files["/export|" + name];
        f.firstBlock = layout->verbose ? (int64_t)index * kRegion / 512 : 8 + (int64_t)index * kRegion / layout->blockSize;
        f.nodeId = index + 1;
    }

    int64_t mdcSize(const File &f)
    {
        std::lock_guard<std::mutex> g(mdc().lock);
        return mdc().files["/export|" + f.name].size;
    }

    // Opens (or reopens) the file with the size NFS tells the platform: the controller's.
    int open(File &f, int mode = FSF_MODE_WRITE, bool cached = false)
    {
        static std::atomic<uintptr_t> keys{0x5000};
        if (!f.key)
            f.key = reinterpret_cast<void *>(keys.fetch_add(16));
        std::string path = "/mnt/a" + f.name;
        FusedMount *mm = fsf_FindMountByPath(path.c_str(), 1);
        int rc = fsf_open(mm, path.c_str(), f.key, f.key, mode, mdcSize(f), 1, 0, nullptr);
        if (rc != 0) {
            fsf_UnrefMount(mm);
            return rc;
        }
        f.ir = fsf_findIR(f.key, f.key);
        if (!f.ir)
            return -1;
        if (cached)
            rc = cache_open(&f.cache, f.ir);
        return rc;
    }

    int close(File &f)
    {
        int rc = 0;
        if (f.cache)
            rc = cache_close(f.cache);
        f.cache = nullptr;
        int c = fsf_close(f.ir);
        f.ir = nullptr;
        return rc ? rc : c;
    }

    // A read or write as the platform routes it; *moved the bytes moved (-1 after a failed
    // fused transfer).
    int read(File &f, int64_t off, void *buf, int64_t n, int64_t *moved)
    {
        VmemAddr a = {buf, (size_t)n, VMEM_ADDR_USER, 0};
        if (f.cache) {
            int32_t cnt = (int32_t)n;
            int rc = cache_io(f.cache, BLOCKIO_READ, &a, off, &cnt);
            *moved = rc == 0 ? cnt : -1;
            if (rc != 0 || cnt != 0)
                return rc;
        }
        int64_t pos = off;
        return fsf_read(f.ir, &pos, &a, moved);
    }

    int write(File &f, int64_t off, const void *buf, int64_t n, int64_t *moved)
    {
        VmemAddr a = {const_cast<void *>(buf), (size_t)n, VMEM_ADDR_USER, 0};
        if (f.cache) {
            int rc = fsf_appriseZ(f.ir, off);
            if (rc != 0) {
                *moved = 0;
                return rc;
            }
            int32_t cnt = (int32_t)n;
            rc = cache_io(f.cache, BLOCKIO_WRITE, &a, off, &cnt);
            *moved = rc == 0 ? cnt : -1;
            if (rc == 0 && off + cnt > fsf_getFileSize_cb(f.ir))
                fsf_setFileSize(f.ir, off + cnt);
            return rc;
        }
        int64_t pos = off;
        return fsf_write(f.ir, &pos, &a, moved);
    }

    // A size change as the platform makes it for a truncate: cached lines written back and
    // dropped, a longer file zero-filled up to its new end.
    int truncate(File &f, int64_t to)
    {
        int rc = f.cache ? cache_flush(f.cache, 0, -1, CACHE_FLUSH_DROP) : 0;
        if (rc != 0)
            return rc;
        if (to > fsf_getFileSize_cb(f.ir) && (rc = fsf_appriseZ(f.ir, to)) != 0)
            return rc;
        if (to != fsf_getFileSize_cb(f.ir))
            fsf_setFileSize(f.ir, to);
        // The truncate itself goes to the file server, so the controller knows the size, and
        // the record knows that it does.
        f.ir->sizeSent = to;
        std::lock_guard<std::mutex> g(mdc().lock);
        mdc().files["/export|" + f.name].size = to;
        return 0;
    }

    int64_t size(const File &f) { return fsf_getFileSize_cb(f.ir); }
};

} // namespace fake
