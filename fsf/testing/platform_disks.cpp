// The fake platform's raw-disk transfer over in-memory or file-backed member disks.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "fsf/testing/fake_disks.h"

namespace fake {

namespace {
// Carries out block transfers on member disks held in vectors or in files; a non-empty fds selects
// the files. useMemoryDisks or useFileDisks sets up the members first, each dropping the previous
// set. blockio_doIO_cb then checks and queues the extents under the lock and moves the bytes
// without it, so the set must not be replaced during a transfer. diskRead and diskWrite go
// straight to moveBytes, past the counters and the injected failures.
DiskSet g_set;

bool inList(const std::vector<int32_t> &l, int32_t v) { return std::find(l.begin(), l.end(), v) != l.end(); }

bool moveBytes(int ord, int op, int64_t off, uint8_t *buf, int64_t n)
{
    if (!g_set.fds.empty()) {
        int fd = g_set.fds[ord];
        int64_t done = 0;
        // A call may move less than asked: if 1000 of 4096 bytes arrive, the next one asks for
        // 3096 at off + 1000. End of file counts as failure, as an error does.
        while (done < n) {
            ssize_t r = op == BLOCKIO_WRITE ? pwrite(fd, buf + done, n - done, off + done)
                                            : pread(fd, buf + done, n - done, off + done);
            if (r <= 0)
                return false;
            done += r;
        }
        return true;
    }
    auto &d = g_set.mem[ord];
    if (op == BLOCKIO_WRITE)
        memcpy(d.data() + off, buf, n);
    else
        memcpy(buf, d.data() + off, n);
    return true;
}
} // namespace

DiskSet &diskSet() { return g_set; }

void dropDisks()
{
    std::lock_guard<std::mutex> g(g_set.lock);
    for (int fd : g_set.fds)
        close(fd);
    for (auto &p : g_set.paths)
        unlink(p.c_str());
    g_set.mem.clear();
    g_set.fds.clear();
    g_set.paths.clear();
    g_set.failDisk.clear();
    g_set.failCall.clear();
    g_set.failIf = nullptr;
    g_set.record = false;
    g_set.pieces.clear();
    g_set.callOrdinals.clear();
    g_set.calls = 0;
    g_set.outOfSlice = 0;
    g_set.bytesEach = 0;
}

void useMemoryDisks(int n, int64_t bytes)
{
    // Must come before the lock is taken, since dropDisks locks the same mutex.
    dropDisks();
    std::lock_guard<std::mutex> g(g_set.lock);
    g_set.mem.assign(n, std::vector<uint8_t>(bytes, 0));
    g_set.bytesEach = bytes;
}

bool useFileDisks(const std::string &dir, int n, int64_t bytes)
{
    dropDisks();
    std::lock_guard<std::mutex> g(g_set.lock);
    g_set.bytesEach = bytes;
    for (int i = 0; i < n; i++) {
        std::string p = dir + "/member" + std::to_string(i);
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        // Truncating to nothing and then extending makes the file read as zeros, as a new memory
        // disk does.
        if (fd < 0 || ftruncate(fd, bytes) != 0)
            return false;
        g_set.fds.push_back(fd);
        g_set.paths.push_back(p);
    }
    return true;
}

void diskRead(int ord, int64_t off, void *buf, int64_t n)
{
    std::lock_guard<std::mutex> g(g_set.lock);
    moveBytes(ord, BLOCKIO_READ, off, static_cast<uint8_t *>(buf), n);
}

void diskWrite(int ord, int64_t off, const void *buf, int64_t n)
{
    std::lock_guard<std::mutex> g(g_set.lock);
    moveBytes(ord, BLOCKIO_WRITE, off, static_cast<uint8_t *>(const_cast<void *>(buf)), n);
}

} // namespace fake

using namespace fake;

extern "C" int32_t blockio_doIO_cb(BlockIORequest *req, FSMapInfo *cmap)
{
    struct Move {
        int32_t ord;
        int64_t off, n;
        uint8_t *buf;
        bool zero;
    };
    std::vector<Move> moves;
    bool failed = false;
    auto *buf = static_cast<uint8_t *>(req->addr.addr);
    {
        // The bookkeeping under the set's lock; the bytes move outside it, so that the workers
        // of a parallel transfer really overlap.
        std::lock_guard<std::mutex> g(g_set.lock);
        // Calls count from 1, the numbering failCall is matched against. A call refused for its
        // null buffer still uses up a number.
        int call = ++g_set.calls;
        if (g_set.record)
            g_set.callOrdinals.emplace_back();
        if (!buf)
            return -1;
        const VerboseExtent *p = FSMapInfo_VerboseExtents(cmap);
        const FSDisk *disks = VolInfo_Disks(req->vol);
        const int members = (int)(g_set.fds.empty() ? g_set.mem.size() : g_set.fds.size());
        const int64_t bs = req->vol->BlockSize;
        int64_t at = 0;
        for (int i = 0; i < cmap->nExtents && !failed; i++) {
            PieceIO io;
            io.call = call;
            io.index = i;
            io.op = req->op;
            io.ordinal = p[i].VolumeOrdinal;
            io.nBytes = p[i].nBytes;
            io.fileOffset = p[i].LogicalByteAddr;
            io.validity = p[i].validity;
            // Checked before the ordinal indexes the disk array, and against the members too,
            // because the volume may describe more disks than were set up.
            if (io.ordinal < 0 || (uint32_t)io.ordinal >= req->vol->nDisks || io.ordinal >= members) {
                failed = true;
                break;
            }
            const FSDisk &d = disks[io.ordinal];
            // Extent addresses are relative to the volume's slice of the disk. With 4096-byte
            // blocks, BlockOffset 10 and address 8192, the piece lies at 40960 + 8192 = 49152.
            io.diskOffset = bs * d.BlockOffset + p[i].PhysicalByteAddr;
            // Recorded ahead of the range and failure tests, so a piece that fails one of them
            // still shows up in pieces.
            if (g_set.record) {
                g_set.pieces.push_back(io);
                g_set.callOrdinals.back().push_back(io.ordinal);
            }
            // Reading a hole touches no disk, so its address is not range-checked and its part of
            // the buffer is zeroed. A write to such an extent is checked and carried out like any
            // other.
            bool hole = req->op == BLOCKIO_READ && io.validity == FS_VALIDITY_HOLE;
            if (!hole && (p[i].PhysicalByteAddr < 0 || io.nBytes < 0 || p[i].PhysicalByteAddr + io.nBytes > d.nBlocks * bs ||
                          io.diskOffset + io.nBytes > g_set.bytesEach)) {
                g_set.outOfSlice++;
                failed = true;
                break;
            }
            if (inList(g_set.failDisk, io.ordinal) || inList(g_set.failCall, call) ||
                (g_set.failIf && g_set.failIf(io))) {
                failed = true;
                break;
            }
            // Pieces fill the buffer back to back in extent order, holes included: after pieces of
            // 4096 and 512 bytes the next starts at 4608.
            moves.push_back({io.ordinal, io.diskOffset, io.nBytes, buf + at, hole});
            at += io.nBytes;
        }
    }
    // Pieces queued before a failing one are still moved, so a transfer that returns -1 may be
    // partly done.
    for (const Move &m : moves) {
        if (m.zero)
            memset(m.buf, 0, m.n);
        else if (!moveBytes(m.ord, req->op, m.off, m.buf, m.n))
            return -1;
    }
    return failed ? -1 : 0;
}
