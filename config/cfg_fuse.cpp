// FUSE, UNFUSE and HOOK, and the host's fuse semaphore that lets one FUSE run at a time.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "clientd/cfs.h"
#include "config/cfg.h"
#include "corvane/fserrors.h"
#include "corvane/fsfioctl.h"
#include "corvane/paths.h"
#include "runtime/core/log.h"
#include "runtime/user/dgram.h"
#include "solhost/user/dev.h"

// Fuses, unfuses and hooks mount points by ioctl on the open driver device, and leaves the outcome
// as text in the caller's reply buffer. A fuse runs wholly under a semaphore in a System V segment
// shared by the host's tools; unfuse and hook take no lock. Under the lock the server and export
// are read from the mount table, the lengths and the daemon are checked, the mount point is
// hooked, and then the fuse request is sent. The semaphore lies in the segment's 48 bytes, so a
// larger sem_t must stop the build.
static_assert(sizeof(sem_t) <= sizeof(FuseSemShm::sem));

namespace {

// Unset has to be 0, because a newly created segment is filled with zeros and that is how the
// first process recognises it.
#define CFG_SEM_UNSET   0
#define CFG_SEM_READY   1
#define CFG_SEM_INITING 2

// Ends the whole tool with status 0 and no reply, so the text on standard error is the sole sign
// of failure. perror prints errno, which is why callers set it first when no system call has
// failed.
[[noreturn]] void semFailed()
{
    perror("Corvaneconfig shmget failed");
    exit(0);
}

// The counter is a plain int32_t to keep the segment's layout fixed, yet several processes change
// it; going through atomic_ref gives each access the needed ordering.
std::atomic_ref<int32_t> countOf(FuseSemShm *s)
{
    return std::atomic_ref<int32_t>(s->count);
}

}  // namespace

int cfg_fuseSemKey(void)
{
    if (cfs_root().empty())
        return CFG_FUSESEM_KEY;
    // ftok derives the key from the root directory's file identity, so tools under the same test
    // root meet at one segment and stay apart from the host's own.
    key_t k = ftok(cfs_root().c_str(), 'C');
    return k == -1 ? CFG_FUSESEM_KEY : (int)k;
}

FuseSemShm *init_semaphore(void)
{
    // Without IPC_EXCL this opens an existing segment as readily as it makes one. The 0660 applies
    // just to a new segment, hence the checks on owner and mode below.
    int id = shmget(cfg_fuseSemKey(), sizeof(FuseSemShm), IPC_CREAT | 0660);
    if (id < 0)
        semFailed();
    // The key is known to every user of the host: a segment that someone other than root (or
    // this tool's user) made or owns, or that others may reach, could be held or reset by them.
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0)
        semFailed();
    uid_t me = geteuid();
    // For example mode 0666 & 0007 is 6 and is refused, while 0660 gives 0 and passes. The size is
    // checked too, since the code goes on to use all 52 bytes.
    if ((ds.shm_perm.uid != 0 && ds.shm_perm.uid != me) || (ds.shm_perm.cuid != 0 && ds.shm_perm.cuid != me) ||
        (ds.shm_perm.mode & 0007) || ds.shm_segsz < sizeof(FuseSemShm)) {
        errno = EACCES;
        semFailed();
    }
    void *p = shmat(id, nullptr, 0);
    if (p == (void *)-1)
        semFailed();
    auto *s = static_cast<FuseSemShm *>(p);
    // One process wins the move from unset to initialising and sets the semaphore up; the others
    // wait for it to be ready, so none initialises a semaphore another one holds.
    int32_t expected = CFG_SEM_UNSET;
    if (countOf(s).compare_exchange_strong(expected, CFG_SEM_INITING)) {
        sem_init(reinterpret_cast<sem_t *>(s->sem), 1, 1);
        // Ready is stored after sem_init, so a process that reads it finds a finished semaphore.
        countOf(s).store(CFG_SEM_READY);
        return s;
    }
    // Waits up to 10000 rounds of at least 1 ms, thus ten seconds or a little more, and then gives
    // up with EAGAIN.
    for (int i = 0; i < 10000 && countOf(s).load() != CFG_SEM_READY; i++)
        usleep(1000);
    if (countOf(s).load() != CFG_SEM_READY) {
        errno = EAGAIN;
        semFailed();
    }
    return s;
}

void wait_semaphore(FuseSemShm *s)
{
    // A signal can end sem_wait before the semaphore is taken. Going on then would let two fuses
    // run, and the later post would raise the value to 2.
    while (sem_wait(reinterpret_cast<sem_t *>(s->sem)) != 0 && errno == EINTR) {
    }
}

