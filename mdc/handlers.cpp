// SP request handlers: turn shares and paths into back-end cookies, hand out maps under
// leases and build the replies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "corvane/fserrors.h"
#include "mdc/mdc.h"
#include "runtime/core/cormem.h"
#include "runtime/core/fsuni.h"
#include "runtime/core/log.h"
#include "runtime/core/spsup.h"
#include "runtime/core/token.h"

namespace {

// Byte size of the path buffers. FSUNI is 2 bytes wide, so 2048 bytes are 1024 units, and a
// 0-terminated string in such a buffer has at most 1023.
constexpr int kWorkBytes = 2048;
constexpr int kWorkUnits = kWorkBytes / 2;
constexpr FSUNI kSlash = '/';
constexpr FSUNI kBackslash = '\\';

// Guards g_maxDgram, so the first read of MAXDGRAM and a reset cannot interleave.
std::mutex g_dgramLock;
int g_maxDgram;   // 0: not read yet

// Goes through the g_leaseClock pointer, which the tests replace with a clock of their own.
int32_t clockNow() { return g_leaseClock(); }

// Elapsed handler time added to a lease length, saturating; an infinite lease stays infinite.
int32_t addElapsed(int32_t len, int32_t elapsed)
{
    // A negative length means an infinite lease. A clock that stood still or stepped back must not
    // shorten the grant.
    if (len < 0 || elapsed <= 0)
        return len;
    // The sum is taken in 64 bits: 2147483000 + 1000 does not fit an int32_t, and a wrapped
    // negative value would read as an infinite lease.
    int64_t s = (int64_t)len + elapsed;
    return s > INT32_MAX ? INT32_MAX : (int32_t)s;
}

// Units from off up to the first 0 unit, never past the frame.
int unitsBefore0(const lanheader *frame, int off, int frameSize)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(frame);
    int n = 0;
    // The bound asks for a whole unit inside the frame, so an odd last byte is never read. Without
    // a 0 unit the count ends at the frame's end.
    for (int o = off; o + 2 <= frameSize; o += 2, n++) {
        FSUNI u;
        memcpy(&u, p + o, 2);
        if (u == 0)
            break;
    }
    return n;
}

// Takes the length in 64 bits because it is computed from counts the back-end filled in, and such
// a product can exceed an int. The lower bound is the fixed part of a reply, which is sent even
// when the computed length is shorter.
int clampLen(int64_t len, int lo, int frameSize)
{
    if (len < lo)
        return lo;
    return len > frameSize ? frameSize : (int)len;
}

// Map reply length: head + msgLen + the units before the first 0 unit of the entries, + 1.
int64_t mapReplyLength(const lanheader *frame, int head, int frameSize)
{
    // The head is where the FSMapInfo starts in the frame. A file with two compact extents has
    // msgLen 96; with head 160 and one unit before the first 0 unit that makes 160 + 96 + 2 * (1 +
    // 1) = 260 bytes. A negative msgLen counts as 0.
    const FSMapInfo *m = reinterpret_cast<const FSMapInfo *>(reinterpret_cast<const unsigned char *>(frame) + head);
    int64_t msgLen = m->msgLen < 0 ? 0 : m->msgLen;
    return head + msgLen + 2 * ((int64_t)unitsBefore0(frame, head + FSMAPINFO_HEADSIZE, frameSize) + 1);
}

// Used for replies of several types through LanCloseResp, so result has to sit at the same offset
// in each of them.
void setResult(lanheader *r, int status) { reinterpret_cast<LanCloseResp *>(r)->result = status; }

void dumpReply(const lanheader *r)
{
    if (r)
        SPSUP_DumpMessage(r, r->length);
}

// True when a whole component between separators is "..". A component such as "..x" passes. A sep
// of 0 splits at slashes only, and a backslash splits only when it is sep, so the handlers run
// OSL_TransPath over client names first.
bool isDotDotComponent(const FSUNI *s, int n, FSUNI sep)
{
    int start = 0;
    // Runs one step past the last unit so that the end closes a component too. In "/d/../x" the
    // slash at 5 closes the component that started at 3, two units long, and the answer is true.
    for (int i = 0; i <= n; i++) {
        if (i == n || s[i] == kSlash || (sep && s[i] == sep)) {
            if (i - start == 2 && s[start] == '.' && s[start + 1] == '.')
                return true;
            start = i + 1;
        }
    }
    return false;
}

// Bounded copy of a wire FSUNI field into a 0-terminated local string.
void copyField(FSUNI *dst, const FSUNI *src, int fieldUnits)
{
    // The wire field may lack a terminator, so the length is bounded by fieldUnits. It is then cut
    // to 1023 units to leave room for the 0; dst must hold kWorkUnits units.
    int n = fsunilength_n(src, fieldUnits);
    if (n > kWorkUnits - 1)
        n = kWorkUnits - 1;
    memcpy(dst, src, n * 2);
    dst[n] = 0;
}

