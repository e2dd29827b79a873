// The FUSE front end: libfuse's low-level API, one session and one multi-threaded loop per
// mount. What a request becomes:
//   LOOKUP      VOP_LOOKUP (pn_buf: the emulated path); the node id is the vnode's v_id and
//               holds the vnode until FORGET
//   GETATTR     VOP_GETATTR; SETATTR(size) VOP_SPACE(F_FREESP64), other fields VOP_SETATTR
//   OPEN        VOP_OPEN (O_TRUNC: then VOP_SETATTR size 0); direct I/O, nothing cached;
//               O_DIRECT: then VOP_IOCTL(_FIODIRECTIO, DIRECTIO_ON), as directio() would
//   CREATE      VOP_CREATE, then VOP_OPEN (and the advice), as the kernel opens with O_CREAT
//   READ/WRITE  VOP_RWLOCK, VOP_READ/VOP_WRITE, VOP_RWUNLOCK, over the request's buffer
//   RELEASE     VOP_CLOSE with count 1, in the opener's context
//   IOCTL       VOP_IOCTL (directio's _FIODIRECTIO arrives by value; a change of a descriptor's
//               O_DIRECT, seen on its next read or write, becomes the same VOP_IOCTL)
// Every request runs in a call context of the caller (pid of its thread's process, command
// name, credentials with groups); FUSE INTERRUPT interrupts its interruptible sleeps. Attribute
// and entry time-outs are 0, so every stat and every lookup reaches the type.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <linux/fuse.h>

#include "solhost/fuse/kfuse.h"
#include "solhost/kernel/khost.h"

namespace {

constexpr size_t k_maxWrite = 1 << 20;
constexpr unsigned k_maxThreads = 1024;   // callers may sleep in a driver for a long time

struct Node {
    vnode_t *vp = nullptr;   // one hold for all lookups
    uint64_t nlookup = 0;
};

struct FuseMount {
    std::string dir;         // emulated mount point
    std::string hostDir;     // where the FUSE mount is (dir under the kernel host's root)
    vfs_t *vfsp = nullptr;
    vnode_t *root = nullptr; // held
    struct fuse_session *se = nullptr;
    std::thread loop;
    dev_t dev = 0;           // st_dev of the FUSE mount
    std::mutex lock;         // guards nodes
    std::unordered_map<uint64_t, Node> nodes;
};

std::mutex g_mountsLock;     // guards g_mounts
std::map<std::string, std::unique_ptr<FuseMount>> g_mounts;

// An open file: the vnode (held), the open flags, and who opened it (RELEASE may come without
// a caller).
struct OpenFile {
    vnode_t *vp = nullptr;
    int fflag = 0;
    std::shared_ptr<khost::Proc> proc;
    cred_t *cred = nullptr;
    std::atomic<bool> direct{false};   // the direct-I/O advice this open last gave
};

// A type's error as FUSE carries it: Linux's number; what has none (a driver's own negative
// values) arrives as EIO.
inline int lnx(int solErr)
{
    int e = solhost_errno_to_linux(solErr);
    return e >= 0 && e < 512 ? e : EIO;
}

// What one read of /proc/TID/status tells of the caller: its process and its credentials (the
// request's uid and gid are the effective ones; real and saved ids and groups come from here).
struct CallerStatus {
    pid_t tgid = 0;
    unsigned uid[3] = {}, gid[3] = {};
    int nuid = 0, ngid = 0;
    gid_t groups[SOLHOST_NGROUPS];
    int ngroups = 0;
};

bool readStatus(pid_t tid, CallerStatus *cs)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", int(tid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    for (char *line = buf; line && *line;) {
        char *next = strchr(line, '\n');
        if (next)
            *next++ = '\0';
        unsigned a, b, c;
        if (sscanf(line, "Tgid: %d", &cs->tgid) == 1) {
        } else if (sscanf(line, "Uid: %u %u %u", &a, &b, &c) == 3) {
            cs->uid[0] = a, cs->uid[1] = b, cs->uid[2] = c, cs->nuid = 3;
        } else if (sscanf(line, "Gid: %u %u %u", &a, &b, &c) == 3) {
            cs->gid[0] = a, cs->gid[1] = b, cs->gid[2] = c, cs->ngid = 3;
        } else if (strncmp(line, "Groups:", 7) == 0) {
            const char *p = line + 7;
            int used = 0;
            while (cs->ngroups < SOLHOST_NGROUPS && sscanf(p, "%u%n", &a, &used) == 1) {
                cs->groups[cs->ngroups++] = a;
                p += used;
            }
        }
        line = next;
    }
    return cs->tgid > 0;
}

// What the callers' threads are, kept per thread id: reading /proc/TID/status costs more than
// a 4 KiB transfer (and waits for the caller's memory map while the kernel pins its buffer).
// An entry holds while its thread lives (a pidfd of the thread: a dead thread's id may come
// back as another process's), the request's effective ids are the ones it was read with, and
// it is younger than k_callerTtlNs: a change of only real or saved ids or of groups is seen
// after that long at most.
#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL   // a pidfd of one thread (Linux 6.9)
#endif
constexpr int64_t k_callerTtlNs = 50 * 1000 * 1000;
constexpr size_t k_maxCallers = 1024;

struct CallerEntry {
    int pidfd = -1;
    uid_t euid = 0;
    gid_t egid = 0;
    int64_t readAt = 0;
    CallerStatus cs;
};

std::mutex g_callersLock;    // guards g_callers
std::unordered_map<pid_t, CallerEntry> g_callers;