void post_semaphore(FuseSemShm *s)
{
    sem_post(reinterpret_cast<sem_t *>(s->sem));
}

// Returns 0 and fills host and share from the first matching entry; otherwise returns -1 and
// leaves both as they were.
int findServerName(const char *mountPoint, std::string *host, std::string *share)
{
    std::string tab = cfs_path(CORVANE_MNTTAB);
    FILE *f = fopen(tab.c_str(), "re");
    if (!f)
        return -1;
    char line[1024];
    int found = -1;
    while (found != 0 && fgets(line, 1023, f)) {
        // A quick filter on the uncut line. It lets "/mnt" through for an entry of "/mnt/data";
        // the strcmp on the separated field below rejects that.
        if (!strstr(line, mountPoint))
            continue;
        // The table separates its fields with tabs; a line in that form keeps blanks inside a
        // mount point.
        const char *seps = strchr(line, '\t') ? "\t\n" : " \t\n";
        char *save = nullptr;
        char *special = strtok_r(line, seps, &save);
        char *mp = strtok_r(nullptr, seps, &save);
        if (!special || !mp || strcmp(mp, mountPoint) != 0)
            continue;
        // The first colon divides the entry: "srv1:/export/data" gives host "srv1" and share
        // "/export/data". An entry with no colon, or nothing after it, names no server and is
        // passed over.
        char *colon = strchr(special, ':');
        if (!colon || !colon[1])
            continue;
        host->assign(special, (size_t)(colon - special));
        share->assign(colon + 1);
        found = 0;
    }
    fclose(f);
    return found;
}

int do_hook(char *reply, int fd, const char *path)
{
    int dfd = open(path, O_RDONLY | O_CLOEXEC);
    if (dfd < 0) {
        snprintf(reply, CFG_REPLY_BYTES, "Failed to open nfs file.");
        return -1;
    }
    // The driver is given the address of a 32-bit descriptor number, and the descriptor must stay
    // open until the ioctl returns.
    int32_t arg = dfd;
    int r = dev_ioctl(fd, FSF_IOC_HOOK, (intptr_t)&arg);
    close(dfd);
    if (r != 0)
        snprintf(reply, CFG_REPLY_BYTES, "Failed to hook:%d", r);
    return r;
}

int do_unfuse(char *reply, int fd, const char *path)
{
    // A relative path gives a message but result 0, unlike a path that is too long, which gives
    // -1.
    if (path[0] != '/') {
        snprintf(reply, CFG_REPLY_BYTES, "Not a valid fuse path\n");
        return 0;
    }
    if (strlen(path) >= FSF_UNFUSE_PATH_BYTES) {
        snprintf(reply, CFG_REPLY_BYTES, "ERROR|Mount point [%s] is longer than %d characters.\n", path,
                 FSF_UNFUSE_PATH_BYTES - 1);
        return -1;
    }
    char buf[FSF_UNFUSE_PATH_BYTES] = {};
    memcpy(buf, path, strlen(path));
    int r = dev_ioctl(fd, FSF_IOC_UNFUSE, (intptr_t)buf);
    if (r == 0)
        snprintf(reply, CFG_REPLY_BYTES, "Success");
    else
        snprintf(reply, CFG_REPLY_BYTES, "Failed to unfuse:%d", r);
    return r;
}

