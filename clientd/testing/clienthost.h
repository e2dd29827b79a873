// A client host for the tests of the client daemon and the tool: a kernel host under a private
// root with the driver's stand-in loaded, the client's directories under that root, and the
// programs run as real processes with that root ($SOLHOST_ROOT).
#pragma once

#include <fcntl.h>
#include <linux/close_range.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clientd/testing/fakefsmod.h"
#include "clientd/testing/testfiles.h"
#include "corvane/fsfioctl.h"
#include "corvane/paths.h"
#include "solhost/user/dev.h"

namespace clienttest {

inline const std::string kBin = std::string(CORVANE_BUILD_DIR) + "/bin/";

// Exit status of a child (-1 killed by a signal, -2 still running after the wait and killed).
inline int reap(pid_t pid, int seconds = 20)
{
    for (int i = 0; i < seconds * 100; i++) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;
}

class ClientHost : public ::testing::Test {
protected:
    std::string root;
    pid_t khost = -1;
    // The driver the host loads: the stand-in unless a test sets the real module before SetUp.
    std::string module = std::string(CORVANE_BUILD_DIR) + "/lib/fakefs/corvanefsmod.so";

    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "the kernel host reaches callers' memory and descriptors: needs root";
        static int seq = 0;
        // The host's fuse semaphore takes its key from the root's inode: a root whose key some
        // segment already has (another host's, or one left behind) is not taken. The roots
        // passed over stay until one is found, so that their inodes are not handed out again.
        std::vector<std::string> passed;
        for (int i = 0; i < 50; i++) {
            root = "/tmp/clientd-test-" + std::to_string(getpid()) + "-" + std::to_string(++seq);
            std::filesystem::create_directories(root);
            if (shmget(ftok(root.c_str(), 'C'), 0, 0) < 0) break;
            passed.push_back(root);
        }
        for (const std::string &p : passed) std::filesystem::remove_all(p);
        std::filesystem::create_directories(root + "/opt/Corvane");
        std::filesystem::create_directories(root + "/dev/rdsk");
        std::filesystem::create_directories(root + "/etc");
        chmod(root.c_str(), 0755);
        chmod((root + "/opt/Corvane").c_str(), 0755);
        std::filesystem::create_symlink(kBin + "Corvaneconfig", root + "/opt/Corvane/Corvaneconfig");
        setenv("SOLHOST_ROOT", root.c_str(), 1);
        khost = fork();
        if (khost == 0) {
            std::string exe = kBin + "solhost-kernel";
            execl(exe.c_str(), exe.c_str(), "-r", root.c_str(), (char *)nullptr);
            _exit(127);
        }
        ASSERT_GT(khost, 0);
        bool up = false;
        for (int i = 0; i < 500 && !up; i++) {
            up = command("ping") == 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(up) << "kernel host did not start";
        ASSERT_EQ(loadDriver(), 0);
    }

