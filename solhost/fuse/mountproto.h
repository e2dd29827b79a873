// Mount requests of the platform's mount and umount commands to the kernel host: one ioctl on
// the minor node of the solhost_mount module, whose record names what to mount and carries
// the answer back. The ioctl's result is the kernel's error number.
#pragma once

#include <cstddef>
#include <cstdint>

#define SOLHOST_MOUNT_NODE "/devices/pseudo/solhost_mount@0:mount"
#define SOLHOST_MOUNT_MODULE "solhost_mount.so"
#define SOLHOST_MOUNT_IOC ((('M' << 8) | 1) | 0x5e000000)

enum { SOLHOST_MNT_MOUNT = 1, SOLHOST_MNT_UNMOUNT = 2 };

struct solhost_mountreq {
    uint32_t op;          // SOLHOST_MNT_*
    int32_t flags;        // mount: MS_RDONLY (1)
    uint64_t dev;         // answer of a mount: the file system's device (the kernel's dev_t)
    char fstype[32];
    char special[1024];      // "server:/path", a backing directory
    char dir[1024];       // the mount point
    char data[256];       // type-specific options
    char msg[256];        // answer: why it failed
};
static_assert(sizeof(solhost_mountreq) == 2608);
static_assert(offsetof(solhost_mountreq, special) == 48);
static_assert(offsetof(solhost_mountreq, msg) == 2352);
