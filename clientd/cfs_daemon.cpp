// corvanefs: options, start-up, the service processes and their loop over the driver's device.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include "clientd/cfs.h"
#include "corvane/paths.h"
#include "diskutils/diskutils.h"
#include "runtime/core/log.h"
#include "solhost/user/dev.h"

int  g_LocalLogLevel = LOG_LEVEL_ERROR;
char g_LocalLogName[100];

namespace {

volatile sig_atomic_t g_halted;
// The start-up process's service processes not reaped yet (0: a free slot); read by the handler.
volatile pid_t g_servers[CFS_MAX_SERVERS];
int g_devfd = -1;         // this process's device descriptor
int g_presenceFd = -1;    // the presence lock, shared by every service process
// One item as the device hands it out; each process has its own copy.
alignas(8) unsigned char g_serviceBuf[CFS_BUFSIZE];

// One control request on a descriptor opened for it; a device that cannot be opened is skipped.
void tellDriver(int code)
{
    std::string dev = cfs_path(CORVANE_FSMOD_DEVICE);
    int fd = dev_open(dev.c_str(), O_RDWR);
    if (fd < 0)
        return;
    dev_ioctl(fd, code, 0);
    dev_close(fd);
}

// The read that the signal interrupts makes the driver kill its queue; the driver is told here,
// outside the handler, since the device calls are not safe to make from one. The start-up process
// passes the signal on to its service processes: it may be serving an item rather than reading,
// and then the read interrupted must be one of theirs, or the queue would outlive the daemon.
// A signal that comes after the loop's last look at g_halted and before its read blocks
// interrupts nothing: the alarm then interrupts that read within a second, and again until the
// process ends.
void sigCapture(int)
{
    int e = errno;
    g_halted = 1;
    for (volatile pid_t &p : g_servers)
        if (p > 0)
            kill(p, SIGTERM);
    alarm(1);
    errno = e;
}

void sigRepeat(int)
{
    alarm(1);
}

// Service processes that ended (the start-up process is one of their parents). A pid is taken
// out of the list with SIGTERM held back, so the handler never signals a pid reused since.
void reapChildren()
{
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    for (pid_t p; (p = waitpid(-1, nullptr, WNOHANG)) > 0;)
        for (volatile pid_t &s : g_servers)
            if (s == p)
                s = 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void takePresence()
{
    std::string p = cfs_path(CFS_PRESENCE_FILE);
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        OSL_Log(LOG_LEVEL_ERROR, "daemon: cannot open %s: %s\n", p.c_str(), strerror(errno));
        return;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        OSL_Log(LOG_LEVEL_ERROR, "daemon: another client daemon holds %s\n", p.c_str());
    g_presenceFd = fd;
}

void replayTask(const char *)
{
    importCorvaneConfigSettings();
}

void fuseTask(const char *path)
{
    doFuseCommand(path);
}

void unfuseTask(const char *path)
{
    doUnfuseCommand(path);
}

// An answer for an item the loop cannot carry out: no data, result -1.
void refuseItem(FsfItemHeader *item, int fd)
{
    item->nvalid = 0;
    item->result = -1;
    if (dev_write(fd, item, FSF_ITEM_OVERHEAD) < 0)
        OSL_Log(LOG_LEVEL_ERROR, "During write, errno:%d", errno);
}

}  // namespace

int CFS_ParseOptions(int argc, char **argv, CfsOptions *o)
{
    *o = CfsOptions{};
    o->logLevel = LOG_LEVEL_ERROR;
    o->servers = CFS_DEFAULT_SERVERS;
    if (argc < 2)
        return 0;
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "+dl:t:f:")) != -1) {
        switch (c) {
        case 'd': o->noFork = 1; break;
        case 'l': {
            int v = atoi(optarg);
            if (v >= 0)
                o->logLevel = v > CFS_MAX_LOGLEVEL ? CFS_MAX_LOGLEVEL : v;
            break;
        }
        case 't': {
            int v = atoi(optarg);
            if (v >= 1 && v <= CFS_MAX_SERVERS)
                o->servers = v;
            else
                printf("Illegal value: [%s]\n", optarg);
            break;
        }
        case 'f':
            snprintf(o->logName, sizeof o->logName, "%s", optarg);
            break;
        default: return 1;
        }
    }
    return 0;
}

