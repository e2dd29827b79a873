// Lease list and purge: every map a client holds has a lease with a key, a length and the
// identity of its holder; leases not renewed in time are purged and the file released.
#include <signal.h>
#include <sys/random.h>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "corvane/fserrors.h"
#include "mdc/mdc.h"
#include "runtime/core/byteorder.h"
#include "runtime/core/cormem.h"
#include "runtime/core/fsuni.h"
#include "runtime/core/log.h"

uint32_t globalKey;

int32_t MDC_LeaseClock(void)
{
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return -1;
    uint64_t ms = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    return (int32_t)(uint32_t)ms;
}

MdcClock g_leaseClock = MDC_LeaseClock;

namespace {

LeaseEntry leaseListHeadGlb = {&leaseListHeadGlb, &leaseListHeadGlb, nullptr, nullptr, nullptr, {0}, {0}, {0}, {0},
                               0, 0, 0, 0};
void      *leaseListLock;
int        g_leaseBusy;

// Indexes of the list, each bucket chained newest first: by key, and by file.
constexpr uint32_t kBuckets = 4096;
LeaseEntry *g_byKey[kBuckets];
LeaseEntry *g_byFile[kBuckets];

LeaseEntry **keyBucket(uint32_t key) { return &g_byKey[(key * 2654435761u) >> 20]; }

LeaseEntry **fileBucket(const unsigned char *fc)
{
    uint64_t h = 0;
    for (int i = 0; i < FS_COOKIE_BYTES; i += 8) {
        uint64_t w;
        memcpy(&w, fc + i, sizeof w);
        h = (h ^ w) * 0x9e3779b97f4a7c15ull;
    }
    return &g_byFile[h >> 52];
}

static_assert(kBuckets == 1u << 12);

uint32_t now() { return (uint32_t)g_leaseClock(); }

// Stored form of a lease length: negative lengths never expire.
uint32_t storedDuration(int32_t d) { return d < 0 ? MDC_LEASE_INFINITE : (uint32_t)d; }

LeaseEntry *findKey(uint32_t key)
{
    for (LeaseEntry *e = *keyBucket(key); e; e = e->knext)
        if (e->key == key)
            return e;
    return nullptr;
}

// The newest lease of key held by this sender; a lease of another sender does not answer.
LeaseEntry *findKeyFor(uint32_t key, const unsigned char *cc)
{
    LeaseEntry *e = findKey(key);
    if (e && cc && LAN_CompareCommCookies(e->commcookie, cc) != 0) {
        char a[64], b[64];
        OSL_Log(LOG_LEVEL_INFO, "lease 0x%x held by %s, asked for by %s\n", key,
                bytesToString(e->commcookie, 16, a), bytesToString(cc, 16, b));
        return nullptr;
    }
    return e;
}

void unchain(LeaseEntry **p, LeaseEntry *e, LeaseEntry *LeaseEntry::*link)
{
    for (; *p; p = &((*p)->*link)) {
        if (*p == e) {
            *p = e->*link;
            return;
        }
    }
}

void linkEntry(LeaseEntry *e)
{
    e->next = leaseListHeadGlb.next;
    e->prev = &leaseListHeadGlb;
    leaseListHeadGlb.next->prev = e;
    leaseListHeadGlb.next = e;
    LeaseEntry **k = keyBucket(e->key), **f = fileBucket(e->filecookie);
    e->knext = *k;
    *k = e;
    e->fnext = *f;
    *f = e;
}

void unlinkEntry(LeaseEntry *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    unchain(keyBucket(e->key), e, &LeaseEntry::knext);
    unchain(fileBucket(e->filecookie), e, &LeaseEntry::fnext);
}

// The newest lease of the file, or NULL.
LeaseEntry *findFile(const unsigned char *fc)
{
    for (LeaseEntry *e = *fileBucket(fc); e; e = e->fnext)
        if (CompareFileCookies(e->filecookie, fc) == 0)
            return e;
    return nullptr;
}

bool otherHolds(const unsigned char *fc) { return findFile(fc) != nullptr; }

}  // namespace

int CompareFileCookies(const unsigned char *a, const unsigned char *b)
{
    return memcmp(a, b, FS_COOKIE_BYTES) ? 1 : 0;
}

int CompareVolCookies(const unsigned char *a, const unsigned char *b)
{
    return memcmp(a, b, FS_COOKIE_BYTES) ? 1 : 0;
}

