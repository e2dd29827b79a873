// Sets of shared disks for tests and the demo.
//
// A disk is an image file in the set's directory, labelled in block 0 (solhost/disk/label.h),
// with one loop device per slice: s2 over the whole image, every other slice at its offset.
// The loop devices are the machine's, so every emulated host sees the same disks; each host
// gets its own names for them as links /dev/rdsk/cXtYdZsN and /dev/dsk/cXtYdZsN.
//
// The set's manifest (DIR/manifest) records what was made, so that removing a set detaches
// exactly its own loop devices (each checked to still read our image first).
//
// A disk can be made "unreadable", as a disk without a valid label is to its host: its slice
// devices then refuse 512-byte direct transfers (EINVAL) while USCSI commands still reach the
// disk. The format stand-in makes it readable again. Slices that are mounted are left as they are.
//
// A host may also get loop devices of its own over the same images and offsets (dsk_own): it
// sees the same bytes as every other host, but its disks can be made unreadable to it alone.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace solhost {

struct DiskSliceSpec {
    int slice;               // 0..7 but 2
    uint32_t start;          // first block (DSK_FIRST_DATA or later)
    uint32_t nblocks;        // 0: to the end of the disk
};

struct DiskSpec {
    std::string name;                    // cXtYdZ
    uint64_t blocks = 0;                 // size in 512-byte blocks
    std::vector<DiskSliceSpec> slices;   // empty: s0 from DSK_FIRST_DATA to the end
    std::string vendor = "SOLHOST";      // INQUIRY identity (at most 8 / 16 characters)
    std::string product;                 // empty: "LOOP" and the disk's number in the set
};

struct DiskDev {
    int slice = 0;
    std::string dev;         // /dev/loopN
    uint32_t start = 0, nblocks = 0;
    std::string owner;       // "": the set's, seen by every host; else the one host's own (dsk_own)
};

struct Disk {
    std::string name, image, vendor, product;
    uint64_t blocks = 0;
    std::vector<DiskDev> devs;           // s2 first, then every owner's own devices
    // Slice s's device of the set (owner "") or of an owner's own devices; nullptr when none.
    const DiskDev *slice(int s, const std::string &owner = "") const;
};

struct DiskSet {
    std::string dir;
    bool madeDir = false;
    std::vector<Disk> disks;
    const Disk *find(const std::string &name) const;
};

// Makes the disks in dir (created when missing) and writes the manifest. On failure nothing
// made stays. With holdFds, every loop device is attached to detach itself when its last
// descriptor closes, and one descriptor of each is kept open in *holdFds (the devices go when
// they close, or when the process ends). 0, or -1 with *err.
int dsk_create(const std::string &dir, const std::vector<DiskSpec> &specs, DiskSet *set,
               std::string *err, std::vector<int> *holdFds = nullptr);

// Reads the manifest of dir.
int dsk_load(const std::string &dir, DiskSet *set, std::string *err);

// Detaches the set's loop devices, removes its images, manifest and (if it made it) dir.
int dsk_remove(const DiskSet &set, std::string *err);

// Gives owner (a host's name) loop devices of its own for every slice of every disk: over the
// same image at the same offset, with the same direct-I/O setting and label state as the set's.
// They are recorded in the manifest, so they go with the set (dsk_remove); an owner that has them
// already keeps them. holdFds as for dsk_create. 0, or -1 with *err (nothing made stays).
int dsk_own(DiskSet *set, const std::string &owner, std::string *err,
            std::vector<int> *holdFds = nullptr);

// Links the set into a host's /dev/rdsk and /dev/dsk. root: the host's tree as seen from here
// ("" for this process's own, "/proc/PID/root" for a host's). rename maps a disk's name to the
// name this host knows it by (cXtYdZ, without slice). owner: link that owner's own devices
// (dsk_own) instead of the set's.
int dsk_link(const DiskSet &set, const std::string &root,
             const std::map<std::string, std::string> &rename, std::string *err,
             const std::string &owner = "");

// Removes the links dsk_link made (links that point at the set's devices, or the owner's, only).
int dsk_unlink(const DiskSet &set, const std::string &root,
               const std::map<std::string, std::string> &rename, std::string *err,
               const std::string &owner = "");

// The label state of a disk: readable false makes its slices refuse transfers. owner "": every
// device of the disk, the set's and every owner's (for every host); else that owner's own only.
int dsk_setReadable(const Disk &disk, bool readable, std::string *err, const std::string &owner = "");

// 1 readable, 0 unreadable, -1 the device is no loop device we can ask.
int dsk_devReadable(const std::string &dev);

// What the format stand-in does for "label" on a disk, given its whole-disk (or any slice's)
// raw device path: makes every slice of the disk readable and writes the default label in
// block 0. 0, or -1 with *err.
int dsk_formatLabel(const std::string &rawPath, std::string *err);

// Opens a raw disk device: block devices always with O_DIRECT (a buffered transfer would hide
// behind the block cache). Plain files as asked.
int dsk_openRaw(const char *path, int flags);

// Sizes as "64M", "1G", "512K" or plain bytes; 0 when not a size.
uint64_t dsk_parseSize(const std::string &text);

// Disks that remove themselves, for C++ tests: at remove(), at destruction, and (their loop
// devices) when the test process dies.
class TestDisks {
  public:
    TestDisks() = default;
    TestDisks(const TestDisks &) = delete;
    TestDisks &operator=(const TestDisks &) = delete;
    ~TestDisks();
    // dir empty: a fresh directory under /tmp.
    int create(const std::vector<DiskSpec> &specs, std::string *err, std::string dir = "");
    int remove(std::string *err = nullptr);
    const DiskSet &set() const { return set_; }
    // dsk_own for this set; the devices go with the set like the others.
    int own(const std::string &owner, std::string *err = nullptr);
    const Disk *disk(const std::string &name) const { return set_.find(name); }

  private:
    DiskSet set_;
    std::vector<int> held_;
    bool made_ = false;
};

}  // namespace solhost