// The log directory a LOG command may name a file in; empty: only SYSTEM and SCREEN.
char g_logDir[1024];

}  // namespace

// A null or overlong directory leaves the setting empty, which makes MDC_ApplyLogDestination
// refuse file names. A path is never cut short, since that would name another directory.
void MDC_SetLogDirectory(const char *dir)
{
    g_logDir[0] = 0;
    if (dir && strlen(dir) < sizeof g_logDir)
        strcpy(g_logDir, dir);
}

const char *MDC_LogDirectory(void) { return g_logDir; }

// The 0 stored here is the mark that makes maxDgramSize read the environment again.
void MDC_ResetMaxDgram(void)
{
    std::lock_guard<std::mutex> g(g_dgramLock);
    g_maxDgram = 0;
}

int maxDgramSize(void)
{
    // Read once; a reset (tests) makes the next call read it again.
    std::lock_guard<std::mutex> g(g_dgramLock);
    if (g_maxDgram == 0) {
        // The default lies above what a UDP datagram can carry and is brought down by the upper
        // bound below. Text without a leading number keeps the default, while "0" or "-5" is a
        // number and is raised to the minimum.
        long v = 65536;
        if (const char *e = OSL_GetEnv("MAXDGRAM")) {
            char *end = nullptr;
            long x = strtol(e, &end, 10);
            if (end != e)
                v = x;
        }
        // A reply must hold the largest fixed frame and still fit one UDP datagram.
        if (v < MDC_MAXDGRAM_MIN)
            v = MDC_MAXDGRAM_MIN;
        if (v > MDC_MAXDGRAM_MAX)
            v = MDC_MAXDGRAM_MAX;
        // The value stored is at least MDC_MAXDGRAM_MIN, so it cannot be mistaken for the 0 of
        // "not read yet".
        g_maxDgram = (int)v;
    }
    return g_maxDgram;
}

// Allocates a reply and derives its header from the request's, so fields such as the message ID
// come back unchanged. Only the header is filled in; the handler writes the body and usually
// shortens length afterwards. The caller owns the buffer and releases it with cormem_free. A null
// lib leaves the request's revision in place.
lanheader *SP_InitReply(const lanheader *req, int size, FSLibrary *lib)
{
    if (size < (int)sizeof(lanheader))
        size = sizeof(lanheader);
    auto *r = static_cast<lanheader *>(cormem_memalign(-8, size, "hnal"));
    if (!r) {
        OSL_Log(LOG_LEVEL_ERROR, "SP_InitReply failed to malloc reply of %d bytes\n", size);
        return nullptr;
    }
    memcpy(r, req, sizeof(lanheader));
    r->byteOrder = SP_BYTEORDER;
    if (lib)
        r->revision = lib->FS_GetVersion();
    r->length = size;
    // A reply carries the negated code of its request: function 1 is answered with -1. This needs
    // a request already converted to this host's byte order.
    r->functionCode = -req->functionCode;
    r->result = 0;
    return r;
}

// Finds the string after the first 0 unit of a packed area. The result is null when there is no 0
// unit or when it is the last unit, since nothing follows it. The string returned may itself run
// to the end of the area without a terminator, so the caller has to bound its copy.
const FSUNI *GetNextString(const FSUNI *area, int bytes)
{
    int units = bytes / 2;
    for (int i = 0; i < units; i++)
        if (area[i] == 0)
            return i + 1 < units ? area + i + 1 : nullptr;
    return nullptr;
}

// Joins dir and fname into dst, which is bytes long. Nothing is reported when the result does not
// fit: dst then holds only the directory, perhaps with a separator. GetInitialMap therefore checks
// the lengths before it calls this.
FSUNI *ConcatFilenameToPath(const FSUNI *fname, const FSUNI *dir, FSUNI sep, FSUNI *dst, int bytes)
{
    int room = bytes / 2;
    // Clearing the whole buffer first is what terminates the string on the early returns below.
    memset(dst, 0, bytes);
    int dl = fsunilength(dir), fl = fsunilength(fname);
    int at = 0;
    if (sep == 0) {
        if (dl > room)
            return dst;
        memcpy(dst, dir, dl * 2);
        at = dl;
        // A name without its leading slash would join a sibling of the share's directory
        // ("/export" + "2/x"); the slash goes in between.
        if (fl > 0 && fname[0] != kSlash && (dl == 0 || dir[dl - 1] != kSlash)) {
            if (at + 1 > room)
                return dst;
            dst[at++] = kSlash;
        }
        if (at + fl + 1 <= room)
            memcpy(dst + at, fname, (fl + 1) * 2);
        return dst;
    }
    if (dl + 1 > room)
        return dst;
    memcpy(dst, dir, dl * 2);
    at = dl;
    // A directory that already ends in the separator gets no second one: "/a/" and "/f" give
    // "/a/f".
    if (!(dl > 0 && dir[dl - 1] == sep)) {
        if (at + 1 + 1 > room)
            return dst;
        dst[at++] = sep;
    }
    const FSUNI *f = fname;
    // The name's own leading separator is dropped because one was just written. A name that is
    // nothing but the separator keeps it, so "/a" and "/" give "/a//".
    if (fl > 1 && fname[0] == sep) {
        f++;
        fl--;
    }
    if (at + fl + 1 <= room)
        memcpy(dst + at, f, (fl + 1) * 2);
    else
        dst[at] = 0;
    return dst;
}

