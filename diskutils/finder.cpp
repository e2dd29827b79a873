// Finding the disks of a volume on this host by the signature the metadata controller wrote on
// each of them, and opening them for the client driver.
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "diskutils/du_internal.h"

namespace {

// Upper bound of 1 MiB on a block size taken from the volume description. The value later sizes a
// buffer and the read made from each candidate disk.
constexpr int kMaxBlockSize = 1 << 20;

bool powerOfTwo(int v) { return v > 0 && (v & (v - 1)) == 0; }

// The volume description comes from a remote controller: nothing in it is used to size a buffer
// or reach into one before it is checked. Returns the reason it is refused, or NULL.
const char *signatureProblem(int BlockSize, int64_t IDoffset, int IDlength) {
    // The power of two matters beyond this check: BlockSize - 1 is used as a bit mask below and in
    // checkBinaryDeviceSignature.
    if (!powerOfTwo(BlockSize) || BlockSize < DU_BLOCK || BlockSize > kMaxBlockSize) return "block size";
    if (IDlength < 0 || IDlength > FS_DISKID_BYTES) return "signature length";
    if (IDoffset < 0) return "signature offset";
    // The search reads a single block per disk, so the signature has to end inside it. With
    // 512-byte blocks, offset 760 lies at 760 & 511 = 248, and 248 + 4 fits; offset 510 with
    // length 4 ends at 514 and is refused.
    if ((IDoffset & (int64_t)(BlockSize - 1)) + IDlength > BlockSize) return "signature crosses a block";
    return nullptr;
}

// What tells two candidates apart: the device a device node names, the file an image is.
struct DiskIdentity {
    bool device = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const DiskIdentity &) const = default;
};

// Two device nodes for one device have different inodes, so devices compare by st_rdev alone and
// ino stays 0. For an ordinary file an inode number is unique only within its file system, so
// st_dev goes with it.
DiskIdentity identityOf(const struct stat &st) {
    DiskIdentity id;
    id.device = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
    id.dev = id.device ? st.st_rdev : st.st_dev;
    id.ino = id.device ? 0 : st.st_ino;
    return id;
}

} // namespace

void showSig(const char *prefix, const unsigned char *bytes, int count) {
    std::string hex;
    // Holds two hex digits, a space and the NUL.
    char b[4];
    for (int i = 0; i < count; i++) {
        snprintf(b, sizeof b, "%02x ", bytes[i]);
        hex += b;
    }
    DU_LOG(DU_L_PHYSIO, "%s%s\n", prefix, hex.c_str());
}

int raw_open(const char *path) {
    DU_LOG(DU_L_PHYSIO, "raw_open:  volRawName:%s flags:0x%x\n", path, 6);
    int fd = du_openRaw(path);
    DU_LOG(DU_L_PHYSIO, "raw_open:  returning:%d\n", fd);
    return fd;
}

