// Emulated hosts: namespaces held by a pid-1 process, entered with setns.
#include "solhost/host/host.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corvane/paths.h"

namespace solhost {

namespace {

// Namespaces a host has, in the order they are entered (mount last: after it /proc is the host's).
const char *const k_nsNames[] = {"ipc", "uts", "net", "pid", "mnt"};
const int k_nsTypes[] = {CLONE_NEWIPC, CLONE_NEWUTS, CLONE_NEWNET, CLONE_NEWPID, CLONE_NEWNS};

// The directories of the machine a host sees through an overlay of its own.
const char *const k_private[] = {"etc", "opt", "usr", "var", "dev"};

const char k_newRoot[] = "/dev/shm";
const char k_syslogPath[] = "/dev/log";   // replaced in the host, so it can carry the host's root
const char k_nfsdConf[] = "/etc/ganesha/ganesha.conf";
const char k_nfsdLog[] = "/var/adm/ganesha.log";
const char k_nfsdMark[] = "/run/solhost-nfsd";   // in the host's own /run only

bool writeAll(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

std::string readAll(int fd)
{
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        s.append(buf, size_t(n));
    }
    return s;
}

// What a child writes to fd until the child itself ends. A daemon the child started may keep
// the pipe open for good: the rest is read without waiting once the child is gone.
std::string readUntilExit(int fd, pid_t child)
{
    int pidfd = int(syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0)
        return readAll(fd);
    std::string s;
    char buf[4096];
    for (;;) {
        struct pollfd q[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (poll(q, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (q[0].revents) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR))
                break;
            if (n > 0)
                s.append(buf, size_t(n));
        }
        if (q[1].revents) {
            // Whatever the child wrote is in the pipe now; a daemon's later output is not waited for.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            ssize_t n;
            size_t room = 1 << 20;   // bounded: a daemon writing without end cannot hold us here
            while (room > 0 && (n = read(fd, buf, sizeof buf)) > 0) {
                s.append(buf, size_t(n));
                room -= std::min(room, size_t(n));
            }
            break;
        }
    }
    close(pidfd);
    return s;
}

bool writeFile(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, text);
    return close(fd) == 0 && ok;
}

int mkdirs(const std::string &path, mode_t mode)
{
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty())
            continue;
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

std::string ipPath()
{
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0)
            return p;
    return "/sbin/ip";
}