// Nonzero when no component of the name is "..". It looks at the text alone and does not ask the
// file system.
int MDC_FileNameIsSafe(const FSUNI *name, FSUNI sep)
{
    return !isDotDotComponent(name, fsunilength(name), sep);
}

// ---- GetVolume --------------------------------------------------------------------------------

lanheader *SP_LanGetVolume(lanheader *reqh, const unsigned char *)
{
    auto *req = reinterpret_cast<LanGetVolume *>(reqh);
    // Converts a request of foreign byte order in place, so it has to run before any field is
    // read.
    SPSUP_TransLanGetVolume(req, sizeof(LanGetVolume));
    SPSUP_DumpMessage(req, sizeof(LanGetVolume));
    auto *dir = static_cast<FSUNI *>(cormem_memalign(-8, kWorkBytes, "gvmt"));
    if (!dir)
        return nullptr;
    OSL_Log(LOG_LEVEL_SP, "SP_LanGetVolume handler called\n");
    FSUNI path[kWorkUnits];
    copyField(path, req->path, SP_PATH_UNITS);
    OSL_TransPath(path);

    int status = 0;
    FSLibrary *lib = nullptr;
    lanheader *reply = nullptr;
    unsigned char vc[FS_COOKIE_BYTES];
    memcpy(vc, req->volumeCookie, FS_COOKIE_BYTES);
    int frame = maxDgramSize();
    // Stays true for an empty path. Once it is false the library lookup is skipped, so the status
    // already set is the one sent.
    bool resolved = true;

    if (path[0] != 0) {
        status = OSL_ShareNameToMountPoint(path, dir, kWorkBytes);
        // The test is made on the mount point, after the share was resolved, because that is the
        // string the back-ends receive.
        if (status == 0 && isDotDotComponent(dir, fsunilength_n(dir, kWorkUnits), 0))
            status = FS_E_NOSHARE;
        if (status != 0)
            resolved = false;
        else {
            // The cookie of a path comes only from a back-end that owns it; the client's cookie
            // field is not a fallback for a path no back-end knows.
            bool found = false;
            for (int i = 0; i < libCount && !found; i++) {
                if (!libs[i]) {
                    OSL_Log(LOG_LEVEL_INFO, "SP_LanGetVolume: libs[%d] is NULL\n", i);
                    continue;
                }
                // Each back-end works on its own copy, so one that fails after writing to the
                // cookie leaves vc as it was for the next.
                unsigned char c[FS_COOKIE_BYTES];
                memcpy(c, vc, FS_COOKIE_BYTES);
                int r = libs[i]->FS_GetVolCookie(dir, c);
                if (r == 0) {
                    memcpy(vc, c, FS_COOKIE_BYTES);
                    // The cookie has to be tied to its back-end before GetLibrary looks it up
                    // below.
                    AddVolumeDispatcherToList(vc, libs[i]);
                    found = true;
                } else {
                    OSL_Log(LOG_LEVEL_ERROR, "SP_LanGetVolume: FS_GetVolCookie call to lib[%d] returned %d\n", i, r);
                }
            }
            if (!found) {
                status = FS_E_NOLIBRARY;
                resolved = false;
            }
        }
    }
    if (resolved) {
        lib = GetLibrary(vc);
        if (!lib)
            status = FS_E_NOLIBRARY;
        else {
            reply = SP_InitReply(reqh, frame, lib);
            if (!reply) {
                OSL_Log(LOG_LEVEL_ERROR, "Out of memory while getting volume information\n");
                status = FS_E_NOMEM;
            } else {
                // Tells the back-end how much room is left behind the fixed reply, so what it
                // appends stays inside the frame.
                FSULONG avail = frame - (int)sizeof(LanGetVolumeResp);
                status = lib->FS_GetVolByCookie(vc, &reinterpret_cast<LanGetVolumeResp *>(reply)->volInfo, &avail);
            }
        }
    }
    // Reached when no library was found or the full frame could not be allocated. The small frame
    // may still succeed, and the client then learns the status.
    if (!reply) {
        frame = sizeof(LanGetVolumeResp) + 2;
        reply = SP_InitReply(reqh, frame, lib);
    }
    if (reply) {
        const VolInfo *vi = &reinterpret_cast<LanGetVolumeResp *>(reply)->volInfo;
        // With disks the length is the head plus the array: 192 + 3 * 80 = 432 for three. Without
        // disks the units before the first 0 are counted, so a text of 13 units gives 272 + 2 * 14
        // = 300. In the small frame even no units at all give 272 + 2 = 274, its full size.
        int64_t len = vi->nDisks > 0
                          ? SP_GETVOLUME_RESP_HEAD + VOLINFO_HEADSIZE + (int64_t)sizeof(FSDisk) * vi->nDisks
                          : (int64_t)sizeof(LanGetVolumeResp) +
                                2 * ((int64_t)unitsBefore0(reply, SP_GETVOLUME_RESP_HEAD + VOLINFO_HEADSIZE, frame) + 1);
        reply->length = clampLen(len, sizeof(LanGetVolumeResp), frame);
        setResult(reply, status);
        dumpReply(reply);
    }
    cormem_free(dir);
    return reply;
}

