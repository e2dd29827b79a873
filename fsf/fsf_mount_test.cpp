// Fused mounts against the fake controller: fuse, unfuse, lookups by path and cookie, reference
// counts, nested mounts, failed fuses, and the lease clock across the wrap.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fsf/testing/fixture.h"
#include "runtime/core/log.h"
#include "runtime/user/testlog.h"

using namespace fake;

namespace {

// Fuses through the real mount code while the fakes keep count: mdc() of the requests sent,
// disks() of the disks opened and released. Most tests compare these counts with the slots used in
// the mount table.
class Mounts : public CoreTest {
protected:
    // Fills only the names in the template, because fsf_GetAndAddMount fetches the volume itself.
    // The table gets its own copy, so a local template is enough. An empty path asks for a made-up
    // name.
    int fuse(const char *path, FusedMount **out = nullptr, const char *share = "/export")
    {
        FusedMount t{};
        snprintf(t.mountPath, sizeof t.mountPath, "%s", path);
        snprintf(t.host, sizeof t.host, "mdc");
        snprintf(t.share, sizeof t.share, "%s", share);
        return fsf_GetAndAddMount(&t, nullptr, out);
    }
    // Memory in use by the first figure of cormem_stats. Compared before and after a failed fuse,
    // it shows a temporary record, volume or handle array that was not freed.
    static int liveBytes()
    {
        int used = 0, other = 0;
        cormem_stats(&used, &other);
        return used;
    }
};

// Follows one mount from fuse to unfuse and checks at each step who holds a reference.
TEST_F(Mounts, FuseKeepsTheVolumeAndHandlesAndUnfuseReleasesThem)
{
    mdc().nDisks = 3;
    FusedMount *m = nullptr;
    ASSERT_EQ(fuse("/mnt/a", &m), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->host, "mdc");
    EXPECT_STREQ(m->share, "/export");
    EXPECT_EQ(m->volume->nDisks, 3u);
    EXPECT_EQ(m->volume->BlockSize, 512);
    // The third disk's ID and the third handle, 3, show that disks and handles keep the same
    // order.
    EXPECT_EQ(VolInfo_Disks(m->volume)[2].DiskID[0], 0xA2);
    EXPECT_EQ(m->handles[0], 1u);
    EXPECT_EQ(m->handles[2], 3u);
    EXPECT_EQ(disks().opened, 3);
    EXPECT_EQ(mdc().count(SP_FC_RUTHERE), 1);
    EXPECT_EQ(mdc().count(SP_FC_GETVOLUME), 1);

    // A cookie lookup that finds its mount takes a reference that the caller must give back. The
    // miss below leaves the count at 1.
    EXPECT_EQ(fsf_FindMountByCookie(mdc().cookie), m);
    EXPECT_EQ(m->refCount, 1);
    unsigned char other[FS_COOKIE_BYTES] = {'X'};
    EXPECT_EQ(fsf_FindMountByCookie(other), nullptr);
    EXPECT_EQ(m->refCount, 1);

    // With a file open the reference counts; it is the ghost file's, the cookie lookup's the other.
    m->refCount++;
    // The open record is what makes the removal fail. With no record and no open under way,
    // fsf_RemoveMount would take the count of 2 for a leak, clear it and remove the mount.
    ASSERT_EQ(fsf_open(m, "/mnt/a/CorvaneConfig.ghost", (void *)9, (void *)9, FSF_MODE_READ, -1, 1, 0, nullptr), 0);
    TestLog log(LOG_LEVEL_ERROR);
    EXPECT_EQ(fsf_RemoveMount("/mnt/a", nullptr), -1);
    EXPECT_EQ(log.count("Can't remove fused volume [/mnt/a].  File Reference Count = 2"), 1u);
    // Two holders, two releases: this one brings the count to 1 and fsf_close brings it to 0,
    // after which the removal goes through.
    fsf_UnrefMount(m);
    fsf_close(fsf_findIR((void *)9, (void *)9));
    EXPECT_EQ(fsf_RemoveMount("/mnt/a", nullptr), 0);
    EXPECT_EQ(mountSlotsUsed(), 0);
    EXPECT_EQ(disks().released, 3);
    // Removing a path that is not in the table is a success. fsf_AddMount depends on this, as it
    // removes the path before every add and gives up on an error.
    EXPECT_EQ(fsf_RemoveMount("/mnt/nothing", nullptr), 0);
}

TEST_F(Mounts, TheLongestMountPathThatTakesTheFileWins)
{
    // The lookup walks the table in order, so both orders are tried to show that length decides
    // and not position.
    for (bool outerFirst : {true, false}) {
        SCOPED_TRACE(outerFirst);
        resetPlatform();
        FusedMount *a = nullptr, *ab = nullptr, *slash = nullptr;
        if (outerFirst) {
            ASSERT_EQ(fuse("/mnt/a", &a), 0);
            ASSERT_EQ(fuse("/mnt/a/b", &ab), 0);
        } else {
            ASSERT_EQ(fuse("/mnt/a/b", &ab), 0);
            ASSERT_EQ(fuse("/mnt/a", &a), 0);
        }
        ASSERT_EQ(fuse("/srv/", &slash), 0);
        // "/mnt/a/bc" starts with "/mnt/a/b", but a 'c' follows instead of a '/', so it falls to
        // "/mnt/a". "/mnt/ab" fails against "/mnt/a" in the same way and has no mount. "/srv/"
        // ends with its own '/', so "f" may follow it directly.
        struct {
            const char *path;
            FusedMount *want;
        } cases[] = {
            {"/mnt/a/b/x", ab}, {"/mnt/a/b", ab}, {"/mnt/a/bc", a}, {"/mnt/a/x", a},
            {"/mnt/a", a},      {"/mnt/ab", nullptr}, {"/srv/f", slash}, {"/other", nullptr},
        };
        for (auto &c : cases)
            EXPECT_EQ(fsf_FindMountByPath(c.path, 0), c.want) << c.path;
        // Only the winner gets the reference, although "/mnt/a" matches this path as well.
        EXPECT_EQ(fsf_FindMountByPath("/mnt/a/b/x", 1), ab);
        EXPECT_EQ(ab->refCount, 1);
        EXPECT_EQ(a->refCount, 0);
        fsf_UnrefMount(ab);
    }
}

// Makes the fuse fail at each of its stages: the probe, the volume request and its checks, the
// opening of the disks and the entry into the table.
TEST_F(Mounts, AFailedFuseLeavesNothingBehind)
{
    struct Case {
        const char *what;
        std::function<void()> arrange;
        int rc;
    } cases[] = {
        {"no controller", [] { mdc().fault({SP_FC_RUTHERE, Fault::Transport, 1106}); }, 1106},
        {"no disks", [] { mdc().nDisks = 0; }, FS_E_NODISKS},
        {"back-end not set up", [] { mdc().fault({SP_FC_GETVOLUME, Fault::BodyResult, FS_E_OSLEVEL}); }, FS_E_OSLEVEL},
        {"disks missing", [] { disks().getFdsResult = FS_E_DISKSMISSING; }, FS_E_DISKSMISSING},
        {"queue dead", [] { disks().getFdsResult = FS_E_CORQ_QKILLED; }, FS_E_CORQ_QKILLED},
        {"table full", [] { setMountSlotLimit(0); }, FS_E_NOMEM},
        {"disks past the reply",
         [] { mdc().fault({SP_FC_GETVOLUME, Fault::Corrupt, 0, [](unsigned char *r, int &) { r[88 + 20] = 9; }}); },
         FS_E_IVPARAM},
        {"block size 0",
         [] { mdc().fault({SP_FC_GETVOLUME, Fault::Corrupt, 0, [](unsigned char *r, int &) { memset(r + 88 + 24, 0, 4); }}); },
         FS_E_IVPARAM},
        {"block size not a power of two", [] { mdc().blockSize = 1000; }, FS_E_IVPARAM},
    };
    fsf_ruThere("mdc");   // the message-id lock is made on first use
    int base = liveBytes();
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        resetMdc();
        resetPlatform();
        // Must come after the two resets, which would otherwise undo what the case has set up.
        c.arrange();
        EXPECT_EQ(fuse("/mnt/a"), c.rc);
        EXPECT_EQ(mountSlotsUsed(), 0);
        // The full table is the case that matters most here: the disks are already open when
        // fsf_AddMount fails, so fsf_GetAndAddMount has to let them go again.
        EXPECT_EQ(disks().released, disks().opened);
        EXPECT_EQ(liveBytes(), base);
    }
}

