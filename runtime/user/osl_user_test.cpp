/*
 * Checks the user-space OS layer: semaphores between threads and between processes, the
 * whole-second clock, thread creation and path translation. Progress in another thread is polled
 * for with a generous bound, while blocking is shown by a flag that has not moved after a pause.
 */
#include "runtime/core/osl.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/core/cormem.h"
#include "runtime/user/testlog.h"

namespace {

// Polls every 5 ms, so 5000 means up to 1000 looks and one last look after the final sleep. It
// matches want exactly, so the flag must stay at that value until it is seen.
bool waitFor(const std::atomic<int> &flag, int want, int ms)
{
    for (int i = 0; i < ms / 5; ++i) {
        if (flag.load() == want)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return flag.load() == want;
}

} // namespace

TEST(OslUser, SemaphoreStartsFreeAndBlocksTheSecondTaker)
{
    int before = 0, other = 0;
    cormem_stats(&before, &other);
    void *sem = OSL_SemCreate(OSL_SEM_PRIVATE);
    ASSERT_NE(sem, nullptr);
    char tag[5];
    EXPECT_STREQ(cormem_gettag(sem, tag), "SEMC");
    EXPECT_EQ(OSL_SemDown(sem), 0);   // free at creation: returns at once
    std::atomic<int> stage{0};
    std::thread taker([&] {
        stage = 1;
        OSL_SemDown(sem);
        stage = 2;
    });
    ASSERT_TRUE(waitFor(stage, 1, 5000));
    // stage becomes 1 just before the taker calls OSL_SemDown; the pause gives it time to get past
    // the call if the semaphore wrongly let it through.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(stage.load(), 1);       // still waiting
    EXPECT_EQ(OSL_SemUp(sem), 0);
    EXPECT_TRUE(waitFor(stage, 2, 5000));
    taker.join();
    // The taker ended while holding the semaphore, so its count is raised to 1 again before it is
    // destroyed.
    OSL_SemUp(sem);
    EXPECT_EQ(OSL_SemDestroy(sem), 0);
    int after = -1;
    cormem_stats(&after, &other);
    EXPECT_EQ(after, before);
}

TEST(OslUser, SharedSemaphoreWorksAcrossProcesses)
{
    struct Shared { alignas(16) unsigned char sem[48]; std::atomic<int> flag; };
    // A shared mapping stays the same memory after fork; with a private one the child would wait
    // on its own copy and the parent's OSL_SemUp would never reach it.
    void *m = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    Shared *s = new (m) Shared{};
    ASSERT_GE(OSL_SemSize(), 32);
    ASSERT_LE(OSL_SemSize(), static_cast<int>(sizeof s->sem));
    ASSERT_EQ(OSL_SemCreateM(2, s->sem), 0);
    // Taken before the fork, so the child is certain to find it held.
    ASSERT_EQ(OSL_SemDown(s->sem), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        OSL_SemDown(s->sem);
        s->flag = 1;
        OSL_SemUp(s->sem);
        // Leaves without running the exit handlers and test framework code inherited from the
        // parent.
        _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(s->flag.load(), 0);
    OSL_SemUp(s->sem);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(s->flag.load(), 1);
    OSL_SemDestroyM(s->sem);
    munmap(m, sizeof(Shared));
}

TEST(OslUser, SemaphoreWithoutStorageFails)
{
    TestLog log(LOG_LEVEL_ERROR);
    EXPECT_EQ(OSL_SemCreateM(OSL_SEM_PRIVATE, nullptr), -1);
    EXPECT_EQ(log.count("OSL_SemCreateM failed to create semaphore. ["), 1u);
}

// The clock counts whole seconds times 1000, so a 1.5 s sleep shows 1000 or 2000: from 10.2 to
// 11.7 one boundary is crossed, from 10.7 to 12.2 two. Differences are taken unsigned, so they
// stay right when the 32-bit value wraps.
TEST(OslUser, ClockAdvancesInWholeSeconds)
{
    auto t0 = std::chrono::steady_clock::now();
    int32_t a = OSL_MSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int32_t b = OSL_MSeconds();
    // A loaded machine may oversleep: whole seconds passed, or one more boundary crossed.
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    uint32_t d = static_cast<uint32_t>(b) - static_cast<uint32_t>(a);
    EXPECT_TRUE(d == 1000u * whole || d == 1000u * (whole + 1)) << d << " after " << whole << " s";
    auto wallMs = [] {
        auto wall = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<uint32_t>(
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wall).count()) * 1000u);
    };
    uint32_t before = wallMs();
    uint32_t now = static_cast<uint32_t>(OSL_MSeconds());
    uint32_t after = wallMs();
    // One unsigned comparison checks both ends: a value earlier than before would wrap to a huge
    // difference.
    EXPECT_LE(now - before, after - before) << "the clock is not the wall clock's seconds";
}

TEST(OslUser, ThreadRunsItsRoutine)
{
    // Static because the thread is detached and may still run after a failed wait has ended the
    // test.
    static std::atomic<int> seen{0};
    static int arg = 42;
    ASSERT_EQ(OSL_CreateThread([](void *p) -> void * { seen = *static_cast<int *>(p); return nullptr; }, &arg), 0);
    EXPECT_TRUE(waitFor(seen, 42, 5000));
    EXPECT_EQ(OSL_GetProcessId(), getpid());
}

TEST(OslUser, TransPath)
{
    // The backslash behind the terminator must survive, which shows that the translation stops at
    // the 0.
    FSUNI p[] = {'\\', 'a', '\\', 'b', '/', 'c', 0, '\\'};
    OSL_TransPath(p);
    const FSUNI want[] = {'/', 'a', '/', 'b', '/', 'c', 0, '\\'};
    for (size_t i = 0; i < sizeof p / sizeof p[0]; ++i)
        EXPECT_EQ(p[i], want[i]) << i;
}
