// What the disk utilities' modules share among themselves: the runtime calls they make, the
// log levels they use, the seams and the raw-device helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "diskutils/diskutils.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "runtime/core/osl.h"

#define DU_L_PANIC   LOG_LEVEL_PANIC
#define DU_L_PRINT   LOG_LEVEL_PRINT
#define DU_L_ERROR   LOG_LEVEL_ERROR
#define DU_L_PHYSIO  LOG_LEVEL_PHYSIO
#define DU_L_DEBUG1  LOG_LEVEL_DEBUG1

#define DU_LOG(level, ...) OSL_Log((level), __VA_ARGS__)

// A block from the runtime's allocator, released when it goes out of scope. A negative
// alignment asks for zero-filled memory.
class DuBlock {
public:
    DuBlock(int align, int size, const char *tag) : p_(static_cast<char *>(cormem_memalign(align, size, tag))) {}
    ~DuBlock() { if (p_) cormem_free(p_, 0); }
    DuBlock(const DuBlock &) = delete;
    DuBlock &operator=(const DuBlock &) = delete;
    char *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
private:
    char *p_;
};

// Full raw device path of a name (whole-disk slice of a short name); empty when it cannot be
// formed.
std::string du_fullName(const char *name);

// Opens a raw device for block transfers: read-write, no delay, and direct I/O on block devices
// so nothing hides in a cache between this host and the others.
int du_openRaw(const char *path);

// How a block transfer reached the disk.
enum DuRoute { DU_ROUTE_ANY, DU_ROUTE_SLICE, DU_ROUTE_SCSI };

// Whether a raw device path names the whole-disk slice, the one that begins at block 0 of the
// logical unit (so the SCSI command reaches the same blocks as the slice).
bool du_startsTheUnit(const std::string &path);

// utils_accessDevice with the route chosen or reported: ANY tries the slice and falls back to
// SCSI (only for a path that starts the unit), setting *used; SLICE and SCSI use only that way
// (SCSI: blocks of the unit, whatever slice the path names).
int du_transfer(int write, const char *name, void *buf, int block, int count, DuRoute want, DuRoute *used);

// One SCSI command with data on an open descriptor: 0 when the request ran and the status was
// good, -1 otherwise (errno set when the request itself failed).
int du_scsi(int fd, const unsigned char *cdb, int cdbLen, void *buf, int bufLen, bool toDevice, int *status);

// Device names of an owner list's records ("%d;%s;%s;%s;%s|": the text between a record's first
// and second ';'), in order; a record without them ends the walk. Names longer than maxLen are
// passed over: cut short they could name another device.
std::vector<std::string> du_listDevices(const char *list, size_t maxLen);

// Monotonic milliseconds, for bounded waits.
inline long long du_nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Copies src into a fixed field, always terminated.
void du_copy(char *dst, size_t size, const char *src);
