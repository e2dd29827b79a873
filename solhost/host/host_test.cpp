/*
 * Tests the emulated hosts from two sides: closures run inside a host through runFn and report
 * back by exit status, while the test process looks at the same paths and processes from the
 * machine. Teardown is judged by namespaces: NsHold records and pins those of the running hosts,
 * and processesIn later searches /proc for anything still in them. The pinning must come before
 * the hosts go down, because the identities are read from the holders' /proc entries. The syslog
 * and hosts-file tests need neither root nor a host, since they compare returned text.
 */
#include "solhost/host/host_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <syslog.h>

namespace {

using solhost::Host;

class HostsTest : public solhost::HostTest {};

// Both ends use this fixed port; it cannot clash with the machine's sockets or another host's,
// because each host has its own network namespace.
constexpr int k_port = 5599;

sockaddr_in addrOf(const std::string &ip, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    return sa;
}

// Answers one datagram from `from` with the same bytes; 0 when it did within 10 s.
int echoOnce(const std::string &me, const std::string &from)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = addrOf(me, k_port);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return 1;
    // The 10 s wait outlasts the sender's 50 tries of 100 ms, about 5 s, so a late start of either
    // side does not fail the test. The return codes tell the failures apart: 1 no bound socket, 2
    // nothing arrived, 3 wrong sender or empty datagram.
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
        return 2;
    char buf[64];
    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer), &pl);
    char text[INET_ADDRSTRLEN];
    // The source address is compared as text with the expected host's, which shows that the
    // datagram left from that host's own link address.
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    if (n <= 0 || from != text)
        return 3;
    sendto(s, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&peer), pl);
    close(s);
    return 0;
}

// Sends a datagram to `to` until the echo comes back (at most 50 tries, 100 ms apart).
int sendUntilEcho(const std::string &to)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return 1;
    sockaddr_in sa = addrOf(to, k_port);
    const char msg[] = "hello over the link";
    // Sending is repeated because the peer may not have bound its port yet, and a datagram that
    // arrives before that is lost. The poll doubles as the pause between tries.
    for (int i = 0; i < 50; i++) {
        sendto(s, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            char buf[64];
            ssize_t n = recv(s, buf, sizeof buf, 0);
            close(s);
            // The array's size counts the terminating zero, so the echo must be exactly 20 bytes:
            // 19 characters and the zero.
            return n == sizeof msg && memcmp(buf, msg, sizeof msg) == 0 ? 0 : 2;
        }
    }
    close(s);
    return 3;
}

TEST_F(HostsTest, HostsTalkOverTheLinkAndKeepTheirOwnFiles)
{
    Host *a = addHost("alpha");
    Host *b = addHost("beta");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    std::string out;
    EXPECT_EQ(a->run({"uname", "-n"}, &out), 0);
    EXPECT_EQ(out, "alpha\n");
    EXPECT_EQ(b->run({"uname", "-n"}, &out), 0);
    EXPECT_EQ(out, "beta\n");

    int echo = -1;
    // runFn blocks until its child ends, so the echoing side needs a thread of its own while the
    // sender runs here. The assignment to echo happens in this process, from the child's exit
    // status; a variable set inside the inner closure would be lost with the child. The join must
    // come before echo is read.
    std::thread t([&] { echo = b->runFn([&] { return echoOnce(b->address(), a->address()); }); });
    int sent = a->runFn([&] { return sendUntilEcho(b->address()); });
    t.join();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(echo, 0);

    // Each host resolves the other's name to its address on the link.
    EXPECT_EQ(a->runFn([&] {
        // The lookup runs in alpha's child process, so it uses alpha's view of /etc/hosts. A
        // failed lookup leaves text empty, which cannot equal beta's address.
        hostent *h = gethostbyname("beta");
        char text[INET_ADDRSTRLEN] = "";
        if (h && h->h_addrtype == AF_INET)
            inet_ntop(AF_INET, h->h_addr_list[0], text, sizeof text);
        return b->address() == text ? 0 : 1;
    }), 0);

    // A host's Solaris files are its own; the machine's shared directories are everyone's.
    std::string shared = "/tmp/solhost-host-test." + std::to_string(getpid());
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    auto writes = [&](const char *path) {
        return a->runFn([&] {
            // O_EXCL makes the open fail if the file is already there, so a result of 0 proves
            // that alpha created it just now.
            int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
            return fd >= 0 && close(fd) == 0 ? 0 : 1;
        });
    };
    const char *own[] = {"/opt/Corvane/alpha-only", "/devices/pseudo/alpha-only",
                         "/dev/rdsk/alpha-only", "/var/adm/alpha-only"};
    // Each path is checked from four places: alpha can create it, beta does not see it, the
    // machine does not see it, and Host::path still reaches alpha's copy from outside.
    for (const char *p : own) {
        SCOPED_TRACE(p);
        EXPECT_EQ(writes(p), 0);
        EXPECT_EQ(b->runFn([&] { return access(p, F_OK) == 0 ? 1 : 0; }), 0) << "beta sees it";
        EXPECT_NE(access(p, F_OK), 0) << "the machine sees it";
        EXPECT_EQ(access(a->path(p).c_str(), F_OK), 0) << "not reachable from outside";
    }
    std::string file = shared + "/from-alpha";
    EXPECT_EQ(writes(file.c_str()), 0);
    EXPECT_EQ(access(file.c_str(), F_OK), 0) << "shared directory not shared";
    unlink(file.c_str());
    rmdir(shared.c_str());

    // The test has written none of these in beta, so they must come from the host's own setup.
    for (const char *p : {"/etc/mnttab", "/var/adm/messages", "/opt/Corvane"})
        EXPECT_EQ(b->runFn([&] { return access(p, F_OK); }), 0) << p;
}

