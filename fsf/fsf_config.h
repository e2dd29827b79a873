// The client core's settings record (CorvaneConfig) and statistics record (CorvaneStats). Both
// cross to user space whole (the driver's get/set control requests, the export request item), so
// their layouts are exact in both builds; the static_asserts below pin every offset. Natural
// alignment gives both layouts: the 32-bit x86 ABI aligns int64 to 4, the 64-bit one to 8, which
// is where the two builds differ (padding after `initialized` and before `cacheConfig`, and the
// word-size counters of CacheStats).
#pragma once

#include <cstddef>
#include <cstdint>

#define FSF_LOGFILE_BYTES   128    // LOG destination: at most 127 characters
#define FSF_LIST_BYTES      1024   // each path list and the block-LUN file: at most 1023 characters
#define FSF_HIST_BUCKETS    32     // counters of one size histogram (23 used)
#define FSF_FN_SLOTS        7      // sent/received by function code; codes above 6 share slot 6

// onFailure
#define FSF_ONFAIL_LAN      0      // replay the transfer over NFS
#define FSF_ONFAIL_RETRY    1
#define FSF_ONFAIL_ERROR    2
// mmapMode
#define FSF_MMAP_LAN        0
#define FSF_MMAP_FAIL       1
#define FSF_MMAP_BAIL       2

// What module load writes after the core's defaults (the driver's start-up).
#define FSF_LOAD_PIOTHREADS 10
#define FSF_LOAD_LOGLEVEL   2
#define FSF_LOAD_MMAPMODE   FSF_MMAP_BAIL

// The per-file data cache's settings; the cache writes its own defaults when `initialized` is 0.
// FilesInUse and MemInUse are the cache's live counters, not settings.
typedef struct CacheConfig {
    int32_t reserved1;
    int32_t reserved2;
    int32_t LineSize;              // bytes of one cache line (default 1 MiB)
    int32_t LinesPer;              // copied into each cache handle only (default 0)
    int32_t initialized;           // 1 once the cache's defaults are written
    int32_t FilesInUse;            // open cache handles (live)
    int64_t MaxMemory;             // memory ceiling in bytes (default 30 MiB)
    int64_t MemInUse;              // bytes held by the cache (live, under the cache's lock)
} CacheConfig;

static_assert(sizeof(CacheConfig) == 40);
static_assert(offsetof(CacheConfig, LineSize) == 8);
static_assert(offsetof(CacheConfig, LinesPer) == 12);
static_assert(offsetof(CacheConfig, initialized) == 16);
static_assert(offsetof(CacheConfig, FilesInUse) == 20);
static_assert(offsetof(CacheConfig, MaxMemory) == 24);
static_assert(offsetof(CacheConfig, MemInUse) == 32);

