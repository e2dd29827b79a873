// The reports of the command language (VER, VERSION, STATS, VSTATS, CLEAR, CORMEM) and the
// commands the client daemon serves (LOG, EXPORT, IMPORT, BLOCKLUNS), with what the platform
// supplies for them. fsf_initialize installs them behind g_fsfReportCommands.
#pragma once

#include <cstdint>

#include "fsf/fsf.h"

// Functions of the request items the driver hands to the client daemon.
#define FSF_COMMAND_DGRAM        1
#define FSF_COMMAND_GETFDS       2
#define FSF_COMMAND_SCANMOUNTS   3
#define FSF_COMMAND_FUSE         4
#define FSF_COMMAND_UNFUSE       5
#define FSF_COMMAND_SETLOGLEVEL  6
#define FSF_COMMAND_EXPORT       7
#define FSF_COMMAND_IMPORT       8
#define FSF_COMMAND_BLOCKLUNLIST 9

#define FSF_LOGDEST_BYTES    256     // destination text of a log-level item
#define FSF_BLOCKLUN_BYTES   73728   // the protected-LUN list, and the data of its item

// Data of a FSF_COMMAND_SETLOGLEVEL item.
typedef struct FsfLogLevelItem {
    int32_t level;
    char    dest[FSF_LOGDEST_BYTES];
} FsfLogLevelItem;
static_assert(sizeof(FsfLogLevelItem) == 260);

extern "C" {

// ---- Supplied by the platform ---------------------------------------------------------------

// Hands one request item of `function` to the client daemon and waits for its answer, without a
// time-out. data holds nalloc bytes (NULL when nalloc is 0), of which *nvalid are sent; *result
// is the item's result word on the way there. On return data holds the answer, *nvalid its
// length as the daemon wrote it and *result the daemon's result word. Returns 0, or the queue's
// error (FS_E_CORQ_QKILLED when no daemon serves the queue any more), leaving data, *nvalid and
// *result as they were.
int fsf_daemonRequest_cb(int32_t function, void *data, int32_t nalloc, int32_t *nvalid, int32_t *result);
// The lookup hook of the type that holds /dev, which keeps the names of g_BlockLunList from
// ordinary processes: 0 when it is in place.
int  OSL_hookDevFS(void);
void OSL_unhookDevFS(void);

// ---- The core's side ------------------------------------------------------------------------

// Installs fsf_reportCommands behind g_fsfReportCommands (fsf_initialize).
void fsf_reportInit(void);
// The handler of the keywords above; words[0] is the keyword, flags the caller's.
int32_t fsf_reportCommands(char *reply, char *words[FSF_CMD_WORDS], int flags);

// "corvanefsf_" with the release and the build date as the date command prints it.
const char *fsf_buildStamp(void);
const char *func2str(int code);              // 11 characters: "GetVolume  " ... "??         "
const char *getOnFailureString(int policy);  // LAN, RETRY, ERROR or UNKNOWN
const char *getMmapString(int policy);       // LAN, FAIL, BAIL or UNKNOWN
// The verbose report of the two copies, cut to FSF_REPLY_BYTES with its terminator.
void fsf_vstats(const CorvaneStats *stats, const CorvaneConfig *cfg, char *reply);
// The client daemon, and a metadata controller of this host if one answers, take the level
// and destination; neither answer is examined. The result is the request's.
int setDaemonLevel(int level, const char *dest);
int setMdcLevel(int level, const char *dest);

// The names of the protected LUNs, each followed by '|', as the client daemon read them from
// the list file. A lookup asks fsf_blockLunProtected, which reads the list under the lock that
// its replacement takes, so it never sees half of two lists.
extern char g_BlockLunList[FSF_BLOCKLUN_BYTES];
int fsf_blockLunProtected(const char *name);   // 1 when name is an entry, exactly

}
