// Load generator for corvaned: pairs of GetInitialMap and Close from several sender addresses
// (127.0.0.1, 127.0.0.2, ...), one thread and one socket per sender, each waiting for every
// reply before the next request. Prints requests per second and latency percentiles.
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

struct Sender {
    int index;
    std::vector<double> latUs;
    long lost = 0, failed = 0;
};

void header(lanheader *h, int code, int size, int sender, long seq)
{
    h->byteOrder = SP_BYTEORDER;
    h->revision = SP_REVISION;
    snprintf(reinterpret_cast<char *>(h->messageID), sizeof h->messageID, "L%03d-%010ld", sender, seq);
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

// One exchange; the reply's result, or INT32_MIN when no reply came within 2 s.
int exchange(int s, const sockaddr_in &dst, const void *req, int len, unsigned char *reply, uint32_t *key,
             double *us)
{
    auto t0 = Clock::now();
    if (sendto(s, req, len, 0, reinterpret_cast<const sockaddr *>(&dst), sizeof dst) != len)
        return INT32_MIN;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1)
        return INT32_MIN;
    ssize_t n = recv(s, reply, 65536, 0);
    *us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    // Every reply carries its result at the same place; only GetInitialMap's carries a key.
    const ssize_t resultAt = offsetof(LanCloseResp, result), keyAt = offsetof(LanGetInitialMapResp, key);
    if (n < resultAt + 4)
        return INT32_MIN;
    int32_t result;
    memcpy(&result, reply + resultAt, 4);
    if (key && n >= keyAt + 4)
        memcpy(key, reply + keyAt, 4);
    return result;
}

void run(Sender *sd, const char *target, int pairs, const char *share)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7f000001 + sd->index);
    dst.sin_port = htons(CORVANE_MDC_PORT);
    inet_pton(AF_INET, target, &dst.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) {
        perror("bind");
        sd->failed = pairs;
        return;
    }
    std::vector<unsigned char> reply(65536);
    LanGetInitialMap gim{};
    LanClose cl{};
    sd->latUs.reserve(2 * pairs);
    for (long i = 0; i < pairs; i++) {
        memset(&gim, 0, sizeof gim);
        header(&gim.hdr, SP_FC_GETINITIALMAP, sizeof gim, sd->index, 2 * i);
        gim.filesize = gim.allocsize = -1;
        putText(gim.names, share);
        std::string file = "/load/s" + std::to_string(sd->index) + "/f" + std::to_string(i % 64);
        putText(gim.names + strlen(share) + 1, file);
        uint32_t key = 0;
        double us = 0;
        int r = exchange(s, dst, &gim, sizeof gim, reply.data(), &key, &us);
        if (r == INT32_MIN) {
            sd->lost++;
            continue;
        }
        sd->latUs.push_back(us);
        if (r != 0) {
            sd->failed++;
            continue;
        }
        memset(&cl, 0, sizeof cl);
        header(&cl.hdr, SP_FC_CLOSE, sizeof cl, sd->index, 2 * i + 1);
        cl.filesize = -1;
        cl.key = key;
        r = exchange(s, dst, &cl, sizeof cl, reply.data(), nullptr, &us);
        if (r == INT32_MIN) {
            sd->lost++;
            continue;
        }
        sd->latUs.push_back(us);
        if (r != 0)
            sd->failed++;
    }
    close(s);
}

}  // namespace

int main(int argc, char **argv)
{
    int senders = 8, pairs = 5000;
    const char *target = "127.0.0.1", *share = "/srv/testfs";
    int c;
    while ((c = getopt(argc, argv, "c:n:h:S:")) != -1) {
        switch (c) {
        case 'c': senders = atoi(optarg); break;
        case 'n': pairs = atoi(optarg); break;
        case 'h': target = optarg; break;
        case 'S': share = optarg; break;
        default:
            fprintf(stderr, "usage: %s [-c senders(8)] [-n pairs per sender(5000)] [-h host] [-S share]\n", argv[0]);
            return 2;
        }
    }
    if (senders < 1 || senders > 200 || pairs < 1) {
        fprintf(stderr, "senders 1..200, pairs >= 1\n");
        return 2;
    }
    std::vector<Sender> sd(senders);
    std::vector<std::thread> th;
    auto t0 = Clock::now();
    for (int i = 0; i < senders; i++) {
        sd[i].index = i;
        th.emplace_back(run, &sd[i], target, pairs, share);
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
    printf("senders %d  pairs/sender %d  requests %zu  lost %ld  failed %ld\n", senders, pairs, all.size(), lost,
           failed);
    printf("elapsed %.2f s  %.0f requests/s  median %.1f us  p99 %.1f us\n", secs, all.size() / secs, pct(0.5),
           pct(0.99));
    return lost || failed ? 1 : 0;
}
