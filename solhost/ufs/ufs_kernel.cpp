// The UFS layer of the kernel host: claims the files of `mount -F ufs` mounts for the "ufs"
// type, keeps their in-core inodes and gives the UFS routines drivers are handed by address.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "corvane/paths.h"
#include "solhost/kernel/khost.h"
#include "solhost/ufs/mnttab.h"
#include "solhost/ufs/ufs_inode.h"
#include "solhost/ufs/ufs_map.h"

namespace {

constexpr long EXT4_MAGIC = 0xEF53;

// The table itself: UFS mounts are told apart by this address; no one calls through it.
struct UfsVfsopsTable {
    const char *name;
} g_ufsVfsopsTable = {"ufs"};

int ufsClaim(int fd, const struct stat *st, vfs_t **vfsp, void **data);
void ufsInactive(vnode_t *vp);

const solhost_fstype g_ufsType = {"ufs", ufsClaim, ufsInactive};

std::mutex g_ufsLock;                          // the mount records, every inode's i_vnode and i_wfd
// One allocation at a time: between finding a hole and writing zeros into it, nobody else may
// allocate that hole and have a client write there.
std::mutex g_ufsAllocLock;
std::map<dev_t, struct ufsvfs *> g_ufsMounts;  // by st_dev; kept for the life of the host
int g_ufsTypeNumber = solhost_fstype_register(&g_ufsType);

void copyText(char *dst, size_t room, const std::string &s)
{
    size_t n = std::min(s.size(), room - 1);
    memcpy(dst, s.data(), n);
    dst[n] = 0;
}

// The mount record of st_dev when mnttab lists it as a ufs mount now; NULL otherwise.
struct ufsvfs *mountOf(dev_t dev, uint32_t bsize)
{
    std::vector<MNT_Entry> tab;
    if (mnt_read(khost::rootPath(CORVANE_MNTTAB), tab) != 0)
        return nullptr;
    const MNT_Entry *hit = nullptr;
    for (const MNT_Entry &e : tab) {
        struct stat ms;
        if (e.fstype == "ufs" && stat(e.mountp.c_str(), &ms) == 0 && ms.st_dev == dev)
            hit = &e;
    }
    if (!hit)
        return nullptr;
    std::lock_guard<std::mutex> g(g_ufsLock);
    struct ufsvfs *&u = g_ufsMounts[dev];
    if (!u) {
        u = new ufsvfs{};
        vfs_t *v = new vfs_t{};
        v->vfs_op = ufs_vfsops;
        v->vfs_fstype = g_ufsTypeNumber;
        v->vfs_bsize = bsize;
        v->vfs_fsid.val[0] = (int32_t)dev;
        v->vfs_fsid.val[1] = g_ufsTypeNumber;
        v->vfs_data = u;
        v->vfs_dev = dev;
        v->vfs_mntpt = u->vfs_mountp;
        u->vfs_vfs = v;
        u->vfs_dev = dev;
    }
    // A later mount of the same device may sit elsewhere; the text follows it, the records stay.
    u->vfs_bsize = bsize;
    copyText(u->vfs_special, sizeof u->vfs_special, hit->special);
    copyText(u->vfs_mountp, sizeof u->vfs_mountp, hit->mountp);
    return u;
}

int ufsClaim(int fd, const struct stat *st, vfs_t **vfsp, void **data)
{
    struct statfs sf;
    if (fstatfs(fd, &sf) != 0 || sf.f_type != EXT4_MAGIC)
        return 0;
    struct ufsvfs *u = mountOf(st->st_dev, (uint32_t)sf.f_bsize);
    if (!u)
        return 0;
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return -errno;
    auto *ip = new inode{};
    ip->i_ufsvfs = u;
    ip->i_number = st->st_ino;
    ip->i_dev = st->st_dev;
    ip->i_fd = own;
    ip->i_wfd = -1;
    *vfsp = u->vfs_vfs;
    *data = ip;
    return 1;
}

void ufsInactive(vnode_t *vp)
{
    struct inode *ip = VTOI(vp);
    if (!ip)
        return;
    vp->v_data = nullptr;
    if (ip->i_fd >= 0)
        close(ip->i_fd);
    if (ip->i_wfd >= 0)
        close(ip->i_wfd);
    delete ip;
}

bool isUfs(const vfs_t *vfsp)
{
    return vfsp && vfsp->vfs_op == ufs_vfsops;
}

}  // namespace

extern "C" {

struct vfsops *ufs_vfsops = reinterpret_cast<struct vfsops *>(&g_ufsVfsopsTable);

int ufs_iget(struct vfs *vfsp, ino_t ino, struct inode **ipp, cred_t *)
{
    if (!ipp)
        return EINVAL;
    *ipp = nullptr;
    if (!isUfs(vfsp))
        return EINVAL;
    vnode_t *vp = solhost_vn_find(vfsp->vfs_dev, ino);
    if (!vp)
        return ENOENT;
    if (vp->v_vfsp != vfsp || !vp->v_data) {
        VN_RELE(vp);
        return ENOENT;
    }
    struct inode *ip = VTOI(vp);
    {
        std::lock_guard<std::mutex> g(g_ufsLock);
        ip->i_vnode = vp;
    }
    *ipp = ip;
    return 0;
}

int bmap_read(struct inode *ip, u_offset_t off, int64_t *bnp, int *lenp)
{
    if (!ip || !bnp || !lenp)
        return EINVAL;
    int64_t sector = UFS_HOLE, len = 0;
    int rc = ufsmap_lookup(ip->i_fd, off, &sector, &len);
    *bnp = sector;
    *lenp = rc == 0 ? (int)len : 0;
    return rc;
}

int bmap_write(struct inode *ip, u_offset_t off, int size, int, cred_t *)
{
    if (!ip || size < 0)
        return EINVAL;
    std::lock_guard<std::mutex> alloc(g_ufsAllocLock);
    int wfd;
    {
        std::lock_guard<std::mutex> g(g_ufsLock);
        if (ip->i_wfd < 0) {
            // The caller's descriptor may be read-only; allocation is the kernel's own write.
            char self[64];
            snprintf(self, sizeof self, "/proc/self/fd/%d", ip->i_fd);
            ip->i_wfd = open(self, O_RDWR | O_CLOEXEC);
            if (ip->i_wfd < 0)
                return errno;
        }
        wfd = ip->i_wfd;
    }
    return ufsmap_allocate(ip->i_fd, wfd, off, (uint64_t)size);
}

void ufs_itimes_nolock(struct inode *) {}

}  // extern "C"
