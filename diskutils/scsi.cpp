// SCSI commands to the logical unit behind an open raw device.
#include <cerrno>

#include "diskutils/du_internal.h"
#include "solhost/disk/uscsi.h"

// Runs one SCSI command through the USCSICMD ioctl and returns 0 only if both the ioctl and the
// command's status are good.
int du_scsi(int fd, const unsigned char *cdb, int cdbLen, void *buf, int bufLen, bool toDevice, int *status) {
    struct uscsi_cmd cmd = {};
    cmd.uscsi_flags = toDevice ? USCSI_WRITE : USCSI_READ;
    cmd.uscsi_cdb = reinterpret_cast<char *>(const_cast<unsigned char *>(cdb));
    cmd.uscsi_cdblen = (unsigned char)cdbLen;
    cmd.uscsi_bufaddr = static_cast<char *>(buf);
    cmd.uscsi_buflen = (size_t)bufLen;
    cmd.uscsi_timeout = 0;
    int r = uscsi_ioctl(fd, USCSICMD, &cmd);
    *status = cmd.uscsi_status;
    if (r != 0) return -1;
    if (cmd.uscsi_status != USCSI_STATUS_GOOD) {
        // A zero errno tells du_transfer that the command ended with a bad status, so it logs no
        // system error text.
        errno = 0;
        return -1;
    }
    return 0;
}
