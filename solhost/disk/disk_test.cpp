// Shared disks on loop devices (root): slices, USCSI on the devices, the label state and the
// format stand-in, host links, and that a set takes away exactly what it made.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <linux/loop.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "solhost/disk/diskset.h"
#include "solhost/disk/label.h"
#include "solhost/disk/uscsi.h"
#include "solhost/host/host.h"

namespace {

using solhost::Disk;
using solhost::DiskDev;
using solhost::DiskSpec;
using solhost::TestDisks;

// The tests share this fixture for its root check alone. It holds no disks: a test that needs some
// builds its own set, so nothing carries over from one test to the next. GTEST_SKIP in SetUp keeps
// the test body from running, so a run by an ordinary user reports skips instead of failed
// attaches.
class Disks : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (loop devices)";
    }
};

// Which of devs still read a file under dir. A device another process has open when its set is
// removed (one trying it for its own attach, or a disk scan of another test) is released at that
// process's close, not at ours: wait for that, bounded.
std::string stillAttached(const std::vector<std::string> &devs, const std::string &dir)
{
    std::string attached;
    // At most 500 looks 10 ms apart, so about five seconds of waiting. The text is rebuilt in each
    // round, so what is returned describes only the last look, and an empty string means success.
    for (int round = 0; round < 500; round++) {
        attached.clear();
        for (const std::string &dev : devs) {
            // substr(5) drops "/dev/", so "/dev/loop7" is looked up as "loop7". A detached device
            // has no backing_file: the open fails, the line stays empty and nothing matches. A
            // device since taken for a file outside dir does not match either. A search within the
            // path also catches an image already unlinked, whose path the kernel shows with "
            // (deleted)" at its end.
            std::ifstream f("/sys/block/" + dev.substr(5) + "/loop/backing_file");
            std::string file;
            std::getline(f, file);
            if (file.find(dir) != std::string::npos)
                attached += dev + " still attached: " + file + "\n";
        }
        if (attached.empty())
            break;
        usleep(10000);
    }
    return attached;
}

// Loop devices of the machine that read this file now.
std::vector<std::string> loopsReading(const std::string &image)
{
    // Call this while the image still exists: a file that cannot be found gives an empty list,
    // which looks the same as an image no device reads.
    std::vector<std::string> found;
    struct stat is;
    if (stat(image.c_str(), &is) != 0)
        return found;
    DIR *d = opendir("/sys/block");
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        if (strncmp(e->d_name, "loop", 4) != 0)
            continue;
        std::ifstream f(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
        std::string file;
        struct stat fs;
        // Files are compared by inode and device number, so a different spelling of the path still
        // counts. Both are needed, since inode numbers are unique only within one file system.
        if (std::getline(f, file) && stat(file.c_str(), &fs) == 0 && fs.st_ino == is.st_ino &&
            fs.st_dev == is.st_dev)
            found.push_back(e->d_name);
    }
    if (d)
        closedir(d);
    return found;
}

// A zeroed buffer aligned for direct I/O. The allocation is rounded up because aligned_alloc wants
// a multiple of the alignment: Aligned(512) reserves 4096 bytes. size stays 512, and that is the
// length the helpers below transfer. The struct owns p, so the helpers take it by reference.
struct Aligned {
    explicit Aligned(size_t n) : size(n) { p = static_cast<char *>(aligned_alloc(4096, (n + 4095) / 4096 * 4096)); memset(p, 0, n); }
    ~Aligned() { free(p); }
    char *p;
    size_t size;
};

// Gives the byte count, -1 when the read failed, or -2 when the device could not be opened. Tests
// that expect -1 from an unreadable slice therefore also check that it can still be opened.
ssize_t directRead(const std::string &dev, off_t off, Aligned &buf)
{
    int fd = solhost::dsk_openRaw(dev.c_str(), O_RDONLY);
    if (fd < 0)
        return -2;
    ssize_t n = pread(fd, buf.p, buf.size, off);
    // close may change errno, so the value pread left is put back for the caller.
    int e = errno;
    close(fd);
    errno = e;
    return n;
}

// Uses the same results as directRead. The offset counts from the start of the device given, so
// for a slice it is relative to that slice and not to the disk.
ssize_t directWrite(const std::string &dev, off_t off, const Aligned &buf)
{
    int fd = solhost::dsk_openRaw(dev.c_str(), O_RDWR);
    if (fd < 0)
        return -2;
    ssize_t n = pwrite(fd, buf.p, buf.size, off);
    close(fd);
    return n;
}

