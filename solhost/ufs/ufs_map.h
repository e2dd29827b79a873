// Block maps of files on ext4, in the terms the kernel's UFS routines give them: the sector of
// one byte and the length of its run, and allocation of a hole by writing zeros into it. Plain
// Linux calls on descriptors; the UFS routines of the kernel host (ufs_kernel.cpp) sit on top.
#pragma once

#include <cstdint>

// Sector (512 bytes, from the start of the file system's device) holding byte off of the file
// open on fd, or -1 for a hole, and the bytes from off to the end of that run. A run never
// reaches past the file-system block that holds end of file; past that block everything is one
// block-long hole. The answer comes from a snapshot of the file's extents, taken after its data
// was written out (a delayed allocation has no sector yet) and used only while the file's size,
// blocks and times are those it was taken at, no allocation ran since, and it is under a second
// old. Unwritten (preallocated) extents are holes: a raw write there would be hidden by the file
// system. 0, or an errno value: EINVAL for a file that is not regular or whose data cannot be
// named by sectors (inline, encoded, shared), EAGAIN when the file system still has no place for
// the data after it was written out.
int ufsmap_lookup(int fd, uint64_t off, int64_t *sector, int64_t *len);

// Gives every hole of [off, off + size) backing store by writing zeros into it, in whole blocks
// from the one holding off to the one holding the range's last byte, never past end of file (the
// file's size stays); mapped runs in the range are left alone. Maps with rfd (afresh, never from
// an earlier snapshot), writes through wfd (open for writing) in large pieces, writes the zeros
// out once for the whole range and drops them from the page cache. An off at or past end of file
// is left alone. 0, or an errno value.
int ufsmap_allocate(int rfd, int wfd, uint64_t off, uint64_t size);
