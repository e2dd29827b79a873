// Wire types: fixed sizes in every build, numbers in the sender's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t  FSLONG;    // signed 32-bit
typedef uint32_t FSULONG;   // unsigned 32-bit
typedef int64_t  FS64LONG;  // signed 64-bit: offsets, sizes, block numbers
typedef uint16_t FSUNI;     // one UTF-16 code unit

// 128-bit quantity; no record carries one, it exists so the type set is complete.
typedef struct FS128LONG {
    FS64LONG part[2];
} FS128LONG;

static_assert(sizeof(FSLONG) == 4);
static_assert(sizeof(FSULONG) == 4);
static_assert(sizeof(FS64LONG) == 8);
static_assert(sizeof(FSUNI) == 2);
static_assert(sizeof(FS128LONG) == 16);

// The records are laid out for natural alignment with no packing; the offsets asserted beside
// each record hold for the 64-bit x86 build, which is the one we ship.
static_assert(sizeof(void *) == 8, "records are asserted for the 64-bit build");
static_assert(alignof(FS64LONG) == 8);
