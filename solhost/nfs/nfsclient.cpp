// NFSv3 over libnfs's RPC layer: each call is sent on a connection of the mount's pool and
// waited for by polling that connection's socket.
#include "solhost/nfs/nfsclient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>

#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>

namespace nfsc {

namespace {

constexpr int k_callTimeoutMs = 60000;   // a server that does not answer in this long has gone
constexpr size_t k_poolMax = 8;          // connections per mount
constexpr size_t k_ioMax = 1 << 20;      // largest transfer per call, whatever the server offers
constexpr size_t k_spreadMax = 4;        // connections one transfer spreads over
constexpr size_t k_spreadFrom = 256 << 10;   // transfers from this size on are spread

// The pool keeps these by value. Copying one copies the pointer, so who destroys the context is
// settled by Lease and nfsc_unmount, not by this type.
struct Conn {
    struct rpc_context *rpc = nullptr;
};

// One call in flight: the callback runs inside rpc_service on the waiting thread and copies
// what it needs out of the reply, which libnfs frees when the callback returns.
struct Pending {
    // Set by any answer, good or bad, so the wait loop ends on failures too. It is a plain bool
    // because the callback runs on the same thread that tests it.
    bool done = false;
    int status = RPC_STATUS_ERROR;
    std::function<void(void *)> take;
};

// Common callback of the calls here; priv is the Pending handed over at the start. take runs on
// success only, since on other statuses data is not a decoded reply and casting it to a result
// type would read garbage.
void onReply(struct rpc_context *, int status, void *data, void *priv)
{
    auto *p = static_cast<Pending *>(priv);
    p->status = status;
    p->done = true;
    if (status == RPC_STATUS_SUCCESS && p->take)
        p->take(data);
}

// Services the connections rpcs until every call of ps is answered. 0, or EIO when a connection
// failed or a call was not answered, ETIMEDOUT.
int waitReplies(struct rpc_context *const *rpcs, size_t nrpc, Pending *ps, size_t count)
{
    // One deadline covers the whole batch and is not moved on when some replies arrive. nrpc must
    // not exceed k_spreadMax, the size of the pollfd array.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_callTimeoutMs);
    struct pollfd pfd[k_spreadMax];
    size_t left = count;
    while (left > 0) {
        // The set is rebuilt on each turn because the descriptor and the events libnfs wants
        // change as it connects, sends queued data and waits for replies.
        for (size_t k = 0; k < nrpc; k++)
            pfd[k] = {rpc_get_fd(rpcs[k]), short(rpc_which_events(rpcs[k])), 0};
        // The short 100 ms wait bounds how late the deadline below is noticed on silent sockets.
        // An interrupted poll falls through with no events and the loop simply goes round again.
        int n = poll(pfd, nfds_t(nrpc), 100);
        if (n < 0 && errno != EINTR)
            return EIO;
        for (size_t k = 0; k < nrpc; k++)
            if (rpc_service(rpcs[k], n > 0 ? pfd[k].revents : 0) < 0)
                return EIO;
        left = 0;
        // Done flags are counted afresh rather than kept as a running total, as one rpc_service
        // may answer several calls. The deadline is tested after this, so replies that came in on
        // the last turn still count.
        for (size_t i = 0; i < count; i++)
            left += !ps[i].done;
        if (left > 0 && std::chrono::steady_clock::now() > deadline)
            return ETIMEDOUT;
    }
    // An answered call may still have failed at the RPC level. NFS errors do not show here: they
    // come inside a successful reply and are picked up by take.
    for (size_t i = 0; i < count; i++)
        if (ps[i].status != RPC_STATUS_SUCCESS)
            return EIO;
    return 0;
}

// The case of one call on one connection: the addresses of the two arguments serve as arrays of
// length 1.
int waitReply(struct rpc_context *rpc, Pending &p) { return waitReplies(&rpc, 1, &p, 1); }

// Copies the handle, because the reply's memory goes away after the callback. The length is cut to
// k_fhMax so that a reply cannot write past out->data.
void fromFh3(const nfs_fh3 &in, Fh *out)
{
    out->len = std::min<uint32_t>(in.data.data_len, k_fhMax);
    memcpy(out->data, in.data.data_val, out->len);
}

// The result borrows the bytes of fh instead of copying them, so fh must stay alive and unchanged
// until the call has been started. The cast is there because the XDR struct has no const pointer;
// sending does not write through it.
nfs_fh3 toFh3(const Fh &fh)
{
    nfs_fh3 r;
    r.data.data_len = fh.len;
    r.data.data_val = reinterpret_cast<char *>(const_cast<unsigned char *>(fh.data));
    return r;
}

// Only the permission, set-id and sticky bits are kept in mode; the kind of file is in type, as
// the protocol's own number and not as S_IF bits.
void fromAttr3(const fattr3 &in, Attr *out)
{
    out->type = int(in.type);
    out->mode = in.mode & 07777;
    out->nlink = in.nlink;
    out->uid = in.uid;
    out->gid = in.gid;
    out->size = in.size;
    out->used = in.used;
    out->rdevMajor = in.rdev.specdata1;
    out->rdevMinor = in.rdev.specdata2;
    out->fsid = in.fsid;
    out->fileid = in.fileid;
    out->atime = {time_t(in.atime.seconds), long(in.atime.nseconds)};
    out->mtime = {time_t(in.mtime.seconds), long(in.mtime.nseconds)};
    out->ctime = {time_t(in.ctime.seconds), long(in.ctime.nseconds)};
}

// Asks the server's port mapper for the program's port and connects to it, waiting for the
// outcome. EIO becomes ECONNREFUSED so that callers can tell a failed connection from a failed
// call; ETIMEDOUT passes unchanged.
int connectProgram(struct rpc_context *rpc, const std::string &server, int prog, int vers)
{
    Pending p;
    if (rpc_connect_program_async(rpc, server.c_str(), prog, vers, onReply, &p) != 0)
        return EHOSTUNREACH;
    int r = waitReply(rpc, p);
    return r == EIO ? ECONNREFUSED : r;
}

// Values are filled in whether wanted or not; the set_it switches decide what is sent. Times use
// SET_TO_CLIENT_TIME, so the server stores the given time and not its own clock. Seconds go out as
// 32 unsigned bits, the width of the protocol's field.
sattr3 toSattr3(const SetAttr &sa)
{
    sattr3 s;
    memset(&s, 0, sizeof s);
    s.mode.set_it = sa.setMode;
    s.mode.set_mode3_u.mode = sa.mode;
    s.uid.set_it = sa.setUid;
    s.uid.set_uid3_u.uid = sa.uid;
    s.gid.set_it = sa.setGid;
    s.gid.set_gid3_u.gid = sa.gid;
    s.size.set_it = sa.setSize;
    s.size.set_size3_u.size = sa.size;
    s.atime.set_it = sa.setAtime ? SET_TO_CLIENT_TIME : DONT_CHANGE;
    s.atime.set_atime_u.atime = {uint32_t(sa.atime.tv_sec), uint32_t(sa.atime.tv_nsec)};
    s.mtime.set_it = sa.setMtime ? SET_TO_CLIENT_TIME : DONT_CHANGE;
    s.mtime.set_mtime_u.mtime = {uint32_t(sa.mtime.tv_sec), uint32_t(sa.mtime.tv_nsec)};
    return s;
}

}  // namespace

// State shared by the calls of one mount. Several threads may call at once, since each call works
// on connections it holds through its own Lease.
struct Mount {
    std::string server;
    std::mutex lock;   // guards idle and open
    std::condition_variable freed;
    std::vector<Conn> idle;
    // Counts idle and leased connections together, including those still being set up, and stays
    // at most k_poolMax. It drops when a Lease ends without a live connection.
    size_t open = 0;
    // Not guarded by lock: nfsc_mount sets them before it hands the mount out, and after that they
    // are only read.
    size_t readMax = 0, writeMax = 0;
};

namespace {

// A connection of the pool for one call; a broken one is dropped instead of given back.
class Lease {
  public:
    // wait false: an idle or new connection only if one can be had at once (rpc() NULL else).
    explicit Lease(Mount *m, bool wait = true) : m_(m)
    {
        std::unique_lock<std::mutex> g(m->lock);
        // Without this exit a caller that already holds a connection would sleep for another one,
        // and several such callers could wait for each other forever. A NULL m_ tells the
        // destructor that no slot was taken.
        if (!wait && m->idle.empty() && m->open >= k_poolMax) {
            m_ = nullptr;
            return;
        }
        m->freed.wait(g, [m] { return !m->idle.empty() || m->open < k_poolMax; });
        if (!m->idle.empty()) {
            // The connection given back last is used first; while leased it is absent from idle,
            // so no other thread can touch it.
            c_ = m->idle.back();
            m->idle.pop_back();
            return;
        }
        // The slot is reserved before the lock is released, so that other threads cannot exceed
        // k_poolMax meanwhile. Connecting may take up to the call timeout and would otherwise
        // block every other user of the pool.
        m->open++;
        g.unlock();
        c_.rpc = rpc_init_context();
        if (c_.rpc && connectProgram(c_.rpc, m->server, NFS_PROGRAM, NFS_V3) != 0)
            broken();
    }
    ~Lease()
    {
        if (!m_)
            return;
        // A live connection goes back to idle, a dropped one frees its slot. Either makes the
        // constructor's wait condition true for one waiter, so one is woken.
        std::lock_guard<std::mutex> g(m_->lock);
        if (c_.rpc)
            m_->idle.push_back(c_);
        else
            m_->open--;
        m_->freed.notify_one();
    }
    struct rpc_context *rpc() const { return c_.rpc; }
    // Destroys the connection but leaves the slot counted; the destructor gives that back. May be
    // called twice, or after a failed connect, as the pointer is cleared.
    void broken()
    {
        if (c_.rpc)
            rpc_destroy_context(c_.rpc);
        c_.rpc = nullptr;
    }

