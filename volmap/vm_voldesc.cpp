// UFS volume description and disk signatures.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "corvane/paths.h"
#include "volmap/vm_backend.h"

// Turns a volume cookie into a filled VolInfo: the kind of volume, its member disks, where each
// slice lies on its whole disk, and a signature written to block 0 by which a client can recognise
// the disk. vm_getVolByCookie drives the work: the cookie becomes a path, findDevName matches that
// path's file system to a device node, and md.cf supplies the members of a metadevice. A
// VmDevTable carries the device paths between these steps. The room check has to precede the
// member loop, because the loop writes into the caller's buffer and onto real disks.
constexpr int VM_MAXDISKS = 4096;
constexpr int VM_TABLE_ENTRIES = VM_MAXDISKS + 2;
// Entry 0 holds the metadevice name, entries 1 to 4096 the members, and entry 4097 the device path
// of the volume itself, so even a full member list cannot overwrite it.
constexpr int VM_VOLUME_ENTRY = VM_MAXDISKS + 1;

struct VmDevTable {
    char e[VM_TABLE_ENTRIES][VM_PATHMAX];
};

// Where this process's signatures start (drawn again in a child of a fork) and how many it has
// handed out.
static pid_t g_sigPid;
static uint32_t g_sigBase;
static uint32_t g_sigCounter;

// Disk entries lie directly behind the head of VM_VOLINFO_HEAD bytes. The index is not checked, so
// the caller must already know that the buffer has room for entry i.
static FSDisk* diskOf(VolInfo* vi, int i)
{
    return reinterpret_cast<FSDisk*>(reinterpret_cast<char*>(vi) + VM_VOLINFO_HEAD) + i;
}

// The text goes to the same place where disk entry 0 begins, so it destroys the entries. For that
// reason the failure paths that call this also set nDisks to 0.
static void setError(VolInfo* vi, const char* text, int roomUnits)
{
    vm_mb2fsuni(reinterpret_cast<uint16_t*>(reinterpret_cast<char*>(vi) + VM_VOLINFO_HEAD), text,
                roomUnits);
}

// XORs the 16-bit words at bytes 0 to 509 and leaves out word 255, where a disk label stores this
// very sum. Words are taken in host byte order, and memcpy avoids any alignment demand on the
// block.
uint16_t makeCheckSum(const uint8_t* block)
{
    uint16_t sum = 0;
    for (int i = 0; i < 255; i++) {
        uint16_t w;
        memcpy(&w, block + 2 * i, 2);
        sum ^= w;
    }
    return sum;
}

// Delivers the first line without its newline. A file that opens but is empty counts as a failure,
// because fgets then returns null.
static bool readSysfs(const std::string& path, std::string* out)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    char buf[PATH_MAX];
    bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (!ok)
        return false;
    buf[strcspn(buf, "\n")] = '\0';
    *out = buf;
    return true;
}

// Accepts a value only when the whole line is a number, so "12ab" fails. The empty string is
// refused separately, since strtoll would stop at its end and pass it off as 0. *v may be
// overwritten even when the result is false.
static bool readSysfsNum(const std::string& path, long long* v)
{
    std::string s;
    if (!readSysfs(path, &s) || s.empty())
        return false;
    char* end = nullptr;
    *v = strtoll(s.c_str(), &end, 10);
    return end && *end == '\0';
}

// Device 8:2, for example, gives /sys/dev/block/8:2, a symbolic link to the device's real sysfs
// directory. Working from numbers makes the result independent of how the device node is named.
static std::string sysDir(dev_t d)
{
    return "/sys/dev/block/" + std::to_string(major(d)) + ":" + std::to_string(minor(d));
}

