// Emulated Solaris hosts on one Linux machine.
//
// A host is a process (its "holder", pid 1 of the host) in its own mount, network, UTS, IPC
// and PID namespaces. Its file tree is the machine's, except:
//   /etc /opt /usr /var /dev   overlays whose changes stay in the host (so /etc/mnttab,
//                              /etc/hosts, /opt/Corvane, /var/adm/messages, /dev/rdsk,
//                              /dev/dsk, /dev/ksyms are its own); real devices stay visible
//   /devices                   the host's own, empty at start
//   /proc, /dev/shm            the host's own (its processes, its shared memory)
// Everything else (/tmp, /work, /root, ...) is the machine's, shared by all hosts.
// The platform's stand-in commands are installed in /usr (format, nm, mount, umount, modload,
// modunload). The host has its own node name, loopback, and an address on a link shared by
// the hosts of one set: a bridge in a network namespace of its own, one veth pair per host.
// Stopping the holder ends every process of the host; with them go its mounts and links.
#pragma once

#include <functional>
#include <string>
#include <ctime>
#include <sys/types.h>
#include <vector>

namespace solhost {

// A process we started, told apart from a later process with the same pid by its start time.
struct ProcRef {
    pid_t pid = -1;
    unsigned long long start = 0;
    bool alive() const;
};

// The start time of a process (clock ticks since boot), 0 when there is no such process.
unsigned long long hst_startTime(pid_t pid);

// Starts the link: a network namespace holding the bridge "br0". With dieWithParent the link
// ends when the calling thread does. 0, or -1 with the reason in *err.
int hst_linkStart(bool dieWithParent, ProcRef *link, std::string *err);

struct HostSpec {
    std::string name;            // node name
    std::string address;         // IPv4 address on the link
    int prefix = 24;
    int index = 0;               // tells the host's end of the link apart: unique per link
    std::string binDir;          // where the stand-in commands are; empty: none installed
    std::string hostsFile;       // the host's /etc/hosts
    bool dieWithParent = true;   // end the host with the calling thread
};

// Starts a host attached to the link. *monitor is the process that waits for the holder (a
// child of the caller: reap it after hst_stop when dieWithParent). 0, or -1 with *err.
int hst_hostStart(const HostSpec &hs, const ProcRef &link, ProcRef *host, pid_t *monitor,
                  std::string *err);

// Ends the holder (and with it every process of the host or link), waiting at most 10 s for it
// to be gone. 0, or -1 when it would not go.
int hst_stop(const ProcRef &p);

// Runs argv inside the host and waits; stdout (and stderr with mergeErr) into *out when out is
// given: what the command wrote until it ended (a daemon it started may keep the pipe; run
// returns when the command itself ends). The command's exit status, 128+signal when it was
// killed, -1 when it could not be run.
int hst_run(const ProcRef &host, const std::vector<std::string> &argv, std::string *out = nullptr,
            bool mergeErr = true);

// Runs fn in a child process inside the host; its result is the exit status (0..255).
int hst_runFn(const ProcRef &host, const std::function<int()> &fn);

// Starts argv inside the host in the background (output to logFile, or /dev/null); the host
// reaps it. Its pid as seen from outside, or -1.
pid_t hst_spawn(const ProcRef &host, const std::vector<std::string> &argv,
                const std::string &logFile = "");

// Runs /sbin/ip with args in the network namespace of p (a host or the link). 0 on success.
int hst_ip(const ProcRef &p, const std::vector<std::string> &args, std::string *out = nullptr);

// A path of the host's file tree as seen from outside it.
std::string hst_path(const ProcRef &host, const std::string &path);

// The line a datagram sent to a host's /dev/log becomes in its /var/adm/messages:
// "Mmm dd hh:mm:ss HOST ident[pid]: [ID 0 facility.level] text". Control bytes become blanks.
std::string hst_syslogLine(const char *msg, size_t n, const std::string &host, time_t now);

// The /etc/hosts of host `name` among hosts {name, address}: its own line, localhost, the others.
std::string hst_hostsFile(const std::string &name,
                          const std::vector<std::pair<std::string, std::string>> &hosts);

// Where the stand-in commands go in a host: {program in binDir, path in the host}.
const std::vector<std::pair<std::string, std::string>> &hst_standIns();

// The NFS server of a host: rpcbind, then ganesha.nfsd exporting exportDir (read-write, root
// not squashed, attributes never cached, NFSv3 and v4) over the host's addresses. Its
// configuration, pid and logs are the host's (/etc/ganesha/ganesha.conf, /var/adm/ganesha.log,
// /var/adm/ganesha.err, /var/adm/rpcbind.log), the host gets a /run of its own for the
// services' sockets, and both end with the host. Returns once the server answers: 0, or -1
// with *err. Once per host.
int hst_nfsdStart(const ProcRef &host, const std::string &exportDir, std::string *err);

// The server's configuration for exportDir.
std::string hst_nfsdConfig(const std::string &exportDir);

// ----- for C++ tests -----------------------------------------------------------------------

class Host {
  public:
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;
    ~Host() { down(); }

    const std::string &name() const { return name_; }
    const std::string &address() const { return address_; }
    pid_t pid() const { return ref_.pid; }
    const ProcRef &ref() const { return ref_; }
    std::string path(const std::string &p) const { return hst_path(ref_, p); }

    int run(const std::vector<std::string> &argv, std::string *out = nullptr) const
    {
        return hst_run(ref_, argv, out);
    }
    int runFn(const std::function<int()> &fn) const { return hst_runFn(ref_, fn); }
    pid_t spawn(const std::vector<std::string> &argv, const std::string &log = "") const
    {
        return hst_spawn(ref_, argv, log);
    }
    // Starts solhost-kernel inside the host and returns once it answers. 0, or -1 with *err.
    int startKernel(std::string *err = nullptr) const;
    // Starts the host's NFS server exporting exportDir (hst_nfsdStart). 0, or -1 with *err.
    int startNfsd(const std::string &exportDir, std::string *err = nullptr) const;
    // Ends the host; the destructor does it too.
    int down();

  private:
    friend class HostSet;
    Host() = default;
    std::string name_, address_, binDir_;
    ProcRef ref_;
    pid_t monitor_ = -1;
};

// One link and the hosts on it, all ended with the set (or with the test process).
class HostSet {
  public:
    // binDir: the build's bin directory (stand-ins and solhost-kernel); empty: this build's.
    explicit HostSet(std::string binDir = "");
    HostSet(const HostSet &) = delete;
    HostSet &operator=(const HostSet &) = delete;
    ~HostSet();

    // A new host "name" on the link, with the next address (10.201.0.1, .2, ...). Every
    // host's /etc/hosts names every host of the set, its own line first. nullptr with *err.
    Host *add(const std::string &name, std::string *err = nullptr);
    Host *find(const std::string &name) const;
    const ProcRef &link() const { return link_; }
    // Ends every host and the link. 0 when all went.
    int down();

  private:
    std::string hostsFor(const std::string &name) const;
    std::string binDir_;
    ProcRef link_;
    pid_t linkProc_ = -1;
    std::vector<Host *> hosts_;
    int next_ = 1;
};

// The address of host number n (1..254) of a link.
std::string hst_address(int n);

// The bin directory of this build.
std::string hst_buildBinDir();

}  // namespace solhost
