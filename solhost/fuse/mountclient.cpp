/*
 * Sends one mount or unmount record to the kernel host and returns the outcome as a Linux errno
 * value with a text. smnt_request opens the module's node; if the node is missing, it has the
 * module loaded from the path modulePath works out and opens once more. The driver answers in the
 * same record, so the caller finds the device in req.
 */
#include "solhost/fuse/mountclient.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "solhost/kernel/solerrno.h"
#include "solhost/user/dev.h"

namespace {

// The module beside this program's build: <build>/lib next to <build>/bin.
std::string modulePath()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    std::string s(exe, size_t(n));
    // Two cuts at the last slash: /b/bin/prog becomes /b/bin, then /b, which gives
    // /b/lib/solhost_mount.so.
    s = s.substr(0, s.rfind('/'));
    return s.substr(0, s.rfind('/')) + "/lib/" SOLHOST_MOUNT_MODULE;
}

}  // namespace

int smnt_request(const std::string &root, solhost_mountreq &req, std::string *err)
{
    std::string node = root + SOLHOST_MOUNT_NODE;
    int fd = dev_open(node.c_str(), O_RDWR);
    if (fd < 0 && errno == ENOENT) {
        char out[512];
        std::string cmd = "modload " + modulePath();
        int r = solhost_kernel_command(root.c_str(), cmd.c_str(), out, sizeof out);
        // An already loaded module is no failure; the second open decides.
        if (r != 0 && r != EEXIST) {
            if (err)
                *err = r < 0 ? std::string("no kernel host: ") + strerror(errno) : std::string(out);
            return r < 0 ? ENXIO : solhost_errno_to_linux(r);
        }
        fd = dev_open(node.c_str(), O_RDWR);
    }
    if (fd < 0) {
        // Saved first, because building the text may change errno.
        int e = errno;
        if (err)
            *err = node + ": " + strerror(e);
        return e;
    }
    // (The device calls give the driver's result as Linux's number.)
    int r = dev_ioctl(fd, int(SOLHOST_MOUNT_IOC), reinterpret_cast<intptr_t>(&req)) < 0 ? errno : 0;
    dev_close(fd);
    if (r != 0) {
        if (err)
            *err = req.msg[0] ? std::string(req.msg) : std::string(strerror(r));
    }
    return r;
}
