// Requests of the kernel host's test module (solhost_testmod.so), device
// /devices/pseudo/solhost_testmod@0:ctl.
#pragma once

#include <cstddef>
#include <cstdint>

#define TM_ECHO 1       // TM_Echo in and out
#define TM_PTR 2        // TM_Ptr: copies src (len bytes) to dst, upper-cased
#define TM_RESULT 3     // the argument (an int) is the result
#define TM_HOLD 4       // int fd: getf, keep the file (f_count + 1), releasef
#define TM_READHELD 5   // TM_Read: pread from the kept file; *rvalp = bytes
#define TM_DROP 6       // closef the kept file
#define TM_COUNTER 7    // *rvalp = g_counter++, g_counter starts at 0 at each load; TM_Who.pid = g_seed
#define TM_WAIT 8       // sema_p_sig on a semaphore of count 0: 0 when posted, EINTR when signalled
#define TM_POST 9       // sema_v
#define TM_CALL 10      // TM_Call: result = fn(arg) for a clock_t (*)(clock_t) at address fn
#define TM_WHO 11       // TM_Who of the caller
#define TM_VNODE 12     // TM_Vnode of descriptor int fd (via getf)
#define TM_WAITWHO 13   // TM_WAIT, then TM_WHO as the sleeper sees it on waking
#define TM_INTRS 14     // *rvalp = interruptible sleeps of read and TM_WAIT that ended signalled
#define TM_LINGER 15    // starts a thread that sleeps arg ticks, then ends
#define TM_RAWIO 16     // TM_Rw: VOP_READ / VOP_WRITE of descriptor fd with the caller's buffer
#define TM_HOOK 17      // int fd: hooks lookup, read and getattr of the table of fd's vnode (counted)
#define TM_UNHOOK 18    // puts the saved words of the hooked table back
#define TM_HOOKCOUNT 19 // TM_Counts of the hooks
#define TM_LOOKUP 20    // TM_Lookup: lookupname of path (relative: from the caller's directory)

struct TM_Echo {
  int32_t in;
  int32_t out;      // in * 2 + 1
  char text[56];    // reversed in place (up to its first NUL)
};
static_assert(sizeof(TM_Echo) == 64);

struct TM_Ptr {
  uint64_t src;
  uint32_t len;     // at most 4096
  uint32_t pad;
  uint64_t dst;
};
static_assert(sizeof(TM_Ptr) == 24 && offsetof(TM_Ptr, dst) == 16);

struct TM_Read {
  int64_t off;
  uint64_t buf;
  uint32_t len;     // at most 4096
  uint32_t pad;
};
static_assert(sizeof(TM_Read) == 24);

struct TM_Call {
  uint64_t fn;
  int64_t arg;
  int64_t result;
};
static_assert(sizeof(TM_Call) == 24);

struct TM_Who {
  int32_t pid;
  uint32_t uid;
  uint32_t gid;
  int32_t sigPending;
  char comm[32];
};
static_assert(sizeof(TM_Who) == 48);

struct TM_Vnode {
  int32_t fd;
  int32_t vtype;
  int32_t fstype;
  int32_t count;
  uint64_t vnode;   // the vnode's address: the same file gives the same vnode
  char path[128];
  uint64_t rdev;    // v_rdev
  char opname[16];  // the name of its operations table
};
static_assert(sizeof(TM_Vnode) == 176);

struct TM_Rw {
  int32_t fd;
  int32_t write;    // 0 read, 1 write
  int64_t off;
  uint64_t buf;     // the caller's buffer
  uint64_t len;
  int64_t resid;    // out: uio_resid after the call
};
static_assert(sizeof(TM_Rw) == 40);

struct TM_Counts {
  int32_t lookup;
  int32_t read;
  int32_t getattr;
  int32_t lastPid;  // of the last counted call
  char lastComm[32];
};
static_assert(sizeof(TM_Counts) == 48);

struct TM_Lookup {
  char path[256];
  int32_t follow;   // FOLLOW or NO_FOLLOW
  int32_t vtype;    // out
  int32_t fstype;   // out
  int32_t pad;
  char vpath[256];  // out: v_path
  char pnbuf[256];  // out: pn_buf as the lookup operation saw it (hooked lookups only)
};
static_assert(sizeof(TM_Lookup) == 784);
