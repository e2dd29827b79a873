// The fake platform's side of the fused data path: the data cache's transfer callback and the
// pending-signal check of offline-file waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "fsf/fsf.h"

namespace fake {

// What cache_io_cb does; by default the core's fused read or write of the IR the owner is.
using CacheBackend = std::function<int32_t(void *owner, int op, VmemAddr *addr, int64_t offset, int32_t *count)>;
CacheBackend &cacheBackend();
int32_t fusedTransfer(void *owner, int op, VmemAddr *addr, int64_t offset, int32_t *count);

// fsf_signalPending_cb answers this (and counts its calls).
std::atomic<int> &signalPending();
std::atomic<int> &signalChecks();

} // namespace fake
