// Error numbers where the kernel's (Solaris) and Linux's differ, and the translation between them.
//
// Inside the kernel host, drivers and file-system types see the kernel's numbers (ddi.h defines
// the names with them). Linux numbers exist only at the edges: what the host's own system calls
// set in errno (translate with solhost_errno_from_linux before a driver or a vnode operation sees
// it), and what reaches a Linux program (the user-side device calls, FUSE replies: translate with
// solhost_errno_to_linux). Numbers 1 to 34 are the same on both and pass unchanged, as do numbers
// neither table knows and negative driver results.
//
// This header defines no errno names itself, so user-side code may include it beside <cerrno>.
#pragma once

struct solhost_errno_pair {
  int sol;
  int lnx;
};

// The kernel's number first, Linux's second.
inline constexpr solhost_errno_pair solhost_errno_table[] = {
    {35, 42},    // ENOMSG
    {36, 43},    // EIDRM
    {45, 35},    // EDEADLK
    {46, 37},    // ENOLCK
    {47, 125},   // ECANCELED
    {48, 95},    // ENOTSUP
    {49, 122},   // EDQUOT
    {61, 61},    // ENODATA
    {62, 62},    // ETIME
    {71, 71},    // EPROTO
    {77, 74},    // EBADMSG
    {78, 36},    // ENAMETOOLONG
    {79, 75},    // EOVERFLOW
    {88, 84},    // EILSEQ
    {89, 38},    // ENOSYS
    {90, 40},    // ELOOP
    {91, 85},    // ERESTART
    {93, 39},    // ENOTEMPTY
    {95, 88},    // ENOTSOCK
    {122, 95},   // EOPNOTSUPP (same Linux number as ENOTSUP: ENOTSUP wins going back)
    {125, 98},   // EADDRINUSE
    {126, 99},   // EADDRNOTAVAIL
    {128, 101},  // ENETUNREACH
    {131, 104},  // ECONNRESET
    {132, 105},  // ENOBUFS
    {134, 107},  // ENOTCONN
    {145, 110},  // ETIMEDOUT
    {146, 111},  // ECONNREFUSED
    {148, 113},  // EHOSTUNREACH
    {149, 114},  // EALREADY
    {150, 115},  // EINPROGRESS
    {151, 116},  // ESTALE
};

inline int solhost_errno_to_linux(int e) {
  for (const solhost_errno_pair &p : solhost_errno_table)
    if (p.sol == e) return p.lnx;
  return e;
}

inline int solhost_errno_from_linux(int e) {
  for (const solhost_errno_pair &p : solhost_errno_table)
    if (p.lnx == e) return p.sol;
  return e;
}
