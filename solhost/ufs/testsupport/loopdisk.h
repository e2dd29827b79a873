// Test fixture (root only): a scratch disk image attached as a whole-disk loop device, one slice
// of it as a second loop device at the slice's offset, ext4 made on the slice and mounted as ufs
// by the platform's mount stand-in, with the mount table in a scratch root. Everything it made
// is undone by its destructor, and nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ufstest {

// Runs argv (argv[0] looked up in PATH) with extra environment entries; the exit status, or -1.
// Standard output lands in *out when given.
int run(const std::vector<std::string> &argv, std::string *out = nullptr,
        const std::vector<std::string> &env = {});

struct LoopDisk {
    std::string dir;        // scratch directory holding everything below
    std::string root;       // the stand-ins' root ($SOLHOST_ROOT): root/etc/mnttab
    std::string image;
    std::string whole;      // whole-disk loop device
    std::string slice;      // slice loop device
    std::string mountp;     // where the slice is mounted ("" until mounted)
    int64_t sliceStart = 0; // first sector of the slice on the whole disk
    std::string error;      // what failed in setUp

    // tag names the scratch directory (with the pid); sizes in MiB and sectors.
    bool setUp(const std::string &tag, int diskMiB = 64, int64_t sliceStartSector = 2048, bool mountIt = true);
    // Unmounts with the stand-in; false when that failed.
    bool unmount();
    ~LoopDisk();
};

// One O_DIRECT transfer of len bytes at byte off of a device, through an aligned bounce buffer;
// true when all of it moved.
bool rawIO(bool write, const std::string &dev, int64_t off, char *data, size_t len);

// A whole file's bytes ("" when it cannot be read).
std::string readFile(const std::string &path);

// The platform's mount and umount programs of this build.
std::string mountProgram();
std::string umountProgram();

}  // namespace ufstest
