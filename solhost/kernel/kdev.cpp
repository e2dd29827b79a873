// Device nodes: one dispatcher thread accepts connections to the nodes' sockets, reads the
// requests and watches the reply channels of the calls in flight; every call runs in a thread
// of its own, because a device read may sleep for as long as the caller likes.
//
// Only the dispatcher closes descriptors it polls: threads that are done with one mark it, and
// the dispatcher closes it between two polls, so a number is never reused under its poll.
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "solhost/kernel/devproto.h"
#include "solhost/kernel/khost.h"

namespace khost {

namespace {

struct Conn {
  int fd = -1;
  Module *mod = nullptr;
  minor_t minor = 0;
  dev_t dev = 0;
  bool opened = false;
  bool opening = false;
  int flag = 0;
  offset_t offset = 0;
  int calls = 0;
  bool eof = false;
  bool closing = false;
  bool done = false;     // closed and counted off: the dispatcher frees it
  cred_t *openCred = nullptr;
};

struct Call {
  Ctx *ctx = nullptr;
  int replyFd = -1;
  Conn *conn = nullptr;
  DEVP_Request req{};
  bool watch = true;
  bool ended = false;    // the driver has answered: no more interrupts
  bool done = false;     // the reply is sent: the dispatcher frees it
};

constexpr uint64_t kMaxTransfer = 0x7ffff000;
int g_wakeFd = -1;
std::vector<Conn *> g_conns;       // under g_devLock
std::vector<Call *> g_calls;       // under g_devLock
std::vector<int> g_graveyard;      // descriptors for the dispatcher to close, under g_devLock
std::vector<Module *> g_devMods;   // modules with minor nodes, under g_devLock

void sendReply(int fd, int32_t result, int64_t value) {
  DEVP_Reply r{DEVP_MAGIC, result, value};
  ssize_t n = send(fd, &r, sizeof r, MSG_NOSIGNAL);
  (void)n;
}

void closeThread(Conn *cn);

// Under g_devLock: the connection is finished when the last holder closed it and no call is
// left; an opened device then gets its close.
void maybeClose(Conn *cn) {
  if (!cn->eof || cn->calls > 0 || cn->closing || cn->done || cn->opening) return;
  if (!cn->opened) {
    cn->done = true;
    cn->mod->connections--;
    devWake();
    return;
  }
  cn->closing = true;
  cn->mod->inflight++;
  cn->mod->closing++;
  std::thread(closeThread, cn).detach();
}

void closeThread(Conn *cn) {
  Ctx *c = new Ctx;
  c->mod = cn->mod;
  c->cred = cn->openCred;
  cn->openCred = nullptr;
  setCurrent(c);
  solhost_close_t fn = cn->mod->ops->devo_cb_ops->cb_close;
  if (fn) fn(cn->dev, cn->flag, OTYP_CHR, c->cred ? c->cred : kcred);
  setCurrent(nullptr);
  delete c;
  std::lock_guard<std::mutex> g(g_devLock);
  cn->mod->inflight--;
  cn->mod->closing--;
  cn->mod->connections--;
  cn->done = true;
  devWake();
}

void runCall(Call *call) {
  Ctx *c = call->ctx;
  Conn *cn = call->conn;
  setCurrent(c);
  struct cb_ops *cb = cn->mod->ops->devo_cb_ops;
  const DEVP_Request &q = call->req;
  int32_t result = 0;
  int64_t value = 0;
  switch (q.op) {
    case DEVP_OPEN: {
      dev_t dev = cn->dev;
      result = cb->cb_open ? cb->cb_open(&dev, q.flag, q.otyp, c->cred) : ENXIO;
      std::lock_guard<std::mutex> g(g_devLock);
      cn->opening = false;
      if (result == 0) {
        cn->opened = true;
        cn->dev = dev;
        cn->flag = q.flag;
        crhold(c->cred);
        cn->openCred = c->cred;
      }
      break;
    }
    case DEVP_READ:
    case DEVP_WRITE: {
      // One transfer moves at most what a Linux read or write does; a count from the wire never
      // turns into a negative resid.
      size_t len = q.len > kMaxTransfer ? kMaxTransfer : size_t(q.len);
      iovec_t iov = {reinterpret_cast<void *>(q.addr), len};
      uio_t uio = {};
      uio.uio_iov = &iov;
      uio.uio_iovcnt = 1;
      uio.uio_loffset = cn->offset;
      uio.uio_segflg = UIO_USERSPACE;
      uio.uio_fmode = uint16_t(cn->flag);
      uio.uio_limit = INT64_MAX;
      uio.uio_resid = ssize_t(len);
      solhost_rw_t fn = q.op == DEVP_READ ? cb->cb_read : cb->cb_write;
      result = fn ? fn(cn->dev, &uio, c->cred) : ENXIO;
      if (result == 0) {
        value = int64_t(len) - int64_t(uio.uio_resid);
        std::lock_guard<std::mutex> g(g_devLock);
        cn->offset = uio.uio_loffset;
      }
      break;
    }
    case DEVP_IOCTL: {
      int rval = 0;
      result = cb->cb_ioctl ? cb->cb_ioctl(cn->dev, q.cmd, intptr_t(q.addr), cn->flag, c->cred, &rval) : ENOTTY;
      value = rval;
      break;
    }
    default:
      result = EINVAL;
  }
  releaseCallFiles(c);
  {
    // The pending signal goes with the call before the caller hears the result, and under the
    // lock the dispatcher interrupts with, so that no interrupt comes after. The call leaves
    // the module's count here too: once the caller has its answer, the host must not show the
    // call in flight any more (what is left runs in the host only, and the connection it
    // still counts keeps the module loaded).
    std::lock_guard<std::mutex> g(g_devLock);
    call->ended = true;
    callEnded(c);
    cn->mod->inflight--;
  }
  sendReply(call->replyFd, result, value);
  setCurrent(nullptr);
  {
    std::lock_guard<std::mutex> g(g_devLock);
    call->done = true;
    cn->calls--;
    maybeClose(cn);
    devWake();
  }
  delete c;
}

// One message on a device connection; false when the connection has ended.
bool readRequest(Conn *cn) {
  DEVP_Request req{};
  alignas(struct cmsghdr) char cbuf[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int) * 8)];
  struct iovec iov = {&req, sizeof req};
  struct msghdr mh = {};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = cbuf;
  mh.msg_controllen = sizeof cbuf;
  ssize_t n = recvmsg(cn->fd, &mh, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return false;
  struct ucred uc = {};
  bool haveCred = false;
  int replyFd = -1;
  for (struct cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
    if (cm->cmsg_level != SOL_SOCKET) continue;
    if (cm->cmsg_type == SCM_CREDENTIALS && cm->cmsg_len >= CMSG_LEN(sizeof uc)) {
      memcpy(&uc, CMSG_DATA(cm), sizeof uc);
      haveCred = true;
    } else if (cm->cmsg_type == SCM_RIGHTS) {
      size_t cnt = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < cnt; i++) {
        int fd;
        memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
        if (replyFd < 0)
          replyFd = fd;
        else
          close(fd);
      }
    }
  }
  if (replyFd < 0) return true;   // nobody to answer: drop it
  if (n != ssize_t(sizeof req) || req.magic != DEVP_MAGIC || !haveCred || (mh.msg_flags & MSG_CTRUNC)) {
    sendReply(replyFd, EINVAL, 0);
    close(replyFd);
    return true;
  }
  // The caller is the process that made the reply channel: the kernel records it with the
  // socket, while the credentials a sender names are its own word (root may name any pid).
  struct ucred peer = {};
  socklen_t pl = sizeof peer;
  if (getsockopt(replyFd, SOL_SOCKET, SO_PEERCRED, &peer, &pl) != 0 || peer.pid <= 0) {
    sendReply(replyFd, EINVAL, 0);
    close(replyFd);
    return true;
  }
  uc = peer;
  std::shared_ptr<Proc> proc = procFor(uc.pid);
  if (!proc) {
    sendReply(replyFd, ESRCH, 0);
    close(replyFd);
    return true;
  }
  std::lock_guard<std::mutex> g(g_devLock);
  int refuse = 0;
  if (cn->mod->removed)
    refuse = ENXIO;
  else if (req.op == DEVP_OPEN && (cn->opened || cn->opening))
    refuse = EINVAL;
  else if (req.op != DEVP_OPEN && !cn->opened)
    refuse = EBADF;
  if (refuse) {
    sendReply(replyFd, refuse, 0);
    close(replyFd);
    return true;
  }
  auto *call = new Call;
  call->req = req;
  call->replyFd = replyFd;
  call->conn = cn;
  call->ctx = new Ctx;
  call->ctx->proc = proc;
  call->ctx->cred = credOf(uc.pid, uc.uid, uc.gid);
  call->ctx->mod = cn->mod;
  call->ctx->isCall = true;
  mutex_enter(&pidlock);
  if (proc->p.p_cred) crfree(proc->p.p_cred);
  crhold(call->ctx->cred);
  proc->p.p_cred = call->ctx->cred;
  mutex_exit(&pidlock);
  if (req.op == DEVP_OPEN) cn->opening = true;
  cn->calls++;
  cn->mod->inflight++;
  g_calls.push_back(call);
  std::thread(runCall, call).detach();
  return true;
}

