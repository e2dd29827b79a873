/*
 * Builds request datagrams for tests and runs a program under test in namespaces of its own. The
 * builders start from header(), which gives a zeroed buffer of full size, then write fields at
 * fixed offsets in this machine's byte order; toForeign() converts a finished request to the other
 * order. TestFs talks to the test back-end through two files whose paths travel in environment
 * variables: one is read as a journal, the other replaced to set knobs. For a separate process
 * startMdcNamespace() comes first, and its descriptors go to spawnInNamespace().
 */
#include "mdc/testsupport.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane/paths.h"

namespace mdct {

void putText(Bytes &b, size_t off, const std::string &s)
{
    // put() does not check bounds, so b must already hold 2 * (s.size() + 1) bytes from off. The
    // unsigned cast keeps a byte such as 0xE9 at 0x00E9 instead of sign-extending it to 0xFFE9.
    for (size_t i = 0; i < s.size(); i++)
        put<uint16_t>(b, off + 2 * i, (unsigned char)s[i]);
    put<uint16_t>(b, off + 2 * s.size(), 0);
}

std::string getText(const Bytes &b, size_t off, size_t maxUnits)
{
    std::string s;
    for (size_t i = 0; i < maxUnits; i++) {
        // get() gives 0 past the end of b, so a text without a terminator stops there as well.
        uint16_t u = get<uint16_t>(b, off + 2 * i);
        if (!u)
            break;
        s += (char)u;
    }
    return s;
}

Bytes header(int code, int size, int msgid, int flags)
{
    Bytes b(size, 0);
    lanheader h{};
    h.byteOrder = SP_BYTEORDER;
    h.revision = SP_REVISION;
    snprintf(reinterpret_cast<char *>(h.messageID), sizeof h.messageID, "m%08x", msgid);
    h.functionCode = code;
    h.length = size;
    h.flags = flags;
    // A size below the header's own cuts the header short instead of writing past the buffer.
    memcpy(b.data(), &h, sizeof h < (size_t)size ? sizeof h : size);
    return b;
}

Bytes ruThere(int msgid) { return header(SP_FC_RUTHERE, 48, msgid); }

Bytes getVolume(int msgid, const std::string &path, const unsigned char *cookie)
{
    Bytes b = header(SP_FC_GETVOLUME, sizeof(LanGetVolume), msgid);
    if (cookie)
        memcpy(b.data() + offsetof(LanGetVolume, volumeCookie), cookie, 32);
    putText(b, offsetof(LanGetVolume, path), path);
    return b;
}

Bytes getInitialMap(int msgid, const std::string &share, const std::string &file, long long filesize,
                    long long allocsize, int lease, int intention, int flag, FSUNI sep)
{
    Bytes b = header(SP_FC_GETINITIALMAP, sizeof(LanGetInitialMap), msgid);
    put<uint16_t>(b, offsetof(lanheader, separator), sep);
    put<int64_t>(b, 48, filesize);
    put<int64_t>(b, 56, allocsize);
    put<int32_t>(b, 64, lease);
    put<int32_t>(b, 68, intention);
    put<int32_t>(b, 72, flag);
    putText(b, 112, share);
    // The file name follows the share's terminator directly: with share "ab" it starts at 112 + 2
    // * 3 = 118.
    putText(b, 112 + 2 * (share.size() + 1), file);
    return b;
}

Bytes getExtendedMap(int msgid, uint32_t key, long long start, long long length, int lease, long long filesize,
                     long long allocation, int flag)
{
    Bytes b = header(SP_FC_GETEXTENDEDMAP, sizeof(LanGetExtendedMap), msgid);
    put<int64_t>(b, 48, filesize);
    put<int64_t>(b, 56, allocation);
    put<int64_t>(b, 64, start);
    put<int64_t>(b, 72, length);
    put<int32_t>(b, 80, lease);
    put<uint32_t>(b, 84, key);
    put<int32_t>(b, 88, flag);
    return b;
}

Bytes setSize(int msgid, uint32_t key, long long filesize, int lease)
{
    Bytes b = header(SP_FC_SETSIZE, sizeof(LanSetSize), msgid);
    put<int64_t>(b, 48, filesize);
    put<int32_t>(b, 56, lease);
    put<uint32_t>(b, 60, key);
    return b;
}

Bytes closeReq(int msgid, uint32_t key, long long filesize)
{
    Bytes b = header(SP_FC_CLOSE, sizeof(LanClose), msgid);
    put<int64_t>(b, 48, filesize);
    put<uint32_t>(b, 56, key);
    return b;
}

Bytes stringCmd(int msgid, const std::string &cmd)
{
    Bytes b = header(SP_FC_SENDSTRINGCMD, sizeof(LanSendStringCmd), msgid);
    putText(b, 80, cmd);
    return b;
}

namespace {
void swapAt(Bytes &b, size_t off, int n)
{
    if (off + n <= b.size())
        std::reverse(b.begin() + off, b.begin() + off + n);
}
}  // namespace

Bytes toForeign(const Bytes &native)
{
    Bytes b = native;
    // Must be read before the loop below reverses offset 24, or no case of the switch would match.
    int code = get<int32_t>(b, 24);
    for (size_t off : {4, 24, 28, 32, 36})
        swapAt(b, off, 4);
    swapAt(b, 42, 2);
    // Swaps the whole area rather than stopping at a zero unit, because an initial map request
    // holds two texts in a row. Unused zero units look the same in either order.
    auto units = [&](size_t off, size_t n) {
        for (size_t i = 0; i < n; i++)
            swapAt(b, off + 2 * i, 2);
    };
    switch (code) {
    case SP_FC_GETVOLUME: units(180, 1024); break;
    case SP_FC_GETINITIALMAP:
        swapAt(b, 48, 8), swapAt(b, 56, 8);
        for (size_t o : {64, 68, 72})
            swapAt(b, o, 4);
        units(112, 1024);
        break;
    case SP_FC_GETEXTENDEDMAP:
        for (size_t o : {48, 56, 64, 72})
            swapAt(b, o, 8);
        for (size_t o : {80, 84, 88})
            swapAt(b, o, 4);
        break;
    case SP_FC_SETSIZE: swapAt(b, 48, 8), swapAt(b, 56, 4), swapAt(b, 60, 4); break;
    case SP_FC_CLOSE: swapAt(b, 48, 8), swapAt(b, 56, 4); break;
    default: break;
    }
    swapAt(b, 0, 4);    // byteOrder 1 as the other order writes it
    return b;
}

std::vector<unsigned char> commCookie(const char *ip)
{
    std::vector<unsigned char> c(16, 0);
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    memcpy(c.data(), &a, 4);
    memcpy(c.data() + 12, "cvmd", 4);
    return c;
}

TempDir::TempDir()
{
    // A writable array, since mkdtemp() replaces the X's in place.
    char t[] = "/tmp/mdctest.XXXXXX";
    path = mkdtemp(t);
}

TempDir::~TempDir()
{
    // With an error code remove_all() reports failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

TestFs::TestFs(const TempDir &d) : journal(d.file("journal")), ctl(d.file("ctl")) {}

void TestFs::setEnv() const
{
    // The 1 replaces an earlier value, so the last TestFs to call this wins for the whole process.
    setenv("MDCTESTFS_JOURNAL", journal.c_str(), 1);
    setenv("MDCTESTFS_CTL", ctl.c_str(), 1);
}

std::vector<std::string> TestFs::lines() const
{
    std::vector<std::string> v;
    std::ifstream f(journal);
    std::string l;
    while (std::getline(f, l)) {
        size_t sp = l.find(' ');
        // Without a space sp is npos and sp + 1 wraps to 0, so the whole line is compared; such a
        // line is then kept as "". These calls are dropped here, so count() does not see them
        // either.
        if (l.compare(sp + 1, 12, "GetMaxLeases") == 0)
            continue;
        v.push_back(sp == std::string::npos ? "" : l.substr(sp + 1));
    }
    return v;
}

int TestFs::count(const std::string &prefix) const
{
    int n = 0;
    // Reads the journal afresh on each call; an empty prefix counts every line that lines()
    // returns.
    for (auto &l : lines())
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

void TestFs::clear() const { unlink(journal.c_str()); }

void TestFs::knobs(const std::string &text) const
{
    // Written aside and renamed, so a reader finds either the old text or the new one, not half of
    // it. The inner block closes the stream first, which flushes it before the rename. The new
    // text replaces all earlier knobs.
    std::string tmp = ctl + ".new";
    {
        std::ofstream f(tmp);
        f << text;
    }
    rename(tmp.c_str(), ctl.c_str());
}

std::string buildDir() { return CORVANE_BUILD_DIR; }

void copyFile(const std::string &from, const std::string &to)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

std::string startMdcNamespace(const std::string &pluginDir, const std::string &loAddr, MdcNamespace *ns)
{
    int ready[2];
    if (pipe(ready) != 0)
        return "pipe failed";
    std::string lo = "ip link set lo up";
    if (!loAddr.empty())
        lo += " && ip addr add " + loAddr + "/32 dev lo";
    pid_t holder = fork();
    if (holder < 0) {
        close(ready[0]);
        close(ready[1]);
        return "fork failed";
    }
    if (holder == 0) {
        close(ready[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The chain stops at the first failure, and its order matters. Mounts are made private
        // first so that those below do not spread to the caller's namespace, and the fresh tmpfs
        // must be there before the directories and the bind. As it hides the old /opt, pluginDir
        // cannot lie under it.
        bool ok = unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && system(lo.c_str()) == 0 &&
                  mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") == 0 && mkdir("/opt/Corvane", 0755) == 0 &&
                  mkdir(CORVANE_LIBDIR, 0755) == 0 &&
                  mount(pluginDir.c_str(), CORVANE_LIBDIR, nullptr, MS_BIND, nullptr) == 0;
        char c = ok ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(1);
        for (int i = 0; i < 600; i++)   // the test kills it; bounded all the same
            sleep(1);
        _exit(0);
    }
    // With the parent's write end closed, read() returns 0 if the child dies before answering,
    // instead of blocking for good.
    close(ready[1]);
    char c = 0;
    bool got = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    // Set before the check below, because a holder that answered 'n' stays alive and the caller
    // still has to kill it.
    ns->holder = holder;
    if (!got || c != 'y')
        return "namespace set-up failed";
    std::string dir = "/proc/" + std::to_string(holder) + "/ns/";
    // Opened only after the 'y': before unshare() these entries would still name the caller's
    // namespaces.
    ns->net = open((dir + "net").c_str(), O_RDONLY | O_CLOEXEC);
    ns->mnt = open((dir + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    ns->own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (ns->net < 0 || ns->mnt < 0 || ns->own < 0)
        return "cannot open the namespaces";
    return "";
}

pid_t spawnInNamespace(int netNs, int mntNs, const TestFs &fs, std::vector<std::string> argv,
                       std::vector<std::string> env, const std::string &outPath)
{
    env.push_back("MDCTESTFS_JOURNAL=" + fs.journal);
    env.push_back("MDCTESTFS_CTL=" + fs.ctl);
    // Lets a program start when the ASan runtime is not first among its libraries, and turns leak
    // reports off.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    pid_t p = fork();
    // Also returns -1 to the caller when fork() fails.
    if (p != 0)
        return p;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Exit status 99 means a namespace could not be entered, 98 below that execve() failed. From
    // here on outPath and argv[0] are looked up in the entered mount namespace.
    if ((netNs >= 0 && setns(netNs, CLONE_NEWNET) != 0) || (mntNs >= 0 && setns(mntNs, CLONE_NEWNS) != 0))
        _exit(99);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Both descriptors share one file offset, so output and errors append to each other rather
    // than overwrite.
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char *> av, ev;
    for (auto &a : argv)
        av.push_back(a.data());
    av.push_back(nullptr);
    for (auto &e : env)
        ev.push_back(e.data());
    ev.push_back(nullptr);
    // The program gets only the variables in env, not the caller's environment, and argv[0] is not
    // searched for in PATH.
    execve(av[0], av.data(), ev.data());
    _exit(98);
}

}  // namespace mdct

#include "mdc/mdc.h"
#include "runtime/core/osl.h"

namespace {
// Tests log to standard output at the daemon's level (errors by default), never the system log.
struct LogToScreen {
    // Runs as a file-scope object is constructed, before main() starts any test.
    LogToScreen() { OSL_SetLog(&g_LocalLogLevel, "SCREEN", "mdctest"); }
} g_logToScreen;
}  // namespace
