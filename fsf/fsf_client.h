// The client core's control path: the LAN and SP client, fused mounts, open-file records, the
// map cache and ghost files. Reached through fsf/fsf.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvane/fserrors.h"
#include "corvane/sp.h"
#include "corvane/volinfo.h"
#include "fsf/fsf_config.h"

struct sharedsem;

extern "C" {

// ---- Records --------------------------------------------------------------------------------

// One fused mount. The first three fields have the layout of a fuse request's, so a fuse
// request serves as the template of a new mount. In the table a mount lives in one block from
// fsf_volNew_cb: this record, then the VolInfo copy, then one handle word per disk.
#define FSF_MOUNTPATH_BYTES 128
#define FSF_HOST_BYTES      64
#define FSF_SHARE_BYTES     64

typedef struct FusedMount {
    char       mountPath[FSF_MOUNTPATH_BYTES];
    char       host[FSF_HOST_BYTES];
    char       share[FSF_SHARE_BYTES];
    VolInfo   *volume;
    uintptr_t *handles;
    int32_t    refCount;     // opens of the mount plus lookups that took a reference
    int32_t    reserved;
} FusedMount;

static_assert(offsetof(FusedMount, mountPath) == 0);
static_assert(offsetof(FusedMount, host) == 128);
static_assert(offsetof(FusedMount, share) == 192);
static_assert(offsetof(FusedMount, volume) == 256);
static_assert(offsetof(FusedMount, handles) == 256 + sizeof(void *));
static_assert(offsetof(FusedMount, refCount) == 256 + 2 * sizeof(void *));
static_assert(sizeof(FusedMount) == 264 + 2 * sizeof(void *));

#define FSF_MOUNT_SLOTS   4096
#define FSF_IR_SLOTS      500

// Open modes of fsf_open.
#define FSF_MODE_READ     1
#define FSF_MODE_WRITE    2    // the bit tested for a writable open

// The caller of an open, as the platform found it.
typedef struct FsfCred {
    int32_t uid;
    int32_t gid;
} FsfCred;

// Open-file record: one per open fused file, shared by every open of the file.
typedef struct IR {
    struct sharedsem *mapLock;      // guards map: shared around engine calls, exclusive to merge
    int32_t   fakeMap;              // 1 while the MDC has not been asked for a map yet
    FSMapInfo *map;
    int32_t   forceLAN;             // fused I/O given up: the platform goes over NFS
    int32_t   lanError;
    int32_t   lanOrigin;            // 1 read, 2 write, 3 zero fill
    void     *uc;                   // the platform's per-open cache record
    int32_t   minBytes;
    unsigned char fileCookie[FS_COOKIE_BYTES];
    uint32_t  key;                  // MDC lease key
    uint32_t  leaseStart;           // clock when the granting request was first sent
    uint32_t  leaseLength;          // granted ms
    int32_t   infiniteLease;
    uint32_t  lastSizeUpdate;       // clock of the last map request or SetSize
    int32_t   nodeId;
    int32_t   mode;                 // FSF_MODE_READ or FSF_MODE_WRITE
    int32_t   ghost;
    int32_t   zeroReads;
    char     *ghostReply;           // pending reply text of a ghost-file command
    int64_t   sizeSent;             // the size the MDC was last told, or told us
    int32_t   openCount;
    FusedMount *mount;
    int32_t   staleMap;
    char     *path;
    int32_t   mapRequests;
    void     *inode;                // first key
    void     *inode2;               // second key
    int32_t   didIO;
    int32_t   hyperExcluded;
    struct sharedsem *zlock;
    struct sharedsem *fsflock;
    void     *cacheSem;
    int64_t   highWater;
    void     *filp;
    int32_t   inCallback;
    int64_t   localSize;            // the size the platform keeps
    int64_t   directIOAdvice;
    // Guards ghostReply of a ghost record: every open of one ghost path shares the record, and
    // ghost records have no other lock around their transfers.
    void     *ghostSem;
    FsfCred   cred;                 // the caller of the first open
    // 1 once bytes of the file went to the server over NFS: the server's file holds them, so
    // its size may rightly pass the map's allocation.
    int32_t   nfsWritten;
} IR;

// ---- Platform callbacks (the driver supplies them; the tests a fake) -------------------------

void       *fsf_volNew_cb(int32_t blockBytes);   // zero-filled block in the first free slot, or NULL
int         fsf_volFree_cb(void *block);         // frees it and packs the later slots down
FusedMount *fsf_volGet_cb(int slot);             // NULL past the last mount
int         fsf_getFDs_cb(FusedMount *m, VolInfo *v, uintptr_t *handles);
int         fsf_releaseRaw_cb(FusedMount *m);
// Puts the handles of fresh in place of the mount's, and the mount's old ones in fresh, which
// the callback then lets go: a transfer under way on an old handle finishes on it.
int         fsf_replaceRaw_cb(FusedMount *m, uintptr_t *fresh);
int64_t     fsf_getFileSize_cb(IR *ir);
void        fsf_setFileSize_cb(IR *ir, int64_t size);

// A memory descriptor of the caller's data: the platform's vmem_memcpy_cb copies between them.
typedef struct VmemAddr {
    void    *addr;
    size_t   count;
    int32_t  space;                 // VMEM_ADDR_USER or VMEM_ADDR_KERNEL
    int32_t  reserved;
} VmemAddr;
#define VMEM_ADDR_USER    0
#define VMEM_ADDR_KERNEL  1
int         vmem_memcpy_cb(VmemAddr *dst, VmemAddr *src, size_t n);   // 0 or 14

// The datagram exchange of the platform (in the driver a request item to the client daemon).
// replyLen: in, the reply buffer's size; out, the bytes received.
int DGRAM_Init(void);
int DGRAM_SendAndReceive(const char *host, uint16_t port, const void *dgram, int len,
                         void *reply, int *replyLen, int timeoutSec);

// ---- LAN client -----------------------------------------------------------------------------

// A reply shorter than the fixed part of its function's reply: it answers nothing.
#define FSF_E_SHORTREPLY  (-603)


void fsfsp_InitMsgHeader(lanheader *hdr, int length, int functionCode, int flags);
void fsf_idLock(void);
void fsf_idUnlock(void);
int  fsf_idDestroy(void);        // fsf_shutdown: 0 when it never existed
FSUNI *OSL_MultiByte2Uni(FSUNI *dst, const char *src, int capUnits);
int  LAN_SendAndReceiveWithTimeout(const char *host, int port, const void *request, void *reply,
                                   int *replyLen, int timeoutSec, int attempts, uint32_t *sendTime);
int  LAN_SendAndReceive(const char *host, int port, const void *request, void *reply, int *replyLen);
void LAN_SetupCounters(int32_t *misMatch, int32_t *commErrs);
int  LAN_InitClient(void);
// replyLen: in, the buffer's size; out, the bytes received (cut to the buffer). The reply's
// header is in this host's byte order afterwards.
int  fsfLAN_SendAndReceiveWithTimeout(const char *host, void *request, void *reply, int *replyLen,
                                      uint32_t *sendTime);

// ---- SP client ------------------------------------------------------------------------------

int  fsfsp_GetVol(const FusedMount *tmpl, VolInfo **volCopy, const unsigned char *cookie);
int  fsfsp_GetInitialMap(IR *ir, int quiet, int64_t wantedAlloc);
int  fsfsp_GetExtendedMap(IR *ir, int64_t wantedAlloc, int64_t start, int flags);
int  fsfsp_setSize(IR *ir, int64_t size);
int  fsfsp_renewLease(IR *ir);
int  fsfsp_Close(IR *ir);
int  fsfsp_CloseKey(uint32_t key, int64_t size, const char *host);
int  handleNewMap(IR *ir, FSMapInfo *map, int64_t wantedAlloc, int flags);
int  adjust_map(const VolInfo *vol, int availBytes, FSMapInfo *map);
int  adjustVol(IR *ir, const unsigned char *cookie, int byCookie);

// ---- Fused mounts, core start and stop ------------------------------------------------------

void        fsf_lock(void);
void        fsf_unlock(void);
uint32_t    timeLeftMS(const IR *ir);
int         fsf_ruThere(const char *host);
int         fsf_initialize(CorvaneConfig *cfg, CorvaneStats *stats);
int         fsf_shutdown(void);
int         fsf_GetAndAddMount(const FusedMount *tmpl, const unsigned char *cookie, FusedMount **out);
int         fsf_AddMount(const FusedMount *tmpl, FusedMount **out);
// The disks of a mount in use found and opened again (by whatever path the client daemon finds
// them now), in place: the record, its volume and its references stay. 0, or the failing step's
// code; -1 when the controller now describes another volume.
int         fsf_RefuseMount(FusedMount *m);
int         fsf_RemoveMount(const char *path, const unsigned char *cookie);
int         fsf_RemoveAllMounts(void);
// With takeRef the lookup begins an open: the platform follows it with fsf_open, or with
// fsf_UnrefMount when it does not open after all or the open fails.
FusedMount *fsf_FindMountByPath(const char *path, int takeRef);
FusedMount *fsf_FindMountByCookie(const unsigned char *cookie);
void        fsf_UnrefMount(FusedMount *m);
int         fsf_unrefAllMounts(void);
void        fsf_dumpMounts(void);
int         fsf_clearAll(void);
int         findAnyIR(void);
int         unknownName(const char *path);
void        fsf_openDone(void);       // the open begun by a reference-taking lookup has its record

// ---- Open-file records ----------------------------------------------------------------------

// cred: the caller of the open (NULL: unknown, treated as not root).
int  fsf_open(FusedMount *mount, const char *path, void *inode, void *inode2, int mode, int64_t size,
              int nodeId, int hyperExcluded, const FsfCred *cred);
int  fsf_close(IR *ir);
// Waits while the last close of the file with these keys is still telling the controller (its
// server-side size is not the file's until then); 0, or -1 when the close outlasted every attempt
// it may make.
int  fsf_waitForClose(void *inode, void *inode2);
// How many last closes of any file have begun: an open that saw no record of its file and no
// close under way can tell from it whether a close began meanwhile.
uint32_t fsf_closeCount(void);
IR  *fsf_findIR(void *inode, void *inode2);
IR  *fsf_findIR_(void *inode, void *inode2, int count);
IR  *addOrIncrement(IR *ir);
int  decrementOrRemove(IR *ir);
void disposeIR(IR *ir);
int  getFakeMap(IR *ir);
int  fsf_lockIR(IR *ir);
int  fsf_unlockIR(IR *ir);
void fsf_setFileSize(IR *ir, int64_t size);
void fsf_disposeAllIRs(void);
void fsf_renewMapLocks(void);

// ---- Map cache of closed files --------------------------------------------------------------

int  AddToMapCache(IR *ir);
void GetMapFromCache(IR *ir);
void PurgeMapList(void);
int  fsf_GetMap(IR *ir, int quiet, int64_t wantedAlloc);
int  NameCompare(const char *a, const char *b);
void fsf_mapCacheInit(void);
void fsf_dropCachedMaps(FusedMount *m);

// ---- Ghost files ----------------------------------------------------------------------------

int  ghost_write(IR *ir, VmemAddr *data, size_t *written);
int  ghost_read(IR *ir, VmemAddr *data, size_t *got);
void fsf_ghostInit(void);
void fsf_ghostRelease(void);
void fsf_ghostClear(void);

}
