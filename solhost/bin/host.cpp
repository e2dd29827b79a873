// solhost-host: emulated Solaris hosts from the shell.
//   solhost-host [-R RUNDIR] up NAME [-a ADDR] [-k] [-n DIR]
//                                                      a new host on the run directory's link
//                                                      (-a its address, -k start its kernel host,
//                                                      -n start its NFS server exporting DIR)
//   solhost-host [-R RUNDIR] exec NAME CMD [ARG...]    run CMD inside; exits with CMD's status
//   solhost-host [-R RUNDIR] kernel NAME               start the kernel host inside
//   solhost-host [-R RUNDIR] nfsd NAME [DIR]           start its NFS server (DIR: /export/data)
//   solhost-host [-R RUNDIR] pid NAME                  the host's pid (its tree: /proc/PID/root)
//   solhost-host [-R RUNDIR] list                      NAME PID ADDRESS of every host
//   solhost-host [-R RUNDIR] down NAME...              end hosts (the link goes with the last)
//   solhost-host [-R RUNDIR] down-all
// RUNDIR (default $SOLHOST_RUN, else /tmp/solhost-hosts) records the hosts of one link; it is
// removed with its last host. Exit 0 done, 1 failed, 2 bad usage.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "solhost/host/host.h"

using namespace solhost;

namespace {

// Keeps one-line records of running hosts in g_run and turns each command into hst_ calls on the
// processes they name. An Entry is one such record; the link has one too, with index 0 and no
// address. main settles g_run first, since the helpers build their paths from it. up and down hold
// a RunLock while they read and change the records; the other commands go through hosts() without
// the lock.
struct Entry {
    ProcRef ref;
    int index = 0;
    std::string address;
};

std::string g_run;

int usage()
{
    fprintf(stderr, "usage: solhost-host [-R RUNDIR] up NAME [-a ADDR] [-k] [-n DIR]\n"
                    "       solhost-host [-R RUNDIR] exec NAME CMD [ARG...]\n"
                    "       solhost-host [-R RUNDIR] kernel|pid NAME\n"
                    "       solhost-host [-R RUNDIR] nfsd NAME [DIR]\n"
                    "       solhost-host [-R RUNDIR] list | down NAME... | down-all\n");
    return 2;
}

// The name becomes part of the record's file name, so '/' and '.' are refused: it can neither
// leave the run directory nor end in the ".new" that hosts() skips.
bool validName(const std::string &n)
{
    if (n.empty() || n.size() > 64)
        return false;
    for (char c : n)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return false;
    return true;
}

bool readEntry(const std::string &path, Entry *e)
{
    std::ifstream f(path);
    f >> e->ref.pid >> e->ref.start >> e->index >> e->address;
    // The link's record ends after the index, so reading its address fails at the end of the file.
    // Such a record still counts as long as pid and start were read.
    return bool(f) || (!f.bad() && e->ref.pid > 0 && e->ref.start);
}

bool writeEntry(const std::string &path, const Entry &e)
{
    // Written beside the record and renamed over it, because list, pid and exec read without the
    // lock: they see the old record or the new one, not half a line.
    std::string tmp = path + ".new";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << e.ref.pid << " " << e.ref.start << " " << e.index << " " << e.address << "\n";
        if (!f)
            return false;
    }
    return rename(tmp.c_str(), path.c_str()) == 0;
}

// Live hosts of the run directory, by name; records of ended hosts are dropped.
std::map<std::string, Entry> hosts()
{
    std::map<std::string, Entry> m;
    DIR *d = opendir(g_run.c_str());
    // A run directory that cannot be opened gives an empty map, the same as one without hosts.
    while (struct dirent *de = d ? readdir(d) : nullptr) {
        std::string n = de->d_name;
        // The prefix leaves out "link" and "lock", which share the directory; ".new" files are
        // records still being written and must not be unlinked below.
        if (n.rfind("host.", 0) != 0 || (n.size() > 4 && n.substr(n.size() - 4) == ".new"))
            continue;
        Entry e;
        std::string path = g_run + "/" + n;
        if (readEntry(path, &e) && e.ref.alive())
            m[n.substr(5)] = e;
        else
            unlink(path.c_str());
    }
    if (d)
        closedir(d);
    return m;
}

std::string hostsFile(const std::string &name, const std::map<std::string, Entry> &all)
{
    std::vector<std::pair<std::string, std::string>> hosts;
    for (const auto &h : all)
        hosts.emplace_back(h.first, h.second.address);
    return hst_hostsFile(name, hosts);
}

