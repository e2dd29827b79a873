// The user side of the device calls: one message per call with the caller's credentials and a
// reply channel of its own, so that the replies of forked processes sharing a descriptor never
// cross.
#include "solhost/user/dev.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "solhost/kernel/devproto.h"
#include "solhost/kernel/solerrno.h"

namespace {

constexpr int kFREAD = 0x01, kFWRITE = 0x02, kFNDELAY = 0x04, kFAPPEND = 0x08, kFNONBLOCK = 0x80;
constexpr int kOTYP_CHR = 2;

int sendRequest(int fd, const DEVP_Request &req, int replyFd) {
  struct iovec iov = {const_cast<DEVP_Request *>(&req), sizeof req};
  alignas(struct cmsghdr) char cbuf[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int))];
  memset(cbuf, 0, sizeof cbuf);
  struct msghdr mh = {};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = cbuf;
  mh.msg_controllen = sizeof cbuf;
  struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_CREDENTIALS;
  cm->cmsg_len = CMSG_LEN(sizeof(struct ucred));
  struct ucred uc = {getpid(), geteuid(), getegid()};
  memcpy(CMSG_DATA(cm), &uc, sizeof uc);
  cm = CMSG_NXTHDR(&mh, cm);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(cm), &replyFd, sizeof replyFd);
  for (;;) {
    ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
    if (n == ssize_t(sizeof req)) return 0;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) errno = ENXIO;
    return -1;
  }
}

// Signals stay blocked for the whole call, so that none can slip in between sending the request
// and waiting for the reply: the wait watches them with a signalfd, and each one that arrives is
// let through at once (its handler runs). One whose handler was installed without SA_RESTART
// interrupts the driver's sleep, as it would interrupt the system call: the kernel host is told.
class SignalWatch {
 public:
  SignalWatch() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
    // Watch what the caller had not blocked itself; glibc keeps two signals for its own use.
    sigfillset(&watch_);
    for (int sig = 1; sig < NSIG; sig++)
      if (sigismember(&old_, sig) || sig == SIGKILL || sig == SIGSTOP || sig == 32 || sig == 33)
        sigdelset(&watch_, sig);
    fd_ = signalfd(-1, &watch_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~SignalWatch() {
    if (fd_ >= 0) close(fd_);
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  int fd() const { return fd_; }
  // Lets the pending signals through; true when a handler ran for one of them (the call is
  // interrupted). noRestart_ records whether any of those handlers asks not to restart.
  bool deliver() {
    sigset_t pend;
    sigpending(&pend);
    bool interrupts = false;
    for (int sig = 1; sig < NSIG; sig++) {
      if (!sigismember(&watch_, sig) || !sigismember(&pend, sig)) continue;
      struct sigaction sa;
      if (sigaction(sig, nullptr, &sa) != 0) continue;
      bool handled = (sa.sa_flags & SA_SIGINFO) ? sa.sa_sigaction != nullptr
                                                : sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
      if (!handled) continue;
      interrupts = true;
      if (!(sa.sa_flags & SA_RESTART)) noRestart_ = true;
    }
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, &old_, &now);   // the handlers run here
    pthread_sigmask(SIG_SETMASK, &now, nullptr);
    if (interrupts) interrupted_ = true;
    return interrupts;
  }
  // After an interrupted call answered EINTR: whether it runs again (every handler restarts).
  bool restart() const { return interrupted_ && !noRestart_; }
  void reset() { interrupted_ = noRestart_ = false; }

 private:
  sigset_t old_, watch_;
  int fd_ = -1;
  bool interrupted_ = false;
  bool noRestart_ = false;
};

// One attempt of a call: 0 with *value, or -1 with errno = the driver's result.
int callOnce(int fd, DEVP_Request req, int64_t *value, SignalWatch &signals) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  req.magic = DEVP_MAGIC;
  int saved = 0;
  if (sendRequest(fd, req, sv[1]) != 0) {
    saved = errno;
    close(sv[0]);
    close(sv[1]);
    errno = saved;
    return -1;
  }
  close(sv[1]);
  DEVP_Reply rep{};
  ssize_t n = -1;
  for (;;) {
    struct pollfd p[2] = {{sv[0], POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents & POLLIN) {
      if (signals.deliver()) {
        DEVP_Intr m = {DEVP_MAGIC, DEVP_INTR};
        ssize_t s = send(sv[0], &m, sizeof m, MSG_NOSIGNAL);
        (void)s;
      }
    }
    if (p[0].revents) {
      n = recv(sv[0], &rep, sizeof rep, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;
    }
  }
  close(sv[0]);
  if (n != ssize_t(sizeof rep) || rep.magic != DEVP_MAGIC) {
    errno = EIO;   // the kernel host went away
    return -1;
  }
  if (rep.result != 0) {
    // The kernel's error numbers become Linux's here; negative driver codes pass unchanged.
    errno = rep.result > 0 ? solhost_errno_to_linux(rep.result) : rep.result;
    return -1;
  }
  if (value) *value = rep.value;
  return 0;
}

// One call. A signal always interrupts the driver's sleep; when the driver then answers EINTR
// and every handler that ran asked for restart (SA_RESTART), the call runs again, as a system
// call does.
int call(int fd, DEVP_Request req, int64_t *value) {
  SignalWatch signals;
  if (signals.fd() < 0) return -1;
  for (;;) {
    signals.reset();
    int r = callOnce(fd, req, value, signals);
    if (r == 0 || errno != EINTR || !signals.restart()) return r;
  }
}

int connectTo(const std::string &path, int type) {
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  do r = connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    close(fd);
    // A node whose kernel host is gone, or a path that is no device at all.
    errno = e == ECONNREFUSED ? ENXIO : e;
    return -1;
  }
  return fd;
}

// A read or a write: the bytes moved, or -1 with errno.
ssize_t transfer(int fd, DEVP_Op op, const void *buf, size_t len) {
  DEVP_Request req{};
  req.op = op;
  req.addr = reinterpret_cast<uintptr_t>(buf);
  req.len = len;
  int64_t v = 0;
  if (call(fd, req, &v) != 0) return -1;
  return ssize_t(v);
}

}  // namespace