typedef struct CorvaneConfig {
    int32_t initialized;           // 1 once the defaults were written
    int64_t hyper1;                // allocation asked for by a writable open (HYPER)
    int64_t hyper2;                // bytes added to a GetExtendedMap allocation (HYPER)
    int32_t readLease;             // ms; -1 asks for an unlocked map (LEASE)
    int32_t writeLease;            // ms (LEASE)
    int32_t tacitClose;            // ms; 0 never skips the Close (TACITCLOSE)
    int32_t renew;                 // ms left below which SetSize renews the lease (RENEW)
    int32_t updateSize;            // ms between two SetSize with a changed size (UPDATESIZE)
    int32_t nEofs;                 // zero-byte reads before a map refresh (NEOF)
    int32_t eofDelay;              // ms before that refresh (no command)
    int32_t logLevel;              // 0 to 11; the kernel log reads it at every message (LOG)
    char    logFile[FSF_LOGFILE_BYTES]; // log destination (LOG)
    int32_t hsmDelay;              // ms between tries while a file is offline (HSMDELAY)
    int32_t hsmRetries;            // (HSMDELAY)
    int32_t zfill;                 // 1: zero-fill the gap before a write past the end (ZFILL)
    int32_t fakeIO;                // stored and reported only (FAKEIO)
    int32_t pio;                   // 1: parallel per-disk I/O (PIO)
    int32_t pioThreads;            // 1 to 256 (PIO)
    int32_t minRead;               // (MIN 1st)
    int32_t minWrite;              // (MIN 2nd)
    int32_t accum;                 // (MIN 4th)
    int32_t lanTimeout;            // seconds of one SP attempt (LAN)
    int32_t lanRetries;            // attempts of one SP exchange (LAN)
    int32_t spPort;                // MDC's UDP port (LAN)
    int32_t getMapOnOpen;          // (MIN 3rd)
    int32_t maxCachedMaps;         // map cache entries; 0 = off (MAPS)
    int32_t mapCacheTime;          // ms an entry stays (MAPS)
    int32_t mapsInCache;           // live: kept by the map cache, never by a setting
    int32_t ioq;                   // stored and reported only (IOQ)
    int32_t ndma;                  // stored and reported only (NDMA)
    int32_t multiPath;             // 1: re-fuse and retry a transfer that failed with -1
    int32_t syncIO;                // 1: fused transfers serialised through bigALock (SYNCIO)
    int32_t blockLuns;             // 1: the block-LUN list is protected (BLOCKLUNS)
    char    blockLunFile[FSF_LIST_BYTES];
    int32_t cacheOff;              // 1: per-file data cache off (CACHE)
    int32_t onFailure;             // FSF_ONFAIL_* (ONFAIL)
    int32_t mmapMode;              // FSF_MMAP_* (MMAP)
    char    fuseExclude[FSF_LIST_BYTES];  // "-" = empty list (EXCLUDE 1st)
    char    hyperExclude[FSF_LIST_BYTES]; // (EXCLUDE 2nd)
    char    cacheExclude[FSF_LIST_BYTES]; // (EXCLUDE 3rd)
    char    forceInclude[FSF_LIST_BYTES]; // (EXCLUDE 4th)
    int32_t maxUnaligned;          // largest bounce-buffered piece (MAXUNALIGNEDXFER)
    CacheConfig cacheConfig;       // (CACHE)
} CorvaneConfig;

typedef struct CacheStats {
    int64_t Read;
    int64_t Write;
    int64_t Benefited;
    long    TimesSequential;       // word size: 4 bytes in 32-bit builds, 8 in 64-bit
    long    Not;
    long    TimesPunted;
} CacheStats;

typedef struct CorvaneStats {
    int64_t fusedRead;
    int64_t fusedWrite;
    int64_t unfusedRead;
    int64_t unfusedWrite;
    int64_t fileSizeBytes;         // sum of the sizes sent with Close
    int32_t zeroIoFiles;
    int32_t mapCacheHits;
    int32_t ioStalled;             // reported only
    int32_t dmaStalled;            // reported only
    int32_t dmaIO[FSF_HIST_BUCKETS];   // never counted
    int32_t realIO[FSF_HIST_BUCKETS];  // never counted
    int32_t physIO[FSF_HIST_BUCKETS];  // pieces of the canonical maps
    int32_t fsfIO[FSF_HIST_BUCKETS];   // fused transfers of the direct path
    int32_t usrIO[FSF_HIST_BUCKETS];   // application reads and writes of fused files
    CacheStats cacheStats;
    int32_t nMsgs;                 // SP exchanges started
    int32_t nCommErrs;             // SP transport failures
    int32_t nMisMatch;             // replies with a wrong id or function code
    int32_t nOverflow;             // replies longer than the receive buffer
    int32_t sent[FSF_FN_SLOTS];    // by function code, see fsf_statsSlot
    int32_t received[FSF_FN_SLOTS];
    int32_t memFree;               // rewritten with 0 on every statistics read
    int32_t memInUse;              // allocator bytes, rewritten on every statistics read
} CorvaneStats;

// Offset in the build at hand: the first value for 32-bit builds, the second for 64-bit ones.
#define FSF_OFF(o32, o64) (sizeof(void *) == 8 ? (size_t)(o64) : (size_t)(o32))

