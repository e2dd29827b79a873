// Property tests of the engine over random volumes and maps of every layout:
// - every piece of a canonical map lies inside its member's slice, the pieces of a range follow
//   each other in the file and add up to it, and every range maps a file block to the same disk
//   block;
// - no two file blocks share a disk block;
// - bytes written through the engine at any offset, length and memory alignment read back, and
//   no disk byte outside the file's blocks changes.
// The seed is printed; FSF_PROP_SEED=<n> runs one seed again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "fsf/testing/fake_disks.h"
#include "fsf/testing/fixture.h"
#include "fsf/testing/volmaps.h"

using namespace fake;

namespace {

// Generates random volumes with maps that give each file block a disk block of its own, then
// checks the engine against them. makeLayout builds the pair, checkStructure converts ranges of it
// and records where each file sector lies, and the write test uses that record to tell file
// sectors from sectors that must stay untouched. The random choices come from one Rng per test,
// seeded from this value, which is chosen and printed once per process, so adding or reordering a
// draw changes what an old seed produces. FSF_PROP_SEED is read with base 0 and may be decimal or
// hex.
uint64_t seedOf()
{
    static uint64_t seed = [] {
        const char *e = getenv("FSF_PROP_SEED");
        uint64_t s = e ? strtoull(e, nullptr, 0) : std::random_device{}();
        std::cout << "FSF_PROP_SEED=" << s << std::endl;
        return s;
    }();
    return seed;
}

// Both bounds are inclusive and lo must not exceed hi, so pick needs a list that is not empty. The
// standard leaves the algorithm of uniform_int_distribution open, so a seed is sure to repeat a
// run only with the same standard library.
struct Rng {
    std::mt19937_64 g;
    explicit Rng(uint64_t s) : g(s) {}
    int64_t operator()(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(g); }
    template <typename T> const T &pick(const std::vector<T> &v) { return v[(size_t)(*this)(0, (int64_t)v.size() - 1)]; }
};

// Holds the volume and map together with what the disks behind them need: one disk per volume
// entry, each of bytesEach bytes.
struct Layout {
    Rec<VolInfo> vol;
    Rec<FSMapInfo> map;
    int members = 0;
    int64_t bytesEach = 0;
};

// Volume blocks [0, n) cut into runs of random length, in random order, a random part of them
// used; with holes, hole runs in between.
std::vector<CompactExtent> compactRuns(Rng &rng, int64_t n, bool holes)
{
    std::vector<CompactExtent> chunks;
    // The chunks tile the volume without overlap, and that is what entitles checkStructure to
    // demand that no two file blocks share a disk block.
    for (int64_t b = 0; b < n;) {
        int64_t len = std::min<int64_t>(rng(1, 24), n - b);
        chunks.push_back({b, len});
        b += len;
    }
    std::shuffle(chunks.begin(), chunks.end(), rng.g);
    // Keeps 50 to 100 percent of the chunks and at least one, so the file is never empty. The
    // dropped chunks leave unused blocks inside the slices, where a stray write will show up.
    chunks.resize(std::max<size_t>(1, chunks.size() * (size_t)rng(50, 100) / 100));
    std::vector<CompactExtent> runs;
    for (auto &c : chunks) {
        // A hole goes in front of about one run in seven. It takes up file space but no volume
        // blocks, so the runs around it stay disjoint.
        if (holes && rng(0, 6) == 0)
            runs.push_back({-1, rng(1, 8)});
        runs.push_back(c);
    }
    return runs;
}

// Picks sizes so that the whole volume can be placed: stripe members hold full rows of units, and
// the runs are drawn from exactly the blocks the volume has. The holes argument has no effect on
// the VELT layout.
Layout makeLayout(int glom, Rng &rng, bool holes)
{
    Layout l;
    std::vector<DiskSpec> d;
    int bs = 512;
    int glomInfo = 0;
    if (glom == FS_GLOM_SIMPLE || glom == FS_GLOM_CONCAT) {
        bs = rng(0, 1) ? 512 : 4096;
        int n = glom == FS_GLOM_SIMPLE ? 1 : (int)rng(2, 4);
        for (int i = 0; i < n; i++)
            d.push_back({rng(8, glom == FS_GLOM_SIMPLE ? 400 : 100), rng(0, 16)});
        int64_t nv = 0;
        for (auto &x : d)
            nv += x.nBlocks;
        if (glom == FS_GLOM_SIMPLE)
            nv = d[0].nBlocks;
        l.vol = makeVol(glom, 0, bs, d);
        l.map = compactMap(compactRuns(rng, nv, holes), bs);
    } else if (glom == FS_GLOM_NTSTRIPE || glom == FS_GLOM_UFSSTRIPE) {
        int n = (int)rng(2, 4);
        int64_t s;
        if (glom == FS_GLOM_NTSTRIPE) {
            glomInfo = rng.pick(std::vector<int>{1, 3, 4, 64, 1536, 2048});
            // An NT stripe unit below 1024 counts in KiB, a larger one in bytes: 64 gives 65536,
            // while 1536 stays 1536. This must match the converter's rule, or the members would be
            // sized for other rows than those it uses.
            s = glomInfo >= 1024 ? glomInfo : glomInfo * 1024;
        } else {
            glomInfo = rng.pick(std::vector<int>{1, 2, 3, 16});
            s = glomInfo * 1024;
        }
        int64_t rows = rng(2, 8);
        for (int i = 0; i < n; i++)
            d.push_back({rows * s / bs, rng(0, 16)});
        l.vol = makeVol(glom, glomInfo, bs, d);
        l.map = compactMap(compactRuns(rng, n * rows * s / bs, holes), bs);
    } else if (glom == FS_GLOM_SAM) {
        int unit = rng.pick(std::vector<int>{512, 1024, 1536, 4096});
        int n = (int)rng(1, 5);
        std::vector<int> leaders;
        std::vector<int> groupOf(n);
        for (int i = 0; i < n; i++) {
            // Disk 0 can never continue a group, since there is none before it. Each later disk
            // joins the current group or starts a new one with equal chance, and groupOf holds the
            // index of its group in leaders.
            bool cont = i > 0 && rng(0, 1);
            if (!cont)
                leaders.push_back(i);
            groupOf[i] = (int)leaders.size() - 1;
        }
        std::vector<int64_t> rows(leaders.size()), width(leaders.size(), 0);
        for (auto &r : rows)
            r = rng(4, 24);
        for (int i = 0; i < n; i++)
            width[groupOf[i]]++;
        // Disks of one group get the same size, because a row takes one unit from each of them.
        for (int i = 0; i < n; i++)
            d.push_back({rows[groupOf[i]] * unit / bs, rng(0, 16), i == leaders[groupOf[i]] ? 0u : FS_DISK_STRIPECONT});
        l.vol = makeVol(FS_GLOM_SAM, unit, bs, d, FS_TYPE_SAM);
        // Row chunks of every group, in random order.
        struct Chunk {
            int group;
            int64_t row, rows;
        };
        std::vector<Chunk> chunks;
        for (size_t g = 0; g < leaders.size(); g++)
            for (int64_t r = 0; r < rows[g];) {
                // Cuts the rows of a group into chunks of 1 to 4. A chunk owns its rows on all
                // disks of the group, so two extents cannot meet on disk.
                int64_t c = std::min<int64_t>(rng(1, 4), rows[g] - r);
                chunks.push_back({(int)g, r, c});
                r += c;
            }
        std::shuffle(chunks.begin(), chunks.end(), rng.g);
        std::vector<VerboseExtent> ext;
        int64_t at = 0;
        for (auto &c : chunks) {
            if (holes && rng(0, 6) == 0) {
                int64_t len = rng(1, 4) * unit;
                ext.push_back({at, 0, len, leaders[c.group], FS_VALIDITY_HOLE});
                at += len;
            }
            int64_t k = width[c.group];
            // The last row of a chunk may be used only in part, but at least one unit of it is.
            // With 3 disks and 2 rows this draws 4 to 6 units. The rest of the row belongs to no
            // extent and must stay unchanged.
            int64_t units = rng((c.rows - 1) * k + 1, c.rows * k);
            // The disk address is row times unit, not units times unit, as every disk of the group
            // advances by one unit per row. The extent names only the leader.
            ext.push_back({at, c.row * unit, units * unit, leaders[c.group], 0});
            at += units * unit;
        }
        l.map = verboseMap(ext);
    } else {
        glomInfo = rng.pick(std::vector<int>{4096, 8192, 65536});
        // Partition sizes are whole numbers of stripe units, so a unit does not run from one
        // partition into the next.
        int64_t su = glomInfo / 512, e = su * rng(2, 6);
        int w = (int)rng(2, 4), r = (int)rng(1, 3);
        for (int row = 0; row < r; row++)
            for (int col = 0; col < w; col++)
                d.push_back({e, row * e, 0, (unsigned char)(col + 1)});
        l.vol = makeVol(FS_GLOM_VELTLVM_RAID0, glomInfo, 512, d);
        l.map = compactMap(compactRuns(rng, w * r * e, false), 512);
    }
    l.members = (int)d.size();
    // Takes the furthest slice end of all members, with the slice's offset on its disk included,
    // so one size is enough for each disk.
    for (auto &x : d)
        l.bytesEach = std::max<int64_t>(l.bytesEach, (x.blockOffset + x.nBlocks) * l.vol->BlockSize);
    return l;
}

// Indexed directly by the layout constant, so the names must keep the order of the FS_GLOM_
// values, and a new layout needs its name here or the read runs past the array.
const char *layoutName(int glom)
{
    static const char *names[] = {"simple", "concat", "ntstripe", "sam", "ufsstripe", "veltraid0"};
    return names[glom];
}

// A place on a disk, ordered by member and then byte so it can be kept in a set. Two file sectors
// with equal places would overwrite each other.
struct Where {
    int32_t ord;
    int64_t disk;   // byte on the member disk
    bool operator<(const Where &o) const { return ord != o.ord ? ord < o.ord : disk < o.disk; }
    bool operator==(const Where &o) const { return ord == o.ord && disk == o.disk; }
};

// The parameters are the layout and whether the I/O runs in parallel.
class EngineProp : public CoreTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {
protected:
    std::string dir;
    void SetUp() override
    {
        CoreTest::SetUp();
        ASSERT_EQ(stripeio_Initialize(), 0);
    }
    void TearDown() override
    {
        // The engine is shut down before its disks are dropped, and rmdir comes last because it
        // removes only an empty directory.
        stripeio_Shutdown();
        dropDisks();
        if (!dir.empty())
            rmdir(dir.c_str());
    }

