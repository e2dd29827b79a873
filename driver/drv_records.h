// The records the driver exchanges with its callers in user space: the control request codes,
// the fuse request, the request items and their data. The shared header of the client programs
// holds them when it is present; until then the driver keeps the same layouts here. Either way
// the asserts at the end pin what this driver reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>

#if __has_include("corvane/fsfioctl.h")
#include "corvane/fsfioctl.h"
#else

#define FSF_IOC_HOOK            1
#define FSF_IOC_FUSE            2
#define FSF_IOC_UNFUSE          3
#define FSF_IOC_SETFDS          4
#define FSF_IOC_GETSTATS        5
#define FSF_IOC_SETSTATS        6
#define FSF_IOC_GETCONFIG       7
#define FSF_IOC_SETCONFIG       8
#define FSF_IOC_SEMCLEAR        9
#define FSF_IOC_LISTFUSED       12
#define FSF_IOC_COMMAND         14
#define FSF_IOC_DAEMONHALTED    15
#define FSF_IOC_DAEMONSTARTED   16
#define FSF_IOC_SHUTDOWN        17
#define FSF_IOC_SEMUP           100
#define FSF_IOC_SEMDOWN         101
#define FSF_IOC_UNHOOKALL       2000
#define FSF_IOC_HOOKALL         2001

#define FSF_CMD_TEXT_BYTES      1024
#define FSF_CMD_REPLY_BYTES     4096
#define FSF_UNFUSE_PATH_BYTES   128
#define FSF_MAX_FUSED_SLOTS     4096

#define FSF_E_REFUSED           (-5)
#define FSF_E_NOITEM            (-334)
#define FSF_E_READSHORT         (-390)
#define FSF_E_QKILLED           (-391)
#define FSF_E_NOTHINGQUEUED     (-392)
#define FSF_E_DGRAMTOOBIG       (-1112)
#define FSF_E_NVALIDTOOBIG      (-1554)

#define FSF_MOUNT_BYTES         128
#define FSF_HOST_BYTES          64
#define FSF_SHARE_BYTES         64

typedef struct FuseRequest {
    char    mount[FSF_MOUNT_BYTES];
    char    host[FSF_HOST_BYTES];
    char    share[FSF_SHARE_BYTES];
    int32_t index;
    int32_t status;
    char    reserved[256];
} FuseRequest;

#define FSF_COMMAND_DGRAM        1
#define FSF_COMMAND_GETFDS       2
#define FSF_COMMAND_SCANMOUNTS   3
#define FSF_COMMAND_FUSE         4
#define FSF_COMMAND_UNFUSE       5
#define FSF_COMMAND_SETLOGLEVEL  6
#define FSF_COMMAND_EXPORT       7
#define FSF_COMMAND_IMPORT       8
#define FSF_COMMAND_BLOCKLUNLIST 9

#define FSF_ITEM_ALLOCATED       0
#define FSF_ITEM_QUEUED          1
#define FSF_ITEM_PROCESSING      2
#define FSF_ITEM_DONE            3

typedef struct FsfItemHeader {
    int32_t state;
    void   *sem;
    void   *self;
    void   *next;
    void   *nextProcessing;
    unsigned char reserved[sizeof(void *) == 8 ? 16 : 32];
    int32_t nalloc;
    int32_t nvalid;
    int32_t function;
    int32_t result;
    int32_t error;
} FsfItemHeader;

#define FSF_ITEM_HEADSIZE   (sizeof(void *) == 8 ? 76 : 72)
#define FSF_ITEM_OVERHEAD   (FSF_ITEM_HEADSIZE + 3)

inline unsigned char *FsfItem_Data(FsfItemHeader *h) {
    return reinterpret_cast<unsigned char *>(h) + FSF_ITEM_HEADSIZE;
}
inline const unsigned char *FsfItem_Data(const FsfItemHeader *h) {
    return reinterpret_cast<const unsigned char *>(h) + FSF_ITEM_HEADSIZE;
}

typedef struct DgramRelay {
    char    address[64];
    int32_t port;
    int32_t timeout;
} DgramRelay;
#define FSF_DGRAM_OFFSET    72

#define FSF_LOGDEST_BYTES   256
typedef struct FsfSetLogLevel {
    int32_t level;
    char    dest[FSF_LOGDEST_BYTES];
} FsfSetLogLevel;

#endif

static_assert(sizeof(FuseRequest) == 520);
static_assert(offsetof(FuseRequest, mount) == 0);
static_assert(offsetof(FuseRequest, host) == 128);
static_assert(offsetof(FuseRequest, share) == 192);
static_assert(offsetof(FuseRequest, index) == 256);
static_assert(offsetof(FuseRequest, status) == 260);

static_assert(offsetof(FsfItemHeader, state) == 0);
static_assert(offsetof(FsfItemHeader, sem) == (sizeof(void *) == 8 ? 8 : 4));
static_assert(offsetof(FsfItemHeader, self) == (sizeof(void *) == 8 ? 16 : 8));
static_assert(offsetof(FsfItemHeader, next) == (sizeof(void *) == 8 ? 24 : 12));
static_assert(offsetof(FsfItemHeader, nextProcessing) == (sizeof(void *) == 8 ? 32 : 16));
static_assert(offsetof(FsfItemHeader, nalloc) == (sizeof(void *) == 8 ? 56 : 52));
static_assert(offsetof(FsfItemHeader, nvalid) == (sizeof(void *) == 8 ? 60 : 56));
static_assert(offsetof(FsfItemHeader, function) == (sizeof(void *) == 8 ? 64 : 60));
static_assert(offsetof(FsfItemHeader, result) == (sizeof(void *) == 8 ? 68 : 64));
static_assert(offsetof(FsfItemHeader, error) == (sizeof(void *) == 8 ? 72 : 68));
static_assert(FSF_ITEM_HEADSIZE == offsetof(FsfItemHeader, error) + 4);
static_assert(FSF_ITEM_OVERHEAD == (sizeof(void *) == 8 ? 79 : 75));

static_assert(sizeof(DgramRelay) == FSF_DGRAM_OFFSET);
static_assert(offsetof(DgramRelay, address) == 0);
static_assert(offsetof(DgramRelay, port) == 64);
static_assert(offsetof(DgramRelay, timeout) == 68);

static_assert(sizeof(FsfSetLogLevel) == 260);
static_assert(offsetof(FsfSetLogLevel, level) == 0);
static_assert(offsetof(FsfSetLogLevel, dest) == 4);

// The part of a write-back the driver takes over the item: from nvalid to the end of the data.
#define FSF_ITEM_ANSWER_FROM ((size_t)offsetof(FsfItemHeader, nvalid))
// What a write-back must carry at least: the head and the first 4 data bytes.
#define FSF_ITEM_ANSWER_HEAD (FSF_ITEM_HEADSIZE + 4)
