// solhost_mount: the kernel host's door for the mount and umount commands. Each ioctl mounts or
// unmounts one file system through the FUSE front end.
#include <cstddef>
#include <cstring>
#include <string>

#include "solhost/fuse/kfuse.h"
#include "solhost/fuse/mountproto.h"
#include "solhost/kernel/ddi.h"

namespace {

dev_info_t *g_dip;

int md_open(dev_t *, int, int, cred_t *) { return 0; }
int md_close(dev_t, int, int, cred_t *) { return 0; }

// Works on a kernel copy of the record and copies all of it back even after a failure, since msg
// is what tells the caller why.
int md_ioctl(dev_t, int cmd, intptr_t arg, int mode, cred_t *cr, int *rvalp)
{
    if (cmd != int(SOLHOST_MOUNT_IOC))
        return ENOTTY;
    // Checked before anything is allocated or read from the caller.
    if (crgetuid(cr) != 0)
        return EPERM;
    // KM_SLEEP waits for memory instead of returning null, so there is no check.
    auto *req = static_cast<solhost_mountreq *>(kmem_zalloc(sizeof(solhost_mountreq), KM_SLEEP));
    int r = ddi_copyin(reinterpret_cast<void *>(arg), req, sizeof *req, mode) ? EFAULT : 0;
    if (r == 0) {
        // The caller's strings may lack an end; forcing the last byte limits fstype, for one, to
        // 31 characters.
        req->fstype[sizeof req->fstype - 1] = req->special[sizeof req->special - 1] = '\0';
        req->dir[sizeof req->dir - 1] = req->data[sizeof req->data - 1] = '\0';
        std::string msg;
        if (req->op == SOLHOST_MNT_MOUNT) {
            r = kfuse_domount(req->fstype, req->special, req->dir, req->flags, req->data, &msg);
            if (r == 0) {
                vfs_t *vfsp = solhost_vfs_at(req->dir);
                req->dev = vfsp ? uint64_t(vfsp->vfs_dev) : 0;
            }
        } else if (req->op == SOLHOST_MNT_UNMOUNT) {
            // No text comes back from an unmount, so msg stays empty and smnt_request falls back
            // on strerror.
            r = kfuse_dounmount(req->dir);
        } else {
            r = EINVAL;
        }
        snprintf(req->msg, sizeof req->msg, "%s", msg.c_str());
        // An earlier error is kept; EFAULT is reported only when the request itself succeeded.
        if (ddi_copyout(req, reinterpret_cast<void *>(arg), sizeof *req, mode) != 0 && r == 0)
            r = EFAULT;
    }
    kmem_free(req, sizeof(solhost_mountreq));
    *rvalp = 0;
    return r;
}

int md_attach(dev_info_t *dip, ddi_attach_cmd_t cmd)
{
    if (cmd != DDI_ATTACH)
        return DDI_FAILURE;
    g_dip = dip;
    // The name must stay "mount", as it is the part after the colon in SOLHOST_MOUNT_NODE.
    return ddi_create_minor_node(dip, "mount", S_IFCHR, 0, DDI_PSEUDO, 0);
}

int md_detach(dev_info_t *dip, ddi_detach_cmd_t cmd)
{
    if (cmd != DDI_DETACH)
        return DDI_FAILURE;
    // A null name removes all minor nodes of the instance.
    ddi_remove_minor_node(dip, nullptr);
    return DDI_SUCCESS;
}

// D_MP means calls are not serialized, so md_ioctl keeps each request in its own allocation.
struct cb_ops g_cbops = {
    md_open, md_close, nodev, nodev, nodev, nodev, nodev, md_ioctl, nodev, nodev, nodev, nochpoll,
    ddi_prop_op, nullptr, D_NEW | D_MP, CB_REV, nodev, nodev,
};

struct dev_ops g_devops = {
    DEVO_REV, 0, nodev, nulldev, nulldev, md_attach, md_detach, nodev, &g_cbops, nullptr, nullptr,
};

struct modldrv g_modldrv = {&mod_driverops, "platform mounts", &g_devops};
struct modlinkage g_modlinkage = {MODREV_1, {&g_modldrv, nullptr}};

}  // namespace

extern "C" {
int _init(void) { return mod_install(&g_modlinkage); }
int _fini(void) { return mod_remove(&g_modlinkage); }
int _info(struct modinfo *mi) { return mod_info(&g_modlinkage, mi); }
}