// Reads one 512-byte block with READ(6), and buf must have room for it. The command carries a
// 21-bit block address, its top five bits in byte 1, so lba must stay below 2097152. Byte 4 is the
// number of blocks. A result of -2 means the open failed; otherwise it is what uscsi_ioctl
// returned.
int scsiRead(const std::string &dev, uint32_t lba, char *buf)
{
    int fd = open(dev.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return -2;
    unsigned char cdb[6] = {SCMD_READ_6, (unsigned char)(lba >> 16), (unsigned char)(lba >> 8),
                            (unsigned char)lba, 1, 0};
    uscsi_cmd c{};
    c.uscsi_flags = USCSI_READ;
    c.uscsi_cdb = reinterpret_cast<char *>(cdb);
    c.uscsi_cdblen = 6;
    c.uscsi_bufaddr = buf;
    c.uscsi_buflen = 512;
    int r = uscsi_ioctl(fd, USCSICMD, &c);
    close(fd);
    return r;
}

// One disk with everything left to defaults and one with its own identity and table. On the
// second, slice 0 ends at 2048 + 16384 = 18432, where slice 1 begins. Slice 2 is not listed, yet
// the set gets a device for it, so this disk has four: 0, 1, 2 and 7, in that order. Tests below
// rely on that count and on devs[3] being slice 7.
std::vector<DiskSpec> twoDisks()
{
    DiskSpec a;
    a.name = "c1t0d0";
    a.blocks = 32768;                      // 16 MiB, default slices
    DiskSpec b;
    b.name = "c2t0d0";
    b.blocks = 65536;
    b.vendor = "CORVTEST";
    b.product = "LUN2";
    b.slices = {{0, 2048, 16384}, {1, 18432, 0}, {7, 60000, 4000}};
    return {a, b};
}

// Checks in three steps: the label in block 0 against the set's own records, those records against
// the sizes the kernel reports, and then real data written through a slice and read from the whole
// disk.
TEST_F(Disks, LabelAndSlicesLieWhereTheTableSays)
{
    TestDisks td;
    std::string err;
    ASSERT_EQ(td.create(twoDisks(), &err), 0) << err;
    for (const Disk &d : td.set().disks) {
        SCOPED_TRACE(d.name);
        const DiskDev *whole = d.slice(2);
        ASSERT_NE(whole, nullptr);
        Aligned b0(512);
        ASSERT_EQ(directRead(whole->dev, 0, b0), 512);
        ASSERT_EQ(dsk_labelCheck(b0.p, d.blocks), 0) << "block 0 holds no label";
        DskLabel lb;
        memcpy(&lb, b0.p, sizeof lb);
        EXPECT_EQ(lb.slice[2].start, 0u);
        EXPECT_EQ(lb.slice[2].nblocks, d.blocks);
        // Slice 2 is counted apart, as the +1 below. For c2t0d0 the label has slices 0, 1 and 7 in
        // use, so 3 + 1 must equal its four devices. This finds a label entry without a device,
        // which the loop over devs could not see.
        int others = 0;
        for (int s = 0; s < DSK_NSLICES; s++)
            if (s != 2 && lb.slice[s].nblocks)
                others++;
        EXPECT_EQ(size_t(others + 1), d.devs.size()) << "label and devices disagree";
        for (const DiskDev &v : d.devs) {
            SCOPED_TRACE(v.slice);
            EXPECT_EQ(lb.slice[v.slice].start, v.start);
            EXPECT_EQ(lb.slice[v.slice].nblocks, v.nblocks);
            int fd = open(v.dev.c_str(), O_RDONLY);
            uint64_t bytes = 0;
            ASSERT_EQ(ioctl(fd, BLKGETSIZE64, &bytes), 0);
            close(fd);
            EXPECT_EQ(bytes, uint64_t(v.nblocks) * 512);
            // Slice 2 is the whole disk: a pattern written at its offset 0 would destroy the
            // label, and reading it back through the same device would say nothing about offsets.
            if (v.slice == 2)
                continue;
            // Bytes written through the slice are on the whole disk at the slice's offset,
            // at its start and in its last 4 KiB.
            for (off_t at : {off_t(0), off_t(v.nblocks) * 512 - 4096}) {
                Aligned w(4096), r(4096);
                // The slice number shifts the pattern, so data left by another slice does not pass
                // for this one's: slice 0 begins 0, 7, 14 and slice 1 begins 1, 8, 15.
                for (size_t i = 0; i < w.size; i++)
                    w.p[i] = char(i * 7 + v.slice + at);
                ASSERT_EQ(directWrite(v.dev, at, w), 4096);
                // For slice 0 of c2t0d0 the start is 2048 * 512 = 1048576 bytes into the disk. The
                // cast comes before the multiplication, so the product is computed as an off_t and
                // not in the narrower type of the block number.
                ASSERT_EQ(directRead(whole->dev, off_t(v.start) * 512 + at, r), 4096);
                EXPECT_EQ(memcmp(w.p, r.p, 4096), 0) << "at " << at;
            }
        }
    }
    // The label and the ownership-mark block are outside every data slice.
    const Disk *b = td.disk("c2t0d0");
    ASSERT_NE(b, nullptr);
    for (const DiskDev &v : b->devs) {
        if (v.slice != 2) {
            EXPECT_GE(v.start, uint32_t(DSK_FIRST_DATA));
        }
    }
}

TEST_F(Disks, UscsiReachesTheWholeUnitFromAnySlice)
{
    TestDisks td;
    std::string err;
    ASSERT_EQ(td.create(twoDisks(), &err), 0) << err;
    const Disk *b = td.disk("c2t0d0");
    ASSERT_NE(b, nullptr);
    // READ(6) of block 0 on the s0 descriptor is block 0 of the unit: the label.
    alignas(512) char blk[512];
    // Block addresses in a SCSI command count from the start of the unit, whichever slice carries
    // the command. An ordinary read at offset 0 of this slice would give block 2048 instead.
    ASSERT_EQ(scsiRead(b->slice(0)->dev, 0, blk), 0);
    EXPECT_EQ(dsk_labelCheck(blk, b->blocks), 0);

    // WRITE(6) of block 1 through s2 is seen by a direct read of s2 at once.
    int fd = open(b->slice(2)->dev.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The rest of the 512 bytes is zero, so the block read back ends as a C string and can be
    // compared with EXPECT_STREQ.
    alignas(512) char mark[512] = "MNGD|db disks|alpha+";
    unsigned char cdb[6] = {SCMD_WRITE_6, 0, 0, 1, 1, 0};
    uscsi_cmd c{};
    c.uscsi_flags = USCSI_WRITE;
    c.uscsi_cdb = reinterpret_cast<char *>(cdb);
    c.uscsi_cdblen = 6;
    c.uscsi_bufaddr = mark;
    c.uscsi_buflen = 512;
    ASSERT_EQ(uscsi_ioctl(fd, USCSICMD, &c), 0);
    EXPECT_EQ(c.uscsi_status, 0);
    Aligned r(512);
    // Byte offset 512 of the whole-disk slice is block 1, the one just written. It lies between
    // the label and the first data slice, so no slice data is overwritten.
    ASSERT_EQ(directRead(b->slice(2)->dev, 512, r), 512);
    EXPECT_STREQ(r.p, "MNGD|db disks|alpha+");

    // INQUIRY answers each disk's own identity.
    unsigned char inq[6] = {SCMD_INQUIRY_CMD, 0, 0, 0, 48, 0};
    char data[48];
    // The structure is cleared before reuse so that the write's buffer, flags and status do not
    // leak into the INQUIRY.
    c = uscsi_cmd{};
    c.uscsi_flags = USCSI_READ;
    c.uscsi_cdb = reinterpret_cast<char *>(inq);
    c.uscsi_cdblen = 6;
    c.uscsi_bufaddr = data;
    c.uscsi_buflen = sizeof data;
    ASSERT_EQ(uscsi_ioctl(fd, USCSICMD, &c), 0);
    // Standard INQUIRY data holds the vendor in bytes 8 to 15 and the product in bytes 16 to 31,
    // both padded with spaces. "CORVTEST" fills its 8 bytes and "LUN2" is followed by 12 spaces,
    // which makes the 24 compared here.
    EXPECT_EQ(std::string(data + 8, 24), "CORVTESTLUN2            ");
    close(fd);
    const Disk *a = td.disk("c1t0d0");
    fd = open(a->slice(0)->dev.c_str(), O_RDWR | O_NONBLOCK);
    // The command block still points at inq, so the same INQUIRY goes to the other disk. Its spec
    // named no vendor or product, so the answer shows the defaults.
    c.uscsi_bufaddr = data;
    ASSERT_EQ(uscsi_ioctl(fd, USCSICMD, &c), 0);
    EXPECT_EQ(std::string(data + 8, 24), "SOLHOST LOOP1           ");
    close(fd);
}

TEST_F(Disks, UnreadableDiskIsRepairedByFormatInAHost)
{
    TestDisks td;
    std::string err;
    ASSERT_EQ(td.create(twoDisks(), &err), 0) << err;
    const Disk *b = td.disk("c2t0d0");
    ASSERT_NE(b, nullptr);
    // Block 0 as the server left it: its label with a signature in it.
    Aligned b0(512);
    ASSERT_EQ(directRead(b->slice(2)->dev, 0, b0), 512);
    uint32_t sig = 0xC0FFEE01;
    memcpy(b0.p + 248, &sig, 4);
    // Sealing comes after the signature is put in, so the sealed block includes it. b0 then stays
    // as the reference for what the disk must still hold once ordinary reads fail.
    dsk_labelSeal(reinterpret_cast<DskLabel *>(b0.p));
    ASSERT_EQ(directWrite(b->slice(2)->dev, 0, b0), 512);

    ASSERT_EQ(solhost::dsk_setReadable(*b, false, &err), 0) << err;
    Aligned r(512);
    for (const DiskDev &v : b->devs) {
        SCOPED_TRACE(v.slice);
        // The result must be -1 and not -2: the device still opens, and it is the read that fails.
        EXPECT_EQ(directRead(v.dev, 0, r), -1) << "slice still readable";
        EXPECT_EQ(solhost::dsk_devReadable(v.dev), 0);
    }
    // The other disk is not touched; USCSI still reaches the unreadable one.
    EXPECT_EQ(directRead(td.disk("c1t0d0")->slice(2)->dev, 0, r), 512);
    alignas(512) char blk[512];
    ASSERT_EQ(scsiRead(b->slice(2)->dev, 0, blk), 0);
    // The same bytes as before come back, so making the disk unreadable changed what its devices
    // allow and not what is stored.
    EXPECT_EQ(memcmp(blk, b0.p, 512), 0);

    // format in a host that knows the disk as c5t0d0.
    solhost::HostSet hosts;
    solhost::Host *h = hosts.add("fmthost", &err);
    ASSERT_NE(h, nullptr) << err;
    ASSERT_EQ(solhost::dsk_link(td.set(), h->path(""), {{"c2t0d0", "c5t0d0"}}, &err), 0) << err;
    std::string cmdFile = "/tmp/solhost-fmt-cmd." + std::to_string(getpid());
    // The destructor removes the command file on every way out of the test, including a failed
    // ASSERT and the skip in the loop, which both return early.
    struct Unlink {
        std::string p;
        ~Unlink() { unlink(p.c_str()); }
    } cmdGone{cmdFile};
    std::string out;
    // The cases run in order on the same disk, so the one that repairs it must be last. An unknown
    // command exits with 1 and changes nothing. In the second case quit comes before label, so
    // label is never reached: the exit is 0 but the disk stays unreadable.
    struct Case {
        const char *commands;
        int exit;
        bool repaired;
    } cases[] = {{"repartition\n", 1, false}, {"\nquit\nlabel\n", 0, false}, {"label\n", 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.commands);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before format opens it.
        std::ofstream(cmdFile, std::ios::trunc) << c.commands;
        int rc = h->run({"/usr/sbin/format", "-s", "-f", cmdFile, "-d", "c5t0d0"}, &out);
        // Exit code 127 alone could hide a broken link to the program inside the host, so the test
        // skips only when the program really is absent from the build directory.
        if (rc == 127 && access((solhost::hst_buildBinDir() + "/solhost-format").c_str(), X_OK) != 0)
            GTEST_SKIP() << "solhost-format is not built";
        EXPECT_EQ(rc, c.exit) << out;
        EXPECT_EQ(solhost::dsk_devReadable(b->slice(0)->dev), c.repaired ? 1 : 0);
    }
    EXPECT_TRUE(out.empty()) << "silent format said: " << out;
    for (const DiskDev &v : b->devs)
        EXPECT_EQ(directRead(v.dev, 0, r), 512) << "s" << v.slice << " still unreadable";
    // What format writes: the default label of the whole disk.
    ASSERT_EQ(directRead(b->slice(2)->dev, 0, r), 512);
    ASSERT_EQ(dsk_labelCheck(r.p, b->blocks), 0);
    DskLabel lb;
    memcpy(&lb, r.p, sizeof lb);
    EXPECT_EQ(lb.slice[2].nblocks, b->blocks);
    EXPECT_EQ(lb.slice[0].start, uint32_t(DSK_FIRST_DATA));
    EXPECT_EQ(lb.slice[0].nblocks, b->blocks - DSK_FIRST_DATA);
    // The table this disk was made with gave slice 7 4000 blocks. Zero here shows that format
    // replaced the old table and did not just seal it again.
    EXPECT_EQ(lb.slice[7].nblocks, 0u);
    EXPECT_EQ(h->run({"/usr/sbin/format", "-s", "-f", cmdFile, "-d", "c9t0d0"}, &out), 1)
        << "a disk the host does not have";
}

TEST_F(Disks, LinksGiveEachHostItsOwnNames)
{
    TestDisks td;
    std::string err;
    ASSERT_EQ(td.create(twoDisks(), &err), 0) << err;
    solhost::HostSet hosts;
    solhost::Host *srv = hosts.add("server", &err);
    ASSERT_NE(srv, nullptr) << err;
    solhost::Host *cli = hosts.add("client", &err);
    ASSERT_NE(cli, nullptr) << err;
    ASSERT_EQ(solhost::dsk_link(td.set(), srv->path(""), {}, &err), 0) << err;
    ASSERT_EQ(solhost::dsk_link(td.set(), cli->path(""), {{"c1t0d0", "c3t1d0"}}, &err), 0) << err;

    const Disk *a = td.disk("c1t0d0");
    struct stat real;
    ASSERT_EQ(stat(a->slice(0)->dev.c_str(), &real), 0);
    // Looks the path up inside the given host and compares device numbers, so it does not matter
    // how the link is spelled. 0 is the expected block device, 1 a path that is not there, and 2
    // something else under that name. The checks for missing names expect exactly 1.
    auto rdevIn = [&](solhost::Host *h, const char *path) {
        return h->runFn([&] {
            struct stat st;
            if (stat(path, &st) != 0)
                return 1;
            return st.st_rdev == real.st_rdev && S_ISBLK(st.st_mode) ? 0 : 2;
        });
    };
    EXPECT_EQ(rdevIn(srv, "/dev/rdsk/c1t0d0s0"), 0);
    EXPECT_EQ(rdevIn(srv, "/dev/dsk/c1t0d0s0"), 0);
    EXPECT_EQ(rdevIn(cli, "/dev/rdsk/c3t1d0s0"), 0);
    EXPECT_EQ(rdevIn(cli, "/dev/rdsk/c1t0d0s0"), 1) << "client kept the server's name";
    EXPECT_EQ(cli->runFn([] { return access("/dev/rdsk/c2t0d0s7", F_OK); }), 0) << "unrenamed disk missing";
    // This runs in the test process, outside both hosts, and shows that the links were made under
    // the hosts' own roots.
    EXPECT_NE(access("/dev/rdsk/c1t0d0s0", F_OK), 0) << "link made on the machine";

    // The same renames are given as when linking, since the names to take away in this host follow
    // from them.
    ASSERT_EQ(solhost::dsk_unlink(td.set(), cli->path(""), {{"c1t0d0", "c3t1d0"}}, &err), 0) << err;
    EXPECT_EQ(rdevIn(cli, "/dev/rdsk/c3t1d0s0"), 1);
    EXPECT_EQ(rdevIn(srv, "/dev/rdsk/c1t0d0s0"), 0) << "unlinking one host touched another";
}

// A host with loop devices of its own sees every other host's writes at once and they see its
// own; its disk made unreadable through its own devices leaves it readable to every other host.
TEST_F(Disks, OwnDevicesShareTheBytesButNotTheLabelState)
{
    TestDisks td;
    std::string err;
    ASSERT_EQ(td.create(twoDisks(), &err), 0) << err;
    ASSERT_EQ(td.own("cli2", &err), 0) << err;
    ASSERT_EQ(td.own("cli2", &err), 0) << "a second call keeps the devices: " << err;
    solhost::HostSet hosts;
    solhost::Host *one = hosts.add("one", &err);
    ASSERT_NE(one, nullptr) << err;
    solhost::Host *two = hosts.add("cli2", &err);
    ASSERT_NE(two, nullptr) << err;
    ASSERT_EQ(solhost::dsk_link(td.set(), one->path(""), {}, &err), 0) << err;
    ASSERT_EQ(solhost::dsk_link(td.set(), two->path(""), {}, &err, "cli2"), 0) << err;
    EXPECT_NE(solhost::dsk_link(td.set(), two->path(""), {}, &err, "nobody"), 0) << "an owner without devices";

    const Disk *b = td.disk("c2t0d0");
    // Four slices, each with a shared device and one owned by cli2. The second call to own must
    // not have added a third group.
    ASSERT_EQ(b->devs.size(), 8u);
    for (int s : {0, 1, 2, 7}) {
        SCOPED_TRACE(s);
        const DiskDev *shared = b->slice(s), *own = b->slice(s, "cli2");
        ASSERT_TRUE(shared && own);
        EXPECT_NE(shared->dev, own->dev);
        EXPECT_EQ(own->start, shared->start);
        EXPECT_EQ(own->nblocks, shared->nblocks);
        // Reads whether the loop device uses direct I/O on its image. The two are compared with
        // each other and not with a fixed value, so the test does not depend on what the file
        // system under the image supports.
        auto dio = [](const DiskDev *v) {
            std::ifstream f("/sys/block/" + v->dev.substr(5) + "/loop/dio");
            std::string t;
            std::getline(f, t);
            return t;
        };
        EXPECT_EQ(dio(own), dio(shared));
    }
    // Each host reaches the disk through its own /dev/rdsk name.
    auto devIn = [](solhost::Host *h, const char *path) {
        std::string out;
        h->run({"/bin/readlink", path}, &out);
        return out.substr(0, out.find('\n'));
    };
    EXPECT_EQ(devIn(one, "/dev/rdsk/c2t0d0s1"), b->slice(1)->dev);
    EXPECT_EQ(devIn(two, "/dev/rdsk/c2t0d0s1"), b->slice(1, "cli2")->dev);
    EXPECT_EQ(devIn(two, "/dev/dsk/c1t0d0s0"), td.disk("c1t0d0")->slice(0, "cli2")->dev);

    // Writes of either side are read by the other at once, at the same place of the disk.
    Aligned w(4096), r(4096);
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        // Even rounds write through the shared slice 1 and read cli2's. Odd rounds write through
        // cli2's and read the shared whole disk, where the slice start has to be added: in round 1
        // the offset is 8192, so the read is at 18432 * 512 + 8192 = 9445376. Letter and offset
        // change with the round, so old data cannot pass for new.
        bool fromOwn = round % 2;
        memset(w.p, 'a' + round, w.size);
        const DiskDev *to = fromOwn ? b->slice(1, "cli2") : b->slice(1);
        const DiskDev *from = fromOwn ? b->slice(2) : b->slice(1, "cli2");
        off_t at = 4096 * (round + 1);
        ASSERT_EQ(directWrite(to->dev, at, w), 4096);
        ASSERT_EQ(directRead(from->dev, fromOwn ? off_t(to->start) * 512 + at : at, r), 4096);
        EXPECT_EQ(memcmp(w.p, r.p, w.size), 0);
    }

    // Unreadable to cli2 alone.
    ASSERT_EQ(solhost::dsk_setReadable(*b, false, &err, "cli2"), 0) << err;
    Aligned r512(512);
    for (const DiskDev &v : b->devs) {
        SCOPED_TRACE(v.dev + " " + v.owner);
        // An empty owner marks a shared device. Those must stay readable while the ones of cli2 do
        // not.
        EXPECT_EQ(solhost::dsk_devReadable(v.dev), v.owner.empty() ? 1 : 0);
        EXPECT_EQ(directRead(v.dev, 0, r512), v.owner.empty() ? 512 : -1);
    }
    EXPECT_EQ(solhost::dsk_devReadable(td.disk("c1t0d0")->slice(0, "cli2")->dev), 1) << "the other disk";
    EXPECT_NE(solhost::dsk_setReadable(*b, false, &err, "nobody"), 0);
    ASSERT_EQ(solhost::dsk_setReadable(*b, true, &err, "cli2"), 0) << err;
    EXPECT_EQ(directRead(b->slice(0, "cli2")->dev, 0, r512), 512);
    // For every host: the own devices too; format's label repairs them all.
    // A slice in use alone (as a mounted one is) keeps its size; the others are repaired.
    int held = open(b->slice(1)->dev.c_str(), O_RDONLY | O_EXCL);
    ASSERT_GE(held, 0);
    ASSERT_EQ(solhost::dsk_setReadable(*b, true, &err, "cli2"), 0) << err;
    ASSERT_EQ(solhost::dsk_setReadable(*b, false, &err), 0) << err;
    // slice(1) points into devs, so comparing addresses picks out the one held device. The slice 1
    // owned by cli2 has the same number but is not held, and must be unreadable.
    for (const DiskDev &v : b->devs)
        EXPECT_EQ(solhost::dsk_devReadable(v.dev), &v == b->slice(1) ? 1 : 0) << v.dev << " " << v.owner;
    // The label is written through a device of cli2, yet the shared devices must become readable
    // too, so the repair has to reach more than the devices of the caller.
    ASSERT_EQ(solhost::dsk_formatLabel(b->slice(2, "cli2")->dev, &err), 0) << err;
    close(held);
    for (const DiskDev &v : b->devs)
        EXPECT_EQ(solhost::dsk_devReadable(v.dev), 1) << v.dev << " " << v.owner;

    // The manifest records whose they are; unlinking the own names leaves the other host's.
    solhost::DiskSet loaded;
    ASSERT_EQ(solhost::dsk_load(td.set().dir, &loaded, &err), 0) << err;
    ASSERT_EQ(loaded.disks[1].devs.size(), 8u);
    EXPECT_EQ(loaded.disks[1].slice(7, "cli2")->dev, b->slice(7, "cli2")->dev);
    ASSERT_EQ(solhost::dsk_unlink(td.set(), two->path(""), {}, &err, "cli2"), 0) << err;
    EXPECT_EQ(devIn(two, "/dev/rdsk/c2t0d0s1"), "");
    EXPECT_EQ(devIn(one, "/dev/rdsk/c2t0d0s1"), b->slice(1)->dev);

    // Removing the set detaches the own devices with the rest.
    std::vector<std::string> devs;
    for (const Disk &d : td.set().disks)
        for (const DiskDev &v : d.devs)
            devs.push_back(v.dev);
    std::string dir = td.set().dir;
    ASSERT_EQ(td.remove(&err), 0) << err;
    EXPECT_EQ(stillAttached(devs, dir), "");
}

TEST_F(Disks, RemoveTakesExactlyWhatCreateMade)
{
    std::string err;
    // These outlive the inner block on purpose: the checks after it run once the TestDisks
    // destructor has finished, and need to know where the files were.
    std::vector<std::string> images;
    std::string dir;
    {
        TestDisks td;
        ASSERT_EQ(td.create(twoDisks(), &err), 0) << err;
        dir = td.set().dir;
        for (const Disk &d : td.set().disks) {
            images.push_back(d.image);
            EXPECT_EQ(loopsReading(d.image).size(), d.devs.size());
        }
        // The manifest describes the set as made.
        solhost::DiskSet loaded;
        ASSERT_EQ(solhost::dsk_load(dir, &loaded, &err), 0) << err;
        ASSERT_EQ(loaded.disks.size(), 2u);
        EXPECT_EQ(loaded.disks[1].product, "LUN2");
        EXPECT_EQ(loaded.disks[1].devs.size(), 4u);
        EXPECT_EQ(loaded.disks[1].devs[3].dev, td.set().disks[1].devs[3].dev);

        // A device listed in the set that now reads another file is no longer the set's:
        // remove leaves it alone. (s7 stands in for a device detached and taken by another.)
        const DiskDev &s7 = td.disk("c2t0d0")->devs[3];
        int sfd = open(s7.dev.c_str(), O_RDWR);
        ASSERT_GE(sfd, 0);
        ASSERT_EQ(ioctl(sfd, LOOP_CLR_FD, 0), 0);
        close(sfd);
        std::string other = "/tmp/solhost-disks-other." + std::to_string(getpid());
        int ofd = open(other.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_EQ(ftruncate(ofd, 1 << 20), 0);
        int ctl = open("/dev/loop-control", O_RDWR);
        std::string otherDev;
        int lfd = -1;
        // LOOP_CTL_GET_FREE names a free device but does not reserve it, so another process may
        // take it first. LOOP_CONFIGURE then fails and the next round asks again, up to 20 times.
        // On success lfd stays open and is closed after the removal below.
        for (int i = 0; i < 20 && otherDev.empty(); i++) {
            std::string dev = "/dev/loop" + std::to_string(ioctl(ctl, LOOP_CTL_GET_FREE));
            lfd = open(dev.c_str(), O_RDWR);
            loop_config cfg{};
            cfg.fd = unsigned(ofd);
            if (lfd >= 0 && ioctl(lfd, LOOP_CONFIGURE, &cfg) == 0)
                otherDev = dev;
            else if (lfd >= 0)
                close(lfd);
        }
        close(ctl);
        ASSERT_FALSE(otherDev.empty());
        // Only the copy is changed. td keeps its own record of the set, so td.remove further down
        // is a second removal of disks that are already gone, and it must still succeed.
        solhost::DiskSet changed = td.set();
        changed.disks[1].devs[3].dev = otherDev;
        EXPECT_EQ(solhost::dsk_remove(changed, &err), 0) << err;
        // A clear of a device that is open only marks it to go at its last close: close ours
        // and look again.
        close(lfd);
        EXPECT_EQ(loopsReading(other).size(), 1u) << "detached a device it no longer owned";
        lfd = open(otherDev.c_str(), O_RDWR);
        EXPECT_EQ(ioctl(lfd, LOOP_CLR_FD, 0), 0);
        close(lfd);
        close(ofd);
        unlink(other.c_str());
        EXPECT_EQ(td.remove(&err), 0) << "a second remove: " << err;
        std::vector<std::string> devs;
        for (const Disk &d : td.set().disks)
            for (const DiskDev &v : d.devs)
                devs.push_back(v.dev);
        EXPECT_EQ(stillAttached(devs, dir), "");
    }
    // By now the destructor of td has run, on a set that had already been removed twice.
    for (const std::string &im : images)
        EXPECT_NE(access(im.c_str(), F_OK), 0) << im << " left";
    EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir << " left";

    // A create that fails half-way leaves nothing either: the second image cannot be made.
    char tmpl[] = "/tmp/solhost-disks-fail.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string fdir = tmpl;
    std::string blocker = fdir + "/c2t0d0.img";
    // A directory with the name of the second image stops its creation even for root, whom file
    // permissions would not stop. The first disk has been made by then, so the call has something
    // to undo.
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    solhost::DiskSet set;
    EXPECT_EQ(solhost::dsk_create(fdir, twoDisks(), &set, &err), -1);
    EXPECT_NE(err.find("c2t0d0"), std::string::npos) << err;
    EXPECT_NE(access((fdir + "/c1t0d0.img").c_str(), F_OK), 0) << "first disk left";
    EXPECT_NE(access((fdir + "/manifest").c_str(), F_OK), 0) << "manifest left";
    rmdir(blocker.c_str());
    // rmdir works only on an empty directory, so this also finds leftovers the checks above do not
    // name. The directory itself belongs to the caller and must survive the failed create.
    EXPECT_EQ(rmdir(fdir.c_str()), 0) << "directory not empty";
}

TEST_F(Disks, BadSetsAreRefusedBeforeAnythingIsMade)
{
    // Each case breaks one rule and is otherwise plausible, so the refusal can be put down to that
    // rule. The slice past the end would finish at 2048 + 32768 = 34816 on a disk of 32768 blocks.
    // The disk of 2048 blocks has no room after the first data block. The long product has 18
    // characters where INQUIRY has room for 16.
    struct Case {
        const char *what;
        std::vector<DiskSpec> specs;
    } cases[] = {
        {"slice before block 2048", {{"c1t0d0", 32768, {{0, 1024, 1000}}, "V", "P"}}},
        {"slice past the end", {{"c1t0d0", 32768, {{0, 2048, 32768}}, "V", "P"}}},
        {"slice 2 given", {{"c1t0d0", 32768, {{2, 2048, 8}}, "V", "P"}}},
        {"odd slice size", {{"c1t0d0", 32768, {{0, 2048, 9}}, "V", "P"}}},
        {"disk too small", {{"c1t0d0", 2048, {}, "V", "P"}}},
        {"path in the name", {{"../c1t0d0", 32768, {}, "V", "P"}}},
        {"twice the same name", {{"c1t0d0", 32768, {}, "V", "P"}, {"c1t0d0", 32768, {}, "V", "P"}}},
        {"product too long", {{"c1t0d0", 32768, {}, "V", "A PRODUCT TOO LONG"}}},
    };
    // The cases share one directory, so a file left by any of them makes the rmdir at the end
    // fail.
    char tmpl[] = "/tmp/solhost-disks-bad.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        solhost::DiskSet set;
        std::string err;
        EXPECT_EQ(solhost::dsk_create(tmpl, c.specs, &set, &err), -1);
        EXPECT_FALSE(err.empty());
    }
    EXPECT_EQ(rmdir(tmpl), 0) << "something was made";
}

}  // namespace

