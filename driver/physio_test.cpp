// Raw-disk I/O in one process: the pieces of hand-made canonical maps moved between buffers and a
// "disk" file on a local mount, through the file's vnode as the module moves them through a raw
// disk's.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/vops.h"
#include "runtime/core/log.h"
#include "solhost/kernel/khost.h"
#include "solhost/kernel/vnode.h"

namespace {

// Runs the block I/O and handle replacement callbacks against a sparse file that plays the raw
// disk. A test lays bytes in the file with putDisk, describes pieces with map, sends them through
// io and checks the outcome with diskBytes. Those two disk helpers open the backing file directly,
// so they see what reached the disk independently of the vnode path under test. The fixture's
// volume has two disks, but only disk 0 has a handle, and its slice offset must be added to piece
// addresses when looking in the file.
constexpr int64_t kSlice = 8;   // BlockOffset of the volume's slice on the disk, in 512-byte blocks

class PhysIO : public ::testing::Test {
protected:
    int level = LOG_LEVEL_ERROR;
    std::string dir, back, mnt, disk;
    vfs_t *vfs = nullptr;
    khost::Ctx ctx;
    file_t fp{};
    vnode_t *vp = nullptr;
    // These back the variable-length VolInfo and FSMapInfo structures. A map pointer is good only
    // until the next call of map(), which refills mapBuf.
    std::vector<unsigned char> volBuf, mapBuf;
    FusedMount mount{};
    // Slot 1 stays zero, which gives the tests a disk that is within the volume yet has no open
    // file.
    uintptr_t handles[2] = {};
    IR ir{};

    void SetUp() override
    {
        OSL_SetLog(&level, "SYSTEM", "test");
        char t[] = "/tmp/physio-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        back = dir + "/back";
        mnt = dir + "/mnt";
        std::filesystem::create_directories(back);
        std::filesystem::create_directories(mnt);
        disk = back + "/disk";
        int fd = ::open(disk.c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 6LL << 30), 0);   // sparse: room above 4 GiB
        close(fd);
        ASSERT_EQ(solhost_domount("local", back.c_str(), mnt.c_str(), 0, nullptr, &vfs), 0);
        ctx.proc = khost::procFor(getpid());
        khost::setCurrent(&ctx);
        ASSERT_EQ(lookupname((mnt + "/disk").c_str(), UIO_SYSSPACE, FOLLOW, nullptr, &vp), 0);
        // One count is the fixture's own hold. A transfer raises it to 2 and closef brings it back
        // to 1, so this member object never falls to its last release.
        fp.f_count = 1;
        fp.f_vnode = vp;
        fp.f_cred = kcred;
        handles[0] = reinterpret_cast<uintptr_t>(&fp);
        volBuf.assign(VOLINFO_HEADSIZE + 2 * sizeof(FSDisk), 0);
        VolInfo *v = vol();
        v->nDisks = 2;
        v->BlockSize = 512;
        // With 512-byte blocks, the slice starts at byte 8 * 512 = 4096, so a piece at physical
        // address 0 lands at 4096 in the file.
        v->Disks[0].BlockOffset = kSlice;
        mount.volume = v;
        mount.handles = handles;
        ir.mount = &mount;
        // Messages from the setup are dropped, so a test that searches the ring finds only what
        // its own transfers logged.
        khost::msgClear();
    }

    // Undoes SetUp in reverse, and also runs when an ASSERT stopped SetUp half way, hence the null
    // checks. The vnode hold has to go before the unmount, since a held vnode keeps a file system
    // busy.
    void TearDown() override
    {
        if (vp)
            VN_RELE(vp);
        khost::setCurrent(nullptr);
        if (vfs) {
            EXPECT_EQ(solhost_dounmount(mnt.c_str(), 0), 0);
        }
        std::filesystem::remove_all(dir);
    }

    VolInfo *vol() { return reinterpret_cast<VolInfo *>(volBuf.data()); }

    // phys counts from the start of the volume's slice, not of the disk. A validity of 0 makes an
    // ordinary disk piece.
    struct Piece {
        int64_t phys;
        int64_t n;
        int ord;
        int validity;
    };
    // Logical addresses are the running sum of the sizes: pieces of 512, 1024 and 1024 bytes start
    // at 0, 512 and 1536. That matches the buffer positions of the transfer, which advances by
    // each piece's size.
    FSMapInfo *map(const std::vector<Piece> &ps)
    {
        mapBuf.assign(FSMAPINFO_HEADSIZE + ps.size() * sizeof(VerboseExtent) + 32, 0);
        auto *m = reinterpret_cast<FSMapInfo *>(mapBuf.data());
        m->extentType = FS_EXT_CANONICAL;
        m->nExtents = (int32_t)ps.size();
        auto *e = FSMapInfo_ExtentsAs<VerboseExtent>(m);
        int64_t logical = 0;
        for (size_t i = 0; i < ps.size(); i++) {
            e[i].LogicalByteAddr = logical;
            e[i].PhysicalByteAddr = ps[i].phys;
            e[i].nBytes = ps[i].n;
            e[i].VolumeOrdinal = ps[i].ord;
            e[i].validity = ps[i].validity;
            logical += ps[i].n;
        }
        return m;
    }

