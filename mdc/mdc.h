// The metadata controller daemon: request server, lease list, SP handlers, back-end loader.
// One header for the daemon's modules; the plug-in interface itself is corvane/fslib.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "corvane/fslib.h"
#include "corvane/sp.h"

#define MDC_COMMCOOKIE_BYTES   16
#define MDC_MSGCOOKIE_BYTES    16
#define MDC_MAXLIBS            32
#define MDC_HANDLERS           100
#define MDC_LOG_IDENT          "corvaned"

// ---- Settings (daemon start-up) ---------------------------------------------------------------

struct MdcSettings {
    int  noFork;                 // -d
    int  listenerThreads;        // -t
    int  logLevel;               // -l
    int  useHandlerSem;          // -s
    int  maxDuplicateMessages;   // -m
    char logName[100];           // -f; "" = system log
};

extern int  g_ListenerThreads;
extern int  g_LocalLogLevel;
extern int  g_use_dgramServer_MessageHandler_sem;
extern int  g_MaxDuplicateMessages;
extern char g_LocalLogName[100];

// 0: settings filled; 1: the usage text is due (bad option or missing value).
int  MDC_ParseOptions(int argc, char **argv, MdcSettings *out);
void MDC_PrintUsage(const char *prog);
void MDC_ApplySettings(const MdcSettings *s);

// The sender identity of a datagram: IPv4 address, 8 zero bytes, the listener-set value.
void MDC_MakeCommCookie(const struct sockaddr_in *from, unsigned char cookie[MDC_COMMCOOKIE_BYTES]);
// True when the identity is the loopback address 127.0.0.1.
int  MDC_CommCookieIsLoopback(const unsigned char cookie[MDC_COMMCOOKIE_BYTES]);

// Binds the SP port (before the fork); 0, or the transport's code, logged (the caller ends).
int  MDC_BindPort(uint16_t port);
// Loads the back-ends, registers the handlers and starts the listeners on the bound port; 0, or
// the transport's code (the caller ends).
int  DgramServer(void);
void startup(void);

// Mode of the LOG command's destination: where a remote LOG may point the daemon's log.
// The directory is fixed at start-up (the directory of -f when it names a file); a LOG
// destination other than SYSTEM or SCREEN must be a plain file name inside it, and the
// directory one that only the daemon's user may write in.
void MDC_SetLogDirectory(const char *dir);
const char *MDC_LogDirectory(void);

// ---- Request server ---------------------------------------------------------------------------

typedef lanheader *(*LanMessageHandler)(lanheader *request, const unsigned char *commcookie);

struct TrackerEntry {
    TrackerEntry *next;          // towards newer entries
    TrackerEntry *prev;
    TrackerEntry *hnext;         // next entry of the same bucket
    unsigned char commcookie[MDC_COMMCOOKIE_BYTES];
    lanheader    *header;        // "mhch"
    lanheader    *reply;         // "mmch"; NULL while in process
};

// Buckets of the tracker's index by (messageID, sender); a power of two above the largest
// limit of answered entries.
#define MDC_TRACKER_BUCKETS 4096

struct LanServerInfo {
    TrackerEntry *next;          // tracker list head, oldest first: the object is the head
    TrackerEntry *prev;
    void         *trackerSem;
    uint32_t      answered;      // entries holding a reply; changed atomically
    LanMessageHandler handlers[MDC_HANDLERS];
    TrackerEntry *buckets[MDC_TRACKER_BUCKETS];
};

extern LanServerInfo *info;
extern int      g_TrackMessages;
extern uint32_t numDupsRepliedTo;
extern uint32_t numDupsDropped;

int        LAN_InitServer(LanServerInfo **out);
int        LAN_RegisterMessageHandler(LanServerInfo *srv, int code, LanMessageHandler handler);
// dgram holds count received bytes in a buffer of at least bufSize bytes; the request is read
// as if it were max(count, header length) bytes, the rest being zeros (bounded by bufSize).
lanheader *LAN_ProcessMessage(unsigned char *dgram, int count, LanServerInfo *srv,
                              const unsigned char *commcookie);
lanheader *BuildReply(const lanheader *hdr, int result);
void       LAN_DumpInfo(void);
int        LAN_CompareMessageCookies(const unsigned char *a, const unsigned char *b);
int        LAN_CompareCommCookies(const unsigned char *a, const unsigned char *b);
// Frees every tracker entry (tests).
void       LAN_ResetServer(LanServerInfo *srv);

// ---- Lease list -------------------------------------------------------------------------------

#define MDC_DEFAULT_READ_LEASE   5000
#define MDC_DEFAULT_WRITE_LEASE  3600000
#define MDC_LEASE_GRACE          30000
#define MDC_PURGE_INTERVAL       5000

struct LeaseEntry {
    LeaseEntry   *next;          // list, newest first
    LeaseEntry   *prev;
    LeaseEntry   *knext;         // next of the same key bucket
    LeaseEntry   *fnext;         // next of the same file bucket
    FSLibrary    *lib;
    unsigned char volcookie[FS_COOKIE_BYTES];
    unsigned char filecookie[FS_COOKIE_BYTES];
    unsigned char msgcookie[MDC_MSGCOOKIE_BYTES];
    unsigned char commcookie[MDC_COMMCOOKIE_BYTES];
    uint32_t      key;
    int32_t       intention;
    uint32_t      duration;      // ms; MDC_LEASE_INFINITE never expires
    uint32_t      creation;
};

