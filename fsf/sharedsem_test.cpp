// The reader/writer lock: who gets it in which order, and that it never lets a writer in with
// anybody else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "fsf/fsf.h"
#include "runtime/core/osl.h"
#include "runtime/core/cormem.h"

namespace {

// Waits (bounded) until cond holds.
bool eventually(const std::function<bool()> &cond)
{
    for (int i = 0; i < 5000; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// Counters are read under the lock's own mutex so the probe sees a settled state.
struct Counts {
    // Active means admitted, not yet returned: sharedsem_Down counts a caller before it takes its
    // ticket. So the tests use the waiting counts to see who is queued and Holder::holds to see
    // who is in.
    int ar, wr, aw, ww;
};
Counts counts(sharedsem *s)
{
    OSL_SemDown(s->mutex);
    Counts c{s->activeReaders, s->waitingReaders, s->activeWriters, s->waitingWriters};
    OSL_SemUp(s->mutex);
    return c;
}

// A thread that takes the lock, records that it holds it, and releases it when told.
struct Holder {
    sharedsem *s;
    int mode;
    std::atomic<bool> holds{false};
    std::atomic<bool> release{false};
    std::thread t;
    Holder(sharedsem *lock, int m) : s(lock), mode(m)
    {
        t = std::thread([this] {
            sharedsem_Down(s, mode);
            holds = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Cleared before the release, so that whoever gets the lock next can't be seen holding
            // it while this flag is still up.
            holds = false;
            sharedsem_Up(s, mode);
        });
    }
    void let() { release = true; }
    ~Holder()
    {
        // Destructors run last declared first and each joins its thread, so a holder that others
        // wait for must have been let go before the scope ends.
        release = true;
        t.join();
    }
};

constexpr int R = SHAREDSEM_SHARED;
// The lock treats a mode other than SHAREDSEM_SHARED as exclusive; 2 is also what
// maputils_ResetMap passes.
constexpr int W = 2;

TEST(Sharedsem, WaitingWriterBlocksNewReadersAndGoesFirst)
{
    sharedsem *s = sharedsem_Create(0);
    ASSERT_NE(s, nullptr);
    {
    // The inner scope joins the holders' threads before sharedsem_Destroy frees the lock they use.
    Holder r1(s, R), r2(s, R);
    ASSERT_TRUE(eventually([&] { return r1.holds && r2.holds; }));
    Holder w(s, W);
    // r3 must start only once w is queued; earlier it would be let in beside r1 and r2.
    ASSERT_TRUE(eventually([&] { return counts(s).ww == 1; }));
    Holder r3(s, R);
    ASSERT_TRUE(eventually([&] { return counts(s).wr == 1; }));
    EXPECT_FALSE(w.holds);
    EXPECT_FALSE(r3.holds);

    r1.let();
    r2.let();
    ASSERT_TRUE(eventually([&] { return w.holds.load(); }));
    EXPECT_FALSE(r3.holds);
    w.let();
    ASSERT_TRUE(eventually([&] { return r3.holds.load(); }));
    r3.let();
    }
    sharedsem_Destroy(s);
}

TEST(Sharedsem, ReleasingWriterHandsOverToTheNextWriterBeforeReaders)
{
    sharedsem *s = sharedsem_Create(0);
    {
    Holder w1(s, W);
    ASSERT_TRUE(eventually([&] { return w1.holds.load(); }));
    Holder r(s, R);
    ASSERT_TRUE(eventually([&] { return counts(s).wr == 1; }));
    // w2 queues after r, so by order of arrival the reader would be next; w2 getting in first
    // shows that writers are preferred.
    Holder w2(s, W);
    ASSERT_TRUE(eventually([&] { return counts(s).ww == 1; }));

    w1.let();
    ASSERT_TRUE(eventually([&] { return w2.holds.load(); }));
    EXPECT_FALSE(r.holds);
    w2.let();
    ASSERT_TRUE(eventually([&] { return r.holds.load(); }));
    r.let();
    }
    sharedsem_Destroy(s);
}

TEST(Sharedsem, WritersReleaseAdmitsEveryWaitingReader)
{
    sharedsem *s = sharedsem_Create(0);
    {
    Holder w(s, W);
    ASSERT_TRUE(eventually([&] { return w.holds.load(); }));
    Holder a(s, R), b(s, R), c(s, R);
    ASSERT_TRUE(eventually([&] { return counts(s).wr == 3; }));
    w.let();
    ASSERT_TRUE(eventually([&] { return a.holds && b.holds && c.holds; }));
    // All three keep their hold until the scope ends, so the counts are steady here.
    Counts k = counts(s);
    EXPECT_EQ(k.ar, 3);
    EXPECT_EQ(k.wr, 0);
    EXPECT_EQ(k.aw, 0);
    }
    sharedsem_Destroy(s);
}

TEST(Sharedsem, DestroyOfAnIdleLockFreesEverything)
{
    int before = 0, other = 0;
    cormem_stats(&before, &other);
    sharedsem *s = sharedsem_CreateWithTag(0, "test");
    sharedsem_Down(s, W);
    sharedsem_Up(s, W);
    sharedsem_Down(s, R);
    sharedsem_Up(s, R);
    // The mutex is free between calls, while readOK and writeOK stay taken whenever no ticket is
    // out; sharedsem_Destroy releases those two before destroying them.
    EXPECT_FALSE(OSL_SemIsTaken(s->mutex));
    sharedsem_Destroy(s);
    int after = 0;
    cormem_stats(&after, &other);
    EXPECT_EQ(after, before);
}

// Many threads, random modes: a writer is never inside with anybody, readers share.
TEST(Sharedsem, NoWriterEverSharesTheLock)
{
    sharedsem *s = sharedsem_Create(0);
    std::atomic<int> readers{0}, writers{0}, bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
        ts.emplace_back([&, t] {
            // A fixed seed per thread repeats its choice of modes, not the interleaving.
            std::mt19937 rng(1234 + t);
            for (int i = 0; i < 3000; ++i) {
                bool write = rng() % 4 == 0;
                sharedsem_Down(s, write ? W : R);
                if (write) {
                    // Each side announces itself before it looks for the other, so when a writer
                    // and a reader overlap at least one of them sees it. fetch_add returns the
                    // count before the addition, hence nonzero means a second writer.
                    if (writers.fetch_add(1) != 0 || readers.load() != 0)
                        bad++;
                    writers.fetch_sub(1);
                } else {
                    readers.fetch_add(1);
                    if (writers.load() != 0)
                        bad++;
                    readers.fetch_sub(1);
                }
                sharedsem_Up(s, write ? W : R);
            }
        });
    }
    for (auto &th : ts)
        th.join();
    EXPECT_EQ(bad.load(), 0);
    Counts k = counts(s);
    EXPECT_EQ(k.ar + k.wr + k.aw + k.ww, 0);
    sharedsem_Destroy(s);
}

} // namespace
