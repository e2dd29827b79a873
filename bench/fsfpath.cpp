// The client core's fused data path over file-backed member disks, against plain pread/pwrite on
// the same member files in the same run: sequential 1 MiB and random 4 KiB reads and writes,
// with and without the data cache (bench/fsfpath.md).
//
//   fsfpath-bench DIR [MiB]     DIR: where the member files go (removed at the end)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "fsf/testing/datapath.h"

using namespace fake;

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int kRandomOps = 8192;

double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Bench : PathTest {
    using PathTest::File;
    using PathTest::close;
    using PathTest::open;
    using PathTest::placeFile;
    int64_t fileBytes = 0;
    std::vector<int> fds;
    void TestBody() override {}

    void setUp(const Layout &l, const std::string &dir, int64_t bytes, bool pio)
    {
        SetUp();
        cfg.pio = pio ? 1 : 0;
        cfg.logLevel = 1;
        fileBytes = bytes;
        useLayout(l, dir);
        std::lock_guard<std::mutex> g(mdc().lock);
        mdc().maxAllocation = 0;
        fds = diskSet().fds;
    }
    void tearDown() { TearDown(); }

    // Disk position of file offset off on the one-disk layout (a file placed at index 0).
    static int64_t diskOffset(int64_t off) { return 8 * 512 + off; }

    // One pass: bytes per second through the engine (cached or not) and through pread/pwrite.
    double engine(File &f, int op, int64_t n, const std::vector<int64_t> &offs, uint8_t *buf)
    {
        auto t0 = std::chrono::steady_clock::now();
        for (int64_t off : offs) {
            int64_t moved = 0;
            int rc = op ? write(f, off, buf, n, &moved) : read(f, off, buf, n, &moved);
            if (rc != 0 || moved != n) {
                fprintf(stderr, "transfer at %lld failed: %d (%lld)\n", (long long)off, rc, (long long)moved);
                exit(1);
            }
        }
        if (op && f.cache)
            cache_flush(f.cache, 0, -1, CACHE_FLUSH_KEEP);
        return (double)n * offs.size() / seconds(t0);
    }
    double plain(int op, int64_t n, const std::vector<int64_t> &offs, uint8_t *buf)
    {
        auto t0 = std::chrono::steady_clock::now();
        for (int64_t off : offs) {
            ssize_t r = op ? pwrite(fds[0], buf, n, diskOffset(off)) : pread(fds[0], buf, n, diskOffset(off));
            if (r != n) {
                perror("pread/pwrite");
                exit(1);
            }
        }
        return (double)n * offs.size() / seconds(t0);
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s DIR [MiB]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    int64_t mib = argc > 2 ? atoll(argv[2]) : 256;
    const int64_t bytes = mib * kMiB;
    Layout l = {"one file-backed disk", FS_GLOM_SIMPLE, 0, 512, FS_TYPE_UFS, {{bytes / 512 + 64}}, false};

    Bench b;
    b.setUp(l, dir, bytes, false);
    // Page-aligned memory, as a program doing large direct transfers has: the engine then moves
    // the bytes without a bounce copy.
    auto *buf = static_cast<uint8_t *>(aligned_alloc(4096, kMiB));
    for (int64_t i = 0; i < kMiB; i++)
        buf[i] = (uint8_t)(i * 31);
    std::vector<int64_t> seq, rnd, small;
    for (int64_t off = 0; off < kRandomOps * 4096LL; off += 4096)
        small.push_back(off);
    for (int64_t off = 0; off < bytes; off += kMiB)
        seq.push_back(off);
    std::mt19937_64 rng(12345);
    for (int i = 0; i < kRandomOps; i++)
        rnd.push_back((int64_t)(rng() % (uint64_t)(bytes / 4096)) * 4096);

    printf("%lld MiB file on one member file in %s; %d transfers of 4 KiB per pass; best of 3 passes\n",
           (long long)mib, dir.c_str(), kRandomOps);
    printf("%-24s %-6s %12s %12s %7s\n", "transfer", "cache", "engine MB/s", "plain MB/s", "ratio");
    for (bool cached : {false, true}) {
        Bench::File f;
        f.name = "/bench";
        b.placeFile(f.name, 0);
        if (b.open(f, FSF_MODE_WRITE, cached) != 0) {
            fprintf(stderr, "open failed\n");
            return 1;
        }
        // The file's blocks exist before anything is timed.
        if (!cached)
            b.engine(f, 1, kMiB, seq, buf);
        struct Pass {
            const char *name;
            int op;
            int64_t n;
            const std::vector<int64_t> *offs;
        } passes[] = {{"sequential 1 MiB write", 1, kMiB, &seq}, {"sequential 1 MiB read", 0, kMiB, &seq},
                      {"random 4 KiB write", 1, 4096, &rnd}, {"random 4 KiB read", 0, 4096, &rnd},
                      {"sequential 4 KiB write", 1, 4096, &small}, {"sequential 4 KiB read", 0, 4096, &small}};
        for (auto &p : passes) {
            double e = 0, q = 0;
            for (int i = 0; i < 3; i++) {
                // Interleaved, so that both see the same state of the page cache and the disk.
                e = std::max(e, b.engine(f, p.op, p.n, *p.offs, buf));
                q = std::max(q, b.plain(p.op, p.n, *p.offs, buf));
            }
            printf("%-24s %-6s %12.0f %12.0f %7.2f\n", p.name, cached ? "on" : "off", e / 1e6, q / 1e6, e / q);
        }
        b.close(f);
    }
    b.tearDown();
    free(buf);
    return 0;
}
