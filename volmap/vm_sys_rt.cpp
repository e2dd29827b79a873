// The plug-in's binding: inside corvaned every service comes from the daemon's own runtime (its
// log setting and its allocator) and from the platform's device and file-system calls.
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <string>

#include "runtime/core/cormem.h"
#include "runtime/core/fsuni.h"
#include "runtime/core/log.h"
#include "runtime/core/osl.h"
#include "solhost/ufs/fsstat.h"
#include "solhost/ufs/mnttab.h"
#include "solhost/user/dev.h"
#include "volmap/vm_sys.h"
#ifdef VM_HAVE_DISKUTILS
#include "diskutils/diskutils.h"
#endif

void vm_log(int level, const char* fmt, ...)
{
    if (level > GetLogLevel() && level != 0)
        return;
    char buf[LOG_MSG_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    OSL_Log(level, "%s", buf);
}

void* vm_alloc(int alignment, int size, const char* tag) { return cormem_memalign(alignment, size, tag); }
void vm_free(void* p) { cormem_free(p); }
void vm_fsuni2mb(char* dst, const uint16_t* src, int roomBytes) { fsuni2mb(dst, src, roomBytes); }
void vm_mb2fsuni(uint16_t* dst, const char* src, int roomUnits) { mb2fsuni(dst, src, roomUnits); }
int vm_fsunilen(const uint16_t* s) { return fsunilength(s); }

// Only the threshold: the daemon's destination (a log file given with -f, the screen) stays.
void vm_bindLogLevel(int* level) { OSL_SetLogLevelPtr(level); }

static int devOpen(const char* path, int flags) { return dev_open(path, flags); }
static int devIoctl(int fd, int cmd, void* arg)
{
    return dev_ioctl(fd, cmd, reinterpret_cast<intptr_t>(arg)) < 0 ? -1 : 0;
}
static int devClose(int fd) { return dev_close(fd); }
// Reached from the load-time binding below, before this file's statics would be made.
static std::string& rootPath()
{
    static std::string r;
    return r;
}
static int baseType(const char* path, char* out, size_t room) { return solhost_fs_basetype(rootPath(), path, out, room); }
#ifdef VM_HAVE_DISKUTILS
static int accessDevice(int write, const char* dev, void* buf, int block, int count)
{
    // 0 is a transfer done by the SCSI fallback.
    int r = utils_accessDevice(write, dev, buf, block, count, 0);
    return r == 0 ? count * 512 : r;
}
#endif

__attribute__((constructor)) static void vm_bindPlatform()
{
    // The platform's root: "" on an emulated host, a scratch tree when the platform runs without one.
    rootPath() = mnt_root();
    g_vmRoot = rootPath().c_str();
    g_vmDev = {devOpen, devIoctl, devClose};
    g_vmBaseType = baseType;
#ifdef VM_HAVE_DISKUTILS
    g_vmAccessDevice = accessDevice;
#endif
}
