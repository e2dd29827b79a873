// The core's shared/exclusive lock, built from three semaphores of the OS layer and four
// counters. A caller counted as active owns a ticket on its semaphore before it has taken it,
// so the counters always describe who holds the lock once the mutex is released.
#include <cstdint>
#include <initializer_list>

#include "fsf/fsf_util.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"

sharedsem *sharedsem_CreateWithTag(int semType, const char *tag)
{
    (void)tag;   // names the lock's use for readers of the code; nothing keeps it
    OSL_Log(LOG_LEVEL_DEBUG2, "sharedsem_Create\n");
    auto *s = static_cast<sharedsem *>(cormem_memalign(-8, sizeof(sharedsem), "SSCR"));
    if (!s)
        return nullptr;
    OSL_Log(LOG_LEVEL_DEBUG2, "sharedsem_Create allocated\n");
    s->mutex = OSL_SemCreate(semType);
    s->readOK = OSL_SemCreate(semType);
    s->writeOK = OSL_SemCreate(semType);
    if (!s->mutex || !s->readOK || !s->writeOK) {
        if (s->mutex) OSL_SemDestroy(s->mutex);
        if (s->readOK) OSL_SemDestroy(s->readOK);
        if (s->writeOK) OSL_SemDestroy(s->writeOK);
        cormem_free(s);
        return nullptr;
    }
    OSL_SemDown(s->readOK);
    OSL_SemDown(s->writeOK);
    OSL_Log(LOG_LEVEL_DEBUG2, "sharedsem_Create done\n");
    return s;
}

sharedsem *sharedsem_Create(int semType) { return sharedsem_CreateWithTag(semType, "untagged"); }

void sharedsem_Down(sharedsem *s, int mode)
{
    OSL_Log(LOG_LEVEL_DEBUG2, "sharedsem_Down %x mode:%d\n", (unsigned)(uintptr_t)s, mode);
    OSL_SemDown(s->mutex);
    void *ticket;
    if (mode == SHAREDSEM_SHARED) {
        ticket = s->readOK;
        if (s->activeWriters + s->waitingWriters == 0) {
            OSL_SemUp(s->readOK);
            s->activeReaders++;
        } else {
            s->waitingReaders++;
        }
    } else {
        ticket = s->writeOK;
        if (s->activeWriters + s->activeReaders + s->waitingWriters == 0) {
            OSL_SemUp(s->writeOK);
            s->activeWriters++;
        } else {
            s->waitingWriters++;
        }
    }
    OSL_SemUp(s->mutex);
    OSL_SemDown(ticket);
    OSL_Log(LOG_LEVEL_DEBUG2, "sharedsem_Down done\n");
}

// Under the mutex: the lock goes to one waiting writer.
static void handToWriter(sharedsem *s)
{
    OSL_SemUp(s->writeOK);
    s->activeWriters++;
    s->waitingWriters--;
}

void sharedsem_Up(sharedsem *s, int mode)
{
    OSL_SemDown(s->mutex);
    if (mode == SHAREDSEM_SHARED) {
        s->activeReaders--;
        if (s->activeReaders == 0 && s->waitingWriters > 0)
            handToWriter(s);
    } else {
        s->activeWriters--;
        if (s->waitingWriters > 0) {
            handToWriter(s);
        } else {
            while (s->waitingReaders > 0) {
                OSL_SemUp(s->readOK);
                s->activeReaders++;
                s->waitingReaders--;
            }
        }
    }
    OSL_SemUp(s->mutex);
    OSL_Log(LOG_LEVEL_DEBUG2, "sharedsem_Up done\n");
}

void sharedsem_Destroy(sharedsem *s)
{
    if (!s)
        return;
    for (void *sem : {s->mutex, s->readOK, s->writeOK}) {
        // Bounded: a semaphore that stays taken after this many releases is not ours to fix.
        for (int i = 0; i < 1000 && OSL_SemIsTaken(sem); ++i)
            OSL_SemUp(sem);
        OSL_SemDestroy(sem);
    }
    cormem_free(s);
}
