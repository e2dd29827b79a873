// Map converters: the part of an open file's block map that covers one request becomes
// canonical pieces, each on one member disk, by the volume's layout. Simple, concatenated,
// NT-stripe and UFS-stripe volumes share one converter; SAM stripe groups and VELT LVM RAID0
// volumes have their own.
//
// All byte values are signed 64-bit; quotients and remainders are native int64 operations, so
// stripe units that are not powers of two are placed exactly (the piece ends are computed by
// division, not by masking).
#include <cstring>

#include "fsf/fsf_blockio.h"
#include "runtime/core/log.h"

namespace {

// A canonical map is one head followed by pieces back to back, so n pieces take kHead + kPiece * n
// bytes. The buffer checks and the msgLen of a finished map rest on this sum.
constexpr int kHead = FSMAPINFO_HEADSIZE;
constexpr int kPiece = (int)sizeof(VerboseExtent);

VerboseExtent *pieces(FSMapInfo *cmap) { return FSMapInfo_VerboseExtents(cmap); }

// Clears the head and the first piece and sets what every converter sets the same way.
void startCanonical(FSMapInfo *cmap, const FSMapInfo *map, int64_t offset)
{
    // The buffer must already have room for the head and one piece, since capacity is not known
    // here. Pieces after the first are not cleared; append overwrites them whole.
    memset(cmap, 0, kHead + kPiece);
    cmap->fileSize = map->fileSize;
    cmap->allocation = map->allocation;
    cmap->msgLen = kHead;
    cmap->vendorStatus = 0;
    cmap->nExtents = 0;
    cmap->extentType = FS_EXT_CANONICAL;
    cmap->fileOffset = offset;
    cmap->fileBytes = 0;
}

// Appends one piece while it fits the buffer.
bool append(FSMapInfo *cmap, int32_t capacity, const VerboseExtent &p)
{
    // Widened to 64 bits so that the sum cannot overflow near the top of int32. When this fails
    // nothing has been changed, and the map still describes the pieces added so far.
    if ((int64_t)cmap->msgLen + kPiece > capacity)
        return false;
    pieces(cmap)[cmap->nExtents] = p;
    cmap->nExtents++;
    cmap->msgLen += kPiece;
    // The running total is what ufs_ntfs_FSConvertMap compares with the request to know when it is
    // finished, so it must grow with each piece.
    cmap->fileBytes += p.nBytes;
    return true;
}

// Byte length of extent i. Stands in for the map utilities' maputils_getLength until they land
// in fsf_util.h; the same rule: blocks x BlockSize for compact and simple extents, nBytes else.
int64_t extentLength(const VolInfo *vol, const FSMapInfo *map, int i)
{
    // One factor is widened before the multiplication, so long runs do not overflow 32 bits.
    switch (map->extentType) {
    case FS_EXT_COMPACT: return FSMapInfo_CompactExtents(map)[i].nBlocks * (int64_t)vol->BlockSize;
    case FS_EXT_SIMPLE:  return FSMapInfo_SimpleExtents(map)[i].NBlocks * (int64_t)vol->BlockSize;
    default:             return FSMapInfo_VerboseExtents(map)[i].nBytes;
    }
}

// ---- Simple, concatenated, NT stripe, UFS stripe ---------------------------------------------

int64_t nt_stripe_size(const VolInfo *vol)
{
    // GlomInfo is read in two ways for NT stripes: 1024 and above is already bytes, anything
    // smaller is units of 1024. Both 64 and 65536 therefore give 65536 bytes.
    int64_t g = vol->GlomInfo;
    if (vol->GlomType == FS_GLOM_NTSTRIPE && g >= 1024)
        return g;
    return g * 1024;
}

int64_t memberBytes(const VolInfo *vol, uint32_t ord)
{
    return VolInfo_Disks(vol)[ord].nBlocks * (int64_t)vol->BlockSize;
}

// Members laid end to end in disk order. A run that reaches past the last member has no place:
// the map and the volume description disagree.
int32_t concatCalc(const VolInfo *vol, FSMapInfo *cmap, int32_t capacity, VerboseExtent cur)
{
    int64_t p = cur.PhysicalByteAddr;
    uint32_t ord = 0;
    // Takes whole members off the volume address until the rest falls inside one. With members of
    // 1000 and 2000 bytes, address 900 stays on member 0 and address 1200 becomes byte 200 of
    // member 1.
    while (ord < vol->nDisks && p >= memberBytes(vol, ord)) {
        p -= memberBytes(vol, ord);
        ord++;
    }
    if (ord >= vol->nDisks) {
        OSL_Log(LOG_LEVEL_ERROR, "concat: volume byte %lld lies past the last of %u members\n",
                (long long)cur.PhysicalByteAddr, vol->nDisks);
        return FS_E_INVALID_MAP;
    }
    cur.PhysicalByteAddr = p;
    cur.VolumeOrdinal = (int32_t)ord;
    // Splits the run at each member boundary. With the same two members, 300 bytes at 900 become
    // 100 bytes at byte 900 of member 0, then 200 bytes at byte 0 of member 1.
    while (cur.PhysicalByteAddr + cur.nBytes > memberBytes(vol, ord)) {
        VerboseExtent head = cur;
        head.nBytes = memberBytes(vol, ord) - cur.PhysicalByteAddr;
        if (!append(cmap, capacity, head))
            return FS_E_PARTIAL;
        cur.LogicalByteAddr += head.nBytes;
        cur.PhysicalByteAddr = 0;
        cur.nBytes -= head.nBytes;
        cur.VolumeOrdinal = (int32_t)++ord;
        // The run's validity goes with its first piece; the pieces that follow carry 0.
        cur.validity = 0;
        if (ord >= vol->nDisks) {
            OSL_Log(LOG_LEVEL_ERROR, "concat: run at file %lld reaches past the last of %u members\n",
                    (long long)cur.LogicalByteAddr, vol->nDisks);
            return FS_E_INVALID_MAP;
        }
    }
    return append(cmap, capacity, cur) ? 0 : FS_E_PARTIAL;
}

void getOrdinalAndPyshicalOffset(const VolInfo *vol, int64_t s, int64_t p, VerboseExtent &cur)
{
    // q is the stripe unit the address falls in. With s = 65536, 3 disks and p = 300000, q is 4:
    // disk 1, second row, and 65536 + 37856 = byte 103392 on that disk.
    int64_t q = p / s;
    cur.VolumeOrdinal = (int32_t)(q % vol->nDisks);
    cur.PhysicalByteAddr = (q / vol->nDisks) * s + p % s;
}

void getOrdinalAndPyshicalOffsetUfs(const VolInfo *vol, int64_t s, int64_t p, VerboseExtent &cur)
{
    // The same placement counted in file system blocks. With 4096-byte blocks, s = 65536, 3 disks
    // and p = 299008, b is 73 and k is 16: disk 1, block 16 + 9 = 25, byte 102400. k must not be
    // 0, which compactLayoutUsable makes sure of by asking for s >= BlockSize.
    int64_t bs = vol->BlockSize;
    int64_t b = p / bs, k = s / bs;
    cur.VolumeOrdinal = (int32_t)((p / s) % vol->nDisks);
    cur.PhysicalByteAddr = (k * ((b / k) / vol->nDisks) + b % k) * bs;
}

// Stripe units of s bytes dealt round robin over the members; one piece per unit touched.
int32_t stripeCalc(const VolInfo *vol, FSMapInfo *cmap, int32_t capacity, VerboseExtent cur, bool ufs)
{
    int64_t s = ufs ? (int64_t)vol->GlomInfo * 1024 : nt_stripe_size(vol);
    int64_t p = cur.PhysicalByteAddr, total = cur.nBytes, remaining = total, done = 0;
    while (done < total) {
        if (ufs)
            getOrdinalAndPyshicalOffsetUfs(vol, s, p, cur);
        else
            getOrdinalAndPyshicalOffset(vol, s, p, cur);
        // End of the unit that holds p. The first piece may start inside a unit and the last may
        // end inside one; those between are whole units. A run that ends exactly on the boundary
        // takes the else branch and finishes there.
        int64_t next = (p / s) * s + s, piece;
        if (next < p + remaining) {
            piece = next - p;
            p = next;
            remaining -= piece;
        } else {
            piece = remaining;
        }
        done += piece;
        cur.nBytes = piece;
        if (!append(cmap, capacity, cur))
            return ufs ? -1 : FS_E_PARTIAL;
        // cur is the template for the next piece, so it moves on only while bytes are left. Disk
        // and physical address are worked out afresh from p at the top of the loop.
        if (done < total) {
            cur.LogicalByteAddr += piece;
            cur.validity = 0;
        }
    }
    return 0;
}

// Layout parameters the arithmetic of compact runs needs; anything else would place data at a
// wrong disk address.
bool compactLayoutUsable(const VolInfo *vol)
{
    if (vol->BlockSize <= 0)
        return false;
    // Each case asks for what its arithmetic divides by or indexes with: a member for
    // concatenation, and also a positive unit for stripes. A layout not listed here gets no
    // placement.
    switch (vol->GlomType) {
    case FS_GLOM_SIMPLE:
        return true;
    case FS_GLOM_CONCAT:
        return vol->nDisks > 0;
    case FS_GLOM_NTSTRIPE:
        return vol->nDisks > 0 && nt_stripe_size(vol) > 0;
    case FS_GLOM_UFSSTRIPE: {
        // The unit must be a whole number of blocks, because the UFS placement counts in blocks
        // and a fraction would be lost in k = s / bs.
        int64_t s = (int64_t)vol->GlomInfo * 1024;
        return vol->nDisks > 0 && s >= vol->BlockSize && s % vol->BlockSize == 0;
    }
    default:
        return false;
    }
}

} // namespace

