// The control socket of the kernel host: modload, modunload and what tests need to see or set.
//   modload PATH          load a module, probe and attach instance 0
//   modunload NAME|ID     unload (refused while its device is open or in a call)
//   modinfo               one line per module: id name path, open connections, calls in
//                         flight, closes running
//   msgs [clear]          the console message ring, one message a line
//   lbolt TICKS           set the clock-tick offset (may be negative)
//   kmemfail N            the next N KM_NOSLEEP allocations fail
//   minorfail N           the next N ddi_create_minor_node calls fail
//   threadfail N          the next N thread_create calls fail
//   ping
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "solhost/kernel/devproto.h"
#include "solhost/kernel/khost.h"

namespace khost {

std::string g_root;

std::string rootPath(const std::string &path) { return g_root + path; }

int mkdirs(const std::string &dir, mode_t mode) {
  if (dir.empty()) return 0;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    int r = mkdirs(dir.substr(0, slash), mode);
    if (r) return r;
  }
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

std::string control(const std::string &line, int &err) {
  std::string cmd = line, arg;
  size_t sp = line.find(' ');
  if (sp != std::string::npos) cmd = line.substr(0, sp), arg = line.substr(sp + 1);
  err = 0;
  if (cmd == "modload") return modLoad(arg, err);
  if (cmd == "modunload") return modUnload(arg, err);
  if (cmd == "modinfo") return modList();
  if (cmd == "msgs") {
    if (arg == "clear") {
      msgClear();
      return "";
    }
    return msgRing();
  }
  if (cmd == "lbolt") {
    char *end = nullptr;
    long long v = strtoll(arg.c_str(), &end, 10);
    if (arg.empty() || *end) {
      err = EINVAL;
      return "lbolt needs a number of ticks";
    }
    g_lboltOffset = v;
    return "";
  }
  std::atomic<int> *fail = cmd == "kmemfail" ? &g_kmemFail : cmd == "minorfail" ? &g_minorFail
                         : cmd == "threadfail" ? &g_threadFail : nullptr;
  if (fail) {
    char *end = nullptr;
    long v = strtol(arg.c_str(), &end, 10);
    if (arg.empty() || *end || v < 0 || v > 1000000) {
      err = EINVAL;
      return cmd + " needs a count";
    }
    *fail = int(v);
    return "";
  }
  if (cmd == "ping") return "pong";
  err = EINVAL;
  return "unknown command " + cmd;
}

namespace {

void serve(int fd) {
  std::string buf(DEVP_MAX_CONTROL, '\0');
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    int err = 0;
    std::string out = control(std::string(buf.data(), size_t(n)), err);
    std::string reply = std::to_string(err) + " ";
    // A long answer (the message ring) keeps its end: the latest lines are the ones wanted.
    size_t room = DEVP_MAX_CONTROL - reply.size();
    reply += out.size() > room ? out.substr(out.size() - room) : out;
    if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
  }
  close(fd);
}

void acceptLoop(int lfd) {
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Only the kernel host's own user (root in a host) may load modules.
    struct ucred uc;
    socklen_t l = sizeof uc;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &l) != 0 || (uc.uid != 0 && uc.uid != geteuid())) {
      close(fd);
      continue;
    }
    std::thread(serve, fd).detach();
  }
}

}  // namespace

int controlBind(int &out) {
  std::string path = rootPath(DEVP_CONTROL_PATH);
  int r = mkdirs(path.substr(0, path.rfind('/')), 0755);
  if (r) return r;
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return ENAMETOOLONG;
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    // A socket that still answers belongs to a running kernel host: one per host.
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && connect(probe, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
    if (probe >= 0) close(probe);
    if (live) return EADDRINUSE;
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int b = bindNode(fd, path, 0600);
  if (b != 0) {
    close(fd);
    return b;
  }
  out = fd;
  return 0;
}

int bindNode(int fd, const std::string &path, mode_t mode) {
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return ENAMETOOLONG;
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  // The node takes the socket's own mode (less the umask) when bound: set it on the socket
  // first, rather than changing the umask every thread of the process shares.
  if (fchmod(fd, mode) != 0) return solhost_errno_from_linux(errno);
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) return solhost_errno_from_linux(errno);
  return chmod(path.c_str(), mode) == 0 ? 0 : solhost_errno_from_linux(errno);
}

int controlServe(int fd) {
  if (listen(fd, 16) != 0) return errno;
  std::thread(acceptLoop, fd).detach();
  return 0;
}

}  // namespace khost
