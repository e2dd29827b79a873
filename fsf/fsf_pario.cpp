// Parallel per-disk I/O: the pieces of each member disk of one transfer run in a worker thread
// of their own, taken from a pool that belongs to the process whose buffer is moved (kernel
// workers reach only their own process's memory). Pools are made on demand and dissolve when
// their references are gone; stripeio_Shutdown stops every worker for core stop.
//
// Lifetimes: a worker's record belongs to the worker; a pool is freed by whoever ends its last
// use, the last worker to exit or the last transfer to finish, whichever comes later. A worker
// signals a transfer's completion while it holds the pool's mutex, and the transfer takes that
// mutex once before it destroys its semaphore, so no worker still touches it then.
#include <cstring>

#include "fsf/fsf_blockio.h"
#include "fsf/fsf_config.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"

namespace {

enum { IDLE = 0, RUNNING = 1, STOPPING = 2 };

struct ThreadPool;

struct StripeIoThread {
    StripeIoThread *next, *prev;
    int32_t index;
    ThreadPool *pool;
    int32_t state;
    void *kicker;
    int32_t volOrd;
    BlockIORequest *blk;
    FSMapInfo *map;
};

struct ThreadPool {
    ThreadPool *next, *prev;
    int32_t key;
    int32_t refCnt;          // fused opens of the process plus transfers in progress
    int32_t threadCount;
    int32_t shuttingDown;
    int32_t active;          // transfers in progress: the pool outlives each of them
    // Workers alive plus transfers in progress, counted under the list lock once each has made
    // its last call on the pool's mutex: the one that ends the count frees the pool, when no
    // other thread can still be inside that mutex.
    int32_t holders;
    void *mutex;
    StripeIoThread *threads;
};

// Guards the pool list, the count of live workers and the shutdown waiter. A plain semaphore
// where the pool list could take the shared/exclusive lock: every holder only walks the short
// list or links one pool. Neither it nor the exit semaphore is destroyed by a shutdown: the last
// exiting worker is still inside their release when the shutdown returns.
void *g_poolListLock;
void *g_exitSem;
int32_t g_waitingForExit;
ThreadPool *threadPoolHead;
int32_t numThreadPools;
int32_t g_workersAlive;

struct Guard {
    void *s;
    explicit Guard(void *sem) : s(sem) { OSL_SemDown(s); }
    ~Guard() { OSL_SemUp(s); }
};

void unlinkPool(ThreadPool *tp)
{
    if (tp->prev)
        tp->prev->next = tp->next;
    else
        threadPoolHead = tp->next;
    if (tp->next)
        tp->next->prev = tp->prev;
    tp->next = tp->prev = nullptr;
}

void stripeio_freeThreadPool(ThreadPool *tp)
{
    OSL_SemDestroy(tp->mutex);
    cormem_free(tp);
}

// The caller is done with the pool; the last one frees it.
void releaseHolder(ThreadPool *tp, bool worker)
{
    bool last;
    {
        Guard g(g_poolListLock);
        last = --tp->holders == 0;
        if (last)
            unlinkPool(tp);
        if (worker && --g_workersAlive == 0 && g_waitingForExit) {
            g_waitingForExit = 0;
            OSL_SemUp(g_exitSem);
        }
    }
    if (last)
        stripeio_freeThreadPool(tp);
}

// Under the pool's mutex.
void stopWorkers(ThreadPool *tp)
{
    tp->shuttingDown = 1;
    for (StripeIoThread *w = tp->threads; w; w = w->next) {
        OSL_Log(LOG_LEVEL_DEBUG1, "stripeio thread shutting down others... \n");
        w->state = STOPPING;
        OSL_SemUp(w->kicker);
    }
}

// Drops one reference under the pool's mutex.
void dropRefLocked(ThreadPool *tp, bool transfer)
{
    tp->refCnt--;
    if (transfer)
        tp->active--;
    OSL_Log(LOG_LEVEL_DEBUG1, "%d stripeio_close refCnt:%d\n", tp->key, tp->refCnt);
    if (tp->refCnt <= 0 && !tp->shuttingDown)
        stopWorkers(tp);
}

// The pieces of one member disk, in file order, each as a one-piece transfer; the first error.
int32_t runOrdinal(const BlockIORequest *blk, const FSMapInfo *map, int32_t ord)
{
    const VerboseExtent *p = FSMapInfo_VerboseExtents(map);
    int64_t at = 0;
    int32_t err = 0;
    for (int i = 0; i < map->nExtents; i++) {
        if (p[i].VolumeOrdinal == ord) {
            BlockIORequest one = *blk;
            one.offset = 0;
            one.addr.addr = static_cast<uint8_t *>(blk->addr.addr) + at;
            one.addr.count = (size_t)p[i].nBytes;
            FSMapInfo m;
            memcpy(&m, map, FSMAPINFO_HEADSIZE);
            m.nExtents = 1;
            m.msgLen = FSMAPINFO_HEADSIZE + (int)sizeof(VerboseExtent);
            m.fileOffset = map->fileOffset + at;
            m.fileBytes = p[i].nBytes;
            FSMapInfo_VerboseExtents(&m)[0] = p[i];
            int32_t rc = blockio_doIO_cb(&one, &m);
            if (err == 0)
                err = rc;
        }
        at += p[i].nBytes;
    }
    return err;
}

// The first member disk from `from` on that has pieces in the map (nDisks when none has):
// disks without pieces cost no worker.
int32_t nextOrdinal(const FSMapInfo *map, int32_t from, int32_t nDisks)
{
    const VerboseExtent *p = FSMapInfo_VerboseExtents(map);
    int32_t best = nDisks;
    for (int i = 0; i < map->nExtents; i++)
        if (p[i].VolumeOrdinal >= from && p[i].VolumeOrdinal < best)
            best = p[i].VolumeOrdinal;
    return best;
}

void *threadFunc(void *arg)
{
    auto *w = static_cast<StripeIoThread *>(arg);
    ThreadPool *tp = w->pool;
    for (;;) {
        OSL_Log(LOG_LEVEL_DEBUG1, "%d stripeio sleep, kicker:%p tp:%p\n", tp->key, w->kicker, (void *)tp);
        OSL_SemDown(w->kicker);
        OSL_SemDown(tp->mutex);
        int32_t state = w->state, ord = w->volOrd;
        BlockIORequest *blk = w->blk, job;
        FSMapInfo *map = w->map;
        if (blk)
            job = *blk;   // other workers store errors in it, under the mutex
        OSL_SemUp(tp->mutex);
        // An assignment is carried out even when a stop order came after it: the transfer
        // waits for its completion.
        if (blk) {
            OSL_Log(LOG_LEVEL_DEBUG1, "%d-%d stripeio threadFunc state = RUNNING\n", tp->key, w->index);
            OSL_Log(LOG_LEVEL_DEBUG1, "stripeio thread processing volume ordinal %d\n", ord);
            int32_t rc = runOrdinal(&job, map, ord);
            // The completion goes to the transfer this worker served, and a stop order that
            // came meanwhile stays in force.
            OSL_SemDown(tp->mutex);
            if (rc != 0 && blk->error == 0)
                blk->error = rc;
            if (w->state == RUNNING)
                w->state = IDLE;
            w->blk = nullptr;
            w->map = nullptr;
            OSL_SemUp(blk->sem);
            state = w->state;
            OSL_SemUp(tp->mutex);
        }
        if (state == STOPPING) {
            OSL_Log(LOG_LEVEL_DEBUG1, "%d-%d stripeio threadFunc state = STOPPING\n", tp->key, w->index);
            break;
        }
        if (!blk)
            OSL_Log(LOG_LEVEL_DEBUG1, "stripeio threadFunc state = IDLE\n");
    }

    OSL_Log(LOG_LEVEL_DEBUG1, "%d-%d stripeio thread shutting down...\n", tp->key, w->index);
    OSL_SemDown(tp->mutex);
    if (w->prev)
        w->prev->next = w->next;
    else
        tp->threads = w->next;
    if (w->next)
        w->next->prev = w->prev;
    tp->threadCount--;
    OSL_Log(LOG_LEVEL_DEBUG1, "%d Threads remaining:%d\n", tp->key, tp->threadCount);
    OSL_SemUp(tp->mutex);
    OSL_SemDestroy(w->kicker);
    cormem_free(w);
    OSL_Log(LOG_LEVEL_DEBUG1, "stripeio: threadFunc exit\n");
    releaseHolder(tp, true);
    return nullptr;
}

// The process's pool, with a reference (and, for a transfer, a use) taken; or none.
ThreadPool *stripeio_FindAndRefThreadPool(int32_t key, bool transfer)
{
    Guard g(g_poolListLock);
    for (ThreadPool *tp = threadPoolHead; tp; tp = tp->next) {
        if (tp->key != key)
            continue;
        Guard m(tp->mutex);
        if (!tp->shuttingDown) {
            tp->refCnt++;
            if (transfer) {
                tp->active++;
                tp->holders++;
            }
            return tp;
        }
    }
    return nullptr;
}

ThreadPool *stripeio_createThreadPool(int32_t key, bool transfer)
{
    auto *tp = static_cast<ThreadPool *>(cormem_memalign(-8, sizeof(ThreadPool), "tdpl"));
    if (!tp)
        return nullptr;
    tp->key = key;
    tp->refCnt = 1;
    tp->active = transfer ? 1 : 0;
    tp->holders = tp->active;
    tp->mutex = OSL_SemCreate(OSL_SEM_PRIVATE);
    if (!tp->mutex) {
        cormem_free(tp);
        return nullptr;
    }
    int32_t want = g_CorvaneConfig ? g_CorvaneConfig->pioThreads : 1;
    StripeIoThread *tail = nullptr;
    for (int32_t i = 0; i < want; i++) {
        auto *w = static_cast<StripeIoThread *>(cormem_memalign(-8, sizeof(StripeIoThread), "tdin"));
        if (!w)
            break;
        w->pool = tp;
        w->index = i;
        w->state = IDLE;
        w->kicker = OSL_SemCreate(OSL_SEM_PRIVATE);
        if (!w->kicker) {
            cormem_free(w);
            break;
        }
        OSL_SemDown(w->kicker);
        {
            Guard m(tp->mutex);
            w->prev = tail;
            if (tail)
                tail->next = w;
            else
                tp->threads = w;
            tail = w;
            tp->threadCount++;
        }
        {
            Guard g(g_poolListLock);
            g_workersAlive++;
            tp->holders++;
        }
        if (OSL_CreateThread(threadFunc, w) != 0) {
            {
                Guard m(tp->mutex);
                tail = w->prev;
                if (tail)
                    tail->next = nullptr;
                else
                    tp->threads = nullptr;
                tp->threadCount--;
            }
            {
                Guard g(g_poolListLock);
                g_workersAlive--;
                tp->holders--;
            }
            OSL_SemDestroy(w->kicker);
            cormem_free(w);
            OSL_Log(LOG_LEVEL_ERROR, "stripeio: no worker thread could be started; parallel I/O off\n");
            if (g_CorvaneConfig)
                g_CorvaneConfig->pio = 0;
            break;
        }
    }
    if (tp->threadCount == 0) {
        stripeio_freeThreadPool(tp);
        return nullptr;
    }
    Guard g(g_poolListLock);
    tp->next = threadPoolHead;
    if (tp->next) {
        // Appended at the tail, as lookups take the oldest live pool first.
        ThreadPool *t = threadPoolHead;
        while (t->next)
            t = t->next;
        t->next = tp;
        tp->prev = t;
        tp->next = nullptr;
    } else {
        threadPoolHead = tp;
    }
    numThreadPools++;
    return tp;
}

// 0: an idle worker took the ordinal; -1: none is idle; -2: the pool is being dissolved.
int startStripeIoThread(ThreadPool *tp, int32_t ord, BlockIORequest *blk, FSMapInfo *map)
{
    Guard m(tp->mutex);
    if (tp->shuttingDown)
        return -2;
    for (StripeIoThread *w = tp->threads; w; w = w->next)
        if (w->state == IDLE) {
            w->state = RUNNING;
            w->volOrd = ord;
            w->blk = blk;
            w->map = map;
            OSL_Log(LOG_LEVEL_DEBUG1, "stripeio: startStripeIoThread found idle thread\n");
            OSL_SemUp(w->kicker);
            return 0;
        }
    return -1;
}

} // namespace

