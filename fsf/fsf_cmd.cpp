// The configuration command language: one line in, one text reply out. Setting commands change
// a work copy of the settings record and write it back whole; commands are serialised by
// g_cmdSem, so two commands at once cannot undo each other's change.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "fsf/fsf.h"
#include "runtime/core/log.h"

const char *fsf_processConfig_help = "";
FsfCmdHandler g_fsfReportCommands = nullptr;
void *bigALock = nullptr;

namespace {

// Leaf lock of the interpreter; taken after bigALock (SYNCIO), never before it.
void *g_cmdSem = nullptr;

struct Cmd {
    char *reply;
    char **w;                       // w[0] keyword, w[1..9] arguments; "" when missing
    int flags;
};

void reply(Cmd &c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void reply(Cmd &c, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c.reply, FSF_REPLY_BYTES, fmt, ap);
    va_end(ap);
}

bool given(const char *arg) { return arg[0] != '\0'; }
bool is(const char *arg, const char *word) { return fsf_stricmp(arg, word) == 0; }

// Every setting command: the record in force read into a copy, changed, written back.
struct WorkCopy {
    CorvaneConfig c;
    WorkCopy() { fsf_getConfig(&c); }
    void store() { fsf_setConfig(&c); }
};

const char *onOff(int v) { return v ? "ON" : "OFF"; }

const char *onFailName(int v)
{
    switch (v) {
    case FSF_ONFAIL_LAN:   return "LAN";
    case FSF_ONFAIL_RETRY: return "RETRY";
    case FSF_ONFAIL_ERROR: return "ERROR";
    default:               return "?";
    }
}

const char *mmapName(int v)
{
    switch (v) {
    case FSF_MMAP_LAN:  return "LAN";
    case FSF_MMAP_FAIL: return "FAIL";
    case FSF_MMAP_BAIL: return "BAIL";
    default:            return "?";
    }
}

// A command of one integer field, set when its argument is given.
int32_t oneInt(Cmd &c, int32_t CorvaneConfig::*field, const char *fmt)
{
    WorkCopy w;
    if (given(c.w[1])) {
        w.c.*field = val(c.w[1]);
        w.store();
    }
    reply(c, fmt, w.c.*field);
    return 0;
}

int32_t cmdLater(Cmd &c)
{
    if (g_fsfReportCommands)
        return g_fsfReportCommands(c.reply, c.w, c.flags);
    c.reply[0] = '\0';
    return 0;
}

struct Word {
    const char *word;
    int32_t value;
};

// A command that sets a field to the value of one of its words; an empty option shows the
// field, any other word gets the command's own message and changes nothing.
template <size_t N>
int32_t choice(Cmd &c, int32_t CorvaneConfig::*field, const Word (&words)[N], const char *unknownFmt,
               const char *replyFmt, const char *(*name)(int))
{
    WorkCopy w;
    const char *o = c.w[1];
    if (given(o)) {
        const Word *hit = nullptr;
        for (const Word &x : words)
            if (is(o, x.word))
                hit = hit ? hit : &x;
        if (!hit) {
            reply(c, unknownFmt, o);
            return 0;
        }
        w.c.*field = hit->value;
        w.store();
    }
    reply(c, replyFmt, name(w.c.*field));
    return 0;
}

const Word kOnFailWords[] = {
    {"LAN", FSF_ONFAIL_LAN}, {"RETRY", FSF_ONFAIL_RETRY}, {"ERROR", FSF_ONFAIL_ERROR}, {"ERR", FSF_ONFAIL_ERROR}};
const Word kOnOffWords[] = {{"ON", 1}, {"OFF", 0}};
const Word kMmapWords[] = {{"LAN", FSF_MMAP_LAN}, {"FAIL", FSF_MMAP_FAIL}, {"BAIL", FSF_MMAP_BAIL}};

int32_t cmdOnFail(Cmd &c)
{
    return choice(c, &CorvaneConfig::onFailure, kOnFailWords, "Unknown onfail option [%s]\n", "ONFAIL %s", onFailName);
}

int32_t cmdMultiPath(Cmd &c)
{
    return choice(c, &CorvaneConfig::multiPath, kOnOffWords, "Unknown multipath option [%s]. Must be ON or OFF.\n",
                  "MULTIPATH %s", onOff);
}

int32_t cmdMmap(Cmd &c)
{
    return choice(c, &CorvaneConfig::mmapMode, kMmapWords, "Unknown mmap option [%s]\n", "MMAP %s", mmapName);
}

int32_t cmdIoq(Cmd &c) { return oneInt(c, &CorvaneConfig::ioq, "IOQ %d\n"); }
int32_t cmdNdma(Cmd &c) { return oneInt(c, &CorvaneConfig::ndma, "NDMA %d\n"); }
int32_t cmdTacitClose(Cmd &c) { return oneInt(c, &CorvaneConfig::tacitClose, "TACITCLOSE %d"); }
int32_t cmdRenew(Cmd &c) { return oneInt(c, &CorvaneConfig::renew, "RENEW %d"); }
int32_t cmdUpdateSize(Cmd &c) { return oneInt(c, &CorvaneConfig::updateSize, "UPDATESIZE %d"); }
int32_t cmdNeof(Cmd &c) { return oneInt(c, &CorvaneConfig::nEofs, "NEOF %d\n"); }
int32_t cmdZfill(Cmd &c) { return oneInt(c, &CorvaneConfig::zfill, "ZFILL %d\n"); }
int32_t cmdMaxUnaligned(Cmd &c) { return oneInt(c, &CorvaneConfig::maxUnaligned, "MAXUNALIGNEDXFER %d\n"); }
int32_t cmdFakeIO(Cmd &c) { return oneInt(c, &CorvaneConfig::fakeIO, "FAKEIO %d\n"); }

int32_t cmdLease(Cmd &c)
{
    WorkCopy w;
    bool changed = false;
    for (int i = 1; i <= 2; ++i) {
        if (!given(c.w[i]))
            continue;
        int32_t v = val(c.w[i]);
        (i == 1 ? w.c.readLease : w.c.writeLease) = v <= 1000 ? 1000 : v;
        changed = true;
    }
    if (changed)
        w.store();
    reply(c, "LEASE %d %d", w.c.readLease, w.c.writeLease);
    return 0;
}

// A command of two integer fields, each set when its argument is given.
int32_t twoInts(Cmd &c, int32_t CorvaneConfig::*first, int32_t CorvaneConfig::*second, const char *fmt)
{
    WorkCopy w;
    if (given(c.w[1]))
        w.c.*first = val(c.w[1]);
    if (given(c.w[2]))
        w.c.*second = val(c.w[2]);
    if (given(c.w[1]) || given(c.w[2]))
        w.store();
    reply(c, fmt, w.c.*first, w.c.*second);
    return 0;
}

int32_t cmdHsmDelay(Cmd &c) { return twoInts(c, &CorvaneConfig::hsmDelay, &CorvaneConfig::hsmRetries, "HSMDELAY %d %d"); }
int32_t cmdMaps(Cmd &c) { return twoInts(c, &CorvaneConfig::maxCachedMaps, &CorvaneConfig::mapCacheTime, "MAPS %d %d"); }

// A command whose fields are all set, a missing argument as 0, once the first is given; the
// reply is the keyword and the fields.
int32_t allWhenFirst(Cmd &c, const char *keyword, std::initializer_list<int32_t CorvaneConfig::*> fields)
{
    WorkCopy w;
    if (given(c.w[1])) {
        int i = 1;
        for (auto f : fields)
            w.c.*f = val(c.w[i++]);
        w.store();
    }
    size_t len = static_cast<size_t>(snprintf(c.reply, FSF_REPLY_BYTES, "%s", keyword));
    for (auto f : fields)
        len += static_cast<size_t>(snprintf(c.reply + len, FSF_REPLY_BYTES - len, " %d", w.c.*f));
    return 0;
}

int32_t cmdLan(Cmd &c)
{
    return allWhenFirst(c, "LAN", {&CorvaneConfig::lanTimeout, &CorvaneConfig::lanRetries, &CorvaneConfig::spPort});
}

int32_t cmdHyper(Cmd &c)
{
    WorkCopy w;
    if (is(c.w[1], "OFF")) {
        w.c.hyper1 = 0;
        w.c.hyper2 = 0;
        w.store();
    } else if (is(c.w[1], "ON")) {
        w.c.hyper1 = llval(c.w[2]);
        w.c.hyper2 = llval(c.w[3]);
        if (w.c.hyper2 == 0)
            w.c.hyper2 = w.c.hyper1;
        w.store();
    }
    reply(c, "HYPER %s %lld %lld", (w.c.hyper1 == 0 && w.c.hyper2 == 0) ? "OFF" : "ON",
          (long long)w.c.hyper1, (long long)w.c.hyper2);
    return 0;
}

int32_t cmdExclude(Cmd &c)
{
    WorkCopy w;
    char *lists[4] = {w.c.fuseExclude, w.c.hyperExclude, w.c.cacheExclude, w.c.forceInclude};
    // A line end inside a list would become a command line of its own in the export file, which
    // root replays.
    for (int i = 1; i <= 4; ++i) {
        if (fsf_hasControlChars(c.w[i])) {
            reply(c, "EXCLUDE: control characters are not allowed in a list\n");
            return 1;
        }
    }
    OSL_Log(LOG_LEVEL_DEBUG1, "setting exclude to excludep [%s] hyperp [%s] cachep [%s] includep [%s]\n",
            c.w[1], c.w[2], c.w[3], c.w[4]);
    bool changed = false;
    for (int i = 1; i <= 4; ++i) {
        const char *a = c.w[i];
        if (!given(a) || a[0] == '+')
            continue;
        snprintf(lists[i - 1], FSF_LIST_BYTES, "%s", a);
        changed = true;
    }
    if (changed)
        w.store();
    reply(c, "EXCLUDE FuseExcl:%s HyperExcl:%s CacheExcl:%s CacheIncl:%s", w.c.fuseExclude,
          w.c.hyperExclude, w.c.cacheExclude, w.c.forceInclude);
    return 0;
}

int32_t cmdCache(Cmd &c)
{
    WorkCopy w;
    CacheConfig &cc = w.c.cacheConfig;
    if (given(c.w[1])) {
        bool ok = true;
        if (is(c.w[1], "OFF"))
            w.c.cacheOff = 1;
        else if (is(c.w[1], "RW"))
            w.c.cacheOff = 0;
        else
            ok = false;
        if (ok) {
            int32_t line = val(c.w[2]);
            int64_t ceiling = llval(c.w[4]);
            int32_t per = val(c.w[3]);
            if (line != 0)
                cc.LineSize = line;
            if (ceiling != 0)
                cc.MaxMemory = ceiling;
            if (per != 0)
                cc.LinesPer = per;
            ok = (int64_t)cc.LineSize < cc.MaxMemory;
        }
        if (!ok) {
            reply(c, "FAILED (Ex: cache [rw or off] linesize 0 totalsize)");
            return 1;
        }
        w.store();
    }
    reply(c, "CACHE %s %d %d %lld", w.c.cacheOff ? "OFF" : "RW", cc.LineSize, cc.LinesPer,
          (long long)cc.MaxMemory);
    return 0;
}

int32_t cmdMin(Cmd &c)
{
    return allWhenFirst(c, "MIN", {&CorvaneConfig::minRead, &CorvaneConfig::minWrite, &CorvaneConfig::getMapOnOpen,
                                   &CorvaneConfig::accum});
}

int32_t cmdPio(Cmd &c)
{
    WorkCopy w;
    bool changed = false;
    if (is(c.w[1], "OFF") || is(c.w[1], "0")) {
        w.c.pio = 0;
        changed = true;
    } else if (is(c.w[1], "ON") || is(c.w[1], "1")) {
        w.c.pio = 1;
        changed = true;
    }
    if (given(c.w[2])) {
        int32_t n = val(c.w[2]);
        if (n >= 1 && n <= 256) {
            w.c.pioThreads = n;
            changed = true;
        }
    }
    if (changed)
        w.store();
    reply(c, "PIO %s %d\n", onOff(w.c.pio), w.c.pioThreads);
    return 0;
}

int32_t cmdVol(Cmd &c)
{
    if (!given(c.w[1]))
        reply(c, "VOL [Nfs Mount Name]\n");
    else if (is(c.w[1], "dump")) {
        fvi_dump();
        reply(c, "Fused volume info written to the log\n");
    } else {
        fvi_getFusedVolInfo(c.w[1], c.reply);
    }
    return 0;
}

// Changing the flag under bigALock waits for a serialised transfer in progress. A command run
// from inside a transfer (a ghost file) must not wait: its own transfer may hold the lock, and
// while it does no other serialised transfer runs anyway.
int32_t cmdSyncIO(Cmd &c)
{
    const char *o = c.w[1];
    if (given(o) && !is(o, "ON") && !is(o, "OFF")) {
        reply(c, "Unknown syncIO option [%s]. Must be ON or OFF.\n", o);
        return 0;
    }
    if (!given(o)) {
        reply(c, "SYNCIO %s", onOff(g_CorvaneConfig->syncIO));
        return 0;
    }
    bool lock = bigALock && !(c.flags & FSF_CMD_INXFER);
    if (lock)
        OSL_SemDown(bigALock);
    if (g_cmdSem)
        OSL_SemDown(g_cmdSem);
    int v;
    {
        WorkCopy w;
        w.c.syncIO = is(o, "ON") ? 1 : 0;
        w.store();
        v = w.c.syncIO;
    }
    if (g_cmdSem)
        OSL_SemUp(g_cmdSem);
    if (lock)
        OSL_SemUp(bigALock);
    reply(c, "SYNCIO %s", onOff(v));
    return 0;
}

const char kHelp[] =
    "QUIT\n"
    "EXIT\n"
    "VERSION\n"
    "STATS \t- Fused Writes Reads - Cached Writes Reads - Unfused Writes Reads\n"
    "VSTATS \t- Verbose stats and current configurations.\n"
    "CLEAR \t- Clear Corvane stats\n"
    "LOG 'level' [SYSTEM, SCREEN]\n"
    "FUSE '/mountpoint'\n"
    "UNFUSE '/mountpoint'\n"
    "CORMEM [WALK A,F  STATS   CHECK 0,1,2,3]\n"
    "ONFAIL [LAN,RETRY,ERROR]\n"
    "TACITCLOSE 'ms'\n"
    "RENEW 'ms' \t- Lease renewal grace preiod.\n"
    "HSMDELAY 'ms' 'retries' \t- Interval and retries for waiting for an offline file.\n"
    "UPDATESIZE 'ms' \t- Interval for sending a size message to the mdc.\n"
    "LEASE 'readleaseMS' 'writeleaseMS'\n"
    "MAPS 'nmaps' 'milliseconds' - File Map caching.\n"
    "HYPER [OFF,ON] 'hyper1' 'hyper2' - Hyper1 on open - Hyper2 for extends\n"
    "CACHE [OFF,RW] 'linesize' 'linesperfile' 'maxmemory'\n"
    "MIN 'minread-bytes' 'minwrite-bytes' 'getmaponopen' 'accum-bytes'\n"
    "  Warning: 'accum-bytes' (if set) must not be less than a cache-line-size\n"
    "NEOF 'neofs' \t- Number of read retries before getting a map if EOF is reached.\n"
    "MMAP [LAN,FAIL,BAIL] \t- LAN bypass, FAIL return error, BAIL Do not touch the file anymore\n"
    "EXCLUDE 'exclude' 'hyperExc' 'cacheExcl' 'forceInclude'  ( '-' indicates an empty list )\n"
    "LAN timeout(seconds) retries sp-port\n"
    "ZFILL [0,1] - Zero fill file.\n"
    "PIO [0FF,ON] 'Number-Threads' - Corvane parallel raw IO.\n"
    "MAXUNALIGNEDXFER bytes\n"
    "MULTIPATH [ON OFF]  - Attempt to fuse again if IO fails. Requires 2 paths to devices.\n"
    "BLOCKLUNS [ON OFF] (file)  - Block access to the luns specified in devices.txt.\n"
    "SYNCIO [ON OFF]     - ON will serialize all IO through Corvane (default OFF).\n";

struct Entry {
    const char *keyword;
    int32_t (*run)(Cmd &);
    bool anyone;                    // a report: open to callers that are not root
};

// In the order of matching.
const Entry kTable[] = {
    {"VER", cmdLater, true},
    {"VERSION", cmdLater, true},
    {"VSTATS", cmdLater, true},
    {"STATS", cmdLater, true},
    {"CLEAR", cmdLater, false},
    {"CORMEM", cmdLater, false},
    {"ONFAIL", cmdOnFail, false},
    {"MULTIPATH", cmdMultiPath, false},
    {"MMAP", cmdMmap, false},
    {"LOG", cmdLater, false},
    {"IOQ", cmdIoq, false},
    {"NDMA", cmdNdma, false},
    {"LEASE", cmdLease, false},
    {"TACITCLOSE", cmdTacitClose, false},
    {"RENEW", cmdRenew, false},
    {"HSMDELAY", cmdHsmDelay, false},
    {"UPDATESIZE", cmdUpdateSize, false},
    {"MAPS", cmdMaps, false},
    {"LAN", cmdLan, false},
    {"HYPER", cmdHyper, false},
    {"EXCLUDE", cmdExclude, false},
    {"CACHE", cmdCache, false},
    {"MIN", cmdMin, false},
    {"NEOF", cmdNeof, false},
    {"ZFILL", cmdZfill, false},
    {"PIO", cmdPio, false},
    {"PARALLELIO", cmdPio, false},
    {"MAXUNALIGNEDXFER", cmdMaxUnaligned, false},
    {"VOL", cmdVol, true},
    {"EXPORT", cmdLater, false},
    {"IMPORT", cmdLater, false},
    {"BLOCKLUNS", cmdLater, false},
    {"SYNCIO", cmdSyncIO, false},
    {"FAKEIO", cmdFakeIO, false},
};

int64_t number(char *text, int64_t *mult)
{
    *mult = 1;
    char *b = strchr(text, 'B');
    if (!b)
        b = strchr(text, 'b');
    if (b)
        *b = '\0';
    static const struct { const char *letters; int64_t mult; } kSuffix[] = {
        {"Kk", 1024}, {"Mm", 1024 * 1024}, {"Gg", 1024 * 1024 * 1024}};
    for (const auto &s : kSuffix) {
        char *p = strpbrk(text, s.letters);
        if (p) {
            *p = '\0';
            *mult = s.mult;
        }
    }
    return myatoi(text);
}

} // namespace