TEST_F(HostsTest, RunReturnsWhenTheCommandEndsThoughItsDaemonKeepsTheOutput)
{
    Host *a = addHost("alpha");
    ASSERT_NE(a, nullptr);
    std::string out;
    time_t t0 = time(nullptr);
    // The daemon keeps the output pipe for a minute; run must not wait for it.
    EXPECT_EQ(a->run({"sh", "-c", "echo before; sleep 60 & echo after; exit 3"}, &out), 3);
    // The limit lies well below the daemon's 60 s, so waiting for the pipe to close would fail
    // here, while a slow machine still has room. The output must hold both lines, including the
    // one written after the daemon was started.
    EXPECT_LT(time(nullptr) - t0, 30) << "run waited for the daemon";
    EXPECT_EQ(out, "before\nafter\n");
}

// The namespace identities of a process: "net:[4026...]" ...
std::set<std::string> namespacesOf(pid_t pid)
{
    std::set<std::string> ns;
    for (const char *n : {"mnt", "net", "uts", "ipc", "pid"}) {
        char buf[64];
        std::string path = "/proc/" + std::to_string(pid) + "/ns/" + n;
        // readlink adds no terminating zero, so the string is built from the returned length. A
        // process that has ended, or whose link cannot be read, contributes nothing.
        ssize_t len = readlink(path.c_str(), buf, sizeof buf - 1);
        if (len > 0)
            ns.insert(std::string(buf, size_t(len)));
    }
    return ns;
}

// The namespaces of processes, kept open so that none is freed and its number given to a new
// namespace of a test running beside this one while we look for processes in it.
struct NsHold {
    std::set<std::string> ns;
    std::vector<int> fds;
    // Records the namespaces of pid and holds an open descriptor on each, which keeps the
    // namespace and its number in existence after its last process ends. Call it while pid is
    // still running. Identities in except are left out, for a process that shares some namespaces
    // with the caller.
    void add(pid_t pid, const std::set<std::string> &except = {})
    {
        for (const char *n : {"mnt", "net", "uts", "ipc", "pid"}) {
            std::string path = "/proc/" + std::to_string(pid) + "/ns/" + n;
            char buf[64];
            ssize_t len = readlink(path.c_str(), buf, sizeof buf - 1);
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (len <= 0 || fd < 0) {
                if (fd >= 0)
                    close(fd);
                continue;
            }
            std::string id(buf, size_t(len));
            if (except.count(id)) {
                close(fd);
                continue;
            }
            ns.insert(id);
            fds.push_back(fd);
        }
    }
    ~NsHold()
    {
        for (int fd : fds)
            close(fd);
    }
};