// ---- GetInitialMap ----------------------------------------------------------------------------

lanheader *SP_LanGetInitialMap(lanheader *reqh, const unsigned char *commcookie)
{
    auto *req = reinterpret_cast<LanGetInitialMap *>(reqh);
    SPSUP_TransLanGetInitialMap(req, sizeof(LanGetInitialMap));
    SPSUP_DumpMessage(req, sizeof(LanGetInitialMap));
    auto *dir = static_cast<FSUNI *>(cormem_memalign(-8, kWorkBytes, "immp"));
    auto *full = static_cast<FSUNI *>(cormem_memalign(-8, kWorkBytes, "imfn"));
    OSL_Log(LOG_LEVEL_SP, "SP_LanGetInitialMap handler called\n");
    int32_t start = clockNow();
    int frame = maxDgramSize();
    int status = 0;
    FSLibrary *lib = nullptr;
    lanheader *reply = nullptr;
    unsigned char vc[FS_COOKIE_BYTES] = {0}, fc[FS_COOKIE_BYTES] = {0};
    uint32_t key = 0;
    // dropLease starts true, so a failure at any step after the lease is entered removes it. Only
    // a completed locked map clears it.
    bool haveLease = false, dropLease = true;

    do {
        if (!dir || !full) {
            status = FS_E_NOMEM;
            break;
        }
        FSUNI share[kWorkUnits];
        copyField(share, req->names, SP_PATH_UNITS);
        OSL_TransPath(share);
        status = OSL_ShareNameToMountPoint(share, dir, kWorkBytes);
        if (status != 0)
            break;
        if (isDotDotComponent(dir, fsunilength_n(dir, kWorkUnits), 0)) {
            status = FS_E_NOSHARE;
            break;
        }
        const FSUNI *next = GetNextString(req->names, sizeof req->names);
        if (!next) {
            status = FS_E_NOFILENAME;
            break;
        }
        FSUNI fname[kWorkUnits];
        // The name starts somewhere inside the field, so only the units left behind it may be
        // read. A share of 11 units puts the name at unit 12, with SP_PATH_UNITS - 12 remaining.
        copyField(fname, next, SP_PATH_UNITS - (int)(next - req->names));
        OSL_TransPath(fname);
        // The name has been through OSL_TransPath by now, so a backslash as separator has to
        // become a slash as well to match it.
        FSUNI sep = req->hdr.separator == kBackslash ? kSlash : req->hdr.separator;
        // A name must stay inside its share's directory, whole.
        if (!MDC_FileNameIsSafe(fname, sep) ||
            fsunilength(dir) + fsunilength(fname) + 2 > kWorkUnits) {
            OSL_Log(LOG_LEVEL_ERROR, "SP_LanGetInitialMap: file name refused\n");
            status = FS_E_NOFILENAME;
            break;
        }
        ConcatFilenameToPath(fname, dir, sep, full, kWorkBytes);

        int last = 0;
        for (int i = 0; i < libCount; i++) {
            if (!libs[i])
                continue;
            int r = libs[i]->FS_GetCookies(full, vc, fc);
            if (r == 0) {
                lib = libs[i];
                AddVolumeDispatcherToList(vc, lib);
                break;
            }
            last = r;
            OSL_Log(LOG_LEVEL_DEBUG1, "SP_LanGetInitialMap: FS_GetCookies lib[%d] returned %d\n", i, r);
        }
        if (!lib) {
            OSL_Log(LOG_LEVEL_DEBUG1, "no library case\n");
            // Only the result of the last back-end asked is looked at. FS_E_REDOVOL is passed on
            // to the client, and other failures become FS_E_NOLIBRARY.
            status = last == FS_E_REDOVOL ? FS_E_REDOVOL : FS_E_NOLIBRARY;
            break;
        }
        OSL_Log(LOG_LEVEL_DEBUG1, "We have a lib...\n");
        int32_t L = CalcLease(req->lease, req->intention, lib, vc);
        reply = SP_InitReply(reqh, frame, lib);
        if (!reply) {
            OSL_Log(LOG_LEVEL_DEBUG1, "out of memory case\n");
            status = FS_E_NOMEM;
            break;
        }
        auto *rp = reinterpret_cast<LanGetInitialMapResp *>(reply);
        // The entry is held longer than the lease granted, because it must last while the map is
        // being read. Negative stays infinite, and a sum past INT32_MAX is cut to it.
        // ChangeLeaseEntry sets the granted length later.
        int32_t hold = L < 0 ? L : (int32_t)(L > INT32_MAX - MDC_LEASE_GRACE ? INT32_MAX : L + MDC_LEASE_GRACE);
        if (AddLeaseToList(vc, fc, req->hdr.messageID, commcookie, req->intention, hold, &key, lib, full) != 0) {
            // No lease, no key: never hand out a key that could name another client's lease.
            status = FS_E_NOMEM;
            break;
        }
        haveLease = true;
        rp->key = key;
        FSULONG avail = frame - (int)sizeof(LanGetInitialMapResp);
        // Start 0 and length -1 ask for the whole file. A result of 1 is not a failure here: the
        // map is handed out, the lease kept and the 1 sent as the status.
        int r = lib->FS_GetLockedMap(vc, fc, 0, -1, req->flag, &rp->mapInfo, &avail, 0);
        if (r != 0 && r != 1) {
            status = r;
            break;
        }
        // A size of -1 means leave it alone. FS_SETSIZE_NOCHANGE counts as success here, whereas
        // SetSize passes it to the client.
        if (req->filesize != -1 || req->allocsize != -1) {
            OSL_Log(LOG_LEVEL_SP, "GetInitalMap calling FS_SetFileSize key 0x%x\n", key);
            r = lib->FS_SetFileSizes(vc, fc, 0, req->filesize, req->allocsize, -1);
            if (r == FS_SETSIZE_NOCHANGE)
                r = 0;
            if (r != 0 && r != 1) {
                status = r;
                break;
            }
            // The map in the reply was read before the allocation changed, so it is read again.
            // avail went to the first call by address and is set afresh. A new file size alone
            // keeps the first map.
            if (req->allocsize != -1) {
                avail = frame - (int)sizeof(LanGetInitialMapResp);
                r = lib->FS_GetLockedMap(vc, fc, 0, -1, req->flag | FS_M_FLAG_REREAD, &rp->mapInfo, &avail, 0);
                if (r != 0 && r != 1) {
                    status = r;
                    break;
                }
            }
        }
        memcpy(rp->volumeCookie, vc, FS_COOKIE_BYTES);
        memcpy(rp->fileCookie, fc, FS_COOKIE_BYTES);
        bool unlocked = (req->flag & FS_M_FLAG_UNLOCKED) != 0;
        if (unlocked)
            L = addElapsed(L, clockNow() - start);
        rp->lease = L;
        status = r;
        // An unlocked map needs no entry, so losing it does no harm there. Otherwise haveLease is
        // cleared, since there is nothing left for the clean-up to remove.
        if (ChangeLeaseEntry(key, L) != 0 && !unlocked) {
            // The lease went while the map was built (purged or removed meanwhile): the map
            // is not backed by a lease any more.
            haveLease = false;
            rp->lease = 0;
            status = FS_E_NOLEASE;
            break;
        }
        if (unlocked)
            OSL_Log(LOG_LEVEL_DEBUG1, "FS_M_FLAG_UNLOCKED: Removing lease from list in GetInitialMap 0x%x\n", key);
        else
            dropLease = false;
    } while (false);

    if (haveLease && dropLease) {
        OSL_Log(LOG_LEVEL_DEBUG1, "Removing lease from list in GetInitialMap 0x%x\n", key);
        // Removing the last lease on a file also makes the back-end unlock the map; while another
        // client still holds the file it stays locked.
        LEASE_RemoveFor(key, commcookie, nullptr, nullptr, lib, "GetInitialMap");
    }
    if (reply) {
        reply->length = clampLen(mapReplyLength(reply, SP_GETINITIALMAP_RESP_HEAD, frame),
                                 SP_GETINITIALMAP_RESP_HEAD, frame);
    } else {
        // No frame was allocated yet, so the answer is the fixed reply with just a status to
        // report.
        reply = SP_InitReply(reqh, sizeof(LanGetInitialMapResp), lib);
    }
    if (reply) {
        setResult(reply, status);
        OSL_Log(LOG_LEVEL_DEBUG1, "reply:%x status:%d\n", (unsigned)(uintptr_t)reply, status);
        dumpReply(reply);
    }
    if (dir)
        cormem_free(dir);
    if (full)
        cormem_free(full);
    return reply;
}