extern "C" int32_t ufs_ntfs_FSConvertMap(VolInfo *vol, const FSMapInfo *map, FSMapInfo *cmap,
                                         int32_t *capacity, int64_t offset, int64_t nBytes)
{
    startCanonical(cmap, map, offset);
    int type = map->extentType;
    // Types inside this range that are neither compact nor simple are read as VerboseExtent below,
    // so widen it only for types with that record layout.
    if (type < FS_EXT_COMPACT || type > FS_EXT_CANONICAL) {
        OSL_Log(LOG_LEVEL_ERROR, "convert: extent type %d is none this client reads\n", type);
        return FS_E_INVALID_MAP;
    }
    // Compact runs hold volume blocks and need the layout as well as the block size. Simple
    // extents already name their disk and need the block size alone; verbose ones are in bytes and
    // need neither.
    if ((type == FS_EXT_COMPACT && !compactLayoutUsable(vol)) || (type == FS_EXT_SIMPLE && vol->BlockSize <= 0)) {
        OSL_Log(LOG_LEVEL_ERROR, "convert: no placement for layout %d (unit %d, %u disks, block %d)\n",
                vol->GlomType, vol->GlomInfo, vol->nDisks, vol->BlockSize);
        return FS_E_INVALID_MAP;
    }

    int i = 0;
    int64_t start = map->fileOffset;
    // Compact and simple extents carry no file position, so it is built up from the lengths before
    // them. An offset ahead of map->fileOffset matches no extent and ends as FS_E_UNKNOWN_OFFSET.
    for (; i < map->nExtents; i++) {
        int64_t len = extentLength(vol, map, i);
        if (offset >= start && offset < start + len)
            break;
        start += len;
    }
    if (i >= map->nExtents) {
        OSL_Log(LOG_LEVEL_ERROR, "FS_E_UNKNOWN_OFFSET, inExtent:%d  nExtents:%d\n", i, map->nExtents);
        return FS_E_UNKNOWN_OFFSET;
    }

    const int64_t end = offset + nBytes;
    for (;;) {
        int64_t len = extentLength(vol, map, i);
        // Nonzero just for the first extent used: with offset 5000 in an extent that starts at
        // 4096, delta is 904 and moves both the file and the disk address. Later extents start
        // past offset.
        int64_t delta = start < offset ? offset - start : 0;
        VerboseExtent cur{};
        cur.LogicalByteAddr = start + delta;
        cur.nBytes = len - delta;
        bool hole = false;
        switch (type) {
        case FS_EXT_COMPACT: {
            const CompactExtent &e = FSMapInfo_CompactExtents(map)[i];
            if (e.BlockOffset == -1) {
                // A run without storage: a hole piece, which the dispatch answers as a hole
                // instead of moving data at a volume offset before the slice.
                hole = true;
                cur.validity = FS_VALIDITY_HOLE;
            } else if (e.BlockOffset < 0) {
                OSL_Log(LOG_LEVEL_ERROR, "convert: extent %d at block %lld\n", i, (long long)e.BlockOffset);
                return FS_E_INVALID_MAP;
            } else {
                cur.PhysicalByteAddr = delta + (int64_t)vol->BlockSize * e.BlockOffset;
            }
            break;
        }
        case FS_EXT_SIMPLE: {
            const SimpleExtent &e = FSMapInfo_SimpleExtents(map)[i];
            cur.PhysicalByteAddr = delta + (int64_t)vol->BlockSize * e.VolSliceBlock;
            cur.VolumeOrdinal = (int32_t)e.VolOrd;
            break;
        }
        default: {
            const VerboseExtent &e = FSMapInfo_VerboseExtents(map)[i];
            cur.PhysicalByteAddr = delta + e.PhysicalByteAddr;
            cur.VolumeOrdinal = e.VolumeOrdinal;
            cur.validity = e.validity;
            break;
        }
        }
        // The request may end inside this extent. Trimming before placement keeps concatCalc and
        // stripeCalc from making pieces nobody asked for.
        if (cur.LogicalByteAddr + cur.nBytes > end)
            cur.nBytes = end - cur.LogicalByteAddr;

        int32_t rc;
        // Only a compact run with storage on a multi-disk layout still needs placing. Other
        // extents already have a disk and byte address, and a hole has no address to place.
        if (type != FS_EXT_COMPACT || hole || vol->GlomType == FS_GLOM_SIMPLE)
            rc = append(cmap, *capacity, cur) ? 0 : FS_E_PARTIAL;
        else if (vol->GlomType == FS_GLOM_CONCAT)
            rc = concatCalc(vol, cmap, *capacity, cur);
        else
            rc = stripeCalc(vol, cmap, *capacity, cur, vol->GlomType == FS_GLOM_UFSSTRIPE);
        // On FS_E_PARTIAL the pieces that fitted stay in cmap, and *capacity is left as it was;
        // the other two converters write the needed size there.
        if (rc != 0)
            return rc;

        start += len;
        i++;
        if (cmap->fileBytes >= nBytes)
            return 0;
        // The map ended before the request was covered. This is an error even though cmap already
        // holds pieces for the front part.
        if (i >= map->nExtents) {
            OSL_Log(LOG_LEVEL_ERROR, "FS_E_UNKNOWN_OFFSET(2), inExtent:%d  nExtents:%d\n", i, map->nExtents);
            return FS_E_UNKNOWN_OFFSET;
        }
    }
}