// Returns 1 with the path and device number when the signature sits on exactly one disk, otherwise
// 0. Both pathOut and missing must hold DU_PATHBUF bytes. Each problem overwrites missing, so it
// names the last one, and it stays as the caller left it when disks were readable but simply did
// not match.
int checkBinaryDeviceSignature(char *pathOut, const unsigned char *DiskID, int BlockSize, char *missing,
                               int64_t IDoffset, int IDlength, int *devNum, const char *ownerList) {
    DU_LOG(DU_L_PHYSIO, "checkBinaryDeviceSignature:\n");
    if (const char *why = signatureProblem(BlockSize, IDoffset, IDlength)) {
        DU_LOG(DU_L_ERROR, "checkBinaryDeviceSignature: refused %s (block size %d, offset %lld, length %d)\n", why,
               BlockSize, (long long)IDoffset, IDlength);
        return 0;
    }
    // The list is made here only when the caller has none.
    std::optional<DuBlock> copy;
    if (!ownerList && !copy.emplace(-8, DU_OWNERLIST_SEARCH, "CBD0")) {
        DU_LOG(DU_L_ERROR, "checkBinaryDeviceSignature: out of memory(1)\n");
        return 0;
    }
    pathOut[0] = '\0';
    DuBlock blk(BlockSize, BlockSize, "CBDS");
    if (!blk) {
        DU_LOG(DU_L_ERROR, "checkBinaryDeviceSignature: out of memory(2)\n");
        return 0;
    }
    const char *list = ownerList;
    if (list == nullptr) {
        utils_getVolOwnerList(copy->get(), DU_OWNERLIST_SEARCH);
        list = copy->get();
    }

    // Every candidate is read: the disk is taken only when no other disk carries the signature
    // too (the same disk under another name is no other disk).
    std::string match;
    DiskIdentity matchId;
    // Splits the offset into the start of its block and the place within it: offset 1272 with
    // 512-byte blocks reads at 1024 and compares from byte 248. The onDisk pointer stays valid
    // throughout the loop because every read refills the same buffer.
    int64_t blockOff = IDoffset & ~(int64_t)(BlockSize - 1);
    const unsigned char *onDisk = reinterpret_cast<const unsigned char *>(blk.get()) + (IDoffset - blockOff);
    for (const std::string &dev : du_listDevices(list, DU_PATHBUF - 1)) {
        DU_LOG(DU_L_PHYSIO, "checkBinaryDeviceSignature: devname:%s\n", dev.c_str());
        std::string full = du_fullName(dev.c_str());
        // Keeps any later match short enough to be copied into pathOut with its NUL.
        if (full.size() >= DU_PATHBUF) continue;
        const char *fn = full.c_str();
        DU_LOG(DU_L_PHYSIO, "checkBinaryDeviceSignature: fName:%s\n", fn);
        // Runs before the open because a disk without a usable label may first need repair to be
        // readable; a failure rules out this candidate only.
        if (solarisutils_fixSunFormat(fn, dev.c_str()) == -1) {
            snprintf(missing, DU_PATHBUF, " %s", fn);
            continue;
        }
        int fd = du_openRaw(fn);
        if (fd < 0) {
            snprintf(missing, DU_PATHBUF, " %s - %s", fn, strerror(errno));
            DU_LOG(DU_L_ERROR, "Check device signature open failed [%s] : %s\n", fn, strerror(errno));
            continue;
        }
        DU_LOG(DU_L_PHYSIO, "checkBinaryDeviceSignature: open suceeded: %d \n", fd);
        errno = 0;
        ssize_t n = pread(fd, blk.get(), BlockSize, blockOff);
        // Saved at once, since the logging and close below may change errno before the message is
        // built.
        int err = errno;
        DU_LOG(DU_L_PHYSIO, "checkBinaryDeviceSignature: read result: %d at offset: %lld block:%lld\n", (int)n,
               (long long)blockOff, (long long)(blockOff / DU_BLOCK));
        close(fd);
        // A short read is rejected too: the rest of the buffer would still hold bytes of the
        // previous candidate and could match on the wrong disk.
        if (n < BlockSize) {
            const char *why = n < 0 ? strerror(err) : "short read";
            snprintf(missing, DU_PATHBUF, " %s - %s", fn, why);
            DU_LOG(DU_L_ERROR, "checkDeviceSignature read error: %s - %s\n", fn, why);
            continue;
        }
        DU_LOG(DU_L_PHYSIO, "Comparing signature to %s\n", fn);
        showSig("Signature from MDC:  ", DiskID, IDlength);
        showSig("Signature on disk:   ", onDisk, IDlength);
        DU_LOG(DU_L_PHYSIO, "\n");
        // An all-zero signature would match any blank disk, so it ends the search. A length of 0
        // also leaves this flag true, which stops memcmp from matching every disk on zero bytes.
        bool zero = true;
        for (int i = 0; i < IDlength; i++) zero = zero && DiskID[i] == 0;
        if (zero) {
            DU_LOG(DU_L_ERROR, "Disk id is 0\n");
            return 0;
        }
        if (memcmp(onDisk, DiskID, IDlength) != 0) continue;
        struct stat st;
        if (stat(fn, &st) != 0) memset(&st, 0, sizeof st);
        DiskIdentity id = identityOf(st);
        // The first name found is kept and the loop goes on; a later name with the same identity
        // changes nothing.
        if (match.empty()) {
            match = full;
            matchId = id;
            *devNum = (int)st.st_rdev;
            DU_LOG(DU_L_PHYSIO, "found match [%s]!\n", fn);
        } else if (id != matchId) {
            // Signatures are not unique for certain: of two disks that carry one, either may be
            // another volume's, and a client writing there destroys that volume.
            snprintf(missing, DU_PATHBUF, " %s and %s carry the same signature", match.c_str(), fn);
            DU_LOG(DU_L_ERROR, "checkBinaryDeviceSignature: same signature on %s and %s, no disk taken\n",
                   match.c_str(), fn);
            *devNum = 0;
            // pathOut is filled only after the loop, so it is still empty here.
            return 0;
        }
    }
    if (match.empty()) return 0;
    memcpy(pathOut, match.c_str(), match.size() + 1);
    return 1;
}

