// A back-end for tests of the metadata controller: every entry point, a journal of the calls
// (MDCTESTFS_JOURNAL names the file; one line per call, appended) and knobs read from a control
// file (MDCTESTFS_CTL; "name=value" lines, read again whenever the file changes).
// Volumes and files live under the root directory (knob root, default /srv/testfs).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "corvane/fslib.h"
#include "runtime/core/fsuni.h"
#include "runtime/core/log.h"

#ifndef TESTFS_NAME
// These three defaults give way to values set by the build, so one source yields several
// back-ends. The name starts each journal line and is also part of the volume cookie.
#define TESTFS_NAME "testfs"
#endif
#ifndef TESTFS_VERSION
#define TESTFS_VERSION 230
#endif
#ifndef TESTFS_INIT_RESULT
#define TESTFS_INIT_RESULT 0
#endif

namespace {

// Guards g_knobs. Each lookup clears and refills the map, so reload and find must happen under one
// hold of the lock.
std::mutex g_mu;
std::map<std::string, std::string> g_knobs;

// Read again on every call: the file is a few lines, and a rewrite within one timestamp tick
// must still be seen.
void reloadKnobs()
{
    // Clearing first means that a missing control file, or a line taken out of it, brings the
    // defaults back. The caller holds g_mu.
    g_knobs.clear();
    const char *ctl = getenv("MDCTESTFS_CTL");
    FILE *f = ctl ? fopen(ctl, "r") : nullptr;
    if (!f)
        return;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        // Splits at the first '=', so a value may itself contain one. Spaces are kept, and the
        // last line for a name wins.
        char *eq = strchr(line, '=');
        if (eq) {
            *eq = 0;
            g_knobs[line] = eq + 1;
        }
    }
    fclose(f);
}

// Base 0 accepts 0x10 as 16 and reads 010 as 8. Text that is not a number gives 0, not the
// default.
long knob(const char *name, long dflt)
{
    std::lock_guard<std::mutex> g(g_mu);
    reloadKnobs();
    auto it = g_knobs.find(name);
    return it == g_knobs.end() ? dflt : strtol(it->second.c_str(), nullptr, 0);
}

// Returns a copy, since the next lookup empties the map.
std::string knobText(const char *name, const char *dflt)
{
    std::lock_guard<std::mutex> g(g_mu);
    reloadKnobs();
    auto it = g_knobs.find(name);
    return it == g_knobs.end() ? dflt : it->second;
}

void journal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Does nothing when no journal is named. The line is built whole and handed to a single write on
// an O_APPEND descriptor, so that lines from concurrent calls do not mix.
void journal(const char *fmt, ...)
{
    const char *j = getenv("MDCTESTFS_JOURNAL");
    if (!j)
        return;
    char buf[1024];
    int n = snprintf(buf, sizeof buf, "%s ", TESTFS_NAME);
    va_list ap;
    va_start(ap, fmt);
    n += vsnprintf(buf + n, sizeof buf - n - 1, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not the length it stored. For an overlong line n is
    // brought back to 1022, where the newline replaces the terminator.
    if (n > (int)sizeof buf - 2)
        n = sizeof buf - 2;
    buf[n++] = '\n';
    int fd = open(j, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, buf, n) < 0) {
        }
        close(fd);
    }
}

std::string text(const FSUNI *s)
{
    char buf[2048];
    fsuni2mb(buf, s, sizeof buf);
    return buf;
}

std::string hex(const unsigned char *b, int n)
{
    std::string s;
    char t[3];
    for (int i = 0; i < n; i++) {
        snprintf(t, sizeof t, "%02x", b[i]);
        s += t;
    }
    return s;
}

// The character after the prefix must be a slash or the end: with the default root, /srv/testfs/a
// passes and /srv/testfs2 does not.
bool underRoot(const std::string &p)
{
    std::string root = knobText("root", "/srv/testfs");
    return p.compare(0, root.size(), root) == 0 && (p.size() == root.size() || p[root.size()] == '/');
}

// No path goes into this cookie, so all mount points under the root belong to one volume per
// back-end name. The name starts at byte 8 and is cut at 24 bytes.
void volCookie(unsigned char *vc)
{
    memset(vc, 0, FS_COOKIE_BYTES);
    memcpy(vc, "TESTVOL", 7);
    memcpy(vc + 8, TESTFS_NAME, strlen(TESTFS_NAME) < 24 ? strlen(TESTFS_NAME) : 24);
}

