// The bridge between the module and the client daemon: the device's read and write in its two
// modes (request items for the daemon, one command line in configuration mode), the kernel's
// datagram exchange carried by the daemon, module start-up and tear-down, and the copies
// between kernel and user memory.
#include <cstdio>
#include <cstring>

#include "driver/drv.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "solhost/kernel/ddi.h"

corq *helperQ;
int32_t g_dataPtr;
CorvaneConfig g_drvConfig;
CorvaneStats g_drvStats;

namespace {

char ghostBuffer[DRV_GHOST_BYTES];
char cmdBuffer[DRV_CMDLINE_BYTES];

// How long unload waits for the threads the module started before it gives up freeing the
// memory they may still use.
constexpr int kThreadWaitMs = 5000;

int settleMode(int32_t *mode, int32_t want)
{
    int32_t undecided = DRV_MODE_UNDECIDED;
    __atomic_compare_exchange_n(mode, &undecided, want, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return __atomic_load_n(mode, __ATOMIC_ACQUIRE);
}

int daemonRead(void *proc, void *ubuf, ssize_t count, uint32_t opener)
{
    int cap = count > 0x7fffffff ? 0x7fffffff : (int)(count < 0 ? 0 : count);
    unsigned char *copy = nullptr;
    int copyLen = 0, size = 0;
    int rc = corq_takeCopy(helperQ, cap, &copy, &copyLen, &size, opener);
    if (rc != 0)
        return rc;
    auto *head = reinterpret_cast<FsfItemHeader *>(copy);
    void *self = copyLen >= (int)sizeof(void *) * 3 ? head->self : nullptr;
    if (size > cap) {
        OSL_Log(LOG_LEVEL_ERROR, "driver_read: User-buffer size:%d not big enough for %d bytes\n", cap, size);
        if (cap > 0)
            unix_copy_to_user(proc, ubuf, copy, cap);
        kmem_free(copy, copyLen);
        return FSF_E_READSHORT;
    }
    OSL_Log(LOG_LEVEL_SP, "driver_read, awaken. Will send %d bytes to daemon.\n", size);
    int cr = unix_copy_to_user(proc, ubuf, copy, size);
    kmem_free(copy, copyLen);
    if (cr != 0) {
        // A daemon killed while its read was taking the item stays the item's lender: the close
        // of its open, which waits for this call, queues it again for the next daemon. A live
        // daemon that gave a bad buffer never saw the item: its sender must not wait for an answer.
        proc_t *p = curproc;
        if (!p || !(p->p_flag & SKILLED))
            corq_failLent(helperQ, self, EFAULT);
        return EFAULT;
    }
    return size;
}

int daemonWrite(void *proc, const void *ubuf, ssize_t count)
{
    unsigned char head[FSF_ITEM_ANSWER_HEAD];
    if (unix_copy_from_user(proc, head, ubuf, sizeof head) != 0)
        return EFAULT;
    FsfItemHeader h;
    memcpy(&h, head, sizeof h < sizeof head ? sizeof h : sizeof head);
    OSL_Log(LOG_LEVEL_SP, "driver_write: queueitem:%p nvalid:%d\n", h.self, h.nvalid);
    int nalloc = corq_lentNalloc(helperQ, h.self);
    if (nalloc < 0) {
        OSL_Log(LOG_LEVEL_ERROR,
                "driver_write: WARNING item does not match up! item:%p (Likely corq is being dismanteled)\n", h.self);
        return FSF_E_NOITEM;
    }
    int total = h.nvalid + (int)FSF_ITEM_OVERHEAD;
    if (count != total)
        OSL_Log(LOG_LEVEL_ERROR, "driver_write: count:%d does not match nvalid:%d + overhead:%d\n", (int)count,
                h.nvalid, (int)FSF_ITEM_OVERHEAD);
    if (h.nvalid < 0 || h.nvalid > nalloc) {
        int rc = corq_answer(helperQ, h.self, head, h.nvalid);
        return rc != 0 ? rc : (h.nvalid < 0 ? EINVAL : total);
    }
    // The answer is read whole before the item is looked up again: no copy from the caller
    // runs while the item is in reach of a kill.
    auto *ans = static_cast<unsigned char *>(kmem_alloc(total, KM_SLEEP));
    int rc = unix_copy_from_user(proc, ans, ubuf, total);
    if (rc == 0)
        rc = corq_answer(helperQ, h.self, ans, h.nvalid);
    else
        rc = EFAULT;
    kmem_free(ans, total);
    return rc != 0 ? rc : total;
}

} // namespace

extern "C" {

int unix_copy_from_user(void *, void *kdst, const void *usrc, size_t n)
{
    VmemAddr dst = {kdst, n, VMEM_ADDR_KERNEL, 0};
    VmemAddr src = {const_cast<void *>(usrc), n, VMEM_ADDR_USER, 0};
    return vmem_memcpy_cb(&dst, &src, n);
}

int unix_copy_to_user(void *, void *udst, const void *ksrc, size_t n)
{
    VmemAddr dst = {udst, n, VMEM_ADDR_USER, 0};
    VmemAddr src = {const_cast<void *>(ksrc), n, VMEM_ADDR_KERNEL, 0};
    return vmem_memcpy_cb(&dst, &src, n);
}

int unix_driver_read(int32_t *mode, void *proc, void *ubuf, ssize_t count, uint32_t opener)
{
    OSL_Log(LOG_LEVEL_DEBUG1, "driver_read  buf:%x count:%d. Sleeping...\n", (unsigned)(uintptr_t)ubuf, (int)count);
    if (settleMode(mode, DRV_MODE_DAEMON) == DRV_MODE_DAEMON)
        return daemonRead(proc, ubuf, count, opener);
    size_t n = strnlen(ghostBuffer, sizeof ghostBuffer);
    if (count >= 0 && (size_t)count < n)
        n = (size_t)count;
    if (n == 0)
        return 0;
    int rc = unix_copy_to_user(proc, ubuf, ghostBuffer, n);
    ghostBuffer[0] = 0;
    return rc != 0 ? rc : (int)n;
}

int unix_driver_write(int32_t *mode, void *proc, const void *ubuf, ssize_t count)
{
    if (settleMode(mode, DRV_MODE_CONFIG) == DRV_MODE_DAEMON)
        return daemonWrite(proc, ubuf, count);
    ssize_t n = count < 0 || count >= DRV_CMDLINE_BYTES ? DRV_CMDLINE_BYTES - 1 : count;
    if (n > 0 && unix_copy_from_user(proc, cmdBuffer, ubuf, (size_t)n) != 0)
        return EFAULT;
    cmdBuffer[n] = 0;
    fsf_processConfig(ghostBuffer, cmdBuffer);
    return (int)n;
}

int DGRAM_Init(void) { return 0; }

int DGRAM_SendAndReceive(const char *host, uint16_t port, const void *dgram, int len, void *reply, int *replyLen,
                         int timeoutSec)
{
    int cap = replyLen ? *replyLen : 0;
    if (cap < 0)
        cap = 0;
    int nalloc = (len > cap ? len : cap) + FSF_DGRAM_OFFSET;
    FsfItemHeader *item = corq_alloc(nalloc);
    if (!item)
        return FS_E_NOMEM;
    item->result = g_CorvaneConfig->logLevel;
    item->function = FSF_COMMAND_DGRAM;
    item->nvalid = len + FSF_DGRAM_OFFSET;
    if (len < 0 || item->nalloc < item->nvalid) {
        OSL_Log(LOG_LEVEL_ERROR, "Dgram/helper nvalid %d >nalloc %d (replylen:%d)!\n", item->nvalid, item->nalloc, cap);
        corq_free(item);
        return FSF_E_DGRAMTOOBIG;
    }
    unsigned char *data = FsfItem_Data(item);
    auto *relay = reinterpret_cast<DgramRelay *>(data);
    memcpy(data + FSF_DGRAM_OFFSET, dgram, len);
    relay->port = port;
    snprintf(relay->address, sizeof relay->address, "%.63s", host ? host : "");
    relay->timeout = timeoutSec;
    OSL_Log(LOG_LEVEL_SP, "DGRAM SendAndReceive sending item:%x nvalid:%d nalloc:%d bytes Queue:%x\n",
            (unsigned)(uintptr_t)item, item->nvalid, item->nalloc, (unsigned)(uintptr_t)helperQ);
    int rc = corq_addAndWait(helperQ, item);
    if (rc != 0) {
        OSL_Log(LOG_LEVEL_ERROR, "corq_addAndWait returning FS_E_CORQ_QKILLED\n");
        // Nothing of the device touches an item of a dead queue again.
        corq_free(item);
        return rc;
    }
    OSL_Log(LOG_LEVEL_SP, "DGRAM SendAndReceive continue, result:%d nvalid:%d overhead:%d\n", item->result,
            item->nvalid, FSF_DGRAM_OFFSET);
    int n = item->nvalid - FSF_DGRAM_OFFSET;
    if (n < 0) {
        OSL_Log(LOG_LEVEL_PANIC, "negative length! 0x%x\n", (unsigned)n);
        n = 0;
    }
    if (n > cap) {
        int32_t fc = 0;
        if (n >= 28)
            memcpy(&fc, data + FSF_DGRAM_OFFSET + 24, sizeof fc);
        OSL_Log(LOG_LEVEL_ERROR, "DGRAM not enough space %d vs %d opcode:%d\n", n, cap, fc);
        n = cap;
    }
    if (replyLen)
        *replyLen = n;
    if (n > 0)
        memcpy(reply, data + FSF_DGRAM_OFFSET, n);
    rc = item->result;
    corq_free(item);
    return rc;
}

// The core's requests to the client daemon other than datagrams: one item on the daemon's
// queue, answered within what the item holds.
extern "C" int fsf_daemonRequest_cb(int32_t function, void *data, int32_t nalloc, int32_t *nvalid, int32_t *result)
{
    FsfItemHeader *item = corq_alloc(nalloc);
    if (!item)
        return FS_E_NOMEM;
    int32_t out = *nvalid < 0 ? 0 : (*nvalid > nalloc ? nalloc : *nvalid);
    item->function = function;
    item->nvalid = out;
    item->result = *result;
    if (out > 0)
        memcpy(FsfItem_Data(item), data, (size_t)out);
    int rc = corq_addAndWait(helperQ, item);
    if (rc != 0) {
        corq_free(item);
        return rc;
    }
    int32_t got = item->nvalid < 0 ? 0 : (item->nvalid > nalloc ? nalloc : item->nvalid);
    if (got > 0)
        memcpy(data, FsfItem_Data(item), (size_t)got);
    *nvalid = item->nvalid;
    *result = item->result;
    corq_free(item);
    return 0;
}

void unix_init(void)
{
    OSL_SetLog(&g_drvConfig.logLevel, "SYSTEM", "corvanefs");
    DGRAM_Init();
    helperQ = corq_newQueue("DaemonHelper");
    LAN_InitClient();
    fsf_initialize(&g_drvConfig, &g_drvStats);
    cache_init(&g_drvConfig.cacheConfig, &g_drvStats.cacheStats);
}

int unix_unload(void)
{
    OSL_Log(LOG_LEVEL_DEBUG1, "cleanup_module started\n");
    if (helperQ)
        corq_kill(helperQ);
    int rc = fsf_shutdown();
    if (!OSL_waitThreads(kThreadWaitMs))
        OSL_Log(LOG_LEVEL_ERROR, "cleanup_module: %d threads still running\n", OSL_threadsRunning());
    return rc;
}

int unix_threadsEnded(void) { return OSL_threadsRunning() == 0; }

}
