// The inode-id list: identities of files seen under a mount with an age-based clean-up. Nothing
// in the module enters files yet; the INH command dumps it, cleans it and sets its clean-up.
#include <cstring>

#include "driver/drv.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"

namespace {

// Sentinel of a circular, doubly linked list: the first entry is its next, the newest its prev,
// and an empty list points back to itself. inh_init must link it before a walk, because the loops
// end at its address and not at null.
InhEntry idHead;
int g_cleanUpTime;        // ms
int g_cleanCount;
void *id_sem;
int g_inhDepth;

bool empty() { return idHead.next == &idHead; }

} // namespace

extern "C" {

// Takes the list's lock for 1, gives it back for 0 and destroys it for other values. The depth
// changes only while the semaphore is held, so a value above 0 on entry means two holders at once.
void inh_sem(int op)
{
    if (op == 1) {
        if (!id_sem)
            id_sem = OSL_SemCreate(OSL_SEM_PRIVATE);
        OSL_SemDown(id_sem);
        if (g_inhDepth++ > 0)
            OSL_Log(LOG_LEVEL_PANIC, "inh_sem lock entered twice!!!");
    } else if (op == 0) {
        g_inhDepth--;
        OSL_SemUp(id_sem);
    } else if (id_sem) {
        OSL_SemDestroy(id_sem);
        id_sem = nullptr;
    }
}

void inh_init(void)
{
    idHead.next = idHead.prev = &idHead;
    g_cleanUpTime = 30000;
    g_cleanCount = 30;
    g_inhDepth = 0;
    // Made here rather than at first use: two first users would each make one.
    if (!id_sem)
        id_sem = OSL_SemCreate(OSL_SEM_PRIVATE);
}

void inh_destroy(void)
{
    inh_sem(1);
    while (!empty()) {
        InhEntry *e = idHead.next;
        idHead.next = e->next;
        cormem_free(e);
    }
    // The loop moves only next, which the last entry has led back to the head; prev still names a
    // freed entry until it is reset here.
    idHead.prev = &idHead;
    inh_sem(0);
    inh_sem(2);
}

int inh_add(int64_t nodeId, int64_t parentId, int type, const char *mount, const char *name)
{
    auto *e = static_cast<InhEntry *>(cormem_memalign(-8, sizeof(InhEntry), "inha"));
    if (!e)
        return FS_E_NOMEM;
    e->nodeId = nodeId;
    e->parentId = parentId;
    e->type = type;
    e->created = (uint32_t)OSL_MSeconds();
    strncpy(e->mount, mount ? mount : "", INH_NAME_BYTES - 1);
    strncpy(e->name, name ? name : "", INH_NAME_BYTES - 1);
    // The entry is filled before the lock is taken, so the lock covers just the linking. It goes
    // in before the head, which is the tail, so walks run from oldest to newest.
    inh_sem(1);
    e->next = &idHead;
    e->prev = idHead.prev;
    idHead.prev->next = e;
    idHead.prev = e;
    inh_sem(0);
    return 0;
}

int inh_count(void)
{
    inh_sem(1);
    int n = 0;
    for (InhEntry *e = idHead.next; e != &idHead; e = e->next)
        n++;
    inh_sem(0);
    return n;
}

void inh_dump(void)
{
    inh_sem(1);
    OSL_Log(LOG_LEVEL_PRINT, "**** inh_dump start ****");
    for (InhEntry *e = idHead.next; e != &idHead; e = e->next)
        OSL_Log(LOG_LEVEL_PRINT, "0x%p id:%10lld parent:%10lld time:%d [%s] [%s] ", (void *)e, (long long)e->nodeId,
                (long long)e->parentId, (int)e->created, e->mount, e->name);
    OSL_Log(LOG_LEVEL_PRINT, "**** inh_dump complete ****");
    inh_sem(0);
}

void inh_cleanup(int)
{
    inh_sem(1);
    if (!empty()) {
        uint32_t now = (uint32_t)OSL_MSeconds();
        OSL_Log(LOG_LEVEL_DEBUG1, "inh_cleanup entered time:%d", (int)now);
        // Types 1 and 2 are pinned and stay at any age. With the initial 30000 ms, another entry
        // stays at age 30000 and goes at 30001. The successor is read first because the entry may
        // be freed in this pass.
        for (InhEntry *e = idHead.next; e != &idHead;) {
            InhEntry *next = e->next;
            // Age as a difference, so that the clock's wrap does not make old entries young.
            if (e->type != 1 && e->type != 2 && now - e->created > (uint32_t)g_cleanUpTime) {
                OSL_Log(LOG_LEVEL_DEBUG1, "inh_cleanup 0x%p [%s] id:%lld ", (void *)e, e->name, (long long)e->nodeId);
                e->prev->next = e->next;
                e->next->prev = e->prev;
                cormem_free(e);
            }
            e = next;
        }
    }
    OSL_Log(LOG_LEVEL_DEBUG1, "inh_cleanup exited");
    inh_sem(0);
}

// Each argument works both ways: null is skipped, a negative value is replaced by the current
// setting, and zero or more becomes the new setting. Seconds are kept as milliseconds, so 5 is
// stored as 5000.
void inh_setup(int *count, int *seconds)
{
    inh_sem(1);
    if (count) {
        if (*count < 0)
            *count = g_cleanCount;
        else
            g_cleanCount = *count;
    }
    if (seconds) {
        if (*seconds < 0)
            *seconds = g_cleanUpTime / 1000;
        else
            g_cleanUpTime = *seconds * 1000;
    }
    inh_sem(0);
}

}