extern "C" int32_t stripeio_Initialize(void)
{
    if (!g_poolListLock)
        g_poolListLock = OSL_SemCreate(OSL_SEM_PRIVATE);
    if (!g_exitSem) {
        g_exitSem = OSL_SemCreate(OSL_SEM_PRIVATE);
        if (g_exitSem)
            OSL_SemDown(g_exitSem);
    }
    threadPoolHead = nullptr;
    g_waitingForExit = 0;
    OSL_Log(LOG_LEVEL_DEBUG1, "stripeio_Initialize 2\n");
    return g_poolListLock && g_exitSem ? 0 : FS_E_NOMEM;
}

extern "C" void stripeio_Shutdown(void)
{
    if (!g_poolListLock)
        return;
    OSL_SemDown(g_poolListLock);
    for (ThreadPool *tp = threadPoolHead; tp; tp = tp->next) {
        Guard m(tp->mutex);
        if (!tp->shuttingDown)
            stopWorkers(tp);
    }
    while (g_workersAlive > 0) {
        g_waitingForExit = 1;
        OSL_SemUp(g_poolListLock);
        OSL_SemDown(g_exitSem);
        OSL_SemDown(g_poolListLock);
    }
    OSL_SemUp(g_poolListLock);
}

extern "C" void stripeio_open(int32_t pid)
{
    if (!g_poolListLock || !g_CorvaneConfig || !g_CorvaneConfig->pio)
        return;
    if (!stripeio_FindAndRefThreadPool(pid, false))
        stripeio_createThreadPool(pid, false);
}

