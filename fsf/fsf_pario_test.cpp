// Parallel per-disk I/O: hand-out of member disks to a process's workers, pools made and
// dissolved by references, transfers of one process racing for few workers, stop orders that
// arrive while a worker runs, and the shutdown that stops every worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "fsf/testing/fake_disks.h"
#include "fsf/testing/fixture.h"
#include "fsf/testing/volmaps.h"
#include "runtime/user/testlog.h"

using namespace fake;

namespace {

constexpr int kPid = 77;

bool waitFor(const std::function<bool()> &done)
{
    for (int i = 0; i < 5000; i++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

class Pario : public CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        cfg.pio = 1;
        useMemoryDisks(4, 1 << 20);
        ASSERT_EQ(stripeio_Initialize(), 0);
    }
    void TearDown() override
    {
        stripeio_Shutdown();
        EXPECT_EQ(stripeio_workerCount(), 0);
        EXPECT_EQ(stripeio_poolCount(), 0);
        dropDisks();
    }
    // A canonical map of the given pieces (file offsets follow each other).
    static Rec<FSMapInfo> cmap(const std::vector<std::pair<int32_t, int64_t>> &ordDisk, int64_t bytes)
    {
        std::vector<VerboseExtent> p;
        int64_t at = 0;
        for (auto &[ord, disk] : ordDisk) {
            p.push_back({at, disk, bytes, ord, 0});
            at += bytes;
        }
        auto m = makeMap(FS_EXT_CANONICAL, p, at);
        return m;
    }
    BlockIORequest request(VolInfo *v, FSMapInfo *m, int op, void *buf, int64_t n, int pid = kPid)
    {
        BlockIORequest r{};
        r.op = op;
        r.align = v->BlockSize;
        r.vol = v;
        r.map = m;
        r.addr = {buf, (size_t)n, VMEM_ADDR_USER, 0};
        r.pid = pid;
        return r;
    }
    Rec<VolInfo> vol(int n)
    {
        std::vector<DiskSpec> d(n, DiskSpec{2048});
        return makeVol(FS_GLOM_SIMPLE, 0, 512, d);
    }
};

TEST_F(Pario, EachDiskGoesToOneWorkerWithItsPiecesInFileOrder)
{
    cfg.pioThreads = 10;
    auto v = vol(4);
    auto m = cmap({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 4096}, {1, 4096}}, 4096);
    std::vector<uint8_t> data(6 * 4096);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i / 4096 + 1);
    diskSet().record = true;
    stripeio_open(kPid);   // the process's open file holds the pool
    BlockIORequest r = request(v.get(), m.get(), BLOCKIO_WRITE, data.data(), (int64_t)data.size());
    EXPECT_EQ(stripeio_doIO(&r, m.get()), 0);
    EXPECT_EQ(diskSet().calls, 6);
    for (auto &c : diskSet().callOrdinals)
        EXPECT_EQ(c.size(), 1u);
    // Piece 5 (buffer offset 16 KiB) is the second piece of disk 0.
    uint8_t b[2];
    diskRead(0, 0, &b[0], 1);
    diskRead(0, 4096, &b[1], 1);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 5);
    diskRead(1, 4096, &b[0], 1);
    EXPECT_EQ(b[0], 6);
    EXPECT_EQ(stripeio_poolCount(), 1);
    EXPECT_EQ(stripeio_workerCount(), 10);
}

TEST_F(Pario, KernelMemoryAndParallelIOOffTakeNoPool)
{
    auto v = vol(2);
    auto m = cmap({{0, 0}, {1, 0}}, 512);
    uint8_t buf[1024];
    BlockIORequest r = request(v.get(), m.get(), BLOCKIO_READ, buf, 1024, 0);
    r.addr.space = VMEM_ADDR_KERNEL;
    EXPECT_EQ(stripeio_doIO(&r, m.get()), -1);
    EXPECT_EQ(stripeio_poolCount(), 0);

    // With parallel I/O off a pool that exists is left alone, its references too: the one
    // reference of the open is all the close has to drop.
    stripeio_open(kPid);
    ASSERT_EQ(stripeio_poolCount(), 1);
    cfg.pio = 0;
    r = request(v.get(), m.get(), BLOCKIO_READ, buf, 1024);
    EXPECT_EQ(stripeio_doIO(&r, m.get()), -1);
    stripeio_close(kPid);
    EXPECT_TRUE(waitFor([] { return stripeio_poolCount() == 0 && stripeio_workerCount() == 0; }));
}

