/*
 * Builds a scratch ext4 file system on loop devices and supplies the process, raw-device and file
 * helpers used around it. LoopDisk::setUp creates the directories and image, attaches the image
 * twice (whole, then from the slice's offset), formats the slice and passes it to the mount
 * program. Device names and the mount point are stored only once their step has worked, so the
 * destructor can tell from the non-empty members what to undo after a partial set-up.
 */
#include "solhost/ufs/testsupport/loopdisk.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#ifndef CORVANE_BUILD_DIR
#error "the fixture needs the build directory"
#endif

extern char **environ;

namespace ufstest {

namespace {
std::atomic<int> g_serial{0};

std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}
}  // namespace

std::string mountProgram() { return std::string(CORVANE_BUILD_DIR) + "/bin/solhost-mount"; }
std::string umountProgram() { return std::string(CORVANE_BUILD_DIR) + "/bin/solhost-umount"; }

int run(const std::vector<std::string> &argv, std::string *out, const std::vector<std::string> &env)
{
    int pipefd[2];
    // Close-on-exec keeps both pipe ends out of the executed program; the copy dup2 puts on
    // descriptor 1 does not inherit the flag and survives.
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(pipefd[1], 1);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        // putenv keeps the pointer itself, which is fine here because env lives until the exec;
        // running in the child leaves the caller's environment unchanged.
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when the exec failed; _exit skips the exit handlers and stdio buffers
        // inherited from the parent.
        _exit(127);
    }
    // While the parent holds a write end, the read loop below would never see end of file.
    close(pipefd[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Drained before waitpid, since a child blocked on a full pipe would never exit.
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, (size_t)n);
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool LoopDisk::setUp(const std::string &tag, int diskMiB, int64_t sliceStartSector, bool mountIt)
{
    // The serial keeps several disks of one process apart: pid 70 with tag "mount" gives
    // ufstest-mount-70-0, then a name ending in -1.
    dir = "/tmp/ufstest-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(g_serial++);
    root = dir + "/root";
    image = dir + "/disk.img";
    sliceStart = sliceStartSector;
    std::error_code ec;
    std::filesystem::create_directories(root + "/etc", ec);
    std::filesystem::create_directories(dir + "/mnt", ec);
    if (ec) {
        error = "cannot make " + dir;
        return false;
    }
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, (off_t)diskMiB << 20) != 0) {
        if (fd >= 0)
            close(fd);
        error = "cannot make the image";
        return false;
    }
    close(fd);
    std::string out;
    if (run({"losetup", "-f", "--show", "--direct-io=on", image}, &out) != 0) {
        error = "losetup of the whole disk failed";
        return false;
    }
    whole = trim(out);
    // The slice runs to the end of the image: with the defaults, 67108864 - 2048 * 512 = 66060288
    // bytes.
    int64_t sliceBytes = ((int64_t)diskMiB << 20) - sliceStart * 512;
    if (run({"losetup", "-f", "--show", "--direct-io=on", "-o", std::to_string(sliceStart * 512), "--sizelimit",
             std::to_string(sliceBytes), image},
            &out) != 0) {
        error = "losetup of the slice failed";
        return false;
    }
    slice = trim(out);
    if (run({"mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "nodiscard", slice}) != 0) {
        error = "mkfs.ext4 failed";
        return false;
    }
    if (!mountIt)
        return true;
    std::string mp = dir + "/mnt";
    if (run({mountProgram(), "-F", "ufs", slice, mp}, nullptr, {"SOLHOST_ROOT=" + root}) != 0) {
        error = "the mount stand-in failed";
        return false;
    }
    mountp = mp;
    return true;
}

bool LoopDisk::unmount()
{
    if (mountp.empty())
        return true;
    if (run({umountProgram(), mountp}, nullptr, {"SOLHOST_ROOT=" + root}) != 0)
        return false;
    mountp.clear();
    return true;
}

LoopDisk::~LoopDisk()
{
    // Unmounting comes before detaching, because a mounted file system keeps its loop device in
    // use.
    if (!mountp.empty() && !unmount()) {
        // The stand-in failed: the mount is ours all the same.
        umount2((dir + "/mnt").c_str(), MNT_DETACH);
    }
    if (!slice.empty())
        run({"losetup", "-d", slice});
    if (!whole.empty())
        run({"losetup", "-d", whole});
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

bool rawIO(bool write, const std::string &dev, int64_t off, char *data, size_t len)
{
    int fd = open(dev.c_str(), (write ? O_WRONLY : O_RDONLY) | O_DIRECT | O_CLOEXEC);
    if (fd < 0)
        return false;
    // O_DIRECT needs aligned memory, so data may sit anywhere, but off and len must still suit the
    // device's block size.
    void *b = nullptr;
    if (posix_memalign(&b, 4096, len) != 0) {
        close(fd);
        return false;
    }
    if (write)
        memcpy(b, data, len);
    ssize_t n = write ? pwrite(fd, b, len, off) : pread(fd, b, len, off);
    // A short read still delivers the bytes that arrived, though the result is false.
    if (!write && n > 0)
        memcpy(data, b, static_cast<size_t>(n));
    free(b);
    close(fd);
    return n == static_cast<ssize_t>(len);
}

std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace ufstest
