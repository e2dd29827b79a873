// SP protocol: the datagrams between a client host and the metadata controller.
// Every datagram starts with the 48-byte lanheader; the body depends on the function code.
// Numbers travel in the sender's byte order; the receiver translates (runtime/core/lansup.h,
// runtime/core/spsup.h). Reserved bytes are sent as 0 and ignored.
#pragma once

#include <cstddef>

#include "corvane/fstypes.h"
#include "corvane/volinfo.h"

#define SP_REVISION            230     // revision of client requests
#define SP_BYTEORDER           1       // byteOrder as written by every sender
#define SP_MAXREPLY            65536   // the client's reply buffer

// Function codes; a reply carries the negated code.
#define SP_FC_GETVOLUME        1
#define SP_FC_GETINITIALMAP    2
#define SP_FC_GETEXTENDEDMAP   3
#define SP_FC_SETSIZE          4
#define SP_FC_CLOSE            5
#define SP_FC_DUMP             6       // no handler: answered with the error reply
#define SP_FC_SENDSTRINGCMD    7
#define SP_FC_RUTHERE          99      // no handler: the error reply proves a controller runs
#define SP_FC_MAX              99      // highest code a handler can be registered for

// Header flags.
#define LAN_FLAG_TRACK         1       // controller tracks the request for duplicates

// Map request flags (GetInitialMap and GetExtendedMap `flag`).
#define FS_M_FLAG_UNLOCKED     8       // map without keeping a lease

// GetInitialMap intention.
#define FS_INTENT_READ         1       // any other value asks for write

// FSUNI fields of the requests, in units.
#define SP_PATH_UNITS          1024

typedef struct lanheader {
    FSLONG   byteOrder;       // 1 in the sender's order; never translated
    FSLONG   revision;
    unsigned char messageID[16]; // opaque, never translated, echoed in the reply
    FSLONG   functionCode;    // negated in replies
    FSLONG   length;          // bytes of the whole datagram, header included
    FSLONG   flags;           // LAN_FLAG_TRACK
    FSLONG   result;          // 0, or FS_E_MSGLENGTH / FS_E_NOHANDLER in error replies
    unsigned char reserved1[2];
    FSUNI    separator;       // unit put between mount point and file name; 0 = none
    unsigned char reserved2[4];
} lanheader;

static_assert(sizeof(lanheader) == 48);
static_assert(offsetof(lanheader, byteOrder) == 0);
static_assert(offsetof(lanheader, revision) == 4);
static_assert(offsetof(lanheader, messageID) == 8);
static_assert(offsetof(lanheader, functionCode) == 24);
static_assert(offsetof(lanheader, length) == 28);
static_assert(offsetof(lanheader, flags) == 32);
static_assert(offsetof(lanheader, result) == 36);
static_assert(offsetof(lanheader, reserved1) == 40);
static_assert(offsetof(lanheader, separator) == 42);
static_assert(offsetof(lanheader, reserved2) == 44);

// ---- GetVolume (1) ----

typedef struct LanGetVolume {
    lanheader hdr;
    unsigned char reserved1[36];
    unsigned char volumeCookie[32];    // used only when path is empty; never translated
    unsigned char reserved2[64];
    FSUNI    path[SP_PATH_UNITS];      // share name or directory path, 0-terminated
} LanGetVolume;

static_assert(sizeof(LanGetVolume) == 2228);
static_assert(offsetof(LanGetVolume, reserved1) == 48);
static_assert(offsetof(LanGetVolume, volumeCookie) == 84);
static_assert(offsetof(LanGetVolume, reserved2) == 116);
static_assert(offsetof(LanGetVolume, path) == 180);

// The VolInfo placeholder holds one disk, so sizeof is the frame of a reply with one disk;
// a reply with n disks is SP_GETVOLUME_RESP_HEAD + VOLINFO_HEADSIZE + 80 * n bytes.
typedef struct LanGetVolumeResp {
    lanheader hdr;
    FSLONG   result;
    unsigned char reserved[36];
    VolInfo  volInfo;
} LanGetVolumeResp;

