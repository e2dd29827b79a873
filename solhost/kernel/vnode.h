// The file-system layer of the kernel host: vnodes, mounted file systems (vfs), their operation
// tables, path lookup, files of callers' descriptors, and the switch of file-system types.
//
// STABLE INTERFACE: the nfs type and the FUSE front end build on this header. Changes after its
// first commit are listed here, newest first:
//   - getf of a file on a mount with a resolver opens nothing of it (f_fd is an O_PATH
//     descriptor; flags and offset come from /proc); uioskip added to ddi.h.
//   - implemented: the switch and tables, VOP_* (counted per module), the cache, mounts,
//     lookupname, "root", "local", "specfs", getf with the FUSE resolver. solhost_specvp's path
//     is the device node it opens (and its v_path). MS_RDONLY is 1 as <linux/fs.h> has it.
//   - first version (declarations only).
//
// Shape:
// - Each file-system type has exactly one vnode-operations table (vnodeops_t, 45 words in the
//   kernel's slot order) that all its vnodes share (v_op) and that drivers may patch in place;
//   every word is non-NULL (fs_nosys unless the type gives one). VOP_* call through v_op at each
//   call. Words are read and written as whole aligned words.
// - The vnode cache is keyed by (vfs, file id): the same file is the same vnode however it is
//   reached (lookup, getf of a backing descriptor, getf of a descriptor on a FUSE mount). A
//   second index by the host's (st_dev, st_ino) finds vnodes of types backed by host files.
// - VN_RELE of the last hold removes the vnode from the cache, calls VOP_INACTIVE (the type
//   releases v_data there; it must not free the vnode) and frees the vnode.
// - v_path is the path in the emulated namespace (mount point + components), never a backing or
//   FUSE path. vfs_mntpt is the emulated mount point.
// - Error numbers are the kernel's (solerrno.h); a type over Linux calls translates errno with
//   solhost_errno_from_linux.
#pragma once

#include <dirent.h>
#include <elf.h>
#include <sys/stat.h>

#include "solhost/kernel/ddi.h"

typedef enum vtype {
  VNON = 0, VREG = 1, VDIR = 2, VBLK = 3, VCHR = 4, VLNK = 5, VFIFO = 6, VDOOR = 7, VPROC = 8, VSOCK = 9,
  VPORT = 10, VBAD = 11
} vtype_t;

typedef struct timespec timestruc_t;
typedef uint64_t u_longlong_t;
typedef unsigned long ulong_t;

// (Linux's <sys/types.h> owns the name fsid_t.)
struct fsid {
  int32_t val[2];
};

struct vnode;
typedef struct vnode vnode_t;
struct vfs;
typedef struct vfs vfs_t;
struct pathname;
struct page;     // pages: never made here (getpage/putpage/pageio get what the caller passes)
struct seg;
struct as;       // an address space: opaque (map/addmap/delmap get what the caller passes)
struct flk_callback;
struct shrlock;
struct statvfs64;
struct mounta;

// ----- attributes -------------------------------------------------------------------------
typedef struct vattr {
  uint_t va_mask;          // AT_* bits: which fields are asked for / valid / to be set
  vtype_t va_type;
  mode_t va_mode;          // permission bits (and S_IFMT on getattr)
  uid_t va_uid;
  gid_t va_gid;
  dev_t va_fsid;           // the file system's device (vfs_dev)
  u_longlong_t va_nodeid;  // file id
  uint_t va_nlink;
  u_offset_t va_size;
  timestruc_t va_atime;
  timestruc_t va_mtime;
  timestruc_t va_ctime;
  dev_t va_rdev;           // device files: the kernel's dev_t form (makedevice)
  uint_t va_blksize;
  u_longlong_t va_nblocks; // 512-byte blocks
  uint_t va_seq;
} vattr_t;

// (<elf.h> uses AT_UID and AT_GID for auxiliary-vector entries.)
#undef AT_UID
#undef AT_GID
#define AT_TYPE 0x0001
#define AT_MODE 0x0002
#define AT_UID 0x0004
#define AT_GID 0x0008
#define AT_FSID 0x0010
#define AT_NODEID 0x0020
#define AT_NLINK 0x0040
#define AT_SIZE 0x0080
#define AT_ATIME 0x0100
#define AT_MTIME 0x0200
#define AT_CTIME 0x0400
#define AT_RDEV 0x0800
#define AT_BLKSIZE 0x1000
#define AT_NBLOCKS 0x2000
#define AT_SEQ 0x8000
#define AT_STAT (AT_MODE | AT_UID | AT_GID | AT_FSID | AT_NODEID | AT_NLINK | AT_SIZE | AT_ATIME | AT_MTIME | \
                 AT_CTIME | AT_RDEV | AT_TYPE)
