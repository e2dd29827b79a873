/*
 * Runs the UDP transport over loopback against a real listener whose handler picks its behaviour
 * from the first byte of the request. A test obtains a port from listen, sends through exchange,
 * and judges the result by return code, reply bytes and the counters that the listener threads
 * update. Nothing here stops a listener, so its threads outlive the test that started it: whatever
 * they touch must be atomic and have static lifetime, and counts are compared as differences. Host
 * lookups go through a replaceable resolver that must be put back afterwards.
 */
#include "runtime/user/dgram.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/user/testlog.h"

namespace {

std::atomic<int> g_dumped{0};
// Raised on entry to the handler, before any reply goes out, so a client that holds its answer
// knows its own request is already counted.
std::atomic<int> g_received{0};
// Handlers running at once, per listener (its handler context).
struct Concurrency {
    // Touched by 'W' requests alone: running is the number of them now inside their sleep, max the
    // highest value running has reached.
    std::atomic<int> running{0}, max{0};
};
// Stands in when a listener is started with a null context; such listeners share it, so its max
// says nothing about one of them.
Concurrency g_anyListener;

} // namespace

// This program's own hook: the transport hands it every datagram received and every reply.
extern "C" void dumpData(const unsigned char *, int) { ++g_dumped; }

namespace {

using Clock = std::chrono::steady_clock;

// First byte of a request selects what the server does.
void serve(unsigned char *data, int len, DgramReplyContext *reply, void *ctx)
{
    Concurrency &conc = ctx ? *static_cast<Concurrency *>(ctx) : g_anyListener;
    ++g_received;
    switch (data[0]) {
    // The echo includes the leading 'E', so the reply is exactly as long as the request: "Ehello"
    // needs a room of 6.
    case 'E':
        DGRAM_SendReply(reply, data, len);
        break;
    case 'B': {
        std::vector<unsigned char> big(200, 'b');
        DGRAM_SendReply(reply, big.data(), static_cast<int>(big.size()));
        break;
    }
    case 'Z': {   // how many bytes behind this datagram are not zero
        // The scan relies on the handler's buffer being DGRAM_RECV_SIZE bytes long. After "Zshort"
        // it covers the 65536 - 6 = 65530 bytes behind the datagram.
        int stale = static_cast<int>(std::count_if(data + len, data + DGRAM_RECV_SIZE, [](unsigned char c) { return c != 0; }));
        DGRAM_SendReply(reply, &stale, sizeof stale);
        break;
    }
    case 'W': {
        int now = ++conc.running;
        // A failed exchange reloads m, so the loop ends either when this thread has stored now or
        // when another thread has recorded a value at least as high.
        for (int m = conc.max.load(); now > m && !conc.max.compare_exchange_weak(m, now);) {
        }
        // Long enough for requests sent together to overlap in the handler, and for a client with
        // a time-out of 0 to give up first.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        --conc.running;
        DGRAM_SendReply(reply, "w", 1);
        break;
    }
    default:   // 'S': silent
        break;
    }
}

// Binds to port 0 so that the kernel picks a free port, reads the number back and closes the
// socket. Another process may take the port before the caller binds it, so the result is a
// candidate and not a reservation. Returns 0 on failure.
uint16_t freePort()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// Tries up to 20 candidate ports, because one may be lost between freePort and the bind. Returns 0
// if none could be bound, which callers must check. A conc passed in must live as long as the
// process, since the threads keep using it.
uint16_t listen(int threads, Concurrency *conc = nullptr)
{
    for (int i = 0; i < 20; ++i) {
        uint16_t port = freePort();
        if (port && DGRAM_BindListener(port, serve, conc, threads) == 0)
            return port;
    }
    return 0;
}

// The buffer has at least one byte, so a room of 0 still comes with a real pointer. The reply
// string is overwritten whatever the return code, which lets a caller check that a failed exchange
// delivered no bytes.
int exchange(uint16_t port, const std::string &req, std::string *reply, int room, int timeout)
{
    std::vector<char> buf(static_cast<size_t>(std::max(room, 1)));
    int len = room;
    int rc = DGRAM_SendAndReceive("127.0.0.1", port, req.data(), static_cast<int>(req.size()),
                                  room >= 0 ? buf.data() : nullptr, &len, timeout);
    if (reply)
        reply->assign(buf.data(), static_cast<size_t>(std::max(len, 0)));
    return rc;
}

int g_lookups = 0;
int g_lookupAnswer = 0;
// Fills in the address on success and leaves sin_family alone; any other answer is handed back as
// the name-service error number.
int fakeResolver(const char *, sockaddr_in *addr)
{
    ++g_lookups;
    if (g_lookupAnswer == 0)
        addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return g_lookupAnswer;
}

} // namespace

