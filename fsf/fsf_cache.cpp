// The per-file data cache: a write-back cache of fixed windows of a file (lines) that serves the
// small transfers of one open file, so that an application moving a few kilobytes at a time does
// not pay one disk or network transfer per call. Every real transfer goes through the platform's
// cache_io_cb.
//
// A transfer is served window by window in file order. Every line it needs is made ready before
// any byte moves: created, primed from the file, or, when the transfer needs bytes past the
// line's valid part, filled from the file behind that part (the file may have grown since the
// line was primed short). A failed fill ends the transfer before anything changed, and a read
// returns only the bytes that follow each other from its offset.
#include <cstring>

#include "fsf/fsf.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "runtime/core/osl.h"

namespace {

CacheConfig g_defaultConfig;
CacheStats g_defaultStats;
CacheConfig *g_CacheConfig = &g_defaultConfig;
CacheStats *g_CacheStats = &g_defaultStats;
void *memLock;

constexpr int kLineAlign = 8192;
constexpr int32_t kDefaultLineSize = 1 << 20;
constexpr int64_t kDefaultMaxMemory = 30LL << 20;

void defaults()
{
    CacheConfig *c = g_CacheConfig;
    if (c->initialized == 0) {
        c->initialized = 1;
        c->LineSize = kDefaultLineSize;
        c->LinesPer = 0;
        c->MaxMemory = kDefaultMaxMemory;
    }
    if (!memLock)
        memLock = OSL_SemCreate(OSL_SEM_PRIVATE);
}

void account(int64_t bytes)
{
    if (memLock)
        OSL_SemDown(memLock);
    g_CacheConfig->MemInUse += bytes;
    if (memLock)
        OSL_SemUp(memLock);
}

int64_t memInUse()
{
    if (memLock)
        OSL_SemDown(memLock);
    int64_t v = g_CacheConfig->MemInUse;
    if (memLock)
        OSL_SemUp(memLock);
    return v;
}

void *cache_memalign(int align, int size, const char *tag)
{
    void *p = cormem_memalign(-align, size, tag);
    if (p)
        account(size);
    return p;
}

void cache_free(void *p)
{
    int n = cormem_free(p);
    if (n > 0)
        account(-n);
}

// One line transfer through the platform; a failure is also kept for the next cache_io.
int32_t cache_io_k(CacheHandle *h, int op, void *mem, int64_t offset, int32_t *count)
{
    VmemAddr a = {mem, (size_t)*count, VMEM_ADDR_KERNEL, 0};
    int32_t rc = cache_io_cb(h->owner, op, &a, offset, count);
    if (rc != 0) {
        OSL_Log(LOG_LEVEL_CACHE, "cp->error is getting set in cache_io_k to %d\n", rc);
        h->error = rc;
    }
    return rc;
}

// Copies between a line's buffer and the caller's memory at byte `at` of its descriptor.
int32_t moveit(int op, CacheLine *cl, int32_t pos, const VmemAddr *caller, int64_t at, int32_t n)
{
    VmemAddr line = {static_cast<char *>(cl->data) + pos, (size_t)n, VMEM_ADDR_KERNEL, 0};
    VmemAddr user = *caller;
    user.addr = static_cast<char *>(caller->addr) + at;
    user.count = (size_t)n;
    int32_t rc = op == BLOCKIO_WRITE ? vmem_memcpy_cb(&line, &user, (size_t)n) : vmem_memcpy_cb(&user, &line, (size_t)n);
    if (rc == 0)
        __atomic_fetch_add(op == BLOCKIO_WRITE ? &g_CacheStats->Write : &g_CacheStats->Read, (int64_t)n,
                           __ATOMIC_RELAXED);
    return rc;
}

bool overlap(const CacheHandle *h, const CacheLine *cl, int64_t start, int64_t length)
{
    return cl->offset < start + length && start < cl->offset + h->lineSize;
}

CacheLine *findLine(CacheHandle *h, int64_t windowStart)
{
    for (CacheLine *cl = h->lines; cl; cl = cl->next)
        if (cl->offset == windowStart)
            return cl;
    return nullptr;
}

void freeLine(CacheLine *cl)
{
    cache_free(cl->data);
    cache_free(cl);
}

void removeLine(CacheHandle *h, CacheLine *cl)
{
    for (CacheLine **pp = &h->lines; *pp; pp = &(*pp)->next)
        if (*pp == cl) {
            *pp = cl->next;
            g_CacheStats->Benefited += cl->hits;
            OSL_Log(LOG_LEVEL_CACHE, "removeLine: cp:%x cl:%x\n", (unsigned)(uintptr_t)h, (unsigned)(uintptr_t)cl);
            freeLine(cl);
            h->count--;
            return;
        }
}

// A line whose write-back failed stays dirty: its bytes are still the file's newest.
int32_t writeBack(CacheHandle *h, CacheLine *cl)
{
    if (!cl->dirty)
        return 0;
    int32_t n = cl->nbytes;
    cl->dirty = 0;
    if (n <= 0)
        return 0;
    h->writingBack = 1;
    int32_t rc = cache_io_k(h, BLOCKIO_WRITE, cl->data, cl->offset, &n);
    h->writingBack = 0;
    if (rc != 0)
        cl->dirty = 1;
    return rc;
}

// Fills the window behind the valid part from the file.
int32_t fillRest(CacheHandle *h, CacheLine *cl)
{
    int32_t n = h->lineSize - cl->nbytes;
    int32_t rc = cache_io_k(h, BLOCKIO_READ, static_cast<char *>(cl->data) + cl->nbytes, cl->offset + cl->nbytes, &n);
    if (rc != 0)
        return rc;
    if (n > 0)
        cl->nbytes += n;
    cl->unprimed = 0;
    return 0;
}

// A new line for the window holding `offset`: a write at the window's start needs no bytes of
// the file; any other transfer primes the line from the file.
int32_t newLine(CacheHandle *h, int op, int64_t offset, bool wholeWrite, const CacheLine *inUse, CacheLine **out)
{
    OSL_Log(LOG_LEVEL_CACHE, "newLine; cp:%x\n", (unsigned)(uintptr_t)h);
    if (h->lines) {
        if (offset == h->lines->offset + h->lines->nbytes)
            g_CacheStats->TimesSequential++;
        else
            g_CacheStats->Not++;
    }
    auto *cl = static_cast<CacheLine *>(cache_memalign(8, sizeof(CacheLine), "CL__"));
    void *data = cl ? cache_memalign(kLineAlign, h->lineSize, "CLD_") : nullptr;
    if (!data) {
        if (cl)
            cache_free(cl);
        return FS_E_NOMEM;
    }
    cl->owner = h;
    cl->data = data;
    cl->offset = offset / h->lineSize * h->lineSize;
    OSL_Log(LOG_LEVEL_CACHE, "newline: cp:%x cl:%x offset:%lld linesize:%d %lld\n", (unsigned)(uintptr_t)h,
            (unsigned)(uintptr_t)cl, (long long)cl->offset, h->lineSize, (long long)offset);
    if (op == BLOCKIO_WRITE && offset == cl->offset && wholeWrite) {
        cl->unprimed = 1;
    } else {
        int32_t n = h->lineSize;
        OSL_Log(LOG_LEVEL_CACHE, "priming, offset:%lld n:%d\n", (long long)cl->offset, n);
        int32_t rc = cache_io_k(h, BLOCKIO_READ, data, cl->offset, &n);
        if (rc != 0) {
            freeLine(cl);
            return rc;
        }
        cl->nbytes = n > 0 ? n : 0;
    }
    cl->next = h->lines;
    h->lines = cl;
    h->count++;
    // A sequential stream keeps two lines: the third newest goes once three follow each other
    // (never a line the transfer at hand has made ready).
    if (h->count > 2) {
        CacheLine *a = h->lines, *b = a->next, *c = b->next;
        if (c != inUse && c->offset + c->nbytes == b->offset && b->offset + b->nbytes == a->offset) {
            OSL_Log(LOG_LEVEL_CACHE, "Cache sequential optimization detected, cl:%x\n", (unsigned)(uintptr_t)c);
            // A line that could not be written back is kept for a later write-back (a flush,
            // the close); the next transfer reports the failure.
            if (writeBack(h, c) == 0)
                removeLine(h, c);
        }
    }
    *out = cl;
    return 0;
}

int32_t flushLocked(CacheHandle *h, int64_t offset, int64_t length, int mode)
{
    int32_t result = 0;
    for (CacheLine *cl = h->lines; cl;) {
        CacheLine *next = cl->next;
        if (length == -1 || overlap(h, cl, offset, length)) {
            if (mode != CACHE_FLUSH_DISCARD && cl->dirty) {
                OSL_Log(LOG_LEVEL_CACHE, "cache_flush: cp:%x flushing line:%x offset:%lld n:%d\n",
                        (unsigned)(uintptr_t)h, (unsigned)(uintptr_t)cl, (long long)cl->offset, cl->nbytes);
                int32_t rc = writeBack(h, cl);
                if (rc != 0 && result == 0)
                    result = rc;
            }
            if (mode != CACHE_FLUSH_KEEP)
                removeLine(h, cl);
        }
        cl = next;
    }
    return result;
}

int32_t direct(CacheHandle *h, int op, VmemAddr *addr, int64_t offset, int32_t *count)
{
    return cache_io_cb(h->owner, op, addr, offset, count);
}

struct Excl {
    sharedsem *s;
    explicit Excl(sharedsem *l) : s(l) { sharedsem_Down(s, 2); }
    ~Excl() { sharedsem_Up(s, 2); }
};

} // namespace