// Where the slice lies on the whole disk, in 512-byte blocks, learned from the devices themselves:
// the same device, a partition of it, or a loop device over the same image at an offset.
static int sliceGeometry(const char* slice, const char* whole, long long* start, long long* nBlocks)
{
    struct stat ss, ws;
    if (stat(slice, &ss) != 0 || stat(whole, &ws) != 0 || !S_ISBLK(ss.st_mode) ||
        !S_ISBLK(ws.st_mode))
        return -1;
    std::string sd = sysDir(ss.st_rdev), wd = sysDir(ws.st_rdev);
    long long size = 0, wholeSize = 0;
    // sysfs reports sizes in 512-byte units whatever the sector size of the device, so they can be
    // compared directly with the starts worked out below.
    if (!readSysfsNum(sd + "/size", &size) || !readSysfsNum(wd + "/size", &wholeSize))
        return -1;
    if (ss.st_rdev == ws.st_rdev) {
        *start = 0;
        *nBlocks = size;
        return 0;
    }
    long long partStart = 0;
    // Only partitions have this attribute, so being able to read it selects the case; the number
    // itself is not used.
    if (readSysfsNum(sd + "/partition", &partStart)) {
        char real[PATH_MAX], parent[PATH_MAX];
        if (!realpath(sd.c_str(), real) || !realpath(wd.c_str(), parent))
            return -1;
        // With links resolved, a partition's directory sits directly inside that of its disk, as
        // in .../sda/sda1 under .../sda. Cutting the last component must therefore give the whole
        // disk's directory, or the slice belongs to another disk.
        std::string r = real;
        if (r.substr(0, r.find_last_of('/')) != parent || !readSysfsNum(sd + "/start", start))
            return -1;
        *nBlocks = size;
        return *start + size <= wholeSize ? 0 : -1;
    }
    std::string sb, wb;
    long long so = 0, wo = 0;
    if (!readSysfs(sd + "/loop/backing_file", &sb) || !readSysfs(wd + "/loop/backing_file", &wb) ||
        !readSysfsNum(sd + "/loop/offset", &so) || !readSysfsNum(wd + "/loop/offset", &wo))
        return -1;
    // Device and inode numbers decide whether both loops use one image, since the same file can be
    // reached by different names. The slice must not begin before the whole device and must lie on
    // a block boundary: offsets 1048576 and 0 give start 2048, while a difference of 1000 is
    // refused.
    struct stat sbs, wbs;
    if (stat(sb.c_str(), &sbs) != 0 || stat(wb.c_str(), &wbs) != 0 || sbs.st_dev != wbs.st_dev ||
        sbs.st_ino != wbs.st_ino || so < wo || (so - wo) % 512 != 0)
        return -1;
    *start = (so - wo) / 512;
    *nBlocks = size;
    return *start + size <= wholeSize ? 0 : -1;
}

// The whole-disk device of a slice by the system's naming (slice 2; 'c' for vpath devices), kept
// only when the devices agree that the slice lies on it: a name rule alone can point at another
// slice and its block 0 would be overwritten. start and nBlocks get where the slice lies.
static int wholeDiskOf(const char* slicePath, char* out, size_t room, long long* start, long long* nBlocks)
{
    std::string p = slicePath;
    size_t slash = p.find_last_of('/');
    std::string base = p.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string w;
    // A vpath name swaps its last letter, so vpath12a becomes vpath12c. Other names swap the
    // digits after the last 's', so c1t0d0s0 and c1t0d0s10 both become c1t0d0s2. A name such as
    // sdb1 is refused, because what follows its 's' is not all digits.
    if (base.find("vpath") != std::string::npos) {
        if (base.size() < 2)
            return -1;
        w = p.substr(0, p.size() - 1) + "c";
    } else {
        size_t s = base.find_last_of('s');
        if (s == std::string::npos || s + 1 >= base.size() ||
            base.find_first_not_of("0123456789", s + 1) != std::string::npos)
            return -1;
        w = p.substr(0, p.size() - (base.size() - s - 1)) + "2";
    }
    if (sliceGeometry(slicePath, w.c_str(), start, nBlocks) != 0)
        return -1;
    snprintf(out, room, "%s", w.c_str());
    return 0;
}

int vm_wholeDisk(const char* slicePath, char* out, size_t room)
{
    long long start, n;
    return wholeDiskOf(slicePath, out, room, &start, &n);
}

static int accessBlock0(int write, const char* dev, uint8_t* buf)
{
    return g_vmAccessDevice(write, dev, buf, 0, 1);
}

