// USCSI commands carried out on the disk's image file.
#include "solhost/disk/uscsi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

// Turns a command block into positioned reads, writes or identity data on a regular file, so a
// caller's file offset is never moved. uscsi_ioctl resolves the descriptor through openUnit, picks
// inquiry or transfer by the first command byte, and closes the file again if openUnit opened it.
// Refusals inside a command go through checkCondition, which sets status, residual and errno
// together. The identity travels separately: dsk_setInquiry stores it as an extended attribute on
// the image, and inquiry reads it back from there.
static const char k_inqAttr[] = "user.solhost.inquiry";
static const char k_defVendor[] = "SOLHOST";
static const char k_defProduct[] = "LOOP DISK";
static const char k_revision[] = "0001";

// The file that holds the logical unit behind a descriptor: the descriptor itself for an image
// file, the backing file for a loop device. -1 with errno when there is none.
static int openUnit(int fd, bool *own)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    // own tells the caller whether to close the result: false here, as the descriptor stays the
    // caller's, and true for a backing file opened below.
    if (S_ISREG(st.st_mode)) {
        *own = false;
        return fd;
    }
    if (!S_ISBLK(st.st_mode)) {
        errno = ENOTTY;
        return -1;
    }
    char path[128];
    snprintf(path, sizeof path, "/sys/dev/block/%u:%u/loop/backing_file", major(st.st_rdev),
             minor(st.st_rdev));
    int sfd = open(path, O_RDONLY | O_CLOEXEC);
    if (sfd < 0) {
        errno = ENOTTY;
        return -1;
    }
    char file[4097];
    ssize_t n = read(sfd, file, sizeof file - 1);
    close(sfd);
    if (n <= 0) {
        errno = ENOTTY;
        return -1;
    }
    file[n] = '\0';
    // sysfs ends the path with a newline, which open would take as part of the name.
    file[strcspn(file, "\n")] = '\0';
    // Opened for writing whatever the command, so an image that can't be written fails here even
    // for a read, with open's own errno.
    int ufd = open(file, O_RDWR | O_CLOEXEC);
    if (ufd < 0)
        return -1;
    struct stat us;
    if (fstat(ufd, &us) != 0 || !S_ISREG(us.st_mode)) {
        close(ufd);
        errno = ENOTTY;
        return -1;
    }
    *own = true;
    return ufd;
}

static int checkCondition(struct uscsi_cmd *cmd)
{
    cmd->uscsi_status = USCSI_STATUS_CHECK;
    cmd->uscsi_resid = cmd->uscsi_buflen;
    errno = EIO;
    return -1;
}

// Fills a fixed-width field with no terminating NUL: "SOLHOST" in 8 bytes gets one trailing space,
// and longer text is cut at room.
static void padded(char *dst, size_t room, const std::string &s)
{
    memset(dst, ' ', room);
    memcpy(dst, s.data(), s.size() < room ? s.size() : room);
}

static int inquiry(int ufd, struct uscsi_cmd *cmd, const unsigned char *cdb)
{
    if (!(cmd->uscsi_flags & USCSI_READ) || !cmd->uscsi_bufaddr)
        return checkCondition(cmd);
    char data[48];
    memset(data, 0, sizeof data);
    data[0] = 0;                  // direct-access block device
    data[2] = 5;                  // version
    data[3] = 2;                  // response data format
    data[4] = sizeof data - 5;    // additional length
    std::string vendor = k_defVendor, product = k_defProduct;
    char attr[64];
    // One byte is kept back for the terminator. A missing or unreadable attribute gives -1, and
    // the defaults stand.
    ssize_t n = fgetxattr(ufd, k_inqAttr, attr, sizeof attr - 1);
    if (n > 0) {
        attr[n] = '\0';
        std::string a = attr;
        size_t bar = a.find('\n');
        if (bar != std::string::npos) {
            vendor = a.substr(0, bar);
            product = a.substr(bar + 1);
        }
    }
    padded(data + 8, 8, vendor);
    padded(data + 16, 16, product);
    padded(data + 32, 4, k_revision);
    size_t alloc = (size_t(cdb[3]) << 8) | cdb[4];
    // The shortest of allocation length, reply and buffer wins: a request for 36 bytes into a
    // 48-byte buffer copies 36 and leaves a residual of 12.
    size_t len = alloc < sizeof data ? alloc : sizeof data;
    if (len > cmd->uscsi_buflen)
        len = cmd->uscsi_buflen;
    memcpy(cmd->uscsi_bufaddr, data, len);
    cmd->uscsi_resid = cmd->uscsi_buflen - len;
    cmd->uscsi_status = USCSI_STATUS_GOOD;
    return 0;
}