// The four signals a long-lived helper of ours takes through sigwait or a signalfd.
sigset_t ownSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// Returns only when argv could not be run (errno tells why).
void execArgv(const std::vector<std::string> &argv)
{
    std::vector<char *> av;
    for (const std::string &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    execvp(av[0], av.data());
}

[[noreturn]] void execOrExit(const std::vector<std::string> &argv)
{
    execArgv(argv);
    fprintf(stderr, "cannot run %s: %s\n", argv[0].c_str(), strerror(errno));
    _exit(127);
}

// A child's exit status, 128 + the signal that ended it, or -1 when it cannot be waited for.
int waitStatus(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// In a child: stdout (and with mergeErr stderr) into the pipe of the parent's collectOut.
void redirectOut(const int pfd[2], bool mergeErr)
{
    dup2(pfd[1], 1);
    if (mergeErr)
        dup2(pfd[1], 2);
}

void collectOut(int pfd[2], pid_t child, std::string *out)
{
    close(pfd[1]);
    *out = readUntilExit(pfd[0], child);
    close(pfd[0]);
}

// Runs argv and waits; the child first runs `prep` (in the child, after fork).
int runWait(const std::vector<std::string> &argv, std::string *out, bool mergeErr,
            const std::function<int()> &prep)
{
    int pfd[2] = {-1, -1};
    if (out && pipe2(pfd, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        if (out)
            close(pfd[0]), close(pfd[1]);
        return -1;
    }
    if (pid == 0) {
        if (prep && prep() != 0)
            _exit(127);
        if (out)
            redirectOut(pfd, mergeErr);
        execOrExit(argv);
    }
    if (out)
        collectOut(pfd, pid, out);
    return waitStatus(pid);
}

int setUp(const char *ifname)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    int r = ioctl(s, SIOCGIFFLAGS, &ifr);
    if (r == 0) {
        ifr.ifr_flags |= IFF_UP;
        r = ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
    return r;
}

// Opens the namespaces of a holder; all of them, or none (-1).
int openNs(const ProcRef &p, int fds[5], int mask = -1)
{
    if (!p.alive()) {
        errno = ESRCH;
        return -1;
    }
    for (int i = 0; i < 5; i++) {
        fds[i] = -1;
        if (!(k_nsTypes[i] & mask))
            continue;
        std::string path = "/proc/" + std::to_string(p.pid) + "/ns/" + k_nsNames[i];
        fds[i] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fds[i] < 0) {
            int e = errno;
            for (int j = 0; j < i; j++)
                if (fds[j] >= 0)
                    close(fds[j]);
            errno = e;
            return -1;
        }
    }
    // The process may have ended and its pid gone to another between the check and the opens.
    if (!p.alive()) {
        for (int i = 0; i < 5; i++)
            if (fds[i] >= 0)
                close(fds[i]);
        errno = ESRCH;
        return -1;
    }
    return 0;
}

// In a child process: enter the namespaces of a holder. The next fork's child is in its pid
// namespace.
int enterNs(const ProcRef &p, int mask = -1)
{
    char cwd[PATH_MAX];
    bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;
    int fds[5];
    if (openNs(p, fds, mask) != 0)
        return -1;
    for (int i = 0; i < 5; i++) {
        if (fds[i] < 0)
            continue;
        if (setns(fds[i], k_nsTypes[i]) != 0) {
            fprintf(stderr, "setns %s: %s\n", k_nsNames[i], strerror(errno));
            return -1;
        }
        close(fds[i]);
    }
    if (mask & CLONE_NEWNS) {
        // The shared directories are the same inside, so the caller's directory usually is.
        if (!haveCwd || chdir(cwd) != 0)
            if (chdir("/") != 0)
                return -1;
    }
    return 0;
}

// Enters the host and forks once more so that the work runs in its pid namespace; the
// middle process passes the work's status on.
[[noreturn]] void enterAndRun(const ProcRef &host, const std::function<int()> &work)
{
    if (enterNs(host) != 0)
        _exit(127);
    pid_t pid = fork();
    if (pid < 0)
        _exit(127);
    if (pid == 0)
        _exit(work());
    int st = waitStatus(pid);
    _exit(st < 0 ? 127 : st);
}

// ----- the holder of a host -------------------------------------------------------------------

// Once set-up is reported, a helper's output has no reader any more.
void stdioToNull()
{
    int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nul >= 0)
        dup2(nul, 0), dup2(nul, 1), dup2(nul, 2);
}

int fail(int fd, const std::string &what)
{
    writeAll(fd, what + ": " + strerror(errno));
    return -1;
}

int bindInto(const std::string &src, const std::string &dst, bool dir)
{
    if (dir) {
        if (mkdir(dst.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    } else {
        int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return -1;
        close(fd);
    }
    return mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
}

// Builds the host's file tree on a fresh tmpfs and makes it the root.
int buildRoot(const HostSpec &hs, int rfd)
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(rfd, "make mounts private");
    const std::string R = k_newRoot;
    if (mount("tmpfs", R.c_str(), "tmpfs", MS_NOSUID, "mode=0755,size=1g") != 0)
        return fail(rfd, "mount host root");
    const std::string state = R + "/.solhost";
    if (mkdir(state.c_str(), 0700) != 0)
        return fail(rfd, "mkdir " + state);
    DIR *d = opendir("/");
    if (!d)
        return fail(rfd, "opendir /");
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        std::string src = "/" + n, dst = R + "/" + n;
        struct stat st;
        if (lstat(src.c_str(), &st) != 0)
            continue;
        bool priv = false;
        for (const char *p : k_private)
            priv |= n == p;
        if (priv && S_ISDIR(st.st_mode)) {
            std::string up = state + "/" + n + ".up", wk = state + "/" + n + ".wk";
            if (mkdir(up.c_str(), 0755) != 0 || mkdir(wk.c_str(), 0755) != 0 ||
                mkdir(dst.c_str(), st.st_mode & 07777) != 0)
                return fail(rfd, "mkdir for " + src);
            std::string opts = "lowerdir=" + src + ",upperdir=" + up + ",workdir=" + wk;
            if (mount("overlay", dst.c_str(), "overlay", 0, opts.c_str()) != 0)
                return fail(rfd, "overlay " + src);
        } else if (n == "proc") {
            if (mkdir(dst.c_str(), 0555) != 0)
                return fail(rfd, "mkdir " + dst);
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t len = readlink(src.c_str(), target, sizeof target - 1);
            if (len < 0)
                continue;
            target[len] = '\0';
            if (symlink(target, dst.c_str()) != 0)
                return fail(rfd, "symlink " + dst);
        } else if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
            if (bindInto(src, dst, S_ISDIR(st.st_mode)) != 0)
                return fail(rfd, "bind " + src);
        }
    }
    closedir(d);
    // What lives below /dev on mounts of its own.
    if (bindInto("/dev/pts", R + "/dev/pts", true) != 0)
        return fail(rfd, "bind /dev/pts");
    if (mount("tmpfs", (R + "/dev/shm").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return fail(rfd, "mount /dev/shm");
    if (mkdir((R + "/devices").c_str(), 0755) != 0)
        return fail(rfd, "mkdir /devices");

    if (chdir(R.c_str()) != 0 || mkdir(".oldroot", 0700) != 0)
        return fail(rfd, "prepare pivot");
    if (syscall(SYS_pivot_root, ".", ".oldroot") != 0)
        return fail(rfd, "pivot_root");
    if (chdir("/") != 0 || umount2("/.oldroot", MNT_DETACH) != 0 || rmdir("/.oldroot") != 0)
        return fail(rfd, "drop old root");
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return fail(rfd, "mount /proc");

    // The host's own Solaris files.
    for (const char *dir : {"/opt/Corvane", "/var/adm", "/devices/pseudo", "/dev/rdsk", "/dev/dsk"})
        if (mkdirs(dir, 0755) != 0)
            return fail(rfd, std::string("mkdir ") + dir);
    if (!writeFile("/etc/mnttab", "") || !writeFile("/var/adm/messages", "") ||
        !writeFile("/etc/hosts", hs.hostsFile) || !writeFile("/etc/hostname", hs.name + "\n"))
        return fail(rfd, "write host files");
    if (!hs.binDir.empty()) {
        for (const auto &si : hst_standIns()) {
            std::string prog = hs.binDir + "/" + si.first;
            if (access(prog.c_str(), X_OK) != 0)
                continue;
            std::string dir = si.second.substr(0, si.second.rfind('/'));
            if (mkdirs(dir, 0755) != 0)
                return fail(rfd, "mkdir " + dir);
            unlink(si.second.c_str());
            if (symlink(prog.c_str(), si.second.c_str()) != 0)
                return fail(rfd, "install " + si.second);
        }
    }
    return 0;
}

// The host's system log: a datagram socket at /dev/log, as programs' syslog() expects.
int openSyslog(int rfd)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(rfd, "syslog socket");
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", k_syslogPath);
    unlink(k_syslogPath);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || chmod(k_syslogPath, 0666) != 0) {
        close(fd);
        return fail(rfd, "bind /dev/log");
    }
    return fd;
}