void LEASE_Init(void)
{
    if (!leaseListLock)
        leaseListLock = OSL_SemCreate(OSL_SEM_PRIVATE);
    leaseListHeadGlb.next = leaseListHeadGlb.prev = &leaseListHeadGlb;
    memset(g_byKey, 0, sizeof g_byKey);
    memset(g_byFile, 0, sizeof g_byFile);
    // Keys must not repeat across restarts: a client that still holds a key of an earlier run
    // would otherwise reach another client's new lease. Start from a random point.
    uint32_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != (ssize_t)sizeof seed)
        seed = (uint32_t)time(nullptr) * 2654435761u ^ (uint32_t)OSL_GetProcessId() << 16;
    globalKey = seed;
}

void LEASE_Reset(void)
{
    OSL_SemDown(leaseListLock);
    while (leaseListHeadGlb.next != &leaseListHeadGlb) {
        LeaseEntry *e = leaseListHeadGlb.next;
        unlinkEntry(e);
        cormem_free(e);
    }
    OSL_SemUp(leaseListLock);
}

int LEASE_Count(void)
{
    int n = 0;
    OSL_SemDown(leaseListLock);
    for (LeaseEntry *e = leaseListHeadGlb.next; e != &leaseListHeadGlb; e = e->next)
        n++;
    OSL_SemUp(leaseListLock);
    return n;
}

void DumpKey(const LeaseEntry *e)
{
    char buf[3 * FS_COOKIE_BYTES + 1];
    OSL_Log(LOG_LEVEL_DEBUG1, "Key Data for 0x%x\n", e->key);
    OSL_Log(LOG_LEVEL_DEBUG1, "  intention: %d\n", e->intention);
    OSL_Log(LOG_LEVEL_DEBUG1, "  creation time: %u,  duration %u\n", e->creation, e->duration);
    OSL_Log(LOG_LEVEL_DEBUG1, "  volcookie:%s\n", bytesToString(e->volcookie, FS_COOKIE_BYTES, buf));
    OSL_Log(LOG_LEVEL_DEBUG1, "  filecookie:%s\n", bytesToString(e->filecookie, FS_COOKIE_BYTES, buf));
    OSL_Log(LOG_LEVEL_DEBUG1, "  commcookie:%s\n", bytesToString(e->commcookie, MDC_COMMCOOKIE_BYTES, buf));
    OSL_Log(LOG_LEVEL_DEBUG1, "  msgcookie:%s\n", bytesToString(e->msgcookie, MDC_MSGCOOKIE_BYTES, buf));
    OSL_Log(LOG_LEVEL_DEBUG1, "\n");
}

int AddLeaseToList(const unsigned char *vc, const unsigned char *fc, const unsigned char *msgcookie,
                   const unsigned char *commcookie, int intention, int32_t duration, uint32_t *key,
                   FSLibrary *lib, const FSUNI *fileName)
{
    auto *n = static_cast<LeaseEntry *>(cormem_memalign(-8, sizeof(LeaseEntry), "sael"));
    if (!n) {
        OSL_Log(LOG_LEVEL_ERROR, "Out of memory in AddToLeaseList\n");
        return -1;
    }
    memcpy(n->volcookie, vc, FS_COOKIE_BYTES);
    memcpy(n->filecookie, fc, FS_COOKIE_BYTES);
    memcpy(n->msgcookie, msgcookie, MDC_MSGCOOKIE_BYTES);
    memcpy(n->commcookie, commcookie, MDC_COMMCOOKIE_BYTES);
    n->lib = lib;

    OSL_SemDown(leaseListLock);
    if (g_leaseBusy)
        OSL_Log(LOG_LEVEL_ERROR, "Semaphore breakdown in AddLeaseToList\n");
    g_leaseBusy = 1;
    LeaseEntry *e = nullptr;
    for (LeaseEntry *x = *fileBucket(fc); x; x = x->fnext) {
        if (CompareFileCookies(x->filecookie, fc) == 0 && LAN_CompareMessageCookies(x->msgcookie, msgcookie) == 0 &&
            LAN_CompareCommCookies(x->commcookie, commcookie) == 0) {
            e = x;
            break;
        }
    }
    bool reused = e != nullptr;
    if (reused) {
        OSL_Log(LOG_LEVEL_DEBUG1, "MoreCookiesInList2\n");
        DumpKey(e);
        OSL_Log(LOG_LEVEL_INFO, "Duplicate lease detected.  Bailing...\n");
        cormem_free(n);
        OSL_Log(LOG_LEVEL_DEBUG1, "Re-using key 0x%x\n", e->key);
    } else {
        e = n;
        e->key = globalKey++;
    }
    e->intention = intention;
    e->creation = now();
    e->duration = storedDuration(duration);
    *key = e->key;
    if (!reused) {
        linkEntry(e);
        char name[1024] = "";
        if (fileName)
            fsuni2mb(name, fileName, sizeof name);
        OSL_Log(LOG_LEVEL_DEBUG1, "Added to lease list  key:0x%x  name:[%s]\n", e->key, name);
    } else {
        OSL_Log(LOG_LEVEL_DEBUG1, "Modified lease list  key:0x%x\n", e->key);
    }
    g_leaseBusy = 0;
    OSL_SemUp(leaseListLock);
    return 0;
}