// The caller's side of a reply channel spoke (an interrupt) or went away (the caller died).
void readReplyChannel(Call *call, short revents) {
  DEVP_Intr m{};
  ssize_t n = recv(call->replyFd, &m, sizeof m, MSG_DONTWAIT);
  if (n == ssize_t(sizeof m) && m.magic == DEVP_MAGIC && m.op == DEVP_INTR) {
    interrupt(call->ctx, false);
    return;
  }
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || (revents & (POLLHUP | POLLERR))) {
    interrupt(call->ctx, true);
    call->watch = false;
  }
}

void acceptOn(Module *m, const MinorNode &node) {
  int fd = accept4(node.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
  if (m->removed) {
    close(fd);
    return;
  }
  auto *cn = new Conn;
  cn->fd = fd;
  cn->mod = m;
  cn->minor = node.minor;
  cn->dev = makedevice(m->major, node.minor);
  m->connections++;
  g_conns.push_back(cn);
}

void dispatcher() {
  enum Kind { WAKE, LISTEN, CONN, REPLY };
  struct Item {
    Kind kind;
    Module *mod;
    size_t node;
    Conn *conn;
    Call *call;
  };
  std::vector<struct pollfd> pfds;
  std::vector<Item> items;
  for (;;) {
    pfds.clear();
    items.clear();
    {
      std::lock_guard<std::mutex> g(g_devLock);
      for (int fd : g_graveyard) close(fd);
      g_graveyard.clear();
      for (auto it = g_calls.begin(); it != g_calls.end();) {
        if ((*it)->done) {
          close((*it)->replyFd);
          delete *it;
          it = g_calls.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = g_conns.begin(); it != g_conns.end();) {
        if ((*it)->done) {
          close((*it)->fd);
          delete *it;
          it = g_conns.erase(it);
        } else {
          ++it;
        }
      }
      pfds.push_back({g_wakeFd, POLLIN, 0});
      items.push_back({WAKE, nullptr, 0, nullptr, nullptr});
      for (Module *m : g_devMods) {
        if (m->removed) continue;
        for (size_t i = 0; i < m->nodes.size(); i++) {
          pfds.push_back({m->nodes[i].listenFd, POLLIN, 0});
          items.push_back({LISTEN, m, i, nullptr, nullptr});
        }
      }
      for (Conn *cn : g_conns) {
        if (cn->eof) continue;
        pfds.push_back({cn->fd, POLLIN, 0});
        items.push_back({CONN, nullptr, 0, cn, nullptr});
      }
      for (Call *call : g_calls) {
        if (!call->watch || call->done || call->ended) continue;
        pfds.push_back({call->replyFd, POLLIN, 0});
        items.push_back({REPLY, nullptr, 0, nullptr, call});
      }
    }
    int r = poll(pfds.data(), nfds_t(pfds.size()), -1);
    if (r < 0) continue;
    for (size_t i = 0; i < pfds.size(); i++) {
      if (!pfds[i].revents) continue;
      const Item &it = items[i];
      if (it.kind == WAKE) {
        uint64_t v;
        ssize_t n = read(g_wakeFd, &v, sizeof v);
        (void)n;
        continue;
      }
      if (it.kind == CONN) {
        if (!readRequest(it.conn)) {
          std::lock_guard<std::mutex> g(g_devLock);
          it.conn->eof = true;
          maybeClose(it.conn);
        }
        continue;
      }
      std::lock_guard<std::mutex> g(g_devLock);
      if (it.kind == LISTEN) {
        // The module may have lost this node (or all of them) since the poll began.
        bool live = false;
        for (Module *m : g_devMods) live |= m == it.mod;
        if (!live || it.mod->removed) continue;
        for (const MinorNode &n : it.mod->nodes)
          if (n.listenFd == pfds[i].fd) acceptOn(it.mod, n);
      } else if (it.kind == REPLY) {
        if (!it.call->done && !it.call->ended) readReplyChannel(it.call, pfds[i].revents);
      }
    }
  }
}

}  // namespace

void devWake() {
  uint64_t one = 1;
  ssize_t n = write(g_wakeFd, &one, sizeof one);
  (void)n;
}

void devAddNode(Module *m, const MinorNode &n) {
  m->nodes.push_back(n);
  bool known = false;
  for (Module *k : g_devMods) known |= k == m;
  if (!known) g_devMods.push_back(m);
  devWake();
}

void devRemoveNodes(Module *m) {
  for (MinorNode &n : m->nodes) {
    unlink(n.path.c_str());
    g_graveyard.push_back(n.listenFd);
  }
  m->nodes.clear();
  for (auto it = g_devMods.begin(); it != g_devMods.end(); ++it)
    if (*it == m) {
      g_devMods.erase(it);
      break;
    }
  devWake();
}

int devStart() {
  g_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_wakeFd < 0) return errno;
  std::thread(dispatcher).detach();
  return 0;
}

}  // namespace khost
