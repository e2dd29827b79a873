// Volume description (VolInfo) and block map (FSMapInfo), carried inside SP replies and kept
// by the client afterwards. The layouts are the same in every build. Translation from a
// foreign byte order and the log dumps are in runtime/core/fsmdcsup.h.
#pragma once

#include <cstddef>

#include "corvane/fstypes.h"

// VolInfo.FStype
#define FS_TYPE_UFS              1
#define FS_TYPE_SAM              3

// VolInfo.GlomType: how the disks form the volume; selects the client's converter.
#define FS_GLOM_SIMPLE           0
#define FS_GLOM_CONCAT           1
#define FS_GLOM_NTSTRIPE         2
#define FS_GLOM_SAM              3
#define FS_GLOM_UFSSTRIPE        4
#define FS_GLOM_VELTLVM_RAID0    5

// FSDisk.DiskFlags
#define FS_DISK_STRIPECONT       1   // continues the stripe group of the disk before it (SAM)
#define FS_DISK_META             2   // meta device: found without a signature, not a stripe member

// FSMapInfo.extentType. The numbering is not the order of the record sizes: 1 is verbose.
#define FS_EXT_COMPACT           0   // CompactExtent
#define FS_EXT_VERBOSE           1   // VerboseExtent
#define FS_EXT_SIMPLE            2   // SimpleExtent
#define FS_EXT_CANONICAL         3   // VerboseExtent pieces of the client's canonical map

// VerboseExtent.validity, as the client's I/O engine reads it; a back-end may use others
// (the engine treats any value it does not know as unusable).
#define FS_VALIDITY_OK           0   // valid data
#define FS_VALIDITY_HOLE         1   // no blocks behind the piece
#define FS_VALIDITY_OFFLINE      5   // data not on disk now
#define FS_VALIDITY_READONLY     6   // readable, not writable

#define FS_DISKID_BYTES          16
#define FS_COOKIE_BYTES          32

// Serving system: single bytes only, so it is never translated.
typedef struct FSSystem {
    unsigned char endian;
    unsigned char cpu;
    char     separator[2];           // path separator and a NUL
    unsigned char os;
    unsigned char fs;
    unsigned char reserved[34];
} FSSystem;

static_assert(sizeof(FSSystem) == 40);
static_assert(offsetof(FSSystem, endian) == 0);
static_assert(offsetof(FSSystem, cpu) == 1);
static_assert(offsetof(FSSystem, separator) == 2);
static_assert(offsetof(FSSystem, os) == 4);
static_assert(offsetof(FSSystem, fs) == 5);
static_assert(offsetof(FSSystem, reserved) == 6);

typedef struct FSDisk {
    unsigned char DiskID[FS_DISKID_BYTES]; // signature; the first IDlength bytes count; never translated
    FS64LONG IDoffset;               // byte offset of the signature on the disk
    FS64LONG BlockOffset;            // start of the volume's slice, in BlockSize blocks
    FS64LONG nBlocks;                // size of the slice in blocks
    FSLONG   IDlength;               // significant DiskID bytes, 1 to 16
    FSULONG  DiskFlags;              // FS_DISK_STRIPECONT, FS_DISK_META
    unsigned char reserved[32];
} FSDisk;

static_assert(sizeof(FSDisk) == 80);
static_assert(offsetof(FSDisk, DiskID) == 0);
static_assert(offsetof(FSDisk, IDoffset) == 16);
static_assert(offsetof(FSDisk, BlockOffset) == 24);
static_assert(offsetof(FSDisk, nBlocks) == 32);
static_assert(offsetof(FSDisk, IDlength) == 40);
static_assert(offsetof(FSDisk, DiskFlags) == 44);
static_assert(offsetof(FSDisk, reserved) == 48);

// 104-byte head, then nDisks FSDisk entries, or, when vendorStatus is not 0, a 0-terminated
// FSUNI error text (vError) at offset 104. The one-entry array is a placeholder: reach the
// entries through VolInfo_Disks() and the text through VolInfo_vError().
typedef struct VolInfo {
    FSLONG   msgLen;                 // VOLINFO_HEADSIZE + 80 * nDisks
    FSLONG   vendorStatus;           // 0 = valid
    FSLONG   FStype;                 // FS_TYPE_*
    FSLONG   GlomType;               // FS_GLOM_*
    FSLONG   GlomInfo;               // stripe unit of striped volumes
    FSULONG  nDisks;
    FSLONG   BlockSize;              // bytes per block: the unit of disk and extent block numbers
    unsigned char reserved[4];
    unsigned char Cookie[FS_COOKIE_BYTES]; // never translated
    FSSystem system;
    FSDisk   Disks[1];
} VolInfo;