int64_t monoNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool threadGone(int pidfd)
{
    struct pollfd p = {pidfd, POLLIN, 0};
    return poll(&p, 1, 0) != 0;   // readable (or an error) once the thread has ended
}

void dropCallerLocked(std::unordered_map<pid_t, CallerEntry>::iterator it)
{
    close(it->second.pidfd);
    g_callers.erase(it);
}

// The status of the caller's thread tid, read now or kept from a recent read.
bool callerStatus(pid_t tid, uid_t euid, gid_t egid, CallerStatus *cs)
{
    int64_t now = monoNs();
    {
        std::lock_guard<std::mutex> g(g_callersLock);
        auto it = g_callers.find(tid);
        if (it != g_callers.end()) {
            CallerEntry &e = it->second;
            if (e.euid == euid && e.egid == egid && now - e.readAt < k_callerTtlNs && !threadGone(e.pidfd)) {
                *cs = e.cs;
                return true;
            }
            dropCallerLocked(it);
        }
    }
    // The pidfd first: the status read after it is of the thread the pidfd names.
    int pidfd = int(syscall(SYS_pidfd_open, tid, PIDFD_THREAD));
    if (!readStatus(tid, cs)) {
        if (pidfd >= 0)
            close(pidfd);
        return false;
    }
    if (pidfd < 0)
        return true;
    std::lock_guard<std::mutex> g(g_callersLock);
    if (g_callers.size() >= k_maxCallers) {
        for (auto it = g_callers.begin(); it != g_callers.end();) {
            auto next = std::next(it);
            if (threadGone(it->second.pidfd) || now - it->second.readAt >= k_callerTtlNs)
                dropCallerLocked(it);
            it = next;
        }
    }
    auto [it, fresh] = g_callers.try_emplace(tid);
    if (!fresh)
        close(it->second.pidfd);   // another request of the thread read it meanwhile
    it->second = CallerEntry{pidfd, euid, egid, now, *cs};
    return true;
}

cred_t *credFrom(const CallerStatus &cs, uid_t uid, gid_t gid)
{
    cred_t *cr = crget();
    cr->cr_uid = cr->cr_ruid = cr->cr_suid = uid;
    cr->cr_gid = cr->cr_rgid = cr->cr_sgid = gid;
    if (cs.nuid == 3 && cs.uid[1] == uid)
        cr->cr_ruid = cs.uid[0], cr->cr_suid = cs.uid[2];
    if (cs.ngid == 3 && cs.gid[1] == gid)
        cr->cr_rgid = cs.gid[0], cr->cr_sgid = cs.gid[2];
    cr->cr_ngroups = uint32_t(cs.ngroups);
    memcpy(cr->cr_groups, cs.groups, sizeof(gid_t) * size_t(cs.ngroups));
    return cr;
}

// The call context of one request, current in this thread while it lives.
class Call {
  public:
    explicit Call(fuse_req_t req, const OpenFile *opener = nullptr) : req_(req)
    {
        const struct fuse_ctx *fc = fuse_req_ctx(req);
        CallerStatus cs;
        // FUSE names the calling thread: its process is the caller.
        if (fc->pid > 0 && callerStatus(fc->pid, fc->uid, fc->gid, &cs)) {
            ctx_.proc = khost::procFor(cs.tgid);
            ctx_.cred = credFrom(cs, fc->uid, fc->gid);
        } else if (opener) {
            ctx_.proc = opener->proc;
            if (opener->cred) {
                crhold(opener->cred);
                ctx_.cred = opener->cred;
            }
        }
        if (!ctx_.cred) {
            crhold(kcred);
            ctx_.cred = kcred;
        }
        ctx_.isCall = ctx_.proc != nullptr;
        khost::setCurrent(&ctx_);
        fuse_req_interrupt_func(req_, onInterrupt, &ctx_);
    }
    ~Call()
    {
        done();
        khost::callEnded(&ctx_);
        khost::setCurrent(nullptr);
    }
    // No interrupt may reach the context once the reply is under way.
    void done()
    {
        if (req_) {
            fuse_req_interrupt_func(req_, nullptr, nullptr);
            req_ = nullptr;
        }
    }
    cred_t *cred() const { return ctx_.cred; }
    const khost::Ctx &ctx() const { return ctx_; }

  private:
    static void onInterrupt(fuse_req_t, void *data) { khost::interrupt(static_cast<khost::Ctx *>(data), false); }
    fuse_req_t req_;
    khost::Ctx ctx_;
};

FuseMount *mountOf(fuse_req_t req) { return static_cast<FuseMount *>(fuse_req_userdata(req)); }

// The vnode of a node id, held; NULL when FUSE names a node it never got.
vnode_t *nodeVp(FuseMount *fm, fuse_ino_t ino)
{
    if (ino == FUSE_ROOT_ID) {
        VN_HOLD(fm->root);
        return fm->root;
    }
    std::lock_guard<std::mutex> g(fm->lock);
    auto it = fm->nodes.find(ino);
    if (it == fm->nodes.end())
        return nullptr;
    VN_HOLD(it->second.vp);
    return it->second.vp;
}

// One lookup count more for vp (held by the caller: that hold is taken over or dropped).
fuse_ino_t remember(FuseMount *fm, vnode_t *vp)
{
    if (vp == fm->root) {
        VN_RELE(vp);
        return FUSE_ROOT_ID;
    }
    std::lock_guard<std::mutex> g(fm->lock);
    Node &n = fm->nodes[vp->v_id];
    if (n.vp)
        VN_RELE(vp);
    else
        n.vp = vp;
    n.nlookup++;
    return vp->v_id;
}

