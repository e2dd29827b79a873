// Volume description: md.cf stripes, the room check and the signature rules on loop disks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "volmap/testsupport/vm_testsys.h"
#include "corvane/fslib.h"
#include "volmap/vm_backend.h"


// Checks the volume description from its small parts up to whole calls: md.cf parsing, the label
// checksum, signatures across processes, and the room check and error reports of a full
// description. The first three call their functions directly, while the fixture tests build device
// directories and an md.cf under a private root and go through describe. The table type is
// declared again here with plain numbers, 4096 members plus two entries of 1024 bytes. It must
// keep the layout of the definition behind vm_parseMdLine, which fills it through a pointer.
struct VmDevTable {
    char e[4098][1024];
};

namespace {

TEST(VolmapMdConf, StripeLines)
{
    struct Case {
        const char* line;
        int rc, nDisks, glomType, glomInfo;
        const char* disk0;
        const char* disk1;
        bool warning;
    } cases[] = {
        {"d10 1 2 c1t0d0s0 c1t1d0s0 -i 32b\n", 1, 2, 4, 16, "/dev/rdsk/c1t0d0s0", "/dev/rdsk/c1t1d0s0", false},
        {"d10 1 2 c1t0d0s0 c1t1d0s0 -i 64k\n", 1, 2, 4, 64, "/dev/rdsk/c1t0d0s0", "/dev/rdsk/c1t1d0s0", false},
        {"d10 1 2 c1t0d0s0 c1t1d0s0\n", 1, 2, 4, 32, "/dev/rdsk/c1t0d0s0", "/dev/rdsk/c1t1d0s0", true},
        {"d10 1 1 c1t0d0s0\n", 1, 1, 0, 32, "/dev/rdsk/c1t0d0s0", "", true},
        {"d11 1 1 c1t0d0s0 -i 32b\n", 0, 0, 0, 0, "", "", false},
        {"# d10 1 1 c1t0d0s0\n", 0, 0, 0, 0, "", "", false},
        {"d10 1 2 c1t0d0s0 \\\n", 0, 0, 0, 0, "", "", false},
        // counts that do not match the line are not describable
        {"d10 1 3 c1t0d0s0 c1t1d0s0\n", -1, 0, 0, 0, "", "", false},
        {"d10 1 5000 c1t0d0s0\n", -1, 0, 0, 0, "", "", false},
        {"d10 -m d11 1\n", -1, 0, 0, 0, "", "", false},
    };
    auto table = std::make_unique<VmDevTable>();
    for (const auto& c : cases) {
        // Clearing the table for each case makes entry 2 read as empty for a one-disk line,
        // instead of showing the disk left by the case before.
        memset(table.get(), 0, sizeof *table);
        alignas(8) unsigned char b[512] = {};
        auto* vi = reinterpret_cast<VolInfo*>(b);
        // The log is emptied as well, so a warning found below comes from this line alone.
        g_vmTestLog.clear();
        EXPECT_EQ(vm_parseMdLine(c.line, "d10", table.get(), vi), c.rc) << c.line;
        // For 0 and -1 only the return code is promised, so the table and VolInfo are not looked
        // at.
        if (c.rc != 1)
            continue;
        EXPECT_EQ(static_cast<int>(vi->nDisks), c.nDisks) << c.line;
        EXPECT_EQ(vi->GlomType, c.glomType) << c.line;
        EXPECT_EQ(vi->GlomInfo, c.glomInfo) << c.line;
        EXPECT_STREQ(table->e[0], "d10");
        EXPECT_STREQ(table->e[1], c.disk0) << c.line;
        EXPECT_STREQ(table->e[2], c.disk1) << c.line;
        EXPECT_EQ(vm_testLogged("Warning: confirm the interlace value"), c.warning) << c.line;
    }
}

TEST(VolmapDiskLabel, CheckSumIsTheXorOfTheFirst255Words)
{
    uint8_t b[512] = {};
    EXPECT_EQ(makeCheckSum(b), 0);
    b[0] = 0x12;
    b[1] = 0x34;
    b[508] = 0xFF;  // word 254 counts
    b[510] = 0xAA;  // word 255 (the checksum itself) does not
    // Expected words are read the same way as in makeCheckSum, so the test holds for either byte
    // order. On a little-endian host they are 0x3412 and 0x00FF, and the sum is 0x34ED.
    uint16_t w0, w254;
    memcpy(&w0, b, 2);
    memcpy(&w254, b + 508, 2);
    EXPECT_EQ(makeCheckSum(b), w0 ^ w254);
}

TEST(VolmapSignature, FreshInEveryProcessAndNeverRepeatedInOne)
{
    // A daemon restarted, or a second server on the same disks, starts again where this one did:
    // processes started in the same second must still not write each other's values.
    (void)vm_newSignature();  // children also inherit a process that already handed some out
    constexpr int kProcs = 6, kEach = 4;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    for (int p = 0; p < kProcs; p++) {
        pid_t c = fork();
        ASSERT_GE(c, 0);
        if (c == 0) {
            uint32_t v[kEach];
            for (uint32_t& x : v)
                x = vm_newSignature();
            // _exit ends the child without running the parent's test framework cleanup. The 16
            // bytes go out in one write, which a pipe keeps whole, so values of different children
            // do not mix.
            _exit(write(fds[1], v, sizeof v) == static_cast<ssize_t>(sizeof v) ? 0 : 1);
        }
    }
    // The parent must close its own write end, or the read loop would never see the end of the
    // pipe after the last child has gone.
    close(fds[1]);
    std::vector<uint32_t> all;
    uint32_t v[kEach];
    while (read(fds[0], v, sizeof v) == static_cast<ssize_t>(sizeof v))
        all.insert(all.end(), v, v + kEach);
    close(fds[0]);
    for (int p = 0; p < kProcs; p++) {
        int st = 0;
        wait(&st);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // The parent goes on with its own sequence, so 24 values of six children and 1000 of the
    // parent, 1024 in all, are compared together.
    for (int i = 0; i < 1000; i++)
        all.push_back(vm_newSignature());
    ASSERT_EQ(all.size(), static_cast<size_t>(kProcs * kEach + 1000));
    std::vector<uint32_t> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a signature repeats";
    EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0);
}

}  // namespace

