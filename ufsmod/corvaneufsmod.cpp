// corvaneufsmod: the UFS block-map pseudo-driver. The back-end hands it the kernel addresses of
// the UFS routines once (UFS_IOCTL_INIT); each UFS_IOCTL_GETMAP walks one file with the kernel's
// own block-map lookup, allocating its holes first on request, and writes the compact-extent map
// to the caller.
#include <sys/stat.h>

#include "corvane/ufsmod.h"
#include "solhost/kernel/ddi.h"
#include "solhost/kernel/vnode.h"
#include "solhost/ufs/ufs_inode.h"
#include "ufsmod/ufsmod_walk.h"

namespace {

// Soft state of the one instance: two words, the second the driver-private pointer.
struct corvane_soft {
    dev_info_t *dip;
    void *priv;
};
static_assert(sizeof(corvane_soft) == 16);

void *g_corvane_state;        // soft-state list
kmutex_t corvane_mutex;       // one request at a time, INIT included
UFSVectors g_vectors;         // under corvane_mutex

int corvane_attach(dev_info_t *dip, ddi_attach_cmd_t cmd);
int corvane_detach(dev_info_t *, ddi_detach_cmd_t) { return DDI_SUCCESS; }
int corvane_getinfo(dev_info_t *, ddi_info_cmd_t, void *, void **) { return DDI_FAILURE; }
int corvane_probe(dev_info_t *) { return DDI_PROBE_SUCCESS; }
int corvane_open(dev_t *devp, int flag, int otyp, cred_t *credp);
int corvane_close(dev_t, int, int, cred_t *) { return 0; }
int corvane_read(dev_t, struct uio *, cred_t *) { return 0; }
int corvane_write(dev_t, struct uio *, cred_t *) { return 0; }
int corvane_aread(dev_t, struct aio_req *, cred_t *) { return 0; }
int corvane_awrite(dev_t, struct aio_req *, cred_t *) { return 0; }
int corvane_strategy(struct buf *) { return 0; }
int corvane_ioctl(dev_t dev, int cmd, intptr_t arg, int mode, cred_t *credp, int *rvalp);

struct cb_ops corvane_cb_ops = {
    corvane_open, corvane_close, corvane_strategy, nodev, nodev, corvane_read, corvane_write,
    corvane_ioctl, nodev, nodev, nodev, nochpoll, ddi_prop_op, nullptr, D_NEW | D_MP | D_64BIT, CB_REV,
    corvane_aread, corvane_awrite,
};

struct dev_ops corvane_ops = {
    DEVO_REV, 0, corvane_getinfo, nulldev, corvane_probe, corvane_attach, corvane_detach, nodev,
    &corvane_cb_ops, nullptr, nodev,
};

struct modldrv corvane_modldrv = {&mod_driverops, "Corvane UFS Driver.", &corvane_ops};
struct modlinkage corvane_modlinkage = {MODREV_1, {&corvane_modldrv, nullptr}};

int corvane_attach(dev_info_t *dip, ddi_attach_cmd_t cmd)
{
    if (cmd != DDI_ATTACH)
        return DDI_FAILURE;
    int instance = ddi_get_instance(dip);
    if (ddi_create_minor_node(dip, "character", S_IFCHR, (minor_t)instance, "corvane_driver", 0) != DDI_SUCCESS)
        cmn_err(CE_NOTE, "Failed to create minor\n");
    if (ddi_soft_state_zalloc(g_corvane_state, instance) == DDI_SUCCESS) {
        auto *soft = static_cast<corvane_soft *>(ddi_get_soft_state(g_corvane_state, instance));
        if (soft) {
            soft->dip = dip;
            soft->priv = ddi_get_driver_private(dip);
        }
    }
    ddi_report_dev(dip);
    return DDI_SUCCESS;
}

int corvane_open(dev_t *devp, int, int otyp, cred_t *)
{
    if (otyp != OTYP_CHR)
        return EINVAL;
    if (!ddi_get_soft_state(g_corvane_state, (int)getminor(*devp)))
        return ENXIO;
    return 0;
}

// The kernel's own addresses of the routines the vectors must name.
uint64_t addressOf(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

int corvane_init(intptr_t arg, int mode)
{
    UFSVectors v;
    if (ddi_copyin(reinterpret_cast<const void *>(arg), &v, sizeof v, mode) != 0)
        return UFS_ERR_BADREQ;
    mutex_enter(&corvane_mutex);
    // The caller's initialized word is ignored: the module keeps its own.
    g_vectors.ufs_iget = v.ufs_iget;
    g_vectors.bmap_read = v.bmap_read;
    g_vectors.bmap_write = v.bmap_write;
    g_vectors.ufs_vfsops = v.ufs_vfsops;
    g_vectors.ufs_itimes_nolock = v.ufs_itimes_nolock;
    const struct {
        uint64_t given, own;
        const char *message;
    } checks[] = {
        {v.ufs_iget, addressOf((const void *)&ufs_iget), "Missing ufs_iget vector!\n"},
        {v.bmap_read, addressOf((const void *)&bmap_read), "Missing bmap_read vector!\n"},
        {v.bmap_write, addressOf((const void *)&bmap_write), "Missing bmap_write vector!\n"},
        {v.ufs_itimes_nolock, addressOf((const void *)&ufs_itimes_nolock), "Missing ufs_itimes_nolock vector!\n"},
        {v.ufs_vfsops, addressOf((const void *)&ufs_vfsops), "Missing vfsop vector!\n"},
    };
    int rc = UFS_OK;
    for (const auto &c : checks) {
        if (c.given == 0 || c.given != c.own) {
            cmn_err(CE_CONT, "%s", c.message);
            rc = UFS_ERR_VECTOR;
            break;
        }
    }
    __atomic_store_n(&g_vectors.initialized, rc == UFS_OK ? 1 : 0, __ATOMIC_RELEASE);
    mutex_exit(&corvane_mutex);
    return rc;
}

// What one GETMAP holds; released in the reverse order whatever the outcome.
struct MapHold {
    unsigned char *buf = nullptr;
    uint32_t bufSize = 0;
    int fd = -1;
    bool haveFile = false;
    struct inode *ip = nullptr;
    ~MapHold()
    {
        if (ip)
            VN_RELE(ITOV(ip));
        if (haveFile)
            releasef(fd);
        if (buf)
            kmem_free(buf, bufSize);
    }
};

int getmapLocked(const UFSMapRequest &req, int mode, cred_t *credp)
{
    // Offsets come from the network through the back-end: nothing before the file's start, no
    // head that does not fit.
    if (req.start < 0 || req.bufSize < UFS_MAP_HEAD || req.bufSize > UFS_MAP_MAXBUF)
        return UFS_ERR_BADREQ;
    MapHold h;
    h.bufSize = req.bufSize;
    h.buf = static_cast<unsigned char *>(kmem_zalloc(req.bufSize, KM_NOSLEEP));
    if (!h.buf)
        return UFS_ERR_NOMEM;
    file_t *fp = getf(req.fd);
    if (!fp)
        return UFS_ERR_NOFILE;
    h.fd = req.fd;
    h.haveFile = true;
    vnode_t *vp = fp->f_vnode;
    vfs_t *vfsp = vp ? vp->v_vfsp : nullptr;
    // Only a file of a UFS mount goes to the UFS routines, and only its own inode.
    auto *ufsOps = reinterpret_cast<struct vfsops *const *>(g_vectors.ufs_vfsops);
    if (!vfsp || vfsp->vfs_op != *ufsOps || req.inode <= 0)
        return UFS_ERR_NOFILE;
    auto iget = reinterpret_cast<ufs_iget_fn>(g_vectors.ufs_iget);
    if (iget(vfsp, (ino_t)req.inode, &h.ip, credp) != 0 || !h.ip)
        return UFS_ERR_NOFILE;
    if (ITOV(h.ip) != vp)
        return UFS_ERR_NOFILE;

    UFSWalk w{reinterpret_cast<bmap_read_fn>(g_vectors.bmap_read), reinterpret_cast<bmap_write_fn>(g_vectors.bmap_write),
              h.ip, credp, req.start, req.end, req.bufSize, req.flags};
    uint32_t used = 0;
    int rc = ufsmod_walk(w, h.buf, &used);
    if (ddi_copyout(h.buf, reinterpret_cast<void *>(req.reply), used, mode) != 0)
        return UFS_ERR_BADREQ;
    return rc;
}

int corvane_getmap(intptr_t arg, int mode, cred_t *credp)
{
    // Read without the lock (the answer comes at once); checked again under it.
    if (!__atomic_load_n(&g_vectors.initialized, __ATOMIC_ACQUIRE)) {
        cmn_err(CE_NOTE, "Corvane UFS driver called prior to initializing vectors!\n");
        return UFS_ERR_NOTINIT;
    }
    mutex_enter(&corvane_mutex);
    int rc;
    UFSMapRequest req;
    if (!g_vectors.initialized) {
        // An INIT that failed meanwhile.
        cmn_err(CE_NOTE, "Corvane UFS driver called prior to initializing vectors!\n");
        rc = UFS_ERR_NOTINIT;
    } else if (ddi_copyin(reinterpret_cast<const void *>(arg), &req, sizeof req, mode) != 0) {
        rc = UFS_ERR_BADREQ;
    } else {
        rc = getmapLocked(req, mode, credp);
    }
    mutex_exit(&corvane_mutex);
    return rc;
}

int corvane_ioctl(dev_t, int cmd, intptr_t arg, int mode, cred_t *credp, int *)
{
    switch (cmd) {
    case UFS_IOCTL_INIT:
        return corvane_init(arg, mode);
    case UFS_IOCTL_GETMAP:
        return corvane_getmap(arg, mode, credp);
    default:
        cmn_err(CE_CONT, "Invalid ioctl value:%d...\n", cmd);
        return UFS_ERR_BADCMD;
    }
}

}  // namespace

extern "C" {

int _init(void)
{
    int rc = ddi_soft_state_init(&g_corvane_state, sizeof(corvane_soft), 1);
    if (rc != 0) {
        cmn_err(CE_NOTE, "Corvane _init failed\n");
        return rc;
    }
    mutex_init(&corvane_mutex, nullptr, MUTEX_DRIVER, nullptr);
    rc = mod_install(&corvane_modlinkage);
    if (rc != 0) {
        cmn_err(CE_NOTE, "Corvane _init failed 2\n");
        mutex_destroy(&corvane_mutex);
        ddi_soft_state_fini(&g_corvane_state);
    }
    return rc;
}

int _fini(void)
{
    int rc = mod_remove(&corvane_modlinkage);
    if (rc == 0) {
        mutex_destroy(&corvane_mutex);
        ddi_soft_state_fini(&g_corvane_state);
    }
    return rc;
}

int _info(struct modinfo *mi)
{
    return mod_info(&corvane_modlinkage, mi);
}

}  // extern "C"
