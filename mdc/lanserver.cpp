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

TrackerEntry *head(LanServerInfo *srv) { return reinterpret_cast<TrackerEntry *>(srv); }

uint64_t word(const unsigned char *p)
{
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

// Bucket of the key (messageID, sender): message ids are mostly counter and clock bytes, so
// every word is mixed in before the high bits are taken.
TrackerEntry **bucketOf(LanServerInfo *srv, const unsigned char *id, const unsigned char *cc)
{
    uint64_t h = word(id) * 0x9e3779b97f4a7c15ull;
    h = (h ^ word(id + 8)) * 0xc2b2ae3d27d4eb4full;
    h = (h ^ word(cc)) * 0x165667b19e3779f9ull;
    h = (h ^ word(cc + 8)) * 0x9e3779b97f4a7c15ull;
    return &srv->buckets[(h >> 40) & (MDC_TRACKER_BUCKETS - 1)];
}

// Caller holds the tracker semaphore.
TrackerEntry *HeaderInList(LanServerInfo *srv, const lanheader *h, const unsigned char *cc)
{
    for (TrackerEntry *e = *bucketOf(srv, h->messageID, cc); e; e = e->hnext)
        if (LAN_CompareMessageCookies(e->header->messageID, h->messageID) == 0 &&
            LAN_CompareCommCookies(e->commcookie, cc) == 0)
            return e;
    return nullptr;
}

lanheader *storedReply(const TrackerEntry *e) { return __atomic_load_n(&e->reply, __ATOMIC_ACQUIRE); }

// Caller holds the tracker semaphore; the entry's memory is freed later by freeEntries.
void unlinkEntry(LanServerInfo *srv, TrackerEntry *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    for (TrackerEntry **p = bucketOf(srv, e->header->messageID, e->commcookie); *p; p = &(*p)->hnext) {
        if (*p == e) {
            *p = e->hnext;
            break;
        }
    }
    if (storedReply(e))
        __atomic_sub_fetch(&srv->answered, 1, __ATOMIC_RELAXED);
}

// Entries unlinked under the semaphore, chained through next, freed after it is released.
void freeEntries(TrackerEntry *e)
{
    while (e) {
        TrackerEntry *nx = e->next;
        cormem_free(e->header);
        cormem_free(e->reply);
        cormem_free(e);
        e = nx;
    }
}

// Caller holds the tracker semaphore. When more replies are stored than the limit, the oldest
// answered entries go until fewer than the limit are left; entries in process stay.
void PurgeTrackerList(LanServerInfo *srv, TrackerEntry **gone)
{
    uint32_t limit = (uint32_t)g_MaxDuplicateMessages;
    if (__atomic_load_n(&srv->answered, __ATOMIC_RELAXED) <= limit)
        return;
    for (TrackerEntry *e = srv->next, *nx; e != head(srv) && __atomic_load_n(&srv->answered, __ATOMIC_RELAXED) >= limit;
         e = nx) {
        nx = e->next;
        if (!storedReply(e))
            continue;
        OSL_Log(LOG_LEVEL_SP, "purging tracker\n");
        unlinkEntry(srv, e);
        e->next = *gone;
        *gone = e;
    }
}

enum class Dup { none, answered, inProcess };

// Caller holds the tracker semaphore.
Dup LAN_HandleDuplicate(LanServerInfo *srv, const lanheader *h, const unsigned char *cc, lanheader **copy)
{
    TrackerEntry *e = HeaderInList(srv, h, cc);
    if (!e)
        return Dup::none;
    lanheader *stored = storedReply(e);
    if (!stored)
        return Dup::inProcess;
    *copy = LAN_MakeMessageCopy(stored);
    if (!*copy)
        return Dup::inProcess;
    numDupsRepliedTo++;
    char a[64];
    OSL_Log(LOG_LEVEL_SP, "LAN_HandleDuplicate: Found duplicate message. id:%s\n", bytesToString(h->messageID, 16, a));
    return Dup::answered;
}

// A new entry for a tracked request, built before the tracker semaphore is taken.
TrackerEntry *newEntry(const lanheader *h, const unsigned char *cc)
{
    auto *e = static_cast<TrackerEntry *>(cormem_memalign(-8, sizeof(TrackerEntry), "rcrt"));
    if (!e)
        return nullptr;
    e->header = LAN_MakeHeaderCopy(h);
    if (!e->header) {
        cormem_free(e);
        return nullptr;
    }
    memcpy(e->commcookie, cc, MDC_COMMCOOKIE_BYTES);
    return e;
}

// Caller holds the tracker semaphore and found no entry for the request (LAN_HandleDuplicate).
void LAN_RegisterInProcess(LanServerInfo *srv, TrackerEntry *e)
{
    const unsigned char *cc = e->commcookie;
    OSL_Log(LOG_LEVEL_DEBUG1, "Adding to dup tracker %d %d %d %d\n", (signed char)cc[0], (signed char)cc[1],
            (signed char)cc[2], (signed char)cc[3]);
    e->next = head(srv);
    e->prev = srv->prev;
    srv->prev->next = e;
    srv->prev = e;
    TrackerEntry **b = bucketOf(srv, e->header->messageID, cc);
    e->hnext = *b;
    *b = e;
}

// Runs without the semaphore: an entry in process is only ever removed by the thread that
// handles its request, so the reply is published with one store that retries read under the
// semaphore. Only an entry left without a reply takes the semaphore, to go.
void LAN_RegisterComplete(LanServerInfo *srv, TrackerEntry *e, const lanheader *reply)
{
    lanheader *copy = reply ? LAN_MakeMessageCopy(reply) : nullptr;
    if (copy) {
        // Counted after it is published: a purge meanwhile may take the entry and count one
        // reply less than there is (it purges later, never more), and the count never drops
        // below 0, since a purge only removes an entry while at least the limit are counted.
        __atomic_store_n(&e->reply, copy, __ATOMIC_RELEASE);
        __atomic_add_fetch(&srv->answered, 1, __ATOMIC_RELAXED);
        return;
    }
    // Nothing to answer a retry with: an entry left "in process" would drop every retry of
    // this request for good, and the purge only ever removes answered entries.
    OSL_SemDown(srv->trackerSem);
    unlinkEntry(srv, e);
    OSL_SemUp(srv->trackerSem);
    e->next = nullptr;
    freeEntries(e);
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
    srv->next = srv->prev = head(srv);
    *out = srv;
    return 0;
}

void LAN_ResetServer(LanServerInfo *srv)
{
    TrackerEntry *gone = nullptr;
    OSL_SemDown(srv->trackerSem);
    while (srv->next != head(srv)) {
        TrackerEntry *e = srv->next;
        unlinkEntry(srv, e);
        e->next = gone;
        gone = e;
    }
    OSL_SemUp(srv->trackerSem);
    freeEntries(gone);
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
    // The usual request fits the copy on the stack; a larger one is copied to the heap.
    alignas(8) unsigned char local[kRequestRoom];
    int room = count > kRequestRoom ? count : kRequestRoom;
    lanheader *req = reinterpret_cast<lanheader *>(local);
    if (room > kRequestRoom) {
        req = static_cast<lanheader *>(cormem_memalign(8, room, "lnrq"));
        if (!req)
            return nullptr;
    }
    memcpy(req, dgram, count);
    memset(reinterpret_cast<unsigned char *>(req) + count, 0, room - count);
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
        // One hold of the tracker semaphore per request: purge, look-up and registration.
        TrackerEntry *entry = nullptr, *gone = nullptr;
        Dup d = Dup::none;
        if (tracked(req)) {
            entry = newEntry(req, commcookie);
            OSL_SemDown(srv->trackerSem);
            PurgeTrackerList(srv, &gone);
            d = LAN_HandleDuplicate(srv, req, commcookie, &reply);
            if (d == Dup::inProcess)
                numDupsDropped++;
            if (d == Dup::none && entry)
                LAN_RegisterInProcess(srv, entry);
            OSL_SemUp(srv->trackerSem);
            freeEntries(gone);
            if (d != Dup::none) {
                if (entry)
                    entry->next = nullptr;
                freeEntries(entry);
                entry = nullptr;
            }
        }
        if (d == Dup::inProcess) {
            OSL_Log(LOG_LEVEL_SP, "Dropping duplicate message.\n");
            if (req != reinterpret_cast<lanheader *>(local))
                cormem_free(req);
            return nullptr;
        }
        if (d == Dup::none) {
            int fc = req->functionCode;
            LanMessageHandler h = (fc >= 0 && fc < MDC_HANDLERS) ? srv->handlers[fc] : nullptr;
            reply = h ? h(req, commcookie) : BuildReply(req, FS_E_NOHANDLER);
            if (entry)
                LAN_RegisterComplete(srv, entry, reply);
        }
    }
    if (req != reinterpret_cast<lanheader *>(local))
        cormem_free(req);
    return reply;
}