    // Checks every canonical map of the file's ranges and returns where each file sector lies.
    std::map<int64_t, Where> checkStructure(Layout &l, Rng &rng)
    {
        const int64_t bs = l.vol->BlockSize, size = l.map->fileBytes;
        const FSDisk *disks = VolInfo_Disks(l.vol.get());
        std::map<int64_t, Where> where;
        std::set<Where> used;
        // The checks sit in a lambda because a fatal gtest assertion needs a function that returns
        // void, and checkStructure returns the map. A failure leaves only the lambda, so the loops
        // below test HasFatalFailure themselves.
        auto convert = [&](int64_t off, int64_t n, bool first) {
            SCOPED_TRACE(testing::Message() << "range " << off << "+" << n);
            int32_t rc;
            Cmap c = canonical(l.vol.get(), l.map.get(), off, n, &rc);
            if (rc == FS_E_PARTIAL || rc == -1)
                return;   // more pieces than one canonical map holds
            ASSERT_EQ(rc, 0);
            int64_t at = off;
            for (auto &p : piecesOf(c.get())) {
                // Each piece must begin where the one before ended. With the check of at after the
                // loop, this rules out gaps, overlaps and a short result.
                ASSERT_EQ(p.LogicalByteAddr, at);
                ASSERT_GT(p.nBytes, 0);
                ASSERT_EQ(p.nBytes % 512, 0);
                at += p.nBytes;
                // A hole has advanced the file position but has no disk place, so its sectors
                // never enter where.
                if (p.validity == FS_VALIDITY_HOLE)
                    continue;
                ASSERT_EQ(p.validity, 0);
                ASSERT_GE(p.VolumeOrdinal, 0);
                ASSERT_LT((uint32_t)p.VolumeOrdinal, l.vol->nDisks);
                const FSDisk &d = disks[p.VolumeOrdinal];
                ASSERT_GE(p.PhysicalByteAddr, 0);
                ASSERT_LE(p.PhysicalByteAddr + p.nBytes, d.nBlocks * bs) << "piece leaves the slice";
                for (int64_t s = 0; s < p.nBytes; s += 512) {
                    // PhysicalByteAddr counts from the slice, so the slice's offset is added to
                    // get the byte on the disk. With an offset of 16 blocks of 4096, slice byte
                    // 8192 becomes 73728.
                    Where w{p.VolumeOrdinal, d.BlockOffset * bs + p.PhysicalByteAddr + s};
                    int64_t sector = (p.LogicalByteAddr + s) / 512;
                    // The first pass sees each file sector once, so a place already in used means
                    // two sectors share it. Later passes see sectors again and must find the same
                    // place.
                    if (first) {
                        ASSERT_TRUE(used.insert(w).second) << "file sector " << sector << " shares a disk block";
                        where[sector] = w;
                    } else {
                        ASSERT_TRUE(where.count(sector));
                        ASSERT_EQ(where[sector], w) << "file sector " << sector << " moved";
                    }
                }
            }
            ASSERT_EQ(at, off + n);
            ASSERT_EQ(c->fileBytes, n);
        };
        // Covers the file from start to end in adjoining ranges, which fills where completely. At
        // most 48 blocks a range keeps the pieces far below what one canonical map holds, so no
        // range should drop out.
        for (int64_t off = 0; off < size && !HasFatalFailure();) {
            int64_t n = std::min<int64_t>(rng(1, 48) * bs, size - off);
            convert(off, n, true);
            off += n;
        }
        // Random ranges begin and end at other points than the first pass did, so a sector's place
        // must not depend on where the request was cut.
        for (int i = 0; i < 20 && !HasFatalFailure(); i++) {
            int64_t off = rng(0, size / bs - 1) * bs;
            convert(off, std::min<int64_t>(rng(1, 48) * bs, size - off), false);
        }
        return where;
    }
};

TEST_P(EngineProp, CanonicalMapsStayInTheirSlicesAndNeverShareABlock)
{
    const int glom = std::get<0>(GetParam());
    // Mixes layout and mode into the seed, so each instance gets its own sequence. In this test
    // the second parameter does nothing else.
    Rng rng(seedOf() ^ ((uint64_t)glom * 0x9E3779B97F4A7C15ull) ^ (std::get<1>(GetParam()) ? 0xAA : 0));
    for (int round = 0; round < 40 && !HasFatalFailure(); round++) {
        SCOPED_TRACE(testing::Message() << "seed " << seedOf() << " layout " << layoutName(glom) << " round " << round);
        Layout l = makeLayout(glom, rng, glom != FS_GLOM_VELTLVM_RAID0);
        checkStructure(l, rng);
    }
}

TEST_P(EngineProp, WrittenBytesReadBackAndNothingElseChanges)
{
    const int glom = std::get<0>(GetParam());
    const bool parallel = std::get<1>(GetParam());
    Rng rng(seedOf() ^ ((uint64_t)glom * 0x9E3779B97F4A7C15ull) ^ (parallel ? 0x55 : 0));
    cfg.pio = parallel;
    cfg.pioThreads = 2;
    if (parallel) {
        // The process number and layout name keep test processes that run side by side out of each
        // other's files.
        dir = "/tmp/fsf2_prop_" + std::to_string(getpid()) + "_" + layoutName(glom);
        mkdir(dir.c_str(), 0700);
    }
    for (int round = 0; round < 12 && !HasFatalFailure(); round++) {
        SCOPED_TRACE(testing::Message() << "seed " << seedOf() << " layout " << layoutName(glom) << " round " << round);
        // Built without holes, since a sector without a disk place could not be written or
        // compared. The sector count further down depends on this too.
        Layout l = makeLayout(glom, rng, false);
        std::map<int64_t, Where> where = checkStructure(l, rng);
        ASSERT_FALSE(HasFatalFailure());
        // Member disks full of a mark, file-backed in /tmp for the parallel runs.
        if (parallel)
            ASSERT_TRUE(useFileDisks(dir, l.members, l.bytesEach));
        else
            useMemoryDisks(l.members, l.bytesEach);
        std::vector<uint8_t> mark(l.bytesEach, 0xC3);
        for (int m = 0; m < l.members; m++)
            diskWrite(m, 0, mark.data(), l.bytesEach);
        const int64_t size = l.map->fileBytes;
        ASSERT_EQ((int64_t)where.size() * 512, size);
        // Starts with the same mark as the disks, so reading a part that was never written must
        // return 0xC3.
        std::vector<uint8_t> model(size, 0xC3);
        if (parallel)
            stripeio_open(4242);
        std::vector<uint8_t> mem(size + 8192);
        auto run = [&](int op, int64_t off, int64_t n) {
            // Rounds up to a 4096-byte boundary and, in about half the calls, adds 1 to 511 bytes
            // to get a misaligned buffer. The two steps skip at most 4095 + 511 = 4606 bytes,
            // which the 8192 spare bytes of mem cover.
            uint8_t *buf = mem.data() + (4096 - (uintptr_t)mem.data() % 4096) % 4096 + rng(0, 1) * rng(1, 511);
            if (op == BLOCKIO_WRITE)
                for (int64_t i = 0; i < n; i++)
                    buf[i] = (uint8_t)rng(0, 255);
            BlockIORequest r{};
            r.op = op;
            r.align = l.vol->BlockSize;
            r.vol = l.vol.get();
            r.map = l.map.get();
            r.offset = off;
            r.addr = {buf, (size_t)n, VMEM_ADDR_USER, 0};
            // A limit from 0 to 2 MiB varies how the engine treats misaligned buffers; the bytes
            // moved must be the same for all of them.
            r.MaxUnaligned = rng.pick(std::vector<int32_t>{0, 1000, 4096, 2097152});
            r.pid = parallel ? 4242 : 0;
            int32_t rc = directIO(&r);
            // The model is not updated here, so a write refused this way must have left the disk
            // alone, or a later read will differ.
            if (rc == FS_E_PARTIAL || rc == BLOCKIO_E_CMAPFULL)
                return;   // too many pieces for one transfer
            ASSERT_EQ(rc, 0) << (op ? "write " : "read ") << off << "+" << n;
            if (op == BLOCKIO_WRITE)
                std::copy(buf, buf + n, model.begin() + off);
            else
                ASSERT_EQ(0, memcmp(buf, model.data() + off, n)) << "read " << off << "+" << n;
        };
        for (int i = 0; i < 40 && !HasFatalFailure(); i++) {
            int64_t off = rng(0, size - 1);
            // One request in three is at most 700 bytes, often within a sector or across one edge;
            // the others reach up to 40000. Both are cut at the end of the file, so no request
            // extends it.
            int64_t n = std::min<int64_t>(rng(1, 3) == 1 ? rng(1, 700) : rng(1, 40000), size - off);
            run(rng(0, 2) ? BLOCKIO_WRITE : BLOCKIO_READ, off, n);
        }
        // Reads the whole file once more, because a late write may have damaged a part that no
        // random read came back to.
        for (int64_t off = 0; off < size && !HasFatalFailure(); off += 65536)
            run(BLOCKIO_READ, off, std::min<int64_t>(65536, size - off));
        if (parallel)
            stripeio_close(4242);
        // Every disk byte outside the file's blocks still holds the mark.
        std::set<Where> fileBlocks;
        for (auto &[s, w] : where)
            fileBlocks.insert(w);
        std::vector<uint8_t> disk(l.bytesEach);
        for (int m = 0; m < l.members && !HasFatalFailure(); m++) {
            diskRead(m, 0, disk.data(), l.bytesEach);
            // The places in fileBlocks are whole 512-byte sectors, so the disk is walked in the
            // same steps. The sectors left to check are those before the slice, behind it, and
            // inside it but unused by the map.
            for (int64_t b = 0; b < l.bytesEach; b += 512) {
                if (fileBlocks.count({m, b}))
                    continue;
                for (int64_t i = b; i < std::min<int64_t>(b + 512, l.bytesEach); i++)
                    ASSERT_EQ(disk[i], 0xC3) << "member " << m << " byte " << i << " outside the file changed";
            }
        }
    }
}

// Six layouts in two modes make twelve instances, with names such as sam_parallel_files, which can
// be used to filter for one of them.
INSTANTIATE_TEST_SUITE_P(Layouts, EngineProp,
                         ::testing::Combine(::testing::Values(FS_GLOM_SIMPLE, FS_GLOM_CONCAT, FS_GLOM_NTSTRIPE, FS_GLOM_SAM,
                                                              FS_GLOM_UFSSTRIPE, FS_GLOM_VELTLVM_RAID0),
                                            ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(layoutName(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "_parallel_files" : "_serial_memory");
                         });

} // namespace