void fileCookie(const std::string &path, unsigned char *fc)
{
    // The same path gives the same cookie; FNV-1a spread over the cookie.
    memset(fc, 0, FS_COOKIE_BYTES);
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : path)
        h = (h ^ c) * 1099511628211ull;
    fc[0] = 'F';
    // Mixing the index in before each step makes every byte depend on the whole path and on its
    // position; the top eight bits of the hash are taken.
    for (int i = 1; i < FS_COOKIE_BYTES; i++) {
        h = (h ^ (uint64_t)i) * 1099511628211ull;
        fc[i] = (unsigned char)(h >> 56);
    }
}

// Both knobs hold a call inside the back-end: delay_ms for a fixed time, block for as long as the
// named file exists.
void testfs_wait()
{
    long ms = knob("delay_ms", 0);
    if (ms > 0) {
        // 1500 ms becomes 1 s and 500000000 ns; tv_nsec must stay below one second.
        struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
        nanosleep(&ts, nullptr);
    }
    // Wait while the block file exists (bounded: 30 s).
    std::string blk = knobText("block", "");
    if (!blk.empty()) {
        // Creating this file before the loop tells a waiting test that the call has arrived and is
        // being held.
        if (!knobText("blocked", "").empty()) {
            int fd = open(knobText("blocked", "").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0)
                close(fd);
        }
        // 3000 rounds of 10 ms make up the limit, so a forgotten block file cannot hang the daemon
        // for good.
        for (int i = 0; i < 3000 && access(blk.c_str(), F_OK) == 0; i++) {
            struct timespec ts = {0, 10000000};
            nanosleep(&ts, nullptr);
        }
    }
}

}  // namespace

FSLONG FS_GetVersion(void) { return TESTFS_VERSION; }

FSLONG FS_Init(void)
{
    // Written before the result is returned, so a build that refuses initialisation still leaves
    // its line for the loader test.
    journal("Init");
    return TESTFS_INIT_RESULT;
}

#ifndef TESTFS_NO_OPTIONAL
FSLONG FS_SetLog(FSLONG *level)
{
    journal("SetLog %d", *level);
    // Shows in the daemon's own log only when this plug-in binds to the daemon's runtime.
    OSL_Log(LOG_LEVEL_PRINT, "%s: log level now %d\n", TESTFS_NAME, *level);
    return 0;
}

// The caps are changed only when maxleases_result is 0, and a cap without its own knob keeps the
// caller's value. By default the result is 1 and both stay as passed.
FSLONG FS_GetMaxLeases(const unsigned char *, FSLONG *readCap, FSLONG *writeCap)
{
    long r = knob("maxleases_result", 1);
    journal("GetMaxLeases %d %d", *readCap, *writeCap);
    if (r == 0) {
        *readCap = (FSLONG)knob("maxleases_read", *readCap);
        *writeCap = (FSLONG)knob("maxleases_write", *writeCap);
    }
    return (FSLONG)r;
}
#endif

FSLONG FS_GetVolCookie(FSUNI *mountPoint, unsigned char *vc)
{
    std::string mp = text(mountPoint);
    journal("GetVolCookie %s", mp.c_str());
    if (!underRoot(mp))
        return 2;
    volCookie(vc);
    // The cookie is already filled in here, even when the knob makes the call fail.
    return (FSLONG)knob("volcookie_result", 0);
}

FSLONG FS_GetVolByCookie(const unsigned char *vc, VolInfo *vi, FSULONG *bytes)
{
    journal("GetVolByCookie %s %u", hex(vc, 8).c_str(), *bytes);
    testfs_wait();
    long n = knob("ndisks", 1);
    long need = VolInfo_Size((int)n);
    // The check comes before any disk is written. A reply that would not fit reports the size it
    // needs through bytes and returns -1.
    if (n < 0 || need > (long)*bytes) {
        *bytes = (FSULONG)(need < 0 ? 0 : need);
        vi->vendorStatus = 408;
        mb2fsuni(VolInfo_vError(vi), "too many disks", 64);
        return -1;
    }
    vi->msgLen = (FSLONG)need;
    vi->FStype = FS_TYPE_UFS;
    vi->GlomType = FS_GLOM_SIMPLE;
    vi->nDisks = (FSULONG)n;
    vi->BlockSize = 512;
    memcpy(vi->Cookie, vc, FS_COOKIE_BYTES);
    // With sig set, disk i carries the 4-byte signature sig+i at byte 248, as a client finds it.
    long sig = knob("sig", 0);
    // With sig=100 and two disks the signatures are 100 and 101, stored in the host's byte order.
    // Without sig the disk entries are left untouched.
    for (long i = 0; sig != 0 && i < n; i++) {
        FSDisk &d = VolInfo_Disks(vi)[i];
        uint32_t v = (uint32_t)(sig + i);
        memcpy(d.DiskID, &v, sizeof v);
        d.IDoffset = 248;
        d.IDlength = sizeof v;
        d.nBlocks = 64;
    }
    long r = knob("volbycookie_result", 0);
    if (r != 0) {
        vi->nDisks = 0;
        vi->vendorStatus = (FSLONG)r;
        mb2fsuni(VolInfo_vError(vi), "volume failed", 64);
    }
    return (FSLONG)r;
}

