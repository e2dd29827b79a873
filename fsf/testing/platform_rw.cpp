// The data path's callbacks of the fake platform.
#include "fsf/testing/fake_rw.h"

namespace fake {

namespace {
// Routes the cache's transfers to a backend set by the test or, without one, through fusedTransfer
// to fsf_read and fsf_write. It also plays the pending signal: the test sets g_signal, and each
// poll adds one to g_checks.
CacheBackend g_backend;
std::atomic<int> g_signal{0};
std::atomic<int> g_checks{0};
} // namespace

CacheBackend &cacheBackend() { return g_backend; }
std::atomic<int> &signalPending() { return g_signal; }
std::atomic<int> &signalChecks() { return g_checks; }

int32_t fusedTransfer(void *owner, int op, VmemAddr *addr, int64_t offset, int32_t *count)
{
    auto *ir = static_cast<IR *>(owner);
    // Works on a copy, so the caller's address record keeps its own count; *count is the request
    // on entry and the bytes moved on return, 0 after an error.
    VmemAddr a = *addr;
    a.count = (size_t)*count;
    int64_t pos = offset, moved = 0;
    int rc = op == BLOCKIO_WRITE ? fsf_write(ir, &pos, &a, &moved) : fsf_read(ir, &pos, &a, &moved);
    *count = rc == 0 ? (int32_t)moved : 0;
    return rc;
}

} // namespace fake

using namespace fake;

extern "C" {

int32_t cache_io_cb(void *owner, int op, VmemAddr *addr, int64_t offset, int32_t *count)
{
    if (g_backend)
        return g_backend(owner, op, addr, offset, count);
    return fusedTransfer(owner, op, addr, offset, count);
}

int fsf_signalPending_cb(void)
{
    g_checks++;
    return g_signal.load();
}

}
