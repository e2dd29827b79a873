#include "runtime/core/cormem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/user/testlog.h"

namespace {

int used()
{
    int u = -1, other = -1;
    cormem_stats(&u, &other);
    EXPECT_EQ(other, 0);
    return u;
}

CormemHeader *hdr(void *p) { return reinterpret_cast<CormemHeader *>(static_cast<char *>(p) - sizeof(CormemHeader)); }

} // namespace

TEST(Cormem, AlignmentZeroFillAndAccounting)
{
    TestLog log(LOG_LEVEL_ERROR);
    const int hs = static_cast<int>(sizeof(CormemHeader));
    struct Case { int align; int size; int effective; bool zero; int total; };
    const Case cases[] = {
        {-8, 10, 8, true, hs + 16 + 4},
        {8, 1, 8, false, hs + 8 + 4},
        {8, 0, 8, false, hs + 0 + 4},
        {512, 100, 512, false, hs + 104 + 4 + 512},
        {-8192, 4096, 8192, true, hs + 4096 + 4 + 8192},
        {16384, 64, 8192, false, hs + 64 + 4 + 8192},
        {-16, 24, 16, true, hs + 24 + 4 + 16},
    };
    for (const Case &c : cases) {
        int before = used();
        unsigned char *p = static_cast<unsigned char *>(cormem_memalign(c.align, c.size, "tst1"));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(g_sizeofMem, hs);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(c.effective), 0u) << c.align;
        EXPECT_EQ(used() - before, c.total) << "align " << c.align << " size " << c.size;
        CormemHeader *h = hdr(p);
        EXPECT_EQ(h->magic2, CORMEM_MAGIC2);
        EXPECT_EQ(h->align, c.effective);
        EXPECT_EQ(h->requested, c.size);
        EXPECT_GE(static_cast<char *>(static_cast<void *>(h)), static_cast<char *>(h->raw));
        if (c.zero) {
            for (int i = 0; i < c.size; ++i)
                ASSERT_EQ(p[i], 0) << "byte " << i;
        }
        memset(p, 0x5a, static_cast<size_t>(c.size));   // a full write leaves the guard intact
        char tag[5];
        EXPECT_STREQ(cormem_gettag(p, tag), "tst1");
        EXPECT_EQ(cormem_free(p), c.size);
        EXPECT_EQ(used(), before);
    }
    EXPECT_EQ(log.count("Memory Corruption"), 0u);
    EXPECT_EQ(log.count("Error "), 0u);
}

TEST(Cormem, GuardsAndBadFrees)
{
    TestLog log(LOG_LEVEL_ERROR);
    EXPECT_EQ(cormem_free(nullptr), 0);
    EXPECT_EQ(log.text(), "");

    // One byte past the rounded user area is caught; the block is released all the same.
    char *p = static_cast<char *>(cormem_memalign(8, 16, "ovr1"));
    ASSERT_NE(p, nullptr);
    int before = used();
    p[16] = 'X';
    EXPECT_EQ(cormem_free(p), 16);
    EXPECT_EQ(log.count("Memory Corruption: End of memory was over written!! tag:ovr1\n"), 1u);
    EXPECT_LT(used(), before);

    // A write into the rounding slack (size 10, byte 12) is not an overrun of the guard.
    log.clear();
    p = static_cast<char *>(cormem_memalign(8, 10, "slk1"));
    p[12] = 'X';
    EXPECT_EQ(cormem_free(p), 10);
    EXPECT_EQ(log.text(), "");

    // A pointer into the middle of a live block is no block: refused, nothing changes.
    p = static_cast<char *>(cormem_memalign(-8, 64, "mid1"));
    before = used();
    EXPECT_EQ(cormem_free(p + 16), -1);
    EXPECT_EQ(log.count("cormem_free could not locate the proper memory"), 1u);
    EXPECT_EQ(used(), before);

    // A header whose last word was overwritten is refused too.
    uint32_t saved = hdr(p)->magic2;
    hdr(p)->magic2 = 0x12345678;
    EXPECT_EQ(cormem_free(p), -1);
    EXPECT_EQ(used(), before);
    hdr(p)->magic2 = saved;
    EXPECT_EQ(cormem_free(p), 64);

#if !defined(__SANITIZE_ADDRESS__)
    // The second free of a block reads its (released) header: only without the address
    // sanitizer, which rightly flags that read.
    p = static_cast<char *>(cormem_memalign(8, 32, "dbl1"));
    before = used();
    EXPECT_EQ(cormem_free(p), 32);
    EXPECT_EQ(cormem_free(p), -1);
    EXPECT_EQ(used(), before - (static_cast<int>(sizeof(CormemHeader)) + 32 + 4));
#endif
}