[[noreturn]] void holderMain(const HostSpec &hs, int rfd)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC) != 0) {
        fail(rfd, "unshare");
        _exit(1);
    }
    if (sethostname(hs.name.data(), hs.name.size()) != 0) {
        fail(rfd, "sethostname");
        _exit(1);
    }
    if (buildRoot(hs, rfd) != 0)
        _exit(1);
    if (setUp("lo") != 0) {
        fail(rfd, "loopback up");
        _exit(1);
    }
    int logfd = openSyslog(rfd);
    if (logfd < 0)
        _exit(1);
    sigset_t set = ownSignals();
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    if (sfd < 0) {
        fail(rfd, "signalfd");
        _exit(1);
    }
    writeAll(rfd, "ok");
    close(rfd);
    stdioToNull();
    // pid 1 of the host: the system log, and reaping whatever the host leaves behind; ends on
    // SIGTERM (the kernel then ends every other process of the host).
    for (;;) {
        struct pollfd q[2] = {{sfd, POLLIN, 0}, {logfd, POLLIN, 0}};
        if (poll(q, 2, -1) < 0)
            continue;
        if (q[0].revents & POLLIN) {
            struct signalfd_siginfo si;
            if (read(sfd, &si, sizeof si) == ssize_t(sizeof si) && si.ssi_signo != SIGCHLD)
                _exit(0);
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        }
        if (q[1].revents & POLLIN) {
            char msg[8192];
            ssize_t n = recv(logfd, msg, sizeof msg, MSG_DONTWAIT);
            if (n > 0) {
                std::string line = hst_syslogLine(msg, size_t(n), hs.name, time(nullptr));
                int fd = open(CORVANE_MESSAGES, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    writeAll(fd, line);
                    close(fd);
                }
            }
        }
    }
}

