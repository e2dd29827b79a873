// An NFSv3 client over libnfs's RPC layer, by file handle: what the kernel host's "nfs"
// file-system type sends to the server. Calls are synchronous and may come from many threads
// at once: a mount keeps a small pool of connections, one call on a connection at a time.
// Results are 0 or a Linux errno value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace nfsc {

constexpr unsigned k_fhMax = 64;   // NFSv3 file handles are at most 64 bytes

struct Fh {
    uint32_t len = 0;
    unsigned char data[k_fhMax] = {};
};
bool operator==(const Fh &a, const Fh &b);

// File types as NFSv3 numbers them.
enum Ftype { NF_REG = 1, NF_DIR = 2, NF_BLK = 3, NF_CHR = 4, NF_LNK = 5, NF_SOCK = 6, NF_FIFO = 7 };

struct Attr {
    int type = 0;
    uint32_t mode = 0;   // permission bits only
    uint32_t nlink = 0;
    uint32_t uid = 0, gid = 0;
    uint64_t size = 0, used = 0;
    uint32_t rdevMajor = 0, rdevMinor = 0;
    uint64_t fsid = 0, fileid = 0;
    struct timespec atime = {}, mtime = {}, ctime = {};
};

// What SETATTR changes: each field only when its flag is set.
struct SetAttr {
    bool setMode = false, setUid = false, setGid = false, setSize = false;
    bool setAtime = false, setMtime = false;   // to the given times
    uint32_t mode = 0, uid = 0, gid = 0;
    uint64_t size = 0;
    struct timespec atime = {}, mtime = {};
};

struct DirEntry {
    std::string name;
    uint64_t fileid = 0;
};

struct Mount;

// Mounts export of server (an address or a host name): its root handle and attributes.
int nfsc_mount(const std::string &server, const std::string &exportPath, Mount **m, Fh *root,
               Attr *rootAttr, std::string *err);
void nfsc_unmount(Mount *m);
// Largest read and write the server takes in one call.
size_t nfsc_readMax(const Mount *m);
size_t nfsc_writeMax(const Mount *m);

int nfsc_getattr(Mount *m, const Fh &fh, Attr *a);
int nfsc_setattr(Mount *m, const Fh &fh, const SetAttr &sa, Attr *after);
int nfsc_lookup(Mount *m, const Fh &dir, const std::string &name, Fh *fh, Attr *a);
// Reads up to len bytes at off into buf (split into calls of at most nfsc_readMax); *got is
// what was read, short only at the end of the file.
int nfsc_read(Mount *m, const Fh &fh, uint64_t off, size_t len, void *buf, size_t *got);
// Writes len bytes at off. stable: on the server's disk when the call returns; else only in
// its memory until a commit, and *verf is the server's write verifier (it changes when the
// server restarts and forgets what was not committed).
int nfsc_write(Mount *m, const Fh &fh, uint64_t off, size_t len, const void *buf, size_t *done, bool stable = true,
               uint64_t *verf = nullptr);
// Makes every unstable write of the file stable; *verf (when given) is the server's verifier.
int nfsc_commit(Mount *m, const Fh &fh, uint64_t *verf = nullptr);
// exclusive: fail with EEXIST when the name exists.
int nfsc_create(Mount *m, const Fh &dir, const std::string &name, uint32_t mode, bool exclusive,
                Fh *fh, Attr *a);
int nfsc_mkdir(Mount *m, const Fh &dir, const std::string &name, uint32_t mode, Fh *fh, Attr *a);
int nfsc_symlink(Mount *m, const Fh &dir, const std::string &name, const std::string &target,
                 Fh *fh, Attr *a);
int nfsc_readlink(Mount *m, const Fh &fh, std::string *target);
int nfsc_remove(Mount *m, const Fh &dir, const std::string &name);
int nfsc_rmdir(Mount *m, const Fh &dir, const std::string &name);
int nfsc_rename(Mount *m, const Fh &fromDir, const std::string &from, const Fh &toDir,
                const std::string &to);
int nfsc_link(Mount *m, const Fh &fh, const Fh &dir, const std::string &name);
// Every entry of the directory, "." and ".." included when the server lists them.
int nfsc_readdir(Mount *m, const Fh &dir, std::vector<DirEntry> *out);

// The Linux errno value of an NFSv3 status.
int nfsc_errno(int nfsstat3);

}  // namespace nfsc
