// Open, join and close of fused files against the fake controller, with the SP requests they
// send; every test ends with the lease ledger.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fsf/testing/fixture.h"
#include "runtime/core/log.h"
#include "runtime/user/testlog.h"

using namespace fake;

namespace {

void *key(int i) { return reinterpret_cast<void *>((uintptr_t)(0x1000 + i)); }

class Open : public CoreTest {
protected:
    FusedMount *m = nullptr;
    void SetUp() override
    {
        CoreTest::SetUp();
        m = fuseA();
        ASSERT_NE(m, nullptr);
        mdc().log.clear();
    }
    // An open as the platform makes it: the mount lookup with a reference, then the core.
    int open(const char *path, int i, int mode, int64_t size = -1, int nodeId = 1)
    {
        FusedMount *mm = fsf_FindMountByPath(path, 1);
        int rc = fsf_open(mm, path, key(i), key(i), mode, size, nodeId, 0, nullptr);
        if (rc != 0)
            fsf_UnrefMount(mm);
        return rc;
    }
    IR *ir(int i) { return fsf_findIR(key(i), key(i)); }
    int64_t mdcSize(const std::string &name)
    {
        std::lock_guard<std::mutex> g(mdc().lock);
        return mdc().files["/export|" + name].size;
    }
    const Request &last(int function)
    {
        for (auto it = mdc().log.rbegin(); it != mdc().log.rend(); ++it)
            if (it->function == function)
                return *it;
        static Request none;
        ADD_FAILURE() << "no request " << function;
        return none;
    }
    static std::vector<uint16_t> units(const std::string &s)
    {
        std::vector<uint16_t> u;
        for (char c : s)
            u.push_back(c == '\n' ? 0 : (unsigned char)c);
        return u;
    }
};

TEST_F(Open, AReadOnlyOpenAsksForAReadMapAndCloseEndsTheLease)
{
    mdc().files["/export|/d/f"].size = 3000;
    setClock(500000);
    ASSERT_EQ(open("/mnt/a/d/f", 1, FSF_MODE_READ, 3000), 0);
    const Request &q = last(SP_FC_GETINITIALMAP);
    EXPECT_EQ(q.names, units("/export\n/d/f"));
    EXPECT_EQ(q.intention, FS_INTENT_READ);
    EXPECT_EQ(q.lease, cfg.readLease);
    EXPECT_EQ(q.size, -1);
    EXPECT_EQ(q.alloc, -1);
    EXPECT_EQ(q.flag, 0);
    IR *r = ir(1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->fakeMap, 0);
    EXPECT_EQ(r->leaseStart, 500000u);
    EXPECT_EQ(r->leaseLength, (uint32_t)cfg.readLease);
    EXPECT_EQ(r->sizeSent, 3000);
    EXPECT_EQ(r->localSize, 3000);
    EXPECT_EQ(r->map->nExtents, 1);
    EXPECT_EQ(m->refCount, 1);

    EXPECT_EQ(fsf_close(r), 0);
    EXPECT_EQ(last(SP_FC_CLOSE).size, -1);
    EXPECT_EQ(m->refCount, 0);
    EXPECT_EQ(findAnyIR(), 0);
    EXPECT_EQ(stats.zeroIoFiles, 1);
    EXPECT_EQ(stats.fileSizeBytes, 3000);
    expectLedger();
}

TEST_F(Open, AJoinSendsNothingAndTheLastCloseSendsOneClose)
{
    ASSERT_EQ(open("/mnt/a/f", 1, FSF_MODE_WRITE, 0), 0);
    EXPECT_EQ(last(SP_FC_GETINITIALMAP).alloc, cfg.hyper1);
    EXPECT_EQ(last(SP_FC_GETINITIALMAP).intention, 0);
    ASSERT_EQ(open("/mnt/a/f", 1, FSF_MODE_WRITE, 0), 0);
    EXPECT_EQ(mdc().count(SP_FC_GETINITIALMAP), 1);
    EXPECT_EQ(ir(1)->openCount, 2);
    EXPECT_EQ(m->refCount, 2);
    EXPECT_EQ(fsf_close(ir(1)), 0);
    EXPECT_EQ(mdc().count(SP_FC_CLOSE), 0);
    EXPECT_EQ(m->refCount, 1);
    EXPECT_EQ(fsf_close(ir(1)), 0);
    EXPECT_EQ(mdc().count(SP_FC_CLOSE), 1);
    EXPECT_EQ(m->refCount, 0);
    expectLedger();
}

// The size a file grew to reaches the controller at the last close, however the file was
// joined; otherwise the controller cuts the file back to the old size when the lease ends.
TEST_F(Open, ASizeNeverSentReachesTheControllerAfterJoins)
{
    struct Case {
        const char *what;
        int firstMode, joinMode;
    } cases[] = {
        {"writer joined by a writer", FSF_MODE_WRITE, FSF_MODE_WRITE},
        {"writer joined by a reader", FSF_MODE_WRITE, FSF_MODE_READ},
        {"reader joined by a writer", FSF_MODE_READ, FSF_MODE_WRITE},
    };
    cfg.maxCachedMaps = 2;
    int i = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "/f" + std::to_string(++i);
        ASSERT_EQ(open(("/mnt/a" + name).c_str(), i, c.firstMode, 0), 0);
        // The writes of the joining open, within the allocation and the update interval.
        ASSERT_EQ(open(("/mnt/a" + name).c_str(), i, c.joinMode, 0), 0);
        // A write past the allocation first extends the map, as the direct path does.
        if (ir(i)->map->allocation < 40000) {
            ASSERT_EQ(fsfsp_GetExtendedMap(ir(i), 40000, ir(i)->map->allocation, 6), 0);
        }
        fsf_setFileSize(ir(i), 40000);
        ASSERT_EQ(open(("/mnt/a" + name).c_str(), i, c.joinMode, ir(i)->localSize), 0);
        EXPECT_EQ(fsf_close(ir(i)), 0);
        EXPECT_EQ(fsf_close(ir(i)), 0);
        EXPECT_EQ(fsf_close(ir(i)), 0);
        EXPECT_EQ(mdcSize(name), 40000);
    }
    expectLedger();
}

