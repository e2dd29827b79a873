// Corvaneconfig's main loop and its own commands; every other line goes to the driver's
// command language and its reply is printed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "clientd/cfs.h"
#include "config/cfg.h"
#include "corvane/fsfioctl.h"
#include "corvane/paths.h"
#include "diskutils/diskutils.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "runtime/core/token.h"
#include "solhost/user/dev.h"

// Reads commands from the arguments or from standard input, carries out the tool's own and passes
// the rest to the driver. CFG_Main sets up logging, opens the device into g_fd and owns one reply
// buffer; processCommand picks the handler, which fills that buffer, and showReply prints it.
// Handlers return a result whose low byte becomes the exit status. In the loop the reply is
// cleared before each line, so a handler may leave it untouched.
int g_fd = -1;

namespace {

// CFG_Main gives the logger this variable's address, so it has to outlive the call.
int g_level = LOG_LEVEL_ERROR;
bool g_quiet;

bool is(const char *word, const char *keyword)
{
    return mystrcasecmp(word, keyword) == 0;
}

// Copies at most size - 1 characters and ends the text; a null source becomes an empty string.
void cut(char *dst, const char *src, size_t size)
{
    snprintf(dst, size, "%s", src ? src : "");
}

// A device is named by its base name in one of the raw device directories.
bool baseName(const char *dev)
{
    // The name is appended to a directory, so a slash or a dot name could lead out of it:
    // "../../etc/x" is refused here.
    return dev[0] && !strchr(dev, '/') && strcmp(dev, ".") != 0 && strcmp(dev, "..") != 0;
}

}  // namespace

int cor_getLogLevel(void)
{
    std::string p = cfs_path(CORVANE_LOGLEVEL_FILE);
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return LOG_LEVEL_ERROR;
    // One byte more than is read, and zeroed, so atoi finds an end. A missing or empty file gives
    // LOG_LEVEL_ERROR, while text that is no number gives 0.
    char buf[LOG_LEVELFILE_SIZE + 1] = {};
    ssize_t n = read(fd, buf, LOG_LEVELFILE_SIZE);
    close(fd);
    return n > 0 ? atoi(buf) : LOG_LEVEL_ERROR;
}

// With no device it lists the owners; with an empty new owner or one starting with '-' it asks for
// the mark to be cleared; otherwise it names the new owner. The result is 0 in each case, so
// errors show in the reply alone.
int do_owner(char *reply, const char *devIn, const char *newIn, const char *infoIn)
{
    char dev[DU_PATHBUF], newOwner[DU_PATHBUF], info[DU_PATHBUF];
    cut(dev, devIn, sizeof dev);
    cut(newOwner, newIn, sizeof newOwner);
    cut(info, infoIn, sizeof info);
    if (!dev[0]) {
        char *list = static_cast<char *>(cormem_memalign(-8, DU_OWNERLIST_TOOL, "OWNL"));
        if (!list)
            return 0;
        utils_getVolOwnerList(list, DU_OWNERLIST_TOOL);
        // showReply recognises the list by this prefix, and displayOwnerList starts at its bar.
        snprintf(reply, CFG_REPLY_BYTES, "OWNER LIST|%s", list);
        cormem_free(list);
        return 0;
    }
    if (!baseName(dev)) {
        snprintf(reply, CFG_REPLY_BYTES, "ERROR|Invalid device name [%s]\n", dev);
        return 0;
    }
    std::string path = std::string(du_paths()->rdskDir) + "/" + dev;
    struct stat st;
    // A name absent from the first directory is taken to be in the second, without a test that it
    // exists there.
    if (stat(path.c_str(), &st) != 0)
        path = std::string(du_paths()->cdevDir) + "/" + dev;
    if (path.size() >= DU_PATHBUF) {
        snprintf(reply, CFG_REPLY_BYTES, "ERROR|Device name [%s] is too long\n", dev);
        return 0;
    }
    char owner[DU_PATHBUF], diskInfo[DU_PATHBUF];
    utils_getOwner(path.c_str(), owner, diskInfo);
    // Clearing is refused unless this host owns the disk. A named new owner does not pass through
    // this check.
    if (!newOwner[0] || newOwner[0] == '-') {
        if (utils_DoIOwnIt(path.c_str()) != 0) {
            OSL_Log(LOG_LEVEL_PRINT, "We do not own %s so we can not change ownership\n", path.c_str());
            snprintf(reply, CFG_REPLY_BYTES, "ERROR|We do not own %s so we can not change ownership\n", path.c_str());
            return 0;
        }
        newOwner[0] = '\0';
    }
    // Keeps the disk's own description when none is given: owner alpha on "MNGD|db disks|..."
    // leaves "db disks" in the mark.
    if (!info[0] && diskInfo[0])
        cut(info, diskInfo, sizeof info);
    char msg[DU_PATHBUF] = "";
    int r = utils_setOwner(dev, newOwner, msg, info);
    if (r < 0)
        snprintf(reply, CFG_REPLY_BYTES, "ERROR|Could not change the owner info for %s. %s %d", dev, msg, r);
    return 0;
}

