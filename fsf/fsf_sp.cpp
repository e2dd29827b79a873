// The SP client: GetVolume, GetInitialMap, GetExtendedMap, SetSize and Close as the core sends
// them, and the file's lease, key, map and sizes in its open-file record.
#include <cstdio>
#include <cstring>

#include "fsf/fsf.h"
#include "runtime/core/cormem.h"
#include "runtime/core/fsmdcsup.h"
#include "runtime/core/log.h"
#include "runtime/core/spsup.h"

namespace {

constexpr int kMapReply = SP_MAXREPLY;
constexpr int kDefaultRenewedLease = 5000;
constexpr int32_t kInfiniteLease = 2147483647;
constexpr int kMaxMapRounds = 64;   // GetExtendedMap rounds one wanted allocation may take

void dumpReply(const void *reply, int len)
{
    if (g_CorvaneConfig->logLevel >= LOG_LEVEL_SP)
        SPSUP_DumpMessage(reply, len);
}

// A block size the I/O engine can align to: a power of two from 512 bytes to 1 MiB.
bool goodBlockSize(int32_t bs) { return bs >= 512 && bs <= (1 << 20) && (bs & (bs - 1)) == 0; }

// A received map whose head and extents lie inside the avail bytes it came in, of a kind the
// engine knows, whose msgLen covers its extents: the map is copied by msgLen and walked by
// nExtents, so both must be true of what arrived.
bool goodMap(const FSMapInfo *m, int avail)
{
    if (avail < FSMAPINFO_HEADSIZE || m->extentType < FS_EXT_COMPACT || m->extentType > FS_EXT_CANONICAL ||
        m->nExtents < 0 || FSMDCSUP_CheckMapInfo(m, avail) != 0)
        return false;
    int64_t need = FSMAPINFO_HEADSIZE + (int64_t)m->nExtents * FSMapInfo_ExtentSize(m->extentType);
    return m->msgLen >= need && m->msgLen <= avail;
}

bool sameCookie(const unsigned char *a, const unsigned char *b) { return memcmp(a, b, FS_COOKIE_BYTES) == 0; }

// Share, a 0 unit, the file name and a 0 unit, as the controller reads them. A name that does
// not fit whole is refused: a cut name may be another file's.
bool putNames(FSUNI *dst, int units, const char *share, const char *name)
{
    int ls = (int)strlen(share), ln = (int)strlen(name);
    if (ls + 1 + ln + 1 > units)
        return false;
    OSL_MultiByte2Uni(dst, share, ls + 1);
    OSL_MultiByte2Uni(dst + ls + 1, name, ln + 1);
    return true;
}

// The size the controller is told goes no further than the file's allocation, as far as fused
// writes reach; a file that runs over NFS, or had writes go over NFS, grew through NFS too, and
// the server's file holds those bytes itself.
int64_t sizeToSend(const IR *ir, int64_t size)
{
    if (size != -1 && ir->map && size > ir->map->allocation && !ir->forceLAN && !ir->nfsWritten)
        return ir->map->allocation;
    return size;
}

// GetInitialMap requests that got no answer. The controller may still serve one after the client
// gave up on it: the lease it makes then is held for no open, and keeps the file at what was
// allocated ahead for it, and the disk space behind that, until it lapses, whoever closes the file
// meanwhile. Once the controller answers again each is sent once more, with its own message id:
// the controller answers a repeated id from the reply it kept, and a GetInitialMap handled again
// gets the lease it made before; the lease named there is given back.
constexpr int kAbandonedSlots = 8;
constexpr int kSettleTries = 3;   // sends of one request that find no answer before it is dropped

struct Abandoned {
    LanGetInitialMap req;
    char host[FSF_HOST_BYTES];
    int tries;
    bool used;
};
Abandoned g_abandoned[kAbandonedSlots];

void *abandonedSem()
{
    static void *sem = OSL_SemCreate(OSL_SEM_PRIVATE);
    return sem;
}

// The reply is the controller's answer to req (a header-only error reply included).
bool answered(const lanheader *req, const lanheader *rep, int functionCode)
{
    return memcmp(rep->messageID, req->messageID, sizeof req->messageID) == 0 && rep->functionCode == -functionCode;
}

// Keeps a copy of a request that got no answer; a full table gives up its oldest entry.
void keepAbandoned(const LanGetInitialMap *req, const char *host, int tries)
{
    OSL_SemDown(abandonedSem());
    Abandoned *slot = nullptr;
    for (Abandoned &a : g_abandoned)
        if (!a.used) {
            slot = &a;
            break;
        }
    if (!slot) {
        memmove(&g_abandoned[0], &g_abandoned[1], sizeof(Abandoned) * (kAbandonedSlots - 1));
        slot = &g_abandoned[kAbandonedSlots - 1];
    }
    memcpy(&slot->req, req, sizeof *req);
    snprintf(slot->host, sizeof slot->host, "%s", host);
    slot->tries = tries;
    slot->used = true;
    OSL_SemUp(abandonedSem());
}

bool takeAbandoned(const char *host, Abandoned *out)
{
    OSL_SemDown(abandonedSem());
    bool found = false;
    for (Abandoned &a : g_abandoned)
        if (a.used && strcmp(a.host, host) == 0) {
            memcpy(out, &a, sizeof a);
            a.used = false;
            found = true;
            break;
        }
    OSL_SemUp(abandonedSem());
    return found;
}

// The controller of host answers again: the leases of its requests given up on are closed.
void settleAbandoned(const char *host)
{
    auto *a = static_cast<Abandoned *>(cormem_memalign(8, (int)sizeof(Abandoned) * kAbandonedSlots, "GIM3"));
    auto *reply = static_cast<unsigned char *>(cormem_memalign(8, kMapReply, "GIM4"));
    int n = 0;
    while (a && reply && n < kAbandonedSlots && takeAbandoned(host, &a[n]))
        n++;
    for (int i = 0; i < n; i++) {
        int got = kMapReply;
        int rc = fsfLAN_SendAndReceiveWithTimeout(host, &a[i].req, reply, &got, nullptr);
        auto *resp = reinterpret_cast<LanGetInitialMapResp *>(reply);
        if (rc == 0 || rc == FS_E_OVERFLOW) {
            SPSUP_TransLanGetInitialMapResp(reply, got);
            if (resp->result == 0 || resp->result == FS_E_PARTIAL) {
                OSL_Log(LOG_LEVEL_INFO, "GetInitialMap given up on was served: lease 0x%x given back\n", resp->key);
                fsfsp_CloseKey(resp->key, -1, host);
            }
        } else if (!answered(&a[i].req.hdr, &resp->hdr, SP_FC_GETINITIALMAP) && a[i].tries + 1 < kSettleTries) {
            keepAbandoned(&a[i].req, host, a[i].tries + 1);
        }
    }
    if (reply)
        cormem_free(reply);
    if (a)
        cormem_free(a);
}

} // namespace

