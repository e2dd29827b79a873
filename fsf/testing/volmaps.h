// Builders of volume descriptions and block maps for the engine's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fsf/fsf_blockio.h"
#include "runtime/core/cormem.h"

namespace fake {

// A record in 8-byte aligned storage of its own.
template <typename T> struct Rec {
    std::vector<uint64_t> store;
    // Rounds up to whole 8-byte words and adds a spare one, all zeroed: 20 bytes take 3 + 1 = 4
    // words. Even a Rec of size 0 has storage to point at.
    explicit Rec(size_t bytes = 0) : store((bytes + 7) / 8 + 1, 0) {}
    T *get() { return reinterpret_cast<T *>(store.data()); }
    const T *get() const { return reinterpret_cast<const T *>(store.data()); }
    T *operator->() { return get(); }
};

struct DiskSpec {
    int64_t nBlocks = 0;
    int64_t blockOffset = 0;
    uint32_t flags = 0;
    unsigned char id = 0;     // DiskID byte 0 (IDlength 1)
};

inline Rec<VolInfo> makeVol(int glomType, int glomInfo, int blockSize, const std::vector<DiskSpec> &disks,
                            int fsType = FS_TYPE_UFS)
{
    // The record's size depends on the number of disks, so it is worked out before anything is
    // filled in. Fields not set below stay zero.
    Rec<VolInfo> v(VolInfo_Size((int)disks.size()));
    v->msgLen = VolInfo_Size((int)disks.size());
    v->FStype = fsType;
    v->GlomType = glomType;
    v->GlomInfo = glomInfo;
    v->nDisks = (uint32_t)disks.size();
    v->BlockSize = blockSize;
    FSDisk *d = VolInfo_Disks(v.get());
    for (size_t i = 0; i < disks.size(); i++) {
        d[i].nBlocks = disks[i].nBlocks;
        d[i].BlockOffset = disks[i].blockOffset;
        d[i].DiskFlags = disks[i].flags;
        // An id of 0 asks for the default, the position plus one, so three unnamed disks become 1,
        // 2 and 3. Explicit ids are not compared with these: {0, 1} gives both disks id 1.
        d[i].DiskID[0] = disks[i].id ? disks[i].id : (unsigned char)(i + 1);
        d[i].IDlength = 1;
    }
    return v;
}

template <typename E>
Rec<FSMapInfo> makeMap(int extentType, const std::vector<E> &ext, int64_t fileBytes, int64_t fileOffset = 0)
{
    // Leaves room for one VerboseExtent beyond the extents given; msgLen leaves that room out.
    Rec<FSMapInfo> m(FSMAPINFO_HEADSIZE + sizeof(E) * ext.size() + sizeof(VerboseExtent));
    m->msgLen = FSMAPINFO_HEADSIZE + (int)(sizeof(E) * ext.size());
    m->nExtents = (int)ext.size();
    m->extentType = extentType;
    m->fileOffset = fileOffset;
    m->fileBytes = fileBytes;
    // The file is taken to end where the map ends: offset 8192 with 4096 bytes gives 12288. A test
    // that needs a longer file changes this afterwards.
    m->fileSize = fileOffset + fileBytes;
    m->allocation = fileOffset + fileBytes;
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (!ext.empty())
        memcpy(FSMapInfo_ExtentsAs<E>(m.get()), ext.data(), sizeof(E) * ext.size());
    return m;
}

inline Rec<FSMapInfo> compactMap(const std::vector<CompactExtent> &runs, int blockSize, int64_t fileOffset = 0)
{
    int64_t bytes = 0;
    // The covered length is the sum of the runs: 2 and 3 blocks of 4096 bytes make 20480.
    for (auto &r : runs)
        bytes += r.nBlocks * blockSize;
    return makeMap(FS_EXT_COMPACT, runs, bytes, fileOffset);
}

inline Rec<FSMapInfo> verboseMap(const std::vector<VerboseExtent> &ext, int64_t fileOffset = 0)
{
    int64_t bytes = 0;
    for (auto &e : ext)
        bytes += e.nBytes;
    return makeMap(FS_EXT_VERBOSE, ext, bytes, fileOffset);
}

// Lets a unique_ptr give the converter's map back to cormem, where plain delete would be wrong.
// The deleter is not run for a null map.
struct CmapFree {
    void operator()(FSMapInfo *m) const { cormem_free(m); }
};
using Cmap = std::unique_ptr<FSMapInfo, CmapFree>;

// The canonical map of a range and the converter's result.
inline Cmap canonical(VolInfo *v, const FSMapInfo *m, int64_t off, int64_t n, int32_t *rc)
{
    // Starts null, so the result is an empty Cmap if the converter sets no map; look at *rc before
    // using it.
    FSMapInfo *out = nullptr;
    *rc = GetCanonicalRegion(v, m, off, n, &out);
    return Cmap(out);
}

inline std::vector<VerboseExtent> piecesOf(const FSMapInfo *c)
{
    // Copies the extents, so the list outlives the map. The map must not be null and must hold
    // verbose extents.
    const VerboseExtent *p = FSMapInfo_VerboseExtents(c);
    return std::vector<VerboseExtent>(p, p + c->nExtents);
}

} // namespace fake
