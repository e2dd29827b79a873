// Tagged allocator. The list, its byte count and its lock are constant-initialised statics, set
// up on the first allocation: one copy per process, shared with the plug-ins a program loads.
#include "runtime/core/cormem.h"

#include <cstring>

#include "runtime/core/log.h"
#include "runtime/core/osl.h"

extern "C" {

int32_t g_kmemstat = 0;
int     g_sizeofMem = 0;

static CormemHeader sol_cormemHead;
alignas(16) static unsigned char g_mem_sem_data[128];
static void *g_mem_sem = nullptr;
static int g_mem_holders = 0;
static int g_mem_state = 0;   // 0 not set up, 1 being set up, 2 ready

}

static_assert(sizeof(g_mem_sem_data) >= 48);

namespace {

constexpr int kGuardSize = 4;
// Largest size whose total still fits the 32-bit counters.
constexpr long long kMaxTotal = 0x7fffffffLL;

inline long long round8(long long n) { return (n + 7) & ~7LL; }

void copyTag(char dst[5], const char *tag)
{
    std::memset(dst, 0, 5);
    if (tag)
        for (int i = 0; i < 4 && tag[i]; ++i)
            dst[i] = tag[i];
}

void tagText(const CormemHeader *h, char out[5])
{
    std::memcpy(out, h->tag, 4);
    out[4] = '\0';
}

void memLock()
{
    if (OSL_SemDown(g_mem_sem) != 0)
        OSL_Log(LOG_LEVEL_PANIC, "cormem:Failed to take semaphore!\n");
    if (g_mem_holders++ > 0)
        OSL_Log(LOG_LEVEL_PANIC, "inh_sem lock entered twice!!!");
}

void memUnlock()
{
    --g_mem_holders;
    OSL_SemUp(g_mem_sem);
}

void setUp()
{
    int state = __atomic_load_n(&g_mem_state, __ATOMIC_ACQUIRE);
    if (state == 2)
        return;
    int expected = 0;
    if (__atomic_compare_exchange_n(&g_mem_state, &expected, 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        if (OSL_SemCreateM(OSL_SEM_PRIVATE, g_mem_sem_data) != 0)
            OSL_Log(LOG_LEVEL_PANIC, "cormem:Failed to create semaphore!\n");
        g_mem_sem = g_mem_sem_data;
        g_sizeofMem = static_cast<int>(sizeof(CormemHeader));
        memLock();
        sol_cormemHead.next = &sol_cormemHead;
        sol_cormemHead.prev = &sol_cormemHead;
        memUnlock();
        __atomic_store_n(&g_mem_state, 2, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&g_mem_state, __ATOMIC_ACQUIRE) != 2)
        OSL_SleepMS(1);
}

inline CormemHeader *headerOf(void *user)
{
    return reinterpret_cast<CormemHeader *>(static_cast<char *>(user) - sizeof(CormemHeader));
}

inline void *userOf(CormemHeader *h) { return reinterpret_cast<char *>(h) + sizeof(CormemHeader); }

inline unsigned char *guardOf(CormemHeader *h)
{
    return static_cast<unsigned char *>(userOf(h)) + round8(h->requested);
}

inline uint32_t magic2Before(const void *user)
{
    uint32_t m;
    std::memcpy(&m, static_cast<const char *>(user) - sizeof(uint32_t), sizeof m);
    return m;
}

// Steps shared by cormem_free and cormem_destroy once the block is known to be live.
int release(CormemHeader *h, bool locked)
{
    void *p = userOf(h);
    char tag[5];
    tagText(h, tag);
    uint32_t guard;
    unsigned char *g = guardOf(h);
    std::memcpy(&guard, g, sizeof guard);
    if (guard != CORMEM_GUARD)
        OSL_Log(LOG_LEVEL_ERROR, "Memory Corruption: End of memory was over written!! tag:%s\n", tag);
    h->magic2 = 0;
    std::memset(g, 0, sizeof guard);
    void *raw = h->raw;
    int32_t total = h->total;
    int32_t requested = h->requested;
    OSL_Log(LOG_LEVEL_DEBUG1, "cormem_free\tp:%p size:%d tag:%s used:%d orig:%p\n", p, total, tag,
            __atomic_load_n(&g_kmemstat, __ATOMIC_RELAXED), raw);
    if (!locked)
        memLock();
    g_kmemstat = static_cast<int32_t>(static_cast<uint32_t>(g_kmemstat) - static_cast<uint32_t>(total));
    h->prev->next = h->next;
    h->next->prev = h->prev;
    h->next = h->prev = nullptr;
    if (!locked)
        memUnlock();
    std::memset(p, CORMEM_FREEFILL, static_cast<size_t>(requested));
    OSL_freemem(raw, static_cast<size_t>(total));
    return requested;
}

} // namespace

extern "C" {

void *cormem_memalign(int alignment, int size, const char *tag)
{
    setUp();
    char t[5];
    copyTag(t, tag);
    long long a = alignment < 0 ? -static_cast<long long>(alignment) : alignment;
    bool zero = alignment < 0;
    if (a > CORMEM_MAXALIGN)
        a = CORMEM_MAXALIGN;
    if (a == 0)
        a = 8;
    const long long hdr = static_cast<long long>(sizeof(CormemHeader));
    long long total = -1;
    if (size >= 0)
        total = hdr + round8(size) + kGuardSize + (a != 8 ? a : 0);
    if (total < 0 || total > kMaxTotal) {
        // A negative or overflowing size would make the header and guard land outside the block.
        OSL_Log(LOG_LEVEL_ERROR, "sol_cormem malloc failed size:%d tag:%s\n", size, t);
        return nullptr;
    }
    unsigned char *raw = static_cast<unsigned char *>(OSL_getmem(static_cast<size_t>(total)));
    if (!raw) {
        OSL_Log(LOG_LEVEL_ERROR, "sol_cormem malloc failed size:%d tag:%s\n", static_cast<int>(total), t);
        return nullptr;
    }
    if (zero)
        std::memset(raw, 0, static_cast<size_t>(total));
    uintptr_t user = reinterpret_cast<uintptr_t>(raw) + static_cast<uintptr_t>(hdr);
    if (a != 8)
        user = (user + static_cast<uintptr_t>(a) - 1) / static_cast<uintptr_t>(a) * static_cast<uintptr_t>(a);
    CormemHeader *h = headerOf(reinterpret_cast<void *>(user));
    h->raw = raw;
    h->magic1 = CORMEM_MAGIC1;
    h->requested = size;
    h->total = static_cast<int32_t>(total);
    std::memcpy(h->tag, t, 4);
    h->align = static_cast<int32_t>(a);
    h->magic2 = CORMEM_MAGIC2;
    uint32_t guard = CORMEM_GUARD;
    std::memcpy(guardOf(h), &guard, sizeof guard);

    memLock();
    g_kmemstat = static_cast<int32_t>(static_cast<uint32_t>(g_kmemstat) + static_cast<uint32_t>(h->total));
    int32_t used = g_kmemstat;
    h->next = sol_cormemHead.next;
    h->prev = &sol_cormemHead;
    sol_cormemHead.next->prev = h;
    sol_cormemHead.next = h;
    memUnlock();

    OSL_Log(LOG_LEVEL_DEBUG1, "cormem_memalign\tp:%p size:%d tag:%s used:%d sizeofMem:%d orig:%p\n",
            reinterpret_cast<void *>(user), static_cast<int>(total), t, used, g_sizeofMem,
            static_cast<void *>(raw));
    return reinterpret_cast<void *>(user);
}

int cormem_free(void *p, int)
{
    if (!p)
        return 0;
    if (magic2Before(p) != CORMEM_MAGIC2) {
        OSL_Log(LOG_LEVEL_ERROR, "cormem_free could not locate the proper memory: 0x%x\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
        return -1;
    }
    return release(headerOf(p), false);
}

void cormem_walk(void)
{
    setUp();
    OSL_Log(LOG_LEVEL_PRINT, "**************** cormem_walk Start ****************\n");
    OSL_Log(LOG_LEVEL_PRINT, "cormem_walk total memory:%d\n", __atomic_load_n(&g_kmemstat, __ATOMIC_RELAXED));
    memLock();
    for (CormemHeader *h = sol_cormemHead.next; h != &sol_cormemHead; h = h->next) {
        char tag[5];
        tagText(h, tag);
        OSL_Log(LOG_LEVEL_PRINT, "current:%p size:%d tag:%s align:%d request:%d\n",
                static_cast<void *>(h), h->total, tag, h->align, h->requested);
    }
    memUnlock();
    OSL_Log(LOG_LEVEL_PRINT, "**************** cormem_walk Complete ****************\n");
}

void cormem_destroy(void)
{
    setUp();
    OSL_Log(LOG_LEVEL_INFO, "MEM_destroy Start\n");
    OSL_Log(LOG_LEVEL_INFO, "MEM_destroy total memory:%d\n", __atomic_load_n(&g_kmemstat, __ATOMIC_RELAXED));
    memLock();
    while (sol_cormemHead.next != &sol_cormemHead) {
        CormemHeader *h = sol_cormemHead.next;
        char tag[5];
        tagText(h, tag);
        OSL_Log(LOG_LEVEL_INFO, "cormem_destroy\tp:%p size:%d tag:%s used:%d orig:%p\n", userOf(h),
                h->total, tag, g_kmemstat, h->raw);
        if (h->magic2 != CORMEM_MAGIC2) {
            // Its header was overwritten: size and raw pointer cannot be trusted, so the block
            // is only taken off the list (its memory stays lost) and the pass goes on.
            OSL_Log(LOG_LEVEL_ERROR, "cormem_free could not locate the proper memory: 0x%x\n",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(userOf(h))));
            h->prev->next = h->next;
            h->next->prev = h->prev;
            continue;
        }
        release(h, true);
    }
    memUnlock();
    OSL_Log(LOG_LEVEL_INFO, "MEM_destroy Complete\n");
}

void cormem_stats(int *used, int *other)
{
    if (used)
        *used = __atomic_load_n(&g_kmemstat, __ATOMIC_RELAXED);
    if (other)
        *other = 0;
}

char *cormem_gettag(const void *p, char *buf)
{
    if (!p)
        return buf;
    CormemHeader *h = headerOf(const_cast<void *>(p));
    char tag[5];
    tagText(h, tag);
    OSL_Log(LOG_LEVEL_DEBUG1, "cormem_gettag\tp:%p size:%d tag:%s used:%d orig:%p\n",
            static_cast<void *>(h), h->total, tag, __atomic_load_n(&g_kmemstat, __ATOMIC_RELAXED), h->raw);
    std::memcpy(buf, tag, 5);
    return buf;
}

void *cormem_realloc(void *, int) { return nullptr; }
int   cormem_check(void) { return 0; }
void  cormem_setDbg(int) {}
void  cormem_addmemory(void *, int) {}

}
