// The OS layer: everything the kernel-neutral code (allocator, logging, formats, the client core)
// needs from the system it runs on. The user-space programs link runtime/user's version; the client
// kernel module links a version of its own with the same names, so one body of shared code runs on
// both sides. Nothing here may be called with a lock of the caller that the layer itself takes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvane/fstypes.h"

extern "C" {

// ---- Semaphores -------------------------------------------------------------------------------
// Counting semaphores that start free (count 1). Storage for one is OSL_SemSize() bytes, placed
// by the caller (OSL_SemCreateM) or taken from the allocator (OSL_SemCreate).
#define OSL_SEM_PRIVATE 1   // type: private to the process; any other type: shared between processes

int   OSL_SemSize(void);                          // bytes of storage one semaphore needs
int   OSL_SemCreateM(int type, void *storage);    // 0, or -1 (logged) when storage is NULL or init fails
void *OSL_SemCreate(int type);                    // a new free semaphore ("SEMC" block), or NULL
int   OSL_SemDestroyM(void *sem);                 // for semaphores made with OSL_SemCreateM
int   OSL_SemDestroy(void *sem);                  // for OSL_SemCreate; frees the block
int   OSL_SemUp(void *sem);
int   OSL_SemDown(void *sem);                     // waits as long as needed; 0 or -1
int   OSL_SemDownInterruptible(void *sem);        // user space: the same as OSL_SemDown
int   OSL_SemIsTaken(void *sem);                  // user space: always 0

// ---- Threads and time -------------------------------------------------------------------------
typedef void *(*OSL_ThreadFunc)(void *arg);

// Starts a detached thread (threads are never joined); 0 or the system's error number.
int     OSL_CreateThread(OSL_ThreadFunc fn, void *arg);
void    OSL_SleepMS(int ms);
// Millisecond clock for differences only: compare values unsigned, it wraps at 32 bits.
// User space: wall-clock whole seconds x 1000 (steps of 1000); -1 when the clock cannot be read.
int32_t OSL_MSeconds(void);

// ---- Process ----------------------------------------------------------------------------------
const char *OSL_GetEnv(const char *name);         // the value, or NULL
int         OSL_GetProcessId(void);
// Ends the process abnormally with a core image (user space); a kernel layer logs and returns.
void        OSL_ForceCore(void);

// ---- Raw memory (the allocator's only source) -------------------------------------------------
void *OSL_getmem(size_t size);                     // NULL when exhausted
void  OSL_freemem(void *p, size_t size);           // size = what OSL_getmem was asked for

// ---- Logging ----------------------------------------------------------------------------------
// Binds the threshold to the caller's integer (kept as a pointer: storing into it changes the
// level), sets the destination (NULL or "" = system log, "SCREEN" any case = standard output,
// anything else = a log file path) and, for the client daemon's ident, rewrites the level file.
void OSL_SetLog(int *level, const char *dest, const char *ident);
// Rebinds only the threshold, leaving destination and ident alone: for a plug-in that shares
// its host program's log.
void OSL_SetLogLevelPtr(int *level);
// Writes one message when level <= the current threshold. Level 0 (Panic) ends a user-space
// process 3 seconds later, whether or not the text was written. Returns level.
int  OSL_Log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Share names ------------------------------------------------------------------------------
// Every backslash unit becomes a slash, in place.
void OSL_TransPath(FSUNI *path);
// Turns a share name into the directory it stands for. A name beginning with '/' is its own
// directory; any other name is looked up in smb.conf ("CORVANE_SMBPATH", or the default list),
// with the password file as a fallback for [homes]. roomBytes is the destination's size in
// bytes. 0 with the 0-terminated directory in dst; FS_E_NOSHARE (3) when the name maps to no
// directory, or when name or directory do not fit (never a shortened directory).
int  OSL_ShareNameToMountPoint(const FSUNI *share, FSUNI *dst, int roomBytes);

}
