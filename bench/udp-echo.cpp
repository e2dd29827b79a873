// Plain UDP echo server with corvaned's socket layout: one socket on the SP port, shared by
// several threads that each receive a datagram into a 64 KiB buffer and send it back. It is the
// transport's own rate against which the daemon is measured.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "corvane/paths.h"

int main(int argc, char **argv)
{
    int threads = 10, rcvbuf = 0;
    int c;
    while ((c = getopt(argc, argv, "t:r:")) != -1) {
        switch (c) {
        case 't': threads = atoi(optarg); break;
        case 'r': rcvbuf = atoi(optarg); break;
        default: fprintf(stderr, "usage: %s [-t threads(10)] [-r receive buffer bytes]\n", argv[0]); return 2;
        }
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (rcvbuf > 0 && setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0)
        perror("SO_RCVBUF");
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(CORVANE_MDC_PORT);
    me.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) {
        perror("bind");
        return 1;
    }
    std::vector<std::thread> th;
    for (int i = 0; i < threads; i++)
        th.emplace_back([s] {
            std::vector<unsigned char> buf(65536);
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n > 0)
                    sendto(s, buf.data(), (size_t)n, 0, reinterpret_cast<sockaddr *>(&from), len);
            }
        });
    for (auto &t : th)
        t.join();
    return 0;
}