// ---- GetExtendedMap ---------------------------------------------------------------------------

lanheader *SP_LanGetExtendedMap(lanheader *reqh, const unsigned char *commcookie)
{
    auto *req = reinterpret_cast<LanGetExtendedMap *>(reqh);
    SPSUP_TransLanGetExtendedMap(req, sizeof(LanGetExtendedMap));
    SPSUP_DumpMessage(req, sizeof(LanGetExtendedMap));
    int32_t start = clockNow();
    OSL_Log(LOG_LEVEL_SP, "SP_LanGetExtendedMap handler called key 0x%x\n", req->key);
    int frame = maxDgramSize();
    // Kept apart from status so that the reply step can tell a map result of 1 from other
    // outcomes.
    int status = 0, mapResult = 0;
    FSLibrary *lib = nullptr;
    lanheader *reply = nullptr;
    LeaseEntry le;

    do {
        // The key has to belong to the client that sent it; the key of another client is answered
        // like an unknown one. The handler works on a copy, so the entry may vanish meanwhile.
        if (LEASE_GetCopyFor(req->key, commcookie, &le) != 0) {
            status = FS_E_INVALID_KEY;
            break;
        }
        reply = SP_InitReply(reqh, frame, nullptr);
        if (!reply) {
            status = FS_E_NOMEM;
            break;
        }
        lib = GetLibrary(le.volcookie);
        if (!lib) {
            status = FS_E_NOLIBRARY;
            break;
        }
        if (req->filesize != -1 || req->allocation != -1) {
            OSL_Log(LOG_LEVEL_SP, "GetExtendedMap calling FS_SetFileSize key 0x%x\n", req->key);
            int r = lib->FS_SetFileSizes(le.volcookie, le.filecookie, 0, req->filesize, req->allocation, -1);
            if (r == FS_SETSIZE_NOCHANGE)
                r = 0;
            if (r != 0) {
                status = r;
                break;
            }
        }
        // A length of 0 asks for everything from start on, which the back-end takes as -1.
        FS64LONG length = req->length == 0 ? -1 : req->length;
        auto *rp = reinterpret_cast<LanGetExtendedMapResp *>(reply);
        FSULONG avail = frame - (int)sizeof(LanGetExtendedMapResp);
        OSL_Log(LOG_LEVEL_SP, "SP_LanGetExtendedMap: Calling filesystem library: key 0x%x\n", req->key);
        mapResult = lib->FS_GetLockedMap(le.volcookie, le.filecookie, req->start, length, req->flag, &rp->mapInfo,
                                         &avail, 0);
        OSL_Log(LOG_LEVEL_SP, "SP_LanGetExtendedMap: Returned from filesystem library: key 0x%x\n", req->key);
        // Without a size change the renewal counts as a read; with one, no intention is given.
        // CalcLease may choose another length accordingly.
        int intention = (req->filesize == -1 && req->allocation == -1) ? FS_INTENT_READ : 0;
        int32_t L = CalcLease(req->lease, intention, lib, le.volcookie);
        // A partial map, result 1, also stops here: it is sent with its status but the lease is
        // not renewed.
        if (mapResult != 0) {
            status = mapResult;
            break;
        }
        L = addElapsed(L, clockNow() - start);
        // Renewal comes after the map was read. If the lease went in the meantime, the client gets
        // lease 0 and FS_E_NOLEASE with the map.
        if (LEASE_ChangeFor(req->key, commcookie, L) == 0) {
            rp->lease = L;
            status = 0;
        } else {
            rp->lease = 0;
            status = FS_E_NOLEASE;
        }
    } while (false);

    if (reply) {
        int64_t len = mapReplyLength(reply, SP_GETEXTENDEDMAP_RESP_HEAD, frame);
        // A partial map whose computed length exceeds the frame cannot be sent whole, so the frame
        // is replaced by the fixed reply. Other results are cut to the frame.
        if (mapResult == 1 && len > frame) {
            cormem_free(reply);
            reply = SP_InitReply(reqh, sizeof(LanGetExtendedMapResp), lib);
        } else {
            reply->length = clampLen(len, SP_GETEXTENDEDMAP_RESP_HEAD, frame);
        }
    } else {
        reply = SP_InitReply(reqh, sizeof(LanGetExtendedMapResp), lib);
    }
    if (reply) {
        setResult(reply, status);
        dumpReply(reply);
    }
    return reply;
}

