// The direct-I/O driver: one fused transfer of a byte range against the file's size and map
// (end-of-file rules, map extension for writes, missing map), handed to the engine, whose result
// decides between success, a map refresh and another round, a wait for an offline file, and
// failure; around it up to five tries, and with multiPath a fresh fuse of the mount.
#include <cstring>

#include "fsf/fsf.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "runtime/core/osl.h"

namespace {

constexpr int kTries = 5;
constexpr int kStaleRefreshes = 2;      // a second unknown layout ends the transfer
constexpr int kReadHoles = 101;         // refreshes after a read of a hole; the next one fails
constexpr int kWriteHoles = 3;          // refreshes after a write into a hole
// Map requests of the extension and missing-map loops of one transfer: each reply that carries
// extents lets them go on, and a controller that never covers the range must not hold the
// caller for ever.
constexpr int kMapRounds = 64;

struct MapShared {
    IR *ir;
    bool held = false;
    explicit MapShared(IR *r) : ir(r) {}
    void down()
    {
        if (!held)
            sharedsem_Down(ir->mapLock, SHAREDSEM_SHARED);
        held = true;
    }
    void up()
    {
        if (held)
            sharedsem_Up(ir->mapLock, SHAREDSEM_SHARED);
        held = false;
    }
    ~MapShared() { up(); }
};

int64_t mapEnd(const FSMapInfo *m) { return m ? m->fileOffset + m->fileBytes : 0; }

// The refresh after a hole or an offline wait: the whole map again.
int refresh(IR *ir)
{
    int rc = fsfsp_GetExtendedMap(ir, -1, 0, 6);
    if (rc == FS_E_IVPARAM)
        OSL_Log(LOG_LEVEL_FSF, "fsf_directIO: fsfsp_GetExtendedMap 2 final result:%d (FS_E_IVPARAM).\n", rc);
    return rc;
}

// The engine's count for a write that reaches the end of file: rounded up to the alignment, the
// padding written as zeros by the engine from a buffer of its own.
int64_t eofRoundUp(int64_t n, int64_t align)
{
    return align > 0 && n % align != 0 ? (n / align + 1) * align : n;
}

} // namespace

