/*
 * Turns SP message bodies from a foreign byte order into this host's, in place, and writes
 * messages to the log. A translation asks LANSUP_IsForeign first and then swaps fields by offset,
 * so a datagram may start at any address and end inside a field. Three replies carry a volume or
 * map record; it is translated if foreign, then checked whatever the byte order, and that verdict
 * goes back to the caller. SPSUP_DumpMessage picks a dump by function code. Dumps read the fixed
 * fields from a zero-filled copy and the embedded record in place, and they swap nothing, so
 * translation has to come before them.
 */
#include "runtime/core/spsup.h"

#include <algorithm>
#include <cstring>

#include "runtime/core/byteorder.h"
#include "runtime/core/fsmdcsup.h"
#include "runtime/core/fsuni.h"
#include "runtime/core/lansup.h"
#include "runtime/core/log.h"

namespace {

// Takes the field's offset and the received length instead of a pointer to the member, so a field
// that is not wholly inside len can be left as it is and no unaligned member is accessed.
inline void swapAt(void *d, int len, size_t off, int n) { doendianAt(d, len, (int)off, n); }

// The embedded record starts at off; what lies before it is not the record's.
inline int recordAvail(int len, int off) { return std::max(0, len - off); }

}  // namespace

// ---- requests ----

extern "C" void SPSUP_TransLanGetVolume(void *d, int len) {
    // byteOrder keeps the value it arrived with and nothing else marks a datagram as translated,
    // so a second call would swap the fields back. Run each translation once per received
    // datagram.
    if (!LANSUP_IsForeign(d, len))
        return;
    // The size is in bytes. A path without a 0 unit is swapped up to the end of the field, and a
    // cut one as far as whole units arrived.
    endianizeFsUniArrayAt(d, len, offsetof(LanGetVolume, path), sizeof(LanGetVolume::path));
}

extern "C" void SPSUP_TransLanGetInitialMap(void *d, int len) {
    if (!LANSUP_IsForeign(d, len))
        return;
    swapAt(d, len, offsetof(LanGetInitialMap, allocsize), 8);
    swapAt(d, len, offsetof(LanGetInitialMap, filesize), 8);
    swapAt(d, len, offsetof(LanGetInitialMap, intention), 4);
    swapAt(d, len, offsetof(LanGetInitialMap, lease), 4);
    swapAt(d, len, offsetof(LanGetInitialMap, flag), 4);
    // The field holds the share name, a 0 unit and the file name. It goes through as one array of
    // its full size, so the file name behind the first 0 unit is translated too.
    endianizeFsUniArrayAt(d, len, offsetof(LanGetInitialMap, names), sizeof(LanGetInitialMap::names));
}

extern "C" void SPSUP_TransLanGetExtendedMap(void *d, int len) {
    if (!LANSUP_IsForeign(d, len))
        return;
    swapAt(d, len, offsetof(LanGetExtendedMap, allocation), 8);
    swapAt(d, len, offsetof(LanGetExtendedMap, filesize), 8);
    swapAt(d, len, offsetof(LanGetExtendedMap, lease), 4);
    swapAt(d, len, offsetof(LanGetExtendedMap, flag), 4);
    swapAt(d, len, offsetof(LanGetExtendedMap, key), 4);
    swapAt(d, len, offsetof(LanGetExtendedMap, length), 8);
    swapAt(d, len, offsetof(LanGetExtendedMap, start), 8);
}

extern "C" void SPSUP_TransLanSetSize(void *d, int len) {
    if (!LANSUP_IsForeign(d, len))
        return;
    swapAt(d, len, offsetof(LanSetSize, filesize), 8);
    swapAt(d, len, offsetof(LanSetSize, key), 4);
    swapAt(d, len, offsetof(LanSetSize, lease), 4);
}

extern "C" void SPSUP_TransLanClose(void *d, int len) {
    if (!LANSUP_IsForeign(d, len))
        return;
    swapAt(d, len, offsetof(LanClose, filesize), 8);
    swapAt(d, len, offsetof(LanClose, key), 4);
}

// ---- replies ----

