// Disk signatures and volume descriptions on loop disks (needs root).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "volmap/testsupport/vm_descfixture.h"

namespace {

// Runs the signature and description code against real block devices: loop devices over image
// files, reached through symbolic links named like disk slices under the test's root. Each test
// prepares block 0 or a mounted file system, calls the back-end, then reads block 0 back past the
// page cache. Shell commands go through a helper that returns only their output without trailing
// newlines, so "&& echo ok" is how a caller learns that a command succeeded.
std::string sh(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char b[256];
        while (fgets(b, sizeof b, p))
            out += b;
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// One image seen as a whole disk and as a slice at block 2048, the way the platform's disks are.
struct LoopDisk {
    // A device name stays empty until losetup has printed one; the destructor relies on that to
    // tell what is attached.
    std::string image, whole, slice;
    bool make(const std::string& dir, const std::string& name)
    {
        image = dir + "/" + name + ".img";
        if (sh("truncate -s 64M " + image + " && echo ok") != "ok")
            return false;
        whole = sh("losetup -f --show " + image);
        // In 512-byte blocks the offset is 1048576 / 512 = 2048 and the length 33554432 / 512 =
        // 65536, the figures the description test expects.
        slice = sh("losetup -f --show -o 1048576 --sizelimit 33554432 " + image);
        return !whole.empty() && !slice.empty();
    }
    ~LoopDisk()
    {
        // Only the devices this fixture attached.
        if (!slice.empty())
            sh("losetup -d " + slice);
        if (!whole.empty())
            sh("losetup -d " + whole);
    }
};

// O_DIRECT goes around the page cache, which whole disk and slice do not share, and needs the
// aligned buffer. On failure the result is 512 zero bytes.
std::vector<uint8_t> readBlock0(const std::string& dev)
{
    std::vector<uint8_t> out(512);
    void* b = nullptr;
    if (posix_memalign(&b, 4096, 512) != 0)
        return out;
    int fd = open(dev.c_str(), O_RDONLY | O_DIRECT);
    if (fd >= 0 && pread(fd, b, 512, 0) == 512)
        memcpy(out.data(), b, 512);
    if (fd >= 0)
        close(fd);
    free(b);
    return out;
}

// The assertions need a void function, and a failed one leaves only this helper, not the test that
// called it.
void writeBlock0(const std::string& dev, const uint8_t* data)
{
    void* b = nullptr;
    ASSERT_EQ(posix_memalign(&b, 4096, 512), 0);
    memcpy(b, data, 512);
    int fd = open(dev.c_str(), O_RDWR | O_DIRECT);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, b, 512, 0), 512);
    close(fd);
    free(b);
}

struct VolmapLoopTest : VolmapDescTest {
    LoopDisk disk, other;
    void SetUp() override
    {
        // Skipping here leaves both disks with empty names, so their destructors detach nothing.
        if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0)
            GTEST_SKIP() << "needs root and loop devices";
        VolmapDescTest::SetUp();
        ASSERT_TRUE(disk.make(root, "d0"));
        ASSERT_TRUE(other.make(root, "d1"));
        // The s2 name stands for the whole disk and s6 for a slice inside it; a signature asked
        // for through s6 has to land in block 0 of s2.
        ASSERT_EQ(symlink(disk.whole.c_str(), (root + "/dev/rdsk/c9t0d0s2").c_str()), 0);
        ASSERT_EQ(symlink(disk.slice.c_str(), (root + "/dev/rdsk/c9t0d0s6").c_str()), 0);
        // A name whose slice-2 sibling is another disk.
        ASSERT_EQ(symlink(other.whole.c_str(), (root + "/dev/rdsk/c9t1d0s2").c_str()), 0);
        ASSERT_EQ(symlink(disk.slice.c_str(), (root + "/dev/rdsk/c9t1d0s6").c_str()), 0);
    }
};