#define AT_ALL (AT_STAT | AT_BLKSIZE | AT_NBLOCKS | AT_SEQ)
#define AT_TIMES (AT_ATIME | AT_MTIME | AT_CTIME)

// ----- ranges and locks -------------------------------------------------------------------
// Linux's <fcntl.h> owns struct flock64 (l_type, l_whence, l_start, l_len, l_pid): the kernel's
// record has the same leading fields, which are all callers here use.
typedef struct flock64 flock64_t;
#undef F_FREESP
#undef F_FREESP64
#undef F_ALLOCSP
#define F_ALLOCSP 10
#define F_FREESP 11       // VOP_SPACE: free [l_start, l_start + l_len); l_len 0 = to end of file
#define F_FREESP64 11

// ioctls a type answers (VOP_IOCTL)
#define _FIODIRECTIO 0x2000664c   // arg DIRECTIO_ON / DIRECTIO_OFF
#define DIRECTIO_OFF 0
#define DIRECTIO_ON 1

// ioflag of VOP_READ / VOP_WRITE: the file flags (FAPPEND, FSYNC, ...) plus
#define FDSYNC 0x40
#define FRSYNC 0x8000

// VOP_ACCESS mode bits
#define VREAD 00400
#define VWRITE 00200
#define VEXEC 00100

// VOP_CREATE
typedef enum vcexcl { NONEXCL = 0, EXCL = 1 } vcexcl_t;

// VOP_PUTPAGE / VOP_FSYNC flags
#define B_ASYNC 0x0100
#define B_INVAL 0x0800
#define FNODSYNC 0x10000

enum seg_rw { S_OTHER = 0, S_READ = 1, S_WRITE = 2, S_EXEC = 3, S_CREATE = 4, S_READ_NOCOW = 5 };
typedef enum vnevent { VE_SUPPORT = 0, VE_RENAME_SRC = 1, VE_RENAME_DEST = 2, VE_REMOVE = 3, VE_RMDIR = 4 } vnevent_t;

// file identifier (VOP_FID)
#define MAXFIDSZ 64
typedef struct fid {
  ushort_t fid_len;
  char fid_data[MAXFIDSZ];
} fid_t;

typedef struct vsecattr {
  uint_t vsa_mask;
  int vsa_aclcnt;
  void *vsa_aclentp;
  int vsa_dfaclcnt;
  void *vsa_dfaclentp;
} vsecattr_t;

// who calls (read, write, setattr, space, rwlock)
typedef struct caller_context {
  pid_t cc_pid;
  int cc_sysid;
  u_longlong_t cc_caller_id;
  ulong_t cc_flags;
} caller_context_t;

// ----- uio: ddi.h. Directory entries that VOP_READDIR moves into the uio -------------------
typedef struct dirent64 dirent64_t;   // Linux's: d_ino, d_off, d_reclen, d_type, d_name

