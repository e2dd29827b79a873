// The module's kernel OS layer, request queue and inode-id list on the kernel host's primitives,
// in one process: threads stand for the senders and the daemon's readers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver/drv.h"
#include "runtime/core/log.h"
#include "solhost/kernel/khost.h"

namespace {

using namespace std::chrono_literals;

// A thread working as a device call of this process, so that an interrupt reaches its sleeps.
struct Call {
    khost::Ctx ctx;
    std::thread t;
    // Set last by the thread, so a test that sees it true can read result and item without
    // joining.
    std::atomic<bool> done{false};
    int result = -100;
    FsfItemHeader *item = nullptr;

    template <class F> explicit Call(F fn)
    {
        ctx.isCall = true;
        ctx.proc = khost::procFor(getpid());
        t = std::thread([this, fn] {
            khost::setCurrent(&ctx);
            result = fn(this);
            khost::setCurrent(nullptr);
            done = true;
        });
    }
    // Joins without a time limit, so a test must answer, kill or interrupt a sleeping call before
    // its Call goes out of scope, or the test hangs here.
    ~Call()
    {
        if (t.joinable())
            t.join();
    }
    // Polls up to 2000 times with 1 ms sleeps and then gives up, so a call that never wakes fails
    // an assertion instead of blocking the test.
    bool finishes()
    {
        for (int i = 0; i < 2000 && !done; i++)
            std::this_thread::sleep_for(1ms);
        return done;
    }
};

// Gives each test a new queue and an emptied message log. The tests steer the order of threads by
// polling the queue's reader count or an item's state before they take the next step.
class Kern : public ::testing::Test {
protected:
    // The logger keeps the address of this field, so a test that assigns a new level changes the
    // threshold at once.
    int level = LOG_LEVEL_FSF;
    corq *q = nullptr;
    void SetUp() override
    {
        OSL_SetLog(&level, "SYSTEM", "test");
        khost::msgClear();
        q = corq_newQueue("DaemonHelper");
        ASSERT_NE(q, nullptr);
    }
    std::string log() { return khost::msgRing(); }

