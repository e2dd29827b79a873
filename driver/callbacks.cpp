// The core's callbacks that live with the hooks: the platform's configuration keywords, the
// fused size kept in the open-file record, the request that has the client daemon open a
// volume's disks with its release, and copies between buffer descriptors.
#include <cstdio>
#include <cstring>

#include "driver/drv.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "runtime/core/token.h"
#include "solhost/kernel/ddi.h"
#include "solhost/kernel/vnode.h"

char g_mmapFailList[DRV_MMAPLIST_BYTES];
char g_mmapBailList[DRV_MMAPLIST_BYTES];

namespace {

// The disk handles of the fuse in progress and their count, while the daemon is asked to open
// the volume's disks. The lock keeps a late SETFDS off an array its fuse has already given up.
kmutex_t g_fdLock;
// Borrowed from the caller of fsf_getFDs_cb, not owned. It is non-null only while that call is in
// progress, and setupFDs takes a null here as "no fuse is waiting" and refuses.
uintptr_t *g_fd_array;
int g_fd_count;

bool given(const char *s) { return s && s[0]; }

// The reply buffer must hold FSF_REPLY_BYTES; longer text is cut there and still terminated. The
// attribute sits on a separate declaration so that the compiler checks the arguments against the
// format.
void put(char *reply, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void put(char *reply, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reply, FSF_REPLY_BYTES, fmt, ap);
    va_end(ap);
}

void append(char *reply, const char *text)
{
    // A reply with no terminator within its bytes gives used == FSF_REPLY_BYTES and is left as it
    // is, so the size passed on below cannot reach zero or wrap.
    size_t used = strnlen(reply, FSF_REPLY_BYTES);
    if (used < FSF_REPLY_BYTES)
        snprintf(reply + used, FSF_REPLY_BYTES - used, "%s", text);
}

// Readers of a list (mmap hooks) take no lock: the text stays terminated within its bytes at
// every moment, so they see it either before or after a change.
void setList(char *list, const char *text)
{
    size_t n = strnlen(text, DRV_MMAPLIST_BYTES - 1);
    // The first byte is cleared first and gets its real value last, which is why the copy starts
    // at index 1. For "cp,mv" n is 5: bytes 1 to 4 are copied, the terminator goes to 5, then 'c'
    // to 0.
    __atomic_store_n(&list[0], 0, __ATOMIC_RELEASE);
    // Empty text is complete at this point; going on would make n - 1 wrap to a huge size.
    if (n == 0)
        return;
    memcpy(list + 1, text + 1, n - 1);
    __atomic_store_n(&list[n], 0, __ATOMIC_RELEASE);
    __atomic_store_n(&list[0], text[0], __ATOMIC_RELEASE);
}

// An entry that would not fit the list is not added.
void addToList(char *list, const char *cmd)
{
    // One byte is needed for the comma and one for the terminator. Adding "cp" to "cat" gives used
    // 3 and n 2: the name goes to bytes 4 and 5, the terminator to 6, the comma to 3.
    size_t used = strnlen(list, DRV_MMAPLIST_BYTES), n = strlen(cmd);
    if (used + 1 + n > DRV_MMAPLIST_BYTES - 1)
        return;
    memcpy(list + used + 1, cmd, n);
    list[used + 1 + n] = 0;
    // The comma overwrites the old terminator and so joins the new entry to the list. It has to
    // come last: until then a reader stops at the old end, and afterwards the text behind it is
    // already terminated.
    __atomic_store_n(&list[used], ',', __ATOMIC_RELEASE);
}

// Any change is made before the reply is built, so the list shown is the new one. An empty or
// unknown a1, or ADD without a name, changes nothing and just shows the list.
void mmapList(char *reply, char *list, const char *name, const char *dflt, const char *a1, const char *a2)
{
    if (fsf_stricmp(a1, "ADD") == 0 && given(a2))
        addToList(list, a2);
    else if (fsf_stricmp(a1, "DEFAULT") == 0)
        setList(list, dflt);
    else if (fsf_stricmp(a1, "CLEAR") == 0)
        setList(list, "");
    if (fsf_stricmp(a1, "HELP") == 0)
        put(reply, "%s [ADD (command)] [CLEAR] [DEFAULT] default:%s\n", name, dflt);
    else
        put(reply, "%s List [%s]\n", name, list);
}

void inhCommand(char *reply, const char *a1, const char *a2, const char *a3)
{
    if (!given(a1) || fsf_stricmp(a1, "HELP") == 0) {
        put(reply, "INH [DUMP] [CLEAN] [SETUP[Time (secs)] [Count]]\n");
    } else if (fsf_stricmp(a1, "DUMP") == 0) {
        inh_dump();
        put(reply, "Check /var/adm/messages for result\n");
    } else if (fsf_stricmp(a1, "CLEAN") == 0) {
        inh_cleanup(1);
        put(reply, "Success");
    } else if (fsf_stricmp(a1, "SETUP") == 0) {
        // Both values go to inh_setup by address, and the reply prints what they hold after the
        // call. A count left out after a given time is passed as -1, the same value as here.
        int count = -1, seconds = -1;
        if (!given(a2)) {
            inh_setup(&count, &seconds);
            put(reply, "INH SETUP time:%d count:%d\n", seconds, count);
        } else {
            seconds = myatoi(a2);
            count = given(a3) ? myatoi(a3) : -1;
            inh_setup(&count, &seconds);
            put(reply, "Success INH SETUP time:%d count:%d\n", seconds, count);
        }
    }
}

// Drops one hold per non-zero slot. Clearing the slot keeps a second pass over the same array from
// dropping a hold twice.
void releaseHandles(uintptr_t *handles, int n)
{
    for (int i = 0; i < n; i++)
        if (handles[i]) {
            closef(reinterpret_cast<file_t *>(handles[i]));
            handles[i] = 0;
        }
}

} // namespace