// A negative (infinite) lease length is stored as this and never expires.
#define MDC_LEASE_INFINITE       0xffffffffu

extern uint32_t globalKey;
// The clock the lease list runs on; tests replace it. By default MDC_LeaseClock: milliseconds
// of the monotonic clock, so that setting the wall clock neither ages nor renews a lease.
typedef int32_t (*MdcClock)(void);
extern MdcClock g_leaseClock;
int32_t MDC_LeaseClock(void);

void     LEASE_Init(void);             // lock and empty list; seeds globalKey
void     LEASE_Reset(void);            // frees every entry without unlocking (tests)
int      LEASE_Count(void);
int      AddLeaseToList(const unsigned char *vc, const unsigned char *fc, const unsigned char *msgcookie,
                        const unsigned char *commcookie, int intention, int32_t duration, uint32_t *key,
                        FSLibrary *lib, const FSUNI *fileName);
int      GetLeaseCopy(uint32_t key, LeaseEntry *copy);
int      GetCookiesFromList(uint32_t key, unsigned char *vc, unsigned char *fc);
int      ChangeLeaseEntry(uint32_t key, int32_t duration);
int      RemoveLeaseFromList(uint32_t key, unsigned char *vc, unsigned char *fc, FSLibrary *lib,
                             const char *caller);
int      MoreCookiesInList(const unsigned char *fc);
int32_t  CalcLease(int32_t requested, int intention, FSLibrary *lib, const unsigned char *vc);
int      PurgeLeaseList(void);
// Moves every lease's clock on by ms: time in which the daemon did not run to answer renewals.
void     ShiftLeaseClocks(uint32_t ms);
void    *PurgeLeaseThread(void *);
void     DumpKey(const LeaseEntry *e);
int      CompareFileCookies(const unsigned char *a, const unsigned char *b);
int      CompareVolCookies(const unsigned char *a, const unsigned char *b);

// Holder-checked forms used by the key-based handlers: a lease answers only the sender whose
// identity it holds; for anyone else the key is unknown (407 / -1 / 408).
int      LEASE_GetCopyFor(uint32_t key, const unsigned char *commcookie, LeaseEntry *copy);
int      LEASE_ChangeFor(uint32_t key, const unsigned char *commcookie, int32_t duration);
int      LEASE_RemoveFor(uint32_t key, const unsigned char *commcookie, unsigned char *vc,
                         unsigned char *fc, FSLibrary *lib, const char *caller);

// ---- Handlers ---------------------------------------------------------------------------------

lanheader *SP_LanGetVolume(lanheader *req, const unsigned char *commcookie);
lanheader *SP_LanGetInitialMap(lanheader *req, const unsigned char *commcookie);
lanheader *SP_LanGetExtendedMap(lanheader *req, const unsigned char *commcookie);
lanheader *SP_LanSetSize(lanheader *req, const unsigned char *commcookie);
lanheader *SP_LanClose(lanheader *req, const unsigned char *commcookie);
lanheader *SP_LanSendStringCmd(lanheader *req, const unsigned char *commcookie);
// Every SP handler on its function code, as the daemon serves them.
void       MDC_RegisterHandlers(LanServerInfo *srv);
lanheader *SP_InitReply(const lanheader *req, int size, FSLibrary *lib);
int        maxDgramSize(void);
void       MDC_ResetMaxDgram(void);    // read MAXDGRAM again at next use (tests)
const FSUNI *GetNextString(const FSUNI *area, int bytes);
FSUNI     *ConcatFilenameToPath(const FSUNI *fname, const FSUNI *dir, FSUNI sep, FSUNI *dst, int bytes);
// True when the file name may be joined to its share's directory: no "..", no empty name.
int        MDC_FileNameIsSafe(const FSUNI *name, FSUNI sep);
// Applies a LOG destination when the policy allows it; 0 applied, -1 refused.
int        MDC_ApplyLogDestination(const char *dest);

#define MDC_MAXDGRAM_MIN     2132      // the largest fixed reply frame
#define MDC_MAXDGRAM_MAX     65507     // the largest IPv4 UDP payload

// ---- Back-ends --------------------------------------------------------------------------------

struct VolumeDispatcher {
    VolumeDispatcher *next;
    VolumeDispatcher *prev;
    unsigned char     volcookie[FS_COOKIE_BYTES];
    FSLibrary        *lib;
};

extern FSLibrary *libs[MDC_MAXLIBS];
extern int        libCount;
// Plug-in directory; tests point it elsewhere.
extern char       g_fsmdcsp_libdir[1024];

int        FSMDCSP_Init(void);
// The lists and the back-ends, without the purge thread (tests call PurgeLeaseList themselves).
int        FSMDCSP_InitNoPurge(void);
FSLibrary *FSMDCSP_LoadNextLibrary(void);
void       FSMDCSP_ResetLoader(void);  // forget the listing (tests)
int        AddVolumeDispatcherToList(const unsigned char *vc, FSLibrary *lib);
FSLibrary *GetLibrary(const unsigned char *vc);
void       DISPATCH_Init(void);
void       DISPATCH_Reset(void);
int        MDC_Main(int argc, char **argv);
