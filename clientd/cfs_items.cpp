// The request-item services of a service process: the datagram relay, the disks of a volume,
// mount scans, fuse and unfuse through the tool, the log level and the protected-LUN list.
// Every count in an item is checked against what the device delivered and what the service
// buffer holds before it is used.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "clientd/cfs.h"
#include "corvane/fserrors.h"
#include "corvane/paths.h"
#include "corvane/sp.h"
#include "corvane/volinfo.h"
#include "diskutils/diskutils.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "runtime/core/token.h"
#include "runtime/user/dgram.h"
#include "solhost/user/dev.h"

namespace {

// Carries out the driver's requests for one service process, working directly in the item buffer
// that the daemon loop read and will write back. doSP and doBlockLunList put their answer over the
// request data and set nvalid to its length, while doFDs and doSetLogLevel only read the item.
// Work that waits for the tool is given to daemon_CreateThread, so it runs in a process of its own
// while the loop goes on. The mount table is plain process memory, so a scan started that way
// marks its own copy, which ends with it.
char g_mounts[CFS_MOUNT_TABLE][CFS_MOUNT_NAME];

// Data bytes of this item that lie inside the service buffer.
int dataRoom(const FsfItemHeader *item)
{
    // nalloc arrives with the item, so it is capped by CFS_MAXDATA and a negative value counts as
    // 0. Callers can use the result as a bound without looking at its sign.
    int room = std::min(item->nalloc, CFS_MAXDATA);
    return room < 0 ? 0 : room;
}

// Sleeps in steps just under a second, because usleep may reject an argument of 1000000 or more. A
// signal cuts the current step short and that step is not resumed.
void daemon_Sleep(int seconds)
{
    for (int i = 0; i < seconds; i++)
        usleep(999999);
}

// Returns the raw wait status, not the exit code: a child that ends with _exit(127) gives 32512
// (127 * 256). -1 means the wait itself failed; an interrupted wait is repeated.
int waitFor(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    return st;
}

// A file of the client's own directory that nobody but this daemon's user may change: a plain
// name there, or its full path. The directory is opened once and the name is never followed
// through a link, so the file opened is the one checked.
int openPrivate(const char *given, int flags, std::string *pathOut)
{
    const std::string dir = CORVANE_DIR "/";
    std::string name = given;
    // A full path loses the directory prefix once, and what remains must be a single name. A slash
    // still in it, or "..", would lead out of the directory or below it, so it is refused.
    if (name.compare(0, dir.size(), dir) == 0)
        name = name.substr(dir.size());
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        errno = EACCES;
        return -1;
    }
    std::string dpath = cfs_path(CORVANE_DIR);
    int dfd = open(dpath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat ds;
    // Whoever can write to the directory can swap the files in it, so its owner and mode are
    // checked before the name is looked up there.
    if (dfd < 0 || fstat(dfd, &ds) != 0 || (ds.st_uid != 0 && ds.st_uid != geteuid()) ||
        (ds.st_mode & (S_IWGRP | S_IWOTH))) {
        if (dfd >= 0)
            close(dfd);
        errno = EACCES;
        return -1;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO placed under this name. The mode 0600
    // counts only when the flags hold O_CREAT and the file is new.
    int fd = openat(dfd, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0600);
    int e = errno;
    close(dfd);
    struct stat st;
    if (fd < 0) {
        errno = e;
        return -1;
    }
    // These checks use the open descriptor, so they apply to the very file that will be used. A
    // link count other than 1 is refused because a hard link could give a file from elsewhere a
    // name here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    // Drops the O_NONBLOCK needed for the open and keeps O_APPEND if the caller asked for it.
    fcntl(fd, F_SETFL, flags & O_APPEND);
    if (pathOut)
        *pathOut = dpath + "/" + name;
    return fd;
}

}  // namespace

void dumpData(const unsigned char *, int)
{
}

// The item data is a DgramRelay followed, at FSF_DGRAM_OFFSET, by the datagram. The reply is
// received over the datagram sent, and nvalid counts the relay part both ways: a 200-byte reply
// gives FSF_DGRAM_OFFSET + 200.
void doSP(FsfItemHeader *item)
{
    unsigned char *data = FsfItem_Data(item);
    auto *relay = reinterpret_cast<DgramRelay *>(data);
    // The address comes from the item and may fill its array, so it is ended here before being
    // logged and used as a string.
    relay->address[sizeof relay->address - 1] = '\0';
    int capacity = dataRoom(item) - FSF_DGRAM_OFFSET;
    if (capacity < 0)
        capacity = 0;
    // This copy serves only the log line. It starts zeroed, so a datagram shorter than a lanheader
    // shows zeros for what is missing.
    lanheader head = {};
    if (item->nvalid >= FSF_DGRAM_OFFSET)
        memcpy(&head, data + FSF_DGRAM_OFFSET, std::min<size_t>(sizeof head, (size_t)(item->nvalid - FSF_DGRAM_OFFSET)));
    OSL_Log(LOG_LEVEL_SP,
            "daemon: doSP: address:%s port:%d function:%d sending:%d maxrecv:%d header.length:%d OVERHEAD:%d "
            "sizeof(lanheader):%d\n",
            relay->address, relay->port, head.functionCode, item->nvalid, capacity, head.length, FSF_DGRAM_OFFSET,
            (int)sizeof(lanheader));
    // Without this check the send length could be negative or reach past the buffer. An nvalid of
    // exactly FSF_DGRAM_OFFSET passes and sends an empty datagram.
    if (item->nvalid < FSF_DGRAM_OFFSET || item->nvalid - FSF_DGRAM_OFFSET > capacity) {
        OSL_Log(LOG_LEVEL_ERROR, "daemon: doSP: item nvalid:%d nalloc:%d holds no datagram to send\n", item->nvalid,
                item->nalloc);
        item->result = DGRAM_E_SENDTO;
        item->nvalid = FSF_DGRAM_OFFSET;
        return;
    }
    // Goes in as the space for the reply and comes back as the reply's length.
    int received = capacity;
    int status = DGRAM_SendAndReceive(relay->address, (uint16_t)(relay->port & 0xffff), data + FSF_DGRAM_OFFSET,
                                      item->nvalid - FSF_DGRAM_OFFSET, data + FSF_DGRAM_OFFSET, &received,
                                      relay->timeout);
    // A length out of range counts as no reply, since nvalid is built from it and the loop writes
    // that many bytes to the device.
    if (received < 0 || received > capacity)
        received = 0;
    lanheader reply = {};
    memcpy(&reply, data + FSF_DGRAM_OFFSET, std::min<size_t>(sizeof reply, (size_t)received));
    OSL_Log(LOG_LEVEL_SP, "daemon: DGRAM_SendAndReceive result:%d function:0x%x(not-endian) len:%d\n", status,
            (unsigned)reply.functionCode, received);
    item->result = status;
    item->nvalid = received + FSF_DGRAM_OFFSET;
}

// Opens the disks of the volume in the item and passes their descriptors to the driver through
// devfd. The volume is checked in steps, each making the next read valid: the head, then the disk
// count, then the size the count implies. FS_E_DISKSMISSING tells the driver that the disks could
// not be opened; other failures give -1.
int doFDs(int devfd, const FsfItemHeader *item)
{
    size_t received = (size_t)std::max(std::min(item->nvalid, dataRoom(item)), 0);
    if (received < VOLINFO_HEADSIZE) {
        OSL_Log(LOG_LEVEL_ERROR, "daemon : doFDs item of %d bytes holds no volume\n", item->nvalid);
        return -1;
    }
    // The data of an item need not be aligned for the volume's 64-bit fields: work on a copy.
    std::unique_ptr<uint64_t[]> copy(new uint64_t[(received + 7) / 8]);
    memcpy(copy.get(), FsfItem_Data(item), received);
    const auto *vol = reinterpret_cast<const VolInfo *>(copy.get());
    // Kept unsigned, so a negative count in the record becomes a very large one and fails the
    // limit below.
    uint32_t nDisks = vol->nDisks;
    if (nDisks > DU_MAXDISKS) {
        OSL_Log(LOG_LEVEL_ERROR, "daemon : doFDs number of disks in the volume (%d) exceeds the limit of %d\n",
                (int)nDisks, DU_MAXDISKS);
        return -1;
    }
    if ((size_t)VolInfo_Size((int)nDisks) > received) {
        OSL_Log(LOG_LEVEL_ERROR, "daemon : doFDs %d disks do not fit the %d bytes received\n", (int)nDisks,
                (int)received);
        return -1;
    }
    auto *b = static_cast<DiskHandleBlock *>(cormem_memalign(-8, (int)sizeof(DiskHandleBlock), "devs"));
    if (!b) {
        OSL_Log(LOG_LEVEL_ERROR, "doFDs devs failed: not enough memory\n");
        return -1;
    }
    OSL_Log(LOG_LEVEL_SP, "daemon : doFDs f:%d vol:%x ndisks:%d\n", devfd, (unsigned)(uintptr_t)vol, (int)nDisks);
    b->nDisks = (int32_t)nDisks;
    int r = disk_openVolDisksN(vol, received, b);
    OSL_Log(LOG_LEVEL_SP, "daemon : doFDs return from 'openVolDisks()':%d\n", r);
    int result;
    if (r != 0) {
        result = FS_E_DISKSMISSING;
    } else {
        // The driver takes the descriptors during this call. This process then closes its own,
        // whether or not the call succeeded, or each request would use up more of its descriptors.
        result = dev_ioctl(devfd, FSF_IOC_SETFDS, (intptr_t)b) == 0 ? 0 : -1;
        for (int i = 0; i < b->nDisks && i < DU_MAXDISKS; i++)
            if (b->fd[i] >= 0)
                close(b->fd[i]);
    }
    cormem_free(b);
    return result;
}

// Returns 1 for a mount point not in the table and enters it in the first free slot. When the
// table is full nothing is entered and the answer is still 1, so a mount is fused again rather
// than missed.
int isNew(const char *mountPoint)
{
    for (auto &m : g_mounts)
        if (m[0] && strcmp(m, mountPoint) == 0)
            return 0;
    for (auto &m : g_mounts)
        if (!m[0]) {
            snprintf(m, sizeof m, "%s", mountPoint);
            return 1;
        }
    return 1;
}

void resetMounts(void)
{
    memset(g_mounts, 0, sizeof g_mounts);
}

// Returns the wait status, or -1 if the fork or the wait failed. No shell is involved, so a mount
// path with blanks or quotes reaches the tool as one argument.
int CFS_RunTool(const char *word, const char *mountPath)
{
    std::string tool = cfs_path(CFS_TOOL);
    pid_t pid = fork();
    if (pid == 0) {
        execl(tool.c_str(), "Corvaneconfig", word, mountPath, (char *)nullptr);
        _exit(127);
    }
    return pid < 0 ? -1 : waitFor(pid);
}

void ScanMounts(void)
{
    daemon_Sleep(1);
    std::string mount = cfs_path(CFS_MOUNT_PROGRAM);
    int p[2];
    // Both ends close on exec; only the copy that dup2 makes on descriptor 1 stays open in the
    // mount program.
    if (pipe2(p, O_CLOEXEC) != 0) {
        OSL_Log(LOG_LEVEL_ERROR, "ScanMounts: Failed to popen, %s\n", strerror(errno));
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        execl(mount.c_str(), "mount", "-p", (char *)nullptr);
        _exit(127);
    }
    // The parent's write end must be closed, or the reading below would never see the end of the
    // output.
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        OSL_Log(LOG_LEVEL_ERROR, "ScanMounts: Failed to popen, %s\n", strerror(errno));
        return;
    }
    FILE *f = fdopen(p[0], "r");
    std::vector<std::string> points;
    if (f)
        cfs_eachLine(f, [&](char *line, size_t) {
            // The type must stand between blanks, so a line of type nfs4 is passed over.
            if (!strstr(line, " nfs "))
                return;
            char field[CFS_MOUNT_NAME * 16];
            token_getToken(line, ' ', 2, field, sizeof field);
            if (field[0])
                points.push_back(field);
        });
    if (f)
        fclose(f);
    else
        close(p[0]);
    // The read end is closed by now, so a mount program still writing is stopped by the broken
    // pipe and this wait cannot hang on it.
    waitFor(pid);
    // The tool runs only after the whole list is read and the mount program has ended. A failed
    // fuse is logged and the scan goes on with the next mount point.
    for (const std::string &mp : points) {
        if (!isNew(mp.c_str()))
            continue;
        int st = CFS_RunTool("fuse", mp.c_str());
        OSL_Log(LOG_LEVEL_FSF, "daemon: ScanMounts: Fuse of %s result:%d\n", mp.c_str(), st);
    }
}

