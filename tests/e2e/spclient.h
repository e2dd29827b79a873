// A minimal SP client for tests, the demo and the map benchmark: one request datagram, one
// checked reply, over UDP to a metadata controller.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/sp.h"

struct SpClient {
    int fd = -1;
    sockaddr_in server{};
    int timeoutMs = 3000;
    int retries = 3;

    bool open(const std::string& address, int port);
    ~SpClient();
    // Sends req (its header completed here) and fills reply; false on time-out or a reply that is
    // not the answer to req. The reply's length is checked against what was received.
    bool call(void* req, int reqLen, int code, std::vector<unsigned char>& reply);

    // The requests; each returns the body result, or -1 when no valid reply came.
    int getVolume(const std::string& share, std::vector<unsigned char>& reply);
    int getInitialMap(const std::string& share, const std::string& file, int intention, int64_t filesize,
                      int64_t allocsize, std::vector<unsigned char>& reply, int flag = 0);
    int getExtendedMap(uint32_t key, int64_t start, int64_t length, std::vector<unsigned char>& reply);
    int setSize(uint32_t key, int64_t filesize);
    int close(uint32_t key, int64_t filesize);
};

const VolInfo* sp_volInfo(const std::vector<unsigned char>& reply);
const FSMapInfo* sp_initialMap(const std::vector<unsigned char>& reply);
// Extents of a compact map that lie wholly inside the reply.
std::vector<CompactExtent> sp_compactExtents(const std::vector<unsigned char>& reply, const FSMapInfo* m);
std::vector<FSUNI> sp_uni(const std::string& s);
