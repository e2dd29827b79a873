// The whole fused data path against a byte-vector model of each file: random reads, writes,
// truncations, closes and reopens, lease and size-update time, and read failures under each
// onFailure policy, for every volume layout, with the data cache and parallel I/O on and off.
// CORVANE_MODEL_SEED sets the seed (printed by every case); CORVANE_MODEL_OPS the operations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "fsf/testing/datapath.h"

using namespace fake;

namespace {

// layout is an index into layouts(), so name() and the test body both look the layout up there.
// cached is passed to every open() in the operation loop, and pio becomes cfg.pio.
struct Params {
    int layout;
    bool cached;
    bool pio;
};

// gtest takes only letters, digits and underscores in a parameter name and needs each name to be
// unique, so a layout's name has to keep to that. A cached case without parallel I/O ends in
// "_cache_serial".
std::string name(const ::testing::TestParamInfo<Params> &p)
{
    return std::string(layouts()[p.param.layout].name) + (p.param.cached ? "_cache" : "_nocache") +
           (p.param.pio ? "_pio" : "_serial");
}

// Four cases for each entry of layouts(), so a layout added to that table is tested without a
// change here.
std::vector<Params> all()
{
    std::vector<Params> v;
    for (int l = 0; l < (int)layouts().size(); l++)
        for (bool c : {false, true})
            for (bool p : {false, true})
                v.push_back({l, c, p});
    return v;
}

// An empty variable counts as unset. Base 0 lets a seed be given as decimal, as 0x hex or as octal
// with a leading 0: "0x10" gives 16 and "010" gives 8.
uint64_t envNumber(const char *var, uint64_t dflt)
{
    const char *s = getenv(var);
    return s && *s ? strtoull(s, nullptr, 0) : dflt;
}

constexpr int64_t kMaxEnd = 1280 * 1024;    // files stay below this

class Model : public PathTest, public ::testing::WithParamInterface<Params> {
protected:
    // The one source of every choice and every data byte. Adding, dropping or reordering a draw
    // changes all that follows, so an old seed then no longer repeats its old run.
    std::mt19937_64 rng;
    // For n of 0 the result is 0 and nothing is drawn, which also avoids a division by zero.
    uint64_t pick(uint64_t n) { return n ? rng() % n : 0; }