// Processes of the machine that are in any of these namespaces.
std::vector<pid_t> processesIn(const std::set<std::string> &ns)
{
    std::vector<pid_t> found;
    DIR *d = opendir("/proc");
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        // atoi gives 0 for names that are not numbers, which drops the entries of /proc that are
        // not processes.
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        for (const std::string &n : namespacesOf(pid))
            if (ns.count(n))
                found.push_back(pid);
    }
    if (d)
        closedir(d);
    return found;
}

std::string describe(pid_t pid, const std::set<std::string> &ns)
{
    // The first line of stat holds the pid and command name, so a failure message can name the
    // straggler along with the namespaces it still occupies.
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line, shared;
    std::getline(st, line);
    for (const std::string &n : namespacesOf(pid))
        if (ns.count(n))
            shared += " " + n;
    return line + " in" + shared;
}

TEST_F(HostsTest, TeardownLeavesNoProcessOrNamespace)
{
    Host *a = addHost("alpha");
    Host *b = addHost("beta");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    NsHold hold;
    hold.add(a->pid());
    hold.add(b->pid());
    // The link has just a network namespace of its own; excluding those of the test process leaves
    // that one. The total is 2 x 5 + 1 = 11. Without the exclusion, the search would also find the
    // test itself and ordinary processes of the machine.
    hold.add(hosts_.link().pid, namespacesOf(getpid()));
    const std::set<std::string> &ns = hold.ns;
    ASSERT_EQ(ns.size(), 11u) << "two hosts of five namespaces and the link's network";

    // Stragglers: a daemon that left its session, and one that ignores SIGTERM.
    pid_t d1 = a->spawn({"sleep", "1000"});
    // An ignored signal stays ignored in child processes, so the sleep disregards SIGTERM as well
    // as the shell.
    pid_t d2 = b->spawn({"sh", "-c", "trap '' TERM; sleep 1000"});
    ASSERT_GT(d1, 0);
    ASSERT_GT(d2, 0);
    // Shows that the search does find processes while the hosts run; otherwise the empty result
    // after teardown would prove nothing.
    ASSERT_FALSE(processesIn(ns).empty());

    ASSERT_EQ(hosts_.down(), 0);
    std::vector<pid_t> left = processesIn(ns);
    // GoogleTest evaluates the streamed message only when the expectation fails, so left[0] is not
    // touched when the list is empty.
    EXPECT_TRUE(left.empty()) << left.size() << " processes left, first " << describe(left[0], ns);
    // Signal 0 delivers nothing and just asks whether the pid exists. The pids are those seen from
    // outside the hosts, as spawn returns them.
    EXPECT_NE(kill(d1, 0), 0);
    EXPECT_NE(kill(d2, 0), 0);
}

TEST_F(HostsTest, StandInsAndKernelHostRunInside)
{
    Host *a = addHost("alpha");
    ASSERT_NE(a, nullptr);
    std::string bin = solhost::hst_buildBinDir();
    int installed = 0;
    for (const auto &si : solhost::hst_standIns()) {
        SCOPED_TRACE(si.second);
        std::string prog = bin + "/" + si.first;
        // Programs that were not built are passed over, and the count after the loop makes sure
        // that the test did not pass by skipping them all.
        if (access(prog.c_str(), X_OK) != 0)
            continue;
        installed++;
        // The host's path runs the build's program; the machine's path is untouched.
        EXPECT_EQ(a->runFn([&] {
            struct stat in, want;
            // Equal inode numbers show that the host's path leads to the build's file itself. On
            // the machine the same path may be absent or a different file; both satisfy the second
            // check.
            return stat(si.second.c_str(), &in) == 0 && stat(prog.c_str(), &want) == 0 &&
                           in.st_ino == want.st_ino
                       ? 0
                       : 1;
        }), 0);
        struct stat out, want;
        EXPECT_FALSE(stat(si.second.c_str(), &out) == 0 && stat(prog.c_str(), &want) == 0 &&
                     out.st_ino == want.st_ino);
    }
    EXPECT_GT(installed, 0) << "no stand-in built in " << bin;

    if (access((bin + "/solhost-kernel").c_str(), X_OK) != 0)
        GTEST_SKIP() << "solhost-kernel is not built";
    std::string err;
    ASSERT_EQ(a->startKernel(&err), 0) << err;
    // It runs inside: its files are in the host, and it ends with the host.
    EXPECT_EQ(access(a->path("/dev/ksyms").c_str(), F_OK), 0);
    EXPECT_NE(access("/dev/ksyms", F_OK), 0) << "kernel host wrote the machine's /dev";
    NsHold hold;
    // Taken before down(), while the holder's namespaces can still be read. The solhost-kernel
    // process started above must be gone from them afterwards.
    hold.add(a->pid());
    ASSERT_EQ(a->down(), 0);
    EXPECT_TRUE(processesIn(hold.ns).empty());
}

