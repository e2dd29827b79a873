// Test helper: builds datagrams as a host of the other byte order sends them. Every field is
// written big-endian at an offset the test names, byte by byte, so the image never depends
// on the code under test or on the record declarations.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_be {

// One numeric field: where it lies, how wide it is and what the sender meant.
struct Field {
    const char *name;
    int off;
    int size;   // 2, 4 or 8
    int64_t value;
};

class Image {
public:
    explicit Image(size_t n) : bytes_(n, 0) {}

    void put(int off, int size, uint64_t v) {
        for (int i = 0; i < size; ++i)
            bytes_.at(off + i) = (unsigned char)(v >> (8 * (size - 1 - i)));
    }
    void put16(int off, uint16_t v) { put(off, 2, v); }
    void put32(int off, uint32_t v) { put(off, 4, v); }
    void put64(int off, uint64_t v) { put(off, 8, v); }
    void put(const Field &f) { put(f.off, f.size, (uint64_t)f.value); }
    void put(const std::vector<Field> &fs) {
        for (const Field &f : fs)
            put(f);
    }

    void putBytes(int off, const void *p, size_t n) {
        if (off + n > bytes_.size())
            throw std::out_of_range("putBytes");
        std::memcpy(bytes_.data() + off, p, n);
    }
    // FSUNI text, each unit big-endian; no terminator is added.
    void putUnits(int off, const std::u16string &s) {
        for (size_t i = 0; i < s.size(); ++i)
            put16(off + 2 * (int)i, s[i]);
    }
    // A lanheader: byteOrder 1 and the numbers as the sender meant them.
    void putHeader(int32_t functionCode, int32_t length, const unsigned char id[16], int32_t flags = 1,
                   int32_t result = 0, int32_t revision = 230, uint16_t separator = 0) {
        put32(0, 1);
        put32(4, (uint32_t)revision);
        putBytes(8, id, 16);
        put32(24, (uint32_t)functionCode);
        put32(28, (uint32_t)length);
        put32(32, (uint32_t)flags);
        put32(36, (uint32_t)result);
        put16(42, separator);
    }

    unsigned char *data() { return bytes_.data(); }
    int size() const { return (int)bytes_.size(); }
    std::vector<unsigned char> &bytes() { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
};

// A field as this host reads it.
inline int64_t readNative(const unsigned char *p, int off, int size) {
    switch (size) {
    case 2: { int16_t v; std::memcpy(&v, p + off, 2); return v; }
    case 4: { int32_t v; std::memcpy(&v, p + off, 4); return v; }
    default: { int64_t v; std::memcpy(&v, p + off, 8); return v; }
    }
}

// The same value cut to the field's width, so a 32-bit field holding 0xDEADBEEF compares
// equal to what readNative gives.
inline int64_t narrowed(int64_t v, int size) {
    switch (size) {
    case 2: return (int16_t)v;
    case 4: return (int32_t)v;
    default: return v;
    }
}

// FSUNI text at an offset, filling a field of fieldUnits units.
struct UnitText {
    int off;
    int fieldUnits;
    std::u16string text;
};

// What a foreign sender meant: numeric fields, FSUNI texts, and byte ranges that must reach
// the receiver untouched (ids, cookies, disk ids). Everything not named as a number or a text
// must stay byte for byte, reserved bytes included.
struct Layout {
    std::vector<Field> numbers;
    std::vector<UnitText> texts;
    std::vector<std::pair<int, int>> opaque;  // (offset, bytes) filled with a pattern

    void build(Image &img) const {
        for (const auto &[off, n] : opaque)
            for (int i = 0; i < n; ++i)
                img.bytes().at(off + i) = (unsigned char)(0xA0 + (off + 7 * i) % 91);
        img.put(numbers);
        for (const UnitText &t : texts)
            img.putUnits(t.off, t.text);
    }