    // Favours the places where transfers are split or cut: the end of the file, block starts and
    // 64 KB edges. An offset past the end makes a write leave a gap and a read return nothing.
    int64_t randomOffset(int64_t size)
    {
        const int64_t bs = layout->blockSize;
        switch (pick(5)) {
        case 0: return std::max<int64_t>(0, size - (int64_t)pick(3000));        // around the end
        case 1: return std::min<int64_t>(kMaxEnd - 1, size + (int64_t)pick(3000));
        case 2: return (int64_t)pick(kMaxEnd / bs) * bs;                       // a block start
        // kMaxEnd is 20 times 65536, so this gives one of 20 edges or the place 100 bytes before
        // it, such as 131072 or 130972. The clamp to 0 is for the first edge, which has nothing
        // before it.
        case 3: return std::max<int64_t>(0, (int64_t)pick(kMaxEnd / 65536) * 65536 - (int64_t)pick(2) * 100);   // a line edge
        default: return (int64_t)pick(kMaxEnd);
        }
    }
    int64_t randomLength(int64_t off)
    {
        int64_t n;
        switch (pick(6)) {
        case 0: n = 1 + (int64_t)pick(16); break;
        case 1: n = (1 + (int64_t)pick(64)) * layout->blockSize; break;
        // Gives 63488, 67584 or 71680: a little under 64 KB, a little over it, and more than a
        // block or two over it.
        case 2: n = 65536 + (int64_t)pick(3) * 4096 - 2048; break;
        case 3: n = 1 + (int64_t)pick(300000); break;
        default: n = 1 + (int64_t)pick(9000); break;
        }
        // Cuts the length at kMaxEnd but keeps at least one byte. With off 500 bytes short of
        // kMaxEnd, a drawn 9000 becomes 500.
        return std::max<int64_t>(1, std::min<int64_t>(n, kMaxEnd - std::max<int64_t>(off, 0)));
    }
};

// Each operation is done on the file and on its byte vector in model, and what the file returns is
// compared with the vector. The vector changes only after the call on the file has succeeded.
TEST_P(Model, RandomTransfersMatchTheModel)
{
    const Params p = GetParam();
    // The layout number goes into the upper half of the default seed. With the variable set, the
    // four variants of one layout run the same sequence of operations, so a failure can be tried
    // with the cache or parallel I/O switched.
    const uint64_t seed = envNumber("CORVANE_MODEL_SEED", std::random_device{}() ^ ((uint64_t)p.layout << 32));
    const int ops = (int)envNumber("CORVANE_MODEL_OPS", 250);
    const bool trace = envNumber("CORVANE_MODEL_TRACE", 0) != 0;
    rng.seed(seed);
    std::cout << "seed " << seed << " (CORVANE_MODEL_SEED=" << seed << " to repeat)\n";
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));

    cfg.pio = p.pio ? 1 : 0;
    cfg.pioThreads = 3;
    // One clock step below is at most 11999, so it cannot use up 20000 by itself, but two steps in
    // a row can.
    cfg.readLease = cfg.writeLease = 20000;
    cfg.maxUnaligned = 8192;                 // unaligned bodies in several bounce pieces
    cfg.hyper2 = 0;                          // every extension grows the map by little
    useLayout(layouts()[p.layout]);
    // A fatal assertion in a helper returns from that helper only, so the test has to ask for it
    // and stop by itself.
    if (HasFatalFailure())
        return;
    // The next maps of a file the controller sends may say its data is offline (an HSM
    // recall); the layouts other than VELT read a verbose map with validity.
    const bool hsm = layout->glom != FS_GLOM_VELTLVM_RAID0;
    // For each file, how many of its next maps are still to be answered as offline. The test sets
    // a count under mdc().lock and the mapper below counts it down.
    std::vector<int> offline(3, 0);
    {
        std::lock_guard<std::mutex> g(mdc().lock);
        // The old mapper is copied before it is replaced. Reading mdc().mapper inside the lambda
        // would make it call itself.
        auto base = mdc().mapper;
        mdc().mapper = [base, &offline](unsigned char *r, int at, int cap, const FakeFile &ff) {
            // Counts on nodeId being 1, 2 and 3 for files 0, 1 and 2.
            int &left = offline[ff.nodeId - 1];
            if (left <= 0)
                return base(r, at, cap, ff);
            left--;
            int bytes = FSMAPINFO_HEADSIZE + (int)sizeof(VerboseExtent);
            if (at + bytes > cap)
                return -1;
            memset(r + at, 0, bytes);
            put<int64_t>(r, at + 0, ff.size);
            put<int64_t>(r, at + 8, ff.allocation);
            put<int32_t>(r, at + 16, bytes);
            put<int32_t>(r, at + 24, 1);
            put<int32_t>(r, at + 28, FS_EXT_VERBOSE);
            put<int64_t>(r, at + 40, ff.allocation);
            // One extent over the whole allocation, so whatever offset is read falls into offline
            // data.
            VerboseExtent v{};
            v.nBytes = ff.allocation;
            v.validity = FS_VALIDITY_OFFLINE;
            memcpy(r + at + FSMAPINFO_HEADSIZE, &v, sizeof v);
            return at + bytes;
        };
    }

    constexpr int kFiles = 3;
    std::vector<File> files(kFiles);
    std::vector<std::vector<uint8_t>> model(kFiles);
    for (int i = 0; i < kFiles; i++) {
        files[i].name = "/f" + std::to_string(i);
        placeFile(files[i].name, i);
        ASSERT_EQ(open(files[i], FSF_MODE_WRITE, p.cached), 0);
    }
    // The 64 spare bytes take the shift of up to 15 that is added in front of the longest
    // transfer.
    std::vector<uint8_t> buf(kMaxEnd + 64), got(kMaxEnd + 64);
    int faults = 0, reopens = 0, truncs = 0, forced = 0, hsmWaits = 0;

    for (int op = 0; op < ops; op++) {
        const int fi = (int)pick(kFiles);
        File &f = files[fi];
        auto &m = model[fi];
        const int64_t size = (int64_t)m.size();
        // Checks what the previous operation on this file left behind. The local size hides the
        // fixture's method, hence this->.
        ASSERT_EQ(this->size(f), size) << "op " << op;
        // Of 100 draws, 40 write, 38 read, 8 truncate, 5 reopen, 3 move the clock, 2 take the file
        // offline and 4 make a read fail.
        const uint64_t kind = pick(100);
        const int shift = (int)pick(16);      // misaligned user memory
        if (trace)
            std::cout << "op " << op << " file " << fi << " size " << size << " kind " << kind << "\n";
        if (kind < 40) {
            int64_t off = randomOffset(size), n = randomLength(off);
            for (int64_t i = 0; i < n; i++)
                buf[shift + i] = (uint8_t)rng();
            int64_t moved = 0;
            ASSERT_EQ(write(f, off, buf.data() + shift, n, &moved), 0) << "op " << op << " write " << off << "+" << n;
            ASSERT_EQ(moved, n);
            // A write past the end leaves a gap that must read as zeros: with size 1000, a write
            // of 100 bytes at 3500 grows the vector to 3600 and zeroes 1000 to 3499. The vector
            // must grow before the copy.
            if ((int64_t)m.size() < off + n)
                m.resize(off + n, 0);
            memcpy(m.data() + off, buf.data() + shift, n);
        } else if (kind < 78) {
            int64_t off = randomOffset(size), n = randomLength(off);
            // Bytes left by an earlier read could match by chance and hide a read that stored
            // nothing.
            memset(got.data(), 0xEE, n + shift);
            int64_t moved = 0;
            ASSERT_EQ(read(f, off, got.data() + shift, n, &moved), 0) << "op " << op << " read " << off << "+" << n;
            // With size 1000, a read of 300 at 900 must move 100, and one at 1200 must move 0. In
            // the second case off lies outside the vector, so the comparison is skipped.
            int64_t want = std::max<int64_t>(0, std::min<int64_t>(n, size - off));
            ASSERT_EQ(moved, want) << "op " << op << " read " << off << "+" << n << " of " << size;
            if (want > 0) {
                ASSERT_EQ(memcmp(got.data() + shift, m.data() + off, want), 0)
                    << "op " << op << " read " << off << "+" << n;
            }
        } else if (kind < 86) {
            int64_t to = (int64_t)pick(kMaxEnd);
            ASSERT_EQ(truncate(f, to), 0) << "op " << op;
            // Shrinking forgets the tail, so when the file grows again those places must read as
            // zeros and not as the old data.
            m.resize(to, 0);
            truncs++;
        } else if (kind < 91) {
            ASSERT_EQ(close(f), 0) << "op " << op;
            ASSERT_EQ(mdcSize(f), size) << "the Close carries the size";
            ASSERT_EQ(open(f, FSF_MODE_WRITE, p.cached), 0);
            reopens++;
        } else if (kind < 94) {
            advanceClock((uint32_t)pick(12000));
        } else if (kind < 96) {
            if (!hsm || size == 0)
                continue;
            // The file goes offline for n maps: the read waits n times, then gets its data.
            if (f.cache) {
                // With its data still cached, the read could be answered without needing a map,
                // and no wait would be seen.
                ASSERT_EQ(cache_flush(f.cache, 0, -1, CACHE_FLUSH_DROP), 0);
            }
            const int n = 1 + (int)pick(3);
            {
                std::lock_guard<std::mutex> g(mdc().lock);
                offline[fi] = n;
            }
            // This call fetches the first of the n offline maps, and the read fetches the others.
            // For n = 2 the read starts on offline map one, waits, gets offline map two, waits
            // again and then gets the real map: two waits.
            ASSERT_EQ(fsfsp_GetExtendedMap(f.ir, -1, 0, 6), 0);
            int64_t off = (int64_t)pick(size), len = std::min<int64_t>(size - off, 3000), moved = 0;
            uint32_t t0 = now();
            ASSERT_EQ(read(f, off, got.data(), len, &moved), 0) << "op " << op;
            ASSERT_EQ(moved, len);
            ASSERT_EQ(memcmp(got.data(), m.data() + off, len), 0) << "op " << op;
            EXPECT_EQ(now() - t0, (uint32_t)(n * cfg.hsmDelay)) << "one wait per offline map";
            hsmWaits += n;
        } else if (size > 0) {
            // A read failure under a random policy: the data stays as it was, and the policy
            // decides where the file goes next.
            if (f.cache) {
                ASSERT_EQ(cache_flush(f.cache, 0, -1, CACHE_FLUSH_DROP), 0);
            }
            const int policy = (int)pick(3);
            cfg.onFailure = policy;
            {
                std::lock_guard<std::mutex> g(diskSet().lock);
                // All disks of the layout are made to fail, since off may land on any of them.
                for (size_t d = 0; d < layout->disks.size(); d++)
                    diskSet().failDisk.push_back((int32_t)d);
            }
            int64_t off = (int64_t)pick(size), moved = 0;
            int rc = read(f, off, got.data(), std::min<int64_t>(size - off, 4000), &moved);
            {
                std::lock_guard<std::mutex> g(diskSet().lock);
                diskSet().failDisk.clear();
            }
            EXPECT_NE(rc, 0) << "op " << op << " a failed read is no success";
            EXPECT_EQ(f.ir->forceLAN, policy == FSF_ONFAIL_LAN ? 1 : 0) << "policy " << policy;
            if (policy == FSF_ONFAIL_LAN) {
                // Goes to fsf_read directly, past the cache, to see that a file sent to the LAN
                // path refuses direct reads from then on.
                VmemAddr a = {got.data(), 10, VMEM_ADDR_USER, 0};
                int64_t pos = 0, mv = 0;
                EXPECT_EQ(fsf_read(f.ir, &pos, &a, &mv), FSF_E_FORCED);
                forced++;
            }
            if (f.cache) {
                int32_t none = 0;
                VmemAddr a = {got.data(), 0, VMEM_ADDR_USER, 0};
                cache_io(f.cache, BLOCKIO_READ, &a, 0, &none);    // the kept error, reported once
            }
            cfg.onFailure = FSF_ONFAIL_ERROR;
            // The result is only traced, since the file has just failed. What counts is that the
            // open below works and that later operations find the size and data unchanged.
            int crc = close(f);
            if (trace) {
                std::lock_guard<std::mutex> g(mdc().lock);
                std::cout << "fault close " << crc << " policy " << policy << " rc " << rc << "\n";
                // Shows the last 12 requests: a log of 30 starts at 18. The test against 12 is
                // needed because the subtraction is unsigned and would wrap for a shorter log.
                for (size_t i = mdc().log.size() > 12 ? mdc().log.size() - 12 : 0; i < mdc().log.size(); i++)
                    std::cout << "  fn " << mdc().log[i].function << " key " << mdc().log[i].key << " size "
                              << mdc().log[i].size << " alloc " << mdc().log[i].alloc << "\n";
            }
            ASSERT_EQ(open(f, FSF_MODE_WRITE, p.cached), 0);
            faults++;
        }
    }
    for (int i = 0; i < kFiles; i++) {
        File &f = files[i];
        ASSERT_EQ(close(f), 0);
        EXPECT_EQ(mdcSize(f), (int64_t)model[i].size());
        // Opened without the cache, so the final comparison sees what reached the disks.
        ASSERT_EQ(open(f, FSF_MODE_READ, false), 0);
        int64_t n = (int64_t)model[i].size(), moved = 0;
        // Asking for one byte more than the file holds checks that the read stops at the end, and
        // gives an empty file a real buffer and a length above zero.
        std::vector<uint8_t> all(n + 1);
        ASSERT_EQ(read(f, 0, all.data(), n + 1, &moved), 0);
        ASSERT_EQ(moved, n);
        EXPECT_EQ(memcmp(all.data(), model[i].data(), n), 0) << "file " << i;
        ASSERT_EQ(close(f), 0);
    }
    EXPECT_EQ(diskSet().outOfSlice, 0);
    std::cout << "faults " << faults << " (forced to NFS " << forced << "), offline waits " << hsmWaits << ", reopens "
              << reopens << ", truncations " << truncs << ", SetSize " << mdc().count(SP_FC_SETSIZE) << ", GetExtendedMap "
              << mdc().count(SP_FC_GETEXTENDEDMAP) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Layouts, Model, ::testing::ValuesIn(all()), name);

} // namespace
