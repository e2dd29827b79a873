// The back-end plug-in interface of the metadata controller.
//
// A back-end is a shared library in CORVANE_LIBDIR that exports the FS_ entry points below by
// name (C linkage). The daemon looks them up with dlsym and keeps them in one FSLibrary per
// back-end; it knows no file system itself. Cookies are 32-byte values minted by the back-end
// and only copied and compared byte by byte by the daemon.
//
// A back-end binds to the daemon's own runtime (logging, allocator): it is built as a module
// that links no copy of corvane_rt (see corvane_backend() in mdc/backend.cmake).
#pragma once

#include "corvane/fstypes.h"
#include "corvane/volinfo.h"

// Highest interface revision the daemon accepts (signed comparison; negative revisions pass).
#define FS_LIB_MAXVERSION        230

// Flag bits of FS_GetLockedMap.
#define FS_M_FLAG_REREAD         2   // second read after the allocation was changed
#define FS_M_FLAG_UNLOCKED       8   // the client wants the map without keeping a lease

// Results a back-end may give besides its own: 400 from FS_SetFileSizes counts as success in
// every handler but SetSize.
#define FS_SETSIZE_NOCHANGE      400

#define FS_EXPORT extern "C" __attribute__((visibility("default")))

// Entry point types, in slot order.
typedef FSLONG (*FS_GetVersion_t)(void);
// The back-end keeps the pointer and reads the daemon's log level through it from then on.
typedef FSLONG (*FS_SetLog_t)(FSLONG *logLevel);
// mountPoint: FSUNI text in a 2048-byte buffer the back-end may rewrite.
// 0: this back-end owns the volume and wrote volCookie; else: ask the next back-end.
typedef FSLONG (*FS_GetVolCookie_t)(FSUNI *mountPoint, unsigned char *volCookie);
// *bytes: in, the room at info; out, what is needed when short.
typedef FSLONG (*FS_GetVolByCookie_t)(const unsigned char *volCookie, VolInfo *info, FSULONG *bytes);
// 0: this back-end owns the file and wrote both cookies; else: ask the next back-end.
typedef FSLONG (*FS_GetCookies_t)(const FSUNI *path, unsigned char *volCookie, unsigned char *fileCookie);
// length -1: to the end of the file. 0 complete map, 1 partial map, else a failure.
// reserved: always 0.
typedef FSLONG (*FS_GetLockedMap_t)(const unsigned char *volCookie, const unsigned char *fileCookie,
                                    FS64LONG offset, FS64LONG length, FSLONG flags, FSMapInfo *map,
                                    FSULONG *bytes, FSLONG reserved);
// The last lease of the file went; the result is not looked at.
typedef FSLONG (*FS_UnlockMap_t)(const unsigned char *volCookie, const unsigned char *fileCookie);
// Sizes -1: leave unchanged. reserved: always 0.
typedef FSLONG (*FS_SetFileSizes_t)(const unsigned char *volCookie, const unsigned char *fileCookie,
                                    FSLONG reserved, FS64LONG fileSize, FS64LONG allocSize,
                                    FS64LONG minAlloc);
// Caps in seconds, in/out; applied only when the result is 0.
typedef FSLONG (*FS_GetMaxLeases_t)(const unsigned char *volCookie, FSLONG *readCap, FSLONG *writeCap);
// 0: ready; anything else rejects the back-end.
typedef FSLONG (*FS_Init_t)(void);

// The entry points of one loaded back-end. Optional slots (FS_SetLog, FS_GetMaxLeases) may be
// null; the others are never null in a loaded back-end.
typedef struct FSLibrary {
    FS_GetVersion_t     FS_GetVersion;
    FS_SetLog_t         FS_SetLog;
    FS_GetVolCookie_t   FS_GetVolCookie;
    FS_GetVolByCookie_t FS_GetVolByCookie;
    FS_GetCookies_t     FS_GetCookies;
    FS_GetLockedMap_t   FS_GetLockedMap;
    FS_UnlockMap_t      FS_UnlockMap;
    FS_SetFileSizes_t   FS_SetFileSizes;
    FS_GetMaxLeases_t   FS_GetMaxLeases;
    FS_Init_t           FS_Init;
} FSLibrary;

static_assert(sizeof(FSLibrary) == 10 * sizeof(void *));

// What a back-end defines. Declared here so that a back-end's definitions are checked against
// the types above.
FS_EXPORT FSLONG FS_GetVersion(void);
FS_EXPORT FSLONG FS_SetLog(FSLONG *logLevel);
FS_EXPORT FSLONG FS_GetVolCookie(FSUNI *mountPoint, unsigned char *volCookie);
FS_EXPORT FSLONG FS_GetVolByCookie(const unsigned char *volCookie, VolInfo *info, FSULONG *bytes);
FS_EXPORT FSLONG FS_GetCookies(const FSUNI *path, unsigned char *volCookie, unsigned char *fileCookie);
FS_EXPORT FSLONG FS_GetLockedMap(const unsigned char *volCookie, const unsigned char *fileCookie,
                                 FS64LONG offset, FS64LONG length, FSLONG flags, FSMapInfo *map,
                                 FSULONG *bytes, FSLONG reserved);
FS_EXPORT FSLONG FS_UnlockMap(const unsigned char *volCookie, const unsigned char *fileCookie);
FS_EXPORT FSLONG FS_SetFileSizes(const unsigned char *volCookie, const unsigned char *fileCookie,
                                 FSLONG reserved, FS64LONG fileSize, FS64LONG allocSize,
                                 FS64LONG minAlloc);
FS_EXPORT FSLONG FS_GetMaxLeases(const unsigned char *volCookie, FSLONG *readCap, FSLONG *writeCap);
FS_EXPORT FSLONG FS_Init(void);
