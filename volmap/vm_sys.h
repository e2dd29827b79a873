// The few services libvolmap takes from its surroundings, behind one seam.
//
// Inside corvaned the plug-in binding (vm_sys_rt.cpp) forwards them to the daemon's own runtime
// (logging, tagged allocator, FSUNI conversion) and to the platform's device calls; the unit tests
// bind them to small in-process doubles (testsupport/vm_testsys.cpp) so that every rule of the
// back-end runs without a daemon, a kernel host or a disk.
#pragma once

#include <cstddef>
#include <cstdint>

// Log levels of the shared facility.
enum {
    VM_LOG_PANIC = 0, VM_LOG_PRINT = 1, VM_LOG_ERROR = 2, VM_LOG_INFO = 3, VM_LOG_SP = 4,
    VM_LOG_DEBUG1 = 10,
};

void vm_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Tagged allocator: alignment as the runtime takes it (negative = zero-filled).
void* vm_alloc(int alignment, int size, const char* tag);
void vm_free(void* p);

// FSUNI <-> UTF-8. Rooms: bytes for fsuni2mb, units for mb2fsuni.
void vm_fsuni2mb(char* dst, const uint16_t* src, int roomBytes);
void vm_mb2fsuni(uint16_t* dst, const char* src, int roomUnits);
int vm_fsunilen(const uint16_t* s);

// Binds the back-end's messages to the daemon's level integer without touching where the daemon
// sends its log.
void vm_bindLogLevel(int* level);

// The block-map module's control device.
struct VmDevOps {
    int (*open)(const char* path, int flags);  // descriptor or -1 (errno set)
    int (*ioctl)(int fd, int cmd, void* arg);  // 0, or -1 with errno = the driver's (signed) result
    int (*close)(int fd);
};
extern VmDevOps g_vmDev;

// Raw 512-byte block transfer on a disk device (write != 0 writes). Returns bytes moved or -1.
extern int (*g_vmAccessDevice)(int write, const char* dev, void* buf, int block, int count);

// File-system base type of the file system holding path ("ufs" for the server's exported file
// systems); 0 or -1.
extern int (*g_vmBaseType)(const char* path, char* out, size_t room);

// Root under which the fixed system paths (/etc/mnttab, /dev/rdsk, /etc/lvm/md.cf, the nm command)
// are looked up: empty on a host, a scratch directory in tests.
extern const char* g_vmRoot;
