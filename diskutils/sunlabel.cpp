// Disk-label fix-up: a shared disk whose whole-disk slice refuses reads gets a label from the
// system's label program, with its block 0 (label and volume signature as the server wrote them)
// saved before and written back afterwards.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diskutils/du_internal.h"

namespace {

alignas(64) unsigned char g_sun_sem[256];
bool g_sun_semMade = false;
int g_sun_holders = 0;
int g_du_lockWaitMs = 60000;

constexpr int kStaleAgeSec = 2;   // a command file nobody holds and this old is a crashed fix-up's

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool unlinkIfSame(const char *path, const struct stat &was) {
    struct stat now;
    return lstat(path, &now) == 0 && sameFile(now, was) && unlink(path) == 0;
}

// True when the command file at path (described by st) was left by a fix-up that is no longer
// running: its holder keeps an exclusive lock on it for as long as it runs.
bool isStale(const char *path, const struct stat &st) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat fst;
    bool stale = fstat(fd, &fst) == 0 && sameFile(fst, st) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                 time(nullptr) - fst.st_mtime >= kStaleAgeSec;
    close(fd);
    return stale;
}

// Takes the command file, which is also the lock between processes. The name is fixed and lies
// in a directory everybody can write, so an entry that is not one of ours (another owner, a link,
// open to others) is neither waited for nor fed to the label program, and one left by a fix-up
// that died is cleared. The wait is bounded. Returns the descriptor (holding the lock) or -1.
int takeCommandFile(const char *path) {
    long long deadline = du_nowMs() + g_du_lockWaitMs;
    for (;;) {
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            flock(fd, LOCK_EX);
            return fd;
        }
        if (errno != EEXIST) {
            DU_LOG(DU_L_ERROR, "Failed to create [%s] for USCSI commands. %s\n", path, strerror(errno));
            return -1;
        }
        if (du_nowMs() >= deadline) {
            DU_LOG(DU_L_ERROR, "Failed to create [%s] for USCSI commands. %s\n", path,
                   "another label fix-up holds it too long");
            return -1;
        }
        struct stat st;
        if (lstat(path, &st) != 0) continue;          // removed meanwhile: try again at once
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 || (st.st_mode & 077)) {
            DU_LOG(DU_L_ERROR, "Removing [%s]: not a command file of this system\n", path);
            if (!unlinkIfSame(path, st)) usleep(500);
        } else if (isStale(path, st)) {
            DU_LOG(DU_L_ERROR, "Removing stale [%s] of an ended label fix-up\n", path);
            if (!unlinkIfSame(path, st)) usleep(500);
        } else {
            usleep(500);
        }
    }
}

void releaseCommandFile(const char *path, int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0) unlinkIfSame(path, st);
    close(fd);
}

// The label program wants the disk, not a slice and not a path: c1t0d0s2 names c1t0d0.
bool labelDiskName(const char *name, std::string &disk) {
    std::string n = name;
    size_t slash = n.rfind('/');
    if (slash != std::string::npos) n = n.substr(slash + 1);
    size_t s = n.rfind('s');
    if (s == std::string::npos || s == 0) return false;
    disk = n.substr(0, s);
    return true;
}

} // namespace

void du_setFormatLockWait(int ms) { g_du_lockWaitMs = ms; }

void sun_sem(int op) {
    if (!g_sun_semMade) {
        if ((size_t)OSL_SemSize() > sizeof g_sun_sem || OSL_SemCreateM(1, g_sun_sem) != 0) {
            DU_LOG(DU_L_PANIC, "solarisutils:Failed to create semaphore!\n");
            return;
        }
        g_sun_semMade = true;
        g_sun_holders = 0;
    }
    if (op == 1) {
        OSL_SemDown(g_sun_sem);
        if (++g_sun_holders > 1) DU_LOG(DU_L_PANIC, "solarisutils lock entered twice!!!");
    } else if (op == 0) {
        g_sun_holders--;
        OSL_SemUp(g_sun_sem);
    } else {
        OSL_SemDestroyM(g_sun_sem);
        g_sun_semMade = false;
    }
}

int mustWeSunFormat(const char *fullName) {
    DuBlock probe(512, DU_BLOCK, "cat");
    if (!probe) return -1;
    int fd = du_openRaw(fullName);
    if (fd < 0) return -1;
    ssize_t n = pread(fd, probe.get(), DU_BLOCK, 0);
    close(fd);
    return n < 0 ? -1 : 0;
}