TEST_F(Open, TheLastCloseLetsALeaseAboutToEndLapseWhenTheSizeIsUnchanged)
{
    struct Case {
        int tacit;
        bool grow;
        bool closes;
    } cases[] = {{0, false, true}, {20000, false, false}, {20000, true, true}, {5000, false, true}};
    mdc().leaseGrant = 10000;
    std::vector<uint32_t> lapsing;
    int i = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(i);
        cfg.tacitClose = c.tacit;
        ASSERT_EQ(open(("/mnt/a/t" + std::to_string(i)).c_str(), i, FSF_MODE_WRITE, 0), 0);
        IR *r = ir(i);
        if (c.grow)
            fsf_setFileSize(r, 100);
        int before = mdc().count(SP_FC_CLOSE);
        uint32_t k = r->key;
        EXPECT_EQ(fsf_close(r), 0);
        EXPECT_EQ(mdc().count(SP_FC_CLOSE) - before, c.closes ? 1 : 0);
        if (!c.closes)
            lapsing.push_back(k);
        i++;
    }
    expectLedger(lapsing);
}

TEST_F(Open, OpensThatTakeNoMapFromTheController)
{
    cfg.minRead = 4096;
    EXPECT_EQ(open("/mnt/a/small", 1, FSF_MODE_READ, 100), 0);
    EXPECT_EQ(ir(1), nullptr);
    EXPECT_EQ(mdc().count(SP_FC_GETINITIALMAP), 0);
    cfg.minRead = 0;

    cfg.getMapOnOpen = 0;
    ASSERT_EQ(open("/mnt/a/late", 2, FSF_MODE_WRITE, 7), 0);
    EXPECT_EQ(ir(2)->fakeMap, 1);
    EXPECT_EQ(ir(2)->sizeSent, 7);
    EXPECT_EQ(mdc().count(SP_FC_GETINITIALMAP), 0);
    EXPECT_EQ(fsf_close(ir(2)), 0);
    EXPECT_TRUE(mdc().log.empty());
}