extern "C" int SPSUP_TransLanGetVolumeResp(void *d, int len) {
    const int off = offsetof(LanGetVolumeResp, volInfo);
    // vi may be unaligned or point past the end of a short datagram. It is only handed on,
    // together with the number of bytes left for the record, and not read here.
    auto *vi = reinterpret_cast<VolInfo *>(static_cast<unsigned char *>(d) + off);
    if (LANSUP_IsForeign(d, len)) {
        swapAt(d, len, offsetof(LanGetVolumeResp, result), 4);
        if (len > off)
            FSMDCSUP_TransVolInfo(vi, recordAvail(len, off));
    }
    // Runs for native replies too, and after the translation, because the count has to be in this
    // host's order to be compared. A 48-byte reply leaves 0 bytes for the record and gives -1.
    return FSMDCSUP_CheckVolInfo(vi, recordAvail(len, off));
}

namespace {

// Last step of both map replies, which pass the offset of their record. With off 88, a 200-byte
// datagram leaves 112 bytes: the 64-byte record head and room for two 24-byte extents.
int transMapReply(void *d, int len, int off) {
    auto *m = reinterpret_cast<FSMapInfo *>(static_cast<unsigned char *>(d) + off);
    if (LANSUP_IsForeign(d, len) && len > off)
        FSMDCSUP_TransMapInfo(m, recordAvail(len, off));
    return FSMDCSUP_CheckMapInfo(m, recordAvail(len, off));
}

}  // namespace

// The file and volume cookies are plain bytes without an order, so they stay as they arrived; only
// the three numbers and the map record are swapped.
extern "C" int SPSUP_TransLanGetInitialMapResp(void *d, int len) {
    if (LANSUP_IsForeign(d, len)) {
        swapAt(d, len, offsetof(LanGetInitialMapResp, key), 4);
        swapAt(d, len, offsetof(LanGetInitialMapResp, lease), 4);
        swapAt(d, len, offsetof(LanGetInitialMapResp, result), 4);
    }
    return transMapReply(d, len, offsetof(LanGetInitialMapResp, mapInfo));
}

extern "C" int SPSUP_TransLanGetExtendedMapResp(void *d, int len) {
    if (LANSUP_IsForeign(d, len)) {
        swapAt(d, len, offsetof(LanGetExtendedMapResp, result), 4);
        swapAt(d, len, offsetof(LanGetExtendedMapResp, lease), 4);
    }
    return transMapReply(d, len, offsetof(LanGetExtendedMapResp, mapInfo));
}

extern "C" void SPSUP_TransLanSetSizeResp(void *d, int len) {
    if (!LANSUP_IsForeign(d, len))
        return;
    swapAt(d, len, offsetof(LanSetSizeResp, result), 4);
    swapAt(d, len, offsetof(LanSetSizeResp, lease), 4);
}

extern "C" void SPSUP_TransLanCloseResp(void *d, int len) {
    if (!LANSUP_IsForeign(d, len))
        return;
    swapAt(d, len, offsetof(LanCloseResp, result), 4);
}

// ---- dumps ----