#define SP_GETVOLUME_RESP_HEAD 88
static_assert(sizeof(LanGetVolumeResp) == 272);
static_assert(offsetof(LanGetVolumeResp, result) == 48);
static_assert(offsetof(LanGetVolumeResp, reserved) == 52);
static_assert(offsetof(LanGetVolumeResp, volInfo) == SP_GETVOLUME_RESP_HEAD);

// ---- GetInitialMap (2) ----

typedef struct LanGetInitialMap {
    lanheader hdr;
    FS64LONG filesize;                 // -1 = no change
    FS64LONG allocsize;                // -1 = no change
    FSLONG   lease;                    // ms; 0 = the controller's default
    FSLONG   intention;                // FS_INTENT_READ, else write
    FSLONG   flag;                     // FS_M_FLAG_UNLOCKED ...
    unsigned char reserved[36];
    FSUNI    names[SP_PATH_UNITS];     // share, 0 unit, file name, 0 unit
} LanGetInitialMap;

static_assert(sizeof(LanGetInitialMap) == 2160);
static_assert(offsetof(LanGetInitialMap, filesize) == 48);
static_assert(offsetof(LanGetInitialMap, allocsize) == 56);
static_assert(offsetof(LanGetInitialMap, lease) == 64);
static_assert(offsetof(LanGetInitialMap, intention) == 68);
static_assert(offsetof(LanGetInitialMap, flag) == 72);
static_assert(offsetof(LanGetInitialMap, reserved) == 76);
static_assert(offsetof(LanGetInitialMap, names) == 112);

// sizeof is the frame of a reply without extents (the map placeholder holds 32 bytes).
typedef struct LanGetInitialMapResp {
    lanheader hdr;
    FSLONG   result;
    FSLONG   lease;                    // granted ms
    FSULONG  key;                      // lease key
    unsigned char reserved[36];
    unsigned char fileCookie[32];      // never translated
    unsigned char volumeCookie[32];    // never translated
    FSMapInfo mapInfo;
} LanGetInitialMapResp;

#define SP_GETINITIALMAP_RESP_HEAD 160
static_assert(sizeof(LanGetInitialMapResp) == 256);
static_assert(offsetof(LanGetInitialMapResp, result) == 48);
static_assert(offsetof(LanGetInitialMapResp, lease) == 52);
static_assert(offsetof(LanGetInitialMapResp, key) == 56);
static_assert(offsetof(LanGetInitialMapResp, reserved) == 60);
static_assert(offsetof(LanGetInitialMapResp, fileCookie) == 96);
static_assert(offsetof(LanGetInitialMapResp, volumeCookie) == 128);
static_assert(offsetof(LanGetInitialMapResp, mapInfo) == SP_GETINITIALMAP_RESP_HEAD);

// ---- GetExtendedMap (3) ----

typedef struct LanGetExtendedMap {
    lanheader hdr;
    FS64LONG filesize;                 // -1 = no change
    FS64LONG allocation;               // -1 = no change
    FS64LONG start;                    // file offset where the map begins
    FS64LONG length;                   // bytes of map; -1 (or 0) = to the end of the file
    FSLONG   lease;
    FSULONG  key;
    FSLONG   flag;
    unsigned char reserved[36];
} LanGetExtendedMap;

static_assert(sizeof(LanGetExtendedMap) == 128);
static_assert(offsetof(LanGetExtendedMap, filesize) == 48);
static_assert(offsetof(LanGetExtendedMap, allocation) == 56);
static_assert(offsetof(LanGetExtendedMap, start) == 64);
static_assert(offsetof(LanGetExtendedMap, length) == 72);
static_assert(offsetof(LanGetExtendedMap, lease) == 80);
static_assert(offsetof(LanGetExtendedMap, key) == 84);
static_assert(offsetof(LanGetExtendedMap, flag) == 88);
static_assert(offsetof(LanGetExtendedMap, reserved) == 92);

