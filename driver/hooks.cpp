// Hooks of the file-system types' operation tables. A type's one table is shared by all its
// vnodes; hooking saves a copy of its 45 words and then replaces single words with the routines
// of vops.cpp, which reach the file system's own routines through that copy. Unhooking writes
// the copy back. The copy stays in its slot afterwards, so a hook routine still running when its
// type was unhooked keeps calling the right operation.
#include <cstring>

#include "driver/drv.h"
#include "driver/vops.h"
#include "runtime/core/log.h"
#include "solhost/kernel/ddi.h"
#include "solhost/kernel/vnode.h"

namespace {

struct OrigOpsSlot {
    int32_t key;           // the type number from the vfs's fsid; -1: free
    vnodeops_t *live;      // the patched table, NULL while not hooked
    vnodeops_t saved;      // the table's words before the patch
};

kmutex_t g_hookLock;       // guards the slots' keys, live pointers and saved copies
OrigOpsSlot orig_ops[DRV_HOOK_SLOTS];
int lastHookedIdx = -1;    // no full hook yet: a vnode without a vfs finds no slot

void **word(vnodeops_t *t, int k) { return reinterpret_cast<void **>(t) + k; }

// One aligned store per word, so that a caller dispatching through the table sees either the
// file system's routine or the hook.
void storeWord(vnodeops_t *t, int k, void *v) { __atomic_store_n(word(t, k), v, __ATOMIC_RELEASE); }

void replace(vnodeops_t *t, int k, void *hookFn)
{
    if (__atomic_load_n(word(t, k), __ATOMIC_ACQUIRE))
        storeWord(t, k, hookFn);
}

int slotOfLocked(vnode_t *vp)
{
    if (!vp || !vp->v_vfsp) {
        OSL_Log(LOG_LEVEL_ERROR, "fstype vp or v_vfsp null!  vp:%p\n", (void *)vp);
        return lastHookedIdx;
    }
    int key = vp->v_vfsp->vfs_fsid.val[1];
    int idx = DRV_HOOK_SLOTS;
    for (int i = 0; i < DRV_HOOK_SLOTS; i++)
        if (orig_ops[i].key == key) {
            idx = i;
            break;
        }
    if (idx == DRV_HOOK_SLOTS)
        for (int i = 0; i < DRV_HOOK_SLOTS; i++)
            if (orig_ops[i].key == -1) {
                orig_ops[i].key = key;
                idx = i;
                break;
            }
    OSL_Log(LOG_LEVEL_DEBUG2, "fstypeIdx vp:%p dev:%d fsid:%d idx:%d", (void *)vp, (int)vp->v_vfsp->vfs_dev, key,
            idx);
    return idx;
}

void unhookLocked(int idx)
{
    if (idx < 0 || idx >= DRV_HOOK_SLOTS || !orig_ops[idx].live)
        return;
    OSL_Log(LOG_LEVEL_DEBUG1, "Unhook called fstype:%d\n", idx);
    for (int k = 0; k < VNODEOPS_WORDS; k++)
        storeWord(orig_ops[idx].live, k, *word(&orig_ops[idx].saved, k));
    orig_ops[idx].live = nullptr;
}

} // namespace