#define VOLINFO_HEADSIZE         104
static_assert(sizeof(VolInfo) == VOLINFO_HEADSIZE + sizeof(FSDisk));
static_assert(offsetof(VolInfo, msgLen) == 0);
static_assert(offsetof(VolInfo, vendorStatus) == 4);
static_assert(offsetof(VolInfo, FStype) == 8);
static_assert(offsetof(VolInfo, GlomType) == 12);
static_assert(offsetof(VolInfo, GlomInfo) == 16);
static_assert(offsetof(VolInfo, nDisks) == 20);
static_assert(offsetof(VolInfo, BlockSize) == 24);
static_assert(offsetof(VolInfo, reserved) == 28);
static_assert(offsetof(VolInfo, Cookie) == 32);
static_assert(offsetof(VolInfo, system) == 64);
static_assert(offsetof(VolInfo, Disks) == VOLINFO_HEADSIZE);

// Bytes of a VolInfo with n disks.
static constexpr int VolInfo_Size(int nDisks) { return VOLINFO_HEADSIZE + (int)sizeof(FSDisk) * nDisks; }
static_assert(VolInfo_Size(3) == 344);

inline FSDisk *VolInfo_Disks(VolInfo *vi) {
    return reinterpret_cast<FSDisk *>(reinterpret_cast<unsigned char *>(vi) + VOLINFO_HEADSIZE);
}
inline const FSDisk *VolInfo_Disks(const VolInfo *vi) {
    return reinterpret_cast<const FSDisk *>(reinterpret_cast<const unsigned char *>(vi) + VOLINFO_HEADSIZE);
}
inline FSUNI *VolInfo_vError(VolInfo *vi) {
    return reinterpret_cast<FSUNI *>(reinterpret_cast<unsigned char *>(vi) + VOLINFO_HEADSIZE);
}
inline const FSUNI *VolInfo_vError(const VolInfo *vi) {
    return reinterpret_cast<const FSUNI *>(reinterpret_cast<const unsigned char *>(vi) + VOLINFO_HEADSIZE);
}

// Extent kinds; all extents of one map are of the map's extentType, back to back.

typedef struct CompactExtent {       // FS_EXT_COMPACT; follows the previous extent in the file
    FS64LONG BlockOffset;            // first block in BlockSize units; -1 = hole
    FS64LONG nBlocks;
} CompactExtent;

static_assert(sizeof(CompactExtent) == 16);
static_assert(offsetof(CompactExtent, BlockOffset) == 0);
static_assert(offsetof(CompactExtent, nBlocks) == 8);

typedef struct SimpleExtent {        // FS_EXT_SIMPLE
    FS64LONG VolOrd;                 // member disk ordinal; its low 32 bits count
    FS64LONG VolSliceBlock;          // block inside that member's slice
    FS64LONG NBlocks;
} SimpleExtent;

static_assert(sizeof(SimpleExtent) == 24);
static_assert(offsetof(SimpleExtent, VolOrd) == 0);
static_assert(offsetof(SimpleExtent, VolSliceBlock) == 8);
static_assert(offsetof(SimpleExtent, NBlocks) == 16);

typedef struct VerboseExtent {       // FS_EXT_VERBOSE and FS_EXT_CANONICAL
    FS64LONG LogicalByteAddr;        // file byte offset
    FS64LONG PhysicalByteAddr;       // byte offset in the member's slice
    FS64LONG nBytes;
    FSLONG   VolumeOrdinal;          // member ordinal
    FSLONG   validity;               // 0 = valid data
} VerboseExtent;

static_assert(sizeof(VerboseExtent) == 32);
static_assert(offsetof(VerboseExtent, LogicalByteAddr) == 0);
static_assert(offsetof(VerboseExtent, PhysicalByteAddr) == 8);
static_assert(offsetof(VerboseExtent, nBytes) == 16);
static_assert(offsetof(VerboseExtent, VolumeOrdinal) == 24);
static_assert(offsetof(VerboseExtent, validity) == 28);

