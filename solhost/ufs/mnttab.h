// The platform's mount table, /etc/mnttab in the Solaris form: one mount per line, five fields
// separated by tabs (special, mount point, type, options, mount time in seconds). The platform's
// mount and umount stand-ins keep it for the mounts they make; readers take it as it stands.
//
// Every fixed path is looked up under a root: "" in an emulated host (its own mount namespace),
// a scratch directory in tests. mnt_root() is $SOLHOST_ROOT, or "" when that is unset.
#pragma once

#include <string>
#include <vector>

struct MNT_Entry {
    std::string special;
    std::string mountp;
    std::string fstype;
    std::string options;
    std::string time;
};

std::string mnt_root();
// root + "/etc/mnttab"
std::string mnt_tabPath(const std::string &root);

// One line of the table (with its newline); false when a field is empty or holds a tab or a
// newline.
bool mnt_format(const MNT_Entry &e, std::string &line);
// The fields of one line; false for a line with fewer than five fields (more are ignored).
bool mnt_parse(const std::string &line, MNT_Entry &e);

// The entries of the table at path, in order; lines that are not entries are skipped. 0, or an
// errno value (ENOENT when there is no table).
int mnt_read(const std::string &path, std::vector<MNT_Entry> &out);
// Appends e to the table (made when missing). 0 or an errno value.
int mnt_add(const std::string &path, const MNT_Entry &e);
// Removes the last entry whose mount point, or else whose special, is name; *removed gets it.
// 0, ENOENT when no entry names it, or another errno value.
int mnt_remove(const std::string &path, const std::string &name, MNT_Entry *removed);

// The entry of the mount that holds path (the last one whose mount point is on the same Linux
// device as path, later mounts covering earlier ones), or false.
bool mnt_find(const std::vector<MNT_Entry> &tab, const std::string &path, MNT_Entry &e);