void forgetNode(FuseMount *fm, fuse_ino_t ino, uint64_t nlookup)
{
    if (ino == FUSE_ROOT_ID)
        return;
    vnode_t *drop = nullptr;
    {
        std::lock_guard<std::mutex> g(fm->lock);
        auto it = fm->nodes.find(ino);
        if (it == fm->nodes.end())
            return;
        it->second.nlookup -= std::min(nlookup, it->second.nlookup);
        if (it->second.nlookup == 0) {
            drop = it->second.vp;
            fm->nodes.erase(it);
        }
    }
    if (drop)
        VN_RELE(drop);
}

int statOf(vnode_t *vp, cred_t *cr, struct stat *st)
{
    vattr_t va;
    memset(&va, 0, sizeof va);
    va.va_mask = AT_ALL;
    int r = VOP_GETATTR(vp, &va, 0, cr);
    if (r)
        return r;
    memset(st, 0, sizeof *st);
    st->st_ino = va.va_nodeid;
    st->st_mode = khost::ifmtOf(va.va_type) | (va.va_mode & 07777);
    st->st_nlink = va.va_nlink;
    st->st_uid = va.va_uid;
    st->st_gid = va.va_gid;
    st->st_size = off_t(va.va_size);
    st->st_rdev = ::makedev(getmajor(va.va_rdev), getminor(va.va_rdev));
    st->st_blksize = blksize_t(va.va_blksize ? va.va_blksize : 8192);
    st->st_blocks = blkcnt_t(va.va_nblocks);
    st->st_atim = va.va_atime;
    st->st_mtim = va.va_mtime;
    st->st_ctim = va.va_ctime;
    return 0;
}

void replyEntry(fuse_req_t req, FuseMount *fm, vnode_t *vp, cred_t *cr, struct fuse_file_info *fi = nullptr)
{
    struct fuse_entry_param e;
    memset(&e, 0, sizeof e);
    int r = statOf(vp, cr, &e.attr);
    if (r) {
        VN_RELE(vp);
        fuse_reply_err(req, lnx(r));
        return;
    }
    e.ino = remember(fm, vp);
    e.attr_timeout = 0;
    e.entry_timeout = 0;
    int sent = fi ? fuse_reply_create(req, &e, fi) : fuse_reply_entry(req, &e);
    if (sent != 0)
        forgetNode(fm, e.ino, 1);   // the kernel never got it (the caller went away)
}

// The path text a lookup of name in dvp hands the type: the emulated path.
int lookupIn(vnode_t *dvp, const char *name, cred_t *cr, vnode_t **vpp)
{
    std::string path = dvp->v_path ? dvp->v_path : "";
    path += (path.empty() || path.back() != '/') ? "/" : "";
    path += name;
    pathname_t pn;
    int r = pn_get(path.c_str(), UIO_SYSSPACE, &pn);
    if (r)
        return r;
    r = VOP_LOOKUP(dvp, const_cast<char *>(name), vpp, &pn, 0, nullptr, cr);
    pn_free(&pn);
    return r;
}

// Linux open flags as the kernel's file flags.
int fflagsOf(int oflags)
{
    int f = 0;
    switch (oflags & O_ACCMODE) {
    case O_RDONLY: f = FREAD; break;
    case O_WRONLY: f = FWRITE; break;
    default: f = FREAD | FWRITE; break;
    }
    if (oflags & O_APPEND) f |= FAPPEND;
    if ((oflags & O_SYNC) == O_SYNC) f |= FSYNC;
    else if (oflags & O_DSYNC) f |= FDSYNC;
    if (oflags & O_TRUNC) f |= FTRUNC;
    if (oflags & O_NONBLOCK) f |= FNONBLOCK;
    return f;
}

// What read and write hand the type of the file flags.
int ioflagOf(int fflag) { return fflag & (FAPPEND | FSYNC | FDSYNC); }

OpenFile *newOpen(vnode_t *vp, int fflag, const Call &c)
{
    auto *of = new OpenFile;
    of->vp = vp;
    of->fflag = fflag;
    of->proc = c.ctx().proc;
    crhold(c.cred());
    of->cred = c.cred();
    return of;
}

void freeOpen(OpenFile *of)
{
    VN_RELE(of->vp);
    if (of->cred)
        crfree(of->cred);
    delete of;
}

// A uio over one kernel-space buffer (the request's), for the type to fill or drain.
struct KUio {
    iovec_t iov;
    uio_t uio;
    size_t len;
    KUio(void *buf, size_t n, offset_t off, int fmode) : len(n)
    {
        iov = {buf, n};
        memset(&uio, 0, sizeof uio);
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_loffset = off;
        uio.uio_segflg = UIO_SYSSPACE;
        uio.uio_fmode = uint16_t(fmode);
        uio.uio_limit = INT64_MAX;
        uio.uio_resid = ssize_t(n);
    }
    KUio(const KUio &) = delete;
    KUio &operator=(const KUio &) = delete;
    size_t moved() const { return len - size_t(uio.uio_resid); }
};

