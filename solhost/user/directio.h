// directio(3C) of the platform: the advice goes to the file's file system as the _FIODIRECTIO
// ioctl (an emulated mount's type sees it as VOP_IOCTL) and becomes O_DIRECT on the descriptor.
#pragma once

#define SOLHOST_FIODIRECTIO 0x2000664c
#ifndef DIRECTIO_OFF
#define DIRECTIO_OFF 0
#define DIRECTIO_ON 1
#endif

extern "C" {
// 0, or -1 with errno (EBADF, EINVAL for other advice, or what the file system answered).
// Files that know no such ioctl (ENOTTY, ENOSYS, EINVAL from a device) take the O_DIRECT alone.
int solhost_directio(int fd, int advice);
}
