// The user-space OS layer: POSIX semaphores and threads, the wall clock, the C heap.
#include "runtime/core/osl.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/core/cormem.h"
#include "runtime/core/log.h"

namespace {
// The room every caller reserves for a semaphore (the configuration tool places one in a shared
// memory segment of fixed layout), larger than this platform's own.
constexpr int kSemSize = 48;
static_assert(sizeof(sem_t) <= kSemSize);
}

extern "C" {

int OSL_SemSize(void) { return kSemSize; }

int OSL_SemCreateM(int type, void *storage)
{
    int rc = -1, err = EINVAL;
    if (storage) {
        rc = sem_init(static_cast<sem_t *>(storage), type == OSL_SEM_PRIVATE ? 0 : 1, 1);
        err = errno;
    }
    if (rc != 0) {
        OSL_Log(LOG_LEVEL_ERROR, "OSL_SemCreateM failed to create semaphore. [%s]\n", strerror(err));
        return -1;
    }
    return 0;
}

void *OSL_SemCreate(int type)
{
    void *sem = cormem_memalign(-8, kSemSize, "SEMC");
    if (!sem)
        return nullptr;
    if (OSL_SemCreateM(type, sem) != 0) {
        cormem_free(sem);
        return nullptr;
    }
    return sem;
}

int OSL_SemDestroyM(void *sem) { return sem ? sem_destroy(static_cast<sem_t *>(sem)) : -1; }

int OSL_SemDestroy(void *sem)
{
    if (!sem)
        return -1;
    int rc = sem_destroy(static_cast<sem_t *>(sem));
    cormem_free(sem);
    return rc;
}

int OSL_SemUp(void *sem) { return sem_post(static_cast<sem_t *>(sem)); }

int OSL_SemDown(void *sem)
{
    while (sem_wait(static_cast<sem_t *>(sem)) != 0)
        if (errno != EINTR)
            return -1;
    return 0;
}

int OSL_SemDownInterruptible(void *sem) { return OSL_SemDown(sem); }

int OSL_SemIsTaken(void *) { return 0; }

int OSL_CreateThread(OSL_ThreadFunc fn, void *arg)
{
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    rc = pthread_create(&id, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

void OSL_SleepMS(int ms)
{
    if (ms <= 0)
        return;
    timespec req{ms / 1000, static_cast<long>(ms % 1000) * 1000000L}, rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

int32_t OSL_MSeconds(void)
{
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return -1;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u));
}

const char *OSL_GetEnv(const char *name) { return name ? getenv(name) : nullptr; }

int OSL_GetProcessId(void) { return static_cast<int>(getpid()); }

void OSL_ForceCore(void)
{
    // A soft core limit of 0 is the usual default; lift it as far as the hard limit allows so
    // that the abort leaves an image of the broken state.
    rlimit lim;
    if (getrlimit(RLIMIT_CORE, &lim) == 0 && lim.rlim_cur != lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_CORE, &lim);
    }
    abort();
}

void *OSL_getmem(size_t size) { return malloc(size); }

void OSL_freemem(void *p, size_t) { free(p); }

void OSL_TransPath(FSUNI *path)
{
    if (!path)
        return;
    for (; *path; ++path)
        if (*path == 0x5C)
            *path = 0x2F;
}

}
