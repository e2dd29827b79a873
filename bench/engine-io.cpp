// engine-io: throughput of the client core's fused-I/O engine over file-backed member disks,
// each pass next to plain pread/pwrite of the same bytes of the same member files in the same
// run. Usage: engine-io [dir [MiB per file [random operations]]]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fsf/fsf.h"
#include "fsf/testing/fake_disks.h"
#include "fsf/testing/volmaps.h"

using namespace fake;

namespace {

// glomInfo is the stripe unit in KiB and stays 0 for a simple volume, so code that divides by it
// must handle FS_GLOM_SIMPLE first. pio is copied into the configuration and also decides whether
// stripeio_open and stripeio_close are called.
struct Volume {
    const char *name;
    int glom, glomInfo, nDisks, pio;
};

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Where byte `off` of the file lies: member and byte on it (one run from volume block 0).
std::pair<int, int64_t> place(const Volume &v, int64_t off)
{
    if (v.glom == FS_GLOM_SIMPLE)
        return {0, off};
    // Stripe units go round the members in turn. With 64 KiB units on 4 disks, off 327780 is unit
    // 5 plus 100 bytes: member 5 % 4 = 1, one full unit already on it, so byte 65536 + 100 =
    // 65636.
    int64_t s = v.glomInfo * 1024LL, q = off / s;
    return {(int)(q % v.nDisks), (q / v.nDisks) * s + off % s};
}

// The plain counterpart: the same pieces with pread/pwrite, unit by unit.
void plain(const Volume &v, bool write, int64_t off, uint8_t *buf, int64_t n)
{
    // A simple volume takes the whole transfer as its unit. The callers pass offsets that are
    // multiples of n, so it goes out as one call.
    int64_t unit = v.glom == FS_GLOM_SIMPLE ? n : v.glomInfo * 1024LL;
    for (int64_t done = 0; done < n;) {
        // A piece stops at the next unit boundary, because the following byte lies on another
        // member. An aligned 1 MiB transfer in 64 KiB units becomes 16 calls.
        int64_t piece = std::min(n - done, unit - (off + done) % unit);
        auto [m, at] = place(v, off + done);
        int fd = diskSet().fds[m];
        ssize_t r = write ? pwrite(fd, buf + done, piece, at) : pread(fd, buf + done, piece, at);
        if (r != piece) {
            perror("plain transfer");
            exit(1);
        }
        done += piece;
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : "/tmp/engine-io." + std::to_string(getpid());
    const int64_t mib = argc > 2 ? atoll(argv[2]) : 256;
    const int randomOps = argc > 3 ? atoi(argv[3]) : 20000;
    mkdir(dir.c_str(), 0700);

    static CorvaneConfig cfg;
    static CorvaneStats stats;
    fsf_setConfigDefaults(&cfg);
    g_CorvaneConfig = &cfg;
    g_CorvaneStats = &stats;
    stripeio_Initialize();

    const Volume volumes[] = {
        {"simple, 1 disk", FS_GLOM_SIMPLE, 0, 1, 0},
        {"NT stripe 64 KiB, 4 disks, serial", FS_GLOM_NTSTRIPE, 64, 4, 0},
        {"NT stripe 64 KiB, 4 disks, parallel", FS_GLOM_NTSTRIPE, 64, 4, 1},
    };
    printf("%-38s %-18s %10s %10s %7s\n", "volume", "pass", "engine", "plain", "ratio");
    for (const Volume &v : volumes) {
        // The size splits evenly: 1 MiB is four stripes of 4 x 64 KiB, so a member holds whole
        // units for any number of MiB.
        const int64_t size = mib << 20, member = size / v.nDisks;
        std::vector<DiskSpec> d(v.nDisks, DiskSpec{member / 512});
        auto vol = makeVol(v.glom, v.glomInfo, 512, d);
        // One extent from block 0 makes file offsets equal to volume offsets, which place() relies
        // on.
        auto map = compactMap({{0, size / 512}}, 512);
        if (!useFileDisks(dir, v.nDisks, member)) {
            perror("member files");
            return 1;
        }
        // The settings change in place before the volume's first request. The id 4242 given to
        // stripeio_open is the pid that each request carries and that stripeio_close gets at the
        // end.
        cfg.pio = v.pio;
        cfg.pioThreads = 8;
        if (v.pio)
            stripeio_open(4242);
        std::vector<uint8_t> mem((1 << 20) + 4096);
        // Rounds up to a page boundary inside the 4096 spare bytes. A start 16 bytes past a page
        // skips 4080, and the outer modulo turns a skip of 4096 into 0.
        uint8_t *buf = mem.data() + (4096 - (uintptr_t)mem.data() % 4096) % 4096;
        for (size_t i = 0; i < (1 << 20); i++)
            buf[i] = (uint8_t)i;
        auto engine = [&](bool write, int64_t off, int64_t n) {
            BlockIORequest r{};
            r.op = write ? BLOCKIO_WRITE : BLOCKIO_READ;
            r.align = 512;
            r.vol = vol.get();
            r.map = map.get();
            r.offset = off;
            r.addr = {buf, (size_t)n, VMEM_ADDR_USER, 0};
            r.MaxUnaligned = cfg.maxUnaligned;
            r.pid = 4242;
            if (directIO(&r) != 0) {
                fprintf(stderr, "engine transfer failed\n");
                exit(1);
            }
        };
        // The fixed seed gives every volume the same offsets. They are multiples of 4096 below
        // size, so no random transfer crosses a stripe unit or the end of the file.
        std::mt19937_64 rng(1);
        std::vector<int64_t> offs(randomOps);
        for (auto &o : offs)
            o = (int64_t)(rng() % (size / 4096)) * 4096;
        // The sequential write comes first, so the later passes work on member files that are
        // already fully written.
        struct Pass {
            const char *name;
            bool write, random;
        } passes[] = {{"seq write 1 MiB", true, false}, {"seq read 1 MiB", false, false},
                      {"random write 4 KiB", true, true}, {"random read 4 KiB", false, true}};
        for (auto &p : passes) {
            // Shortest time in seconds, index 0 for the engine and 1 for plain().
            double best[2] = {1e30, 1e30};
            // Alternating, best of three each, so that both see the same page cache.
            for (int round = 0; round < 3; round++)
                for (int which = 0; which < 2; which++) {
                    double t0 = now();
                    if (p.random) {
                        for (int64_t o : offs)
                            which ? plain(v, p.write, o, buf, 4096) : engine(p.write, o, 4096);
                    } else {
                        for (int64_t o = 0; o < size; o += 1 << 20)
                            which ? plain(v, p.write, o, buf, 1 << 20) : engine(p.write, o, 1 << 20);
                    }
                    best[which] = std::min(best[which], now() - t0);
                }
            double bytes = p.random ? 4096.0 * randomOps : (double)size;
            // Rates use decimal megabytes. The ratio is plain time over engine time, so 0.4 s
            // against 0.5 s gives 0.8, and above 1 the engine is faster.
            printf("%-38s %-18s %8.0f MB/s %6.0f MB/s %7.3f\n", v.name, p.name, bytes / best[0] / 1e6,
                   bytes / best[1] / 1e6, best[1] / best[0]);
        }
        if (v.pio)
            stripeio_close(4242);
        dropDisks();
    }
    stripeio_Shutdown();
    // rmdir removes only an empty directory, so a given directory with other files in it stays.
    rmdir(dir.c_str());
    return 0;
}