// Buffers the kernel copies a request's data into or a reply's data out of: 2 MiB aligned and
// on a huge page where the system has them, so that the kernel pins and copies them in a few
// large pieces (a MiB over 4 KiB pages takes it twice as long).
constexpr size_t k_ioBufSize = 2 << 20;
// Where in its buffer a request is read: a write's data then begins on a page boundary, as a
// program doing direct I/O keeps its buffer, and the driver's direct path takes it without a
// bounce copy. (A write's data follows the request header and the write's own header.)
constexpr size_t k_writeData = sizeof(struct fuse_in_header) + sizeof(struct fuse_write_in);
constexpr size_t k_requestAt = 4096 - k_writeData;
static_assert(k_ioBufSize - k_requestAt >= k_maxWrite + 4096, "a request and its header fit");

struct IoBuf {
    char *p = nullptr;
    IoBuf()
    {
        void *m = nullptr;
        if (posix_memalign(&m, k_ioBufSize, k_ioBufSize) == 0) {
            madvise(m, k_ioBufSize, MADV_HUGEPAGE);
            p = static_cast<char *>(m);
        }
    }
    ~IoBuf() { free(p); }
    IoBuf(const IoBuf &) = delete;
    IoBuf &operator=(const IoBuf &) = delete;
};

// A loop thread's buffer for the data of its read replies.
char *ioBuffer()
{
    thread_local IoBuf b;
    return b.p;
}

// ----- requests ---------------------------------------------------------------------------

void kf_init(void *, struct fuse_conn_info *conn)
{
    conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    // Requests are read into the loop's own buffers, not spliced through a pipe.
    conn->want &= ~unsigned(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_AUTO_INVAL_DATA | FUSE_CAP_READDIRPLUS |
                            FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS |
                            FUSE_CAP_SPLICE_READ);
    conn->max_write = k_maxWrite;
    conn->max_readahead = 0;
}

// lookup, mkdir, symlink and link answer with the entry fn gives (held).
template <typename Fn>
void makeEntry(fuse_req_t req, fuse_ino_t parent, Fn fn)
{
    FuseMount *fm = mountOf(req);
    Call c(req);
    vnode_t *dvp = nodeVp(fm, parent);
    if (!dvp) {
        c.done();
        fuse_reply_err(req, lnx(ESTALE));
        return;
    }
    vnode_t *vp = nullptr;
    int r = fn(dvp, c, &vp);
    VN_RELE(dvp);
    c.done();
    if (r)
        fuse_reply_err(req, lnx(r));
    else
        replyEntry(req, fm, vp, c.cred());
}

void kf_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    makeEntry(req, parent, [&](vnode_t *dvp, Call &c, vnode_t **vpp) { return lookupIn(dvp, name, c.cred(), vpp); });
}

void kf_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
    forgetNode(mountOf(req), ino, nlookup);
    fuse_reply_none(req);
}

void kf_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data *forgets)
{
    for (size_t i = 0; i < count; i++)
        forgetNode(mountOf(req), forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

// Runs fn on the held vnode of ino in a call context and replies with its error, unless fn
// replied itself (it answers -1 then).
template <typename Fn>
void onNode(fuse_req_t req, fuse_ino_t ino, Fn fn, const OpenFile *opener = nullptr)
{
    FuseMount *fm = mountOf(req);
    Call c(req, opener);
    vnode_t *vp = opener ? (VN_HOLD(opener->vp), opener->vp) : nodeVp(fm, ino);
    if (!vp) {
        c.done();
        fuse_reply_err(req, lnx(ESTALE));
        return;
    }
    int r = fn(vp, c);
    VN_RELE(vp);
    c.done();
    if (r >= 0)
        fuse_reply_err(req, lnx(r));
}

void kf_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
    onNode(req, ino, [&](vnode_t *vp, Call &c) -> int {
        struct stat st;
        int r = statOf(vp, c.cred(), &st);
        if (r)
            return r;
        c.done();
        fuse_reply_attr(req, &st, 0);
        return -1;
    });
}

void kf_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, struct fuse_file_info *fi)
{
    const OpenFile *of = fi ? reinterpret_cast<const OpenFile *>(fi->fh) : nullptr;
    onNode(req, ino, [&](vnode_t *vp, Call &c) -> int {
        int r = 0;
        if (to_set & FUSE_SET_ATTR_SIZE) {
            // A size change is a free from the new size on, as ftruncate is in the kernel; without
            // an open file (truncate of a path) the caller must be let write it first.
            if (!of && (r = VOP_ACCESS(vp, VWRITE, 0, c.cred())) != 0)
                return r;
            flock64_t fl;
            memset(&fl, 0, sizeof fl);
            fl.l_whence = SEEK_SET;
            fl.l_start = attr->st_size;
            fl.l_len = 0;
            r = VOP_SPACE(vp, F_FREESP64, &fl, of ? of->fflag : FWRITE, 0, c.cred(), nullptr);
            if (r)
                return r;
        }
        vattr_t va;
        memset(&va, 0, sizeof va);
        if (to_set & FUSE_SET_ATTR_MODE) va.va_mask |= AT_MODE, va.va_mode = attr->st_mode & 07777;
        if (to_set & FUSE_SET_ATTR_UID) va.va_mask |= AT_UID, va.va_uid = attr->st_uid;
        if (to_set & FUSE_SET_ATTR_GID) va.va_mask |= AT_GID, va.va_gid = attr->st_gid;
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        if (to_set & FUSE_SET_ATTR_ATIME)
            va.va_mask |= AT_ATIME, va.va_atime = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? now : attr->st_atim;
        if (to_set & FUSE_SET_ATTR_MTIME)
            va.va_mask |= AT_MTIME, va.va_mtime = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? now : attr->st_mtim;
        if (va.va_mask && (r = VOP_SETATTR(vp, &va, 0, c.cred(), nullptr)) != 0)
            return r;
        struct stat st;
        if ((r = statOf(vp, c.cred(), &st)) != 0)
            return r;
        c.done();
        fuse_reply_attr(req, &st, 0);
        return -1;
    });
}

