// Settings export and import: the driver's settings record written as the command file, and the
// command file replayed through the configuration tool.
//
// The command file is replayed as root, line by line, by a tool that reads at most 1023
// characters a line and splits each at '|' or blanks. So every value is written so that its
// line splits back into exactly that value: a list holding a blank goes in the '|' form, lists
// that do not fit one line go one to a line, and a value that no line can carry (a control
// character, a '|', a list the command cannot set) stops the export with the old file kept.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "clientd/cfs.h"
#include "corvane/paths.h"
#include "runtime/core/log.h"
#include "runtime/core/token.h"

#include "fsf/fsf_config.h"

namespace {

// Turns the driver's settings record into a command file and has such a file replayed. On export
// the record's bytes become a CfsSettings, then command lines in one string, to which the old
// file's fuse lines and an exit are added. Only that finished string is written, so a refusal at
// an earlier step leaves the old file untouched. Import does not parse anything: it checks the
// open file and gives it to the tool as standard input.
#define CFS_LINE_MAX 1023   // what the tool reads of a line and the driver takes of a command

// Where the driver's settings record keeps each field the command file carries.
constexpr size_t kHyper1 = offsetof(CorvaneConfig, hyper1);
// Fields are reached by offset and copied out, never through a CorvaneConfig pointer, because the
// record lies in an item's data and need not be aligned.
constexpr size_t kHyper2 = offsetof(CorvaneConfig, hyper2);
constexpr size_t kReadLease = offsetof(CorvaneConfig, readLease);
constexpr size_t kWriteLease = offsetof(CorvaneConfig, writeLease);
constexpr size_t kTacitClose = offsetof(CorvaneConfig, tacitClose);
constexpr size_t kRenew = offsetof(CorvaneConfig, renew);
constexpr size_t kUpdateSize = offsetof(CorvaneConfig, updateSize);
constexpr size_t kNEofs = offsetof(CorvaneConfig, nEofs);
constexpr size_t kEofDelay = offsetof(CorvaneConfig, eofDelay);
constexpr size_t kHsmDelay = offsetof(CorvaneConfig, hsmDelay);
constexpr size_t kHsmRetries = offsetof(CorvaneConfig, hsmRetries);
constexpr size_t kZfill = offsetof(CorvaneConfig, zfill);
constexpr size_t kPio = offsetof(CorvaneConfig, pio);
constexpr size_t kPioThreads = offsetof(CorvaneConfig, pioThreads);
constexpr size_t kMinRead = offsetof(CorvaneConfig, minRead);
constexpr size_t kMinWrite = offsetof(CorvaneConfig, minWrite);
constexpr size_t kAccum = offsetof(CorvaneConfig, accum);
constexpr size_t kLanTimeout = offsetof(CorvaneConfig, lanTimeout);
constexpr size_t kLanRetries = offsetof(CorvaneConfig, lanRetries);
constexpr size_t kSpPort = offsetof(CorvaneConfig, spPort);
constexpr size_t kGetMapOnOpen = offsetof(CorvaneConfig, getMapOnOpen);
constexpr size_t kMaxCachedMaps = offsetof(CorvaneConfig, maxCachedMaps);
constexpr size_t kMapCacheTime = offsetof(CorvaneConfig, mapCacheTime);
constexpr size_t kIoq = offsetof(CorvaneConfig, ioq);
constexpr size_t kNdma = offsetof(CorvaneConfig, ndma);
constexpr size_t kMultiPath = offsetof(CorvaneConfig, multiPath);
constexpr size_t kSyncIO = offsetof(CorvaneConfig, syncIO);
constexpr size_t kBlockLuns = offsetof(CorvaneConfig, blockLuns);
constexpr size_t kBlockLunFile = offsetof(CorvaneConfig, blockLunFile);
constexpr size_t kCacheOff = offsetof(CorvaneConfig, cacheOff);
constexpr size_t kOnFailure = offsetof(CorvaneConfig, onFailure);
constexpr size_t kMmapMode = offsetof(CorvaneConfig, mmapMode);
constexpr size_t kFuseExclude = offsetof(CorvaneConfig, fuseExclude);
constexpr size_t kHyperExclude = offsetof(CorvaneConfig, hyperExclude);
constexpr size_t kCacheExclude = offsetof(CorvaneConfig, cacheExclude);
constexpr size_t kForceInclude = offsetof(CorvaneConfig, forceInclude);
constexpr size_t kMaxUnaligned = offsetof(CorvaneConfig, maxUnaligned);
constexpr size_t kCacheConfig = offsetof(CorvaneConfig, cacheConfig);
constexpr size_t kLineSize = offsetof(CorvaneConfig, cacheConfig.LineSize);
constexpr size_t kLinesPer = offsetof(CorvaneConfig, cacheConfig.LinesPer);
constexpr size_t kMaxMemory = offsetof(CorvaneConfig, cacheConfig.MaxMemory);
// text() uses this one length for the four lists and the block-LUN path alike, so a text field of
// another size would need a length of its own.
constexpr size_t kListBytes = sizeof(CorvaneConfig::fuseExclude);
// cfs_readSettings checks only the record's total length, so a change of the structure's size must
// stop the build here.
static_assert(sizeof(CorvaneConfig) == CFS_CONFIG_BYTES);

int32_t i32(const unsigned char *rec, size_t at)
{
    int32_t v;
    memcpy(&v, rec + at, sizeof v);
    return v;
}

int64_t i64(const unsigned char *rec, size_t at)
{
    int64_t v;
    memcpy(&v, rec + at, sizeof v);
    return v;
}

// Fails when no NUL is found within the field, rather than running on into the next one.
bool text(const unsigned char *rec, size_t at, std::string *out)
{
    const char *p = reinterpret_cast<const char *>(rec + at);
    size_t n = strnlen(p, kListBytes);
    if (n == kListBytes)
        return false;
    out->assign(p, n);
    return true;
}

// A newline is the main danger: "a\nexit" as a value would put a second command into the file.
// Bytes from 0x80 up are accepted.
bool hasControl(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

const char *onOff(int v)
{
    return v ? "ON" : "OFF";
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    // Room for 5114 characters; vsnprintf cuts anything longer. A block-LUN line cut that way is
    // still over 1023, so the length check after it refuses it.
    char buf[CFS_LINE_MAX * 5];
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// The EXCLUDE line(s) for the four lists: blanks as separators when no list holds one, '|'
// otherwise; one list to a line (the others given as '+', which keeps them) when the four do
// not fit one line.
bool excludeLines(const CfsSettings &s, std::string *out, std::string *why)
{
    // The order is fixed by the command, which tells the lists apart by position alone.
    std::string lists[4] = {s.fuseExclude, s.hyperExclude, s.cacheExclude, s.forceInclude};
    bool blank = false;
    for (std::string &l : lists) {
        // An empty list needs a mark of its own, or the lists after it would move up one place.
        if (l.empty())
            l = "-";   // the empty list
        // A leading '+' is refused because the command takes '+' as "keep the present list", so
        // the value would not come back as written.
        if (hasControl(l) || l.find('|') != std::string::npos || l[0] == '+') {
            *why = "exclude list [" + l + "] cannot be written as a command";
            return false;
        }
        blank |= l.find(' ') != std::string::npos;
    }
    if (!blank) {
        std::string line = "Exclude " + lists[0] + " " + lists[1] + " " + lists[2] + " " + lists[3];
        if (line.size() <= CFS_LINE_MAX) {
            *out += line + "\n";
            return true;
        }
    }
    // For lists "a b", "-", "-" and "-" this gives "Exclude|a b|-|-|-|". It is one character
    // longer than the blank form, so lists too long for that form fail here too and go on to the
    // loop.
    std::string line = "Exclude|" + lists[0] + "|" + lists[1] + "|" + lists[2] + "|" + lists[3] + "|";
    if (line.size() <= CFS_LINE_MAX) {
        *out += line + "\n";
        return true;
    }
    // The second list goes out as "Exclude|+|list|+|+|". Everything but the list takes 15
    // characters, so a list may have up to 1008.
    for (int i = 0; i < 4; i++) {
        std::string one = "Exclude|";
        for (int j = 0; j < 4; j++)
            one += (i == j ? lists[j] : std::string("+")) + "|";
        // Lines for earlier lists may already be in out at this point; the export drops the whole
        // text on failure.
        if (one.size() > CFS_LINE_MAX) {
            *why = "exclude list of " + std::to_string(lists[i].size()) + " characters does not fit a command line";
            return false;
        }
        *out += one + "\n";
    }
    return true;
}

bool blockLunLine(const CfsSettings &s, std::string *out, std::string *why)
{
    const std::string &f = s.blockLunFile;
    if (hasControl(f) || f.find('|') != std::string::npos) {
        *why = "block-LUN file [" + f + "] cannot be written as a command";
        return false;
    }
    // "/etc/luns" with blocking on gives "blockluns ON /etc/luns", while "/etc/my luns" gives
    // "blockluns|ON|/etc/my luns|", since blanks would split the path in two.
    std::string line = f.find(' ') == std::string::npos ? fmt("blockluns %s %s", onOff(s.blockLuns), f.c_str())
                                                        : fmt("blockluns|%s|%s|", onOff(s.blockLuns), f.c_str());
    if (line.size() > CFS_LINE_MAX) {
        *why = "block-LUN file path does not fit a command line";
        return false;
    }
    *out += line + "\n";
    return true;
}

// Compares four letters in any case, from the first column: "FUSE /data" matches, a line with a
// leading blank does not.
bool beginsWithFuse(const char *line)
{
    return strncasecmp(line, "fuse", 4) == 0;
}

// The fuse lines of the command file as it stands, in their order; lines a replay would not
// read whole are left out.
std::vector<std::string> keptLines(const std::string &path)
{
    // A file that cannot be opened gives an empty list, so the first export works without an old
    // file.
    std::vector<std::string> kept;
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return kept;
    cfs_eachLine(f, [&](char *line, size_t len) {
        if (!beginsWithFuse(line))
            return;
        if (len > CFS_LINE_MAX) {
            OSL_Log(LOG_LEVEL_ERROR, "daemon: dropping a fuse line of %d characters from %s\n", (int)len, path.c_str());
            return;
        }
        kept.emplace_back(line);
    });
    fclose(f);
    return kept;
}

// Writes text as path, whole or not at all: a file of its own in the same directory, made 0600,
// synced, then renamed over the old one.
int writeAtomically(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t done = 0;
    bool ok = fchmod(fd, 0600) == 0;
    // A write may take only part of the text: of 5000 bytes, 4096 may go first and the next turn
    // offers the remaining 904. A write of 0 bytes counts as failure, so the loop cannot spin.
    while (ok && done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        ok = w > 0;
        if (ok)
            done += (size_t)w;
    }
    // The data must reach the disk before the rename, or a crash could leave the name on an empty
    // or partial file.
    ok = ok && fsync(fd) == 0;
    // The close comes first in the expression so that it runs even after a failure; its own error
    // also stops the rename.
    ok = (close(fd) == 0) && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) {
        // The directory is synced so that the rename survives a crash. Failure here is not
        // reported, because the new file is already in place.
        std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
        int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
        return 0;
    }
    // unlink may change errno, and the caller should see the error that stopped the write.
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return -1;
}

}  // namespace

// Gives the word that the OnFail command line carries; values outside 0 to 2 give UNKNOWN.
const char *getOnFailureString(int v)
{
    switch (v) {
    case 0: return "LAN";
    case 1: return "RETRY";
    case 2: return "ERROR";
    default: return "UNKNOWN";
    }
}

// Gives the word for the mmap command line. Only 0 has the same word as in getOnFailureString, so
// the two tables cannot be exchanged.
const char *getMmapString(int v)
{
    switch (v) {
    case 0: return "LAN";
    case 1: return "FAIL";
    case 2: return "BAIL";
    default: return "UNKNOWN";
    }
}

// A longer record is accepted and its extra bytes ignored. The numbers are taken as they are; only
// a short record or an unterminated text fails, and in the latter case s is already partly filled.
int cfs_readSettings(const unsigned char *rec, size_t len, CfsSettings *s)
{
    if (len < CFS_CONFIG_BYTES)
        return -1;
    s->hyper1 = i64(rec, kHyper1);
    s->hyper2 = i64(rec, kHyper2);
    s->readLease = i32(rec, kReadLease);
    s->writeLease = i32(rec, kWriteLease);
    s->tacitClose = i32(rec, kTacitClose);
    s->renew = i32(rec, kRenew);
    s->updateSize = i32(rec, kUpdateSize);
    s->nEofs = i32(rec, kNEofs);
    s->eofDelay = i32(rec, kEofDelay);
    s->hsmDelay = i32(rec, kHsmDelay);
    s->hsmRetries = i32(rec, kHsmRetries);
    s->zfill = i32(rec, kZfill);
    s->pio = i32(rec, kPio);
    s->pioThreads = i32(rec, kPioThreads);
    s->minRead = i32(rec, kMinRead);
    s->minWrite = i32(rec, kMinWrite);
    s->accum = i32(rec, kAccum);
    s->lanTimeout = i32(rec, kLanTimeout);
    s->lanRetries = i32(rec, kLanRetries);
    s->spPort = i32(rec, kSpPort);
    s->getMapOnOpen = i32(rec, kGetMapOnOpen);
    s->maxCachedMaps = i32(rec, kMaxCachedMaps);
    s->mapCacheTime = i32(rec, kMapCacheTime);
    s->ioq = i32(rec, kIoq);
    s->ndma = i32(rec, kNdma);
    s->multiPath = i32(rec, kMultiPath);
    s->syncIO = i32(rec, kSyncIO);
    s->blockLuns = i32(rec, kBlockLuns);
    s->cacheOff = i32(rec, kCacheOff);
    s->onFailure = i32(rec, kOnFailure);
    s->mmapMode = i32(rec, kMmapMode);
    s->maxUnaligned = i32(rec, kMaxUnaligned);
    s->lineSize = i32(rec, kLineSize);
    s->linesPer = i32(rec, kLinesPer);
    s->maxMemory = i64(rec, kMaxMemory);
    if (!text(rec, kBlockLunFile, &s->blockLunFile) || !text(rec, kFuseExclude, &s->fuseExclude) ||
        !text(rec, kHyperExclude, &s->hyperExclude) || !text(rec, kCacheExclude, &s->cacheExclude) ||
        !text(rec, kForceInclude, &s->forceInclude))
        return -1;
    return 0;
}

// Appends to out one command after another. On -1 out holds only the lines made so far and must be
// dropped; why then tells the reason.
int cfs_settingLines(const CfsSettings &s, std::string *out, std::string *why)
{
    std::string &t = *out;
    // There is no separate switch in the record: either size being nonzero means ON. Sizes 0 and 0
    // give "Hyper OFF 0 0", 4096 and 0 give "Hyper ON 4096 0".
    t += fmt("Hyper %s %" PRId64 " %" PRId64 "\n", (s.hyper1 || s.hyper2) ? "ON" : "OFF", s.hyper1, s.hyper2);
    t += fmt("Lease %d %d\n", s.readLease, s.writeLease);
    t += fmt("TacitClose %d\n", s.tacitClose);
    t += fmt("Renew %d\n", s.renew);
    t += fmt("UpdateSize %d\n", s.updateSize);
    t += fmt("nEOF %d\n", s.nEofs);
    t += fmt("EOFDelay %d\n", s.eofDelay);
    t += fmt("HSMdelay %d %d\n", s.hsmDelay, s.hsmRetries);
    t += fmt("zfill %d\n", s.zfill);
    // The arguments go by position, and getMapOnOpen stands between the two minimums and accum.
    t += fmt("Min %d %d %d %d\n", s.minRead, s.minWrite, s.getMapOnOpen, s.accum);
    t += fmt("LAN %d %d %d\n", s.lanTimeout, s.lanRetries, s.spPort);
    t += fmt("Maps %d %d\n", s.maxCachedMaps, s.mapCacheTime);
    t += fmt("IOQ %d\n", s.ioq);
    t += fmt("ndma %d\n", s.ndma);
    // The flag is inverted: cacheOff 0 is written as RW.
    t += fmt("Cache %s %d %d %" PRId64 "\n", s.cacheOff ? "OFF" : "RW", s.lineSize, s.linesPer, s.maxMemory);
    t += fmt("OnFail %s\n", getOnFailureString(s.onFailure));
    t += fmt("mmap %s\n", getMmapString(s.mmapMode));
    t += fmt("MaxUnalignedXfer %d\n", s.maxUnaligned);
    t += fmt("MultiPath %s\n", onOff(s.multiPath));
    if (!excludeLines(s, &t, why))
        return -1;
    t += fmt("pio %s %d\n", onOff(s.pio), s.pioThreads);
    if (!blockLunLine(s, &t, why))
        return -1;
    t += fmt("Syncio %s\n", onOff(s.syncIO));
    return 0;
}

// Returns 0 only when the new file is in place. The old file is read for its fuse lines before the
// rename replaces it, so that order must stay.
int exportCorvaneConfigSettings(const unsigned char *rec, size_t len)
{
    std::string path = cfs_path(CORVANE_CONFIG_FILE);
    OSL_Log(LOG_LEVEL_FSF, "daemon: Exporting CorvaneConfig\n");
    CfsSettings s;
    std::string text, why;
    if (cfs_readSettings(rec, len, &s) != 0) {
        OSL_Log(LOG_LEVEL_ERROR, "daemon: export refused: settings record of %d bytes not usable\n", (int)len);
        return -1;
    }
    if (cfs_settingLines(s, &text, &why) != 0) {
        OSL_Log(LOG_LEVEL_ERROR, "daemon: export refused, %s kept unchanged: %s\n", path.c_str(), why.c_str());
        return -1;
    }
    // The settings come first, so the fuse lines replay with the LAN settings in force.
    for (const std::string &l : keptLines(path))
        text += l + "\n";
    // keptLines takes only fuse lines, so the exit of the old file is not carried over and the new
    // file has just this one, at its end.
    text += "exit\n";
    if (writeAtomically(path, text) != 0) {
        OSL_Log(LOG_LEVEL_ERROR, "daemon: Failed to open %s\n", path.c_str());
        return -1;
    }
    return 0;
}

int importCorvaneConfigSettings(void)
{
    std::string path = cfs_path(CORVANE_CONFIG_FILE);
    // The checks below and the tool both use this descriptor, so the file cannot be exchanged
    // between check and replay.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Every line runs as root: a file that someone else may have written is not replayed.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        OSL_Log(LOG_LEVEL_ERROR, "daemon: %s may be written by others: not replayed\n", path.c_str());
        close(fd);
        return -1;
    }
    std::string tool = cfs_path(CFS_TOOL);
    pid_t pid = fork();
    if (pid == 0) {
        // The copy on descriptor 0 stays open across the exec, and the tool reads its commands
        // from it; the original is closed by O_CLOEXEC.
        dup2(fd, 0);
        execl(tool.c_str(), "Corvaneconfig", "-d", (char *)nullptr);
        _exit(127);
    }
    close(fd);
    // Stays -1 when the fork fails, and the log line then shows that.
    int st2 = -1;
    if (pid > 0)
        while (waitpid(pid, &st2, 0) < 0 && errno == EINTR) {
        }
    OSL_Log(LOG_LEVEL_FSF, "daemon: Corvaneconfig < %s result:%d\n", path.c_str(), st2);
    // 0 means that the file was accepted for replay. The tool's own result is only logged, so a
    // caller cannot learn from this value whether the commands worked.
    return 0;
}
