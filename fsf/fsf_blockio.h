// The client's fused-I/O engine below the direct-I/O driver: the request that travels down it,
// the alignment layer, the block I/O dispatch with its canonical maps, the map converters of the
// six volume layouts and the parallel per-disk layer. Reached through fsf/fsf.h.
//
// The driver fills one BlockIORequest per transfer and calls directIO (or directIO_eofWrite for
// a write that ends at or past the end of file); every layer below works on a copy of it and
// never changes its caller's record. The caller holds the open file's map lock shared for the
// whole call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvane/fserrors.h"
#include "corvane/volinfo.h"
#include "fsf/fsf_client.h"

extern "C" {

// ---- The request ----------------------------------------------------------------------------

// Trace function of a request: when set, every trace line of the engine goes through it.
typedef int (*BlockIOLogFn)(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define BLOCKIO_READ   0
#define BLOCKIO_WRITE  1

typedef struct BlockIORequest {
    BlockIOLogFn log;          // or NULL: no trace lines
    int32_t    op;             // BLOCKIO_READ or BLOCKIO_WRITE
    int32_t    align;          // the volume's BlockSize
    VolInfo   *vol;            // the mount's copy (the VELT converter caches its stripe width in it)
    FSMapInfo *map;            // the open file's map, read only
    int64_t    offset;         // file byte offset of the first byte
    VmemAddr   addr;           // the buffer and its byte count
    int32_t    MaxUnaligned;   // largest piece moved through a bounce buffer; <= 0: no limit
    // Process whose user memory addr describes (0 for kernel memory): the key of the parallel
    // layer's worker pools. Bounce buffers of the alignment layer keep the caller's value.
    int32_t    pid;
    IR        *ptr;            // the open-file record, passed on to the platform
    int32_t    error;          // first error of a parallel worker
    void      *sem;            // completion semaphore of a parallel transfer
} BlockIORequest;

// ---- Results of the engine ------------------------------------------------------------------
// Besides these: 0, FS_E_PARTIAL (the canonical map is full), FS_E_NOMEM (no bounce buffer),
// FS_E_UNKNOWN_OFFSET and FS_E_INVALID_MAP from the converters, and the platform copy's 14.
#define BLOCKIO_E_IO          (-1)    // alignment precondition broken, or the physical transfer failed
#define BLOCKIO_E_VALIDITY    (-2)    // a piece of unusable validity
#define BLOCKIO_E_WRITEHOLE   (-3)    // write into a hole
#define BLOCKIO_E_NOTWRITABLE (-4)    // write into a readable-only piece
#define BLOCKIO_E_OFFLINE     (-5)    // data offline
#define BLOCKIO_E_CMAPFULL    (-7)    // the canonical map of a UFS stripe is full
#define BLOCKIO_E_READHOLE    (-9)    // read of a hole
#define BLOCKIO_E_NOTCOVERED  (-54)   // VELT: the runs do not cover the range
#define BLOCKIO_E_OUTSIDEMAP  (-61)   // the range lies outside the file map
#define BLOCKIO_E_CMAPNOMEM   (-62)   // no memory for the canonical map
#define BLOCKIO_E_LAYOUT      (-63)   // the volume's GlomType is none of the six

// ---- Canonical maps and converters ----------------------------------------------------------

// The canonical map: an FSMapInfo of FS_EXT_CANONICAL pieces in one buffer of this size.
#define BLOCKIO_CMAP_BYTES    32768
#define BLOCKIO_CMAP_PIECES   ((BLOCKIO_CMAP_BYTES - FSMAPINFO_HEADSIZE) / (int)sizeof(VerboseExtent))

// Builds the canonical map of [offset, offset + nBytes) into a new buffer that *out receives
// (the caller frees it with cormem_free), whatever the converter answered. -61, -62 and -63
// leave *out NULL.
int32_t GetCanonicalRegion(VolInfo *vol, const FSMapInfo *map, int64_t offset, int64_t nBytes,
                           FSMapInfo **out);

// The converters: fill the whole head of cmap and append pieces while they fit *capacity bytes.
// The SAM and VELT converters set *capacity to the bytes used, or needed when they answer
// FS_E_PARTIAL. Layout parameters that no sound placement exists for (a stripe unit of 0, a
// concatenation shorter than the run, an extent kind no controller sends) give
// FS_E_INVALID_MAP (-54 from the VELT converter), never a piece at a wrong place.
int32_t ufs_ntfs_FSConvertMap(VolInfo *vol, const FSMapInfo *map, FSMapInfo *cmap, int32_t *capacity,
                              int64_t offset, int64_t nBytes);
int32_t FS_SamConvertMap(VolInfo *vol, const FSMapInfo *map, FSMapInfo *cmap, int32_t *capacity,
                         int64_t offset, int64_t nBytes);
int32_t FS_VELTLVMConvertMap(VolInfo *vol, const FSMapInfo *map, FSMapInfo *cmap, int32_t *capacity,
                             int64_t offset, int64_t nBytes);

// ---- Block I/O dispatch ---------------------------------------------------------------------

// One block-aligned transfer: canonical map, state checks, physIO counts, trim, then the
// parallel layer (pio on, more than one disk; a failure there is redone serially) or the
// platform's serial transfer.
int32_t blockio_parallelBlockIO(const BlockIORequest *req);

// The platform's raw-disk transfer of a canonical map: piece by piece in order, the buffer
// position of a piece being the sum of the earlier pieces' bytes, the disk byte offset
// BlockSize x the member's BlockOffset + PhysicalByteAddr. Reads of hole pieces give zeros.
// 0, or -1 on any failure (a short transfer included).
int32_t blockio_doIO_cb(BlockIORequest *req, FSMapInfo *cmap);

// ---- Alignment layer ------------------------------------------------------------------------

// Any offset, any positive count, any memory: head and tail blocks through one-block bounce
// buffers (read-modify-write on writes), an aligned body from unaligned memory through a bounce
// buffer of at most MaxUnaligned (rounded up to a block) per piece.
int32_t directIO(const BlockIORequest *req);
int32_t directIO_diskHeadNotAligned(const BlockIORequest *req);
int32_t directIO_diskHeadAligned(const BlockIORequest *req);
int32_t directIO_diskAligned(const BlockIORequest *req);

// A write that reaches the end of file, padded on disk to engineBytes (>= the request's count,
// the driver's round-up to its alignment): the caller's addr.count bytes are written and the
// rest up to offset + engineBytes is written as zeros from a bounce buffer, so nothing past the
// caller's buffer is read. engineBytes below the count, or a read, is the plain directIO.
int32_t directIO_eofWrite(const BlockIORequest *req, int64_t engineBytes);

// ---- Parallel per-disk I/O ------------------------------------------------------------------

int32_t stripeio_Initialize(void);
// Stops every worker of every pool and waits until each has left the core's memory; for core
// stop and unload. Transfers must have ended. Afterwards stripeio_Initialize may run again.
void    stripeio_Shutdown(void);
void    stripeio_open(int32_t pid);      // a fused open: a reference on the process's pool (pio on)
void    stripeio_close(int32_t pid);     // a close: drops one reference; at 0 the pool dissolves
// Runs the pieces of each member disk in a worker of the buffer owner's pool. 0 when every
// worker succeeded; non-zero (the caller then redoes the transfer serially) otherwise.
int32_t stripeio_doIO(BlockIORequest *req, FSMapInfo *cmap);

// For tests and reports: pools in the list and workers alive, all pools together.
int32_t stripeio_poolCount(void);
int32_t stripeio_workerCount(void);

}