namespace {

// The body as received, zero-filled past len, in an aligned buffer of its own.
template <typename T> T bodyCopy(const void *d, int len) {
    T v;
    std::memset(&v, 0, sizeof v);
    // Without this test a negative len would become a huge size_t, and min would then copy sizeof
    // v bytes that were never received.
    if (len > 0)
        std::memcpy(&v, d, std::min<size_t>((size_t)len, sizeof v));
    return v;
}

// The header dump gets the datagram itself with its real length, not the zero-filled body copy.
void title(const char *t, const void *d, int len) {
    OSL_Log(LOG_LEVEL_SP, "%s", t);
    LANSUP_DumpLanHeader(d, len);
}

// An ASCII name shows the same in either byte order: the zero byte of each unit is dropped.
void unitBytes(const FSUNI *units, int n, char *out, int room) {
    int o = 0;
    for (int i = 0; i < n && o < room - 1; ++i) {
        const auto *b = reinterpret_cast<const unsigned char *>(units + i);
        // The room is tested for each byte, as a non-ASCII unit can give two; one place stays free
        // for the terminator.
        for (int k = 0; k < 2 && o < room - 1; ++k)
            if (b[k] != 0)
                out[o++] = (char)b[k];
    }
    out[o] = '\0';
}

void dumpGetVolume(const void *d, int len) {
    auto m = bodyCopy<LanGetVolume>(d, len);
    // Three bytes for each 16-bit unit, the most UTF-8 needs, and one for the terminator.
    char path[3 * SP_PATH_UNITS + 1];
    fsuni2mb_n(path, m.path, sizeof path, SP_PATH_UNITS);
    title("--- GetVolume Message ---\n", d, len);
    OSL_Log(LOG_LEVEL_SP, "path %s\n", path);
}

void dumpGetInitialMap(const void *d, int len) {
    auto m = bodyCopy<LanGetInitialMap>(d, len);
    // The share's length locates the file name: for "data", a 0 unit and "dir/f.txt", shareUnits
    // is 4 and the file starts at unit 5. If there is no 0 unit, rest becomes -1, fileUnits 0, and
    // the file name prints empty without a read past the field. A 0 unit looks the same in either
    // byte order, so this works on untranslated names.
    int shareUnits = fsunilength_n(m.names, SP_PATH_UNITS);
    int rest = SP_PATH_UNITS - shareUnits - 1;
    int fileUnits = rest > 0 ? fsunilength_n(m.names + shareUnits + 1, rest) : 0;
    // Longer names are cut to 256 bytes in the log; the message itself is not changed.
    char share[257], file[257];
    unitBytes(m.names, shareUnits, share, sizeof share);
    unitBytes(m.names + shareUnits + 1, fileUnits, file, sizeof file);
    title("--- GetInitialMap Message ---\n", d, len);
    OSL_Log(LOG_LEVEL_SP, "share: [%s]\n", share);
    OSL_Log(LOG_LEVEL_SP, "filename:[%s]\n", file);
    OSL_Log(LOG_LEVEL_SP, "lease %d\n", m.lease);
    OSL_Log(LOG_LEVEL_SP, "intention %d\n", m.intention);
    OSL_Log(LOG_LEVEL_SP, "flag %d\n", m.flag);
    OSL_Log(LOG_LEVEL_SP, "filesize %lld\n", (long long)m.filesize);
    OSL_Log(LOG_LEVEL_SP, "allocsize %lld\n", (long long)m.allocsize);
}

void dumpGetExtendedMap(const void *d, int len) {
    auto m = bodyCopy<LanGetExtendedMap>(d, len);
    title("--- GetExtendedMap Message ---\n", d, len);
    OSL_Log(LOG_LEVEL_SP, "lease %d\n", m.lease);
    OSL_Log(LOG_LEVEL_SP, "key %x\n", m.key);
    OSL_Log(LOG_LEVEL_SP, "filesize %lld\n", (long long)m.filesize);
    OSL_Log(LOG_LEVEL_SP, "allocation %lld\n", (long long)m.allocation);
    OSL_Log(LOG_LEVEL_SP, "start %lld\n", (long long)m.start);
    OSL_Log(LOG_LEVEL_SP, "length %lld\n", (long long)m.length);
    OSL_Log(LOG_LEVEL_SP, "flag %d\n", m.flag);
}

void dumpSetSize(const void *d, int len) {
    auto m = bodyCopy<LanSetSize>(d, len);
    title("--- SetSize Message ---\n", d, len);
    OSL_Log(LOG_LEVEL_SP, "key %x\n", m.key);
    OSL_Log(LOG_LEVEL_SP, "lease %d\n", m.lease);
    OSL_Log(LOG_LEVEL_SP, "filesize %lld\n", (long long)m.filesize);
}

void dumpClose(const void *d, int len) {
    auto m = bodyCopy<LanClose>(d, len);
    title("--- Close Message ---\n", d, len);
    OSL_Log(LOG_LEVEL_SP, "key %x\n", m.key);
    OSL_Log(LOG_LEVEL_SP, "filesize %lld\n", (long long)m.filesize);
}

// Points into the datagram instead of a copy, because the number of entries behind the record's
// head varies. The address may be unaligned, so it must travel with recordAvail and not be
// dereferenced as an R.
template <typename R> const R *embedded(const void *d, int off) {
    return reinterpret_cast<const R *>(static_cast<const unsigned char *>(d) + off);
}

void dumpGetVolumeResp(const void *d, int len) {
    // Only the fixed part is copied. The rest of m stays zero, and the record is dumped from the
    // datagram below.
    auto m = bodyCopy<LanGetVolumeResp>(d, std::min(len, SP_GETVOLUME_RESP_HEAD));
    title("--- GetVolume Reply Message ---\n", d, len);
    OSL_Log(LOG_LEVEL_SP, "result %d\n", m.result);
    FSMDCSUP_DumpVolInfo(embedded<VolInfo>(d, SP_GETVOLUME_RESP_HEAD),
                         recordAvail(len, SP_GETVOLUME_RESP_HEAD));
}

void dumpGetInitialMapResp(const void *d, int len) {
    auto m = bodyCopy<LanGetInitialMapResp>(d, std::min(len, SP_GETINITIALMAP_RESP_HEAD));
    // Each cookie byte takes two hex digits and a space, hence three characters a byte, plus one
    // for the terminator.
    char fc[3 * FS_COOKIE_BYTES + 1], vc[3 * FS_COOKIE_BYTES + 1];
    title("--- GetInitalMap Reply Message ---\n", d, len);
    OSL_Log(LOG_LEVEL_SP, "result %d\n", m.result);
    OSL_Log(LOG_LEVEL_SP, "lease %d\n", m.lease);
    OSL_Log(LOG_LEVEL_SP, "key %x\n", m.key);
    OSL_Log(LOG_LEVEL_SP, "fileCookie %s\n", bytesToString(m.fileCookie, FS_COOKIE_BYTES, fc));
    OSL_Log(LOG_LEVEL_SP, "volumeCookie %s\n", bytesToString(m.volumeCookie, FS_COOKIE_BYTES, vc));
    FSMDCSUP_DumpFSMapInfo(embedded<FSMapInfo>(d, SP_GETINITIALMAP_RESP_HEAD),
                           recordAvail(len, SP_GETINITIALMAP_RESP_HEAD));
}

void dumpGetExtendedMapResp(const void *d, int len) {
    auto m = bodyCopy<LanGetExtendedMapResp>(d, std::min(len, SP_GETEXTENDEDMAP_RESP_HEAD));
    title("--- GetExtendedMap Reply Message ---\n", d, len);
    OSL_Log(LOG_LEVEL_SP, "result %d\n", m.result);
    OSL_Log(LOG_LEVEL_SP, "lease %d\n", m.lease);
    FSMDCSUP_DumpFSMapInfo(embedded<FSMapInfo>(d, SP_GETEXTENDEDMAP_RESP_HEAD),
                           recordAvail(len, SP_GETEXTENDEDMAP_RESP_HEAD));
}

void dumpSetSizeResp(const void *d, int len) {
    auto m = bodyCopy<LanSetSizeResp>(d, len);
    title("--- SetSize Reply Message ---\n", d, len);
    OSL_Log(LOG_LEVEL_SP, "result %d\n", m.result);
    OSL_Log(LOG_LEVEL_SP, "lease %d\n", m.lease);
}

void dumpCloseResp(const void *d, int len) {
    auto m = bodyCopy<LanCloseResp>(d, len);
    title("--- Close Reply Message ---\n", d, len);
    OSL_Log(LOG_LEVEL_SP, "result %d\n", m.result);
}

}  // namespace

