// The OS layer inside the kernel module: the operations of runtime/core/osl.h with the kernel's
// behaviour, over the kernel host's DDI. Everything logs to the system message log.
#include <cstdio>
#include <cstring>

#include "corvane/fserrors.h"
#include "driver/drv.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "solhost/kernel/ddi.h"

namespace {

// The level names of the kernel's lines, padded to one width.
const char *const kLevelNames[12] = {
    "Panic ", "Print ", "Error ", "Info  ", "SP    ", "Hook  ",
    "FSF   ", "Cache ", "LogIO ", "PhysIO", "Debug1", "Debug2",
};

#define OSL_FILENAME_BYTES 100
char g_filename[OSL_FILENAME_BYTES];

// Callers of the layer reserve this much for a semaphore; the kernel's takes less.
constexpr int kSemBytes = 40;
static_assert(sizeof(ksema_t) <= kSemBytes);

// Threads started through the layer that have not returned yet: unload must not free the
// memory they may still run in.
int g_threads;

struct ThreadStart {
    OSL_ThreadFunc fn;
    void *arg;
};

void threadMain(void *p)
{
    ThreadStart s = *static_cast<ThreadStart *>(p);
    kmem_free(p, sizeof(ThreadStart));
    s.fn(s.arg);
    __atomic_sub_fetch(&g_threads, 1, __ATOMIC_ACQ_REL);
}

} // namespace

extern "C" {

void OSL_SetLog(int *level, const char *dest, const char *)
{
    if (level) {
        if (*level > LOG_LEVEL_DEBUG2)
            *level = LOG_LEVEL_DEBUG2;
        __atomic_store_n(&g_LogLevel, level, __ATOMIC_RELEASE);
    }
    if (!dest || !dest[0] || strcmp(dest, "SCREEN") == 0)
        g_filename[0] = 0;
    else
        snprintf(g_filename, sizeof g_filename, "%.*s", OSL_FILENAME_BYTES - 1, dest);
}

void OSL_SetLogLevelPtr(int *level)
{
    if (level)
        __atomic_store_n(&g_LogLevel, level, __ATOMIC_RELEASE);
}

int OSL_Log(int level, const char *fmt, ...)
{
    if (GetLogLevel() < level)
        return level;
    // One buffer per thread: messages of threads at once keep their own text.
    static thread_local char msg[LOG_MSG_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (char *nl = strchr(msg, '\n'))
        *nl = 0;
    if (level >= 0 && level <= LOG_LEVEL_DEBUG2)
        cmn_err(CE_NOTE, "Log: %s %s", kLevelNames[level], msg);
    else
        cmn_err(CE_NOTE, "Log: %d %s", level, msg);
    return level;
}

int OSL_SemSize(void) { return kSemBytes; }

int OSL_SemCreateM(int, void *storage)
{
    if (!storage)
        return -1;
    sema_init(static_cast<ksema_t *>(storage), 1, nullptr, SEMA_DRIVER, nullptr);
    return 0;
}

void *OSL_SemCreate(int type)
{
    void *sem = cormem_memalign(-8, kSemBytes, "SEMC");
    if (sem && OSL_SemCreateM(type, sem) != 0) {
        cormem_free(sem);
        sem = nullptr;
    }
    return sem;
}

int OSL_SemDestroyM(void *sem) { return sem ? 0 : -1; }

int OSL_SemDestroy(void *sem)
{
    if (!sem)
        return -1;
    cormem_free(sem);
    return 0;
}

int OSL_SemDown(void *sem)
{
    sema_p(static_cast<ksema_t *>(sem));
    return 0;
}

int OSL_SemDownInterruptible(void *sem)
{
    int res = sema_p_sig(static_cast<ksema_t *>(sem));
    if (res != 0)
        OSL_Log(LOG_LEVEL_PRINT, "OSL_SemDownInterruptible: sema_p_sig caught a signal. res:%d", res);
    return res;
}

int OSL_SemUp(void *sem)
{
    sema_v(static_cast<ksema_t *>(sem));
    return 0;
}

int OSL_SemIsTaken(void *sem) { return sema_held(static_cast<ksema_t *>(sem)); }

int OSL_CreateThread(OSL_ThreadFunc fn, void *arg)
{
    proc_t *p = curproc;
    int pid = ddi_get_pid();
    if (!p) {
        OSL_Log(LOG_LEVEL_ERROR, "kernel OSL_CreateThread failed to get proc pointer for pid:%d", pid);
        return -1;
    }
    auto *s = static_cast<ThreadStart *>(kmem_alloc(sizeof(ThreadStart), KM_SLEEP));
    s->fn = fn;
    s->arg = arg;
    __atomic_add_fetch(&g_threads, 1, __ATOMIC_ACQ_REL);
    kthread_t *t = thread_create(nullptr, 0, threadMain, s, 0, p, TS_RUN, 0);
    if (!t) {
        __atomic_sub_fetch(&g_threads, 1, __ATOMIC_ACQ_REL);
        kmem_free(s, sizeof *s);
        OSL_Log(LOG_LEVEL_ERROR, "kernel OSL_CreateThread failed. pid:%d", pid);
        return -1;
    }
    OSL_Log(LOG_LEVEL_DEBUG1, "kernel OSL_CreateThread parent pid:%d param:%p kthread:%p", pid, arg, (void *)t);
    return 0;
}

int OSL_threadsRunning(void) { return __atomic_load_n(&g_threads, __ATOMIC_ACQUIRE); }

int OSL_waitThreads(int ms)
{
    for (int waited = 0; OSL_threadsRunning() > 0; waited += 10) {
        if (waited >= ms)
            return 0;
        delay(drv_usectohz(10000));
    }
    return 1;
}

void OSL_SleepMS(int ms)
{
    if (ms >= 1000)
        delay(drv_usectohz((clock_t)(ms / 1000) * 1000000));
}

int32_t OSL_MSeconds(void)
{
    int64_t ticks = ddi_get_lbolt64();
    if (ticks < 0)
        return 0;
    return (int32_t)(uint32_t)((uint64_t)ticks * 1000u / (uint64_t)hz);
}

const char *OSL_GetEnv(const char *) { return nullptr; }

int OSL_GetProcessId(void) { return (int)ddi_get_pid(); }

// The kernel never stops the system: the caller goes on with its own error handling.
void OSL_ForceCore(void) {}

void *OSL_getmem(size_t size) { return kmem_alloc(size, KM_SLEEP); }

void OSL_freemem(void *p, size_t size)
{
    if (p)
        kmem_free(p, size);
}

void OSL_TransPath(FSUNI *path)
{
    for (; path && *path; ++path)
        if (*path == 0x5C)
            *path = 0x2F;
}

// The kernel has no share table: every name is unknown.
int OSL_ShareNameToMountPoint(const FSUNI *, FSUNI *, int) { return FS_E_NOSHARE; }

int OSL_CheckSignal(void)
{
    proc_t *p = curproc;
    if (!p)
        return 0;
    if (!sigisempty(&p->p_sig) || (p->p_flag & (SKILLED | SEXITING))) {
        OSL_Log(LOG_LEVEL_PRINT, "osl_solaris_kernel: OSL_CheckSignal: signal %d caught.\n", (int)p->p_sig.__sigbits[0]);
        return 1;
    }
    return 0;
}

void directIO_getDMAsizes_cb(int32_t *align, int32_t *granularity)
{
    if (align)
        *align = 512;
    if (granularity)
        *granularity = 512;
}

}
