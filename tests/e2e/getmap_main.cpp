// volmap-getmap: asks a metadata controller for a volume's description and a file's block map,
// prints both, and checks them against the disk: the signature at its place, and every mapped
// sector against the file's bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/paths.h"
#include "tests/e2e/spclient.h"

// Sends a volume request, then either times repeated map requests or fetches one map and walks its
// extents. The volume reply has to come first, since the first disk's slice start, reached through
// d0, turns an extent's block number into a place on the whole disk. With -n the run ends after
// the timings; otherwise the key from the map reply is kept for the closing request. Wrong
// arguments exit with 2, an unusable address or reply with 1, and a check that failed before the
// final close with 3.
static void usage()
{
    fprintf(stderr,
            "usage: volmap-getmap [-a address] [-p port] [-d whole-disk device] [-f local path of the file]\n"
            "                     [-n round trips] [-t ms to wait for each reply] share file\n");
    exit(2);
}

// O_DIRECT read of len bytes at off (both multiples of 512).
static bool readDisk(const std::string& dev, int64_t off, size_t len, std::vector<char>& out)
{
    int fd = open(dev.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0)
        return false;
    // O_DIRECT wants an aligned buffer, which a vector does not promise, so the read goes into a
    // 4096-aligned block and is copied out. A len of 0 still allocates 512 bytes.
    void* b = nullptr;
    if (posix_memalign(&b, 4096, len ? len : 512) != 0) {
        close(fd);
        return false;
    }
    ssize_t n = pread(fd, b, len, off);
    // After a short read, out holds just the bytes that arrived and the result is false; after an
    // error (n is -1) out is empty.
    out.assign(static_cast<char*>(b), static_cast<char*>(b) + (n > 0 ? n : 0));
    free(b);
    close(fd);
    return n == static_cast<ssize_t>(len);
}

