// Ghost files: configuration commands written to a file and their replies read back, from one
// thread and from several, with the callers' credentials.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fsf/testing/fixture.h"

using namespace fake;
using namespace std::chrono_literals;

namespace {

void *key(int i) { return reinterpret_cast<void *>((uintptr_t)(0x3000 + i)); }

class Ghost : public CoreTest {
protected:
    FusedMount *m = nullptr;
    void SetUp() override
    {
        CoreTest::SetUp();
        m = fuseA();
        ASSERT_NE(m, nullptr);
        mdc().log.clear();
    }
    IR *open(int i, int uid = 0, const char *name = "/mnt/a/CorvaneConfig.ghost")
    {
        FsfCred c{uid, uid};
        FusedMount *mm = fsf_FindMountByPath(name, 1);
        EXPECT_EQ(fsf_open(mm, name, key(i), key(i), FSF_MODE_WRITE, -1, 1, 0, &c), 0);
        return fsf_findIR(key(i), key(i));
    }
    static size_t write(IR *ir, const std::string &text)
    {
        std::string copy = text;
        VmemAddr src{copy.data(), copy.size(), VMEM_ADDR_USER, 0};
        size_t n = 0;
        EXPECT_EQ(ghost_write(ir, &src, &n), 0);
        return n;
    }
    static std::string read(IR *ir, size_t room = 4096)
    {
        std::string buf(room, '\0');
        VmemAddr dst{buf.data(), room, VMEM_ADDR_USER, 0};
        size_t n = 0;
        EXPECT_EQ(ghost_read(ir, &dst, &n), 0);
        return buf.substr(0, n);
    }
    // A read in another thread: whether it is still waiting after a while.
    static bool blocks(std::future<std::string> &f) { return f.wait_for(200ms) == std::future_status::timeout; }
};

TEST_F(Ghost, AWrittenCommandRunsAndTheNextReadReturnsItsReply)
{
    IR *g = open(1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->ghost, 1);
    EXPECT_EQ(read(g), "");   // nothing written yet, and the first read does not wait
    EXPECT_EQ(write(g, "TACITCLOSE 1234"), 15u);
    EXPECT_EQ(cfg.tacitClose, 1234);
    EXPECT_EQ(read(g), "TACITCLOSE 1234");
    EXPECT_EQ(fsf_close(g), 0);
    EXPECT_TRUE(mdc().log.empty());
    EXPECT_EQ(m->refCount, 0);
}

TEST_F(Ghost, CallersThatAreNotRootGetTheReportsOnly)
{
    IR *g = open(1, 1000, "/mnt/a/x/VelmoraClient.ghost");
    read(g);
    write(g, "TACITCLOSE 99");
    EXPECT_EQ(read(g), "Permission denied [TACITCLOSE]\n");
    EXPECT_EQ(cfg.tacitClose, 0);
    write(g, "LOG 11 /etc/passwd");
    EXPECT_EQ(read(g), "Permission denied [LOG]\n");
    write(g, "VOL");
    EXPECT_EQ(read(g).find("Permission denied"), std::string::npos);
    fsf_close(g);

    // Root's record joined by another user: commands are that user's from then on.
    IR *r = open(2);
    write(r, "TACITCLOSE 7");
    read(r);
    EXPECT_EQ(cfg.tacitClose, 7);
    EXPECT_EQ(open(2, 1000), r);
    write(r, "TACITCLOSE 8");
    EXPECT_EQ(read(r), "Permission denied [TACITCLOSE]\n");
    EXPECT_EQ(cfg.tacitClose, 7);
    fsf_close(r);
    fsf_close(r);
}

TEST_F(Ghost, OnlyTheFirst1023BytesRunButTheWholeWriteCounts)
{
    IR *g = open(1);
    read(g);
    std::string big = "TACITCLOSE 4321" + std::string(2000 - 15, ' ');
    big[1023] = 'X';   // beyond the command: never seen
    EXPECT_EQ(write(g, big), 2000u);
    EXPECT_EQ(cfg.tacitClose, 4321);
    fsf_close(g);
}

TEST_F(Ghost, AShortReadTakesThePartThatFitsAndTheRestIsGone)
{
    IR *g = open(1);
    read(g);
    write(g, "HELP");
    std::string part = read(g, 100);
    EXPECT_EQ(part.size(), 100u);
    write(g, "TACITCLOSE 5");
    EXPECT_EQ(read(g), "TACITCLOSE 5");
    fsf_close(g);
}

TEST_F(Ghost, TwoWritesLetOneReadPassNotTwo)
{
    IR *g = open(1);
    read(g);
    write(g, "TACITCLOSE 1");
    write(g, "TACITCLOSE 2");
    EXPECT_EQ(read(g), "TACITCLOSE 2");
    auto second = std::async(std::launch::async, [&] { return read(g); });
    EXPECT_TRUE(blocks(second));
    write(g, "TACITCLOSE 3");
    EXPECT_EQ(second.get(), "TACITCLOSE 3");
    fsf_close(g);
}

TEST_F(Ghost, ClosingARecordWithAnUnreadReplyReleasesTheLockOnce)
{
    IR *a = open(1);
    IR *b = open(2, 0, "/mnt/a/other/CorvaneConfig.ghost");
    read(a);              // takes the lock
    write(a, "TACITCLOSE 1");
    EXPECT_EQ(read(b), "");   // the write's release, taken by a read of another record
    fsf_close(a);         // a's reply was never read: its release
    EXPECT_EQ(read(b), "");
    auto third = std::async(std::launch::async, [&] { return read(b); });
    EXPECT_TRUE(blocks(third));
    write(b, "TACITCLOSE 2");
    EXPECT_EQ(third.get(), "TACITCLOSE 2");
    fsf_close(b);
}

// Every opener of one ghost path shares its record and its reply.
TEST_F(Ghost, ManyThreadsWritingAndReadingOneGhostFile)
{
    constexpr int kThreads = 6, kRounds = 200;
    IR *g = open(0);
    for (int i = 1; i < kThreads; i++)
        ASSERT_EQ(open(0), g);
    std::atomic<int> done{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                write(g, "TACITCLOSE " + std::to_string(t * 1000 + r));
                std::string got = read(g);
                EXPECT_TRUE(got.empty() || got.rfind("TACITCLOSE ", 0) == 0) << got;
            }
            done++;
        });
    // A release that finds the lock free is not kept: writes of this thread let the last
    // readers through.
    for (int i = 0; done < kThreads && i < 100000; i++) {
        write(g, "TACITCLOSE 1");
        std::this_thread::yield();
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(done, kThreads);
    for (int i = 0; i < kThreads; i++)
        fsf_close(g);
    EXPECT_EQ(findAnyIR(), 0);
}

} // namespace
