// The FUSE tests' hook module: what reaches a type's vnode operations, and who called.
#include <cstdio>
#include <cstring>

#include "solhost/fuse/testhook/fusehook.h"
#include "solhost/kernel/ddi.h"
#include "solhost/kernel/vnode.h"

namespace {

kmutex_t g_lock;     // guards everything below
kcondvar_t g_never;  // slow reads wait on it until signalled or timed out
vnodeops_t *g_table;
// A copy of the whole table, through which the hooks reach the real operations. unhook leaves it
// filled, so a hook still running at that time can finish its call.
vnodeops_t g_saved;
bool g_slowRead;
char g_log[FH_LOGSIZE];
size_t g_logLen;

void logCall(const char *op, const char *detail)
{
    // A call without a current process is logged with "-" and -1.
    proc_t *p = curproc;
    char line[160];
    int n = snprintf(line, sizeof line, "%s %s %d %s\n", op, p ? p->p_user.u_comm : "-", p ? int(p->p_pid) : -1,
                     detail);
    mutex_enter(&g_lock);
    // A line that does not fit is dropped. The strict comparison keeps one byte free for the
    // terminator FH_LOG adds: the log may reach 16383 of its 16384 bytes.
    if (n > 0 && g_logLen + size_t(n) < sizeof g_log) {
        memcpy(g_log + g_logLen, line, size_t(n));
        g_logLen += size_t(n);
    }
    mutex_exit(&g_lock);
}

int h_open(vnode_t **vpp, int flag, cred_t *cr)
{
    char d[32];
    snprintf(d, sizeof d, "flag=%#x", flag);
    logCall("open", d);
    return g_saved.vop_open(vpp, flag, cr);
}

int h_close(vnode_t *vp, int flag, int count, offset_t off, cred_t *cr)
{
    char d[32];
    snprintf(d, sizeof d, "count=%d", count);
    logCall("close", d);
    return g_saved.vop_close(vp, flag, count, off, cr);
}

int h_create(vnode_t *dvp, char *name, vattr_t *vap, vcexcl_t excl, int mode, vnode_t **vpp, cred_t *cr, int flag)
{
    char d[96];
    // va_size counts only when AT_SIZE is set in the mask, so size0=1 marks a create that also
    // asks for an empty file.
    snprintf(d, sizeof d, "%s excl=%d size0=%d", name, int(excl),
             (vap->va_mask & AT_SIZE) && vap->va_size == 0 ? 1 : 0);
    logCall("create", d);
    return g_saved.vop_create(dvp, name, vap, excl, mode, vpp, cr, flag);
}

int h_read(vnode_t *vp, uio_t *uiop, int ioflag, cred_t *cr, caller_context_t *ct)
{
    // Logged before the wait, so a test can see that a read has arrived while it is still
    // sleeping.
    logCall("read", vp->v_path ? vp->v_path : "?");
    mutex_enter(&g_lock);
    bool slow = g_slowRead;
    int r = 0;
    // The deadline is absolute, hence the current tick count plus 20 s. A result of 0 means a
    // signal came and becomes EINTR; after a timeout the real read runs. The wait releases g_lock,
    // so other calls can still log.
    if (slow && cv_timedwait_sig(&g_never, &g_lock, ddi_get_lbolt() + drv_usectohz(20000000)) == 0)
        r = EINTR;
    // Must be released before logCall, which takes the same lock.
    mutex_exit(&g_lock);
    if (r) {
        logCall("read-interrupted", "");
        return r;
    }
    return g_saved.vop_read(vp, uiop, ioflag, cr, ct);
}

int h_write(vnode_t *vp, uio_t *uiop, int ioflag, cred_t *cr, caller_context_t *ct)
{
    logCall("write", vp->v_path ? vp->v_path : "?");
    return g_saved.vop_write(vp, uiop, ioflag, cr, ct);
}

int h_space(vnode_t *vp, int cmd, flock64_t *bfp, int flag, offset_t off, cred_t *cr, caller_context_t *ct)
{
    char d[64];
    snprintf(d, sizeof d, "cmd=%d start=%lld len=%lld", cmd, (long long)bfp->l_start, (long long)bfp->l_len);
    logCall("space", d);
    return g_saved.vop_space(vp, cmd, bfp, flag, off, cr, ct);
}

int h_setattr(vnode_t *vp, vattr_t *vap, int flags, cred_t *cr, caller_context_t *ct)
{
    char d[32];
    snprintf(d, sizeof d, "mask=%#x", vap->va_mask);
    logCall("setattr", d);
    return g_saved.vop_setattr(vp, vap, flags, cr, ct);
}

int h_ioctl(vnode_t *vp, int cmd, intptr_t arg, int flag, cred_t *cr, int *rvalp)
{
    char d[48];
    snprintf(d, sizeof d, "cmd=%#x arg=%ld", unsigned(cmd), long(arg));
    logCall("ioctl", d);
    return g_saved.vop_ioctl(vp, cmd, arg, flag, cr, rvalp);
}

// A single atomic store, so a call running at the same time finds either the old or the new
// function. Both arguments share the type F, so a hook with the wrong signature does not compile.
template <typename F>
void patch(F *word, F hook)
{
    __atomic_store_n(word, hook, __ATOMIC_SEQ_CST);
}

void unhook()
{
    // Makes a second unhook, or one with nothing hooked, do nothing.
    if (!g_table)
        return;
    patch(&g_table->vop_open, g_saved.vop_open);
    patch(&g_table->vop_close, g_saved.vop_close);
    patch(&g_table->vop_create, g_saved.vop_create);
    patch(&g_table->vop_read, g_saved.vop_read);
    patch(&g_table->vop_write, g_saved.vop_write);
    patch(&g_table->vop_space, g_saved.vop_space);
    patch(&g_table->vop_setattr, g_saved.vop_setattr);
    patch(&g_table->vop_ioctl, g_saved.vop_ioctl);
    g_table = nullptr;
}

int hook(const char *type)
{
    vnodeops_t *t = solhost_fstype_ops(solhost_fstype_number(type));
    if (!t)
        return ENOENT;
    // There is one g_saved, so one type can be hooked at a time. Hooking the same type twice is
    // refused too, as it would save the hooks as originals and make them call themselves.
    if (g_table)
        return EBUSY;
    // Has to come before the first patch, because a hook can be called as soon as it is in the
    // table and goes straight to g_saved.
    g_saved = *t;
    g_table = t;
    patch(&t->vop_open, h_open);
    patch(&t->vop_close, h_close);
    patch(&t->vop_create, h_create);
    patch(&t->vop_read, h_read);
    patch(&t->vop_write, h_write);
    patch(&t->vop_space, h_space);
    patch(&t->vop_setattr, h_setattr);
    patch(&t->vop_ioctl, h_ioctl);
    return 0;
}

int fh_open(dev_t *, int, int, cred_t *) { return 0; }
int fh_close(dev_t, int, int, cred_t *) { return 0; }

int fh_ioctl(dev_t, int cmd, intptr_t arg, int mode, cred_t *, int *rvalp)
{
    *rvalp = 0;
    void *uarg = reinterpret_cast<void *>(arg);
    switch (cmd) {
    case FH_HOOK: {
        char name[32];
        // All 32 bytes are read whatever the name's length, so the caller must pass a full buffer.
        if (ddi_copyin(uarg, name, sizeof name, mode))
            return EFAULT;
        name[sizeof name - 1] = '\0';
        return hook(name);
    }
    case FH_UNHOOK:
        unhook();
        return 0;
    case FH_LOG: {
        mutex_enter(&g_lock);
        static char copy[FH_LOGSIZE];
        memcpy(copy, g_log, g_logLen);
        copy[g_logLen] = '\0';
        // Counts the terminator, so an empty log still copies out one byte.
        size_t n = g_logLen + 1;
        mutex_exit(&g_lock);
        return ddi_copyout(copy, uarg, n, mode) ? EFAULT : 0;
    }
    case FH_CLEAR:
        mutex_enter(&g_lock);
        // The old text stays in the buffer, but only g_logLen bytes are ever copied from it.
        g_logLen = 0;
        mutex_exit(&g_lock);
        return 0;
    case FH_SLOWREAD: {
        int on;
        if (ddi_copyin(uarg, &on, sizeof on, mode))
            return EFAULT;
        mutex_enter(&g_lock);
        // Affects reads that start later; one already waiting goes on until its timeout or a
        // signal.
        g_slowRead = on != 0;
        mutex_exit(&g_lock);
        return 0;
    }
    default:
        return ENOTTY;
    }
}

int fh_attach(dev_info_t *dip, ddi_attach_cmd_t cmd)
{
    if (cmd != DDI_ATTACH)
        return DDI_FAILURE;
    // "ctl" is the part after the colon in the device path the tests open.
    return ddi_create_minor_node(dip, "ctl", S_IFCHR, 0, DDI_PSEUDO, 0);
}

int fh_detach(dev_info_t *dip, ddi_detach_cmd_t)
{
    ddi_remove_minor_node(dip, nullptr);
    return DDI_SUCCESS;
}

struct cb_ops g_cbops = {
    fh_open, fh_close, nodev, nodev, nodev, nodev, nodev, fh_ioctl, nodev, nodev, nodev, nochpoll,
    ddi_prop_op, nullptr, D_NEW | D_MP, CB_REV, nodev, nodev,
};
struct dev_ops g_devops = {
    DEVO_REV, 0, nodev, nulldev, nulldev, fh_attach, fh_detach, nodev, &g_cbops, nullptr, nullptr,
};
struct modldrv g_modldrv = {&mod_driverops, "FUSE test hooks", &g_devops};
struct modlinkage g_modlinkage = {MODREV_1, {&g_modldrv, nullptr}};

}  // namespace

extern "C" {
int _init(void) { return mod_install(&g_modlinkage); }
int _fini(void)
{
    int r = mod_remove(&g_modlinkage);
    // The table is restored only when the module really goes, because its entries would then point
    // into unloaded code. If removal is refused, the hooks stay in place and keep working.
    if (r == 0)
        unhook();
    return r;
}
int _info(struct modinfo *mi) { return mod_info(&g_modlinkage, mi); }
}