// ---- SetSize ----------------------------------------------------------------------------------

lanheader *SP_LanSetSize(lanheader *reqh, const unsigned char *commcookie)
{
    auto *req = reinterpret_cast<LanSetSize *>(reqh);
    SPSUP_TransLanSetSize(req, sizeof(LanSetSize));
    SPSUP_DumpMessage(req, sizeof(LanSetSize));
    OSL_Log(LOG_LEVEL_SP, "SP_LanSetSize handler called key 0x%x\n", req->key);
    int status = 0;
    int32_t lease = 0;
    FSLibrary *lib = nullptr;
    LeaseEntry le;
    do {
        if (LEASE_GetCopyFor(req->key, commcookie, &le) != 0) {
            status = FS_E_INVALID_KEY;
            break;
        }
        lib = GetLibrary(le.volcookie);
        if (!lib) {
            status = FS_E_NOLIBRARY;
            break;
        }
        int r = lib->FS_SetFileSizes(le.volcookie, le.filecookie, 0, req->filesize, -1, -1);
        if (r != 0) {
            status = r;
            break;
        }
        // Uses the intention recorded when the file was opened, as the request's own lease wish is
        // all that is new.
        int32_t L = CalcLease(req->lease, le.intention, lib, le.volcookie);
        if (LEASE_ChangeFor(req->key, commcookie, L) == 0)
            lease = L;
        else
            status = FS_E_NOLEASE;
    } while (false);
    lanheader *reply = SP_InitReply(reqh, sizeof(LanSetSizeResp), lib);
    if (reply) {
        auto *rp = reinterpret_cast<LanSetSizeResp *>(reply);
        rp->lease = lease;
        rp->result = status;
        dumpReply(reply);
    }
    return reply;
}

