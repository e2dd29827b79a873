// The request items to the client daemon and the /dev lookup hook: recorded, and answered as
// the test says.
#include <cstring>

#include "corvane/fserrors.h"
#include "fsf/testing/fake_daemon.h"

namespace fake {

namespace {
// Records what the core asks of the daemon and replies through the test's answer function. Each
// request is stored as a DaemonItem before it is answered, and hook calls update counters and a
// flag, all under g_daemon.lock. After resetDaemon there is no answer, and requests fail with
// FS_E_CORQ_QKILLED.
Daemon g_daemon;
} // namespace

Daemon &daemon() { return g_daemon; }

void resetDaemon()
{
    std::lock_guard<std::mutex> g(g_daemon.lock);
    g_daemon.items.clear();
    g_daemon.answer = nullptr;
    g_daemon.hookResult = 0;
    g_daemon.hooks = 0;
    g_daemon.unhooks = 0;
    g_daemon.hooked = false;
}

} // namespace fake

using namespace fake;

extern "C" {

int fsf_daemonRequest_cb(int32_t function, void *data, int32_t nalloc, int32_t *nvalid, int32_t *result)
{
    // Copied under the lock but called after it is released, so an answer may take the lock or
    // issue another request without deadlock.
    decltype(g_daemon.answer) answer;
    {
        std::lock_guard<std::mutex> g(g_daemon.lock);
        DaemonItem it;
        it.function = function;
        it.nalloc = nalloc;
        it.resultIn = *result;
        // The payload is copied now because the answer gets the same buffer and may overwrite it.
        if (data && *nvalid > 0)
            it.data.assign(static_cast<const char *>(data), (size_t)*nvalid);
        g_daemon.items.push_back(std::move(it));
        answer = g_daemon.answer;
    }
    if (!answer)
        return FS_E_CORQ_QKILLED;
    return answer(function, static_cast<char *>(data), nalloc, *nvalid, *result);
}

int OSL_hookDevFS(void)
{
    std::lock_guard<std::mutex> g(g_daemon.lock);
    g_daemon.hooks++;
    g_daemon.hooked = g_daemon.hookResult == 0;
    return g_daemon.hookResult;
}

void OSL_unhookDevFS(void)
{
    std::lock_guard<std::mutex> g(g_daemon.lock);
    g_daemon.unhooks++;
    g_daemon.hooked = false;
}

}
