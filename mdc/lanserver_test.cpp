// Request server: header checks, dispatch, duplicate tracking and the tracker's bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "corvane/fserrors.h"
#include "mdc/mdc.h"
#include "mdc/testsupport.h"
#include "runtime/core/cormem.h"

using namespace mdct;

namespace {

std::atomic<int> g_calls;
std::atomic<bool> g_block;
std::atomic<bool> g_inHandler;

// Answers with a 60-byte reply whose body carries the call number, so copies are recognisable.
lanheader *countingHandler(lanheader *req, const unsigned char *)
{
    int n = ++g_calls;
    g_inHandler = true;
    for (int i = 0; i < 500 && g_block; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    g_inHandler = false;
    lanheader *r = SP_InitReply(req, 60, nullptr);
    memcpy(reinterpret_cast<unsigned char *>(r) + 48, &n, 4);
    return r;
}

// Builds no reply the first time (as a handler out of memory does), a reply afterwards.
lanheader *failingOnceHandler(lanheader *req, const unsigned char *)
{
    if (++g_calls == 1)
        return nullptr;
    return SP_InitReply(req, 60, nullptr);
}

class MdcLanServer : public ::testing::Test {
protected:
    LanServerInfo *srv = nullptr;
    std::vector<unsigned char> cc1 = commCookie("127.0.0.1"), cc2 = commCookie("127.0.0.2");

    void start(int limit)
    {
        g_MaxDuplicateMessages = limit;
        ASSERT_EQ(LAN_InitServer(&srv), 0);
        ASSERT_EQ(LAN_RegisterMessageHandler(srv, 5, countingHandler), 0);
        g_calls = 0;
        g_block = false;
    }
    void TearDown() override
    {
        if (srv)
            LAN_ResetServer(srv);
    }
    Bytes send(Bytes req, const std::vector<unsigned char> &cc, int count = -1)
    {
        if (count < 0)
            count = (int)req.size();
        req.resize(req.size() + 64);
        lanheader *r = LAN_ProcessMessage(req.data(), count, srv, cc.data());
        if (!r)
            return {};
        Bytes out(reinterpret_cast<unsigned char *>(r), reinterpret_cast<unsigned char *>(r) + r->length);
        cormem_free(r);
        return out;
    }
};

TEST_F(MdcLanServer, HeaderOnlyErrors)
{
    start(100);
    struct Case {
        int code, length, count, result;
    } cases[] = {
        {5, 47, 48, FS_E_MSGLENGTH},  {5, 0, 20, FS_E_MSGLENGTH}, {6, 48, 48, FS_E_NOHANDLER},
        {99, 48, 48, FS_E_NOHANDLER}, {-3, 48, 48, FS_E_NOHANDLER}, {150, 48, 48, FS_E_NOHANDLER},
    };
    int id = 1;
    for (auto &c : cases) {
        Bytes req = header(c.code, 48, id++);
        put<int32_t>(req, 28, c.length);
        Bytes r = send(req, cc1, c.count);
        ASSERT_EQ(r.size(), 48u) << c.code;
        EXPECT_EQ(get<int32_t>(r, 36), c.result) << c.code;
        EXPECT_EQ(get<int32_t>(r, 24), c.length >= 48 || c.count >= 28 ? -c.code : 0) << c.code;
        EXPECT_EQ(get<int32_t>(r, 28), 48);
        EXPECT_EQ(memcmp(r.data() + 8, req.data() + 8, 16), 0);
    }
    EXPECT_EQ(g_calls, 0);
}

// The lowest function code has no positive counterpart: its reply carries the code as the
// 32-bit negation leaves it. A 25-byte foreign datagram is enough to reach this, with a
// length of 0; a whole header in this host's order reaches the dispatch.
TEST_F(MdcLanServer, LowestFunctionCodeIsAnswered)
{
    start(100);
    Bytes nativeReq = header(INT32_MIN, 48, 21);
    Bytes foreignShort = toForeign(header(INT32_MIN, 48, 22));
    put<int32_t>(foreignShort, 28, 0);
    foreignShort.resize(25);
    const struct {
        const char *what;
        Bytes req;
        int result;
    } cases[] = {{"native", nativeReq, FS_E_NOHANDLER}, {"foreign, 25 bytes", foreignShort, FS_E_MSGLENGTH}};
    for (const auto &c : cases) {
        Bytes r = send(c.req, cc1);
        ASSERT_EQ(r.size(), 48u) << c.what;
        EXPECT_EQ(get<int32_t>(r, 0), 1) << c.what;
        EXPECT_EQ(get<int32_t>(r, 24), INT32_MIN) << c.what;
        EXPECT_EQ(get<int32_t>(r, 36), c.result) << c.what;
    }
    EXPECT_EQ(g_calls, 0);
}

TEST_F(MdcLanServer, ForeignHeaderAnsweredInOwnOrder)
{
    start(100);
    Bytes r = send(toForeign(header(99, 48, 7)), cc1);
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(get<int32_t>(r, 0), 1);
    EXPECT_EQ(get<int32_t>(r, 24), -99);
    EXPECT_EQ(get<int32_t>(r, 36), FS_E_NOHANDLER);
    EXPECT_EQ(get<int32_t>(r, 4), SP_REVISION);
}

TEST_F(MdcLanServer, RetryGetsStoredReplyAndUntrackedRunsAgain)
{
    start(100);
    Bytes req = header(5, 48, 1);
    Bytes first = send(req, cc1);
    uint32_t before = numDupsRepliedTo;
    Bytes again = send(req, cc1);
    EXPECT_EQ(first, again);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(numDupsRepliedTo, before + 1);
    // Same id from another sender is another request.
    Bytes other = send(req, cc2);
    EXPECT_EQ(g_calls, 2);
    EXPECT_NE(other, first);
    // Without the tracking flag every copy runs.
    Bytes untracked = header(5, 48, 2, 0);
    for (int i = 0; i < 3; i++)
        send(untracked, cc1);
    EXPECT_EQ(g_calls, 5);
}

TEST_F(MdcLanServer, RetryWhileInProcessIsDropped)
{
    start(100);
    g_block = true;
    Bytes req = header(5, 48, 9);
    Bytes firstReply;
    std::thread t([&] { firstReply = send(req, cc1); });
    for (int i = 0; i < 500 && !g_inHandler; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(g_inHandler);
    uint32_t before = numDupsDropped;
    EXPECT_TRUE(send(req, cc1).empty());
    EXPECT_EQ(numDupsDropped, before + 1);
    g_block = false;
    t.join();
    EXPECT_EQ(firstReply.size(), 60u);
    EXPECT_EQ(g_calls, 1);
}

TEST_F(MdcLanServer, RetryOfARequestLeftWithoutReplyRunsAgain)
{
    start(100);
    ASSERT_EQ(LAN_RegisterMessageHandler(srv, 4, failingOnceHandler), 0);
    Bytes req = header(4, 48, 11);
    EXPECT_TRUE(send(req, cc1).empty());
    uint32_t dropped = numDupsDropped;
    Bytes retry = send(req, cc1);
    EXPECT_EQ(retry.size(), 60u);
    EXPECT_EQ(g_calls, 2);
    EXPECT_EQ(numDupsDropped, dropped);
    EXPECT_EQ(send(req, cc1), retry);  // answered from the tracker from then on
    EXPECT_EQ(g_calls, 2);
}

TEST_F(MdcLanServer, TrackerBoundByCount)
{
    // After `answered` requests, a retry of `kept` is answered from the tracker and a retry of
    // `purged` runs again (0: no such request).
    struct Case {
        int limit, answered, kept, purged;
    } cases[] = {{100, 101, 3, 2}, {100, 100, 1, 0}, {1, 2, 0, 2}, {0, 3, 0, 3}, {-1, 1, 0, 1}};
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << " answered " << c.answered);
        start(c.limit);
        for (int i = 1; i <= c.answered; i++)
            send(header(5, 48, i), cc1);
        int calls = g_calls;
        if (c.kept) {
            send(header(5, 48, c.kept), cc1);
            EXPECT_EQ(g_calls, calls);
        }
        if (c.purged) {
            send(header(5, 48, c.purged), cc1);
            EXPECT_EQ(g_calls, calls + 1);
        }
        LAN_ResetServer(srv);
    }
}

TEST_F(MdcLanServer, CopiesFromManyThreadsAreHandledOnce)
{
    // Eight threads send the same 300 tracked requests, from two senders, at once: each request
    // of each sender runs once, and every other copy is dropped or answered with its reply.
    start(2000);
    constexpr int kIds = 300, kThreads = 8;
    std::vector<Bytes> replies[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kIds; i++)
                replies[t].push_back(send(header(5, 48, 1000 + i), t & 1 ? cc2 : cc1));
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(g_calls, 2 * kIds);
    for (int i = 0; i < kIds; i++) {
        for (int sender = 0; sender < 2; sender++) {
            Bytes stored = send(header(5, 48, 1000 + i), sender ? cc2 : cc1);
            ASSERT_EQ(stored.size(), 60u);
            for (int t = sender; t < kThreads; t += 2)
                EXPECT_TRUE(replies[t][i].empty() || replies[t][i] == stored) << i << " " << t;
        }
    }
    EXPECT_EQ(g_calls, 2 * kIds);
}

TEST_F(MdcLanServer, HandlerReadsZerosBeyondWhatArrived)
{
    start(100);
    // A full request, then a truncated one: the second must not see the first one's body.
    static int seen;
    LAN_RegisterMessageHandler(srv, 4, [](lanheader *req, const unsigned char *) -> lanheader * {
        seen = reinterpret_cast<LanSetSize *>(req)->key;
        return BuildReply(req, 0);
    });
    Bytes full = setSize(1, 0x1234, 10);
    send(full, cc1);
    EXPECT_EQ(seen, 0x1234);
    Bytes part = setSize(2, 0x5678, 10);
    send(part, cc1, 56);
    EXPECT_EQ(seen, 0);
}

TEST(MdcLanServerRegister, CodesOutsideTableRefused)
{
    LanServerInfo *s = nullptr;
    ASSERT_EQ(LAN_InitServer(&s), 0);
    EXPECT_EQ(LAN_RegisterMessageHandler(s, 100, countingHandler), 1);
    EXPECT_EQ(LAN_RegisterMessageHandler(s, -1, countingHandler), 1);
    EXPECT_EQ(LAN_RegisterMessageHandler(s, 99, countingHandler), 0);
}

}  // namespace