// The magic has to be tested as well as the sum: a block of zeros has the sum 0 and stores 0, so
// the checksum alone would accept an empty block as a label.
static bool isDiskLabel(const uint8_t* b)
{
    uint16_t magic;
    memcpy(&magic, b + 508, 2);
    if (magic != 0xDABE)
        return false;
    uint16_t stored;
    memcpy(&stored, b + 510, 2);
    return makeCheckSum(b) == stored;
}

// Block 0 with nothing in it but (perhaps) an earlier signature of ours.
static bool emptyBlock0(const uint8_t* b)
{
    for (int i = 0; i < 512; i++)
        if (b[i] && (i < VM_SIG_OFFSET || i >= VM_SIG_OFFSET + 4))
            return false;
    return true;
}

uint32_t vm_newSignature()
{
    // The time and a count from 0 repeat across processes: a daemon restarted within the second,
    // or a second server on the same disks, would write a value that a disk of another volume
    // still carries, and a client would open that disk. A random start per process makes such a
    // meeting unlikely; the count keeps one process's values apart.
    pid_t pid = getpid();
    // g_sigPid starts at 0, which getpid never returns, so the first call draws a base. In a
    // forked child the inherited pid no longer matches, and the child draws its own instead of
    // continuing the parent's sequence.
    if (pid != g_sigPid) {
        uint32_t r = 0;
        // Without random bytes the base is mixed from the nanoseconds, the seconds and the pid, so
        // processes that start in the same second still tend to get different values.
        if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            r = static_cast<uint32_t>(ts.tv_nsec) * 2654435761u ^ static_cast<uint32_t>(ts.tv_sec) ^
                (static_cast<uint32_t>(pid) << 16);
        }
        g_sigBase = r;
        g_sigCounter = 0;
        g_sigPid = pid;
    }
    // The sum wraps modulo 2^32. With base 0xFFFFFFFF the first value is 0xFFFFFFFF, the next sum
    // is 0 and is skipped, and the second value handed out is 1.
    uint32_t sig;
    do
        sig = g_sigBase + g_sigCounter++;
    while (sig == 0);  // an all-zero signature is refused by every client
    return sig;
}

// Puts a new signature both into disk entry i and into block 0 of the slice's whole disk, by
// reading the block, changing four bytes and writing it back. The entry is filled before the disk
// is touched, so after a failure it names a signature the disk may not carry and must not be used.
int vol_setDeviceSignature(const char* path, VolInfo* vi, int i)
{
    uint32_t sig = vm_newSignature();
    char whole[VM_PATHMAX];
    long long start = 0, n = 0;
    if (wholeDiskOf(path, whole, sizeof whole, &start, &n) != 0) {
        fprintf(stderr, "set sig: no whole-disk device holds slice [%s]\n", path);
        return -1;
    }
    // Block 0 of a slice that starts at block 0 belongs to its file system.
    if (start == 0) {
        fprintf(stderr, "set sig: slice [%s] starts at block 0 of [%s]\n", path, whole);
        return -1;
    }
    FSDisk* d = diskOf(vi, i);
    memset(d->DiskID, 0, sizeof d->DiskID);
    memcpy(d->DiskID, &sig, 4);
    d->IDlength = 4;
    d->IDoffset = VM_SIG_OFFSET;

    alignas(512) uint8_t block[512];
    if (accessBlock0(0, whole, block) != 512) {
        fprintf(stderr, "hello set sig USCSI_READ failed device:[%s] error:%s\n", whole, strerror(errno));
        return -1;
    }
    // Decided before the signature goes in, because the stored checksum describes the block as it
    // was read.
    bool label = isDiskLabel(block);
    // Anything else in block 0 is a partition table or boot record that must stay intact.
    if (!label && !emptyBlock0(block)) {
        fprintf(stderr, "set sig: block 0 of [%s] holds no disk label\n", whole);
        return -1;
    }
    memcpy(block + VM_SIG_OFFSET, &sig, 4);
    // A label needs its checksum renewed after the signature is in place, or it would no longer be
    // valid. A block without a label gets no checksum: bytes at 510 would make emptyBlock0 reject
    // the disk the next time.
    if (label) {
        uint16_t sum = makeCheckSum(block);
        memcpy(block + 510, &sum, 2);
    }
    if (accessBlock0(1, whole, block) != 512) {
        fprintf(stderr, "set sig USCSI_WRITE failed device:[%s] error:%s\n", whole, strerror(errno));
        return -1;
    }
    return 0;
}

