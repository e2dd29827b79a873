/*
 * Measures, copies and converts 0-terminated UTF-16 strings. Units are fetched and stored through
 * byte copies, so neither sources nor destinations need alignment. Conversions to UTF-8 all end in
 * utf16array_to_utf8asciz, which writes through a cursor bounded by the room, logs surrogate
 * faults and carries on. Conversions from UTF-8 share utf8ToUnits, which stops at the first fault
 * and leaves the terminator to its caller. The bounded length scan decides how much of a source
 * the copy and conversion routines see.
 */
#include "runtime/core/fsuni.h"

#include <cstring>

#include "runtime/core/log.h"

namespace {

// Wire strings may sit at odd addresses inside a datagram.
inline FSUNI unitAt(const FSUNI *s, int i) {
    FSUNI u;
    std::memcpy(&u, reinterpret_cast<const unsigned char *>(s) + 2 * (long)i, sizeof u);
    return u;
}

inline void storeUnit(FSUNI *d, int i, FSUNI u) {
    std::memcpy(reinterpret_cast<unsigned char *>(d) + 2 * (long)i, &u, sizeof u);
}

inline bool isHigh(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool isLow(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Output cursor that drops bytes once the room is full.
struct Utf8Out {
    char *dst;
    int room;
    // Counts bytes stored, not bytes offered, so it stops at room; n equal to room means no byte
    // is left for a NUL.
    int n = 0;
    void put(unsigned b) {
        if (n < room)
            dst[n++] = static_cast<char>(b);
    }
    // Encodes one unit by itself in one to three bytes. An unpaired surrogate takes the last
    // branch, so 0xD800 becomes ED A0 80.
    void unit(unsigned u) {
        if (u < 0x80) {
            put(u);
        } else if (u < 0x800) {
            put(0xC0 | u >> 6);
            put(0x80 | (u & 0x3F));
        } else {
            put(0xE0 | u >> 12);
            put(0x80 | ((u >> 6) & 0x3F));
            put(0x80 | (u & 0x3F));
        }
    }
};

// Converts like utf8array_to_utf16asciz and reports the units stored even on failure.
int utf8ToUnits(const unsigned char *src, int count, FSUNI *dst, int roomUnits, int *stored) {
    // One unit is held back for the terminator. With roomUnits 0 the limit is -1 and nothing is
    // stored.
    const int limit = roomUnits - 1;
    int n = 0;
    int i = 0;
    int rc = 0;
    while (i < count) {
        unsigned b = src[i];
        int more;
        unsigned cp;
        if (b < 0x80) {
            more = 0;
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            more = 1;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            more = 2;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            more = 3;
            cp = b & 0x07;
        } else {
            rc = -1;
            break;
        }
        // The whole sequence must lie within count before its continuation bytes are read: a
        // two-byte lead in the last position gives 1 > 0 and fails.
        if (more > count - i - 1) {
            rc = -1;
            break;
        }
        bool bad = false;
        for (int k = 1; k <= more; ++k) {
            unsigned c = src[i + k];
            if ((c & 0xC0) != 0x80) {
                bad = true;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = cp << 6 | (c & 0x3F);
        }
        if (bad) {
            rc = -1;
            break;
        }
        if (more < 3) {
            if (n + 1 > limit) {
                rc = -1;
                break;
            }
            storeUnit(dst, n++, static_cast<FSUNI>(cp & 0xFFFF));
        } else {
            // A pair is stored whole or not at all, so running out of room cannot leave half of
            // one at the end.
            if (n + 2 > limit) {
                rc = -1;
                break;
            }
            // Only the bit pattern is checked, so plane 0 (an overlong form) wraps here.
            uint32_t plane = cp >> 16;
            // For F0 9F 98 80, cp is 0x1F600 and plane is 1, which gives high 0xD83D and low
            // 0xDE00.
            uint32_t high = 0xD800u | ((plane - 1u) << 6) | ((cp >> 10) & 0x3Fu);
            uint32_t low = 0xDC00u | (cp & 0x3FFu);
            storeUnit(dst, n++, static_cast<FSUNI>(high & 0xFFFF));
            storeUnit(dst, n++, static_cast<FSUNI>(low & 0xFFFF));
        }
        i += more + 1;
    }
    *stored = n;
    return rc < 0 ? -1 : n;
}

}  // namespace

extern "C" int fsunilength(const FSUNI *s) {
    int n = 0;
    while (unitAt(s, n) != 0)
        ++n;
    return n;
}

extern "C" int fsunilength_n(const FSUNI *s, int maxUnits) {
    int n = 0;
    while (n < maxUnits && unitAt(s, n) != 0)
        ++n;
    return n;
}

extern "C" FSUNI *fsunicpy_n(FSUNI *dst, const FSUNI *src, int roomBytes, int srcUnits) {
    if (roomBytes < 2)
        return dst;
    // An odd last byte is ignored and one unit is kept for the 0: 8 bytes leave room for 3 units.
    int max = roomBytes / 2 - 1;
    // The smaller bound limits the scan too, so the source is read neither past its field nor past
    // what fits.
    int n = fsunilength_n(src, max < srcUnits ? max : srcUnits);
    std::memmove(dst, src, 2 * (size_t)n);
    storeUnit(dst, n, 0);
    return dst;
}

extern "C" FSUNI *fsunicpy(FSUNI *dst, const FSUNI *src, int roomBytes) {
    if (roomBytes < 2)
        return dst;
    return fsunicpy_n(dst, src, roomBytes, roomBytes / 2 - 1);
}

extern "C" int utf16array_to_utf8asciz(const FSUNI *src, int count, char *dst, int roomBytes) {
    if (roomBytes <= 0)
        return 0;
    Utf8Out out{dst, roomBytes};
    for (int i = 0; i < count; ++i) {
        unsigned u = unitAt(src, i);
        if (isHigh(u)) {
            if (i + 1 >= count) {
                OSL_Log(LOG_LEVEL_ERROR,
                        "utf16array_to_utf8asciz: surrogate found with no data left in source string\n");
            } else {
                unsigned next = unitAt(src, i + 1);
                if (isLow(next)) {
                    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    uint32_t cp = 0x10000u + ((u - 0xD800u) << 10) + (next - 0xDC00u);
                    out.put(0xF0 | cp >> 18);
                    out.put(0x80 | ((cp >> 12) & 0x3F));
                    out.put(0x80 | ((cp >> 6) & 0x3F));
                    out.put(0x80 | (cp & 0x3F));
                    ++i;
                    continue;
                }
                // Only the high unit is written after this; i has not moved past next, so the
                // following round handles that unit in its own right.
                OSL_Log(LOG_LEVEL_ERROR, "utf16array_to_utf8asciz: invalid surrogate %04x , %04x \n", u, next);
            }
        }
        out.unit(u);
    }
    if (out.n < roomBytes) {
        dst[out.n] = '\0';
        return out.n;
    }
    // The room is full, so the NUL replaces the last byte stored, which may belong to a longer
    // sequence.
    dst[roomBytes - 1] = '\0';
    return roomBytes - 1;
}

extern "C" char *fsuni2mb_n(char *dst, const FSUNI *src, int roomBytes, int srcUnits) {
    utf16array_to_utf8asciz(src, fsunilength_n(src, srcUnits), dst, roomBytes);
    return dst;
}

extern "C" char *fsuni2mb(char *dst, const FSUNI *src, int roomBytes) {
    // Every unit yields at least one byte, so units past roomBytes + 1 cannot reach the output
    // (the one after is read only to pair a surrogate).
    int scan = roomBytes < 0x7FFFFFFF ? roomBytes + 1 : roomBytes;
    utf16array_to_utf8asciz(src, fsunilength_n(src, scan), dst, roomBytes);
    return dst;
}

extern "C" int utf8array_to_utf16asciz(const unsigned char *src, int count, FSUNI *dst, int roomUnits) {
    int stored;
    return utf8ToUnits(src, count, dst, roomUnits, &stored);
}

extern "C" FSUNI *mb2fsuni(FSUNI *dst, const char *src, int roomUnits) {
    if (roomUnits < 1)
        return dst;
    int stored;
    utf8ToUnits(reinterpret_cast<const unsigned char *>(src), (int)std::strlen(src), dst, roomUnits, &stored);
    // stored is at most roomUnits - 1, on failure too, so the terminator fits.
    storeUnit(dst, stored, 0);
    return dst;
}