// ---- SAM stripe groups ----------------------------------------------------------------------

namespace {

// Size of the group table. FS_SamConvertMap turns down volumes with more disks before it fills the
// table.
constexpr int kSamMaxDisks = 252;

// The part of one map extent not yet turned into pieces. cvtMapEl2Super loads it, and Super2Canon
// takes one piece off the front per call, moving fileOffset, nBytes, diskOffset and stripeIndex
// along.
struct SuperExtent {
    int64_t fileOffset;
    // Byte address of the current row, the same on each disk of the group; it moves up one unit
    // when the row is used up.
    int64_t diskOffset;
    int64_t nBytes;
    // First disk of the group. The others are taken to follow it in disk order, so a piece lands
    // on volumeOrdinal + stripeIndex.
    int32_t volumeOrdinal;
    int32_t validity;
    int32_t stripeIndex;
    // 1 means the extent stays in one piece on one disk, more means units dealt over that many
    // disks, and 0 means the disk leads no group and cannot be converted.
    int32_t nStripes;
    int32_t stripeUnit;
};

// check is a fixed number that tells the log which test failed. It is not tied to the source line,
// so give a new test a number of its own.
int32_t samFail(int check, int32_t rc)
{
    const char *name = rc == FS_E_INVALID_MAP ? "FS_E_INVALID_MAP"
                     : rc == FS_E_UNKNOWN_OFFSET ? "FS_E_UNKOWN_OFFSET" : "FS_E_PARTIAL";
    OSL_Log(LOG_LEVEL_ERROR, "line %d:  error (%s)\n", check, name);
    return rc;
}

// An ordinal outside the table counts as 0 disks, which the callers turn down, so a bad ordinal
// from the map never indexes past the array.
int32_t groupCount(const int32_t *groups, int32_t ord)
{
    return ord >= 0 && ord < kSamMaxDisks ? groups[ord] : 0;
}

int cvtMapEl2Super(const VolInfo *vol, const FSMapInfo *map, int idx, const int32_t *groups,
                   int64_t fileOff, SuperExtent *se)
{
    *se = SuperExtent{};
    // Past the last extent the rest of the map's byte range is one hole. Its ordinal stays 0,
    // which passes the caller's range check, and a single stripe keeps it in one piece.
    if (idx >= map->nExtents) {
        int64_t end = map->fileOffset + map->fileBytes;
        if (fileOff >= end)
            return -1;
        se->fileOffset = fileOff;
        se->nBytes = end - fileOff;
        se->validity = FS_VALIDITY_HOLE;
        se->nStripes = 1;
    } else if (map->extentType == FS_EXT_VERBOSE) {
        const VerboseExtent &e = FSMapInfo_VerboseExtents(map)[idx];
        // Verbose extents must join without gap or overlap: each has to start exactly where the
        // one before it ended.
        if (e.LogicalByteAddr != fileOff)
            return -1;
        se->fileOffset = e.LogicalByteAddr;
        se->diskOffset = e.PhysicalByteAddr;
        se->nBytes = e.nBytes;
        se->volumeOrdinal = e.VolumeOrdinal;
        se->validity = e.validity;
        // The validity code decides whether the extent is spread over its group or stays whole on
        // the named disk. An unlisted code ends the conversion.
        switch (e.validity) {
        case 0: case 6: case 7: se->nStripes = groupCount(groups, e.VolumeOrdinal); break;
        case 1: case 5:         se->nStripes = 1; break;
        default:                return -1;
        }
    } else if (map->extentType == FS_EXT_SIMPLE) {
        const SimpleExtent &e = FSMapInfo_SimpleExtents(map)[idx];
        se->fileOffset = fileOff;
        // Simple extents are counted in 512-byte sectors here, not in the volume's BlockSize, and
        // take their file position from the caller's cursor.
        se->diskOffset = e.VolSliceBlock * 512;
        se->nBytes = e.NBlocks * 512;
        se->volumeOrdinal = (int32_t)e.VolOrd;
        se->nStripes = groupCount(groups, se->volumeOrdinal);
    } else {
        return -1;
    }
    se->stripeUnit = vol->GlomInfo;
    return 0;
}

// Returns 1 while the extent has more to give, 0 when it is used up, and -1 when it cannot be
// converted. FS_SamConvertMap loads the next extent on 0.
int Super2Canon(SuperExtent *in, VerboseExtent *out)
{
    if (in->nBytes <= 0) {
        OSL_Log(LOG_LEVEL_ERROR, "Super2Canon: in->nBytes<=0 :%lld\n", (long long)in->nBytes);
        return -1;
    }
    if (in->nStripes == 0) {
        OSL_Log(LOG_LEVEL_ERROR, "Super2Canon: in->nStripes==0 :%d\n", in->nStripes);
        return -1;
    }
    *out = VerboseExtent{};
    if (in->nStripes == 1) {
        out->LogicalByteAddr = in->fileOffset;
        out->PhysicalByteAddr = in->diskOffset;
        out->nBytes = in->nBytes;
        out->VolumeOrdinal = in->volumeOrdinal;
        out->validity = in->validity;
        in->fileOffset += in->nBytes;
        in->nBytes = 0;
        return 0;
    }
    // Wraps to the next row before a piece is made, not after, so diskOffset stays that of the
    // last piece until another one is asked for.
    if (in->stripeIndex >= in->nStripes) {
        in->diskOffset += in->stripeUnit;
        in->stripeIndex = 0;
    }
    out->LogicalByteAddr = in->fileOffset;
    out->PhysicalByteAddr = in->diskOffset;
    // A striped piece is always a full unit, even where the request ends earlier; FS_SamConvertMap
    // cuts the two ends once the pieces are laid out.
    out->nBytes = in->stripeUnit;
    out->VolumeOrdinal = in->volumeOrdinal + in->stripeIndex;
    out->validity = in->validity;
    in->fileOffset += in->stripeUnit;
    in->nBytes -= in->stripeUnit;
    in->stripeIndex++;
    return in->nBytes != 0 ? 1 : 0;
}

} // namespace