// The 0 says that the scan was handed over, not that it found or fused anything.
int StartScanMounts(void)
{
    daemon_CreateThread([](const char *) { ScanMounts(); }, nullptr);
    return 0;
}

// Runs in the task process. The tool's status goes only to the log, because the item is answered
// without waiting for it.
int doFuseCommand(const char *mountPath)
{
    daemon_Sleep(1);
    int st = CFS_RunTool("fuse", mountPath);
    OSL_Log(LOG_LEVEL_FSF, "daemon: ScanMounts: Fuse of %s result:%d\n", mountPath, st);
    return 0;
}

int doUnfuseCommand(const char *mountPath)
{
    daemon_Sleep(1);
    int st = CFS_RunTool("unfuse", mountPath);
    OSL_Log(LOG_LEVEL_FSF, "daemon: ScanMounts: Unfuse of %s result:%d\n", mountPath, st);
    return 0;
}

// Replaces the path in the item with the last path component of each line of that file, each
// followed by '|'. Lines "/dev/rdsk/c1t0d0s2" and "c2t1d0" give "c1t0d0s2|c2t1d0|" and nvalid 16;
// the closing NUL is not counted.
int doBlockLunList(FsfItemHeader *item)
{
    char *data = reinterpret_cast<char *>(FsfItem_Data(item));
    int room = dataRoom(item);
    int given = std::min(std::max(item->nvalid, 0), room);
    std::string path(data, strnlen(data, (size_t)given));
    // The path comes from a command any local user may send: only a list of the client's own
    // directory, changed by nobody but root, is read.
    int fd = openPrivate(path.c_str(), O_RDONLY, nullptr);
    if (fd < 0) {
        OSL_Log(LOG_LEVEL_ERROR, "failed to open %s [%s]\n", strerror(errno), path.c_str());
        return -1;
    }
    FILE *f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return -1;
    }
    // The path was copied and its file opened above, so its bytes can be cleared to keep them from
    // showing behind a shorter list.
    memset(data, 0, (size_t)given);
    int nvalid = 0;
    cfs_eachLine(f, [&](char *line, size_t len) {
        if (len > 1023)
            line[len = 1023] = '\0';
        if (len == 0)
            return;
        OSL_Log(LOG_LEVEL_DEBUG2, "doBlockLunList line [%s]\n", line);
        const char *slash = strrchr(line, '/');
        const char *base = slash ? slash + 1 : line;
        int n = (int)strlen(base);
        // The two extra bytes are the '|' and the NUL. With room 10 and nothing stored yet, a name
        // of 8 characters fits and one of 9 is left out whole; a shorter name further on may still
        // fit.
        if (nvalid + n + 1 + 1 > room)
            return;
        memcpy(data + nvalid, base, (size_t)n);
        data[nvalid + n] = '|';
        nvalid += n + 1;
        data[nvalid] = '\0';
    });
    fclose(f);
    item->nvalid = nvalid;
    OSL_Log(LOG_LEVEL_DEBUG1, "doBlockLunList data [%s]\n", data);
    return 0;
}