int LEASE_GetCopyFor(uint32_t key, const unsigned char *cc, LeaseEntry *copy)
{
    OSL_SemDown(leaseListLock);
    LeaseEntry *e = findKeyFor(key, cc);
    if (e)
        *copy = *e;
    OSL_SemUp(leaseListLock);
    return e ? 0 : FS_E_INVALID_KEY;
}

int GetLeaseCopy(uint32_t key, LeaseEntry *copy) { return LEASE_GetCopyFor(key, nullptr, copy); }

int GetCookiesFromList(uint32_t key, unsigned char *vc, unsigned char *fc)
{
    LeaseEntry c;
    int r = GetLeaseCopy(key, &c);
    if (r == 0) {
        memcpy(vc, c.volcookie, FS_COOKIE_BYTES);
        memcpy(fc, c.filecookie, FS_COOKIE_BYTES);
    }
    return r;
}

int LEASE_ChangeFor(uint32_t key, const unsigned char *cc, int32_t duration)
{
    OSL_SemDown(leaseListLock);
    LeaseEntry *e = findKeyFor(key, cc);
    if (e) {
        e->creation = now();
        e->duration = storedDuration(duration);
    }
    OSL_SemUp(leaseListLock);
    return e ? 0 : -1;
}

int ChangeLeaseEntry(uint32_t key, int32_t duration) { return LEASE_ChangeFor(key, nullptr, duration); }

int LEASE_RemoveFor(uint32_t key, const unsigned char *cc, unsigned char *vc, unsigned char *fc, FSLibrary *lib,
                    const char *caller)
{
    OSL_SemDown(leaseListLock);
    LeaseEntry *e = findKeyFor(key, cc);
    if (!e) {
        OSL_SemUp(leaseListLock);
        return FS_E_FAILED;
    }
    unsigned char v[FS_COOKIE_BYTES], f[FS_COOKIE_BYTES];
    memcpy(v, e->volcookie, FS_COOKIE_BYTES);
    memcpy(f, e->filecookie, FS_COOKIE_BYTES);
    if (vc)
        memcpy(vc, v, FS_COOKIE_BYTES);
    if (fc)
        memcpy(fc, f, FS_COOKIE_BYTES);
    OSL_Log(LOG_LEVEL_DEBUG1, "RemoveLeaseFromList (%s) 0x%x\n", caller, key);
    unlinkEntry(e);
    bool due = true;
    if (otherHolds(f)) {
        OSL_Log(LOG_LEVEL_DEBUG1, "Skipping unlock,dup key detect (below)\n");
        DumpKey(e);
        due = false;
    }
    cormem_free(e);
    OSL_SemUp(leaseListLock);
    if (due && lib && lib->FS_UnlockMap)
        lib->FS_UnlockMap(v, f);
    return 0;
}

int RemoveLeaseFromList(uint32_t key, unsigned char *vc, unsigned char *fc, FSLibrary *lib, const char *caller)
{
    return LEASE_RemoveFor(key, nullptr, vc, fc, lib, caller);
}

int MoreCookiesInList(const unsigned char *fc)
{
    OSL_Log(LOG_LEVEL_DEBUG1, "MoreCookiesInList\n");
    LeaseEntry *e = findFile(fc);
    if (e)
        DumpKey(e);
    return e ? 1 : 0;
}