extern "C" {

int dev_open(const char *path, int flags) {
  if (!path) {
    errno = EFAULT;
    return -1;
  }
  int fd = connectTo(path, SOCK_SEQPACKET);
  if (fd < 0) return -1;
  int acc = flags & O_ACCMODE;
  DEVP_Request req{};
  req.op = DEVP_OPEN;
  req.flag = (acc == O_RDONLY || acc == O_RDWR ? kFREAD : 0) | (acc == O_WRONLY || acc == O_RDWR ? kFWRITE : 0) |
             (flags & O_NDELAY ? kFNDELAY : 0) | (flags & O_NONBLOCK ? kFNONBLOCK : 0) |
             (flags & O_APPEND ? kFAPPEND : 0);
  req.otyp = kOTYP_CHR;
  if (call(fd, req, nullptr) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int dev_close(int fd) { return close(fd); }

ssize_t dev_read(int fd, void *buf, size_t len) { return transfer(fd, DEVP_READ, buf, len); }

ssize_t dev_write(int fd, const void *buf, size_t len) { return transfer(fd, DEVP_WRITE, buf, len); }

int dev_ioctl(int fd, int cmd, intptr_t arg) {
  DEVP_Request req{};
  req.op = DEVP_IOCTL;
  req.cmd = cmd;
  req.addr = uint64_t(arg);
  int64_t v = 0;
  if (call(fd, req, &v) != 0) return -1;
  return int(v);
}

int solhost_kernel_command(const char *root, const char *cmd, char *out, size_t outlen) {
  std::string path = std::string(root ? root : "") + DEVP_CONTROL_PATH;
  int fd = connectTo(path, SOCK_SEQPACKET);
  if (fd < 0) return -1;
  size_t cl = strlen(cmd);
  if (send(fd, cmd, cl, MSG_NOSIGNAL) != ssize_t(cl)) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  std::string buf(DEVP_MAX_CONTROL, '\0');
  ssize_t n;
  do n = recv(fd, buf.data(), buf.size(), 0);
  while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) {
    errno = EIO;
    return -1;
  }
  buf.resize(size_t(n));
  size_t sp = buf.find(' ');
  int err = atoi(buf.c_str());
  std::string text = sp == std::string::npos ? "" : buf.substr(sp + 1);
  if (out && outlen) {
    size_t k = text.size() < outlen - 1 ? text.size() : outlen - 1;
    memcpy(out, text.data(), k);
    out[k] = 0;
  }
  return err;
}

}  // extern "C"
