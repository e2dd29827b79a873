// The kernel's UFS layer of the kernel host: the in-core inode and mount records and the UFS
// routines a driver may be handed by address (ufs_iget, bmap_read, bmap_write, ufs_vfsops,
// ufs_itimes_nolock). The file system underneath is ext4 on a slice device, mounted with the
// platform's `mount -F ufs`; a file on such a mount gets a vnode of type "ufs" whose v_data is
// its inode.
//
// Disk addresses are in 512-byte sectors from the start of the file system's own device (the
// slice), -1 for a hole. They are 64-bit here: Linux's daddr_t is a 32-bit int.
#pragma once

#include <cstdint>

#include "solhost/kernel/ddi.h"
#include "solhost/kernel/vnode.h"

#define UFS_DEV_BSIZE 512          // the unit of disk addresses
#define UFS_HOLE ((int64_t)-1)     // bmap_read's disk address of a hole
#define UFS_ALLOC_ONLY 1           // bmap_write's alloc_only: backing store only, no data

// One mounted UFS file system (vfs_t.vfs_data).
struct ufsvfs {
    vfs_t *vfs_vfs;                // its vfs record
    dev_t vfs_dev;                 // Linux st_dev of the mount
    uint32_t vfs_bsize;            // file-system block size in bytes
    char vfs_special[256];         // the device it was mounted from, as mnttab names it
    char vfs_mountp[256];          // the mount point
};

// The in-core inode of one file (vnode_t.v_data of a "ufs" vnode).
struct inode {
    vnode_t *i_vnode;              // its vnode
    struct ufsvfs *i_ufsvfs;       // the file system it lives on
    ino_t i_number;                // inode number
    dev_t i_dev;                   // Linux st_dev
    // platform
    int i_fd;                      // the kernel host's read descriptor of the file
    int i_wfd;                     // a read-write descriptor, opened on the first allocation; -1
};

#define ITOV(ip) ((ip)->i_vnode)
#define VTOI(vp) ((struct inode *)(vp)->v_data)

extern "C" {
// The in-core inode of inode number ino on the file system vfsp, held (release it with
// VN_RELE(ITOV(ip))). The file must be in the kernel's vnode cache (some process has it open
// through getf): Linux opens no file by its number. 0, or ENOENT when no such inode is in core,
// EINVAL when vfsp is not a UFS mount.
int ufs_iget(struct vfs *vfsp, ino_t ino, struct inode **ipp, cred_t *cr);

// Maps byte off of the file: *bnp = the sector holding that byte, or UFS_HOLE; *lenp = bytes from
// off to the end of the run (mapped or hole), never past the block that holds end of file. Data
// the file system has not placed yet is written out first; unwritten (preallocated) extents are
// holes. 0, or an errno value with *lenp 0 (the file's layout cannot be described in sectors).
int bmap_read(struct inode *ip, u_offset_t off, int64_t *bnp, int *lenp);

// Gives every hole of the blocks holding bytes off to off + size - 1 backing store (never past
// end of file; the file's size does not change) by writing zeros into it, with one write-out for
// them all. Mapped runs are left alone. 0, or an errno value (ENOSPC).
int bmap_write(struct inode *ip, u_offset_t off, int size, int alloc_only, cred_t *cr);

// Inode time bookkeeping; the file system underneath keeps its own times, so this does nothing.
void ufs_itimes_nolock(struct inode *ip);

// The operations table of UFS mounts (vfs_t.vfs_op of every UFS mount).
extern struct vfsops *ufs_vfsops;
}

// Function types of the routines, for callers that are handed their addresses.
typedef int (*ufs_iget_fn)(struct vfs *, ino_t, struct inode **, cred_t *);
typedef int (*bmap_read_fn)(struct inode *, u_offset_t, int64_t *, int *);
typedef int (*bmap_write_fn)(struct inode *, u_offset_t, int, int, cred_t *);
typedef void (*ufs_itimes_nolock_fn)(struct inode *);
