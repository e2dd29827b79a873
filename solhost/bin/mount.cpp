// The platform's mount: `mount -F ufs [-r] [-o opts] SPECIAL DIR` mounts the ext4 file system of
// a slice device on DIR and records it in the mount table as ufs; `mount -F nfs [-r]
// SERVER:/PATH DIR` has the kernel host mount the NFS export on DIR (its nfs type, seen by
// programs through the kernel host's FUSE mount there) and records it as nfs; `mount -F lofs
// [-r] DIR2 DIR` does the same for the directory DIR2 with the kernel host's local type (a
// loopback mount, recorded as lofs); `mount -p` prints
// the table as vfstab lines; `mount` alone lists it. The table lies under $SOLHOST_ROOT (empty in
// a host).
//
// Exit codes: 0 done, 1 usage, 32 the mount failed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "solhost/fuse/mountclient.h"
#include "solhost/ufs/mnttab.h"

namespace {

const char *g_prog = "mount";

int usage()
{
    fprintf(stderr,
            "Usage:\n%s [-v | -p]\n%s -F ufs [-r] [-o specific_options] special mount_point\n"
            "%s -F nfs [-r] server:/path mount_point\n"
            "%s -F lofs [-r] directory mount_point\n",
            g_prog, g_prog, g_prog, g_prog);
    return 1;
}

// The options of a ufs mount: the Linux flags they mean, and the text mnttab keeps.
struct UfsOptions {
    unsigned long flags = 0;
    bool ro = false;
    bool nosuid = false;
    bool noatime = false;
    bool nologging = false;
};

bool parseOptions(const std::string &text, UfsOptions &o)
{
    size_t at = 0;
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos)
            comma = text.size();
        std::string opt = text.substr(at, comma - at);
        at = comma + 1;
        if (opt.empty())
            continue;
        if (opt == "ro") o.ro = true;
        else if (opt == "rw") o.ro = false;
        else if (opt == "nosuid") o.nosuid = true;
        else if (opt == "suid") o.nosuid = false;
        else if (opt == "noatime") o.noatime = true;
        else if (opt == "nologging") o.nologging = true;
        else if (opt == "logging" || opt == "largefiles" || opt == "intr" || opt == "xattr") continue;
        else {
            fprintf(stderr, "%s: unknown option: %s\n", g_prog, opt.c_str());
            return false;
        }
    }
    o.flags = (o.ro ? MS_RDONLY : 0) | (o.nosuid ? MS_NOSUID : 0) | (o.noatime ? MS_NOATIME : 0);
    return true;
}

std::string optionText(const UfsOptions &o, dev_t dev)
{
    char devText[32];
    snprintf(devText, sizeof devText, "dev=%llx", (unsigned long long)dev);
    std::string s = o.ro ? "ro" : "rw";
    s += o.nosuid ? ",nosuid" : "";
    s += ",intr,largefiles";
    s += o.nologging ? ",nologging" : ",logging";
    s += ",xattr,onerror=panic";
    s += o.noatime ? ",noatime," : ",";
    return s + devText;
}

// vfstab form: special, fsck device, mount point, type, pass, mount at boot, options.
int printVfstab(const std::vector<MNT_Entry> &tab)
{
    for (const MNT_Entry &e : tab) {
        std::string opts;
        size_t at = 0;
        // The device number is the table's own; vfstab lines do not carry it.
        while (at <= e.options.size()) {
            size_t comma = e.options.find(',', at);
            if (comma == std::string::npos)
                comma = e.options.size();
            std::string opt = e.options.substr(at, comma - at);
            at = comma + 1;
            if (opt.empty() || opt.compare(0, 4, "dev=") == 0)
                continue;
            opts += (opts.empty() ? "" : ",") + opt;
        }
        printf("%s - %s %s - no %s\n", e.special.c_str(), e.mountp.c_str(), e.fstype.c_str(),
               opts.empty() ? "-" : opts.c_str());
    }
    return 0;
}

int printList(const std::vector<MNT_Entry> &tab, bool verbose)
{
    for (const MNT_Entry &e : tab) {
        time_t t = (time_t)strtoll(e.time.c_str(), nullptr, 10);
        char when[64] = "";
        struct tm tmv;
        if (localtime_r(&t, &tmv))
            strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &tmv);
        std::string opts = e.options;
        for (char &c : opts)
            if (c == ',')
                c = '/';
        if (verbose)
            printf("%s on %s type %s %s on %s\n", e.special.c_str(), e.mountp.c_str(), e.fstype.c_str(),
                   opts.c_str(), when);
        else
            printf("%s on %s %s on %s\n", e.mountp.c_str(), e.special.c_str(), opts.c_str(), when);
    }
    return 0;
}