// ----- the operations table ---------------------------------------------------------------
// 45 words in the kernel's order; the word index of each slot is in the comment. A type may
// write its template with designated initializers: slots it leaves out are NULL (fs_nosys in the
// registered table).
typedef struct vnodeops {
  const char *vnop_name = nullptr;                                                                     // 0
  int (*vop_open)(vnode_t **vpp, int flag, cred_t *cr) = nullptr;                                       // 1
  int (*vop_close)(vnode_t *vp, int flag, int count, offset_t offset, cred_t *cr) = nullptr;            // 2
  int (*vop_read)(vnode_t *vp, uio_t *uiop, int ioflag, cred_t *cr, caller_context_t *ct) = nullptr;    // 3
  int (*vop_write)(vnode_t *vp, uio_t *uiop, int ioflag, cred_t *cr, caller_context_t *ct) = nullptr;   // 4
  int (*vop_ioctl)(vnode_t *vp, int cmd, intptr_t arg, int flag, cred_t *cr, int *rvalp) = nullptr;     // 5
  int (*vop_setfl)(vnode_t *vp, int oflags, int nflags, cred_t *cr) = nullptr;                          // 6
  int (*vop_getattr)(vnode_t *vp, vattr_t *vap, int flags, cred_t *cr) = nullptr;                       // 7
  int (*vop_setattr)(vnode_t *vp, vattr_t *vap, int flags, cred_t *cr, caller_context_t *ct) = nullptr; // 8
  int (*vop_access)(vnode_t *vp, int mode, int flags, cred_t *cr) = nullptr;                            // 9
  int (*vop_lookup)(vnode_t *dvp, char *nm, vnode_t **vpp, struct pathname *pnp, int flags, vnode_t *rdir,
                    cred_t *cr) = nullptr;                                                               // 10
  int (*vop_create)(vnode_t *dvp, char *name, vattr_t *vap, vcexcl_t excl, int mode, vnode_t **vpp, cred_t *cr,
                    int flag) = nullptr;                                                                 // 11
  int (*vop_remove)(vnode_t *dvp, char *nm, cred_t *cr) = nullptr;                                      // 12
  int (*vop_link)(vnode_t *tdvp, vnode_t *svp, char *tnm, cred_t *cr) = nullptr;                        // 13
  int (*vop_rename)(vnode_t *sdvp, char *snm, vnode_t *tdvp, char *tnm, cred_t *cr) = nullptr;          // 14
  int (*vop_mkdir)(vnode_t *dvp, char *dirname, vattr_t *vap, vnode_t **vpp, cred_t *cr) = nullptr;     // 15
  int (*vop_rmdir)(vnode_t *dvp, char *nm, vnode_t *cdir, cred_t *cr) = nullptr;                        // 16
  int (*vop_readdir)(vnode_t *vp, uio_t *uiop, cred_t *cr, int *eofp) = nullptr;                        // 17
  int (*vop_symlink)(vnode_t *dvp, char *linkname, vattr_t *vap, char *target, cred_t *cr) = nullptr;   // 18
  int (*vop_readlink)(vnode_t *vp, uio_t *uiop, cred_t *cr) = nullptr;                                  // 19
  int (*vop_fsync)(vnode_t *vp, int syncflag, cred_t *cr) = nullptr;                                    // 20
  void (*vop_inactive)(vnode_t *vp, cred_t *cr) = nullptr;                                              // 21
  int (*vop_fid)(vnode_t *vp, fid_t *fidp) = nullptr;                                                   // 22
  int (*vop_rwlock)(vnode_t *vp, int write_lock, caller_context_t *ct) = nullptr;                       // 23
  void (*vop_rwunlock)(vnode_t *vp, int write_lock, caller_context_t *ct) = nullptr;                    // 24
  int (*vop_seek)(vnode_t *vp, offset_t ooff, offset_t *noffp) = nullptr;                               // 25
  int (*vop_cmp)(vnode_t *vp1, vnode_t *vp2) = nullptr;                                                 // 26
  int (*vop_frlock)(vnode_t *vp, int cmd, flock64_t *bfp, int flag, offset_t offset, struct flk_callback *flk_cbp,
                    cred_t *cr) = nullptr;                                                               // 27
  int (*vop_space)(vnode_t *vp, int cmd, flock64_t *bfp, int flag, offset_t offset, cred_t *cr,
                   caller_context_t *ct) = nullptr;                                                      // 28
  int (*vop_realvp)(vnode_t *vp, vnode_t **vpp) = nullptr;                                              // 29
  int (*vop_getpage)(vnode_t *vp, offset_t off, size_t len, uint_t *protp, struct page **plarr, size_t plsz,
                     struct seg *seg, caddr_t addr, enum seg_rw rw, cred_t *cr) = nullptr;              // 30
  int (*vop_putpage)(vnode_t *vp, offset_t off, size_t len, int flags, cred_t *cr) = nullptr;           // 31
  int (*vop_map)(vnode_t *vp, offset_t off, struct as *as, caddr_t *addrp, size_t len, uchar_t prot,
                 uchar_t maxprot, uint_t flags, cred_t *cr) = nullptr;                                   // 32
  int (*vop_addmap)(vnode_t *vp, offset_t off, struct as *as, caddr_t addr, size_t len, uchar_t prot,
                    uchar_t maxprot, uint_t flags, cred_t *cr) = nullptr;                                // 33
  int (*vop_delmap)(vnode_t *vp, offset_t off, struct as *as, caddr_t addr, size_t len, uint_t prot,
                    uint_t maxprot, uint_t flags, cred_t *cr) = nullptr;                                 // 34
  int (*vop_poll)(vnode_t *vp, short events, int anyyet, short *reventsp, struct pollhead **phpp) = nullptr; // 35
  int (*vop_dump)(vnode_t *vp, caddr_t addr, int lbdn, int dblks) = nullptr;                            // 36
  int (*vop_pathconf)(vnode_t *vp, int cmd, ulong_t *valp, cred_t *cr) = nullptr;                       // 37
  int (*vop_pageio)(vnode_t *vp, struct page *pp, u_offset_t io_off, size_t io_len, int flags, cred_t *cr) = nullptr; // 38
  int (*vop_dumpctl)(vnode_t *vp, int action, int *blkp) = nullptr;                                     // 39
  void (*vop_dispose)(vnode_t *vp, struct page *pp, int flag, int dn, cred_t *cr) = nullptr;            // 40
  int (*vop_setsecattr)(vnode_t *vp, vsecattr_t *vsap, int flag, cred_t *cr) = nullptr;                 // 41
  int (*vop_getsecattr)(vnode_t *vp, vsecattr_t *vsap, int flag, cred_t *cr) = nullptr;                 // 42
  int (*vop_shrlock)(vnode_t *vp, int cmd, struct shrlock *shr, int flag, cred_t *cr) = nullptr;        // 43
  int (*vop_vnevent)(vnode_t *vp, vnevent_t vnevent) = nullptr;                                         // 44
} vnodeops_t;
#define VNODEOPS_WORDS 45
static_assert(sizeof(vnodeops_t) == VNODEOPS_WORDS * sizeof(void *));
static_assert(offsetof(vnodeops_t, vop_lookup) == 10 * sizeof(void *));
static_assert(offsetof(vnodeops_t, vop_inactive) == 21 * sizeof(void *));
static_assert(offsetof(vnodeops_t, vop_space) == 28 * sizeof(void *));
static_assert(offsetof(vnodeops_t, vop_map) == 32 * sizeof(void *));
static_assert(offsetof(vnodeops_t, vop_pageio) == 38 * sizeof(void *));
static_assert(offsetof(vnodeops_t, vop_vnevent) == 44 * sizeof(void *));