void kf_readlink(fuse_req_t req, fuse_ino_t ino)
{
    onNode(req, ino, [&](vnode_t *vp, Call &c) -> int {
        char buf[MAXPATHLEN + 1];
        KUio u(buf, MAXPATHLEN, 0, FREAD);
        int r = VOP_READLINK(vp, &u.uio, c.cred());
        if (r)
            return r;
        buf[u.moved()] = '\0';
        c.done();
        fuse_reply_readlink(req, buf);
        return -1;
    });
}

void kf_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
    makeEntry(req, parent, [&](vnode_t *dvp, Call &c, vnode_t **vpp) {
        vattr_t va;
        memset(&va, 0, sizeof va);
        va.va_mask = AT_TYPE | AT_MODE;
        va.va_type = VDIR;
        va.va_mode = mode & 07777;
        return VOP_MKDIR(dvp, const_cast<char *>(name), &va, vpp, c.cred());
    });
}

void kf_symlink(fuse_req_t req, const char *link, fuse_ino_t parent, const char *name)
{
    makeEntry(req, parent, [&](vnode_t *dvp, Call &c, vnode_t **vpp) {
        vattr_t va;
        memset(&va, 0, sizeof va);
        va.va_mask = AT_TYPE | AT_MODE;
        va.va_type = VLNK;
        va.va_mode = 0777;
        int r = VOP_SYMLINK(dvp, const_cast<char *>(name), &va, const_cast<char *>(link), c.cred());
        return r ? r : lookupIn(dvp, name, c.cred(), vpp);
    });
}

void kf_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname)
{
    vnode_t *svp = nodeVp(mountOf(req), ino);
    if (!svp) {
        fuse_reply_err(req, lnx(ESTALE));
        return;
    }
    makeEntry(req, newparent, [&](vnode_t *dvp, Call &c, vnode_t **vpp) {
        int r = VOP_LINK(dvp, svp, const_cast<char *>(newname), c.cred());
        return r ? r : lookupIn(dvp, newname, c.cred(), vpp);
    });
    VN_RELE(svp);
}

void kf_unlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    onNode(req, parent, [&](vnode_t *dvp, Call &c) { return VOP_REMOVE(dvp, const_cast<char *>(name), c.cred()); });
}

void kf_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    onNode(req, parent, [&](vnode_t *dvp, Call &c) {
        return VOP_RMDIR(dvp, const_cast<char *>(name), nullptr, c.cred());
    });
}

void kf_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent, const char *newname,
               unsigned int flags)
{
    if (flags) {
        fuse_reply_err(req, EINVAL);   // RENAME_NOREPLACE, RENAME_EXCHANGE: the kernel has neither
        return;
    }
    vnode_t *tdvp = nodeVp(mountOf(req), newparent);
    if (!tdvp) {
        fuse_reply_err(req, lnx(ESTALE));
        return;
    }
    onNode(req, parent, [&](vnode_t *sdvp, Call &c) {
        return VOP_RENAME(sdvp, const_cast<char *>(name), tdvp, const_cast<char *>(newname), c.cred());
    });
    VN_RELE(tdvp);
}

// A Linux program asks for direct I/O with O_DIRECT (at open or later with fcntl), where a
// Solaris program calls directio(): each read and write carries the descriptor's flags, and a
// change of O_DIRECT reaches the type as the advice directio() gives. An open with O_DIRECT gives
// it before the open's reply, so that the type knows it from the first transfer on. It is advice:
// a type that knows no such ioctl keeps the open.
void adviseDirect(vnode_t *vp, OpenFile *of, int flags, Call &c)
{
    bool want = (flags & O_DIRECT) != 0;
    if (of->direct.exchange(want) == want)
        return;
    int rval = 0;
    VOP_IOCTL(vp, _FIODIRECTIO, want ? DIRECTIO_ON : DIRECTIO_OFF, of->fflag, c.cred(), &rval);
}

void openCommon(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi, bool dir)
{
    onNode(req, ino, [&](vnode_t *vp, Call &c) -> int {
        int fflag = dir ? FREAD : fflagsOf(fi->flags);
        vnode_t *ovp = vp;
        VN_HOLD(ovp);
        int r = VOP_OPEN(&ovp, fflag, c.cred());
        if (r) {
            VN_RELE(ovp);
            return r;
        }
        if (fflag & FTRUNC) {
            vattr_t va;
            memset(&va, 0, sizeof va);
            va.va_mask = AT_SIZE;
            va.va_size = 0;
            if ((r = VOP_SETATTR(ovp, &va, 0, c.cred(), nullptr)) != 0) {
                VOP_CLOSE(ovp, fflag, 1, 0, c.cred());
                VN_RELE(ovp);
                return r;
            }
        }
        OpenFile *of = newOpen(ovp, fflag & ~FTRUNC, c);
        if (!dir)
            adviseDirect(ovp, of, fi->flags, c);
        fi->fh = reinterpret_cast<uint64_t>(of);
        fi->direct_io = !dir;
        fi->keep_cache = 0;
        c.done();
        if (fuse_reply_open(req, fi) != 0) {
            VOP_CLOSE(ovp, of->fflag, 1, 0, c.cred());
            freeOpen(of);
        }
        return -1;
    });
}

void kf_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) { openCommon(req, ino, fi, false); }
void kf_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) { openCommon(req, ino, fi, true); }