FSLONG FS_GetCookies(const FSUNI *path, unsigned char *vc, unsigned char *fc)
{
    std::string p = text(path);
    journal("GetCookies %s", p.c_str());
    if (!underRoot(p))
        return 2;
    // A forced failure returns before either cookie is written, unlike in FS_GetVolCookie.
    long r = knob("getcookies_result", 0);
    if (r != 0)
        return (FSLONG)r;
    volCookie(vc);
    fileCookie(p, fc);
    return 0;
}

FSLONG FS_GetLockedMap(const unsigned char *, const unsigned char *fc, FS64LONG offset, FS64LONG length,
                       FSLONG flags, FSMapInfo *map, FSULONG *bytes, FSLONG reserved)
{
    journal("GetLockedMap %s %lld %lld %d %u %d", hex(fc, 4).c_str(), (long long)offset, (long long)length, flags,
            *bytes, reserved);
    testfs_wait();
    long r = knob("map_result", 0);
    // Results 0 and 1 both go on to fill the map. Any other value sends back the header with an
    // error text placed right behind it, which msgLen does not count.
    if (r != 0 && r != 1) {
        map->vendorStatus = (FSLONG)r;
        map->msgLen = FSMAPINFO_HEADSIZE;
        mb2fsuni(reinterpret_cast<FSUNI *>(reinterpret_cast<unsigned char *>(map) + FSMAPINFO_HEADSIZE),
                 "map failed", 32);
        return (FSLONG)r;
    }
    long n = knob("extents", 2);
    // Counts the whole extents that fit behind the header. The extents knob is cut to that, or to
    // 0 when not even the header fits.
    long room = ((long)*bytes - FSMAPINFO_HEADSIZE) / (long)sizeof(CompactExtent);
    if (n > room)
        n = room < 0 ? 0 : room;
    map->fileSize = knob("filesize", 1 << 20);
    map->allocation = map->fileSize;
    map->extentType = FS_EXT_COMPACT;
    map->nExtents = (FSLONG)n;
    map->msgLen = FSMAPINFO_HEADSIZE + (FSLONG)(n * sizeof(CompactExtent));
    map->fileOffset = offset;
    CompactExtent *e = FSMapInfo_ExtentsAs<CompactExtent>(map);
    for (long i = 0; i < n; i++) {
        // The runs are adjacent: blocks 1000 to 1007, then 1008 to 1015, and so on.
        e[i].BlockOffset = 1000 + i * 8;
        e[i].nBlocks = 8;
    }
    // Follows from the extents, not from the length asked for: two extents give 2 * 8 * 512 = 8192
    // bytes, while fileSize comes from its own knob.
    map->fileBytes = n * 8 * 512;
    return (FSLONG)r;
}

// Changes no file; the sizes only reach the journal, where a test can check them.
FSLONG FS_SetFileSizes(const unsigned char *, const unsigned char *fc, FSLONG reserved, FS64LONG fileSize,
                       FS64LONG allocSize, FS64LONG minAlloc)
{
    journal("SetFileSizes %s %d %lld %lld %lld", hex(fc, 4).c_str(), reserved, (long long)fileSize,
            (long long)allocSize, (long long)minAlloc);
    return (FSLONG)knob("setsizes_result", 0);
}

#ifndef TESTFS_NO_UNLOCK
// A build without this entry point serves the loader test as a candidate that must be skipped.
FSLONG FS_UnlockMap(const unsigned char *, const unsigned char *fc)
{
    journal("UnlockMap %s", hex(fc, 4).c_str());
    return 0;
}
#endif
