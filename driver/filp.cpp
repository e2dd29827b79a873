// The record an NFS replay of a fused file's I/O needs: the file's vnode, the flags of its first
// fused open and a private copy of that opener's credentials. One per open-file record.
#include "driver/drv.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "solhost/kernel/ddi.h"

extern "C" {

filp *makeFilp(struct vnode *vp, int flags, cred_t *cr)
{
    auto *f = static_cast<filp *>(cormem_memalign(-8, sizeof(filp), "filp"));
    if (!f)
        return nullptr;
    f->vnode = vp;
    f->flags = flags;
    f->cred = cr ? crdup(cr) : nullptr;
    return f;
}

// The first open's flags and credentials stay in force for the file.
void filp_setFilp(IR *ir, struct vnode *vp, int flags, cred_t *cr)
{
    if (!ir || ir->filp)
        return;
    filp *f = makeFilp(vp, flags, cr);
    OSL_Log(LOG_LEVEL_DEBUG2, "setting filp 0x%x\n", (unsigned)(uintptr_t)f);
    ir->filp = f;
}

filp *filp_getFilp(IR *ir) { return ir ? static_cast<filp *>(ir->filp) : nullptr; }

void filp_freeFilp(filp *f)
{
    OSL_Log(LOG_LEVEL_DEBUG2, "freeing filp 0x%x\n", (unsigned)(uintptr_t)f);
    if (!f)
        return;
    if (f->cred)
        crfree(f->cred);
    cormem_free(f);
}

}
