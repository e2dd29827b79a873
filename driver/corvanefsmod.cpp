// corvanefsmod: the client's kernel module, a character pseudo-driver with one control device.
// Loading starts the fused-file core and the request queue to the client daemon; the device's
// read and write carry request items or configuration commands, its ioctl the control requests
// of the configuration tool and the daemon.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "driver/drv.h"
#include "fsf/fsf_report.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "solhost/kernel/ddi.h"
#include "solhost/kernel/vnode.h"

namespace {

// Soft state of an instance: two words, the second the node's driver-private data. Nothing
// reads it; that it exists is what open checks.
struct corvanefs_soft {
    void *reserved;
    void *priv;
};
static_assert(sizeof(corvanefs_soft) == 2 * sizeof(void *));

void *corvanefs_state;

int corvanefs_info(dev_info_t *, ddi_info_cmd_t, void *, void **) { return DDI_FAILURE; }

int corvanefs_probe(dev_info_t *)
{
    cmn_err(CE_NOTE, "corvanefs_probe\n");
    return DDI_PROBE_DONTCARE;
}

int corvanefs_attach(dev_info_t *dip, ddi_attach_cmd_t cmd)
{
    cmn_err(CE_NOTE, "corvanefs_attach\n");
    if (cmd != DDI_ATTACH)
        return DDI_FAILURE;
    int instance = ddi_get_instance(dip);
    if (ddi_create_minor_node(dip, "character", S_IFCHR, (minor_t)instance, DDI_PSEUDO, 0) != DDI_SUCCESS)
        OSL_Log(LOG_LEVEL_ERROR, "Failed to create minor\n");
    if (ddi_soft_state_zalloc(corvanefs_state, instance) == DDI_SUCCESS) {
        auto *soft = static_cast<corvanefs_soft *>(ddi_get_soft_state(corvanefs_state, instance));
        if (soft)
            soft->priv = ddi_get_driver_private(dip);
    }
    ddi_report_dev(dip);
    return DDI_SUCCESS;
}

int corvanefs_detach(dev_info_t *, ddi_detach_cmd_t) { return DDI_SUCCESS; }

// Every open gets a minor of its own (a clone open), so that the items a daemon process took
// are known by the open it read them through: when a daemon killed outright leaves them
// unanswered, its open's close hands them to the next daemon.
uint32_t g_lastOpener;

int corvanefs_open(dev_t *devp, int, int otyp, cred_t *)
{
    if (otyp != OTYP_CHR)
        return EINVAL;
    if (!ddi_get_soft_state(corvanefs_state, (int)getminor(*devp)))
        return ENXIO;
    uint32_t m;
    do
        m = __atomic_add_fetch(&g_lastOpener, 1, __ATOMIC_ACQ_REL) & MAXMIN64;
    while (m == 0);   // the node's own minor
    *devp = makedevice(getmajor(*devp), (minor_t)m);
    return 0;
}

int corvanefs_close(dev_t dev, int, int, cred_t *)
{
    if (helperQ)
        corq_requeueLent(helperQ, getminor(dev));
    return 0;
}
int corvanefs_strategy(struct buf *) { return 0; }
int corvanefs_aread(dev_t, struct aio_req *, cred_t *) { return 0; }
int corvanefs_awrite(dev_t, struct aio_req *, cred_t *) { return 0; }

// A positive result is a byte count the uio moved; anything else is the entry's result.
int finishTransfer(struct uio *uio, int n)
{
    if (n <= 0)
        return n;
    uio->uio_loffset += n;
    uio->uio_resid = uio->uio_resid > n ? uio->uio_resid - n : 0;
    return 0;
}

int corvanefs_read(dev_t dev, struct uio *uio, cred_t *)
{
    if (!uio->uio_iovcnt)
        return 0;
    int n = unix_driver_read(&g_dataPtr, nullptr, uio->uio_iov[0].iov_base, (ssize_t)uio->uio_iov[0].iov_len,
                             getminor(dev));
    OSL_Log(LOG_LEVEL_DEBUG1, "driver_read, read %d.", n);
    return finishTransfer(uio, n);
}

int corvanefs_write(dev_t, struct uio *uio, cred_t *)
{
    if (!uio->uio_iovcnt)
        return 0;
    int n = unix_driver_write(&g_dataPtr, nullptr, uio->uio_iov[0].iov_base, (ssize_t)uio->uio_iov[0].iov_len);
    OSL_Log(LOG_LEVEL_DEBUG1, "driver_write, wrote %d.", n);
    return finishTransfer(uio, n);
}

// The directory behind a descriptor of the caller; NULL when fd names none. *fp is the looked-up
// file (to be released) or NULL when fd is not open.
vnode_t *directoryOf(int fd, file_t **fp, const char *what)
{
    *fp = getf(fd);
    if (!*fp) {
        OSL_Log(LOG_LEVEL_ERROR, "%s fd:%d fil:%p vnode:%p\n", what, fd, (void *)*fp, nullptr);
        return nullptr;
    }
    vnode_t *vp = (*fp)->f_vnode;
    if (vp && vp->v_type == VDIR)
        return vp;
    if (vp)
        OSL_Log(LOG_LEVEL_ERROR, "%s fd:%d fil:%p vnode:%p type:%d\n", what, fd, (void *)*fp, (void *)vp, (int)vp->v_type);
    else
        OSL_Log(LOG_LEVEL_ERROR, "corvane_ioctl: hook cmd failed fd:%d fil:%p vnode:%p\n", fd, (void *)*fp, (void *)vp);
    return nullptr;
}

int ioctlHook(intptr_t arg, bool all)
{
    int32_t fd;
    if (unix_copy_from_user(nullptr, &fd, reinterpret_cast<void *>(arg), sizeof fd) != 0)
        return EFAULT;
    file_t *fp = nullptr;
    vnode_t *vp = directoryOf(fd, &fp, "corvane_ioctl: hook cmd failed");
    if (!all)
        OSL_Log(LOG_LEVEL_DEBUG1, "corvane_ioctl: hook cmd fd:%d fil:%p\n", fd, (void *)fp);
    int rc = EINVAL;
    if (vp) {
        rc = 0;
        if (all) {
            hookall();
        } else {
            int type = vp->v_vfsp ? vp->v_vfsp->vfs_fstype : -1;
            OSL_Log(LOG_LEVEL_DEBUG1, " fstype %d", type);
            if (type == DRV_FSTYPE_NFS)
                hook(vp, DRV_HOOK_FULL);
            else if (type == DRV_FSTYPE_ROOT)
                hook(vp, DRV_HOOK_LOOKUP);
        }
    }
    if (fp)
        releasef(fd);
    return rc;
}

int ioctlFuse(intptr_t arg)
{
    FuseRequest req;
    if (unix_copy_from_user(nullptr, &req, reinterpret_cast<void *>(arg), sizeof req) != 0)
        return EFAULT;
    // The texts are used as strings from here on: each ends within its field.
    req.mount[sizeof req.mount - 1] = 0;
    req.host[sizeof req.host - 1] = 0;
    req.share[sizeof req.share - 1] = 0;
    OSL_Log(LOG_LEVEL_DEBUG1, "IOCTL addFused mount:[%s] share:[%s] host:[%s]\n", req.mount, req.share, req.host);
    FusedMount tmpl;
    memset(&tmpl, 0, sizeof tmpl);
    static_assert(sizeof tmpl.mountPath == sizeof req.mount && sizeof tmpl.host == sizeof req.host &&
                  sizeof tmpl.share == sizeof req.share);
    memcpy(tmpl.mountPath, req.mount, sizeof tmpl.mountPath);
    memcpy(tmpl.host, req.host, sizeof tmpl.host);
    memcpy(tmpl.share, req.share, sizeof tmpl.share);
    fvi_addFusedVolInfo(req.mount, 0, nullptr);
    int rc = fsf_GetAndAddMount(&tmpl, nullptr, nullptr);
    if (rc != 0)
        fvi_cancelFusedVolInfo(req.mount);
    OSL_Log(LOG_LEVEL_DEBUG1, "addFused result:%d\n", rc);
    return rc;
}

int ioctlUnfuse(intptr_t arg)
{
    char path[FSF_UNFUSE_PATH_BYTES];
    if (unix_copy_from_user(nullptr, path, reinterpret_cast<void *>(arg), sizeof path) != 0)
        return EFAULT;
    path[sizeof path - 1] = 0;
    int rc = fsf_RemoveMount(path, nullptr);
    if (rc == 0)
        fvi_removeFusedVolInfo(path);
    // Unhooking restores the whole type: an open fused file of any mount would never reach its
    // close on the fused path (no write-back, no size sent). The type stays hooked until none is.
    fsf_lock();
    bool busy = findAnyIR() != 0;
    fsf_unlock();
    if (busy)
        OSL_Log(LOG_LEVEL_ERROR, "removeFused: fused files open, [%s] stays hooked\n", path);
    else
        unhookByName(path);
    OSL_Log(LOG_LEVEL_DEBUG1, "removeFused result:%d\n", rc);
    return rc;
}

int ioctlSetFds(intptr_t arg)
{
    auto *b = static_cast<DiskHandleBlock *>(kmem_alloc(sizeof(DiskHandleBlock), KM_SLEEP));
    int rc = EFAULT;
    if (unix_copy_from_user(nullptr, b, reinterpret_cast<void *>(arg), sizeof *b) == 0) {
        rc = setupFDs(b);
        if (rc == 0)
            fvi_addFusedVolInfo(nullptr, b->nDisks, b->devPath);
        else
            fvi_removeFusedVolInfo(nullptr);
    }
    kmem_free(b, sizeof *b);
    return rc;
}

int corvanefs_ioctl(dev_t, int cmd, intptr_t arg, int, cred_t *, int *)
{
    OSL_Log(LOG_LEVEL_DEBUG1, "corvane_ioclt: cmd %d\n", cmd);
    switch (cmd) {
    case FSF_IOC_HOOK:
        return ioctlHook(arg, false);
    case FSF_IOC_FUSE:
        return ioctlFuse(arg);
    case FSF_IOC_UNFUSE:
        return ioctlUnfuse(arg);
    case FSF_IOC_SETFDS:
        return ioctlSetFds(arg);
    case FSF_IOC_DAEMONHALTED:
        OSL_Log(LOG_LEVEL_DEBUG1, "corvanefs daemon halted.");
        return 0;
    case FSF_IOC_DAEMONSTARTED:
        OSL_Log(LOG_LEVEL_DEBUG1, "corvanefs daemon started.");
        return 0;
    case FSF_IOC_UNHOOKALL:
        unhook();
        return 0;
    case FSF_IOC_HOOKALL:
        return ioctlHook(arg, true);
    default:
        return unix_driver_ioctl(nullptr, cmd, arg);
    }
}

struct cb_ops corvanefs_cb_ops = {
    corvanefs_open, corvanefs_close, corvanefs_strategy, nodev, nodev, corvanefs_read, corvanefs_write,
    corvanefs_ioctl, nodev, nodev, nodev, nochpoll, ddi_prop_op, nullptr, D_MP, CB_REV,
    corvanefs_aread, corvanefs_awrite,
};

struct dev_ops corvanefs_ops = {
    DEVO_REV, 0, corvanefs_info, nulldev, corvanefs_probe, corvanefs_attach, corvanefs_detach, nodev,
    &corvanefs_cb_ops, nullptr, nulldev,
};

struct modldrv corvanefs_modldrv = {&mod_driverops, "Corvanefs Driver.", &corvanefs_ops};
struct modlinkage corvanefs_modlinkage = {MODREV_1, {&corvanefs_modldrv, nullptr}};

} // namespace

