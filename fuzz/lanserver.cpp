// The request server as the daemon runs it, in process: every datagram goes through
// LAN_ProcessMessage with the SP handlers and the test back-end, from 127.0.0.1 (so the
// LOG command is obeyed too), with duplicate tracking on. Each input is sent twice, so the
// second copy is answered from the tracker. The daemon sends a reply's length bytes, so
// that many are read from every reply. State is reset after each input, so an input means
// the same whenever it runs.
#include <arpa/inet.h>

#include <cstdlib>

#include "fuzz/fuzzsupport.h"
#include "mdc/mdc.h"
#include "runtime/core/cormem.h"

namespace {

LanServerInfo *g_srv;
unsigned char g_cookie[MDC_COMMCOOKIE_BYTES];

void sendOne(const unsigned char *data, size_t size)
{
    fuzz::Copy d(data, size);
    lanheader *r = LAN_ProcessMessage(d.data(), d.len(), g_srv, g_cookie);
    if (!r)
        return;
    if (r->length < (FSLONG)sizeof(lanheader))
        fuzz::broken("a reply shorter than its header");
    fuzz::Copy sent(reinterpret_cast<unsigned char *>(r), (size_t)r->length);
    cormem_free(r);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The test back-end's knobs and journal stay unset: its defaults, and no file per call.
    unsetenv("MDCTESTFS_CTL");
    unsetenv("MDCTESTFS_JOURNAL");
    unsetenv("MAXDGRAM");
    fuzz::quietLog(&g_LocalLogLevel);
    snprintf(g_fsmdcsp_libdir, sizeof g_fsmdcsp_libdir, "%s", FUZZ_BACKEND_DIR);
    FSMDCSP_ResetLoader();
    if (FSMDCSP_InitNoPurge() != 0 || libCount != 1)
        fuzz::broken("the test back-end did not load from " FUZZ_BACKEND_DIR);
    g_MaxDuplicateMessages = 100;
    LAN_InitServer(&g_srv);
    LAN_RegisterMessageHandler(g_srv, SP_FC_GETVOLUME, SP_LanGetVolume);
    LAN_RegisterMessageHandler(g_srv, SP_FC_GETINITIALMAP, SP_LanGetInitialMap);
    LAN_RegisterMessageHandler(g_srv, SP_FC_GETEXTENDEDMAP, SP_LanGetExtendedMap);
    LAN_RegisterMessageHandler(g_srv, SP_FC_SETSIZE, SP_LanSetSize);
    LAN_RegisterMessageHandler(g_srv, SP_FC_CLOSE, SP_LanClose);
    LAN_RegisterMessageHandler(g_srv, SP_FC_SENDSTRINGCMD, SP_LanSendStringCmd);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
    MDC_MakeCommCookie(&from, g_cookie);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    if (size > 65536)
        return 0;
    sendOne(data, size);
    sendOne(data, size);
    LAN_ResetServer(g_srv);
    LEASE_Reset();
    // A LOG command may have moved the level and the destination.
    fuzz::quietLog(&g_LocalLogLevel);
    return 0;
}
