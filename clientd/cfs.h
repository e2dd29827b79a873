// The client daemon corvanefs: its options and service processes, the request-item services
// and the settings export and import. One header for the daemon's modules; the paths and the
// daemon's presence mark are shared with the configuration tool (config/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "corvane/fsfioctl.h"

#define CFS_LOG_IDENT          "corvanefs"
#define CFS_LOG_IDENT_START    "corvanefsd"
#define CFS_BUFSIZE            73728     // one service buffer: an item as the device hands it out
#define CFS_MAXDATA            (CFS_BUFSIZE - (int)FSF_ITEM_OVERHEAD)   // data bytes one buffer holds
#define CFS_DEFAULT_SERVERS    3
#define CFS_MAX_SERVERS        99
#define CFS_MAX_LOGLEVEL       11
#define CFS_MOUNT_TABLE        100
#define CFS_MOUNT_NAME         64
#define CFS_TOOL               "/opt/Corvane/Corvaneconfig"
#define CFS_MOUNT_PROGRAM      "/usr/sbin/mount"
// Held (flock) by the daemon's service processes for as long as one of them serves the device,
// so a tool can tell that nobody will answer the driver's requests before it asks for a fuse.
#define CFS_PRESENCE_FILE      "/opt/Corvane/corvanefs.lock"

#ifndef CFS_RELEASE
#define CFS_RELEASE "1.0"
#endif
#define CFS_BUILD_STAMP "corvanefsf_" CFS_RELEASE " " __DATE__

// ---- Paths (shared with the tool) ------------------------------------------------------------
// Every fixed path of the client programs is taken under the platform's test root
// ($SOLHOST_ROOT, empty in a host), as the platform's own commands do.
std::string cfs_root();
std::string cfs_path(const char *fixed);
// Calls fn with every line of f, its line end removed, and the line's length.
void cfs_eachLine(FILE *f, const std::function<void(char *line, size_t len)> &fn);
// Points the level file and the disk utilities' fixed paths under the test root, if any.
void cfs_setRootPaths();
// 1 when a client daemon serves the device now, 0 when none does.
int  cfs_daemonPresent();

// ---- Daemon -----------------------------------------------------------------------------------
struct CfsOptions {
    int  noFork;                  // -d
    int  logLevel;                // -l
    int  servers;                 // -t
    char logName[100];            // -f; "" = system log
};

extern int  g_LocalLogLevel;
extern char g_LocalLogName[100];

// 0: options taken; 1: the usage text is due.
int  CFS_ParseOptions(int argc, char **argv, CfsOptions *out);
void CFS_PrintUsage(const char *prog);
int  CFS_Main(int argc, char **argv);
void startup(int servers);
// One service process; returns when it stops serving.
int  fsf_daemon(void *unused);
// Carries out the item in buf (n bytes read from the device) and leaves the answer in place.
// devfd is the process's device descriptor (for the disk service's hand-over).
void CFS_Dispatch(FsfItemHeader *item, int devfd);

// ---- Request-item services --------------------------------------------------------------------
void doSP(FsfItemHeader *item);
int  doFDs(int devfd, const FsfItemHeader *item);
int  StartScanMounts(void);
void ScanMounts(void);
int  isNew(const char *mountPoint);
void resetMounts(void);               // empties the table (tests)
int  doFuseCommand(const char *mountPath);
int  doUnfuseCommand(const char *mountPath);
int  doBlockLunList(FsfItemHeader *item);
void doSetLogLevel(const FsfItemHeader *item);
// Applies a log destination when it may be written by this daemon; 0 applied, -1 refused (the
// level is taken either way).
int  CFS_ApplyLogDestination(const char *dest);
// Runs the tool with one command and its mount path as two words; the tool's wait status.
int  CFS_RunTool(const char *word, const char *mountPath);
// Starts fn in a grandchild of this process, so that nothing is left for this process to reap;
// the grandchild holds neither the device nor the presence mark.
int  daemon_CreateThread(void (*fn)(const char *), const char *arg);

// ---- Settings export and import ---------------------------------------------------------------
// The settings fields the command file carries, read out of the driver's record.
struct CfsSettings {
    int64_t hyper1, hyper2;
    int32_t readLease, writeLease, tacitClose, renew, updateSize, nEofs, eofDelay;
    int32_t hsmDelay, hsmRetries, zfill, pio, pioThreads;
    int32_t minRead, minWrite, accum, lanTimeout, lanRetries, spPort, getMapOnOpen;
    int32_t maxCachedMaps, mapCacheTime, ioq, ndma, multiPath, syncIO, blockLuns;
    int32_t cacheOff, onFailure, mmapMode, maxUnaligned;
    int32_t lineSize, linesPer;
    int64_t maxMemory;
    std::string blockLunFile, fuseExclude, hyperExclude, cacheExclude, forceInclude;
};

#define CFS_CONFIG_BYTES   (sizeof(void *) == 8 ? 5448 : 5440)

// 0, or -1 when the record is too short or a text field has no terminator.
int  cfs_readSettings(const unsigned char *rec, size_t len, CfsSettings *out);
// The setting lines of the command file for s (without kept lines and "exit"); 0, or -1 with
// the reason in *why when a value cannot be written so that its replay gives it back.
int  cfs_settingLines(const CfsSettings &s, std::string *text, std::string *why);
const char *getOnFailureString(int v);
const char *getMmapString(int v);
// Export of the record in the item (len bytes); 0 written, -1 nothing changed.
int  exportCorvaneConfigSettings(const unsigned char *rec, size_t len);
// 0 replayed, -1 no command file (or one that others may write).
int  importCorvaneConfigSettings(void);