extern "C" void stripeio_close(int32_t pid)
{
    if (!g_poolListLock)
        return;
    OSL_Log(LOG_LEVEL_DEBUG1, "%d stripeio_close\n", pid);
    ThreadPool *idle = nullptr;
    {
        Guard g(g_poolListLock);
        // A pool being dissolved holds no reference of the process any more: the drop belongs to
        // the live pool that replaced it.
        for (ThreadPool *tp = threadPoolHead; tp; tp = tp->next) {
            if (tp->key != pid)
                continue;
            bool dropped = false;
            {
                Guard m(tp->mutex);
                if (!tp->shuttingDown) {
                    dropRefLocked(tp, false);
                    dropped = true;
                    // Workers and transfers free the pool they leave last; one that no
                    // transfer ever used has nobody else to free it.
                    if (tp->shuttingDown && tp->holders == 0)
                        idle = tp;
                }
            }
            if (dropped) {
                if (idle)
                    unlinkPool(idle);
                break;
            }
        }
    }
    if (idle)
        stripeio_freeThreadPool(idle);
}

extern "C" int32_t stripeio_doIO(BlockIORequest *req, FSMapInfo *cmap)
{
    const int32_t key = req->pid;
    OSL_Log(LOG_LEVEL_DEBUG1, "%d stripeio_doIO enter, addr.pid:%d, currentpid:%d\n", key, key, OSL_GetProcessId());
    if (key == 0) {
        OSL_Log(LOG_LEVEL_DEBUG1, req->addr.space == VMEM_ADDR_KERNEL ? "stripeio_doIO using kernel threads, skipping\n"
                                                                      : "stripeio_doIO, user mode with no pid, skipping\n");
        return -1;
    }
    if (!g_poolListLock || !g_CorvaneConfig || !g_CorvaneConfig->pio) {
        OSL_Log(LOG_LEVEL_DEBUG1, "couldn't find tp\n");
        return -1;
    }
    ThreadPool *tp = stripeio_FindAndRefThreadPool(key, true);
    if (tp) {
        OSL_Log(LOG_LEVEL_DEBUG1, "%d stripeio_doIO using existing threads.\n", key);
    } else {
        OSL_Log(LOG_LEVEL_DEBUG1, "%d stripeio_doIO creating a thread pool.\n", key);
        tp = stripeio_createThreadPool(key, true);
    }
    if (!tp) {
        OSL_Log(LOG_LEVEL_DEBUG1, "couldn't find tp\n");
        return -1;
    }

    int32_t rc = -1;
    req->error = 0;
    req->sem = OSL_SemCreate(OSL_SEM_PRIVATE);
    if (req->sem) {
        OSL_SemDown(req->sem);
        const int32_t nDisks = (int32_t)req->vol->nDisks;
        const BlockIORequest base = *req;   // read by this thread while workers store errors
        int32_t ordinal = nextOrdinal(cmap, 0, nDisks), running = 0, handed = 0, ownError = 0;
        bool dissolved = false, serial = false;
        for (;;) {
            while (ordinal < nDisks && !dissolved) {
                OSL_Log(LOG_LEVEL_DEBUG1, "%d I want to start a thread for vol %d, numThreads:%d map:%p\n", key, ordinal,
                        running, (void *)cmap);
                int h = startStripeIoThread(tp, ordinal, req, cmap);
                if (h == -2)
                    dissolved = true;
                if (h != 0)
                    break;
                ordinal = nextOrdinal(cmap, ordinal + 1, nDisks);
                running++;
                handed++;
            }
            if (running > 0) {
                OSL_SemDown(req->sem);
                running--;
                OSL_Log(LOG_LEVEL_DEBUG1, "%d a thread completed, volOrd:%d numThreads:%d\n", key, ordinal, running);
                if (running == 0 && ordinal == nDisks)
                    break;
                continue;
            }
            if (ordinal == nDisks)
                break;
            if (dissolved)
                break;   // the rest is redone serially by the caller
            if (handed == 0) {
                OSL_Log(LOG_LEVEL_ERROR, "%d stripeio_doIOa could not find a thread.\n", key);
                serial = true;
                break;
            }
            // Every worker serves another transfer of the process: this thread takes the next
            // disk itself rather than spin until one is idle.
            int32_t e = runOrdinal(&base, cmap, ordinal);
            ordinal = nextOrdinal(cmap, ordinal + 1, nDisks);
            if (ownError == 0)
                ownError = e;
        }
        {
            // Every worker that signalled this transfer has left the pool's mutex, and with it
            // the semaphore.
            Guard m(tp->mutex);
            dropRefLocked(tp, true);
        }
        OSL_SemUp(req->sem);
        OSL_SemDestroy(req->sem);
        req->sem = nullptr;
        if (serial)
            rc = blockio_doIO_cb(req, cmap);
        else if (dissolved && ordinal < nDisks)
            rc = -1;
        else
            rc = req->error != 0 ? req->error : ownError;
    } else {
        Guard m(tp->mutex);
        dropRefLocked(tp, true);
    }
    releaseHolder(tp, false);
    return rc;
}

extern "C" int32_t stripeio_poolCount(void)
{
    if (!g_poolListLock)
        return 0;
    Guard g(g_poolListLock);
    int32_t n = 0;
    for (ThreadPool *tp = threadPoolHead; tp; tp = tp->next)
        n++;
    return n;
}

extern "C" int32_t stripeio_workerCount(void)
{
    if (!g_poolListLock)
        return 0;
    Guard g(g_poolListLock);
    return g_workersAlive;
}
