// solhost-disks: shared disks for tests and the demo.
//   solhost-disks create DIR DISK...       make the disks in DIR (made when missing)
//       DISK = NAME:SIZE[:sN=START+COUNT]...[:vendor=V][:product=P]
//       NAME cXtYdZ; SIZE bytes with K, M or G; START and COUNT in 512-byte blocks (COUNT 0:
//       to the end). Without sN: s0 from block 2048 to the end. s2 is always the whole disk.
//   solhost-disks remove DIR                detach the set's loop devices, remove its files
//   solhost-disks show DIR                  the disks, their devices and label states
//   solhost-disks link DIR ROOT [--own OWNER] [OLD=NEW]...    /dev/rdsk and /dev/dsk links in a host
//   solhost-disks unlink DIR ROOT [--own OWNER] [OLD=NEW]...  remove them again
//       ROOT: the host's tree: pid:PID (an emulated host's holder), a path, or / (this one);
//       OLD=NEW: the host knows disk OLD as NEW; --own: link loop devices of OWNER's own
//       (attached first when OWNER has none yet; they go with the set)
//   solhost-disks unreadable DIR NAME... [--own OWNER]   the disks' slices refuse transfers (no
//       valid label): for every host, or with --own only through OWNER's own devices
//   solhost-disks readable DIR NAME... [--own OWNER]     undo it (as format's "label" does)
// Exit 0 done, 1 failed, 2 bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "solhost/disk/diskset.h"

using namespace solhost;

static int usage()
{
    fprintf(stderr,
            "usage: solhost-disks create DIR NAME:SIZE[:sN=START+COUNT]...[:vendor=V][:product=P]...\n"
            "       solhost-disks remove|show DIR\n"
            "       solhost-disks link|unlink DIR pid:PID|ROOT [--own OWNER] [OLD=NEW]...\n"
            "       solhost-disks unreadable|readable DIR NAME... [--own OWNER]\n");
    return 2;
}

static std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t a = 0;
    for (;;) {
        size_t b = s.find(sep, a);
        out.push_back(s.substr(a, b == std::string::npos ? std::string::npos : b - a));
        if (b == std::string::npos)
            return out;
        a = b + 1;
    }
}

static bool number(const std::string &t, uint32_t *v)
{
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 10)
        return false;
    unsigned long long x = strtoull(t.c_str(), nullptr, 10);
    if (x > 0xFFFFFFFFull)
        return false;
    *v = uint32_t(x);
    return true;
}

static bool parseDisk(const std::string &arg, DiskSpec *d, std::string *err)
{
    std::vector<std::string> f = split(arg, ':');
    if (f.size() < 2)
        return *err = "[" + arg + "]: NAME:SIZE expected", false;
    d->name = f[0];
    uint64_t bytes = dsk_parseSize(f[1]);
    if (!bytes || bytes % 512)
        return *err = "[" + f[1] + "]: not a size", false;
    d->blocks = bytes / 512;
    for (size_t i = 2; i < f.size(); i++) {
        const std::string &o = f[i];
        if (o.rfind("vendor=", 0) == 0) {
            d->vendor = o.substr(7);
        } else if (o.rfind("product=", 0) == 0) {
            d->product = o.substr(8);
        } else if (o.size() > 3 && o[0] == 's' && o[2] == '=' && isdigit(static_cast<unsigned char>(o[1]))) {
            std::vector<std::string> r = split(o.substr(3), '+');
            DiskSliceSpec s{o[1] - '0', 0, 0};
            if (r.size() != 2 || !number(r[0], &s.start) || !number(r[1], &s.nblocks))
                return *err = "[" + o + "]: sN=START+COUNT expected", false;
            d->slices.push_back(s);
        } else {
            return *err = "[" + o + "]: unknown", false;
        }
    }
    return true;
}

static std::string rootOf(const std::string &arg)
{
    if (arg.rfind("pid:", 0) == 0)
        return "/proc/" + arg.substr(4) + "/root";
    if (arg == "/")
        return "";
    return arg;
}

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    std::string cmd = argv[1], dir = argv[2], err;
    DiskSet set;
    if (cmd == "create") {
        std::vector<DiskSpec> specs;
        for (int i = 3; i < argc; i++) {
            DiskSpec d;
            if (!parseDisk(argv[i], &d, &err)) {
                fprintf(stderr, "solhost-disks: %s\n", err.c_str());
                return 2;
            }
            specs.push_back(d);
        }
        if (specs.empty())
            return usage();
        if (dsk_create(dir, specs, &set, &err) != 0) {
            fprintf(stderr, "solhost-disks: %s\n", err.c_str());
            return 1;
        }
        cmd = "show";
    } else if (dsk_load(dir, &set, &err) != 0) {
        fprintf(stderr, "solhost-disks: %s\n", err.c_str());
        return 1;
    }

    if (cmd == "show") {
        for (const Disk &d : set.disks) {
            printf("%s %llu blocks [%s] [%s] %s\n", d.name.c_str(),
                   static_cast<unsigned long long>(d.blocks), d.vendor.c_str(), d.product.c_str(),
                   d.image.c_str());
            for (const DiskDev &v : d.devs) {
                int r = dsk_devReadable(v.dev);
                printf("  s%d %s start %u blocks %u %s%s%s\n", v.slice, v.dev.c_str(), v.start, v.nblocks,
                       r == 1 ? "readable" : r == 0 ? "unreadable" : "gone", v.owner.empty() ? "" : " own ",
                       v.owner.c_str());
            }
        }
        return 0;
    }
    if (cmd == "remove") {
        if (argc != 3)
            return usage();
        if (dsk_remove(set, &err) != 0) {
            fprintf(stderr, "solhost-disks: %s\n", err.c_str());
            return 1;
        }
        return 0;
    }
    // --own OWNER, wherever it stands after DIR, is taken out of the words.
    std::string owner;
    std::vector<std::string> words;
    for (int i = 3; i < argc; i++) {
        if (std::string(argv[i]) != "--own") {
            words.push_back(argv[i]);
        } else if (i + 1 < argc && owner.empty()) {
            owner = argv[++i];
        } else {
            return usage();
        }
    }
    if (cmd == "link" || cmd == "unlink") {
        if (words.empty())
            return usage();
        std::map<std::string, std::string> rename;
        for (size_t i = 1; i < words.size(); i++) {
            std::vector<std::string> kv = split(words[i], '=');
            if (kv.size() != 2)
                return usage();
            rename[kv[0]] = kv[1];
        }
        std::string root = rootOf(words[0]);
        int r = 0;
        if (cmd == "link" && !owner.empty())
            r = dsk_own(&set, owner, &err);
        if (r == 0)
            r = cmd == "link" ? dsk_link(set, root, rename, &err, owner) : dsk_unlink(set, root, rename, &err, owner);
        if (r != 0) {
            fprintf(stderr, "solhost-disks: %s\n", err.c_str());
            return 1;
        }
        return 0;
    }
    if (cmd == "unreadable" || cmd == "readable") {
        if (words.empty())
            return usage();
        int r = 0;
        for (const std::string &name : words) {
            const Disk *d = set.find(name);
            if (!d) {
                fprintf(stderr, "solhost-disks: no disk %s in %s\n", name.c_str(), dir.c_str());
                r = 1;
            } else if (dsk_setReadable(*d, cmd == "readable", &err, owner) != 0) {
                fprintf(stderr, "solhost-disks: %s\n", err.c_str());
                r = 1;
            }
        }
        return r;
    }
    return usage();
}