    // The pieces' sizes decide how much moves, while n only goes along as the request's count. The
    // buffer must therefore hold the sum of the pieces.
    int io(int op, void *buf, size_t n, int space, FSMapInfo *m)
    {
        BlockIORequest r{};
        r.op = op;
        r.vol = vol();
        r.addr.addr = buf;
        r.addr.count = n;
        r.addr.space = space;
        r.ptr = &ir;
        return blockio_doIO_cb(&r, m);
    }

    // The offset is absolute in the file, so callers add the slice's 4096 bytes themselves.
    std::string diskBytes(int64_t off, size_t n)
    {
        std::string s(n, '\0');
        int fd = ::open(disk.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, s.data(), n, off), (ssize_t)n);
        close(fd);
        return s;
    }
    void putDisk(int64_t off, const std::string &s)
    {
        int fd = ::open(disk.c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, s.data(), s.size(), off), (ssize_t)s.size());
        close(fd);
    }
};

TEST_F(PhysIO, HolePieceReadsAsZerosBetweenDiskPiecesAndWritesAllThree)
{
    const int64_t base = kSlice * 512;
    putDisk(base + 4096, std::string(512, 'a'));
    putDisk(base + 65536, std::string(1024, 'c'));
    // The 0xee fill shows that the hole's bytes are really written as zeros and not just left
    // alone.
    std::vector<unsigned char> buf(512 + 1024 + 1024, 0xee);
    // The hole carries a real address. The read ignores it, but the write below uses it and puts
    // the 'y' bytes at 4096 + 8192 = 12288.
    FSMapInfo *m = map({{4096, 512, 0, 0}, {8192, 1024, 0, FS_VALIDITY_HOLE}, {65536, 1024, 0, 0}});
    ASSERT_EQ(io(BLOCKIO_READ, buf.data(), buf.size(), VMEM_ADDR_KERNEL, m), 0);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 512), std::string(512, 'a'));
    EXPECT_EQ(std::string(buf.begin() + 512, buf.begin() + 1536), std::string(1024, '\0'));
    EXPECT_EQ(std::string(buf.begin() + 1536, buf.end()), std::string(1024, 'c'));

    std::string w = std::string(512, 'x') + std::string(1024, 'y') + std::string(1024, 'z');
    ASSERT_EQ(io(BLOCKIO_WRITE, w.data(), w.size(), VMEM_ADDR_KERNEL, m), 0);
    EXPECT_EQ(diskBytes(base + 4096, 512), std::string(512, 'x'));
    EXPECT_EQ(diskBytes(base + 8192, 1024), std::string(1024, 'y'));
    EXPECT_EQ(diskBytes(base + 65536, 1024), std::string(1024, 'z'));
}

TEST_F(PhysIO, PieceWithoutADiskFailsAndLaterPiecesAreUntouched)
{
    const int64_t base = kSlice * 512;
    putDisk(base + 1024, std::string(512, 'o'));
    std::string w(1536, 'n');
    struct Case {
        int ord;
    } cases[] = {{1}, {2}, {-1}};   // no handle, past the volume's disks, negative
    for (const Case &c : cases) {
        // The bad piece sits in the middle. Ordinal 1 passes the range check and fails on its null
        // handle, while 2 and -1 fail the range check itself.
        FSMapInfo *m = map({{0, 512, 0, 0}, {512, 512, c.ord, 0}, {1024, 512, 0, 0}});
        EXPECT_EQ(io(BLOCKIO_WRITE, w.data(), w.size(), VMEM_ADDR_KERNEL, m), -1) << c.ord;
        EXPECT_EQ(diskBytes(base + 1024, 512), std::string(512, 'o')) << c.ord;
    }
    // A failed transfer is not rolled back: the piece before the bad one stays written.
    EXPECT_EQ(diskBytes(base, 512), std::string(512, 'n'));
}

