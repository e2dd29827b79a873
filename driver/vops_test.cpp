// The hooked vnode operations in one process, on a local mount whose type is hooked in full and
// fused as a mount of the core, for what programs cannot reach through FUSE: memory mappings,
// synchronous writes whose write-back fails, close counts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/vops.h"
#include "runtime/core/log.h"
#include "solhost/kernel/khost.h"
#include "solhost/kernel/vnode.h"

namespace {

class Hooked : public ::testing::Test {
protected:
    std::string dir, back, mnt;
    vfs_t *vfs = nullptr;
    khost::Ctx ctx;
    vnode_t *root = nullptr;
    std::vector<unsigned char> volBuf;
    uintptr_t handles[1] = {};
    FusedMount *mount = nullptr;

    void SetUp() override
    {
        char t[] = "/tmp/vops-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        back = dir + "/back";
        mnt = dir + "/mnt";
        std::filesystem::create_directories(back);
        std::filesystem::create_directories(mnt);
        std::ofstream(back + "/f") << "0123456789";
        ASSERT_EQ(solhost_domount("local", back.c_str(), mnt.c_str(), 0, nullptr, &vfs), 0);
        ctx.proc = khost::procFor(getpid());
        khost::setCurrent(&ctx);
        unix_init();
        // No daemon: every exchange with the controller fails at once.
        corq_kill(helperQ);
        g_CorvaneConfig->getMapOnOpen = 0;
        ASSERT_EQ(lookupname(mnt.c_str(), UIO_SYSSPACE, FOLLOW, nullptr, &root), 0);
        fstypeIdx_init();
        ASSERT_GE(hook(root, DRV_HOOK_FULL), 0);
        volBuf.assign(VOLINFO_HEADSIZE + sizeof(FSDisk), 0);
        auto *v = reinterpret_cast<VolInfo *>(volBuf.data());
        v->nDisks = 1;
        v->BlockSize = 512;
        FusedMount tmpl{};
        snprintf(tmpl.mountPath, sizeof tmpl.mountPath, "%s", mnt.c_str());
        tmpl.volume = v;
        tmpl.handles = handles;
        ASSERT_EQ(fsf_AddMount(&tmpl, &mount), 0);
    }

    void TearDown() override
    {
        unhook();
        if (root)
            VN_RELE(root);
        fsf_RemoveAllMounts();
        unix_unload();
        khost::setCurrent(nullptr);
        if (vfs) {
            EXPECT_EQ(solhost_dounmount(mnt.c_str(), 0), 0);
        }
        std::filesystem::remove_all(dir);
    }

    vnode_t *openFile(int flag)
    {
        vnode_t *vp = nullptr;
        EXPECT_EQ(lookupname((mnt + "/f").c_str(), UIO_SYSSPACE, FOLLOW, nullptr, &vp), 0);
        if (!vp)
            return nullptr;
        EXPECT_EQ(VOP_OPEN(&vp, flag, kcred), 0);
        return vp;
    }