std::string binDir()
{
    char exe[PATH_MAX];
    // readlink adds no terminating 0, so the string is built from the returned length. The result
    // is empty when the link cannot be read.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    std::string s(exe, size_t(n));
    return s.substr(0, s.rfind('/'));
}

// Serialises commands on one run directory.
struct RunLock {
    int fd = -1;
    bool take()
    {
        if (mkdir(g_run.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        // O_CLOEXEC keeps programs executed under the lock from inheriting the descriptor, which
        // would hold the lock after this command ends. flock waits for another holder, and closing
        // the descriptor releases it.
        fd = open((g_run + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        return fd >= 0 && flock(fd, LOCK_EX) == 0;
    }
    ~RunLock()
    {
        if (fd >= 0)
            close(fd);
    }
};

int startKernel(const ProcRef &h, const std::string &name)
{
    std::string out;
    int r = hst_run(h, {binDir() + "/solhost-kernel", "-b"}, &out);
    if (r != 0) {
        fprintf(stderr, "solhost-host: %s: kernel host: %s\n", name.c_str(), out.c_str());
        return 1;
    }
    return 0;
}

int startNfsd(const ProcRef &h, const std::string &name, const std::string &dir)
{
    std::string err;
    if (hst_nfsdStart(h, dir, &err) != 0) {
        fprintf(stderr, "solhost-host: %s: NFS server: %s\n", name.c_str(), err.c_str());
        return 1;
    }
    return 0;
}

// Brings up the link if needed, then the host, then its record, then the optional servers. A
// kernel host or NFS server that fails to start gives 1, but the host stays up and recorded.
int up(const std::string &name, std::string addr, bool kernel, const std::string &nfsDir)
{
    RunLock lock;
    if (!lock.take()) {
        fprintf(stderr, "solhost-host: %s: %s\n", g_run.c_str(), strerror(errno));
        return 1;
    }
    auto all = hosts();
    if (all.count(name)) {
        fprintf(stderr, "solhost-host: %s is up already\n", name.c_str());
        return 1;
    }
    std::string err;
    Entry link;
    std::string linkPath = g_run + "/link";
    // The link is shared: a live one is used again, and a missing or ended one is replaced before
    // any host can be attached.
    if (!readEntry(linkPath, &link) || !link.ref.alive()) {
        if (hst_linkStart(false, &link.ref, &err) != 0 || !writeEntry(linkPath, link)) {
            fprintf(stderr, "solhost-host: %s\n", err.c_str());
            hst_stop(link.ref);
            return 1;
        }
    }
    Entry e;
    // Takes the lowest free index from 1 to 254: with 1 and 3 in use the new host gets 2. Reaching
    // 255 means that all are taken.
    for (e.index = 1; e.index < 255; e.index++) {
        bool used = false;
        for (const auto &h : all)
            used |= h.second.index == e.index;
        if (!used)
            break;
    }
    if (e.index >= 255) {
        fprintf(stderr, "solhost-host: no room on the link\n");
        return 1;
    }
    e.address = addr.empty() ? hst_address(e.index) : addr;
    // Entered before the start, still without a process, so that the new host's own hosts file
    // lists it as well. The entry is replaced once the process is known.
    all[name] = e;
    HostSpec hs;
    hs.name = name;
    hs.address = e.address;
    hs.index = e.index;
    hs.binDir = binDir();
    hs.hostsFile = hostsFile(name, all);
    // The host has to outlive this command; later commands find it through its record.
    hs.dieWithParent = false;
    pid_t monitor = -1;
    if (hst_hostStart(hs, link.ref, &e.ref, &monitor, &err) != 0) {
        fprintf(stderr, "solhost-host: %s\n", err.c_str());
        // A size of 1 means that the map holds just the host that failed, so nobody else uses the
        // link and it is ended too.
        if (all.size() == 1)
            hst_stop(link.ref), unlink(linkPath.c_str());
        return 1;
    }
    if (!writeEntry(g_run + "/host." + name, e)) {
        fprintf(stderr, "solhost-host: cannot record %s\n", name.c_str());
        // Without a record no later command could find the host, so it is not left running.
        hst_stop(e.ref);
        return 1;
    }
    all[name] = e;
    // The new host got its list at the start; the others have theirs rewritten here so that they
    // know its name.
    for (const auto &h : all)
        if (h.first != name) {
            std::ofstream f(hst_path(h.second.ref, "/etc/hosts"), std::ios::trunc);
            f << hostsFile(h.first, all);
        }
    printf("%s %d %s\n", name.c_str(), int(e.ref.pid), e.address.c_str());
    // Flushed before the servers start, so that a caller reading a pipe has the pid and address
    // even if one of them fails.
    fflush(stdout);
    if (kernel && startKernel(e.ref, name) != 0)
        return 1;
    return nfsDir.empty() ? 0 : startNfsd(e.ref, name, nfsDir);
}

// One failure does not stop the rest, but the result is then 1. A name given twice fails the
// second time, since its entry is already erased.
int down(const std::vector<std::string> &names, bool everything)
{
    RunLock lock;
    if (!lock.take()) {
        fprintf(stderr, "solhost-host: %s: %s\n", g_run.c_str(), strerror(errno));
        return 1;
    }
    auto all = hosts();
    int r = 0;
    std::vector<std::string> which = names;
    if (everything)
        for (const auto &h : all)
            which.push_back(h.first);
    for (const std::string &n : which) {
        auto it = all.find(n);
        if (it == all.end()) {
            fprintf(stderr, "solhost-host: no host %s\n", n.c_str());
            r = 1;
            continue;
        }
        if (hst_stop(it->second.ref) != 0) {
            fprintf(stderr, "solhost-host: %s would not end\n", n.c_str());
            r = 1;
            continue;
        }
        unlink((g_run + "/host." + n).c_str());
        all.erase(it);
    }
    // Also reached when no host was up to begin with, which clears away a link left behind. If the
    // link will not end, its record stays for another attempt.
    if (all.empty()) {
        Entry link;
        if (readEntry(g_run + "/link", &link) && hst_stop(link.ref) != 0) {
            fprintf(stderr, "solhost-host: the link would not end\n");
            return 1;
        }
        unlink((g_run + "/link").c_str());
        unlink((g_run + "/lock").c_str());
        // Comes last because rmdir removes only an empty directory; one that holds other files is
        // left in place.
        rmdir(g_run.c_str());
    }
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *env = getenv("SOLHOST_RUN");
    g_run = env && *env ? env : "/tmp/solhost-hosts";
    int i = 1;
    // Recognised only ahead of the command word, so a -R among the arguments of exec reaches CMD
    // untouched.
    if (i + 1 < argc && strcmp(argv[i], "-R") == 0) {
        g_run = argv[i + 1];
        i += 2;
    }
    if (i >= argc)
        return usage();
    std::string cmd = argv[i++];
    if (cmd == "list") {
        for (const auto &h : hosts())
            printf("%s %d %s\n", h.first.c_str(), int(h.second.ref.pid), h.second.address.c_str());
        return 0;
    }
    if (cmd == "down-all")
        return down({}, true);
    if (i >= argc || !validName(argv[i]))
        return usage();
    std::string name = argv[i++];
    if (cmd == "up") {
        std::string addr;
        std::string nfsDir;
        bool kernel = false;
        for (; i < argc; i++) {
            if (strcmp(argv[i], "-a") == 0 && i + 1 < argc)
                addr = argv[++i];
            else if (strcmp(argv[i], "-n") == 0 && i + 1 < argc)
                nfsDir = argv[++i];
            else if (strcmp(argv[i], "-k") == 0)
                kernel = true;
            else
                return usage();
        }
        return up(name, addr, kernel, nfsDir);
    }
    if (cmd == "down") {
        std::vector<std::string> names = {name};
        for (; i < argc; i++)
            names.push_back(argv[i]);
        return down(names, false);
    }
    auto all = hosts();
    auto it = all.find(name);
    if (it == all.end()) {
        fprintf(stderr, "solhost-host: no host %s\n", name.c_str());
        return 1;
    }
    const ProcRef &ref = it->second.ref;
    if (cmd == "pid" && i == argc) {
        printf("%d\n", int(ref.pid));
        return 0;
    }
    if (cmd == "kernel" && i == argc)
        return startKernel(ref, name);
    // Accepts no argument or a single DIR; with more, control falls through to usage().
    if (cmd == "nfsd" && i + 1 >= argc)
        return startNfsd(ref, name, i < argc ? argv[i] : "/export/data");
    if (cmd == "exec" && i < argc) {
        std::vector<std::string> av(argv + i, argv + argc);
        int r = hst_run(ref, av);
        // A negative result means that hst_run itself failed and becomes 1; otherwise the status
        // is passed on, so a CMD that exits with 1 looks the same.
        return r < 0 ? 1 : r;
    }
    return usage();
}
