#include "ufsmod/ufsmod_walk.h"

#include <algorithm>
#include <cstring>

#include "corvane/ufsmod.h"
#include "corvane/volinfo.h"

static_assert(FSMAPINFO_HEADSIZE == UFS_MAP_HEAD && sizeof(CompactExtent) == UFS_MAP_EXTENT);

namespace {

// The most one allocation request asks for (the routine takes an int of bytes).
constexpr int64_t kMaxAllocation = int64_t(1) << 30;

// The buffer is only byte-aligned as far as the walk knows: fields go in and out by memcpy.
template <typename T>
T getAt(const unsigned char *buf, uint32_t at)
{
    T v;
    memcpy(&v, buf + at, sizeof v);
    return v;
}
template <typename T>
void putAt(unsigned char *buf, uint32_t at, T v)
{
    memcpy(buf + at, &v, sizeof v);
}

// One lookup; false when it gives no run the walk can step over.
bool lookUp(const UFSWalk &w, int64_t cur, int64_t *bn, int *len)
{
    *bn = UFS_HOLE;
    *len = 0;
    if (w.bmapRead(w.ip, (u_offset_t)cur, bn, len) != 0)
        return false;
    return *len > 0 && *len <= INT64_MAX - cur;
}

}  // namespace

int ufsmod_walk(const UFSWalk &w, unsigned char *buf, uint32_t *used)
{
    const uint32_t extOff = offsetof(CompactExtent, BlockOffset), lenOff = offsetof(CompactExtent, nBlocks);
    int64_t cur = w.start & ~(int64_t)(UFS_SECTOR - 1);
    const int64_t fileOffset = cur;
    uint32_t at = UFS_MAP_HEAD;
    int32_t n = 0, status = 0;
    putAt<FSLONG>(buf, offsetof(FSMapInfo, extentType), FS_EXT_COMPACT);

    while (cur < w.end && at < w.bufSize) {
        int64_t bn;
        int len;
        if (!lookUp(w, cur, &bn, &len))
            break;
        if (bn == UFS_HOLE && (w.flags & UFS_MAP_ALLOCATE)) {
            // One request for every hole from here to the end of the walk: each allocation is
            // written out before it is mapped, so piece by piece a large hole costs a write-out
            // per piece. A failed allocation leaves the hole, which then stops the walk below.
            int64_t want = std::min<int64_t>(w.end - cur, kMaxAllocation);
            w.bmapWrite(w.ip, (u_offset_t)cur, (int)want, UFS_ALLOC_ONLY, w.cred);
            if (!lookUp(w, cur, &bn, &len))
                break;
        }
        int64_t sectors = len / UFS_SECTOR;
        uint32_t last = at - UFS_MAP_EXTENT;
        if (n > 0 && bn != UFS_HOLE &&
            bn == getAt<int64_t>(buf, last + extOff) + getAt<int64_t>(buf, last + lenOff)) {
            putAt<int64_t>(buf, last + lenOff, getAt<int64_t>(buf, last + lenOff) + sectors);
        } else {
            if (at + UFS_MAP_EXTENT > w.bufSize)
                break;
            putAt<int64_t>(buf, at + extOff, bn);
            putAt<int64_t>(buf, at + lenOff, sectors);
            if (bn == UFS_HOLE) {
                // Written beyond msgLen: not part of the reply; the walk ends before the hole.
                status = UFS_STATUS_HOLE;
                break;
            }
            at += UFS_MAP_EXTENT;
            n++;
        }
        cur += len;
    }

    putAt<FSLONG>(buf, offsetof(FSMapInfo, msgLen), (FSLONG)at);
    putAt<FSLONG>(buf, offsetof(FSMapInfo, vendorStatus), status);
    putAt<FSLONG>(buf, offsetof(FSMapInfo, nExtents), n);
    putAt<FS64LONG>(buf, offsetof(FSMapInfo, fileOffset), fileOffset);
    putAt<FS64LONG>(buf, offsetof(FSMapInfo, fileBytes), cur - fileOffset);
    *used = at;
    return cur < w.end ? UFS_ERR_PARTIAL : UFS_OK;
}
