// The user-side calls that reach a driver of the kernel host through its device node
// ("/devices/pseudo/<module>@0:<minor>"), in place of open/read/write/ioctl/close on a Solaris
// character device.
//
// Results are those of the system calls they stand for: a descriptor or a count, or -1 with
// errno set to the driver's result, negative values included (-6 reaches the caller as
// errno == -6). A call waits for as long as the driver sleeps; a signal whose handler was
// installed without SA_RESTART interrupts the driver's interruptible sleep (the driver then
// usually answers EINTR). Buffers and ioctl arguments are used in place: the driver reads and
// writes the caller's own memory.
//
// The descriptor is an ordinary socket: fork shares it, close(2) or dev_close ends it, and the
// driver's close runs when the last process holding it has closed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

extern "C" {
// flags: O_RDONLY, O_WRONLY or O_RDWR, plus O_NDELAY/O_NONBLOCK, O_APPEND (passed to the driver's
// open as FREAD/FWRITE/...). The driver's open sees a character open.
int dev_open(const char *path, int flags);
int dev_close(int fd);
ssize_t dev_read(int fd, void *buf, size_t len);
ssize_t dev_write(int fd, const void *buf, size_t len);
// arg is passed unchanged as the driver's intptr_t argument. Returns the driver's *rvalp.
int dev_ioctl(int fd, int cmd, intptr_t arg);

// One command to the kernel host's control socket (see solhost/kernel/kcontrol.cpp for the
// commands). root: the host's root ("" or NULL in an emulated host). Returns the command's errno
// (0 success, -1 when the kernel host cannot be reached, errno then set) and its text in out
// (NUL-terminated, cut to outlen).
int solhost_kernel_command(const char *root, const char *cmd, char *out, size_t outlen);
}
