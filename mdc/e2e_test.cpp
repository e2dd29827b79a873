// The real corvaned in a network and mount namespace of its own: its own loopback, a
// temporary plug-in directory mounted on /opt/Corvane/lib, SP datagrams over UDP.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "corvane/fserrors.h"
#include "corvane/paths.h"
#include "mdc/mdc.h"
#include "mdc/testsupport.h"

using namespace mdct;

namespace {

constexpr const char *kRemote = "10.201.0.1";   // an address on the namespace's loopback link

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class MdcDaemon : public ::testing::Test {
protected:
    TempDir dir, plugins;
    TestFs fs{dir};
    pid_t holder = -1;
    std::vector<pid_t> daemons;
    int ownNet = -1, nsNet = -1, nsMnt = -1;
    int id = 1;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for namespaces";
        copyFile(buildDir() + "/lib/libmdctestfs.so", plugins.file("libmdctestfs.so"));
        mdct::MdcNamespace ns;
        std::string nsErr = mdct::startMdcNamespace(plugins.path, kRemote, &ns);
        holder = ns.holder;
        nsNet = ns.net;
        nsMnt = ns.mnt;
        ownNet = ns.own;
        ASSERT_EQ(nsErr, "");
        ASSERT_EQ(setns(nsNet, CLONE_NEWNET), 0);
    }

    void TearDown() override
    {
        for (pid_t p : daemons) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        if (ownNet >= 0) {
            setns(ownNet, CLONE_NEWNET);
            close(ownNet);
        }
        if (nsNet >= 0)
            close(nsNet);
        if (nsMnt >= 0)
            close(nsMnt);
    }

    // Starts corvaned in the namespace with the log in logName, in the foreground (-d) unless
    // told otherwise; returns its pid.
    pid_t start(std::vector<std::string> args, const std::string &logName, std::vector<std::string> env = {},
                bool foreground = true)
    {
        std::string bin = buildDir() + "/bin/corvaned";
        args.insert(args.begin(), {"-f", dir.file(logName)});
        if (foreground)
            args.insert(args.begin(), "-d");
        args.insert(args.begin(), bin);
        pid_t p = mdct::spawnInNamespace(nsNet, nsMnt, fs, args, env, dir.file(logName + ".out"));
        daemons.push_back(p);
        return p;
    }

    // The exit status of a started daemon that ends by itself within 10 s; -1 when it does not.
    int exitStatus(pid_t p)
    {
        int status = 0;
        pid_t w = 0;
        for (int i = 0; i < 200 && (w = waitpid(p, &status, WNOHANG)) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (w != p)
            return -1;
        daemons.erase(std::find(daemons.begin(), daemons.end(), p));
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Daemons that forked away from a started process, once this process is their subreaper:
    // taken into the list that TearDown ends.
    void adoptForkedDaemons()
    {
        std::error_code ec;
        for (auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            std::ifstream f(task.path() / "children");
            pid_t p;
            while (f >> p)
                if (p != holder && std::find(daemons.begin(), daemons.end(), p) == daemons.end())
                    daemons.push_back(p);
        }
    }

    // Runs f in a child process as user nobody; true when it returned true.
    static bool asNobody(const std::function<bool()> &f)
    {
        pid_t p = fork();
        if (p == 0)
            _exit(setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 && f() ? 0 : 1);
        int status = 0;
        return p > 0 && waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    bool waitReady()
    {
        for (int i = 0; i < 100; i++) {
            Bytes r = exchange(ruThere(900000 + i), "127.0.0.1", 100);
            if (r.size() == 48)
                return true;
        }
        return false;
    }

    // One datagram from a fresh socket bound to `from`, one reply or none.
    Bytes exchange(const Bytes &req, const char *from = "127.0.0.1", int timeoutMs = 2000, size_t count = 0)
    {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{}, dst{};
        src.sin_family = dst.sin_family = AF_INET;
        inet_pton(AF_INET, from, &src.sin_addr);
        inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        dst.sin_port = htons(CORVANE_MDC_PORT);
        Bytes out;
        if (bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src) == 0 &&
            sendto(s, req.data(), count ? count : req.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst) >= 0) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) == 1) {
                out.resize(65536);
                ssize_t n = recv(s, out.data(), out.size(), 0);
                out.resize(n > 0 ? n : 0);
            }
        }
        close(s);
        return out;
    }

    static int result(const Bytes &r) { return get<int32_t>(r, 48); }

    // The daemon adds its handling time, in milliseconds of the monotonic clock, to a lease it
    // grants, so a granted lease is the length asked for plus at most the test's own window
    // around the exchange (one more for the two clocks' millisecond edges).
    static int64_t monoMs()
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    }
    struct Timed {
        Bytes reply;
        int64_t windowMs;
    };
    template <class F>
    static Timed timed(F ask)
    {
        int64_t before = monoMs();
        Bytes r = ask();
        return {r, monoMs() - before};
    }
    static ::testing::AssertionResult leaseIs(const Timed &t, int32_t asked)
    {
        int32_t got = get<int32_t>(t.reply, 52);
        if (got >= asked && (int64_t)got <= asked + t.windowMs + 1)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "lease " << got << " for " << asked << " asked, " << t.windowMs
                                             << " ms around the exchange";
    }
};