void kf_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, struct fuse_file_info *fi)
{
    FuseMount *fm = mountOf(req);
    Call c(req);
    vnode_t *dvp = nodeVp(fm, parent);
    if (!dvp) {
        c.done();
        fuse_reply_err(req, lnx(ESTALE));
        return;
    }
    int fflag = fflagsOf(fi->flags);
    vattr_t va;
    memset(&va, 0, sizeof va);
    va.va_mask = AT_TYPE | AT_MODE;
    va.va_type = VREG;
    va.va_mode = mode & 07777;
    if (fflag & FTRUNC) {
        va.va_mask |= AT_SIZE;
        va.va_size = 0;
    }
    int amode = ((fflag & FREAD) ? VREAD : 0) | ((fflag & FWRITE) ? VWRITE : 0);
    vnode_t *vp = nullptr;
    int r = VOP_CREATE(dvp, const_cast<char *>(name), &va, (fi->flags & O_EXCL) ? EXCL : NONEXCL, amode, &vp,
                       c.cred(), fflag & ~FTRUNC);
    VN_RELE(dvp);
    if (r == 0) {
        vnode_t *ovp = vp;
        VN_HOLD(ovp);
        r = VOP_OPEN(&ovp, fflag & ~FTRUNC, c.cred());
        if (r) {
            VN_RELE(ovp);
        } else {
            OpenFile *of = newOpen(ovp, fflag & ~FTRUNC, c);
            adviseDirect(ovp, of, fi->flags, c);
            fi->fh = reinterpret_cast<uint64_t>(of);
            fi->direct_io = 1;
            fi->keep_cache = 0;
        }
    }
    c.done();
    if (r) {
        if (vp)
            VN_RELE(vp);
        fuse_reply_err(req, lnx(r));
        return;
    }
    replyEntry(req, fm, vp, c.cred(), fi);
}

void kf_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi)
{
    auto *of = reinterpret_cast<OpenFile *>(fi->fh);
    {
        Call c(req, of);
        VOP_CLOSE(of->vp, of->fflag, 1, 0, c.cred());
    }
    freeOpen(of);
    fuse_reply_err(req, 0);
}

void kf_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info *fi)
{
    auto *of = reinterpret_cast<OpenFile *>(fi->fh);
    onNode(req, 0, [&](vnode_t *vp, Call &c) -> int {
        adviseDirect(vp, of, fi->flags, c);
        char *buf = ioBuffer();
        if (!buf)
            return ENOMEM;
        KUio u(buf, std::min(size, k_ioBufSize), off, of->fflag);
        VOP_RWLOCK(vp, 0, nullptr);
        int r = VOP_READ(vp, &u.uio, ioflagOf(of->fflag), c.cred(), nullptr);
        VOP_RWUNLOCK(vp, 0, nullptr);
        if (r)
            return r;
        c.done();
        fuse_reply_buf(req, buf, u.moved());
        return -1;
    }, of);
}

void kf_write(fuse_req_t req, fuse_ino_t, const char *data, size_t size, off_t off, struct fuse_file_info *fi)
{
    auto *of = reinterpret_cast<OpenFile *>(fi->fh);
    onNode(req, 0, [&](vnode_t *vp, Call &c) -> int {
        adviseDirect(vp, of, fi->flags, c);
        KUio u(const_cast<char *>(data), size, off, of->fflag);
        VOP_RWLOCK(vp, 1, nullptr);
        int r = VOP_WRITE(vp, &u.uio, ioflagOf(of->fflag), c.cred(), nullptr);
        VOP_RWUNLOCK(vp, 1, nullptr);
        size_t done = u.moved();
        if (r && done == 0)
            return r;
        c.done();
        fuse_reply_write(req, done);
        return -1;
    }, of);
}

// Every close(2). The release that ends the open comes later and cannot answer the program, so
// what the file system still holds of its writes is written back here, where a failure of that
// reaches close(2) as it does on the platform.
void kf_flush(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi)
{
    auto *of = reinterpret_cast<OpenFile *>(fi->fh);
    if (!(of->fflag & FWRITE)) {
        fuse_reply_err(req, 0);
        return;
    }
    onNode(req, 0, [&](vnode_t *vp, Call &c) { return VOP_FSYNC(vp, FDSYNC, c.cred()); }, of);
}

void kf_fsync(fuse_req_t req, fuse_ino_t, int datasync, struct fuse_file_info *fi)
{
    auto *of = reinterpret_cast<OpenFile *>(fi->fh);
    onNode(req, 0, [&](vnode_t *vp, Call &c) { return VOP_FSYNC(vp, datasync ? FDSYNC : FSYNC, c.cred()); }, of);
}

void kf_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info *fi)
{
    auto *of = reinterpret_cast<OpenFile *>(fi->fh);
    onNode(req, 0, [&](vnode_t *vp, Call &c) -> int {
        std::vector<char> raw(std::max<size_t>(size, 4096));
        std::vector<char> out(size);
        size_t used = 0;
        offset_t at = off;
        int eof = 0;
        while (!eof) {
            KUio u(raw.data(), raw.size(), at, FREAD);
            int r = VOP_READDIR(vp, &u.uio, c.cred(), &eof);
            if (r)
                return r;
            size_t got = u.moved();
            if (got == 0)
                break;
            for (size_t p = 0; p + offsetof(dirent64_t, d_name) < got;) {
                auto *d = reinterpret_cast<dirent64_t *>(raw.data() + p);
                if (d->d_reclen == 0 || p + d->d_reclen > got)
                    return EIO;
                struct stat st;
                memset(&st, 0, sizeof st);
                st.st_ino = d->d_ino;
                size_t need = fuse_add_direntry(req, nullptr, 0, d->d_name, nullptr, 0);
                if (used + need > size) {
                    eof = 1;   // the rest in the next request, from this entry's offset
                    break;
                }
                fuse_add_direntry(req, out.data() + used, size - used, d->d_name, &st, d->d_off);
                used += need;
                at = d->d_off;
                p += d->d_reclen;
            }
        }
        c.done();
        fuse_reply_buf(req, out.data(), used);
        return -1;
    }, of);
}