extern "C" {

// The control requests the core serves: statistics, settings, lock clearing, the fused-mount
// list and configuration commands.
int unix_driver_ioctl(void *proc, int cmd, intptr_t arg)
{
    void *uarg = reinterpret_cast<void *>(arg);
    switch (cmd) {
    case FSF_IOC_GETSTATS: {
        CorvaneStats s;
        fsf_getStats(&s);
        return unix_copy_to_user(proc, uarg, &s, sizeof s);
    }
    case FSF_IOC_SETSTATS: {
        CorvaneStats s;
        if (unix_copy_from_user(proc, &s, uarg, sizeof s) != 0)
            return EFAULT;
        return fsf_setStats(&s);
    }
    case FSF_IOC_GETCONFIG: {
        auto *c = static_cast<CorvaneConfig *>(kmem_alloc(sizeof(CorvaneConfig), KM_SLEEP));
        fsf_getConfig(c);
        int rc = unix_copy_to_user(proc, uarg, c, sizeof *c);
        kmem_free(c, sizeof *c);
        return rc;
    }
    case FSF_IOC_SETCONFIG: {
        auto *c = static_cast<CorvaneConfig *>(kmem_alloc(sizeof(CorvaneConfig), KM_SLEEP));
        int rc = unix_copy_from_user(proc, c, uarg, sizeof *c);
        if (rc == 0) {
            c->logFile[sizeof c->logFile - 1] = 0;
            // The live counters of the caches stay as the module keeps them.
            fsf_setConfig(c);
            OSL_SetLog(&g_CorvaneConfig->logLevel, g_CorvaneConfig->logFile, "corvanefs");
        }
        kmem_free(c, sizeof *c);
        return rc;
    }
    case FSF_IOC_SEMCLEAR:
        fsf_clearAll();
        corq_kill(helperQ);
        return 0;
    case FSF_IOC_LISTFUSED: {
        FuseRequest req;
        if (unix_copy_from_user(proc, &req, uarg, sizeof req) != 0)
            return EFAULT;
        if (req.index < 0 || req.index >= FSF_MAX_FUSED_SLOTS)
            return -1;
        fsf_lock();
        FusedMount *m = fsf_volGet_cb(req.index);
        if (m) {
            memcpy(req.host, m->host, sizeof req.host);
            memcpy(req.share, m->share, sizeof req.share);
            memcpy(req.mount, m->mountPath, sizeof req.mount);
        }
        fsf_unlock();
        if (!m)
            return -1;
        return unix_copy_to_user(proc, uarg, &req, sizeof req);
    }
    case FSF_IOC_COMMAND: {
        auto *cmdText = static_cast<char *>(cormem_memalign(8, FSF_CMD_TEXT_BYTES, "gst1"));
        auto *reply = static_cast<char *>(cormem_memalign(-8, FSF_CMD_REPLY_BYTES, "gst2"));
        int rc = FS_E_NOMEM;
        if (cmdText && reply) {
            rc = unix_copy_from_user(proc, cmdText, uarg, FSF_CMD_TEXT_BYTES);
            if (rc == 0) {
                cmdText[FSF_CMD_TEXT_BYTES - 1] = 0;
                rc = fsf_processConfig(reply, cmdText);
                if (unix_copy_to_user(proc, uarg, reply, FSF_CMD_REPLY_BYTES) != 0)
                    rc = EFAULT;
            }
        }
        cormem_free(cmdText);
        cormem_free(reply);
        return rc;
    }
    default:
        OSL_Log(LOG_LEVEL_ERROR, "unix_driver_ioctl: Invalid cmd:%d\n", cmd);
        return FSF_E_REFUSED;
    }
}

int _init(void)
{
    int rc = ddi_soft_state_init(&corvanefs_state, sizeof(corvanefs_soft), 0);
    if (rc != 0) {
        cmn_err(CE_NOTE, "Corvanefs _init failed res%d\n", rc);
        return rc;
    }
    rc = mod_install(&corvanefs_modlinkage);
    if (rc != 0) {
        cmn_err(CE_NOTE, "Corvanefs _init failed 2 res:%d\n", rc);
        ddi_soft_state_fini(&corvanefs_state);
        return rc;
    }
    unix_init();
    g_drvConfig.pioThreads = FSF_LOAD_PIOTHREADS;
    g_drvConfig.logLevel = FSF_LOAD_LOGLEVEL;
    g_drvConfig.mmapMode = FSF_LOAD_MMAPMODE;
    snprintf(g_mmapFailList, sizeof g_mmapFailList, "%s", DRV_FAILMMAP_DEFAULT);
    g_mmapBailList[0] = 0;
    fstypeIdx_init();
    inh_init();
    fvi_init();
    cmn_err(CE_NOTE, "Corvane version %s\n", fsf_buildStamp());
    return 0;
}

int _fini(void)
{
    OSL_Log(LOG_LEVEL_DEBUG1, "Corvanefs_fini\n");
    int rc = mod_remove(&corvanefs_modlinkage);
    if (rc != 0) {
        OSL_Log(LOG_LEVEL_DEBUG1, "Corvanefs_fini mod_remove failed res:%d\n", rc);
        return rc;
    }
    unhook();
    unix_unload();
    inh_destroy();
    fvi_destroy();
    // Memory a thread of the module may still run in is left to it rather than freed under it.
    if (unix_threadsEnded())
        cormem_destroy();
    ddi_soft_state_fini(&corvanefs_state);
    return 0;
}

int _info(struct modinfo *mi) { return mod_info(&corvanefs_modlinkage, mi); }

}
