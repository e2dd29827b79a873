// Fused read and write: the checks before each transfer (first map, lease renewal, size update),
// the end-of-file rule of reads, the zero fill before a write past the highest written byte, the
// onFailure policy after a failure, and the size bookkeeping that keeps the controller told.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fsf/fsf.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "runtime/core/osl.h"

namespace {

constexpr int kZeroPiece = 65536;

char g_corosBuf[1024];
void *g_corosSem;

struct Zlock {
    sharedsem *s;
    int mode;
    Zlock(sharedsem *l, int m) : s(l), mode(m) { sharedsem_Down(s, mode); }
    ~Zlock() { sharedsem_Up(s, mode); }
};

bool sizeDue(IR *ir, const CorvaneConfig *cfg)
{
    return (uint32_t)OSL_MSeconds() - ir->lastSizeUpdate > (uint32_t)cfg->updateSize &&
           fsf_getFileSize_cb(ir) != ir->sizeSent;
}

int renewDue(IR *ir, const CorvaneConfig *cfg)
{
    if (ir->infiniteLease || timeLeftMS(ir) >= (uint32_t)cfg->renew)
        return 0;
    return fsfsp_renewLease(ir);
}

int beforeRead(IR *ir, const CorvaneConfig *cfg)
{
    if (ir->forceLAN)
        return FSF_E_FORCED;
    if (ir->fakeMap) {
        int rc = fsf_GetMap(ir, 0, -1);
        if (rc != 0)
            return rc;
    }
    if (int rc = renewDue(ir, cfg))
        return rc;
    if (sizeDue(ir, cfg))
        fsf_setSize(ir, fsf_getFileSize_cb(ir), "read");
    return 0;
}

int beforeWrite(IR *ir, const CorvaneConfig *cfg, int64_t end)
{
    if (ir->forceLAN)
        return FSF_E_FORCED;
    if (ir->fakeMap) {
        int rc = fsf_GetMap(ir, 0, end);
        if (rc != 0)
            return rc;
    }
    ir->zeroReads = 0;
    if (sizeDue(ir, cfg))
        fsf_setSize(ir, fsf_getFileSize_cb(ir), "write");
    return renewDue(ir, cfg);
}

void forceLAN(IR *ir, int rc, int origin)
{
    ir->forceLAN = 1;
    ir->lanError = rc;
    ir->lanOrigin = origin;
}

bool unaligned(int64_t v, const IR *ir)
{
    int32_t bs = ir->mount && ir->mount->volume ? ir->mount->volume->BlockSize : 0;
    return bs > 0 && v % bs != 0;
}

} // namespace

extern "C" {

int coros_log(const char *fmt, ...)
{
    // One buffer for the whole module, as the engine's traces are rare (log level 8 and up);
    // the semaphore keeps two tracing threads from writing it at once.
    if (!g_corosSem)
        g_corosSem = OSL_SemCreate(OSL_SEM_PRIVATE);
    if (g_corosSem)
        OSL_SemDown(g_corosSem);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_corosBuf, sizeof g_corosBuf, fmt, ap);
    va_end(ap);
    int level = g_CorvaneConfig->logLevel;
    OSL_Log(level, "%s", g_corosBuf);
    if (g_corosSem)
        OSL_SemUp(g_corosSem);
    return level;
}

int fsf_setSize(IR *ir, int64_t size, const char *why)
{
    OSL_Log(LOG_LEVEL_FSF, "fsf_setSize ir:%x siz:%lld why:%s\n", (unsigned)(uintptr_t)ir, (long long)size, why);
    return fsfsp_setSize(ir, fsf_getFileSize_cb(ir));
}

int fsf_flush(IR *ir)
{
    if (ir && !ir->ghost && fsf_getFileSize_cb(ir) != ir->sizeSent)
        ir->lastSizeUpdate = 0;
    return 0;
}

int fsf_flushFileSize(IR *ir)
{
    if (fsf_getFileSize_cb(ir) == ir->sizeSent)
        return 0;
    return fsf_setSize(ir, fsf_getFileSize_cb(ir), "flshFS");
}

int fsf_read(IR *ir, int64_t *offset, VmemAddr *addr, int64_t *moved)
{
    CorvaneConfig *cfg = g_CorvaneConfig;
    OSL_Log(LOG_LEVEL_LOGIO, "fsf_read entered ir:%x pos:%lld n:%d\n", (unsigned)(uintptr_t)ir, (long long)*offset,
            (int)addr->count);
    *moved = 0;
    if (ir->ghost) {
        size_t got = 0;
        int rc = ghost_read(ir, addr, &got);
        *moved = (int64_t)got;
        *offset += (int64_t)got;
        return rc;
    }
    OSL_Log(LOG_LEVEL_LOGIO, "fsf_read: start of read, filesize:%lld ir:%x buf:%x pos:%lld n:%d\n",
            (long long)fsf_getFileSize_cb(ir), (unsigned)(uintptr_t)ir, (unsigned)(uintptr_t)addr->addr,
            (long long)*offset, (int)addr->count);
    int rc = beforeRead(ir, cfg);
    if (rc != 0) {
        *moved = -1;
        return rc;
    }
    bool refreshed = false;
    for (;;) {
        {
            Zlock z(ir->zlock, SHAREDSEM_SHARED);
            rc = fsf_directIO(BLOCKIO_READ, ir, offset, addr, moved);
        }
        if (*moved != 0) {
            ir->zeroReads = 0;
            break;
        }
        if (++ir->zeroReads <= cfg->nEofs)
            break;
        if (refreshed) {
            // The controller was asked and the file still ends here: this is the end of file,
            // and a reader polling at it sees 0 bytes, not an error. The count starts again, so
            // a poller asks the controller again after nEofs more empty reads.
            OSL_Log(LOG_LEVEL_FSF, "fsf_read: Read return 0 bytes.  Likely EOF reached. NEOF sets the number of "
                                   "retries for EOF\n");
            ir->zeroReads = 0;
            break;
        }
        OSL_Log(LOG_LEVEL_FSF, "--EOF's forcing a re-get of map...\n");
        OSL_SleepMS(cfg->eofDelay);
        fsfsp_GetExtendedMap(ir, -1, 0, 6);
        refreshed = true;
    }
    if (rc != 0) {
        if (cfg->onFailure == FSF_ONFAIL_LAN) {
            OSL_Log(LOG_LEVEL_ERROR, "fsf_read setting forceLAN,  error %d\n", rc);
            forceLAN(ir, rc, 1);
        } else if (cfg->onFailure == FSF_ONFAIL_ERROR) {
            OSL_Log(LOG_LEVEL_ERROR, "fsf_read error %d\n", rc);
            ir->forceLAN = 0;
        }
    }
    OSL_Log(LOG_LEVEL_LOGIO, "fsf_read exit:%d bytesMoved:%d\n", rc, (int)*moved);
    return rc;
}