// Records where member i lies on its whole disk, in 512-byte blocks. It leaves the signature
// fields alone, so it can also run for a member that took its signature from an earlier one.
int vol_getVolumeDef(const char* path, VolInfo* vi, int i)
{
    char whole[VM_PATHMAX];
    long long start = 0, n = 0;
    if (wholeDiskOf(path, whole, sizeof whole, &start, &n) != 0)
        return -1;
    // Clients read 512-byte blocks of the whole disk with direct I/O.
    int fd = open(whole, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        int ss = 0;
        // Only a sector size known to differ, such as 4096, rejects the disk. If the device cannot
        // be opened or does not answer the ioctl, the description goes on.
        bool bad = ioctl(fd, BLKSSZGET, &ss) == 0 && ss != 512;
        close(fd);
        if (bad)
            return -1;
    }
    vi->BlockSize = 512;
    FSDisk* d = diskOf(vi, i);
    d->BlockOffset = start;
    d->nBlocks = n;
    d->DiskFlags = 0;
    return 0;
}

int getSystemInfo(VolInfo* vi)
{
    vi->system.os = 3;
    vi->system.fs = 4;
    vi->system.endian = 1;
    vi->system.separator[0] = '/';
    vi->system.separator[1] = '\0';
    struct utsname u;
    if (uname(&u) != 0) {
        vm_log(VM_LOG_ERROR, "uname call failed in getSystemInfo function\n");
        return -1;
    }
    // Only the machine name "sun4u" gives 2; every other machine, whatever its type, gives 1.
    vi->system.cpu = strcmp(u.machine, "sun4u") == 0 ? 2 : 1;
    return 0;
}

// One md.cf line; 1 = the metadevice was found (table and volInfo filled), 0 = another line,
// -1 = found but not describable.
int vm_parseMdLine(const char* line, const char* metaName, VmDevTable* table, VolInfo* vi)
{
    // A '#' anywhere drops the line, even behind a valid entry. Both this test and the one for a
    // backslash come before the name is looked at, so they apply to lines of other metadevices
    // too.
    if (strchr(line, '#'))
        return 0;
    if (strchr(line, '\\')) {
        vm_log(VM_LOG_ERROR, "Check the device information, device seems to be concatenated.\n");
        return 0;
    }
    std::vector<std::string> f;
    std::string cur;
    // The terminating zero is handled as a separator as well, so a last field without a newline
    // behind it is still stored before the loop ends.
    for (const char* p = line;; p++) {
        if (*p == '\0' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
            if (!cur.empty())
                f.push_back(cur);
            cur.clear();
            if (*p == '\0')
                break;
        } else {
            cur += *p;
        }
    }
    if (f.empty() || f[0] != metaName)
        return 0;
    snprintf(table->e[0], VM_PATHMAX, "%s", metaName);
    // For "d10 1 2 c1t0d0s0 c1t1d0s0 -i 32b" the count is f[2] = 2 and the components are f[3] and
    // f[4]. A line like "d10 -m d11 1" has no number there, yields 0 and is refused below.
    long n = f.size() > 2 ? strtol(f[2].c_str(), nullptr, 10) : 0;
    // The count comes from a text file: it must fit the table and name components that are there.
    if (n < 1 || n > VM_MAXDISKS || static_cast<size_t>(n) + 3 > f.size()) {
        vm_log(VM_LOG_ERROR, "md.cf entry %s names %ld components\n", metaName, n);
        return -1;
    }
    vi->nDisks = static_cast<uint32_t>(n);
    vi->GlomType = n > 1 ? 4 : 0;
    for (long i = 0; i < n; i++)
        snprintf(table->e[i + 1], VM_PATHMAX, "%s%s%s", vm_rooted(CORVANE_RDSK_DIR).c_str(), "/",
                 f[3 + i].c_str());
    size_t k = 3 + n;
    // The interlace follows the last component, at f[5] and f[6] for two disks. GlomInfo is in
    // kilobytes: "32b" means 32 blocks of 512 bytes and becomes 16, while "64k" stays 64. Without
    // the option 32 is assumed and a warning logged.
    if (k + 1 < f.size() && f[k] == "-i") {
        const std::string& il = f[k + 1];
        long v = strtol(il.c_str(), nullptr, 10);
        vi->GlomInfo = il.find('b') != std::string::npos ? static_cast<int32_t>(v * 512 / 1024)
                                                         : static_cast<int32_t>(v);
    } else {
        vm_log(VM_LOG_ERROR, "Warning: confirm the interlace value for the Stripe is set to the default.\n");
        vi->GlomInfo = 32;
    }
    return 1;
}