TEST_F(Open, TheTableHolds500FilesAndTheNextOpenLeavesNothing)
{
    cfg.getMapOnOpen = 0;
    for (int i = 0; i < FSF_IR_SLOTS; i++)
        ASSERT_EQ(open(("/mnt/a/n" + std::to_string(i)).c_str(), i, FSF_MODE_READ, 10), 0);
    cfg.getMapOnOpen = 1;
    EXPECT_EQ(open("/mnt/a/one-more", 9999, FSF_MODE_READ, 10), -1);
    EXPECT_EQ(ir(9999), nullptr);
    EXPECT_EQ(m->refCount, FSF_IR_SLOTS);
    EXPECT_EQ(mdc().count(SP_FC_CLOSE), 1);   // the lease it got is given back
    for (int i = 0; i < FSF_IR_SLOTS; i++)
        fsf_close(ir(i));
    EXPECT_EQ(m->refCount, 0);
    expectLedger();
}

TEST_F(Open, ALeaseBelowFiveSecondsIsRaisedForTheNextOpens)
{
    cfg.readLease = 3000;
    cfg.writeLease = -1;
    ASSERT_EQ(open("/mnt/a/f", 1, FSF_MODE_READ, 10), 0);
    EXPECT_EQ(cfg.readLease, 5000);
    EXPECT_EQ(cfg.writeLease, -1);
    EXPECT_EQ(last(SP_FC_GETINITIALMAP).lease, 5000);
    fsf_close(ir(1));
    expectLedger();
}

TEST_F(Open, AnUnlockedReadMapIsInfiniteAndNeedsNoClose)
{
    cfg.readLease = -1;
    ASSERT_EQ(open("/mnt/a/f", 1, FSF_MODE_READ, 10), 0);
    EXPECT_EQ(last(SP_FC_GETINITIALMAP).flag, FS_M_FLAG_UNLOCKED);
    EXPECT_EQ(ir(1)->infiniteLease, 1);
    EXPECT_EQ(ir(1)->leaseLength, 2147483647u);
    EXPECT_EQ(fsf_close(ir(1)), 0);
    EXPECT_EQ(mdc().count(SP_FC_CLOSE), 0);
    expectLedger();
}

TEST_F(Open, TwoThreadsOpeningOneNewFileShareOneRecord)
{
    for (int round = 0; round < 20; round++) {
        std::thread a([&] { EXPECT_EQ(open("/mnt/a/race", 1, FSF_MODE_WRITE, 0), 0); });
        std::thread b([&] { EXPECT_EQ(open("/mnt/a/race", 1, FSF_MODE_WRITE, 0), 0); });
        a.join();
        b.join();
        ASSERT_NE(ir(1), nullptr);
        EXPECT_EQ(ir(1)->openCount, 2);
        EXPECT_EQ(m->refCount, 2);
        fsf_close(ir(1));
        fsf_close(ir(1));
        EXPECT_EQ(m->refCount, 0);
    }
    expectLedger();
}

TEST_F(Open, NamesAreSentWholeOrNotAtAll)
{
    ASSERT_EQ(open("/mnt/a/dir/report|v2", 1, FSF_MODE_READ, 10), 0);
    EXPECT_EQ(last(SP_FC_GETINITIALMAP).names, units("/export\n/dir/report|v2"));
    fsf_close(ir(1));

    std::string longName = "/mnt/a/" + std::string(1015, 'x');
    int sent = mdc().count(SP_FC_GETINITIALMAP);
    EXPECT_EQ(open(longName.c_str(), 2, FSF_MODE_READ, 10), FS_E_IVPARAM);
    EXPECT_EQ(mdc().count(SP_FC_GETINITIALMAP), sent);
    EXPECT_EQ(ir(2), nullptr);
    EXPECT_EQ(m->refCount, 0);

    // 1024 units: share, 0, name, 0 just fit.
    std::string fits = "/mnt/a/" + std::string(1014, 'y');
    EXPECT_EQ(open(fits.c_str(), 3, FSF_MODE_READ, 10), 0);
    fsf_close(ir(3));
    expectLedger();
}