// The mount point dirGiven as a canonical path in *dir, when it is a directory nothing is mounted
// on (and, with specialToo, special is mounted nowhere); else false, having said why.
bool freeMountPoint(const std::string &tabPath, const std::string &special, const std::string &dirGiven,
                    bool specialToo, std::string *dir)
{
    char *canon = realpath(dirGiven.c_str(), nullptr);
    *dir = canon ? canon : dirGiven;
    free(canon);
    struct stat ds;
    if (stat(dir->c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) {
        fprintf(stderr, "%s: mount point %s does not exist.\n", g_prog, dir->c_str());
        return false;
    }
    std::vector<MNT_Entry> tab;
    mnt_read(tabPath, tab);
    for (const MNT_Entry &e : tab) {
        if (e.mountp == *dir || (specialToo && e.special == special)) {
            fprintf(stderr, "%s: %s is already mounted or %s is busy\n", g_prog, special.c_str(), dir->c_str());
            return false;
        }
    }
    return true;
}

int mountUfs(const std::string &tabPath, const std::string &special, const std::string &dirGiven,
             const UfsOptions &o)
{
    struct stat ss;
    if (stat(special.c_str(), &ss) != 0 || !S_ISBLK(ss.st_mode)) {
        fprintf(stderr, "%s: %s: no such device\n", g_prog, special.c_str());
        return 32;
    }
    std::string dir;
    if (!freeMountPoint(tabPath, special, dirGiven, true, &dir))
        return 32;
    char *real = realpath(special.c_str(), nullptr);
    std::string dev = real ? real : special;
    free(real);
    if (mount(dev.c_str(), dir.c_str(), "ext4", o.flags, nullptr) != 0) {
        int rc = errno;
        if (rc == EBUSY)
            fprintf(stderr, "%s: %s is already mounted or %s is busy\n", g_prog, special.c_str(),
                    dir.c_str());
        else
            fprintf(stderr, "%s: %s: %s\n", g_prog, special.c_str(), strerror(rc));
        return 32;
    }
    MNT_Entry e{special, dir, "ufs", optionText(o, ss.st_rdev), std::to_string((long long)time(nullptr))};
    if (int rc = mnt_add(tabPath, e)) {
        fprintf(stderr, "%s: cannot record the mount in %s: %s\n", g_prog, tabPath.c_str(), strerror(rc));
        umount2(dir.c_str(), 0);
        return 32;
    }
    return 0;
}

bool copyField(char *dst, size_t room, const std::string &s)
{
    if (s.size() >= room)
        return false;
    memcpy(dst, s.c_str(), s.size() + 1);
    return true;
}

// A mount made by the kernel host: nfs (special server:/path) or lofs (special a directory, the
// kernel host's local type).
int mountKernel(const std::string &tabPath, const std::string &fstype, const std::string &specialGiven,
                const std::string &dirGiven, bool ro)
{
    std::string special = specialGiven;
    if (fstype == "nfs") {
        size_t colon = special.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 >= special.size() || special[colon + 1] != '/') {
            fprintf(stderr, "%s: %s: not a server:/path\n", g_prog, special.c_str());
            return 32;
        }
    } else {
        char *real = realpath(special.c_str(), nullptr);
        struct stat ss;
        if (!real || stat(real, &ss) != 0 || !S_ISDIR(ss.st_mode)) {
            free(real);
            fprintf(stderr, "%s: %s: no such directory\n", g_prog, special.c_str());
            return 32;
        }
        special = real;
        free(real);
    }
    std::string dir;
    if (!freeMountPoint(tabPath, special, dirGiven, false, &dir))
        return 32;
    solhost_mountreq req = {};
    req.op = SOLHOST_MNT_MOUNT;
    req.flags = ro ? MS_RDONLY : 0;
    if (!copyField(req.fstype, sizeof req.fstype, fstype == "nfs" ? "nfs" : "local") ||
        !copyField(req.special, sizeof req.special, special) ||
        !copyField(req.dir, sizeof req.dir, dir)) {
        fprintf(stderr, "%s: %s: name too long\n", g_prog, special.c_str());
        return 32;
    }
    std::string why;
    if (smnt_request(mnt_root(), req, &why) != 0) {
        fprintf(stderr, "%s: %s: %s\n", g_prog, special.c_str(), why.c_str());
        return 32;
    }
    char devText[32];
    snprintf(devText, sizeof devText, "dev=%llx", (unsigned long long)req.dev);
    std::string opts = std::string(ro ? "ro" : "rw") + (fstype == "nfs" ? ",nosuid,vers=3,proto=tcp,xattr," : ",") +
                       devText;
    MNT_Entry e{special, dir, fstype, opts, std::to_string((long long)time(nullptr))};
    if (int rc = mnt_add(tabPath, e)) {
        fprintf(stderr, "%s: cannot record the mount in %s: %s\n", g_prog, tabPath.c_str(), strerror(rc));
        req.op = SOLHOST_MNT_UNMOUNT;
        smnt_request(mnt_root(), req, nullptr);
        return 32;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string fstype, opts;
    bool vfstab = false, verbose = false, ro = false;
    int c;
    while ((c = getopt(argc, argv, "F:o:rpv")) != -1) {
        switch (c) {
        case 'F': fstype = optarg; break;
        case 'o': opts += (opts.empty() ? "" : ",") + std::string(optarg); break;
        case 'r': ro = true; break;
        case 'p': vfstab = true; break;
        case 'v': verbose = true; break;
        default: return usage();
        }
    }
    std::string tabPath = mnt_tabPath(mnt_root());
    int rest = argc - optind;
    if (rest == 0) {
        if (!fstype.empty() || !opts.empty() || ro || (vfstab && verbose))
            return usage();
        std::vector<MNT_Entry> tab;
        mnt_read(tabPath, tab);
        return vfstab ? printVfstab(tab) : printList(tab, verbose);
    }
    if (rest != 2 || vfstab || verbose)
        return usage();
    if (fstype.empty())
        fstype = "ufs";
    if (fstype == "nfs" || fstype == "lofs") {
        if (!opts.empty()) {
            fprintf(stderr, "%s: %s mounts take no options here\n", g_prog, fstype.c_str());
            return 32;
        }
        return mountKernel(tabPath, fstype, argv[optind], argv[optind + 1], ro);
    }
    if (fstype != "ufs") {
        fprintf(stderr, "%s: file system type %s is not supported here\n", g_prog, fstype.c_str());
        return 32;
    }
    UfsOptions o;
    if (!parseOptions(opts, o))
        return 32;
    if (ro) {
        o.ro = true;
        o.flags |= MS_RDONLY;
    }
    return mountUfs(tabPath, argv[optind], argv[optind + 1], o);
}
