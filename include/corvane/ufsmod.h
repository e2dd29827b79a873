// The UFS block-map driver's interface: the device, its two ioctl commands and their argument
// records. Both records are laid out for natural 64-bit alignment in native byte order; the
// back-end (libvolmap) fills them and the driver reads them with copyin.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvane/paths.h"   // CORVANE_UFSMOD_DEVICE

// ioctl commands (plain numbers, not encoded)
#define UFS_IOCTL_INIT           1001   // argument: UFSVectors
#define UFS_IOCTL_GETMAP         1002   // argument: UFSMapRequest

// Results of the driver's ioctl, returned as the call's error number.
#define UFS_OK                   0
#define UFS_ERR_NOFILE           (-1)   // GETMAP: file, vnode, file system or inode not to be had
#define UFS_ERR_NOTINIT          (-2)   // GETMAP before a successful INIT
#define UFS_ERR_VECTOR           (-3)   // INIT: a vector is missing or wrong
#define UFS_ERR_BADCMD           (-4)   // unknown command
#define UFS_ERR_NOMEM            (-5)   // GETMAP: no kernel memory for the reply
#define UFS_ERR_PARTIAL          (-6)   // GETMAP: the map is partial
#define UFS_ERR_BADREQ           (-7)   // GETMAP: the request is malformed, or a copy in/out failed

// FSMapInfo.vendorStatus of a GETMAP reply whose walk stopped at a hole it did not allocate.
#define UFS_STATUS_HOLE          (-8)

// UFSMapRequest.flags
#define UFS_MAP_ALLOCATE         0x1    // allocate holes before mapping them

// The granule of the map: offsets are rounded down to it and extents count it.
#define UFS_SECTOR               512
// The head of the reply (an FSMapInfo head) and the size of one CompactExtent that follows it.
#define UFS_MAP_HEAD             64
#define UFS_MAP_EXTENT           16
// The largest reply buffer the driver takes (about a million extents).
#define UFS_MAP_MAXBUF           (16u << 20)

// Argument of UFS_IOCTL_INIT: the kernel addresses of the UFS routines the driver calls.
typedef struct UFSVectors {
    int32_t  initialized;        // the driver's own copy only: 1 after a good INIT; ignored on input
    int32_t  pad;
    uint64_t ufs_iget;           // in-core inode by (vfs, inode number, result, credentials)
    uint64_t bmap_read;          // (inode, offset, out disk address, out run length)
    uint64_t bmap_write;         // (inode, offset, size, allocate-only, credentials)
    uint64_t ufs_vfsops;         // required, not called
    uint64_t ufs_itimes_nolock;  // required, not called
} UFSVectors;

static_assert(sizeof(UFSVectors) == 48);
static_assert(offsetof(UFSVectors, initialized) == 0);
static_assert(offsetof(UFSVectors, ufs_iget) == 8);
static_assert(offsetof(UFSVectors, bmap_read) == 16);
static_assert(offsetof(UFSVectors, bmap_write) == 24);
static_assert(offsetof(UFSVectors, ufs_vfsops) == 32);
static_assert(offsetof(UFSVectors, ufs_itimes_nolock) == 40);

// Argument of UFS_IOCTL_GETMAP.
typedef struct UFSMapRequest {
    int32_t  fd;                 // the caller's open descriptor of a file on the UFS file system
    int32_t  inode;              // that file's inode number
    int64_t  start;              // first byte wanted, rounded down to UFS_SECTOR; never negative
    uint32_t bufSize;            // bytes of the reply buffer, at least UFS_MAP_HEAD
    uint32_t flags;              // UFS_MAP_ALLOCATE
    int64_t  end;                // byte offset where the walk stops (exclusive)
    int32_t  sectorSize;         // not read: the driver works in UFS_SECTOR units
    int32_t  pad;
    uint64_t reply;              // the caller's address of the reply buffer
} UFSMapRequest;

static_assert(sizeof(UFSMapRequest) == 48);
static_assert(offsetof(UFSMapRequest, fd) == 0);
static_assert(offsetof(UFSMapRequest, inode) == 4);
static_assert(offsetof(UFSMapRequest, start) == 8);
static_assert(offsetof(UFSMapRequest, bufSize) == 16);
static_assert(offsetof(UFSMapRequest, flags) == 20);
static_assert(offsetof(UFSMapRequest, end) == 24);
static_assert(offsetof(UFSMapRequest, sectorSize) == 32);
static_assert(offsetof(UFSMapRequest, reply) == 40);