TEST_F(PhysIO, TransferAboveFourGiBReachesItsOffset)
{
    // This is 5368710656, beyond 32 bits. Cut to 32 bits it would become 1073743360, still inside
    // the 6 GiB file, so only the check of the bytes at the full offset would reveal it.
    const int64_t at = (5LL << 30) + 512 * 3;
    std::string w(2048, 'h');
    FSMapInfo *m = map({{at, 2048, 0, 0}});
    ASSERT_EQ(io(BLOCKIO_WRITE, w.data(), w.size(), VMEM_ADDR_KERNEL, m), 0);
    EXPECT_EQ(diskBytes(kSlice * 512 + at, 2048), w);
}

// A user buffer the copy cannot reach fails the transfer at once: it is never tried as kernel
// memory, where the address could name anything.
TEST_F(PhysIO, UserBufferThatFaultsFailsWithoutATryInTheOtherSpace)
{
    putDisk(kSlice * 512, std::string(512, 'd'));
    FSMapInfo *m = map({{0, 512, 0, 0}});
    // A transfer stores the error only when it fails, so a value left from earlier could otherwise
    // pass the check below.
    g_cor_errno = 0;
    EXPECT_EQ(io(BLOCKIO_READ, reinterpret_cast<void *>(0x1000), 512, VMEM_ADDR_USER, m), -1);
    EXPECT_EQ(g_cor_errno, EFAULT);
    std::string msgs = khost::msgRing();
    // Retries are logged at the error level, which the fixture has enabled, so a missing "retry"
    // means that no second attempt was made.
    EXPECT_EQ(msgs.find("retry"), std::string::npos) << msgs;
    EXPECT_NE(msgs.find("physIO READ failed res:14"), std::string::npos) << msgs;
    // A mapped user buffer works.
    std::vector<char> b(512);
    EXPECT_EQ(io(BLOCKIO_READ, b.data(), b.size(), VMEM_ADDR_USER, m), 0);
    EXPECT_EQ(std::string(b.begin(), b.end()), std::string(512, 'd'));
}

// A multipath re-fuse puts the disks opened again in place of the mount's: transfers go to the
// new handle from then on, the mount's hold of the old one is let go exactly once, and each
// transfer gives back the hold it took on the handle it used.
TEST_F(PhysIO, ReplacedHandlesTakeTheNextTransfersAndTheOldHoldGoes)
{
    std::string disk2 = back + "/disk2";
    int fd = ::open(disk2.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    std::string two(512, '2');
    ASSERT_EQ(pwrite(fd, two.data(), two.size(), kSlice * 512), (ssize_t)two.size());
    close(fd);
    putDisk(kSlice * 512, std::string(512, '1'));
    vnode_t *vp2 = nullptr;
    ASSERT_EQ(lookupname((mnt + "/disk2").c_str(), UIO_SYSSPACE, FOLLOW, nullptr, &vp2), 0);
    file_t fp2{};
    fp2.f_count = 1;   // the hold the daemon's SETFDS took for the fuse
    fp2.f_vnode = vp2;
    fp2.f_cred = kcred;
    fp.f_count = 2;    // the test's own, and the mount's
    FSMapInfo *m = map({{0, 512, 0, 0}});
    std::vector<char> b(512);
    ASSERT_EQ(io(BLOCKIO_READ, b.data(), b.size(), VMEM_ADDR_KERNEL, m), 0);
    EXPECT_EQ(std::string(b.begin(), b.end()), std::string(512, '1'));
    // The count went from 2 to 3 for the transfer and back.
    EXPECT_EQ(fp.f_count, 2);

    uintptr_t fresh[2] = {reinterpret_cast<uintptr_t>(&fp2), 0};
    // The call swaps the two arrays under the lock, then closes the old handles now in fresh and
    // clears its slots.
    EXPECT_EQ(fsf_replaceRaw_cb(&mount, fresh), 0);
    EXPECT_EQ(handles[0], reinterpret_cast<uintptr_t>(&fp2));
    EXPECT_EQ(handles[1], 0u);
    EXPECT_EQ(fresh[0], 0u);
    EXPECT_EQ(fp.f_count, 1);
    ASSERT_EQ(io(BLOCKIO_READ, b.data(), b.size(), VMEM_ADDR_KERNEL, m), 0);
    EXPECT_EQ(std::string(b.begin(), b.end()), two);
    // The swap handed fp2's one hold to the mount without adding another, and the read returned
    // its own.
    EXPECT_EQ(fp2.f_count, 1);
    // Gives back the hold from lookupname, which would otherwise stand in the way of the unmount
    // in TearDown.
    VN_RELE(vp2);
}

}  // namespace
