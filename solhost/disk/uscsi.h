// User SCSI commands on a shared disk: the request the disk utilities send to a logical unit
// when the raw device itself refuses a transfer (a disk without a valid label).
//
// There is no SCSI target on this platform: the command is carried out on the disk's image
// file (the backing file of the loop device behind the descriptor), so it reaches the whole
// logical unit from block 0, whatever slice the descriptor is open on, and works while the
// slices refuse I/O. A plain image file given directly is its own logical unit.
//
// Call uscsi_ioctl(fd, USCSICMD, &cmd) where a Solaris program would call ioctl with the same
// arguments.
//   READ(6)  0x08 and WRITE(6) 0x0A: 21-bit block number, count 1..256 (0 = 256); the data
//            length must be count x 512 and the direction flag must match.
//   INQUIRY  0x12: standard data (up to 48 bytes): peripheral type 0 (disk), vendor in bytes
//            8-15, product in 16-31, revision in 32-35, each space-padded, as assigned to the
//            disk when it was made (see dsk_setInquiry).
// Result 0 and uscsi_status 0 on success. A command that cannot be carried out (unknown
// operation, block beyond the unit, wrong length or direction) gives -1 with errno EIO and
// uscsi_status 2 (CHECK CONDITION); a descriptor that is no disk gives -1 with ENOTTY, no
// command record EFAULT, a request other than USCSICMD ENOTTY.
#pragma once

#include <cstddef>
#include <cstdint>

#define USCSICMD            0x0401       // request number of the user SCSI command

// uscsi_cmd.uscsi_flags: data direction
#define USCSI_WRITE         0x00000
#define USCSI_READ          0x00001

// uscsi_cmd.uscsi_status
#define USCSI_STATUS_GOOD   0x00
#define USCSI_STATUS_CHECK  0x02

#define SCMD_READ_6         0x08
#define SCMD_WRITE_6        0x0A
#define SCMD_INQUIRY_CMD    0x12

struct uscsi_cmd {
    int      uscsi_flags;                // USCSI_READ or USCSI_WRITE
    short    uscsi_status;               // SCSI status of the command
    short    uscsi_timeout;              // seconds; 0 = the default (not used here)
    char    *uscsi_cdb;                  // command block
    char    *uscsi_bufaddr;              // data buffer
    size_t   uscsi_buflen;               // data length in bytes
    size_t   uscsi_resid;                // bytes of the data length not transferred
    unsigned char uscsi_cdblen;          // length of the command block
};

int uscsi_ioctl(int fd, unsigned long request, struct uscsi_cmd *cmd);

// Assigns the INQUIRY identity of the disk whose image file is `image` (kept with the file).
// vendor at most 8 characters, product at most 16. 0, or -1 with errno.
int dsk_setInquiry(const char *image, const char *vendor, const char *product);