// Checks the whole description, then finds and opens each member in order. On 0 the caller owns
// the descriptors in block->fd, where meta devices keep -1; on -1 none is left open.
int disk_openVolDisksN(const VolInfo *vol, size_t received, DiskHandleBlock *block) {
    DU_LOG(DU_L_PHYSIO, "disk_openVolDisks:\n");
    char missing[DU_PATHBUF] = "";
    block->nDisks = 0;
    // Every slot is reset before anything can fail, so the clean-up at the end can tell an opened
    // slot from an unused one.
    for (int i = 0; i < DU_MAXDISKS; i++) {
        block->fd[i] = -1;
        block->rdev[i] = 0;
        block->devPath[i][0] = '\0';
    }

    const char *refused = nullptr;
    uint32_t nDisks = 0;
    if (received < VOLINFO_HEADSIZE) {
        refused = "record shorter than its head";
    } else {
        nDisks = vol->nDisks;
        // The count is bounded before it goes into VolInfo_Size; the size test then proves that
        // all disk entries lie within the bytes received.
        if (nDisks > DU_MAXDISKS || (size_t)VolInfo_Size((int)nDisks) > received) refused = "disk count";
    }
    const FSDisk *disks = VolInfo_Disks(vol);
    // All entries are checked before the first disk is touched, so a bad last entry causes no
    // label repair or open. Meta devices are exempt because their signature is never looked for.
    for (uint32_t i = 0; !refused && i < nDisks; i++)
        if (!(disks[i].DiskFlags & FS_DISK_META))
            refused = signatureProblem(vol->BlockSize, disks[i].IDoffset, disks[i].IDlength);
    if (refused) {
        DU_LOG(DU_L_ERROR, "disk_openVolDisks: volume description refused: %s\n", refused);
        DU_LOG(DU_L_PHYSIO, "disk_openVolDisks:  returning:%d\n", -1);
        return -1;
    }
    block->nDisks = (int32_t)nDisks;

    // One scan of the candidate disks serves every member: the scan reads each disk and asks its
    // logical unit, and its device names do not change from one member to the next.
    DuBlock list(-8, DU_OWNERLIST_SEARCH, "CBD0");
    // A volume of meta devices alone never triggers the scan. If the list has no memory, this
    // stays false and each search is passed null, making its own list.
    bool listed = false;
    uint32_t found = 0;
    bool ok = true;
    for (uint32_t i = 0; ok && i < nDisks; i++) {
        const FSDisk &d = disks[i];
        if (d.DiskFlags & FS_DISK_META) {
            DU_LOG(DU_L_PHYSIO, "device %d is a meta device (no sig check).\n ", (int)i);
            DU_LOG(DU_L_PHYSIO, "This is a META device.\n");
            found++;
            continue;
        }
        if (!listed && list) {
            utils_getVolOwnerList(list.get(), DU_OWNERLIST_SEARCH);
            listed = true;
        }
        char path[DU_PATHBUF];
        int devNum = 0;
        if (!checkBinaryDeviceSignature(path, d.DiskID, vol->BlockSize, missing, d.IDoffset, d.IDlength, &devNum,
                                        listed ? list.get() : nullptr)) {
            DU_LOG(DU_L_ERROR, "GetDriveInfo - Drive signature not found for device %d. [%s].\n", (int)i + 1, missing);
            ok = false;
            break;
        }
        DU_LOG(DU_L_PHYSIO, "found sig for [%s] device %d \n", path, (int)i);
        // A path may be valid for the search yet too long for devPath, so this comes before the
        // open and the copy.
        if (strlen(path) >= DU_DEVPATH) {
            DU_LOG(DU_L_ERROR, "Failed to open raw device [%s], err:%s\n", path, "path too long for the driver");
            ok = false;
            break;
        }
        block->fd[i] = raw_open(path);
        block->rdev[i] = devNum;
        memcpy(block->devPath[i], path, strlen(path) + 1);
        if (block->fd[i] < 0) {
            DU_LOG(DU_L_ERROR, "Failed to open raw device [%s], err:%s\n", path, strerror(errno));
            ok = false;
            break;
        }
        found++;
    }
    DU_LOG(DU_L_PHYSIO, "  found:%d vol->nDisks:%d\n", (int)found, (int)nDisks);
    int result = (ok && found == nDisks) ? 0 : -1;
    // A volume is usable only as a whole: one missing member closes those already opened.
    if (result != 0)
        for (uint32_t i = 0; i < nDisks; i++)
            if (block->fd[i] >= 0) {
                close(block->fd[i]);
                block->fd[i] = -1;
            }
    DU_LOG(DU_L_PHYSIO, "disk_openVolDisks:  returning:%d\n", result);
    return result;
}

int disk_openVolDisks(const VolInfo *vol, DiskHandleBlock *block) {
    // A negative length becomes 0 and fails the head check; cast directly, it would turn into a
    // huge size and pass.
    size_t len = vol->msgLen > 0 ? (size_t)vol->msgLen : 0;
    return disk_openVolDisksN(vol, len, block);
}