#include "volmap/testsupport/vm_descfixture.h"

namespace {

// A metadevice of n components: its node names the share's device, its md.cf line lists n disks.
void metadevice(const std::string& root, const std::string& dev, int n)
{
    // findDevName follows this link to the share's own device and so finds d10 in the metadevice
    // directory, which leads it to md.cf. An existing link makes the call fail, so it must be
    // removed before a second setup.
    ASSERT_EQ(symlink(dev.c_str(), (root + "/dev/md/rdsk/d10").c_str()), 0);
    std::ofstream md(root + "/etc/lvm/md.cf");
    md << "d10 1 " << n;
    for (int i = 0; i < n; i++)
        md << " c" << i << "t0d0s0";
    md << " -i 32b\n";
}

// The need is 80 * (n - 1) + 4 bytes: 65284 for 817 disks, which exceeds 65264, and 65204 for 816,
// which fits.
TEST_F(VolmapDescTest, RoomOfTheDaemonPasses816DisksAndRefuses817)
{
    std::string dev = blockDeviceOf(share);
    if (dev.empty())
        GTEST_SKIP() << "no device node for the test file system";
    std::vector<unsigned char> buf(70000);
    auto* vi = reinterpret_cast<VolInfo*>(buf.data());
    metadevice(root, dev, 817);
    uint32_t room = 65264;
    EXPECT_EQ(describe(vi, &room), -1);
    EXPECT_EQ(vi->vendorStatus, 1);
    EXPECT_EQ(room, 65284u);
    EXPECT_EQ(vi->nDisks, 0u);
    EXPECT_EQ(vm_testText(VolInfo_vError(vi)), "msgLen is larger than allocated buffer.");

    unlink((root + "/dev/md/rdsk/d10").c_str());
    metadevice(root, dev, 816);
    // Set again because the refused call replaced it with 65284, which would let the second call
    // pass for the wrong reason.
    room = 65264;
    EXPECT_EQ(describe(vi, &room), -1);
    EXPECT_EQ(room, 65264u);
    // Past the room check: the components do not exist, so the first signature fails.
    EXPECT_EQ(vi->vendorStatus, 408);
    EXPECT_EQ(vm_testText(VolInfo_vError(vi)), "vol_setDeviceSignature failed for " + root + "/dev/rdsk/c0t0d0s0");
    // Both calls ended in failure, so this shows that the working buffers are released on those
    // paths too.
    for (const auto& [tag, live] : g_vmTestLiveBlocks)
        EXPECT_EQ(live, 0) << tag;
}

TEST_F(VolmapDescTest, UndescribableVolumesAndAnUnusableModule)
{
    alignas(8) unsigned char b[2048] = {};
    auto* vi = reinterpret_cast<VolInfo*>(b);
    uint32_t room = 1024;
    EXPECT_EQ(describe(vi, &room), -1);  // no device node under the host's device directories
    EXPECT_EQ(vi->vendorStatus, 408);
    EXPECT_EQ(vm_testText(VolInfo_vError(vi)),
              share + " is probably not mounted, or an unsupported device configuration.");
    // The command now succeeds but prints nothing, and initialisation is expected to fail. Unlike
    // the failure above, the code -125 then comes back both as the result and in vendorStatus.
    g_vmNmCommand = "true %s";
    vm_resetModuleState();
    EXPECT_EQ(describe(vi, &room), -125);
    EXPECT_EQ(vi->vendorStatus, -125);
    EXPECT_EQ(vm_testText(VolInfo_vError(vi)), "Failed to initialize corvane UFS driver. Unsupported OS level.");
}

}  // namespace
