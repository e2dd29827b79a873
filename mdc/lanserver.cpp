// LAN request server: checks the header of every request, answers retries of a request from
// the stored reply, dispatches by function code and keeps the tracker bounded by count.
#include <cstring>

#include "corvane/fserrors.h"
#include "mdc/mdc.h"
#include "runtime/core/byteorder.h"
#include "runtime/core/cormem.h"
#include "runtime/core/lansup.h"
#include "runtime/core/log.h"

LanServerInfo *info;
int      g_TrackMessages;
int      g_MaxDuplicateMessages = 100;
uint32_t numDupsRepliedTo;
uint32_t numDupsDropped;

// Every request is handled in a zero-filled copy at least this large, so a handler never reads
// bytes that were not received (they read as 0), whatever the header's length claims.
static constexpr int kRequestRoom = 4096;

namespace {

bool tracked(const lanheader *h) { return g_TrackMessages && (h->flags & LAN_FLAG_TRACK); }

int CompareHeaderId(const lanheader *a, const lanheader *b)
{
    return LAN_CompareMessageCookies(a->messageID, b->messageID);
}

lanheader *LAN_MakeHeaderCopy(const lanheader *h)
{
    auto *c = static_cast<lanheader *>(cormem_memalign(8, sizeof(lanheader), "mhch"));
    if (c)
        memcpy(c, h, sizeof(lanheader));
    return c;
}

lanheader *LAN_MakeMessageCopy(const lanheader *m)
{
    auto *c = static_cast<lanheader *>(cormem_memalign(8, m->length, "mmch"));
    if (c)
        memcpy(c, m, m->length);
    return c;
}

TrackerEntry *HeaderInList(LanServerInfo *srv, const lanheader *h, const unsigned char *cc)
{
    for (TrackerEntry *e = srv->next; e != reinterpret_cast<TrackerEntry *>(srv); e = e->next)
        if (CompareHeaderId(e->header, h) == 0 && LAN_CompareCommCookies(e->commcookie, cc) == 0)
            return e;
    return nullptr;
}

enum class Dup { none, answered, inProcess };

// Caller holds the tracker semaphore.
Dup LAN_HandleDuplicate(LanServerInfo *srv, const lanheader *h, const unsigned char *cc, lanheader **copy)
{
    if (!tracked(h))
        return Dup::none;
    for (TrackerEntry *e = srv->next; e != reinterpret_cast<TrackerEntry *>(srv); e = e->next) {
        if (CompareHeaderId(e->header, h) != 0)
            continue;
        if (LAN_CompareCommCookies(e->commcookie, cc) != 0) {
            char a[64], b[64], c[64], d[64];
            OSL_Log(LOG_LEVEL_SP,
                    "Duplicate message ids from different senders. \nCurrent  comm %s id %s \nIncoming comm %s id %s\n",
                    bytesToString(e->commcookie, 16, a), bytesToString(e->header->messageID, 16, b),
                    bytesToString(cc, 16, c), bytesToString(h->messageID, 16, d));
            continue;
        }
        if (e->reply) {
            *copy = LAN_MakeMessageCopy(e->reply);
            if (!*copy)
                return Dup::inProcess;
            numDupsRepliedTo++;
            char a[64];
            OSL_Log(LOG_LEVEL_SP, "LAN_HandleDuplicate: Found duplicate message. id:%s\n",
                    bytesToString(h->messageID, 16, a));
            return Dup::answered;
        }
        return Dup::inProcess;
    }
    return Dup::none;
}

// Caller holds the tracker semaphore and, in that same hold, found no entry for the request
// (LAN_HandleDuplicate): the list need not be walked a second time.
void LAN_RegisterInProcess(LanServerInfo *srv, const lanheader *h, const unsigned char *cc)
{
    if (!tracked(h))
        return;
    OSL_Log(LOG_LEVEL_DEBUG1, "Adding to dup tracker %d %d %d %d\n", (signed char)cc[0], (signed char)cc[1],
            (signed char)cc[2], (signed char)cc[3]);
    auto *e = static_cast<TrackerEntry *>(cormem_memalign(-8, sizeof(TrackerEntry), "rcrt"));
    if (!e)
        return;
    e->header = LAN_MakeHeaderCopy(h);
    if (!e->header) {
        cormem_free(e);
        return;
    }
    memcpy(e->commcookie, cc, MDC_COMMCOOKIE_BYTES);
    auto *head = reinterpret_cast<TrackerEntry *>(srv);
    e->next = head;
    e->prev = srv->prev;
    srv->prev->next = e;
    srv->prev = e;
}

void freeEntry(LanServerInfo *srv, TrackerEntry *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    if (e->reply)
        srv->answered--;
    cormem_free(e->header);
    if (e->reply)
        cormem_free(e->reply);
    cormem_free(e);
}

void LAN_RegisterComplete(LanServerInfo *srv, const lanheader *h, const unsigned char *cc, const lanheader *reply)
{
    if (!tracked(h))
        return;
    OSL_SemDown(srv->trackerSem);
    TrackerEntry *e = HeaderInList(srv, h, cc);
    if (e) {
        lanheader *copy = reply ? LAN_MakeMessageCopy(reply) : nullptr;
        if (copy) {
            if (e->reply)
                cormem_free(e->reply);
            else
                srv->answered++;
            e->reply = copy;
        } else if (!e->reply) {
            // Nothing to answer a retry with: an entry left "in process" would drop every retry of
            // this request for good, and the purge only ever removes answered entries.
            freeEntry(srv, e);
        }
    }
    OSL_SemUp(srv->trackerSem);
}


void PurgeTrackerList(LanServerInfo *srv)
{
    if (!g_TrackMessages)
        return;
    OSL_SemDown(srv->trackerSem);
    uint32_t limit = (uint32_t)g_MaxDuplicateMessages;
    if (srv->answered > limit) {
        for (TrackerEntry *e = srv->next, *nx; e != reinterpret_cast<TrackerEntry *>(srv) && srv->answered >= limit;
             e = nx) {
            nx = e->next;
            if (!e->reply)
                continue;
            OSL_Log(LOG_LEVEL_SP, "purging tracker\n");
            freeEntry(srv, e);
        }
    }
    OSL_SemUp(srv->trackerSem);
}

}  // namespace

