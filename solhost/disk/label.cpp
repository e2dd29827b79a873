/*
 * Builds and verifies the block 0 record: dsk_labelDefault fills one in and seals it, and
 * dsk_labelCheck recomputes the same XOR before accepting a block. Code that edits a sealed record
 * must call dsk_labelSeal again as its last step.
 */
#include "solhost/disk/label.h"

#include <cstdio>
#include <cstring>

uint16_t dsk_labelChecksum(const void *block)
{
    const unsigned char *b = static_cast<const unsigned char *>(block);
    uint16_t sum = 0;
    for (int i = 0; i < 255; i++) {
        uint16_t w;
        memcpy(&w, b + 2 * i, 2);
        sum ^= w;
    }
    return sum;
}

void dsk_labelSeal(DskLabel *lb)
{
    lb->cksum = dsk_labelChecksum(lb);
}

int dsk_labelCheck(const void *block, uint64_t diskBlocks)
{
    DskLabel lb;
    memcpy(&lb, block, sizeof lb);
    if (lb.magic != DSK_LABEL_MAGIC || lb.sanity != DSK_LABEL_SANITY || lb.nslices != DSK_NSLICES ||
        lb.cksum != dsk_labelChecksum(&lb))
        return -1;
    if (diskBlocks) {
        // Summing in 64 bits matters: start 0xFFFFFFF0 plus 0x20 blocks would wrap to 0x10 in 32
        // bits and pass.
        for (const DskSlice &s : lb.slice)
            if (s.nblocks && uint64_t(s.start) + s.nblocks > diskBlocks)
                return -1;
    }
    return 0;
}

int dsk_labelDefault(DskLabel *lb, uint64_t diskBlocks, const char *name)
{
    if (diskBlocks == 0 || diskBlocks > 0xFFFFFFFFull)
        return -1;
    memset(lb, 0, sizeof *lb);
    snprintf(lb->text, sizeof lb->text, "%s %llu blocks", name ? name : "disk",
             static_cast<unsigned long long>(diskBlocks));
    lb->version = DSK_LABEL_VERSION;
    lb->sanity = DSK_LABEL_SANITY;
    lb->nslices = DSK_NSLICES;
    lb->slice[DSK_WHOLE_SLICE] = {DSK_TAG_BACKUP, DSK_FLAG_UNMOUNTABLE, 0, uint32_t(diskBlocks)};
    // At 2048 blocks s0 stays all zero, which means absent; at 2049 it is one block long.
    if (diskBlocks > DSK_FIRST_DATA)
        lb->slice[0] = {DSK_TAG_DATA, 0, DSK_FIRST_DATA, uint32_t(diskBlocks - DSK_FIRST_DATA)};
    lb->magic = DSK_LABEL_MAGIC;
    dsk_labelSeal(lb);
    return 0;
}