void kf_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) { kf_release(req, ino, fi); }

void kf_statfs(fuse_req_t req, fuse_ino_t)
{
    struct statvfs sv;
    memset(&sv, 0, sizeof sv);
    sv.f_bsize = sv.f_frsize = mountOf(req)->vfsp->vfs_bsize ? mountOf(req)->vfsp->vfs_bsize : 8192;
    sv.f_namemax = MAXNAMELEN - 1;
    fuse_reply_statfs(req, &sv);
}

void kf_access(fuse_req_t req, fuse_ino_t ino, int mask)
{
    onNode(req, ino, [&](vnode_t *vp, Call &c) {
        int mode = ((mask & R_OK) ? VREAD : 0) | ((mask & W_OK) ? VWRITE : 0) | ((mask & X_OK) ? VEXEC : 0);
        return mode ? VOP_ACCESS(vp, mode, 0, c.cred()) : 0;
    });
}

void kf_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *arg, struct fuse_file_info *fi, unsigned flags,
              const void *, size_t, size_t)
{
    auto *of = reinterpret_cast<OpenFile *>(fi->fh);
    if (flags & FUSE_IOCTL_COMPAT) {
        fuse_reply_err(req, lnx(ENOSYS));
        return;
    }
    onNode(req, 0, [&](vnode_t *vp, Call &c) -> int {
        int rval = 0;
        // Commands without data (directio's) carry their argument by value.
        int r = VOP_IOCTL(vp, int(cmd), reinterpret_cast<intptr_t>(arg), of->fflag, c.cred(), &rval);
        if (r)
            return r;
        if (int(cmd) == _FIODIRECTIO)   // directio() sets O_DIRECT next: no second advice
            of->direct = reinterpret_cast<intptr_t>(arg) == DIRECTIO_ON;
        c.done();
        fuse_reply_ioctl(req, rval, nullptr, 0);
        return -1;
    }, of);
}

const struct fuse_lowlevel_ops g_ops = [] {
    struct fuse_lowlevel_ops o;
    memset(&o, 0, sizeof o);
    o.init = kf_init;
    o.lookup = kf_lookup;
    o.forget = kf_forget;
    o.forget_multi = kf_forget_multi;
    o.getattr = kf_getattr;
    o.setattr = kf_setattr;
    o.readlink = kf_readlink;
    o.mkdir = kf_mkdir;
    o.unlink = kf_unlink;
    o.rmdir = kf_rmdir;
    o.symlink = kf_symlink;
    o.rename = kf_rename;
    o.link = kf_link;
    o.open = kf_open;
    o.read = kf_read;
    o.write = kf_write;
    o.flush = kf_flush;
    o.release = kf_release;
    o.fsync = kf_fsync;
    o.opendir = kf_opendir;
    o.readdir = kf_readdir;
    o.releasedir = kf_releasedir;
    o.statfs = kf_statfs;
    o.access = kf_access;
    o.create = kf_create;
    o.ioctl = kf_ioctl;
    return o;
}();

// ----- the loop ---------------------------------------------------------------------------
// libfuse's multi-threaded loop, but reading requests into buffers of our own (IoBuf): a loop
// thread waits for a request, and when none is left waiting another one starts (up to
// k_maxThreads: callers may sleep in a driver for long); more than k_idleThreads waiting end.
constexpr unsigned k_idleThreads = 8;

struct Loop {
    struct fuse_session *se = nullptr;
    std::mutex lock;               // guards waiting, running
    std::condition_variable ended; // running came to 0
    unsigned waiting = 0, running = 0;
};

void loopThread(Loop *l)
{
    IoBuf mem;
    bool more = mem.p != nullptr;
    if (!more)
        fuse_session_exit(l->se);
    while (more && !fuse_session_exited(l->se)) {
        {
            std::lock_guard<std::mutex> g(l->lock);
            l->waiting++;
        }
        struct fuse_buf fbuf;
        memset(&fbuf, 0, sizeof fbuf);
        fbuf.mem = mem.p + k_requestAt;
        int res = fuse_session_receive_buf(l->se, &fbuf);
        bool spawn = false;
        {
            std::lock_guard<std::mutex> g(l->lock);
            l->waiting--;
            if (res > 0 && l->waiting == 0 && l->running < k_maxThreads) {
                l->running++;
                spawn = true;
            }
        }
        if (spawn) {
            try {
                std::thread(loopThread, l).detach();
            } catch (const std::system_error &) {
                std::lock_guard<std::mutex> g(l->lock);
                l->running--;   // this request is served all the same; the next may wait
            }
        }
        if (res == -EINTR)
            continue;
        if (res <= 0) {
            if (res < 0)
                fuse_session_exit(l->se);   // the connection ended: unmounted
            break;
        }
        fuse_session_process_buf(l->se, &fbuf);
        std::lock_guard<std::mutex> g(l->lock);
        if (l->waiting >= k_idleThreads)
            more = false;
    }
    std::lock_guard<std::mutex> g(l->lock);
    if (--l->running == 0)
        l->ended.notify_all();
}

