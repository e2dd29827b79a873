// Tagged allocator. The lists, the byte count and the locks are constant-initialised statics,
// set up on the first allocation: one copy per process, shared with the plug-ins a program loads.
//
// The live blocks are spread over a few lists, each with its own lock, so that threads do not
// queue on one lock for every allocation and free. A thread puts its blocks into the list it was
// given at its first allocation; a block remembers its list in the low bits of its prev link
// (headers are 8-byte aligned), so that any thread can free it.
#include "runtime/core/cormem.h"

#include <cstring>

#include "runtime/core/log.h"
#include "runtime/core/osl.h"

namespace {

constexpr int kShards = 8;
constexpr uintptr_t kShardMask = kShards - 1;
static_assert(alignof(CormemHeader) >= kShards);

struct alignas(64) Shard {
    CormemHeader head;                         // sentinel of the list, newest first
    alignas(16) unsigned char semData[128];
    int holders;
};

}  // namespace

extern "C" {

int32_t g_kmemstat = 0;
int     g_sizeofMem = 0;

static Shard g_shards[kShards];
static int g_mem_state = 0;   // 0 not set up, 1 being set up, 2 ready
static int g_mem_nextShard = 0;

}

static_assert(sizeof(Shard::semData) >= 48);

namespace {

constexpr int kGuardSize = 4;
// Largest size whose total still fits the 32-bit counters.
constexpr long long kMaxTotal = 0x7fffffffLL;
// A freed block is filled with the free fill up to this many bytes: enough to mark the fields a
// stale pointer would read, without writing a whole 64 KiB frame again on every free.
constexpr int32_t kFreeFillMax = 4096;

thread_local int t_shard = -1;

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

// A free reads the block's list from its prev link before it takes that list's lock, while a
// neighbour's unlink may rewrite the link under the lock: the list bits never change while the
// block is live, but the word is shared, so every access to it is atomic.
inline uintptr_t prevWord(const CormemHeader *h)
{
    return reinterpret_cast<uintptr_t>(__atomic_load_n(&h->prev, __ATOMIC_RELAXED));
}

inline int shardOf(const CormemHeader *h) { return static_cast<int>(prevWord(h) & kShardMask); }

inline CormemHeader *prevOf(const CormemHeader *h) { return reinterpret_cast<CormemHeader *>(prevWord(h) & ~kShardMask); }

inline void setPrev(CormemHeader *h, CormemHeader *p, int shard)
{
    auto *word = reinterpret_cast<CormemHeader *>(reinterpret_cast<uintptr_t>(p) | static_cast<uintptr_t>(shard));
    __atomic_store_n(&h->prev, word, __ATOMIC_RELAXED);
}

void memLock(int s)
{
    if (OSL_SemDown(g_shards[s].semData) != 0)
        OSL_Log(LOG_LEVEL_PANIC, "cormem:Failed to take semaphore!\n");
    if (g_shards[s].holders++ > 0)
        OSL_Log(LOG_LEVEL_PANIC, "inh_sem lock entered twice!!!");
}

void memUnlock(int s)
{
    --g_shards[s].holders;
    OSL_SemUp(g_shards[s].semData);
}

void setUp()
{
    int state = __atomic_load_n(&g_mem_state, __ATOMIC_ACQUIRE);
    if (state == 2)
        return;
    int expected = 0;
    if (__atomic_compare_exchange_n(&g_mem_state, &expected, 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        g_sizeofMem = static_cast<int>(sizeof(CormemHeader));
        for (int s = 0; s < kShards; ++s) {
            if (OSL_SemCreateM(OSL_SEM_PRIVATE, g_shards[s].semData) != 0)
                OSL_Log(LOG_LEVEL_PANIC, "cormem:Failed to create semaphore!\n");
            memLock(s);
            g_shards[s].head.next = &g_shards[s].head;
            setPrev(&g_shards[s].head, &g_shards[s].head, s);
            memUnlock(s);
        }
        __atomic_store_n(&g_mem_state, 2, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&g_mem_state, __ATOMIC_ACQUIRE) != 2)
        OSL_SleepMS(1);
}

int myShard()
{
    if (t_shard < 0)
        t_shard = static_cast<int>(__atomic_fetch_add(&g_mem_nextShard, 1, __ATOMIC_RELAXED) & kShardMask);
    return t_shard;
}

// Caller holds the lock of list s.
void link(CormemHeader *h, int s)
{
    CormemHeader *head = &g_shards[s].head;
    h->next = head->next;
    setPrev(h, head, s);
    setPrev(head->next, h, s);
    head->next = h;
}

// Caller holds the lock of the block's list.
void unlink(CormemHeader *h)
{
    int s = shardOf(h);
    CormemHeader *p = prevOf(h);
    p->next = h->next;
    setPrev(h->next, p, s);
    h->next = nullptr;
    __atomic_store_n(&h->prev, static_cast<CormemHeader *>(nullptr), __ATOMIC_RELAXED);
}

void addStat(int32_t delta) { __atomic_add_fetch(&g_kmemstat, delta, __ATOMIC_RELAXED); }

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

// Steps shared by cormem_free and cormem_destroy once the block is known to be live; locked:
// the caller holds the lock of the block's list.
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
    int s = shardOf(h);
    if (!locked)
        memLock(s);
    unlink(h);
    if (!locked)
        memUnlock(s);
    addStat(static_cast<int32_t>(0u - static_cast<uint32_t>(total)));
    std::memset(p, CORMEM_FREEFILL, static_cast<size_t>(requested < kFreeFillMax ? requested : kFreeFillMax));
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

    int s = myShard();
    memLock(s);
    link(h, s);
    memUnlock(s);
    addStat(h->total);
    int32_t used = __atomic_load_n(&g_kmemstat, __ATOMIC_RELAXED);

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
    for (int s = 0; s < kShards; ++s) {
        memLock(s);
        for (CormemHeader *h = g_shards[s].head.next; h != &g_shards[s].head; h = h->next) {
            char tag[5];
            tagText(h, tag);
            OSL_Log(LOG_LEVEL_PRINT, "current:%p size:%d tag:%s align:%d request:%d\n",
                    static_cast<void *>(h), h->total, tag, h->align, h->requested);
        }
        memUnlock(s);
    }
    OSL_Log(LOG_LEVEL_PRINT, "**************** cormem_walk Complete ****************\n");
}

void cormem_destroy(void)
{
    setUp();
    OSL_Log(LOG_LEVEL_INFO, "MEM_destroy Start\n");
    OSL_Log(LOG_LEVEL_INFO, "MEM_destroy total memory:%d\n", __atomic_load_n(&g_kmemstat, __ATOMIC_RELAXED));
    for (int s = 0; s < kShards; ++s) {
        memLock(s);
        while (g_shards[s].head.next != &g_shards[s].head) {
            CormemHeader *h = g_shards[s].head.next;
            char tag[5];
            tagText(h, tag);
            OSL_Log(LOG_LEVEL_INFO, "cormem_destroy\tp:%p size:%d tag:%s used:%d orig:%p\n", userOf(h),
                    h->total, tag, __atomic_load_n(&g_kmemstat, __ATOMIC_RELAXED), h->raw);
            if (h->magic2 != CORMEM_MAGIC2) {
                // Its header was overwritten: size and raw pointer cannot be trusted, so the
                // block is only taken off the list (its memory stays lost) and the pass goes on.
                OSL_Log(LOG_LEVEL_ERROR, "cormem_free could not locate the proper memory: 0x%x\n",
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(userOf(h))));
                unlink(h);
                continue;
            }
            release(h, true);
        }
        memUnlock(s);
    }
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