TEST_F(Mounts, ReFusingAPathReplacesItOnlyWhileNoFileUsesIt)
{
    FusedMount *m = nullptr;
    ASSERT_EQ(fuse("/mnt/a", &m), 0);
    // Stands for the reference that a lookup takes before an open. fsf_open takes it over, and
    // fsf_close gives it back.
    m->refCount = 1;
    ASSERT_EQ(fsf_open(m, "/mnt/a/ghost/CorvaneConfig.ghost", (void *)1, (void *)1, FSF_MODE_WRITE, -1, 1, 0,
                       nullptr), 0);
    // The refusal comes late: the new disk is opened first, and then fsf_AddMount cannot remove
    // the mount in use. That makes two disks opened and one released.
    EXPECT_EQ(fuse("/mnt/a"), -1);
    EXPECT_EQ(mountSlotsUsed(), 1);
    EXPECT_EQ(disks().opened, 2);
    EXPECT_EQ(disks().released, 1);   // the second fuse's disk, not the mount's
    EXPECT_EQ(fsf_FindMountByPath("/mnt/a/x", 0), m);

    fsf_close(fsf_findIR((void *)1, (void *)1));
    EXPECT_EQ(m->refCount, 0);
    FusedMount *m2 = nullptr;
    // With the count at 0 the old mount is removed before the new one is entered, so its disk is
    // the second one released and one slot stays in use. m must not be used from here on.
    EXPECT_EQ(fuse("/mnt/a", &m2), 0);
    EXPECT_EQ(mountSlotsUsed(), 1);
    EXPECT_EQ(disks().released, 2);
}