extern "C" {

void fstypeIdx_init(void)
{
    mutex_enter(&g_hookLock);
    for (auto &s : orig_ops) {
        s.key = -1;
        s.live = nullptr;
    }
    lastHookedIdx = -1;
    mutex_exit(&g_hookLock);
}

int fstypeIdx(vnode_t *vp)
{
    mutex_enter(&g_hookLock);
    int idx = slotOfLocked(vp);
    mutex_exit(&g_hookLock);
    return idx;
}

const vnodeops_t *savedOps(vnode_t *vp)
{
    int idx = fstypeIdx(vp);
    if (idx < 0 || idx >= DRV_HOOK_SLOTS)
        return nullptr;
    // Written once before the slot's first replacement and rewritten only while the type is not
    // hooked; a slot that never held a table has no operations to give.
    const vnodeops_t *s = &orig_ops[idx].saved;
    return s->vop_open || s->vop_lookup ? s : nullptr;
}

int hook(vnode_t *vp, int how)
{
    if (!vp || !vp->v_op)
        return -1;
    mutex_enter(&g_hookLock);
    int idx = slotOfLocked(vp);
    vfs_t *vfs = vp->v_vfsp;
    OSL_Log(LOG_LEVEL_DEBUG2, "********** Hook called fstype:%d v_op:%p fsid.val[0]:%d fsid.val[1]:%d dev:%d", idx,
            (void *)vp->v_op, vfs ? vfs->vfs_fsid.val[0] : 0, vfs ? vfs->vfs_fsid.val[1] : 0,
            vfs ? (int)vfs->vfs_dev : 0);
    int rc = 0;
    vnodeops_t *t = vp->v_op;
    if (idx < 0 || idx >= DRV_HOOK_SLOTS) {
        OSL_Log(LOG_LEVEL_ERROR, "Attempt to hook FSTYPE %d; too large.\n", idx);
        rc = -1;
    } else if (orig_ops[idx].live) {
        rc = 0;
    } else if (t->vop_lookup == hook_lookup) {
        // A table that already leads to the hooks (another type sharing it): saving it would make
        // every hook call itself.
        OSL_Log(LOG_LEVEL_ERROR, "Attempt to hook FSTYPE %d twice through one table\n", idx);
        rc = -1;
    } else {
        OrigOpsSlot &s = orig_ops[idx];
        s.live = t;
        for (int k = 0; k < VNODEOPS_WORDS; k++)
            *word(&s.saved, k) = __atomic_load_n(word(t, k), __ATOMIC_ACQUIRE);
        replace(t, 10, reinterpret_cast<void *>(hook_lookup));
        if (how == DRV_HOOK_FULL) {
            const struct {
                int k;
                void *fn;
            } full[] = {
                {1, reinterpret_cast<void *>(hook_open)},     {11, reinterpret_cast<void *>(hook_create)},
                {2, reinterpret_cast<void *>(hook_close)},    {4, reinterpret_cast<void *>(hook_write)},
                {3, reinterpret_cast<void *>(hook_read)},     {7, reinterpret_cast<void *>(hook_getattr)},
                {20, reinterpret_cast<void *>(hook_fsync)},   {32, reinterpret_cast<void *>(hook_map)},
                {33, reinterpret_cast<void *>(hook_addmap)},  {34, reinterpret_cast<void *>(hook_delmap)},
                {12, reinterpret_cast<void *>(hook_remove)},  {14, reinterpret_cast<void *>(hook_rename)},
                {16, reinterpret_cast<void *>(hook_rmdir)},   {9, reinterpret_cast<void *>(hook_access)},
                {25, reinterpret_cast<void *>(hook_seek)},    {5, reinterpret_cast<void *>(hook_ioctl)},
                {28, reinterpret_cast<void *>(hook_space)},   {6, reinterpret_cast<void *>(hook_setfl)},
                {38, reinterpret_cast<void *>(hook_pageio)},  {8, reinterpret_cast<void *>(hook_setattr)},
            };
            for (const auto &f : full)
                replace(t, f.k, f.fn);
            lastHookedIdx = idx;
            rc = idx;
        }
    }
    mutex_exit(&g_hookLock);
    return rc;
}

void unhookFS(int idx)
{
    mutex_enter(&g_hookLock);
    unhookLocked(idx);
    mutex_exit(&g_hookLock);
}

void unhook(void)
{
    OSL_Log(LOG_LEVEL_DEBUG1, "Unhook start\n");
    mutex_enter(&g_hookLock);
    for (int i = 0; i < DRV_HOOK_SLOTS; i++)
        unhookLocked(i);
    mutex_exit(&g_hookLock);
    OSL_Log(LOG_LEVEL_DEBUG1, "Unhook complete\n");
}

void unhookByName(const char *path)
{
    vnode_t *vp = nullptr;
    int rc = lookupname(path, UIO_SYSSPACE, FOLLOW, nullptr, &vp);
    if (rc != 0 || !vp) {
        OSL_Log(LOG_LEVEL_ERROR, "OSL_unhookByName: [%s] failed:%d\n", path, rc);
        return;
    }
    OSL_Log(LOG_LEVEL_DEBUG2, "OSL_unhookByName: [%s] unhook %d %d\n", path, vp->v_vfsp ? vp->v_vfsp->vfs_fstype : -1,
            vp->v_vfsp ? (int)vp->v_vfsp->vfs_dev : 0);
    unhookFS(fstypeIdx(vp));
    VN_RELE(vp);
}

int hookIsLive(int idx)
{
    mutex_enter(&g_hookLock);
    int live = idx >= 0 && idx < DRV_HOOK_SLOTS && orig_ops[idx].live ? 1 : 0;
    mutex_exit(&g_hookLock);
    return live;
}

void hookall(void) { OSL_Log(LOG_LEVEL_DEBUG2, "Hookall called"); }

int OSL_hookDevFS(void)
{
    vnode_t *vp = nullptr;
    int rc = lookupname("/dev", UIO_SYSSPACE, FOLLOW, nullptr, &vp);
    if (rc != 0 || !vp) {
        OSL_Log(LOG_LEVEL_ERROR, "OSL_hookDevFS: [/dev] failed:%d\n", rc);
        return rc ? rc : ENOENT;
    }
    OSL_Log(LOG_LEVEL_DEBUG2, "OSL_hookDevFS: vp:%p\n", (void *)vp);
    rc = hook(vp, DRV_HOOK_LOOKUP);
    OSL_Log(LOG_LEVEL_DEBUG2, "OSL_hookDevFS: hook %d %d\n", vp->v_vfsp ? vp->v_vfsp->vfs_fstype : -1, rc);
    VN_RELE(vp);
    return rc;
}

void OSL_unhookDevFS(void)
{
    vnode_t *vp = nullptr;
    int rc = lookupname("/dev", UIO_SYSSPACE, FOLLOW, nullptr, &vp);
    if (rc != 0 || !vp) {
        OSL_Log(LOG_LEVEL_ERROR, "OSL_unhookDevFS: [/dev] failed:%d\n", rc);
        return;
    }
    OSL_Log(LOG_LEVEL_DEBUG2, "OSL_unhookDevFS: hook %d %d\n", vp->v_vfsp ? vp->v_vfsp->vfs_fstype : -1, 0);
    unhookFS(fstypeIdx(vp));
    VN_RELE(vp);
}

}
