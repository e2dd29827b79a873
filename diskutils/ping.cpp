// One ICMP echo request and a bounded wait for its reply: the only question asked before a host
// takes over a disk that another host has marked.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "diskutils/du_internal.h"

namespace {

constexpr int kPacketBytes = 64;
constexpr int kDataBytes = 56;
constexpr int kWaitMs = 5000;
constexpr int kMaxHost = 64;

// Bytes never written stay zero across calls; callers are single-threaded processes.
unsigned char g_ping_packet[kPacketBytes];

struct FdCloser {
    int fd;
    ~FdCloser() { if (fd >= 0) close(fd); }
};

// A raw ICMP socket sees every ICMP packet the host receives: our own request looped back on a
// local address, other programs' replies, router errors. Only an echo reply from the address we
// asked, carrying our identifier and sequence, shows that host is up.
bool isOurReply(const unsigned char *pkt, ssize_t n, const sockaddr_in &from, const sockaddr_in &to,
                uint16_t id, uint16_t seq) {
    if (from.sin_addr.s_addr != to.sin_addr.s_addr || n < 20) return false;
    int ihl = (pkt[0] & 0x0f) * 4;
    if ((pkt[0] >> 4) != 4 || ihl < 20 || n < ihl + 8) return false;
    const unsigned char *icmp = pkt + ihl;
    if (icmp[0] != 0 || icmp[1] != 0) return false;
    uint16_t rid, rseq;
    memcpy(&rid, icmp + 4, 2);
    memcpy(&rseq, icmp + 6, 2);
    return rid == id && rseq == seq;
}

} // namespace

unsigned short in_cksum(const void *buf, int len) {
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    uint32_t sum = 0;
    while (len > 1) {
        uint16_t w;
        memcpy(&w, p, 2);
        sum += w;
        p += 2;
        len -= 2;
    }
    if (len == 1) {
        uint16_t w = 0;
        memcpy(&w, p, 1);
        sum += w;
    }
    sum = (sum >> 16) + (sum & 0xffff);
    sum += (sum >> 16);
    return (unsigned short)~sum;
}

const unsigned char *ping_packet(void) { return g_ping_packet; }

int ping_sendPing(const char *host) {
    if (host == nullptr || strlen(host) > (size_t)kMaxHost) return PING_E_HOST;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (inet_pton(AF_INET, host, &to.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo *res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return PING_E_HOST;
        to.sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }

    const protoent *pe = getprotobyname("icmp");
    if (pe == nullptr) return PING_E_PROTO;
    FdCloser s{socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, pe->p_proto)};
    if (s.fd < 0) return PING_E_SOCKET;

    uint16_t id = (uint16_t)(getpid() & 0xffff);
    uint16_t seq = 1;
    unsigned char *p = g_ping_packet;
    p[0] = 8;
    p[1] = 0;
    memset(p + 2, 0, 2);
    memcpy(p + 4, &id, 2);
    memcpy(p + 6, &seq, 2);
    memset(p + 8, 0, 8);
    for (int i = 0; i < kDataBytes - 8; i++) p[16 + i] = (unsigned char)(8 + i);
    unsigned short ck = in_cksum(p, kPacketBytes);
    memcpy(p + 2, &ck, 2);

    if (sendto(s.fd, p, kPacketBytes, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != kPacketBytes)
        return PING_E_SEND;

    // Only the time bounds the wait: however much other ICMP traffic the host gets meanwhile, a
    // live owner that answers late must not be taken for a dead one. A signal during the wait is
    // not an answer either way.
    long long deadline = du_nowMs() + kWaitMs;
    unsigned char in[4096];
    for (;;) {
        long long left = deadline - du_nowMs();
        if (left <= 0) return PING_NOANSWER;
        pollfd pfd{s.fd, POLLIN, 0};
        int r = poll(&pfd, 1, (int)left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return PING_NOANSWER;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(s.fd, in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n < 0) {
            if (errno == EINTR) continue;
            return PING_E_RECV;
        }
        if (isOurReply(in, n, from, to, id, seq)) return PING_ALIVE;
    }
}
