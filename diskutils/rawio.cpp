// Whole 512-byte blocks at the start of a shared disk, through its raw whole-disk device, with a
// SCSI READ(6)/WRITE(6) to the logical unit when the device refuses the transfer (a disk without
// a valid label) and the device is the whole-disk slice.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane/paths.h"
#include "diskutils/du_internal.h"

namespace {

const DU_Paths kDefaultPaths = {
    CORVANE_RDSK_DIR, "/dev/CorvaneCDev", "/dev/CorvaneBDev", CORVANE_DEVICES_FILE,
    CORVANE_HOSTS,    CORVANE_MNTTAB,     CORVANE_FORMAT,     CORVANE_FORMAT_LOCK,
};
const DU_Paths *g_du_paths = &kDefaultPaths;

} // namespace

void du_setPaths(const DU_Paths *paths) { g_du_paths = paths ? paths : &kDefaultPaths; }
const DU_Paths *du_paths(void) { return g_du_paths; }

void du_copy(char *dst, size_t size, const char *src) {
    if (size == 0) return;
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The SCSI command addresses the logical unit from its block 0, where only the whole-disk slice
// (s2; 'c' of a vpath device) begins. Any other slice begins further in.
bool du_startsTheUnit(const std::string &path) {
    std::string base = path.substr(path.find_last_of('/') + 1);
    if (base.find("vpath") != std::string::npos) return base.size() > 5 && base.back() == 'c';
    size_t n = base.size();
    return n >= 3 && base[n - 2] == 's' && base[n - 1] == '2' && isdigit((unsigned char)base[n - 3]);
}

std::string du_fullName(const char *name) {
    if (name == nullptr) return {};
    if (name[0] == '/') return name;
    std::string full = std::string(du_paths()->rdskDir) + "/" + name;
    size_t len = strlen(name);
    if (len >= 2 && name[len - 2] == 's') full.back() = '2';
    struct stat st;
    if (stat(full.c_str(), &st) != 0) full = std::string(du_paths()->cdevDir) + "/" + name;
    return full;
}

int utils_devName2FullNameN(const char *name, char *out, size_t outSize) {
    std::string full = du_fullName(name);
    if (full.size() >= outSize) {
        if (outSize) out[0] = '\0';
        return -1;
    }
    memcpy(out, full.c_str(), full.size() + 1);
    return 0;
}

void utils_devName2FullName(const char *name, char *out) { utils_devName2FullNameN(name, out, DU_PATHBUF); }

int du_openRaw(const char *path) {
    int flags = O_RDWR | O_NONBLOCK | O_CLOEXEC;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISBLK(st.st_mode)) flags |= O_DIRECT;
    return open(path, flags);
}

int du_transfer(int write, const char *name, void *buf, int block, int count, DuRoute want, DuRoute *used) {
    if (used) *used = DU_ROUTE_ANY;
    if (block < 0 || count < 1 || (int64_t)count * DU_BLOCK > INT32_MAX) return -1;
    std::string full = du_fullName(name);
    int fd = du_openRaw(full.c_str());
    if (fd < 0) return -1;

    ssize_t n = -1;
    size_t bytes = (size_t)count * DU_BLOCK;
    off_t off = (off_t)block * DU_BLOCK;
    if (want != DU_ROUTE_SCSI) {
        n = write ? pwrite(fd, buf, bytes, off) : pread(fd, buf, bytes, off);
        // Fewer bytes than asked (the end of the device) is no transfer: a 0 would read as the
        // fallback's success, and a part of a block is no block.
        if (n >= 0 && (size_t)n != bytes) {
            errno = EIO;
            n = -1;
        }
        if (n == -1)
            DU_LOG(DU_L_DEBUG1, write ? "write %s fd:%d failed: %s\n" : "read %s fd:%d failed: %s\n",
                   full.c_str(), fd, strerror(errno));
        else if (used)
            *used = DU_ROUTE_SLICE;
    }
    int result = (int)n;
    // Falling back from a slice that begins further in would reach the unit's blocks of the same
    // numbers: another slice's data, or the disk's label and mark.
    if (n == -1 && want == DU_ROUTE_ANY && !du_startsTheUnit(full)) {
        DU_LOG(DU_L_DEBUG1, "no SCSI transfer for %s: the slice does not start at block 0 of its disk\n", full.c_str());
    } else if (n == -1 && want != DU_ROUTE_SLICE) {
        result = -1;
        // The command block has room for 21 bits of block number and 8 bits of count; anything
        // beyond must not wrap into another block.
        if (block < DU_SCSI_MAXBLOCK && count <= DU_SCSI_MAXCOUNT && block + count <= DU_SCSI_MAXBLOCK) {
            unsigned char cdb[6] = {
                (unsigned char)(write ? 0x0A : 0x08),
                (unsigned char)((block >> 16) & 0x1f),
                (unsigned char)((block >> 8) & 0xff),
                (unsigned char)(block & 0xff),
                (unsigned char)(count & 0xff),
                0,
            };
            int status = 0;
            errno = 0;
            int r = du_scsi(fd, cdb, 6, buf, (int)bytes, write != 0, &status);
            if (r != 0) {
                if (errno != 0) DU_LOG(DU_L_DEBUG1, "ioctl failed in utils_accessDevice %s %s\n", full.c_str(), strerror(errno));
                DU_LOG(DU_L_DEBUG1, "in utils_accessDevice USCSI ioctl error\n");
            } else {
                result = 0;
                if (used) *used = DU_ROUTE_SCSI;
            }
        }
    }
    close(fd);
    return result;
}

int utils_accessDevice(int write, const char *name, void *buf, int block, int count, int /*unused*/) {
    return du_transfer(write, name, buf, block, count, DU_ROUTE_ANY, nullptr);
}

int fused_getRawAlignment(void) { return 4096; }