static int findStripeFile(std::string* out)
{
    struct stat st;
    // The first directory that has an md.cf wins; the second is looked at only when the first has
    // none.
    for (const char* dir : {"/etc/lvm/", "/etc/opt/SUNWmd/"}) {
        std::string p = vm_rooted(dir) + "md.cf";
        if (stat(p.c_str(), &st) == 0) {
            *out = p;
            return 0;
        }
    }
    return -1;
}

static int mdGetFileInfo(VmDevTable* table, VolInfo* vi, const char* meta)
{
    std::string path;
    if (findStripeFile(&path) != 0)
        return -1;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        vm_log(VM_LOG_ERROR, "Failed to open the %s file.\n", "md.cf");
        return -1;
    }
    // Whole lines: a piece of a long line read as a line of its own would name other disks.
    char* line = nullptr;
    size_t cap = 0;
    int found = 0;
    // Reading stops at the first line that names the metadevice, whether it could be described (1)
    // or not (-1); both "not describable" and "not listed" end as -1. getline reuses one buffer,
    // which is freed once after the loop.
    while (found == 0 && getline(&line, &cap, f) > 0)
        found = vm_parseMdLine(line, meta, table, vi);
    free(line);
    fclose(f);
    return found == 1 ? 0 : -1;
}

// Finds the device a mounted path lives on by comparing the path's st_dev with the st_rdev of the
// nodes in three directories, in fixed order. stat follows links, so a link to the right device
// also matches.
static int findDevName(const char* name, VmDevTable* table, VolInfo* vi)
{
    struct stat st;
    if (stat(name, &st) != 0)
        return -1;
    const char* dirs[] = {CORVANE_RDSK_DIR, CORVANE_MD_RDSK_DIR, "/dev"};
    for (int di = 0; di < 3; di++) {
        std::string dir = vm_rooted(dirs[di]);
        DIR* d = opendir(dir.c_str());
        if (!d)
            continue;
        std::string match;
        while (struct dirent* e = readdir(d)) {
            std::string p = dir + "/" + e->d_name;
            struct stat es;
            if (stat(p.c_str(), &es) != 0) {
                if (e->d_name[0] == 'c')
                    vm_log(VM_LOG_ERROR, "findDevName stat failed for %s\n", e->d_name);
                continue;
            }
            if ((S_ISBLK(es.st_mode) || S_ISCHR(es.st_mode)) && major(es.st_rdev) == major(st.st_dev) &&
                minor(es.st_rdev) == minor(st.st_dev)) {
                match = e->d_name;
                break;
            }
        }
        closedir(d);
        if (match.empty())
            continue;
        std::string full = dir + "/" + match;
        snprintf(table->e[VM_VOLUME_ENTRY], VM_PATHMAX, "%s", full.c_str());
        // A match in the metadevice directory is final: if md.cf cannot describe it, the search
        // fails and does not go on to /dev. A match elsewhere is a volume of one disk, whose path
        // is both member 1 and the volume entry.
        if (di == 1)
            return mdGetFileInfo(table, vi, match.c_str());
        table->e[0][0] = '\0';
        snprintf(table->e[1], VM_PATHMAX, "%s", full.c_str());
        vi->nDisks = 1;
        vi->GlomInfo = 0;
        vi->GlomType = 0;
        return 0;
    }
    return -1;
}