extern "C" {

int fsf_processConfig_cb(char *reply, const char *kw, const char *a1, const char *a2, const char *a3,
                         const char *a4)
{
    (void)a4;
    // Null arguments become empty strings, so the comparisons below and in the helpers need no
    // null checks of their own.
    const char *e = "";
    a1 = a1 ? a1 : e;
    a2 = a2 ? a2 : e;
    a3 = a3 ? a3 : e;
    if (!reply)
        return 0;
    if (!kw)
        kw = e;
    if (fsf_stricmp(kw, "INH") == 0) {
        inhCommand(reply, a1, a2, a3);
    } else if (fsf_stricmp(kw, "AUTOFUSE") == 0) {
        put(reply, "AUTOFUSE is not supported above Solaris 9. \n");
    } else if (fsf_stricmp(kw, "FAILMMAP") == 0) {
        mmapList(reply, g_mmapFailList, "FAILMMAP", DRV_FAILMMAP_DEFAULT, a1, a2);
    } else if (fsf_stricmp(kw, "BAILMMAP") == 0) {
        mmapList(reply, g_mmapBailList, "BAILMMAP", "", a1, a2);
    } else if (fsf_stricmp(kw, "VOL") == 0) {
        if (!given(a1)) {
            put(reply, "VOL [Nfs Mount Name]\n");
        } else if (fsf_stricmp(a1, "dump") == 0) {
            put(reply, "Fused volume info dump is written to the log\n");
            fvi_dump();
        } else {
            // Emptied first, so that no text of an earlier command is left if the lookup writes
            // nothing.
            reply[0] = 0;
            fvi_getFusedVolInfo(a1, reply);
        }
    } else if (fsf_stricmp(kw, "HELP") == 0) {
        // Appended, not formatted from the start as the other replies are, so help text already in
        // the buffer is kept.
        append(reply, "Solaris only commands:\nAUTOFUSE - [ON OFF] - Default OFF.\n"
                      "           Automatically fuse during a mount command.\n"
                      "           and unfuse during a umount command\n");
    } else {
        reply[0] = 0;
    }
    return 0;
}

int64_t fsf_getFileSize_cb(IR *ir)
{
    if (!ir)
        return 0;
    OSL_Log(LOG_LEVEL_DEBUG1, "fsf_getFileSize_cb ir->inode:%p size:%lld", ir->inode, (long long)ir->localSize);
    return ir->localSize;
}

void fsf_setFileSize_cb(IR *ir, int64_t size)
{
    if (!ir)
        return;
    ir->localSize = size;
    OSL_Log(LOG_LEVEL_DEBUG1, "fsf_setFileSize_cb ir->inode:%p set size to:%lld", ir->inode, (long long)size);
}

// Publishes the handle array, queues a copy of the volume description for the daemon and sleeps
// until it is answered; setupFDs fills the array meanwhile. Returns the daemon's result, the
// queue's error, or FS_E_NOMEM if no item could be allocated.
int fsf_getFDs_cb(FusedMount *, VolInfo *v, uintptr_t *handles)
{
    OSL_Log(LOG_LEVEL_SP, "sys: get_FDs()\n");
    int nDisks = v ? (int)v->nDisks : 0;
    int bytes = VolInfo_Size(nDisks);
    mutex_enter(&g_fdLock);
    g_fd_array = handles;
    g_fd_count = nDisks;
    // The lock must not be held across the wait below: setupFDs needs it to store the handles
    // while this thread sleeps.
    mutex_exit(&g_fdLock);
    int rc = FS_E_NOMEM;
    FsfItemHeader *item = corq_alloc(bytes);
    if (item) {
        item->function = FSF_COMMAND_GETFDS;
        item->nvalid = bytes;
        item->result = g_CorvaneConfig->logLevel;
        memcpy(FsfItem_Data(item), v, bytes);
        OSL_Log(LOG_LEVEL_SP, "fsf_getFDs_cb: waiting demon\n");
        rc = corq_addAndWait(helperQ, item);
        if (rc == 0) {
            rc = item->result;
            OSL_Log(LOG_LEVEL_SP, "fsf_GetFDs_cb: response is:%d\n", rc);
        }
        corq_free(item);
    }
    // Releasing the handles and withdrawing the array happen in one hold. Were the lock dropped
    // between them, a SETFDS could put a new hold into a slot already released.
    mutex_enter(&g_fdLock);
    // The core lets the handles go only for a fuse that succeeded: on failure the holds a
    // SETFDS took would be kept by nobody.
    if (rc != 0)
        releaseHandles(handles, nDisks);
    g_fd_array = nullptr;
    g_fd_count = 0;
    mutex_exit(&g_fdLock);
    return rc;
}

int fsf_releaseRaw_cb(FusedMount *m)
{
    if (!m)
        return 0;
    // The number of slots is known only from the volume, so both pointers are needed. The
    // fused-volume entry is removed either way.
    if (m->volume && m->handles)
        releaseHandles(m->handles, (int)m->volume->nDisks);
    fvi_removeFusedVolInfo(m->mountPath);
    return 0;
}

// Must run in the process that owns the descriptors, since getf looks them up in the caller's
// table. Returns -1 if no fuse waits or the count does not fit, and -2 on a bad descriptor; slots
// filled before that keep their holds, which fsf_getFDs_cb drops if the fuse fails.
int setupFDs(DiskHandleBlock *b)
{
    mutex_enter(&g_fdLock);
    int rc = 0;
    if (!g_fd_array) {
        rc = -1;
    } else if (b->nDisks < 0 || b->nDisks > DU_MAXDISKS || b->nDisks > g_fd_count) {
        rc = -1;
    } else {
        for (int i = 0; i < b->nDisks; i++) {
            int fd = b->fd[i];
            if (fd < 0) {
                g_fd_array[i] = 0;
                continue;
            }
            file_t *fp = getf(fd);
            if (!fp) {
                OSL_Log(LOG_LEVEL_ERROR, "sys:setupFD could not getf\n");
                rc = -2;
                break;
            }
            // The path comes from the caller and is printed with %s, so it is terminated here
            // first.
            b->devPath[i][DU_DEVPATH - 1] = 0;
            OSL_Log(LOG_LEVEL_SP, "sys i:%d fd:%d file_t:%p [%s]\n", i, fd, (void *)fp, b->devPath[i]);
            // A repeated SETFDS replaces the earlier handle, whose hold is dropped. If it is the
            // same file, the descriptor's own reference keeps it open, as getf holds off a close
            // until releasef.
            if (g_fd_array[i])
                closef(reinterpret_cast<file_t *>(g_fd_array[i]));
            mutex_enter(&fp->f_tlock);
            // This extra reference lets the file outlive the daemon's descriptor: the count goes
            // from 1 to 2, back to 1 when the daemon closes it, and to 0 at closef in
            // releaseHandles. It must be taken before releasef, after which a close could drop the
            // last reference.
            fp->f_count++;
            mutex_exit(&fp->f_tlock);
            g_fd_array[i] = reinterpret_cast<uintptr_t>(fp);
            releasef(fd);
        }
    }
    mutex_exit(&g_fdLock);
    return rc;
}

// The two address spaces choose the copy routine, and n alone sets the length. User memory is
// reached only through copyin and copyout, which report a bad address as a failure, turned into
// EFAULT here.
int vmem_memcpy_cb(VmemAddr *dst, VmemAddr *src, size_t n)
{
    if (!dst || !src)
        return EFAULT;
    if (dst->space == VMEM_ADDR_USER && src->space == VMEM_ADDR_KERNEL) {
        OSL_Log(LOG_LEVEL_DEBUG2, "vmem_memcpy kernel %p -> usr %p n:%d", src->addr, dst->addr, (int)n);
        return copyout(src->addr, dst->addr, n) == 0 ? 0 : EFAULT;
    }
    if (dst->space == VMEM_ADDR_KERNEL && src->space == VMEM_ADDR_USER) {
        OSL_Log(LOG_LEVEL_DEBUG2, "vmem_memcpy usr %p -> kernel %p n:%d", src->addr, dst->addr, (int)n);
        return copyin(src->addr, dst->addr, n) == 0 ? 0 : EFAULT;
    }
    if (dst->space == VMEM_ADDR_KERNEL && src->space == VMEM_ADDR_KERNEL) {
        OSL_Log(LOG_LEVEL_DEBUG2, "vmem_memcpy kernel %p -> kernel %p n:%d", src->addr, dst->addr, (int)n);
        // Null addresses are accepted for a zero-length copy only.
        if (n && (!dst->addr || !src->addr))
            return EFAULT;
        memmove(dst->addr, src->addr, n);
        return 0;
    }
    // Two user descriptors: never a valid request.
    return EFAULT;
}

}

// A wait of the data path (an offline file) ends when the calling process has a signal pending.
extern "C" int fsf_signalPending_cb(void)
{
    // SKILLED is tested separately, so a killed process ends its wait even with no signal in
    // p_sig. Without a current process the answer is 0.
    proc_t *p = curproc;
    return p && (!sigisempty(&p->p_sig) || (p->p_flag & SKILLED)) ? 1 : 0;
}