extern "C" {

void cache_init(CacheConfig *cfg, CacheStats *stats)
{
    g_CacheConfig = cfg ? cfg : &g_defaultConfig;
    g_CacheStats = stats ? stats : &g_defaultStats;
    defaults();
}

int32_t cache_open(CacheHandle **handle, void *owner)
{
    defaults();
    *handle = nullptr;
    auto *h = static_cast<CacheHandle *>(cache_memalign(8, sizeof(CacheHandle), "COPN"));
    if (!h)
        return FS_E_NOMEM;
    h->linesPer = g_CacheConfig->LinesPer;
    // A line size the offset rounding cannot divide by, or that no block size divides, would
    // break every window: such a handle uses the default.
    int32_t ls = g_CacheConfig->LineSize;
    h->lineSize = ls >= 512 && ls % 512 == 0 ? ls : kDefaultLineSize;
    h->owner = owner;
    h->lock = sharedsem_CreateWithTag(0, "cach");
    if (!h->lock) {
        cache_free(h);
        return FS_E_NOMEM;
    }
    __atomic_fetch_add(&g_CacheConfig->FilesInUse, 1, __ATOMIC_RELAXED);
    OSL_Log(LOG_LEVEL_CACHE, "cache_open, handle:%x\n", (unsigned)(uintptr_t)h);
    *handle = h;
    return 0;
}

int32_t cache_io(CacheHandle *h, int op, VmemAddr *addr, int64_t offset, int32_t *count)
{
    if (h->error != 0) {
        int32_t e = h->error;
        h->error = 0;
        OSL_Log(LOG_LEVEL_CACHE, "fresult in cache_io is getting set to cp->error %d\n", e);
        *count = 0;
        return e;
    }
    OSL_Log(LOG_LEVEL_CACHE, "cache_io: cp:%x op:%d data:%x offset:%lld nbytes:%d\n", (unsigned)(uintptr_t)h, op,
            (unsigned)(uintptr_t)addr->addr, (long long)offset, *count);
    const int32_t wanted = *count;
    if (wanted <= 0) {
        *count = 0;
        return 0;
    }
    CacheConfig *cc = g_CacheConfig;
    int64_t limit = cc->MaxMemory * 100 / 110;
    if (memInUse() > limit) {
        g_CacheStats->TimesPunted++;
        int32_t rc;
        {
            Excl x(h->lock);
            rc = flushLocked(h, 0, -1, CACHE_FLUSH_DROP);
        }
        // Lines whose write-back failed are gone: this transfer reports it, rather than serving
        // bytes of the file that miss them.
        if (rc != 0) {
            h->error = 0;
            *count = 0;
            return rc;
        }
        if (memInUse() > limit)
            return direct(h, op, addr, offset, count);
    }
    if (wanted >= h->lineSize || memInUse() > cc->MaxMemory) {
        OSL_Log(LOG_LEVEL_CACHE, "cache_io: by-passing ls:%lld init'd:%d\n", (long long)cc->MaxMemory,
                cc->initialized);
        int32_t rc;
        {
            Excl x(h->lock);
            rc = flushLocked(h, offset, wanted, CACHE_FLUSH_DROP);
        }
        if (rc != 0) {
            h->error = 0;
            *count = 0;
            return rc;
        }
        return direct(h, op, addr, offset, count);
    }

    // The transfer is shorter than a line, so it meets at most two windows.
    Excl x(h->lock);
    const int64_t end = offset + wanted;
    struct Part {
        CacheLine *line;
        int64_t from, to;       // file range inside the window
        bool found;             // the line was there before this transfer
    } parts[2];
    int nparts = 0;
    for (int64_t at = offset; at < end && nparts < 2;) {
        int64_t win = at / h->lineSize * h->lineSize;
        int64_t to = win + h->lineSize < end ? win + h->lineSize : end;
        parts[nparts++] = {nullptr, at, to, false};
        at = to;
    }
    // Make every line ready before a byte moves.
    for (int i = 0; i < nparts; i++) {
        Part &p = parts[i];
        int64_t win = p.from / h->lineSize * h->lineSize;
        CacheLine *cl = findLine(h, win);
        int32_t rc = 0;
        p.found = cl != nullptr;
        if (!cl) {
            bool whole = op == BLOCKIO_WRITE && p.from == win;
            rc = newLine(h, op, p.from, whole, i ? parts[0].line : nullptr, &cl);
        } else if (cl->nbytes < h->lineSize) {
            // Bytes the transfer needs, or a gap a write would leave, lie past the valid part.
            int64_t need = op == BLOCKIO_WRITE ? p.from : p.to;
            if (need > cl->offset + cl->nbytes)
                rc = fillRest(h, cl);
        }
        if (rc != 0) {
            // Kept in the handle as well (cache_io_k), as every failed line transfer is.
            *count = 0;
            return rc;
        }
        p.line = cl;
        // A read whose file ends in this window needs no line for the next one.
        if (op == BLOCKIO_READ && cl->offset + cl->nbytes < p.to) {
            nparts = i + 1;
            break;
        }
    }
    int32_t movedTotal = 0;
    for (int i = 0; i < nparts; i++) {
        Part &p = parts[i];
        CacheLine *cl = p.line;
        OSL_Log(LOG_LEVEL_CACHE, "ProcessLine: cp:%x cl:%x offset:%lld nbytes:%d vaddr:%x\n", (unsigned)(uintptr_t)h,
                (unsigned)(uintptr_t)cl, (long long)p.from, (int32_t)(p.to - p.from),
                (unsigned)(uintptr_t)addr->addr);
        int32_t shift = (int32_t)(p.from - cl->offset);
        int32_t n = (int32_t)(p.to - p.from);
        if (op == BLOCKIO_WRITE) {
            if (shift + n > cl->nbytes)
                cl->nbytes = shift + n;
        } else if (shift + n > cl->nbytes) {
            n = cl->nbytes - shift > 0 ? cl->nbytes - shift : 0;
        }
        if (n > 0) {
            int32_t rc = moveit(op, cl, shift, addr, p.from - offset, n);
            if (rc != 0) {
                *count = movedTotal;
                return rc;
            }
            if (op == BLOCKIO_WRITE)
                cl->dirty = 1;
            if (p.found)
                cl->hits += n;
        }
        movedTotal += n;
        OSL_Log(LOG_LEVEL_CACHE, "moved:%d wanted to move:%d bytesleft:%d\n", n, (int32_t)(p.to - p.from),
                (int32_t)(end - p.to));
        if (op == BLOCKIO_READ && n < p.to - p.from)
            break;       // the file ends here: what follows is no data of it
    }
    *count = movedTotal;
    return 0;
}

int32_t cache_flush(CacheHandle *h, int64_t offset, int64_t length, int mode)
{
    Excl x(h->lock);
    int32_t rc = flushLocked(h, offset, length, mode);
    return rc;
}

int32_t cache_close(CacheHandle *h)
{
    if (!h)
        return 0;
    OSL_Log(LOG_LEVEL_CACHE, "cache_close, cp:%x\n", (unsigned)(uintptr_t)h);
    {
        Excl x(h->lock);
        flushLocked(h, 0, -1, CACHE_FLUSH_DROP);
    }
    int32_t rc = h->error;
    sharedsem_Destroy(h->lock);
    cache_free(h);
    __atomic_fetch_sub(&g_CacheConfig->FilesInUse, 1, __ATOMIC_RELAXED);
    return rc;
}

int32_t cache_setSize(CacheHandle *h, int64_t size)
{
    Excl x(h->lock);
    for (CacheLine *cl = h->lines; cl; cl = cl->next)
        if (cl->offset + cl->nbytes > size) {
            OSL_Log(LOG_LEVEL_CACHE, "cache_setSize hit cl:%x siz:%lld  line nbytes:%d\n", (unsigned)(uintptr_t)cl,
                    (long long)size, cl->nbytes);
            int64_t keep = size - cl->offset;
            cl->nbytes = keep > 0 ? (int32_t)keep : 0;
            OSL_Log(LOG_LEVEL_CACHE, "  adjusted down to nbytes:%d\n", cl->nbytes);
        }
    return 0;
}

}