int32_t CalcLease(int32_t requested, int intention, FSLibrary *lib, const unsigned char *vc)
{
    int32_t len = requested != 0 ? requested
                                 : (intention == FS_INTENT_READ ? MDC_DEFAULT_READ_LEASE : MDC_DEFAULT_WRITE_LEASE);
    if (lib && lib->FS_GetMaxLeases && vc) {
        FSLONG rcap = len, wcap = len;
        if (lib->FS_GetMaxLeases(vc, &rcap, &wcap) == 0) {
            FSLONG given = intention == FS_INTENT_READ ? rcap : wcap;
            if (rcap == 0)
                rcap = MDC_DEFAULT_READ_LEASE;
            if (wcap == 0)
                wcap = MDC_DEFAULT_WRITE_LEASE;
            // A cap whose milliseconds do not fit a signed 32-bit length becomes one day.
            auto fix = [](FSLONG c) { return (int64_t)c * 1000 > INT32_MAX || (int64_t)c * 1000 < 0 ? 86400 : c; };
            rcap = fix(rcap);
            wcap = fix(wcap);
            int32_t cap = (intention == FS_INTENT_READ ? rcap : wcap) * 1000;
            // An infinite (negative) length is held to the cap too, unless the back-end left
            // the cap as it came in: then it set none for this intention.
            bool capped = len >= 0 || given != len;
            if (capped && (len < 0 || len > cap))
                len = cap;
        }
    }
    return len;
}

int PurgeLeaseList(void)
{
    OSL_SemDown(leaseListLock);
    uint32_t t = now();
    for (LeaseEntry *e = leaseListHeadGlb.next, *nx; e != &leaseListHeadGlb; e = nx) {
        nx = e->next;
        if (e->duration == MDC_LEASE_INFINITE)
            continue;
        uint32_t age = t - e->creation;
        if ((uint64_t)age < (uint64_t)e->duration + MDC_LEASE_GRACE)
            continue;
        unlinkEntry(e);
        OSL_Log(LOG_LEVEL_DEBUG1, "Purged lease  key:0x%x, intention:%d  duration:%u creation:%u time:%u\n", e->key,
                e->intention, e->duration, e->creation, t);
        if (!otherHolds(e->filecookie)) {
            OSL_Log(LOG_LEVEL_DEBUG1, "purging expired lease 0x%x\n", e->key);
            if (e->lib && e->lib->FS_UnlockMap)
                e->lib->FS_UnlockMap(e->volcookie, e->filecookie);
        }
        cormem_free(e);
    }
    OSL_SemUp(leaseListLock);
    return 0;
}

void ShiftLeaseClocks(uint32_t ms)
{
    OSL_SemDown(leaseListLock);
    uint32_t t = now();
    // Each lease is ms younger, but none younger than new: one renewed since the daemon went on
    // (a renewal that waited in its socket) must not get a creation ahead of the clock.
    for (LeaseEntry *e = leaseListHeadGlb.next; e != &leaseListHeadGlb; e = e->next) {
        uint32_t age = t - e->creation;
        e->creation = t - (age > ms ? age - ms : 0);
    }
    OSL_SemUp(leaseListLock);
    OSL_Log(LOG_LEVEL_ERROR, "The daemon did not run for %u ms: every lease runs that much longer\n", ms);
}

namespace {

volatile sig_atomic_t g_continued;

void onContinue(int) { g_continued = 1; }

}  // namespace

void *PurgeLeaseThread(void *)
{
    struct sigaction sa = {};
    sa.sa_handler = onContinue;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &sa, nullptr);
    for (;;) {
        uint32_t start = now();
        OSL_SleepMS(MDC_PURGE_INTERVAL);
        // The daemon was stopped and went on again: no client could renew while nobody answered,
        // and purging their leases now would cut their files back under them. The time away is
        // not counted against the leases. A stop shows as a sleep far too long; the SIGCONT that
        // ended it may reach its handler a moment after this thread woke.
        uint32_t took = now() - start;
        for (int i = 0; i < 20 && took > 2 * MDC_PURGE_INTERVAL && !g_continued; i++)
            OSL_SleepMS(50);
        if (g_continued) {
            g_continued = 0;
            if (took > MDC_PURGE_INTERVAL)
                ShiftLeaseClocks(took - MDC_PURGE_INTERVAL);
        }
        PurgeLeaseList();
    }
    return nullptr;
}
