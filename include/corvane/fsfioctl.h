// The client driver's control device as its user-space callers see it: the control request
// codes, the records they carry, and the request items the client daemon reads from the device
// and writes back. Shared by the driver, the client daemon and the configuration tool; every
// layout is the driver's and is pinned below for the build at hand (64-bit and 32-bit x86).
// The disk-handle block of FSF_IOC_SETFDS is DiskHandleBlock in diskutils/diskutils.h.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Control requests (ioctl codes) ------------------------------------------------------------
// A request answers 0, or fails with the driver's result as errno, negative values included.
#define FSF_IOC_HOOK            1     // int32 descriptor of an open directory
#define FSF_IOC_FUSE            2     // FuseRequest
#define FSF_IOC_UNFUSE          3     // mount path, 128 bytes
#define FSF_IOC_SETFDS          4     // DiskHandleBlock
#define FSF_IOC_GETSTATS        5     // CorvaneStats out
#define FSF_IOC_SETSTATS        6     // CorvaneStats in
#define FSF_IOC_GETCONFIG       7     // CorvaneConfig out
#define FSF_IOC_SETCONFIG       8     // CorvaneConfig in
#define FSF_IOC_SEMCLEAR        9     // none: releases stuck locks and kills the request queue
#define FSF_IOC_LISTFUSED       12    // FuseRequest, index in, mount out
#define FSF_IOC_COMMAND         14    // FSF_CMD_REPLY_BYTES buffer: command in, reply out
#define FSF_IOC_DAEMONHALTED    15    // argument ignored
#define FSF_IOC_DAEMONSTARTED   16    // argument ignored
#define FSF_IOC_SHUTDOWN        17    // refused by this driver
#define FSF_IOC_SEMUP           100   // refused by this driver
#define FSF_IOC_SEMDOWN         101   // refused by this driver
#define FSF_IOC_UNHOOKALL       2000
#define FSF_IOC_HOOKALL         2001

#define FSF_CMD_TEXT_BYTES      1024  // FSF_IOC_COMMAND reads this much command text
#define FSF_CMD_REPLY_BYTES     4096  // and writes back this much reply
#define FSF_UNFUSE_PATH_BYTES   128
#define FSF_MAX_FUSED_SLOTS     4096  // FSF_IOC_LISTFUSED indexes 0 to 4095

// Results of the driver and its request queue.
#define FSF_E_REFUSED           (-5)    // control request this driver does not know
#define FSF_E_NOITEM            (-334)  // a write-back that names no item in processing
#define FSF_E_READSHORT         (-390)  // the reader's buffer is smaller than the item
#define FSF_E_QKILLED           (-391)  // the queue is dying or dead (FS_E_CORQ_QKILLED)
#define FSF_E_NOTHINGQUEUED     (-392)  // a reader woken with nothing queued
#define FSF_E_DGRAMTOOBIG       (-1112) // a datagram item cannot hold the request
#define FSF_E_NVALIDTOOBIG      (-1554) // the answer's nvalid exceeds the item's nalloc

// ---- FuseRequest (FSF_IOC_FUSE, FSF_IOC_LISTFUSED); the same in both builds ----------------------
#define FSF_MOUNT_BYTES         128
#define FSF_HOST_BYTES          64
#define FSF_SHARE_BYTES         64

typedef struct FuseRequest {
    char    mount[FSF_MOUNT_BYTES];  // mount point, NUL-terminated
    char    host[FSF_HOST_BYTES];    // metadata controller host
    char    share[FSF_SHARE_BYTES];  // exported path on that host
    int32_t index;                   // slot of the fused-mount table (list only)
    int32_t status;                  // the tool's own; the driver neither reads nor writes it
    char    reserved[256];
} FuseRequest;

static_assert(sizeof(FuseRequest) == 520);
static_assert(offsetof(FuseRequest, mount) == 0);
static_assert(offsetof(FuseRequest, host) == 128);
static_assert(offsetof(FuseRequest, share) == 192);
static_assert(offsetof(FuseRequest, index) == 256);
static_assert(offsetof(FuseRequest, status) == 260);
static_assert(offsetof(FuseRequest, reserved) == 264);

// ---- Request items ------------------------------------------------------------------------------
// Function codes.
#define FSF_COMMAND_DGRAM        1
#define FSF_COMMAND_GETFDS       2
#define FSF_COMMAND_SCANMOUNTS   3
#define FSF_COMMAND_FUSE         4
#define FSF_COMMAND_UNFUSE       5
#define FSF_COMMAND_SETLOGLEVEL  6
#define FSF_COMMAND_EXPORT       7
#define FSF_COMMAND_IMPORT       8
#define FSF_COMMAND_BLOCKLUNLIST 9