TEST_F(Open, AnUnknownFileIsAskedForOnceMoreThenTheOpenFails)
{
    mdc().fault({SP_FC_GETINITIALMAP, Fault::BodyResult, FS_E_NOLIBRARY});
    mdc().fault({SP_FC_GETINITIALMAP, Fault::BodyResult, FS_E_NOLIBRARY});
    EXPECT_EQ(open("/mnt/a/gone", 1, FSF_MODE_READ, 10), FS_E_NOLIBRARY);
    ASSERT_EQ(mdc().count(SP_FC_GETINITIALMAP), 2);
    std::vector<Request> gims;
    for (auto &r : mdc().log)
        if (r.function == SP_FC_GETINITIALMAP)
            gims.push_back(r);
    EXPECT_NE(memcmp(gims[0].id, gims[1].id, 16), 0);
    EXPECT_EQ(ir(1), nullptr);
    EXPECT_EQ(m->refCount, 0);
    EXPECT_EQ(mountSlotsUsed(), 1);
    EXPECT_EQ(disks().opened, disks().released + 1);   // the refreshes' disks are let go
}

TEST_F(Open, MapsFromTheWireAreCheckedAgainstTheBytesReceived)
{
    struct Case {
        const char *what;
        std::function<void(unsigned char *, int &)> edit;
    } cases[] = {
        {"extents past the reply", [](unsigned char *r, int &) { r[160 + 24] = 50; }},
        {"unknown extent kind", [](unsigned char *r, int &) { r[160 + 28] = 7; }},
        {"msgLen past the reply", [](unsigned char *r, int &) { r[160 + 17] = 0x7F; }},
        {"msgLen short of the extents", [](unsigned char *r, int &) { r[160 + 16] = 64; }},
    };
    int i = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        mdc().fault({SP_FC_GETINITIALMAP, Fault::Corrupt, 0, c.edit});
        mdc().files["/export|/m" + std::to_string(i)] = FakeFile{10, 65536, 1, 1000, {}};
        EXPECT_EQ(open(("/mnt/a/m" + std::to_string(i)).c_str(), i, FSF_MODE_READ, 10), FS_E_INVALID_MAP);
        EXPECT_EQ(ir(i), nullptr);
        i++;
    }
    EXPECT_EQ(m->refCount, 0);
}

TEST_F(Open, AMapLongerThanTheReplyBufferIsTrimmedToWholeExtents)
{
    mdc().mapExtents = 5000;
    mdc().files["/export|/big"].allocation = 5000 * 65536LL;
    ASSERT_EQ(open("/mnt/a/big", 1, FSF_MODE_READ, 10), 0);
    IR *r = ir(1);
    EXPECT_EQ(stats.nOverflow, 1);
    EXPECT_EQ(r->map->nExtents, (65536 - 160 - 64) / 16);
    EXPECT_EQ(r->map->msgLen, 64 + 16 * r->map->nExtents);
    EXPECT_EQ(r->map->fileBytes, (int64_t)r->map->nExtents * 65536);
    fsf_close(r);
    expectLedger();
}

TEST_F(Open, AForeignControllerServesAWholeOpenAndClose)
{
    mdc().foreign = true;
    mdc().files["/export|/f"] = FakeFile{123456, 1 << 20, 7, 4096, {}};
    ASSERT_EQ(open("/mnt/a/f", 1, FSF_MODE_WRITE, 123456), 0);
    IR *r = ir(1);
    EXPECT_EQ(r->map->allocation, 1 << 20);
    EXPECT_EQ(r->map->fileSize, 123456);
    EXPECT_EQ(r->map->extentType, FS_EXT_COMPACT);
    EXPECT_EQ(FSMapInfo_CompactExtents(r->map)[0].BlockOffset, 4096);
    EXPECT_EQ(r->key, mdc().nextKey - 1);
    EXPECT_EQ(r->fileCookie[0], 7);
    EXPECT_EQ(fsfsp_setSize(r, 200000), 0);
    EXPECT_EQ(mdcSize("/f"), 200000);
    mdc().files["/export|/f"].firstBlock = 9000;
    EXPECT_EQ(fsfsp_GetExtendedMap(r, -1, 0, 6), 0);
    EXPECT_EQ(FSMapInfo_CompactExtents(r->map)[0].BlockOffset, 9000);
    EXPECT_EQ(r->leaseLength, (uint32_t)cfg.writeLease);
    fsf_setFileSize(r, 300000);
    EXPECT_EQ(fsf_close(r), 0);
    EXPECT_EQ(mdcSize("/f"), 300000);
    expectLedger();
}