TEST_F(MdcDaemon, ProbeShortAndUnknownRequests)
{
    start({"-l", "4"}, "mdc.log");
    ASSERT_TRUE(waitReady()) << slurp(dir.file("mdc.log"));
    Bytes r = exchange(ruThere(1));
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(get<int32_t>(r, 24), -99);
    EXPECT_EQ(get<int32_t>(r, 36), FS_E_NOHANDLER);
    EXPECT_EQ(get<int32_t>(exchange(header(150, 48, 2)), 36), FS_E_NOHANDLER);
    EXPECT_EQ(get<int32_t>(exchange(header(6, 48, 3)), 36), FS_E_NOHANDLER);
    Bytes shortReq = header(2, 48, 4);
    Bytes s = exchange(shortReq, "127.0.0.1", 2000, 20);    // cut inside the header
    ASSERT_EQ(s.size(), 48u);
    EXPECT_EQ(get<int32_t>(s, 36), FS_E_MSGLENGTH);
    put<int32_t>(shortReq, 28, 47);
    EXPECT_EQ(get<int32_t>(exchange(shortReq), 36), FS_E_MSGLENGTH);
    EXPECT_EQ(get<int32_t>(exchange(toForeign(ruThere(5))), 36), FS_E_NOHANDLER);
}

TEST_F(MdcDaemon, EveryRequestInBothByteOrders)
{
    start({"-l", "2"}, "mdc.log");
    ASSERT_TRUE(waitReady());
    for (bool foreign : {false, true}) {
        SCOPED_TRACE(foreign);
        auto ask = [&](const Bytes &b) { return exchange(foreign ? toForeign(b) : b); };
        fs.clear();
        Bytes v = ask(getVolume(id++, "/srv/testfs"));
        ASSERT_EQ(v.size(), 272u);
        EXPECT_EQ(result(v), 0);
        EXPECT_EQ(get<int32_t>(v, 0), 1);   // replies come in the daemon's order
        Timed tm = timed([&] { return ask(getInitialMap(id++, "/srv/testfs", "/dir/file", -1, -1, 0, 0, 0)); });
        const Bytes &m = tm.reply;
        ASSERT_GE(m.size(), 256u);
        EXPECT_EQ(result(m), 0);
        uint32_t key = get<uint32_t>(m, 56);
        EXPECT_TRUE(leaseIs(tm, 3600000));
        Timed te = timed([&] { return ask(getExtendedMap(id++, key, 4096, 65536)); });
        EXPECT_EQ(result(te.reply), 0);
        EXPECT_TRUE(leaseIs(te, 5000));
        Bytes s = ask(setSize(id++, key, 12345, 20000));
        ASSERT_EQ(s.size(), 72u);
        EXPECT_EQ(result(s), 0);
        EXPECT_EQ(get<int32_t>(s, 52), 20000);
        Bytes c = ask(closeReq(id++, key, 8192));
        ASSERT_EQ(c.size(), 88u);
        EXPECT_EQ(result(c), 0);
        auto l = fs.lines();
        std::vector<std::string> want = {"GetVolCookie /srv/testfs", "GetVolByCookie", "GetCookies /srv/testfs/dir/file",
                                         "GetLockedMap", "GetLockedMap", "SetFileSizes", "SetFileSizes", "UnlockMap"};
        ASSERT_EQ(l.size(), want.size()) << slurp(fs.journal);
        for (size_t i = 0; i < want.size(); i++)
            EXPECT_EQ(l[i].substr(0, want[i].size()), want[i]);
        EXPECT_NE(l[3].find(" 0 -1 0 "), std::string::npos) << l[3];
        EXPECT_NE(l[4].find(" 4096 65536 0 "), std::string::npos) << l[4];
        EXPECT_NE(l[5].find(" 0 12345 -1 -1"), std::string::npos) << l[5];
        EXPECT_NE(l[6].find(" 0 8192 8192 -1"), std::string::npos) << l[6];
        Bytes t = exchange(stringCmd(id++, "NOTHING"));
        EXPECT_EQ(t.size(), 2132u);
        EXPECT_EQ(result(t), 0);
    }
}