extern "C" int32_t FS_SamConvertMap(VolInfo *vol, const FSMapInfo *map, FSMapInfo *cmap, int32_t *capacity,
                                    int64_t offset, int64_t nBytes)
{
    const int64_t mapEnd = map->fileOffset + map->fileBytes;
    if (map->vendorStatus != 0) return samFail(301, FS_E_INVALID_MAP);
    if (vol->vendorStatus != 0) return samFail(302, FS_E_INVALID_MAP);
    if (vol->FStype != FS_TYPE_SAM) return samFail(303, FS_E_INVALID_MAP);
    if (vol->nDisks > kSamMaxDisks) return samFail(304, FS_E_INVALID_MAP);
    const FSDisk *disks = VolInfo_Disks(vol);
    // The count is tested first so that disks[0] exists. The first disk may not continue a stripe,
    // as there is no leader before it.
    if (vol->nDisks == 0 || (disks[0].DiskFlags & FS_DISK_STRIPECONT)) return samFail(305, FS_E_INVALID_MAP);
    if (offset < map->fileOffset) return samFail(309, FS_E_UNKNOWN_OFFSET);
    if (offset >= mapEnd) return samFail(310, FS_E_UNKNOWN_OFFSET);
    if (offset + nBytes > mapEnd) return samFail(311, FS_E_UNKNOWN_OFFSET);
    // Must come before the memset, which writes the head and the first piece.
    if (*capacity < kHead + kPiece) return samFail(313, FS_E_PARTIAL);

    memset(cmap, 0, kHead + kPiece);
    cmap->fileSize = map->fileSize;
    cmap->allocation = map->allocation;
    cmap->extentType = FS_EXT_CANONICAL;

    // Holds the number of disks at each group's leader and 0 at its followers. A plain disk, two
    // continuation disks and another plain disk give 3, 0, 0, 1.
    int32_t groups[kSamMaxDisks] = {};
    int32_t leader = 0;
    bool striped = false;
    for (uint32_t d = 0; d < vol->nDisks; d++) {
        uint32_t f = disks[d].DiskFlags;
        if (f & FS_DISK_META) {
            if (f & FS_DISK_STRIPECONT)
                return samFail(331, FS_E_INVALID_MAP);
            leader = (int32_t)d;
        } else if (!(f & FS_DISK_STRIPECONT)) {
            leader = (int32_t)d;
            groups[d] = 1;
        } else {
            striped |= ++groups[leader] > 1;
        }
    }
    // Striped pieces are whole units: without a positive unit no piece advances the file.
    if (striped && vol->GlomInfo <= 0)
        return samFail(314, FS_E_INVALID_MAP);

    SuperExtent se;
    int64_t cursor = map->fileOffset;
    int idx = 0;
    for (;; idx++) {
        // Walks from the front of the map even for a late offset, because simple extents have no
        // position of their own and verbose ones are checked against the running cursor.
        if (cvtMapEl2Super(vol, map, idx, groups, cursor, &se) != 0)
            return samFail(idx >= map->nExtents ? 349 : 342, FS_E_INVALID_MAP);
        if (se.volumeOrdinal < 0 || (uint32_t)se.volumeOrdinal >= vol->nDisks)
            return samFail(343, FS_E_INVALID_MAP);
        if (offset >= se.fileOffset && offset < se.fileOffset + se.nBytes)
            break;
        cursor += se.nBytes;
    }
    if (se.nStripes < 1)
        return samFail(360, FS_E_INVALID_MAP);

    int64_t delta = offset - se.fileOffset;
    if (delta > 0) {
        if (se.nStripes == 1) {
            se.fileOffset += delta;
            se.diskOffset += delta;
            se.nBytes -= delta;
        } else {
            // Skips whole units only. With a 65536-byte unit, 3 disks and delta 300000, q is 4:
            // the file position moves 262144, the disk address one row of 65536, and the next
            // piece is on the group's second disk. The 37856 bytes left over are cut from the
            // first piece at the end.
            int64_t q = delta / se.stripeUnit, adv = q * se.stripeUnit;
            se.fileOffset += adv;
            se.nBytes -= adv;
            se.diskOffset += (q / se.nStripes) * se.stripeUnit;
            se.stripeIndex += (int32_t)(q % se.nStripes);
        }
    }
    // The cursor starts at the unit boundary, which may lie before offset, because the pieces that
    // follow are added to it at full length.
    cursor = se.fileOffset;
    cmap->fileOffset = se.fileOffset;

    const int64_t end = offset + nBytes;
    int64_t count = 0;
    VerboseExtent *out = pieces(cmap);
    for (;;) {
        VerboseExtent p;
        int rc = Super2Canon(&se, &p);
        if (rc < 0)
            return samFail(393, FS_E_INVALID_MAP);
        cursor += p.nBytes;
        cmap->fileBytes += p.nBytes;
        // Pieces that do not fit are still counted, so that the size reported afterwards covers
        // the whole request.
        if (kHead + kPiece * (count + 1) <= *capacity)
            out[count] = p;
        count++;
        if (cursor >= end)
            break;
        // The extent is used up but the request is not. The cursor now stands at its end, which is
        // where the next extent has to begin.
        if (rc == 0) {
            idx++;
            if (cvtMapEl2Super(vol, map, idx, groups, cursor, &se) != 0)
                return samFail(402, FS_E_INVALID_MAP);
            if (se.volumeOrdinal < 0 || (uint32_t)se.volumeOrdinal >= vol->nDisks)
                return samFail(403, FS_E_INVALID_MAP);
        }
    }

    // nExtents is still 0 at this point, so a short buffer yields no usable pieces, just the
    // number of bytes that would have been enough.
    if (kHead + kPiece * count > *capacity) {
        *capacity = (int32_t)(kHead + kPiece * count);
        return FS_E_PARTIAL;
    }
    cmap->nExtents = (int32_t)count;
    cmap->msgLen = (int32_t)(kHead + kPiece * count);
    *capacity = cmap->msgLen;

    // Only a striped start can differ, as it was rounded down to a unit. File and disk address
    // move by the same d, and the piece's end stays put, so the cut below is right even when there
    // is just one piece.
    if (cmap->fileOffset != offset) {
        int64_t d = offset - cmap->fileOffset;
        if (d <= 0)
            return samFail(426, FS_E_INVALID_MAP);
        cmap->fileOffset += d;
        cmap->fileBytes -= d;
        out[0].LogicalByteAddr += d;
        out[0].PhysicalByteAddr += d;
        out[0].nBytes -= d;
    }
    VerboseExtent &last = out[count - 1];
    if (last.LogicalByteAddr + last.nBytes > end) {
        // With a 65536-byte unit and a request that ends 10000 bytes into it, 55536 bytes come off
        // the last piece and off the total.
        int64_t excess = last.LogicalByteAddr + last.nBytes - end;
        last.nBytes -= excess;
        cmap->fileBytes -= excess;
    }
    return 0;
}