void CFS_PrintUsage(const char *prog)
{
    fprintf(stderr,
            "Usage: %s [-d] [-l(value)] [-t(value)]\n-d:noFork -l:loglevel(%d-%d) -t:helper threads(1-99 "
            "default=3)\n",
            prog, 0, CFS_MAX_LOGLEVEL);
}

int daemon_CreateThread(void (*fn)(const char *), const char *arg)
{
    pid_t child = fork();
    if (child == 0) {
        // The task runs in a grandchild, which init reaps; this child ends at once.
        if (fork() == 0) {
            for (volatile pid_t &p : g_servers)
                p = 0;
            if (g_presenceFd >= 0)
                close(g_presenceFd);
            if (g_devfd >= 0)
                close(g_devfd);
            fn(arg);
            _exit(0);
        }
        _exit(0);
    }
    if (child > 0)
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    return 0;
}

void CFS_Dispatch(FsfItemHeader *item, int devfd)
{
    unsigned char *data = FsfItem_Data(item);
    switch (item->function) {
    case FSF_COMMAND_DGRAM:
        doSP(item);
        break;
    case FSF_COMMAND_GETFDS:
        item->result = doFDs(devfd, item);
        item->nvalid = 0;
        break;
    case FSF_COMMAND_SCANMOUNTS:
        item->result = StartScanMounts();
        item->nvalid = 0;
        break;
    case FSF_COMMAND_FUSE:
    case FSF_COMMAND_UNFUSE: {
        std::string path(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data),
                                                                       (size_t)item->nvalid));
        daemon_CreateThread(item->function == FSF_COMMAND_FUSE ? fuseTask : unfuseTask, path.c_str());
        item->result = 0;
        item->nvalid = 0;
        break;
    }
    case FSF_COMMAND_SETLOGLEVEL:
        doSetLogLevel(item);
        item->nvalid = 0;
        break;
    case FSF_COMMAND_EXPORT:
        item->result = exportCorvaneConfigSettings(data, (size_t)item->nvalid);
        item->nvalid = 0;
        break;
    case FSF_COMMAND_IMPORT:
        item->result = importCorvaneConfigSettings();
        item->nvalid = 0;
        break;
    case FSF_COMMAND_BLOCKLUNLIST:
        item->result = doBlockLunList(item);
        break;
    default:
        item->function = -1;
        break;
    }
}