int solarisutils_fixSunFormat(const char *fullName, const char *name) {
    const char *cmdFile = du_paths()->formatLock;
    sun_sem(1);
    int result = 0;
    if (mustWeSunFormat(fullName) != 0) {
        result = -1;
        int fd = takeCommandFile(cmdFile);
        if (fd >= 0) {
            if (write(fd, "label\n", 6) != 6) {
                DU_LOG(DU_L_ERROR, "Failed to write to [%s] for USCSI commands.\n", cmdFile);
            } else if (DuBlock saved(512, DU_BLOCK, "dog"); saved) {
                // The block a relabel rewrites is the unit's block 0, which a data slice
                // does not begin with: that one is asked of the unit itself.
                DuRoute route = du_startsTheUnit(fullName) ? DU_ROUTE_ANY : DU_ROUTE_SCSI;
                int r = du_transfer(0, fullName, saved.get(), 0, 1, route, &route);
                std::string disk;
                if (r == -1) {
                    DU_LOG(DU_L_ERROR, "USCSI_READ failed device:[%s] error:%s\n", fullName, strerror(errno));
                } else if (!labelDiskName(name, disk)) {
                    DU_LOG(DU_L_ERROR, "Solarisutils: Parse of [%s] for slice failed.\n", fullName);
                } else {
                    const char *prog = du_paths()->formatProgram;
                    pid_t child = fork();
                    if (child == 0) {
                        DU_LOG(DU_L_DEBUG1, "%d solarisutils: format -s -f %s -d %s", (int)getpid(), cmdFile, disk.c_str());
                        const char *argv[] = {"format", "-s", "-f", cmdFile, "-d", disk.c_str(), nullptr};
                        execv(prog, const_cast<char *const *>(argv));
                        DU_LOG(DU_L_ERROR, "set label failed for %s (%s)\n", fullName, strerror(errno));
                        _exit(1);
                    }
                    int status = 0;
                    pid_t w = -1;
                    if (child > 0)
                        while ((w = waitpid(child, &status, 0)) < 0 && errno == EINTR) {}
                    DU_LOG(DU_L_DEBUG1, "solarisutils: Child %d exited with RC=%d status:%d\n", (int)child, (int)w, status);
                    if (w < 0)
                        DU_LOG(DU_L_ERROR, "set label failed for %s [%s] (%s) status %d\n", fullName, disk.c_str(),
                               strerror(errno), status);
                    else if (WIFEXITED(status))
                        DU_LOG(DU_L_DEBUG1, "solarisutils: Child exited with RC=%d\n", WEXITSTATUS(status));
                    else if (WIFSIGNALED(status))
                        DU_LOG(DU_L_DEBUG1, "solarisutils: Child exited via signal %d\n", WTERMSIG(status));
                    // Back to the very block it came from: through the slice if that is how it
                    // was read, else to the logical unit the SCSI command reached.
                    r = du_transfer(1, fullName, saved.get(), 0, 1, route, nullptr);
                    if (r == -1)
                        DU_LOG(DU_L_ERROR, "USCSI_WRITE failed device:[%s] error:%s\n", fullName, strerror(errno));
                    else
                        result = 0;
                }
            }
            releaseCommandFile(cmdFile, fd);
        }
    }
    sun_sem(0);
    return result;
}

void solarisutils_checkSunDisk(void) {
    DuBlock list(-8, DU_OWNERLIST_TOOL, "sunl");
    if (!list) return;
    utils_getVolOwnerList(list.get(), DU_OWNERLIST_TOOL);
    DU_LOG(DU_L_DEBUG1, "solarisutils [%s]\n", list.get());
    for (const std::string &dev : du_listDevices(list.get(), 255)) {
        std::string full = du_fullName(dev.c_str());
        DU_LOG(DU_L_DEBUG1, "solarisutils devname [%s] fname [%s]\n", dev.c_str(), full.c_str());
        if (solarisutils_fixSunFormat(full.c_str(), dev.c_str()) == -1)
            DU_LOG(DU_L_ERROR, "Sun sd fixup has failed during getVolumeInformation on %s.\n", full.c_str());
    }
}
