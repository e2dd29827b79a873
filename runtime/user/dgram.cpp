// UDP transport. Waits use poll (a process may hold thousands of descriptors), replies are
// received with MSG_TRUNC so that one larger than the buffer is seen as such, and a listening
// port is never shared (no SO_REUSEADDR): a second server on it fails to bind.
#include "runtime/user/dgram.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "corvane/fserrors.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "runtime/core/osl.h"

namespace {

// One block is shared by the threads listening on a socket. It is filled in before the first of
// them starts and only read afterwards, so it needs no lock.
struct DgramListener {
    uint16_t     port;
    int          sock;
    DgramHandler handler;
    void        *handlerCtx;
};

// Storage for the semaphore that makes host lookups take turns. The pointer stays null when
// creation fails, and lookups then run without it.
alignas(16) unsigned char g_hostSemData[64];
void *g_hostSem = nullptr;
std::once_flag g_hostSemOnce;

std::mutex g_resolverLock;
DgramResolver g_resolver = nullptr;

// Returns 0 or a resolver error code. The result points into the local buffer, so the address is
// copied out before returning.
int systemResolver(const char *name, sockaddr_in *addr)
{
    hostent he, *res = nullptr;
    char buf[8192];
    int herr = 0;
    if (gethostbyname_r(name, &he, buf, sizeof buf, &res, &herr) != 0 || !res) {
        return herr ? herr : HOST_NOT_FOUND;
    }
    // The caller's structure holds an IPv4 address only, so a result of another family or length
    // counts as no data.
    if (res->h_addrtype != AF_INET || res->h_length != 4 || !res->h_addr_list[0])
        return NO_DATA;
    memcpy(&addr->sin_addr, res->h_addr_list[0], 4);
    return 0;
}

const char *resolverText(int err)
{
    switch (err) {
    case 1: return "HOST_NOT_FOUND: Authoritive Answer Host not found";
    case 2: return "TRY_AGAIN: Non-Authoritive Host not found, or SERVERFAIL";
    case 3: return "NO_RECOVERY: Non recoverable errors, FORMERR, REFUSED, NOTIMP";
    case 4: return "NO_DATA: Valid name, no data record of requested type";
    default: return "UNDEFINED error for getipnodebyname";
    }
}

// Thread body of a listener. Threads on the same socket each block in recvfrom, and the kernel
// hands a datagram to just one of them. Each has its own buffer, which the next receive
// overwrites, so a handler must copy whatever it needs after it returns; the same goes for the
// reply context.
void *PrimaryListener(void *arg)
{
    DgramListener *l = static_cast<DgramListener *>(arg);
    unsigned char *buf = static_cast<unsigned char *>(cormem_memalign(-8, DGRAM_RECV_SIZE, "plim"));
    if (!buf)
        return reinterpret_cast<void *>(static_cast<intptr_t>(FS_E_FAILED));
    int stale = 0;   // bytes of the previous datagram still in buf
    for (;;) {
        DgramReplyContext ctx;
        memset(&ctx, 0, sizeof ctx);
        // The call overwrites this length, so it is set again for each datagram.
        socklen_t fromLen = sizeof ctx.from;
        ssize_t n = recvfrom(l->sock, buf, DGRAM_RECV_SIZE, 0, reinterpret_cast<sockaddr *>(&ctx.from),
                             &fromLen);
        // An empty datagram is legal in UDP and gives 0; it is dropped here like an error and does
        // not reach the handler.
        if (n <= 0) {
            OSL_Log(LOG_LEVEL_SP, "DGRAM: failed recvfrom:%d\n", static_cast<int>(n));
            continue;
        }
        int count = static_cast<int>(n);
        // The buffer is reused: bytes past this datagram must not be read as part of it.
        if (stale > count)
            memset(buf + count, 0, static_cast<size_t>(stale - count));
        // After 100 bytes and then 40, bytes 40 to 99 have been cleared, so only these 40 can
        // still be left over next time.
        stale = count;
        if (!l->handler)
            continue;
        ctx.sock = l->sock;
        OSL_Log(LOG_LEVEL_SP, "DGRAM: Server received message. size %d\n", count);
        OSL_Log(LOG_LEVEL_SP, "LANSERVER: received data\n");
        dumpData(buf, count);
        l->handler(buf, count, &ctx, l->handlerCtx);
    }
    return nullptr;
}

} // namespace

