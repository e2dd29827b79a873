// The OS layer of the tests: real semaphores and threads, a clock the test sets, a sleep that
// only moves that clock. Logging is the user-space layer's own (runtime/user/osl_log.cpp).
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "corvane/fserrors.h"
#include "fsf/testing/fake_platform.h"
#include "runtime/core/cormem.h"
#include "runtime/core/osl.h"

namespace {

// Supplies the operating-system calls that the core makes, with real blocking and real threads but
// simulated time. Semaphores are Sem objects built in place, in storage from the caller or from
// OSL_SemCreate, and up and down move their count under the mutex. Time is g_clock alone:
// OSL_SleepMS(5000) returns at once, and OSL_MSeconds then reads 5000 more.
std::atomic<uint32_t> g_clock{100000};
// Zero means no override, so OSL_GetProcessId falls back to getpid(). A new thread starts at 0,
// not with its creator's value.
thread_local int t_pid = 0;

// A counting semaphore that starts free.
struct Sem {
    std::mutex m;
    std::condition_variable cv;
    int count = 1;
};
constexpr int kSemSize = 128;
// Callers size their storage by OSL_SemSize, so a Sem larger than that would be built past its
// end; the build stops instead.
static_assert(sizeof(Sem) <= kSemSize);

} // namespace

namespace fake {
void     setClock(uint32_t ms) { g_clock.store(ms); }
void     advanceClock(uint32_t ms) { g_clock.fetch_add(ms); }
uint32_t now() { return g_clock.load(); }
void     setPid(int pid) { t_pid = pid; }
} // namespace fake

extern "C" {

int OSL_SemSize(void) { return kSemSize; }

int OSL_SemCreateM(int, void *storage)
{
    if (!storage)
        return -1;
    new (storage) Sem();
    return 0;
}

void *OSL_SemCreate(int type)
{
    void *p = cormem_memalign(16, kSemSize, "SEMC");
    if (p && OSL_SemCreateM(type, p) != 0) {
        cormem_free(p);
        p = nullptr;
    }
    return p;
}

int OSL_SemDestroyM(void *sem)
{
    if (!sem)
        return -1;
    // Ends the object but leaves its storage to the owner; OSL_SemDestroy is the one that also
    // frees it.
    static_cast<Sem *>(sem)->~Sem();
    return 0;
}

int OSL_SemDestroy(void *sem)
{
    int rc = OSL_SemDestroyM(sem);
    if (sem)
        cormem_free(sem);
    return rc;
}

int OSL_SemUp(void *sem)
{
    auto *s = static_cast<Sem *>(sem);
    {
        std::lock_guard<std::mutex> g(s->m);
        s->count++;
    }
    s->cv.notify_one();
    return 0;
}

int OSL_SemDown(void *sem)
{
    auto *s = static_cast<Sem *>(sem);
    std::unique_lock<std::mutex> g(s->m);
    // The condition is tested before and after each wait, so an earlier up is not lost and a
    // spurious wake-up takes nothing. On a new semaphore the first down goes from 1 to 0 without
    // waiting.
    s->cv.wait(g, [s] { return s->count > 0; });
    s->count--;
    return 0;
}

int OSL_SemDownInterruptible(void *sem) { return OSL_SemDown(sem); }

int OSL_SemIsTaken(void *sem)
{
    auto *s = static_cast<Sem *>(sem);
    std::lock_guard<std::mutex> g(s->m);
    return s->count <= 0;
}

int OSL_CreateThread(OSL_ThreadFunc fn, void *arg)
{
    std::thread(fn, arg).detach();
    return 0;
}

void OSL_SleepMS(int ms)
{
    if (ms > 0)
        g_clock.fetch_add(static_cast<uint32_t>(ms));
}

int32_t OSL_MSeconds(void) { return static_cast<int32_t>(g_clock.load()); }

const char *OSL_GetEnv(const char *name) { return name ? getenv(name) : nullptr; }

int OSL_GetProcessId(void) { return t_pid ? t_pid : static_cast<int>(getpid()); }

void OSL_ForceCore(void) { abort(); }

void *OSL_getmem(size_t size) { return malloc(size); }

void OSL_freemem(void *p, size_t) { free(p); }

void OSL_TransPath(FSUNI *path)
{
    for (; path && *path; ++path)
        if (*path == 0x5C)
            *path = 0x2F;
}

// The client core never turns share names into directories.
int OSL_ShareNameToMountPoint(const FSUNI *, FSUNI *, int) { return FS_E_NOSHARE; }

}