// 64-byte head, then nExtents extents of the kind extentType. A back-end may put a
// 0-terminated FSUNI error text at offset 64 instead. The 32-byte tail is a placeholder (one
// verbose extent) that makes sizeof the frame of a reply without extents; reach the extents
// through the FSMapInfo_*Extents() accessors.
typedef struct FSMapInfo {
    FS64LONG fileSize;               // logical size of the file
    FS64LONG allocation;             // bytes allocated to the file
    FSLONG   msgLen;                 // FSMAPINFO_HEADSIZE + the extents' bytes
    FSLONG   vendorStatus;           // 0 = valid
    FSLONG   nExtents;
    FSLONG   extentType;             // FS_EXT_*
    FS64LONG fileOffset;             // file offset where the first extent begins
    FS64LONG fileBytes;              // bytes of the file the extents cover
    unsigned char reserved[16];
    FS64LONG extents[4];
} FSMapInfo;

#define FSMAPINFO_HEADSIZE       64
static_assert(sizeof(FSMapInfo) == FSMAPINFO_HEADSIZE + sizeof(VerboseExtent));
static_assert(offsetof(FSMapInfo, fileSize) == 0);
static_assert(offsetof(FSMapInfo, allocation) == 8);
static_assert(offsetof(FSMapInfo, msgLen) == 16);
static_assert(offsetof(FSMapInfo, vendorStatus) == 20);
static_assert(offsetof(FSMapInfo, nExtents) == 24);
static_assert(offsetof(FSMapInfo, extentType) == 28);
static_assert(offsetof(FSMapInfo, fileOffset) == 32);
static_assert(offsetof(FSMapInfo, fileBytes) == 40);
static_assert(offsetof(FSMapInfo, reserved) == 48);
static_assert(offsetof(FSMapInfo, extents) == FSMAPINFO_HEADSIZE);

// Bytes of one extent of the given kind; 0 for a kind no record has.
static constexpr int FSMapInfo_ExtentSize(int extentType) {
    return extentType == FS_EXT_COMPACT ? (int)sizeof(CompactExtent)
         : extentType == FS_EXT_SIMPLE  ? (int)sizeof(SimpleExtent)
         : (extentType == FS_EXT_VERBOSE || extentType == FS_EXT_CANONICAL) ? (int)sizeof(VerboseExtent)
         : 0;
}
static_assert(FSMAPINFO_HEADSIZE + 2 * FSMapInfo_ExtentSize(FS_EXT_SIMPLE) == 112);

template <typename E> inline E *FSMapInfo_ExtentsAs(FSMapInfo *m) {
    return reinterpret_cast<E *>(reinterpret_cast<unsigned char *>(m) + FSMAPINFO_HEADSIZE);
}
template <typename E> inline const E *FSMapInfo_ExtentsAs(const FSMapInfo *m) {
    return reinterpret_cast<const E *>(reinterpret_cast<const unsigned char *>(m) + FSMAPINFO_HEADSIZE);
}
inline CompactExtent *FSMapInfo_CompactExtents(FSMapInfo *m) { return FSMapInfo_ExtentsAs<CompactExtent>(m); }
inline SimpleExtent *FSMapInfo_SimpleExtents(FSMapInfo *m) { return FSMapInfo_ExtentsAs<SimpleExtent>(m); }
inline VerboseExtent *FSMapInfo_VerboseExtents(FSMapInfo *m) { return FSMapInfo_ExtentsAs<VerboseExtent>(m); }
inline const CompactExtent *FSMapInfo_CompactExtents(const FSMapInfo *m) { return FSMapInfo_ExtentsAs<CompactExtent>(m); }
inline const SimpleExtent *FSMapInfo_SimpleExtents(const FSMapInfo *m) { return FSMapInfo_ExtentsAs<SimpleExtent>(m); }
inline const VerboseExtent *FSMapInfo_VerboseExtents(const FSMapInfo *m) { return FSMapInfo_ExtentsAs<VerboseExtent>(m); }
inline FSUNI *FSMapInfo_ErrorText(FSMapInfo *m) { return FSMapInfo_ExtentsAs<FSUNI>(m); }
inline const FSUNI *FSMapInfo_ErrorText(const FSMapInfo *m) { return FSMapInfo_ExtentsAs<FSUNI>(m); }
