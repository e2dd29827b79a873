// Byte order of wire fields and hex text of opaque byte strings.
// A receiver that finds a datagram in the other byte order reverses each numeric field in
// place; the helpers below do it by byte offset, so datagrams need not be aligned.
#pragma once

#include <cstring>

#include "corvane/fstypes.h"

extern "C" {

// Reverses the n bytes at p in place (n = 2, 4 or 8; n <= 1 changes nothing).
void doendian(void *p, int n);

// Swaps the two bytes of each of the n/2 whole units at p; an odd last byte is left alone.
void endianizeFsUniArray(void *p, int n);

// Hex text of a byte string for log lines: "12 30" for 12 30 00 00; trailing zero bytes are
// left out, so zeros only give "". buf needs 3 * count + 1 bytes.
char *bytesToString(const unsigned char *bytes, int count, char *buf);

}

// Reverses the field of n bytes at off when it lies wholly inside the avail bytes at base;
// a field cut by the end of what was received is left alone.
inline void doendianAt(void *base, int avail, int off, int n) {
    if (off >= 0 && n > 0 && avail >= n && off <= avail - n)
        doendian(static_cast<unsigned char *>(base) + off, n);
}

// Swaps the units of an FSUNI field of fieldBytes at off, as far as they lie inside avail.
inline void endianizeFsUniArrayAt(void *base, int avail, int off, int fieldBytes) {
    if (off < 0 || off >= avail || fieldBytes <= 0)
        return;
    int n = avail - off < fieldBytes ? avail - off : fieldBytes;
    endianizeFsUniArray(static_cast<unsigned char *>(base) + off, n & ~1);
}

// Reads a field at off as it stands in memory; 0 when it does not lie wholly inside avail.
template <typename T> inline T loadAt(const void *base, int avail, int off) {
    T v{};
    if (off >= 0 && avail >= (int)sizeof(T) && off <= avail - (int)sizeof(T))
        std::memcpy(&v, static_cast<const unsigned char *>(base) + off, sizeof(T));
    return v;
}
