// The configuration commands the module serves beyond the core's setting commands: the reports
// (VER, VERSION, STATS, VSTATS, CLEAR, CORMEM) and the commands carried out by the client daemon
// or a metadata controller on this host (LOG, EXPORT, IMPORT, BLOCKLUNS). The daemon-bound ones
// put a request item on the queue and wait for the daemon's answer.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "corvane/paths.h"
#include "driver/drv.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "runtime/core/token.h"

// Answers report and control commands with text in a reply buffer of FSF_REPLY_BYTES.
// drv_installReports publishes the dispatcher, which picks a handler by the first word. Handlers
// that change settings take a copy of the whole configuration, edit it, store it back and only
// then act on it, by telling the daemon or a controller or by hooking devices. Requests to the
// daemon share one helper that queues an item and blocks until it is answered. Working copies of
// the configuration come from cormem and are freed by the handler that took them.
char g_BlockLunList[DRV_BLOCKLUN_BYTES];

namespace {

const char kBuildStamp[] = "corvanefsf_" CORVANEFS_VERSION " " CORVANEFS_BUILD_DATE;

// A null word and an empty one both count as not given.
bool given(const char *s) { return s && s[0]; }
bool is(const char *s, const char *word) { return s && fsf_stricmp(s, word) == 0; }

// GCC accepts the format attribute on a declaration but not on a definition, hence the separate
// prototype.
void put(char *reply, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Replaces the whole reply. Longer text is cut to fit with its terminator, so reply must have room
// for FSF_REPLY_BYTES.
void put(char *reply, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reply, FSF_REPLY_BYTES, fmt, ap);
    va_end(ap);
}

void add(char *reply, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends at the current end, so reply must already hold a terminated string. Once only the
// terminator's byte is left, further calls do nothing, which lets a long report call this
// repeatedly without checking for room.
void add(char *reply, const char *fmt, ...)
{
    size_t used = strnlen(reply, FSF_REPLY_BYTES);
    if (used >= FSF_REPLY_BYTES - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reply + used, FSF_REPLY_BYTES - used, fmt, ap);
    va_end(ap);
}

const char *onOff(int v) { return v ? "ON" : "OFF"; }

// One request item to the client daemon: data in, the answer's result word out (and its data
// in the item, for the caller to read before it frees it). The queue's error when it is dead.
int daemonRequest(int function, int nalloc, const void *data, int nvalid, int resultIn, FsfItemHeader **out)
{
    // nalloc is the item's data room and nvalid the part filled on the way out. nvalid must not
    // exceed nalloc, as the copy below does not check. A larger nalloc leaves room for a longer
    // answer.
    FsfItemHeader *item = corq_alloc(nalloc);
    if (!item)
        return FS_E_NOMEM;
    item->function = function;
    item->nvalid = nvalid;
    item->result = resultIn;
    if (nvalid > 0)
        memcpy(FsfItem_Data(item), data, nvalid);
    int rc = corq_addAndWait(helperQ, item);
    if (rc != 0) {
        // On this path the item is freed here and *out is not touched, so callers start their
        // pointer at null and may test it afterwards.
        corq_free(item);
        return rc;
    }
    // A caller that passes out takes over the item and must free it with corq_free.
    if (out)
        *out = item;
    else
        corq_free(item);
    return 0;
}

// The request's outcome is dropped, so LOG still succeeds when the daemon does not answer.
void setDaemonLevel(int level, const char *dest)
{
    OSL_Log(LOG_LEVEL_DEBUG1, "setting level to %d, file %s\n", level, dest);
    OSL_Log(LOG_LEVEL_DEBUG1, "setting level(2) to %d, file %s\n", level, dest);
    FsfSetLogLevel req;
    // The structure is copied into the item byte for byte, so the unused tail of dest is cleared
    // first.
    memset(&req, 0, sizeof req);
    req.level = level;
    snprintf(req.dest, sizeof req.dest, "%s", dest);
    daemonRequest(FSF_COMMAND_SETLOGLEVEL, sizeof req, &req, sizeof req, 0, nullptr);
}

// A metadata controller on this host takes the same level, when one answers.
void setMdcLevel(int level, const char *dest)
{
    if (fsf_ruThere("127.0.0.1") != 0)
        return;
    OSL_Log(LOG_LEVEL_DEBUG1, "setting MDC level to %d, file %s\n", level, dest);
    auto *text = static_cast<char *>(cormem_memalign(-8, 1024, "SMDC"));
    auto *req = static_cast<LanSendStringCmd *>(cormem_memalign(-8, sizeof(LanSendStringCmd), "SMDC"));
    auto *reply = static_cast<LanSendStringCmdResp *>(cormem_memalign(-8, sizeof(LanSendStringCmdResp), "SMDC"));
    // All three buffers are needed. If one is missing, the controller is left at its old level and
    // the command goes on.
    if (text && req && reply) {
        // The controller gets the command as text, in the same form that is typed here: level 9
        // with file /tmp/x becomes "LOG 9 /tmp/x".
        snprintf(text, 1024, "LOG %d %s", level, dest);
        fsfsp_InitMsgHeader(&req->hdr, sizeof *req, SP_FC_SENDSTRINGCMD, LAN_FLAG_TRACK);
        OSL_MultiByte2Uni(req->command, text, SP_PATH_UNITS);
        int len = sizeof *reply;
        // Neither the return value nor the reply is looked at, so the outcome of LOG does not
        // depend on the controller.
        LAN_SendAndReceiveWithTimeout("127.0.0.1", g_CorvaneConfig->spPort, req, reply, &len, 5, 1, nullptr);
    }
    cormem_free(text);
    cormem_free(req);
    cormem_free(reply);
}

// Names that LOG accepts in place of a number. The level found here goes into the configuration as
// a log level, so the numbers must agree with the LOG_LEVEL constants.
const struct {
    const char *name;
    int level;
} kLevels[] = {
    {"PANIC", 0}, {"PRINT", 1}, {"ERROR", 2}, {"INFO", 3}, {"SP", 4}, {"HOOK", 5},
    {"FSF", 6}, {"CACHE", 7}, {"LOGIO", 8}, {"PHYSIO", 9}, {"DEBUG1", 10}, {"DEBUG2", 11},
};

// Without a level word this only reports the current setting. With one it stores the new level and
// file first, then passes them to the daemon and to a local controller.
int cmdLog(char *reply, char **w)
{
    CorvaneConfig *c = static_cast<CorvaneConfig *>(cormem_memalign(-8, sizeof(CorvaneConfig), "LOGC"));
    if (!c)
        return FS_E_NOMEM;
    fsf_getConfig(c);
    if (given(w[1])) {
        int level = -1;
        for (const auto &l : kLevels)
            if (is(w[1], l.name))
                level = l.level;
        // A word that is no known name is read as a number.
        if (level < 0)
            level = val(w[1]);
        // Out-of-range numbers are pulled to the nearest end: -3 becomes 0, and 40 becomes
        // LOG_LEVEL_DEBUG2.
        level = level < 0 ? 0 : level > LOG_LEVEL_DEBUG2 ? LOG_LEVEL_DEBUG2 : level;
        c->logLevel = level;
        // The file goes with the level: "LOG INFO" without a file word empties the stored name and
        // does not keep the old one.
        snprintf(c->logFile, sizeof c->logFile, "%s", w[2] ? w[2] : "");
        fsf_setConfig(c);
        setDaemonLevel(c->logLevel, c->logFile);
        setMdcLevel(c->logLevel, c->logFile);
    }
    put(reply, "LOG %d %s", c->logLevel, c->logFile);
    cormem_free(c);
    return 0;
}

int cmdExport(char *reply)
{
    OSL_Log(LOG_LEVEL_DEBUG1, "do_exportCurrentSettints Start\n");
    auto *c = static_cast<CorvaneConfig *>(cormem_memalign(-8, sizeof(CorvaneConfig), "EXPC"));
    if (c) {
        fsf_getConfig(c);
        // daemonRequest copies the configuration into the item, so c can be freed as soon as the
        // call returns. The item's result word carries the current log level to the daemon.
        daemonRequest(FSF_COMMAND_EXPORT, sizeof *c, c, sizeof *c, g_CorvaneConfig->logLevel, nullptr);
        cormem_free(c);
    }
    put(reply, "EXPORT %s\n", CORVANE_CONFIG_FILE);
    return 0;
}

// The result word serves both ways: it takes the log level to the daemon and brings the status
// back, where -1 means that the import failed. No data is sent.
int cmdImport(char *reply)
{
    OSL_Log(LOG_LEVEL_DEBUG1, "do_importCurrentSettints Start\n");
    FsfItemHeader *item = nullptr;
    int rc = daemonRequest(FSF_COMMAND_IMPORT, 0, nullptr, 0, g_CorvaneConfig->logLevel, &item);
    // The result must be read before the item is freed, and only when rc is 0, because otherwise
    // item is still null.
    bool failed = rc == 0 && item->result == -1;
    if (item)
        corq_free(item);
    if (failed)
        put(reply, "FAILED|IMPORT|%s\n", CORVANE_CONFIG_FILE);
    else
        put(reply, "IMPORT %s\n", CORVANE_CONFIG_FILE);
    return 0;
}

// Stores the setting and file name, fetches the device list through the daemon when blocking is
// on, then hooks or unhooks devfs to match. The reply shows the setting as it stands at the end.
int cmdBlockLuns(char *reply, char **w)
{
    auto *c = static_cast<CorvaneConfig *>(cormem_memalign(-8, sizeof(CorvaneConfig), "BLUN"));
    if (!c)
        return FS_E_NOMEM;
    fsf_getConfig(c);
    // Any other word, or none, leaves the on/off setting as it was.
    if (is(w[1], "OFF") || is(w[1], "0"))
        c->blockLuns = 0;
    else if (is(w[1], "ON") || is(w[1], "1"))
        c->blockLuns = 1;
    // Without a file word the name becomes CORVANE_DEVICES_FILE, whatever was stored before.
    snprintf(c->blockLunFile, sizeof c->blockLunFile, "%s", given(w[2]) ? w[2] : CORVANE_DEVICES_FILE);
    fsf_setConfig(c);
    bool failed = false;
    if (given(w[1]) && c->blockLuns == 1) {
        OSL_Log(LOG_LEVEL_DEBUG1, "Block Lun List import Start\n");
        FsfItemHeader *item = nullptr;
        int n = (int)strlen(c->blockLunFile);
        // The file name is sent without its terminator, its length being in nvalid. The item is
        // allocated at the full list size because the answer comes back in the same item.
        if (daemonRequest(FSF_COMMAND_BLOCKLUNLIST, DRV_BLOCKLUN_BYTES, c->blockLunFile, n, g_CorvaneConfig->logLevel,
                          &item) == 0) {
            // The answer's length was bounded by the item when it was written back.
            int got = item->nvalid < 0 ? 0 : item->nvalid > DRV_BLOCKLUN_BYTES - 1 ? DRV_BLOCKLUN_BYTES - 1 : item->nvalid;
            memcpy(g_BlockLunList, FsfItem_Data(item), got);
            // got is at most DRV_BLOCKLUN_BYTES - 1, so the terminator still fits in the list.
            g_BlockLunList[got] = 0;
            OSL_Log(LOG_LEVEL_DEBUG1, "Block Lun List import [%s] nvalid:%d\n", g_BlockLunList, got);
            corq_free(item);
        }
        // The setting was already stored as on, so a failed hook has to turn it off in the copy
        // and store it again. The cleared copy also leads to the unhook below.
        if (OSL_hookDevFS() != 0) {
            c->blockLuns = 0;
            fsf_setConfig(c);
            failed = true;
        }
    }
    // This runs after OFF, after a failed hook, and also when the setting was off already and
    // nothing changed it.
    if (c->blockLuns == 0)
        OSL_unhookDevFS();
    if (failed)
        put(reply, "FAILED");
    else
        put(reply, "BLOCKLUNS %s %s\n", onOff(c->blockLuns), c->blockLunFile);
    cormem_free(c);
    return 0;
}

// An unknown option is reported in the reply text, not by the return value, which is 0 in every
// case.
int cmdCormem(char *reply, char **w)
{
    if (is(w[1], "WALK")) {
        // The walk itself goes to the log; the reply only says so.
        cormem_walk();
        put(reply, "The walk was printed to the log");
    } else if (is(w[1], "STATS")) {
        int used = 0, other = 0;
        cormem_stats(&used, &other);
        put(reply, "SAMMEM STATS %d %d", used, 0);
    } else if (is(w[1], "CHECK")) {
        cormem_setDbg(val(w[2]));
        put(reply, "OK");
    } else {
        put(reply, "Unknown cormem option [%s]\n", w[1] ? w[1] : "");
    }
    return 0;
}

// Each name is padded to 11 characters so that the report's columns line up. Codes outside 1 to 6,
// including slot 0, get the question marks.
const char *func2str(int code)
{
    static const char *const names[] = {"??         ", "GetVolume  ", "InitialMap ", "ExtendedMap",
                                        "SetSize    ", "Close      ", "Dump       "};
    return code >= 1 && code <= 6 ? names[code] : names[0];
}

const char *getOnFailureString(int v)
{
    return v == 0 ? "LAN" : v == 1 ? "RETRY" : v == 2 ? "ERROR" : "UNKNOWN";
}

// The numbering differs from the on-failure setting above: 1 is FAIL here but RETRY there.
const char *getMmapString(int v) { return v == 0 ? "LAN" : v == 1 ? "FAIL" : v == 2 ? "BAIL" : "UNKNOWN"; }

int cmdVstats(char *reply)
{
    CorvaneStats s;
    fsf_getStats(&s);
    auto *c = static_cast<CorvaneConfig *>(cormem_memalign(-8, sizeof(CorvaneConfig), "VSTA"));
    auto *work = static_cast<char *>(cormem_memalign(-8, FSF_REPLY_BYTES, "VSTA"));
    // Either allocation may have failed alone, so both pointers go to cormem_free before giving
    // up.
    if (!c || !work) {
        cormem_free(c);
        cormem_free(work);
        return FS_E_NOMEM;
    }
    fsf_getConfig(c);
    // The report mixes two sources: transfer counters come from the statistics, while files,
    // memory and maps in the cache are read from the configuration copy.
    const CacheStats &cs = s.cacheStats;
    const CacheConfig &cc = c->cacheConfig;
    // add() looks for the end of the existing text, so the reply must be empty before the first
    // line.
    reply[0] = 0;
    add(reply, "------------- Verbose Statistics -------------\n");
    add(reply, "Fused:   Read: %lld Write:%lld\n", (long long)s.fusedRead, (long long)s.fusedWrite);
    add(reply, "Cache:   Read: %lld Write:%lld  Benefited:%lld FilesInUse:%d MemInUse:%lld\n", (long long)cs.Read,
        (long long)cs.Write, (long long)cs.Benefited, cc.FilesInUse, (long long)cc.MemInUse);
    add(reply, "         TimesSequential: %ld Not:%ld  TimesPunted:%ld\n", cs.TimesSequential, cs.Not, cs.TimesPunted);
    add(reply, "Unfused: Read: %lld Write:%lld\n", (long long)s.unfusedRead, (long long)s.unfusedWrite);
    add(reply, "Maps:    InCache:%d  Hits:%d\n", c->mapsInCache, s.mapCacheHits);
    add(reply, "Memory:  InUse:%d   Free:%d\n", s.memInUse, s.memFree);
    add(reply, "LAN:     Nmsgs:%d   NcommErrs:%d NmisMatch:%d Noverflow:%d\n", s.nMsgs, s.nCommErrs, s.nMisMatch,
        s.nOverflow);
    for (int i = 0; i < FSF_FN_SLOTS; i++)
        add(reply, "  %s  Sent:%d  Received Resp:%d\n", func2str(i), s.sent[i], s.received[i]);
    // Slot 2 is the InitialMap message in func2str, so its received responses stand for the number
    // of files.
    add(reply, "Number of files processed (GetInitialMaps): %d\n", s.received[2]);
    add(reply, "Number of files processed with ZERO I/O %d\n", s.zeroIoFiles);
    add(reply, "Times IO stalled %d DMA stalled:%d\n", s.ioStalled, s.dmaStalled);
    // Each format must take exactly one string, the histogram text built in work.
    const struct {
        const char *fmt;
        const int32_t *hist;
    } hists[] = {{"UsrIO:%s\n", s.usrIO}, {"fsfIO:%s\n", s.fsfIO}, {"PhysIO:%s\n", s.physIO},
                 {"realIO:%s\n", s.realIO}, {"dmaIO:%s\n", s.dmaIO}};
    for (const auto &h : hists) {
        // work is reused for each histogram and emptied first, so text from the one before cannot
        // show up again.
        work[0] = 0;
        PrintIOStats(work, h.hist, FSF_REPLY_BYTES);
        add(reply, h.fmt, work);
    }
    int64_t moved = s.fusedRead + s.fusedWrite;
    // With no initial maps received the average is given as 0, which avoids dividing by zero.
    // Otherwise 3000 bytes over 4 files gives 750.
    add(reply, "Average bytes processed per file: %d\n", s.received[2] ? (int32_t)l_div_ll_l(moved, s.received[2]) : 0);
    add(reply, "Processing Density ( r+w / filesizebytes )  %lld / %lld\n", (long long)moved, (long long)s.fileSizeBytes);
    add(reply, "------------- Settings -------------\n");
    // Hyper shows OFF only when both of its values are 0; one nonzero value is enough for ON.
    add(reply, "Hyper %s %lld %lld ReadLease:%d Write:%d \n", c->hyper1 == 0 && c->hyper2 == 0 ? "OFF" : "ON",
        (long long)c->hyper1, (long long)c->hyper2, c->readLease, c->writeLease);
    add(reply, "TacitClose:%d Renew:%d UpdateSize:%d Neofs:%d EOFDelay:%d\n", c->tacitClose, c->renew, c->updateSize,
        c->nEofs, c->eofDelay);
    add(reply, "Log:%d File:%s HSMdelay:%d HSMRetries:%d zfill:%d\n", c->logLevel, c->logFile, c->hsmDelay,
        c->hsmRetries, c->zfill);
    add(reply, "Min read:%d write:%d accum:%d\n", c->minRead, c->minWrite, c->accum);
    add(reply, "LAN: timeout:%d retries:%d port:%d\n", c->lanTimeout, c->lanRetries, c->spPort);
    add(reply, "Maps: GetOnOpen:%d MaxCache:%d Time:%d\n", c->getMapOnOpen, c->maxCachedMaps, c->mapCacheTime);
    add(reply, "IOQ: %d  ndma:%d\n", c->ioq, c->ndma);
    add(reply, "Cache: Mode:%s LineSize:%d LinesPer:%d MaxMemory:%lld\n", c->cacheOff ? "OFF" : "RW", cc.LineSize,
        cc.LinesPer, (long long)cc.MaxMemory);
    add(reply, "OnFailure:%s mmap:%s MaxUnaligned:%d MultiPath:%s\n", getOnFailureString(c->onFailure),
        getMmapString(c->mmapMode), c->maxUnaligned, onOff(c->multiPath));
    add(reply, "Exclude: Fuse:%s Hyper:%s Cache:%s ForceInclude:%s\n", c->fuseExclude, c->hyperExclude,
        c->cacheExclude, c->forceInclude);
    add(reply, "parallelio: pio:%s pioThreads:%d  syncio:%s\n", onOff(c->pio), c->pioThreads, onOff(c->syncIO));
    cormem_free(c);
    cormem_free(work);
    return 0;
}

// Returns 0 except when a handler cannot get memory, which gives FS_E_NOMEM. Other failures are
// told in the reply text.
int32_t drv_reportCommands(char *reply, char *w[FSF_CMD_WORDS], int)
{
    const char *kw = w[0];
    if (is(kw, "VER") || is(kw, "VERSION")) {
        put(reply, "%s", kBuildStamp);
    } else if (is(kw, "STATS")) {
        CorvaneStats s;
        fsf_getStats(&s);
        // Writes come before reads in each pair, for fused, cache and unfused traffic in turn.
        // VSTATS prints reads first, so the two orders must not be confused when parsing.
        put(reply, "%lld|%lld|%lld|%lld|%lld|%lld", (long long)s.fusedWrite, (long long)s.fusedRead,
            (long long)s.cacheStats.Write, (long long)s.cacheStats.Read, (long long)s.unfusedWrite,
            (long long)s.unfusedRead);
    } else if (is(kw, "VSTATS")) {
        return cmdVstats(reply);
    } else if (is(kw, "CLEAR")) {
        CorvaneStats s;
        memset(&s, 0, sizeof s);
        // Clearing means storing a zeroed structure over all the statistics at once.
        fsf_setStats(&s);
        put(reply, "CLEAR");
    } else if (is(kw, "CORMEM")) {
        return cmdCormem(reply, w);
    } else if (is(kw, "LOG")) {
        return cmdLog(reply, w);
    } else if (is(kw, "EXPORT")) {
        return cmdExport(reply);
    } else if (is(kw, "IMPORT")) {
        return cmdImport(reply);
    } else if (is(kw, "BLOCKLUNS")) {
        return cmdBlockLuns(reply, w);
    } else {
        // A word that no branch knows gives an empty reply and still returns 0.
        reply[0] = 0;
    }
    return 0;
}

} // namespace

// The dispatcher is local to its namespace, so the commands can be reached only through this
// pointer, once this has run.
extern "C" void drv_installReports(void) { g_fsfReportCommands = drv_reportCommands; }
