// The request queue through which kernel threads ask the client daemon for work. A sender
// queues an item and sleeps on the item's own semaphore; a daemon process takes it through a
// device read, does the work and answers it through a device write.
//
// Once a queue is killed its senders wake and free their items at once, while an item may still
// be lent to a daemon process. So the device's side touches an item only under the queue's
// mutex and refuses every item of a dying queue: a read copies the item out before it lets the
// mutex go, and a write copies the answer in and completes it within one hold.
#include <cstring>

#include "driver/drv.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "solhost/kernel/ddi.h"

namespace {

struct Lock {
    void *m;
    explicit Lock(corq *q) : m(q->mutex) { OSL_SemDown(m); }
    ~Lock() { OSL_SemUp(m); }
};

bool isDying(const corq *q) { return __atomic_load_n(&q->dying, __ATOMIC_ACQUIRE) != 0; }

FsfItemHeader *nextOf(const FsfItemHeader *i) { return static_cast<FsfItemHeader *>(i->next); }
FsfItemHeader *nextProcOf(const FsfItemHeader *i) { return static_cast<FsfItemHeader *>(i->nextProcessing); }

void appendPending(corq *q, FsfItemHeader *item)
{
    item->next = nullptr;
    FsfItemHeader **p = &q->pending;
    while (*p)
        p = reinterpret_cast<FsfItemHeader **>(&(*p)->next);
    *p = item;
}

void appendProcessing(corq *q, FsfItemHeader *item)
{
    item->nextProcessing = nullptr;
    FsfItemHeader **p = &q->processing;
    while (*p)
        p = reinterpret_cast<FsfItemHeader **>(&(*p)->nextProcessing);
    *p = item;
}

bool unlinkProcessing(corq *q, FsfItemHeader *item)
{
    for (FsfItemHeader **p = &q->processing; *p; p = reinterpret_cast<FsfItemHeader **>(&(*p)->nextProcessing))
        if (*p == item) {
            *p = nextProcOf(item);
            item->nextProcessing = nullptr;
            return true;
        }
    return false;
}

// The open of the device that took a lent item, kept in the item's first reserved word.
uint32_t lenderOf(const FsfItemHeader *i)
{
    uint32_t v;
    memcpy(&v, i->reserved, sizeof v);
    return v;
}

void setLender(FsfItemHeader *i, uint32_t opener) { memcpy(i->reserved, &opener, sizeof opener); }

FsfItemHeader *findProcessing(corq *q, void *self)
{
    for (FsfItemHeader *i = q->processing; i; i = nextProcOf(i))
        if (i == self)
            return i;
    return nullptr;
}

// Under the mutex: done, off the processing list, its sender woken.
void completeLocked(corq *q, FsfItemHeader *item)
{
    item->state = FSF_ITEM_DONE;
    if (!isDying(q) && !unlinkProcessing(q, item))
        OSL_Log(LOG_LEVEL_ERROR, "corq_removeFromProcessing could not find item 0x%x\n", (unsigned)(uintptr_t)item);
    OSL_SemUp(item->sem);
}

// Waits for a queued item and moves it to processing; the mutex is held on success.
int takeNext(corq *q, FsfItemHeader **out)
{
    if (isDying(q))
        return FS_E_CORQ_QKILLED;
    OSL_SemDown(q->mutex);
    if (isDying(q)) {
        OSL_SemUp(q->mutex);
        return FS_E_CORQ_QKILLED;
    }
    // Counted under the mutex, so a kill cannot miss a reader about to wait.
    q->readers++;
    OSL_SemUp(q->mutex);
    if (OSL_SemDownInterruptible(q->count) != 0) {
        OSL_SemDown(q->mutex);
        q->readers--;
        OSL_SemUp(q->mutex);
        // A daemon told to stop ends the queue. One killed outright never asked to: its senders'
        // requests wait for the daemon started next (what it held goes back when its opens of
        // the device close).
        proc_t *p = curproc;
        if (!p || !(p->p_flag & SKILLED))
            corq_kill(q);
        return -1;
    }
    OSL_SemDown(q->mutex);
    q->readers--;
    if (isDying(q)) {
        OSL_SemUp(q->mutex);
        return FS_E_CORQ_QKILLED;
    }
    FsfItemHeader *item = q->pending;
    while (item && item->state != FSF_ITEM_QUEUED)
        item = nextOf(item);
    if (!item) {
        OSL_SemUp(q->mutex);
        return FSF_E_NOTHINGQUEUED;
    }
    for (FsfItemHeader **p = &q->pending; *p; p = reinterpret_cast<FsfItemHeader **>(&(*p)->next))
        if (*p == item) {
            *p = nextOf(item);
            break;
        }
    item->next = nullptr;
    item->state = FSF_ITEM_PROCESSING;
    appendProcessing(q, item);
    *out = item;
    return 0;
}

} // namespace