int fsf_appriseZ(IR *ir, int64_t offset)
{
    CorvaneConfig *cfg = g_CorvaneConfig;
    if (!cfg->zfill)
        return 0;
    // Most writes have nothing to fill: they look under the shared lock, so that they need not
    // wait for the file's other transfers to end.
    {
        Zlock look(ir->zlock, SHAREDSEM_SHARED);
        if (ir->highWater >= offset)
            return 0;
    }
    Zlock z(ir->zlock, 2);
    if (ir->highWater >= offset)
        return 0;
    OSL_Log(LOG_LEVEL_FSF, "fsf_appriseZ: zfil\n");
    int32_t bs = ir->mount && ir->mount->volume ? ir->mount->volume->BlockSize : 512;
    void *zeros = cormem_memalign(-(bs > 0 ? bs : 512), kZeroPiece, "APPZ");
    if (!zeros)
        return FS_E_NOMEM;
    int rc = 0;
    while (ir->highWater < offset) {
        int64_t pos = ir->highWater;
        int64_t n = offset - pos < kZeroPiece ? offset - pos : kZeroPiece;
        VmemAddr a = {zeros, (size_t)n, VMEM_ADDR_KERNEL, 0};
        int64_t moved = 0;
        rc = fsf_directIO(BLOCKIO_WRITE, ir, &pos, &a, &moved);
        if (rc != 0) {
            if (cfg->onFailure == FSF_ONFAIL_LAN || rc == FSF_E_TERM) {
                OSL_Log(LOG_LEVEL_ERROR, "fsf_appriseZ setting forceLAN, error %d\n", rc);
                forceLAN(ir, rc, 3);
            }
            break;
        }
        // The zeros raise what was written; a size the platform already keeps beyond them
        // (a file stretched without data) stays.
        if (pos > fsf_getFileSize_cb(ir))
            fsf_setFileSize(ir, pos);
        else if (pos > ir->highWater)
            ir->highWater = pos;
    }
    cormem_free(zeros);
    return rc;
}

int fsf_write(IR *ir, int64_t *offset, VmemAddr *addr, int64_t *moved)
{
    CorvaneConfig *cfg = g_CorvaneConfig;
    OSL_Log(LOG_LEVEL_LOGIO, "fsf_write entered\n");
    *moved = 0;
    if (ir->ghost) {
        size_t put = 0;
        int rc = ghost_write(ir, addr, &put);
        *moved = (int64_t)put;
        *offset += (int64_t)put;
        return rc;
    }
    const int64_t count = (int64_t)addr->count;
    int rc = beforeWrite(ir, cfg, *offset + count);
    if (rc != 0) {
        *moved = -1;
        return rc;
    }
    int zrc = fsf_appriseZ(ir, *offset);
    if (zrc != 0) {
        OSL_Log(LOG_LEVEL_LOGIO, "fsf_write: error in fsf_appriseZ res is %d\n", zrc);
        *moved = -1;
        rc = zrc;
    } else {
        bool inside = *offset + count < fsf_getFileSize_cb(ir);
        bool partial = unaligned(*offset, ir) || unaligned(*offset + count, ir);
        Zlock z(ir->zlock, inside && !partial ? SHAREDSEM_SHARED : 2);
        rc = fsf_directIO(BLOCKIO_WRITE, ir, offset, addr, moved);
        if (rc == 0 && *offset > fsf_getFileSize_cb(ir))
            fsf_setFileSize(ir, *offset);
        OSL_Log(LOG_LEVEL_LOGIO, "fsf_write: end of write, filesize:%lld\n", (long long)fsf_getFileSize_cb(ir));
    }
    if (rc == FSF_E_TERM)
        OSL_Log(LOG_LEVEL_ERROR, "fsf_write error i: %d res %d\n", zrc, rc);
    if (rc != 0 && zrc == 0) {
        if (cfg->onFailure == FSF_ONFAIL_LAN || rc == FSF_E_TERM) {
            OSL_Log(LOG_LEVEL_ERROR, "fsf_write setting forceLAN,  error %d\n", rc);
            forceLAN(ir, rc, 2);
        } else if (cfg->onFailure == FSF_ONFAIL_ERROR) {
            OSL_Log(LOG_LEVEL_ERROR, "fsf_write error %d\n", rc);
            ir->forceLAN = 0;
        }
    }
    OSL_Log(LOG_LEVEL_LOGIO, "fsf_write exit:%d\n", rc);
    return rc;
}

}