TEST_F(VolmapLoopTest, SignatureGoesOnlyIntoALabelOrAnEmptyBlockZero)
{
    uint8_t label[512] = {};
    memcpy(label, "Corvane test disk", 17);
    label[508] = 0xBE;
    label[509] = 0xDA;
    // Taken while the last two bytes are still zero. The final check recomputes it with the sum in
    // place and expects the same value, so those bytes must not count.
    uint16_t sum = makeCheckSum(label);
    memcpy(label + 510, &sum, 2);
    uint8_t mbr[512] = {};
    mbr[446] = 0x80;
    mbr[450] = 0x83;
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    uint8_t zero[512] = {};
    struct Case {
        const char* what;
        const uint8_t* block0;
        const char* slice;
        int rc;
    } cases[] = {
        {"label", label, "c9t0d0s6", 0},
        {"empty", zero, "c9t0d0s6", 0},
        {"boot record", mbr, "c9t0d0s6", -1},
        {"slice 2 is its own block 0", label, "c9t0d0s2", -1},
        {"slice-2 name of another disk", label, "c9t1d0s6", -1},
    };
    for (const auto& c : cases) {
        // Both disks start every round with the same block 0, which wipes the previous signature.
        // It also means the c9t1d0s6 case finds a valid label on either disk, so only the mismatch
        // between slice and disk can explain its refusal.
        writeBlock0(disk.whole, c.block0);
        writeBlock0(other.whole, c.block0);
        alignas(8) unsigned char b[512] = {};
        auto* vi = reinterpret_cast<VolInfo*>(b);
        std::string path = root + "/dev/rdsk/" + c.slice;
        EXPECT_EQ(vol_setDeviceSignature(path.c_str(), vi, 0), c.rc) << c.what;
        auto now = readBlock0(disk.whole);
        EXPECT_EQ(readBlock0(other.whole), std::vector<uint8_t>(c.block0, c.block0 + 512)) << c.what;
        if (c.rc != 0) {
            EXPECT_EQ(now, std::vector<uint8_t>(c.block0, c.block0 + 512)) << c.what;
            continue;
        }
        const FSDisk* d = VolInfo_Disks(vi);
        ASSERT_EQ(d->IDlength, 4);
        EXPECT_EQ(memcmp(now.data() + d->IDoffset, d->DiskID, 4), 0) << c.what;
        // Apart from the four signature bytes nothing may change, except the checksum of a label.
        // An empty block gets no checksum, so its bytes 510 and 511 must stay zero.
        for (int k = 0; k < 512; k++) {
            bool sigByte = k >= d->IDoffset && k < d->IDoffset + 4;
            bool sumByte = c.block0 == label && k >= 510;
            if (!sigByte && !sumByte) {
                ASSERT_EQ(now[k], c.block0[k]) << c.what << " byte " << k;
            }
        }
        // The signature alters the summed bytes, so the label is valid only if its checksum was
        // renewed with it.
        if (c.block0 == label) {
            uint16_t stored;
            memcpy(&stored, now.data() + 510, 2);
            EXPECT_EQ(makeCheckSum(now.data()), stored);
        }
    }
}