static void dumpVolInfo(VolInfo* vi)
{
    vm_log(VM_LOG_INFO, "vendorStatus = %d\n", vi->vendorStatus);
    vm_log(VM_LOG_INFO, "volcookie\n");
    // Each of the 32 bytes prints as a blank and two places, 96 characters in all, plus the
    // terminating zero.
    char line[32 * 3 + 1] = "";
    for (int i = 0; i < 32; i++)
        snprintf(line + 3 * i, sizeof line - 3 * i, " %2x", vi->Cookie[i]);
    vm_log(VM_LOG_INFO, "%s\n", line);
    vm_log(VM_LOG_INFO, "fsType = %d\n", vi->FStype);
    vm_log(VM_LOG_INFO, "system.endian = %d\n", vi->system.endian);
    vm_log(VM_LOG_INFO, "system.cpu = %d\n", vi->system.cpu);
    vm_log(VM_LOG_INFO, "system.os = %d\n", vi->system.os);
    vm_log(VM_LOG_INFO, "system.fs = %d\n", vi->system.fs);
    vm_log(VM_LOG_INFO, "glomType = %d\n", vi->GlomType);
    vm_log(VM_LOG_INFO, "glomInfo = %d\n", vi->GlomInfo);
    vm_log(VM_LOG_INFO, "blockSize = %d\n", vi->BlockSize);
    vm_log(VM_LOG_INFO, "nDisks = %d\n", (int)vi->nDisks);
    for (uint32_t i = 0; i < vi->nDisks; i++) {
        FSDisk* d = diskOf(vi, static_cast<int>(i));
        // Eight bytes are copied out for printing. After vol_setDeviceSignature the first four
        // hold the signature and the others are zero.
        unsigned long long id;
        memcpy(&id, d->DiskID, 8);
        vm_log(VM_LOG_INFO, "volInfo->Disks[%d].blockOffset is %lld\n", (int)i, (long long)d->BlockOffset);
        vm_log(VM_LOG_INFO, "volInfo->Disks[%d].nBlocks is %lld\n", (int)i, (long long)d->nBlocks);
        vm_log(VM_LOG_INFO, "volInfo->Disks[%d].diskID is %llx\n", (int)i, id);
        vm_log(VM_LOG_INFO, "volInfo->Disks[%d].idOffset is %lld\n", (int)i, (long long)d->IDoffset);
    }
}

// The device of a member's whole disk; false when it has none.
static bool wholeDiskDev(const char* member, dev_t* dev)
{
    char w[VM_PATHMAX];
    struct stat st;
    if (vm_wholeDisk(member, w, sizeof w) != 0 || stat(w, &st) != 0)
        return false;
    *dev = st.st_rdev;
    return true;
}

