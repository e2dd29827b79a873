// Shared disk utilities: raw block access to shared disks, the ownership mark and the owner
// list, host identity, the disk-label fix-up, the liveness ping and the search for a volume's
// disks by signature. Linked into the client daemon, the configuration tool and the UFS
// back-end; the runtime (logging, allocator, OS layer) comes from the program that links this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvane/volinfo.h"

#define DU_BLOCK              512
#define DU_PATHBUF            1024      // full raw device paths, owner and info texts
#define DU_MARKPATH           200       // path fields of the marking and the mounted test
#define DU_OWNERLIST_TOOL     65536
#define DU_OWNERLIST_SEARCH   131072
#define DU_SCSI_MAXBLOCK      2097152   // READ(6)/WRITE(6) carry a 21-bit block number
#define DU_SCSI_MAXCOUNT      256

#define DU_OWNER_FREE         "?FREE?"
#define DU_MARK_MAGIC         "MNGD"

// Codes of utils_setOwner.
#define DU_OWN_OK             0
#define DU_OWN_NOREAD        -2
#define DU_OWN_MOUNTED       -5
#define DU_OWN_TAKEOVER_FAIL -9
#define DU_OWN_ALIVE        -10
#define DU_OWN_REWRITE_FAIL -11
#define DU_OWN_CLEARED_FAIL -12
#define DU_OWN_UNMARKED_FAIL -13

// Results of ping_sendPing.
#define PING_ALIVE            1
#define PING_NOANSWER         0
#define PING_E_HOST          -1
#define PING_E_PROTO         -2
#define PING_E_SOCKET        -3
#define PING_E_SEND          -4
#define PING_E_RECV          -8

// Disk-handle block handed to the client driver with the volume's open raw disks. The layout
// is the driver's; the pointer at the end is the sender's and is ignored by the driver.
#define DU_MAXDISKS           6000
#define DU_DEVPATH            256
typedef struct DiskHandleBlock {
    int32_t nDisks;
    int32_t fd[DU_MAXDISKS];
    int32_t rdev[DU_MAXDISKS];
    char    devPath[DU_MAXDISKS][DU_DEVPATH];
    void   *buf;
} DiskHandleBlock;

static_assert(offsetof(DiskHandleBlock, nDisks) == 0);
static_assert(offsetof(DiskHandleBlock, fd) == 4);
static_assert(offsetof(DiskHandleBlock, rdev) == 24004);
static_assert(offsetof(DiskHandleBlock, devPath) == 48004);
static_assert(offsetof(DiskHandleBlock, buf) == (sizeof(void *) == 8 ? 1584008 : 1584004));
static_assert(sizeof(DiskHandleBlock) == (sizeof(void *) == 8 ? 1584016 : 1584008));

// Fixed places the utilities read and write. Programs use the defaults (the system's own
// paths); tests point them at a scratch tree.
typedef struct DU_Paths {
    const char *rdskDir;       // "/dev/rdsk"
    const char *cdevDir;       // "/dev/CorvaneCDev"
    const char *bdevDir;       // "/dev/CorvaneBDev"
    const char *devicesFile;   // "/opt/Corvane/devices.txt"
    const char *hostsFile;     // "/etc/hosts"
    const char *mnttab;        // "/etc/mnttab"
    const char *formatProgram; // "/usr/sbin/format"
    const char *formatLock;    // "/tmp/corfmt.dat"
} DU_Paths;

// Replaces the paths (NULL: back to the defaults); the strings must outlive their use.
void du_setPaths(const DU_Paths *paths);
const DU_Paths *du_paths(void);

// Seams for tests: the liveness question asked before a take-over, and the node name.
typedef int (*DU_PingFn)(const char *host);
void du_setPingFn(DU_PingFn fn);        // NULL: ping_sendPing
void du_setNodeName(const char *name);  // NULL: ask the system again
// How long a fix-up waits for another process's command file before giving up (ms).
void du_setFormatLockWait(int ms);

// Raw sector access.
void utils_devName2FullName(const char *name, char *out);   // out: DU_PATHBUF bytes
int  utils_devName2FullNameN(const char *name, char *out, size_t outSize); // 0, or -1 when it does not fit
int  utils_accessDevice(int write, const char *name, void *buf, int block, int count, int unused);

// Finding a volume's disks. The description is checked before use (disk count against the bytes
// of the record, block size, signature place and length); one that does not hold together opens
// nothing and gives -1. The two-argument form takes msgLen for the bytes received.
int  disk_openVolDisks(const VolInfo *vol, DiskHandleBlock *block);
// Same, with the number of bytes of the record that were actually received.
int  disk_openVolDisksN(const VolInfo *vol, size_t received, DiskHandleBlock *block);
int  checkBinaryDeviceSignature(char *pathOut, const unsigned char *DiskID, int BlockSize,
                                char *missing, int64_t IDoffset, int IDlength, int *devNum,
                                const char *ownerList);
int  raw_open(const char *path);
void showSig(const char *prefix, const unsigned char *bytes, int count);

// Disk-label fix-up.
int  solarisutils_fixSunFormat(const char *fullName, const char *name);
int  mustWeSunFormat(const char *fullName);
void sun_sem(int op);
void solarisutils_checkSunDisk(void);

// Ownership marks, host identity and the owner list.
void utils_getOwner(const char *devName, char *owner, char *info);
int  isMarkValid(const char *block, char *owner, char *info);
const char *utils_whoAmI(void);
int  utils_GetHostInfo(char *name, char *addr);
int  utils_DoIMatch(const char *owner);
int  utils_DoIOwnIt(const char *devName);
int  utils_mountedTest(const char *devName);
// msg: DU_PATHBUF bytes; it receives the reason for the result (the caller shows it).
int  utils_setOwner(const char *devName, const char *newOwner, char *msg, const char *info);
int  doMarking(const char *myName, const char *newOwner, const char *devName, char *msg, const char *info);
int  checkPing(const char *host);
int  utils_getVolOwnerList(char *list, int size);
int  utils_getDevFileInfo(char *list, int size);
void addOwnerInfo(int devNum, const char *devPath, const char *label, char *list, int size);
int  utils_getScsiInfo(const char *devPath, char *text);
int  utils_isDeviceValid(const char *devName);
int  utils_checkListForName(const char *name, const char *list);
const char *fused_getBusExList(void);
int  fused_getRawAlignment(void);

// Formats the 512-byte mark into block (zero-filled first).
void du_formatMark(char *block, const char *info, const char *owner);

// Liveness ping.
int  ping_sendPing(const char *host);
unsigned short in_cksum(const void *buf, int len);
// The 64-byte echo request as it was last built (for tests).
const unsigned char *ping_packet(void);
