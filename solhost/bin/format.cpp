// solhost-format: the "/usr/sbin/format" of an emulated host, for the one use the system makes
// of it:  format -s -f FILE -d DISK
//   -s       silent: nothing on standard output
//   -f FILE  commands, one a line: "label" writes the default label on the disk; "quit" ends;
//            blank lines are passed over; anything else is refused before the disk is touched
//   -d DISK  the disk: cXtYdZ (its whole-disk slice /dev/rdsk/cXtYdZs2), or a device path
// Labelling makes every slice of the disk readable again and writes the default label (s2 the
// whole disk, s0 from block 2048 to the end) into block 0. Never prompts and never reads
// standard input. Exit 0 done, 1 failed, 2 bad usage.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "corvane/paths.h"
#include "solhost/disk/diskset.h"

static int usage()
{
    fprintf(stderr, "usage: format -s -f FILE -d DISK\n");
    return 2;
}

static std::string devicePath(const std::string &disk)
{
    struct stat st;
    if (disk[0] == '/') {
        if (stat(disk.c_str(), &st) == 0)
            return disk;
        return disk + "s2";
    }
    return std::string(CORVANE_RDSK_DIR) + "/" + disk + "s2";
}

int main(int argc, char **argv)
{
    bool silent = false;
    std::string file, disk;
    int opt;
    while ((opt = getopt(argc, argv, "sf:d:")) != -1) {
        switch (opt) {
        case 's': silent = true; break;
        case 'f': file = optarg; break;
        case 'd': disk = optarg; break;
        default: return usage();
        }
    }
    if (optind != argc || file.empty() || disk.empty())
        return usage();

    std::ifstream in(file);
    if (!in) {
        fprintf(stderr, "format: cannot read %s\n", file.c_str());
        return 1;
    }
    std::vector<std::string> cmds;
    std::string line;
    while (std::getline(in, line)) {
        size_t a = line.find_first_not_of(" \t\r");
        size_t b = line.find_last_not_of(" \t\r");
        std::string w = a == std::string::npos ? "" : line.substr(a, b - a + 1);
        if (w.empty())
            continue;
        if (w == "quit")
            break;
        if (w != "label") {
            fprintf(stderr, "format: unknown command [%s]\n", w.c_str());
            return 1;
        }
        cmds.push_back(w);
    }
    std::string dev = devicePath(disk);
    for (size_t i = 0; i < cmds.size(); i++) {
        std::string err;
        if (solhost::dsk_formatLabel(dev, &err) != 0) {
            fprintf(stderr, "format: %s: %s\n", disk.c_str(), err.c_str());
            return 1;
        }
        if (!silent)
            printf("Labelled %s.\n", disk.c_str());
    }
    return 0;
}
