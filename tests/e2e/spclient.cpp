/*
 * Sends one request datagram over UDP and turns the answer into a body result and typed views of
 * the reply. The request methods fill a zeroed struct and pass it to call(), which completes the
 * header, resends on time-out and cuts the reply to the length its header gives. The readers
 * sp_volInfo, sp_initialMap and sp_compactExtents rely on that length for their bounds. open()
 * must succeed before a request is sent, and the pointers the readers return hold only while the
 * reply vector is left unchanged.
 */
#include "tests/e2e/spclient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "runtime/core/fsmdcsup.h"

bool SpClient::open(const std::string& address, int port)
{
    // The socket stays in the network namespace of the thread that opens it.
    // FusedSystem::serverMap relies on this: it opens in a thread moved to the client host's
    // namespace, then sends from its own.
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    return fd >= 0 && inet_pton(AF_INET, address.c_str(), &server.sin_addr) == 1;
}

SpClient::~SpClient()
{
    // The member close() hides the system call, hence the leading ::.
    if (fd >= 0)
        ::close(fd);
}

bool SpClient::call(void* req, int reqLen, int code, std::vector<unsigned char>& reply)
{
    auto* h = static_cast<lanheader*>(req);
    static std::mt19937_64 rng(std::random_device{}());
    h->byteOrder = SP_BYTEORDER;
    h->revision = SP_REVISION;
    // The id is drawn once per call and kept through its resends, so an answer to any send of this
    // request is accepted and one with another id is skipped.
    for (int i = 0; i < 16; i += 8) {
        uint64_t r = rng();
        memcpy(h->messageID + i, &r, 8);
    }
    h->functionCode = code;
    h->length = reqLen;
    h->flags = LAN_FLAG_TRACK;
    reply.assign(SP_MAXREPLY, 0);
    for (int attempt = 0; attempt < retries; attempt++) {
        if (sendto(fd, req, static_cast<size_t>(reqLen), 0, reinterpret_cast<sockaddr*>(&server), sizeof server) !=
            reqLen)
            return false;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The wait starts anew after each skipped datagram. With no answer at all, the
            // defaults make 3 sends of 3000 ms each, so 9 s pass before false.
            if (poll(&p, 1, timeoutMs) <= 0)
                break;
            ssize_t n = recv(fd, reply.data(), reply.size(), 0);
            if (n < static_cast<ssize_t>(sizeof(lanheader)))
                continue;
            lanheader rh;
            memcpy(&rh, reply.data(), sizeof rh);
            if (memcmp(rh.messageID, h->messageID, 16) != 0)
                continue;  // an answer to an earlier attempt
            // An answer carries the negated function code. 52 is the least length because
            // bodyResult reads 4 bytes at offset 48. A matching id with a bad head ends the call
            // without another send.
            if (rh.functionCode != -code || rh.length > n || rh.length < 52)
                return false;
            reply.resize(static_cast<size_t>(rh.length));
            return true;
        }
    }
    return false;
}

static int bodyResult(const std::vector<unsigned char>& r)
{
    int32_t v;
    memcpy(&v, r.data() + 48, 4);
    return v;
}

std::vector<FSUNI> sp_uni(const std::string& s)
{
    return std::vector<FSUNI>(s.begin(), s.end());
}

int SpClient::getVolume(const std::string& share, std::vector<unsigned char>& reply)
{
    LanGetVolume q;
    memset(&q, 0, sizeof q);
    auto u = sp_uni(share);
    if (u.size() >= SP_PATH_UNITS)
        return -1;
    if (!u.empty())
        memcpy(q.path, u.data(), u.size() * 2);
    if (!call(&q, sizeof q, SP_FC_GETVOLUME, reply) || reply.size() < SP_GETVOLUME_RESP_HEAD + VOLINFO_HEADSIZE)
        return -1;
    return bodyResult(reply);
}