// A holder lives long: it keeps none of its starter's descriptors but the ones it reports on.
void closeOthers(std::initializer_list<int> keep)
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return;
    std::vector<int> fds;
    while (struct dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (fd > 2 && fd != dirfd(d))
            fds.push_back(fd);
    }
    closedir(d);
    for (int fd : fds) {
        bool k = false;
        for (int x : keep)
            k |= x == fd;
        if (!k)
            close(fd);
    }
}

void blockSignals()
{
    sigset_t set = ownSignals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

int unblockSignals()
{
    sigset_t set;
    sigemptyset(&set);
    return sigprocmask(SIG_SETMASK, &set, nullptr);
}

// In the first child of a long-lived helper: its own signal handling, and either bound to the
// starter's life or in a session of its own.
void leaveStarter(pid_t parent, bool dieWithParent)
{
    blockSignals();
    if (dieWithParent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
    } else {
        setsid();
    }
    if (chdir("/") != 0)
        _exit(1);
}

// Waits for the holder's report on fd; "ok", or the failure text.
std::string readReport(int fd)
{
    std::string s = readAll(fd);
    close(fd);
    return s.empty() ? std::string("holder ended during set-up") : s;
}

// Runs argv in the host until it succeeds, for at most ms milliseconds.
bool waitFor(const ProcRef &host, const std::vector<std::string> &argv, int ms)
{
    for (int waited = 0;; waited += 100) {
        std::string out;
        if (hst_run(host, argv, &out) == 0)
            return true;
        if (waited >= ms)
            return false;
        usleep(100 * 1000);
    }
}

}  // namespace

bool ProcRef::alive() const
{
    return pid > 0 && start != 0 && hst_startTime(pid) == start;
}

unsigned long long hst_startTime(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::string s = readAll(fd);
    close(fd);
    size_t p = s.rfind(')');
    if (p == std::string::npos)
        return 0;
    // Fields after the command name: state is field 3, start time field 22.
    const char *c = s.c_str() + p + 1;
    for (int field = 2; field < 22 && *c; c++)
        if (*c == ' ')
            field++;
    // A zombie has ended: it holds no namespace any more.
    if (s.size() > p + 2 && (s[p + 2] == 'Z' || s[p + 2] == 'X'))
        return 0;
    return strtoull(c, nullptr, 10);
}

const std::vector<std::pair<std::string, std::string>> &hst_standIns()
{
    static const std::vector<std::pair<std::string, std::string>> k = {
        {"solhost-format", "/usr/sbin/format"},     {"solhost-nm", "/usr/ccs/bin/nm"},
        {"solhost-mount", "/usr/sbin/mount"},       {"solhost-umount", "/usr/sbin/umount"},
        {"solhost-modload", "/usr/sbin/modload"},   {"solhost-modunload", "/usr/sbin/modunload"},
    };
    return k;
}

std::string hst_hostsFile(const std::string &name,
                          const std::vector<std::pair<std::string, std::string>> &hosts)
{
    std::string own, peers;
    for (const auto &h : hosts)
        (h.first == name ? own : peers) += h.second + "\t" + h.first + "\n";
    return own + "127.0.0.1\tlocalhost\n" + peers;
}

std::string hst_path(const ProcRef &host, const std::string &path)
{
    return "/proc/" + std::to_string(host.pid) + "/root" + path;
}

int hst_linkStart(bool dieWithParent, ProcRef *link, std::string *err)
{
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0) {
        *err = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *err = std::string("fork: ") + strerror(errno);
        close(pfd[0]), close(pfd[1]);
        return -1;
    }
    if (pid == 0) {
        close(pfd[0]);
        closeOthers({pfd[1]});
        leaveStarter(parent, dieWithParent);
        if (unshare(CLONE_NEWNET) != 0) {
            fail(pfd[1], "unshare net");
            _exit(1);
        }
        if (setUp("lo") != 0) {
            fail(pfd[1], "loopback up");
            _exit(1);
        }
        std::string out;
        std::string ip = ipPath();
        if (runWait({ip, "link", "add", "br0", "type", "bridge"}, &out, true, unblockSignals) != 0 ||
            runWait({ip, "link", "set", "br0", "up"}, &out, true, unblockSignals) != 0) {
            writeAll(pfd[1], "bridge: " + out);
            _exit(1);
        }
        writeAll(pfd[1], "ok");
        close(pfd[1]);
        stdioToNull();
        sigset_t set = ownSignals();
        for (;;) {
            int sig = sigwaitinfo(&set, nullptr);
            if (sig == SIGCHLD)
                while (waitpid(-1, nullptr, WNOHANG) > 0) {
                }
            else if (sig > 0)
                _exit(0);
        }
    }
    close(pfd[1]);
    std::string rep = readReport(pfd[0]);
    if (rep != "ok") {
        *err = "link: " + rep;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    link->pid = pid;
    link->start = hst_startTime(pid);
    return 0;
}

