// The request server as the daemon runs it, in process: every datagram goes through
// LAN_ProcessMessage with the SP handlers and the test back-end, from 127.0.0.1 (so the
// LOG command is obeyed too), with duplicate tracking on. The daemon sends a reply's length
// bytes, so that many are read from every reply.
//
// An input is one or more datagrams, each ended by the marker below (the last one need not
// be), handled in order, so a retry or a whole open-map-close session fits in one input.
// Lease keys are random, so a key field of FF FF FF FF (the same in either byte order) is
// replaced by the key of the last lease granted. State is reset after each input, so an
// input means the same whenever it runs.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "fuzz/fuzzsupport.h"
#include "fuzz/lanserver.h"
#include "mdc/mdc.h"
#include "runtime/core/cormem.h"

namespace {

LanServerInfo *g_srv;
unsigned char g_cookie[MDC_COMMCOOKIE_BYTES];
uint32_t g_lastKey;

size_t keyOffset(FSLONG code)
{
    switch (code) {
    case SP_FC_GETEXTENDEDMAP: return offsetof(LanGetExtendedMap, key);
    case SP_FC_SETSIZE: return offsetof(LanSetSize, key);
    case SP_FC_CLOSE: return offsetof(LanClose, key);
    default: return 0;
    }
}

void useLastKey(fuzz::Copy &d)
{
    bool foreign = d.field<FSLONG>(0) != SP_BYTEORDER;
    FSLONG code = d.field<FSLONG>(offsetof(lanheader, functionCode));
    if (foreign)
        code = (FSLONG)__builtin_bswap32((uint32_t)code);
    size_t off = keyOffset(code);
    if (off == 0 || d.field<uint32_t>(off) != 0xFFFFFFFFu)
        return;
    uint32_t key = foreign ? __builtin_bswap32(g_lastKey) : g_lastKey;
    memcpy(d.data() + off, &key, sizeof key);
}

void sendOne(const unsigned char *data, size_t size)
{
    fuzz::Copy d(data, size);
    useLastKey(d);
    lanheader *r = LAN_ProcessMessage(d.data(), d.len(), g_srv, g_cookie);
    if (!r)
        return;
    if (r->length < (FSLONG)sizeof(lanheader))
        fuzz::broken("a reply shorter than its header");
    fuzz::Copy sent(reinterpret_cast<unsigned char *>(r), (size_t)r->length);
    if (sent.field<FSLONG>(offsetof(lanheader, functionCode)) == -SP_FC_GETINITIALMAP &&
        sent.field<FSLONG>(offsetof(LanGetInitialMapResp, result)) >= 0)
        g_lastKey = sent.field<uint32_t>(offsetof(LanGetInitialMapResp, key));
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
    MDC_RegisterHandlers(g_srv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
    MDC_MakeCommCookie(&from, g_cookie);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    if (size > 4 * 65536)
        return 0;
    const unsigned char *end = data + size;
    const unsigned char *mark = reinterpret_cast<const unsigned char *>(FUZZ_DGRAM_END);
    const size_t markLen = sizeof FUZZ_DGRAM_END - 1;
    g_lastKey = 0;
    for (const unsigned char *p = data; p < end;) {
        const unsigned char *q = std::search(p, end, mark, mark + markLen);
        sendOne(p, (size_t)(q - p));
        p = q == end ? end : q + markLen;
    }
    LAN_ResetServer(g_srv);
    LEASE_Reset();
    // A LOG command may have moved the level and the destination.
    fuzz::quietLog(&g_LocalLogLevel);
    return 0;
}
