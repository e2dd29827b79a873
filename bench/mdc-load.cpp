// Load generator for corvaned: pairs of GetInitialMap and Close from several sender addresses
// (127.0.0.1, 127.0.0.2, ...), one thread and one socket per sender, each waiting for every
// reply before the next request. A request without a reply within the time-out is counted lost
// and sent again with the same message id, as a client does. Prints requests per second and
// latency percentiles. With -e the target is an echo server: a reply is any datagram that
// carries the request's message id.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "corvane/paths.h"
#include "corvane/sp.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    const char *target = "127.0.0.1", *share = "/srv/testfs";
    long pairs = 5000;      // per sender, unless seconds is set
    double seconds = 0;     // run for this long instead of a number of pairs
    int timeoutMs = 1000;
    int attempts = 5;
    bool echo = false;
    uint32_t nonce = 0;     // message ids of one run differ from those of any other
};

struct Sender {
    int index;
    std::vector<double> latUs;
    long lost = 0, failed = 0, requests = 0;
};

void header(lanheader *h, int code, int size, uint32_t sender, uint32_t nonce, uint64_t seq)
{
    h->byteOrder = SP_BYTEORDER;
    h->revision = SP_REVISION;
    memcpy(h->messageID, &sender, 4);
    memcpy(h->messageID + 4, &nonce, 4);
    memcpy(h->messageID + 8, &seq, 8);
    h->functionCode = code;
    h->length = size;
    h->flags = LAN_FLAG_TRACK;
}

void putText(FSUNI *dst, const std::string &s)
{
    for (size_t i = 0; i < s.size(); i++)
        dst[i] = (unsigned char)s[i];
    dst[s.size()] = 0;
}

// One exchange, sent again on each time-out; the reply's result (0 for an echo), or INT32_MIN
// when no attempt got an answer. Replies to an earlier request that arrive late are skipped.
int exchange(const Options &o, Sender *sd, int s, const sockaddr_in &dst, const void *req, int len,
             unsigned char *reply, uint32_t *key)
{
    const unsigned char *id = static_cast<const lanheader *>(req)->messageID;
    auto t0 = Clock::now();
    for (int attempt = 0; attempt < o.attempts; attempt++) {
        if (attempt > 0)
            sd->lost++;
        if (sendto(s, req, len, 0, reinterpret_cast<const sockaddr *>(&dst), sizeof dst) != len)
            return INT32_MIN;
        auto until = Clock::now() + std::chrono::milliseconds(o.timeoutMs);
        for (;;) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{s, POLLIN, 0};
            if (left < 0 || poll(&p, 1, left) != 1)
                break;
            ssize_t n = recv(s, reply, 65536, 0);
            if (n < (ssize_t)sizeof(lanheader) || memcmp(reply + offsetof(lanheader, messageID), id, 16) != 0)
                continue;
            sd->latUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            sd->requests++;
            if (o.echo)
                return n == len ? 0 : -1;
            // Every reply carries its result at the same place; only GetInitialMap's carries a key.
            const ssize_t resultAt = offsetof(LanCloseResp, result), keyAt = offsetof(LanGetInitialMapResp, key);
            if (n < resultAt + 4)
                return -1;
            int32_t result;
            memcpy(&result, reply + resultAt, 4);
            if (key && n >= keyAt + 4)
                memcpy(key, reply + keyAt, 4);
            return result;
        }
    }
    return INT32_MIN;
}

void run(const Options *o, Sender *sd, Clock::time_point deadline)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7f000001 + sd->index);
    dst.sin_port = htons(CORVANE_MDC_PORT);
    inet_pton(AF_INET, o->target, &dst.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) {
        perror("bind");
        sd->failed = 1;
        return;
    }
    std::vector<unsigned char> reply(65536);
    LanGetInitialMap gim{};
    LanClose cl{};
    sd->latUs.reserve(o->seconds > 0 ? 400000 : 2 * o->pairs);
    for (long i = 0; o->seconds > 0 ? Clock::now() < deadline : i < o->pairs; i++) {
        memset(&gim, 0, sizeof gim);
        header(&gim.hdr, SP_FC_GETINITIALMAP, sizeof gim, sd->index, o->nonce, 2 * i);
        gim.filesize = gim.allocsize = -1;
        putText(gim.names, o->share);
        std::string file = "/load/s" + std::to_string(sd->index) + "/f" + std::to_string(i % 64);
        putText(gim.names + strlen(o->share) + 1, file);
        uint32_t key = 0;
        int r = exchange(*o, sd, s, dst, &gim, sizeof gim, reply.data(), &key);
        if (r != 0) {
            sd->failed++;
            continue;
        }
        memset(&cl, 0, sizeof cl);
        header(&cl.hdr, SP_FC_CLOSE, sizeof cl, sd->index, o->nonce, 2 * i + 1);
        cl.filesize = -1;
        cl.key = key;
        if (exchange(*o, sd, s, dst, &cl, sizeof cl, reply.data(), nullptr) != 0)
            sd->failed++;
    }
    close(s);
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    o.nonce = (uint32_t)getpid() ^ (uint32_t)Clock::now().time_since_epoch().count();
    int senders = 8;
    int c;
    while ((c = getopt(argc, argv, "c:n:T:w:h:S:e")) != -1) {
        switch (c) {
        case 'c': senders = atoi(optarg); break;
        case 'n': o.pairs = atol(optarg); break;
        case 'T': o.seconds = atof(optarg); break;
        case 'w': o.timeoutMs = atoi(optarg); break;
        case 'h': o.target = optarg; break;
        case 'S': o.share = optarg; break;
        case 'e': o.echo = true; break;
        default:
            fprintf(stderr,
                    "usage: %s [-c senders(8)] [-n pairs per sender(5000) | -T seconds] [-w time-out ms(1000)]"
                    " [-h host] [-S share] [-e (echo target)]\n",
                    argv[0]);
            return 2;
        }
    }
    if (senders < 1 || senders > 200 || o.pairs < 1 || o.timeoutMs < 1) {
        fprintf(stderr, "senders 1..200, pairs >= 1, time-out >= 1 ms\n");
        return 2;
    }
    std::vector<Sender> sd(senders);
    std::vector<std::thread> th;
    auto t0 = Clock::now();
    auto deadline = t0 + std::chrono::microseconds((long long)(o.seconds * 1e6));
    for (int i = 0; i < senders; i++) {
        sd[i].index = i;
        th.emplace_back(run, &o, &sd[i], deadline);
    }
    for (auto &t : th)
        t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    long lost = 0, failed = 0;
    for (auto &s : sd) {
        all.insert(all.end(), s.latUs.begin(), s.latUs.end());
        lost += s.lost;
        failed += s.failed;
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, (size_t)(p * all.size()))]; };
    printf("senders %d  requests %zu  lost %ld  failed %ld\n", senders, all.size(), lost, failed);
    printf("elapsed %.2f s  %.0f requests/s  median %.1f us  p99 %.1f us\n", secs, all.size() / secs, pct(0.5),
           pct(0.99));
    return lost || failed ? 1 : 0;
}
