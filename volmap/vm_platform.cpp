// Platform defaults of the back-end's seams that need nothing but the host's own system calls.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "volmap/vm_sys.h"

// Raw block transfers always bypass the device's cache: clients read the disk with direct I/O
// from other hosts, and a cached write would not reach them.
static int directAccess(int write, const char* dev, void* buf, int block, int count)
{
    int fd = open(dev, (write ? O_RDWR : O_RDONLY) | O_DIRECT | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t n = static_cast<size_t>(count) * 512;
    off_t off = static_cast<off_t>(block) * 512;
    ssize_t r = write ? pwrite(fd, buf, n, off) : pread(fd, buf, n, off);
    if (r >= 0 && write && fsync(fd) != 0)
        r = -1;
    int e = errno;
    close(fd);
    errno = e;
    return static_cast<int>(r);
}
int (*g_vmAccessDevice)(int, const char*, void*, int, int) = directAccess;

// The server's exported file systems are what the host calls "ufs".
static int statfsBaseType(const char* path, char* out, size_t room)
{
    struct statfs s;
    if (statfs(path, &s) != 0)
        return -1;
    const char* t = s.f_type == EXT4_SUPER_MAGIC ? "ufs" : s.f_type == XFS_SUPER_MAGIC ? "ufs" : "other";
    snprintf(out, room, "%s", t);
    return 0;
}
int (*g_vmBaseType)(const char*, char*, size_t) = statfsBaseType;

static int plainIoctl(int fd, int cmd, void* arg)
{
    return ioctl(fd, static_cast<unsigned long>(cmd), arg) < 0 ? -1 : 0;
}
VmDevOps g_vmDev = {[](const char* p, int fl) { return open(p, fl | O_CLOEXEC); }, plainIoctl, close};
