// Files, vnodes and mounted file systems of the kernel host, as far as getf needs them, and
// the hook through which a file-system type (the "ufs" layer) makes the vnodes of its files.
//
// getf(fd) takes the calling process's descriptor into the kernel host (a descriptor of its
// own, so the file stays usable after the caller closes it). Its vnode comes from a cache keyed
// by (st_dev, st_ino): the same file is always the same vnode while someone holds it. A file no
// registered type claims gets a vnode of the "local" type.
//
// Vnode operation tables are not here yet: v_op stays NULL until the file-system layer comes.
#pragma once

#include <sys/stat.h>

#include "solhost/kernel/ddi.h"

typedef enum vtype {
  VNON = 0, VREG = 1, VDIR = 2, VBLK = 3, VCHR = 4, VLNK = 5, VFIFO = 6, VDOOR = 7, VPROC = 8, VSOCK = 9,
  VPORT = 10, VBAD = 11
} vtype_t;

// (Linux's <sys/types.h> owns the name fsid_t.)
struct fsid {
  int32_t val[2];
};

struct vnodeops;   // the operations table of a file-system type (a later layer)
struct vfsops;

typedef struct vfs {
  struct vfs *vfs_next;
  struct vfsops *vfs_op;
  uint_t vfs_flag;
  uint_t vfs_bsize;
  int vfs_fstype;          // the type's number in the switch
  struct fsid vfs_fsid;        // val[0] device, val[1] the type number
  void *vfs_data;          // the file-system type's own mount record
  dev_t vfs_dev;           // Linux st_dev of the mounted file system
  const char *vfs_mntpt;   // mount point text
} vfs_t;

typedef struct vnode {
  kmutex_t v_lock;
  uint_t v_flag;
  uint_t v_count;          // holds; use VN_HOLD / VN_RELE
  void *v_data;            // the file-system type's own record (for "ufs": its inode)
  vfs_t *v_vfsp;
  struct vnodeops *v_op;   // NULL until the file-system layer
  vtype_t v_type;
  dev_t v_rdev;            // Linux st_rdev for device files
  char *v_path;            // absolute path when known, else NULL
  // platform
  dev_t v_hostdev;         // cache key: Linux st_dev, st_ino
  ino_t v_hostino;
} vnode_t;

typedef struct file {
  kmutex_t f_tlock;        // guards f_count
  ushort_t f_flag;         // FREAD, FWRITE, FAPPEND, ... of the caller's descriptor
  ushort_t f_flag2;
  int f_count;             // 1 for getf's own reference; drivers that keep the file raise it
  vnode_t *f_vnode;
  offset_t f_offset;
  cred_t *f_cred;          // the credentials of the process whose descriptor it was
  // platform
  int f_fd;                // the kernel host's own descriptor of the open file
} file_t;

extern "C" {
// The caller's descriptor fd as a file, or NULL when fd is not open in the calling process.
// Within one device call the same fd gives the same file_t.
file_t *getf(int fd);
// Drops getf's reference of the call; the file lives on while f_count stays above 0.
void releasef(int fd);
// Drops one reference taken by raising f_count; at 0 the file is closed.
void closef(file_t *fp);

void vn_hold(vnode_t *vp);
void vn_rele(vnode_t *vp);
// A held vnode of the cached file (dev, ino), or NULL when it is not cached.
vnode_t *solhost_vn_find(dev_t dev, ino_t ino);
}
#define VN_HOLD(vp) vn_hold(vp)
#define VN_RELE(vp) vn_rele(vp)

// ----- file-system types ------------------------------------------------------------------
// A type registers once, before the first device call (a static constructor is fine: the
// registry is ready whenever it is called). For every file not yet in the vnode cache, getf
// asks each type's claim in registration order:
//   claim(fd, st, &vfsp, &data) answers 1 when the file lies on one of the type's mounts, filling
//   the mount's vfs_t (owned by the type; its vfs_fstype is the number registration gave) and
//   the vnode's v_data; 0 when it is not the type's; a negative errno value makes getf fail.
//   fd is the kernel host's descriptor of the file; it stays open until the claim returns.
// inactive(vp), when not NULL, is called when the last hold of a vnode of the type goes, before
// the vnode is freed (release v_data there).
struct solhost_fstype {
  const char *name;
  int (*claim)(int fd, const struct stat *st, vfs_t **vfsp, void **data);
  void (*inactive)(vnode_t *vp);
};

extern "C" {
// The type's number (vfs_fstype), or -1 when the switch is full. The record must stay valid.
int solhost_fstype_register(const struct solhost_fstype *type);
// The number of a registered type by name, or -1.
int solhost_fstype_number(const char *name);
}
