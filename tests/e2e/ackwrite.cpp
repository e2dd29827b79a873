// e2e-ackwrite: a program whose writes can be checked after a fault.
//
//   e2e-ackwrite FILE RECSIZE COUNT SEED [PAUSE_MS] [SECONDS]
//       Creates (truncates) FILE and writes records 0..COUNT-1 in order, record i at i*RECSIZE,
//       its bytes a function of SEED and i. After each pwrite that returned the whole record it
//       prints "ack I"; a failed or short write prints "err I ERRNO" and the record is tried
//       again after PAUSE_MS (default 0 between records, 100 after an error) until SECONDS (default
//       60) have passed since the start. Then "close RC ERRNO". Exit 0 when every record and the
//       close went through, 1 otherwise.
//   e2e-ackwrite -c FILE RECSIZE SEED LOG
//       Checks FILE against the writer's output LOG: every acknowledged record holds its bytes,
//       and the size is at least the end of the last acknowledged record and at most the end of
//       the last record tried. Prints what is wrong; exit 0 when nothing is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

uint64_t aw_mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Record i's bytes: no two records (or files with another seed) share a 8-byte word.
void aw_fill(std::vector<char> &buf, uint64_t seed, uint64_t i)
{
    for (size_t k = 0; k < buf.size(); k += 8) {
        uint64_t w = aw_mix(seed * 0x100000001b3ull ^ (i << 24) ^ (k >> 3));
        memcpy(buf.data() + k, &w, std::min<size_t>(8, buf.size() - k));
    }
}

void aw_say(const char *fmt, long long a, long long b = 0)
{
    char line[64];
    int n = snprintf(line, sizeof line, fmt, a, b);
    // One write(2) a line, so that a reader sees every line the moment it is acknowledged.
    if (write(1, line, static_cast<size_t>(n)) < 0)
        _exit(2);
}

int aw_write(const char *file, size_t rec, long long count, uint64_t seed, int pauseMs, int seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        aw_say("err -1 %lld\n", errno);
        return 1;
    }
    std::vector<char> buf(rec);
    long long i = 0;
    while (i < count) {
        aw_fill(buf, seed, static_cast<uint64_t>(i));
        ssize_t n = pwrite(fd, buf.data(), rec, static_cast<off_t>(i) * static_cast<off_t>(rec));
        if (n == static_cast<ssize_t>(rec)) {
            aw_say("ack %lld\n", i);
            i++;
            if (pauseMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            continue;
        }
        aw_say("err %lld %lld\n", i, n < 0 ? errno : 0);
        if (std::chrono::steady_clock::now() >= end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs > 0 ? pauseMs : 100));
    }
    int rc = close(fd);
    aw_say("close %lld %lld\n", rc, rc < 0 ? errno : 0);
    return i == count && rc == 0 ? 0 : 1;
}

int aw_check(const char *file, size_t rec, uint64_t seed, const char *log)
{
    std::ifstream in(log);
    std::string word;
    long long idx = 0, maxAck = -1, maxTried = -1;
    std::set<long long> acked;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        if (!(ls >> word >> idx))
            continue;
        if (word == "ack") {
            acked.insert(idx);
            maxAck = std::max(maxAck, idx);
        }
        if (word == "ack" || word == "err")
            maxTried = std::max(maxTried, idx);
    }
    int fd = open(file, O_RDONLY);
    struct stat st = {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        printf("cannot open %s: %s\n", file, strerror(errno));
        return 1;
    }
    int bad = 0;
    long long lo = (maxAck + 1) * static_cast<long long>(rec), hi = (maxTried + 1) * static_cast<long long>(rec);
    if (st.st_size < lo || st.st_size > hi) {
        printf("size %lld: acknowledged up to %lld, tried up to %lld\n", static_cast<long long>(st.st_size), lo, hi);
        bad++;
    }
    std::vector<char> want(rec), got(rec);
    for (long long i : acked) {
        aw_fill(want, seed, static_cast<uint64_t>(i));
        ssize_t n = pread(fd, got.data(), rec, static_cast<off_t>(i) * static_cast<off_t>(rec));
        if (n != static_cast<ssize_t>(rec) || memcmp(want.data(), got.data(), rec) != 0) {
            size_t at = 0;
            while (n > 0 && at < static_cast<size_t>(n) && want[at] == got[at])
                at++;
            if (bad++ < 20)
                printf("record %lld: read %zd bytes, differs from byte %zu\n", i, n, at);
        }
    }
    close(fd);
    printf("%zu records acknowledged, size %lld, %d faults\n", acked.size(), static_cast<long long>(st.st_size), bad);
    return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && strcmp(argv[1], "-c") == 0)
        return aw_check(argv[2], strtoull(argv[3], nullptr, 0), strtoull(argv[4], nullptr, 0), argv[5]);
    if (argc >= 5 && argc <= 7 && argv[1][0] != '-') {
        size_t rec = strtoull(argv[2], nullptr, 0);
        if (rec == 0 || rec > (64u << 20)) {
            fprintf(stderr, "e2e-ackwrite: RECSIZE 1 to 64 MiB\n");
            return 2;
        }
        return aw_write(argv[1], rec, strtoll(argv[3], nullptr, 0), strtoull(argv[4], nullptr, 0),
                        argc > 5 ? atoi(argv[5]) : 0, argc > 6 ? atoi(argv[6]) : 60);
    }
    fprintf(stderr, "usage: e2e-ackwrite FILE RECSIZE COUNT SEED [PAUSE_MS] [SECONDS]\n"
                    "       e2e-ackwrite -c FILE RECSIZE SEED LOG\n");
    return 2;
}
