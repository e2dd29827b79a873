// The LAN client: framing of SP requests, the retrying datagram exchange and the checks that a
// reply answers the request it is taken for. The datagram goes through the platform's
// DGRAM_SendAndReceive; nothing here opens a socket.
#include <cstring>

#include "fsf/fsf.h"
#include "runtime/core/byteorder.h"
#include "runtime/core/lansup.h"
#include "runtime/core/log.h"
#include "runtime/core/spsup.h"

namespace {

// Word 0 counts messages, word 1 is the clock at the first one; the 16 bytes are every
// request's messageID.
uint32_t g_msgId[4];
void *g_idsem;

int32_t g_misMatchLocal, g_commErrsLocal;
int32_t *g_misMatch = &g_misMatchLocal;
int32_t *g_commErrs = &g_commErrsLocal;

// Exchanges of many threads count at once and take no lock for it.
void bump(int32_t *counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }
int32_t *counter(int32_t **which) { return __atomic_load_n(which, __ATOMIC_RELAXED); }

// Bytes a reply of each function has before anything optional: the head up to the embedded
// record for the replies that carry one, the whole record for the others. A shorter reply
// (the controller's header-only error reply, a foreign service on the port) answers nothing.
int replyFixedSize(int functionCode)
{
    switch (functionCode) {
    case SP_FC_GETVOLUME: return SP_GETVOLUME_RESP_HEAD;
    case SP_FC_GETINITIALMAP: return SP_GETINITIALMAP_RESP_HEAD;
    case SP_FC_GETEXTENDEDMAP: return SP_GETEXTENDEDMAP_RESP_HEAD;
    case SP_FC_SETSIZE: return sizeof(LanSetSizeResp);
    case SP_FC_CLOSE: return sizeof(LanCloseResp);
    default: return sizeof(lanheader);
    }
}

} // namespace

