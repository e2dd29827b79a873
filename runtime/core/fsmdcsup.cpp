#include "runtime/core/fsmdcsup.h"

#include <algorithm>
#include <cstring>

#include "runtime/core/byteorder.h"
#include "runtime/core/fsuni.h"
#include "runtime/core/log.h"

namespace {

// Copy of a fixed part with the bytes outside avail read as 0; keeps dumps alignment-free.
template <typename T> T copyHead(const void *p, int avail) {
    T v;
    std::memset(&v, 0, sizeof v);
    if (avail > 0)
        std::memcpy(&v, p, std::min<size_t>((size_t)avail, sizeof v));
    return v;
}

int wholeEntries(long long count, int bytes, int entrySize) {
    if (count <= 0 || bytes <= 0 || entrySize <= 0)
        return 0;
    return (int)std::min<long long>(count, bytes / entrySize);
}

}  // namespace

int FSMDCSUP_DisksInside(const VolInfo *vi, int avail) {
    // An error text stands where the disks would be.
    if (loadAt<FSLONG>(vi, avail, offsetof(VolInfo, vendorStatus)) != 0)
        return 0;
    FSULONG nDisks = loadAt<FSULONG>(vi, avail, offsetof(VolInfo, nDisks));
    FSLONG msgLen = loadAt<FSLONG>(vi, avail, offsetof(VolInfo, msgLen));
    // 64-bit: a msgLen from the wire near the lowest int must not wrap to a large count.
    long long bytes = std::min<long long>(avail, msgLen) - VOLINFO_HEADSIZE;
    return bytes <= 0 ? 0 : wholeEntries(nDisks, (int)bytes, sizeof(FSDisk));
}

int FSMDCSUP_ExtentsInside(const FSMapInfo *m, int avail) {
    FSLONG n = loadAt<FSLONG>(m, avail, offsetof(FSMapInfo, nExtents));
    FSLONG type = loadAt<FSLONG>(m, avail, offsetof(FSMapInfo, extentType));
    return wholeEntries(n, avail - FSMAPINFO_HEADSIZE, FSMapInfo_ExtentSize(type));
}

int FSMDCSUP_CheckVolInfo(const VolInfo *vi, int avail) {
    if (avail < VOLINFO_HEADSIZE)
        return -1;
    if (loadAt<FSLONG>(vi, avail, offsetof(VolInfo, vendorStatus)) != 0)
        return 0;
    FSULONG nDisks = loadAt<FSULONG>(vi, avail, offsetof(VolInfo, nDisks));
    return (FSULONG)FSMDCSUP_DisksInside(vi, avail) == nDisks ? 0 : -1;
}

int FSMDCSUP_CheckMapInfo(const FSMapInfo *m, int avail) {
    if (avail < FSMAPINFO_HEADSIZE)
        return -1;
    FSLONG n = loadAt<FSLONG>(m, avail, offsetof(FSMapInfo, nExtents));
    FSLONG type = loadAt<FSLONG>(m, avail, offsetof(FSMapInfo, extentType));
    if (n < 0)
        return -1;
    if (FSMapInfo_ExtentSize(type) == 0)
        return 0;
    return FSMDCSUP_ExtentsInside(m, avail) == n ? 0 : -1;
}

// ---- translation ----

namespace {

void transDiskAt(void *base, int avail, int off) {
    doendianAt(base, avail, off + (int)offsetof(FSDisk, BlockOffset), 8);
    doendianAt(base, avail, off + (int)offsetof(FSDisk, DiskFlags), 4);
    doendianAt(base, avail, off + (int)offsetof(FSDisk, IDlength), 4);
    doendianAt(base, avail, off + (int)offsetof(FSDisk, IDoffset), 8);
    doendianAt(base, avail, off + (int)offsetof(FSDisk, nBlocks), 8);
}

void transCompactAt(void *base, int avail, int off) {
    doendianAt(base, avail, off + (int)offsetof(CompactExtent, BlockOffset), 8);
    doendianAt(base, avail, off + (int)offsetof(CompactExtent, nBlocks), 8);
}

void transSimpleAt(void *base, int avail, int off) {
    doendianAt(base, avail, off + (int)offsetof(SimpleExtent, NBlocks), 8);
    doendianAt(base, avail, off + (int)offsetof(SimpleExtent, VolOrd), 8);
    doendianAt(base, avail, off + (int)offsetof(SimpleExtent, VolSliceBlock), 8);
}

void transVerboseAt(void *base, int avail, int off) {
    doendianAt(base, avail, off + (int)offsetof(VerboseExtent, LogicalByteAddr), 8);
    doendianAt(base, avail, off + (int)offsetof(VerboseExtent, nBytes), 8);
    doendianAt(base, avail, off + (int)offsetof(VerboseExtent, PhysicalByteAddr), 8);
    doendianAt(base, avail, off + (int)offsetof(VerboseExtent, validity), 4);
    doendianAt(base, avail, off + (int)offsetof(VerboseExtent, VolumeOrdinal), 4);
}

}  // namespace