    // The thread sleeps in corq_addAndWait until its item is completed or the queue is killed. The
    // queue pointer is read when the thread runs, so q must not be swapped while a sender is
    // starting.
    std::unique_ptr<Call> sender(FsfItemHeader *item)
    {
        return std::make_unique<Call>([this, item](Call *) { return corq_addAndWait(q, item); });
    }
    std::unique_ptr<Call> reader()
    {
        return std::make_unique<Call>([this](Call *c) { return corq_getNext(q, &c->item); });
    }
    // Until n readers wait on the queue.
    bool readersWait(int n)
    {
        for (int i = 0; i < 2000; i++) {
            OSL_SemDown(q->mutex);
            int r = q->readers;
            OSL_SemUp(q->mutex);
            if (r == n)
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // Waiting for this state before starting another sender fixes the order in which two items
    // enter the queue.
    bool queued(FsfItemHeader *item)
    {
        for (int i = 0; i < 2000 && __atomic_load_n(&item->state, __ATOMIC_ACQUIRE) != FSF_ITEM_QUEUED; i++)
            std::this_thread::sleep_for(1ms);
        return item->state == FSF_ITEM_QUEUED;
    }
};

TEST_F(Kern, ItemsQueuedBeforeAnyReaderGoOutOldestFirst)
{
    FsfItemHeader *a = corq_alloc(8), *b = corq_alloc(8);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->self, a);
    EXPECT_EQ(a->nalloc, 8);
    auto sa = sender(a);
    ASSERT_TRUE(queued(a));
    auto sb = sender(b);
    ASSERT_TRUE(queued(b));
    FsfItemHeader *got = nullptr;
    ASSERT_EQ(corq_getNext(q, &got), 0);
    EXPECT_EQ(got, a);
    EXPECT_EQ(a->state, FSF_ITEM_PROCESSING);
    ASSERT_EQ(corq_getNext(q, &got), 0);
    EXPECT_EQ(got, b);
    // Completing the later item first shows that a completion wakes only that item's sender: the
    // sender of a must still be asleep afterwards.
    b->result = 7;
    corq_complete(q, b);
    ASSERT_TRUE(sb->finishes());
    EXPECT_EQ(sb->result, 0);
    EXPECT_FALSE(sa->done);
    corq_complete(q, a);
    ASSERT_TRUE(sa->finishes());
    EXPECT_EQ(a->state, FSF_ITEM_DONE);
    EXPECT_EQ(q->processing, nullptr);
    corq_free(a);
    corq_free(b);
    // Items freed in the done state leave no log line; the tests below expect one for items freed
    // in other states.
    EXPECT_EQ(log().find("freeing corq item"), std::string::npos);
}

TEST_F(Kern, OneItemGoesToExactlyOneOfTwoWaitingReaders)
{
    auto r1 = reader(), r2 = reader();
    ASSERT_TRUE(readersWait(2));
    FsfItemHeader *item = corq_alloc(0);
    auto s = sender(item);
    for (int i = 0; i < 2000 && !r1->done && !r2->done; i++)
        std::this_thread::sleep_for(1ms);
    // Leaves time for a second reader to return if it had been woken by mistake; without the pause
    // the check could pass too early.
    std::this_thread::sleep_for(50ms);
    ASSERT_NE(r1->done, r2->done);
    Call *got = r1->done ? r1.get() : r2.get();
    EXPECT_EQ(got->result, 0);
    EXPECT_EQ(got->item, item);
    EXPECT_TRUE(readersWait(1));
    corq_complete(q, item);
    ASSERT_TRUE(s->finishes());
    corq_kill(q);
    ASSERT_TRUE(r1->finishes() && r2->finishes());
    // Picks the reader that did not get the item. It was still waiting, so the kill must end its
    // call with FSF_E_QKILLED.
    EXPECT_EQ((r1->done && r1.get() != got ? r1 : r2)->result, FSF_E_QKILLED);
    corq_free(item);
}

TEST_F(Kern, KillWakesReadersAndSendersOfQueuedAndLentItems)
{
    // One item lent to a reader, one still queued, then two readers that wait (the queued item
    // was taken out of their reach by a reader that keeps it unanswered).
    FsfItemHeader *lent = corq_alloc(4), *waiting = corq_alloc(4);
    auto s1 = sender(lent);
    ASSERT_TRUE(queued(lent));
    FsfItemHeader *got = nullptr;
    ASSERT_EQ(corq_getNext(q, &got), 0);
    ASSERT_EQ(got, lent);
    auto s2 = sender(waiting);
    ASSERT_TRUE(queued(waiting));
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(waiting->state, FSF_ITEM_QUEUED);
    corq_kill(q);
    for (auto *s : {s1.get(), s2.get()}) {
        ASSERT_TRUE(s->finishes());
        EXPECT_EQ(s->result, FSF_E_QKILLED);
    }
    // States stay as they were; the items are the senders' to free.
    EXPECT_EQ(lent->state, FSF_ITEM_PROCESSING);
    EXPECT_EQ(waiting->state, FSF_ITEM_QUEUED);
    // Answers of a dead queue are refused.
    EXPECT_EQ(corq_answer(q, lent, reinterpret_cast<unsigned char *>(lent), 0), FSF_E_NOITEM);
    corq_free(lent);
    corq_free(waiting);
    // Both items are freed unanswered, and the log names the state each was left in: 2 for the
    // lent one, 1 for the queued one.
    EXPECT_NE(log().find("freeing corq item in 2 state"), std::string::npos);
    EXPECT_NE(log().find("freeing corq item in 1 state"), std::string::npos);
    corq_kill(q);
    EXPECT_NE(log().find("corq_kill already dying."), std::string::npos);

    corq *q2 = corq_newQueue("second");
    // The helpers work on the member q, so the swap has to come before the two readers start; they
    // then wait on the new queue.
    std::swap(q, q2);
    auto r1 = reader(), r2 = reader();
    ASSERT_TRUE(readersWait(2));
    corq_kill(q);
    ASSERT_TRUE(r1->finishes() && r2->finishes());
    EXPECT_EQ(r1->result, FSF_E_QKILLED);
    EXPECT_EQ(r2->result, FSF_E_QKILLED);
    EXPECT_NE(log().find("corq_kill wake up 2 readers"), std::string::npos);
    // A sender after the kill does not sleep.
    FsfItemHeader *late = corq_alloc(0);
    EXPECT_EQ(corq_addAndWait(q, late), FSF_E_QKILLED);
    corq_free(late);
    FsfItemHeader *none = nullptr;
    EXPECT_EQ(corq_getNext(q, &none), FSF_E_QKILLED);
}

TEST_F(Kern, InterruptedReaderKillsTheQueue)
{
    auto r = reader();
    ASSERT_TRUE(readersWait(1));
    khost::interrupt(&r->ctx, false);
    ASSERT_TRUE(r->finishes());
    EXPECT_EQ(r->result, -1);
    EXPECT_EQ(q->dying, 1);
    EXPECT_NE(log().find("OSL_SemDownInterruptible: sema_p_sig caught a signal."), std::string::npos);
    FsfItemHeader *item = corq_alloc(0);
    EXPECT_EQ(corq_addAndWait(q, item), FSF_E_QKILLED);
    corq_free(item);
    // The dead queue refused the item before queueing it, so it is freed in its initial state 0.
    EXPECT_NE(log().find("freeing corq item in 0 state"), std::string::npos);
}

// A write-back's nvalid must lie within the item: outside, the item completes with -1554 and
// none of its bytes change; inside, the answer is taken from nvalid on, never over nalloc.
TEST_F(Kern, AnswersAreBoundedByTheItem)
{
    // With room for 8 bytes, the first four values lie outside the item, two below zero and two
    // above 8; 4 and 8 are accepted, 8 being the upper limit itself.
    for (int nvalid : {-30, -1, 9, 0x7fffff00, 4, 8}) {
        FsfItemHeader *item = corq_alloc(8);
        memset(FsfItem_Data(item), 'k', 8 + 3);
        auto s = sender(item);
        FsfItemHeader *got = nullptr;
        ASSERT_EQ(corq_getNext(q, &got), 0);
        std::vector<unsigned char> ans(8 + FSF_ITEM_OVERHEAD, 'd');
        auto *h = reinterpret_cast<FsfItemHeader *>(ans.data());
        // The answer claims a far larger item than was allocated. The check below that nalloc is
        // still 8 shows that this field is not taken over from the answer.
        h->nalloc = 1 << 20;
        h->nvalid = nvalid;
        h->result = 5;
        h->error = 0;
        ASSERT_EQ(corq_answer(q, item, ans.data(), nvalid), 0);
        ASSERT_TRUE(s->finishes());
        EXPECT_EQ(item->nalloc, 8);
        if (nvalid < 0 || nvalid > 8) {
            EXPECT_EQ(item->result, FSF_E_NVALIDTOOBIG) << nvalid;
            EXPECT_EQ(FsfItem_Data(item)[0], 'k') << nvalid;
        } else {
            EXPECT_EQ(item->result, 5);
            EXPECT_EQ(item->nvalid, nvalid);
            // The answer carries three bytes beyond nvalid. For nvalid 8 this looks at index 10,
            // the last of the 8 + 3 data bytes filled above.
            EXPECT_EQ(FsfItem_Data(item)[nvalid + 2], 'd');
        }
        // The first answer has already completed the item, so a second one for it finds nothing to
        // answer.
        EXPECT_EQ(corq_answer(q, item, ans.data(), nvalid), FSF_E_NOITEM);
        corq_free(item);
    }
}

TEST_F(Kern, LogLinesLevelsAndTheirCut)
{
    int mine = 15;
    OSL_SetLog(&mine, "SCREEN", "x");
    // The level is lowered to the highest named one, 11, and written back through the caller's
    // pointer.
    EXPECT_EQ(mine, 11);
    OSL_Log(LOG_LEVEL_SP, "first part\nsecond part");
    OSL_Log(LOG_LEVEL_HIGH, "too high");
    // Assigned directly, the level escapes that limit. Level 12 has no entry in the name table, so
    // the line shows its number instead, as it does for -1.
    mine = LOG_LEVEL_HIGH;
    OSL_Log(LOG_LEVEL_HIGH, "high %d", 1);
    OSL_Log(-1, "below");
    std::string m = log();
    EXPECT_NE(m.find("NOTICE: Log: SP     first part\n"), std::string::npos) << m;
    EXPECT_EQ(m.find("second part"), std::string::npos);
    EXPECT_EQ(m.find("too high"), std::string::npos);
    EXPECT_NE(m.find("NOTICE: Log: 12 high 1\n"), std::string::npos) << m;
    EXPECT_NE(m.find("NOTICE: Log: -1 below\n"), std::string::npos) << m;
    EXPECT_EQ(OSL_Log(3, "x"), 3);
    EXPECT_EQ(OSL_GetEnv("PATH"), nullptr);
}

TEST_F(Kern, SemaphoresSleepsAndTheClock)
{
    char sem[40];
    ASSERT_EQ(OSL_SemSize(), 40);
    ASSERT_EQ(OSL_SemCreateM(12345, sem), 0);
    EXPECT_FALSE(OSL_SemIsTaken(sem));
    EXPECT_EQ(OSL_SemDown(sem), 0);
    EXPECT_TRUE(OSL_SemIsTaken(sem));
    OSL_SemUp(sem);

    auto t0 = std::chrono::steady_clock::now();
    // Sleeps are cut to whole seconds: 999 ms returns at once, and 2500 ms sleeps for 2000, which
    // the bounds of 1990 and 2490 allow for.
    OSL_SleepMS(999);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    t0 = std::chrono::steady_clock::now();
    OSL_SleepMS(2500);
    auto slept = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(slept, 1990ms);
    EXPECT_LT(slept, 2490ms);

    // Milliseconds since boot, kept in 32 bits: past 2^32 ms the clock wraps.
    int64_t base = ddi_get_lbolt64();
    // At 10 ms a tick, 2^32 / 10 gives 429496729 ticks; 5 more make 4294967340 ms, which is 44
    // past the wrap. The clock must therefore read a small number.
    khost::g_lboltOffset = (int64_t(1) << 32) / 10 - base + 5;
    uint32_t now = (uint32_t)OSL_MSeconds();
    khost::g_lboltOffset = 0;
    EXPECT_LT(now, 60000u);
}

TEST_F(Kern, ThreadsAreCountedUntilTheyReturn)
{
    static std::atomic<int> release{0};
    // OSL_CreateThread refuses a caller without a current process, so it is run inside a Call,
    // which sets one up.
    Call c([](Call *) {
        return OSL_CreateThread([](void *) -> void * {
            while (!release)
                std::this_thread::sleep_for(1ms);
            return nullptr;
        }, nullptr);
    });
    ASSERT_TRUE(c.finishes());
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(OSL_threadsRunning(), 1);
    EXPECT_EQ(OSL_waitThreads(50), 0);
    release = 1;
    EXPECT_EQ(OSL_waitThreads(5000), 1);
    EXPECT_EQ(OSL_threadsRunning(), 0);
    // Makes the thread creation fail. The count was raised before the attempt, so it has to be
    // taken back for the check below to find 0.
    khost::g_threadFail = 1;
    Call failed([](Call *) { return OSL_CreateThread([](void *) -> void * { return nullptr; }, nullptr); });
    ASSERT_TRUE(failed.finishes());
    EXPECT_NE(failed.result, 0);
    EXPECT_EQ(OSL_threadsRunning(), 0);
    EXPECT_NE(log().find("kernel OSL_CreateThread failed. pid:"), std::string::npos);
}

TEST_F(Kern, InodeListAgesOutAllButPinnedEntries)
{
    // The clean-up's lines are logged at this level and would not show at the fixture's default.
    level = LOG_LEVEL_DEBUG1;
    inh_init();
    inh_cleanup(1);
    EXPECT_EQ(log().find("inh_cleanup entered"), std::string::npos);
    EXPECT_NE(log().find("inh_cleanup exited"), std::string::npos);
    ASSERT_EQ(inh_add(11, 1, 0, "/mnt/a", "old"), 0);
    ASSERT_EQ(inh_add(12, 1, 1, "/mnt/a", "pinned"), 0);
    ASSERT_EQ(inh_add(13, 1, 2, "/mnt/a", "pinned2"), 0);
    int count = -1, seconds = 5;
    inh_setup(&count, &seconds);
    EXPECT_EQ(count, 30);
    // Moves the clock 600 ticks, or 6 seconds, ahead, past the 5 second limit. The entry added
    // after this has an age near 0, so only id 11 goes and three entries remain.
    khost::g_lboltOffset = 6 * 100;
    ASSERT_EQ(inh_add(14, 1, 0, "/mnt/a", "young"), 0);
    inh_cleanup(1);
    khost::g_lboltOffset = 0;
    EXPECT_EQ(inh_count(), 3);
    EXPECT_NE(log().find("] id:11 "), std::string::npos) << log();
    khost::msgClear();
    inh_dump();
    std::string m = log();
    EXPECT_NE(m.find("[/mnt/a] [pinned] "), std::string::npos) << m;
    EXPECT_NE(m.find("[/mnt/a] [young] "), std::string::npos) << m;
    EXPECT_EQ(m.find("[old]"), std::string::npos) << m;
    inh_destroy();
    inh_init();
    EXPECT_EQ(inh_count(), 0);
    inh_destroy();
}

} // namespace

namespace {

// The first open's flags and credentials stay with the file; the record keeps its own copy of
// the credentials, released with it.
TEST_F(Kern, FilpKeepsTheFirstOpenersFlagsAndCredentials)
{
    IR ir{};
    cred_t *first = crget();
    first->cr_uid = 100;
    cred_t *second = crget();
    second->cr_uid = 200;
    filp_setFilp(&ir, nullptr, FREAD | FAPPEND, first);
    filp *f = filp_getFilp(&ir);
    ASSERT_NE(f, nullptr);
    filp_setFilp(&ir, nullptr, FWRITE, second);
    EXPECT_EQ(filp_getFilp(&ir), f);
    EXPECT_EQ(f->flags, FREAD | FAPPEND);
    ASSERT_NE(f->cred, first);
    // Releasing the opener's credentials before reading the uid shows that the record does not
    // depend on them.
    crfree(first);
    EXPECT_EQ(crgetuid(f->cred), 100u);
    EXPECT_EQ(filp_getFilp(nullptr), nullptr);
    filp_freeFilp(f);
    crfree(second);
}

} // namespace