// fs_nosys fits any slot and answers ENOSYS (void slots do nothing); fs_nodispose is its name
// for the dispose slot.
inline constexpr solhost_stub<ENOSYS> fs_nosys{};

// ----- mounted file systems ---------------------------------------------------------------
typedef struct vfsops {
  int (*vfs_mount)(vfs_t *vfsp, vnode_t *mvp, struct mounta *uap, cred_t *cr);
  int (*vfs_unmount)(vfs_t *vfsp, int flag, cred_t *cr);
  int (*vfs_root)(vfs_t *vfsp, vnode_t **vpp);                  // held
  int (*vfs_statvfs)(vfs_t *vfsp, struct statvfs64 *sp);
  int (*vfs_sync)(vfs_t *vfsp, short flag, cred_t *cr);
  int (*vfs_vget)(vfs_t *vfsp, vnode_t **vpp, fid_t *fidp);
  int (*vfs_mountroot)(vfs_t *vfsp, int why);
  void (*vfs_freevfs)(vfs_t *vfsp);
} vfsops_t;

// vfs_mount's arguments (mount's system call record)
struct mounta {
  char *special;        // what is mounted ("server:/path", a backing directory)
  char *dir;         // the mount point (emulated path)
  int flags;         // MS_* (MS_RDONLY)
  char *fstype;
  char *dataptr;     // type-specific option text ("" when none)
  int datalen;
  char *optptr;
  int optlen;
};
#define MS_RDONLY 1   // (spelled as <linux/fs.h> spells it)

#define VFS_RDONLY 0x01

struct vfs {
  struct vfs *vfs_next;
  vfsops_t *vfs_op;
  vnode_t *vfs_vnodecovered;   // the mount point's vnode in the file system below (held); NULL for "/"
  uint_t vfs_flag;             // VFS_RDONLY
  uint_t vfs_bsize;
  int vfs_fstype;              // the type's number in the switch
  struct fsid vfs_fsid;        // val[0] the device, val[1] the type number (always vfs_fstype)
  void *vfs_data;              // the file-system type's own mount record
  dev_t vfs_dev;               // the file system's device (Linux st_dev for types over host files)
  const char *vfs_mntpt;       // the emulated mount point text
  uint_t vfs_count;            // holds (the mount's own and its vnodes'): platform bookkeeping
};

// ----- vnodes -----------------------------------------------------------------------------
#define VROOT 0x01         // v_flag: the root of its file system

struct vnode {
  kmutex_t v_lock;
  uint_t v_flag;
  uint_t v_count;          // holds; use VN_HOLD / VN_RELE
  void *v_data;            // the file-system type's own record (for "ufs": its inode)
  vfs_t *v_vfsp;
  vnodeops_t *v_op;        // the type's one table (never NULL)
  vfs_t *v_vfsmountedhere; // the file system mounted on this directory, or NULL
  vtype_t v_type;
  dev_t v_rdev;            // device files: the kernel's dev_t form (makedevice(major, minor))
  char *v_path;            // the emulated absolute path when known, else NULL
  // platform
  uint64_t v_fileid;       // cache key with v_vfsp (for types over host files: st_ino)
  uint64_t v_id;           // unique for the life of the kernel host, never 0 or 1 (FUSE node ids)
  dev_t v_hostdev;         // types over host files: the backing file's st_dev, st_ino; else 0
  ino_t v_hostino;
  int v_fd;                // types over host files: an O_PATH (or open) descriptor of it; else -1
};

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