// ---- VELT LVM RAID0 -------------------------------------------------------------------------

namespace {

constexpr int kSector = 512;
constexpr int kWidthByte = 103;   // last byte of the VolInfo's system field: the cached width

// Despite the name it does not stop the program: it logs and hands back BLOCKIO_E_NOTCOVERED,
// which the caller has to return itself.
int32_t veltAssert(const char *cond, int line)
{
    OSL_Log(LOG_LEVEL_ERROR, "assert failed( %s ) file:%s line %d\n", cond, "./utils/veltlvmcvt", line);
    return BLOCKIO_E_NOTCOVERED;
}

int32_t countStripes(const VolInfo *vol, int entry)
{
    const FSDisk *d = VolInfo_Disks(vol);
    int len = d[entry].IDlength;
    // A length outside the field falls back to comparing the whole ID, so memcmp stays inside
    // DiskID.
    if (len < 1 || len > FS_DISKID_BYTES)
        len = FS_DISKID_BYTES;
    uint32_t same = 0;
    for (uint32_t i = 0; i < vol->nDisks; i++)
        if (memcmp(d[i].DiskID, d[entry].DiskID, len) == 0)
            same++;
    // A disk that appears in several partition entries repeats its ID. Six entries with each ID
    // seen twice give 6 / 2 = 3 disks side by side.
    return same ? (int32_t)(vol->nDisks / same) : 0;
}

// The stripe width, computed once per mount and kept in the mount's VolInfo. A width that one
// signed byte cannot hold is computed again each time rather than stored wrapped.
int32_t stripeWidth(VolInfo *vol)
{
    signed char *cache = reinterpret_cast<signed char *>(vol) + kWidthByte;
    // Zero or below means no width has been stored yet, so a VolInfo needs this byte at 0 before
    // its first use.
    if (*cache > 0)
        return *cache;
    int32_t w = countStripes(vol, 0);
    if (w > 0 && w <= 127)
        *cache = (signed char)w;
    return w;
}

// The piece of the logical extent that starts at its first byte and ends at the stripe unit's
// end at the latest; -1 when it lies beyond the volume's partition entries.
int VOLEXT_Translate(const VolInfo *vol, int64_t su, int64_t e, int64_t w, const VerboseExtent &log,
                     VerboseExtent *piece)
{
    const FSDisk *d = VolInfo_Disks(vol);
    int64_t lsec = log.PhysicalByteAddr / kSector, nsec = log.nBytes / kSector;
    int64_t b = lsec / su, column = b % w;
    // Entries come in sets of w, and one set holds e * w sectors. With su = 128, e = 1280 and w =
    // 3, sector 5000 is in unit 39, column 0, second set, so entry 3.
    int64_t entry = (lsec / (e * w)) * w + column;
    if (entry < 0 || entry >= (int64_t)vol->nDisks)
        return -1;
    // First a sector on the whole disk, counted from where entry 0 starts; the entry's own start
    // is taken off below. Continuing the example with entry 0 at 0 and entry 3 at 1280: 13 * 128 +
    // 8 = 1672, less 1280 is sector 392, byte 200704 of the entry.
    int64_t sector = d[0].BlockOffset + (b / w) * su + lsec % su;
    int64_t length = nsec < su - lsec % su ? nsec : su - lsec % su;
    *piece = log;
    piece->PhysicalByteAddr = (sector - d[entry].BlockOffset) * kSector;
    piece->nBytes = length * kSector;
    piece->VolumeOrdinal = (int32_t)entry;
    return 0;
}

} // namespace