int hst_hostStart(const HostSpec &hs, const ProcRef &link, ProcRef *host, pid_t *monitor,
                  std::string *err)
{
    // The name becomes the node name and a line of every host's /etc/hosts.
    bool nameOk = !hs.name.empty() && hs.name.size() <= 64 && hs.name[0] != '-';
    for (char c : hs.name)
        nameOk &= isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    struct in_addr ia;
    if (!nameOk || hs.index < 0 || hs.index > 9999 || hs.prefix < 1 || hs.prefix > 30 ||
        inet_pton(AF_INET, hs.address.c_str(), &ia) != 1) {
        *err = "bad host name, index or address [" + hs.name + "] [" + hs.address + "]";
        return -1;
    }
    int rfd[2], pidfd[2];
    if (pipe2(rfd, O_CLOEXEC) != 0)
        return *err = "pipe", -1;
    if (pipe2(pidfd, O_CLOEXEC) != 0) {
        close(rfd[0]), close(rfd[1]);
        return *err = "pipe", -1;
    }
    pid_t parent = getpid();
    pid_t mon = fork();
    if (mon < 0) {
        close(rfd[0]), close(rfd[1]), close(pidfd[0]), close(pidfd[1]);
        return *err = "fork", -1;
    }
    if (mon == 0) {
        // The monitor: parent of the holder, in the machine's namespaces.
        close(rfd[0]);
        close(pidfd[0]);
        closeOthers({rfd[1], pidfd[1]});
        leaveStarter(parent, hs.dieWithParent);
        if (unshare(CLONE_NEWPID) != 0) {
            fail(rfd[1], "unshare pid");
            _exit(1);
        }
        pid_t h = fork();
        if (h < 0) {
            fail(rfd[1], "fork holder");
            _exit(1);
        }
        if (h == 0) {
            close(pidfd[1]);
            // Its parent is outside its pid namespace (getppid() is 0): the monitor can only
            // have gone before this point if the start-up was being torn down anyway.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            holderMain(hs, rfd[1]);
        }
        close(rfd[1]);
        writeAll(pidfd[1], std::to_string(h));
        close(pidfd[1]);
        stdioToNull();
        int st = 0;
        while (waitpid(h, &st, 0) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(rfd[1]);
    close(pidfd[1]);
    std::string hp = readAll(pidfd[0]);
    close(pidfd[0]);
    std::string rep = readReport(rfd[0]);
    pid_t h = hp.empty() ? -1 : pid_t(atoi(hp.c_str()));
    ProcRef ref{h, h > 0 ? hst_startTime(h) : 0};
    auto undo = [&](const std::string &why) {
        *err = hs.name + ": " + why;
        if (ref.alive())
            kill(ref.pid, SIGKILL);
        waitpid(mon, nullptr, 0);
        return -1;
    };
    if (rep != "ok" || !ref.alive())
        return undo(rep);
    // Its end of the link: a veth pair made in the link's namespace, one end moved in.
    std::string out;
    std::string veth = "h" + std::to_string(hs.index);
    if (hst_ip(link, {"link", "add", veth, "type", "veth", "peer", "name", "eth1", "netns",
                      std::to_string(ref.pid)},
               &out) != 0 ||
        hst_ip(link, {"link", "set", veth, "master", "br0", "up"}, &out) != 0)
        return undo("link: " + out);
    std::string addr = hs.address + "/" + std::to_string(hs.prefix);
    if (hst_ip(ref, {"addr", "add", addr, "dev", "eth1"}, &out) != 0 ||
        hst_ip(ref, {"link", "set", "eth1", "up"}, &out) != 0)
        return undo("address: " + out);
    *host = ref;
    *monitor = mon;
    return 0;
}

int hst_stop(const ProcRef &p)
{
    if (!p.alive())
        return 0;
    int pfd = int(syscall(SYS_pidfd_open, p.pid, 0));
    if (!p.alive()) {
        if (pfd >= 0)
            close(pfd);
        return 0;
    }
    kill(p.pid, SIGKILL);
    int r = -1;
    for (int i = 0; i < 100; i++) {
        if (pfd >= 0) {
            struct pollfd q = {pfd, POLLIN, 0};
            poll(&q, 1, 100);
        } else {
            usleep(100000);
        }
        if (!p.alive()) {
            r = 0;
            break;
        }
    }
    if (pfd >= 0)
        close(pfd);
    return r;
}

int hst_ip(const ProcRef &p, const std::vector<std::string> &args, std::string *out)
{
    std::vector<std::string> argv = {ipPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string local;
    return runWait(argv, out ? out : &local, true, [&] { return enterNs(p, CLONE_NEWNET); });
}

int hst_run(const ProcRef &host, const std::vector<std::string> &argv, std::string *out,
            bool mergeErr)
{
    if (argv.empty())
        return -1;
    int pfd[2] = {-1, -1};
    if (out && pipe2(pfd, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        if (out)
            close(pfd[0]), close(pfd[1]);
        return -1;
    }
    if (pid == 0) {
        if (out)
            redirectOut(pfd, mergeErr);
        enterAndRun(host, [&]() -> int { execOrExit(argv); });
    }
    if (out)
        collectOut(pfd, pid, out);
    return waitStatus(pid);
}

int hst_runFn(const ProcRef &host, const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        enterAndRun(host, fn);
    return waitStatus(pid);
}

pid_t hst_spawn(const ProcRef &host, const std::vector<std::string> &argv, const std::string &logFile)
{
    if (argv.empty())
        return -1;
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0)
        return -1;
    pid_t mid = fork();
    if (mid < 0) {
        close(pfd[0]), close(pfd[1]);
        return -1;
    }
    if (mid == 0) {
        close(pfd[0]);
        // The machine's /proc, to learn the process's pid outside the host from inside.
        int procfd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (procfd < 0 || enterNs(host) != 0)
            _exit(127);
        pid_t first = fork();
        if (first < 0)
            _exit(127);
        if (first == 0) {
            // Forked twice inside, so that the process's parent ends inside the host and the
            // host's pid 1 takes it over (an orphan whose parent is outside would go to the
            // machine's init and hold the host up at its end).
            int ready[2];
            if (pipe2(ready, O_CLOEXEC) != 0)
                _exit(127);
            pid_t pid = fork();
            if (pid < 0)
                _exit(127);
            if (pid == 0) {
                close(ready[0]);
                setsid();
                char self[32];
                ssize_t n = readlinkat(procfd, "self", self, sizeof self - 1);
                if (n <= 0)
                    _exit(127);
                writeAll(pfd[1], std::string(self, size_t(n)));
                close(pfd[1]);
                close(procfd);
                int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
                int o = logFile.empty()
                            ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                            : open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                if (in >= 0)
                    dup2(in, 0);
                if (o >= 0)
                    dup2(o, 1), dup2(o, 2);
                execArgv(argv);
                writeAll(ready[1], "x");   // ready closes on exec: a byte means it failed
                _exit(127);
            }
            close(ready[1]);
            char c;
            _exit(read(ready[0], &c, 1) == 1 ? 127 : 0);
        }
        _exit(waitStatus(first) == 0 ? 0 : 127);
    }
    close(pfd[1]);
    std::string s = readAll(pfd[0]);
    close(pfd[0]);
    if (waitStatus(mid) != 0 || s.empty())
        return -1;
    return pid_t(atoi(s.c_str()));
}

std::string hst_syslogLine(const char *msg, size_t n, const std::string &host, time_t now)
{
    static const char *const sev[] = {"emerg", "alert", "crit", "error", "warning", "notice", "info", "debug"};
    static const char *const fac[] = {"kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news",
                                      "uucp", "cron", "authpriv", "ftp"};
    std::string in(msg, n);
    // Nothing the sender wrote may start a line of its own or carry control bytes.
    for (char &c : in)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
            c = ' ';
    while (!in.empty() && in.back() == ' ')
        in.pop_back();
    int pri = 13;   // user.notice when the sender gave none
    if (in.size() >= 3 && in[0] == '<') {
        size_t close = in.find('>');
        if (close >= 2 && close <= 4 && in.find_first_not_of("0123456789", 1) == close) {
            int v = atoi(in.c_str() + 1);
            if (v <= 191) {
                pri = v;
                in.erase(0, close + 1);
            }
        }
    }
    int f = pri >> 3;
    std::string facName = f < 12 ? fac[f] : f >= 16 ? "local" + std::to_string(f - 16) : "facility" + std::to_string(f);
    std::string tag = "[ID 0 " + facName + "." + sev[pri & 7] + "] ";
    // "Mmm dd hh:mm:ss " as syslog() writes it; else the time of arrival.
    bool stamped = in.size() >= 16 && in[3] == ' ' && in[6] == ' ' && in[9] == ':' && in[12] == ':' && in[15] == ' ';
    std::string ts;
    if (stamped) {
        ts = in.substr(0, 15);
        in.erase(0, 16);
    } else {
        char buf[32];
        struct tm tmv;
        localtime_r(&now, &tmv);
        strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tmv);
        ts = buf;
    }
    size_t colon = in.find(": ");
    size_t space = in.find(' ');
    if (colon != std::string::npos && colon < space)
        in.insert(colon + 2, tag);
    else
        in.insert(0, tag);
    return ts + " " + host + " " + in + "\n";
}

// ----- C++ test objects -----------------------------------------------------------------------

std::string hst_address(int n)
{
    return "10.201.0." + std::to_string(n);
}

std::string hst_buildBinDir()
{
#ifdef SOLHOST_BIN_DIR
    return SOLHOST_BIN_DIR;
#else
    return "";
#endif
}

int Host::startKernel(std::string *err) const
{
    std::string out;
    std::string prog = binDir_ + "/solhost-kernel";
    if (access(prog.c_str(), X_OK) != 0) {
        if (err)
            *err = prog + " is not built";
        return -1;
    }
    int r = run({prog, "-b"}, &out);
    if (r != 0) {
        if (err)
            *err = "solhost-kernel: " + out;
        return -1;
    }
    return 0;
}

int Host::down()
{
    int r = 0;
    if (ref_.pid > 0)
        r = hst_stop(ref_);
    if (monitor_ > 0)
        waitpid(monitor_, nullptr, 0);
    ref_ = ProcRef{};
    monitor_ = -1;
    return r;
}

HostSet::HostSet(std::string binDir) : binDir_(binDir.empty() ? hst_buildBinDir() : binDir) {}

HostSet::~HostSet()
{
    down();
}

std::string HostSet::hostsFor(const std::string &name) const
{
    std::vector<std::pair<std::string, std::string>> all;
    for (const Host *h : hosts_)
        all.emplace_back(h->name(), h->address());
    return hst_hostsFile(name, all);
}

Host *HostSet::add(const std::string &name, std::string *err)
{
    std::string local;
    std::string &e = err ? *err : local;
    if (find(name)) {
        e = name + ": already in the set";
        return nullptr;
    }
    if (next_ > 254) {
        e = "no address left";
        return nullptr;
    }
    if (!link_.alive()) {
        if (hst_linkStart(true, &link_, &e) != 0)
            return nullptr;
        linkProc_ = link_.pid;
    }
    Host *h = new Host();
    h->name_ = name;
    h->address_ = hst_address(next_);
    h->binDir_ = binDir_;
    hosts_.push_back(h);
    HostSpec hs;
    hs.name = name;
    hs.address = h->address_;
    hs.index = next_;
    hs.binDir = binDir_;
    hs.hostsFile = hostsFor(name);
    if (hst_hostStart(hs, link_, &h->ref_, &h->monitor_, &e) != 0) {
        hosts_.pop_back();
        delete h;
        return nullptr;
    }
    next_++;
    for (Host *o : hosts_)
        if (o != h)
            writeFile(o->path("/etc/hosts"), hostsFor(o->name()));
    return h;
}

Host *HostSet::find(const std::string &name) const
{
    for (Host *h : hosts_)
        if (h->name() == name)
            return h;
    return nullptr;
}

int HostSet::down()
{
    int r = 0;
    for (Host *h : hosts_) {
        r |= h->down();
        delete h;
    }
    hosts_.clear();
    if (linkProc_ > 0) {
        r |= hst_stop(link_);
        waitpid(linkProc_, nullptr, 0);
        linkProc_ = -1;
    }
    link_ = ProcRef{};
    return r;
}


// ----- the NFS server of a host ----------------------------------------------------------

std::string hst_nfsdConfig(const std::string &exportDir)
{
    // Attributes are never cached, so that what one client writes another sees at once; no
    // lock manager or quota service (nothing here uses them); no NFSv4 grace period, so that a
    // fresh server answers at once.
    return "NFS_CORE_PARAM {\n"
           "    Enable_NLM = false;\n"
           "    Enable_RQUOTA = false;\n"
           "    Protocols = 3, 4;\n"
           "}\n"
           "NFSv4 {\n"
           "    Graceless = true;\n"
           "}\n"
           "EXPORT_DEFAULTS {\n"
           "    Attr_Expiration_Time = 0;\n"
           "}\n"
           "LOG {\n"
           "    Default_Log_Level = EVENT;\n"
           "}\n"
           "EXPORT {\n"
           "    Export_Id = 1;\n"
           "    Path = \"" + exportDir + "\";\n"
           "    Pseudo = \"" + exportDir + "\";\n"
           "    Access_Type = RW;\n"
           "    Squash = No_Root_Squash;\n"
           "    Protocols = 3, 4;\n"
           "    Transports = TCP, UDP;\n"
           "    Attr_Expiration_Time = 0;\n"
           "    FSAL { Name = VFS; }\n"
           "}\n";
}

int hst_nfsdStart(const ProcRef &host, const std::string &exportDir, std::string *err)
{
    auto failed = [&](const std::string &why) {
        if (err)
            *err = why;
        return -1;
    };
    if (exportDir.empty() || exportDir[0] != '/' ||
        exportDir.find_first_of("\"\n\\") != std::string::npos)
        return failed("export must be an absolute path: " + exportDir);
    // The services keep their sockets and locks in /run, which is the machine's: the host gets
    // a /run of its own first, so that nothing of its server lands on the machine and servers
    // of several hosts do not meet.
    int r = hst_runFn(host, [&]() -> int {
        struct stat st;
        if (stat(k_nfsdMark, &st) == 0)
            return 3;   // started before
        if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64m") != 0 ||
            !writeFile(k_nfsdMark, ""))
            return 1;
        struct passwd *pw = getpwnam("_rpc");
        if (mkdirs("/run/rpcbind", 0755) != 0 || mkdirs("/run/lock", 01777) != 0 ||
            (pw && chown("/run/rpcbind", pw->pw_uid, pw->pw_gid) != 0))
            return 1;
        if (mkdirs(exportDir, 0755) != 0 || mkdirs("/var/lib/nfs/ganesha", 0755) != 0 ||
            mkdirs("/etc/ganesha", 0755) != 0)
            return 1;
        return writeFile(k_nfsdConf, hst_nfsdConfig(exportDir)) ? 0 : 1;
    });
    if (r == 3)
        return failed("the NFS server of this host was started already");
    if (r != 0)
        return failed("cannot prepare the NFS server's files in the host");
    if (hst_spawn(host, {"/usr/sbin/rpcbind", "-w", "-f"}, "/var/adm/rpcbind.log") < 0)
        return failed("cannot start rpcbind");
    if (!waitFor(host, {"/usr/sbin/rpcinfo", "-p", "127.0.0.1"}, 5000))
        return failed("rpcbind does not answer (see /var/adm/rpcbind.log in the host)");
    if (hst_spawn(host, {"/usr/bin/ganesha.nfsd", "-F", "-f", k_nfsdConf, "-L", k_nfsdLog, "-p",
                         "/var/adm/ganesha.pid"},
                  "/var/adm/ganesha.err") < 0)
        return failed("cannot start ganesha.nfsd");
    // Ready once its mount service and NFSv3 answer a null call.
    if (!waitFor(host, {"/usr/sbin/rpcinfo", "-T", "tcp", "127.0.0.1", "100005", "3"}, 20000) ||
        !waitFor(host, {"/usr/sbin/rpcinfo", "-T", "tcp", "127.0.0.1", "100003", "3"}, 5000))
        return failed(std::string("the NFS server does not answer (see ") + k_nfsdLog +
                      " in the host)");
    return 0;
}

int Host::startNfsd(const std::string &exportDir, std::string *err) const
{
    return hst_nfsdStart(ref_, exportDir, err);
}

}  // namespace solhost