TEST_F(Open, SetSizeLeaseRulesAndRenewals)
{
    ASSERT_EQ(open("/mnt/a/f", 1, FSF_MODE_WRITE, 0), 0);
    IR *r = ir(1);
    mdc().leaseGrant = 0;
    cfg.writeLease = 0;
    setClock(777000);
    EXPECT_EQ(fsfsp_setSize(r, 10), 0);
    EXPECT_EQ(r->leaseLength, 5000u);
    EXPECT_EQ(r->leaseStart, 777000u);
    EXPECT_EQ(r->sizeSent, 10);
    cfg.writeLease = 60000;
    EXPECT_EQ(fsfsp_setSize(r, 10), 0);
    EXPECT_EQ(r->leaseLength, 60000u);
    EXPECT_EQ(fsfsp_renewLease(r), 0);
    EXPECT_EQ(last(SP_FC_SETSIZE).size, -1);
    EXPECT_EQ(r->sizeSent, -1);
    EXPECT_EQ(fsfsp_setSize(r, r->map->allocation + 1), 0);
    EXPECT_EQ(last(SP_FC_SETSIZE).size, r->map->allocation);
    fsf_close(r);
    expectLedger();
}

// The size told stops at the allocation, as far as fused writes reach; a file that runs over
// NFS grew there, past it, and its close tells that size, so that the controller keeps the bytes.
TEST_F(Open, CloseOfAFileRunningOverNfsTellsTheSizePastTheAllocation)
{
    for (bool overNfs : {false, true}) {
        SCOPED_TRACE(overNfs);
        ASSERT_EQ(open("/mnt/a/f", 1, FSF_MODE_WRITE, 0), 0);
        IR *r = ir(1);
        int64_t alloc = r->map->allocation, beyond = alloc + 1000000;
        fsf_setFileSize(r, beyond);
        r->forceLAN = overNfs;
        EXPECT_EQ(fsf_close(r), 0);
        EXPECT_EQ(last(SP_FC_CLOSE).size, overNfs ? beyond : alloc);
    }
    expectLedger();
}

TEST_F(Open, RepliesThatCarryNoAnswerDoNotCount)
{
    ASSERT_EQ(open("/mnt/a/f", 1, FSF_MODE_WRITE, 0), 0);
    IR *r = ir(1);
    int64_t alloc = r->map->allocation;
    mdc().fault({SP_FC_GETEXTENDEDMAP, Fault::HeaderOnly, FS_E_NOHANDLER});
    EXPECT_EQ(fsfsp_GetExtendedMap(r, -1, 0, 6), FSF_E_SHORTREPLY);
    EXPECT_EQ(r->map->allocation, alloc);
    mdc().fault({SP_FC_SETSIZE, Fault::HeaderOnly, FS_E_NOHANDLER});
    fsf_setFileSize(r, 100);
    EXPECT_EQ(fsfsp_setSize(r, 100), FSF_E_SHORTREPLY);
    EXPECT_NE(r->sizeSent, 100);
    mdc().fault({SP_FC_CLOSE, Fault::HeaderOnly, FS_E_NOHANDLER});
    EXPECT_EQ(fsf_close(r), FSF_E_SHORTREPLY);
}

