// Loop-device disks of a test set seen by a client host, with the signatures a controller reports.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "solhost/disk/diskset.h"

namespace clienttest {

// Writes a 4-byte signature at byte off of the disk's whole-disk slice.
inline void putSig(const solhost::Disk &d, int64_t off, uint32_t value)
{
    char *p = static_cast<char *>(aligned_alloc(4096, 4096));
    int fd = solhost::dsk_openRaw(d.slice(2)->dev.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, p, 512, off / 512 * 512), 512);
    memcpy(p + off % 512, &value, 4);
    ASSERT_EQ(pwrite(fd, p, 512, off / 512 * 512), 512);
    close(fd);
    free(p);
}

// Every slice of the disk under the host's /dev/rdsk, with the name given.
inline void linkSlices(const solhost::Disk &d, const std::string &root, const std::string &name)
{
    for (const solhost::DiskDev &v : d.devs)
        ASSERT_EQ(symlink(v.dev.c_str(), (root + "/dev/rdsk/" + name + "s" + std::to_string(v.slice)).c_str()), 0);
}

}  // namespace clienttest
