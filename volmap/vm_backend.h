// Internal interface of the UFS back-end: its nodes, its working routines and its one lock.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "volmap/vm_records.h"
#include "volmap/vm_sys.h"

#define VM_EXPORT extern "C" __attribute__((visibility("default")))

constexpr int VM_COOKIE = 32;
constexpr int VM_PATHMAX = 1024;

// Result codes.
constexpr int VM_OK = 0;
constexpr int VM_PARTIAL = 1;
constexpr int VM_NOTUFS = 2;
constexpr int VM_NOMOUNT = 3;
constexpr int VM_NOFILE = 101;
constexpr int VM_NOSTAT = 201;

struct VOLNODE {
    VOLNODE* next;
    VOLNODE* prev;
    FSUNI* name;
    char volDevPath[VM_PATHMAX];
    uint8_t* cookie;
};

struct FILENODE {
    FILENODE* next;
    FILENODE* prev;
    char path[VM_PATHMAX];
    char volDevPath[VM_PATHMAX];
    uint8_t fileCookie[VM_COOKIE];
    uint8_t volCookie[VM_COOKIE];
    int32_t sizeKnown;
    int64_t fileSize;
    int64_t allocSize;
    // The most the file held on disk when this back-end mapped or grew it. A file found shorter
    // was cut over NFS since: sizes sent for the maps from before the cut are no longer its own.
    int64_t diskSize;
    // The file the node was made for: a later open of path that finds another is refused.
    dev_t dev;
    ino_t ino;
};

VM_EXPORT VOLNODE volHead;
VM_EXPORT FILENODE fileHead;
VM_EXPORT void dumpFSMapInfo(FSMapInfo* m);

// Serialises every entry point: the lease purge thread releases files while request handlers walk
// the same lists. The back-end never calls into the daemon while holding it.
extern std::mutex g_vmLock;
extern int32_t g_libLogLevel;

void vm_resetLists();

// Fixed system paths under g_vmRoot.
std::string vm_rooted(const char* path);

// Volume and file nodes.
int isUfs(const char* dir);
int mdcfslib_checkmnttab(char* path);
int mdcfslib_name2Cookie(const FSUNI* name, uint8_t* cookie);
int mdcfslib_cookie2Name(char* nameOut, const uint8_t* cookie, VOLNODE** node);
int mdcfslib_getFileInfo(FILENODE** node, const uint8_t* fileCookie, const uint8_t* volCookie,
                         FSMapInfo* map, uint32_t mapRoom);
int mdcfslib_checkName(const char* path, const char* volName);
// Opens an absolute path one component at a time, following no symbolic link on the way: a
// directory or the file itself that is a link fails (ELOOP, ENOTDIR), as do "." and "..". flags
// as for open; O_NOFOLLOW and O_CLOEXEC are added. A descriptor, or -1 with errno.
int vm_openNoFollow(const char* path, int flags);
// The same for a regular file, opened without waiting on a FIFO's writer; st gets its status.
int vm_openRegular(const char* path, int flags, struct stat* st);
// Opens the file of a node: reached by its path without a symbolic link, and the file the node
// was made for (ESTALE when the path now names another). A descriptor, or -1 with errno.
int vm_openNodeFile(const FILENODE* node, int flags, struct stat* st);
int mdcfslib_stat64(char* path, struct stat* st);
int FS_GetVolCookieLocked(FSUNI* mountPoint, uint8_t* cookie);
int FS_GetCookiesLocked(const FSUNI* path, uint8_t* volCookie, uint8_t* fileCookie);
int FSUNIcmp(const FSUNI* a, const FSUNI* b);
FSUNI* FSUNIdup(const FSUNI* s);
// Writes an error text for a client at offset 64 of a map, inside the room the daemon offered.
void vm_mapText(FSMapInfo* map, uint32_t mapRoom, const char* text);
// Clock seam for file cookies (seconds, microseconds); 0 or -1.
extern int (*g_vmTimeOfDay)(long* sec, long* usec);

// Volume description.
int vm_getVolByCookie(const uint8_t* cookie, VolInfo* vi, uint32_t* room);
struct VmDevTable;
int vm_parseMdLine(const char* line, const char* metaName, VmDevTable* table, VolInfo* vi);
uint16_t makeCheckSum(const uint8_t* block);
int vm_wholeDisk(const char* slicePath, char* out, size_t room);
// A fresh disk signature: never 0, never one this process handed out before, and not one another
// process or host is likely to hand out.
uint32_t vm_newSignature();
int vol_setDeviceSignature(const char* path, VolInfo* vi, int i);
int vol_getVolumeDef(const char* path, VolInfo* vi, int i);
int getSystemInfo(VolInfo* vi);
constexpr int VM_SIG_OFFSET = 236;  // the free words of the disk label in block 0

// Block maps and sizes.
int ufs_initialize();
uint64_t getKernelSymbol(const char* name);
uint64_t vm_parseNmLine(const char* line, bool* found);
int purge_purgeFile(int fd);
// Sets the length of the node's own file (see vm_openNodeFile); 0 or -1.
int sizeFile(const FILENODE* node, int64_t size);
int writeZeros();
void vm_resetModuleState();
int vm_getLockedMap(const uint8_t* volCookie, const uint8_t* fileCookie, int64_t offset,
                    FSMapInfo* map, uint32_t* room);
int vm_setFileSizes(const uint8_t* volCookie, const uint8_t* fileCookie, int64_t fileSize,
                    int64_t allocSize, int64_t minAlloc);
int vm_unlockMap(const uint8_t* fileCookie);
extern const char* g_vmNmCommand;  // "%s" = the symbol name
// Bytes the file system holding fd can still allocate, or -1 when it cannot tell.
extern int64_t (*g_vmFreeBytes)(int fd);
