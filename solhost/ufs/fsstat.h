// The platform's statvfs: the Linux figures of a file system plus the Solaris base type, which
// is the type its mount was made with by the platform's mount (mnttab), "ufs" for the server's
// exported file systems. Mounts the platform did not make get Linux's own type name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#define SOLHOST_FSTYPSZ 16

struct solhost_statvfs {
    uint64_t f_bsize;                      // preferred block size
    uint64_t f_frsize;                     // fundamental block size
    uint64_t f_blocks;                     // in f_frsize units
    uint64_t f_bfree;
    uint64_t f_bavail;
    uint64_t f_files;
    uint64_t f_ffree;
    uint64_t f_favail;
    uint64_t f_fsid;
    char f_basetype[SOLHOST_FSTYPSZ];      // "ufs", "nfs", ...; 0-terminated
    uint64_t f_flag;                       // ST_RDONLY, ST_NOSUID
    uint64_t f_namemax;
    char f_fstr[32];
};

// Fills sv for the file system holding path, reading the mount table under root. 0, or -1 with
// errno set.
int solhost_statvfs_at(const std::string &root, const char *path, struct solhost_statvfs *sv);
// The same under mnt_root().
int solhost_statvfs(const char *path, struct solhost_statvfs *sv);

// Only the base type, into out (room bytes, 0-terminated, cut to fit). 0, or -1 with errno set.
int solhost_fs_basetype(const std::string &root, const char *path, char *out, size_t room);