int fsf_daemon(void *)
{
    std::string dev = cfs_path(CORVANE_FSMOD_DEVICE);
    int fd = dev_open(dev.c_str(), O_RDWR);
    if (fd < 0) {
        int e = errno;
        OSL_Log(LOG_LEVEL_ERROR, "Corvanefs daemon failed to open corvanefs device (%s) errno=%d\n", dev.c_str(), e);
        errno = e;
        perror("Open of corvanefs device");
        return -1;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    g_devfd = fd;
    unsigned char *buf = g_serviceBuf;
    auto *item = reinterpret_cast<FsfItemHeader *>(buf);
    int res = 0;
    for (;;) {
        reapChildren();
        // Once halted, only a read that the signal interrupts kills the queue: the loop ends there.
        OSL_Log(LOG_LEVEL_SP, "daemon: About to start read...\n");
        ssize_t n = dev_read(fd, buf, CFS_BUFSIZE);
        if (n < 0) {
            int e = errno;
            if (g_halted || e == FSF_E_QKILLED || (e != FSF_E_NOTHINGQUEUED && e != FSF_E_READSHORT && e != -1 &&
                                                   e != EINTR && e != EAGAIN && e != ENOMEM)) {
                OSL_Log(LOG_LEVEL_ERROR, "daemon: During read, res:%d errno:%d\n", (int)n, e);
                res = (int)n;
                break;
            }
            // A reader woken with nothing to do, or interrupted: the next read tells whether the
            // queue still lives. An item larger than this buffer was handed out cut: its head is
            // here, and its sender waits for an answer.
            if (e == FSF_E_READSHORT) {
                OSL_Log(LOG_LEVEL_ERROR, "daemon: item nvalid:%d does not fit the service buffer\n", item->nvalid);
                refuseItem(item, fd);
            } else if (e == EAGAIN || e == ENOMEM) {
                sleep(1);
            }
            continue;
        }
        OSL_Log(LOG_LEVEL_SP, "daemon: Read %d bytes...processing...\n", (int)n);
        if (n == 0) {
            // A device in configuration mode hands out reply text, never an item, until the driver
            // is loaded again.
            OSL_Log(LOG_LEVEL_ERROR, "daemon: the device gives no request items (configuration mode)\n");
            res = -1;
            break;
        }
        if (n < (ssize_t)FSF_ITEM_OVERHEAD) {
            OSL_Log(LOG_LEVEL_ERROR, "daemon: read of %d bytes is not a request item\n", (int)n);
            continue;
        }
        if (item->nvalid < 0 || (ssize_t)item->nvalid + (ssize_t)FSF_ITEM_OVERHEAD != n) {
            OSL_Log(LOG_LEVEL_ERROR, "daemon: item nvalid:%d does not match the %d bytes read\n", item->nvalid, (int)n);
            refuseItem(item, fd);
            continue;
        }
        // Nothing of an earlier item may show behind this one.
        memset(buf + n, 0, CFS_BUFSIZE - (size_t)n);
        if (item->result >= LOG_LEVEL_ERROR && item->result != g_LocalLogLevel) {
            g_LocalLogLevel = item->result;
            OSL_SetLog(&g_LocalLogLevel, nullptr, CFS_LOG_IDENT);
        }
        OSL_Log(LOG_LEVEL_SP, "daemon: Item function:%d nvalid:%d\n", item->function, item->nvalid);
        CFS_Dispatch(item, fd);
        size_t out = (size_t)item->nvalid + FSF_ITEM_OVERHEAD;
        OSL_Log(LOG_LEVEL_SP, "daemon: About to do write %d bytes to device:%d...\n", (int)out, fd);
        ssize_t w = dev_write(fd, buf, out);
        if (w < 0)
            OSL_Log(LOG_LEVEL_ERROR, "During write, errno:%d", errno);
        else
            OSL_Log(LOG_LEVEL_SP, "daemon: Wrote %d bytes back to kernel\n", (int)w);
    }
    if (g_halted)
        tellDriver(FSF_IOC_DAEMONHALTED);
    dev_close(fd);
    g_devfd = -1;
    return res;
}

void startup(int servers)
{
    struct sigaction sa = {};
    sa.sa_handler = sigCapture;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;   // no SA_RESTART: the signal must end a blocked device read
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = sigRepeat;
    sigaction(SIGALRM, &sa, nullptr);
    tellDriver(FSF_IOC_DAEMONSTARTED);
    solarisutils_checkSunDisk();
    OSL_Log(LOG_LEVEL_PRINT, "Corvanefs daemon %d startup. Version: %s\n", (int)getpid(), CFS_BUILD_STAMP);
    takePresence();
    for (int i = 1; i < servers; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            for (volatile pid_t &p : g_servers)
                p = 0;
            int r = fsf_daemon(nullptr);
            _exit(r == 0 ? 0 : 1);
        }
        if (pid > 0)
            g_servers[i] = pid;
    }
    // The replay runs beside the service processes, this one included: its fuse lines need a
    // daemon to answer the driver, even with a single service process.
    daemon_CreateThread(replayTask, nullptr);
    fsf_daemon(nullptr);
}

int CFS_Main(int argc, char **argv)
{
    g_LocalLogLevel = LOG_LEVEL_ERROR;
    cfs_setRootPaths();
    OSL_SetLog(&g_LocalLogLevel, nullptr, CFS_LOG_IDENT_START);
    CfsOptions o;
    if (CFS_ParseOptions(argc, argv, &o) != 0) {
        CFS_PrintUsage(argv[0]);
        return 1;
    }
    g_LocalLogLevel = o.logLevel;
    memcpy(g_LocalLogName, o.logName, sizeof g_LocalLogName);
    OSL_SetLog(&g_LocalLogLevel, g_LocalLogName[0] ? g_LocalLogName : nullptr, CFS_LOG_IDENT);
    OSL_Log(LOG_LEVEL_PRINT, "Corvane client daemon logging started.\n");
    if (!o.noFork) {
        pid_t pid = fork();
        if (pid != 0)
            return 0;
    }
    startup(o.servers);
    return 0;
}