// A map refresh that asks for no allocation sends no size; the size the file has here was
// never told to the controller and must still go out with the Close.
TEST_F(Open, AMapRefreshDoesNotMarkAnUnsentSizeAsSent)
{
    mdc().files["/export|/f"].size = 1000;
    ASSERT_EQ(open("/mnt/a/f", 1, FSF_MODE_WRITE, 1000), 0);
    IR *r = ir(1);
    fsf_setFileSize(r, 5000);
    ASSERT_EQ(fsfsp_GetExtendedMap(r, -1, 0, 6), 0);
    EXPECT_EQ(last(SP_FC_GETEXTENDEDMAP).size, -1);
    EXPECT_EQ(r->localSize, 5000);
    EXPECT_EQ(r->sizeSent, 1000);
    EXPECT_EQ(fsf_close(r), 0);
    EXPECT_EQ(mdcSize("/f"), 5000);
    expectLedger();
}

TEST_F(Open, ExtendingTheMapAsksUntilTheWantedAllocationIsCovered)
{
    ASSERT_EQ(open("/mnt/a/f", 1, FSF_MODE_WRITE, 0), 0);
    IR *r = ir(1);
    cfg.hyper2 = 0;
    EXPECT_EQ(fsfsp_GetExtendedMap(r, 1 << 20, r->map->allocation, 6), 0);
    EXPECT_GE(r->map->allocation, 1 << 20);
    // A controller that stops growing the allocation ends the chain.
    mdc().maxAllocation = 2 << 20;
    int before = mdc().count(SP_FC_GETEXTENDEDMAP);
    EXPECT_EQ(fsfsp_GetExtendedMap(r, 8 << 20, r->map->allocation, 6), FS_E_NOSPACE);
    EXPECT_LE(mdc().count(SP_FC_GETEXTENDEDMAP) - before, 2);
    EXPECT_EQ(r->map->allocation, 2 << 20);
    fsf_close(r);
    expectLedger();
}

// A volume with room for a write but not for the extension asked for ahead of it: the write's
// own allocation is asked for alone and given. A write without room for even that is told so.
TEST_F(Open, AVolumeWithoutRoomForTheExtensionStillGivesTheWriteItsBytes)
{
    ASSERT_EQ(open("/mnt/a/f", 1, FSF_MODE_WRITE, 0), 0);
    IR *r = ir(1);
    ASSERT_GT(cfg.hyper2, 8 << 20);
    mdc().room = 8 << 20;
    int before = mdc().count(SP_FC_GETEXTENDEDMAP);
    EXPECT_EQ(fsfsp_GetExtendedMap(r, 1 << 20, r->map->allocation, 6), 0);
    EXPECT_EQ(r->map->allocation, 1 << 20);
    EXPECT_EQ(last(SP_FC_GETEXTENDEDMAP).alloc, 1 << 20);
    EXPECT_EQ(mdc().count(SP_FC_GETEXTENDEDMAP) - before, 2);
    before = mdc().count(SP_FC_GETEXTENDEDMAP);
    EXPECT_EQ(fsfsp_GetExtendedMap(r, 16 << 20, r->map->allocation, 6), FS_E_NOSPACE);
    EXPECT_EQ(last(SP_FC_GETEXTENDEDMAP).alloc, 16 << 20);
    EXPECT_EQ(mdc().count(SP_FC_GETEXTENDEDMAP) - before, 2);
    EXPECT_EQ(r->map->allocation, 1 << 20);
    // A file opened without the extension asks for its write alone, once.
    r->hyperExcluded = 1;
    before = mdc().count(SP_FC_GETEXTENDEDMAP);
    EXPECT_EQ(fsfsp_GetExtendedMap(r, 2 << 20, r->map->allocation, 6), 0);
    EXPECT_EQ(mdc().count(SP_FC_GETEXTENDEDMAP) - before, 1);
    fsf_close(r);
    expectLedger();
}

