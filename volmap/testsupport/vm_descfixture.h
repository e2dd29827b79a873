// The volume-description fixture shared by the in-process and the loop-disk tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "volmap/testsupport/vm_testsys.h"
#include "corvane/fslib.h"
#include "volmap/vm_backend.h"


namespace {

// A made-up descriptor number: nothing is opened, and fakeClose leaves any real descriptor 5
// alone.
int fakeOpen(const char*, int) { return 5; }
int fakeIoctl(int, int, void*) { return 0; }
int fakeClose(int) { return 0; }
int ufsType(const char*, char* out, size_t room)
{
    snprintf(out, room, "ufs");
    return 0;
}

// Finds the node whose device number equals that of the file system holding dir, or gives an empty
// string when no candidate matches. Each includer of this header gets its own copy, which it may
// not use.
[[maybe_unused]] std::string blockDeviceOf(const std::string& dir)
{
    struct stat st;
    stat(dir.c_str(), &st);
    for (const char* cand : {"/dev/vda", "/dev/vda1", "/dev/sda", "/dev/sda1", "/dev/nvme0n1p1"}) {
        struct stat ds;
        if (stat(cand, &ds) == 0 && S_ISBLK(ds.st_mode) && ds.st_rdev == st.st_dev)
            return cand;
    }
    return "";
}

struct VolmapDescTest : ::testing::Test {
    std::string root, share;
    void SetUp() override
    {
        root = vm_testMakeDir("/tmp/volmap-desc-");
        ASSERT_FALSE(root.empty()) << "/tmp/volmap-desc-...: " << strerror(errno);
        share = root + "/share";
        // Parents come before children, since mkdir makes one level at a time.
        for (const char* d : {"/etc", "/etc/lvm", "/dev", "/dev/rdsk", "/dev/md", "/dev/md/rdsk", "/share"})
            ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
        // Points into root's own storage, so root must not change until TearDown resets the
        // pointer.
        g_vmRoot = root.c_str();
        g_vmBaseType = ufsType;
        g_vmDev = {fakeOpen, fakeIoctl, fakeClose};
        g_vmNmCommand = "printf '[7]|0x00000000fe001000|16|FUNC|GLOB|0|1|%s\\n'";
        // State and nodes left by an earlier case go before FS_Init sets up anew.
        vm_resetModuleState();
        vm_testClearNodes();
        FS_Init();
        std::ofstream(root + "/etc/mnttab") << "/dev/dsk/c1t0d0s6\t" << share << "\tufs\trw\t0\n";
    }
    void TearDown() override
    {
        // A case that stopped half-way may have left its file system on the share.
        if (!share.empty()) {
            // Must come before the rm below, which would otherwise descend into a file system
            // still mounted on the share.
            [[maybe_unused]] int rc = system(("umount -l " + share + " 2>/dev/null").c_str());
        }
        vm_testClearNodes();
        vm_resetModuleState();
        g_vmNmCommand = nullptr;
        g_vmRoot = "";
        std::string cmd = "rm -rf " + root;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    int describe(VolInfo* vi, uint32_t* room)
    {
        // Goes the way a client does: mount path to cookie, then cookie to description.
        auto mp = vm_testUni(share);
        uint8_t cookie[32];
        EXPECT_EQ(FS_GetVolCookie(mp.data(), cookie), 0);
        return FS_GetVolByCookie(cookie, vi, room);
    }
};

}  // namespace