// The shell command: hosts in a run directory, commands inside, and nothing left at the end.
TEST_F(HostsTest, CommandMakesAndEndsHosts)
{
    std::string prog = solhost::hst_buildBinDir() + "/solhost-host";
    if (access(prog.c_str(), X_OK) != 0)
        GTEST_SKIP() << "solhost-host is not built";
    std::string run = "/tmp/solhost-host-cmd." + std::to_string(getpid());
    // Runs solhost-host with the given arguments and returns its exit status, or -1 when it was
    // killed or could not be started. The output is read to end of file before pclose, so a
    // background process left holding the pipe would stall the test here.
    auto sh = [&](const std::string &args, std::string *out = nullptr) {
        std::string cmd = prog + " -R " + run + " " + args + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        std::string text;
        char buf[256];
        while (p && fgets(buf, sizeof buf, p))
            text += buf;
        int st = p ? pclose(p) : -1;
        if (out)
            *out = text;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    std::string out;
    ASSERT_EQ(sh("up gamma", &out), 0) << out;
    ASSERT_EQ(sh("up delta", &out), 0) << out;
    EXPECT_NE(sh("up delta", &out), 0) << "same name twice";
    EXPECT_EQ(sh("exec delta uname -n", &out), 0);
    EXPECT_EQ(out, "delta\n");
    EXPECT_EQ(sh("exec gamma sh -c 'exit 7'", &out), 7) << "exit status not passed on";
    // gamma was made before delta, so this passes only if adding a host also updates the hosts
    // files of those already running. grep exits with 1 when nothing matches.
    EXPECT_EQ(sh("exec gamma grep -c delta /etc/hosts", &out), 0) << "gamma does not know delta";
    ASSERT_EQ(sh("pid gamma", &out), 0);
    NsHold hold;
    hold.add(pid_t(atoi(out.c_str())));
    ASSERT_EQ(sh("pid delta", &out), 0);
    hold.add(pid_t(atoi(out.c_str())));
    const std::set<std::string> &ns = hold.ns;
    // Two hosts of five namespaces each; the link is not recorded here, unlike in the teardown
    // test.
    ASSERT_EQ(ns.size(), 10u);
    // The hosts are ended in two ways, one by name and the rest by down-all, after which the run
    // directory must be gone too.
    EXPECT_EQ(sh("down gamma", &out), 0) << out;
    EXPECT_NE(sh("exec gamma true", &out), 0);
    EXPECT_EQ(sh("down-all", &out), 0) << out;
    EXPECT_TRUE(processesIn(ns).empty());
    EXPECT_NE(access(run.c_str(), F_OK), 0) << "run directory left";
}

TEST(HostSyslog, DatagramsBecomeMessagesLines)
{
    const time_t t = 0;
    // The number in angle brackets is facility x 8 + level. So 27 = 3 x 8 + 3 is daemon.error, 13
    // = 1 x 8 + 5 is user.notice, and 134 = 16 x 8 + 6 is local0.info.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"<27>Dec 21 11:34:13 corvaned[12]: disk gone", "Dec 21 11:34:13 alpha corvaned[12]: [ID 0 daemon.error] disk gone\n"},
        {"<13>Dec  1 01:02:03 root: hi\n", "Dec  1 01:02:03 alpha root: [ID 0 user.notice] hi\n"},
        {"<134>Dec 21 11:34:13 x: y", "Dec 21 11:34:13 alpha x: [ID 0 local0.info] y\n"},
        // Line breaks and control bytes in the text cannot start a forged line.
        {"<27>Dec 21 11:34:13 p: a\nDec 21 11:34:14 alpha su: root\r\x01",
         "Dec 21 11:34:13 alpha p: [ID 0 daemon.error] a Dec 21 11:34:14 alpha su: root\n"},
        // A priority out of range, or none, is text; user.notice.
        {"<999>Dec 21 11:34:13 p: t", std::string(" alpha [ID 0 user.notice] <999>Dec 21 11:34:13 p: t\n")},
        {"no header at all", " alpha [ID 0 user.notice] no header at all\n"},
    };
    for (const Case &c : cases) {
        std::string line = solhost::hst_syslogLine(c.in.data(), c.in.size(), "alpha", t);
        // An expected text that starts with a blank marks a case without a usable header. Its
        // stamp depends on the time zone, so the 15 characters of "Mmm dd hh:mm:ss" are cut off
        // before comparing.
        if (c.out[0] == ' ') {
            // Stamped with the time of arrival: compare what follows the stamp.
            ASSERT_GE(line.size(), 15u) << c.in;
            EXPECT_EQ(line.substr(15), c.out) << c.in;
        } else {
            EXPECT_EQ(line, c.out) << c.in;
        }
    }
}

