// The fused data path above the engine: fused read and write with their before-transfer checks,
// the zero fill and the size bookkeeping; the direct-I/O driver that runs one transfer against the
// file's size and map; and the per-file data cache. Reached through fsf/fsf.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fsf/fsf_blockio.h"
#include "fsf/fsf_client.h"

extern "C" {

// ---- Results ----------------------------------------------------------------------------------
#define FSF_E_FORCED       (-1)    // the record runs over NFS, or a transfer failed
#define FSF_E_TERM         (-8)    // the calling process is being ended
#define FSF_E_NOEXTEND     (-358)  // the controller did not extend the map or the allocation
#define FSF_E_READHOLES    (-393)  // holes kept being found while reading

// ---- Fused read and write, zero fill, sizes -----------------------------------------------------

// *offset advances by the bytes moved; *moved is -1 when the fused transfer failed (the caller
// then follows the record's forceLAN). Reading at or past the end of file moves 0 bytes.
int fsf_read(IR *ir, int64_t *offset, VmemAddr *addr, int64_t *moved);
// A write that ends inside the file shares the record's zlock with reads and aligned writes; one
// with a partial first or last block takes it alone, because the engine reads, merges and
// writes that block back, and a second writer of the same block would undo its bytes.
int fsf_write(IR *ir, int64_t *offset, VmemAddr *addr, int64_t *moved);
// Zero-fills from the highest written byte up to offset when zfill is on.
int fsf_appriseZ(IR *ir, int64_t offset);
int fsf_setSize(IR *ir, int64_t size, const char *why);   // sends the platform's current size
int fsf_flush(IR *ir);                                     // the next transfer sends a changed size
int fsf_flushFileSize(IR *ir);
// The engine's trace function: formats into one module-wide buffer and logs at the current level.
int coros_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Direct-I/O driver ------------------------------------------------------------------------

// One fused transfer with its retries. The caller holds zlock and not mapLock. 0, or an error
// with *moved = -1.
int fsf_directIO(int op, IR *ir, int64_t *offset, VmemAddr *addr, int64_t *moved);
// One try: on success *offset advances and *moved holds the bytes; on error *moved holds the
// wanted count.
int fsf_directIO_Prim(int op, IR *ir, int64_t *offset, VmemAddr *addr, int64_t *moved);

// ---- Platform callbacks of the data path --------------------------------------------------------

void directIO_getDMAsizes_cb(int32_t *align, int32_t *granularity);
// 1 when the calling process has a signal pending or is exiting: an offline-file wait ends.
int  fsf_signalPending_cb(void);

// ---- Per-file data cache ----------------------------------------------------------------------

typedef struct CacheLine {
    struct CacheLine  *next;       // next older line
    struct CacheHandle *owner;
    void    *data;                 // lineSize bytes, aligned to 8192
    int32_t  nbytes;               // valid bytes at the start of data
    int32_t  dirty;
    int64_t  offset;               // file offset of data[0]; a multiple of lineSize
    int32_t  unprimed;             // made by a write at its start, not yet filled from the file
    int32_t  hits;
} CacheLine;

typedef struct CacheHandle {
    CacheLine *lines;              // newest first
    int32_t    count;
    int32_t    linesPer;
    int32_t    lineSize;
    struct sharedsem *lock;
    void      *owner;              // the platform's per-open record, handed to cache_io_cb
    int32_t    error;              // a failed line transfer not yet reported
    int32_t    writingBack;        // 1 while a line's dirty bytes, which the program was told were
                                   // written, go to the file through cache_io_cb
} CacheHandle;

#define CACHE_FLUSH_DISCARD  0
#define CACHE_FLUSH_KEEP     1
#define CACHE_FLUSH_DROP     2

void    cache_init(CacheConfig *cfg, CacheStats *stats);
int32_t cache_open(CacheHandle **handle, void *owner);
// op 0 reads, 1 writes; *count: in the bytes wanted, out the bytes moved. A read moves the
// contiguous bytes from offset that the file holds, never a gap.
int32_t cache_io(CacheHandle *h, int op, VmemAddr *addr, int64_t offset, int32_t *count);
int32_t cache_flush(CacheHandle *h, int64_t offset, int64_t length, int mode);
int32_t cache_close(CacheHandle *h);
int32_t cache_setSize(CacheHandle *h, int64_t size);
// The platform's transfer of a line, a write-back or a bypass: *count bytes at offset between the
// file and *addr; on return the bytes moved (fewer at end of file). 0 or an error.
int32_t cache_io_cb(void *owner, int op, VmemAddr *addr, int64_t offset, int32_t *count);

}