// ---- Close ------------------------------------------------------------------------------------

lanheader *SP_LanClose(lanheader *reqh, const unsigned char *commcookie)
{
    auto *req = reinterpret_cast<LanClose *>(reqh);
    SPSUP_TransLanClose(req, sizeof(LanClose));
    SPSUP_DumpMessage(req, sizeof(LanClose));
    OSL_Log(LOG_LEVEL_SP, "SP_LanClose handler called key 0x%x\n", req->key);
    int status = 0;
    FSLibrary *lib = nullptr;
    LeaseEntry le;
    do {
        if (LEASE_GetCopyFor(req->key, commcookie, &le) != 0) {
            OSL_Log(LOG_LEVEL_SP, "SP_Close, key not found in list. 0x%x\n", req->key);
            status = FS_E_INVALID_KEY;
            break;
        }
        lib = GetLibrary(le.volcookie);
        if (!lib) {
            OSL_Log(LOG_LEVEL_ERROR, "SP_Close, no library.\n");
            status = FS_E_NOLIBRARY;
            break;
        }
        int sizeResult = 0;
        if (req->filesize != -1) {
            OSL_Log(LOG_LEVEL_SP, "LanClose calling FS_SetFileSize key 0x%x\n", req->key);
            int r = lib->FS_SetFileSizes(le.volcookie, le.filecookie, 0, req->filesize, req->filesize, -1);
            if (r == FS_SETSIZE_NOCHANGE)
                r = 0;
            if (r != 0) {
                OSL_Log(LOG_LEVEL_ERROR, "SP_Close, FS_SetFileSizes returned error %d\n", r);
                sizeResult = r;
            }
        }
        int r = LEASE_RemoveFor(req->key, commcookie, nullptr, nullptr, lib, "SP_LANClose");
        // A failed removal outranks a failed size. With size result 408 and a removal that works,
        // the client sees 408 and its key is gone.
        status = r != 0 ? r : sizeResult;
    } while (false);
    lanheader *reply = SP_InitReply(reqh, sizeof(LanCloseResp), lib);
    if (reply) {
        setResult(reply, status);
        dumpReply(reply);
    }
    return reply;
}

// ---- SendStringCmd ----------------------------------------------------------------------------

