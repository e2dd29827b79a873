// fsbench: sequential 1 MiB writes and reads and random 4 KiB reads of one file, through the
// file system (a path), straight through the NFS client library, or straight through the kernel
// host's own NFS client (what its nfs type sends, without the kernel host and FUSE).
//
//   fsbench posix [-d] FILE SIZE_MIB RANDOM_READS       (-d: O_DIRECT)
//   fsbench nfs SERVER EXPORT FILE SIZE_MIB RANDOM_READS
//   fsbench nfsc SERVER EXPORT FILE SIZE_MIB RANDOM_READS
//
// Prints "seqwrite MiB/s", "seqread MiB/s", "rand4k reads/s", one line each. The write pass
// counts until the data is stable (fsync, or the NFS client's close).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nfsc/libnfs.h>

#include "solhost/nfs/nfsclient.h"

namespace {

// k_big is also the size of the one buffer in main, so no transfer may exceed it. k_small must
// divide it, because the random pass counts small blocks per big one.
constexpr size_t k_big = 1 << 20;
constexpr size_t k_small = 4096;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What main needs from a way to reach the file: open(true) leaves an empty file for writing, and
// open(false) reopens it for reading on the same object after close(). Transfers return the bytes
// moved, and main takes any count other than n as a failure.
struct Target {
    virtual ~Target() = default;
    virtual bool open(bool create) = 0;
    virtual ssize_t pwrite(const void *b, size_t n, off_t off) = 0;
    virtual ssize_t pread(void *b, size_t n, off_t off) = 0;
    virtual bool close() = 0;   // data stable once it returns
};

struct Posix : Target {
    std::string path;
    bool direct = false;
    int fd = -1;
    bool open(bool create) override
    {
        // O_DIRECT applies to both opens and needs aligned memory, offsets and lengths. main meets
        // this with a 4096-aligned buffer and transfers in multiples of 4096.
        fd = ::open(path.c_str(), (create ? O_RDWR | O_CREAT | O_TRUNC : O_RDONLY) | (direct ? O_DIRECT : 0), 0644);
        return fd >= 0;
    }
    ssize_t pwrite(const void *b, size_t n, off_t off) override { return ::pwrite(fd, b, n, off); }
    ssize_t pread(void *b, size_t n, off_t off) override { return ::pread(fd, b, n, off); }
    bool close() override
    {
        bool ok = fsync(fd) == 0;
        // close comes first in the expression so that the descriptor is released even when fsync
        // failed. With ok first, a failed fsync would skip it.
        return ::close(fd) == 0 && ok;
    }
};

struct Nfs : Target {
    std::string server, exp, file;
    struct nfs_context *nfs = nullptr;
    struct nfsfh *fh = nullptr;
    bool open(bool create) override
    {
        // The context and mount are made once and kept for the second open, so their cost falls
        // into the write pass alone.
        if (!nfs) {
            nfs = nfs_init_context();
            if (!nfs || nfs_mount(nfs, server.c_str(), exp.c_str()) != 0)
                return false;
        }
        std::string p = "/" + file;
        return (create ? nfs_create(nfs, p.c_str(), O_RDWR | O_TRUNC, 0644, &fh)
                       : nfs_open(nfs, p.c_str(), O_RDONLY, &fh)) == 0;
    }
    ssize_t pwrite(const void *b, size_t n, off_t off) override
    {
        return nfs_pwrite(nfs, fh, uint64_t(off), n, const_cast<void *>(b));
    }
    ssize_t pread(void *b, size_t n, off_t off) override { return nfs_pread(nfs, fh, uint64_t(off), n, b); }
    bool close() override
    {
        bool ok = nfs_fsync(nfs, fh) == 0;
        return nfs_close(nfs, fh) == 0 && ok;
    }
};

// As the nfs type does it: unstable writes, committed at close.
struct OwnNfs : Target {
    // file is looked up as one name directly in the export's root; nothing here splits it at
    // slashes.
    std::string server, exp, file;
    nfsc::Mount *m = nullptr;
    nfsc::Fh root, fh;
    bool open(bool create) override
    {
        nfsc::Attr a;
        // When m is already set the mount is skipped, and root still holds the handle from the
        // first open.
        if (!m && nfsc::nfsc_mount(server, exp, &m, &root, &a, nullptr) != 0)
            return false;
        if (nfsc::nfsc_lookup(m, root, file, &fh, &a) == 0) {
            if (!create)
                return true;
            // An existing file is removed and created anew instead of truncated, so fh then refers
            // to the new file. A failed lookup counts as "no such file", which is acceptable only
            // when creating.
            if (nfsc::nfsc_remove(m, root, file) != 0)
                return false;
        } else if (!create) {
            return false;
        }
        return nfsc::nfsc_create(m, root, file, 0644, true, &fh, &a) == 0;
    }
    ssize_t pwrite(const void *b, size_t n, off_t off) override
    {
        size_t done = 0;
        uint64_t verf;
        // A non-zero status becomes -1; otherwise the count is passed on, and main rejects a short
        // one.
        return nfsc::nfsc_write(m, fh, uint64_t(off), n, b, &done, false, &verf) ? -1 : ssize_t(done);
    }
    ssize_t pread(void *b, size_t n, off_t off) override
    {
        size_t got = 0;
        return nfsc::nfsc_read(m, fh, uint64_t(off), n, b, &got) ? -1 : ssize_t(got);
    }
    // The commit is all there is to closing; the mount stays for the next open.
    bool close() override { return nfsc::nfsc_commit(m, fh) == 0; }
};

int usage()
{
    fprintf(stderr, "usage: fsbench posix [-d] FILE SIZE_MIB RANDOM_READS\n"
                    "       fsbench nfs|nfsc SERVER EXPORT FILE SIZE_MIB RANDOM_READS\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string mode = argv[1];
    Posix px;
    Nfs nf;
    OwnNfs own;
    Target *t = nullptr;
    // Index of the next unread argument. Each mode checks the exact number left and then stops at
    // SIZE_MIB, so both numbers are present when they are parsed.
    int i = 2;
    if (mode == "posix") {
        if (i < argc && strcmp(argv[i], "-d") == 0)
            px.direct = true, i++;
        if (argc - i != 3)
            return usage();
        px.path = argv[i++];
        t = &px;
    } else if (mode == "nfs") {
        if (argc - i != 5)
            return usage();
        nf.server = argv[i++];
        nf.exp = argv[i++];
        nf.file = argv[i++];
        t = &nf;
    } else if (mode == "nfsc") {
        if (argc - i != 5)
            return usage();
        own.server = argv[i++];
        own.exp = argv[i++];
        own.file = argv[i++];
        t = &own;
    } else {
        return usage();
    }
    size_t mib = strtoul(argv[i], nullptr, 10), rnd = strtoul(argv[i + 1], nullptr, 10);
    // This also catches text that is not a number, for which strtoul gives 0. A size of 0 would
    // make the upper bound of the random range wrap around.
    if (mib == 0)
        return usage();
    void *buf = nullptr;
    if (posix_memalign(&buf, 4096, k_big) != 0)
        return 1;
    memset(buf, 0x5a, k_big);

    // The write time includes the open and the close, since close is what makes the data stable.
    double t0 = now();
    if (!t->open(true))
        return perror("open for writing"), 1;
    for (size_t k = 0; k < mib; k++)
        if (t->pwrite(buf, k_big, off_t(k * k_big)) != ssize_t(k_big))
            return perror("write"), 1;
    if (!t->close())
        return perror("close"), 1;
    double w = now() - t0;

    // The read time includes the open but no close, as the file stays open for the random reads.
    // Nothing drops caches in between, so without -d a posix read may come from memory.
    t0 = now();
    if (!t->open(false))
        return perror("open for reading"), 1;
    for (size_t k = 0; k < mib; k++)
        if (t->pread(buf, k_big, off_t(k * k_big)) != ssize_t(k_big))
            return perror("read"), 1;
    double r = now() - t0;

    std::mt19937_64 gen(42);
    // Both bounds are inclusive, hence the - 1. For 4 MiB the blocks are 0 to 1023, and the last
    // read starts at 1023 * 4096 and ends exactly at the end of the file.
    std::uniform_int_distribution<size_t> pick(0, mib * (k_big / k_small) - 1);
    t0 = now();
    for (size_t k = 0; k < rnd; k++)
        if (t->pread(buf, k_small, off_t(pick(gen) * k_small)) != ssize_t(k_small))
            return perror("random read"), 1;
    double q = now() - t0;
    t->close();

    // 256 MiB in 2 s prints 128.0. With no random reads requested the rate is given as 0 rather
    // than divided by a time near zero.
    printf("seqwrite %.1f\nseqread %.1f\nrand4k %.0f\n", double(mib) / w, double(mib) / r,
           rnd ? double(rnd) / q : 0.0);
    free(buf);
    return 0;
}
