// The block-map walk of the UFS block-map driver: from the kernel's per-offset lookup to a
// compact-extent map. Kept apart from the driver's entry points so it runs over any pair of
// lookup and allocation routines.
#pragma once

#include <cstdint>

#include "solhost/ufs/ufs_inode.h"

struct UFSWalk {
    bmap_read_fn bmapRead;
    bmap_write_fn bmapWrite;
    struct inode *ip;
    cred_t *cred;
    int64_t start;         // not negative
    int64_t end;
    uint32_t bufSize;      // at least UFS_MAP_HEAD
    uint32_t flags;        // UFS_MAP_ALLOCATE
};

// Walks [start rounded down to a sector, end) into buf (bufSize zero-filled bytes): the
// FSMapInfo head and CompactExtent entries. *used gets the bytes of the reply (the head's
// msgLen). 0 when the whole range is mapped, UFS_ERR_PARTIAL when the buffer filled up, a hole
// stopped the walk (vendorStatus UFS_STATUS_HOLE) or a lookup gave no usable run.
int ufsmod_walk(const UFSWalk &w, unsigned char *buf, uint32_t *used);