typedef struct LanGetExtendedMapResp {
    lanheader hdr;
    FSLONG   result;
    FSLONG   lease;                    // 0 when the lease was not renewed
    unsigned char reserved[32];
    FSMapInfo mapInfo;
} LanGetExtendedMapResp;

#define SP_GETEXTENDEDMAP_RESP_HEAD 88
static_assert(sizeof(LanGetExtendedMapResp) == 184);
static_assert(offsetof(LanGetExtendedMapResp, result) == 48);
static_assert(offsetof(LanGetExtendedMapResp, lease) == 52);
static_assert(offsetof(LanGetExtendedMapResp, reserved) == 56);
static_assert(offsetof(LanGetExtendedMapResp, mapInfo) == SP_GETEXTENDEDMAP_RESP_HEAD);

// ---- SetSize (4) ----

typedef struct LanSetSize {
    lanheader hdr;
    FS64LONG filesize;                 // -1 = renew the lease only
    FSLONG   lease;
    FSULONG  key;
    unsigned char reserved[16];
} LanSetSize;

static_assert(sizeof(LanSetSize) == 80);
static_assert(offsetof(LanSetSize, filesize) == 48);
static_assert(offsetof(LanSetSize, lease) == 56);
static_assert(offsetof(LanSetSize, key) == 60);
static_assert(offsetof(LanSetSize, reserved) == 64);

typedef struct LanSetSizeResp {
    lanheader hdr;
    FSLONG   result;
    FSLONG   lease;                    // 0 when the renewal failed
    unsigned char reserved[16];
} LanSetSizeResp;

static_assert(sizeof(LanSetSizeResp) == 72);
static_assert(offsetof(LanSetSizeResp, result) == 48);
static_assert(offsetof(LanSetSizeResp, lease) == 52);
static_assert(offsetof(LanSetSizeResp, reserved) == 56);

// ---- Close (5) ----

typedef struct LanClose {
    lanheader hdr;
    FS64LONG filesize;                 // -1 = unchanged
    FSULONG  key;
    unsigned char reserved[36];
} LanClose;

static_assert(sizeof(LanClose) == 96);
static_assert(offsetof(LanClose, filesize) == 48);
static_assert(offsetof(LanClose, key) == 56);
static_assert(offsetof(LanClose, reserved) == 60);

typedef struct LanCloseResp {
    lanheader hdr;
    FSLONG   result;
    unsigned char reserved[36];
} LanCloseResp;

static_assert(sizeof(LanCloseResp) == 88);
static_assert(offsetof(LanCloseResp, result) == 48);
static_assert(offsetof(LanCloseResp, reserved) == 52);

// ---- SendStringCmd (7) ----
// Sent only to the controller of the same host, so both ends share one byte order.

typedef struct LanSendStringCmd {
    lanheader hdr;
    unsigned char reserved[32];
    FSUNI    command[SP_PATH_UNITS];   // 0-terminated text
} LanSendStringCmd;

static_assert(sizeof(LanSendStringCmd) == 2128);
static_assert(offsetof(LanSendStringCmd, reserved) == 48);
static_assert(offsetof(LanSendStringCmd, command) == 80);

typedef struct LanSendStringCmdResp {
    lanheader hdr;
    FSLONG   result;                   // always 0
    unsigned char reserved[2080];
} LanSendStringCmdResp;

static_assert(sizeof(LanSendStringCmdResp) == 2132);
static_assert(offsetof(LanSendStringCmdResp, result) == 48);
static_assert(offsetof(LanSendStringCmdResp, reserved) == 52);

// RuThere (99) is the header alone; so is the error reply.
#define SP_RUTHERE_SIZE        48
#define SP_ERRORREPLY_SIZE     48
