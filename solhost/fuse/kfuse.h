// The FUSE front end of the kernel host: every emulated mount is also a FUSE mount at its mount
// point (in the host's mount namespace), so that ordinary programs reach the vnode operations
// of the mount's type, through whatever a driver patched into its table.
//
// Platform code inside the kernel host; modules do not include this.
#pragma once

#include <string>

#include "solhost/kernel/vnode.h"

extern "C" {
// Mounts special with type fstype at the emulated directory dir (solhost_domount) and makes the
// FUSE mount over dir. 0, or the kernel's error number; *msg says why.
int kfuse_domount(const char *fstype, const char *special, const char *dir, int flags, const char *data,
                  std::string *msg);
// Takes the FUSE mount from dir (its holds of vnodes go) and unmounts the file system there.
// 0, EINVAL (no mount of ours at dir), EBUSY.
int kfuse_dounmount(const char *dir);
// Ends every FUSE mount of the kernel host (when it stops).
void kfuse_unmount_all(void);
}