int32_t fsf_stricmp(const char *a, const char *b) { return mystrcasecmp(a, b) == 0 ? 0 : -1; }

int32_t val(char *text)
{
    int64_t mult;
    int64_t n = number(text, &mult);
    // The product wraps in 32 bits as the number format always has: 4G reads as 0.
    int32_t v = static_cast<int32_t>(static_cast<uint32_t>(n) * static_cast<uint32_t>(mult));
    return v < 0 ? 0 : v;
}

int64_t llval(char *text)
{
    int64_t mult;
    int64_t n = number(text, &mult);
    int64_t v = static_cast<int64_t>(static_cast<uint64_t>(n) * static_cast<uint64_t>(mult));
    return v < 0 ? 0 : v;
}

int32_t fsf_ival(char *text) { return val(text); }

void fsf_cmdLock(void)
{
    if (g_cmdSem)
        OSL_SemDown(g_cmdSem);
}

void fsf_cmdUnlock(void)
{
    if (g_cmdSem)
        OSL_SemUp(g_cmdSem);
}

int fsf_hasControlChars(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7f)
            return 1;
    return 0;
}

void fsf_syncIOInit(void)
{
    if (!bigALock)
        bigALock = OSL_SemCreate(0);
    if (!g_cmdSem)
        g_cmdSem = OSL_SemCreate(0);
}

