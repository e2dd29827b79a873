/*
 * Reverses bytes in place and formats hex text, working on single bytes so that alignment does not
 * matter.
 */
#include "runtime/core/byteorder.h"

extern "C" void doendian(void *p, int n) {
    auto *b = static_cast<unsigned char *>(p);
    for (int i = 0, j = n - 1; i < j; ++i, --j) {
        unsigned char t = b[i];
        b[i] = b[j];
        b[j] = t;
    }
}

extern "C" void endianizeFsUniArray(void *p, int n) {
    auto *b = static_cast<unsigned char *>(p);
    // For n = 5 the pairs at 0 and 2 are swapped and byte 4 stays.
    for (int i = 0; i + 1 < n; i += 2) {
        unsigned char t = b[i];
        b[i] = b[i + 1];
        b[i + 1] = t;
    }
}

extern "C" char *bytesToString(const unsigned char *bytes, int count, char *buf) {
    static const char digits[] = "0123456789ABCDEF";
    int keep = count;
    // Counting back from the end keeps inner zeros: 00 0F 00 gives "00 0F".
    while (keep > 0 && bytes[keep - 1] == 0)
        --keep;
    char *o = buf;
    for (int i = 0; i < keep; ++i) {
        if (i > 0)
            *o++ = ' ';
        *o++ = digits[bytes[i] >> 4];
        *o++ = digits[bytes[i] & 0x0F];
    }
    *o = '\0';
    return buf;
}