// ----- vnode calls ------------------------------------------------------------------------
// Every VOP_* loads the word from vp->v_op at the call. Calls whose code lies in a loaded
// module are counted for that module, so it cannot be unloaded under them.
extern "C" {
int fop_open(vnode_t **vpp, int flag, cred_t *cr);
int fop_close(vnode_t *vp, int flag, int count, offset_t offset, cred_t *cr);
int fop_read(vnode_t *vp, uio_t *uiop, int ioflag, cred_t *cr, caller_context_t *ct);
int fop_write(vnode_t *vp, uio_t *uiop, int ioflag, cred_t *cr, caller_context_t *ct);
int fop_ioctl(vnode_t *vp, int cmd, intptr_t arg, int flag, cred_t *cr, int *rvalp);
int fop_setfl(vnode_t *vp, int oflags, int nflags, cred_t *cr);
int fop_getattr(vnode_t *vp, vattr_t *vap, int flags, cred_t *cr);
int fop_setattr(vnode_t *vp, vattr_t *vap, int flags, cred_t *cr, caller_context_t *ct);
int fop_access(vnode_t *vp, int mode, int flags, cred_t *cr);
int fop_lookup(vnode_t *dvp, char *nm, vnode_t **vpp, struct pathname *pnp, int flags, vnode_t *rdir, cred_t *cr);
int fop_create(vnode_t *dvp, char *name, vattr_t *vap, vcexcl_t excl, int mode, vnode_t **vpp, cred_t *cr, int flag);
int fop_remove(vnode_t *dvp, char *nm, cred_t *cr);
int fop_link(vnode_t *tdvp, vnode_t *svp, char *tnm, cred_t *cr);
int fop_rename(vnode_t *sdvp, char *snm, vnode_t *tdvp, char *tnm, cred_t *cr);
int fop_mkdir(vnode_t *dvp, char *dirname, vattr_t *vap, vnode_t **vpp, cred_t *cr);
int fop_rmdir(vnode_t *dvp, char *nm, vnode_t *cdir, cred_t *cr);
int fop_readdir(vnode_t *vp, uio_t *uiop, cred_t *cr, int *eofp);
int fop_symlink(vnode_t *dvp, char *linkname, vattr_t *vap, char *target, cred_t *cr);
int fop_readlink(vnode_t *vp, uio_t *uiop, cred_t *cr);
int fop_fsync(vnode_t *vp, int syncflag, cred_t *cr);
void fop_inactive(vnode_t *vp, cred_t *cr);
int fop_fid(vnode_t *vp, fid_t *fidp);
int fop_rwlock(vnode_t *vp, int write_lock, caller_context_t *ct);
void fop_rwunlock(vnode_t *vp, int write_lock, caller_context_t *ct);
int fop_seek(vnode_t *vp, offset_t ooff, offset_t *noffp);
int fop_cmp(vnode_t *vp1, vnode_t *vp2);
int fop_frlock(vnode_t *vp, int cmd, flock64_t *bfp, int flag, offset_t offset, struct flk_callback *flk_cbp,
               cred_t *cr);
int fop_space(vnode_t *vp, int cmd, flock64_t *bfp, int flag, offset_t offset, cred_t *cr, caller_context_t *ct);
int fop_realvp(vnode_t *vp, vnode_t **vpp);
int fop_getpage(vnode_t *vp, offset_t off, size_t len, uint_t *protp, struct page **plarr, size_t plsz,
                struct seg *seg, caddr_t addr, enum seg_rw rw, cred_t *cr);
int fop_putpage(vnode_t *vp, offset_t off, size_t len, int flags, cred_t *cr);
int fop_map(vnode_t *vp, offset_t off, struct as *as, caddr_t *addrp, size_t len, uchar_t prot, uchar_t maxprot,
            uint_t flags, cred_t *cr);
int fop_addmap(vnode_t *vp, offset_t off, struct as *as, caddr_t addr, size_t len, uchar_t prot, uchar_t maxprot,
               uint_t flags, cred_t *cr);
int fop_delmap(vnode_t *vp, offset_t off, struct as *as, caddr_t addr, size_t len, uint_t prot, uint_t maxprot,
               uint_t flags, cred_t *cr);
int fop_poll(vnode_t *vp, short events, int anyyet, short *reventsp, struct pollhead **phpp);
int fop_pathconf(vnode_t *vp, int cmd, ulong_t *valp, cred_t *cr);
int fop_pageio(vnode_t *vp, struct page *pp, u_offset_t io_off, size_t io_len, int flags, cred_t *cr);
int fop_vnevent(vnode_t *vp, vnevent_t vnevent);
}
#define VOP_OPEN(vpp, f, cr) fop_open(vpp, f, cr)
#define VOP_CLOSE(vp, f, c, o, cr) fop_close(vp, f, c, o, cr)
#define VOP_READ(vp, uiop, iof, cr, ct) fop_read(vp, uiop, iof, cr, ct)
#define VOP_WRITE(vp, uiop, iof, cr, ct) fop_write(vp, uiop, iof, cr, ct)
#define VOP_IOCTL(vp, cmd, a, f, cr, rvp) fop_ioctl(vp, cmd, a, f, cr, rvp)
#define VOP_SETFL(vp, of, nf, cr) fop_setfl(vp, of, nf, cr)
#define VOP_GETATTR(vp, vap, f, cr) fop_getattr(vp, vap, f, cr)
#define VOP_SETATTR(vp, vap, f, cr, ct) fop_setattr(vp, vap, f, cr, ct)
#define VOP_ACCESS(vp, mode, f, cr) fop_access(vp, mode, f, cr)
#define VOP_LOOKUP(vp, cp, vpp, pnp, f, rdir, cr) fop_lookup(vp, cp, vpp, pnp, f, rdir, cr)
#define VOP_CREATE(dvp, p, vap, ex, mode, vpp, cr, flag) fop_create(dvp, p, vap, ex, mode, vpp, cr, flag)
#define VOP_REMOVE(dvp, p, cr) fop_remove(dvp, p, cr)
#define VOP_LINK(tdvp, fvp, p, cr) fop_link(tdvp, fvp, p, cr)
#define VOP_RENAME(fvp, fnm, tdvp, tnm, cr) fop_rename(fvp, fnm, tdvp, tnm, cr)
#define VOP_MKDIR(dp, p, vap, vpp, cr) fop_mkdir(dp, p, vap, vpp, cr)
#define VOP_RMDIR(dp, p, cdir, cr) fop_rmdir(dp, p, cdir, cr)
#define VOP_READDIR(vp, uiop, cr, eofp) fop_readdir(vp, uiop, cr, eofp)
#define VOP_SYMLINK(dvp, lnm, vap, tnm, cr) fop_symlink(dvp, lnm, vap, tnm, cr)
#define VOP_READLINK(vp, uiop, cr) fop_readlink(vp, uiop, cr)
#define VOP_FSYNC(vp, syncflag, cr) fop_fsync(vp, syncflag, cr)
#define VOP_INACTIVE(vp, cr) fop_inactive(vp, cr)
#define VOP_FID(vp, fidp) fop_fid(vp, fidp)
#define VOP_RWLOCK(vp, w, ct) fop_rwlock(vp, w, ct)
#define VOP_RWUNLOCK(vp, w, ct) fop_rwunlock(vp, w, ct)
#define VOP_SEEK(vp, ooff, noffp) fop_seek(vp, ooff, noffp)
#define VOP_CMP(vp1, vp2) fop_cmp(vp1, vp2)
#define VOP_FRLOCK(vp, cmd, a, f, o, cb, cr) fop_frlock(vp, cmd, a, f, o, cb, cr)
#define VOP_SPACE(vp, cmd, a, f, o, cr, ct) fop_space(vp, cmd, a, f, o, cr, ct)
#define VOP_REALVP(vp1, vp2) fop_realvp(vp1, vp2)
#define VOP_GETPAGE(vp, of, sz, pr, pl, ps, sg, a, rw, cr) fop_getpage(vp, of, sz, pr, pl, ps, sg, a, rw, cr)
#define VOP_PUTPAGE(vp, of, sz, fl, cr) fop_putpage(vp, of, sz, fl, cr)
#define VOP_MAP(vp, of, as, a, sz, p, mp, fl, cr) fop_map(vp, of, as, a, sz, p, mp, fl, cr)
#define VOP_ADDMAP(vp, of, as, a, sz, p, mp, fl, cr) fop_addmap(vp, of, as, a, sz, p, mp, fl, cr)
#define VOP_DELMAP(vp, of, as, a, sz, p, mp, fl, cr) fop_delmap(vp, of, as, a, sz, p, mp, fl, cr)
#define VOP_POLL(vp, events, anyyet, reventsp, phpp) fop_poll(vp, events, anyyet, reventsp, phpp)
#define VOP_PATHCONF(vp, cmd, valp, cr) fop_pathconf(vp, cmd, valp, cr)
#define VOP_PAGEIO(vp, pp, io_off, io_len, flags, cr) fop_pageio(vp, pp, io_off, io_len, flags, cr)
#define VOP_VNEVENT(vp, ve) fop_vnevent(vp, ve)