extern "C" {

// A weak default that does nothing: a program that links its own dumpData gets that one instead,
// and others need not supply any.
__attribute__((weak)) void dumpData(const unsigned char *, int) {}

// A null resolver brings back the system lookup. A lookup already under way keeps the resolver it
// picked up.
void DGRAM_SetResolver(DgramResolver resolver)
{
    std::lock_guard<std::mutex> g(g_resolverLock);
    g_resolver = resolver;
}

int DGRAM_Init(void) { return 0; }

int DGRAM_GetHostByName(const char *name, sockaddr_in *addr)
{
    // The first lookup creates the semaphore; threads arriving at the same time wait here until
    // that is done.
    std::call_once(g_hostSemOnce, [] {
        if (OSL_SemCreateM(OSL_SEM_PRIVATE, g_hostSemData) == 0)
            g_hostSem = g_hostSemData;
    });
    DgramResolver resolve;
    {
        // Only the pointer is read under the lock. Calling the resolver outside it keeps a slow
        // lookup from blocking DGRAM_SetResolver.
        std::lock_guard<std::mutex> g(g_resolverLock);
        resolve = g_resolver ? g_resolver : systemResolver;
    }
    sockaddr_in found;
    memset(&found, 0, sizeof found);
    int err = 0;
    if (g_hostSem)
        OSL_SemDown(g_hostSem);
    // Only TRY_AGAIN is worth repeating: at most three attempts with a short sleep between them
    // and none after the last. The semaphore stays held throughout, so other lookups wait for the
    // retries as well.
    for (int attempt = 0; attempt < 3; ++attempt) {
        err = resolve(name, &found);
        if (err == 0)
            break;
        OSL_Log(LOG_LEVEL_ERROR, "DGRAM_GetHostByName failed name:%s err:%d %s\n", name, err, resolverText(err));
        if (err != TRY_AGAIN)
            break;
        if (attempt < 2)
            OSL_SleepMS(1);
    }
    if (g_hostSem)
        OSL_SemUp(g_hostSem);
    if (err != 0) {
        OSL_Log(LOG_LEVEL_PRINT, "gethostbyname failed [%s]\n", name);
        return -1;
    }
    // The caller's address is written only on success, and its port is left alone for the caller
    // to set.
    addr->sin_family = AF_INET;
    addr->sin_addr = found.sin_addr;
    return 0;
}

int DGRAM_SendAndReceive(const char *host, uint16_t port, const void *dgram, int len, void *reply,
                         int *replyLen, int timeoutSec)
{
    if (!replyLen)
        return DGRAM_E_NOLENGTH;
    // On entry the length is the room in the reply buffer. It is saved before being zeroed, so
    // each later failure reports 0 bytes.
    int room = *replyLen;
    *replyLen = 0;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return DGRAM_E_SOCKET;
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    if (DGRAM_GetHostByName(host, &to) != 0) {
        close(sock);
        return DGRAM_E_HOSTNAME;
    }
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    OSL_Log(LOG_LEVEL_SP, "DGRAM: Client sending message on to %s on port %d\n", host, port);
    // A negative length would turn into a huge size_t, so it skips the call and is reported as a
    // send failure.
    ssize_t sent = len < 0 ? -1 : sendto(sock, dgram, static_cast<size_t>(len), 0,
                                         reinterpret_cast<sockaddr *>(&to), sizeof to);
    OSL_Log(LOG_LEVEL_SP, "DGRAM: Client sent %d bytes\n", static_cast<int>(sent));
    if (sent < 0) {
        close(sock);
        return DGRAM_E_SENDTO;
    }
    int result = 0;
    // Without a reply buffer or room in it, the call ends after sending and returns 0.
    if (reply && room > 0) {
        OSL_Log(LOG_LEVEL_SP, "DGRAM:  client waiting for reply\n");
        // Seconds times 1000 would overflow an int from 2147484 on, so longer waits are capped at
        // 2000000000 ms. Zero or less makes poll check once without waiting.
        int waitMs = timeoutSec > 0 ? (timeoutSec > 2000000 ? 2000000000 : timeoutSec * 1000) : 0;
        for (;;) {
            pollfd pfd{sock, POLLIN, 0};
            int rc = poll(&pfd, 1, waitMs);
            if (rc > 0) {
                // With MSG_TRUNC the result is the datagram's real length: 1500 bytes into room
                // for 1000 gives 1500, hence the too-big error. The reply buffer then holds the
                // first 1000 bytes, but the reported length stays 0.
                ssize_t got = recv(sock, reply, static_cast<size_t>(room), MSG_TRUNC);
                if (got < 0) {
                    result = DGRAM_E_RECEIVE;
                } else if (got > room) {
                    result = DGRAM_E_TOOBIG;
                } else {
                    *replyLen = static_cast<int>(got);
                    result = 0;
                }
                OSL_Log(LOG_LEVEL_DEBUG1, "status %d myresult %d", result, static_cast<int>(got));
                OSL_Log(LOG_LEVEL_SP, "DGRAM:  reply was %d bytes long\n", *replyLen);
            } else if (rc == 0) {
                result = DGRAM_E_TIMEOUT;
                OSL_Log(LOG_LEVEL_SP, "DGRAM: 'select' error timeout? %d\n", timeoutSec);
            } else {
                // Saved first, because logging may change errno. An interrupted wait is then
                // started again with the full time-out.
                int err = errno;
                OSL_Log(LOG_LEVEL_SP, "DGRAM: 'select' error %d %s\n", err, strerror(err));
                if (err == EINTR)
                    continue;
                result = DGRAM_E_RECEIVE;
            }
            break;
        }
    }
    close(sock);
    return result;
}

int DGRAM_BindPort(uint16_t port, int *sock)
{
    OSL_Log(LOG_LEVEL_SP, "creating a socket on port %d\n", port);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return DGRAM_E_SOCKET;
    // Every client waits for its reply before it sends again, so a burst is one request of each
    // of them: the default buffer held about 40 such requests and dropped the rest, each a
    // client time-out. The kernel holds the size to net.core.rmem_max, which is left alone.
    int want = DGRAM_LISTEN_RCVBUF;
    // A refusal is only logged, since the port still works with the default buffer.
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) != 0)
        OSL_Log(LOG_LEVEL_ERROR, "DGRAM: could not set the receive buffer of port %d: %s\n", port, strerror(errno));
    int got = 0;
    socklen_t gotLen = sizeof got;
    // Linux doubles the requested size for its own bookkeeping and reports the doubled figure, so
    // a full grant reads 2 * want and the log halves it.
    if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, &got, &gotLen) == 0 && got < 2 * want)
        OSL_Log(LOG_LEVEL_INFO, "DGRAM: receive buffer of port %d is %d bytes, not %d (net.core.rmem_max)\n", port,
                got / 2, want);
    sockaddr_in me;
    memset(&me, 0, sizeof me);
    me.sin_family = AF_INET;
    me.sin_port = htons(port);
    me.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) {
        close(s);
        return DGRAM_E_BIND;
    }
    *sock = s;
    return 0;
}

