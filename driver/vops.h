// Inside corvanefsmod: the hooked vnode operations, the platform file operations they route
// through, and the raw-disk transfer below the core.
#pragma once

#include "driver/drv.h"
#include "solhost/kernel/vnode.h"

#define DRV_E_FORCELAN  (-359)   // the file runs over NFS: the call goes to the saved operation
#define DRV_E_EXCLUDED  (-370)   // the path is excluded from fusing

// Open modes of unix_open.
#define DRV_OPEN_READ   1
#define DRV_OPEN_WRITE  2

// Flush modes of unix_flush.
#define DRV_FLUSH_SYNC  1        // a synchronous write
#define DRV_FLUSH_SPACE 2        // a size change: cached lines of the range are dropped

extern "C" {

// The file system's own operations for vp (the copy saved at its type's hook), or NULL.
const vnodeops_t *savedOps(vnode_t *vp);

int hook_lookup(vnode_t *dvp, char *nm, vnode_t **vpp, struct pathname *pnp, int flags, vnode_t *rdir, cred_t *cr);
int hook_open(vnode_t **vpp, int flag, cred_t *cr);
int hook_create(vnode_t *dvp, char *name, vattr_t *vap, vcexcl_t excl, int mode, vnode_t **vpp, cred_t *cr,
                int flag);
int hook_close(vnode_t *vp, int flag, int count, offset_t offset, cred_t *cr);
int hook_read(vnode_t *vp, uio_t *uiop, int ioflag, cred_t *cr, caller_context_t *ct);
int hook_write(vnode_t *vp, uio_t *uiop, int ioflag, cred_t *cr, caller_context_t *ct);
int hook_getattr(vnode_t *vp, vattr_t *vap, int flags, cred_t *cr);
int hook_fsync(vnode_t *vp, int syncflag, cred_t *cr);
int hook_map(vnode_t *vp, offset_t off, struct as *as, caddr_t *addrp, size_t len, uchar_t prot, uchar_t maxprot,
             uint_t flags, cred_t *cr);
int hook_addmap(vnode_t *vp, offset_t off, struct as *as, caddr_t addr, size_t len, uchar_t prot, uchar_t maxprot,
                uint_t flags, cred_t *cr);
int hook_delmap(vnode_t *vp, offset_t off, struct as *as, caddr_t addr, size_t len, uint_t prot, uint_t maxprot,
                uint_t flags, cred_t *cr);
int hook_remove(vnode_t *dvp, char *nm, cred_t *cr);
int hook_rename(vnode_t *sdvp, char *snm, vnode_t *tdvp, char *tnm, cred_t *cr);
int hook_rmdir(vnode_t *dvp, char *nm, vnode_t *cdir, cred_t *cr);
int hook_access(vnode_t *vp, int mode, int flags, cred_t *cr);
int hook_seek(vnode_t *vp, offset_t ooff, offset_t *noffp);
int hook_ioctl(vnode_t *vp, int cmd, intptr_t arg, int flag, cred_t *cr, int *rvalp);
int hook_setattr(vnode_t *vp, vattr_t *vap, int flags, cred_t *cr, caller_context_t *ct);
int hook_space(vnode_t *vp, int cmd, flock64_t *bfp, int flag, offset_t offset, cred_t *cr, caller_context_t *ct);
int hook_setfl(vnode_t *vp, int oflags, int nflags, cred_t *cr);
int hook_pageio(vnode_t *vp, struct page *pp, u_offset_t io_off, size_t io_len, int flags, cred_t *cr);

int xlateError(int r);

// ---- Platform file operations ----------------------------------------------------------------
// The per-open-file record of a file that uses the data cache.
typedef struct UnixOpen {
    IR *ir;
    void *fh;                 // the file handle of the open that made it; NULL once that open closed
    CacheHandle *cache;
} UnixOpen;

int unix_open(const char *path, void *inode, void *inode2, void *fh, int64_t size, int mode, int nodeId,
              int noCache, const FsfCred *cred);
int unix_read(IR *ir, VmemAddr *addr, int64_t *offset, int direct, int64_t *moved);
int unix_write(IR *ir, VmemAddr *addr, int64_t *offset, int direct, int64_t *moved);
int unix_flush(IR *ir, int64_t start, int64_t length, int mode);
int unix_close(IR *ir, void *fh);
int unix_match(const char *name, const char *list);
// One transfer of the cache replayed through NFS: 0, or -1 when it failed or moved too little.
int unix_cache_cb(IR *ir, void *unused, int op, VmemAddr *addr, int64_t offset, int32_t *count);
int unix_flush_cb(IR *ir);

// The error of the last raw-disk transfer that failed for good.
extern int32_t g_cor_errno;

}