namespace {

// The shell command, as the demo uses it.
TEST_F(Disks, CommandMakesLinksAndRemovesASet)
{
    std::string prog = solhost::hst_buildBinDir() + "/solhost-disks";
    if (access(prog.c_str(), X_OK) != 0)
        GTEST_SKIP() << "solhost-disks is not built";
    // Runs the program through the shell with its error output merged into the text, so messages
    // can be checked too. The result is the exit code, or -1 when the program could not be started
    // or was ended by a signal.
    auto sh = [&](const std::string &args, std::string *out = nullptr) {
        FILE *p = popen((prog + " " + args + " 2>&1").c_str(), "r");
        std::string text;
        char buf[256];
        while (p && fgets(buf, sizeof buf, p))
            text += buf;
        int st = p ? pclose(p) : -1;
        if (out)
            *out = text;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    std::string dir = "/tmp/solhost-disks-cmd." + std::to_string(getpid());
    std::string out;
    // In turn: no size, an unknown unit, a slice without a block count, and an unknown key. Exit
    // code 2 marks bad arguments; a well-formed request that fails gives 1, as for the unknown
    // disk further down.
    for (const char *bad : {"c1t0d0", "c1t0d0:12Q", "c1t0d0:16M:s0=2048", "c1t0d0:16M:colour=red"})
        EXPECT_EQ(sh("create " + dir + " " + bad, &out), 2) << bad << ": " << out;
    EXPECT_NE(access(dir.c_str(), F_OK), 0) << "a refused create made the directory";

    ASSERT_EQ(sh("create " + dir + " c1t0d0:16M c2t0d0:32M:s0=2048+16384:s1=18432+0:vendor=CORVTEST:product=LUN2", &out), 0) << out;
    EXPECT_NE(out.find("c2t0d0 65536 blocks [CORVTEST] [LUN2]"), std::string::npos) << out;
    EXPECT_NE(out.find("s1 /dev/loop"), std::string::npos) << out;
    // 32M is 65536 blocks, and s1 was given with a count of 0, so it takes the rest of the disk:
    // 65536 - 18432 = 47104.
    EXPECT_NE(out.find("start 18432 blocks 47104 readable"), std::string::npos) << out;
    solhost::DiskSet set;
    std::string err;
    ASSERT_EQ(solhost::dsk_load(dir, &set, &err), 0) << err;
    std::vector<std::string> devs;
    for (const Disk &d : set.disks)
        for (const DiskDev &v : d.devs)
            devs.push_back(v.dev);

    solhost::HostSet hosts;
    solhost::Host *h = hosts.add("cmdhost", &err);
    ASSERT_NE(h, nullptr) << err;
    EXPECT_EQ(sh("link " + dir + " pid:" + std::to_string(h->pid()) + " c2t0d0=c7t0d0", &out), 0) << out;
    // access gives 0 for a path that exists, so the whole expression is 0 only when both are
    // there: the renamed disk under its new name and the other under its own.
    EXPECT_EQ(h->runFn([] { return access("/dev/rdsk/c7t0d0s1", F_OK) || access("/dev/dsk/c1t0d0s0", F_OK); }), 0);
    EXPECT_EQ(sh("unreadable " + dir + " c2t0d0", &out), 0) << out;
    EXPECT_EQ(solhost::dsk_devReadable(set.find("c2t0d0")->slice(2)->dev), 0);
    EXPECT_EQ(sh("readable " + dir + " c2t0d0", &out), 0) << out;
    EXPECT_EQ(solhost::dsk_devReadable(set.find("c2t0d0")->slice(2)->dev), 1);
    EXPECT_EQ(sh("unreadable " + dir + " c9t0d0", &out), 1) << "no such disk";
    // A host's own devices: attached by link --own, unreadable to it alone, removed with the set.
    EXPECT_EQ(sh("link " + dir + " pid:" + std::to_string(h->pid()) + " --own cmdhost c2t0d0=c7t0d0", &out), 0) << out;
    // The command ran in another process and added devices, so the set is read again from its
    // directory. own points into this newly loaded set and holds only until the next load.
    ASSERT_EQ(solhost::dsk_load(dir, &set, &err), 0) << err;
    const DiskDev *own = set.find("c2t0d0")->slice(1, "cmdhost");
    ASSERT_NE(own, nullptr);
    std::string target;
    h->run({"/bin/readlink", "/dev/rdsk/c7t0d0s1"}, &target);
    // The host already had this name from the first link. The target shows that linking with --own
    // moved it from the shared device to the host's own.
    EXPECT_EQ(target, own->dev + "\n");
    EXPECT_EQ(sh("unreadable " + dir + " c2t0d0 --own cmdhost", &out), 0) << out;
    EXPECT_EQ(solhost::dsk_devReadable(own->dev), 0);
    EXPECT_EQ(solhost::dsk_devReadable(set.find("c2t0d0")->slice(1)->dev), 1);
    EXPECT_EQ(sh("show " + dir, &out), 0);
    EXPECT_NE(out.find(own->dev + " start 18432 blocks 47104 unreadable own cmdhost"), std::string::npos) << out;
    EXPECT_EQ(sh("readable " + dir + " c2t0d0 --own cmdhost", &out), 0) << out;
    EXPECT_EQ(solhost::dsk_devReadable(own->dev), 1);
    EXPECT_EQ(sh("unreadable " + dir + " c2t0d0 --own", &out), 2) << "--own without an owner";
    // The shared devices were collected before --own was used, so only the owned ones are added
    // here. The removal must detach both kinds.
    for (const Disk &d : set.disks)
        for (const DiskDev &v : d.devs)
            if (!v.owner.empty())
                devs.push_back(v.dev);

    EXPECT_EQ(sh("remove " + dir, &out), 0) << out;
    EXPECT_NE(access(dir.c_str(), F_OK), 0) << "directory left";
    EXPECT_EQ(stillAttached(devs, dir), "");
    // Unlike a repeated td.remove, the command has only the directory to go by, and with that gone
    // it must report failure.
    EXPECT_EQ(sh("remove " + dir, &out), 1) << "a second remove found a set";
}

}  // namespace
