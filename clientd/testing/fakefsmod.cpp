// The client driver's stand-in for tests (see fakefsmod.h). Its request queue follows the
// driver's: items handed out oldest first, one reader each, answers matched by the item's own
// address, and a reader interrupted by a signal kills the queue for good.
#include "clientd/testing/fakefsmod.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane/fsfioctl.h"
#include "diskutils/diskutils.h"
#include "solhost/kernel/ddi.h"
#include "solhost/kernel/vnode.h"

namespace {

// Upper bound on items in flight: submit() turns the next one away with EAGAIN while all slots are
// in use.
#define FAKE_ITEMS 32

// One request for as long as its submit() call lasts. submit() fills the slot as QUEUED, fk_read
// moves it to PROCESSING, fk_write to DONE, and submit() then clears used and frees buf itself.
// The state here is the one the code decides by; the copy in the header is what the reading
// program gets to see.
struct Slot {
    unsigned char *buf;    // header and data: nalloc + FSF_ITEM_OVERHEAD bytes
    size_t size;
    bool used;
    int state;
};

void *g_state;
kmutex_t g_lock;           // guards everything below
kcondvar_t g_cv;
Slot g_items[FAKE_ITEMS];
// Set by killQueue() and cleared nowhere here, so reads, writes and submits keep failing until the
// module is loaded anew.
int g_dead;
FakeInfo g_info;
char g_text[FAKE_TEXT_BYTES];
size_t g_textLen;
int g_fuseResult;
int g_fuseDelayMs;
int g_inFuse;
// An entry is free when its mount is an empty string.
FuseRequest g_fused[FAKE_MOUNTS];

FsfItemHeader *head(Slot &s) { return reinterpret_cast<FsfItemHeader *>(s.buf); }

// Appends a line to the log whole or drops it whole; the caller holds g_lock. One byte stays zero
// at the end so that a reader can take the buffer as a C string: with 65530 bytes used, a
// 4-character line fits and leaves 65535, while a 5-character line is dropped.
void note(const char *line)
{
    size_t n = strlen(line);
    if (g_textLen + n + 1 < sizeof g_text) {
        memcpy(g_text + g_textLen, line, n);
        g_text[g_textLen + n] = '\n';
        g_textLen += n + 1;
    }
}

// Called with g_lock held. Items still waiting for a reader or an answer get the error word, while
// finished ones keep their answer. The broadcast wakes blocked readers and submitters alike, and
// each of them looks at g_dead again.
void killQueue()
{
    g_dead = 1;
    for (Slot &s : g_items)
        if (s.used && (s.state == FSF_ITEM_QUEUED || s.state == FSF_ITEM_PROCESSING))
            head(s)->error = FSF_E_QKILLED;
    cv_broadcast(&g_cv);
}

int fk_open(dev_t *devp, int, int otyp, cred_t *)
{
    if (otyp != OTYP_CHR) return EINVAL;
    // The soft state's contents are never used; that it exists is the sign that the instance is
    // attached.
    if (!ddi_get_soft_state(g_state, int(getminor(*devp)))) return ENXIO;
    return 0;
}

int fk_close(dev_t, int, int, cred_t *) { return 0; }

// Needs g_lock. The header's sem field holds the sequence number given in submit(), so the
// smallest one was queued first, whatever slot it sits in.
Slot *oldestQueued()
{
    Slot *best = nullptr;
    for (Slot &s : g_items)
        if (s.used && s.state == FSF_ITEM_QUEUED && (!best || head(s)->sem < head(*best)->sem))
            best = &s;
    return best;
}

int fk_read(dev_t, struct uio *uio, cred_t *)
{
    mutex_enter(&g_lock);
    g_info.readers++;
    Slot *s;
    // The dead flag is tested before s is assigned, so s may be unset once the loop ends on a dead
    // queue; the g_dead check below has to come before any use of s.
    while (!g_dead && !(s = oldestQueued())) {
        // A return of 0 means a signal broke the wait. The reader takes itself out of the count
        // first, then kills the queue for everyone else.
        if (cv_wait_sig(&g_cv, &g_lock) == 0) {
            g_info.readers--;
            killQueue();
            mutex_exit(&g_lock);
            return -1;
        }
    }
    g_info.readers--;
    if (g_dead) {
        mutex_exit(&g_lock);
        return FSF_E_QKILLED;
    }
    s->state = FSF_ITEM_PROCESSING;
    // Changed before the copy out, so the daemon's copy of the header already says PROCESSING.
    head(*s)->state = FSF_ITEM_PROCESSING;
    size_t size = (size_t)head(*s)->nvalid + FSF_ITEM_OVERHEAD;
    int r = 0;
    // A buffer that is too small gets as much as fits together with FSF_E_READSHORT. The item is
    // still PROCESSING then: it is not handed out a second time, but it can be answered.
    if (size > (size_t)uio->uio_resid) {
        uiomove(s->buf, (size_t)uio->uio_resid, UIO_READ, uio);
        r = FSF_E_READSHORT;
    } else {
        uiomove(s->buf, size, UIO_READ, uio);
    }
    mutex_exit(&g_lock);
    return r;
}

int fk_write(dev_t, struct uio *uio, cred_t *)
{
    size_t count = (size_t)uio->uio_resid;
    // At least a full header is needed, since self and nvalid are read from it; the upper bound
    // matches the largest item submit() accepts, 4 MiB of data.
    if (count < FSF_ITEM_HEADSIZE || count > (size_t)4 * 1024 * 1024 + FSF_ITEM_OVERHEAD) return EINVAL;
    unsigned char *in = static_cast<unsigned char *>(kmem_alloc(count, KM_SLEEP));
    int r = uiomove(in, count, UIO_WRITE, uio);
    const auto *h = reinterpret_cast<const FsfItemHeader *>(in);
    mutex_enter(&g_lock);
    Slot *s = nullptr;
    // The address is only compared with the slots in use, never followed. An answer to an item
    // whose submitter has given up finds no slot and gets FSF_E_NOITEM.
    for (Slot &x : g_items)
        if (x.used && x.state == FSF_ITEM_PROCESSING && x.buf == h->self) s = &x;
    if (r == 0 && (g_dead || !s)) r = FSF_E_NOITEM;
    if (r == 0) {
        FsfItemHeader *item = head(*s);
        // An answer that does not fit the item's buffer leaves the stored data alone and changes
        // only the result. The item still becomes DONE, so its submitter wakes, and the write
        // itself returns 0.
        if (h->nvalid > item->nalloc || h->nvalid < 0) {
            item->result = FSF_E_NVALIDTOOBIG;
        } else {
            size_t want = (size_t)h->nvalid + FSF_ITEM_OVERHEAD;
            // Copying starts at nvalid, so the header fields laid out before it keep the values
            // the driver gave them. The length is the smaller of what nvalid calls for and what
            // was really written, which keeps the read inside the input buffer.
            size_t from = offsetof(FsfItemHeader, nvalid);
            size_t upto = want < count ? want : count;
            if (upto > from) memcpy(s->buf + from, in + from, upto - from);
        }
        s->state = FSF_ITEM_DONE;
        item->state = FSF_ITEM_DONE;
        cv_broadcast(&g_cv);
    }
    mutex_exit(&g_lock);
    kmem_free(in, count);
    return r;
}

// Runs a whole request in the calling thread: it queues the item, sleeps until fk_write answers
// it, the queue dies or time runs out, then hands the outcome back in the same FakeSubmit. The
// buffer is allocated and filled before g_lock is taken, and each early return has to free it.
int submit(intptr_t arg, int mode)
{
    FakeSubmit sub;
    if (ddi_copyin(reinterpret_cast<void *>(arg), &sub, sizeof sub, mode)) return EFAULT;
    if (sub.nalloc < 0 || sub.nalloc > 4 * 1024 * 1024 || sub.nvalid < 0 || sub.nvalid > sub.nalloc) return EINVAL;
    size_t size = (size_t)sub.nalloc + FSF_ITEM_OVERHEAD;
    unsigned char *buf = static_cast<unsigned char *>(kmem_zalloc(size, KM_SLEEP));
    if (sub.nvalid && copyin(reinterpret_cast<void *>(sub.data), buf + FSF_ITEM_HEADSIZE, (size_t)sub.nvalid)) {
        kmem_free(buf, size);
        return EFAULT;
    }
    auto *h = reinterpret_cast<FsfItemHeader *>(buf);
    static uintptr_t seq;
    mutex_enter(&g_lock);
    Slot *s = nullptr;
    for (Slot &x : g_items)
        if (!x.used) { s = &x; break; }
    if (!s || g_dead) {
        mutex_exit(&g_lock);
        kmem_free(buf, size);
        // A null s means that all slots were taken; otherwise the queue was dead.
        return s ? FSF_E_QKILLED : EAGAIN;
    }
    h->state = FSF_ITEM_QUEUED;
    h->sem = reinterpret_cast<void *>(++seq);   // the order of queuing
    h->self = buf;
    h->nalloc = sub.nalloc;
    h->nvalid = sub.nvalid;
    h->function = sub.function;
    h->result = sub.result;
    *s = {buf, size, true, FSF_ITEM_QUEUED};
    cv_broadcast(&g_cv);
    // The deadline is absolute and worked out once. The condition variable is shared, so other
    // items' events wake this thread too, and such wakeups must not lengthen the wait.
    clock_t until = ddi_get_lbolt() + drv_usectohz((clock_t)sub.timeoutSec * 1000000);
    int r = 0;
    while (s->state != FSF_ITEM_DONE && !g_dead) {
        // Zero is a signal and -1 the timeout; both are reported as ETIME.
        if (cv_timedwait_sig(&g_cv, &g_lock, until) <= 0) {
            r = ETIME;
            break;
        }
    }
    // An answer that arrived before the queue died still counts as a success.
    if (r == 0 && s->state != FSF_ITEM_DONE) r = FSF_E_QKILLED;
    sub.nvalid = h->nvalid;
    sub.result = h->result;
    sub.answerFunction = h->function;
    sub.error = h->error;
    // The data is cut to the caller's cap, but sub.nvalid keeps the full figure: an answer of 20
    // bytes with a cap of 10 copies 10 and reports 20. A negative nvalid copies nothing.
    size_t out = sub.nvalid < 0 ? 0 : (size_t)sub.nvalid;
    if (out > (size_t)sub.cap) out = (size_t)sub.cap;
    if (out > (size_t)h->nalloc + 3) out = (size_t)h->nalloc + 3;
    // Copied out under the lock: a late answer cannot change the item meanwhile.
    if (out && copyout(buf + FSF_ITEM_HEADSIZE, reinterpret_cast<void *>(sub.data), out)) r = EFAULT;
    s->used = false;
    mutex_exit(&g_lock);
    kmem_free(buf, size);
    // Done after a timeout or a killed queue as well, so the caller can read the result and error
    // words when the request fails.
    if (ddi_copyout(&sub, reinterpret_cast<void *>(arg), sizeof sub, mode)) return EFAULT;
    return r;
}

// Records the disks handed over. A count out of range gives -1 and records nothing. A descriptor
// that is not open gives -2 and ends the loop, with the request already counted and the earlier
// entries kept.
int setfds(intptr_t arg, int mode)
{
    auto *b = static_cast<DiskHandleBlock *>(kmem_alloc(sizeof(DiskHandleBlock), KM_SLEEP));
    int r = 0;
    if (ddi_copyin(reinterpret_cast<void *>(arg), b, sizeof *b, mode)) r = EFAULT;
    if (r == 0 && (b->nDisks < 0 || b->nDisks > DU_MAXDISKS)) r = -1;
    mutex_enter(&g_lock);
    if (r == 0) {
        g_info.setfds++;
        g_info.nDisks = b->nDisks;
        // nDisks keeps the full count although details are stored for the first FAKE_DISKS only.
        for (int i = 0; i < b->nDisks && i < FAKE_DISKS; i++) {
            // Stays -1 for a negative descriptor or a failed fstat, so an old device number cannot
            // be mistaken for a new one.
            g_info.rdev[i] = -1;
            snprintf(g_info.path[i], sizeof g_info.path[i], "%.255s", b->devPath[i]);
            if (b->fd[i] < 0) continue;
            file_t *fp = getf(b->fd[i]);
            if (!fp) {
                r = -2;
                break;
            }
            struct stat st;
            if (fstat(fp->f_fd, &st) == 0) g_info.rdev[i] = (int64_t)st.st_rdev;
            releasef(b->fd[i]);
        }
    }
    mutex_exit(&g_lock);
    kmem_free(b, sizeof(DiskHandleBlock));
    return r;
}

int fk_ioctl(dev_t, int cmd, intptr_t arg, int mode, cred_t *, int *)
{
    // The extra 64 bytes leave room for the "ECHO " prefix before a command of full length.
    char line[FSF_CMD_TEXT_BYTES + 64];
    switch (cmd) {
    case FAKE_SUBMIT:
        return submit(arg, mode);
    case FAKE_INFO: {
        mutex_enter(&g_lock);
        // A snapshot taken under the lock, so the counters agree with one another; the copy to the
        // caller then needs no lock.
        FakeInfo copy = g_info;
        copy.dead = g_dead;
        mutex_exit(&g_lock);
        return ddi_copyout(&copy, reinterpret_cast<void *>(arg), sizeof copy, mode) ? EFAULT : 0;
    }
    case FAKE_COMMANDS: {
        mutex_enter(&g_lock);
        int r = ddi_copyout(g_text, reinterpret_cast<void *>(arg), sizeof g_text, mode) ? EFAULT : 0;
        mutex_exit(&g_lock);
        return r;
    }
    case FAKE_FUSEDELAY:
        mutex_enter(&g_lock);
        g_fuseDelayMs = int(arg);
        mutex_exit(&g_lock);
        return 0;
    case FAKE_FUSERESULT:
        mutex_enter(&g_lock);
        g_fuseResult = int(arg);
        mutex_exit(&g_lock);
        return 0;
    case FSF_IOC_DAEMONSTARTED:
    case FSF_IOC_DAEMONHALTED:
        mutex_enter(&g_lock);
        (cmd == FSF_IOC_DAEMONSTARTED ? g_info.started : g_info.halted)++;
        mutex_exit(&g_lock);
        return 0;
    case FSF_IOC_SETFDS:
        return setfds(arg, mode);
    case FSF_IOC_SEMCLEAR:
        mutex_enter(&g_lock);
        g_info.semclears++;
        killQueue();
        mutex_exit(&g_lock);
        return 0;
    case FSF_IOC_COMMAND: {
        char *buf = static_cast<char *>(kmem_zalloc(FSF_CMD_REPLY_BYTES, KM_SLEEP));
        int r = ddi_copyin(reinterpret_cast<void *>(arg), buf, FSF_CMD_TEXT_BYTES, mode) ? EFAULT : 0;
        if (r == 0) {
            buf[FSF_CMD_TEXT_BYTES - 1] = '\0';
            mutex_enter(&g_lock);
            note(buf);
            mutex_exit(&g_lock);
            // The reply goes through line because it is built from buf and ends up in buf, and
            // snprintf must not read from its own output. The command "abc" is logged as "abc" and
            // answered with "ECHO abc".
            snprintf(line, sizeof line, "ECHO %s", buf);
            memset(buf, 0, FSF_CMD_REPLY_BYTES);
            snprintf(buf, FSF_CMD_REPLY_BYTES, "%s", line);
            if (ddi_copyout(buf, reinterpret_cast<void *>(arg), FSF_CMD_REPLY_BYTES, mode)) r = EFAULT;
        }
        kmem_free(buf, FSF_CMD_REPLY_BYTES);
        return r;
    }
    case FSF_IOC_HOOK: {
        int32_t fd;
        if (ddi_copyin(reinterpret_cast<void *>(arg), &fd, sizeof fd, mode)) return EFAULT;
        file_t *fp = getf(fd);
        if (!fp) return EINVAL;
        // The vnode is looked at while getf still holds the file; after releasef it may no longer
        // be used.
        int r = fp->f_vnode && fp->f_vnode->v_type == VDIR ? 0 : EINVAL;
        releasef(fd);
        mutex_enter(&g_lock);
        if (r == 0) g_info.hooks++;
        mutex_exit(&g_lock);
        return r;
    }
    case FSF_IOC_FUSE: {
        FuseRequest req;
        if (ddi_copyin(reinterpret_cast<void *>(arg), &req, sizeof req, mode)) return EFAULT;
        req.mount[127] = req.host[63] = req.share[63] = '\0';
        mutex_enter(&g_lock);
        if (++g_inFuse > g_info.maxInFuse) g_info.maxInFuse = g_inFuse;
        int delayMs = g_fuseDelayMs;
        mutex_exit(&g_lock);
        // Sleeping without the lock lets requests overlap, which is what maxInFuse measures: if a
        // second request comes in while the first sleeps, g_inFuse reaches 2. Reads, answers and
        // other requests go on meanwhile.
        if (delayMs > 0) usleep((useconds_t)delayMs * 1000);
        mutex_enter(&g_lock);
        g_inFuse--;
        g_info.fuses++;
        snprintf(g_info.lastFuse[0], 128, "%s", req.mount);
        snprintf(g_info.lastFuse[1], 128, "%s", req.host);
        snprintf(g_info.lastFuse[2], 128, "%s", req.share);
        snprintf(line, sizeof line, "#FUSE %s %s %s", req.mount, req.host, req.share);
        note(line);
        // Read after the delay, so a result set during the sleep applies. The request is counted
        // and logged even if it is to fail; only a zero result enters it in the table. With the
        // table full it still succeeds but is not listed.
        int r = g_fuseResult;
        if (r == 0)
            for (FuseRequest &f : g_fused)
                if (!f.mount[0]) {
                    f = req;
                    break;
                }
        mutex_exit(&g_lock);
        return r;
    }
    case FSF_IOC_LISTFUSED: {
        FuseRequest req;
        if (ddi_copyin(reinterpret_cast<void *>(arg), &req, sizeof req, mode)) return EFAULT;
        if (req.index < 0 || req.index >= FAKE_MOUNTS) return -1;
        mutex_enter(&g_lock);
        FuseRequest f = g_fused[req.index];
        mutex_exit(&g_lock);
        // Indexes are table positions, and unfusing leaves a gap: index 0 can answer -1 while
        // index 1 still holds a mount.
        if (!f.mount[0]) return -1;
        memcpy(req.mount, f.mount, sizeof req.mount);
        memcpy(req.host, f.host, sizeof req.host);
        memcpy(req.share, f.share, sizeof req.share);
        return ddi_copyout(&req, reinterpret_cast<void *>(arg), sizeof req, mode) ? EFAULT : 0;
    }
    case FSF_IOC_UNFUSE: {
        char path[FSF_UNFUSE_PATH_BYTES];
        if (ddi_copyin(reinterpret_cast<void *>(arg), path, sizeof path, mode)) return EFAULT;
        path[sizeof path - 1] = '\0';
        mutex_enter(&g_lock);
        g_info.unfuses++;
        snprintf(line, sizeof line, "#UNFUSE %s", path);
        note(line);
        int r = -1;
        // The loop goes on after a match because fusing does not check for duplicates; one request
        // clears all entries with this path. Zeroing an entry is what frees it. Without a match
        // the answer is -1, though the request is counted and logged.
        for (FuseRequest &f : g_fused)
            if (f.mount[0] && strcmp(f.mount, path) == 0) {
                memset(&f, 0, sizeof f);
                r = 0;
            }
        mutex_exit(&g_lock);
        return r;
    }
    default:
        return FSF_E_REFUSED;
    }
}

// The soft state comes first, as fk_open depends on it, and is given back if the minor node cannot
// be made.
int fk_attach(dev_info_t *dip, ddi_attach_cmd_t cmd)
{
    if (cmd != DDI_ATTACH) return DDI_FAILURE;
    int inst = ddi_get_instance(dip);
    if (ddi_soft_state_zalloc(g_state, inst) != DDI_SUCCESS) return DDI_FAILURE;
    if (ddi_create_minor_node(dip, "character", S_IFCHR, minor_t(inst), DDI_PSEUDO, 0) != DDI_SUCCESS) {
        ddi_soft_state_free(g_state, inst);
        return DDI_FAILURE;
    }
    return DDI_SUCCESS;
}

int fk_detach(dev_info_t *dip, ddi_detach_cmd_t cmd)
{
    if (cmd != DDI_DETACH) return DDI_FAILURE;
    ddi_remove_minor_node(dip, nullptr);
    ddi_soft_state_free(g_state, ddi_get_instance(dip));
    return DDI_SUCCESS;
}

int fk_getinfo(dev_info_t *, ddi_info_cmd_t, void *, void **) { return DDI_FAILURE; }

// D_MP declares that the entry points may run at the same time in several threads, so the shared
// state relies on g_lock alone. Entries set to nodev are operations the device does not offer.
struct cb_ops fk_cb_ops = {fk_open, fk_close, nodev, nodev, nodev, fk_read, fk_write, fk_ioctl, nodev, nodev,
                           nodev, nochpoll, ddi_prop_op, nullptr, D_MP, CB_REV, nodev, nodev};
struct dev_ops fk_ops = {DEVO_REV, 0, fk_getinfo, nulldev, nulldev, fk_attach, fk_detach, nodev, &fk_cb_ops,
                         nullptr, nulldev};
struct modldrv fk_modldrv = {&mod_driverops, "client driver stand-in for tests", &fk_ops};
struct modlinkage fk_modlinkage = {MODREV_1, {&fk_modldrv, nullptr}};

}  // namespace

extern "C" int _init(void)
{
    int r = ddi_soft_state_init(&g_state, 16, 1);
    if (r != 0) return r;
    // The lock and condition variable must be ready before mod_install, since the entry points can
    // be called from then on.
    mutex_init(&g_lock, nullptr, MUTEX_DRIVER, nullptr);
    cv_init(&g_cv, nullptr, CV_DRIVER, nullptr);
    r = mod_install(&fk_modlinkage);
    if (r != 0) ddi_soft_state_fini(&g_state);
    return r;
}

extern "C" int _fini(void)
{
    // A refusal, as when the device is in use, leaves everything in place so that unloading can be
    // tried again. Once it succeeds no entry point can run any more, and the slots are freed
    // without the lock.
    int r = mod_remove(&fk_modlinkage);
    if (r != 0) return r;
    for (Slot &s : g_items)
        if (s.used) kmem_free(s.buf, s.size);
    ddi_soft_state_fini(&g_state);
    return 0;
}

extern "C" int _info(struct modinfo *mi) { return mod_info(&fk_modlinkage, mi); }