extern "C" {

int fsf_directIO_Prim(int op, IR *ir, int64_t *offset, VmemAddr *addr, int64_t *moved)
{
    CorvaneConfig *cfg = g_CorvaneConfig;
    CorvaneStats *st = g_CorvaneStats;
    ir->didIO = 1;
    *moved = 0;
    VolInfo *vol = ir->mount ? ir->mount->volume : nullptr;
    if (!vol)
        return FSF_E_FORCED;
    BlockIORequest r;
    memset(&r, 0, sizeof r);
    r.log = cfg->logLevel >= LOG_LEVEL_LOGIO ? coros_log : nullptr;
    r.op = op;
    r.align = vol->BlockSize;
    r.vol = vol;
    r.offset = *offset;
    r.addr = *addr;
    r.MaxUnaligned = cfg->maxUnaligned;
    r.pid = addr->space == VMEM_ADDR_USER ? OSL_GetProcessId() : 0;
    r.ptr = ir;
    int64_t count = (int64_t)addr->count;      // what the caller is told
    OSL_Log(LOG_LEVEL_FSF, "fsf: directIO: flag:%d b:0x%x nbytes:%lld map:0x%x offset:%lld\n", op,
            (unsigned)(uintptr_t)addr->addr, (long long)count, (unsigned)(uintptr_t)ir->map, (long long)*offset);
    if (count <= 0)
        return 0;

    MapShared lock(ir);
    lock.down();
    const int64_t size = fsf_getFileSize_cb(ir);
    int64_t engine = count;                    // what the engine moves on disk
    if (op == BLOCKIO_WRITE && *offset + count >= size) {
        int32_t dma = 0, gran = 0;
        directIO_getDMAsizes_cb(&dma, &gran);
        int64_t align = dma > r.align ? dma : r.align;
        if (count % align != 0) {
            engine = eofRoundUp(count, align);
            OSL_Log(LOG_LEVEL_FSF, "fsf: EOF round up case...to:%lld\n", (long long)engine);
        }
    }
    if (op == BLOCKIO_READ) {
        OSL_Log(LOG_LEVEL_DEBUG2, "fsf:directIO Check for beyond-eof-start\n");
        if (*offset >= size)
            return 0;
        OSL_Log(LOG_LEVEL_DEBUG2, "fsf:directIO Check for beyond-eof-finish\n");
        if (*offset + count > size) {
            count = engine = size - *offset;
            r.addr.count = (size_t)count;
            OSL_Log(LOG_LEVEL_FSF, "Op=READ read-beyond-eof, lessened, nbytes now:%lld\n", (long long)count);
        }
    }

    int rounds = 0;
    if (op == BLOCKIO_WRITE) {
        OSL_Log(LOG_LEVEL_DEBUG2, "fsf:directIO Check for extend-write\n");
        while (ir->map && ir->map->allocation < *offset + engine) {
            OSL_Log(LOG_LEVEL_FSF, "Op=WRITE needing to stretch file because %lld is > allocation:%lld\n",
                    (long long)(*offset + engine), (long long)ir->map->allocation);
            lock.up();
            if (++rounds > kMapRounds) {
                *moved = count;
                return FSF_E_NOEXTEND;
            }
            int rc = fsfsp_GetExtendedMap(ir, *offset + engine, mapEnd(ir->map), 6);
            if (rc != 0) {
                *moved = count;
                return rc;
            }
            lock.down();
            if (ir->map && ir->map->nExtents == 0 && ir->map->allocation < *offset + engine) {
                *moved = count;
                return FSF_E_NOEXTEND;
            }
        }
    }
    OSL_Log(LOG_LEVEL_DEBUG2, "fsf:directIO Check for 'not enough map'\n");
    if (ir->map && mapEnd(ir->map) < ir->map->fileSize && mapEnd(ir->map) < *offset + engine) {
        while (ir->map && mapEnd(ir->map) < *offset + engine) {
            lock.up();
            OSL_Log(LOG_LEVEL_FSF, "i/o beyond map-extents; getting extended info.\n");
            if (++rounds > kMapRounds) {
                *moved = count;
                return FSF_E_NOEXTEND;
            }
            int rc = fsfsp_GetExtendedMap(ir, -1, mapEnd(ir->map), 2);
            if (rc != 0) {
                *moved = count;
                return rc;
            }
            lock.down();
            if (ir->map && ir->map->nExtents == 0 && mapEnd(ir->map) < *offset + engine) {
                *moved = count;
                return FSF_E_NOEXTEND;
            }
        }
    }
    OSL_Log(LOG_LEVEL_DEBUG2, "fsf:directIO nBytes now:%d\n", (int)engine);
    if (engine <= 0)
        return 0;

    int stale = 0, readHoles = 0, writeHoles = 0, hsmWaits = 0;
    int rc = 0;
    for (;;) {
        OSL_Log(LOG_LEVEL_DEBUG2, "fsf:directIO Looping...\n");
        lock.down();
        r.map = ir->map;
        rc = engine > count ? directIO_eofWrite(&r, engine) : directIO(&r);
        lock.up();
        if (rc == 0 || rc == BLOCKIO_E_OFFLINE)
            OSL_Log(LOG_LEVEL_FSF, "directIO final result:%d\n", rc);
        if (rc == 0)
            break;
        if (rc == BLOCKIO_E_LAYOUT) {
            ir->staleMap = 1;
            if (++stale >= kStaleRefreshes) {
                fsfsp_GetExtendedMap(ir, -1, 0, 0);
                break;
            }
            int m = fsfsp_GetExtendedMap(ir, -1, 0, 0);
            if (m != 0) {
                OSL_Log(LOG_LEVEL_FSF, "fsf_directio fsfsp_GetExtendedMap final result:%d\n", m);
                rc = m;
                break;
            }
            continue;
        }
        if (rc == BLOCKIO_E_READHOLE) {
            if (++readHoles > kReadHoles) {
                OSL_Log(LOG_LEVEL_ERROR, "directIO final result:%d Holes found while reading.\n", rc);
                rc = FSF_E_READHOLES;
                break;
            }
        } else if (rc == BLOCKIO_E_WRITEHOLE) {
            if (++writeHoles > kWriteHoles) {
                OSL_Log(LOG_LEVEL_ERROR,
                        "directIO final result:%d Holes found in map while writing. Volume Maybe full.\n", rc);
                rc = FS_E_NOSPACE;
                break;
            }
        } else if (rc == BLOCKIO_E_NOTWRITABLE || rc == BLOCKIO_E_OFFLINE) {
            int engineRc = rc;
            if (timeLeftMS(ir) < (uint32_t)cfg->hsmDelay + 5000u && fsfsp_renewLease(ir) != 0)
                break;
            if (rc == BLOCKIO_E_OFFLINE)
                OSL_Log(LOG_LEVEL_PRINT, "fsf_directIO: HSMDelay/Wait due to offline file [%s] on MDC.\n", ir->path);
            if (fsf_signalPending_cb()) {
                OSL_Log(LOG_LEVEL_ERROR, "fsf_directIO: HSMDelay interrupted by signal while waiting for [%s]\n",
                        ir->path);
                break;
            }
            OSL_SleepMS(cfg->hsmDelay);
            if (hsmWaits++ > cfg->hsmRetries) {
                OSL_Log(LOG_LEVEL_ERROR,
                        "fsf_directIO: HSMDelay/Wait timeout after %d tries for offline file [%s] on MDC.\n", hsmWaits,
                        ir->path);
                rc = engineRc;
                break;
            }
        } else if (rc == -6 || rc == BLOCKIO_E_CMAPFULL) {
            OSL_Log(LOG_LEVEL_ERROR, "PANIC. fsf_directIO: err from BlockIO:%d\n", rc);
            break;
        } else {
            break;
        }
        if ((rc = refresh(ir)) == FS_E_IVPARAM)
            break;
    }
    if (rc != 0) {
        *moved = count;
        return rc;
    }
    *offset += count;
    *moved = count;
    __atomic_fetch_add(op == BLOCKIO_WRITE ? &st->fusedWrite : &st->fusedRead, count, __ATOMIC_RELAXED);
    IncIOStats((int32_t)(count > INT32_MAX ? INT32_MAX : count), st->fsfIO);
    return 0;
}

int fsf_directIO(int op, IR *ir, int64_t *offset, VmemAddr *addr, int64_t *moved)
{
    CorvaneConfig *cfg = g_CorvaneConfig;
    int rc = 0;
    for (int tries = 0; tries < kTries; tries++) {
        rc = fsf_directIO_Prim(op, ir, offset, addr, moved);
        if (rc == FSF_E_FORCED && cfg->multiPath == 1 && ir->mount) {
            OSL_Log(LOG_LEVEL_ERROR, "fsf_directIO: IO error during %s of %s. Try fusing volume again.\n",
                    op == BLOCKIO_WRITE ? "WRITE" : "READ", ir->path);
            // This file and maybe others of the mount hold it, so it cannot be replaced: its
            // disks are opened again in place, and every file of the mount goes on with them.
            int f = fsf_RefuseMount(ir->mount);
            if (f != 0) {
                OSL_Log(LOG_LEVEL_ERROR, "fsf_directIO: Fuse failed for [%s] during IO Error.\n", ir->path);
                break;
            }
            continue;
        }
        if (rc == MAPUTILS_E_NOJOIN)
            continue;
        break;
    }
    if (rc != 0) {
        OSL_Log(LOG_LEVEL_ERROR, "fsf: fsf_directIO: Failed: %d\n", rc);
        __atomic_fetch_add(op == BLOCKIO_WRITE ? &g_CorvaneStats->unfusedWrite : &g_CorvaneStats->unfusedRead,
                           (int64_t)addr->count, __ATOMIC_RELAXED);
        *moved = -1;
    }
    return rc;
}

}
