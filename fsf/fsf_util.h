// Small building blocks of the client core: the reader/writer lock, 64-bit arithmetic, the size
// histograms of the statistics record and the block-map utilities.
#pragma once

#include <cstdint>

#include "corvane/volinfo.h"

struct IR;

extern "C" {

// ---- sharedsem: shared/exclusive lock -------------------------------------------------------
// Writers are preferred: once a writer waits, new readers wait behind it; a releasing writer
// hands the lock to the next writer before any reader. Not re-entrant; waits have no time-out.
#define SHAREDSEM_SHARED 1          // mode 1: shared; any other mode: exclusive

typedef struct sharedsem {
    void   *mutex;                  // guards the counters; held only inside these calls
    void   *readOK;                 // readers wait here; each release is one reader's ticket
    void   *writeOK;                // writers wait here; likewise
    int32_t activeReaders;
    int32_t waitingReaders;
    int32_t activeWriters;
    int32_t waitingWriters;
} sharedsem;

sharedsem *sharedsem_CreateWithTag(int semType, const char *tag);   // NULL only without memory
sharedsem *sharedsem_Create(int semType);
void       sharedsem_Down(sharedsem *s, int mode);
void       sharedsem_Up(sharedsem *s, int mode);     // mode: the one it was taken in
void       sharedsem_Destroy(sharedsem *s);          // nobody may hold or wait for it

// ---- 64-bit arithmetic ----------------------------------------------------------------------
int64_t l_div_ll_l(int64_t num, int32_t div);        // truncates toward zero; div != 0
// Remainder (sign of num) for the divisors 1, 2, 4, ..., 65536; any other divisor is a Panic
// message and 0.
int32_t l_mod_ll_l(int64_t num, int32_t div);

// ---- Size histograms (int32[32] of CorvaneStats) ----------------------------------------------
#define FSF_HIST_USED 23            // bucket k: 2^k <= n < 2^(k+1); bucket 22 takes 4 MiB and more
void IncIOStats(int32_t nbytes, int32_t *hist);      // nbytes <= 0 is not counted
// " label:count " for every bucket in use, in order; cut to size bytes with the NUL.
void PrintIOStats(char *buf, const int32_t *hist, int size);

// ---- Map utilities ----------------------------------------------------------------------------
#define MAPUTILS_E_NOJOIN   (-52)   // the added map neither continues the current one nor starts at 0
#define MAPUTILS_E_KIND     (-53)   // the two maps have different extent kinds
#define MAPUTILS_E_MISSING  (-54)   // a record is missing
#define MAPUTILS_E_NOTAT0   (-55)   // the current map does not start at offset 0

int32_t maputils_getExtentSize(const FSMapInfo *map);                    // 16, 24 or 32
int64_t maputils_getLength(const VolInfo *vol, const FSMapInfo *map, int i);   // bytes of extent i
int32_t maputils_FixupMap(FSMapInfo *map);                               // 0
// dst must hold cur->msgLen + add->msgLen bytes.
int32_t maputils_ConcatMaps(FSMapInfo *dst, const FSMapInfo *cur, const FSMapInfo *add);
// Installs received into the open file's map (joined to it, or replacing it) under mapLock
// exclusive; 0, a join error, or FS_E_NOMEM. The IR keeps its map on failure; the caller keeps
// received.
int32_t maputils_ResetMap(struct IR *ir, FSMapInfo *received);

}
