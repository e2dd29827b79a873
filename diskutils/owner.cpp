// Ownership marks in block 1 of a shared disk, the rules for setting, clearing and taking them
// over, this host's identity, and the owner list of candidate disks.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "diskutils/du_internal.h"

namespace {

// Works on one text block per disk, built by du_formatMark and read back by isMarkValid. Block
// access goes through utils_accessDevice, where -1 alone means failure. To change a mark,
// utils_setOwner refuses to clear a mounted disk, looks up this host's name and calls doMarking,
// which reads the present mark before deciding whether to write. Listing takes names from the
// devices file or, if that cannot be opened, from two directories, and appends one record per
// device to the caller's buffer. The ping function and the node name are process-wide state that a
// caller may replace.
constexpr int kInfoMax = 1023;
// Longest host name or address kept, not counting the NUL, so both buffers given to
// utils_GetHostInfo must hold 100 bytes.
constexpr int kHostField = 99;

DU_PingFn g_du_pingFn = nullptr;
// True while g_du_nodeName holds a usable name, whether uname or du_setNodeName supplied it.
bool g_du_nodeCached = false;
char g_du_nodeName[256];

// Fields of a text split at one separator, as the command words count them: a separator at the
// very end opens no further field.
std::vector<std::string> splitFields(const std::string &text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = text.find(sep, start);
        if (p == std::string::npos) {
            // An empty text still gives one empty field, so the result has at least one element.
            // "a|" gives just "a", while "a||" gives "a" and an empty field.
            if (start < text.size() || out.empty()) out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, p - start));
        start = p + 1;
    }
    return out;
}