  private:
    Mount *m_;
    Conn c_;
};

// Sends one call with start(rpc, pending) and waits. The NFS status of the reply comes back
// through take; transport failures give EIO (the connection is dropped).
int call(Mount *m, const std::function<int(struct rpc_context *, Pending *)> &start, Pending &p)
{
    Lease l(m);
    // The constructor reports a failed connect by leaving rpc() NULL, so its exact reason is not
    // known here and the caller gets EIO.
    if (!l.rpc())
        return EIO;
    if (start(l.rpc(), &p) != 0) {
        l.broken();
        return EIO;
    }
    // After a failure the connection may still owe a reply to p, so it must not go back to the
    // pool, where a later call would service it after p has gone. p belongs to the caller and is
    // still alive when the context is destroyed.
    int r = waitReply(l.rpc(), p);
    if (r != 0)
        l.broken();
    return r;
}

// Sends count calls at once (start(rpc, i, pending)), over up to spread connections of the pool
// (as many as can be had without waiting, one at least), and waits for all.
int callAll(Mount *m, size_t count, size_t spread,
            const std::function<int(struct rpc_context *, size_t, Pending *)> &start, std::vector<Pending> &ps)
{
    // Held by pointer because a Lease must not be copied: two copies would give the same
    // connection back twice.
    std::vector<std::unique_ptr<Lease>> ls;
    // The first connection may be waited for, as nothing is held yet. The further ones are taken
    // without waiting, and the loop stops at the first that cannot be had, so a busy pool means
    // fewer connections and not a failure.
    ls.push_back(std::make_unique<Lease>(m));
    if (!ls[0]->rpc())
        return EIO;
    while (ls.size() < std::min({spread, count, k_spreadMax})) {
        auto l = std::make_unique<Lease>(m, false);
        if (!l->rpc())
            break;
        ls.push_back(std::move(l));
    }
    struct rpc_context *rpcs[k_spreadMax];
    for (size_t k = 0; k < ls.size(); k++)
        rpcs[k] = ls[k]->rpc();
    int r = 0;
    // Calls are dealt out in turn: with 4 connections, calls 0, 4 and 8 go to the first, 1, 5 and
    // 9 to the second. Starting only queues them; the data moves in waitReplies. A start that
    // fails stops the dealing, and calls queued before it die with their connections.
    for (size_t i = 0; i < count && r == 0; i++)
        r = start(rpcs[i % ls.size()], i, &ps[i]) != 0 ? EIO : 0;
    if (r == 0)
        r = waitReplies(rpcs, ls.size(), ps.data(), count);
    if (r != 0)
        for (auto &l : ls)
            l->broken();   // replies still due on them would meet freed records
    return r;
}

// The size of the calls of a transfer of len bytes: a large one is cut so that it spreads over
// several connections (the server works on them side by side), none above max.
size_t pieceOf(size_t len, size_t max)
{
    if (len < k_spreadFrom)
        return std::min(len, max);
    // A quarter of the length, rounded up to a multiple of 64 KiB. For 300000 bytes, 75000 becomes
    // 131072, which makes two full calls and one of 37856. For 8 MiB the quarter is 2 MiB, and a
    // max of 1 MiB cuts it to eight calls.
    size_t piece = (len / k_spreadMax + 65535) & ~size_t(65535);
    return std::min(piece, max);
}

// Works for any of the NFSv3 result types, as each has a status member. Gives 0 or an errno value.
template <typename Res>
int nfsStatus(const Res *res)
{
    return res->status == NFS3_OK ? 0 : nfsc_errno(int(res->status));
}

// The handle and attributes a CREATE, MKDIR or SYMLINK reply carries.
template <typename Ok>
int takeNew(const Ok &ok, Fh *fh, Attr *a)
{
    // The protocol makes both the handle and the attributes optional here. Without a handle the
    // caller has nothing to go on with; without attributes a is left untouched.
    if (!ok.obj.handle_follows)
        return EIO;   // our server always names what it made
    fromFh3(ok.obj.post_op_fh3_u.handle, fh);
    if (a && ok.obj_attributes.attributes_follow)
        fromAttr3(ok.obj_attributes.post_op_attr_u.attributes, a);
    return 0;
}

}  // namespace

// Lengths are compared first, so memcmp looks only at bytes in use; whatever lies behind len does
// not matter.
bool operator==(const Fh &a, const Fh &b)
{
    return a.len == b.len && memcmp(a.data, b.data, a.len) == 0;
}

// Turns the protocol's status into the local errno, whose numbers may differ by platform. A bad
// handle is reported as stale, and JUKEBOX, the server's "try later", as EAGAIN. Codes without an
// entry, such as a rejected directory cookie, become EIO.
int nfsc_errno(int st)
{
    switch (st) {
    case NFS3_OK: return 0;
    case NFS3ERR_PERM: return EPERM;
    case NFS3ERR_NOENT: return ENOENT;
    case NFS3ERR_IO: return EIO;
    case NFS3ERR_NXIO: return ENXIO;
    case NFS3ERR_ACCES: return EACCES;
    case NFS3ERR_EXIST: return EEXIST;
    case NFS3ERR_XDEV: return EXDEV;
    case NFS3ERR_NODEV: return ENODEV;
    case NFS3ERR_NOTDIR: return ENOTDIR;
    case NFS3ERR_ISDIR: return EISDIR;
    case NFS3ERR_INVAL: return EINVAL;
    case NFS3ERR_FBIG: return EFBIG;
    case NFS3ERR_NOSPC: return ENOSPC;
    case NFS3ERR_ROFS: return EROFS;
    case NFS3ERR_MLINK: return EMLINK;
    case NFS3ERR_NAMETOOLONG: return ENAMETOOLONG;
    case NFS3ERR_NOTEMPTY: return ENOTEMPTY;
    case NFS3ERR_DQUOT: return EDQUOT;
    case NFS3ERR_STALE: return ESTALE;
    case NFS3ERR_REMOTE: return EREMOTE;
    case NFS3ERR_BADHANDLE: return ESTALE;
    case NFS3ERR_NOTSUPP: return EOPNOTSUPP;
    case NFS3ERR_TOOSMALL: return EINVAL;
    case NFS3ERR_JUKEBOX: return EAGAIN;
    default: return EIO;
    }
}

// Gets the root handle from the MOUNT service on a connection of its own, then builds the pool and
// tries it with FSINFO and GETATTR. *mp is set only on success, while *root may have been written
// on failure too. err and rootAttr may be NULL.
int nfsc_mount(const std::string &server, const std::string &exportPath, Mount **mp, Fh *root,
               Attr *rootAttr, std::string *err)
{
    auto failed = [&](int e, const std::string &why) {
        if (err)
            *err = why;
        return e;
    };
    struct rpc_context *mnt = rpc_init_context();
    if (!mnt)
        return failed(ENOMEM, "no RPC context");
    int r = connectProgram(mnt, server, MOUNT_PROGRAM, MOUNT_V3);
    if (r != 0) {
        rpc_destroy_context(mnt);
        return failed(r, "no mount service at " + server);
    }
    Pending p;
    // No value of the protocol, so a call without a decoded reply cannot pass for MNT3_OK.
    int mst = -1;
    p.take = [&](void *data) {
        auto *res = static_cast<mountres3 *>(data);
        mst = int(res->fhs_status);
        if (mst == MNT3_OK) {
            const fhandle3 &h = res->mountres3_u.mountinfo.fhandle;
            root->len = std::min<uint32_t>(h.fhandle3_len, k_fhMax);
            memcpy(root->data, h.fhandle3_val, root->len);
        }
    };
    std::string path = exportPath;
    r = rpc_mount3_mnt_async(mnt, onReply, path.data(), &p) != 0 ? EIO : waitReply(mnt, p);
    rpc_destroy_context(mnt);
    if (r != 0)
        return failed(r, "the mount call failed");
    // 13 and 2 are the MOUNT protocol's codes for access denied and no such entry.
    if (mst != MNT3_OK)
        return failed(mst == 13 ? EACCES : mst == 2 ? ENOENT : EIO,
                      server + " does not export " + exportPath);

    auto *m = new Mount;
    m->server = server;
    // Used as they stand if the server answers FSINFO with an error status: that is not fatal,
    // only a transport failure is.
    m->readMax = m->writeMax = 32768;
    Pending fp;
    FSINFO3args fa;
    fa.fsroot = toFh3(*root);
    fp.take = [&](void *data) {
        auto *res = static_cast<FSINFO3res *>(data);
        if (res->status == NFS3_OK) {
            // The lower bound keeps the limit from being zero, which would make nfsc_read and
            // nfsc_write divide by zero; an offered 0 becomes 4096. The upper bound caps it at 1
            // MiB.
            m->readMax = std::clamp<size_t>(res->FSINFO3res_u.resok.rtmax, 4096, k_ioMax);
            m->writeMax = std::clamp<size_t>(res->FSINFO3res_u.resok.wtmax, 4096, k_ioMax);
        }
    };
    r = call(m, [&](struct rpc_context *rpc, Pending *pp) {
        return rpc_nfs3_fsinfo_async(rpc, onReply, &fa, pp);
    }, fp);
    if (r == 0)
        r = nfsc_getattr(m, *root, rootAttr);
    if (r != 0) {
        // Both calls have given their connections back by now, so unmounting finds them in idle.
        nfsc_unmount(m);
        return failed(r, "no NFSv3 service at " + server);
    }
    *mp = m;
    return 0;
}

// Closes the idle connections only, so every call on m must have returned before; a Lease still
// alive would use the deleted mount. The server is not sent an unmount call. NULL is accepted.
void nfsc_unmount(Mount *m)
{
    if (!m)
        return;
    for (Conn &c : m->idle)
        rpc_destroy_context(c.rpc);
    delete m;
}

size_t nfsc_readMax(const Mount *m) { return m->readMax; }
size_t nfsc_writeMax(const Mount *m) { return m->writeMax; }

int nfsc_getattr(Mount *m, const Fh &fh, Attr *a)
{
    // The pattern of the calls below: args and st live on this stack frame, and call does not
    // return before the reply is in or the connection is destroyed, so the lambdas can capture by
    // reference.
    GETATTR3args args;
    args.object = toFh3(fh);
    int st = 0;
    Pending p;
    p.take = [&](void *data) {
        auto *res = static_cast<GETATTR3res *>(data);
        st = nfsStatus(res);
        if (st == 0 && a)
            fromAttr3(res->GETATTR3res_u.resok.obj_attributes, a);
    };
    int r = call(m, [&](struct rpc_context *rpc, Pending *pp) {
        return rpc_nfs3_getattr_async(rpc, onReply, &args, pp);
    }, p);
    // The transport error goes first: without a reply take has not run, and st still holds its
    // initial 0.
    return r ? r : st;
}

int nfsc_setattr(Mount *m, const Fh &fh, const SetAttr &sa, Attr *after)
{
    SETATTR3args args;
    // Zeroing also leaves the guard off, so the server applies the change without comparing the
    // file's ctime first.
    memset(&args, 0, sizeof args);
    args.object = toFh3(fh);
    args.new_attributes = toSattr3(sa);
    int st = 0;
    bool have = false;
    Pending p;
    p.take = [&](void *data) {
        auto *res = static_cast<SETATTR3res *>(data);
        st = nfsStatus(res);
        const post_op_attr &pa = st == 0 ? res->SETATTR3res_u.resok.obj_wcc.after
                                         : res->SETATTR3res_u.resfail.obj_wcc.after;
        if (st == 0 && after && pa.attributes_follow) {
            fromAttr3(pa.post_op_attr_u.attributes, after);
            have = true;
        }
    };
    int r = call(m, [&](struct rpc_context *rpc, Pending *pp) {
        return rpc_nfs3_setattr_async(rpc, onReply, &args, pp);
    }, p);
    if (r || st)
        return r ? r : st;
    // Attributes are optional in the reply. If they were asked for and did not come, a second call
    // fetches them; its error is returned although the change itself has been made.
    return after && !have ? nfsc_getattr(m, fh, after) : 0;
}

int nfsc_lookup(Mount *m, const Fh &dir, const std::string &name, Fh *fh, Attr *a)
{
    LOOKUP3args args;
    args.what.dir = toFh3(dir);
    // Copied because the argument struct wants a non-const char pointer; the copy lives until the
    // call is over.
    std::string n = name;
    args.what.name = n.data();
    int st = 0;
    bool have = false;
    Pending p;
    p.take = [&](void *data) {
        auto *res = static_cast<LOOKUP3res *>(data);
        st = nfsStatus(res);
        if (st != 0)
            return;
        const LOOKUP3resok &ok = res->LOOKUP3res_u.resok;
        fromFh3(ok.object, fh);
        if (a && ok.obj_attributes.attributes_follow) {
            fromAttr3(ok.obj_attributes.post_op_attr_u.attributes, a);
            have = true;
        }
    };
    int r = call(m, [&](struct rpc_context *rpc, Pending *pp) {
        return rpc_nfs3_lookup_async(rpc, onReply, &args, pp);
    }, p);
    if (r || st)
        return r ? r : st;
    // The handle is already in *fh, so only missing attributes cost a further round trip.
    return a && !have ? nfsc_getattr(m, *fh, a) : 0;
}

// A transfer goes out as calls of at most the server's size, all of them at once, spread over
// a few connections: about one round trip for the whole of it.
constexpr size_t k_callsInFlight = 64;

int nfsc_read(Mount *m, const Fh &fh, uint64_t off, size_t len, void *buf, size_t *got)
{
    *got = 0;
    while (*got < len) {
        size_t base = *got;
        size_t piece = pieceOf(len - base, m->readMax);
        // Rounded up, so the last call may be shorter. With 10 MiB to read and a limit of 128 KiB,
        // 80 calls would be needed: the first round sends 64 of them for 8 MiB, the second 16 for
        // the other 2 MiB.
        size_t count = std::min(k_callsInFlight, (len - base + piece - 1) / piece);
        std::vector<READ3args> args(count);
        // Sized once and not grown afterwards, since libnfs holds pointers to the elements until
        // the replies are in.
        std::vector<Pending> ps(count);
        std::vector<int> st(count, 0);
        std::vector<size_t> n(count, 0);
        std::vector<char> eof(count, 0);
        for (size_t i = 0; i < count; i++) {
            size_t at = base + i * piece;
            args[i].file = toFh3(fh);
            args[i].offset = off + at;
            args[i].count = uint32_t(std::min(len - at, piece));
            // i and at are captured by value because the callback runs after this loop has moved
            // on. Replies may come in any order; each writes to its own place in buf and its own
            // slots.
            ps[i].take = [&, i, at](void *data) {
                auto *res = static_cast<READ3res *>(data);
                st[i] = nfsStatus(res);
                if (st[i] != 0)
                    return;
                const READ3resok &ok = res->READ3res_u.resok;
                // Never more than asked for, whatever the reply claims.
                n[i] = std::min<size_t>({ok.data.data_len, ok.count, args[i].count});
                memcpy(static_cast<char *>(buf) + at, ok.data.data_val, n[i]);
                eof[i] = ok.eof;
            };
        }
        int r = callAll(m, count, k_spreadMax, [&](struct rpc_context *rpc, size_t i, Pending *pp) {
            return rpc_nfs3_read_async(rpc, onReply, &args[i], pp);
        }, ps);
        if (r)
            return r;
        // What counts is the run of full pieces from the start; a short one ends the file.
        for (size_t i = 0; i < count; i++) {
            // An error behind good data of this round is held back: the caller gets the bytes
            // before it, and a read from there meets the error again. An error in the round's
            // first piece is returned at once, with *got still counting earlier rounds.
            if (st[i])
                return *got > base ? 0 : st[i];
            *got += n[i];
            // Later pieces may have put bytes into buf already, but they lie behind a gap and are
            // not counted.
            if (n[i] < args[i].count || eof[i])
                return 0;
        }
    }
    return 0;
}

int nfsc_write(Mount *m, const Fh &fh, uint64_t off, size_t len, const void *buf, size_t *done, bool stable,
               uint64_t *verf)
{
    *done = 0;
    while (*done < len) {
        size_t base = *done;
        size_t piece = pieceOf(len - base, m->writeMax);
        size_t count = std::min(k_callsInFlight, (len - base + piece - 1) / piece);
        std::vector<WRITE3args> args(count);
        std::vector<Pending> ps(count);
        std::vector<int> st(count, 0);
        std::vector<size_t> n(count, 0);
        for (size_t i = 0; i < count; i++) {
            size_t at = base + i * piece;
            args[i].file = toFh3(fh);
            args[i].offset = off + at;
            args[i].count = uint32_t(std::min(len - at, piece));
            // UNSTABLE lets the server answer before the data is on stable storage; nfsc_commit is
            // then needed to make it lasting.
            args[i].stable = stable ? FILE_SYNC : UNSTABLE;
            args[i].data.data_len = args[i].count;
            args[i].data.data_val = const_cast<char *>(static_cast<const char *>(buf) + at);
            ps[i].take = [&, i](void *data) {
                auto *res = static_cast<WRITE3res *>(data);
                st[i] = nfsStatus(res);
                if (st[i] != 0)
                    return;
                // Capped at what was sent, so a wrong count in the reply cannot push *done past
                // len.
                n[i] = std::min<size_t>(res->WRITE3res_u.resok.count, args[i].count);
                if (verf)
                    memcpy(verf, res->WRITE3res_u.resok.verf, sizeof *verf);
            };
        }
        int r = callAll(m, count, k_spreadMax, [&](struct rpc_context *rpc, size_t i, Pending *pp) {
            return rpc_nfs3_write_async(rpc, onReply, &args[i], pp);
        }, ps);
        if (r)
            return r;
        for (size_t i = 0; i < count; i++) {
            // Unlike a read, a write reports the error even if pieces before it succeeded; *done
            // tells how many bytes from the start were taken.
            if (st[i])
                return st[i];
            *done += n[i];
            // If pieces are 65536 bytes and the second takes only 4096, *done grows by 69632 and
            // the next round starts there. Later pieces that were written already are sent again,
            // with the same bytes at the same offsets.
            if (n[i] < args[i].count)
                break;   // a short write: the rest is sent again from here
        }
        if (*done == base)
            return EIO;   // a server that takes nothing would keep us here
    }
    return 0;
}

int nfsc_commit(Mount *m, const Fh &fh, uint64_t *verf)
{
    COMMIT3args args;
    args.file = toFh3(fh);
    // Offset 0 with count 0 asks for the whole file to be committed.
    args.offset = 0;
    args.count = 0;
    int st = 0;
    Pending p;
    p.take = [&](void *data) {
        auto *res = static_cast<COMMIT3res *>(data);
        st = nfsStatus(res);
        // A verifier that differs from the one the unstable writes returned means the server has
        // restarted in between and may have lost them, so they must be sent again.
        if (st == 0 && verf)
            memcpy(verf, res->COMMIT3res_u.resok.verf, sizeof *verf);
    };
    int r = call(m, [&](struct rpc_context *rpc, Pending *pp) {
        return rpc_nfs3_commit_async(rpc, onReply, &args, pp);
    }, p);
    return r ? r : st;
}

int nfsc_create(Mount *m, const Fh &dir, const std::string &name, uint32_t mode, bool exclusive,
                Fh *fh, Attr *a)
{
    CREATE3args args;
    memset(&args, 0, sizeof args);
    args.where.dir = toFh3(dir);
    std::string n = name;
    args.where.name = n.data();
    // GUARDED makes the server refuse an existing name, which comes back as EEXIST; UNCHECKED
    // accepts an existing file and returns its handle.
    args.how.mode = exclusive ? GUARDED : UNCHECKED;
    SetAttr sa;
    sa.setMode = true;
    sa.mode = mode & 07777;
    args.how.createhow3_u.obj_attributes = toSattr3(sa);
    int st = 0;
    Pending p;
    p.take = [&](void *data) {
        auto *res = static_cast<CREATE3res *>(data);
        st = nfsStatus(res);
        if (st == 0)
            st = takeNew(res->CREATE3res_u.resok, fh, a);
    };
    int r = call(m, [&](struct rpc_context *rpc, Pending *pp) {
        return rpc_nfs3_create_async(rpc, onReply, &args, pp);
    }, p);
    if (r || st)
        return r ? r : st;
    // The reply need not carry attributes, so a is filled by a call of its own. If that fails, its
    // error is returned although the file exists and *fh is set.
    return a ? nfsc_getattr(m, *fh, a) : 0;
}

int nfsc_mkdir(Mount *m, const Fh &dir, const std::string &name, uint32_t mode, Fh *fh, Attr *a)
{
    MKDIR3args args;
    memset(&args, 0, sizeof args);
    args.where.dir = toFh3(dir);
    std::string n = name;
    args.where.name = n.data();
    SetAttr sa;
    sa.setMode = true;
    sa.mode = mode & 07777;
    args.attributes = toSattr3(sa);
    int st = 0;
    Pending p;
    p.take = [&](void *data) {
        auto *res = static_cast<MKDIR3res *>(data);
        st = nfsStatus(res);
        if (st == 0)
            st = takeNew(res->MKDIR3res_u.resok, fh, a);
    };
    int r = call(m, [&](struct rpc_context *rpc, Pending *pp) {
        return rpc_nfs3_mkdir_async(rpc, onReply, &args, pp);
    }, p);
    if (r || st)
        return r ? r : st;
    // As in nfsc_create, an error from here comes after the directory has been made.
    return a ? nfsc_getattr(m, *fh, a) : 0;
}

int nfsc_symlink(Mount *m, const Fh &dir, const std::string &name, const std::string &target,
                 Fh *fh, Attr *a)
{
    SYMLINK3args args;
    memset(&args, 0, sizeof args);
    args.where.dir = toFh3(dir);
    // Both strings need a writable copy that outlives the call: the link's name and the text it
    // points to.
    std::string n = name, t = target;
    args.where.name = n.data();
    args.symlink.symlink_data = t.data();
    SetAttr sa;
    sa.setMode = true;
    sa.mode = 0777;
    args.symlink.symlink_attributes = toSattr3(sa);
    int st = 0;
    Pending p;
    p.take = [&](void *data) {
        auto *res = static_cast<SYMLINK3res *>(data);
        st = nfsStatus(res);
        if (st == 0)
            st = takeNew(res->SYMLINK3res_u.resok, fh, a);
    };
    int r = call(m, [&](struct rpc_context *rpc, Pending *pp) {
        return rpc_nfs3_symlink_async(rpc, onReply, &args, pp);
    }, p);
    if (r || st)
        return r ? r : st;
    return a ? nfsc_getattr(m, *fh, a) : 0;
}

int nfsc_readlink(Mount *m, const Fh &fh, std::string *target)
{
    READLINK3args args;
    args.symlink = toFh3(fh);
    int st = 0;
    Pending p;
    p.take = [&](void *data) {
        auto *res = static_cast<READLINK3res *>(data);
        st = nfsStatus(res);
        // Copied into the caller's string while the reply is still valid; a missing text counts as
        // empty. On an error *target keeps its old value.
        if (st == 0)
            *target = res->READLINK3res_u.resok.data ? res->READLINK3res_u.resok.data : "";
    };
    int r = call(m, [&](struct rpc_context *rpc, Pending *pp) {
        return rpc_nfs3_readlink_async(rpc, onReply, &args, pp);
    }, p);
    return r ? r : st;
}

// For names that are not directories; those go through nfsc_rmdir. The handle given is that of the
// parent directory, not of the object.
int nfsc_remove(Mount *m, const Fh &dir, const std::string &name)
{
    REMOVE3args args;
    args.object.dir = toFh3(dir);
    std::string n = name;
    args.object.name = n.data();
    int st = 0;
    Pending p;
    p.take = [&](void *data) { st = nfsStatus(static_cast<REMOVE3res *>(data)); };
    int r = call(m, [&](struct rpc_context *rpc, Pending *pp) {
        return rpc_nfs3_remove_async(rpc, onReply, &args, pp);
    }, p);
    return r ? r : st;
}

int nfsc_rmdir(Mount *m, const Fh &dir, const std::string &name)
{
    RMDIR3args args;
    args.object.dir = toFh3(dir);
    std::string n = name;
    args.object.name = n.data();
    int st = 0;
    Pending p;
    p.take = [&](void *data) { st = nfsStatus(static_cast<RMDIR3res *>(data)); };
    int r = call(m, [&](struct rpc_context *rpc, Pending *pp) {
        return rpc_nfs3_rmdir_async(rpc, onReply, &args, pp);
    }, p);
    return r ? r : st;
}

int nfsc_rename(Mount *m, const Fh &fromDir, const std::string &from, const Fh &toDir,
                const std::string &to)
{
    RENAME3args args;
    // Both directories must belong to the same file system on the server, which otherwise answers
    // with an error such as EXDEV.
    args.from.dir = toFh3(fromDir);
    args.to.dir = toFh3(toDir);
    std::string f = from, t = to;
    args.from.name = f.data();
    args.to.name = t.data();
    int st = 0;
    Pending p;
    p.take = [&](void *data) { st = nfsStatus(static_cast<RENAME3res *>(data)); };
    int r = call(m, [&](struct rpc_context *rpc, Pending *pp) {
        return rpc_nfs3_rename_async(rpc, onReply, &args, pp);
    }, p);
    return r ? r : st;
}

// fh is the existing file, dir and name the place of the new entry.
int nfsc_link(Mount *m, const Fh &fh, const Fh &dir, const std::string &name)
{
    LINK3args args;
    args.file = toFh3(fh);
    args.link.dir = toFh3(dir);
    std::string n = name;
    args.link.name = n.data();
    int st = 0;
    Pending p;
    p.take = [&](void *data) { st = nfsStatus(static_cast<LINK3res *>(data)); };
    int r = call(m, [&](struct rpc_context *rpc, Pending *pp) {
        return rpc_nfs3_link_async(rpc, onReply, &args, pp);
    }, p);
    return r ? r : st;
}

int nfsc_readdir(Mount *m, const Fh &dir, std::vector<DirEntry> *out)
{
    out->clear();
    READDIR3args args;
    // A zero cookie and a zero verifier ask for the directory from its start. args lives across
    // the rounds, so each request carries on from the cookie and verifier of the reply before it.
    memset(&args, 0, sizeof args);
    args.dir = toFh3(dir);
    args.count = 65536;
    // Bounded: a server handing out cookies without end cannot keep us here.
    for (int round = 0; round < 100000; round++) {
        int st = 0;
        bool eof = false;
        Pending p;
        p.take = [&](void *data) {
            auto *res = static_cast<READDIR3res *>(data);
            st = nfsStatus(res);
            if (st != 0)
                return;
            const READDIR3resok &ok = res->READDIR3res_u.resok;
            // The verifier ties the cookies to this state of the directory and has to be sent back
            // with them.
            memcpy(args.cookieverf, ok.cookieverf, sizeof args.cookieverf);
            // libnfs lays the entries out at 4-byte boundaries: each is copied out before use.
            for (const entry3 *at = ok.reply.entries; at;) {
                entry3 e;
                memcpy(&e, static_cast<const void *>(at), sizeof e);
                out->push_back(DirEntry{e.name ? e.name : "", e.fileid});
                // Overwritten for each entry, so after the loop it holds the last one's cookie,
                // where the next round goes on.
                args.cookie = e.cookie;
                at = e.nextentry;
            }
            // A reply with no entries ends the listing even without the eof flag: the cookie has
            // not moved, and the same request would be repeated.
            eof = ok.reply.eof || !ok.reply.entries;
        };
        int r = call(m, [&](struct rpc_context *rpc, Pending *pp) {
            return rpc_nfs3_readdir_async(rpc, onReply, &args, pp);
        }, p);
        // Entries of earlier rounds stay in *out on an error, so the list is complete only when 0
        // is returned.
        if (r || st)
            return r ? r : st;
        if (eof)
            return 0;
    }
    return EIO;
}

}  // namespace nfsc
