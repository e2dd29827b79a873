// The client daemon and the /dev lookup hook as the core's tests see them: every request item
// is recorded and answered by `answer`, which a test sets (none: the queue is dead).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fsf/fsf_report.h"

namespace fake {

struct DaemonItem {
    int32_t function = 0;
    int32_t nalloc = 0;
    int32_t resultIn = 0;            // the result word the item carried to the daemon
    std::string data;                // the nvalid bytes sent
};

struct Daemon {
    std::mutex lock;
    std::vector<DaemonItem> items;
    // Answers an item in place: data (nalloc bytes), nvalid and result. Returns what the queue
    // returns (0, or FS_E_CORQ_QKILLED untouched). Runs outside the lock.
    std::function<int(int32_t function, char *data, int32_t nalloc, int32_t &nvalid, int32_t &result)> answer;
    int hookResult = 0;              // what OSL_hookDevFS answers
    int hooks = 0;
    int unhooks = 0;
    bool hooked = false;
};
Daemon &daemon();
void resetDaemon();

} // namespace fake