// States.
#define FSF_ITEM_ALLOCATED       0
#define FSF_ITEM_QUEUED          1
#define FSF_ITEM_PROCESSING      2
#define FSF_ITEM_DONE            3

// The head of an item as it crosses the device, kernel words included. The data follow at
// FSF_ITEM_HEADSIZE (not at sizeof, which is rounded up to the pointer alignment); every
// transfer moves the head, nvalid data bytes and 3 more: nvalid + FSF_ITEM_OVERHEAD bytes.
typedef struct FsfItemHeader {
    int32_t state;
    void   *sem;                     // the sender's semaphore
    void   *self;                    // the item's address: its identity on write-back
    void   *next;
    void   *nextProcessing;
    unsigned char reserved[sizeof(void *) == 8 ? 16 : 32];
    int32_t nalloc;                  // bytes of data space
    int32_t nvalid;                  // bytes of valid data
    int32_t function;                // FSF_COMMAND_*; -1 written back for an unknown code
    int32_t result;                  // in: the driver's log level; out: the function's result
    int32_t error;                   // 0, or FSF_E_QKILLED set by a kill
} FsfItemHeader;

#define FSF_ITEM_HEADSIZE   (sizeof(void *) == 8 ? 76 : 72)
#define FSF_ITEM_OVERHEAD   (FSF_ITEM_HEADSIZE + 3)

static_assert(offsetof(FsfItemHeader, state) == 0);
static_assert(offsetof(FsfItemHeader, sem) == (sizeof(void *) == 8 ? 8 : 4));
static_assert(offsetof(FsfItemHeader, self) == (sizeof(void *) == 8 ? 16 : 8));
static_assert(offsetof(FsfItemHeader, next) == (sizeof(void *) == 8 ? 24 : 12));
static_assert(offsetof(FsfItemHeader, nextProcessing) == (sizeof(void *) == 8 ? 32 : 16));
static_assert(offsetof(FsfItemHeader, reserved) == (sizeof(void *) == 8 ? 40 : 20));
static_assert(offsetof(FsfItemHeader, nalloc) == (sizeof(void *) == 8 ? 56 : 52));
static_assert(offsetof(FsfItemHeader, nvalid) == (sizeof(void *) == 8 ? 60 : 56));
static_assert(offsetof(FsfItemHeader, function) == (sizeof(void *) == 8 ? 64 : 60));
static_assert(offsetof(FsfItemHeader, result) == (sizeof(void *) == 8 ? 68 : 64));
static_assert(offsetof(FsfItemHeader, error) == (sizeof(void *) == 8 ? 72 : 68));
static_assert(offsetof(FsfItemHeader, error) + 4 == FSF_ITEM_HEADSIZE);
static_assert(FSF_ITEM_OVERHEAD == (sizeof(void *) == 8 ? 79 : 75));

inline unsigned char *FsfItem_Data(FsfItemHeader *h) {
    return reinterpret_cast<unsigned char *>(h) + FSF_ITEM_HEADSIZE;
}
inline const unsigned char *FsfItem_Data(const FsfItemHeader *h) {
    return reinterpret_cast<const unsigned char *>(h) + FSF_ITEM_HEADSIZE;
}

// Data of a FSF_COMMAND_DGRAM item; the datagram follows at FSF_DGRAM_OFFSET. Both builds.
typedef struct DgramRelay {
    char    address[64];             // host name or dotted quad, NUL-terminated
    int32_t port;                    // UDP port in the low 16 bits
    int32_t timeout;                 // seconds to wait for the reply
} DgramRelay;

#define FSF_DGRAM_OFFSET    72
static_assert(sizeof(DgramRelay) == FSF_DGRAM_OFFSET);
static_assert(offsetof(DgramRelay, address) == 0);
static_assert(offsetof(DgramRelay, port) == 64);
static_assert(offsetof(DgramRelay, timeout) == 68);

// Data of a FSF_COMMAND_SETLOGLEVEL item. Both builds.
#define FSF_LOGDEST_BYTES   256
typedef struct FsfSetLogLevel {
    int32_t level;
    char    dest[FSF_LOGDEST_BYTES]; // destination text, NUL-terminated
} FsfSetLogLevel;

static_assert(sizeof(FsfSetLogLevel) == 260);
static_assert(offsetof(FsfSetLogLevel, level) == 0);
static_assert(offsetof(FsfSetLogLevel, dest) == 4);
