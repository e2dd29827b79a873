// Disk sets: image files, their labels and loop devices, the manifest, and host links.
#include "solhost/disk/diskset.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "solhost/disk/label.h"
#include "solhost/disk/uscsi.h"

namespace solhost {

namespace {

constexpr int k_unreadableBlock = 4096;   // logical block size that refuses 512-byte transfers
constexpr const char *k_manifest = "/manifest";

// Resolves a device by its number rather than its name, so a link or a node under another path
// works as well. For example, a node with major 7 and minor 3 gives "/sys/dev/block/7:3". Anything
// that is missing or no block device gives "".
std::string sysfsOf(const std::string &dev)
{
    struct stat st;
    if (stat(dev.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return "";
    return "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
           std::to_string(minor(st.st_rdev));
}

// A file that cannot be opened reads as "", the same as an empty one. Callers use that to tell an
// unbound loop device, which has no backing_file to read.
std::string readLine(const std::string &path)
{
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
}

// The backing file and offset of a loop device; false when it is not bound.
bool loopBacking(const std::string &dev, std::string *file, uint64_t *offset)
{
    std::string sys = sysfsOf(dev);
    if (sys.empty())
        return false;
    *file = readLine(sys + "/loop/backing_file");
    if (file->empty())
        return false;
    *offset = strtoull(readLine(sys + "/loop/offset").c_str(), nullptr, 10);
    return true;
}

// Compares device and inode, not path text: sysfs reports a backing file by its full path, while
// the set may hold a relative path or one through a link. A path that cannot be stat'ed matches
// nothing.
bool sameFile(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Every loop device of the machine bound to this image: {device, offset}.
std::vector<std::pair<std::string, uint64_t>> loopsOf(const std::string &image)
{
    // Not limited to one disk set or owner: whoever attached a loop device to this image, it is
    // listed. An unreadable /sys/block gives an empty list, not an error.
    std::vector<std::pair<std::string, uint64_t>> found;
    DIR *d = opendir("/sys/block");
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        if (strncmp(e->d_name, "loop", 4) != 0)
            continue;
        std::string base = std::string("/sys/block/") + e->d_name;
        std::string file = readLine(base + "/loop/backing_file");
        if (file.empty() || !sameFile(file, image))
            continue;
        found.push_back({std::string("/dev/") + e->d_name,
                         strtoull(readLine(base + "/loop/offset").c_str(), nullptr, 10)});
    }
    if (d)
        closedir(d);
    return found;
}

// Attaches a fresh loop device over part of the image. The device's path, or "".
std::string attach(int imageFd, const std::string &image, uint64_t offset, uint64_t bytes,
                   std::string *err, int *held, bool directIO = true)
{
    // With held set, the kernel drops the binding on the last close, so the open descriptor is
    // handed to the caller, who must keep it. With held null, the device outlives this process and
    // needs detach().
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) {
        *err = std::string("/dev/loop-control: ") + strerror(errno);
        return "";
    }
    std::string dev;
    // Others take free devices at the same time (GET_FREE then CONFIGURE is no atomic step):
    // a device gone meanwhile is EBUSY, and the next free one is tried after a short pause.
    const int k_attempts = 200;
    int attempt = 0;
    for (; attempt < k_attempts && dev.empty(); attempt++) {
        // The first try does not wait. Later ones sleep 1000 to 4999 microseconds, mixed from
        // process id and attempt so that competing processes drift apart: pid 1234 at attempt 1
        // gives 9876775 % 4000 = 775, so 1775 microseconds. All the pauses together stay under one
        // second.
        if (attempt)
            usleep(useconds_t(1000 + (unsigned(getpid()) * 7919u + unsigned(attempt) * 104729u) % 4000u));
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0) {
            *err = std::string("no free loop device: ") + strerror(errno);
            break;
        }
        std::string path = "/dev/loop" + std::to_string(n);
        // A node that cannot be opened is not final: the message is kept, the loop goes on to its
        // next try, and a later success clears it.
        int lfd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (lfd < 0) {
            *err = path + ": " + strerror(errno);
            continue;
        }
        struct loop_config cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.fd = unsigned(imageFd);
        // Offset and limit are in bytes. Slice devices are windows over the one image, so block 0
        // of a slice that starts at block 2048 is image byte 1048576.
        cfg.info.lo_offset = offset;
        cfg.info.lo_sizelimit = bytes;
        unsigned autoclear = held ? LO_FLAGS_AUTOCLEAR : 0;
        cfg.info.lo_flags = (directIO ? LO_FLAGS_DIRECT_IO : 0) | autoclear;
        // The name is only informative and is cut to LO_NAME_SIZE; the binding itself goes by the
        // descriptor in cfg.fd.
        snprintf(reinterpret_cast<char *>(cfg.info.lo_file_name), LO_NAME_SIZE, "%s",
                 image.c_str());
        int r = ioctl(lfd, LOOP_CONFIGURE, &cfg);
        if (r != 0 && errno == EINVAL && directIO) {
            // The image's file system may not take direct I/O: the device still works without.
            cfg.info.lo_flags = autoclear;
            r = ioctl(lfd, LOOP_CONFIGURE, &cfg);
        }
        // Saved because the close() below may overwrite errno, which decides after it whether to
        // try another device or give up.
        int e = errno;
        if (r == 0) {
            dev = path;
            err->clear();
        } else if (e != EBUSY)   // EBUSY: taken by someone else since GET_FREE; try another
            *err = path + ": " + strerror(e);
        if (r == 0 && held)
            *held = lfd;   // the device lasts as long as this descriptor
        else
            close(lfd);
        errno = e;
        if (r != 0 && errno != EBUSY)
            break;
    }
    close(ctl);
    if (dev.empty() && err->empty())
        *err = "no free loop device after " + std::to_string(attempt) + " tries";
    return dev;
}

// Detaches a loop device if it still reads our image at the offset we gave it.
int detach(const DiskDev &d, const std::string &image, std::string *err)
{
    // Loop numbers are reused, so the device named in the set may by now serve someone else. File
    // and offset must both match before it is cleared: two slices of one image differ only in the
    // offset. An unbound device or a deleted image also counts as done, which is why dsk_remove()
    // detaches before it unlinks the image.
    std::string file;
    uint64_t off = 0;
    if (!loopBacking(d.dev, &file, &off) || !sameFile(file, image) || off != uint64_t(d.start) * 512)
        return 0;   // no longer ours: leave it alone
    int fd = open(d.dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ioctl(fd, LOOP_CLR_FD, 0) != 0) {
        *err = d.dev + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

// With skipBusy, a device in use counts as success and stays as it was. Without it, the open is
// not exclusive and a refusal by the kernel is reported as an error.
int setBlockSize(const std::string &dev, int size, bool skipBusy, std::string *err)
{
    // An exclusive open fails while the device is mounted: a mounted slice keeps its blocks.
    int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC | (skipBusy ? O_EXCL : 0));
    if (fd < 0 && errno == EBUSY && skipBusy)
        return 0;
    if (fd < 0 || ioctl(fd, LOOP_SET_BLOCK_SIZE, (unsigned long)size) != 0) {
        *err = dev + ": block size " + std::to_string(size) + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

// Builds the default label for the disk's size and, when the spec lists slices, replaces all but
// the whole-disk slice with them. It goes to block 0 of the image file itself, before a loop
// device is attached.
bool writeLabel(int fd, uint64_t blocks, const DiskSpec &ds, std::string *err)
{
    alignas(4096) DskLabel lb;
    if (dsk_labelDefault(&lb, blocks, (ds.vendor + " " + ds.product).c_str()) != 0) {
        *err = ds.name + ": size out of range";
        return false;
    }
    // The whole-disk entry is saved across the memset, since a spec may not give that slice
    // itself. A slice with nblocks 0 runs to the end of the disk: start 2048 on 32768 blocks gives
    // 30720.
    if (!ds.slices.empty()) {
        DskSlice whole = lb.slice[DSK_WHOLE_SLICE];
        memset(lb.slice, 0, sizeof lb.slice);
        lb.slice[DSK_WHOLE_SLICE] = whole;
        for (const DiskSliceSpec &s : ds.slices)
            lb.slice[s.slice] = {DSK_TAG_DATA, 0, s.start,
                                 s.nblocks ? s.nblocks : uint32_t(blocks - s.start)};
        // The slice table has changed since dsk_labelDefault() filled the label, so it is sealed
        // again; this has to stay after the last change to lb.
        dsk_labelSeal(&lb);
    }
    if (pwrite(fd, &lb, sizeof lb, 0) != ssize_t(sizeof lb)) {
        *err = ds.name + ": write label: " + strerror(errno);
        return false;
    }
    return true;
}

// Rewrites the whole manifest from the set in memory. A dev line follows the line of its disk,
// because dsk_load() adds it to the last disk read. The owner stands last and is left out for
// shared devices, as in "dev d0 0 2048 30720 /dev/loop5".
int writeManifest(const DiskSet &set, std::string *err)
{
    std::ostringstream m;
    m << "# disks made by solhost-disks; removed with: solhost-disks remove " << set.dir << "\n";
    m << "madedir " << (set.madeDir ? 1 : 0) << "\n";
    for (const Disk &d : set.disks) {
        m << "disk " << d.name << " " << d.blocks << " " << d.vendor << "|" << d.product << "| "
          << d.image << "\n";
        for (const DiskDev &v : d.devs)
            m << "dev " << d.name << " " << v.slice << " " << v.start << " " << v.nblocks << " "
              << v.dev << (v.owner.empty() ? "" : " " + v.owner) << "\n";
    }
    // Written beside the manifest and renamed over it, so a reader finds the old text or the new
    // one and not half of either.
    std::string tmp = set.dir + k_manifest + ".new";
    std::ofstream f(tmp, std::ios::trunc);
    f << m.str();
    // Closed before the check: buffered data may fail to reach the file only now, and !f then
    // catches it before the rename.
    f.close();
    if (!f || rename(tmp.c_str(), (set.dir + k_manifest).c_str()) != 0) {
        *err = set.dir + k_manifest + ": cannot write";
        return -1;
    }
    return 0;
}

// Used for disk names, owners and names given by a rename. They end up in file names and in
// space-separated manifest fields, so a slash or a blank would break paths or the parsing.
bool validName(const std::string &n)
{
    if (n.empty() || n.size() > 64 || n.find('/') != std::string::npos || n[0] == '.')
        return false;
    for (char c : n)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return false;
    return true;
}

}  // namespace

// An empty owner finds the shared devices of the set, not those of just anyone. The pointer goes
// into devs and is invalid once that vector grows or is erased from.
const DiskDev *Disk::slice(int s, const std::string &owner) const
{
    for (const DiskDev &d : devs)
        if (d.slice == s && d.owner == owner)
            return &d;
    return nullptr;
}

// The pointer goes into disks, so it must not be kept while disks are added to the set.
const Disk *DiskSet::find(const std::string &name) const
{
    for (const Disk &d : disks)
        if (d.name == name)
            return &d;
    return nullptr;
}

// Returns 0 for everything it refuses, so a caller cannot tell a bad text from a plain "0". "16M"
// gives 16 * 1048576 = 16777216; "1.5G" leaves the suffix ".5G" and gives 0.
uint64_t dsk_parseSize(const std::string &t)
{
    // strtoull would accept leading blanks and a minus sign, and turn "-1" into a huge number;
    // asking for a digit first shuts both out.
    if (t.empty() || !isdigit(static_cast<unsigned char>(t[0])))
        return 0;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(t.c_str(), &end, 10);
    if (errno)
        return 0;
    std::string suf = end;
    uint64_t mul = 1;
    if (suf == "K" || suf == "k")
        mul = 1ull << 10;
    else if (suf == "M" || suf == "m")
        mul = 1ull << 20;
    else if (suf == "G" || suf == "g")
        mul = 1ull << 30;
    else if (!suf.empty())
        return 0;
    // Divides instead of multiplying, so the test itself cannot overflow. For G the limit is
    // 17179869183: one more would need 2^64 and gives 0.
    if (v > UINT64_MAX / mul)
        return 0;
    return v * mul;
}

// For each disk in turn, makes the image, writes its label, attaches one device per slice and
// saves the manifest. Any failure after the checks takes back everything made so far. With holdFds
// the devices live only as long as the descriptors put there; with null they stay after the
// process ends.
int dsk_create(const std::string &dir, const std::vector<DiskSpec> &specs, DiskSet *set,
               std::string *err, std::vector<int> *holdFds)
{
    auto dropHeld = [&] {
        if (holdFds) {
            for (int fd : *holdFds)
                close(fd);
            holdFds->clear();
        }
    };
    *set = DiskSet{};
    set->dir = dir;
    // Check every disk before anything is made.
    for (size_t i = 0; i < specs.size(); i++) {
        const DiskSpec &s = specs[i];
        // The returns here use the comma operator: the message is assigned first, then -1 is the
        // value returned.
        if (!validName(s.name))
            return *err = "bad disk name [" + s.name + "]", -1;
        for (size_t j = 0; j < i; j++)
            if (specs[j].name == s.name)
                return *err = s.name + ": named twice", -1;
        // Sizes and slice bounds are multiples of 8 blocks, that is 4096 bytes, so they also fit
        // the larger block size that setBlockSize() puts on a device. The upper bound lets block
        // counts fit the 32-bit slice fields.
        if (s.blocks <= DSK_FIRST_DATA || s.blocks > 0xFFFFFFFFull || s.blocks % 8)
            return *err = s.name + ": size must be a multiple of 4 KiB above 1 MiB, below 2 TiB", -1;
        if (s.vendor.size() > 8 || s.product.size() > 16 ||
            (s.vendor + s.product).find_first_of("|\n") != std::string::npos)
            return *err = s.name + ": vendor at most 8, product at most 16 characters, no '|'", -1;
        for (const DiskSliceSpec &sl : s.slices) {
            // This wraps when start lies past the end of the disk, but the test of sl.start
            // against s.blocks below refuses such a slice before n is looked at.
            uint64_t n = sl.nblocks ? sl.nblocks : s.blocks - sl.start;
            if (sl.slice < 0 || sl.slice >= DSK_NSLICES || sl.slice == DSK_WHOLE_SLICE)
                return *err = s.name + ": slice " + std::to_string(sl.slice) + " cannot be given", -1;
            if (sl.start < DSK_FIRST_DATA || sl.start >= s.blocks || sl.start + n > s.blocks ||
                sl.start % 8 || n % 8)
                return *err = s.name + ": slice " + std::to_string(sl.slice) +
                              " must lie in the disk from block 2048, in 4 KiB steps", -1;
        }
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (mkdir(dir.c_str(), 0755) != 0)
            return *err = dir + ": " + strerror(errno), -1;
        // Recorded so that dsk_remove() deletes only a directory made here; one that was there
        // before is kept.
        set->madeDir = true;
    } else if (access((dir + k_manifest).c_str(), F_OK) == 0) {
        return *err = dir + " already holds a disk set", -1;
    }
    for (size_t i = 0; i < specs.size(); i++) {
        DiskSpec s = specs[i];
        if (s.product.empty())
            s.product = "LOOP" + std::to_string(i + 1);
        Disk d;
        d.name = s.name;
        d.blocks = s.blocks;
        d.vendor = s.vendor;
        d.product = s.product;
        d.image = dir + "/" + s.name + ".img";
        // O_EXCL keeps an image that is already there from being overwritten. The disk joins the
        // set only after this open succeeds, so the cleanup below does not delete a file that
        // belongs to someone else.
        int fd = open(d.image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool ok = fd >= 0;
        if (!ok)
            *err = d.image + ": " + strerror(errno);
        else
            set->disks.push_back(d);   // from here on remove() takes it away
        // On success this refers to the entry inside the set, so devices added to dd reach the
        // manifest and the cleanup. It is good for this round only, as the next push_back may move
        // the entries.
        Disk &dd = ok ? set->disks.back() : d;
        // Each step runs only while ok holds; the comma expression sets the message and yields
        // false. The file grows without data being written, so unwritten blocks read as zeros.
        ok = ok && (ftruncate(fd, off_t(s.blocks * 512)) == 0 || (*err = d.image + ": size", false));
        ok = ok && (dsk_setInquiry(d.image.c_str(), s.vendor.c_str(), s.product.c_str()) == 0 ||
                    (*err = d.image + ": inquiry identity: " + strerror(errno), false));
        ok = ok && writeLabel(fd, s.blocks, s, err) && fdatasync(fd) == 0;
        // The whole-disk slice is attached for every disk, whatever the spec lists: dsk_own() and
        // dsk_link() look for it to tell whether an owner has devices. Without listed slices,
        // slice 0 takes everything from DSK_FIRST_DATA on.
        std::vector<DiskSliceSpec> slices = {{DSK_WHOLE_SLICE, 0, uint32_t(s.blocks)}};
        if (s.slices.empty())
            slices.push_back({0, DSK_FIRST_DATA, uint32_t(s.blocks - DSK_FIRST_DATA)});
        for (DiskSliceSpec sl : s.slices) {
            if (!sl.nblocks)
                sl.nblocks = uint32_t(s.blocks - sl.start);
            slices.push_back(sl);
        }
        for (const DiskSliceSpec &sl : slices) {
            if (!ok)
                break;
            int held = -1;
            std::string dev = attach(fd, d.image, uint64_t(sl.start) * 512, uint64_t(sl.nblocks) * 512,
                                     err, holdFds ? &held : nullptr);
            ok = !dev.empty();
            if (ok && holdFds)
                holdFds->push_back(held);
            if (ok)
                dd.devs.push_back({sl.slice, dev, sl.start, sl.nblocks, ""});
        }
        if (fd >= 0)
            close(fd);
        // Saved after each disk, not once at the end, so the manifest on disk covers the finished
        // ones while the next is being made.
        if (!ok || writeManifest(*set, err) != 0) {
            std::string e2;
            // The held descriptors go first, which lets the devices clear themselves. The cleanup
            // reports into e2, so the caller still sees the error that started it.
            dropHeld();
            dsk_remove(*set, &e2);
            return -1;
        }
    }
    // With no specs the loop above never ran, and the manifest that marks the directory as a disk
    // set is still to be written.
    if (specs.empty() && writeManifest(*set, err) != 0) {
        std::string e2;
        dsk_remove(*set, &e2);
        return -1;
    }
    return 0;
}

// Reads back what writeManifest() wrote. Only the text is checked: a listed loop device may be
// gone or bound to something else by now, and the functions that change devices test that
// themselves.
int dsk_load(const std::string &dir, DiskSet *set, std::string *err)
{
    *set = DiskSet{};
    set->dir = dir;
    std::ifstream f(dir + k_manifest);
    if (!f)
        return *err = dir + k_manifest + ": no disk set there", -1;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "madedir") {
            int v = 0;
            in >> v;
            set->madeDir = v == 1;
        } else if (kind == "disk") {
            Disk d;
            std::string ident;
            in >> d.name >> d.blocks;
            // Skips the one space after the block count, so that vendor and product may hold
            // blanks of their own. "disk d0 32768 V|LOOP1| /x/d0.img" gives "V", "LOOP1" and
            // "/x/d0.img"; the image path is the rest of the line and may hold blanks too.
            in.ignore(1);
            std::getline(in, ident, '|');
            d.vendor = ident;
            std::getline(in, d.product, '|');
            in.ignore(1);
            std::getline(in, d.image);
            if (!in && d.image.empty())
                return *err = "bad manifest line [" + line + "]", -1;
            set->disks.push_back(d);
        } else if (kind == "dev") {
            std::string name;
            DiskDev v;
            in >> name >> v.slice >> v.start >> v.nblocks >> v.dev;
            if (!in || set->disks.empty() || set->disks.back().name != name)
                return *err = "bad manifest line [" + line + "]", -1;
            in >> v.owner;   // only an owner's own devices name one
            if (!v.owner.empty() && !validName(v.owner))
                return *err = "bad manifest line [" + line + "]", -1;
            set->disks.back().devs.push_back(v);
        } else if (!kind.empty() && kind[0] != '#') {
            return *err = "bad manifest line [" + line + "]", -1;
        }
    }
    return 0;
}

// Goes on after a failure to take away as much as it can; the result is then -1 and err holds the
// last message. Files that are already gone are no error.
int dsk_remove(const DiskSet &set, std::string *err)
{
    int r = 0;
    for (const Disk &d : set.disks) {
        for (const DiskDev &v : d.devs)
            if (detach(v, d.image, err) != 0)
                r = -1;
        if (unlink(d.image.c_str()) != 0 && errno != ENOENT) {
            *err = d.image + ": " + strerror(errno);
            r = -1;
        }
    }
    unlink((set.dir + k_manifest).c_str());
    // A leftover from a manifest write that was cut short; it would keep the rmdir below from
    // succeeding.
    unlink((set.dir + k_manifest + ".new").c_str());
    if (set.madeDir && rmdir(set.dir.c_str()) != 0 && errno != ENOENT) {
        *err = set.dir + ": " + strerror(errno);
        r = -1;
    }
    return r;
}

// Gives an owner a second set of loop devices over the same images, one for each shared device and
// with the same slice bounds. Both sets read and write the same data, but each device has its own
// block size and so its own readable state. Disks where the owner already has the whole-disk slice
// are skipped.
int dsk_own(DiskSet *set, const std::string &owner, std::string *err, std::vector<int> *holdFds)
{
    if (!validName(owner))
        return *err = "bad owner name [" + owner + "]", -1;
    DiskSet made = *set;   // what is attached here, to take away again should a later one fail
    for (Disk &d : made.disks)
        d.devs.clear();
    // Descriptors before this index came from earlier calls; undoing this one must close only
    // those after it.
    size_t held = holdFds ? holdFds->size() : 0;
    bool ok = true;
    for (size_t i = 0; i < set->disks.size() && ok; i++) {
        Disk &d = set->disks[i];
        if (d.slice(DSK_WHOLE_SLICE, owner))
            continue;   // has them already
        int fd = open(d.image.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            *err = d.image + ": " + strerror(errno);
            break;
        }
        // A copy, because d.devs grows inside the loop below, which would invalidate iterators
        // over it.
        std::vector<DiskDev> shared;
        for (const DiskDev &v : d.devs)
            if (v.owner.empty())
                shared.push_back(v);
        for (const DiskDev &v : shared) {
            std::string sys = sysfsOf(v.dev), file;
            uint64_t off = 0;
            if (!loopBacking(v.dev, &file, &off) || !sameFile(file, d.image)) {
                *err = v.dev + " no longer belongs to " + d.name;
                ok = false;
                break;
            }
            int hfd = -1;
            // The new device takes over the direct I/O setting of the shared one, as sysfs reports
            // it in loop/dio.
            std::string dev = attach(fd, d.image, uint64_t(v.start) * 512, uint64_t(v.nblocks) * 512, err,
                                     holdFds ? &hfd : nullptr, readLine(sys + "/loop/dio") == "1");
            if (dev.empty()) {
                ok = false;
                break;
            }
            if (holdFds)
                holdFds->push_back(hfd);
            DiskDev own = v;
            own.dev = dev;
            own.owner = owner;
            // Noted in both places before the block size is set, so that a failure there also
            // detaches this device and drops it from the set.
            made.disks[i].devs.push_back(own);
            d.devs.push_back(own);
            // Same label state as the set's device.
            if (dsk_devReadable(v.dev) == 0 && setBlockSize(dev, k_unreadableBlock, false, err) != 0) {
                ok = false;
                break;
            }
        }
        close(fd);
        if (!ok)
            break;
    }
    if (ok && writeManifest(*set, err) == 0)
        return 0;
    // Closing clears devices that were attached with a held descriptor; detach() below then finds
    // them unbound and does nothing. Without holdFds, detach() does the work.
    if (holdFds) {
        for (size_t k = held; k < holdFds->size(); k++)
            close((*holdFds)[k]);
        holdFds->resize(held);
    }
    for (size_t i = 0; i < made.disks.size(); i++) {
        for (const DiskDev &v : made.disks[i].devs) {
            std::string e2;
            detach(v, made.disks[i].image, &e2);
        }
        auto &devs = set->disks[i].devs;
        devs.erase(std::remove_if(devs.begin(), devs.end(), [&](const DiskDev &v) {
                       for (const DiskDev &m : made.disks[i].devs)
                           if (m.dev == v.dev && v.owner == owner)
                               return true;
                       return false;
                   }),
                   devs.end());
    }
    if (err->empty())
        *err = "cannot give " + owner + " disks of its own";
    return -1;
}

// Disks missing from the map keep their own name. Linking and unlinking both go through here, so
// the same map leads to the same link names.
static std::string hostName(const Disk &d, const std::map<std::string, std::string> &rename)
{
    auto it = rename.find(d.name);
    return it == rename.end() ? d.name : it->second;
}

// Makes links such as root/dev/rdsk/c1t0d0s2 and root/dev/dsk/c1t0d0s2, here for slice 2 of a disk
// renamed to c1t0d0. Only devices of the given owner are linked, with "" for the shared ones.
// Owner and renames are checked before the tree is touched.
int dsk_link(const DiskSet &set, const std::string &root,
             const std::map<std::string, std::string> &rename, std::string *err,
             const std::string &owner)
{
    for (const Disk &d : set.disks)
        if (!d.slice(DSK_WHOLE_SLICE, owner))
            return *err = d.name + ": no devices of " + (owner.empty() ? "the set" : owner), -1;
    for (const auto &rn : rename)
        if (!set.find(rn.first) || !validName(rn.second))
            return *err = "bad rename " + rn.first + "=" + rn.second, -1;
    // Links are made through the host's tree: its directories must be directories, not links
    // that would lead out of it.
    for (const char *dir : {"/dev", "/dev/rdsk", "/dev/dsk"}) {
        struct stat ds;
        if (mkdir((root + dir).c_str(), 0755) != 0 && errno != EEXIST)
            return *err = root + dir + ": " + strerror(errno), -1;
        if (lstat((root + dir).c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode))
            return *err = root + dir + " is no directory", -1;
    }
    for (const Disk &d : set.disks) {
        std::string name = hostName(d, rename);
        for (const DiskDev &v : d.devs) {
            if (v.owner != owner)
                continue;
            // The host's /dev may not show a loop node made after the host started.
            struct stat real, seen;
            if (stat(v.dev.c_str(), &real) != 0)
                return *err = v.dev + ": " + strerror(errno), -1;
            std::string node = root + v.dev;
            // A node can be there and still carry another device number, so the numbers are
            // compared and a wrong node is replaced. Where the host shows the machine's own /dev,
            // they agree and nothing is changed.
            if (stat(node.c_str(), &seen) != 0 || seen.st_rdev != real.st_rdev) {
                unlink(node.c_str());
                if (mknod(node.c_str(), S_IFBLK | (real.st_mode & 07777), real.st_rdev) != 0)
                    return *err = node + ": " + strerror(errno), -1;
            }
            for (const char *dir : {"/dev/rdsk/", "/dev/dsk/"}) {
                std::string link = root + dir + name + "s" + std::to_string(v.slice);
                struct stat ls;
                // lstat looks at the entry itself, so a dangling link is found as well. Old links
                // are replaced, while a real file or node in that place stops the call.
                if (lstat(link.c_str(), &ls) == 0) {
                    if (!S_ISLNK(ls.st_mode))
                        return *err = link + " exists and is no link", -1;
                    unlink(link.c_str());
                }
                // The target is the path without root, since it is meant to be followed from
                // inside the host's tree, where the node made above stands.
                if (symlink(v.dev.c_str(), link.c_str()) != 0)
                    return *err = link + ": " + strerror(errno), -1;
            }
        }
    }
    return 0;
}

// Takes away the links made by dsk_link(), given the same root, renames and owner. The loop device
// nodes in the host's tree stay.
int dsk_unlink(const DiskSet &set, const std::string &root,
               const std::map<std::string, std::string> &rename, std::string *err,
               const std::string &owner)
{
    int r = 0;
    for (const Disk &d : set.disks) {
        std::string name = hostName(d, rename);
        for (const DiskDev &v : d.devs)
            for (const char *dir : {"/dev/rdsk/", "/dev/dsk/"}) {
                if (v.owner != owner)
                    break;
                std::string link = root + dir + name + "s" + std::to_string(v.slice);
                char target[PATH_MAX];
                ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
                // Only a link that still points to this device is removed; one that is missing or
                // has been pointed elsewhere is passed over. readlink() does not terminate the
                // text, hence the explicit length.
                if (n <= 0 || std::string(target, size_t(n)) != v.dev)
                    continue;
                if (unlink(link.c_str()) != 0) {
                    *err = link + ": " + strerror(errno);
                    r = -1;
                }
            }
    }
    return r;
}

// Switches devices between DSK_BLOCK and the larger block size. An empty owner here means every
// device of the disk, owners' devices included, unlike in dsk_link(). Each device is first checked
// to be still bound to this image.
int dsk_setReadable(const Disk &disk, bool readable, std::string *err, const std::string &owner)
{
    int r = 0;
    if (!owner.empty() && !disk.slice(DSK_WHOLE_SLICE, owner))
        return *err = disk.name + ": " + owner + " has no devices of its own", -1;
    for (const DiskDev &v : disk.devs) {
        if (!owner.empty() && v.owner != owner)
            continue;
        std::string file;
        uint64_t off = 0;
        if (!loopBacking(v.dev, &file, &off) || !sameFile(file, disk.image))
            return *err = v.dev + " no longer belongs to " + disk.name, -1;
        // Only the change to unreadable skips devices in use; they stay readable and this still
        // counts as success. Other failures are noted and the remaining devices are tried.
        if (setBlockSize(v.dev, readable ? DSK_BLOCK : k_unreadableBlock, !readable, err) != 0)
            r = -1;
    }
    return r;
}

// Has three answers: 1 readable, 0 not, -1 when the block size cannot be found out. It must be
// compared with a number, as -1 would pass for true.
int dsk_devReadable(const std::string &dev)
{
    std::string sys = sysfsOf(dev);
    std::string bs = sys.empty() ? "" : readLine(sys + "/queue/logical_block_size");
    if (bs.empty())
        return -1;
    return atoi(bs.c_str()) == DSK_BLOCK ? 1 : 0;
}

// Starting from any one device of a disk, makes every loop device on its image readable and writes
// a fresh default label. Slices of a custom label are not carried over; the label is built from
// the image size alone.
int dsk_formatLabel(const std::string &rawPath, std::string *err)
{
    std::string file;
    uint64_t off = 0;
    if (!loopBacking(rawPath, &file, &off))
        return *err = rawPath + ": no shared disk", -1;
    std::string image = file;
    // A deleted image shows as "path (deleted)": such a disk is on its way out.
    if (access(image.c_str(), F_OK) != 0)
        return *err = rawPath + ": its image [" + image + "] is gone", -1;
    // Found through the machine's loop devices rather than a manifest, so the devices of the set
    // and of its owners are all covered.
    auto loops = loopsOf(image);
    // A slice that is readable already is left alone: one that is mounted refuses the change
    // even to the size it has.
    for (const auto &l : loops)
        if (dsk_devReadable(l.first) != 1 && setBlockSize(l.first, DSK_BLOCK, false, err) != 0)
            return -1;
    struct stat st;
    if (stat(image.c_str(), &st) != 0)
        return *err = image + ": " + strerror(errno), -1;
    uint64_t blocks = uint64_t(st.st_size) / DSK_BLOCK;
    // Aligned because dsk_openRaw() adds O_DIRECT for a block device, and direct I/O needs an
    // aligned buffer.
    alignas(4096) DskLabel lb;
    if (dsk_labelDefault(&lb, blocks, "SOLHOST-DISK") != 0)
        return *err = image + ": size out of range", -1;
    // Block 0 through the device at offset 0 when there is one, so no cache of it goes stale.
    std::string whole;
    for (const auto &l : loops)
        if (l.second == 0)
            whole = l.first;
    int fd = whole.empty() ? open(image.c_str(), O_RDWR | O_CLOEXEC) : dsk_openRaw(whole.c_str(), O_RDWR);
    if (fd < 0)
        return *err = (whole.empty() ? image : whole) + ": " + strerror(errno), -1;
    bool ok = pwrite(fd, &lb, sizeof lb, 0) == ssize_t(sizeof lb) && fdatasync(fd) == 0;
    // Taken before close(), which may change errno.
    int e = errno;
    close(fd);
    if (!ok)
        return *err = "write label: " + std::string(strerror(e)), -1;
    return 0;
}

// Block devices get O_DIRECT, so reads and writes go past the page cache; other files open with
// the flags as given. No mode is passed on, so O_CREAT must not be among them.
int dsk_openRaw(const char *path, int flags)
{
    struct stat st;
    if (stat(path, &st) == 0 && S_ISBLK(st.st_mode))
        flags |= O_DIRECT;
    return open(path, flags | O_CLOEXEC);
}

TestDisks::~TestDisks()
{
    remove();
}

// An object holds one set at a time; remove() must come before another create(). An empty dir
// means a fresh temporary directory, and err may be null.
int TestDisks::create(const std::vector<DiskSpec> &specs, std::string *err, std::string dir)
{
    std::string local;
    std::string &e = err ? *err : local;
    if (made_)
        return e = "already made", -1;
    bool temp = dir.empty();
    if (temp) {
        char tmpl[] = "/tmp/solhost-disks.XXXXXX";
        if (!mkdtemp(tmpl))
            return e = std::string("mkdtemp: ") + strerror(errno), -1;
        dir = tmpl;
    }
    if (dsk_create(dir, specs, &set_, &e, &held_) != 0) {
        // mkdtemp() made the directory, so dsk_create() found it in place and does not count it as
        // its own to remove.
        if (temp)
            rmdir(dir.c_str());
        return -1;
    }
    if (temp)
        set_.madeDir = true;   // made here, so it goes with the disks
    made_ = true;
    return 0;
}

// The new descriptors join held_, so the owner's devices end together with the shared ones in
// remove().
int TestDisks::own(const std::string &owner, std::string *err)
{
    std::string local;
    if (!made_)
        return (err ? *err : local) = "no disks made", -1;
    return dsk_own(&set_, owner, err ? err : &local, &held_);
}

int TestDisks::remove(std::string *err)
{
    if (!made_)
        return 0;
    std::string local;
    // Cleared before the work starts, so a second call, or the destructor after an explicit
    // remove(), does nothing even if this one fails.
    made_ = false;
    // The devices were attached to clear themselves when these close (and so with the test
    // process, should it die); dsk_remove then finds them gone and takes the files.
    for (int fd : held_)
        close(fd);
    held_.clear();
    return dsk_remove(set_, err ? err : &local);
}

}  // namespace solhost
