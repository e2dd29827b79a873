// The disk label of a shared disk: one 512-byte record in block 0 of the disk.
//
// Block 1 is left for the ownership mark and every slice but s2 starts at block 2048 or later,
// so neither the label nor the mark ever lies inside a slice's data. s2 is the whole disk.
// Only our own code reads the record; it keeps the shape the disk utilities rely on: a text
// name, eight slices in 512-byte blocks, a magic number, and a 16-bit checksum in the last two
// bytes that makes the XOR of all 256 words of the block zero.
#pragma once

#include <cstddef>
#include <cstdint>

#define DSK_BLOCK           512
#define DSK_NSLICES         8
#define DSK_WHOLE_SLICE     2            // s2: the whole disk
#define DSK_FIRST_DATA      2048         // first block a data slice may use
#define DSK_LABEL_MAGIC     0xDABE
#define DSK_LABEL_SANITY    0x600DDEEEu
#define DSK_LABEL_VERSION   1

// DskSlice.tag
#define DSK_TAG_UNASSIGNED  0
#define DSK_TAG_DATA        4
#define DSK_TAG_BACKUP      5            // the whole-disk slice

// DskSlice.flag
#define DSK_FLAG_UNMOUNTABLE 0x01

struct DskSlice {
    uint16_t tag;
    uint16_t flag;
    uint32_t start;                      // first block, 512-byte units, from block 0 of the disk
    uint32_t nblocks;                    // 0: the slice does not exist
};
static_assert(sizeof(DskSlice) == 12);

struct DskLabel {
    char     text[128];                  // ASCII, NUL-padded
    uint32_t version;                    // DSK_LABEL_VERSION
    uint32_t sanity;                     // DSK_LABEL_SANITY
    uint16_t nslices;                    // DSK_NSLICES
    uint16_t pad;
    DskSlice slice[DSK_NSLICES];
    uint32_t reserved[16];               // free words; the volume signature is written here
    uint8_t  fill[208];
    uint16_t magic;                      // DSK_LABEL_MAGIC
    uint16_t cksum;                      // XOR of the 255 words before it
};
static_assert(sizeof(DskLabel) == DSK_BLOCK);
static_assert(offsetof(DskLabel, version) == 128);
static_assert(offsetof(DskLabel, sanity) == 132);
static_assert(offsetof(DskLabel, nslices) == 136);
static_assert(offsetof(DskLabel, slice) == 140);
static_assert(offsetof(DskLabel, reserved) == 236);
static_assert(offsetof(DskLabel, fill) == 300);
static_assert(offsetof(DskLabel, magic) == 508);
static_assert(offsetof(DskLabel, cksum) == 510);

// The 16-bit XOR of the first 255 words of a 512-byte block, words as they lie in memory.
uint16_t dsk_labelChecksum(const void *block);

// Stores the checksum of the record in its last two bytes.
void dsk_labelSeal(DskLabel *lb);

// 0 when the block is a label: magic, sanity, slice count and checksum right, and every slice
// inside the disk of `diskBlocks` blocks (0: size not checked). -1 otherwise.
int dsk_labelCheck(const void *block, uint64_t diskBlocks);

// The label a fresh disk gets: s2 the whole disk, s0 from block DSK_FIRST_DATA to the end
// (none when the disk is too small), the text naming the disk. Sealed. Sizes above 2^32-1
// blocks are refused (-1).
int dsk_labelDefault(DskLabel *lb, uint64_t diskBlocks, const char *name);