static int transfer(int fd, int ufd, struct uscsi_cmd *cmd, const unsigned char *cdb)
{
    bool write = cdb[0] == SCMD_WRITE_6;
    // USCSI_WRITE is 0, so direction shows only in the read bit: it must be set for a read and
    // clear for a write.
    if (bool(cmd->uscsi_flags & USCSI_READ) == write || !cmd->uscsi_bufaddr)
        return checkCondition(cmd);
    // Bytes 1, 2 and 3 of 0x01, 0x02, 0x03 give block 0x10203, or 66051; the mask keeps the top
    // five bits of byte 1 out.
    uint32_t lba = (uint32_t(cdb[1] & 0x1f) << 16) | (uint32_t(cdb[2]) << 8) | cdb[3];
    uint32_t count = cdb[4] ? cdb[4] : 256;
    size_t bytes = size_t(count) * 512;
    if (cmd->uscsi_buflen != bytes)
        return checkCondition(cmd);
    struct stat us;
    if (fstat(ufd, &us) != 0)
        return checkCondition(cmd);
    off_t off = off_t(lba) * 512;
    // A transfer may end exactly at the end of the file: with 2048 blocks, block 2047 takes a
    // count of 1 but not 2. This also keeps a write from growing the image.
    if (off + off_t(bytes) > us.st_size)
        return checkCondition(cmd);
    size_t done = 0;
    while (done < bytes) {
        ssize_t n = write ? pwrite(ufd, cmd->uscsi_bufaddr + done, bytes - done, off + done)
                          : pread(ufd, cmd->uscsi_bufaddr + done, bytes - done, off + done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended early, for instance because it shrank after the size check;
        // without this the loop would never finish.
        if (n <= 0)
            return checkCondition(cmd);
        done += size_t(n);
    }
    if (write) {
        if (fdatasync(ufd) != 0)
            return checkCondition(cmd);
        // The block device keeps its own cache of the image; drop it so a buffered reader of
        // the device sees what was written.
        if (fd != ufd)
            ioctl(fd, BLKFLSBUF, 0);
    }
    cmd->uscsi_resid = 0;
    cmd->uscsi_status = USCSI_STATUS_GOOD;
    return 0;
}

int uscsi_ioctl(int fd, unsigned long request, struct uscsi_cmd *cmd)
{
    if (request != USCSICMD) {
        errno = ENOTTY;
        return -1;
    }
    if (!cmd || !cmd->uscsi_cdb) {
        errno = EFAULT;
        return -1;
    }
    bool own = false;
    int ufd = openUnit(fd, &own);
    if (ufd < 0)
        return -1;
    const unsigned char *cdb = reinterpret_cast<const unsigned char *>(cmd->uscsi_cdb);
    int r;
    // Both handlers index the block up to byte 4, so its length is checked before any byte is
    // read.
    if (cmd->uscsi_cdblen < 6)
        r = checkCondition(cmd);
    else if (cdb[0] == SCMD_INQUIRY_CMD)
        r = inquiry(ufd, cmd, cdb);
    else if (cdb[0] == SCMD_READ_6 || cdb[0] == SCMD_WRITE_6)
        r = transfer(fd, ufd, cmd, cdb);
    else
        r = checkCondition(cmd);
    // close may change errno, so the command's value is kept across it.
    int e = errno;
    if (own)
        close(ufd);
    errno = e;
    return r;
}

int dsk_setInquiry(const char *image, const char *vendor, const char *product)
{
    // inquiry splits at the first newline, so one inside the vendor would move the boundary; the
    // product may contain one.
    if (!image || !vendor || !product || strlen(vendor) > 8 || strlen(product) > 16 ||
        strchr(vendor, '\n')) {
        errno = EINVAL;
        return -1;
    }
    std::string v = std::string(vendor) + "\n" + product;
    // Flags of 0 create the attribute or replace an earlier one; the text is stored without a NUL.
    return setxattr(image, k_inqAttr, v.data(), v.size(), 0);
}