// A run of blanks counts as one separator and blanks at either end open no field, unlike
// splitFields, so a blank line gives an empty vector.
std::vector<std::string> splitBlanks(const std::string &line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// Owner-list records are walked by ';' and '|'; a field holding either (info and owner come
// from other hosts' marks) would shift the walk onto a device name nobody listed.
std::string recordField(const std::string &s) {
    std::string r = s;
    for (char &c : r)
        if (c == ';' || c == '|' || c == '\n' || c == '\r') c = '_';
    return r;
}

// Messages are cut to the caller's buffer like any other text.
__attribute__((format(printf, 3, 4))) void du_msg(char *m, size_t len, const char *fmt, ...) {
    // doMarking passes 0 when an earlier message has used up the buffer; there is then no room
    // even for a NUL.
    if (len == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(m, len, fmt, ap);
    va_end(ap);
}

int markBufAlign() { return -8192; }

// The block-device names under which a raw whole-disk path shows up in the mount table.
std::vector<std::string> mountNames(const std::string &full) {
    std::vector<std::string> names{full};
    std::string rdsk = du_paths()->rdskDir;
    // With /dev/rdsk as the raw directory, /dev/rdsk/c1t0d0s2 adds /dev/dsk/c1t0d0s. Without its
    // last digit the name is a prefix that utils_mountedTest finds whichever slice is mounted. A
    // path outside the raw directory is looked for only as it stands.
    if (full.compare(0, rdsk.size() + 1, rdsk + "/") == 0 && rdsk.size() >= 5 &&
        rdsk.compare(rdsk.size() - 5, 5, "/rdsk") == 0) {
        std::string name = full.substr(rdsk.size() + 1);
        std::string dsk = rdsk.substr(0, rdsk.size() - 5) + "/dsk/";
        if (name.size() >= 2 && name[name.size() - 2] == 's')
            names.push_back(dsk + name.substr(0, name.size() - 1));   // any slice of the disk
        else
            names.push_back(dsk + name);
    }
    return names;
}

} // namespace

// Gets the device names back out of an owner list: the name lies between the first and second ';'
// of a record, so "0;c1t0d0s2;X;hostA;-|" yields c1t0d0s2. A null list counts as empty. A name
// longer than maxLen is left out rather than cut, since a cut name could mean another device.
std::vector<std::string> du_listDevices(const char *list, size_t maxLen) {
    std::vector<std::string> out;
    std::string text = list ? list : "";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('|', pos);
        std::string rec = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t a = rec.find(';');
        size_t b = a == std::string::npos ? a : rec.find(';', a + 1);
        // A record without two ';' ends the walk, but the names found before it are still
        // returned.
        if (b == std::string::npos) break;
        std::string dev = rec.substr(a + 1, b - a - 1);
        if (dev.size() <= maxLen) out.push_back(dev);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

// Null brings back ping_sendPing, because checkPing falls back to it.
void du_setPingFn(DU_PingFn fn) { g_du_pingFn = fn; }

// Sets the name that utils_whoAmI reports. Null drops the cached one, so the next call asks uname
// again.
void du_setNodeName(const char *name) {
    if (name) {
        du_copy(g_du_nodeName, sizeof g_du_nodeName, name);
        g_du_nodeCached = true;
    } else {
        g_du_nodeCached = false;
    }
}

int checkPing(const char *host) { return (g_du_pingFn ? g_du_pingFn : ping_sendPing)(host); }

// Zeroing the block first leaves no stray bytes behind the text. Info x and owner hostA give the
// magic followed by "|x|hostA+". An empty owner gets no '+', so the magic followed by "|x|" reads
// back as a valid mark without an owner, which is the cleared state. Null arguments count as
// empty.
void du_formatMark(char *block, const char *info, const char *owner) {
    memset(block, 0, DU_BLOCK);
    snprintf(block, DU_BLOCK, "%s|%s|%s%s", DU_MARK_MAGIC, info ? info : "", owner ? owner : "",
             owner && owner[0] ? "+" : "");
}

// Returns 0 when the text splits into at least two fields, else -1. Either output may be null;
// both are emptied first, so they are defined on failure too. The owner buffer must hold
// DU_PATHBUF bytes.
int isMarkValid(const char *block, char *owner, char *info) {
    DU_LOG(DU_L_PHYSIO, "isMarkValid\n");
    if (owner) owner[0] = '\0';
    if (info) info[0] = '\0';
    // A block read from disk may hold no NUL at all, so the length is bounded by the block size.
    std::string text(block, strnlen(block, DU_BLOCK));
    std::vector<std::string> f = splitFields(text, '|');
    int result = f.size() > 1 ? 0 : -1;
    if (result == 0) {
        if (info) du_copy(info, kInfoMax + 1, f[1].c_str());
        // The '+' closes the owner name: a third field without one counts as no owner. Leading '+'
        // signs are skipped and the name stops at the next one, so "+hostA+x" gives hostA.
        if (owner && f.size() > 2 && f[2].find('+') != std::string::npos) {
            std::string o = f[2];
            size_t s = o.find_first_not_of('+');
            o = s == std::string::npos ? "" : o.substr(s);
            o = o.substr(0, o.find('+'));
            du_copy(owner, DU_PATHBUF, o.c_str());
        }
    }
    DU_LOG(DU_L_PHYSIO, "isMarkValid returning %d\n", result);
    return result;
}

// An empty owner can mean an unreadable disk, an unmarked one or a cleared one, as no status is
// returned. Code that must tell these apart has to read the block and call isMarkValid itself, as
// doMarking does.
void utils_getOwner(const char *devName, char *owner, char *info) {
    DU_LOG(DU_L_PHYSIO, "utils_getOwner: devNameIn:%s\n", devName);
    if (owner) owner[0] = '\0';
    if (info) info[0] = '\0';
    DuBlock blk(-fused_getRawAlignment(), DU_BLOCK, "owne");
    if (!blk) return;
    std::string full = du_fullName(devName);
    if (full.size() >= DU_PATHBUF) return;
    if (utils_accessDevice(0, full.c_str(), blk.get(), 1, 1, 0) == -1) {
        DU_LOG(DU_L_ERROR, "utils_accessDevice failed in utils_getOwner [%s]\n", full.c_str());
        return;
    }
    if (isMarkValid(blk.get(), owner, info) == -1)
        DU_LOG(DU_L_PHYSIO, "isMarkValid returned -1 in utils_getOwner: %s\n", full.c_str());
}

// If uname fails, the name stays empty and uncached, so a later call tries again. The pointer
// returned is to the shared buffer, which du_setNodeName can overwrite.
const char *utils_whoAmI(void) {
    DU_LOG(DU_L_PHYSIO, "utils_whoAmI:\n");
    if (!g_du_nodeCached) {
        struct utsname u;
        if (uname(&u) == 0) {
            du_copy(g_du_nodeName, sizeof g_du_nodeName, u.nodename);
            g_du_nodeCached = true;
        } else {
            g_du_nodeName[0] = '\0';
        }
    }
    DU_LOG(DU_L_PHYSIO, "utils_whoAmI: returning:%s\n", g_du_nodeName);
    return g_du_nodeName;
}

// Uses the first hosts-file line that names this node and returns 0. In the other cases it returns
// -1 with both outputs empty.
int utils_GetHostInfo(char *name, char *addr) {
    name[0] = '\0';
    addr[0] = '\0';
    std::string node = utils_whoAmI();
    if (node.empty()) return -1;
    FILE *f = fopen(du_paths()->hostsFile, "re");
    if (!f) return -1;
    char line[1024];
    int result = -1;
    while (result != 0 && fgets(line, 1023, f)) {
        line[strcspn(line, "\r\n")] = '\0';
        std::string l = line;
        l = l.substr(0, l.find('#'));
        std::vector<std::string> fl = splitBlanks(l);
        if (fl.size() < 2) continue;
        // The node name must be one of the line's names (or the first label of one); a name
        // that merely contains it belongs to another host.
        bool match = false;
        for (size_t i = 1; i < fl.size() && !match; i++)
            match = fl[i] == node || fl[i].compare(0, node.size() + 1, node + ".") == 0;
        if (!match) continue;
        std::string nm = fl[1];
        // A second name is preferred when the first has a dot: "alpha.site alpha" gives alpha. The
        // result is the file's spelling, which may differ from the node name that matched.
        if (nm.find('.') != std::string::npos && fl.size() > 2) nm = fl[2];
        du_copy(addr, kHostField + 1, fl[0].c_str());
        du_copy(name, kHostField + 1, nm.c_str());
        result = 0;
    }
    fclose(f);
    return result;
}

// Returns 0 for a match and -1 otherwise. A disk marked DU_OWNER_FREE matches on every host. The
// comparison is exact and uses the node name, not the hosts-file name that utils_setOwner passes
// on.
int utils_DoIMatch(const char *owner) {
    DU_LOG(DU_L_PHYSIO, "utils_DoIMatch:  diskownername:%s\n", owner);
    int r = (strcmp(owner, utils_whoAmI()) == 0 || strcmp(owner, DU_OWNER_FREE) == 0) ? 0 : -1;
    DU_LOG(DU_L_PHYSIO, "utils_DoIMatch:  returning:%d\n", r);
    return r;
}

// Gives -1 for a null name, an unreadable disk and a mark without an owner alike. A 0 also covers
// a disk marked free.
int utils_DoIOwnIt(const char *devName) {
    if (devName == nullptr) return -1;
    char owner[DU_PATHBUF];
    utils_getOwner(devName, owner, nullptr);
    if (owner[0] == '\0') return -1;
    return utils_DoIMatch(owner);
}

int utils_mountedTest(const char *devName) {
    std::string full = du_fullName(devName);
    FILE *f = fopen(du_paths()->mnttab, "re");
    if (!f) return 0;
    std::vector<std::string> names = mountNames(full);
    char line[1024];
    int found = 0;
    while (!found && fgets(line, 1023, f))
        for (const std::string &n : names)
            if (strstr(line, n.c_str())) found = 1;
    fclose(f);
    return found;
}

// An empty newOwner asks for the mark to be cleared, and only that request is refused on a mounted
// disk. msg must hold DU_PATHBUF bytes.
int utils_setOwner(const char *devName, const char *newOwner, char *msg, const char *info) {
    msg[0] = '\0';
    int result;
    if (newOwner[0] == '\0' && utils_mountedTest(devName)) {
        du_msg(msg, DU_PATHBUF, "The device %s is mounted, you must umount before clearing ownership\n", devName);
        result = DU_OWN_MOUNTED;
    } else {
        char myName[kHostField + 1], myAddr[kHostField + 1];
        if (utils_GetHostInfo(myName, myAddr) != 0) {
            du_msg(msg, DU_PATHBUF, "utils_setOwner: failed discover my address.\n");
            // Marking goes on without a name: a cleared disk can still be given an owner, but an
            // unmarked one will be refused. The look-up message stays in msg even if the marking
            // then succeeds, so a non-empty msg alone does not mean failure.
            myName[0] = '\0';
        }
        result = doMarking(myName, newOwner, devName, msg, info);
        // A mark written through the slice returns its byte count and one written by SCSI command
        // returns 0; callers get 0 for both.
        if (result > 0) result = 0;
    }
    if (msg[0]) DU_LOG(DU_L_PRINT, "%s\n", msg);
    return result;
}

// Reads the present mark, then takes one of four cases, labelled SET4 to SET1 in the messages:
// unmarked, where only this host's own name may be written; cleared, where a non-empty owner is
// required; owned by this host; and owned by another host or marked free. Success returns what
// utils_accessDevice returned, and failures return DU_OWN_ codes.
int doMarking(const char *myName, const char *newOwner, const char *devName, char *msg, const char *info) {
    char scratch[DU_PATHBUF];
    if (!msg) msg = scratch;
    size_t keep = strlen(msg);   // a message already there (host look-up) stays in front
    char *m = msg + keep;
    size_t mlen = keep < DU_PATHBUF ? DU_PATHBUF - keep : 0;

    DuBlock mark(markBufAlign(), DU_BLOCK, "mark");
    DuBlock newMark(markBufAlign(), DU_BLOCK, "newm");
    if (!mark || !newMark) {
        DU_LOG(DU_L_ERROR, "utils_setowner: cormem failed for mark or newMark\n");
        return DU_OWN_NOREAD;
    }
    du_formatMark(newMark.get(), info, newOwner);

    std::string full = du_fullName(devName);
    if (full.size() >= DU_MARKPATH) {
        DU_LOG(DU_L_ERROR, "utils_setowner: device path too long: %s\n", full.c_str());
        du_msg(m, mlen, "utils_setOwner: device path too long: %s\n", full.c_str());
        return DU_OWN_NOREAD;
    }
    const char *dev = full.c_str();
    int r = utils_accessDevice(0, dev, mark.get(), 1, 1, 0);
    if (r == -1) {
        DU_LOG(DU_L_ERROR, "utils_setowner: accessDevice failed device: %s\n", dev);
        du_msg(m, mlen, "utils_setOwner: accessDevice failed device: %s\n", dev);
        return DU_OWN_NOREAD;
    }
    // Overwrites the same block that was just read. Its result must be compared with -1, because 0
    // is a success by the SCSI route.
    auto writeMark = [&]() { return utils_accessDevice(1, dev, newMark.get(), 1, 1, 0); };

    char owner[DU_PATHBUF];
    if (isMarkValid(mark.get(), owner, nullptr) != 0) {
        if (newOwner[0] && strcmp(newOwner, myName) == 0) {
            r = writeMark();
            if (r != -1) return r;
            DU_LOG(DU_L_ERROR, "utils_setowner: WRITE (SET4) failed device:[%s] error:%s\n", dev, strerror(errno));
            du_msg(m, mlen, "WRITE (SET4) failed device:[%s] error:%s\n", dev, strerror(errno));
            return DU_OWN_UNMARKED_FAIL;
        }
        DU_LOG(DU_L_ERROR, "utils_setOwner:WRITE (SET 4) failed newOwner [%s], myName %s", newOwner, myName);
        du_msg(m, mlen, "WRITE (SET4) failed newOwner [%s], myName %s", newOwner, myName);
        return DU_OWN_UNMARKED_FAIL;
    }
    if (owner[0] == '\0') {
        if (newOwner[0]) {
            r = writeMark();
            if (r != -1) return r;
            DU_LOG(DU_L_ERROR, "utils_setowner: WRITE (SET3) failed device:%s\n", dev);
            du_msg(m, mlen, "WRITE (SET3) failed device:%s\n", dev);
            return DU_OWN_CLEARED_FAIL;
        }
        DU_LOG(DU_L_ERROR, "utils_setOwner:WRITE (SET 3) failed newOwner [%s], myName %s", newOwner, myName);
        du_msg(m, mlen, "WRITE (SET3) failed newOwner [%s], myName %s", newOwner, myName);
        return DU_OWN_CLEARED_FAIL;
    }
    // newOwner is not examined here, so a host may refresh its own mark, hand the disk to another
    // host or clear it.
    if (myName[0] && strcmp(owner, myName) == 0) {
        r = writeMark();
        if (r != -1) return r;
        DU_LOG(DU_L_ERROR, "utils_setowner: WRITE (SET2) failed device: %s\n", dev);
        du_msg(m, mlen, "WRITE (SET2) failed device:%s\n", dev);
        return DU_OWN_REWRITE_FAIL;
    }
    // Another host's disk. It is taken over only when that host is shown to be down (no answer
    // to the echo request) or the disk is marked free; a ping that could not be asked at all
    // (no privilege, no route, a name that does not resolve now) proves nothing.
    if (strcmp(owner, DU_OWNER_FREE) != 0) {
        int alive = checkPing(owner);
        if (alive == PING_ALIVE) {
            DU_LOG(DU_L_PRINT, "utils_setOwner: Could not mark %s, already owned by %s.\n", dev, owner);
            du_msg(m, mlen, "Owner system %s is still alive.\n", owner);
            return DU_OWN_ALIVE;
        }
        // Both refusals return DU_OWN_ALIVE, so only the message tells a live owner from one that
        // could not be checked.
        if (alive != PING_NOANSWER) {
            DU_LOG(DU_L_PRINT, "utils_setOwner: Could not mark %s, owner %s could not be checked (%d).\n", dev, owner, alive);
            du_msg(m, mlen, "Owner system %s could not be checked (ping result %d).\n", owner, alive);
            return DU_OWN_ALIVE;
        }
    }
    // A disk marked free gets here without a ping.
    r = writeMark();
    if (r != -1) return r;
    DU_LOG(DU_L_ERROR, "utils_setowner: WRITE (SET1) failed device %s\n", dev);
    du_msg(m, mlen, "WRITE (SET1) failed device %s\n", dev);
    return DU_OWN_TAKEOVER_FAIL;
}

// Tests readability, not ownership: anything but -1 means that block 1 could be read. Do not test
// for 0 alone, since a read through the slice returns its byte count.
int utils_isDeviceValid(const char *devName) {
    DU_LOG(DU_L_PHYSIO, "utils_isDeviceValid: devNameIn:%s\n", devName);
    int r = -1;
    DuBlock blk(-512, DU_BLOCK, "vali");
    if (blk) r = utils_accessDevice(0, devName, blk.get(), 1, 1, 0);
    DU_LOG(DU_L_PHYSIO, "utils_isDeviceValid: returning:%d\n", r);
    return r;
}

// Entries are matched as substrings, so "c1" also hits c10t0d0s2. Empty entries, as in "c1,,c2",
// are skipped because strstr would find them in every name.
int utils_checkListForName(const char *name, const char *list) {
    for (const std::string &e : splitFields(list ? list : "", ','))
        if (!e.empty() && strstr(name, e.c_str())) return 1;
    return 0;
}

const char *fused_getBusExList(void) { return ""; }

// Appends to text, which must already be a terminated string with room for 24 more characters and
// a NUL. On failure text is left unchanged.
int utils_getScsiInfo(const char *devPath, char *text) {
    if (strstr(devPath, "c0")) {
        DU_LOG(DU_L_ERROR, "open64 failed for device %s in utils_getScsiInfo\n", devPath);
        return -1;
    }
    int fd = open(devPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        DU_LOG(DU_L_ERROR, "open64 failed for device %s in utils_getScsiInfo\n", devPath);
        return -1;
    }
    // A SCSI INQUIRY asking for 48 bytes, the size of data. In the standard reply, bytes 8 to 15
    // hold the vendor and 16 to 31 the product.
    unsigned char cdb[6] = {0x12, 0, 0, 0, 48, 0};
    unsigned char data[48] = {};
    int status = 0;
    int r = du_scsi(fd, cdb, 6, data, sizeof data, false, &status);
    close(fd);
    if (r != 0) {
        DU_LOG(DU_L_ERROR, "USCSI ioctl failed in utils_getScsiInfo\n");
        return -1;
    }
    size_t len = strlen(text);
    for (int i = 8; i < 16 && data[i]; i++) text[len++] = (char)data[i];
    for (int i = 16; i < 32 && data[i]; i++) text[len++] = (char)data[i];
    text[len] = '\0';
    return 0;
}

namespace {

// Appends the owner-list record of a device whose mark gave owner and info.
void appendRecord(int devNum, const char *devPath, const char *devName, const char *owner, const char *info,
                  char *list, int size) {
    char scsi[64] = "";
    std::string full = du_fullName(devPath);
    utils_getScsiInfo(full.c_str(), scsi);
    // The record is number;name;scsi;owner;info and a closing '|', for example
    // "0;c1t0d0s2;X;hostA;-|". A missing owner or info becomes '-', while a failed SCSI inquiry
    // leaves its field empty.
    std::string rec = std::to_string(devNum) + ";" + recordField(devName) + ";" + recordField(scsi) + ";" +
                      (owner[0] ? recordField(owner) : "-") + ";" + (info[0] ? recordField(info) : "-") + "|";
    size_t have = strnlen(list, (size_t)size);
    // A record that does not fit is dropped whole, so the list still ends on a complete record. A
    // shorter one may yet be added later, which leaves a gap in the numbers.
    if (have + rec.size() + 2 < (size_t)size)
        memcpy(list + have, rec.c_str(), rec.size() + 1);
    else
        DU_LOG(DU_L_ERROR, "addOwnerInfo: buffer is too small (%d bytes)\n", size);
}

} // namespace

// The mark is read through devPath; label, if given, only replaces the name shown in the record.
void addOwnerInfo(int devNum, const char *devPath, const char *label, char *list, int size) {
    const char *devName = label ? label : devPath;
    DU_LOG(DU_L_PHYSIO, "addOwnerInfo: devNum:%d  devName:%s\n", devNum, devName);
    char owner[DU_PATHBUF], info[DU_PATHBUF];
    utils_getOwner(devPath, owner, info);
    appendRecord(devNum, devPath, devName, owner, info, list, size);
}

// Returns -1 with list untouched when the devices file cannot be opened, which sends
// utils_getVolOwnerList to its directory scan.
int utils_getDevFileInfo(char *list, int size) {
    DU_LOG(DU_L_PHYSIO, "utils_getDevFileInfo:\n");
    FILE *f = fopen(du_paths()->devicesFile, "re");
    if (!f) {
        DU_LOG(DU_L_PHYSIO, "utils_getDevFileInfo: returning:%d\n", -1);
        return -1;
    }
    list[0] = '\0';
    char line[1024];
    int n = 0;
    while (fgets(line, sizeof line, f)) {
        // The last line may lack a newline and still be complete, hence the feof test.
        bool whole = strchr(line, '\n') != nullptr || feof(f);
        line[strcspn(line, "\r\n")] = '\0';
        if (!whole) {                       // longer than any device name: drop the rest
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {}
        }
        if (line[0] == '\0') continue;
        // A device that cannot be read is still listed, with '-' for owner and info, whereas the
        // directory scan leaves it out.
        addOwnerInfo(n++, line, line, list, size);
    }
    fclose(f);
    DU_LOG(DU_L_PHYSIO, "utils_getDevFileInfo: returning:%d\n", 0);
    return 0;
}

int utils_getVolOwnerList(char *list, int size) {
    DU_LOG(DU_L_PHYSIO, "utils_getVolOwnerList:\n");
    // A devices file that opens settles the matter, even if it names no device.
    if (utils_getDevFileInfo(list, size) == 0) {
        DU_LOG(DU_L_PHYSIO, "utils_getVolOwnerList: returning(1):0\n");
        return 0;
    }
    list[0] = '\0';
    const DU_Paths *p = du_paths();
    // Root walks and writes whatever these directories hold: nobody else may add entries.
    mkdir(p->cdevDir, 0755);
    mkdir(p->bdevDir, 0755);
    const char *dirs[2] = {p->cdevDir, p->rdskDir};
    DuBlock mark(-fused_getRawAlignment(), DU_BLOCK, "vali");
    // num runs on across both directories, so record numbers do not repeat within a list.
    int opened = 0, num = 0;
    for (const char *dir : dirs) {
        DU_LOG(DU_L_PHYSIO, "Searching directory [%s]\n", dir);
        DIR *d = opendir(dir);
        if (!d) {
            DU_LOG(DU_L_ERROR, "Opendir fail [%s] - %s\n", dir, strerror(errno));
            continue;
        }
        opened++;
        std::vector<std::string> names;
        for (dirent *e; (e = readdir(d)) != nullptr;) names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());   // a stable numbering from one scan to the next
        for (const std::string &name : names) {
            if (name == "." || name == "..") continue;
            if (utils_checkListForName(name.c_str(), fused_getBusExList())) {
                DU_LOG(DU_L_PHYSIO, "utils_getVolOwnerList: in bus exclusion list\n");
                continue;
            }
            // Only names containing s2 go on, so c1t0d0s2 is a candidate and c1t0d0s0 is not. A
            // ';' or '|' in a name is refused here because recordField would change it into a name
            // that does not exist in the directory.
            if (name == "volume_header" || name.find("s2") == std::string::npos ||
                name.find("none") != std::string::npos || name.find_first_of(";|") != std::string::npos)
                continue;
            DU_LOG(DU_L_PHYSIO, "utils_getVolOwnerList: check device [%s]\n", name.c_str());
            std::string path = std::string(dir) + "/" + name;
            // The block that shows the device can be read is the one holding its mark.
            if (!mark) continue;
            memset(mark.get(), 0, DU_BLOCK);   // nothing of the previous device's mark may show
            if (utils_accessDevice(0, path.c_str(), mark.get(), 1, 1, 0) == -1) continue;
            DU_LOG(DU_L_PHYSIO, "utils_getVolOwnerList: addOwnerInfo [%s]\n", path.c_str());
            char owner[DU_PATHBUF], info[DU_PATHBUF];
            // The result is not needed: an unmarked disk leaves both strings empty and is listed
            // with '-' in their place.
            isMarkValid(mark.get(), owner, info);
            appendRecord(num++, path.c_str(), name.c_str(), owner, info, list, size);
        }
        if (list[0]) DU_LOG(DU_L_PHYSIO, "ownerlist: %s\n", list);
    }
    // One directory opened is enough for success, so 0 can come with an empty list.
    int r = opened ? 0 : -1;
    DU_LOG(DU_L_PHYSIO, "utils_getVolOwnerList: returning:%d\n", r);
    return r;
}
