// A kernel host of the test's own (under a private root) with corvanefsmod loaded, and the
// user-side calls a tool or a client daemon makes on its control device.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/paths.h"
#include "diskutils/diskutils.h"
#include "driver/drv_records.h"
#include "fsf/fsf_config.h"
#include "solhost/user/dev.h"

namespace drvtest {

inline const std::string kBin = std::string(CORVANE_BUILD_DIR) + "/bin/";
inline const std::string kModule = std::string(CORVANE_BUILD_DIR) + "/lib/corvanefsmod.so";

// Waits for a child and gives its exit status (-1: killed by a signal, -2: still running after 20 s).
inline int reap(pid_t pid)
{
    for (int i = 0; i < 2000; i++) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;
}

// The item a daemon read delivered: its bytes as they crossed the device.
struct Item {
    std::vector<unsigned char> bytes;
    FsfItemHeader head() const
    {
        FsfItemHeader h{};
        memcpy(&h, bytes.data(), std::min(bytes.size(), sizeof h));
        return h;
    }
    unsigned char *data() { return bytes.data() + FSF_ITEM_HEADSIZE; }
};

class DrvHost : public ::testing::Test {
protected:
    std::string root;
    pid_t host = -1;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the kernel host reaches callers' memory and descriptors: needs root";
        static int seq = 0;
        root = "/tmp/corvanefsmod-test-" + std::to_string(getpid()) + "-" + std::to_string(++seq);
        std::filesystem::create_directories(root);
        startHost();
        std::string out;
        ASSERT_EQ(command("modload " + kModule, &out), 0) << out;
    }

    void startHost()
    {
        host = fork();
        if (host == 0) {
            std::string exe = kBin + "solhost-kernel";
            execl(exe.c_str(), exe.c_str(), "-r", root.c_str(), (char *)nullptr);
            _exit(127);
        }
        ASSERT_GT(host, 0);
        std::string out;
        bool up = false;
        for (int i = 0; i < 500 && !up; i++) {
            up = command("ping", &out) == 0;
            if (!up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(up) << "kernel host did not start";
    }

    void TearDown() override
    {
        if (host > 0) {
            kill(host, SIGTERM);
            EXPECT_EQ(reap(host), 0) << "the kernel host did not stop cleanly";
        }
        if (!root.empty())
            std::filesystem::remove_all(root);
    }

    int command(const std::string &cmd, std::string *out = nullptr)
    {
        std::vector<char> buf(65536);
        int r = solhost_kernel_command(root.c_str(), cmd.c_str(), buf.data(), buf.size());
        if (out)
            *out = buf.data();
        return r;
    }

    std::string messages()
    {
        std::string m;
        command("msgs", &m);
        return m;
    }

    int open() { return dev_open((root + CORVANE_FSMOD_DEVICE).c_str(), O_RDWR); }

    // The driver's close runs after the last holder closed the node: unload as soon as it has.
    int unloadWhenClosed(std::string *out = nullptr)
    {
        int r = -1;
        for (int i = 0; i < 500; i++) {
            r = command("modunload corvanefsmod", out);
            if (r != EBUSY)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return r;
    }

    // One configuration command through the control request; the reply text, rc the result.
    std::string run(int fd, const std::string &cmd, int *rc = nullptr)
    {
        std::vector<char> buf(FSF_CMD_REPLY_BYTES, 0);
        snprintf(buf.data(), FSF_CMD_TEXT_BYTES, "%s", cmd.c_str());
        int r = dev_ioctl(fd, FSF_IOC_COMMAND, (intptr_t)buf.data());
        if (rc)
            *rc = r == 0 ? 0 : errno;
        return buf.data();
    }

public:
    // The result of a control request as the driver gave it (0, or errno of the failed call).
    static int ioc(int fd, int cmd, const void *arg)
    {
        return dev_ioctl(fd, cmd, (intptr_t)arg) == 0 ? 0 : errno;
    }

protected:
    // A daemon read of one item (73,728-byte buffer unless told); the driver's result in rc.
    static Item readItem(int fd, int *rc, size_t cap = 73728)
    {
        Item it;
        it.bytes.resize(cap);
        ssize_t n = dev_read(fd, it.bytes.data(), cap);
        *rc = n < 0 ? errno : 0;
        it.bytes.resize(n < 0 ? 0 : (size_t)n);
        return it;
    }

    // Writes an answer back: header fields as given, data as given.
    static int answer(int fd, Item &it, int nvalid, int result, const void *data = nullptr, int n = 0)
    {
        std::vector<unsigned char> out(std::max<size_t>(it.bytes.size(), (size_t)std::max(nvalid, 0) + FSF_ITEM_OVERHEAD));
        memcpy(out.data(), it.bytes.data(), it.bytes.size());
        if (data && n > 0)
            memcpy(out.data() + FSF_ITEM_HEADSIZE, data, n);
        auto *h = reinterpret_cast<FsfItemHeader *>(out.data());
        h->nvalid = nvalid;
        h->result = result;
        size_t len = nvalid >= 0 ? (size_t)nvalid + FSF_ITEM_OVERHEAD : FSF_ITEM_OVERHEAD;
        ssize_t w = dev_write(fd, out.data(), len);
        return w < 0 ? errno : (int)w;
    }
};

} // namespace drvtest
