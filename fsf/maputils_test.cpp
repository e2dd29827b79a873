// Map utilities on worked examples: the fix-up, joins, and installing maps in an open file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "fsf/fsf.h"
#include "runtime/core/osl.h"
#include "runtime/core/cormem.h"

namespace {

// A map buffer of n extents of the given kind, each `bytes` long, starting at `offset`.
struct Map {
    // Held as 64-bit words so the head and the 64-bit extent fields behind it are aligned. m()
    // views the same storage, so its pointer lives no longer than this Map.
    std::vector<int64_t> buf;
    FSMapInfo *m() { return reinterpret_cast<FSMapInfo *>(buf.data()); }
    Map(int type, int n, int64_t offset, int64_t bytesEach, int64_t allocation)
    {
        int ext = FSMapInfo_ExtentSize(type);
        // Bytes to words, zero filled, with eight spare words that cover the rounding down and the
        // 32-byte verbose extent written below into a simple map's 24-byte slot.
        buf.assign(static_cast<size_t>((FSMAPINFO_HEADSIZE + ext * n) / 8 + 8), 0);
        FSMapInfo *h = m();
        h->msgLen = FSMAPINFO_HEADSIZE + ext * n;
        h->nExtents = n;
        h->extentType = type;
        h->fileOffset = offset;
        h->fileBytes = bytesEach * n;
        h->allocation = allocation;
        h->fileSize = allocation;
        unsigned char *e = reinterpret_cast<unsigned char *>(h) + FSMAPINFO_HEADSIZE;
        for (int i = 0; i < n; ++i) {
            if (type == FS_EXT_COMPACT) {
                auto *c = reinterpret_cast<CompactExtent *>(e) + i;
                // The block number encodes the position in the file: with 4096-byte extents, a map
                // at 8192 starts with block 3000, carrying on from 1000 and 2000 of a two-extent
                // map at 0. A compact map with extents therefore needs a nonzero bytesEach.
                c->BlockOffset = 1000 * (offset / bytesEach + i + 1);
                c->nBlocks = bytesEach / 512;
            } else {
                auto *v = reinterpret_cast<VerboseExtent *>(e) + i;
                v->LogicalByteAddr = offset + bytesEach * i;
                v->nBytes = bytesEach;
            }
        }
    }
};

const CompactExtent *compact(const FSMapInfo *m)
{
    return reinterpret_cast<const CompactExtent *>(reinterpret_cast<const unsigned char *>(m) + FSMAPINFO_HEADSIZE);
}

TEST(Maputils, ExtentSizesAndLengths)
{
    VolInfo vol{};
    vol.BlockSize = 512;
    Map c(FS_EXT_COMPACT, 2, 0, 4096, 8192);
    EXPECT_EQ(maputils_getExtentSize(c.m()), 16);
    EXPECT_EQ(maputils_getLength(&vol, c.m(), 1), 4096);
    // Verbose extents count bytes, so a length that is no multiple of the block size comes back
    // unrounded and BlockSize plays no part.
    Map v(FS_EXT_VERBOSE, 1, 0, 3000, 3000);
    EXPECT_EQ(maputils_getExtentSize(v.m()), 32);
    EXPECT_EQ(maputils_getLength(&vol, v.m(), 0), 3000);
    Map s(FS_EXT_SIMPLE, 1, 0, 0, 0);
    reinterpret_cast<SimpleExtent *>(reinterpret_cast<unsigned char *>(s.m()) + FSMAPINFO_HEADSIZE)->NBlocks = 3;
    EXPECT_EQ(maputils_getExtentSize(s.m()), 24);
    EXPECT_EQ(maputils_getLength(&vol, s.m(), 0), 1536);
    // A type that is neither compact nor simple takes the default branch and is sized as verbose.
    s.m()->extentType = 9;
    EXPECT_EQ(maputils_getExtentSize(s.m()), 32);
}

TEST(Maputils, FixupNormalisesTheHead)
{
    Map a(FS_EXT_COMPACT, 3, 4096, 4096, 0);
    maputils_FixupMap(a.m());
    EXPECT_EQ(a.m()->nExtents, 0);
    EXPECT_EQ(a.m()->msgLen, 64);
    EXPECT_EQ(a.m()->fileOffset, 0);
    EXPECT_EQ(a.m()->fileBytes, 0);

    Map b(FS_EXT_COMPACT, 0, 0, 0, 1000);
    // The 777 has to go first: with no extents fileBytes is cleared, and only a zero fileBytes is
    // then derived from the allocation, (1000 + 511) / 512 * 512 = 1024.
    b.m()->fileBytes = 777;
    maputils_FixupMap(b.m());
    EXPECT_EQ(b.m()->fileBytes, 1024);

    Map c(FS_EXT_COMPACT, 1, 0, 4096, 4096);
    c.m()->fileBytes = 0;
    maputils_FixupMap(c.m());
    EXPECT_EQ(c.m()->fileBytes, 4096);
}

TEST(Maputils, ConcatJoinsAContinuationAndReplacesFromZero)
{
    Map cur(FS_EXT_COMPACT, 2, 0, 4096, 8192);
    Map add(FS_EXT_COMPACT, 1, 8192, 4096, 16384);
    add.m()->fileSize = 9000;
    std::vector<int64_t> dst(64);
    auto *d = reinterpret_cast<FSMapInfo *>(dst.data());
    ASSERT_EQ(maputils_ConcatMaps(d, cur.m(), add.m()), 0);
    EXPECT_EQ(d->nExtents, 3);
    // Only one head survives the join: 96 + 80 - 64 = 112 bytes.
    EXPECT_EQ(d->msgLen, 64 + 3 * 16);
    EXPECT_EQ(d->fileOffset, 0);
    EXPECT_EQ(d->fileBytes, 12288);
    EXPECT_EQ(d->allocation, 16384);
    EXPECT_EQ(d->fileSize, 9000);
    EXPECT_EQ(compact(d)[0].BlockOffset, compact(cur.m())[0].BlockOffset);
    EXPECT_EQ(compact(d)[2].BlockOffset, compact(add.m())[0].BlockOffset);

    Map zero(FS_EXT_VERBOSE, 1, 0, 512, 512);
    ASSERT_EQ(maputils_ConcatMaps(d, cur.m(), zero.m()), 0);   // starts at 0: replaces
    EXPECT_EQ(d->nExtents, 1);
    EXPECT_EQ(d->extentType, FS_EXT_VERBOSE);
    EXPECT_EQ(d->msgLen, 96);
}

TEST(Maputils, ConcatErrors)
{
    std::vector<int64_t> dst(64);
    auto *d = reinterpret_cast<FSMapInfo *>(dst.data());
    Map cur(FS_EXT_COMPACT, 2, 0, 4096, 8192);
    // Starts inside cur, neither at its end (8192) nor at 0, so it can neither continue nor
    // replace it.
    Map overlap(FS_EXT_COMPACT, 1, 4096, 4096, 8192);
    EXPECT_EQ(maputils_ConcatMaps(d, cur.m(), overlap.m()), MAPUTILS_E_NOJOIN);
    Map verbose(FS_EXT_VERBOSE, 1, 8192, 4096, 12288);
    EXPECT_EQ(maputils_ConcatMaps(d, cur.m(), verbose.m()), MAPUTILS_E_KIND);
    // The next map starts where this one ends, but a joined map is given offset 0, which holds
    // only if its first part starts there.
    Map notAt0(FS_EXT_COMPACT, 1, 4096, 4096, 8192);
    Map after(FS_EXT_COMPACT, 1, 8192, 4096, 12288);
    EXPECT_EQ(maputils_ConcatMaps(d, notAt0.m(), after.m()), MAPUTILS_E_NOTAT0);
    EXPECT_EQ(maputils_ConcatMaps(nullptr, cur.m(), after.m()), MAPUTILS_E_MISSING);
    EXPECT_EQ(maputils_ConcatMaps(d, nullptr, after.m()), MAPUTILS_E_MISSING);
    // A placeholder map (no extents) is never joined: only a map from 0 replaces it.
    Map fake(FS_EXT_COMPACT, 0, 0, 0, 0);
    EXPECT_EQ(maputils_ConcatMaps(d, fake.m(), after.m()), MAPUTILS_E_NOJOIN);
}

struct OpenFile {
    IR ir{};
    OpenFile() { ir.mapLock = sharedsem_CreateWithTag(0, "mapsem2"); }
    ~OpenFile()
    {
        // The record owns the map ResetMap installed in it, and each later install frees the one
        // before, so one free is enough.
        cormem_free(ir.map);
        sharedsem_Destroy(ir.mapLock);
    }
};

TEST(Maputils, ResetMapInstallsJoinsAndRaisesTheSize)
{
    OpenFile f;
    Map first(FS_EXT_COMPACT, 2, 0, 4096, 8192);
    // The first install copies the size as received; the platform's size is consulted only when a
    // map was already installed.
    first.m()->fileSize = 1000;
    ASSERT_EQ(maputils_ResetMap(&f.ir, first.m()), 0);
    ASSERT_NE(f.ir.map, nullptr);
    EXPECT_NE(f.ir.map, first.m());   // the caller keeps its own
    EXPECT_EQ(f.ir.map->nExtents, 2);
    EXPECT_EQ(f.ir.map->fileSize, 1000);

    f.ir.localSize = 5000;
    Map more(FS_EXT_COMPACT, 1, 8192, 4096, 3000);
    more.m()->fileSize = 900;
    more.m()->allocation = 3000;
    first.m()->allocation = 3000;
    // The join keeps the larger allocation, so the installed map's 8192 must come down too;
    // otherwise 5000 would fit and become the size.
    f.ir.map->allocation = 3000;
    ASSERT_EQ(maputils_ResetMap(&f.ir, more.m()), 0);
    EXPECT_EQ(f.ir.map->nExtents, 3);
    EXPECT_EQ(f.ir.map->fileBytes, 12288);
    EXPECT_EQ(f.ir.map->fileSize, 3000);   // toward 5000, capped at the allocation

    // Now the larger allocation is 1 << 20, so 20000 fits and the size goes all the way up from
    // 3000.
    Map beyond(FS_EXT_COMPACT, 1, 12288, 4096, 1 << 20);
    beyond.m()->fileSize = 100;
    f.ir.localSize = 20000;
    ASSERT_EQ(maputils_ResetMap(&f.ir, beyond.m()), 0);
    EXPECT_EQ(f.ir.map->fileSize, 20000);
}

TEST(Maputils, ResetMapKeepsTheOldMapOnAFailedJoin)
{
    OpenFile f;
    Map first(FS_EXT_COMPACT, 2, 0, 4096, 8192);
    ASSERT_EQ(maputils_ResetMap(&f.ir, first.m()), 0);
    FSMapInfo *old = f.ir.map;
    int used = 0, other = 0;
    cormem_stats(&used, &other);
    Map overlap(FS_EXT_COMPACT, 1, 4096, 4096, 8192);
    EXPECT_EQ(maputils_ResetMap(&f.ir, overlap.m()), MAPUTILS_E_NOJOIN);
    Map verbose(FS_EXT_VERBOSE, 1, 8192, 4096, 12288);
    EXPECT_EQ(maputils_ResetMap(&f.ir, verbose.m()), MAPUTILS_E_KIND);
    EXPECT_EQ(f.ir.map, old);
    EXPECT_EQ(f.ir.map->nExtents, 2);
    int after = 0;
    cormem_stats(&after, &other);
    EXPECT_EQ(after, used);   // the joined buffer went back
}

// A follow-on map with no extents (the controller could allocate nothing more: its allocation
// is where the map starts) covers no bytes: the file's map stays as it was, and the next map
// that continues it starts where the real extents end.
TEST(Maputils, EmptyFollowOnMapAddsNoBytes)
{
    OpenFile f;
    Map first(FS_EXT_COMPACT, 1, 0, 65536, 65536);
    ASSERT_EQ(maputils_ResetMap(&f.ir, first.m()), 0);
    // Fix-up finds an allocation end of 65536, no further than the map's start, so fileBytes stays
    // 0 and the join adds nothing.
    Map none(FS_EXT_COMPACT, 0, 65536, 0, 65536);
    ASSERT_EQ(maputils_ResetMap(&f.ir, none.m()), 0);
    EXPECT_EQ(f.ir.map->nExtents, 1);
    EXPECT_EQ(f.ir.map->fileBytes, 65536);
    // Joins only because the file's map still ends at 65536; had the empty map counted its
    // allocation, the end would be 131072 and this would fail with MAPUTILS_E_NOJOIN.
    Map more(FS_EXT_COMPACT, 1, 65536, 65536, 131072);
    ASSERT_EQ(maputils_ResetMap(&f.ir, more.m()), 0);
    EXPECT_EQ(f.ir.map->nExtents, 2);
    EXPECT_EQ(f.ir.map->fileBytes, 131072);
    EXPECT_EQ(compact(f.ir.map)[1].BlockOffset, compact(more.m())[0].BlockOffset);
}

// The engine reads the map holding mapLock shared; the install waits for it.
TEST(Maputils, ResetMapWaitsForReadersOfTheMap)
{
    OpenFile f;
    Map first(FS_EXT_COMPACT, 1, 0, 4096, 4096);
    ASSERT_EQ(maputils_ResetMap(&f.ir, first.m()), 0);
    FSMapInfo *old = f.ir.map;
    // Held by this thread until the checks below are done; ResetMap takes the lock exclusively
    // before it touches either map.
    sharedsem_Down(f.ir.mapLock, SHAREDSEM_SHARED);
    Map more(FS_EXT_COMPACT, 1, 4096, 4096, 8192);
    std::atomic<bool> done{false};
    std::thread t([&] {
        maputils_ResetMap(&f.ir, more.m());
        done = true;
    });
    for (int i = 0; i < 5000; ++i) {
        // The writer counter is read under the lock's own mutex. Seeing 1 proves the installer is
        // queued, so the checks after the loop don't pass merely because the thread had not
        // started.
        OSL_SemDown(f.ir.mapLock->mutex);
        int waiting = f.ir.mapLock->waitingWriters;
        OSL_SemUp(f.ir.mapLock->mutex);
        if (waiting == 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(done);
    EXPECT_EQ(f.ir.map, old);
    // Must come before the join: as the last reader out this hands the lock to the queued
    // installer, which could otherwise never finish.
    sharedsem_Up(f.ir.mapLock, SHAREDSEM_SHARED);
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(f.ir.map->nExtents, 2);
}

} // namespace
