/*
 * Merges two Linux queries on one path into a single record and names its file system from the
 * mount table where it can. The root argument only selects which table is read; the path itself
 * goes to the system calls unchanged. The calls funnel into one worker that takes the figures
 * first and the type last.
 */
#include "solhost/ufs/fsstat.h"

#include <cerrno>
#include <cstring>
#include <sys/statvfs.h>
#include <sys/vfs.h>

#include <algorithm>
#include <vector>

#include "solhost/ufs/mnttab.h"

namespace {

const char *linuxTypeName(long magic)
{
    // Where long has 32 bits, a value such as 0x858458f6 arrives negative; the cast lets it match
    // its label.
    switch ((unsigned long)magic) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x01021994: return "tmpfs";
    case 0x6969: return "nfs";
    case 0x65735546: return "fuse";
    case 0x9fa0: return "proc";
    case 0x62656572: return "sysfs";
    case 0x858458f6: return "ramfs";
    case 0x794c7630: return "overlay";
    default: return "unknown";
    }
}

void copyType(char *out, size_t room, const std::string &name)
{
    if (room == 0)
        return;
    // One byte stays reserved for the terminator: with room 16, a 20-character name keeps 15.
    size_t n = std::min(name.size(), room - 1);
    memcpy(out, name.data(), n);
    out[n] = 0;
}

std::string baseType(const std::string &root, const char *path, long magic)
{
    std::vector<MNT_Entry> tab;
    MNT_Entry e;
    // An unreadable table or a path no entry covers is not an error here; the magic number decides
    // instead.
    if (mnt_read(mnt_tabPath(root), tab) == 0 && mnt_find(tab, path, e))
        return e.fstype;
    return linuxTypeName(magic);
}

}  // namespace

int solhost_statvfs_at(const std::string &root, const char *path, struct solhost_statvfs *sv)
{
    struct statvfs v;
    struct statfs f;
    if (!path || !sv) {
        errno = EFAULT;
        return -1;
    }
    // Both calls are needed: the figures come from statvfs, the type number from statfs.
    if (statvfs(path, &v) != 0 || statfs(path, &f) != 0)
        return -1;
    memset(sv, 0, sizeof *sv);
    sv->f_bsize = v.f_bsize;
    sv->f_frsize = v.f_frsize;
    sv->f_blocks = v.f_blocks;
    sv->f_bfree = v.f_bfree;
    sv->f_bavail = v.f_bavail;
    sv->f_files = v.f_files;
    sv->f_ffree = v.f_ffree;
    sv->f_favail = v.f_favail;
    sv->f_fsid = v.f_fsid;
    sv->f_flag = v.f_flag;
    sv->f_namemax = v.f_namemax;
    copyType(sv->f_basetype, sizeof sv->f_basetype, baseType(root, path, f.f_type));
    return 0;
}

int solhost_statvfs(const char *path, struct solhost_statvfs *sv)
{
    return solhost_statvfs_at(mnt_root(), path, sv);
}

int solhost_fs_basetype(const std::string &root, const char *path, char *out, size_t room)
{
    struct solhost_statvfs sv;
    if (solhost_statvfs_at(root, path, &sv) != 0)
        return -1;
    // The name has already passed through f_basetype, so it has at most 15 characters however
    // large room is.
    copyType(out, room, sv.f_basetype);
    return 0;
}
