// Paths of the client programs and the daemon's presence mark, shared by corvanefs and the
// configuration tool.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "clientd/cfs.h"
#include "corvane/paths.h"
#include "diskutils/diskutils.h"
#include "runtime/core/log.h"

// Places fixed paths under the directory named by SOLHOST_ROOT, or leaves them as they are when it
// is unset, and tells by a lock whether a daemon runs. cfs_setRootPaths passes such paths to the
// log and disk libraries, so CFS_Main calls it before it sets up logging.
std::string cfs_root()
{
    const char *r = getenv("SOLHOST_ROOT");
    return r ? r : "";
}

std::string cfs_path(const char *fixed)
{
    return cfs_root() + fixed;
}

// Returns 1 only when the lock is refused as held; a missing file or another error counts as no
// daemon.
int cfs_daemonPresent()
{
    std::string p = cfs_path(CFS_PRESENCE_FILE);
    int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    // The daemon holds an exclusive lock for as long as one of its service processes lives.
    int held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

void cfs_setRootPaths()
{
    if (cfs_root().empty())
        return;
    // Static, because the libraries are given pointers into these strings.
    static std::string level;
    level = cfs_path(CORVANE_LOGLEVEL_FILE);
    cor_setLogLevelPath(level.c_str());
    static std::string rdsk, cdev, bdev, devices, hosts, mnttab, format, lock;
    rdsk = cfs_path(CORVANE_RDSK_DIR);
    cdev = cfs_path("/dev/CorvaneCDev");
    bdev = cfs_path("/dev/CorvaneBDev");
    devices = cfs_path(CORVANE_DEVICES_FILE);
    hosts = cfs_path(CORVANE_HOSTS);
    mnttab = cfs_path(CORVANE_MNTTAB);
    format = cfs_path(CORVANE_FORMAT);
    lock = cfs_path(CORVANE_FORMAT_LOCK);
    static DU_Paths paths;
    paths = {rdsk.c_str(),  cdev.c_str(),   bdev.c_str(),   devices.c_str(),
                             hosts.c_str(), mnttab.c_str(), format.c_str(), lock.c_str()};
    du_setPaths(&paths);
}

// The callback may change the line, but the buffer is reused, so it must copy what it keeps. A
// last line without a newline is still delivered.
void cfs_eachLine(FILE *f, const std::function<void(char *line, size_t len)> &fn)
{
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, f)) >= 0) {
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        fn(line, (size_t)len);
    }
    free(line);
}