    static uio_t kuio(iovec_t *iov, void *buf, size_t n, offset_t off)
    {
        iov->iov_base = buf;
        iov->iov_len = n;
        uio_t u{};
        u.uio_iov = iov;
        u.uio_iovcnt = 1;
        u.uio_loffset = off;
        u.uio_segflg = UIO_SYSSPACE;
        u.uio_resid = (ssize_t)n;
        u.uio_limit = 0x1900000000;
        return u;
    }
};

// A mapping that bails a file off the fused path leaves it to NFS for good; each open still
// closes once, so the record lives until the last close and the mount's count ends at zero.
TEST_F(Hooked, MappingThatBailsClosesEachOpenOnce)
{
    g_CorvaneConfig->mmapMode = FSF_MMAP_BAIL;
    vnode_t *a = openFile(FREAD | FWRITE);
    vnode_t *b = openFile(FREAD);
    ASSERT_TRUE(a && b);
    IR *ir = fsf_findIR(a, a);
    ASSERT_NE(ir, nullptr);
    EXPECT_EQ(ir->openCount, 2);
    EXPECT_EQ(mount->refCount, 2);
    caddr_t addr = nullptr;
    EXPECT_EQ(VOP_MAP(a, 0, nullptr, &addr, 4096, 1, 1, 0, kcred), 0);
    EXPECT_EQ(VOP_ADDMAP(a, 0, nullptr, addr, 4096, 1, 1, 0, kcred), 0);
    EXPECT_EQ(VOP_DELMAP(a, 0, nullptr, addr, 4096, 1, 1, 0, kcred), 0);
    EXPECT_EQ(ir->openCount, 2);
    // Reads go to the file system now.
    char buf[16] = {};
    iovec_t iov;
    uio_t u = kuio(&iov, buf, 10, 0);
    EXPECT_EQ(VOP_READ(a, &u, 0, kcred, nullptr), 0);
    EXPECT_STREQ(buf, "0123456789");
    EXPECT_EQ(VOP_CLOSE(a, FREAD | FWRITE, 1, 0, kcred), 0);
    EXPECT_EQ(fsf_findIR(b, b), ir);
    EXPECT_EQ(mount->refCount, 1);
    EXPECT_EQ(VOP_CLOSE(b, FREAD, 1, 0, kcred), 0);
    EXPECT_EQ(fsf_findIR(b, b), nullptr);
    EXPECT_EQ(mount->refCount, 0);
    VN_RELE(a);
    VN_RELE(b);
}

// A command on the fail list gets no mapping and the file stays fused.
TEST_F(Hooked, MappingByACommandOnTheFailListIsRefused)
{
    g_CorvaneConfig->mmapMode = FSF_MMAP_BAIL;
    snprintf(g_mmapFailList, DRV_MMAPLIST_BYTES, "%s", ctx.proc->p.p_user.u_comm);
    vnode_t *a = openFile(FREAD);
    ASSERT_TRUE(a);
    caddr_t addr = nullptr;
    EXPECT_EQ(VOP_MAP(a, 0, nullptr, &addr, 4096, 1, 1, 0, kcred), -1);
    IR *ir = fsf_findIR(a, a);
    ASSERT_NE(ir, nullptr);
    EXPECT_EQ(ir->forceLAN, 0);
    EXPECT_EQ(VOP_CLOSE(a, FREAD, 1, 0, kcred), 0);
    EXPECT_EQ(mount->refCount, 0);
    VN_RELE(a);
}

// A synchronous write, and an fsync after a cached write, are done only when the bytes are
// written back. A write-back that cannot go fused (the controller cannot be reached) goes over NFS
// even under ONFAIL ERROR, since a line holds bytes the program was told were written: the call
// is done when NFS has them. (When NFS fails too, both fail: the whole-system test of a full
// volume.)
TEST_F(Hooked, SyncWritesAndFsyncWhoseFusedWriteBackFailsAreWrittenOverNfs)
{
    for (bool viaFsync : {false, true}) {
        SCOPED_TRACE(viaFsync ? "fsync" : "synchronous write");
        g_CorvaneConfig->onFailure = FSF_ONFAIL_ERROR;
        std::ofstream(back + "/f") << "0123456789";
        vnode_t *a = openFile(FREAD | FWRITE);
        ASSERT_TRUE(a);
        ASSERT_NE(fsf_findIR(a, a), nullptr);
        char data[] = "abcdefgh";
        iovec_t iov;
        uio_t u = kuio(&iov, data, 8, 0);
        EXPECT_EQ(VOP_WRITE(a, &u, viaFsync ? 0 : FSYNC, kcred, nullptr), 0);
        if (viaFsync) {
            EXPECT_EQ(VOP_FSYNC(a, FSYNC, kcred), 0);
        }
        std::ifstream in(back + "/f");
        std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(now, "abcdefgh89");
        VOP_CLOSE(a, FREAD | FWRITE, 1, 0, kcred);
        VN_RELE(a);
    }
}

// A size change through setattr (as an open with O_TRUNC makes after the open) is the fused
// file's size from then on: the file is cut, and getattr shows the new size, not the old one.
TEST_F(Hooked, SizeSetThroughSetattrIsTheFusedSize)
{
    vnode_t *a = openFile(FREAD | FWRITE);
    ASSERT_TRUE(a);
    ASSERT_NE(fsf_findIR(a, a), nullptr);
    vattr_t va{};
    va.va_mask = AT_SIZE;
    va.va_size = 4;
    ASSERT_EQ(VOP_SETATTR(a, &va, 0, kcred, nullptr), 0);
    vattr_t now{};
    now.va_mask = AT_SIZE;
    ASSERT_EQ(VOP_GETATTR(a, &now, 0, kcred), 0);
    EXPECT_EQ(now.va_size, 4u);
    EXPECT_EQ(std::filesystem::file_size(back + "/f"), 4u);
    VOP_CLOSE(a, FREAD | FWRITE, 1, 0, kcred);
    VN_RELE(a);
}

// A write of a file that runs over NFS (forced there) that grows it raises the fused size, the
// size the file reports and the Close tells the controller; a write inside it leaves the size.
TEST_F(Hooked, WriteOverNfsThatGrowsTheFileRaisesItsFusedSize)
{
    vnode_t *a = openFile(FREAD | FWRITE);
    ASSERT_TRUE(a);
    IR *ir = fsf_findIR(a, a);
    ASSERT_NE(ir, nullptr);
    ASSERT_EQ(fsf_getFileSize_cb(ir), 10);
    ir->forceLAN = 1;
    char data[] = "abcdefgh";
    iovec_t iov;
    uio_t u = kuio(&iov, data, 8, 20);
    EXPECT_EQ(VOP_WRITE(a, &u, 0, kcred, nullptr), 0);
    EXPECT_EQ(fsf_getFileSize_cb(ir), 28);
    u = kuio(&iov, data, 4, 0);
    EXPECT_EQ(VOP_WRITE(a, &u, 0, kcred, nullptr), 0);
    EXPECT_EQ(fsf_getFileSize_cb(ir), 28);
    std::ifstream f(back + "/f");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::string("abcd456789") + std::string(10, '\0') + "abcdefgh");
    VOP_CLOSE(a, FREAD | FWRITE, 1, 0, kcred);
    VN_RELE(a);
}