    // Checks the translated bytes against the foreign image they came from; returns the
    // failures as text (empty when all is right).
    std::string verify(const unsigned char *after, const std::vector<unsigned char> &before) const {
        std::string fails;
        std::vector<bool> covered(before.size(), false);
        for (const Field &f : numbers) {
            for (int i = 0; i < f.size; ++i)
                covered.at(f.off + i) = true;
            int64_t got = readNative(after, f.off, f.size);
            if (got != narrowed(f.value, f.size))
                fails += std::string(f.name) + " reads " + std::to_string(got) + " instead of " +
                         std::to_string(narrowed(f.value, f.size)) + "\n";
        }
        for (const UnitText &t : texts) {
            for (int u = 0; u < t.fieldUnits; ++u) {
                covered.at(t.off + 2 * u) = covered.at(t.off + 2 * u + 1) = true;
                uint16_t want = u < (int)t.text.size() ? t.text[u] : 0;
                uint16_t got;
                std::memcpy(&got, after + t.off + 2 * u, 2);
                if (got != want) {
                    fails += "unit " + std::to_string(u) + " of the text at " + std::to_string(t.off) +
                             " is wrong\n";
                    break;
                }
            }
        }
        for (size_t i = 0; i < before.size(); ++i)
            if (!covered[i] && after[i] != before[i]) {
                fails += "byte " + std::to_string(i) + " changed\n";
                break;
            }
        return fails;
    }
};

// Distinct values whose bytes differ, so a field left unswapped or swapped at the wrong
// width never reads right by chance.
inline int64_t v64(int k) { return (int64_t)(0x0102030405060700ULL + (uint64_t)k * 0x0100000000000011ULL); }
inline int64_t v32(int k) { return (int32_t)(0x0A0B0C00u + (uint32_t)k * 0x01000011u); }

// The 48-byte lanheader as a foreign sender fills it (byteOrder is written by the test with
// put32(0, 1) and must stay as it is).
inline void headerLayout(Layout &l, int32_t functionCode, int32_t length) {
    l.numbers.insert(l.numbers.end(), {{"revision", 4, 4, 230},
                                       {"functionCode", 24, 4, functionCode},
                                       {"length", 28, 4, length},
                                       {"flags", 32, 4, 1},
                                       {"header result", 36, 4, v32(90)},
                                       {"separator", 42, 2, 0x2F}});
    l.opaque.push_back({8, 16});  // messageID
}

// A VolInfo at base with nDisks disks (its 104-byte head, then 80 bytes per disk).
inline void volInfoLayout(Layout &l, int base, int nDisks, int32_t vendorStatus = 0) {
    l.numbers.insert(l.numbers.end(), {{"msgLen", base + 0, 4, 104 + 80 * nDisks},
                                       {"vendorStatus", base + 4, 4, vendorStatus},
                                       {"FStype", base + 8, 4, 1},
                                       {"GlomType", base + 12, 4, 4},
                                       {"GlomInfo", base + 16, 4, v32(1)},
                                       {"nDisks", base + 20, 4, nDisks},
                                       {"BlockSize", base + 24, 4, 512}});
    l.opaque.push_back({base + 32, 32});  // Cookie
    l.opaque.push_back({base + 64, 40});  // FSSystem: single bytes
    for (int i = 0; i < nDisks; ++i) {
        int d = base + 104 + 80 * i;
        l.opaque.push_back({d, 16});  // DiskID
        l.numbers.insert(l.numbers.end(), {{"IDoffset", d + 16, 8, v64(10 * i + 1)},
                                           {"BlockOffset", d + 24, 8, v64(10 * i + 2)},
                                           {"nBlocks", d + 32, 8, v64(10 * i + 3)},
                                           {"IDlength", d + 40, 4, 4},
                                           {"DiskFlags", d + 44, 4, v32(10 * i + 4)}});
    }
}

// Bytes of one extent of a kind; 0 for a kind no record has.
inline int extentBytes(int type) { return type == 0 ? 16 : type == 2 ? 24 : (type == 1 || type == 3) ? 32 : 0; }

// An FSMapInfo at base with n extents of the kind type (64-byte head, then the extents). For
// a kind no record has, 64 bytes of pattern follow the head and must stay as they are.
inline void mapInfoLayout(Layout &l, int base, int type, int n) {
    int size = extentBytes(type);
    l.numbers.insert(l.numbers.end(), {{"fileSize", base + 0, 8, v64(1)},
                                       {"allocation", base + 8, 8, v64(2)},
                                       {"msgLen", base + 16, 4, 64 + n * size},
                                       {"vendorStatus", base + 20, 4, -8},
                                       {"nExtents", base + 24, 4, n},
                                       {"extentType", base + 28, 4, type},
                                       {"fileOffset", base + 32, 8, v64(3)},
                                       {"fileBytes", base + 40, 8, v64(4)}});
    if (size == 0) {
        l.opaque.push_back({base + 64, 64});
        return;
    }
    for (int i = 0; i < n; ++i) {
        int e = base + 64 + size * i;
        int k = 10 * (i + 1);
        if (type == 0)
            l.numbers.insert(l.numbers.end(), {{"BlockOffset", e + 0, 8, i == 0 ? -1 : v64(k)},
                                               {"nBlocks", e + 8, 8, v64(k + 1)}});
        else if (type == 2)
            l.numbers.insert(l.numbers.end(), {{"VolOrd", e + 0, 8, v64(k)},
                                               {"VolSliceBlock", e + 8, 8, v64(k + 1)},
                                               {"NBlocks", e + 16, 8, v64(k + 2)}});
        else
            l.numbers.insert(l.numbers.end(), {{"LogicalByteAddr", e + 0, 8, v64(k)},
                                               {"PhysicalByteAddr", e + 8, 8, v64(k + 1)},
                                               {"nBytes", e + 16, 8, v64(k + 2)},
                                               {"VolumeOrdinal", e + 24, 4, v32(k + 3)},
                                               {"validity", e + 28, 4, v32(k + 4)}});
    }
}

// The log text of dump lines at level SP: each line behind its level name.
inline std::string spLines(const std::string &body) {
    std::string out;
    size_t p = 0;
    while (p < body.size()) {
        size_t nl = body.find('\n', p);
        out += "SP " + body.substr(p, nl + 1 - p);
        p = nl + 1;
    }
    return out;
}

}  // namespace testing_be