int MDC_ApplyLogDestination(const char *dest)
{
    // A remote LOG must not make this (root) daemon append to a file of the sender's choice:
    // the system log, standard output, or a plain file name inside the log directory fixed at
    // start-up. Nobody but this daemon's user may write in that directory (sticky or not, anyone
    // who may create files there can put a link in the file's place), and the file must be a
    // regular file of that user with no other name. It is opened here, once, and the log keeps
    // this descriptor: the path is never looked up again.
    if (dest[0] == 0 || mystrcasecmp(dest, "SYSTEM") == 0) {
        OSL_SetLog(&g_LocalLogLevel, nullptr, MDC_LOG_IDENT);
        return 0;
    }
    if (mystrcasecmp(dest, "SCREEN") == 0) {
        OSL_SetLog(&g_LocalLogLevel, "SCREEN", MDC_LOG_IDENT);
        return 0;
    }
    // Without a slash, and being neither "." nor "..", the name can only denote an entry directly
    // in the log directory.
    if (g_logDir[0] == 0 || strchr(dest, '/') || strcmp(dest, ".") == 0 || strcmp(dest, "..") == 0) {
        OSL_Log(LOG_LEVEL_ERROR, "LOG destination [%s] refused\n", dest);
        return -1;
    }
    std::string path = std::string(g_logDir) + "/" + dest;
    if (path.size() >= LOG_DEST_SIZE)
        return -1;
    // The directory is checked through the descriptor that openat uses next, so renaming or
    // replacing it in between changes nothing.
    int dfd = open(g_logDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat ds;
    // The owner must be root or the daemon's user, with no write bit for group or others: 0755
    // passes, 0775 and 01777 do not.
    if (dfd < 0 || fstat(dfd, &ds) != 0 || (ds.st_uid != 0 && ds.st_uid != geteuid()) ||
        (ds.st_mode & (S_IWGRP | S_IWOTH))) {
        if (dfd >= 0)
            close(dfd);
        OSL_Log(LOG_LEVEL_ERROR, "LOG destination [%s] refused: log directory %s not private\n", dest, g_logDir);
        return -1;
    }
    // O_NOFOLLOW makes a symbolic link fail, and O_NONBLOCK keeps the open from hanging on a FIFO.
    int fd = openat(dfd, dest, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0600);
    close(dfd);
    struct stat st;
    // The checks look at the file actually opened. A link count of 1 excludes hard links. The last
    // call then clears O_NONBLOCK, which served only for the open, and keeps O_APPEND.
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() &&
              fcntl(fd, F_SETFL, O_APPEND) == 0;
    if (!ok) {
        if (fd >= 0)
            close(fd);
        OSL_Log(LOG_LEVEL_ERROR, "LOG destination [%s] refused\n", dest);
        return -1;
    }
    // From here the descriptor belongs to the log, so it is not closed here.
    cor_setLogFile(&g_LocalLogLevel, fd, path.c_str());
    return 0;
}

// Runs a text command. Only LOG, and only from the loopback address, has an effect; anything else
// is still answered with result 0.
lanheader *SP_LanSendStringCmd(lanheader *reqh, const unsigned char *commcookie)
{
    auto *req = reinterpret_cast<LanSendStringCmd *>(reqh);
    char cmd[1024];
    fsuni2mb_n(cmd, req->command, sizeof cmd, SP_PATH_UNITS);
    OSL_Log(LOG_LEVEL_DEBUG1, "Got command [%s]\n", cmd);
    char *f[FSF_CMD_WORDS] = {};
    fsf_breakCommand(f, cmd);
    // A short command leaves words unset. Empty strings take their place, so the comparisons and
    // the %s below never meet a null pointer.
    for (auto &s : f)
        if (!s)
            s = const_cast<char *>("");
    OSL_Log(LOG_LEVEL_DEBUG1, "strs 1:%s  2:%s  3:%s  4:%s\n", f[0], f[1], f[2], f[3]);
    if (mystrcasecmp(f[0], "LOG") == 0 && MDC_CommCookieIsLoopback(commcookie)) {
        // Levels outside the table would silence every message, errors included.
        int level = myatoi(f[1]);
        if (level < LOG_LEVEL_PANIC)
            level = LOG_LEVEL_PANIC;
        if (level > LOG_LEVEL_DEBUG2)
            level = LOG_LEVEL_DEBUG2;
        g_LocalLogLevel = level;
        MDC_ApplyLogDestination(f[2]);
        // Walks the whole table and skips its empty slots. The version is tested before the
        // FS_SetLog pointer is looked at.
        for (int i = 0; i < MDC_MAXLIBS; i++) {
            if (libs[i] && libs[i]->FS_GetVersion() <= FS_LIB_MAXVERSION && libs[i]->FS_SetLog) {
                OSL_Log(LOG_LEVEL_PRINT, "setting lib %d log level to %d\n", i, g_LocalLogLevel);
                libs[i]->FS_SetLog(&g_LocalLogLevel);
            }
        }
    }
    lanheader *reply = SP_InitReply(reqh, sizeof(LanSendStringCmdResp), nullptr);
    if (reply)
        setResult(reply, 0);
    return reply;
}
