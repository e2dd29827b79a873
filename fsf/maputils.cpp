// Block-map utilities: normalise a map from the controller, join a follow-on map to the open
// file's map, and install the result in the open-file record.
#include <cstring>

#include "corvane/fserrors.h"
#include "fsf/fsf.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"

int32_t maputils_getExtentSize(const FSMapInfo *map)
{
    switch (map->extentType) {
    case FS_EXT_COMPACT: return sizeof(CompactExtent);
    case FS_EXT_SIMPLE:  return sizeof(SimpleExtent);
    default:             return sizeof(VerboseExtent);
    }
}

int64_t maputils_getLength(const VolInfo *vol, const FSMapInfo *map, int i)
{
    const unsigned char *ext = reinterpret_cast<const unsigned char *>(map) + FSMAPINFO_HEADSIZE;
    switch (map->extentType) {
    case FS_EXT_COMPACT:
        return reinterpret_cast<const CompactExtent *>(ext)[i].nBlocks * vol->BlockSize;
    case FS_EXT_SIMPLE:
        return reinterpret_cast<const SimpleExtent *>(ext)[i].NBlocks * vol->BlockSize;
    default:
        return reinterpret_cast<const VerboseExtent *>(ext)[i].nBytes;
    }
}

int32_t maputils_FixupMap(FSMapInfo *map)
{
    if (map->allocation == 0) {
        map->nExtents = 0;
        map->fileOffset = 0;
        map->fileBytes = 0;
        map->msgLen = FSMAPINFO_HEADSIZE;
    }
    if (map->nExtents == 0)
        map->fileBytes = 0;
    // The allocation is where the file's allocated range ends, counted from offset 0: a map that
    // starts further on covers only the part past its start. A follow-on map with nothing
    // allocated past its start covers nothing; counted as covering the allocation, it would sit
    // the next map's extents that much too far on in the file.
    if (map->fileBytes == 0 && map->allocation != 0) {
        int64_t end = (map->allocation + 511) / 512 * 512;
        map->fileBytes = end > map->fileOffset ? end - map->fileOffset : 0;
    }
    return 0;
}

int32_t maputils_ConcatMaps(FSMapInfo *dst, const FSMapInfo *cur, const FSMapInfo *add)
{
    if (!dst || !cur || !add)
        return MAPUTILS_E_MISSING;
    if (cur->nExtents > 0 && cur->fileOffset + cur->fileBytes == add->fileOffset) {
        if (cur->fileOffset != 0)
            return MAPUTILS_E_NOTAT0;
        if (cur->extentType != add->extentType)
            return MAPUTILS_E_KIND;
        // Read every head field before the first write: dst may be either source's buffer.
        FSMapInfo head;
        std::memcpy(&head, cur, FSMAPINFO_HEADSIZE);
        head.msgLen = cur->msgLen + add->msgLen - FSMAPINFO_HEADSIZE;
        head.nExtents = cur->nExtents + add->nExtents;
        head.fileOffset = 0;
        head.fileBytes = cur->fileBytes + add->fileBytes;
        head.allocation = cur->allocation > add->allocation ? cur->allocation : add->allocation;
        head.fileSize = cur->fileSize > add->fileSize ? cur->fileSize : add->fileSize;
        unsigned char *d = reinterpret_cast<unsigned char *>(dst);
        if (dst != cur)
            std::memmove(d, cur, static_cast<size_t>(cur->msgLen));
        std::memmove(d + cur->msgLen, reinterpret_cast<const unsigned char *>(add) + FSMAPINFO_HEADSIZE,
                     static_cast<size_t>(add->msgLen - FSMAPINFO_HEADSIZE));
        std::memcpy(dst, &head, FSMAPINFO_HEADSIZE);
        return 0;
    }
    if (add->fileOffset == 0) {
        if (dst != add)
            std::memmove(dst, add, static_cast<size_t>(add->msgLen));
        return 0;
    }
    return MAPUTILS_E_NOJOIN;
}

int32_t maputils_ResetMap(IR *ir, FSMapInfo *received)
{
    if (!ir || !received)
        return MAPUTILS_E_MISSING;
    int32_t rc = 0;
    if (ir->mapLock)
        sharedsem_Down(ir->mapLock, 2);
    maputils_FixupMap(received);
    if (!ir->map) {
        auto *m = static_cast<FSMapInfo *>(cormem_memalign(8, received->msgLen, "RM__"));
        if (m) {
            std::memcpy(m, received, static_cast<size_t>(received->msgLen));
            ir->map = m;
        } else {
            rc = FS_E_NOMEM;
        }
    } else {
        FSMapInfo *old = ir->map;
        auto *m = static_cast<FSMapInfo *>(cormem_memalign(8, old->msgLen + received->msgLen, "RM2_"));
        if (!m) {
            rc = FS_E_NOMEM;
        } else if ((rc = maputils_ConcatMaps(m, old, received)) != 0) {
            cormem_free(m);
        } else {
            cormem_free(old);
            ir->map = m;
            int64_t platformSize = fsf_getFileSize_cb(ir);
            if (m->fileSize < platformSize) {
                int64_t before = m->fileSize;
                if (platformSize <= m->allocation) {
                    m->fileSize = platformSize;
                    OSL_Log(LOG_LEVEL_DEBUG1, "extending filesize after from %lld to %lld\n",
                            (long long)before, (long long)m->fileSize);
                } else {
                    // Raised only: an allocation below the map's size does not cut it back.
                    if (m->allocation > m->fileSize)
                        m->fileSize = m->allocation;
                    OSL_Log(LOG_LEVEL_DEBUG1, "extending(2) filesize after from %lld to %lld\n",
                            (long long)before, (long long)m->fileSize);
                }
            } else {
                OSL_Log(LOG_LEVEL_DEBUG1, "no extending fsize:%lld  alloc:%lld\n",
                        (long long)platformSize, (long long)m->fileSize);
            }
        }
    }
    if (ir->mapLock)
        sharedsem_Up(ir->mapLock, 2);
    if (rc != 0)
        OSL_Log(LOG_LEVEL_ERROR, "fsf: resetMap error:%d\n", rc);
    return rc;
}
