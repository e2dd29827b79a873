// What programs' calls on an emulated mount become in the type's operations table, seen by a
// module that hooks the table as a driver does.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "solhost/fuse/testhook/fusehook.h"
#include "solhost/host/host_fixture.h"
#include "solhost/kernel/testmod/testmod.h"
#include "solhost/user/dev.h"
#include "solhost/user/directio.h"

namespace solhost {
namespace {

const char k_node[] = "/devices/pseudo/solhost_fusehook@0:ctl";

int sh(Host *h, const std::string &script, std::string *out = nullptr)
{
    return h->run({"/bin/sh", "-c", script}, out);
}

// The lines of a text.
std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

class FuseHookTest : public HostTest {
  protected:
    void SetUp() override
    {
        HostTest::SetUp();
        if (IsSkipped())
            return;
        srv_ = addHost("hook-srv");
        cli_ = addHost("hook-cli");
        ASSERT_NE(srv_, nullptr);
        ASSERT_NE(cli_, nullptr);
        std::string err, out;
        ASSERT_EQ(srv_->startNfsd("/export/data", &err), 0) << err;
        ASSERT_EQ(cli_->startKernel(&err), 0) << err;
        ASSERT_EQ(sh(cli_, "set -e; mkdir -p /mnt/data /mnt/loc /var/tmp/back\n"
                           "/usr/sbin/mount -F nfs hook-srv:/export/data /mnt/data\n"
                           "/usr/sbin/mount -F lofs /var/tmp/back /mnt/loc\n"
                           "printf 'nfs file' >/mnt/data/f; printf 'local file' >/mnt/loc/g\n"
                           "/usr/sbin/modload " CORVANE_BUILD_DIR "/lib/solhost_fusehook.so\n",
                     &out),
                  0)
            << out;
        ASSERT_EQ(ctl(FH_HOOK, "nfs"), 0);
        ASSERT_EQ(ctl(FH_CLEAR), 0);
    }
    void TearDown() override
    {
        if (cli_) {
            std::string out;
            EXPECT_EQ(cli_->run({"/usr/sbin/modunload", "solhost_fusehook"}, &out), 0) << out;
            EXPECT_EQ(sh(cli_, "/usr/sbin/umount /mnt/data && /usr/sbin/umount /mnt/loc", &out), 0) << out;
        }
        HostTest::TearDown();
    }
    // One request to the hook module from inside the client host; the driver's result.
    int ctl(int cmd, const char *name = nullptr, int value = 0)
    {
        return cli_->runFn([&]() -> int {
            int fd = dev_open(k_node, O_RDWR);
            if (fd < 0)
                return 100;
            char buf[32] = {};
            if (name)
                snprintf(buf, sizeof buf, "%s", name);
            int v = value;
            void *arg = name ? static_cast<void *>(buf) : static_cast<void *>(&v);
            int r = dev_ioctl(fd, cmd, reinterpret_cast<intptr_t>(arg)) < 0 ? errno : 0;
            dev_close(fd);
            return r;
        });
    }
    // The hook's log, fetched from inside the host (through a file in the shared /tmp).
    std::vector<std::string> log()
    {
        char tmpl[] = "/tmp/fusehook.XXXXXX";
        int tfd = mkstemp(tmpl);
        close(tfd);
        std::string path = tmpl;
        int r = cli_->runFn([&]() -> int {
            int fd = dev_open(k_node, O_RDWR);
            static char text[FH_LOGSIZE];
            if (fd < 0 || dev_ioctl(fd, FH_LOG, reinterpret_cast<intptr_t>(text)) < 0)
                return 1;
            dev_close(fd);
            std::ofstream(path) << text;
            return 0;
        });
        std::string text = fileText(path);
        unlink(path.c_str());
        EXPECT_EQ(r, 0);
        return linesOf(text);
    }
    static size_t find(const std::vector<std::string> &lines, const std::string &prefix, size_t from = 0)
    {
        for (size_t i = from; i < lines.size(); i++)
            if (lines[i].rfind(prefix, 0) == 0)
                return i;
        return std::string::npos;
    }

