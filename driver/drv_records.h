// The records the driver exchanges with its callers in user space: the control request codes,
// the fuse request, the request items and their data, from the header the client programs share;
// the asserts pin what this driver reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvane/fsfioctl.h"

static_assert(sizeof(FuseRequest) == 520);
static_assert(offsetof(FuseRequest, mount) == 0);
static_assert(offsetof(FuseRequest, host) == 128);
static_assert(offsetof(FuseRequest, share) == 192);
static_assert(offsetof(FuseRequest, index) == 256);
static_assert(offsetof(FuseRequest, status) == 260);

static_assert(offsetof(FsfItemHeader, state) == 0);
static_assert(offsetof(FsfItemHeader, sem) == (sizeof(void *) == 8 ? 8 : 4));
static_assert(offsetof(FsfItemHeader, self) == (sizeof(void *) == 8 ? 16 : 8));
static_assert(offsetof(FsfItemHeader, next) == (sizeof(void *) == 8 ? 24 : 12));
static_assert(offsetof(FsfItemHeader, nextProcessing) == (sizeof(void *) == 8 ? 32 : 16));
static_assert(offsetof(FsfItemHeader, nalloc) == (sizeof(void *) == 8 ? 56 : 52));
static_assert(offsetof(FsfItemHeader, nvalid) == (sizeof(void *) == 8 ? 60 : 56));
static_assert(offsetof(FsfItemHeader, function) == (sizeof(void *) == 8 ? 64 : 60));
static_assert(offsetof(FsfItemHeader, result) == (sizeof(void *) == 8 ? 68 : 64));
static_assert(offsetof(FsfItemHeader, error) == (sizeof(void *) == 8 ? 72 : 68));
static_assert(FSF_ITEM_HEADSIZE == offsetof(FsfItemHeader, error) + 4);
static_assert(FSF_ITEM_OVERHEAD == (sizeof(void *) == 8 ? 79 : 75));

static_assert(sizeof(DgramRelay) == FSF_DGRAM_OFFSET);
static_assert(offsetof(DgramRelay, address) == 0);
static_assert(offsetof(DgramRelay, port) == 64);
static_assert(offsetof(DgramRelay, timeout) == 68);

static_assert(sizeof(FsfSetLogLevel) == 260);
static_assert(offsetof(FsfSetLogLevel, level) == 0);
static_assert(offsetof(FsfSetLogLevel, dest) == 4);

// The part of a write-back the driver takes over the item: from nvalid to the end of the data.
#define FSF_ITEM_ANSWER_FROM ((size_t)offsetof(FsfItemHeader, nvalid))
// What a write-back must carry at least: the head and the first 4 data bytes.
#define FSF_ITEM_ANSWER_HEAD (FSF_ITEM_HEADSIZE + 4)
