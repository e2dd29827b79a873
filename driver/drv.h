// Inside corvanefsmod: what its kernel-side parts share. The core of fsf/ and the runtime are
// reached through their own headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "diskutils/diskutils.h"
#include "driver/drv_records.h"
#include "fsf/fsf.h"
#include "solhost/kernel/ddi.h"

extern "C" {

// ---- Request queue -----------------------------------------------------------------------
#define CORQ_NAME_BYTES 16

typedef struct corq {
    int32_t dying;                       // 1 once killed; never back to 0
    char name[CORQ_NAME_BYTES];
    void *mutex;                         // guards both lists, item states, dying, readers
    void *count;                         // one unit per queued item (and per reader at a kill)
    FsfItemHeader *pending;              // queued, oldest first, through next
    FsfItemHeader *processing;           // lent to the daemon, oldest first, through nextProcessing
    int32_t readers;                     // daemon readers waiting on count
} corq;

corq *corq_newQueue(const char *name);
FsfItemHeader *corq_alloc(int n);
void corq_free(FsfItemHeader *item);
int corq_addAndWait(corq *q, FsfItemHeader *item);
int corq_getNext(corq *q, FsfItemHeader **out);
int corq_complete(corq *q, FsfItemHeader *item);
void corq_kill(corq *q);

// The device's side of the queue. Both work on the item only under the queue's mutex, so that
// a kill, after which the senders free their items, never races a transfer into or out of one.
// Takes the next item and copies at most cap of its nvalid + overhead bytes into a new kernel
// buffer (*copy, kmem_free with *copyLen); *size is the item's full transfer size. An item that
// does not fit is answered at once with error FSF_E_READSHORT. 0, or the queue's error. The item
// is lent to opener (the device open that read it) until its answer.
int corq_takeCopy(corq *q, int cap, unsigned char **copy, int *copyLen, int *size, uint32_t opener);
// An item handed out whose copy could not reach the daemon: answered with that error.
void corq_failLent(corq *q, void *self, int error);
// The items lent to opener go back to the tail of the pending list, for the next reader: called
// when that open of the device closes (its daemon process ended), so none can answer them any
// more. How many went back.
int corq_requeueLent(corq *q, uint32_t opener);
// The answer of the item named by self: its own nalloc, or FSF_E_NOITEM when no item in
// processing has that address (or the queue is dying).
int corq_lentNalloc(corq *q, void *self);
// Takes an answer over the item named by self and completes it: nvalid out of 0..nalloc
// completes it with result FSF_E_NVALIDTOOBIG and nothing copied; else the bytes from nvalid to
// nvalid + overhead of ans. 0, or FSF_E_NOITEM.
int corq_answer(corq *q, void *self, const unsigned char *ans, int nvalid);

// ---- Daemon bridge -----------------------------------------------------------------------
#define DRV_MODE_UNDECIDED 0
#define DRV_MODE_CONFIG    1
#define DRV_MODE_DAEMON    2
#define DRV_GHOST_BYTES    4096
#define DRV_CMDLINE_BYTES  128

extern corq *helperQ;
extern int32_t g_dataPtr;
extern CorvaneConfig g_drvConfig;
extern CorvaneStats g_drvStats;

// opener: the device open that reads (its minor); items it takes are lent to it.
int unix_driver_read(int32_t *mode, void *proc, void *ubuf, ssize_t count, uint32_t opener);
int unix_driver_write(int32_t *mode, void *proc, const void *ubuf, ssize_t count);
void unix_init(void);
int unix_unload(void);
// 0 or EFAULT.
int unix_copy_from_user(void *proc, void *kdst, const void *usrc, size_t n);
int unix_copy_to_user(void *proc, void *udst, const void *ksrc, size_t n);
// Whether unload may free the module's memory: false while threads it started still run.
int unix_threadsEnded(void);

// ---- Driver control requests -------------------------------------------------------------
int unix_driver_ioctl(void *proc, int cmd, intptr_t arg);
int setupFDs(DiskHandleBlock *block);

// ---- Core callbacks ----------------------------------------------------------------------
#define DRV_MMAPLIST_BYTES 1024
#define DRV_FAILMMAP_DEFAULT "cp,cc,ld,cat"
extern char g_mmapFailList[DRV_MMAPLIST_BYTES];
extern char g_mmapBailList[DRV_MMAPLIST_BYTES];

// ---- Reports and daemon-bound commands of the command language ---------------------------
#define DRV_BLOCKLUN_BYTES 73728
extern char g_BlockLunList[DRV_BLOCKLUN_BYTES];

// ---- Open-file bookkeeping for NFS replays -----------------------------------------------
struct vnode;
typedef struct filp {
    struct vnode *vnode;
    int32_t flags;                // of the file's first fused open
    cred_t *cred;                 // a private copy of that opener's credentials
} filp;

filp *makeFilp(struct vnode *vp, int flags, cred_t *cr);
void filp_setFilp(IR *ir, struct vnode *vp, int flags, cred_t *cr);
filp *filp_getFilp(IR *ir);
void filp_freeFilp(filp *f);

// ---- Hooks of the file-system operation tables -------------------------------------------
#define DRV_FSTYPE_NFS  7
#define DRV_FSTYPE_ROOT 2
#define DRV_HOOK_FULL   0
#define DRV_HOOK_LOOKUP 1
#define DRV_HOOK_SLOTS  20
struct vnode;
void fstypeIdx_init(void);
int fstypeIdx(struct vnode *vp);
// 0 (lookup-only, or already hooked), the type index (full), -1.
int hook(struct vnode *vp, int how);
void unhookFS(int idx);
void unhook(void);
int hookIsLive(int idx);
void unhookByName(const char *path);
void hookall(void);

// ---- Kernel OS layer (beyond runtime/core/osl.h) -----------------------------------------
int OSL_CheckSignal(void);
int OSL_hookDevFS(void);
void OSL_unhookDevFS(void);
// Threads started with OSL_CreateThread that have not returned yet.
int OSL_threadsRunning(void);
// Waits up to ms for them to end; 1 when none runs.
int OSL_waitThreads(int ms);

// ---- Inode-id list -----------------------------------------------------------------------
#define INH_NAME_BYTES 256
typedef struct InhEntry {
    struct InhEntry *next;
    struct InhEntry *prev;
    int64_t nodeId;
    int64_t parentId;
    int32_t type;                 // 1 and 2 never age out
    uint32_t created;             // OSL_MSeconds
    char mount[INH_NAME_BYTES];
    char name[INH_NAME_BYTES];
} InhEntry;

void inh_init(void);
void inh_destroy(void);
void inh_dump(void);
void inh_cleanup(int forced);
// Negative values report instead of set; the values in force come back through the pointers.
void inh_setup(int *count, int *seconds);
void inh_sem(int op);
// Enters an entry (nothing in the module adds any: tests).
int inh_add(int64_t nodeId, int64_t parentId, int type, const char *mount, const char *name);
int inh_count(void);

}
