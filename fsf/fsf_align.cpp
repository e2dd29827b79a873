// The alignment layer of the fused-I/O engine: any offset, length and memory in, whole blocks
// from aligned memory out. Head and tail blocks go through one-block bounce buffers (read,
// merge, write on writes); an aligned body in unaligned memory goes through one bounce buffer
// in pieces of at most MaxUnaligned. Every copy's result counts: a copy that faults ends the
// transfer with its error, and no block is written from a bounce buffer that was not filled.
#include <climits>
#include <cstring>

#include "fsf/fsf_blockio.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"

namespace {

// Tracing is optional per request: with a null log callback the arguments are not even evaluated.
// The do/while form makes the macro a single statement, so it can stand under an if without
// braces.
#define TRACE(r, ...) \
    do { \
        if ((r).log) \
            (r).log(__VA_ARGS__); \
    } while (0)

const char *spaceName(int32_t s) { return s == VMEM_ADDR_KERNEL ? "VMEM_ADDR_KERNEL" : "VMEM_ADDR_USER"; }

// Signed, so that lengths can be subtracted from and compared with offsets. A count too large for
// int64_t turns negative, and directIO_diskAligned refuses it.
int64_t count(const BlockIORequest &r) { return (int64_t)r.addr.count; }

// Pure address arithmetic. The result may be a user address, so code here hands it to copyCaller
// or to the block layer and never dereferences it.
uint8_t *at(const BlockIORequest &r, int64_t off) { return static_cast<uint8_t *>(r.addr.addr) + off; }

// Copies n bytes between the caller's memory (at byte off of its descriptor) and a bounce
// buffer; 0 or the platform's error.
int32_t copyCaller(const BlockIORequest &r, int64_t off, void *bounce, int64_t n, bool toCaller)
{
    VmemAddr caller = {at(r, off), (size_t)n, r.addr.space, 0};
    VmemAddr kernel = {bounce, (size_t)n, VMEM_ADDR_KERNEL, 0};
    // The destination descriptor comes first, so toCaller decides which of the two leads.
    return toCaller ? vmem_memcpy_cb(&caller, &kernel, (size_t)n) : vmem_memcpy_cb(&kernel, &caller, (size_t)n);
}

// A block request for `bytes` of kernel memory at file offset `off`, otherwise the caller's.
BlockIORequest kernelRequest(const BlockIORequest &r, int32_t op, int64_t off, void *mem, int64_t bytes)
{
    // Copying the whole request keeps the map, alignment, limits and log callback; only the
    // operation, position and memory differ.
    BlockIORequest b = r;
    b.op = op;
    b.offset = off;
    b.addr.addr = mem;
    b.addr.count = (size_t)bytes;
    // The space has to change together with the address, or the kernel buffer would be taken for
    // memory in the caller's space.
    b.addr.space = VMEM_ADDR_KERNEL;
    return b;
}

// Owns one bounce buffer and frees it on every return path, including the early error returns. It
// must not be copied, since both copies would free the same pointer.
struct Bounce {
    void *p = nullptr;
    ~Bounce() { if (p) cormem_free(p); }
};

// Has to run before any division or modulo by align: zero would trap, and a negative value would
// break the rounding.
bool usable(const BlockIORequest &r)
{
    if (r.align > 0)
        return true;
    OSL_Log(LOG_LEVEL_ERROR, "directIO: block size %d\n", r.align);
    return false;
}

} // namespace