extern "C" {

void fsf_idLock(void)
{
    if (!g_idsem)
        g_idsem = OSL_SemCreate(OSL_SEM_PRIVATE);
    OSL_SemDown(g_idsem);
}

void fsf_idUnlock(void)
{
    if (!g_idsem)
        g_idsem = OSL_SemCreate(OSL_SEM_PRIVATE);
    OSL_SemUp(g_idsem);
}

// Called by fsf_shutdown.
int fsf_idDestroy(void)
{
    int rc = 0;
    if (g_idsem) {
        rc = OSL_SemDestroy(g_idsem);
        g_idsem = nullptr;
    }
    return rc;
}

void fsfsp_InitMsgHeader(lanheader *hdr, int length, int functionCode, int flags)
{
    hdr->functionCode = functionCode;
    hdr->length = length;
    hdr->flags = flags;
    hdr->byteOrder = SP_BYTEORDER;
    hdr->revision = SP_REVISION;
    fsf_idLock();
    if (g_msgId[0] == 0)
        g_msgId[1] = (uint32_t)OSL_MSeconds();
    g_msgId[0]++;
    memcpy(hdr->messageID, g_msgId, sizeof hdr->messageID);
    fsf_idUnlock();
}

FSUNI *OSL_MultiByte2Uni(FSUNI *dst, const char *src, int capUnits)
{
    if (!dst || capUnits <= 0)
        return dst;
    int i = 0;
    for (; src && src[i] && i < capUnits - 1; i++)
        dst[i] = (unsigned char)src[i];
    dst[i] = 0;
    return dst;
}

void LAN_SetupCounters(int32_t *misMatch, int32_t *commErrs)
{
    __atomic_store_n(&g_misMatch, misMatch ? misMatch : &g_misMatchLocal, __ATOMIC_RELAXED);
    __atomic_store_n(&g_commErrs, commErrs ? commErrs : &g_commErrsLocal, __ATOMIC_RELAXED);
}

int LAN_InitClient(void)
{
    OSL_Log(LOG_LEVEL_SP, "LAN_InitClient\n");
    DGRAM_Init();
    return 0;
}

int LAN_SendAndReceiveWithTimeout(const char *host, int port, const void *request, void *reply,
                                  int *replyLen, int timeoutSec, int attempts, uint32_t *sendTime)
{
    OSL_Log(LOG_LEVEL_DEBUG2, "LAN_SendAndReceive:   address:[%s] port:%d\n", host, port);
    const auto *req = static_cast<const lanheader *>(request);
    int cap = *replyLen;
    int rc = FS_E_FAILED;
    int got = 0;
    if (sendTime)
        *sendTime = (uint32_t)OSL_MSeconds();
    for (int attempt = 0;;) {
        memset(reply, 0, cap);
        got = cap;
        rc = DGRAM_SendAndReceive(host, (uint16_t)port, request, req->length, reply, &got, timeoutSec);
        if (rc == 0) {
            const auto *rep = static_cast<const lanheader *>(reply);
            if (got < (int)offsetof(lanheader, functionCode) ||
                memcmp(rep->messageID, req->messageID, sizeof req->messageID) != 0) {
                char a[3 * 16 + 1], b[3 * 16 + 1];
                OSL_Log(LOG_LEVEL_ERROR, "DGRAM_SendAndReceive message id mismatch: msgID:%s repyID:%s size:%d\n",
                        bytesToString(req->messageID, 16, a), bytesToString(rep->messageID, 16, b), 16);
                rc = FS_E_FAILED;
                bump(counter(&g_misMatch));
            }
        } else {
            bump(counter(&g_commErrs));
        }
        if (rc == 0 || rc == FS_E_CORQ_QKILLED || ++attempt >= attempts)
            break;
    }
    if (rc == 0) {
        *replyLen = got;
    } else {
        OSL_Log(LOG_LEVEL_ERROR, "DGRAM_SendAndReceive failed after retries to %s with error %d\n", host, rc);
        LANSUP_PrintLanHeader(request, sizeof(lanheader));
    }
    OSL_Log(LOG_LEVEL_DEBUG2, "LAN_SendAndReceive: returning %d\n", rc);
    return rc;
}

int LAN_SendAndReceive(const char *host, int port, const void *request, void *reply, int *replyLen)
{
    return LAN_SendAndReceiveWithTimeout(host, port, request, reply, replyLen, 10, 5, nullptr);
}

int fsfLAN_SendAndReceiveWithTimeout(const char *host, void *request, void *reply, int *replyLen,
                                     uint32_t *sendTime)
{
    CorvaneConfig *cfg = g_CorvaneConfig;
    CorvaneStats *st = g_CorvaneStats;
    int timeout = cfg->lanTimeout, retries = cfg->lanRetries, port = cfg->spPort;
    OSL_Log(LOG_LEVEL_DEBUG2, "fsfsp: fsfLAN_SendAndReceiveWithTimeout timeout:%d retries:%d port:%d\n",
            timeout, retries, port);
    auto *req = static_cast<lanheader *>(request);
    auto *rep = static_cast<lanheader *>(reply);
    int cap = *replyLen;
    LAN_SetupCounters(&st->nMisMatch, &st->nCommErrs);
    if (cfg->logLevel >= LOG_LEVEL_SP)
        SPSUP_DumpMessage(request, req->length);
    bump(&st->nMsgs);

    int got = cap;
    int rc = LAN_SendAndReceiveWithTimeout(host, port, request, reply, &got, timeout, retries, sendTime);
    if (rc != 0) {
        OSL_Log(LOG_LEVEL_ERROR, "LAN_SendAndReceiveWithTimeout failed with error %d\n", rc);
        got = 0;
    }
    LANSUP_TransLanHeader(reply, got < (int)sizeof(lanheader) ? got : (int)sizeof(lanheader));

    if (rc == 0) {
        if (memcmp(rep->messageID, req->messageID, sizeof req->messageID) != 0) {
            rc = FS_E_MSGID;
        } else if (rep->functionCode != -req->functionCode) {
            bump(&st->nMisMatch);
            rc = FS_E_FUNCTION;
        } else if (got < replyFixedSize(req->functionCode) || got < (int)sizeof(lanheader)) {
            OSL_Log(LOG_LEVEL_ERROR, "fsf: reply of %d bytes to function %d is too short\n", got,
                    req->functionCode);
            rc = FSF_E_SHORTREPLY;
        } else if (rep->result != 0) {
            // Only the controller's error reply fills the header's result: it took nothing.
            rc = rep->result;
        } else if ((uint32_t)rep->length > (uint32_t)cap) {
            bump(&st->nOverflow);
            OSL_Log(LOG_LEVEL_INFO, "fsf:send-and-rec, resp->length %d > respLength %d *********\n",
                    rep->length, cap);
            rep->length = cap;
            rc = FS_E_OVERFLOW;
        } else if (rep->length >= (int)sizeof(lanheader) && rep->length < got) {
            got = rep->length;   // bytes past the message's own length are not part of it
        }
    }
    if (rc != 0 && rc != FS_E_OVERFLOW) {
        OSL_Log(LOG_LEVEL_ERROR, "fsf: LAN comm err:%d to host:%s respFunc:%d\n", rc, host, rep->functionCode);
    } else {
        bump(&st->sent[fsf_statsSlot(req->functionCode)]);
        bump(&st->received[fsf_statsSlot(rep->functionCode)]);
    }
    *replyLen = rc == 0 || rc == FS_E_OVERFLOW ? got : 0;
    return rc;
}

}