TEST_F(MdcDaemon, RepeatedMessageFromSameHostGetsStoredReply)
{
    start({}, "mdc.log");
    ASSERT_TRUE(waitReady());
    fs.clear();
    Bytes req = getInitialMap(77, "/srv/testfs", "/f");
    Bytes first = exchange(req);
    Bytes again = exchange(req);    // another socket: another source port, same host
    ASSERT_EQ(result(first), 0);
    EXPECT_EQ(first, again);
    EXPECT_EQ(fs.count("GetCookies"), 1);
    Bytes other = exchange(req, "127.0.0.2");
    EXPECT_EQ(result(other), 0);
    EXPECT_EQ(fs.count("GetCookies"), 2);
    EXPECT_NE(get<uint32_t>(other, 56), get<uint32_t>(first, 56));
    // The other host cannot use the first host's key.
    EXPECT_EQ(result(exchange(closeReq(78, get<uint32_t>(first, 56)), "127.0.0.2")), FS_E_INVALID_KEY);
    EXPECT_EQ(result(exchange(closeReq(79, get<uint32_t>(first, 56)))), 0);
}

TEST_F(MdcDaemon, SecondInstanceFailsToBind)
{
    start({}, "first.log");
    ASSERT_TRUE(waitReady());
    pid_t second = start({}, "second.log");
    EXPECT_EQ(exitStatus(second), 1);
    EXPECT_NE(slurp(dir.file("second.log")).find("DGRAM_BindListener failed 1104"), std::string::npos)
        << slurp(dir.file("second.log"));
    EXPECT_EQ(fs.count("Init"), 1);   // a start that cannot serve leaves the back-ends alone
    EXPECT_EQ(exchange(ruThere(5)).size(), 48u);
}

// Without -d the caller learns from the status whether a daemon now serves.
TEST_F(MdcDaemon, BackgroundStartFailsWhenItCannotServe)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    pid_t first = start({}, "first.log", {}, false);
    EXPECT_EQ(exitStatus(first), 0) << slurp(dir.file("first.log"));
    bool ready = waitReady();
    adoptForkedDaemons();
    ASSERT_TRUE(ready) << slurp(dir.file("first.log"));
    ASSERT_EQ(daemons.size(), 1u);
    for (bool foreground : {false, true}) {
        SCOPED_TRACE(foreground);
        std::string log = foreground ? "fg.log" : "bg.log";
        EXPECT_EQ(exitStatus(start({}, log, {}, foreground)), 1);
        EXPECT_NE(slurp(dir.file(log)).find("DGRAM_BindListener failed 1104"), std::string::npos) << slurp(dir.file(log));
    }
    adoptForkedDaemons();
    EXPECT_EQ(daemons.size(), 1u);    // no second daemon forked off
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(fs.count("Init"), 1);
    EXPECT_EQ(exchange(ruThere(5)).size(), 48u);
}

