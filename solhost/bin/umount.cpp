// The platform's umount: `umount DIR|SPECIAL` unmounts a mount the platform's mount made and
// removes it from the mount table under $SOLHOST_ROOT. An nfs or lofs mount is the kernel
// host's: it takes it down (when the kernel host is gone, its dead FUSE mount is let go).
//
// Exit codes: 0 done, 1 usage or not mounted, 32 the unmount failed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "solhost/fuse/mountclient.h"
#include "solhost/ufs/mnttab.h"

int main(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "Usage:\numount {special | mount_point}\n");
        return 1;
    }
    std::string tabPath = mnt_tabPath(mnt_root());
    std::string name = argv[1];
    char *canon = realpath(argv[1], nullptr);
    std::vector<MNT_Entry> tab;
    mnt_read(tabPath, tab);
    const MNT_Entry *hit = nullptr;
    for (const MNT_Entry &e : tab)
        if (e.mountp == name || e.special == name || (canon && e.mountp == canon))
            hit = &e;
    free(canon);
    if (!hit) {
        fprintf(stderr, "umount: warning: %s not in mnttab\numount: %s not mounted\n", argv[1], argv[1]);
        return 1;
    }
    std::string mountp = hit->mountp;
    if (hit->fstype == "nfs" || hit->fstype == "lofs") {
        solhost_mountreq req = {};
        req.op = SOLHOST_MNT_UNMOUNT;
        snprintf(req.dir, sizeof req.dir, "%s", mountp.c_str());
        std::string why;
        int rc = smnt_request(mnt_root(), req, &why);
        if (rc == ENXIO) {
            // No kernel host any more: what it left at the mount point is a dead FUSE mount.
            if (umount2(mountp.c_str(), MNT_DETACH) == 0 || errno == EINVAL)
                rc = 0;
        }
        if (rc == EBUSY) {
            fprintf(stderr, "umount: %s busy\n", mountp.c_str());
            return 32;
        }
        if (rc != 0 && rc != EINVAL) {
            fprintf(stderr, "umount: %s: %s\n", mountp.c_str(), why.c_str());
            return 32;
        }
    } else if (umount2(mountp.c_str(), 0) != 0 && errno != EINVAL) {
        if (errno == EBUSY)
            fprintf(stderr, "umount: %s busy\n", mountp.c_str());
        else
            fprintf(stderr, "umount: %s: %s\n", mountp.c_str(), strerror(errno));
        return 32;
    }
    // EINVAL: nothing is mounted there any more; the stale entry goes all the same.
    if (int rc = mnt_remove(tabPath, mountp, nullptr)) {
        fprintf(stderr, "umount: cannot update %s: %s\n", tabPath.c_str(), strerror(rc));
        return 32;
    }
    return 0;
}