// An open with O_TRUNC cuts the file itself, and the setattr of size 0 the platform makes after
// it cuts nothing more; but bytes that reached the file between the two are cut by that setattr.
TEST_F(Hooked, SetattrAfterATruncatingOpenCutsWhatWasWrittenSince)
{
    vnode_t *a = openFile(FWRITE | FTRUNC);
    ASSERT_TRUE(a);
    EXPECT_EQ(std::filesystem::file_size(back + "/f"), 0u);
    IR *ir = fsf_findIR(a, a);
    ASSERT_NE(ir, nullptr);
    ir->forceLAN = 1;
    char data[] = "abc";
    iovec_t iov;
    uio_t u = kuio(&iov, data, 3, 0);
    ASSERT_EQ(VOP_WRITE(a, &u, 0, kcred, nullptr), 0);
    ASSERT_EQ(fsf_getFileSize_cb(ir), 3);
    vattr_t va{};
    va.va_mask = AT_SIZE;
    va.va_size = 0;
    ASSERT_EQ(VOP_SETATTR(a, &va, 0, kcred, nullptr), 0);
    EXPECT_EQ(fsf_getFileSize_cb(ir), 0);
    EXPECT_EQ(std::filesystem::file_size(back + "/f"), 0u);
    VOP_CLOSE(a, FWRITE, 1, 0, kcred);
    VN_RELE(a);
}

}  // namespace