extern "C" void FSMDCSUP_TransFSDisk(FSDisk *d) { transDiskAt(d, sizeof *d, 0); }
extern "C" void FSMDCSUP_TransFSSystem(FSSystem *) {}
extern "C" void FSMDCSUP_TransCompactExtent(CompactExtent *e) { transCompactAt(e, sizeof *e, 0); }
extern "C" void FSMDCSUP_TransSimpleExtent(SimpleExtent *e) { transSimpleAt(e, sizeof *e, 0); }
extern "C" void FSMDCSUP_TransVerboseExtent(VerboseExtent *e) { transVerboseAt(e, sizeof *e, 0); }

extern "C" void FSMDCSUP_TransVolInfo(VolInfo *vi, int avail) {
    doendianAt(vi, avail, offsetof(VolInfo, BlockSize), 4);
    doendianAt(vi, avail, offsetof(VolInfo, FStype), 4);
    doendianAt(vi, avail, offsetof(VolInfo, GlomInfo), 4);
    doendianAt(vi, avail, offsetof(VolInfo, GlomType), 4);
    doendianAt(vi, avail, offsetof(VolInfo, msgLen), 4);
    doendianAt(vi, avail, offsetof(VolInfo, nDisks), 4);
    doendianAt(vi, avail, offsetof(VolInfo, vendorStatus), 4);
    FSMDCSUP_TransFSSystem(reinterpret_cast<FSSystem *>(reinterpret_cast<unsigned char *>(vi) + offsetof(VolInfo, system)));
    int n = FSMDCSUP_DisksInside(vi, avail);
    for (int i = 0; i < n; ++i)
        transDiskAt(vi, avail, VOLINFO_HEADSIZE + i * (int)sizeof(FSDisk));
}

extern "C" void FSMDCSUP_TransMapInfo(FSMapInfo *m, int avail) {
    // The kind first: it decides how the extents are read.
    doendianAt(m, avail, offsetof(FSMapInfo, extentType), 4);
    doendianAt(m, avail, offsetof(FSMapInfo, fileSize), 8);
    doendianAt(m, avail, offsetof(FSMapInfo, allocation), 8);
    doendianAt(m, avail, offsetof(FSMapInfo, msgLen), 4);
    doendianAt(m, avail, offsetof(FSMapInfo, nExtents), 4);
    doendianAt(m, avail, offsetof(FSMapInfo, vendorStatus), 4);
    doendianAt(m, avail, offsetof(FSMapInfo, fileOffset), 8);
    doendianAt(m, avail, offsetof(FSMapInfo, fileBytes), 8);
    FSLONG type = loadAt<FSLONG>(m, avail, offsetof(FSMapInfo, extentType));
    int size = FSMapInfo_ExtentSize(type);
    int n = FSMDCSUP_ExtentsInside(m, avail);
    for (int i = 0; i < n; ++i) {
        int off = FSMAPINFO_HEADSIZE + i * size;
        if (type == FS_EXT_COMPACT)
            transCompactAt(m, avail, off);
        else if (type == FS_EXT_SIMPLE)
            transSimpleAt(m, avail, off);
        else
            transVerboseAt(m, avail, off);
    }
}

// ---- dumps ----

extern "C" char *FSMDCSUP_DiskIdToString(const unsigned char *bytes, int count, char *buf) {
    static const char digits[] = "0123456789ABCDEF";
    char *o = buf;
    for (int i = 0; i < count; ++i) {
        *o++ = digits[bytes[i] >> 4];
        *o++ = digits[bytes[i] & 0x0F];
        *o++ = ' ';
    }
    *o = '\0';
    return buf;
}

extern "C" void FSMDCSUP_DumpFSDisk(const FSDisk *dp) {
    FSDisk d = copyHead<FSDisk>(dp, sizeof *dp);
    int idLen = std::clamp<int>(d.IDlength, 0, FS_DISKID_BYTES);
    char id[3 * FS_DISKID_BYTES + 1];
    OSL_Log(LOG_LEVEL_SP, "DiskID %s\n", FSMDCSUP_DiskIdToString(d.DiskID, idLen, id));
    OSL_Log(LOG_LEVEL_SP, "IDlength %d\n", d.IDlength);
    OSL_Log(LOG_LEVEL_SP, "IDoffset %lld\n", (long long)d.IDoffset);
    OSL_Log(LOG_LEVEL_SP, "BlockOffset %lld\n", (long long)d.BlockOffset);
    OSL_Log(LOG_LEVEL_SP, "nBlocks %lld\n", (long long)d.nBlocks);
}