static_assert(sizeof(CorvaneConfig) == FSF_OFF(5440, 5448));
static_assert(offsetof(CorvaneConfig, initialized) == 0);
static_assert(offsetof(CorvaneConfig, hyper1) == FSF_OFF(4, 8));
static_assert(offsetof(CorvaneConfig, hyper2) == FSF_OFF(12, 16));
static_assert(offsetof(CorvaneConfig, readLease) == FSF_OFF(20, 24));
static_assert(offsetof(CorvaneConfig, writeLease) == FSF_OFF(24, 28));
static_assert(offsetof(CorvaneConfig, tacitClose) == FSF_OFF(28, 32));
static_assert(offsetof(CorvaneConfig, renew) == FSF_OFF(32, 36));
static_assert(offsetof(CorvaneConfig, updateSize) == FSF_OFF(36, 40));
static_assert(offsetof(CorvaneConfig, nEofs) == FSF_OFF(40, 44));
static_assert(offsetof(CorvaneConfig, eofDelay) == FSF_OFF(44, 48));
static_assert(offsetof(CorvaneConfig, logLevel) == FSF_OFF(48, 52));
static_assert(offsetof(CorvaneConfig, logFile) == FSF_OFF(52, 56));
static_assert(offsetof(CorvaneConfig, hsmDelay) == FSF_OFF(180, 184));
static_assert(offsetof(CorvaneConfig, hsmRetries) == FSF_OFF(184, 188));
static_assert(offsetof(CorvaneConfig, zfill) == FSF_OFF(188, 192));
static_assert(offsetof(CorvaneConfig, fakeIO) == FSF_OFF(192, 196));
static_assert(offsetof(CorvaneConfig, pio) == FSF_OFF(196, 200));
static_assert(offsetof(CorvaneConfig, pioThreads) == FSF_OFF(200, 204));
static_assert(offsetof(CorvaneConfig, minRead) == FSF_OFF(204, 208));
static_assert(offsetof(CorvaneConfig, minWrite) == FSF_OFF(208, 212));
static_assert(offsetof(CorvaneConfig, accum) == FSF_OFF(212, 216));
static_assert(offsetof(CorvaneConfig, lanTimeout) == FSF_OFF(216, 220));
static_assert(offsetof(CorvaneConfig, lanRetries) == FSF_OFF(220, 224));
static_assert(offsetof(CorvaneConfig, spPort) == FSF_OFF(224, 228));
static_assert(offsetof(CorvaneConfig, getMapOnOpen) == FSF_OFF(228, 232));
static_assert(offsetof(CorvaneConfig, maxCachedMaps) == FSF_OFF(232, 236));
static_assert(offsetof(CorvaneConfig, mapCacheTime) == FSF_OFF(236, 240));
static_assert(offsetof(CorvaneConfig, mapsInCache) == FSF_OFF(240, 244));
static_assert(offsetof(CorvaneConfig, ioq) == FSF_OFF(244, 248));
static_assert(offsetof(CorvaneConfig, ndma) == FSF_OFF(248, 252));
static_assert(offsetof(CorvaneConfig, multiPath) == FSF_OFF(252, 256));
static_assert(offsetof(CorvaneConfig, syncIO) == FSF_OFF(256, 260));
static_assert(offsetof(CorvaneConfig, blockLuns) == FSF_OFF(260, 264));
static_assert(offsetof(CorvaneConfig, blockLunFile) == FSF_OFF(264, 268));
static_assert(offsetof(CorvaneConfig, cacheOff) == FSF_OFF(1288, 1292));
static_assert(offsetof(CorvaneConfig, onFailure) == FSF_OFF(1292, 1296));
static_assert(offsetof(CorvaneConfig, mmapMode) == FSF_OFF(1296, 1300));
static_assert(offsetof(CorvaneConfig, fuseExclude) == FSF_OFF(1300, 1304));
static_assert(offsetof(CorvaneConfig, hyperExclude) == FSF_OFF(2324, 2328));
static_assert(offsetof(CorvaneConfig, cacheExclude) == FSF_OFF(3348, 3352));
static_assert(offsetof(CorvaneConfig, forceInclude) == FSF_OFF(4372, 4376));
static_assert(offsetof(CorvaneConfig, maxUnaligned) == FSF_OFF(5396, 5400));
static_assert(offsetof(CorvaneConfig, cacheConfig) == FSF_OFF(5400, 5408));

