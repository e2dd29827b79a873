// The reports of the command language and the commands the client daemon serves. The
// interpreter runs this handler without its command lock: LOG, EXPORT, IMPORT and BLOCKLUNS
// wait for the client daemon without a time-out, and an IMPORT's replay comes back into the
// interpreter on the tool's own channel. So the handler takes the command lock itself, around
// its reads and changes of the records, and never across a wait for the daemon.
#include "fsf/fsf_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "corvane/paths.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"

#ifndef FSF_RELEASE
#define FSF_RELEASE "1.0.0.0"
#endif
// __TIME__ is the build host's local time; a build outside UTC names its zone here.
#ifndef FSF_BUILD_ZONE
#define FSF_BUILD_ZONE "UTC"
#endif

// Names separated by '|' and ended by a zero byte. importLunList replaces the whole list at once
// and keeps at least one zero at the end, which the scan in fsf_blockLunProtected needs in order
// to stop.
char g_BlockLunList[FSF_BLOCKLUN_BYTES];

namespace {

void *g_lunSem;                     // leaf: guards g_BlockLunList

// The failure texts begin with FAILED and a bar. cmdExport and cmdImport return 0 even when the
// daemon request failed, so a caller has to read the text to tell failure from success.
const char kExportReply[] = "EXPORT " CORVANE_CONFIG_FILE "\n";
const char kExportFailed[] = "FAILED|EXPORT|" CORVANE_CONFIG_FILE "\n";
const char kImportReply[] = "IMPORT " CORVANE_CONFIG_FILE "\n";
const char kImportFailed[] = "FAILED|IMPORT|" CORVANE_CONFIG_FILE "\n";

// ---- The build stamp, made at compile time from __DATE__ ("Mmm dd yyyy") and __TIME__ ----

struct Stamp {
    char text[80] = {};
};

// __DATE__ pads a day below 10 with a blank, which counts as 0 here: " 5" gives 0 * 10 + 5 = 5.
constexpr int digit(char c) { return c == ' ' ? 0 : c - '0'; }

constexpr Stamp makeStamp()
{
    constexpr const char *months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    constexpr const char *days = "SunMonTueWedThuFriSat";
    const char *date = __DATE__;
    int m = 0;
    // Compares three letters at a time and leaves m as the month counted from 0. The search stops
    // at 11 without a comparison, so December is what remains when no earlier month matched.
    while (m < 11 && !(months[3 * m] == date[0] && months[3 * m + 1] == date[1] && months[3 * m + 2] == date[2]))
        ++m;
    int d = digit(date[4]) * 10 + digit(date[5]);
    int y = digit(date[7]) * 1000 + digit(date[8]) * 100 + digit(date[9]) * 10 + digit(date[10]);
    // Day of the week of the Gregorian calendar (0 Sunday).
    constexpr int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count as part of the year before, so that a leap day falls at the end
    // of the counted year. For Jan 1 2024, yy is 2023 and the sum 2023 + 505 - 20 + 5 + 0 + 1 =
    // 2514 leaves 1 modulo 7, a Monday.
    int yy = m < 2 ? y - 1 : y;
    int wd = (yy + yy / 4 - yy / 100 + yy / 400 + t[m] + d) % 7;

    Stamp s;
    int n = 0;
    // Copies up to len characters but stops at the end of p, so the 80 passed for the macro
    // strings is only an upper limit. The last byte of text is never written and stays zero from
    // the initialiser, so a long release or zone name is cut and still terminated.
    auto put = [&](const char *p, int len) {
        for (int i = 0; i < len && p[i] && n < (int)sizeof s.text - 1; ++i)
            s.text[n++] = p[i];
    };
    put("corvanefsf_" FSF_RELEASE " ", 80);
    put(days + 3 * wd, 3);
    put(" ", 1);
    put(date, 7);                   // "Mmm dd " as the date command pads the day
    put(__TIME__, 8);
    put(" " FSF_BUILD_ZONE " ", 80);
    put(date + 7, 4);
    return s;
}

constexpr Stamp kStamp = makeStamp();

// ---- Replies ----------------------------------------------------------------------------------

void reply(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The buffer behind buf must hold FSF_REPLY_BYTES, since only that constant limits the write. A
// longer text is cut and terminated.
void reply(char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, FSF_REPLY_BYTES, fmt, ap);
    va_end(ap);
}

// Appends at the reply's end; the reply never passes FSF_REPLY_BYTES with its terminator.
struct Appender {
    char *buf;
    size_t len = 0;
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
};

void Appender::add(const char *fmt, ...)
{
    // Once the reply is full, later pieces are dropped whole.
    if (len >= FSF_REPLY_BYTES - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, FSF_REPLY_BYTES - len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the text would have had, not what it stored. With 10 bytes
    // left, a 25-character text stores 9 and returns 25; adding 25 would put len past the buffer,
    // so it is held at the terminator's place. After a negative return len stays as it was.
    if (n > 0)
        len = len + (size_t)n < FSF_REPLY_BYTES - 1 ? len + (size_t)n : FSF_REPLY_BYTES - 1;
}

bool is(const char *a, const char *word) { return mystrcasecmp(a, word) == 0; }
const char *onOff(int v) { return v ? "ON" : "OFF"; }

// A word the user left out is expected as an empty string, not as a null pointer: the first
// character is read without a check.
bool given(const char *a) { return a[0] != '\0'; }

// Holds the command lock for one scope, so early returns such as those in cmdLog release it too.
// Copying is deleted because a second object would unlock once more.
struct CmdLock {
    CmdLock() { fsf_cmdLock(); }
    ~CmdLock() { fsf_cmdUnlock(); }
    CmdLock(const CmdLock &) = delete;
    CmdLock &operator=(const CmdLock &) = delete;
};

// ---- Reports ------------------------------------------------------------------------------------

int32_t cmdStats(char *out)
{
    CorvaneStats s;
    fsf_getStats(&s);
    // Each pair has the written bytes before the read ones, the reverse of the order in
    // fsf_vstats.
    reply(out, "%lld|%lld|%lld|%lld|%lld|%lld", (long long)s.fusedWrite, (long long)s.fusedRead,
          (long long)s.cacheStats.Write, (long long)s.cacheStats.Read, (long long)s.unfusedWrite,
          (long long)s.unfusedRead);
    return 0;
}

int32_t cmdVstats(char *out)
{
    CorvaneStats s;
    CorvaneConfig c;
    fsf_getStats(&s);
    fsf_getConfig(&c);
    fsf_vstats(&s, &c, out);
    return 0;
}

int32_t cmdClear(char *out)
{
    static const CorvaneStats zero{};
    fsf_setStats(&zero);
    reply(out, "CLEAR");
    return 0;
}

// Runs under the lock that fsf_reportCommands takes before calling it, so it takes none itself. An
// unknown option is answered with a text, and the return value is still 0.
int32_t cmdCormem(char *out, char **w)
{
    if (is(w[1], "WALK")) {
        cormem_walk();
        reply(out, "The walk was printed to the log");
    } else if (is(w[1], "STATS")) {
        int used = 0, other = 0;
        cormem_stats(&used, &other);
        reply(out, "SAMMEM STATS %d %d", used, 0);
    } else if (is(w[1], "CHECK")) {
        cormem_setDbg(val(w[2]));
        reply(out, "OK");
    } else {
        reply(out, "Unknown cormem option [%s]\n", w[1]);
    }
    return 0;
}

// ---- LOG ----------------------------------------------------------------------------------------

// The client daemon and the controller run as root and append to the destination: a path would
// let whoever sends LOG have root write to a file of their choice. Only the system log, the
// screen or a plain file name, which the daemons place in their own log directory, pass.
bool logDestAllowed(const char *d)
{
    if (!given(d) || is(d, "SYSTEM") || is(d, "SCREEN"))
        return true;
    // "." and ".." hold no slash but name directories, so they need their own tests.
    return !fsf_hasControlChars(d) && !strchr(d, '/') && strcmp(d, ".") != 0 && strcmp(d, "..") != 0;
}

// Accepts a level's name or its number. Names are tried first, and the index of the matching entry
// in LogLevel2Str is the level itself, so that table must keep the order of the constants.
int logLevelOf(char *text)
{
    for (int i = LOG_LEVEL_PANIC; i <= LOG_LEVEL_DEBUG2; ++i)
        if (is(text, LogLevel2Str[i]))
            return i;
    int v = val(text);
    return v > LOG_LEVEL_DEBUG2 ? LOG_LEVEL_DEBUG2 : v;   // val reads a negative number as 0
}

// Without a level it only reports the current setting. Otherwise it stores the new level and
// destination, then passes both on to the client daemon and the controller.
int32_t cmdLog(char *out, char **w)
{
    int level;
    // Copies that outlive the lock's scope: the two requests below wait for other processes and
    // must run after the lock is released, without reading the shared record again.
    char dest[FSF_LOGFILE_BYTES];
    {
        CmdLock lock;
        if (!given(w[1])) {
            reply(out, "LOG %d %s", g_CorvaneConfig->logLevel, g_CorvaneConfig->logFile);
            return 0;
        }
        if (!logDestAllowed(w[2])) {
            reply(out, "LOG: the destination must be SYSTEM, SCREEN or a file name without a directory\n");
            return 1;
        }
        // Reading, changing and writing back the whole record happens under one hold of the lock,
        // so a change made by another command under the same lock is not overwritten with old
        // values.
        CorvaneConfig c;
        fsf_getConfig(&c);
        c.logLevel = logLevelOf(w[1]);
        snprintf(c.logFile, sizeof c.logFile, "%s", w[2]);
        fsf_setConfig(&c);
        level = c.logLevel;
        // Taken from the record and not from w[2], so a name that was cut to fit is sent and
        // reported exactly as it was stored.
        memcpy(dest, c.logFile, sizeof dest);
    }
    // Neither return code affects the reply: it states the local setting, which has been changed
    // even if the daemon or the controller could not be reached.
    setDaemonLevel(level, dest);
    setMdcLevel(level, dest);
    reply(out, "LOG %d %s", level, dest);
    return 0;
}

// ---- EXPORT, IMPORT -------------------------------------------------------------------------

int32_t cmdExport(char *out)
{
    OSL_Log(LOG_LEVEL_DEBUG1, "do_exportCurrentSettints Start\n");
    // The daemon request works on this private copy, so the command lock is needed only while the
    // copy is filled and not during the wait.
    auto *c = static_cast<CorvaneConfig *>(cormem_memalign(-8, sizeof(CorvaneConfig), "EXPT"));
    if (!c) {
        reply(out, "%s", kExportFailed);
        return 0;
    }
    {
        CmdLock lock;
        fsf_getConfig(c);
    }
    int32_t nvalid = sizeof *c, result = g_CorvaneConfig->logLevel;
    int rc = fsf_daemonRequest_cb(FSF_COMMAND_EXPORT, c, sizeof *c, &nvalid, &result);
    cormem_free(c);
    if (rc != 0)
        OSL_Log(LOG_LEVEL_ERROR, "EXPORT: no client daemon answered: %d\n", rc);
    reply(out, "%s", rc == 0 ? kExportReply : kExportFailed);
    return 0;
}

int32_t cmdImport(char *out, int flags)
{
    // The replay's SYNCIO line waits for bigALock, which a transfer holds while SYNCIO is on;
    // from inside a transfer that wait would never end.
    if ((flags & FSF_CMD_INXFER) && g_CorvaneConfig->syncIO) {
        reply(out, "IMPORT is refused inside a fused transfer while SYNCIO is ON\n");
        return 1;
    }
    OSL_Log(LOG_LEVEL_DEBUG1, "do_importCurrentSettints Start\n");
    // result is set before the request and tested after it: -1 means that the import failed
    // although the request itself went through. That case gets the FAILED reply but no error line
    // here, as the log line below depends on rc alone.
    int32_t nvalid = 0, result = g_CorvaneConfig->logLevel;
    int rc = fsf_daemonRequest_cb(FSF_COMMAND_IMPORT, nullptr, 0, &nvalid, &result);
    if (rc != 0)
        OSL_Log(LOG_LEVEL_ERROR, "IMPORT: no client daemon answered: %d\n", rc);
    reply(out, "%s", rc == 0 && result != -1 ? kImportReply : kImportFailed);
    return 0;
}

// ---- BLOCKLUNS --------------------------------------------------------------------------------

// The root daemon opens the list file and logs what it reads: only a file of the system's own
// directory may be named.
bool lunFileAllowed(const char *path)
{
    // Length without the terminator. Comparing dir + 1 characters includes the slash, so a
    // directory whose name merely starts the same is refused. Were CORVANE_DIR "/a/b", dir would
    // be 4 and "/a/b/" would be compared: "/a/b/f" passes and "/a/bc/f" does not.
    const size_t dir = sizeof CORVANE_DIR - 1;
    if (fsf_hasControlChars(path) || strlen(path) >= FSF_LIST_BYTES || strncmp(path, CORVANE_DIR "/", dir + 1) != 0)
        return false;
    const char *name = path + dir + 1;
    // What follows the directory must be one plain name. Refusing a further slash keeps out
    // subdirectories and also paths that climb out again with "..".
    return given(name) && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Does nothing until fsf_reportInit has made the semaphore. Calls come in pairs, true and then
// false, with no return in between.
void lunLock(bool take)
{
    if (g_lunSem)
        take ? OSL_SemDown(g_lunSem) : OSL_SemUp(g_lunSem);
}

// Asks the daemon for the list; true when it read the file. The list is replaced only then.
bool importLunList(const char *path)
{
    OSL_Log(LOG_LEVEL_DEBUG1, "Block Lun List import Start\n");
    auto *data = static_cast<char *>(cormem_memalign(-8, FSF_BLOCKLUN_BYTES, "BLUN"));
    if (!data)
        return false;
    // One buffer serves both ways: it takes the path to the daemon and comes back holding the
    // list. That is why the error message below prints path and not data.
    snprintf(data, FSF_BLOCKLUN_BYTES, "%s", path);
    // Going in, nvalid is the length of the path without its terminator; coming back, it is the
    // number of list bytes.
    int32_t nvalid = (int32_t)strlen(data), result = g_CorvaneConfig->logLevel;
    int rc = fsf_daemonRequest_cb(FSF_COMMAND_BLOCKLUNLIST, data, FSF_BLOCKLUN_BYTES, &nvalid, &result);
    bool ok = rc == 0 && result == 0 && nvalid >= 0;
    if (ok) {
        // Keeps one byte free for the terminator. Both the memset of the tail and the write to
        // data[nvalid] depend on this limit.
        if (nvalid > FSF_BLOCKLUN_BYTES - 1)
            nvalid = FSF_BLOCKLUN_BYTES - 1;
        lunLock(true);
        memcpy(g_BlockLunList, data, (size_t)nvalid);
        // Clears the rest of the former list. Without this, a shorter new list would run straight
        // on into the old one's remaining names.
        memset(g_BlockLunList + nvalid, 0, sizeof g_BlockLunList - (size_t)nvalid);
        lunLock(false);
        data[nvalid] = '\0';
        OSL_Log(LOG_LEVEL_DEBUG1, "Block Lun List import [%s] nvalid:%d\n", data, nvalid);
    } else {
        OSL_Log(LOG_LEVEL_ERROR, "Block Lun List import of [%s] failed: request %d result %d nvalid %d\n", path, rc,
                result, nvalid);
    }
    cormem_free(data);
    return ok;
}

// Reads the record afresh instead of reusing the copy cmdBlockLuns made earlier, so settings
// changed during the wait for the daemon are kept. It takes the command lock itself and is called
// after the caller's own lock scope has ended.
void setBlockLuns(int on)
{
    CmdLock lock;
    CorvaneConfig c;
    fsf_getConfig(&c);
    c.blockLuns = on;
    fsf_setConfig(&c);
}

// Works in three steps: store switch and file name under the lock, fetch the list and place the
// hook without it, then take the switch back if either of those failed. A refused path returns 1
// before anything has changed; a failed import returns 0 with the text FAILED.
int32_t cmdBlockLuns(char *out, char **w)
{
    const char *path = given(w[2]) ? w[2] : CORVANE_DEVICES_FILE;
    if (!lunFileAllowed(path)) {
        reply(out, "BLOCKLUNS: the list file must be a file of " CORVANE_DIR "\n");
        return 1;
    }
    int on;
    {
        CmdLock lock;
        CorvaneConfig c;
        fsf_getConfig(&c);
        // A missing or unknown word leaves the switch as it was, but the file name is stored in
        // every case.
        if (is(w[1], "OFF") || is(w[1], "0"))
            c.blockLuns = 0;
        else if (is(w[1], "ON") || is(w[1], "1"))
            c.blockLuns = 1;
        snprintf(c.blockLunFile, sizeof c.blockLunFile, "%s", path);
        fsf_setConfig(&c);
        on = c.blockLuns;
    }
    bool failed = false;
    if (given(w[1]) && on) {
        // A list that was not read protects nothing: say so rather than report it on.
        failed = !importLunList(path) || OSL_hookDevFS() != 0;
        if (failed) {
            setBlockLuns(0);
            on = 0;
        }
    }
    // Reached for each outcome that ends with the switch off: an OFF command, a failure above, or
    // a plain query while it was off already. So it also runs when this call placed no hook.
    if (!on)
        OSL_unhookDevFS();
    if (failed)
        reply(out, "FAILED");
    else
        reply(out, "BLOCKLUNS %s %s\n", onOff(on), path);
    return 0;
}

} // namespace

extern "C" {

const char *fsf_buildStamp(void) { return kStamp.text; }

// Codes 1 to 6 have names; 0 and all others share the question marks. Each name is padded to 11
// characters so that the per-function lines of fsf_vstats stay in columns.
const char *func2str(int code)
{
    static const char *const kNames[] = {"??         ", "GetVolume  ", "InitialMap ", "ExtendedMap",
                                         "SetSize    ", "Close      ", "Dump       "};
    return code >= 1 && code <= 6 ? kNames[code] : kNames[0];
}

const char *getOnFailureString(int policy)
{
    switch (policy) {
    case FSF_ONFAIL_LAN: return "LAN";
    case FSF_ONFAIL_RETRY: return "RETRY";
    case FSF_ONFAIL_ERROR: return "ERROR";
    default: return "UNKNOWN";
    }
}

const char *getMmapString(int policy)
{
    switch (policy) {
    case FSF_MMAP_LAN: return "LAN";
    case FSF_MMAP_FAIL: return "FAIL";
    case FSF_MMAP_BAIL: return "BAIL";
    default: return "UNKNOWN";
    }
}

// Writes the whole report through one Appender, so a report that outgrows the reply loses its end
// and stays terminated. out must hold FSF_REPLY_BYTES.
void fsf_vstats(const CorvaneStats *s, const CorvaneConfig *c, char *out)
{
    const CacheStats &cs = s->cacheStats;
    const CacheConfig &cc = c->cacheConfig;
    // Scratch space for the histograms only. If the allocation fails, their lines appear with
    // nothing after the label and the rest of the report is still made.
    char *work = static_cast<char *>(cormem_memalign(-8, FSF_REPLY_BYTES, "VSTA"));
    out[0] = '\0';
    Appender a{out};
    a.add("------------- Verbose Statistics -------------\n");
    a.add("Fused:   Read: %lld Write:%lld\n", (long long)s->fusedRead, (long long)s->fusedWrite);
    a.add("Cache:   Read: %lld Write:%lld  Benefited:%lld FilesInUse:%d MemInUse:%lld\n", (long long)cs.Read,
          (long long)cs.Write, (long long)cs.Benefited, cc.FilesInUse, (long long)cc.MemInUse);
    a.add("         TimesSequential: %ld Not:%ld  TimesPunted:%ld\n", cs.TimesSequential, cs.Not, cs.TimesPunted);
    a.add("Unfused: Read: %lld Write:%lld\n", (long long)s->unfusedRead, (long long)s->unfusedWrite);
    a.add("Maps:    InCache:%d  Hits:%d\n", c->mapsInCache, s->mapCacheHits);
    a.add("Memory:  InUse:%d   Free:%d\n", s->memInUse, s->memFree);
    a.add("LAN:     Nmsgs:%d   NcommErrs:%d NmisMatch:%d Noverflow:%d\n", s->nMsgs, s->nCommErrs, s->nMisMatch,
          s->nOverflow);
    for (int i = 0; i < FSF_FN_SLOTS; ++i)
        a.add("  %s  Sent:%d  Received Resp:%d\n", func2str(i), s->sent[i], s->received[i]);
    a.add("Number of files processed (GetInitialMaps): %d\n", s->received[2]);
    a.add("Number of files processed with ZERO I/O %d\n", s->zeroIoFiles);
    a.add("Times IO stalled %d DMA stalled:%d\n", s->ioStalled, s->dmaStalled);
    const struct {
        const char *fmt;
        const int32_t *hist;
    } kHists[] = {{"UsrIO:%s\n", s->usrIO}, {"fsfIO:%s\n", s->fsfIO}, {"PhysIO:%s\n", s->physIO},
                  {"realIO:%s\n", s->realIO}, {"dmaIO:%s\n", s->dmaIO}};
    for (const auto &h : kHists) {
        // Each pass overwrites work, so its text has to be appended before the next histogram is
        // formatted.
        if (work)
            PrintIOStats(work, h.hist, FSF_REPLY_BYTES);
        a.add(h.fmt, work ? work : "");
    }
    int64_t moved = s->fusedRead + s->fusedWrite;
    // Slot 2 counts the InitialMap answers, taken here as the number of files; with none, the
    // average is printed as 0 instead of dividing by zero. 6000 bytes read and 2000 written over 4
    // files give 2000.
    a.add("Average bytes processed per file: %d\n", s->received[2] ? (int32_t)l_div_ll_l(moved, s->received[2]) : 0);
    // The two numbers are printed side by side and not divided, so a file size of zero needs no
    // special case.
    a.add("Processing Density ( r+w / filesizebytes )  %lld / %lld\n", (long long)moved, (long long)s->fileSizeBytes);
    a.add("------------- Settings -------------\n");
    a.add("Hyper %s %lld %lld ", (c->hyper1 == 0 && c->hyper2 == 0) ? "OFF" : "ON", (long long)c->hyper1,
          (long long)c->hyper2);
    a.add("ReadLease:%d Write:%d \n", c->readLease, c->writeLease);
    a.add("TacitClose:%d Renew:%d UpdateSize:%d Neofs:%d EOFDelay:%d\n", c->tacitClose, c->renew, c->updateSize,
          c->nEofs, c->eofDelay);
    a.add("Log:%d File:%s HSMdelay:%d HSMRetries:%d zfill:%d\n", c->logLevel, c->logFile, c->hsmDelay, c->hsmRetries,
          c->zfill);
    a.add("Min read:%d write:%d accum:%d\n", c->minRead, c->minWrite, c->accum);
    a.add("LAN: timeout:%d retries:%d port:%d\n", c->lanTimeout, c->lanRetries, c->spPort);
    a.add("Maps: GetOnOpen:%d MaxCache:%d Time:%d\n", c->getMapOnOpen, c->maxCachedMaps, c->mapCacheTime);
    a.add("IOQ: %d  ndma:%d\n", c->ioq, c->ndma);
    a.add("Cache: Mode:%s LineSize:%d LinesPer:%d MaxMemory:%lld\n", c->cacheOff ? "OFF" : "RW", cc.LineSize,
          cc.LinesPer, (long long)cc.MaxMemory);
    a.add("OnFailure:%s mmap:%s MaxUnaligned:%d MultiPath:%s\n", getOnFailureString(c->onFailure),
          getMmapString(c->mmapMode), c->maxUnaligned, onOff(c->multiPath));
    a.add("Exclude: Fuse:%s Hyper:%s Cache:%s ForceInclude:%s\n", c->fuseExclude, c->hyperExclude, c->cacheExclude,
          c->forceInclude);
    a.add("parallelio: pio:%s pioThreads:%d  syncio:%s\n", onOff(c->pio), c->pioThreads, onOff(c->syncIO));
    cormem_free(work);
}

// Returns the request's own code, 0 when the daemon answered; the value left in result is not
// looked at. The item starts zeroed, and a destination longer than its field is cut.
int setDaemonLevel(int level, const char *dest)
{
    OSL_Log(LOG_LEVEL_DEBUG1, "setting level to %d, file %s\n", level, dest);
    OSL_Log(LOG_LEVEL_DEBUG1, "setting level(2) to %d, file %s\n", level, dest);
    FsfLogLevelItem item{};
    item.level = level;
    snprintf(item.dest, sizeof item.dest, "%s", dest);
    int32_t nvalid = sizeof item, result = 0;
    int rc = fsf_daemonRequest_cb(FSF_COMMAND_SETLOGLEVEL, &item, sizeof item, &nvalid, &result);
    if (rc != 0)
        OSL_Log(LOG_LEVEL_ERROR, "LOG: no client daemon answered: %d\n", rc);
    return rc;
}

// Sends the controller the same LOG command line a user would type: level 3 and SYSTEM become "LOG
// 3 SYSTEM". Returns 0 or the code of the step that failed, and leaves it to the caller to log a
// failure.
int setMdcLevel(int level, const char *dest)
{
    // The text, the request and the reply each have their own buffer: the request alone is
    // larger than the text's.
    auto *text = static_cast<char *>(cormem_memalign(-8, 1024, "SMDC"));
    if (!text)
        return FS_E_NOMEM;
    // Nothing is sent unless this probe returns 0; otherwise its code becomes the result.
    int rc = fsf_ruThere("127.0.0.1");
    if (rc == 0) {
        auto *req = static_cast<LanSendStringCmd *>(cormem_memalign(-8, sizeof(LanSendStringCmd), "SMDC"));
        auto *rep = static_cast<LanSendStringCmdResp *>(cormem_memalign(-8, sizeof(LanSendStringCmdResp), "SMDC"));
        // Both buffers are needed. If only one could be had, the request is skipped and the frees
        // below still release that one.
        if (req && rep) {
            OSL_Log(LOG_LEVEL_DEBUG1, "setting MDC level to %d, file %s\n", level, dest);
            snprintf(text, 1024, "LOG %d %s", level, dest);
            fsfsp_InitMsgHeader(&req->hdr, sizeof *req, SP_FC_SENDSTRINGCMD, LAN_FLAG_TRACK);
            OSL_MultiByte2Uni(req->command, text, SP_PATH_UNITS);
            int len = sizeof *rep;
            rc = LAN_SendAndReceiveWithTimeout("127.0.0.1", g_CorvaneConfig->spPort, req, rep, &len, 5, 1, nullptr);
        } else {
            rc = FS_E_NOMEM;
        }
        cormem_free(req);
        cormem_free(rep);
    }
    cormem_free(text);
    return rc;
}

// Tells whether name is an entry of the list, by whole name and exact case. It looks only at the
// list, not at the blockLuns switch. An empty name is turned away first, as it would match an
// empty entry between two bars.
int fsf_blockLunProtected(const char *name)
{
    if (!given(name))
        return 0;
    size_t n = strlen(name);
    int hit = 0;
    // Held for the whole scan, since importLunList may replace the list at any time and p points
    // into it.
    lunLock(true);
    for (const char *p = g_BlockLunList; *p && !hit;) {
        const char *end = strchr(p, '|');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        // The lengths must agree before the bytes are compared, so a prefix is no match. With
        // "sda|sdb1" and the name "sdb", the first entry differs in its bytes and the second has 4
        // characters against 3, so the result is 0.
        hit = len == n && memcmp(p, name, n) == 0;
        // Steps over the bar when there is one. After the last entry p lands on the terminator,
        // which ends the loop.
        p += end ? len + 1 : len;
    }
    lunLock(false);
    return hit;
}

// Serves the report commands and leaves the reply empty, with a return of 0, for a keyword that is
// not among them.
int32_t fsf_reportCommands(char *out, char *w[FSF_CMD_WORDS], int flags)
{
    const char *kw = w[0];
    out[0] = '\0';
    if (is(kw, "VER") || is(kw, "VERSION")) {
        reply(out, "%s", fsf_buildStamp());
        return 0;
    }
    if (is(kw, "STATS"))
        return cmdStats(out);
    if (is(kw, "VSTATS"))
        return cmdVstats(out);
    if (is(kw, "IMPORT"))
        return cmdImport(out, flags);
    if (is(kw, "EXPORT"))
        return cmdExport(out);
    if (is(kw, "LOG"))
        return cmdLog(out, w);
    if (is(kw, "BLOCKLUNS"))
        return cmdBlockLuns(out, w);
    // Everything below runs under the command lock. The commands above either take it themselves
    // for short stretches or do without it, so a new command that waits for the daemon has to be
    // placed above this line.
    CmdLock lock;
    if (is(kw, "CLEAR"))
        return cmdClear(out);
    if (is(kw, "CORMEM"))
        return cmdCormem(out, w);
    return 0;
}

void fsf_reportInit(void)
{
    // A repeated call keeps the existing semaphore. It is created before the handler is
    // registered, so a BLOCKLUNS arriving through the handler finds the creation already done.
    if (!g_lunSem)
        g_lunSem = OSL_SemCreate(OSL_SEM_PRIVATE);
    g_fsfReportCommands = fsf_reportCommands;
}

}