TEST_F(Pario, OneWorkerServesTheDisksInTurnAndFailuresAreReported)
{
    cfg.pioThreads = 1;
    auto v = vol(3);
    auto m = cmap({{0, 0}, {1, 0}, {2, 0}}, 4096);
    std::vector<uint8_t> data(3 * 4096, 0x33), back(3 * 4096);
    stripeio_open(kPid);
    BlockIORequest w = request(v.get(), m.get(), BLOCKIO_WRITE, data.data(), (int64_t)data.size());
    EXPECT_EQ(stripeio_doIO(&w, m.get()), 0);
    BlockIORequest r = request(v.get(), m.get(), BLOCKIO_READ, back.data(), (int64_t)back.size());
    EXPECT_EQ(stripeio_doIO(&r, m.get()), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(stripeio_workerCount(), 1);

    cfg.pioThreads = 4;
    diskSet().failDisk = {0, 2};
    auto other = request(v.get(), m.get(), BLOCKIO_READ, back.data(), (int64_t)back.size(), kPid + 1);
    EXPECT_EQ(stripeio_doIO(&other, m.get()), -1);
}

TEST_F(Pario, TheLastCloseDissolvesThePoolAndTheNextTransferMakesANewOne)
{
    cfg.pioThreads = 3;
    stripeio_open(kPid);
    stripeio_open(kPid);
    EXPECT_EQ(stripeio_workerCount(), 3);
    stripeio_close(kPid);
    EXPECT_EQ(stripeio_poolCount(), 1);
    stripeio_close(kPid);
    EXPECT_TRUE(waitFor([] { return stripeio_poolCount() == 0 && stripeio_workerCount() == 0; }));

    TestLog log(LOG_LEVEL_DEBUG1);
    auto v = vol(2);
    auto m = cmap({{0, 0}, {1, 0}}, 512);
    uint8_t buf[1024];
    BlockIORequest r = request(v.get(), m.get(), BLOCKIO_READ, buf, 1024);
    EXPECT_EQ(stripeio_doIO(&r, m.get()), 0);
    EXPECT_EQ(log.count("77 stripeio_doIO creating a thread pool."), 1u);
    // The transfer's own reference was the pool's only one.
    EXPECT_TRUE(waitFor([] { return stripeio_poolCount() == 0 && stripeio_workerCount() == 0; }));
}

TEST_F(Pario, ManyTransfersOfOneProcessShareFewWorkersWhileItsFilesOpenAndClose)
{
    cfg.pioThreads = 1;
    auto v = vol(2);
    constexpr int kThreads = 3, kRounds = 200;
    std::atomic<int> bad{0};
    std::atomic<bool> stop{false};
    stripeio_open(kPid);
    // Opens and closes of the process's other files, with a close too many now and then: the
    // pool may dissolve under running transfers.
    std::thread churn([&] {
        for (int i = 0; !stop; i++) {
            stripeio_open(kPid);
            if (i % 3 == 0)
                stripeio_close(kPid);
            stripeio_close(kPid);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            // Each thread has blocks of its own on both disks. Through the dispatch, as the
            // engine runs it: a parallel transfer that fails is redone serially.
            auto fm = makeMap(FS_EXT_VERBOSE,
                              std::vector<VerboseExtent>{{0, t * 8192, 4096, 0, 0},
                                                         {4096, t * 8192, 4096, 1, 0},
                                                         {8192, t * 8192 + 4096, 4096, 0, 0}},
                              3 * 4096);
            std::vector<uint8_t> data(3 * 4096), back(3 * 4096);
            for (int i = 0; i < kRounds; i++) {
                std::fill(data.begin(), data.end(), (uint8_t)(t * 50 + i));
                BlockIORequest w = request(v.get(), fm.get(), BLOCKIO_WRITE, data.data(), (int64_t)data.size());
                BlockIORequest r = request(v.get(), fm.get(), BLOCKIO_READ, back.data(), (int64_t)back.size());
                if (blockio_parallelBlockIO(&w) != 0 || blockio_parallelBlockIO(&r) != 0 || back != data)
                    bad++;
            }
        });
    for (auto &t : ts)
        t.join();
    stop = true;
    churn.join();
    EXPECT_EQ(bad, 0);
    stripeio_close(kPid);
    EXPECT_TRUE(waitFor([] { return stripeio_workerCount() == 0; }));
}

TEST_F(Pario, AStopOrderThatComesWhileAWorkerRunsIsKeptAndACloseSkipsADyingPool)
{
    cfg.pioThreads = 1;
    auto v = vol(2);
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, release = false;
    std::atomic<bool> first{true};
    diskSet().failIf = [&](const PieceIO &) {
        if (first.exchange(false)) {
            std::unique_lock<std::mutex> g(mu);
            inside = true;
            cv.notify_all();
            cv.wait(g, [&] { return release; });
        }
        return false;
    };
    auto fm = makeMap(FS_EXT_VERBOSE, std::vector<VerboseExtent>{{0, 0, 4096, 0, 0}, {4096, 0, 4096, 1, 0}}, 8192);
    std::vector<uint8_t> data(8192, 0x7E), back(8192);
    int32_t rc = -99;
    std::thread t([&] {
        BlockIORequest w = request(v.get(), fm.get(), BLOCKIO_WRITE, data.data(), 8192);
        rc = blockio_parallelBlockIO(&w);
    });
    {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return inside; });
    }
    // The pool's one worker is running the transfer: a close drops the transfer's reference
    // and dissolves the pool; an open makes a new pool, and the close after it belongs to the
    // new pool, not to the dying one.
    stripeio_close(kPid);
    stripeio_open(kPid);
    EXPECT_EQ(stripeio_poolCount(), 2);
    stripeio_close(kPid);
    {
        std::lock_guard<std::mutex> g(mu);
        release = true;
    }
    cv.notify_all();
    t.join();
    EXPECT_EQ(rc, 0);   // the disk the dying pool did not take was redone serially
    BlockIORequest r = request(v.get(), fm.get(), BLOCKIO_READ, back.data(), 8192, 0);
    EXPECT_EQ(blockio_parallelBlockIO(&r), 0);
    EXPECT_EQ(back, data);
    // Both pools go away on their own: the worker that was told to stop while it ran did stop.
    EXPECT_TRUE(waitFor([] { return stripeio_poolCount() == 0 && stripeio_workerCount() == 0; }));
}

TEST_F(Pario, ShutdownStopsEveryWorkerAndTheLayerStartsAgain)
{
    cfg.pioThreads = 4;
    for (int pid : {11, 12, 13})
        stripeio_open(pid);
    EXPECT_EQ(stripeio_poolCount(), 3);
    EXPECT_EQ(stripeio_workerCount(), 12);
    stripeio_Shutdown();
    EXPECT_EQ(stripeio_workerCount(), 0);
    EXPECT_EQ(stripeio_poolCount(), 0);
    ASSERT_EQ(stripeio_Initialize(), 0);
    auto v = vol(2);
    auto m = cmap({{0, 0}, {1, 0}}, 512);
    uint8_t buf[1024];
    BlockIORequest r = request(v.get(), m.get(), BLOCKIO_READ, buf, 1024);
    EXPECT_EQ(stripeio_doIO(&r, m.get()), 0);
}

} // namespace