TEST(Cormem, NegativeAndOverflowingSizesAreRefused)
{
    TestLog log(LOG_LEVEL_ERROR);
    int before = used();
    const int sizes[] = {-1, -40, INT_MIN, INT_MAX, INT_MAX - 7, INT_MAX - 40};
    for (int align : {8, -8, 8192}) {
        for (int size : sizes) {
            EXPECT_EQ(cormem_memalign(align, size, "big1"), nullptr) << align << " " << size;
        }
    }
    EXPECT_EQ(used(), before);
    EXPECT_EQ(log.count("sol_cormem malloc failed"), 18u);
}

TEST(Cormem, WalkListsNewestFirstAndDestroyFreesAll)
{
    TestLog log(LOG_LEVEL_PRINT);
    cormem_destroy();
    ASSERT_EQ(used(), 0);
    void *a = cormem_memalign(8, 8, "aaaa");
    void *b = cormem_memalign(512, 8, "bbbb");
    void *c = cormem_memalign(-8, 40, "cc");   // a short tag is padded, not over-read
    ASSERT_TRUE(a && b && c);
    log.clear();
    cormem_walk();
    std::string t = log.text();
    size_t pc = t.find("tag:cc align:8 request:40\n");
    size_t pb = t.find("tag:bbbb align:512 request:8\n");
    size_t pa = t.find("tag:aaaa align:8 request:8\n");
    ASSERT_NE(pc, std::string::npos) << t;
    ASSERT_NE(pb, std::string::npos) << t;
    ASSERT_NE(pa, std::string::npos) << t;
    EXPECT_LT(pc, pb);
    EXPECT_LT(pb, pa);
    EXPECT_EQ(log.count("current:"), 3u);
    EXPECT_NE(t.find("cormem_walk total memory:" + std::to_string(used()) + "\n"), std::string::npos);

    EXPECT_EQ(cormem_free(b), 8);
    log.clear();
    cormem_walk();
    EXPECT_EQ(log.count("current:"), 2u);

    // Destroy finishes even when one block's header was trampled, and leaves the list empty.
    void *lost = hdr(a)->raw;
    hdr(a)->magic2 = 0;
    log.level() = LOG_LEVEL_INFO;
    cormem_destroy();
    EXPECT_EQ(log.count("cormem_free could not locate the proper memory"), 1u);
    EXPECT_EQ(log.count("MEM_destroy Complete\n"), 1u);
    OSL_freemem(lost, 0);   // what destroy had to give up on
    log.clear();
    cormem_walk();
    EXPECT_EQ(log.count("current:"), 0u);
    void *d = cormem_memalign(8, 8, "dddd");   // the allocator still works afterwards
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(cormem_free(d), 8);
}

TEST(Cormem, ThreadsShareOneConsistentList)
{
    TestLog log(LOG_LEVEL_ERROR);
    int before = used();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &failures] {
            std::vector<void *> live;
            for (int i = 0; i < 2000; ++i) {
                void *p = cormem_memalign((i & 1) ? -8 : 512, (i * 7 + t) % 300, "thrd");
                if (!p) { ++failures; continue; }
                live.push_back(p);
                if (live.size() > 16) {
                    if (cormem_free(live.front()) < 0) ++failures;
                    live.erase(live.begin());
                }
            }
            for (void *p : live)
                if (cormem_free(p) < 0) ++failures;
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(used(), before);
    EXPECT_EQ(log.text(), "");
}

TEST(Cormem, BlocksFreedByOtherThreadsLeaveEveryListWhole)
{
    // Each thread's blocks sit in the list of that thread; here every block is freed by another
    // thread, while that thread allocates and frees blocks of its own.
    TestLog log(LOG_LEVEL_PRINT);
    int before = used();
    constexpr int kThreads = 12, kBlocks = 300;
    std::vector<std::vector<void *>> blocks(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &blocks] {
            for (int i = 0; i < kBlocks; ++i)
                blocks[t].push_back(cormem_memalign((i & 1) ? -8 : 64, 8 + (i * 13 + t) % 500, "xthr"));
        });
    for (auto &th : threads)
        th.join();
    threads.clear();
    log.clear();
    cormem_walk();
    EXPECT_EQ(log.count("tag:xthr"), static_cast<size_t>(kThreads * kBlocks));
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &blocks, &failures] {
            for (void *p : blocks[(t + 1) % kThreads]) {
                if (cormem_free(p) < 0)
                    ++failures;
                void *own = cormem_memalign(8, 24, "xown");
                if (!own || cormem_free(own) != 24)
                    ++failures;
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(used(), before);
    log.clear();
    cormem_walk();
    EXPECT_EQ(log.count("tag:xthr"), 0u);
    EXPECT_EQ(log.count("tag:xown"), 0u);
    EXPECT_EQ(log.count("Error "), 0u);
}