// The multipath re-fuse of a mount that open files hold: its disks are opened again into the
// same record, the old ones let go, the references left as they are; a real unfuse is still
// refused while the files are open, and works once they are closed. A re-fuse that fails leaves
// the mount's disks as they were.
TEST_F(Mounts, ARefuseOpensTheDisksOfAMountInUseAgainInPlace)
{
    mdc().nDisks = 2;
    FusedMount *m = nullptr;
    ASSERT_EQ(fuse("/mnt/a", &m), 0);
    for (void *key : {(void *)1, (void *)2}) {
        m->refCount++;
        ASSERT_EQ(fsf_open(m, key == (void *)1 ? "/mnt/a/f" : "/mnt/a/g", key, key, FSF_MODE_READ, 10, 1, 0, nullptr),
                  0);
    }
    ASSERT_EQ(m->refCount, 2);
    // The first case fails at the probe and the second at the opening of the disks. The last three
    // get a volume, but sameVolume turns it down before any disk is opened.
    struct Case {
        const char *what;
        std::function<void()> arrange;
        int rc;
    } failing[] = {
        {"no controller", [] { mdc().fault({SP_FC_RUTHERE, Fault::Transport, 1106}); }, 1106},
        {"disks missing", [] { disks().getFdsResult = FS_E_DISKSMISSING; }, FS_E_DISKSMISSING},
        {"another volume now", [] { mdc().nDisks = 3; }, -1},
        {"another cookie now", [] { mdc().cookie[0] = 'W'; }, -1},
        {"a slice moved",
         [m] {
             // The controller is made to answer with the mount's own description, changed only in
             // where the second disk's slice begins. The heads are then equal, so only the
             // comparison disk by disk can notice.
             auto *b = reinterpret_cast<const unsigned char *>(m->volume);
             mdc().volume.assign(b, b + VolInfo_Size(2));
             reinterpret_cast<VolInfo *>(mdc().volume.data())->Disks[1].BlockOffset += 8;
         },
         -1},
    };
    for (auto &c : failing) {
        SCOPED_TRACE(c.what);
        c.arrange();
        int opened = disks().opened;
        EXPECT_EQ(fsf_RefuseMount(m), c.rc);
        EXPECT_EQ(disks().opened, opened) << "no disks of another volume are opened";
        EXPECT_EQ(disks().released, 0);
        EXPECT_EQ(m->handles[0], 1u);
        EXPECT_EQ(m->handles[1], 2u);
        EXPECT_EQ(m->refCount, 2);
        // Puts the controller and the disks back, so that each case, and the good re-fuse after
        // the loop, starts from the mount's own volume.
        mdc().nDisks = 2;
        mdc().cookie[0] = 'V';
        mdc().volume.clear();
        disks().getFdsResult = 0;
    }

    // The controller signed the disks anew: the same volume all the same.
    TestLog log(LOG_LEVEL_ERROR);
    EXPECT_EQ(fsf_RefuseMount(m), 0);
    EXPECT_EQ(log.count("Can't remove fused volume"), 0u);
    EXPECT_EQ(mountSlotsUsed(), 1);
    EXPECT_EQ(fsf_FindMountByPath("/mnt/a/x", 0), m);
    EXPECT_EQ(m->refCount, 2);
    // Disks opened later get higher numbers: 3 and 4 are the new handles, and the two released are
    // the old 1 and 2.
    EXPECT_EQ(m->handles[0], 3u);
    EXPECT_EQ(m->handles[1], 4u);
    EXPECT_EQ(disks().released, 2);
    // The open file still points at the same record, which is why the handles have to be replaced
    // in place.
    EXPECT_EQ(fsf_findIR((void *)1, (void *)1)->mount, m);

    EXPECT_EQ(fsf_RemoveMount("/mnt/a", nullptr), -1);
    EXPECT_EQ(fuse("/mnt/a"), -1);
    for (void *key : {(void *)1, (void *)2})
        EXPECT_EQ(fsf_close(fsf_findIR(key, key)), 0);
    EXPECT_EQ(m->refCount, 0);
    EXPECT_EQ(fsf_RemoveMount("/mnt/a", nullptr), 0);
    EXPECT_EQ(mountSlotsUsed(), 0);
    EXPECT_EQ(disks().released, disks().opened);
}