TEST(Dgram, LoopbackExchange)
{
    TestLog log(LOG_LEVEL_ERROR);
    uint16_t port = listen(2);
    ASSERT_NE(port, 0);
    // Listeners of tests that ran earlier add to the same counter, so it need not be 0 here.
    const int base = g_received;
    struct Case { const char *req; int room; int timeout; int rc; const char *reply; };
    // Rooms of 6 and 5 bracket the 6-byte echo, and 200 fits the 'B' reply exactly. A null reply
    // stands for those 200 bytes of 'b'. Each row sends one datagram, even where the exchange
    // fails, and the count below depends on that.
    const Case cases[] = {
        {"Ehello", 64, 5, 0, "Ehello"},
        {"Ehello", 6, 5, 0, "Ehello"},
        {"Ehello", 5, 5, DGRAM_E_TOOBIG, ""},   // one byte too many is seen, not cut
        {"B", 100, 5, DGRAM_E_TOOBIG, ""},
        {"B", 200, 5, 0, nullptr},
        {"S", 64, 1, DGRAM_E_TIMEOUT, ""},
        {"S", 64, 0, DGRAM_E_TIMEOUT, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.req) + " room " + std::to_string(c.room) + " timeout " + std::to_string(c.timeout));
        std::string reply;
        auto start = Clock::now();
        EXPECT_EQ(exchange(port, c.req, &reply, c.room, c.timeout), c.rc);
        auto took = Clock::now() - start;
        EXPECT_EQ(reply, c.reply ? std::string(c.reply) : std::string(200, 'b'));
        if (c.rc == DGRAM_E_TIMEOUT) {
            // The 100 ms are slack for timer rounding: a time-out of 1 must last at least 900 ms,
            // while for 0 the bound is negative and holds trivially.
            EXPECT_GE(took, std::chrono::milliseconds(c.timeout * 1000 - 100));
        }
    }

    // No reply-size argument: nothing is sent. A reply room of 0: sent, and no wait.
    std::string r;
    ASSERT_EQ(exchange(port, "Esync", &r, 64, 5), 0);   // earlier datagrams have all arrived
    // ...though the other listener thread may not have counted its last one yet.
    const int sent = static_cast<int>(std::size(cases)) + 1;
    for (auto until = Clock::now() + std::chrono::seconds(5); g_received - base < sent && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(g_received - base, sent);
    int before = g_received;
    EXPECT_EQ(DGRAM_SendAndReceive("127.0.0.1", port, "S", 1, nullptr, nullptr, 5), DGRAM_E_NOLENGTH);
    char buf[8];
    int room = 0;
    auto start = Clock::now();
    EXPECT_EQ(DGRAM_SendAndReceive("127.0.0.1", port, "E", 1, buf, &room, 5), 0);
    EXPECT_EQ(room, 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(exchange(port, "Esync", &r, 64, 5), 0);
    // Two listener threads: the one that took "E" off the socket may count it only after the
    // other has answered "Esync". Wait for the count to settle, then check nothing more came.
    for (auto until = Clock::now() + std::chrono::seconds(5); g_received - before < 2 && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A datagram sent by the refused call would need a moment to arrive; it would make the count 3
    // instead of the 2 for "E" and "Esync".
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(g_received - before, 2);
    EXPECT_GT(g_dumped.load(), 0);

    // A late reply to one exchange is never taken by the next: each has its own socket.
    EXPECT_EQ(exchange(port, "W", &r, 64, 0), DGRAM_E_TIMEOUT);
    // The first thread is still asleep in 'W', so this request needs the listener's second thread
    // to be answered at once.
    EXPECT_EQ(exchange(port, "Enext", &r, 64, 5), 0);
    EXPECT_EQ(r, "Enext");
}

// The first datagram fills 3001 bytes with non-zero values. Were they left in the buffer, the
// 6-byte "Zshort" would report 3001 - 6 = 2995 stale bytes.
TEST(Dgram, ShortDatagramSeesNoBytesOfTheLastOne)
{
    uint16_t port = listen(1);   // one thread: one receive buffer for both datagrams
    ASSERT_NE(port, 0);
    std::string r;
    ASSERT_EQ(exchange(port, "Z" + std::string(3000, '\xaa'), &r, 64, 5), 0);
    ASSERT_EQ(r.size(), sizeof(int));
    ASSERT_EQ(exchange(port, "Zshort", &r, 64, 5), 0);
    int stale = -1;
    memcpy(&stale, r.data(), sizeof stale);
    EXPECT_EQ(stale, 0);
}

TEST(Dgram, PortIsNeverShared)
{
    TestLog log(LOG_LEVEL_ERROR);
    uint16_t port = listen(1);
    ASSERT_NE(port, 0);
    EXPECT_EQ(DGRAM_BindListener(port, serve, nullptr, 1), DGRAM_E_BIND);
    std::string r;
    EXPECT_EQ(exchange(port, "Estill", &r, 64, 5), 0);   // the first listener goes on serving
    EXPECT_EQ(r, "Estill");
}

// Five clients meet four threads, so max must be exactly 4: less would mean the threads do not
// overlap. The fifth request waits in the socket for about 500 ms more, well inside the 10 s
// time-out.
TEST(Dgram, ListenerThreadsServeSideBySide)
{
    static Concurrency conc;   // lives as long as the listener threads
    uint16_t port = listen(4, &conc);
    ASSERT_NE(port, 0);
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 5; ++i)
        clients.emplace_back([&] {
            std::string r;
            if (exchange(port, "W", &r, 8, 10) == 0 && r == "w")
                ++ok;
        });
    for (auto &c : clients)
        c.join();
    EXPECT_EQ(ok.load(), 5);
    EXPECT_EQ(conc.max.load(), 4);
}

TEST(Dgram, ListeningSocketHoldsABurstOf64Requests)
{
    // While the only listener thread is busy, 64 clients send a request of a map's size each:
    // the socket must hold them all until the thread comes back (nothing is sent twice).
    uint16_t port = listen(1);
    ASSERT_NE(port, 0);
    std::thread busy([&] { exchange(port, "W", nullptr, 8, 10); });
    // Gives the "W" request time to reach the handler, so that the burst finds the thread asleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    // 2160 bytes per request, so the 64 of them put 138240 bytes of payload on the socket.
    const std::string req = "E" + std::string(2159, 'r');
    for (int i = 0; i < 64; ++i)
        clients.emplace_back([&] {
            std::string r;
            if (exchange(port, req, &r, 4096, 10) == 0 && r == req)
                ++ok;
        });
    for (auto &c : clients)
        c.join();
    busy.join();
    EXPECT_EQ(ok.load(), 64);
}

TEST(Dgram, HostLookup)
{
    TestLog log(LOG_LEVEL_ERROR);
    sockaddr_in a{};
    EXPECT_EQ(DGRAM_GetHostByName("127.0.0.1", &a), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(a.sin_family, AF_INET);

    DGRAM_SetResolver(fakeResolver);
    struct Case { int answer; int lookups; int rc; const char *text; };
    // Only TRY_AGAIN is repeated, up to three lookups in total. The log is expected to hold one
    // line per lookup, hence three for that row; 99 checks a number without a name.
    const Case cases[] = {
        {0, 1, 0, nullptr},
        {HOST_NOT_FOUND, 1, -1, "err:1 HOST_NOT_FOUND: Authoritive Answer Host not found\n"},
        {TRY_AGAIN, 3, -1, "err:2 TRY_AGAIN: Non-Authoritive Host not found, or SERVERFAIL\n"},
        {NO_RECOVERY, 1, -1, "err:3 NO_RECOVERY"},
        {99, 1, -1, "err:99 UNDEFINED error for getipnodebyname\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        log.clear();
        g_lookups = 0;
        g_lookupAnswer = c.answer;
        EXPECT_EQ(DGRAM_GetHostByName("some.host", &a), c.rc);
        EXPECT_EQ(g_lookups, c.lookups);
        if (c.text) {
            EXPECT_EQ(log.count(c.text), static_cast<size_t>(c.lookups));
        }
    }
    g_lookupAnswer = HOST_NOT_FOUND;
    int room = 8;
    char buf[8];
    EXPECT_EQ(DGRAM_SendAndReceive("no.such.host", 9, "x", 1, buf, &room, 1), DGRAM_E_HOSTNAME);
    // The checks since the fake was installed are EXPECTs, which do not leave the test, so this
    // line is reached and later tests get the system's resolver.
    DGRAM_SetResolver(nullptr);
}

TEST(Dgram, SenderAddresses)
{
    DgramReplyContext a{}, b{};
    a.from.sin_family = b.from.sin_family = AF_INET;
    inet_pton(AF_INET, "200.1.255.3", &a.from.sin_addr);
    b.from.sin_addr = a.from.sin_addr;
    // Different ports with the same address must still compare equal.
    a.from.sin_port = htons(1000);
    b.from.sin_port = htons(2000);
    char text[16];
    EXPECT_STREQ(DGRAM_GetIPAddress(&a, text), "200.1.255.3");
    EXPECT_EQ(DGRAM_CompareAddresses(&a, &b), 0);
    inet_pton(AF_INET, "200.1.255.4", &b.from.sin_addr);
    EXPECT_EQ(DGRAM_CompareAddresses(&a, &b), 1);
}

// An fd_set holds descriptors below 1024, so a wait built on select would break for a client
// socket numbered higher. The test uses up the low numbers and then runs one exchange that is
// answered and one that times out.
TEST(Dgram, DescriptorsAbove1024)
{
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 1200) {
        if (lim.rlim_max < 1200)
            GTEST_SKIP() << "descriptor limit too low";
        rlimit more = lim;
        more.rlim_cur = 1200;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
    }
    uint16_t port = listen(1);
    ASSERT_NE(port, 0);
    std::vector<int> fds;
    // open returns the lowest free number, so once it reaches 1100 the ones below are taken and
    // the next client socket lands above 1024. The limit of 1200 leaves room for it.
    for (int i = 0; i < 1200; ++i) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        if (fd >= 1100)
            break;
    }
    std::string r;
    EXPECT_EQ(exchange(port, "Ehigh", &r, 64, 5), 0);
    EXPECT_EQ(r, "Ehigh");
    EXPECT_EQ(exchange(port, "S", &r, 64, 1), DGRAM_E_TIMEOUT);
    for (int fd : fds)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &lim);
}
