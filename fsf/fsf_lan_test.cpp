// The LAN client against the fake controller: retries, time-outs, stale and foreign replies,
// oversize and short replies, message ids.
#include <gtest/gtest.h>

#include "fsf/testing/fixture.h"
#include "runtime/core/log.h"
#include "runtime/user/testlog.h"

using namespace fake;

namespace {

constexpr int kTimeout = 1106;   // the transport's time-out

class Lan : public CoreTest {
protected:
    // One SetSize exchange through the core's exchange; the reply stays in `reply`.
    int exchange(int cap = (int)sizeof(LanSetSizeResp), int *got = nullptr)
    {
        // A new frame for each call gives each exchange its own message id; the retries inside one
        // exchange share it.
        req = frame(sizeof(LanSetSize), SP_FC_SETSIZE);
        // The buffer is 64 KiB whatever cap says, and the 0xEE fill shows which bytes the client
        // touched, even past cap.
        reply.assign(65536, 0xEE);
        // In and out: the capacity goes in and the length of the reply comes back, or 0 when the
        // reply is refused.
        int len = cap;
        int rc = fsfLAN_SendAndReceiveWithTimeout("mdc", req.data(), reply.data(), &len, &sent);
        if (got)
            *got = len;
        return rc;
    }
    const lanheader *rep() const { return reinterpret_cast<const lanheader *>(reply.data()); }
    std::vector<unsigned char> req, reply;
    uint32_t sent = 0;
};

TEST_F(Lan, AttemptsFollowTheRetrySettingAndStopWhenTheQueueIsDead)
{
    // A setting of 0 still makes one attempt. With 3, two time-outs leave one attempt for the good
    // reply, while four queued time-outs use three sends and then fail. A killed queue ends the
    // exchange after one send even with 20 allowed.
    struct Case {
        int retries;
        std::vector<int> transport;   // results of the first attempts (then a good reply)
        int sends, rc, commErrs;
    } cases[] = {
        {0, {kTimeout}, 1, kTimeout, 1},
        {1, {kTimeout}, 1, kTimeout, 1},
        {3, {kTimeout, kTimeout, kTimeout, kTimeout}, 3, kTimeout, 3},
        {3, {kTimeout, kTimeout}, 3, 0, 2},
        {20, {FS_E_CORQ_QKILLED}, 1, FS_E_CORQ_QKILLED, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.retries);
        // Also drops faults left queued: the third case uses only three of its four, and the
        // leftover would spoil the fourth case.
        resetMdc();
        stats = CorvaneStats{};
        cfg.lanRetries = c.retries;
        for (int t : c.transport)
            mdc().fault({SP_FC_SETSIZE, Fault::Transport, t});
        EXPECT_EQ(exchange(), c.rc);
        EXPECT_EQ(mdc().sends, c.sends);
        EXPECT_EQ(stats.nCommErrs, c.commErrs);
        // One message per exchange, however many attempts it took; sent counts it only when the
        // exchange succeeds.
        EXPECT_EQ(stats.nMsgs, 1);
        EXPECT_EQ(stats.sent[SP_FC_SETSIZE], c.rc == 0 ? 1 : 0);
    }
}

TEST_F(Lan, StaleRepliesCostAnAttemptEachAndAllStaleGives408)
{
    TestLog log(LOG_LEVEL_ERROR);
    for (int i = 0; i < 3; i++)
        mdc().fault({SP_FC_SETSIZE, Fault::StaleId});
    EXPECT_EQ(exchange(), FS_E_FAILED);
    EXPECT_EQ(mdc().sends, 3);
    EXPECT_EQ(stats.nMisMatch, 3);
    EXPECT_EQ(log.count("message id mismatch"), 3u);

    // A stale reply, then the right one: every attempt carries the request's one id.
    resetMdc();
    mdc().fault({SP_FC_SETSIZE, Fault::StaleId});
    EXPECT_EQ(exchange(), 0);
    ASSERT_EQ(mdc().log.size(), 2u);
    EXPECT_EQ(memcmp(mdc().log[0].id, mdc().log[1].id, 16), 0);
}

TEST_F(Lan, TheSendTimeIsTakenOnceBeforeTheFirstAttempt)
{
    // The hook runs for timed-out attempts too, so two time-outs and the good reply move the clock
    // by 3 x 1000 while sent keeps the value from before the first.
    mdc().onRequest = [](const Request &) { advanceClock(1000); };
    mdc().fault({SP_FC_SETSIZE, Fault::Transport, kTimeout});
    mdc().fault({SP_FC_SETSIZE, Fault::Transport, kTimeout});
    uint32_t before = now();
    EXPECT_EQ(exchange(), 0);
    EXPECT_EQ(sent, before);
    EXPECT_EQ(now(), before + 3000);
}

TEST_F(Lan, RepliesThatAnswerNothingAreRefused)
{
    // Each case queues a single fault, so a retry would meet a good reply and return 0. The
    // expected codes therefore also show that these refusals end the exchange at once, unlike
    // time-outs and stale ids.
    struct Case {
        const char *what;
        Fault f;
        int rc;
        int overflow;
    } cases[] = {
        {"wrong function", {SP_FC_SETSIZE, Fault::WrongFunction}, FS_E_FUNCTION, 0},
        {"header-only error reply", {SP_FC_SETSIZE, Fault::HeaderOnly, FS_E_NOHANDLER}, FSF_E_SHORTREPLY, 0},
        {"cut short", {SP_FC_SETSIZE, Fault::Truncate, 60}, FSF_E_SHORTREPLY, 0},
        {"header result", {SP_FC_SETSIZE, Fault::Corrupt, 0,
                           [](unsigned char *r, int &) { reinterpret_cast<lanheader *>(r)->result = FS_E_MSGLENGTH; }},
         FS_E_MSGLENGTH, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        stats = CorvaneStats{};
        mdc().fault(c.f);
        int got = -1;
        EXPECT_EQ(exchange(sizeof(LanSetSizeResp), &got), c.rc);
        // The length went in as the full capacity, so 0 means the client cleared it on refusal.
        EXPECT_EQ(got, 0);
        EXPECT_EQ(stats.received[SP_FC_SETSIZE], 0);
        EXPECT_EQ(stats.nMisMatch, c.rc == FS_E_FUNCTION ? 1 : 0);
    }
}

TEST_F(Lan, AReplyLongerThanTheBufferIsCutAndStillUsable)
{
    // The header claims 70000 bytes against a capacity of 65536. The length is cut to the capacity
    // and FS_E_OVERFLOW returned, yet the reply counts as received and got stays above 0, unlike a
    // refused one.
    mdc().fault({SP_FC_SETSIZE, Fault::LongLength, 70000});
    int got = 0;
    EXPECT_EQ(exchange(65536, &got), FS_E_OVERFLOW);
    EXPECT_EQ(rep()->length, 65536);
    EXPECT_EQ(stats.nOverflow, 1);
    EXPECT_EQ(stats.sent[SP_FC_SETSIZE], 1);
    EXPECT_EQ(stats.received[SP_FC_SETSIZE], 1);
    EXPECT_GT(got, 0);
}

TEST_F(Lan, AForeignReplyHeaderIsReadInThisHostsOrder)
{
    mdc().foreign = true;
    int got = 0;
    EXPECT_EQ(exchange(sizeof(LanSetSizeResp), &got), 0);
    // A reply carries the negated function code, which matches here only if the header was
    // converted first.
    EXPECT_EQ(rep()->functionCode, -SP_FC_SETSIZE);
    EXPECT_EQ(rep()->length, (int)sizeof(LanSetSizeResp));
    EXPECT_EQ(got, (int)sizeof(LanSetSizeResp));
    EXPECT_EQ(stats.received[SP_FC_SETSIZE], 1);
}

TEST_F(Lan, TheReplyBufferHoldsZerosWhereTheReplyDidNotWrite)
{
    mdc().fault({SP_FC_SETSIZE, Fault::Transport, kTimeout});
    int got = 0;
    EXPECT_EQ(exchange(256, &got), 0);
    for (int i = sizeof(LanSetSizeResp); i < 256; i++)
        ASSERT_EQ(reply[i], 0) << i;
    // Clearing stops at the capacity passed in: bytes up to 255 are zero and the byte after them
    // keeps its fill.
    EXPECT_EQ(reply[256], 0xEE);
}

TEST_F(Lan, EveryRequestGetsANewIdWhoseTimeWordIsTheFirstMessagesClock)
{
    uint32_t first = now();
    auto a = frame(sizeof(LanClose), SP_FC_CLOSE);
    advanceClock(5000);
    auto b = frame(sizeof(LanClose), SP_FC_CLOSE);
    const auto *ha = reinterpret_cast<const lanheader *>(a.data());
    const auto *hb = reinterpret_cast<const lanheader *>(b.data());
    uint32_t wa[4], wb[4];
    memcpy(wa, ha->messageID, 16);
    memcpy(wb, hb->messageID, 16);
    // Word 0 counts messages, word 1 holds the clock of the first one and the last two stay zero.
    // The 5000 ms step shows that the second id does not take the time again.
    EXPECT_EQ(wb[0], wa[0] + 1);
    EXPECT_EQ(wa[1], first);
    EXPECT_EQ(wb[1], first);
    EXPECT_EQ(wb[2] | wb[3], 0u);
    EXPECT_EQ(ha->byteOrder, 1);
    EXPECT_EQ(ha->revision, 230);
    EXPECT_EQ(ha->flags, 1);
    EXPECT_EQ(ha->length, (int)sizeof(LanClose));
}

TEST_F(Lan, TextBecomesOneUnitPerByteCutToTheCapacity)
{
    FSUNI u[4];
    // The byte must be widened unsigned: sign extension would not give 0x00E9.
    OSL_MultiByte2Uni(u, "\xE9z", 4);
    EXPECT_EQ(u[0], 0x00E9);
    EXPECT_EQ(u[1], 'z');
    EXPECT_EQ(u[2], 0);
    // The capacity includes the terminator, so four units hold three characters and a zero.
    OSL_MultiByte2Uni(u, "abcdef", 4);
    EXPECT_EQ(u[2], 'c');
    EXPECT_EQ(u[3], 0);
}

TEST_F(Lan, TheProbeTakesTheControllersHeaderOnlyAnswer)
{
    auto req = frame(sizeof(lanheader), SP_FC_RUTHERE);
    std::vector<unsigned char> rep(8192);
    int len = 8192;
    // A header alone is a full answer to this call, whereas fsfLAN_SendAndReceiveWithTimeout
    // refuses one as FSF_E_SHORTREPLY.
    EXPECT_EQ(LAN_SendAndReceiveWithTimeout("mdc", cfg.spPort, req.data(), rep.data(), &len, 5, 1, nullptr), 0);
    EXPECT_EQ(len, 48);
}

} // namespace