// The numbers come from a counter that fsf_mount.cpp never sets back, so 0 and 1 are right only if
// no mount without a path was fused earlier in the same process.
TEST_F(Mounts, MountsWithoutAPathGetNamesOfTheirOwn)
{
    FusedMount *a = nullptr, *b = nullptr;
    ASSERT_EQ(fuse("", &a), 0);
    ASSERT_EQ(fuse("", &b), 0);
    EXPECT_STREQ(a->mountPath, "[UNKNOWN0]");
    EXPECT_STREQ(b->mountPath, "[UNKNOWN1]");
    EXPECT_EQ(mountSlotsUsed(), 2);
    // Without the bracket the name starts with "UNKNOWN", so the removal goes by cookie. No cookie
    // is given, so nothing is selected, and the result is still 0.
    EXPECT_EQ(fsf_RemoveMount("UNKNOWN0", nullptr), 0);
    EXPECT_EQ(mountSlotsUsed(), 2);
}

TEST_F(Mounts, RemovingAllKeepsOnlyTheReferencedAndLooksAgainAfterEachRemoval)
{
    FusedMount *m[3];
    ASSERT_EQ(fuse("/m0", &m[0]), 0);
    ASSERT_EQ(fuse("/m1", &m[1]), 0);
    ASSERT_EQ(fuse("/m2", &m[2]), 0);
    ASSERT_EQ(fsf_open(m[1], "/m1/CorvaneConfig.ghost", (void *)7, (void *)7, FSF_MODE_READ, -1, 1, 0, nullptr), 0);
    m[1]->refCount = 1;
    // At index 0 "/m0" is removed and "/m1" moves down into its place. It is in use and stays, so
    // the walk goes on to index 1, where "/m2" now is.
    EXPECT_EQ(fsf_RemoveAllMounts(), -1);
    ASSERT_EQ(mountSlotsUsed(), 1);
    EXPECT_STREQ(fsf_volGet_cb(0)->mountPath, "/m1");
    fsf_close(fsf_findIR((void *)7, (void *)7));
    EXPECT_EQ(fsf_RemoveAllMounts(), 0);
    EXPECT_EQ(mountSlotsUsed(), 0);
}

// An open holds a reference on its mount before its record exists (the map is fetched first):
// a removal meanwhile must not take that reference for a leaked one.
TEST_F(Mounts, AnUnfuseDuringAnOpenLeavesTheMountInUse)
{
    FusedMount *m = nullptr;
    ASSERT_EQ(fuse("/mnt/a", &m), 0);
    // 1 means that the open has reached its map request, 2 that it may go on.
    std::atomic<int> phase{0};
    // Runs on the opener's thread and holds it inside the request, where the mount is referenced
    // but the file has no record yet.
    mdc().onRequest = [&](const Request &r) {
        if (r.function != SP_FC_GETINITIALMAP)
            return;
        phase = 1;
        while (phase != 2)
            std::this_thread::yield();
    };
    std::thread opener([&] {
        FusedMount *mm = fsf_FindMountByPath("/mnt/a/f", 1);
        EXPECT_EQ(fsf_open(mm, "/mnt/a/f", (void *)3, (void *)3, FSF_MODE_READ, 10, 1, 0, nullptr), 0);
    });
    // A removal before this point could find the mount without a reference and take it away.
    while (phase != 1)
        std::this_thread::yield();
    // fsf_RemoveMount needs the core lock, so this would hang if the open kept that lock during
    // its map request.
    EXPECT_EQ(fsf_RemoveMount("/mnt/a", nullptr), -1);
    EXPECT_EQ(mountSlotsUsed(), 1);
    phase = 2;
    opener.join();
    IR *ir = fsf_findIR((void *)3, (void *)3);
    ASSERT_NE(ir, nullptr);
    EXPECT_EQ(ir->mount, m);
    EXPECT_EQ(m->refCount, 1);
    EXPECT_EQ(fsf_close(ir), 0);
    EXPECT_EQ(fsf_RemoveMount("/mnt/a", nullptr), 0);
}