// Empty or SYSTEM selects the log's default destination. SCREEN and the name given with -f at
// start-up are used as they are, since the latter was chosen by whoever started the daemon; any
// other name must pass openPrivate.
int CFS_ApplyLogDestination(const char *dest)
{
    if (!dest[0] || mystrcasecmp(dest, "SYSTEM") == 0) {
        OSL_SetLog(&g_LocalLogLevel, nullptr, CFS_LOG_IDENT);
        return 0;
    }
    if (mystrcasecmp(dest, "SCREEN") == 0 || strcmp(dest, g_LocalLogName) == 0) {
        OSL_SetLog(&g_LocalLogLevel, dest, CFS_LOG_IDENT);
        return 0;
    }
    // A destination from a LOG command, which any local user may send: only a file of the
    // client's own directory, so that this daemon never appends to a file of the sender's choice.
    std::string path;
    int fd = openPrivate(dest, O_WRONLY | O_APPEND | O_CREAT, &path);
    if (fd < 0) {
        OSL_Log(LOG_LEVEL_ERROR, "daemon: log destination [%s] refused\n", dest);
        cor_setLogLevel();
        return -1;
    }
    // The descriptor is handed to the log here and must not be closed by this function.
    cor_setLogFile(&g_LocalLogLevel, fd, path.c_str());
    cor_setLogLevel();
    return 0;
}

void doSetLogLevel(const FsfItemHeader *item)
{
    // Starts zeroed, so an item with less room than the structure gives level 0 or an empty
    // destination for what is missing.
    FsfSetLogLevel req = {};
    memcpy(&req, FsfItem_Data(item), std::min<size_t>(sizeof req, (size_t)std::max(dataRoom(item), 0)));
    req.dest[sizeof req.dest - 1] = '\0';
    OSL_Log(LOG_LEVEL_PRINT, "FSF_COMMAND_SETLOGLEVEL level:%d, file:%s\n", req.level, req.dest);
    // Set before the destination, because the log calls below are given the address of this
    // variable.
    g_LocalLogLevel = req.level;
    CFS_ApplyLogDestination(req.dest);
}
