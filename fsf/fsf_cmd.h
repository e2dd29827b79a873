// The configuration command language, the SYNCIO serialising lock and the fused-volume list.
#pragma once

#include <cstdint>

#include "runtime/core/token.h"

extern "C" {

// ---- Command language ---------------------------------------------------------------------------
#define FSF_REPLY_BYTES   2048      // every reply is cut to this, terminator included

// Who runs a command.
#define FSF_CMD_ROOT      1         // the caller is root: every command may run
#define FSF_CMD_INXFER    2         // runs inside a fused transfer (a ghost-file write), which may
                                    // hold bigALock: SYNCIO then must not wait for it

// Runs one command line (changed in place) and leaves the reply text in reply (at least
// FSF_REPLY_BYTES bytes). For the control device, its request and the command file: root only.
int32_t fsf_processConfig(char *reply, char *line);
// The same for a given caller. Without FSF_CMD_ROOT only the reports run (VER, VERSION, STATS,
// VSTATS, VOL, HELP); any other keyword, the platform's included, is refused with
// "Permission denied [keyword]\n" and result 1 (EPERM).
int32_t fsf_processConfigAs(char *reply, char *line, int flags);

int32_t fsf_stricmp(const char *a, const char *b);   // 0 when equal without regard to ASCII case, else -1
int32_t fsf_ival(char *text);                        // val() below
// Number arguments: decimal digits with a suffix K, M or G (any case) and a B ignored; the text is
// cut in place at each suffix. A negative product reads as 0; val wraps in 32 bits, llval in 64.
int32_t val(char *text);
int64_t llval(char *text);

// Extra help text after the core's help (empty).
extern const char *fsf_processConfig_help;

// The reports and the commands served by the client daemon (VER, VERSION, VSTATS, STATS, CLEAR,
// CORMEM, LOG, EXPORT, IMPORT, BLOCKLUNS) keep their places in the command table but are run by
// this handler, which the module providing them installs. words[0] is the keyword; flags are the
// caller's. Without a handler they answer like a keyword no table knows: "" and 0. The handler
// runs without the command lock, since its commands wait for the client daemon, whose IMPORT
// replays commands through this interpreter: it takes the lock itself around its changes.
typedef int32_t (*FsfCmdHandler)(char *reply, char *words[FSF_CMD_WORDS], int flags);
extern FsfCmdHandler g_fsfReportCommands;
void fsf_cmdLock(void);
void fsf_cmdUnlock(void);

// The platform's keywords (4.105): handles its own words, appends its lines for HELP, empties the
// reply for anything else; returns 0.
int fsf_processConfig_cb(char *reply, const char *kw, const char *a1, const char *a2, const char *a3,
                         const char *a4);

// 1 when text holds a control character (below 0x20, or 0x7f): such text must never be stored in
// a setting that the export writes out as a command line.
int fsf_hasControlChars(const char *text);

// ---- SYNCIO serialising lock ------------------------------------------------------------------
// While syncIO is 1 every fused transfer runs holding bigALock. A transfer takes it with
// fsf_syncIOEnter and gives it back with fsf_syncIOLeave(what Enter returned), so that a flag
// changed meanwhile neither leaves the lock taken nor releases a lock the transfer never took.
extern void *bigALock;
void fsf_syncIOInit(void);          // creates bigALock and the command lock once (fsf_initialize)
int  fsf_syncIOEnter(void);         // 1 when bigALock was taken
void fsf_syncIOLeave(int taken);

// ---- Fused-volume information list -------------------------------------------------------------
#define FVI_MAX_PATHS     6000
#define FVI_PATH_BYTES    256       // one device path of the disk-handle block
#define FVI_NAME_BYTES    256
#define FVI_WAITING       (-99)     // count of an entry whose fuse waits for its disks

// A fuse keeps the paths of the mount in force apart from those of the fuse in progress, so that
// a re-fuse that fails leaves the old paths and one that succeeds shows the new ones.
typedef struct FusedVolInfo {
    struct FusedVolInfo *next;
    struct FusedVolInfo *prev;
    int32_t count;                  // paths of the mount in force, or FVI_WAITING when none yet
    int32_t pending;                // fuse in progress: 0 none, 1 waiting for its paths, 2 has them
    int32_t pendingCount;           // its paths, when pending is 2
    int32_t provisional;            // 1 while `paths` belong to a fuse not yet known to succeed
    char    name[FVI_NAME_BYTES];
    char   *paths[FVI_MAX_PATHS];
    char   *pendingPaths[FVI_MAX_PATHS];
} FusedVolInfo;

void fvi_init(void);
void fvi_destroy(void);
// With a name: a fuse of that mount starts (entry armed, the mount's current paths kept).
// Without: the disk-handle block of the fuse in progress arrived: nPaths (at most 6000) paths of
// FVI_PATH_BYTES each go to the entry armed last. Returns 0.
int32_t fvi_addFusedVolInfo(const char *name, int nPaths, const char (*paths)[FVI_PATH_BYTES]);
// The mount of that name gave up its disks (unfuse, release of its raw disks). When a fuse of the
// same name has its paths, this was the namesake it replaces: its paths take over. NULL: the
// hand-over of the disks failed; the fuse armed last is cancelled.
int32_t fvi_removeFusedVolInfo(const char *name);
// The fuse of that name failed: its paths are dropped; the mount in force keeps its own.
int32_t fvi_cancelFusedVolInfo(const char *name);
// "%s:%d" and "|path" for each path, then "|\n"; 0. "VOL %s: Not a fused volume\n" and -1 without
// an entry. Cut to FSF_REPLY_BYTES.
int32_t fvi_getFusedVolInfo(const char *name, char *reply);
void    fvi_dump(void);

}