int main(int argc, char** argv)
{
    std::string addr = "127.0.0.1", disk, local;
    int port = CORVANE_MDC_PORT, rounds = 0, waitMs = 0;
    int c;
    while ((c = getopt(argc, argv, "a:p:d:f:n:t:")) != -1) {
        switch (c) {
        case 'a': addr = optarg; break;
        case 'p': port = atoi(optarg); break;
        case 'd': disk = optarg; break;
        case 'f': local = optarg; break;
        case 'n': rounds = atoi(optarg); break;
        case 't': waitMs = atoi(optarg); break;
        default: usage();
        }
    }
    if (argc - optind != 2)
        usage();
    std::string share = argv[optind], file = argv[optind + 1];
    // The map request gets a path with a leading slash: "a/b" becomes "/a/b", and an empty name
    // becomes "/".
    if (file.empty() || file[0] != '/')
        file = "/" + file;
    SpClient sp;
    // Without -t, or with a value atoi turns into 0, the client keeps its own time-out.
    if (waitMs > 0)
        sp.timeoutMs = waitMs;
    if (!sp.open(addr, port)) {
        fprintf(stderr, "volmap-getmap: bad address %s\n", addr.c_str());
        return 1;
    }
    int bad = 0;
    std::vector<unsigned char> vr;
    int rc = sp.getVolume(share, vr);
    const VolInfo* vi = rc >= 0 ? sp_volInfo(vr) : nullptr;
    if (rc != 0 || !vi || vi->nDisks == 0) {
        printf("GetVolume %s: no description (result %d)\n", share.c_str(), rc);
        return 1;
    }
    printf("Volume %s: %u disk(s), block size %d\n", share.c_str(), vi->nDisks, vi->BlockSize);
    const FSDisk* d0 = VolInfo_Disks(vi);
    for (uint32_t i = 0; i < vi->nDisks; i++) {
        const FSDisk& d = VolInfo_Disks(vi)[i];
        printf("  disk %u: slice starts at block %lld, %lld blocks; signature of %d bytes at byte %lld:",
               i, (long long)d.BlockOffset, (long long)d.nBlocks, d.IDlength, (long long)d.IDoffset);
        // IDlength comes from the reply, so the print stops after 16 bytes whatever it says.
        for (int k = 0; k < d.IDlength && k < 16; k++)
            printf(" %02X", d.DiskID[k]);
        printf("\n");
    }
    if (!disk.empty()) {
        std::vector<char> blk;
        // Direct reads start on a sector, so the offset is rounded down: a signature at byte 1080
        // is looked for 56 bytes into the sector at 1024.
        int64_t at = d0->IDoffset & ~int64_t(511);
        // The length and the fit within one sector are tested before the read, as memcmp relies on
        // both; a signature that crosses a sector boundary counts as not found.
        bool ok = d0->IDlength > 0 && d0->IDlength <= 16 && d0->IDoffset - at + d0->IDlength <= 512 &&
                  readDisk(disk, at, 512, blk) && memcmp(blk.data() + (d0->IDoffset - at), d0->DiskID,
                                                         static_cast<size_t>(d0->IDlength)) == 0;
        printf("  signature on %s: %s\n", disk.c_str(), ok ? "found" : "NOT FOUND");
        bad += !ok;
    }

    if (rounds > 0) {
        std::vector<double> ms;
        int extents = 0;
        for (int i = 0; i < rounds; i++) {
            std::vector<unsigned char> mr;
            auto t0 = std::chrono::steady_clock::now();
            // The clock covers the request alone; the reply is parsed after t1.
            int r = sp.getInitialMap(share, file, FS_INTENT_READ, -1, -1, mr, FS_M_FLAG_UNLOCKED);
            auto t1 = std::chrono::steady_clock::now();
            const FSMapInfo* m = sp_initialMap(mr);
            if ((r != 0 && r != 1) || !m) {
                printf("GetInitialMap %s: result %d\n", file.c_str(), r);
                return 1;
            }
            extents = m->nExtents;
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        // Sorting puts the minimum in front and the median at size/2, the upper of the two middle
        // values for an even count: with 4 rounds it is the third smallest. At least one round has
        // run, so the list is not empty.
        std::sort(ms.begin(), ms.end());
        double sum = 0;
        for (double v : ms)
            sum += v;
        printf("GetInitialMap %s: %d extents; %d round trips: min %.3f ms, median %.3f ms, mean %.3f ms\n",
               file.c_str(), extents, rounds, ms.front(), ms[ms.size() / 2], sum / rounds);
        return 0;
    }

    std::vector<unsigned char> mr;
    rc = sp.getInitialMap(share, file, FS_INTENT_READ, -1, -1, mr);
    const FSMapInfo* m = rc >= 0 ? sp_initialMap(mr) : nullptr;
    if ((rc != 0 && rc != 1) || !m) {
        printf("GetInitialMap %s: result %d\n", file.c_str(), rc);
        return 1;
    }
    uint32_t key;
    // The file's key sits at byte 56 of the reply; memcpy reads it without relying on alignment,
    // and only after m is known to be non-null.
    memcpy(&key, mr.data() + 56, 4);
    auto ext = sp_compactExtents(mr, m);
    printf("Map of %s: size %lld bytes, %d extent(s) from byte %lld%s\n", file.c_str(), (long long)m->fileSize,
           m->nExtents, (long long)m->fileOffset, rc == 1 ? " (partial)" : "");
    // Extents carry lengths but no file offsets here, so the position is summed up: extents of 8
    // and 16 blocks from byte 0 cover bytes 0-4095 and 4096-12287.
    int64_t fpos = m->fileOffset;
    for (size_t i = 0; i < ext.size(); i++) {
        int64_t bytes = ext[i].nBlocks * 512;
        // A negative BlockOffset marks a hole. Other extents count from the slice's start: with a
        // slice at 2048, 8 blocks at 100 are disk blocks 2148-2155.
        if (ext[i].BlockOffset < 0)
            printf("  extent %zu: file bytes %lld-%lld: hole\n", i, (long long)fpos, (long long)(fpos + bytes - 1));
        else
            printf("  extent %zu: file bytes %lld-%lld -> disk blocks %lld-%lld\n", i, (long long)fpos,
                   (long long)(fpos + bytes - 1), (long long)(d0->BlockOffset + ext[i].BlockOffset),
                   (long long)(d0->BlockOffset + ext[i].BlockOffset + ext[i].nBlocks - 1));
        fpos += bytes;
    }
    if (!disk.empty() && !local.empty()) {
        std::vector<char> want;
        FILE* f = fopen(local.c_str(), "rb");
        if (f) {
            char b[65536];
            size_t n;
            while ((n = fread(b, 1, sizeof b, f)) > 0)
                want.insert(want.end(), b, b + n);
            fclose(f);
        }
        int64_t pos = m->fileOffset, checked = 0;
        // A local file that cannot be opened fails the check, rather than passing as an empty one.
        bool ok = f != nullptr;
        for (const auto& e : ext) {
            int64_t len = e.nBlocks * 512;
            std::vector<char> got;
            // A hole has no sectors to compare, so it fails the check just as a failed read does.
            if (e.BlockOffset < 0 || !readDisk(disk, (d0->BlockOffset + e.BlockOffset) * 512, static_cast<size_t>(len), got)) {
                ok = false;
                break;
            }
            // The last extent may run past the end of the file: with 5000 bytes in a 16-block
            // extent, 5000 of the 8192 bytes read are compared. For an extent wholly past the end
            // cmp is zero or negative and nothing is compared.
            int64_t cmp = std::min<int64_t>(len, static_cast<int64_t>(want.size()) - pos);
            if (cmp > 0 && memcmp(got.data(), want.data() + pos, static_cast<size_t>(cmp)) != 0)
                ok = false;
            checked += cmp > 0 ? cmp : 0;
            pos += len;
        }
        // A file of another size than the one compared with holds other bytes, even where the two agree.
        bool sameSize = m->fileSize == static_cast<int64_t>(want.size());
        // The bytes compared must reach from the map's start to the local file's end, so a map
        // that stops early fails even if all it covers agrees.
        if (checked != static_cast<int64_t>(want.size()) - m->fileOffset || !sameSize)
            ok = false;
        printf("Check: the mapped sectors of %s %s the file's %lld bytes%s\n", disk.c_str(), ok ? "hold" : "DO NOT hold",
               (long long)checked, sameSize ? "" : " (and the sizes differ)");
        bad += !ok;
    }
    sp.close(key, -1);
    return bad ? 3 : 0;
}