extern "C" {

int fsfsp_GetVol(const FusedMount *tmpl, VolInfo **volCopy, const unsigned char *cookie)
{
    auto *reply = static_cast<unsigned char *>(cormem_memalign(-8, kMapReply, "GV__"));
    if (!reply)
        return FS_E_NOMEM;
    LanGetVolume req;
    memset(&req, 0, sizeof req);
    OSL_MultiByte2Uni(req.path, tmpl->share, SP_PATH_UNITS);
    if (cookie)
        memcpy(req.volumeCookie, cookie, FS_COOKIE_BYTES);
    fsfsp_InitMsgHeader(&req.hdr, sizeof req, SP_FC_GETVOLUME, LAN_FLAG_TRACK);

    int got = kMapReply;
    int rc = fsfLAN_SendAndReceiveWithTimeout(tmpl->host, &req, reply, &got, nullptr);
    if (rc == FS_E_OVERFLOW)
        rc = FS_E_INVALID_MAP;   // a volume description is of no use cut
    if (rc == 0) {
        auto *resp = reinterpret_cast<LanGetVolumeResp *>(reply);
        bool whole = SPSUP_TransLanGetVolumeResp(reply, got) == 0;
        dumpReply(reply, got);
        const VolInfo *vi = &resp->volInfo;
        if (got < SP_GETVOLUME_RESP_HEAD + VOLINFO_HEADSIZE || vi->nDisks == 0) {
            rc = resp->result == FS_E_OSLEVEL ? FS_E_OSLEVEL : FS_E_NODISKS;
        } else if (resp->result != 0) {
            rc = resp->result;
        } else if (!whole || FSMDCSUP_DisksInside(vi, got - SP_GETVOLUME_RESP_HEAD) != (int)vi->nDisks ||
                   !goodBlockSize(vi->BlockSize)) {
            OSL_Log(LOG_LEVEL_ERROR, "GetVolume: volume description of %d disks, block size %d, in %d bytes refused\n",
                    (int)vi->nDisks, vi->BlockSize, got);
            rc = FS_E_IVPARAM;
        } else {
            int size = VolInfo_Size((int)vi->nDisks);
            auto *copy = static_cast<VolInfo *>(cormem_memalign(-8, size, "GV1_"));
            if (!copy) {
                rc = FS_E_NOMEM;
            } else {
                memcpy(copy, vi, size);
                *volCopy = copy;
            }
        }
    }
    cormem_free(reply);
    return rc;
}

int adjust_map(const VolInfo *vol, int availBytes, FSMapInfo *map)
{
    OSL_Log(LOG_LEVEL_SP, "adjust_map On input: msgLen:%d nextents:%d offset:%lld fileBytes:%lld\n", map->msgLen,
            map->nExtents, (long long)map->fileOffset, (long long)map->fileBytes);
    int size = maputils_getExtentSize(map);
    map->nExtents = (availBytes - FSMAPINFO_HEADSIZE) / size;
    if (map->nExtents < 0)
        map->nExtents = 0;
    map->msgLen = map->nExtents * size + FSMAPINFO_HEADSIZE;
    int64_t bytes = 0;
    for (int i = 0; i < map->nExtents; i++)
        bytes += maputils_getLength(vol, map, i);
    map->fileBytes = bytes;
    OSL_Log(LOG_LEVEL_SP, "adjust_map On exit: msgLen:%d nextents:%d offset:%lld fileBytes:%lld\n", map->msgLen,
            map->nExtents, (long long)map->fileOffset, (long long)map->fileBytes);
    return 1;
}

int handleNewMap(IR *ir, FSMapInfo *map, int64_t wantedAlloc, int flags)
{
    int64_t before = ir->map ? ir->map->allocation : -1;
    int rc = maputils_ResetMap(ir, map);
    if (rc != 0) {
        OSL_Log(LOG_LEVEL_ERROR, "fsfsp: In handleNewMap result from maputils_ResetMap: %d\n", rc);
        return rc;
    }
    // What the controller holds is the received map's size; the file here may be longer
    // already (writes not yet sent), and then keeps its own size, which is still to be sent.
    if (map->fileSize > fsf_getFileSize_cb(ir))
        fsf_setFileSize(ir, map->fileSize);
    ir->sizeSent = map->fileSize;
    if (wantedAlloc == -1 || map->allocation >= wantedAlloc)
        return 0;
    if (map->nExtents == 0)
        return FS_E_NOSPACE;
    if (ir->map && ir->map->allocation <= before) {
        OSL_Log(LOG_LEVEL_ERROR, "handleNewMap: allocation stays at %lld below %lld\n",
                (long long)ir->map->allocation, (long long)wantedAlloc);
        return FS_E_NOSPACE;
    }
    OSL_Log(LOG_LEVEL_SP, "handleNewMap: minallocation of %lld not reached, recursing.\n", (long long)wantedAlloc);
    return fsfsp_GetExtendedMap(ir, wantedAlloc, ir->map ? ir->map->allocation : 0, flags);
}

int adjustVol(IR *ir, const unsigned char *cookie, int byCookie)
{
    FusedMount *old = ir->mount;
    FusedMount *now = byCookie ? fsf_FindMountByCookie(cookie) : nullptr;
    if (!now) {
        FusedMount tmpl;
        memset(&tmpl, 0, sizeof tmpl);
        if (!byCookie) {
            snprintf(tmpl.mountPath, sizeof tmpl.mountPath, "%s", old->mountPath);
            snprintf(tmpl.share, sizeof tmpl.share, "%s", old->share);
        }
        snprintf(tmpl.host, sizeof tmpl.host, "%s", old->host);
        FusedMount *added = nullptr;
        int rc = fsf_GetAndAddMount(&tmpl, cookie, &added);
        if (rc != 0)
            return rc;
        if (!added) {
            OSL_Log(LOG_LEVEL_ERROR, "adjustVol: Still could not find-by-mount: [%s]\n", tmpl.mountPath);
            return -334;
        }
        fsf_lock();
        added->refCount++;
        fsf_unlock();
        now = added;
    }
    // The record holds one reference on its mount for each of its opens: move them all.
    fsf_lock();
    now->refCount += ir->openCount - 1;
    old->refCount -= ir->openCount;
    ir->mount = now;
    fsf_unlock();
    return 0;
}

int fsfsp_GetInitialMap(IR *ir, int quiet, int64_t wantedAlloc)
{
    if (!ir)
        return -335;
    if (!ir->mount)
        return -356;
    if (!ir->path)
        return -357;
    auto *req = static_cast<LanGetInitialMap *>(cormem_memalign(-8, sizeof(LanGetInitialMap), "GIM0"));
    if (!req)
        return FS_E_NOMEM;
    CorvaneConfig *cfg = g_CorvaneConfig;
    unsigned char *reply = nullptr;
    char *text = nullptr;
    int rc = 0;
    bool settle = false;   // the controller answered
    for (int round = 0;; round++) {
        if (!reply)
            reply = static_cast<unsigned char *>(cormem_memalign(8, kMapReply, "GIM1"));
        if (!text)
            text = static_cast<char *>(cormem_memalign(8, 4096, "GIM2"));
        if (!reply || !text) {
            rc = FS_E_NOMEM;
            break;
        }
        memset(req, 0, sizeof *req);
        fsfsp_InitMsgHeader(&req->hdr, sizeof *req, SP_FC_GETINITIALMAP, LAN_FLAG_TRACK);
        size_t cut = strlen(ir->mount->mountPath);
        const char *name = strlen(ir->path) >= cut ? ir->path + cut : "";
        snprintf(text, 4096, "%s|%s", ir->mount->share, name);
        OSL_Log(LOG_LEVEL_SP, "GetInitialMap [%s] HyperExt %s\n", text, ir->hyperExcluded ? "FALSE" : "TRUE");
        if (!putNames(req->names, SP_PATH_UNITS, ir->mount->share, name)) {
            OSL_Log(LOG_LEVEL_ERROR, "GetInitialMap: name too long for the request: [%s]\n", ir->path);
            rc = FS_E_IVPARAM;
            break;
        }
        req->filesize = -1;
        req->allocsize = -1;
        bool writable = (ir->mode & FSF_MODE_WRITE) != 0;
        if (writable) {
            if (ir->hyperExcluded)
                req->allocsize = 0;
            else
                req->allocsize = wantedAlloc > cfg->hyper1 ? wantedAlloc : cfg->hyper1;
        }
        if (ir->mapRequests > 0 || writable) {
            req->lease = cfg->writeLease;
        } else {
            req->lease = cfg->readLease;
            if (req->lease == -1)
                req->flag |= FS_M_FLAG_UNLOCKED;
        }
        req->intention = ir->mode == FSF_MODE_READ ? FS_INTENT_READ : 0;
        ir->mapRequests++;

        uint32_t sendTime = 0;
        int got = kMapReply;
        rc = fsfLAN_SendAndReceiveWithTimeout(ir->mount->host, req, reply, &got, &sendTime);
        auto *resp = reinterpret_cast<LanGetInitialMapResp *>(reply);
        bool whole = (rc == 0 || rc == FS_E_OVERFLOW) && SPSUP_TransLanGetInitialMapResp(reply, got) == 0;
        int mapBytes = got - SP_GETINITIALMAP_RESP_HEAD;
        if (rc == FS_E_OVERFLOW) {
            if (got >= SP_GETINITIALMAP_RESP_HEAD + FSMAPINFO_HEADSIZE)
                rc = adjust_map(ir->mount->volume, mapBytes, &resp->mapInfo) == 1 ? 0 : rc;
            whole = true;
        }
        if (rc != 0) {
            OSL_Log(LOG_LEVEL_ERROR, "Error getting initial map(1):%d\n", rc);
            if (!answered(&req->hdr, &resp->hdr, SP_FC_GETINITIALMAP))
                keepAbandoned(req, ir->mount->host, 0);
            break;
        }
        settle = true;
        dumpReply(reply, got);
        rc = resp->result == FS_E_PARTIAL ? 0 : resp->result;
        if (rc == FS_E_NOLIBRARY || rc == FS_E_REDOVOL) {
            OSL_Log(LOG_LEVEL_PRINT, "Redo vol %d\n", rc);
            adjustVol(ir, resp->volumeCookie, 0);   // the next round shows whether it helped
            if (round == 0)
                continue;
        }
        if (rc == 0) {
            OSL_Log(LOG_LEVEL_DEBUG1, "just got initial map: key:0x%x\n", resp->key);
            if (!whole || !goodMap(&resp->mapInfo, mapBytes)) {
                OSL_Log(LOG_LEVEL_ERROR, "GetInitialMap: map of %d extents in %d bytes refused\n",
                        resp->mapInfo.nExtents, mapBytes);
                rc = FS_E_INVALID_MAP;
                break;
            }
            if (!sameCookie(resp->volumeCookie, ir->mount->volume->Cookie)) {
                OSL_Log(LOG_LEVEL_INFO, "Different volume\n");
                rc = adjustVol(ir, resp->volumeCookie, 1);
                if (rc != 0)
                    break;
            }
            ir->key = resp->key;
            int32_t lease = resp->lease;
            if (req->lease == -1) {
                ir->infiniteLease = 1;
                lease = kInfiniteLease;
            }
            ir->leaseLength = (uint32_t)lease;
            ir->leaseStart = sendTime;
            memcpy(ir->fileCookie, resp->fileCookie, FS_COOKIE_BYTES);
            rc = handleNewMap(ir, &resp->mapInfo, wantedAlloc, 0);
        } else if (!(rc == FS_E_NOLIBRARY && quiet)) {
            OSL_Log(LOG_LEVEL_ERROR, "Error getting initial map:%d for [%s]\n", rc, ir->path);
        }
        ir->lastSizeUpdate = (uint32_t)OSL_MSeconds();
        break;
    }
    cormem_free(text);
    cormem_free(reply);
    cormem_free(req);
    if (settle)
        settleAbandoned(ir->mount->host);
    if (rc == 0)
        ir->fakeMap = 0;
    return rc;
}

// One GetExtendedMap exchange; bare asks for the wanted allocation without the HYPER extension.
static int extendedMap(IR *ir, int64_t wantedAlloc, int64_t start, int flags, bool bare)
{
    auto *req = static_cast<LanGetExtendedMap *>(cormem_memalign(-8, sizeof(LanGetExtendedMap), "GEM0"));
    if (!req)
        return FS_E_NOMEM;
    int rc;
    if (ir->fakeMap) {
        rc = fsfsp_GetInitialMap(ir, 1, wantedAlloc);
        if (rc != 0 || (ir->map && wantedAlloc < ir->map->allocation)) {
            cormem_free(req);
            return rc;
        }
    }
    CorvaneConfig *cfg = g_CorvaneConfig;
    OSL_Log(LOG_LEVEL_SP, "GetExtendedMap [%s] HyperExt: %s\n", ir->path, ir->hyperExcluded ? "FALSE" : "TRUE");
    req->lease = cfg->writeLease;
    req->key = ir->key;
    int64_t size = fsf_getFileSize_cb(ir);
    if (size != sizeToSend(ir, size)) {
        OSL_Log(LOG_LEVEL_DEBUG1, "trimming filesize before :%lld  after:%lld\n", (long long)size,
                (long long)ir->map->allocation);
        size = ir->map->allocation;
    }
    ir->lastSizeUpdate = (uint32_t)OSL_MSeconds();
    if (wantedAlloc == -1) {
        req->allocation = -1;
        req->filesize = -1;
    } else {
        req->filesize = size;
        req->allocation = ir->hyperExcluded || bare ? wantedAlloc : wantedAlloc + cfg->hyper2;
        if (req->allocation < size)
            req->allocation = size;
    }
    req->start = start;
    req->length = -1;
    req->flag = flags | (ir->staleMap ? 16 : 0);

    auto *reply = static_cast<unsigned char *>(cormem_memalign(8, kMapReply, "GEM1"));
    if (!reply) {
        cormem_free(req);
        return FS_E_NOMEM;
    }
    fsfsp_InitMsgHeader(&req->hdr, sizeof *req, SP_FC_GETEXTENDEDMAP, LAN_FLAG_TRACK);
    ir->mapRequests++;
    uint32_t sendTime = 0;
    int got = kMapReply;
    rc = fsfLAN_SendAndReceiveWithTimeout(ir->mount->host, req, reply, &got, &sendTime);
    auto *resp = reinterpret_cast<LanGetExtendedMapResp *>(reply);
    bool whole = (rc == 0 || rc == FS_E_OVERFLOW) && SPSUP_TransLanGetExtendedMapResp(reply, got) == 0;
    int mapBytes = got - SP_GETEXTENDEDMAP_RESP_HEAD;
    if (rc == FS_E_OVERFLOW && got >= SP_GETEXTENDEDMAP_RESP_HEAD + FSMAPINFO_HEADSIZE) {
        rc = adjust_map(ir->mount->volume, mapBytes, &resp->mapInfo) == 1 ? 0 : rc;
        whole = true;
    }
    if (rc != 0) {
        OSL_Log(LOG_LEVEL_ERROR, "Error getting extended map(1):%d for [%s] key:0x%x\n", rc, ir->path, ir->key);
    } else {
        dumpReply(reply, got);
        rc = resp->result == FS_E_PARTIAL ? 0 : resp->result;
        if (rc == 0 && (!whole || !goodMap(&resp->mapInfo, mapBytes))) {
            OSL_Log(LOG_LEVEL_ERROR, "GetExtendedMap: map of %d extents in %d bytes refused\n",
                    resp->mapInfo.nExtents, mapBytes);
            rc = FS_E_INVALID_MAP;
        }
        if (rc == 0) {
            ir->leaseLength = (uint32_t)resp->lease;
            ir->leaseStart = sendTime;
            rc = handleNewMap(ir, &resp->mapInfo, wantedAlloc, flags);
        } else {
            OSL_Log(LOG_LEVEL_ERROR, "Error getting extended map:%d for [%s] key:0x%x\n", rc, ir->path, ir->key);
        }
    }
    cormem_free(reply);
    cormem_free(req);
    return rc;
}

int fsfsp_GetExtendedMap(IR *ir, int64_t wantedAlloc, int64_t start, int flags)
{
    // Each round that does not reach the wanted allocation asks again (through handleNewMap);
    // the rounds of one chain are counted so that a controller that keeps answering with a
    // little more cannot hold the caller for ever.
    static thread_local int t_depth = 0;
    static thread_local bool t_bare = false;
    if (t_depth >= kMaxMapRounds)
        return FS_E_NOSPACE;
    struct Depth {
        Depth() { t_depth++; }
        ~Depth() { t_depth--; }
    } depth;

    int rc = extendedMap(ir, wantedAlloc, start, flags, t_bare);
    // The extension is room ahead of the writes, which a volume short of space does not give:
    // the chain that asked for it ends without the wanted allocation, and the write's own bytes
    // are asked for alone. Only they decide whether the volume is full.
    if (rc == FS_E_NOSPACE && t_depth == 1 && !t_bare && wantedAlloc != -1 && !ir->hyperExcluded &&
        g_CorvaneConfig->hyper2 > 0) {
        OSL_Log(LOG_LEVEL_SP, "GetExtendedMap [%s]: no room ahead, asking for %lld alone\n", ir->path,
                (long long)wantedAlloc);
        t_bare = true;
        rc = extendedMap(ir, wantedAlloc, ir->map ? ir->map->allocation : start, flags, true);
        t_bare = false;
    }
    return rc;
}

int fsfsp_setSize(IR *ir, int64_t size)
{
    if (ir->fakeMap) {
        OSL_Log(LOG_LEVEL_INFO, "fsfsp_setSize called with fake map\n");
        return 0;
    }
    size = sizeToSend(ir, size);
    OSL_Log(LOG_LEVEL_SP, "fsfsp_setSize: key:0x%x mode:%d size:%lld\n", ir->key, ir->mode, (long long)size);
    CorvaneConfig *cfg = g_CorvaneConfig;
    LanSetSize req;
    memset(&req, 0, sizeof req);
    fsfsp_InitMsgHeader(&req.hdr, sizeof req, SP_FC_SETSIZE, LAN_FLAG_TRACK);
    req.filesize = size;
    req.lease = ir->mode == FSF_MODE_READ ? cfg->readLease : cfg->writeLease;
    req.key = ir->key;
    LanSetSizeResp resp;
    int got = sizeof resp;
    uint32_t sendTime = 0;
    int rc = fsfLAN_SendAndReceiveWithTimeout(ir->mount->host, &req, &resp, &got, &sendTime);
    if (rc == 0) {
        SPSUP_TransLanSetSizeResp(&resp, got);
        dumpReply(&resp, got);
        rc = resp.result;
        if (rc != 0) {
            OSL_Log(LOG_LEVEL_ERROR, "setSize error:%d\n", rc);
        } else {
            int32_t lease = resp.lease ? resp.lease : req.lease ? req.lease : kDefaultRenewedLease;
            ir->leaseLength = (uint32_t)lease;
            ir->leaseStart = sendTime;
        }
    }
    ir->lastSizeUpdate = (uint32_t)OSL_MSeconds();
    if (rc == 0)
        ir->sizeSent = size;
    return rc;
}

int fsfsp_renewLease(IR *ir)
{
    OSL_Log(LOG_LEVEL_SP, "Renewing lease for key:0x%x\n", ir->key);
    int rc = fsfsp_setSize(ir, -1);
    if (rc != 0)
        OSL_Log(LOG_LEVEL_ERROR, "Error %d renewing lease for key 0x%x. Increase renewal value.\n", rc, ir->key);
    OSL_Log(LOG_LEVEL_SP, "Renewing lease result:%d\n", rc);
    return rc;
}

int fsfsp_CloseKey(uint32_t key, int64_t size, const char *host)
{
    LanClose req;
    memset(&req, 0, sizeof req);
    fsfsp_InitMsgHeader(&req.hdr, sizeof req, SP_FC_CLOSE, LAN_FLAG_TRACK);
    req.filesize = size;
    req.key = key;
    LanCloseResp resp;
    int got = sizeof resp;
    int rc = fsfLAN_SendAndReceiveWithTimeout(host, &req, &resp, &got, nullptr);
    if (rc != 0) {
        OSL_Log(LOG_LEVEL_ERROR, "SP_Close failed with error %d\n", rc);
    } else {
        OSL_Log(LOG_LEVEL_DEBUG1, "just closed key:0x%x\n", key);
        SPSUP_TransLanCloseResp(&resp, got);
        dumpReply(&resp, got);
        rc = resp.result;
        if (rc == FS_E_INVALID_KEY) {
            if (size != -1)
                OSL_Log(LOG_LEVEL_ERROR, "fsf_close failed, invalid key. key:%ld\n", (long)key);
        } else if (rc != 0) {
            OSL_Log(LOG_LEVEL_ERROR, "fsf_close failed, result:%d\n", rc);
        }
    }
    OSL_Log(LOG_LEVEL_DEBUG2, "fsf: closekey: returning:%d\n", rc);
    return rc;
}

int fsfsp_Close(IR *ir)
{
    if (ir->fakeMap) {
        OSL_Log(LOG_LEVEL_INFO, "fsfsp_Close called with fake map\n");
        return 0;
    }
    int64_t local = fsf_getFileSize_cb(ir);
    int64_t size = local;
    if (size == ir->sizeSent || ir->mode == FSF_MODE_READ)
        size = -1;
    size = sizeToSend(ir, size);
    int rc = fsfsp_CloseKey(ir->key, size, ir->mount->host);
    __atomic_fetch_add(&g_CorvaneStats->fileSizeBytes, local, __ATOMIC_RELAXED);
    if (rc == 0)
        settleAbandoned(ir->mount->host);
    return rc;
}

}