TEST_F(MdcDaemon, ExpiredLeaseIsPurgedAndFileReleased)
{
    std::string shift = dir.file("shift");
    { std::ofstream(shift) << "0\n"; }
    start({}, "mdc.log",
          {"LD_PRELOAD=" + buildDir() + "/lib/libmdcclockshift.so", "MDC_MONOSHIFT_FILE=" + shift});
    ASSERT_TRUE(waitReady());
    Bytes a = exchange(getInitialMap(1, "/srv/testfs", "/short", -1, -1, 1000, 1));
    Bytes b = exchange(getInitialMap(2, "/srv/testfs", "/infinite", -1, -1, -1, 0));
    ASSERT_EQ(result(a), 0);
    ASSERT_EQ(result(b), 0);
    EXPECT_EQ(get<int32_t>(b, 52), -1);
    fs.clear();
    // Past the lease and its grace of 30 s: the next purge pass (every 5 s) releases the file.
    { std::ofstream(shift) << "45\n"; }
    int unlocks = 0;
    for (int i = 0; i < 120 && (unlocks = fs.count("UnlockMap")) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(unlocks, 1);
    EXPECT_EQ(result(exchange(getExtendedMap(3, get<uint32_t>(a, 56)))), FS_E_INVALID_KEY);
    // A negative (infinite) lease survives any time.
    { std::ofstream(shift) << "100000\n"; }
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    EXPECT_EQ(fs.count("UnlockMap"), 1);
    EXPECT_EQ(result(exchange(getExtendedMap(4, get<uint32_t>(b, 56), 0, 0, -1))), 0);
}

// Time in which the daemon was stopped is no client's fault: a lease that ran out meanwhile is
// not purged when the daemon goes on, and it still lapses once it is not renewed.
TEST_F(MdcDaemon, TimeTheDaemonWasStoppedDoesNotCountAgainstLeases)
{
    std::string shift = dir.file("shift");
    { std::ofstream(shift) << "0\n"; }
    pid_t d = start({}, "mdc.log",
                    {"LD_PRELOAD=" + buildDir() + "/lib/libmdcclockshift.so", "MDC_MONOSHIFT_FILE=" + shift});
    ASSERT_TRUE(waitReady());
    Bytes a = exchange(getInitialMap(1, "/srv/testfs", "/short", -1, -1, 1000, 1));
    ASSERT_EQ(result(a), 0);
    fs.clear();
    ASSERT_EQ(kill(d, SIGSTOP), 0);
    { std::ofstream(shift) << "45\n"; }   // stopped for 45 s, past the lease and its grace
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(kill(d, SIGCONT), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(MDC_PURGE_INTERVAL * 2 + 1500));   // two purge passes
    EXPECT_EQ(fs.count("UnlockMap"), 0);
    EXPECT_EQ(result(exchange(getExtendedMap(3, get<uint32_t>(a, 56)))), 0);
    { std::ofstream(shift) << "90\n"; }   // then not renewed for 45 s while it runs
    int unlocks = 0;
    for (int i = 0; i < 120 && (unlocks = fs.count("UnlockMap")) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(unlocks, 1);
}

TEST_F(MdcDaemon, WallClockStepsLeaveLeasesAlone)
{
    // The wall clock is stepped back by a minute (any purge pass within it finds the lease
    // granted "in the future"), then on by two hours; neither is time passing, so a one-hour
    // write lease and its file stay.
    std::string shift = dir.file("shift");
    { std::ofstream(shift) << "0\n"; }
    start({}, "mdc.log",
          {"LD_PRELOAD=" + buildDir() + "/lib/libmdcclockshift.so", "MDC_CLOCKSHIFT_FILE=" + shift});
    ASSERT_TRUE(waitReady());
    int msg = 1;
    for (const char *step : {"-60", "7200"}) {
        SCOPED_TRACE(step);
        { std::ofstream(shift) << "0\n"; }
        Bytes a = exchange(getInitialMap(msg++, "/srv/testfs", std::string("/hour") + step, -1, -1, 0, 0));
        ASSERT_EQ(result(a), 0);
        EXPECT_EQ(get<int32_t>(a, 52), MDC_DEFAULT_WRITE_LEASE);
        fs.clear();
        { std::ofstream(shift) << step << "\n"; }
        std::this_thread::sleep_for(std::chrono::milliseconds(MDC_PURGE_INTERVAL + 1500));   // a purge pass
        EXPECT_EQ(fs.count("UnlockMap"), 0);
        EXPECT_EQ(result(exchange(getExtendedMap(msg++, get<uint32_t>(a, 56), 0, 0, MDC_DEFAULT_WRITE_LEASE))), 0);
    }
}

TEST_F(MdcDaemon, LogCommandOnlyFromLoopbackAddress)
{
    start({"-l", "2"}, "mdc.log");
    ASSERT_TRUE(waitReady());
    fs.clear();
    for (const char *from : {kRemote, "127.0.0.2"}) {
        Bytes r = exchange(stringCmd(id++, "LOG 9 SCREEN"), from);
        EXPECT_EQ(r.size(), 2132u) << from;
        EXPECT_EQ(result(r), 0);
    }
    EXPECT_EQ(fs.count("SetLog"), 0);
    EXPECT_EQ(exchange(stringCmd(id++, "LOG 6 SCREEN"), "127.0.0.1").size(), 2132u);
    EXPECT_EQ(fs.count("SetLog 6"), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Now on standard output at level 6.
    exchange(ruThere(id++));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(slurp(dir.file("mdc.log.out")).find("LANSERVER: received message"), std::string::npos);
}

// A local user makes a file in a sticky, world-writable log directory, points the daemon's
// log at it, then puts a link to a root-only file in its place.
TEST_F(MdcDaemon, LogCommandNeverReachesAFileThroughAUsersLink)
{
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);   // so that nobody reaches the public directory
    std::string pub = dir.file("pub"), x = dir.file("pub/x"), secret = dir.file("secret");
    ASSERT_EQ(mkdir(pub.c_str(), 0700), 0);
    ASSERT_EQ(chmod(pub.c_str(), 01777), 0);
    { std::ofstream(secret) << "root only\n"; }
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    start({"-l", "2"}, "pub/mdc.log");
    ASSERT_TRUE(waitReady());
    ASSERT_TRUE(asNobody([&] {
        int fd = open(x.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        return fd >= 0 && close(fd) == 0;
    }));
    EXPECT_EQ(result(exchange(stringCmd(id++, "LOG 10 x"))), 0);
    ASSERT_TRUE(asNobody([&] { return unlink(x.c_str()) == 0 && symlink(secret.c_str(), x.c_str()) == 0; }));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(exchange(ruThere(id++)).size(), 48u);   // each logs lines at level 10
    EXPECT_EQ(slurp(secret), "root only\n");
    std::string log = slurp(dir.file("pub/mdc.log"));
    EXPECT_NE(log.find("LOG destination [x] refused"), std::string::npos) << log;
    EXPECT_NE(log.find("LANSERVER: received message"), std::string::npos) << log;   // the level was taken
}

}  // namespace

namespace {

// With -s 0 a copy of a request still being handled is dropped; with -s 1 it waits for the
// handler semaphore and gets the stored reply.
TEST_F(MdcDaemon, CopyOfRequestInProcessByHandlerMode)
{
    for (const char *sem : {"0", "1"}) {
        SCOPED_TRACE(sem);
        pid_t p = start({"-s", sem, "-t", "4"}, std::string("mdc") + sem + ".log");
        ASSERT_TRUE(waitReady());
        std::string block = dir.file("block"), blocked = dir.file("blocked");
        unlink(blocked.c_str());
        { std::ofstream(block) << "x"; }
        fs.knobs("block=" + block + "\nblocked=" + blocked + "\n");
        Bytes req = getVolume(id++, "/srv/testfs");
        Bytes first, second;
        std::thread t([&] { first = exchange(req, "127.0.0.1", 5000); });
        for (int i = 0; i < 300 && access(blocked.c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(access(blocked.c_str(), F_OK), 0);
        std::thread t2([&] { second = exchange(req, "127.0.0.1", 1500); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        unlink(block.c_str());
        t.join();
        t2.join();
        EXPECT_EQ(result(first), 0);
        if (sem[0] == '0') {
            EXPECT_TRUE(second.empty());
        } else {
            EXPECT_EQ(second, first);
        }
        EXPECT_EQ(fs.count("GetVolByCookie"), 1);
        fs.knobs("");
        fs.clear();
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
        daemons.pop_back();
    }
}

}  // namespace