extern "C" void SPSUP_DumpMessage(const void *d, int len) {
    // Every line of a dump is at SP. Below it nothing is written, yet a full map reply would
    // still be walked extent by extent, on every request the daemon answers.
    if (GetLogLevel() < LOG_LEVEL_SP)
        return;
    // The code comes from a copy of the header, so the datagram need not be aligned. A code
    // without a case, such as 99 or -7, writes nothing, not even a title or the header.
    switch (LANSUP_HeaderCopy(d, len).functionCode) {
    case SP_FC_GETVOLUME: dumpGetVolume(d, len); break;
    case SP_FC_GETINITIALMAP: dumpGetInitialMap(d, len); break;
    case SP_FC_GETEXTENDEDMAP: dumpGetExtendedMap(d, len); break;
    case SP_FC_SETSIZE: dumpSetSize(d, len); break;
    case SP_FC_CLOSE: dumpClose(d, len); break;
    case -SP_FC_GETVOLUME: dumpGetVolumeResp(d, len); break;
    case -SP_FC_GETINITIALMAP: dumpGetInitialMapResp(d, len); break;
    case -SP_FC_GETEXTENDEDMAP: dumpGetExtendedMapResp(d, len); break;
    case -SP_FC_SETSIZE: dumpSetSizeResp(d, len); break;
    case -SP_FC_CLOSE: dumpCloseResp(d, len); break;
    default: break;
    }
}