TEST_F(VolmapLoopTest, DescriptionOfAPlainSliceWithItsSignatureReadByAnotherProcess)
{
    ASSERT_EQ(sh("mkfs.ext4 -q -F " + disk.slice + " && echo ok"), "ok");
    ASSERT_EQ(sh("mount " + disk.slice + " " + share + " && echo ok"), "ok");
    alignas(8) unsigned char b[4096] = {};
    auto* vi = reinterpret_cast<VolInfo*>(b);
    uint32_t room = 4096;
    int rc = describe(vi, &room);
    alignas(8) unsigned char b2[4096] = {};
    auto* vi2 = reinterpret_cast<VolInfo*>(b2);
    // The second description replaces the first one's signature, so block 0 is compared with vi2
    // further down.
    int rc2 = describe(vi2, &room);
    auto sig = readBlock0(disk.whole);
    // The file system's contents stay where they were.
    std::string fsck = sh("umount " + share + " && fsck.ext4 -n " + disk.slice + " >/dev/null 2>&1 && echo clean");
    ASSERT_EQ(rc, 0) << vm_testText(VolInfo_vError(vi));
    EXPECT_EQ(rc2, 0);
    EXPECT_EQ(vi->msgLen, 184);
    EXPECT_EQ(vi->nDisks, 1u);
    EXPECT_EQ(vi->GlomType, 0);
    EXPECT_EQ(vi->GlomInfo, 0);
    EXPECT_EQ(vi->BlockSize, 512);
    EXPECT_EQ(vi->FStype, 1);
    EXPECT_EQ(vi->Cookie[0], 1);
    EXPECT_EQ(vi->system.os, 3);
    EXPECT_EQ(vi->system.fs, 4);
    const FSDisk* d = VolInfo_Disks(vi);
    const FSDisk* d2 = VolInfo_Disks(vi2);
    EXPECT_EQ(d->BlockOffset, 2048);
    EXPECT_EQ(d->nBlocks, 65536);
    EXPECT_NE(memcmp(d->DiskID, d2->DiskID, 4), 0);  // every description writes a new one
    EXPECT_EQ(memcmp(sig.data() + d2->IDoffset, d2->DiskID, 4), 0);
    // c9t1d0s6 links to this device too; the name expected is the one whose slice 2 is the slice's
    // own disk.
    EXPECT_EQ(std::string(volHead.next->volDevPath), root + "/dev/rdsk/c9t0d0s6");
    EXPECT_EQ(fsck, "clean");
}

TEST_F(VolmapLoopTest, TwoStripeMembersOnOneDiskCarryOneSignature)
{
    // The stripe's own device is the file system's; its members are two slices of one disk.
    std::string s7 = sh("losetup -f --show -o 41943040 --sizelimit 8388608 " + disk.image);
    ASSERT_FALSE(s7.empty());
    ASSERT_EQ(symlink(s7.c_str(), (root + "/dev/rdsk/c9t0d0s7").c_str()), 0);
    ASSERT_EQ(sh("mkfs.ext4 -q -F " + other.slice + " && mount " + other.slice + " " + share + " && echo ok"), "ok");
    ASSERT_EQ(symlink(other.slice.c_str(), (root + "/dev/md/rdsk/d10").c_str()), 0);
    unlink((root + "/dev/rdsk/c9t1d0s6").c_str());  // no plain slice may name the stripe's device
    // One stripe of two members with a 64k interlace, hence the GlomInfo of 64. The temporary
    // stream closes at the end of the statement, so the text is in the file before describe reads
    // it.
    std::ofstream(root + "/etc/lvm/md.cf") << "d10 1 2 c9t0d0s6 c9t0d0s7 -i 64k\n";
    alignas(8) unsigned char b[4096] = {};
    auto* vi = reinterpret_cast<VolInfo*>(b);
    uint32_t room = 4096;
    int rc = describe(vi, &room);
    sh("umount " + share);
    auto blk = readBlock0(disk.whole);
    // No LoopDisk owns this device, so it is detached by hand before an assertion can end the
    // test.
    sh("losetup -d " + s7);
    ASSERT_EQ(rc, 0) << vm_testText(VolInfo_vError(vi));
    ASSERT_EQ(vi->nDisks, 2u);
    EXPECT_EQ(vi->GlomType, 4);
    EXPECT_EQ(vi->GlomInfo, 64);
    const FSDisk* d = VolInfo_Disks(vi);
    EXPECT_EQ(d[0].BlockOffset, 2048);
    EXPECT_EQ(d[1].BlockOffset, 81920);
    EXPECT_EQ(d[1].nBlocks, 16384);
    // Both members are compared with the same block 0. Had each received a signature of its own,
    // the later write would have replaced the earlier and one comparison would fail.
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(memcmp(blk.data() + d[i].IDoffset, d[i].DiskID, 4), 0) << "member " << i;
}

}  // namespace