// Name lookups on a host take its own line first; the peers follow in the order given.
TEST(HostFiles, HostsFileHasTheOwnLineFirstThenLocalhostThenThePeers)
{
    const std::vector<std::pair<std::string, std::string>> all = {
        {"alpha", "10.201.0.1"}, {"beta", "10.201.0.2"}, {"gamma", "10.201.0.3"}};
    // beta stands in the middle of the list, so this shows that its line moves to the front and is
    // not repeated among the peers.
    EXPECT_EQ(solhost::hst_hostsFile("beta", all),
              "10.201.0.2\tbeta\n127.0.0.1\tlocalhost\n10.201.0.1\talpha\n10.201.0.3\tgamma\n");
    EXPECT_EQ(solhost::hst_hostsFile("alpha", {{"alpha", "10.201.0.1"}}), "10.201.0.1\talpha\n127.0.0.1\tlocalhost\n");
    // A name not in the list (a host not yet added) gets no own line.
    EXPECT_EQ(solhost::hst_hostsFile("delta", {{"alpha", "10.201.0.1"}}), "127.0.0.1\tlocalhost\n10.201.0.1\talpha\n");
}

TEST_F(HostsTest, SystemLogGoesToTheHostsMessages)
{
    Host *a = addHost("alpha");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->runFn([] {
        openlog("corvaned", LOG_PID, LOG_DAEMON);
        syslog(LOG_ERR, "%s", "volume 3 has no disks");
        closelog();
        return 0;
    }), 0);
    std::string text;
    // The message reaches the file some time after syslog returns, so the file is reread in full
    // up to 100 times, 20 ms apart, for about 2 s in all.
    for (int i = 0; i < 100 && text.find("volume 3") == std::string::npos; i++) {
        std::ifstream f(a->path("/var/adm/messages"));
        text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (text.find("volume 3") == std::string::npos)
            usleep(20000);
    }
    EXPECT_NE(text.find(" alpha corvaned["), std::string::npos) << text;
    EXPECT_NE(text.find("[ID 0 daemon.error] volume 3 has no disks\n"), std::string::npos) << text;
    EXPECT_NE(access("/dev/log", F_OK), 0) << "the machine got a /dev/log";
}

TEST_F(HostsTest, NamesAreUniqueInASet)
{
    ASSERT_NE(addHost("alpha"), nullptr);
    std::string err;
    // Calls the set directly because addHost would record a test failure for a refusal that is
    // expected here.
    EXPECT_EQ(hosts_.add("alpha", &err), nullptr);
    EXPECT_NE(err.find("already"), std::string::npos) << err;
    // The third name would put a line of its own into a hosts file, and the last one would climb
    // out of a directory if used in a path. The reason is cleared each round so that an old one
    // cannot satisfy the check.
    for (const char *bad : {"", "two words", "a\n10.0.0.1 b", "-x", "../x"}) {
        err.clear();
        EXPECT_EQ(hosts_.add(bad, &err), nullptr) << bad;
        EXPECT_FALSE(err.empty()) << bad;
    }
    EXPECT_NE(hosts_.add("beta"), nullptr) << "a refused name spoiled the set";
}

}  // namespace