// A map reply that names another volume moves the file, and its references, to that volume's
// mount.
TEST_F(Open, AFileOnAnotherVolumeMovesToThatVolumesMount)
{
    memcpy(mdc().cookie, "VOL2", 4);
    FusedMount t{};
    snprintf(t.mountPath, sizeof t.mountPath, "/mnt/b");
    snprintf(t.host, sizeof t.host, "mdc");
    snprintf(t.share, sizeof t.share, "/export2");
    FusedMount *b = nullptr;
    ASSERT_EQ(fsf_GetAndAddMount(&t, nullptr, &b), 0);
    ASSERT_EQ(open("/mnt/a/f", 1, FSF_MODE_READ, 10), 0);
    IR *r = ir(1);
    EXPECT_EQ(r->mount, b);
    EXPECT_EQ(m->refCount, 0);
    EXPECT_EQ(b->refCount, 1);
    ASSERT_EQ(open("/mnt/a/f", 1, FSF_MODE_READ, 10), 0);
    EXPECT_EQ(m->refCount, 0);
    EXPECT_EQ(b->refCount, 2);       // the join's reference counts where the file is
    fsf_close(r);
    fsf_close(r);
    EXPECT_EQ(b->refCount, 0);
    expectLedger();
}

TEST_F(Open, ClearingTheLocksLeavesACoreThatStillWorks)
{
    ASSERT_EQ(open("/mnt/a/f", 1, FSF_MODE_READ, 10), 0);
    EXPECT_EQ(fsf_clearAll(), FSF_IR_SLOTS);
    EXPECT_NE(ir(1)->mapLock, nullptr);
    sharedsem_Down(ir(1)->mapLock, 2);
    sharedsem_Up(ir(1)->mapLock, 2);
    EXPECT_EQ(fsf_close(ir(1)), 0);
    EXPECT_EQ(findAnyIR(), 0);
    expectLedger();
}

} // namespace

// Each fused open holds a reference on its process's pool of parallel-I/O workers until its
// close; an open the core refuses or does not fuse has no close, so it must take none.
TEST_F(Open, OnlyOpensThatKeepARecordHoldTheProcesssPool)
{
    cfg.pio = 1;
    mdc().files["/export|/p"].size = 100;
    mdc().files["/export|/q"].size = 100;
    cfg.minRead = 4096;
    ASSERT_EQ(open("/mnt/a/p", 1, FSF_MODE_READ, 100), 0);   // too small to fuse
    EXPECT_EQ(ir(1), nullptr);
    EXPECT_EQ(stripeio_poolCount(), 0);
    cfg.minRead = 0;
    ASSERT_EQ(open("/mnt/a/p", 1, FSF_MODE_READ, 100), 0);
    ASSERT_EQ(open("/mnt/a/p", 1, FSF_MODE_READ, 100), 0);   // joins
    ASSERT_EQ(open("/mnt/a/q", 2, FSF_MODE_WRITE, 100), 0);
    EXPECT_EQ(stripeio_poolCount(), 1);
    EXPECT_EQ(fsf_close(ir(1)), 0);
    EXPECT_EQ(fsf_close(ir(2)), 0);
    EXPECT_EQ(stripeio_poolCount(), 1);                       // one open of /p is left
    EXPECT_EQ(fsf_close(ir(1)), 0);
    // The last close orders the pool's workers to stop; the last of them to leave frees it.
    for (int i = 0; i < 500 && stripeio_poolCount() != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(stripeio_poolCount(), 0);
    EXPECT_EQ(stripeio_workerCount(), 0);
}

// An open of a file whose last close is still waiting for the controller's answer waits for it:
// until then the server's file has the size allocated ahead for it, not the file's.
TEST_F(Open, AnOpenWaitsUntilTheLastCloseOfItsFileIsAnswered)
{
    cfg.lanTimeout = 1000;   // the wait's bound lies far past the test's own
    mdc().files["/export|/w"].size = 10;
    ASSERT_EQ(open("/mnt/a/w", 1, FSF_MODE_WRITE, 10), 0);
    std::atomic<bool> inClose{false}, release{false}, waited{false};
    mdc().onRequest = [&](const Request &r) {
        if (r.function != SP_FC_CLOSE)
            return;
        inClose = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::thread closer([&] { fsf_close(ir(1)); });
    while (!inClose)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(fsf_waitForClose(key(2), key(2)), 0) << "another file waits for nothing";
    std::thread opener([&] {
        EXPECT_EQ(fsf_waitForClose(key(1), key(1)), 0);
        waited = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(waited) << "the open went on while the Close was unanswered";
    release = true;
    closer.join();
    opener.join();
    EXPECT_TRUE(waited);
    mdc().onRequest = nullptr;
}