    Host *srv_ = nullptr, *cli_ = nullptr;
};

TEST_F(FuseHookTest, HookSeesTheCallersCommandAndPidAndOtherTypesGoUnhooked)
{
    std::string out;
    ASSERT_EQ(sh(cli_, "echo $$; exec cat /mnt/data/f", &out), 0);
    std::string pid = out.substr(0, out.find('\n'));
    EXPECT_EQ(out.substr(out.find('\n') + 1), "nfs file");
    ASSERT_EQ(sh(cli_, "cat /mnt/loc/g", &out), 0);
    EXPECT_EQ(out, "local file");

    std::vector<std::string> l = log();
    size_t open = find(l, "open cat " + pid + " ");
    size_t read = find(l, "read cat " + pid + " /mnt/data/f");
    size_t close = find(l, "close cat " + pid + " count=1");
    ASSERT_NE(open, std::string::npos) << testing::PrintToString(l);
    ASSERT_NE(read, std::string::npos) << testing::PrintToString(l);
    ASSERT_NE(close, std::string::npos) << testing::PrintToString(l);
    EXPECT_LT(open, read);
    EXPECT_LT(read, close);
    for (const std::string &line : l)
        EXPECT_EQ(line.find("/mnt/loc"), std::string::npos) << "the local type is not hooked: " << line;

    // Unhooked, the same calls pass by the module.
    ASSERT_EQ(ctl(FH_UNHOOK), 0);
    ASSERT_EQ(ctl(FH_CLEAR), 0);
    ASSERT_EQ(sh(cli_, "cat /mnt/data/f >/dev/null"), 0);
    EXPECT_TRUE(log().empty());
}

TEST_F(FuseHookTest, OpenOrderSizeChangesAndDirectioAsTheKernelMakesThem)
{
    // A new file opened O_CREAT|O_TRUNC: create, then open, and nothing truncates after.
    ASSERT_EQ(sh(cli_, "echo one >/mnt/data/new"), 0);
    std::vector<std::string> l = log();
    size_t create = find(l, "create sh ");
    ASSERT_NE(create, std::string::npos) << testing::PrintToString(l);
    EXPECT_NE(l[create].find("new excl=0 size0=1"), std::string::npos) << l[create];
    ASSERT_LT(create + 1, l.size());
    EXPECT_EQ(l[create + 1].rfind("open sh ", 0), 0u) << testing::PrintToString(l);
    EXPECT_EQ(find(l, "setattr"), std::string::npos) << testing::PrintToString(l);
    EXPECT_EQ(find(l, "space"), std::string::npos) << testing::PrintToString(l);

    // An existing one: open with FTRUNC, then its size set to 0.
    ASSERT_EQ(ctl(FH_CLEAR), 0);
    ASSERT_EQ(sh(cli_, "echo two >/mnt/data/new"), 0);
    l = log();
    size_t opened = find(l, "open sh ");
    ASSERT_NE(opened, std::string::npos) << testing::PrintToString(l);
    EXPECT_NE(l[opened].find("flag=0x202"), std::string::npos) << l[opened];   // FWRITE | FTRUNC
    size_t set = find(l, "setattr sh ", opened);
    ASSERT_NE(set, std::string::npos) << testing::PrintToString(l);
    EXPECT_NE(l[set].find("mask=0x80"), std::string::npos) << l[set];      // AT_SIZE
    EXPECT_EQ(find(l, "create"), std::string::npos);

    // truncate(1) frees from the new size on; directio() reaches the type as its ioctl.
    ASSERT_EQ(ctl(FH_CLEAR), 0);
    ASSERT_EQ(sh(cli_, "truncate -s 2 /mnt/data/new"), 0);
    int r = cli_->runFn([]() -> int {
        int fd = open("/mnt/data/new", O_RDWR);
        if (fd < 0)
            return 1;
        int d = solhost_directio(fd, DIRECTIO_ON);
        int fl = fcntl(fd, F_GETFL);
        close(fd);
        return d == 0 && (fl & O_DIRECT) ? 0 : 2;
    });
    EXPECT_EQ(r, 0);
    l = log();
    size_t sp = find(l, "space truncate ");
    ASSERT_NE(sp, std::string::npos) << testing::PrintToString(l);
    EXPECT_NE(l[sp].find("cmd=11 start=2 len=0"), std::string::npos) << l[sp];
    size_t io = find(l, "ioctl ");
    ASSERT_NE(io, std::string::npos) << testing::PrintToString(l);
    EXPECT_NE(l[io].find("cmd=0x2000664c arg=1"), std::string::npos) << l[io];
    EXPECT_EQ(srv_->run({"/bin/sh", "-c", "test \"$(cat /export/data/new)\" = tw"}), 0);
}

// A program's O_DIRECT is the directio advice, given right after the open (an existing file and
// a created one); an open without it gives none.
TEST_F(FuseHookTest, ODirectOpenGivesTheDirectioAdvice)
{
    struct Case {
        const char *what;
        int flags;
        bool advice;
    } cases[] = {
        {"existing, O_DIRECT", O_RDONLY | O_DIRECT, true},
        {"created, O_DIRECT", O_RDWR | O_CREAT | O_DIRECT, true},
        {"existing, plain", O_RDONLY, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(sh(cli_, "rm -f /mnt/data/d"), 0);
        if (!(k.flags & O_CREAT)) {
            ASSERT_EQ(sh(cli_, "printf x >/mnt/data/d"), 0);
        }
        ASSERT_EQ(ctl(FH_CLEAR), 0);
        int flags = k.flags;
        ASSERT_EQ(cli_->runFn([flags]() -> int {
            int fd = open("/mnt/data/d", flags, 0644);
            if (fd < 0)
                return 1;
            close(fd);
            return 0;
        }),
                  0);
        std::vector<std::string> l = log();
        size_t open = find(l, "open ");
        ASSERT_NE(open, std::string::npos) << testing::PrintToString(l);
        size_t io = find(l, "ioctl ");
        if (!k.advice) {
            EXPECT_EQ(io, std::string::npos) << testing::PrintToString(l);
            continue;
        }
        ASSERT_NE(io, std::string::npos) << testing::PrintToString(l);
        EXPECT_GT(io, open);
        EXPECT_NE(l[io].find("cmd=0x2000664c arg=1"), std::string::npos) << l[io];
    }
}

// A Linux program's O_DIRECT, given at open or changed with fcntl, reaches the type as the advice
// directio() gives, once for each change, before the transfer that shows it.
TEST_F(FuseHookTest, ODirectOfADescriptorIsDirectioAdvice)
{
    int r = cli_->runFn([]() -> int {
        int fd = open("/mnt/data/odirect", O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0644);
        void *b = nullptr;
        if (fd < 0 || posix_memalign(&b, 4096, 4096) != 0)
            return 1;
        memset(b, 'x', 4096);
        int bad = pwrite(fd, b, 4096, 0) != 4096 || pwrite(fd, b, 4096, 4096) != 4096;
        bad |= fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_DIRECT) != 0;
        bad |= pwrite(fd, b, 100, 8192) != 100;
        free(b);
        close(fd);
        return bad ? 2 : 0;
    });
    ASSERT_EQ(r, 0);
    std::vector<std::string> l = log();
    std::vector<std::string> seen;
    for (const std::string &line : l) {
        if (line.rfind("write ", 0) == 0)
            seen.push_back("write");
        else if (line.rfind("ioctl ", 0) == 0)
            seen.push_back(line.substr(line.find("cmd=")));
    }
    std::vector<std::string> want = {"cmd=0x2000664c arg=1", "write", "write", "cmd=0x2000664c arg=0", "write"};
    EXPECT_EQ(seen, want) << testing::PrintToString(l);
    EXPECT_EQ(srv_->run({"/bin/sh", "-c", "test $(stat -c %s /export/data/odirect) = 8292"}), 0);
}

TEST_F(FuseHookTest, SignalEndsASlowReadWithEintr)
{
    ASSERT_EQ(ctl(FH_SLOWREAD, nullptr, 1), 0);
    int r = cli_->runFn([]() -> int {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = [](int) {};
        sa.sa_flags = 0;   // no SA_RESTART: the read ends
        sigaction(SIGALRM, &sa, nullptr);
        int fd = open("/mnt/data/f", O_RDONLY);
        if (fd < 0)
            return 1;
        auto t0 = std::chrono::steady_clock::now();
        // Again every half second, in case the first one comes before the read sleeps.
        struct itimerval it = {{0, 500000}, {1, 0}};
        setitimer(ITIMER_REAL, &it, nullptr);
        char buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        int e = errno;
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        close(fd);
        if (n != -1 || e != EINTR)
            return 2;
        return secs < 10 ? 0 : 3;
    });
    EXPECT_EQ(r, 0);
    EXPECT_NE(find(log(), "read-interrupted "), std::string::npos);
    ASSERT_EQ(ctl(FH_SLOWREAD, nullptr, 0), 0);
    std::string out;
    ASSERT_EQ(sh(cli_, "cat /mnt/data/f", &out), 0);
    EXPECT_EQ(out, "nfs file");
}

// The kernel host's test module on the same mount: getf of descriptors on the FUSE mount, and
// its counting hooks of the nfs table.
TEST_F(FuseHookTest, GetfOfADescriptorOnTheMountAndTheTestModulesHooks)
{
    ASSERT_EQ(ctl(FH_UNHOOK), 0);
    std::string out;
    ASSERT_EQ(cli_->run({"/usr/sbin/modload", CORVANE_BUILD_DIR "/lib/solhost_testmod.so"}, &out), 0) << out;
    const char *node = "/devices/pseudo/solhost_testmod@0:ctl";
    auto counts = [&](TM_Counts *c) {
        char tmpl[] = "/tmp/fusehook-counts.XXXXXX";
        int tfd = mkstemp(tmpl);
        int r = cli_->runFn([&]() -> int {
            int fd = dev_open(node, O_RDWR);
            TM_Counts got = {};
            int e = fd >= 0 && dev_ioctl(fd, TM_HOOKCOUNT, reinterpret_cast<intptr_t>(&got)) >= 0 ? 0 : 1;
            dev_close(fd);
            return e == 0 && pwrite(tfd, &got, sizeof got, 0) == ssize_t(sizeof got) ? 0 : 1;
        });
        EXPECT_EQ(pread(tfd, c, sizeof *c, 0), ssize_t(sizeof *c));
        close(tfd);
        unlink(tmpl);
        return r;
    };
    // The mount point itself, before anything has asked FUSE for its attributes, is the mount's
    // root vnode (the tool hands the driver a descriptor of it to hook the mount).
    int r = cli_->runFn([&]() -> int {
        int fd = open("/mnt/data", O_RDONLY | O_DIRECTORY);
        int dev = dev_open(node, O_RDWR);
        if (fd < 0 || dev < 0)
            return 1;
        TM_Vnode v = {};
        v.fd = fd;
        if (dev_ioctl(dev, TM_VNODE, reinterpret_cast<intptr_t>(&v)) < 0)
            return 2;
        return v.fstype == 7 && v.vtype == 2 && strcmp(v.path, "/mnt/data") == 0 ? 0 : 3;
    });
    EXPECT_EQ(r, 0);

    // Two descriptors of one file are one vnode of the nfs type, with its emulated path; getf
    // of them sends the mount no request (the hooked getattr is not called).
    r = cli_->runFn([&]() -> int {
        int fd1 = open("/mnt/data/f", O_RDONLY), fd2 = open("/mnt/data/f", O_RDONLY);
        int dev = dev_open(node, O_RDWR);
        if (fd1 < 0 || fd2 < 0 || dev < 0)
            return 1;
        if (dev_ioctl(dev, TM_HOOK, fd1) < 0)
            return 2;
        TM_Vnode v1 = {}, v2 = {};
        v1.fd = fd1;
        v2.fd = fd2;
        if (dev_ioctl(dev, TM_VNODE, reinterpret_cast<intptr_t>(&v1)) < 0 ||
            dev_ioctl(dev, TM_VNODE, reinterpret_cast<intptr_t>(&v2)) < 0)
            return 3;
        if (v1.vnode != v2.vnode || v1.fstype != 7 || v1.vtype != 1 || strcmp(v1.path, "/mnt/data/f") != 0 ||
            strcmp(v1.opname, "nfs") != 0)
            return 4;
        TM_Counts c = {};
        if (dev_ioctl(dev, TM_HOOKCOUNT, reinterpret_cast<intptr_t>(&c)) < 0)
            return 5;
        return c.getattr == 0 ? 0 : 6;
    });
    EXPECT_EQ(r, 0);

    // A program's calls are counted with its command name and pid; the local mount's are not.
    ASSERT_EQ(sh(cli_, "echo $$; exec cat /mnt/data/f", &out), 0);
    std::string pid = out.substr(0, out.find('\n'));
    TM_Counts c = {};
    ASSERT_EQ(counts(&c), 0);
    EXPECT_GE(c.read, 1);
    EXPECT_GE(c.getattr + c.lookup, 1);
    EXPECT_STREQ(c.lastComm, "cat");
    EXPECT_EQ(std::to_string(c.lastPid), pid);
    ASSERT_EQ(sh(cli_, "cat /mnt/loc/g >/dev/null; stat /mnt/loc/g >/dev/null"), 0);
    TM_Counts after = {};
    ASSERT_EQ(counts(&after), 0);
    EXPECT_EQ(after.read, c.read);
    EXPECT_EQ(after.getattr, c.getattr);
    EXPECT_EQ(after.lookup, c.lookup);

    ASSERT_EQ(cli_->runFn([&]() -> int {
        int fd = dev_open(node, O_RDWR);
        return fd >= 0 && dev_ioctl(fd, TM_UNHOOK, 0) >= 0 ? 0 : 1;
    }), 0);
    EXPECT_EQ(cli_->run({"/usr/sbin/modunload", "solhost_testmod"}, &out), 0) << out;
}

}  // namespace
}  // namespace solhost