extern "C" {
void vn_hold(vnode_t *vp);
void vn_rele(vnode_t *vp);
}
#define VN_HOLD(vp) vn_hold(vp)
#define VN_RELE(vp) vn_rele(vp)

// ----- path names and lookup --------------------------------------------------------------
typedef struct pathname {
  char *pn_buf;            // the whole path text as the caller gave it
  char *pn_path;           // what is left to walk (points into pn_buf)
  size_t pn_pathlen;       // length of pn_path
  size_t pn_bufsize;
} pathname_t;
#define MAXPATHLEN 1024
#define MAXNAMELEN 256
#define MAXSYMLINKS 20

enum symfollow { NO_FOLLOW = 0, FOLLOW = 1 };

extern "C" {
// pn_buf of pn_bufsize MAXPATHLEN, empty.
void pn_alloc(pathname_t *pnp);
// pn_buf = a copy of str (seg: UIO_SYSSPACE kernel text, UIO_USERSPACE the caller's memory);
// 0, ENAMETOOLONG, EFAULT.
int pn_get(const char *str, uio_seg_t seg, pathname_t *pnp);
void pn_free(pathname_t *pnp);

// Walks fnamep in the emulated namespace: from "/" (absolute) or from the calling process's
// current directory (relative; the host's own threads stand at "/"), crossing mounts and ".." out
// of them, following symbolic links in the middle of the path and, with FOLLOW, at its end. The
// text reaches each VOP_LOOKUP as pn_buf unchanged. 0 with *compvpp held (and *dirvpp, when
// asked for, the held directory of the last component), or ENOENT, ENOTDIR, ELOOP, ENAMETOOLONG,
// EACCES, EFAULT or the type's error.
int lookupname(const char *fnamep, uio_seg_t seg, enum symfollow followlink, vnode_t **dirvpp, vnode_t **compvpp);
// The same, relative paths starting at startvp (held by the caller) instead of the current
// directory.
int lookupnameat(const char *fnamep, uio_seg_t seg, enum symfollow followlink, vnode_t **dirvpp, vnode_t **compvpp,
                 vnode_t *startvp);
// The root of the emulated namespace, held.
vnode_t *solhost_rootvp(void);
}