static_assert(sizeof(CacheStats) == FSF_OFF(36, 48));
static_assert(offsetof(CacheStats, Read) == 0);
static_assert(offsetof(CacheStats, Write) == 8);
static_assert(offsetof(CacheStats, Benefited) == 16);
static_assert(offsetof(CacheStats, TimesSequential) == 24);
static_assert(offsetof(CacheStats, Not) == FSF_OFF(28, 32));
static_assert(offsetof(CacheStats, TimesPunted) == FSF_OFF(32, 40));

static_assert(sizeof(CorvaneStats) == FSF_OFF(812, 824));
static_assert(offsetof(CorvaneStats, fusedRead) == 0);
static_assert(offsetof(CorvaneStats, fusedWrite) == 8);
static_assert(offsetof(CorvaneStats, unfusedRead) == 16);
static_assert(offsetof(CorvaneStats, unfusedWrite) == 24);
static_assert(offsetof(CorvaneStats, fileSizeBytes) == 32);
static_assert(offsetof(CorvaneStats, zeroIoFiles) == 40);
static_assert(offsetof(CorvaneStats, mapCacheHits) == 44);
static_assert(offsetof(CorvaneStats, ioStalled) == 48);
static_assert(offsetof(CorvaneStats, dmaStalled) == 52);
static_assert(offsetof(CorvaneStats, dmaIO) == 56);
static_assert(offsetof(CorvaneStats, realIO) == 184);
static_assert(offsetof(CorvaneStats, physIO) == 312);
static_assert(offsetof(CorvaneStats, fsfIO) == 440);
static_assert(offsetof(CorvaneStats, usrIO) == 568);
static_assert(offsetof(CorvaneStats, cacheStats) == 696);
static_assert(offsetof(CorvaneStats, nMsgs) == FSF_OFF(732, 744));
static_assert(offsetof(CorvaneStats, nCommErrs) == FSF_OFF(736, 748));
static_assert(offsetof(CorvaneStats, nMisMatch) == FSF_OFF(740, 752));
static_assert(offsetof(CorvaneStats, nOverflow) == FSF_OFF(744, 756));
static_assert(offsetof(CorvaneStats, sent) == FSF_OFF(748, 760));
static_assert(offsetof(CorvaneStats, received) == FSF_OFF(776, 788));
static_assert(offsetof(CorvaneStats, memFree) == FSF_OFF(804, 816));
static_assert(offsetof(CorvaneStats, memInUse) == FSF_OFF(808, 820));

extern "C" {

// The records in force. Until the platform's start-up hands its own records to fsf_initialize
// they point at two zero-filled records of the core, so early readers see zeros, never NULL.
extern CorvaneConfig *g_CorvaneConfig;
extern CorvaneStats  *g_CorvaneStats;

// Writes every setting default into cfg and sets `initialized` to 1; `logLevel` is written only
// when it is 0. cacheConfig is left to the cache, which writes its own defaults.
// fsf_initialize calls this when the record's `initialized` word is 0.
void fsf_setConfigDefaults(CorvaneConfig *cfg);

// Whole-record copies; each returns 0. fsf_setConfig writes every field except the live
// counters (`mapsInCache`, and in cacheConfig `initialized`, `FilesInUse` and `MemInUse`),
// which belong to the map cache and the data cache and keep the value they have at that moment:
// a work copy taken earlier must not turn back a count made since. fsf_getStats refreshes
// `memInUse` (allocator bytes) and `memFree` (0) in the copy.
int fsf_getConfig(CorvaneConfig *out);
int fsf_setConfig(const CorvaneConfig *in);
int fsf_getStats(CorvaneStats *out);
int fsf_setStats(const CorvaneStats *in);

}

// Slot of `sent` / `received` for a function code (replies carry it negated).
static inline int fsf_statsSlot(int functionCode)
{
    long c = functionCode < 0 ? -(long)functionCode : (long)functionCode;
    return c > FSF_FN_SLOTS - 1 ? FSF_FN_SLOTS - 1 : (int)c;
}