extern "C" void FSMDCSUP_DumpVolInfo(const VolInfo *vip, int avail) {
    VolInfo v = copyHead<VolInfo>(vip, std::min(avail, VOLINFO_HEADSIZE));
    char cookie[3 * FS_COOKIE_BYTES + 1];
    OSL_Log(LOG_LEVEL_SP, "msgLen %d\n", v.msgLen);
    OSL_Log(LOG_LEVEL_SP, "FStype %d\n", v.FStype);
    OSL_Log(LOG_LEVEL_SP, "vendorStatus %d\n", v.vendorStatus);
    OSL_Log(LOG_LEVEL_SP, "GlomType %d\n", v.GlomType);
    OSL_Log(LOG_LEVEL_SP, "GlomInfo %d\n", v.GlomInfo);
    OSL_Log(LOG_LEVEL_SP, "BlockSize %d\n", v.BlockSize);
    OSL_Log(LOG_LEVEL_SP, "Cookie %s\n", bytesToString(v.Cookie, sizeof v.Cookie, cookie));
    if (v.vendorStatus != 0) {
        char text[128];
        int units = std::max(0, avail - VOLINFO_HEADSIZE) / 2;
        fsuni2mb_n(text, VolInfo_vError(vip), sizeof text, units);
        OSL_Log(LOG_LEVEL_SP, "vError %s\n", text);
        return;
    }
    OSL_Log(LOG_LEVEL_SP, "nDisks %d\n", (int)v.nDisks);
    int n = FSMDCSUP_DisksInside(vip, avail);
    for (int i = 0; i < n; ++i)
        FSMDCSUP_DumpFSDisk(VolInfo_Disks(vip) + i);
}

extern "C" void FSMDCSUP_DumpCompactExtent(const CompactExtent *ep) {
    CompactExtent e = copyHead<CompactExtent>(ep, sizeof *ep);
    OSL_Log(LOG_LEVEL_SP, "BlockOffset %lld\n", (long long)e.BlockOffset);
    OSL_Log(LOG_LEVEL_SP, "nBlocks %lld\n", (long long)e.nBlocks);
}

extern "C" void FSMDCSUP_DumpSimpleExtent(const SimpleExtent *ep) {
    SimpleExtent e = copyHead<SimpleExtent>(ep, sizeof *ep);
    OSL_Log(LOG_LEVEL_SP, "VolOrd %d\n", (int)(FSLONG)(e.VolOrd & 0xFFFFFFFF));
    OSL_Log(LOG_LEVEL_SP, "VolSliceBlock %lld\n", (long long)e.VolSliceBlock);
    OSL_Log(LOG_LEVEL_SP, "NBlocks %lld\n", (long long)e.NBlocks);
}

extern "C" void FSMDCSUP_DumpVerboseExtent(const VerboseExtent *ep) {
    VerboseExtent e = copyHead<VerboseExtent>(ep, sizeof *ep);
    OSL_Log(LOG_LEVEL_SP, "VolumeOrdinal %d\n", e.VolumeOrdinal);
    OSL_Log(LOG_LEVEL_SP, "LogicalByteAddr %lld\n", (long long)e.LogicalByteAddr);
    OSL_Log(LOG_LEVEL_SP, "PhysicalByteAddr %lld\n", (long long)e.PhysicalByteAddr);
    OSL_Log(LOG_LEVEL_SP, "nBytes %lld\n", (long long)e.nBytes);
    OSL_Log(LOG_LEVEL_SP, "validity %d\n", e.validity);
}

extern "C" void FSMDCSUP_DumpFSMapInfo(const FSMapInfo *mp, int avail) {
    FSMapInfo m = copyHead<FSMapInfo>(mp, std::min(avail, FSMAPINFO_HEADSIZE));
    OSL_Log(LOG_LEVEL_SP, "msgLen %d\n", m.msgLen);
    OSL_Log(LOG_LEVEL_SP, "vendorStatus %d\n", m.vendorStatus);
    OSL_Log(LOG_LEVEL_SP, "fileSize %lld\n", (long long)m.fileSize);
    OSL_Log(LOG_LEVEL_SP, "allocation %lld\n", (long long)m.allocation);
    OSL_Log(LOG_LEVEL_SP, "fileOffset %lld\n", (long long)m.fileOffset);
    OSL_Log(LOG_LEVEL_SP, "fileBytes %lld\n", (long long)m.fileBytes);
    OSL_Log(LOG_LEVEL_SP, "nExtents %d\n", m.nExtents);
    OSL_Log(LOG_LEVEL_SP, "extentType %d\n", m.extentType);
    int n = FSMDCSUP_ExtentsInside(mp, avail);
    for (int i = 0; i < n; ++i) {
        if (m.extentType == FS_EXT_COMPACT)
            FSMDCSUP_DumpCompactExtent(FSMapInfo_CompactExtents(mp) + i);
        else if (m.extentType == FS_EXT_SIMPLE)
            FSMDCSUP_DumpSimpleExtent(FSMapInfo_SimpleExtents(mp) + i);
        else
            FSMDCSUP_DumpVerboseExtent(FSMapInfo_VerboseExtents(mp) + i);
    }
}