// ----- files of the calling process's descriptors -----------------------------------------
extern "C" {
// The caller's descriptor fd as a file, or NULL when fd is not open in the calling process.
// Within one device call the same fd gives the same file_t. Its vnode: a loop or other block or
// character device becomes a VCHR vnode of "specfs"; a file on a FUSE mount of this kernel host
// the vnode the mount's front end resolves it to (getf never sends a request to itself); a file
// under an emulated mount's backing directory that mount's vnode; others a vnode of the type
// that claims them, else of "local".
file_t *getf(int fd);
// Drops getf's reference of the call; the file lives on while f_count stays above 0.
void releasef(int fd);
// Drops one reference taken by raising f_count; at 0 the file is closed.
void closef(file_t *fp);
// A held vnode of the cached host file (st_dev, st_ino), or NULL when it is not cached.
vnode_t *solhost_vn_find(dev_t dev, ino_t ino);
}

// ----- the file-system type switch --------------------------------------------------------
// 32 slots. Numbers 1 ("local"), 2 ("root"), 7 ("nfs") are kept for those names, 3 for
// "specfs"; other types get the lowest free number. Every registered type has its one table,
// which solhost_fstype_ops gives (stable for the life of the host).
//
// Two ways to register:
// - solhost_vfs_define: a type with its own vnodes (made with solhost_vn_enter) and mounts
//   (solhost_domount calls its vfs_mount). tmpl's non-NULL words are copied into the type's
//   table, NULL words become fs_nosys; the name of the table (word 0) is the type's name.
// - solhost_fstype_register: a type that claims host files reached through getf. For every
//   host file not in the cache, getf asks each such type's claim in registration order:
//   claim(fd, st, &vfsp, &data) answers 1 when the file lies on one of the type's mounts,
//   filling the mount's vfs_t (owned by the type; its vfs_fstype is the number registration
//   gave) and the vnode's v_data; 0 when it is not the type's; a negative errno value makes
//   getf fail. fd is the kernel host's descriptor of the file; it stays open until the claim
//   returns. inactive(vp), when not NULL, is called when the last hold of a vnode of the type
//   goes (release v_data there). Its table is all fs_nosys but for inactive.
struct solhost_fstype {
  const char *name;
  int (*claim)(int fd, const struct stat *st, vfs_t **vfsp, void **data);
  void (*inactive)(vnode_t *vp);
};

