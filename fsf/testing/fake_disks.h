// Member disks behind the fake platform's raw-disk transfer (blockio_doIO_cb): in memory or in
// files, with faults injected per disk, per piece or per call, and a record of every piece.
// A piece addresses member VolumeOrdinal at BlockSize x the member's BlockOffset +
// PhysicalByteAddr; a piece outside its member's slice fails the call and is counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fsf/fsf_blockio.h"

namespace fake {

struct PieceIO {
    int     call = 0;          // number of the blockio_doIO_cb call, from 1
    int     index = 0;         // piece number within the call
    int     op = 0;
    int32_t ordinal = 0;
    int64_t diskOffset = 0;    // byte offset on the member disk
    int64_t nBytes = 0;
    int64_t fileOffset = 0;    // LogicalByteAddr
    int32_t validity = 0;
};

struct DiskSet {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> mem;   // in-memory members
    std::vector<int> fds;                    // file-backed members (used when not empty)
    std::vector<std::string> paths;
    int64_t bytesEach = 0;

    // Faults: any that matches fails the piece and so the call (-1).
    std::vector<int32_t> failDisk;           // every piece on these ordinals
    std::vector<int> failCall;               // these call numbers
    std::function<bool(const PieceIO &)> failIf;

    bool record = false;                     // keep every piece in `pieces`
    std::vector<PieceIO> pieces;
    int calls = 0;
    int outOfSlice = 0;                      // pieces that left their member's slice
    std::vector<std::vector<int32_t>> callOrdinals;   // ordinals per call, when record is on
};

DiskSet &diskSet();
// n members of `bytes` bytes each, zero-filled, in memory.
void useMemoryDisks(int n, int64_t bytes);
// n members as sparse files in dir (created, truncated to `bytes`); removed by dropDisks.
bool useFileDisks(const std::string &dir, int n, int64_t bytes);
void dropDisks();
// Reads or writes a member directly, bypassing the engine and the faults.
void diskRead(int ord, int64_t off, void *buf, int64_t n);
void diskWrite(int ord, int64_t off, const void *buf, int64_t n);

} // namespace fake