// Records are parted by '|' and fields by ';', in the order number, device, SCSI identity, owner,
// info. The table prints info second and owner last.
void displayOwnerList(const char *reply)
{
    std::string text = reply;
    size_t at = text.find('|');
    while (at != std::string::npos) {
        size_t end = text.find('|', at + 1);
        std::string rec = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        // Moves on before the empty-record test; otherwise its continue would repeat the same
        // record for ever.
        at = end;
        if (rec.empty())
            continue;
        std::string f[5];
        size_t p = 0;
        // Missing fields stay empty. After the last field p is set past the end, which stops the
        // loop: "2;c3t0d0s2" fills just f[0] and f[1].
        for (int i = 0; i < 5 && p <= rec.size(); i++) {
            size_t q = rec.find(';', p);
            f[i] = rec.substr(p, q == std::string::npos ? std::string::npos : q - p);
            p = q == std::string::npos ? rec.size() + 1 : q + 1;
        }
        std::string owner = f[3].substr(0, f[3].find('+'));
        if (!owner.empty() && owner[0] == '-')
            owner.clear();
        std::string info = !f[4].empty() && f[4][0] == '-' ? std::string() : f[4];
        printf("\t%s\t%s\t%s\t%s\t%s\n", f[0].c_str(), info.c_str(), f[1].c_str(), f[2].c_str(), owner.c_str());
    }
}

// Prints OK itself instead of using the reply, so it appears even in quiet mode.
int do_semClear(char *, int fd)
{
    int r = dev_ioctl(fd, FSF_IOC_SEMCLEAR, 0);
    if (r == 0)
        printf("OK\n");
    return r;
}

int do_sem(char *, int fd, int up, int n)
{
    printf("do sem f:%d up:%d shared:%d\n", fd, up, n);
    int r = dev_ioctl(fd, up ? FSF_IOC_SEMUP : FSF_IOC_SEMDOWN, n);
    if (r == 0)
        printf("OK\n");
    return r;
}

int do_shutdown(char *reply, int fd)
{
    int r = dev_ioctl(fd, FSF_IOC_SHUTDOWN, 0);
    if (r == 0)
        snprintf(reply, CFG_REPLY_BYTES, "Success");
    else
        snprintf(reply, CFG_REPLY_BYTES, "Failed to shutdown:%d", r);
    return r;
}

// The reply buffer needs at least FSF_CMD_REPLY_BYTES + 1 bytes, the last one for the terminator.
int do_command(char *reply, int fd, const char *line)
{
    // The driver reads the command from the buffer and writes its whole reply area back into it.
    memset(reply, 0, FSF_CMD_REPLY_BYTES + 1);
    cut(reply, line, FSF_CMD_TEXT_BYTES);
    int r = dev_ioctl(fd, FSF_IOC_COMMAND, (intptr_t)reply);
    reply[FSF_CMD_REPLY_BYTES] = '\0';
    return r;
}