// The bottom of the layer, where transfers reach the block I/O dispatch. Offset and length must
// both be multiples of align and the length above zero; only the memory may be unaligned. The head
// and tail functions reduce their work to calls that meet these conditions.
extern "C" int32_t directIO_diskAligned(const BlockIORequest *request)
{
    const BlockIORequest &r = *request;
    TRACE(r, "directIO_diskAligned flg:%d b:%p nbytes:%lld offset:%lld align:%d\n", r.op, r.addr.addr,
          (long long)count(r), (long long)r.offset, r.align);
    if (!usable(r))
        return BLOCKIO_E_IO;
    if (count(r) <= 0) {
        OSL_Log(LOG_LEVEL_ERROR, "diskAligned: nbytes zero/neg:%lld\n", (long long)count(r));
        return BLOCKIO_E_IO;
    }
    if (count(r) % r.align) {
        OSL_Log(LOG_LEVEL_ERROR, "diskAligned: nbytes not! %lld\n", (long long)count(r));
        return BLOCKIO_E_IO;
    }
    if (r.offset % r.align) {
        OSL_Log(LOG_LEVEL_ERROR, "diskAligned: offset not! 0x%llx\n", (unsigned long long)r.offset);
        return BLOCKIO_E_IO;
    }

    // In 64 bits: a MaxUnaligned near 2^31 must not round up into a negative chunk.
    const int64_t chunk = ((int64_t)r.MaxUnaligned + r.align - 1) / r.align * r.align;
    int64_t remaining = count(r), done = 0, offset = r.offset;
    Bounce bounce;
    int32_t rc = 0;
    while (remaining > 0) {
        uint8_t *cur = at(r, done);
        BlockIORequest piece = r;
        piece.offset = offset;
        piece.addr.addr = cur;
        piece.addr.count = (size_t)remaining;
        OSL_Log(LOG_LEVEL_DEBUG2, "directIO_diskAligned: buf:%p remaining:%lld space:%s\n", (void *)cur,
                (long long)remaining, spaceName(r.addr.space));
        int64_t n = remaining;
        // Aligned memory goes down in one call for everything that remains, so the loop then runs
        // once. Unaligned memory stays unaligned on later passes, because each chunk is a multiple
        // of align.
        if ((uintptr_t)cur % (uintptr_t)r.align == 0) {
            rc = blockio_parallelBlockIO(&piece);
        } else {
            // The limit is rounded up to whole blocks: MaxUnaligned 1000 with align 512 gives
            // chunks of 1024, so 2560 bytes go as 1024, 1024 and 512. A limit of zero or less
            // means no splitting.
            if (r.MaxUnaligned > 0 && chunk < remaining)
                n = chunk;
            // Allocated on the first pass and reused. That pass has the largest n, so later pieces
            // always fit.
            if (!bounce.p) {
                // The size is passed as an int, so a piece that would overflow it is refused
                // before the cast.
                if (n > INT_MAX - r.align)
                    return FS_E_NOMEM;
                bounce.p = cormem_memalign(r.align, (int)(r.align + n), "DA__");
                if (!bounce.p)
                    return FS_E_NOMEM;
            }
            piece = kernelRequest(r, r.op, offset, bounce.p, n);
            if (r.op == BLOCKIO_WRITE) {
                OSL_Log(LOG_LEVEL_DEBUG2, "directIO_diskAligned: 1 memcpy src:%p dst:%p  %lld bytes\n",
                        (void *)cur, bounce.p, (long long)n);
                rc = copyCaller(r, done, bounce.p, n, false);
            }
            if (rc == 0)
                rc = blockio_parallelBlockIO(&piece);
            // A read reaches the caller only after the disk transfer succeeded, so a failed read
            // never copies stale buffer contents out.
            if (rc == 0 && r.op == BLOCKIO_READ) {
                OSL_Log(LOG_LEVEL_DEBUG2, "directIO_diskAligned: 2 memcpy src:%p dst:%p  %lld bytes\n",
                        bounce.p, (void *)cur, (long long)n);
                rc = copyCaller(r, done, bounce.p, n, true);
            }
        }
        remaining -= n;
        done += n;
        offset += n;
        if (rc != 0)
            break;
    }
    return rc;
}

// Needs a block-aligned offset but takes any length. Whole blocks go first and the partial last
// block after them, so an error in the tail leaves the body already transferred.
extern "C" int32_t directIO_diskHeadAligned(const BlockIORequest *request)
{
    const BlockIORequest &r = *request;
    TRACE(r, "directIO_diskHeadAligned flg:%d b:%p nbytes:%lld offset:%lld align:%d\n", r.op, r.addr.addr,
          (long long)count(r), (long long)r.offset, r.align);
    if (!usable(r))
        return BLOCKIO_E_IO;
    if (r.offset % r.align) {
        OSL_Log(LOG_LEVEL_ERROR, "diskHeadAligned  NOT! %lld align:%d nbytes:%lld\n", (long long)r.offset, r.align,
                (long long)count(r));
        return BLOCKIO_E_IO;
    }
    if (count(r) == 0)
        return 0;
    // With align 512 and 1300 bytes, body is 1024 and tail is 276.
    const int64_t body = count(r) / r.align * r.align, tail = count(r) - body;
    int32_t rc = 0;
    if (body > 0) {
        BlockIORequest b = r;
        b.addr.count = (size_t)body;
        rc = directIO_diskAligned(&b);
        if (rc != 0)
            return rc;
    }
    if (tail > 0) {
        Bounce bounce;
        bounce.p = cormem_memalign(r.align, r.align, "DHA_");
        if (!bounce.p)
            return FS_E_NOMEM;
        // The whole last block is read even for a write, because the bytes behind the tail must
        // survive when the block is written back.
        BlockIORequest blk = kernelRequest(r, BLOCKIO_READ, r.offset + body, bounce.p, r.align);
        rc = directIO_diskAligned(&blk);
        if (rc != 0)
            return rc;
        if (r.op == BLOCKIO_READ)
            return copyCaller(r, body, bounce.p, tail, true);
        rc = copyCaller(r, body, bounce.p, tail, false);
        if (rc != 0)
            return rc;
        blk.op = BLOCKIO_WRITE;
        rc = directIO_diskAligned(&blk);
    }
    return rc;
}

