// The tagged allocator: every block carries a four-character tag, sits in a list of live blocks
// (one per group of threads) and is framed by magic words and an end guard that catch bad frees and overruns at free
// time. Raw memory comes only from OSL_getmem, so the same code serves user space and the kernel.
#pragma once

#include <cstddef>
#include <cstdint>

#define CORMEM_MAGIC1     0xaabbccddu
#define CORMEM_MAGIC2     0xabcddcbau
#define CORMEM_GUARD      0xfeabbaefu
#define CORMEM_FREEFILL   0x41      // written over the first 4 KiB of a freed block
#define CORMEM_MAXALIGN   8192

extern "C" {

// In front of every user area; magic2 is the last word, directly before the user area.
struct CormemHeader {
    CormemHeader *next;      // towards older blocks
    CormemHeader *prev;
    void         *raw;       // what OSL_getmem returned
    uint32_t      magic1;
    int32_t       requested; // size the caller asked for
    int32_t       total;     // bytes taken from OSL_getmem
    char          tag[4];    // not NUL-terminated
    int32_t       align;     // effective alignment
    uint32_t      magic2;
};
static_assert(offsetof(CormemHeader, magic1) == 3 * sizeof(void *));
static_assert(offsetof(CormemHeader, magic2) + sizeof(uint32_t) == sizeof(CormemHeader));
static_assert(sizeof(void *) != 8 || sizeof(CormemHeader) == 48);

extern int32_t g_kmemstat;    // sum of the totals of all live blocks
extern int     g_sizeofMem;   // header size, set on the first allocation

// alignment: magnitude 1 to 8192 (a power of two; larger is cut to 8192, 8 = none), negative
// asks for zero-filled memory. NULL when memory is exhausted or size is negative or too large.
void *cormem_memalign(int alignment, int size, const char *tag);
// The block's requested size; 0 for NULL; -1 (logged, nothing changed) when p is no live block.
int   cormem_free(void *p, int ignored = 0);
void  cormem_walk(void);                 // logs every live block, list by list, newest first
void  cormem_destroy(void);              // frees every live block
void  cormem_stats(int *used, int *other);
char *cormem_gettag(const void *p, char *buf);   // buf of at least 5 bytes
void *cormem_realloc(void *p, int size);         // not offered: NULL
int   cormem_check(void);                        // 0
void  cormem_setDbg(int dbg);
void  cormem_addmemory(void *p, int size);

}