// Returns 0 with vi filled, FS_E_OSLEVEL when the driver cannot be initialised, or -1 for other
// failures. *room is the space the caller offers and changes only when it is too small. Success
// has a lasting effect: the members' whole disks carry new signatures afterwards.
int vm_getVolByCookie(const uint8_t* cookie, VolInfo* vi, uint32_t* room)
{
    // The table takes about 4 MB at 1024 bytes a path, too much for a thread's stack.
    auto* table = static_cast<VmDevTable*>(vm_alloc(-8, sizeof(VmDevTable), "gvc1"));
    auto* err = static_cast<char*>(vm_alloc(-8, 1024, "gvc2"));
    auto* name = static_cast<char*>(vm_alloc(-8, 1024, "gvc3"));
    auto release = [&] {
        vm_free(table);
        vm_free(err);
        vm_free(name);
    };
    if (ufs_initialize() != 0) {
        vm_log(VM_LOG_ERROR, "failed to initialize corvane UFS driver, Unsupported OS level\n");
        vi->nDisks = 0;
        vi->vendorStatus = FS_E_OSLEVEL;
        setError(vi, "Failed to initialize corvane UFS driver. Unsupported OS level.", 128);
        release();
        return FS_E_OSLEVEL;
    }
    int rc = 0;
    VOLNODE* node = nullptr;
    if (!table || !err || !name) {
        vi->nDisks = 0;
        vi->vendorStatus = FS_E_FAILED;
        setError(vi, "Malloc failed in FS_getVolumeByCookie.", 128);
        rc = -1;
    } else if (mdcfslib_cookie2Name(name, cookie, &node) != 0) {
        rc = -1;
    } else if (findDevName(name, table, vi) != 0) {
        vi->nDisks = 0;
        vi->vendorStatus = FS_E_FAILED;
        snprintf(err, 1024, "%s", (std::string(name) + " is probably not mounted, or an unsupported device configuration.").c_str());
        setError(vi, err, 512);
        rc = -1;
    } else if (getSystemInfo(vi) != 0) {
        vi->nDisks = 0;
        vi->vendorStatus = FS_E_FAILED;
        snprintf(err, 1024, "%s", (std::string("getSystemInfo failed for ") + name).c_str());
        setError(vi, err, 512);
        rc = -1;
    } else if (*room < 80u * (vi->nDisks - 1) + 4) {
        // The caller learns the size it needs through *room and can tell this case by vendorStatus
        // 1. findDevName leaves nDisks at 1 or more, so the subtraction cannot wrap, and nDisks is
        // cleared only after the size has been computed from it.
        vi->vendorStatus = 1;
        *room = 80u * (vi->nDisks - 1) + 4;
        setError(vi, "msgLen is larger than allocated buffer.", 512);
        vi->nDisks = 0;
        rc = -1;
    } else {
        std::vector<std::pair<int, dev_t>> wholes;  // earlier members and their whole disks
        for (uint32_t i = 0; i < vi->nDisks && rc == 0; i++) {
            const char* disk = table->e[i + 1];
            int ii = static_cast<int>(i);
            // Two members on one disk share its block 0: a second signature would wipe the
            // first, and no disk would carry member 0's any more.
            int same = -1;
            dev_t whole;
            // A member without a whole disk is not reported here. It stays unmatched, and
            // vol_setDeviceSignature then fails on it with the proper message.
            if (wholeDiskDev(disk, &whole)) {
                for (const auto& [j, dev] : wholes)
                    if (dev == whole) {
                        same = j;
                        break;
                    }
                // Added after the search, so a member is never compared with itself. The first
                // match is taken, so members on one disk all copy from the earliest of them.
                wholes.emplace_back(ii, whole);
            }
            if (same >= 0) {
                FSDisk* d = diskOf(vi, ii);
                const FSDisk* e = diskOf(vi, same);
                memcpy(d->DiskID, e->DiskID, sizeof d->DiskID);
                d->IDlength = e->IDlength;
                d->IDoffset = e->IDoffset;
            }
            if (same < 0 && vol_setDeviceSignature(disk, vi, ii) != 0) {
                snprintf(err, 1024, "%s", (std::string("vol_setDeviceSignature failed for ") + disk).c_str());
                rc = -1;
            } else if (vol_getVolumeDef(disk, vi, ii) != 0) {
                snprintf(err, 1024, "%s", (std::string("vol_getVolumeDef failed for ") + name).c_str());
                rc = -1;
            }
            if (rc != 0) {
                // Members handled before the failing one keep the signatures already written to
                // their disks; only the description is withdrawn.
                vi->nDisks = 0;
                vi->vendorStatus = FS_E_FAILED;
                setError(vi, err, 512);
                break;
            }
            // Done as soon as member 0 is described, so the node keeps this path even if a later
            // member fails.
            if (i == 0)
                snprintf(node->volDevPath, sizeof node->volDevPath, "%s", table->e[VM_VOLUME_ENTRY]);
            vi->vendorStatus = 0;
            memcpy(vi->Cookie, cookie, VM_COOKIE);
            vi->FStype = 1;
            if (g_libLogLevel > 2)
                dumpVolInfo(vi);
        }
        if (rc == 0) {
            // Covers the head and the entries in use, not the room the caller offered, and is set
            // only when every member succeeded.
            vi->msgLen = static_cast<int32_t>(VM_VOLINFO_HEAD + VM_FSDISK_SIZE * vi->nDisks);
            vi->vendorStatus = 0;
        }
    }
    release();
    return rc;
}