int SpClient::getInitialMap(const std::string& share, const std::string& file, int intention, int64_t filesize,
                            int64_t allocsize, std::vector<unsigned char>& reply, int flag)
{
    LanGetInitialMap q;
    memset(&q, 0, sizeof q);
    q.filesize = filesize;
    q.allocsize = allocsize;
    q.intention = intention;
    q.flag = flag;
    auto s = sp_uni(share), f = sp_uni(file);
    // The 2 counts a zero unit after each name, left by the memset. Share "/export/data" takes
    // units 0 to 11, so the file name starts at unit 13.
    if (s.size() + f.size() + 2 > SP_PATH_UNITS)
        return -1;
    if (!s.empty())
        memcpy(q.names, s.data(), s.size() * 2);
    if (!f.empty())
        memcpy(q.names + s.size() + 1, f.data(), f.size() * 2);
    if (!call(&q, sizeof q, SP_FC_GETINITIALMAP, reply) || reply.size() < SP_GETINITIALMAP_RESP_HEAD)
        return -1;
    return bodyResult(reply);
}

int SpClient::getExtendedMap(uint32_t key, int64_t start, int64_t length, std::vector<unsigned char>& reply)
{
    LanGetExtendedMap q;
    memset(&q, 0, sizeof q);
    q.filesize = -1;
    q.allocation = -1;
    q.start = start;
    q.length = length;
    q.key = key;
    if (!call(&q, sizeof q, SP_FC_GETEXTENDEDMAP, reply) || reply.size() < SP_GETEXTENDEDMAP_RESP_HEAD)
        return -1;
    return bodyResult(reply);
}

int SpClient::setSize(uint32_t key, int64_t filesize)
{
    LanSetSize q;
    memset(&q, 0, sizeof q);
    q.key = key;
    q.filesize = filesize;
    std::vector<unsigned char> r;
    return call(&q, sizeof q, SP_FC_SETSIZE, r) ? bodyResult(r) : -1;
}

int SpClient::close(uint32_t key, int64_t filesize)
{
    LanClose q;
    memset(&q, 0, sizeof q);
    q.key = key;
    q.filesize = filesize;
    std::vector<unsigned char> r;
    return call(&q, sizeof q, SP_FC_CLOSE, r) ? bodyResult(r) : -1;
}

const VolInfo* sp_volInfo(const std::vector<unsigned char>& reply)
{
    if (reply.size() < SP_GETVOLUME_RESP_HEAD + VOLINFO_HEADSIZE)
        return nullptr;
    auto* vi = reinterpret_cast<const VolInfo*>(reply.data() + SP_GETVOLUME_RESP_HEAD);
    // Every disk the head counts must have arrived; an error text holds no disks at all.
    int avail = static_cast<int>(reply.size() - SP_GETVOLUME_RESP_HEAD);
    if (vi->vendorStatus != 0 || FSMDCSUP_CheckVolInfo(vi, avail) != 0)
        return nullptr;
    return vi;
}

const FSMapInfo* sp_initialMap(const std::vector<unsigned char>& reply)
{
    if (reply.size() < SP_GETINITIALMAP_RESP_HEAD + FSMAPINFO_HEADSIZE)
        return nullptr;
    return reinterpret_cast<const FSMapInfo*>(reply.data() + SP_GETINITIALMAP_RESP_HEAD);
}

std::vector<CompactExtent> sp_compactExtents(const std::vector<unsigned char>& reply, const FSMapInfo* m)
{
    std::vector<CompactExtent> out;
    if (!m || m->extentType != FS_EXT_COMPACT || m->nExtents < 0)
        return out;
    // m must point into this same reply, since the extents are located by its distance from the
    // start of the buffer.
    size_t base = static_cast<size_t>(reinterpret_cast<const unsigned char*>(m) - reply.data()) + FSMAPINFO_HEADSIZE;
    for (int i = 0; i < m->nExtents; i++) {
        size_t off = base + 16u * static_cast<size_t>(i);
        // Extent 2 needs bytes base + 32 to base + 47; the first one cut short ends the list, so
        // the result can hold fewer than nExtents.
        if (off + 16 > reply.size())
            break;
        CompactExtent e;
        memcpy(&e, reply.data() + off, 16);
        out.push_back(e);
    }
    return out;
}
