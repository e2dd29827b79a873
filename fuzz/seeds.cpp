// Writes the seed corpus of every fuzz target: a few valid messages in this host's byte
// order and in the other one. Usage: fuzz-seeds DIR (files go to DIR/<target>/).
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

#include "fuzz/lanserver.h"
#include "mdc/testsupport.h"
#include "runtime/core/testing_bigendian.h"

using mdct::Bytes;
using testing_be::Image;
using testing_be::Layout;

namespace {

// Root of the corpus, set once in main before the first seed is written. write() puts the target's
// directory below it.
std::string g_dir;

// Ends the program with status 1 on the first file that can't be written in full, so a run that
// returns 0 has written every seed. An existing file of the same name is replaced.
void write(const std::string &target, const std::string &name, const Bytes &b)
{
    std::string d = g_dir + "/" + target;
    // The result is not looked at: the directory usually exists from an earlier seed of the same
    // target, and if it could not be made, the fopen below fails and reports it.
    mkdir(d.c_str(), 0755);
    std::string p = d + "/" + name;
    FILE *f = fopen(p.c_str(), "wb");
    // fclose is checked too, because buffered bytes may reach the disk only there and a full disk
    // would otherwise go unnoticed.
    if (!f || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
        perror(p.c_str());
        exit(1);
    }
}

// Puts the selector byte in front of the message. The targets take it off again before they read
// the record, so layout offsets count from the second byte of the file.
Bytes withKind(int kind, const Bytes &msg)
{
    Bytes b{(unsigned char)kind};
    b.insert(b.end(), msg.begin(), msg.end());
    return b;
}

// The foreign image a layout describes, and the same numbers in this host's order.
Bytes foreignOf(const Layout &l, int size, bool header)
{
    Image img(size);
    if (header)
        img.put32(0, 1);
    l.build(img);
    return img.bytes();
}

// Derives the host-order image from the foreign one by reversing each listed number in place.
// Every number must be listed just once, since a second reversal would restore the foreign order.
// Opaque ranges such as cookies are not touched and so are equal in both images.
Bytes nativeOf(const Layout &l, int size, bool header)
{
    Bytes b = foreignOf(l, size, header);
    for (const auto &f : l.numbers)
        std::reverse(b.begin() + f.off, b.begin() + f.off + f.size);
    // Each 2-byte unit is turned on its own, which keeps the characters in sequence. The loop
    // covers the whole field, not just the text in it.
    for (const auto &t : l.texts)
        for (int u = 0; u < t.fieldUnits; ++u)
            std::reverse(b.begin() + t.off + 2 * u, b.begin() + t.off + 2 * u + 2);
    // byteOrder is written outright as a host-order 1, whatever the loops above left there;
    // receivers tell the sender's order by it.
    if (header) {
        const FSLONG one = 1;
        memcpy(b.data(), &one, 4);
    }
    return b;
}

// A datagram's kind, or (kind < 0) for a bare record whether it came in the other order.
void both(const std::string &target, const std::string &name, const Layout &l, int size, bool header, int kind = -1)
{
    Bytes n = nativeOf(l, size, header), f = foreignOf(l, size, header);
    // A bare record has no byteOrder word, so the first byte must say it: 0 for native, 1 for
    // foreign. A datagram carries its own order, and both files get the same kind.
    write(target, name + "-native", withKind(kind < 0 ? 0 : kind, n));
    write(target, name + "-foreign", withKind(kind < 0 ? 1 : kind, f));
}

void requests()
{
    // The position in this list becomes the selector byte, so it must match the order of g_trans
    // in sprequest.cpp: getvolume 0 up to close 4.
    const std::vector<std::pair<std::string, Bytes>> reqs = {
        {"getvolume", mdct::getVolume(1, "/srv/testfs")},
        {"getinitialmap", mdct::getInitialMap(2, "/srv/testfs", "/dir/file", 4096, 8192, 30000, 1, 0, '/')},
        {"getextendedmap", mdct::getExtendedMap(3, 0x1234, 8192, -1, 5000)},
        {"setsize", mdct::setSize(4, 0x1234, 65536, 5000)},
        {"close", mdct::closeReq(5, 0x1234, 65536)},
    };
    for (size_t k = 0; k < reqs.size(); ++k) {
        write("sprequest", reqs[k].first + "-native", withKind((int)k, reqs[k].second));
        write("sprequest", reqs[k].first + "-foreign", withKind((int)k, mdct::toForeign(reqs[k].second)));
    }
    // The server target gets whole datagrams without a selector byte. The two additions stay out
    // of the sprequest seeds, which have just five translators to choose from.
    auto all = reqs;
    all.push_back({"ruthere", mdct::ruThere(6)});
    all.push_back({"log", mdct::stringCmd(7, "LOG 4 SYSTEM")});
    for (const auto &[name, b] : all) {
        write("lanserver", name + "-native", b);
        write("lanserver", name + "-foreign", mdct::toForeign(b));
    }

    // A session on one lease (FF FF FF FF stands for its key), with a retry of the map request.
    const uint32_t key = 0xFFFFFFFF;
    // The initial map comes first because the later requests need the lease it grants. The key has
    // the same bytes in either order, so toForeign leaves it recognisable.
    const Bytes session[] = {mdct::getInitialMap(10, "/srv/testfs", "/dir/file", -1, -1, 30000, 2),
                             mdct::getExtendedMap(11, key, 8192, -1, 5000),
                             mdct::getExtendedMap(11, key, 8192, -1, 5000),
                             mdct::setSize(12, key, 1 << 20, 5000),
                             mdct::closeReq(13, key, 1 << 20)};
    Bytes native, foreign;
    const std::string end = FUZZ_DGRAM_END;
    // Every datagram, the last included, is followed by the end marker, which is appended
    // unswapped in both streams.
    for (const Bytes &b : session) {
        native.insert(native.end(), b.begin(), b.end());
        native.insert(native.end(), end.begin(), end.end());
        Bytes f = mdct::toForeign(b);
        foreign.insert(foreign.end(), f.begin(), f.end());
        foreign.insert(foreign.end(), end.begin(), end.end());
    }
    write("lanserver", "session-native", native);
    write("lanserver", "session-foreign", foreign);

    // Faults found before: the lowest function code, in 25 foreign bytes and in a whole header.
    Bytes lowest = mdct::toForeign(mdct::header(INT32_MIN, 48, 20));
    // functionCode starts at offset 24, so 25 bytes keep just the first of its four bytes, 0x80 in
    // foreign order.
    lowest.resize(25);
    write("lanserver", "lowest-code-foreign", lowest);
    write("lanserver", "lowest-code-native", mdct::header(INT32_MIN, 48, 21));
}

void replies()
{
    {
        Layout l;
        // 88 bytes up to the VolInfo, 104 for its head and 80 for each of two disks make 352. The
        // reply's function code is the request's negated.
        testing_be::headerLayout(l, -1, 88 + 104 + 160);
        l.numbers.push_back({"result", 48, 4, 0});
        testing_be::volInfoLayout(l, 88, 2);
        both("spreply", "getvolume", l, 88 + 104 + 160, true, 0);
    }
    {
        Layout l;
        testing_be::headerLayout(l, -1, 88 + 104 + 80);
        l.numbers.push_back({"result", 48, 4, -125});
        testing_be::volInfoLayout(l, 88, 0, -125);
        // The text starts where disks would, at 88 + 104 = 192, and its 40 units fill the 80 bytes
        // left.
        l.texts.push_back({192, 40, u"no UFS driver"});
        both("spreply", "getvolume-error", l, 88 + 104 + 80, true, 0);
    }
    {
        Layout l;
        int size = 160 + 64 + 3 * 16;
        testing_be::headerLayout(l, -2, size);
        l.numbers.insert(l.numbers.end(), {{"result", 48, 4, 0}, {"lease", 52, 4, 30000}, {"key", 56, 4, 0x1234}});
        l.opaque.push_back({96, 64});  // the two cookies
        testing_be::mapInfoLayout(l, 160, FS_EXT_COMPACT, 3);
        both("spreply", "getinitialmap", l, size, true, 1);
    }
    {
        Layout l;
        int size = 88 + 64 + 2 * 24;
        testing_be::headerLayout(l, -3, size);
        l.numbers.insert(l.numbers.end(), {{"result", 48, 4, 1}, {"lease", 52, 4, 5000}});
        testing_be::mapInfoLayout(l, 88, FS_EXT_SIMPLE, 2);
        both("spreply", "getextendedmap", l, size, true, 2);
    }
    {
        Layout l;
        testing_be::headerLayout(l, -4, 72);
        l.numbers.insert(l.numbers.end(), {{"result", 48, 4, 409}, {"lease", 52, 4, 5000}});
        both("spreply", "setsize", l, 72, true, 3);
    }
    {
        Layout l;
        testing_be::headerLayout(l, -5, 88);
        l.numbers.push_back({"result", 48, 4, 0});
        both("spreply", "close", l, 88, true, 4);
    }
}

void records()
{
    for (int n : {0, 2}) {
        Layout l;
        testing_be::volInfoLayout(l, 0, n);
        both("volinfo", std::to_string(n) + "disks", l, 104 + 80 * n, false);
    }
    {
        Layout l;
        testing_be::volInfoLayout(l, 0, 0, 408);
        l.texts.push_back({104, 40, u"getSystemInfo failed for /export"});
        both("volinfo", "error", l, 104 + 80, false);
    }
    // Faults found before: disks claimed beside an error text, and a msgLen near the lowest int.
    {
        Layout l;
        testing_be::volInfoLayout(l, 0, 0, -125);
        // The layout is built for no disks and then altered before both() renders it, so both
        // images carry the claim. msgLen 264 has room for two disks, and only vendorStatus tells
        // that those 160 bytes are text to be left as it came.
        for (auto &f : l.numbers)
            if (std::string(f.name) == "nDisks")
                f.value = 2;
            else if (std::string(f.name) == "msgLen")
                f.value = 104 + 160;
        l.texts.push_back({104, 80, u"Failed to initialize corvane UFS driver. Unsupported OS level."});
        both("volinfo", "error-with-disks", l, 104 + 160, false);
    }
    {
        Layout l;
        testing_be::volInfoLayout(l, 0, 0);
        for (auto &f : l.numbers)
            if (std::string(f.name) == "nDisks")
                f.value = 1;
            else if (std::string(f.name) == "msgLen")
                f.value = INT32_MIN + 50;
        // The one disk claimed would need 184 bytes but 104 are sent. Taking the 104-byte head
        // from this msgLen would fall below the 32-bit range.
        both("volinfo", "msglen-lowest", l, 104, false);
    }
    const struct {
        const char *name;
        int type, n;
    } maps[] = {{"compact", FS_EXT_COMPACT, 3}, {"verbose", FS_EXT_VERBOSE, 2}, {"simple", FS_EXT_SIMPLE, 2},
                {"canonical", FS_EXT_CANONICAL, 1}};
    for (const auto &m : maps) {
        Layout l;
        testing_be::mapInfoLayout(l, 0, m.type, m.n);
        // The size follows from the extent type: three compact extents of 16 bytes give 64 + 48 =
        // 112, as do two simple ones of 24.
        both("mapinfo", m.name, l, 64 + testing_be::extentBytes(m.type) * m.n, false);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz-seeds DIR\n");
        return 2;
    }
    g_dir = argv[1];
    // Makes only the last directory of the path, so its parent must exist. It has to precede the
    // seed writers, which create one level below it.
    mkdir(g_dir.c_str(), 0755);
    requests();
    replies();
    records();
    return 0;
}
