// solhost-kernel: the kernel of one emulated host.
//   solhost-kernel [-b] [-r ROOT]
// -b: go to the background once ready (the control socket answers) and print the kernel host's
//     pid; its stderr then goes to /var/adm/solhost-kernel.err. Without -b it stays in the
//     foreground.
// -r: put the host's fixed paths (/devices, /dev/ksyms, /var/adm/messages) under ROOT; for tests
//     that run without a mount namespace of their own.
// SIGTERM, SIGINT or SIGHUP ends the FUSE mounts, removes the device nodes and the control
// socket and ends the process. With
// -r it also ends once its control socket is gone (its test removed the root).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "solhost/fuse/kfuse.h"
#include "solhost/kernel/devproto.h"
#include "solhost/kernel/khost.h"

static void usage() { fprintf(stderr, "usage: solhost-kernel [-b] [-r ROOT]\n"); }

int main(int argc, char **argv) {
  bool background = false;
  int opt;
  while ((opt = getopt(argc, argv, "br:")) != -1) {
    switch (opt) {
      case 'b': background = true; break;
      case 'r': khost::g_root = optarg; break;
      default: usage(); return 2;
    }
  }
  if (optind != argc) {
    usage();
    return 2;
  }
  while (!khost::g_root.empty() && khost::g_root.back() == '/') khost::g_root.pop_back();

  int ready[2] = {-1, -1};
  if (background) {
    if (pipe2(ready, O_CLOEXEC) != 0) return 1;
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) {
      close(ready[1]);
      char c;
      bool ok = read(ready[0], &c, 1) == 1;
      if (ok) printf("%d\n", pid);
      return ok ? 0 : 1;
    }
    close(ready[0]);
    setsid();
    // Let go of the starter's output (it may wait for its end); what the kernel host says on
    // stderr (a panic, a sanitizer report) goes to a file beside the messages.
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) dup2(nul, 0), dup2(nul, 1), close(nul);
    std::string errPath = khost::rootPath("/var/adm/solhost-kernel.err");
    khost::mkdirs(khost::rootPath("/var/adm"), 0755);
    int efd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (efd >= 0) dup2(efd, 2), close(efd);
  }

  // Drivers keep callers' files (a volume's disks, thousands of them): as many descriptors as
  // the system lets this process have.
  struct rlimit nofile;
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);   // every thread inherits it; only main waits

  int ctl = -1;
  int r = khost::controlBind(ctl);
  if (r == EADDRINUSE) {
    fprintf(stderr, "solhost-kernel: a kernel host runs already at %s\n", khost::rootPath(DEVP_CONTROL_PATH).c_str());
    return 1;
  }
  if (!r) {
    khost::msgOpen();
    r = khost::ksymsWrite(khost::rootPath("/dev/ksyms"));
    if (r)
      fprintf(stderr, "solhost-kernel: cannot write %s: %s\n", khost::rootPath("/dev/ksyms").c_str(), strerror(r));
  }
  if (!r) r = khost::devStart();
  if (!r) r = khost::controlServe(ctl);
  if (r) {
    if (ctl >= 0) unlink(khost::rootPath(DEVP_CONTROL_PATH).c_str());
    fprintf(stderr, "solhost-kernel: cannot start: %s\n", strerror(r));
    return 1;
  }
  cmn_err(CE_CONT, "kernel host started, pid %d", int(getpid()));
  if (background) {
    ssize_t n = write(ready[1], "1", 1);
    (void)n;
    close(ready[1]);
  }
  if (!khost::g_root.empty()) {
    // A test's kernel host ends with its root: when the control socket is gone (the test removed
    // its directory), nobody can reach it any more.
    std::thread([] {
      std::string ctl = khost::rootPath(DEVP_CONTROL_PATH);
      struct stat st;
      while (stat(ctl.c_str(), &st) == 0) usleep(200000);
      kill(getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  sigwait(&stop, &sig);
  // No FUSE mount may outlive the host as a dead one that programs trip over.
  kfuse_unmount_all();
  {
    std::lock_guard<std::mutex> mg(khost::g_modLock);
    std::lock_guard<std::mutex> g(khost::g_devLock);
    for (auto &m : khost::g_modules)
      for (auto &n : m->nodes) unlink(n.path.c_str());
  }
  unlink(khost::rootPath(DEVP_CONTROL_PATH).c_str());
  // Modules may have threads asleep in their code: leave without running destructors.
  _exit(0);
}