extern "C" {

corq *corq_newQueue(const char *name)
{
    auto *q = static_cast<corq *>(cormem_memalign(-8, sizeof(corq), "corq"));
    if (!q)
        return nullptr;
    strncpy(q->name, name ? name : "", CORQ_NAME_BYTES);
    q->mutex = OSL_SemCreate(OSL_SEM_PRIVATE);
    q->count = OSL_SemCreate(OSL_SEM_PRIVATE);
    if (!q->mutex || !q->count) {
        if (q->mutex)
            OSL_SemDestroy(q->mutex);
        if (q->count)
            OSL_SemDestroy(q->count);
        cormem_free(q);
        return nullptr;
    }
    OSL_SemDown(q->count);
    return q;
}

FsfItemHeader *corq_alloc(int n)
{
    if (n < 0)
        return nullptr;
    auto *item = static_cast<FsfItemHeader *>(cormem_memalign(-8, n + (int)FSF_ITEM_OVERHEAD, "sqit"));
    if (!item)
        return nullptr;
    item->nalloc = n;
    item->state = FSF_ITEM_ALLOCATED;
    item->self = item;
    item->sem = OSL_SemCreate(OSL_SEM_PRIVATE);
    if (!item->sem) {
        cormem_free(item);
        return nullptr;
    }
    OSL_SemDown(item->sem);
    return item;
}

void corq_free(FsfItemHeader *item)
{
    if (!item)
        return;
    if (item->state != FSF_ITEM_DONE)
        OSL_Log(LOG_LEVEL_ERROR, "freeing corq item in %d state\n", item->state);
    OSL_SemDestroy(item->sem);
    cormem_free(item);
}

int corq_addAndWait(corq *q, FsfItemHeader *item)
{
    if (!q || isDying(q))
        return FS_E_CORQ_QKILLED;
    OSL_Log(LOG_LEVEL_FSF, "corq_addAndWait taking mutex\n");
    {
        Lock l(q);
        if (isDying(q))
            return FS_E_CORQ_QKILLED;
        appendPending(q, item);
        item->state = FSF_ITEM_QUEUED;
    }
    OSL_Log(LOG_LEVEL_FSF, "corq_addAndWait raising count\n");
    OSL_SemUp(q->count);
    OSL_Log(LOG_LEVEL_FSF, "corq_addAndWait waiting on item\n");
    OSL_SemDown(item->sem);
    // Whoever woke the item did so holding the mutex and may still be at its semaphore or its
    // links: once the mutex is ours they are done, and the caller may free the item.
    OSL_SemDown(q->mutex);
    OSL_SemUp(q->mutex);
    int error = __atomic_load_n(&item->error, __ATOMIC_ACQUIRE);
    if (error != 0) {
        OSL_Log(LOG_LEVEL_ERROR, "corq_addAndWait - error %d\n", error);
        return error;
    }
    return 0;
}

int corq_getNext(corq *q, FsfItemHeader **out)
{
    int rc = takeNext(q, out);
    if (rc == 0)
        OSL_SemUp(q->mutex);
    return rc;
}

int corq_complete(corq *q, FsfItemHeader *item)
{
    Lock l(q);
    completeLocked(q, item);
    return 0;
}

void corq_kill(corq *q)
{
    if (!q)
        return;
    Lock l(q);
    if (isDying(q)) {
        OSL_Log(LOG_LEVEL_FSF, "corq_kill already dying.\n");
        return;
    }
    __atomic_store_n(&q->dying, 1, __ATOMIC_RELEASE);
    OSL_Log(LOG_LEVEL_FSF, "corq_kill wake up %d readers\n", q->readers);
    for (int i = 0; i < q->readers; i++)
        OSL_SemUp(q->count);
    for (FsfItemHeader *i = q->pending; i; i = nextOf(i)) {
        OSL_Log(LOG_LEVEL_FSF, "corq_kill waking waiting thread\n");
        __atomic_store_n(&i->error, FS_E_CORQ_QKILLED, __ATOMIC_RELEASE);
        OSL_SemUp(i->sem);
    }
    for (FsfItemHeader *i = q->processing; i; i = nextProcOf(i)) {
        OSL_Log(LOG_LEVEL_FSF, "corq_kill waking processing thread\n");
        __atomic_store_n(&i->error, FS_E_CORQ_QKILLED, __ATOMIC_RELEASE);
        OSL_SemUp(i->sem);
    }
}

int corq_requeueLent(corq *q, uint32_t opener)
{
    int n = 0;
    {
        Lock l(q);
        if (isDying(q))
            return 0;
        for (FsfItemHeader **p = &q->processing; *p;) {
            FsfItemHeader *item = *p;
            if (lenderOf(item) != opener) {
                p = reinterpret_cast<FsfItemHeader **>(&item->nextProcessing);
                continue;
            }
            *p = nextProcOf(item);
            item->nextProcessing = nullptr;
            setLender(item, 0);
            item->state = FSF_ITEM_QUEUED;
            appendPending(q, item);
            n++;
        }
    }
    if (n > 0)
        OSL_Log(LOG_LEVEL_ERROR, "corq_requeueLent: %d items of a closed daemon queued again\n", n);
    for (int i = 0; i < n; i++)
        OSL_SemUp(q->count);
    return n;
}

int corq_takeCopy(corq *q, int cap, unsigned char **copy, int *copyLen, int *size, uint32_t opener)
{
    FsfItemHeader *item = nullptr;
    int rc = takeNext(q, &item);
    if (rc != 0)
        return rc;
    int full = item->nvalid + (int)FSF_ITEM_OVERHEAD;
    int n = full < cap ? full : cap;
    if (n < 0)
        n = 0;
    auto *buf = static_cast<unsigned char *>(kmem_alloc(n > 0 ? n : 1, KM_SLEEP));
    memcpy(buf, item, n);
    if (full > cap) {
        // The daemon cannot answer what it did not receive whole: its sender hears of it now
        // instead of sleeping until the queue dies.
        item->error = FSF_E_READSHORT;
        completeLocked(q, item);
    } else {
        setLender(item, opener);   // after the copy: the daemon sees the word as zero
    }
    OSL_SemUp(q->mutex);
    *copy = buf;
    *copyLen = n > 0 ? n : 1;
    *size = full;
    return 0;
}

void corq_failLent(corq *q, void *self, int error)
{
    Lock l(q);
    if (isDying(q))
        return;
    if (FsfItemHeader *item = findProcessing(q, self)) {
        item->error = error;
        completeLocked(q, item);
    }
}

int corq_lentNalloc(corq *q, void *self)
{
    Lock l(q);
    if (isDying(q))
        return FSF_E_NOITEM;
    FsfItemHeader *item = findProcessing(q, self);
    return item ? item->nalloc : FSF_E_NOITEM;
}

int corq_answer(corq *q, void *self, const unsigned char *ans, int nvalid)
{
    Lock l(q);
    if (isDying(q))
        return FSF_E_NOITEM;
    FsfItemHeader *item = findProcessing(q, self);
    if (!item)
        return FSF_E_NOITEM;
    if (nvalid < 0 || nvalid > item->nalloc) {
        OSL_Log(LOG_LEVEL_ERROR, "driver_write: nvalid %d > nalloc %d\n", nvalid, item->nalloc);
        item->result = FSF_E_NVALIDTOOBIG;
    } else {
        size_t end = (size_t)nvalid + FSF_ITEM_OVERHEAD;
        memcpy(reinterpret_cast<unsigned char *>(item) + FSF_ITEM_ANSWER_FROM, ans + FSF_ITEM_ANSWER_FROM,
               end - FSF_ITEM_ANSWER_FROM);
    }
    completeLocked(q, item);
    return 0;
}

}
