// In-process tests of the disk utilities on image files: mark format and rules, host identity,
// owner list records, device names, block access, the signature search and the checksum.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "diskutils/du_testutil.h"
#include "solhost/disk/uscsi.h"

namespace {

// One mark text and what isMarkValid must make of it: the return value and both output fields,
// which are checked on failure too.
struct MarkCase {
    std::string text;
    int result;
    std::string owner, info;
};

TEST(DiskMark, ReadsMarksByTheirFields) {
    // A block with no zero byte anywhere, so the parser has to stop by length. With bars at 3 and
    // 10 and the plus at 20, the info is bytes 4 to 9 (6 characters) and the owner is bytes 11 to
    // 19 (9 characters).
    std::string noNul(512, 'x');
    noNul[3] = '|';
    noNul[10] = '|';
    noNul[20] = '+';
    // Two bars are what makes a mark: the first field's text is not compared, so "xyz" passes. An
    // owner counts only when a '+' closes it, which leaves "xyz|a|b" without one. Leading pluses
    // are skipped, and the first closed name wins.
    const MarkCase cases[] = {
        {"MNGD|db disks|alpha+", 0, "alpha", "db disks"},
        {"MNGD|db disks|", 0, "", "db disks"},
        {"MNGD|", -1, "", ""},
        {"xyz|a|b", 0, "", "a"},
        {"", -1, "", ""},
        {"MNGD|i|++beta+gamma", 0, "beta", "i"},
        {"MNGD|i|own+|more", 0, "own", "i"},
        {noNul, 0, std::string(9, 'x'), std::string(6, 'x')},
    };
    for (const MarkCase &c : cases) {
        std::string block(512, '\0');
        memcpy(block.data(), c.text.data(), c.text.size());
        // The buffers start as "junk" so that a rejected mark must be seen to empty both outputs,
        // not merely leave them alone.
        char owner[1024] = "junk", info[1024] = "junk";
        EXPECT_EQ(isMarkValid(block.data(), owner, info), c.result) << c.text;
        EXPECT_EQ(std::string(owner), c.owner) << c.text;
        EXPECT_EQ(std::string(info), c.info) << c.text;
    }
}

// Round trip of the writer and the parser. An empty owner is written without the '+', which is how
// a cleared mark differs from an owned one.
TEST(DiskMark, WritesMarksThatReadBack) {
    char block[512];
    du_formatMark(block, "spare disk", "alpha");
    EXPECT_STREQ(block, "MNGD|spare disk|alpha+");
    du_formatMark(block, "spare disk", "");
    EXPECT_STREQ(block, "MNGD|spare disk|");
    char owner[1024], info[1024];
    EXPECT_EQ(isMarkValid(block, owner, info), 0);
    EXPECT_STREQ(owner, "");
    // 600 characters cannot fit in a 512-byte block. The text is cut so that the last byte stays
    // zero, hence a length of 511.
    std::string longInfo(600, 'i');
    du_formatMark(block, longInfo.c_str(), "alpha");
    EXPECT_EQ(strnlen(block, 512), 511u);
}

TEST(DiskNames, FullRawNames) {
    DuScratch s;
    s.disk("c1t0d0s2");
    s.disk("c1t0d0");
    // A short name is tried in the raw directory, with its slice turned into s2; a name without a
    // slice is looked up as it is. When no such disk exists there, the name goes unchanged under
    // the other device directory. A full path is passed through.
    const std::pair<std::string, std::string> cases[] = {
        {"c1t0d0s0", s.rdsk_ + "/c1t0d0s2"},
        {"c1t0d0s2", s.rdsk_ + "/c1t0d0s2"},
        {"c1t0d0", s.rdsk_ + "/c1t0d0"},
        {"/dev/rdsk/c1t0d0s0", "/dev/rdsk/c1t0d0s0"},
        {"c9t0d0s6", s.cdev_ + "/c9t0d0s6"},
        {"x", s.cdev_ + "/x"},
    };
    for (const auto &c : cases) {
        char out[DU_PATHBUF];
        utils_devName2FullName(c.first.c_str(), out);
        EXPECT_EQ(std::string(out), c.second) << c.first;
    }
    // Eight bytes cannot hold the path, and the call must fail: a shortened path could name
    // another device.
    char small[8];
    EXPECT_EQ(utils_devName2FullNameN("c1t0d0s0", small, sizeof small), -1);
}

TEST(DiskAccess, MovesWholeBlocksAndClosesItsDescriptor) {
    DuScratch s;
    // Four blocks, numbered 0 to 3, so a read of block 4 below is the first one past the end.
    std::string img = s.disk("c1t0d0s2", 4);
    alignas(4096) char buf[1024];
    memset(buf, 'A', 512);
    memset(buf + 512, 'B', 512);
    int before = openFds();
    // The call names slice 5 but the data must land in the s2 image, because short names resolve
    // to the whole disk. Two blocks from block 1 return 1024 bytes, and the second half of the
    // buffer ends up in block 2.
    EXPECT_EQ(utils_accessDevice(1, "c1t0d0s5", buf, 1, 2, 0), 1024);
    EXPECT_EQ(DuScratch::block(img, 2), std::string(512, 'B'));
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(utils_accessDevice(0, img.c_str(), buf, 1, 1, 0), 512);
    EXPECT_EQ(std::string(buf, 512), std::string(512, 'A'));
    // Past the end of the disk, no such disk, nonsense counts: failures, never a success.
    EXPECT_EQ(utils_accessDevice(0, img.c_str(), buf, 4, 1, 0), -1);
    EXPECT_EQ(utils_accessDevice(0, "c7t0d0s2", buf, 0, 1, 0), -1);
    EXPECT_EQ(utils_accessDevice(0, img.c_str(), buf, 0, 0, 0), -1);
    EXPECT_EQ(utils_accessDevice(0, img.c_str(), buf, -1, 1, 0), -1);
    // Compared after the failing calls as well, so an error path that keeps a descriptor shows up
    // here.
    EXPECT_EQ(openFds(), before);
}

// The contents of a hosts file, and the name and address that utils_GetHostInfo must take from it.
struct HostCase {
    const char *hosts;
    int result;
    const char *name, *addr;
};

// The host's own name is alpha here. It must match a whole name or the first label of a dotted
// one, so alphaserver is passed over. Comments, tabs and a carriage return at the line end must
// not disturb the match.
TEST(DiskHost, OwnNameFromHostsFile) {
    DuScratch s;
    const HostCase cases[] = {
        {"127.0.0.1 localhost\n10.0.0.1 alpha\n", 0, "alpha", "10.0.0.1"},
        {"10.1.1.9 alphaserver\n10.0.0.2 alpha.example.com alpha\n", 0, "alpha", "10.0.0.2"},
        {"# 10.9.9.9 alpha\n10.0.0.3 alpha # here\n", 0, "alpha", "10.0.0.3"},
        {"10.0.0.4\talpha\r\n", 0, "alpha", "10.0.0.4"},
        {"10.0.0.5 alpha.example.com\n", 0, "alpha.example.com", "10.0.0.5"},
        {"10.1.1.9 alphaserver\n", -1, "", ""},
    };
    for (const HostCase &c : cases) {
        DuScratch::write(s.hosts_, c.hosts);
        char name[100] = "junk", addr[100] = "junk";
        EXPECT_EQ(utils_GetHostInfo(name, addr), c.result) << c.hosts;
        EXPECT_STREQ(name, c.name) << c.hosts;
        EXPECT_STREQ(addr, c.addr) << c.hosts;
    }
    // The hosts file still holds the last case, which has no line for alpha, so this match does
    // not depend on an entry there. The free owner matches as if it were this host, and a longer
    // name with the same beginning does not.
    EXPECT_EQ(utils_DoIMatch("alpha"), 0);
    EXPECT_EQ(utils_DoIMatch(DU_OWNER_FREE), 0);
    EXPECT_EQ(utils_DoIMatch("alphas"), -1);
}

// The answer to give and the number of calls are globals because the ping hook is a plain function
// with no context argument. Each case of MarkingRules sets both before it calls utils_setOwner.
int g_pingResult;
int g_pings;
int fakePing(const char *) {
    g_pings++;
    return g_pingResult;
}

// One marking attempt: the mark on the disk, the request, the surroundings, and then the result,
// the mark left behind and the pings it took.
struct OwnCase {
    const char *name;
    const char *mark;       // block 1 before
    const char *newOwner, *info;
    int ping;               // what the owner's ping answers
    int mounted;            // 0 none, 1 raw path in the mount table, 2 a block slice of the disk
    int result;
    const char *after;      // block 1 after ("" = as before)
    int pings;              // pings expected
    const char *msg;        // expected in the message
};

// Who may write a mark depends on the one already there. An unmarked disk takes only this host's
// name, a cleared one takes any name, and another host's mark may be replaced only when its ping
// returns 0. A ping that could not be carried out (negative) refuses with -10, just as a live
// owner does. A free disk is taken without asking.
TEST(DiskMark, MarkingRules) {
    const OwnCase cases[] = {
        {"unmarked, own name", "", "alpha", "db", 0, 0, 0, "MNGD|db|alpha+", 0, ""},
        {"unmarked, other name", "", "beta", "db", 0, 0, -13, "", 0, "WRITE (SET4) failed newOwner [beta], myName alpha"},
        {"cleared, marked by anyone", "MNGD|db|", "beta", "x", 0, 0, 0, "MNGD|x|beta+", 0, ""},
        {"cleared, cleared again", "MNGD|db|", "", "x", 0, 0, -12, "", 0, "WRITE (SET3) failed"},
        {"own, cleared", "MNGD|db|alpha+", "", "spare", 0, 0, 0, "MNGD|spare|", 0, ""},
        {"own, rewritten", "MNGD|db|alpha+", "beta", "db", 0, 0, 0, "MNGD|db|beta+", 0, ""},
        {"other, alive", "MNGD|db|beta+", "alpha", "db", 1, 0, -10, "", 1, "Owner system beta is still alive.\n"},
        {"other, no answer", "MNGD|db|beta+", "alpha", "db2", 0, 0, 0, "MNGD|db2|alpha+", 1, ""},
        {"other, no privilege to ask", "MNGD|db|beta+", "alpha", "db", -3, 0, -10, "", 1, "could not be checked"},
        {"other, name does not resolve", "MNGD|db|beta+", "alpha", "db", -1, 0, -10, "", 1, "could not be checked"},
        {"other, no route", "MNGD|db|beta+", "alpha", "db", -4, 0, -10, "", 1, "could not be checked"},
        {"free", "MNGD|pool|?FREE?+", "alpha", "db", -1, 0, 0, "MNGD|db|alpha+", 0, ""},
        {"clear while mounted (raw)", "MNGD|db|alpha+", "", "db", 0, 1, -5, "", 0, "is mounted"},
        {"clear while mounted (slice)", "MNGD|db|alpha+", "", "db", 0, 2, -5, "", 0, "is mounted"},
    };
    for (const OwnCase &c : cases) {
        // A new scratch tree for each case, so no image, mount table or log carries over into the
        // next one.
        DuScratch s;
        du_setPingFn(fakePing);
        g_pingResult = c.ping;
        g_pings = 0;
        std::string img = s.disk("c1t0d0s2");
        DuScratch::setBlock(img, 1, c.mark);
        // A block path to slice 6 of the same disk. The mount check has to recognise it although
        // the call names the raw s2 slice.
        std::string dsk = s.root_ + "/dsk/c1t0d0s6";
        DuScratch::write(s.mnttab_, c.mounted == 1   ? img + "\t/export\tufs\trw\t0\n"
                                    : c.mounted == 2 ? dsk + "\t/export\tufs\trw\t0\n"
                                                     : "/dev/dsk/c9t0d0s0\t/\tufs\trw\t0\n");
        char msg[1024] = "junk";
        EXPECT_EQ(utils_setOwner("c1t0d0s2", c.newOwner, msg, c.info), c.result) << c.name;
        // An empty `after` stands for the old mark, so each refused case also proves that nothing
        // was written.
        EXPECT_EQ(markText(DuScratch::block(img, 1)), std::string(c.after[0] ? c.after : c.mark)) << c.name;
        EXPECT_EQ(g_pings, c.pings) << c.name;
        // An empty `msg` is found in any string, so the cases that leave it empty check nothing
        // about the message.
        EXPECT_NE(std::string(msg).find(c.msg), std::string::npos) << c.name << ": " << msg;
    }
}

TEST(DiskMark, UnreadableDiskAndOwnership) {
    DuScratch s;
    char msg[1024];
    // No image exists for this name, so block 1 cannot be read; that has its own result, apart
    // from the refusals by rule.
    EXPECT_EQ(utils_setOwner("c4t0d0s2", "alpha", msg, "db"), -2);
    std::string img = s.disk("c1t0d0s2");
    // Owning is stricter than being allowed to mark: an unmarked or cleared disk belongs to nobody
    // and gives -1, while a free one counts as this host's.
    const std::pair<const char *, int> cases[] = {
        {"", -1}, {"MNGD|db|", -1}, {"MNGD|db|alpha+", 0}, {"MNGD|db|?FREE?+", 0}, {"MNGD|db|beta+", -1}};
    for (const auto &c : cases) {
        DuScratch::setBlock(img, 1, c.first);
        EXPECT_EQ(utils_DoIOwnIt("c1t0d0s2"), c.second) << c.first;
    }
}

// Builds the inquiry text as the owner list shows it: vendor padded to 8 characters and product to
// 16, always 24 in all. "CORVTEST" fills its field, and "LUN1" is followed by 12 spaces. The
// arrays have one byte more for the terminator.
std::string inquiry(const char *vendor, const char *product) {
    char v[9], p[17];
    snprintf(v, sizeof v, "%-8s", vendor);
    snprintf(p, sizeof p, "%-16s", product);
    return std::string(v) + p;
}

// Two disks, the first marked by alpha; *want gets the owner list that names both.
void twoDisksOneMarked(DuScratch &s, std::string *want) {
    std::string a = s.disk("c1t0d0s2"), b = s.disk("c2t0d0s2");
    // A failed ASSERT returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_EQ(dsk_setInquiry(a.c_str(), "CORVTEST", "LUN1"), 0);
    ASSERT_EQ(dsk_setInquiry(b.c_str(), "CORVTEST", "LUN2"), 0);
    // Only the first disk gets a mark; the second one's record must therefore show "-" for both
    // owner and info.
    DuScratch::setBlock(a, 1, "MNGD|db disks|alpha+");
    *want = "0;c1t0d0s2;" + inquiry("CORVTEST", "LUN1") + ";alpha;db disks|" + "1;c2t0d0s2;" +
            inquiry("CORVTEST", "LUN2") + ";-;-|";
}

TEST(DiskOwnerList, FromTheDeviceList) {
    DuScratch s;
    std::string want;
    ASSERT_NO_FATAL_FAILURE(twoDisksOneMarked(s, &want));
    s.disk("c3t0d0s2");   // in the directory, not in the list
    DuScratch::write(s.devices_, "c1t0d0s2\nc2t0d0s2");   // the last line has no line end
    // Filled with 'z' so that the comparison holds only if the call terminates the list itself.
    std::vector<char> list(DU_OWNERLIST_TOOL, 'z');
    ASSERT_EQ(utils_getVolOwnerList(list.data(), (int)list.size()), 0);
    EXPECT_EQ(std::string(list.data()), want);
}

// Without a device list the directory is walked. Only names that end in the s2 slice count, so
// "c4t0d0s2none" is out, and a disk whose mark block cannot be read gets no record.
TEST(DiskOwnerList, ScanTakesWholeDiskSlicesOnly) {
    DuScratch s;
    std::string a = s.disk("c1t0d0s2");
    ASSERT_EQ(dsk_setInquiry(a.c_str(), "CORVTEST", "LUN1"), 0);
    s.disk("c1t0d0s0");
    s.disk("volume_header");
    s.disk("c4t0d0s2none");
    s.disk("c5t0d0s2", 1);   // block 1 unreadable
    std::vector<char> list(DU_OWNERLIST_TOOL);
    ASSERT_EQ(utils_getVolOwnerList(list.data(), (int)list.size()), 0);
    EXPECT_EQ(std::string(list.data()), "0;c1t0d0s2;" + inquiry("CORVTEST", "LUN1") + ";-;-|");
    struct stat st;
    ASSERT_EQ(stat(s.cdev_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);   // nobody but root adds disks to walk
}

// The marked disk comes first in the walk, so a mark buffer carried over to the next disk would
// show alpha on the second record as well.
TEST(DiskOwnerList, ScanGivesEachDiskItsOwnMark) {
    DuScratch s;
    std::string want;
    ASSERT_NO_FATAL_FAILURE(twoDisksOneMarked(s, &want));
    std::vector<char> list(DU_OWNERLIST_TOOL);
    ASSERT_EQ(utils_getVolOwnerList(list.data(), (int)list.size()), 0);
    EXPECT_EQ(std::string(list.data()), want);
}

TEST(DiskOwnerList, RecordsCannotBeForgedThroughAMark) {
    DuScratch s;
    std::string a = s.disk("c1t0d0s2");
    // Another host's mark carries text into our list; it must not become a record of its own.
    DuScratch::setBlock(a, 1, "MNGD|x|9;/etc/shadow;;beta;y|alpha+");
    DuScratch::write(s.devices_, "c1t0d0s2\n");
    std::vector<char> list(DU_OWNERLIST_TOOL);
    ASSERT_EQ(utils_getVolOwnerList(list.data(), (int)list.size()), 0);
    std::string l = list.data();
    // A record has four ';' and ends in one '|'. Exactly those counts mean that the separators
    // inside the mark did not get through; otherwise a reader of the list, which takes the text
    // between the first and second ';' as a device name, could pick up "/etc/shadow".
    EXPECT_EQ(std::count(l.begin(), l.end(), '|'), 1) << l;
    EXPECT_EQ(std::count(l.begin(), l.end(), ';'), 4) << l;
}

TEST(DiskOwnerList, SmallBufferAndBootControllerDisk) {
    DuScratch s;
    s.disk("c0t0d0s2");
    DuScratch::write(s.devices_, "c0t0d0s2\n");
    std::vector<char> list(DU_OWNERLIST_TOOL);
    ASSERT_EQ(utils_getVolOwnerList(list.data(), (int)list.size()), 0);
    EXPECT_STREQ(list.data(), "0;c0t0d0s2;;-;-|");
    // The name alone is 62 characters, more than the 50-byte list given below. The record is
    // dropped whole and logged, and the call still returns 0 with an empty list.
    std::string name(60, 'n');
    s.disk(name + "s2");
    DuScratch::write(s.devices_, name + "s2\n");
    ASSERT_EQ(utils_getVolOwnerList(list.data(), 50), 0);
    EXPECT_STREQ(list.data(), "");
    EXPECT_NE(s.log().find("addOwnerInfo: buffer is too small (50 bytes)"), std::string::npos);
    // The list is split at commas and an entry matches anywhere in the name: "t0d" is inside
    // "c3t0d0s2". An empty list matches nothing.
    EXPECT_EQ(utils_checkListForName("c3t0d0s2", "c9,t0d"), 1);
    EXPECT_EQ(utils_checkListForName("c3t0d0s2", ""), 0);
}

// A volume description as the controller sends it.
struct Vol {
    std::vector<unsigned char> bytes;
    // The vector starts zeroed, so flags, offsets and signatures that a test does not set are 0.
    // Header and disk entries share this one buffer.
    explicit Vol(int nDisks, int blockSize = 512) : bytes(VolInfo_Size(nDisks)) {
        vi()->msgLen = VolInfo_Size(nDisks);
        vi()->nDisks = nDisks;
        vi()->BlockSize = blockSize;
    }
    // The pointer goes into `bytes`, so it is valid only as long as the vector is not resized.
    VolInfo *vi() { return reinterpret_cast<VolInfo *>(bytes.data()); }
    FSDisk &disk(int i) { return VolInfo_Disks(vi())[i]; }
    // Stores the value in host byte order, the same way writeSig puts it on the disk, so the two
    // can be compared byte by byte.
    void sig(int i, int64_t off, uint32_t value) {
        memcpy(disk(i).DiskID, &value, 4);
        disk(i).IDoffset = off;
        disk(i).IDlength = 4;
    }
};

// Writes a signature at a byte offset that need not be on a sector boundary. It returns void
// because the ASSERT macros need that.
void writeSig(const std::string &img, int64_t off, uint32_t value) {
    int fd = open(img.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &value, 4, off), 4);
    close(fd);
}

// Owns a handle block and closes the descriptors a successful lookup left in it.
struct DiskHandles {
    std::unique_ptr<DiskHandleBlock> b{new DiskHandleBlock};
    // Entries of -1 are skipped. The loop relies on nDisks, so that must be set by the time this
    // runs, after a failed lookup too.
    ~DiskHandles() {
        for (int i = 0; i < b->nDisks; i++)
            if (b->fd[i] >= 0) close(b->fd[i]);
    }
};

TEST(DiskFinder, FindsEachDiskByItsSignature) {
    DuScratch s;
    // 32 blocks are 16384 bytes, enough for the 4096-byte read at offset 4096 that the last lookup
    // makes.
    std::string a = s.disk("c1t0d0s2", 32), b = s.disk("c2t0d0s2", 32), c = s.disk("c3t0d0s2", 32);
    writeSig(a, 700, 0x11111111);      // in block 1: read 512 at 512, compare at 188
    writeSig(b, 240, 0x22222222);
    writeSig(c, 5000, 0x33333333);     // 4096-byte blocks: read at 4096, compare at 904
    DuScratch::write(s.devices_, "c1t0d0s2\nc2t0d0s2\nc3t0d0s2\n");

    Vol v(3);
    // The volume names its disks in another order than the device list: its disk 0 is on c2t0d0s2
    // and its disk 1 on c1t0d0s2. Handles must follow the volume's order.
    v.sig(0, 240, 0x22222222);
    v.sig(1, 700, 0x11111111);
    // This disk has no signature to search for. It is not opened and keeps -1 without failing the
    // volume, hence only two new descriptors below.
    v.disk(2).DiskFlags = FS_DISK_META;
    DiskHandles h;
    int before = openFds();
    ASSERT_EQ(disk_openVolDisks(v.vi(), h.b.get()), 0);
    EXPECT_STREQ(h.b->devPath[0], b.c_str());
    EXPECT_STREQ(h.b->devPath[1], a.c_str());
    EXPECT_GE(h.b->fd[0], 0);
    EXPECT_GE(h.b->fd[1], 0);
    EXPECT_EQ(h.b->fd[2], -1);
    EXPECT_EQ(openFds(), before + 2);

    Vol big(1, 4096);
    big.sig(0, 5000, 0x33333333);
    DiskHandles h2;
    ASSERT_EQ(disk_openVolDisks(big.vi(), h2.b.get()), 0);
    EXPECT_STREQ(h2.b->devPath[0], c.c_str());
}

TEST(DiskFinder, MissingDiskClosesWhatItOpened) {
    DuScratch s;
    std::string a = s.disk("c1t0d0s2", 8);
    writeSig(a, 240, 0x11111111);
    DuScratch::write(s.devices_, "c1t0d0s2\n");
    // Disk 0 is there and disk 1 is not, so the failure comes when one match has already been
    // made.
    Vol v(2);
    v.sig(0, 240, 0x11111111);
    v.sig(1, 240, 0x44444444);
    DiskHandles h;
    int before = openFds();
    EXPECT_EQ(disk_openVolDisks(v.vi(), h.b.get()), -1);
    EXPECT_EQ(openFds(), before);
    // The entry must go back to -1, or the destructor of DiskHandles would close a number that may
    // by then belong to another file.
    EXPECT_EQ(h.b->fd[0], -1);
    // The log counts disks from 1, so index 1 appears as device 2.
    EXPECT_NE(s.log().find("Drive signature not found for device 2."), std::string::npos);

    // The signature bytes stay zero. Such an id would match any disk with zeros at that offset, so
    // it is refused before it can pick one.
    Vol zero(1);
    zero.disk(0).IDoffset = 240;
    zero.disk(0).IDlength = 4;
    DiskHandles hz;
    EXPECT_EQ(disk_openVolDisks(zero.vi(), hz.b.get()), -1);
    EXPECT_NE(s.log().find("Disk id is 0"), std::string::npos);
}

TEST(DiskFinder, OneSignatureOnTwoDisksRefusesTheVolume) {
    DuScratch s;
    std::string a = s.disk("c1t0d0s2", 8), b = s.disk("c2t0d0s2", 8), c = s.disk("c3t0d0s2", 8);
    writeSig(a, 240, 0x55555555);
    writeSig(b, 240, 0x12121212);
    writeSig(c, 240, 0x55555555);   // left by another volume's description
    // One disk known by two names is still one disk.
    ASSERT_EQ(symlink(a.c_str(), (s.rdsk_ + "/c4t0d0s2").c_str()), 0);
    Vol v(1);
    v.sig(0, 240, 0x55555555);

    // The disk with the duplicate comes last, so the search has to go on through the whole list
    // after its first match.
    DuScratch::write(s.devices_, "c1t0d0s2\nc4t0d0s2\nc2t0d0s2\nc3t0d0s2\n");
    DiskHandles h;
    int before = openFds();
    EXPECT_EQ(disk_openVolDisks(v.vi(), h.b.get()), -1);
    EXPECT_EQ(openFds(), before);
    EXPECT_EQ(h.b->fd[0], -1);
    std::string log = s.log();
    EXPECT_NE(log.find("same signature on " + a + " and " + c), std::string::npos) << log;

    // With the duplicate gone, two names for one disk remain. That is no conflict, and the path
    // kept is the first one listed.
    DuScratch::write(s.devices_, "c1t0d0s2\nc4t0d0s2\nc2t0d0s2\n");
    DiskHandles h2;
    ASSERT_EQ(disk_openVolDisks(v.vi(), h2.b.get()), 0) << s.log();
    EXPECT_STREQ(h2.b->devPath[0], a.c_str());
}

TEST(DiskFinder, RefusesVolumeDescriptionsThatDoNotHoldTogether) {
    DuScratch s;
    std::string a = s.disk("c1t0d0s2", 8);
    writeSig(a, 508, 0x11111111);
    DuScratch::write(s.devices_, "c1t0d0s2\n");
    // One description with a single thing wrong; the fields left at 0 keep the values of a valid
    // one-disk record.
    struct Case {
        const char *name;
        int blockSize;
        int64_t off;
        int len;
        uint32_t nDisks;   // 0: leave at 1
        size_t received;   // 0: the record's size
    };
    // Offset 508 with length 4 ends exactly at 512 and fits, while 510 + 4 = 514 runs over the
    // block. The two disk counts test separate limits: 6001 exceeds the handle block, and 2 fits
    // there but not in the bytes received.
    const Case cases[] = {
        {"block size 0", 0, 508, 4, 0, 0},
        {"block size not a power of two", 1000, 508, 4, 0, 0},
        {"block size below a sector", 256, 508, 4, 0, 0},
        {"block size huge", 1 << 30, 508, 4, 0, 0},
        {"signature longer than its field", 512, 508, 17, 0, 0},
        {"negative signature length", 512, 508, -1, 0, 0},
        {"negative offset", 512, -4, 4, 0, 0},
        {"signature crosses the block", 512, 510, 4, 0, 0},
        {"more disks than the handle block", 512, 508, 4, 6001, 0},
        {"more disks than were received", 512, 508, 4, 2, 0},
        {"record shorter than its head", 512, 508, 4, 0, 50},
    };
    for (const Case &c : cases) {
        Vol v(1, c.blockSize);
        v.sig(0, c.off, 0x11111111);
        v.disk(0).IDlength = c.len;
        // Only the count changes and the buffer keeps room for one disk, so the count has to be
        // checked against the received size before the entries are read.
        if (c.nDisks) v.vi()->nDisks = c.nDisks;
        DiskHandles h;
        int before = openFds();
        EXPECT_EQ(disk_openVolDisksN(v.vi(), c.received ? c.received : v.bytes.size(), h.b.get()), -1) << c.name;
        EXPECT_EQ(openFds(), before) << c.name;
    }
    // The same description without a defect is accepted, which shows that the refusals above come
    // from the changed field and not from the setup.
    Vol ok(1);
    ok.sig(0, 508, 0x11111111);
    DiskHandles h;
    EXPECT_EQ(disk_openVolDisksN(ok.vi(), ok.bytes.size(), h.b.get()), 0);
}

TEST(DiskPing, ChecksumAndHostChecks) {
    unsigned char zero[64] = {};
    EXPECT_EQ(in_cksum(zero, 64), 0xffff);
    // An odd last byte is summed as if a zero byte followed it, so both arrays give the same
    // checksum.
    unsigned char odd[3] = {0x12, 0x34, 0x56}, even[4] = {0x12, 0x34, 0x56, 0};
    EXPECT_EQ(in_cksum(odd, 3), in_cksum(even, 4));
    // Carries fold back in: 0xffff + 0x0001 sums to 0x0001, complement 0xfffe.
    unsigned char carry[4] = {0xff, 0xff, 0x01, 0x00};
    // Words are read in host order: bytes 01 00 are 0x0001 on a little-endian machine. A
    // big-endian one would get 0xfeff here.
    EXPECT_EQ(in_cksum(carry, 4), 0xfffe);
    unsigned char pkt[64];
    for (int i = 0; i < 64; i++) pkt[i] = (unsigned char)(i * 37 + 5);
    // The checksum field counts as zero while the sum is made. Once the result is stored there,
    // summing the whole packet again gives 0, which is how a receiver checks it.
    pkt[2] = pkt[3] = 0;
    unsigned short ck = in_cksum(pkt, 64);
    memcpy(pkt + 2, &ck, 2);
    EXPECT_EQ(in_cksum(pkt, 64), 0);

    // Neither an overlong name nor the free marker is a host that can be asked, and both give the
    // host error instead of "no answer", which would let a mark be taken over.
    EXPECT_EQ(ping_sendPing(std::string(65, '1').c_str()), PING_E_HOST);
    EXPECT_EQ(ping_sendPing(DU_OWNER_FREE), PING_E_HOST);
}

} // namespace