extern "C" int32_t FS_VELTLVMConvertMap(VolInfo *vol, const FSMapInfo *map, FSMapInfo *cmap,
                                        int32_t *capacity, int64_t offset, int64_t nBytes)
{
    startCanonical(cmap, map, offset);
    if (map->extentType != FS_EXT_COMPACT) {
        OSL_Log(LOG_LEVEL_ERROR, "veltlvm: unhandled extent type %d\n", map->extentType);
        return BLOCKIO_E_NOTCOVERED;
    }
    // These tests run in the order the values are needed: a disk must exist before entry 0 is
    // read, and su, e and w are divisors in VOLEXT_Translate.
    if (vol->nDisks == 0 || vol->BlockSize <= 0)
        return veltAssert("nDisks > 0 && BlockSize > 0", 200);
    const int64_t su = vol->GlomInfo / kSector, e = VolInfo_Disks(vol)[0].nBlocks;
    if (su <= 0 || e <= 0)
        return veltAssert("su > 0 && E > 0", 201);
    const int64_t w = stripeWidth(vol);
    if (w <= 0)
        return veltAssert("width > 0", 202);

    const CompactExtent *runs = FSMapInfo_CompactExtents(map);
    const int64_t bs = vol->BlockSize, end = offset + nBytes;
    int i = 0;
    // The walk counts from file byte 0, so the first run is taken to hold the start of the file.
    int64_t fo = 0;
    for (; i < map->nExtents; i++) {
        int64_t len = runs[i].nBlocks * bs;
        if (offset >= fo && offset < fo + len)
            break;
        fo += len;
    }
    if (i >= map->nExtents)
        return BLOCKIO_E_NOTCOVERED;
    OSL_Log(LOG_LEVEL_DEBUG1, "<<<<<<<<<<<<<<<<<<<< MAP FOR offset %lld nbytes %lld >>>>>>>>>>>>>>>>>>>>\n",
            (long long)offset, (long long)nBytes);

    int64_t cursor = fo, sum = 0, count = 0;
    VerboseExtent *out = pieces(cmap);
    bool done = false;
    for (; i < map->nExtents && !done; i++) {
        if (runs[i].nBlocks < 0)
            return veltAssert("trimmed == 0", 293);
        VerboseExtent log{};
        log.LogicalByteAddr = cursor + sum;
        log.PhysicalByteAddr = runs[i].BlockOffset * bs;
        log.nBytes = runs[i].nBlocks * bs;
        // True for the first run at most. With a run of 8192 bytes at 4096 and offset 5000, d is
        // 904, cursor becomes 5000 and sum 7288, so cursor + sum is again the run's end at 12288,
        // where the next run starts.
        if (log.LogicalByteAddr < offset) {
            int64_t d = offset - log.LogicalByteAddr;
            log.LogicalByteAddr += d;
            log.PhysicalByteAddr += d;
            log.nBytes -= d;
            cursor = offset;
            sum = log.nBytes;
        } else {
            sum += log.nBytes;
        }
        // One piece per stripe unit touched; the address moves on by the piece just made, so each
        // translation after the first starts on a unit boundary.
        while (log.nBytes > 0) {
            VerboseExtent p;
            if (VOLEXT_Translate(vol, su, e, w, log, &p) != 0)
                return veltAssert("entry < nDisks", 330);
            if (p.nBytes > log.nBytes)
                p.nBytes = log.nBytes;
            // Less than a sector left: no piece can advance, the run is not sector-sized.
            if (p.nBytes <= 0)
                return veltAssert("bytes > 0", 335);
            // Counting goes on when the buffer is full, while nExtents, msgLen and fileBytes
            // describe the stored pieces alone. count and nExtents differ exactly when the buffer
            // was too small.
            if (kHead + kPiece * (count + 1) <= *capacity) {
                out[count] = p;
                cmap->nExtents++;
                cmap->msgLen += kPiece;
                cmap->fileBytes += p.nBytes;
            }
            count++;
            if (p.LogicalByteAddr + p.nBytes >= end) {
                done = true;
                break;
            }
            log.LogicalByteAddr += p.nBytes;
            log.PhysicalByteAddr += p.nBytes;
            log.nBytes -= p.nBytes;
        }
        if (cursor + sum >= end)
            done = true;
    }

    // Has to come before out[count - 1] is touched, since that piece was not stored when the
    // buffer was short.
    if (kHead + kPiece * count > *capacity) {
        *capacity = (int32_t)(kHead + kPiece * count);
        return FS_E_PARTIAL;
    }
    *capacity = (int32_t)(kHead + kPiece * count);
    if (count == 0)
        return BLOCKIO_E_NOTCOVERED;
    VerboseExtent &last = out[count - 1];
    int64_t lastEnd = last.LogicalByteAddr + last.nBytes;
    // The last piece runs to the end of its unit or run, so what lies past the request is taken
    // off the piece and the total alike.
    if (lastEnd > end) {
        last.nBytes -= lastEnd - end;
        cmap->fileBytes -= lastEnd - end;
    }
    if (cmap->fileBytes > nBytes)
        OSL_Log(LOG_LEVEL_ERROR, "veltlvm: bytes don't make sense totalbytes %lld nbytes %lld\n",
                (long long)cmap->fileBytes, (long long)nBytes);
    // The runs may end before the request does. The pieces and *capacity are filled in even then,
    // so the return value is what tells a full cover from a partial one.
    return lastEnd >= end ? 0 : BLOCKIO_E_NOTCOVERED;
}
