// Test helpers for the metadata controller: SP request builders (either byte order), reply
// readers, the test back-end's journal and knobs, temporary directories.
#pragma once

#include <arpa/inet.h>
#include <sys/types.h>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/sp.h"

namespace mdct {

using Bytes = std::vector<unsigned char>;

template <typename T> T get(const Bytes &b, size_t off)
{
    T v{};
    if (off + sizeof(T) <= b.size())
        memcpy(&v, b.data() + off, sizeof(T));
    return v;
}
template <typename T> void put(Bytes &b, size_t off, T v) { memcpy(b.data() + off, &v, sizeof(T)); }

// UTF-16 units of an ASCII text, written at off.
void putText(Bytes &b, size_t off, const std::string &s);
std::string getText(const Bytes &b, size_t off, size_t maxUnits);

Bytes header(int code, int size, int msgid, int flags = LAN_FLAG_TRACK);
Bytes ruThere(int msgid);
Bytes getVolume(int msgid, const std::string &path, const unsigned char *cookie = nullptr);
Bytes getInitialMap(int msgid, const std::string &share, const std::string &file, long long filesize = -1,
                    long long allocsize = -1, int lease = 0, int intention = 0, int flag = 0, FSUNI sep = 0);
Bytes getExtendedMap(int msgid, uint32_t key, long long start = 0, long long length = 0, int lease = 0,
                     long long filesize = -1, long long allocation = -1, int flag = 0);
Bytes setSize(int msgid, uint32_t key, long long filesize, int lease = 0);
Bytes closeReq(int msgid, uint32_t key, long long filesize = -1);
Bytes stringCmd(int msgid, const std::string &cmd);
// The same request as a host of the other byte order sends it.
Bytes toForeign(const Bytes &native);

// A 16-byte sender identity as the daemon builds it for an IPv4 address.
std::vector<unsigned char> commCookie(const char *ip);

// A process holding a network and a mount namespace of their own for a controller under test:
// loopback up (with loAddr on it too, unless empty), and a tmpfs on /opt whose plug-in directory
// is pluginDir bound. The caller kills the holder, which ends both namespaces; it dies with the
// test process in any case. net, mnt and own are descriptors of its namespaces and of the
// caller's own network namespace. "" on success, else what failed.
struct MdcNamespace {
    pid_t holder = -1;
    int net = -1;
    int mnt = -1;
    int own = -1;
};
std::string startMdcNamespace(const std::string &pluginDir, const std::string &loAddr, MdcNamespace *ns);

struct TestFs;
// Starts argv (argv[0] the program's path, corvaned's) inside the namespaces netNs and mntNs (-1:
// the caller's own), with env and the test back-end's journal and knobs of fs, its standard output
// and error in outPath; it dies with the caller. Its pid.
pid_t spawnInNamespace(int netNs, int mntNs, const TestFs &fs, std::vector<std::string> argv,
                       std::vector<std::string> env, const std::string &outPath);

struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// The test back-end's journal lines (without the back-end's name) and its knobs.
struct TestFs {
    std::string journal, ctl;
    explicit TestFs(const TempDir &d);
    void setEnv() const;
    std::vector<std::string> lines() const;
    int count(const std::string &prefix) const;
    void clear() const;
    void knobs(const std::string &text) const;
};

std::string buildDir();
void copyFile(const std::string &from, const std::string &to);

}  // namespace mdct