// The opposite of the test above: a count with neither a record nor an open under way. The message
// is logged before the count is cleared, so it still shows ref:2.
TEST_F(Mounts, AReferenceLeftWithoutAnyOpenFileIsClearedByTheNextRemoval)
{
    FusedMount *m = nullptr;
    ASSERT_EQ(fuse("/mnt/a", &m), 0);
    m->refCount = 2;
    TestLog log(LOG_LEVEL_ERROR);
    EXPECT_EQ(fsf_RemoveMount("/mnt/a", nullptr), 0);
    EXPECT_EQ(log.count("vol referenced but no IRs:  host[mdc] mount[/mnt/a] share[/export] ref:2"), 1u);
}

TEST_F(Mounts, LeaseTimeLeftAcrossTheClockWrap)
{
    struct Case {
        // In the fourth row the clock has wrapped: 0x800 - 0xFFFFF000 is 0x1800 in 32 bits, which
        // leaves 0x800 of 0x2000. In the fifth, 0x3000 has passed and nothing is left. The last
        // two rows use the largest signed length, where a signed comparison of end times could go
        // wrong.
        uint32_t start, length, now, left;
    } cases[] = {
        {1000, 5000, 2000, 4000},
        {1000, 5000, 7000, 0},
        {0xFFFFF000u, 0x2000, 0xFFFFF800u, 0x1800},
        {0xFFFFF000u, 0x2000, 0x00000800u, 0x800},
        {0xFFFFF000u, 0x2000, 0x00002000u, 0},
        {0x80000000u, 2147483647u, 0x80001000u, 2147483647u - 0x1000},
        {0xF0000000u, 2147483647u, 0x10000000u, 2147483647u - 0x20000000u},
    };
    for (auto &c : cases) {
        IR ir{};
        ir.leaseStart = c.start;
        ir.leaseLength = c.length;
        setClock(c.now);
        EXPECT_EQ(timeLeftMS(&ir), c.left) << std::hex << c.start << " " << c.now;
    }
}

// The numbers must come out as they do from a native description, BlockSize 512 among them, while
// the cookie and the disk IDs must keep their bytes in order.
TEST_F(Mounts, AForeignVolumeDescriptionIsReadRight)
{
    mdc().foreign = true;
    mdc().nDisks = 2;
    FusedMount *m = nullptr;
    ASSERT_EQ(fuse("/mnt/a", &m), 0);
    EXPECT_EQ(m->volume->nDisks, 2u);
    EXPECT_EQ(m->volume->BlockSize, 512);
    EXPECT_EQ(m->volume->FStype, FS_TYPE_UFS);
    EXPECT_EQ(VolInfo_Disks(m->volume)[1].IDoffset, 8192);
    EXPECT_EQ(VolInfo_Disks(m->volume)[1].DiskID[0], 0xA1);
    EXPECT_EQ(memcmp(m->volume->Cookie, mdc().cookie, FS_COOKIE_BYTES), 0);
}

TEST_F(Mounts, ShutdownRemovesEveryMountAndRecord)
{
    FusedMount *m = nullptr;
    ASSERT_EQ(fuse("/mnt/a", &m), 0);
    ASSERT_EQ(fuse("", nullptr), 0);
    // fsf_shutdown sets the count to 0 itself, so a mount in use does not stop it.
    m->refCount = 1;
    ASSERT_EQ(fsf_open(m, "/mnt/a/f", (void *)3, (void *)3, FSF_MODE_READ, 10, 1, 0, nullptr), 0);
    EXPECT_EQ(fsf_shutdown(), 0);
    EXPECT_EQ(mountSlotsUsed(), 0);
    EXPECT_EQ(findAnyIR(), 0);
    // The open file's record is disposed of, not closed, so the controller gets no Close for it.
    EXPECT_EQ(mdc().count(SP_FC_CLOSE), 0);
}

} // namespace