#define SOLHOST_MAX_FSTYPES 32
extern "C" {
// The type's number, or -1 when the name is taken or the switch is full. The records (name,
// tmpl, vfsops) must stay valid for the life of the host; tmpl is copied.
int solhost_vfs_define(const char *name, const vnodeops_t *tmpl, vfsops_t *vfsops);
int solhost_fstype_register(const struct solhost_fstype *type);
// The number of a registered type by name, or -1.
int solhost_fstype_number(const char *name);
// The live table of type number n (patched in place by hooks), or NULL.
vnodeops_t *solhost_fstype_ops(int n);
// The type's vfsops, or NULL.
vfsops_t *solhost_fstype_vfsops(int n);
}

// ----- making vnodes (for file-system types) ----------------------------------------------
extern "C" {
// The cached vnode of (vfsp, fileid), held, or NULL.
vnode_t *solhost_vn_lookup(vfs_t *vfsp, uint64_t fileid);
// Enters a new vnode for (vfsp, fileid) of vfsp's type (v_op its table) with v_type type, v_rdev
// rdev, v_data data and v_path a copy of path (NULL: none), held. When another caller entered
// the same file first, that vnode is given instead (held) and 0 is answered: the caller still
// owns data. 1 when the new vnode took data.
int solhost_vn_enter(vfs_t *vfsp, uint64_t fileid, vtype_t type, dev_t rdev, void *data, const char *path,
                     vnode_t **vpp);
// A held vnode by its v_id, or NULL (FUSE node ids).
vnode_t *solhost_vn_byid(uint64_t id);
// "dir" + "/" + name as an emulated path (dir "/" gives "/name"); for v_path of looked-up files.
char *solhost_path_join(const char *dir, const char *name);   // free with free()
}

// ----- mounts -----------------------------------------------------------------------------
extern "C" {
// Mounts a file system of type fstype at the emulated directory dir: makes the vfs_t (vfs_op,
// vfs_fstype, vfs_fsid.val[1], vfs_mntpt set; the type's vfs_mount fills the rest, vfs_data,
// vfs_dev and vfs_fsid.val[0] included), covers dir's vnode and enters the mount in the list.
// 0, or ENODEV (no such type), ENOENT/ENOTDIR (dir), EBUSY (dir already has a mount), or the
// type's vfs_mount error. *vfspp (when not NULL) receives the new mount.
int solhost_domount(const char *fstype, const char *special, const char *dir, int flags, const char *data,
                    vfs_t **vfspp);
// Unmounts the file system mounted at the emulated directory dir (vfs_unmount, then the cover
// is lifted). EBUSY while vnodes of it other than its root are held or it has mounts below it;
// EINVAL when dir is not a mount point.
int solhost_dounmount(const char *dir, int flag);
// The mount whose vfs_mntpt is dir, or NULL (not held: valid until it is unmounted).
vfs_t *solhost_vfs_at(const char *dir);
}

// ----- the local type ---------------------------------------------------------------------
// "local" over a backing directory: solhost_domount("local", "/backing/dir", "/mnt/x", ...).
// Its vnodes carry the backing file's (st_dev, st_ino) and an O_PATH descriptor (v_fd), so getf
// of a backing descriptor finds the same vnode as a lookup under /mnt/x.

// ----- specfs -----------------------------------------------------------------------------
extern "C" {
// The VCHR vnode of specfs for the host's block or character device hostdev (Linux st_rdev) at
// the host path path (opened to reach it; also its v_path), keyed by the kernel's form
// makedevice(major, minor) (v_rdev), held. Reads and writes go to the device with O_DIRECT
// pread/pwrite: offsets and lengths must be multiples of 512 (EINVAL otherwise); user-space and
// unaligned buffers go through an aligned bounce buffer. NULL with *err set when path is not
// that device or it cannot be opened.
vnode_t *solhost_specvp(dev_t hostdev, const char *path, int *err);
}
#define DEV_BSIZE 512

// ----- FUSE front end: getf of descriptors on its mounts ----------------------------------
extern "C" {
// While registered, getf of a file on the FUSE mount with st_dev dev (seen with
// statx(AT_STATX_DONT_SYNC), so no request reaches the mount) gives resolve(arg, st_ino), a held
// vnode or NULL (then getf fails). One entry per dev; resolve NULL removes it.
void solhost_getf_resolver(dev_t dev, vnode_t *(*resolve)(void *arg, uint64_t ino), void *arg);
}