    void TearDown() override
    {
        for (pid_t p : daemons) {
            kill(-p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        if (khost > 0) {
            kill(khost, SIGTERM);
            reap(khost);
        }
        unsetenv("SOLHOST_ROOT");
        // The programs' own sanitizer reports land in their output, not in the test's.
        if (!root.empty())
            for (auto &e : std::filesystem::directory_iterator(root)) {
                std::string name = e.path().filename().string();
                if (name != "daemon.out" && name.rfind("stdout.", 0) != 0) continue;
                std::string text = readFile(e.path().string());
                EXPECT_EQ(text.find("runtime error:"), std::string::npos) << name << ":\n" << text;
                EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << name << ":\n" << text;
            }
        if (!root.empty()) {
            // The host's fuse semaphore, made by the first tool that fused: its key is the root's.
            int id = shmget(ftok(root.c_str(), 'C'), 0, 0);
            if (id >= 0) shmctl(id, IPC_RMID, nullptr);
            std::filesystem::remove_all(root);
        }
    }

    int command(const std::string &cmd, std::string *out = nullptr)
    {
        std::vector<char> buf(65536);
        int r = solhost_kernel_command(root.c_str(), cmd.c_str(), buf.data(), buf.size());
        if (out) *out = buf.data();
        return r;
    }

    int loadDriver()
    {
        std::string out;
        int r = command("modload " + module, &out);
        EXPECT_EQ(r, 0) << out;
        return r;
    }

    // A fresh driver: the queue of the old one stays dead until it is loaded again.
    int reloadDriver()
    {
        std::string out;
        for (int i = 0; i < 500; i++) {
            if (command("modunload corvanefsmod", &out) == 0) return loadDriver();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "driver not unloaded: " << out;
        return -1;
    }

    std::string node() const { return root + CORVANE_FSMOD_DEVICE; }

    struct Answer {
        int rc = 0;                 // the request's result (0, or the errno)
        FakeSubmit sub{};
        std::vector<unsigned char> data;
    };

    // Queues one item and waits for the daemon's answer.
    Answer submit(int function, const std::vector<unsigned char> &data, int nalloc = -1, int level = 2,
                  int timeoutSec = 15)
    {
        Answer a;
        int fd = dev_open(node().c_str(), O_RDWR);
        if (fd < 0) {
            a.rc = errno;
            return a;
        }
        a.data = data;
        int cap = nalloc < 0 ? (int)data.size() : nalloc;
        a.data.resize((size_t)cap + 3);
        a.sub.function = function;
        a.sub.nalloc = cap;
        a.sub.nvalid = (int)data.size();
        a.sub.result = level;
        a.sub.timeoutSec = timeoutSec;
        a.sub.data = (uint64_t)(uintptr_t)a.data.data();
        a.sub.cap = cap + 3;
        a.rc = dev_ioctl(fd, FAKE_SUBMIT, (intptr_t)&a.sub) == 0 ? 0 : errno;
        dev_close(fd);
        return a;
    }

    FakeInfo info()
    {
        FakeInfo i{};
        int fd = dev_open(node().c_str(), O_RDWR);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(dev_ioctl(fd, FAKE_INFO, (intptr_t)&i), 0);
        dev_close(fd);
        return i;
    }

    std::string commands()
    {
        std::vector<char> t(FAKE_TEXT_BYTES + 1);
        int fd = dev_open(node().c_str(), O_RDWR);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(dev_ioctl(fd, FAKE_COMMANDS, (intptr_t)t.data()), 0);
        dev_close(fd);
        return t.data();
    }

    void fuseResult(int r)
    {
        int fd = dev_open(node().c_str(), O_RDWR);
        EXPECT_EQ(dev_ioctl(fd, FAKE_FUSERESULT, r), 0);
        dev_close(fd);
    }

    bool waitFor(const std::function<bool()> &cond, int ms = 10000)
    {
        for (int i = 0; i < ms / 10; i++) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return cond();
    }

    // corvanefs in the foreground, in a process group of its own (its service processes too).
    std::vector<pid_t> daemons;
    pid_t startDaemon(std::vector<std::string> args)
    {
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            std::string exe = kBin + "corvanefs";
            std::vector<char *> argv{const_cast<char *>("corvanefs")};
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            int log = open((root + "/daemon.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(log, 1);
            dup2(log, 2);
            close_range(3, ~0U, 0);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        setpgid(pid, pid);
        daemons.push_back(pid);
        return pid;
    }

    // Runs a program with stdin from text; its exit status, stdout in *out.
    int run(const std::vector<std::string> &argv, const std::string &in, std::string *out)
    {
        std::string inPath = root + "/stdin." + std::to_string(++runs), outPath = root + "/stdout." + std::to_string(runs);
        writeFile(inPath, in);
        pid_t pid = fork();
        if (pid == 0) {
            int i = open(inPath.c_str(), O_RDONLY), o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(i, 0);
            dup2(o, 1);
            dup2(o, 2);
            close_range(3, ~0U, 0);   // the program starts with 0, 1 and 2 only, as from a shell
            std::vector<char *> v;
            for (const std::string &a : argv) v.push_back(const_cast<char *>(a.c_str()));
            v.push_back(nullptr);
            execv(v[0], v.data());
            _exit(127);
        }
        int st = reap(pid, 30);
        if (out) *out = readFile(outPath);
        return st;
    }
    int runs = 0;

    // Every process of the daemon's group has ended.
    static bool groupGone(pid_t pgid) { return kill(-pgid, 0) != 0 && errno == ESRCH; }
};

}  // namespace clienttest