int fsf_syncIOEnter(void)
{
    if (!g_CorvaneConfig->syncIO || !bigALock)
        return 0;
    OSL_SemDown(bigALock);
    return 1;
}

void fsf_syncIOLeave(int taken)
{
    if (taken)
        OSL_SemUp(bigALock);
}

int32_t fsf_processConfig(char *reply, char *line) { return fsf_processConfigAs(reply, line, FSF_CMD_ROOT); }

int32_t fsf_processConfigAs(char *replyBuf, char *line, int flags)
{
    // A command written with a shell's echo or from a text file ends with a line end; it is the
    // end of the command, not part of its last word. Line ends inside the command stay and are
    // refused where they could reach a file.
    for (size_t n = strlen(line); n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'); --n)
        line[n - 1] = '\0';
    char *w[FSF_CMD_WORDS];
    fsf_breakCommand(w, line);
    replyBuf[0] = '\0';
    Cmd c{replyBuf, w, flags};
    const bool root = (flags & FSF_CMD_ROOT) != 0;

    for (const Entry &e : kTable) {
        if (fsf_stricmp(w[0], e.keyword) != 0)
            continue;
        if (!root && !e.anyone) {
            reply(c, "Permission denied [%s]\n", w[0]);
            return 1;
        }
        // SYNCIO takes bigALock before the command lock; the others take only the latter. The
        // report handler takes it itself, never across a wait for the client daemon.
        bool serial = g_cmdSem && e.run != cmdSyncIO && e.run != cmdLater;
        if (serial)
            OSL_SemDown(g_cmdSem);
        int32_t rc = e.run(c);
        if (serial)
            OSL_SemUp(g_cmdSem);
        return rc;
    }

    bool help = fsf_stricmp(w[0], "HELP") == 0;
    if (!help && !root && given(w[0])) {
        reply(c, "Permission denied [%s]\n", w[0]);
        return 1;
    }
    if (help)
        reply(c, "%s %s", kHelp, fsf_processConfig_help);
    return fsf_processConfig_cb(replyBuf, w[0], w[1], w[2], w[3], w[4]);
}