int LAN_CompareMessageCookies(const unsigned char *a, const unsigned char *b)
{
    return memcmp(a, b, MDC_MSGCOOKIE_BYTES) ? 1 : 0;
}

int LAN_CompareCommCookies(const unsigned char *a, const unsigned char *b)
{
    return memcmp(a, b, MDC_COMMCOOKIE_BYTES) ? 1 : 0;
}

int LAN_InitServer(LanServerInfo **out)
{
    if (g_MaxDuplicateMessages < 1) {
        g_TrackMessages = 0;
        OSL_Log(LOG_LEVEL_PRINT, "Tracking messages for duplicate detection is DISABLED.\n");
    } else {
        g_TrackMessages = 1;
        OSL_Log(LOG_LEVEL_PRINT, "Tracking %d messages for duplicate detection.\n", g_MaxDuplicateMessages);
    }
    auto *srv = static_cast<LanServerInfo *>(cormem_memalign(-8, sizeof(LanServerInfo), "isif"));
    if (!srv) {
        *out = nullptr;
        return FS_E_NOMEM;
    }
    srv->trackerSem = OSL_SemCreate(OSL_SEM_PRIVATE);
    srv->next = srv->prev = reinterpret_cast<TrackerEntry *>(srv);
    *out = srv;
    return 0;
}

void LAN_ResetServer(LanServerInfo *srv)
{
    OSL_SemDown(srv->trackerSem);
    while (srv->next != reinterpret_cast<TrackerEntry *>(srv))
        freeEntry(srv, srv->next);
    OSL_SemUp(srv->trackerSem);
}

int LAN_RegisterMessageHandler(LanServerInfo *srv, int code, LanMessageHandler handler)
{
    if (code < 0 || code >= MDC_HANDLERS)
        return 1;
    srv->handlers[code] = handler;
    return 0;
}

lanheader *BuildReply(const lanheader *hdr, int result)
{
    auto *r = static_cast<lanheader *>(cormem_memalign(-8, sizeof(lanheader), "brrr"));
    if (!r)
        return nullptr;
    memcpy(r, hdr, sizeof(lanheader));
    r->byteOrder = SP_BYTEORDER;
    r->length = sizeof(lanheader);
    // Negated as a 32-bit word: the lowest code, which any sender can put there, stays itself.
    r->functionCode = (FSLONG)(0u - (uint32_t)hdr->functionCode);
    r->result = result;
    return r;
}

void LAN_DumpInfo(void)
{
    OSL_Log(LOG_LEVEL_PRINT, "Number of duplicate messages responded to: %d\n", numDupsRepliedTo);
    OSL_Log(LOG_LEVEL_PRINT, "Number of duplicate messages dropped:      %d\n", numDupsDropped);
}

lanheader *LAN_ProcessMessage(unsigned char *dgram, int count, LanServerInfo *srv, const unsigned char *commcookie)
{
    OSL_Log(LOG_LEVEL_SP, "LANSERVER: received message\n");
    if (count < 0)
        count = 0;
    int room = count > kRequestRoom ? count : kRequestRoom;
    auto *req = static_cast<lanheader *>(cormem_memalign(-8, room, "lnrq"));
    if (!req)
        return nullptr;
    memcpy(req, dgram, count);
    lanheader *reply = nullptr;

    LANSUP_TransLanHeader(req, room);
    if ((uint32_t)req->length < sizeof(lanheader)) {
        OSL_Log(LOG_LEVEL_SP, "LANSERVER: invalid message length, min allowed message length %u length received %u\n",
                (unsigned)sizeof(lanheader), (unsigned)req->length);
        reply = BuildReply(req, FS_E_MSGLENGTH);
    } else {
        if ((uint32_t)req->length > (uint32_t)count)
            OSL_Log(LOG_LEVEL_SP, "LANSERVER: header length %u;receive length mismatch %u\n", (unsigned)req->length,
                    (unsigned)count);
        OSL_SemDown(srv->trackerSem);
        Dup d = LAN_HandleDuplicate(srv, req, commcookie, &reply);
        if (d == Dup::inProcess) {
            OSL_Log(LOG_LEVEL_SP, "Dropping duplicate message.\n");
            numDupsDropped++;
            OSL_SemUp(srv->trackerSem);
            cormem_free(req);
            return nullptr;
        }
        if (d == Dup::none)
            LAN_RegisterInProcess(srv, req, commcookie);
        OSL_SemUp(srv->trackerSem);
        if (d == Dup::none) {
            int fc = req->functionCode;
            LanMessageHandler h = (fc >= 0 && fc < MDC_HANDLERS) ? srv->handlers[fc] : nullptr;
            reply = h ? h(req, commcookie) : BuildReply(req, FS_E_NOHANDLER);
            LAN_RegisterComplete(srv, req, commcookie, reply);
        }
    }
    PurgeTrackerList(srv);
    cormem_free(req);
    return reply;
}