// Serves the session until it ends; returns once every loop thread has.
void runLoop(struct fuse_session *se)
{
    Loop l;
    l.se = se;
    l.running = 1;
    loopThread(&l);
    std::unique_lock<std::mutex> g(l.lock);
    l.ended.wait(g, [&] { return l.running == 0; });
}

// Every hold the mount's nodes had, once the FUSE mount is gone.
void dropNodes(FuseMount *fm)
{
    std::unordered_map<uint64_t, Node> nodes;
    {
        std::lock_guard<std::mutex> g(fm->lock);
        nodes.swap(fm->nodes);
    }
    for (auto &n : nodes)
        VN_RELE(n.second.vp);
}

void endSession(FuseMount *fm)
{
    fuse_session_exit(fm->se);
    fuse_session_unmount(fm->se);   // the kernel ends the connection: the loop's reads fail
    if (fm->loop.joinable())
        fm->loop.join();
    fuse_session_destroy(fm->se);
    fm->se = nullptr;
    solhost_getf_resolver(fm->dev, nullptr, nullptr);
    dropNodes(fm);
}

vnode_t *resolveIno(void *arg, uint64_t ino)
{
    auto *fm = static_cast<FuseMount *>(arg);
    // Until FUSE has been asked for the root's attributes, the kernel gives the mount point the
    // protocol's own number for the root, not the root vnode's file id.
    if (ino == FUSE_ROOT_ID) {
        VN_HOLD(fm->root);
        return fm->root;
    }
    return solhost_vn_lookup(fm->vfsp, ino);
}

}  // namespace

extern "C" {

int kfuse_domount(const char *fstype, const char *special, const char *dir, int flags, const char *data,
                  std::string *msg)
{
    auto say = [&](const std::string &s) {
        if (msg)
            *msg = s;
    };
    std::lock_guard<std::mutex> g(g_mountsLock);
    if (g_mounts.count(dir)) {
        say(std::string(dir) + " is mounted already");
        return EBUSY;
    }
    vfs_t *vfsp = nullptr;
    int r = solhost_domount(fstype, special, dir, flags, data ? data : "", &vfsp);
    if (r) {
        say(std::string("cannot mount ") + special + " as " + fstype + ": " + strerror(lnx(r)));
        return r;
    }
    auto fm = std::make_unique<FuseMount>();
    fm->dir = dir;
    fm->hostDir = khost::rootPath(dir);
    fm->vfsp = vfsp;
    r = vfsp->vfs_op->vfs_root(vfsp, &fm->root);
    if (r) {
        solhost_dounmount(dir, 0);
        say("no root");
        return r;
    }
    std::string opts = "-oallow_other,fsname=" + std::string(special) + ",subtype=" + fstype +
                       ((flags & MS_RDONLY) ? ",ro" : "");
    for (char &ch : opts)
        if (ch == ' ' || ch == '\t')
            ch = '_';
    char prog[] = "solhost-kernel";
    char *argv[] = {prog, opts.data(), nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(2, argv);
    fm->se = fuse_session_new(&args, &g_ops, sizeof g_ops, fm.get());
    if (!fm->se || fuse_session_mount(fm->se, fm->hostDir.c_str()) != 0) {
        if (fm->se)
            fuse_session_destroy(fm->se);
        VN_RELE(fm->root);
        solhost_dounmount(dir, 0);
        say("cannot make the FUSE mount at " + fm->hostDir);
        return EIO;
    }
    FuseMount *p = fm.get();
    fm->loop = std::thread([p] { runLoop(p->se); });
    // The mount's device number, for getf of descriptors on it; not asking the mount itself.
    struct statx sx;
    if (statx(AT_FDCWD, fm->hostDir.c_str(), AT_STATX_DONT_SYNC, STATX_INO, &sx) == 0)
        fm->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    solhost_getf_resolver(fm->dev, resolveIno, p);
    g_mounts[dir] = std::move(fm);
    return 0;
}

int kfuse_dounmount(const char *dir)
{
    std::unique_ptr<FuseMount> fm;
    {
        std::lock_guard<std::mutex> g(g_mountsLock);
        auto it = g_mounts.find(dir);
        if (it == g_mounts.end())
            return EINVAL;
        // A mount a program still stands in stays, as a busy file system does (<sys/mount.h>
        // and the kernel's MS_RDONLY cannot meet: the call by its number).
        if (syscall(SYS_umount2, it->second->hostDir.c_str(), 0) != 0 && errno == EBUSY)
            return EBUSY;
        fm = std::move(it->second);
        g_mounts.erase(it);
    }
    endSession(fm.get());
    VN_RELE(fm->root);
    int r = solhost_dounmount(dir, 0);
    if (r) {
        // A driver still holds a vnode of it: the file system stays, reachable inside the
        // kernel host only.
        cmn_err(CE_WARN, "unmount of %s: the file system is busy", dir);
    }
    return r;
}

void kfuse_unmount_all(void)
{
    std::map<std::string, std::unique_ptr<FuseMount>> all;
    {
        std::lock_guard<std::mutex> g(g_mountsLock);
        all.swap(g_mounts);
    }
    // The host ends right after: the loops may be inside a driver, so the mounts are left to
    // the process's end rather than taken down with their threads.
    for (auto &m : all)
        fuse_session_unmount(m.second.release()->se);
}

}  // extern "C"