namespace {

// The caller must hold the fuse semaphore. An empty mount point asks for the list of fused mounts
// instead of a fuse.
int fuseLocked(char *reply, int fd, const char *mountPoint)
{
    FuseRequest req = {};
    if (!mountPoint[0]) {
        size_t len = (size_t)snprintf(reply, CFG_REPLY_BYTES, "OK");
        for (int i = 0; i < FSF_MAX_FUSED_SLOTS; i++) {
            req.index = i;
            if (dev_ioctl(fd, FSF_IOC_LISTFUSED, (intptr_t)&req) != 0)
                break;
            // Ends each field before it is printed with %s, so a completely filled one cannot run
            // on into the next.
            req.mount[sizeof req.mount - 1] = req.host[sizeof req.host - 1] = req.share[sizeof req.share - 1] = '\0';
            int n = snprintf(reply + len, CFG_REPLY_BYTES - len, "|%s,%s,%s", req.mount, req.host, req.share);
            // An entry that does not fit is removed whole by putting the terminator back at the
            // old length; the list then ends with the last complete entry.
            if (n < 0 || len + (size_t)n >= CFG_REPLY_BYTES) {
                reply[len] = '\0';
                break;
            }
            len += (size_t)n;
        }
        return 0;
    }
    // A name cut to its field would name another mount, or another directory of the server.
    if (strlen(mountPoint) >= sizeof req.mount) {
        snprintf(reply, CFG_REPLY_BYTES, "ERROR|Mount point [%s] is longer than %d characters.\n", mountPoint,
                 (int)sizeof req.mount - 1);
        return -1;
    }
    memcpy(req.mount, mountPoint, strlen(mountPoint));
    std::string host, share;
    if (findServerName(mountPoint, &host, &share) != 0) {
        snprintf(reply, CFG_REPLY_BYTES,
                 "ERROR|Failed to verify NFS mount point [%s]. Make sure the name is correct.\n", mountPoint);
        return -1;
    }
    // A name exactly as long as its field is refused as well: the copies below add no terminator
    // and rely on a zero left over from the cleared request.
    if (host.size() >= sizeof req.host || share.size() >= sizeof req.share) {
        snprintf(reply, CFG_REPLY_BYTES, "ERROR|Server [%s] or exported path [%s] of [%s] is too long.\n",
                 host.c_str(), share.c_str(), mountPoint);
        return -1;
    }
    memcpy(req.host, host.data(), host.size());
    memcpy(req.share, share.data(), share.size());
    OSL_Log(LOG_LEVEL_SP, "do_fuse: [%s] [%s] [%s]\n", req.mount, req.host, req.share);
    // The driver waits for the client daemon without a time-out, and this tool holds the fuse
    // semaphore meanwhile: without a daemon the fuse would hang every later one.
    if (!cfs_daemonPresent()) {
        snprintf(reply, CFG_REPLY_BYTES,
                 "ERROR|No Corvane client daemon is running. Fuse [%s] not attempted.\n", mountPoint);
        OSL_Log(LOG_LEVEL_ERROR, "%s", reply);
        return FS_E_CORQ_QKILLED;
    }
    int r = do_hook(reply, fd, mountPoint);
    if (r != 0) {
        // Replaces the text do_hook left in the reply, so the user sees the mount point along with
        // the code.
        snprintf(reply, CFG_REPLY_BYTES, "ERROR|Invalid NFS mount point [%s] result=%d\n", mountPoint, r);
        OSL_Log(LOG_LEVEL_ERROR, "Failed to hook, code:%d [%s]\n", r, mountPoint);
        return r;
    }
    if (dev_ioctl(fd, FSF_IOC_FUSE, (intptr_t)&req) == 0) {
        snprintf(reply, CFG_REPLY_BYTES, "Success");
        return 0;
    }
    // Saved at once because the formatting and logging below may change errno, and this value
    // picks the message and becomes the result.
    int e = errno;
    int n = snprintf(reply, CFG_REPLY_BYTES,
                     "XQR1028W getVolumeInfo: Transaction failed with  %d do_fuse: [%s] [%s] [%s]\n", e, req.mount,
                     req.host, req.share);
    // snprintf returns the length it wanted, which can exceed the buffer. Holding it to the last
    // byte keeps rest inside the reply and room at least 1.
    size_t at = n > 0 ? (size_t)n : 0;
    if (at >= CFG_REPLY_BYTES)
        at = CFG_REPLY_BYTES - 1;
    char *rest = reply + at;
    size_t room = CFG_REPLY_BYTES - at;
    if (e == DGRAM_E_TIMEOUT)
        snprintf(rest, room, "ERROR|Host [%s] is not responding; \nProbably not running Corvane. Fuse [%s] failed.\n",
                 req.host, req.mount);
    else if (e == FS_E_DISKSMISSING)
        snprintf(rest, room, "ERROR|Unable to find all the disks for [%s].  Check error log for more information.\n",
                 req.mount);
    else if (e == FS_E_NODISKS)
        snprintf(rest, room, "ERROR|MDC [%s] returned no disk information for mount point [%s].\n", req.host,
                 req.mount);
    else if (e == FS_E_OSLEVEL)
        snprintf(rest, room,
                 "ERROR|MDC Initiailization error for [%s] mounted on [%s].\nCheck error log for more information.\n",
                 req.mount, req.host);
    OSL_Log(LOG_LEVEL_ERROR, "%s", reply);
    return e;
}

}  // namespace

int do_fuse(char *reply, int fd, const char *mountPoint)
{
    FuseSemShm *s = init_semaphore();
    wait_semaphore(s);
    int r = fuseLocked(reply, fd, mountPoint);
    // The post must come before shmdt, since the semaphore lives in the mapping. The segment
    // itself is left in place, ready for the next tool.
    post_semaphore(s);
    shmdt(s);
    return r;
}