// Takes a bound socket and returns without waiting for the threads. On success the block must
// outlive this call, because the threads keep using it.
int DGRAM_StartListener(int sock, DgramHandler handler, void *handlerCtx, int nThreads)
{
    DgramListener *l = static_cast<DgramListener *>(cormem_memalign(-8, sizeof(DgramListener), "blll"));
    if (!l)
        return DGRAM_E_SOCKET;
    sockaddr_in me;
    socklen_t meLen = sizeof me;
    memset(&me, 0, sizeof me);
    // The port is read back from the socket, so a socket bound to port 0 shows the number the
    // kernel chose.
    getsockname(sock, reinterpret_cast<sockaddr *>(&me), &meLen);
    uint16_t port = ntohs(me.sin_port);
    l->port = port;
    l->sock = sock;
    l->handler = handler;
    l->handlerCtx = handlerCtx;
    for (int i = 0; i < nThreads; ++i) {
        int rc = OSL_CreateThread(PrimaryListener, l);
        if (rc != 0)
            OSL_Log(LOG_LEVEL_ERROR, "DGRAM: could not start listener thread %d on port %d: %s\n", i, port,
                    strerror(rc));
    }
    return 0;
}

int DGRAM_BindListener(uint16_t port, DgramHandler handler, void *handlerCtx, int nThreads)
{
    int sock = -1;
    int r = DGRAM_BindPort(port, &sock);
    // Starting the listener does not close the socket when it fails, so it is closed here, where
    // it was opened.
    if (r == 0 && (r = DGRAM_StartListener(sock, handler, handlerCtx, nThreads)) != 0)
        close(sock);
    return r;
}

int DGRAM_SendReply(const DgramReplyContext *ctx, const void *bytes, int count)
{
    OSL_Log(LOG_LEVEL_SP, "DGRAM_sendReply sending %d bytes\n", count);
    if (count < 0)
        return DGRAM_E_REPLY;
    dumpData(static_cast<const unsigned char *>(bytes), count);
    // The reply leaves through the listening socket, so the client sees it come from the port it
    // wrote to.
    ssize_t n = sendto(ctx->sock, bytes, static_cast<size_t>(count), 0,
                       reinterpret_cast<const sockaddr *>(&ctx->from), sizeof ctx->from);
    return n == count ? 0 : DGRAM_E_REPLY;
}

char *DGRAM_GetIPAddress(const DgramReplyContext *ctx, char *buf)
{
    // The address is kept in network order, so its bytes in memory already stand in dotted order
    // on any host. The longest text has 15 characters, so buf needs 16 bytes.
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&ctx->from.sin_addr.s_addr);
    snprintf(buf, 16, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return buf;
}

int DGRAM_CompareAddresses(const DgramReplyContext *a, const DgramReplyContext *b)
{
    // Ports are ignored: two clients on the same host compare as equal, which is 0.
    return a->from.sin_addr.s_addr == b->from.sin_addr.s_addr ? 0 : 1;
}

}