// Splits a copy, because do_command must pass the line on uncut.
int processCommand(char *reply, int fd, const char *line, const char *path)
{
    char copy[CFG_LINE_BYTES];
    cut(copy, line, sizeof copy);
    char *f[FSF_CMD_WORDS] = {};
    fsf_breakCommand(f, copy);
    // Absent words become empty strings, so the handlers can test their first character without a
    // null check. They must not write through them.
    for (char *&s : f)
        if (!s)
            s = const_cast<char *>("");
    const char *arg = f[1];
    if (path) {
        // The keyword is the first argument as given: the path may hold the separators.
        f[0] = copy;
        // For "fuse /mnt/a|b" strcspn gives 4, so the size is 5 and the copy holds "fuse" and its
        // terminator.
        cut(copy, line, std::min(sizeof copy, strcspn(line, " ") + 1));
        arg = path;
    }
    // Leaves at once with status 0, whatever the earlier commands returned.
    if (is(f[0], "QUIT") || is(f[0], "EXIT"))
        exit(0);
    if (is(f[0], "FUSE"))
        return do_fuse(reply, fd, arg);
    if (is(f[0], "UNFUSE"))
        return do_unfuse(reply, fd, arg);
    if (is(f[0], "HOOK"))
        return do_hook(reply, fd, arg);
    if (is(f[0], "OWNER"))
        return do_owner(reply, f[1], f[2], f[3]);
    if (is(f[0], "SEMCLEAR"))
        return do_semClear(reply, fd);
    if (is(f[0], "UP") || is(f[0], "DOWN"))
        return do_sem(reply, fd, is(f[0], "UP"), myatoi(f[1]));
    if (is(f[0], "SHUTDOWN"))
        return do_shutdown(reply, fd);
    return do_command(reply, fd, line);
}

void showReply(const char *reply)
{
    if (g_quiet)
        return;
    if (strncmp(reply, "OWNER LIST", 10) == 0)
        displayOwnerList(reply);
    else
        printf("%s\n", reply);
    fflush(stdout);
}

int CFG_Main(int argc, char **argv)
{
    cfs_setRootPaths();
    g_level = cor_getLogLevel();
    // Keeps getopt from printing its own message about an unknown option.
    opterr = 0;
    optind = 1;
    // Consulted once: -d counts only as the first argument.
    if (getopt(argc, argv, "+d") == 'd')
        g_quiet = true;
    OSL_SetLog(&g_level, nullptr, CFG_LOG_IDENT);

    std::string dev = cfs_path(CORVANE_FSMOD_DEVICE);
    g_fd = dev_open(dev.c_str(), O_RDWR);
    if (g_fd < 0) {
        // Logging may change errno, which perror still needs for the reason of the failed open.
        int e = errno;
        OSL_Log(LOG_LEVEL_ERROR, "Failed to open fsf device\n");
        errno = e;
        perror("Open");
        printf("Likely the Corvane driver has not been loaded.\n");
        return 0;
    }
    // Starts as zeros, so a command that writes no reply prints an empty line.
    std::vector<char> reply(CFG_REPLY_BYTES + 1);
    int result = 0;
    if (optind < argc) {
        std::string line;
        for (int i = optind; i < argc; i++)
            line += (i > optind ? " " : "") + std::string(argv[i]);
        if (line.size() > CFG_LINE_BYTES - 1)
            line.resize(CFG_LINE_BYTES - 1);
        // "fuse PATH" from the daemon or a shell: the path is one argument, blanks and all.
        const char *path = nullptr;
        // Holds for exactly two arguments; with more, the joined line is split into words as
        // usual.
        if (argc - optind == 2 && (is(argv[optind], "FUSE") || is(argv[optind], "UNFUSE") || is(argv[optind], "HOOK")))
            path = argv[optind + 1];
        result = processCommand(reply.data(), g_fd, line.c_str(), path);
        showReply(reply.data());
    } else {
        char line[CFG_LINE_BYTES];
        for (;;) {
            memset(line, 0, sizeof line);
            // Without this, a command that leaves the reply alone would show the previous one
            // again.
            memset(reply.data(), 0, reply.size());
            if (!g_quiet) {
                printf("Command> ");
                fflush(stdout);
            }
            if (!fgets(line, sizeof line, stdin))
                break;
            if (line[0] == '#' || line[0] == '\n' || line[0] == '\0')
                continue;
            char *nl = strchr(line, '\n');
            if (nl)
                *nl = '\0';
            result = processCommand(reply.data(), g_fd, line);
            showReply(reply.data());
        }
    }
    dev_close(g_fd);
    // The low eight bits make the exit status: -1 becomes 255 and 1106 becomes 82.
    return result & 0xff;
}