// Handles the partial first block through a bounce buffer, then passes the rest, which starts on a
// block boundary, to directIO_diskHeadAligned.
extern "C" int32_t directIO_diskHeadNotAligned(const BlockIORequest *request)
{
    const BlockIORequest &r = *request;
    TRACE(r, "directIO_diskHeadNotAligned flg:%d b:%p nbytes:%lld offset:%lld align:%d\n", r.op, r.addr.addr,
          (long long)count(r), (long long)r.offset, r.align);
    if (!usable(r))
        return BLOCKIO_E_IO;
    const int64_t blockStart = r.offset / r.align * r.align, skip = r.offset - blockStart;
    // With align 512, offset 700 and 1000 bytes, blockStart is 512, skip 188 and piece 324,
    // leaving 676 bytes at offset 1024. A request of 100 bytes ends inside the block, so piece is
    // 100 and nothing is left.
    const int64_t piece = r.align - skip < count(r) ? r.align - skip : count(r);
    Bounce bounce;
    bounce.p = cormem_memalign(r.align, r.align, "dhna");
    if (!bounce.p)
        return FS_E_NOMEM;
    uint8_t *b = static_cast<uint8_t *>(bounce.p);
    BlockIORequest blk = kernelRequest(r, BLOCKIO_READ, blockStart, bounce.p, r.align);
    int32_t rc = directIO_diskAligned(&blk);
    if (rc == 0 && r.op == BLOCKIO_WRITE) {
        rc = copyCaller(r, 0, b + skip, piece, false);
        if (rc == 0) {
            blk.op = BLOCKIO_WRITE;
            rc = directIO_diskAligned(&blk);
        }
    } else if (rc == 0) {
        rc = copyCaller(r, 0, b + skip, piece, true);
    }
    if (rc == 0) {
        BlockIORequest rest = r;
        rest.addr.addr = at(r, piece);
        rest.addr.count = (size_t)(count(r) - piece);
        rest.offset = r.offset + piece;
        OSL_Log(LOG_LEVEL_LOGIO, "HeadNotAligned: nbytes:%lld fileSize:%lld pieceBytes:%lld pieceStart:%lld\n",
                (long long)count(r), r.map ? (long long)r.map->fileSize : -1LL, (long long)piece, (long long)skip);
        if (rest.addr.count > 0) {
            OSL_Log(LOG_LEVEL_LOGIO, "HeadNotAligned about to call HeadAligned!!! nbytes:%lld\n",
                    (long long)count(rest));
            rc = directIO_diskHeadAligned(&rest);
        }
    }
    OSL_Log(LOG_LEVEL_LOGIO, "HeadNotAligned returning:%d\n", rc);
    return rc;
}

// Entry point for any offset and length; the offset alone picks the path, since both paths deal
// with partial tails and unaligned memory.
extern "C" int32_t directIO(const BlockIORequest *request)
{
    const BlockIORequest &r = *request;
    OSL_Log(LOG_LEVEL_DEBUG1, "directIO started blk:%p!\n", (const void *)request);
    TRACE(r, "directIO ptr:%p flg:%d b:%p nbytes:%lld offset:%lld align:%d\n", (void *)r.ptr, r.op, r.addr.addr,
          (long long)count(r), (long long)r.offset, r.align);
    if (!usable(r))
        return BLOCKIO_E_IO;
    if (r.offset % r.align == 0) {
        OSL_Log(LOG_LEVEL_LOGIO, "directio calling HeadAligned\n");
        return directIO_diskHeadAligned(&r);
    }
    return directIO_diskHeadNotAligned(&r);
}

// Writes the caller's bytes and extends the transfer to engineBytes, counted from the request's
// offset. Reads, requests without padding and bad alignments go to directIO unchanged, which
// reports a bad alignment itself.
extern "C" int32_t directIO_eofWrite(const BlockIORequest *request, int64_t engineBytes)
{
    const BlockIORequest &r = *request;
    const int64_t n = count(r);
    if (r.op != BLOCKIO_WRITE || engineBytes <= n || !usable(r))
        return directIO(&r);
    // The caller's bytes up to the last block boundary inside them go as they are; from there the
    // rest of the caller's bytes and the zeros up to the padded end go from one bounce buffer.
    int64_t split = (r.offset + n) / r.align * r.align;
    // A short write inside one block rounds down to before its own start: offset 700 with 100
    // bytes gives 512. Everything then goes through the bounce buffer from offset 700.
    if (split < r.offset)
        split = r.offset;
    int32_t rc = 0;
    if (split > r.offset) {
        BlockIORequest a = r;
        a.addr.count = (size_t)(split - r.offset);
        rc = directIO(&a);
        if (rc != 0)
            return rc;
    }
    // For offset 0, 700 bytes, engineBytes 1024 and align 512, split is 512, padded 512 and mine
    // 188.
    const int64_t padded = r.offset + engineBytes - split, mine = r.offset + n - split;
    if (padded > INT_MAX)
        return FS_E_NOMEM;
    Bounce bounce;
    bounce.p = cormem_memalign(-r.align, (int)padded, "DEOF");
    if (!bounce.p)
        return FS_E_NOMEM;
    // When the caller's bytes end on a block boundary, mine is zero and the buffer carries padding
    // only.
    if (mine > 0 && (rc = copyCaller(r, split - r.offset, bounce.p, mine, false)) != 0)
        return rc;
    BlockIORequest b = kernelRequest(r, BLOCKIO_WRITE, split, bounce.p, padded);
    // Goes through directIO because split may lie inside a block, which then needs the head merge.
    return directIO(&b);
}
