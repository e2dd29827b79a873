// User-space log output: the system log, standard output, or a file. The file is opened once,
// when it becomes the destination, and never through a symbolic link: a root daemon that opened
// the path for every message would append to whatever anyone who can write in its directory put
// there meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "corvane/paths.h"
#include "runtime/core/log.h"
#include "runtime/core/osl.h"
#include "runtime/core/token.h"

namespace {

// The destination is rewritten by whichever thread carries out a LOG command while others log;
// g_destLock guards it. Constant-initialised, so logging works before and during static set-up.
std::mutex g_destLock;
char g_filename[LOG_DEST_SIZE] = "SYSTEM";
int g_fileFd = -1;                      // the open log file; -1: standard output (or the system log)
char g_ident[256] = "corvane";          // openlog keeps the pointer: it must stay valid
const char *g_levelPath = nullptr;      // NULL: CORVANE_LOGLEVEL_FILE
CorSyslogSink g_syslogSink = nullptr;

bool isSystem(const char *dest) { return mystrcasecmp(dest, "SYSTEM") == 0; }

// Under g_destLock. Takes fd (or -1) as the new destination's file and closes the old one;
// lines are written under the same lock, so no thread writes to a descriptor closed here.
void replaceFile(int fd)
{
    if (g_fileFd >= 0)
        close(g_fileFd);
    g_fileFd = fd;
}

void writeAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

} // namespace

extern "C" {

void cor_setLogLevelPath(const char *path)
{
    std::lock_guard<std::mutex> g(g_destLock);
    g_levelPath = path;
}

void cor_setSyslogSink(CorSyslogSink sink)
{
    std::lock_guard<std::mutex> g(g_destLock);
    g_syslogSink = sink;
}

int syslogfile(void)
{
    std::lock_guard<std::mutex> g(g_destLock);
    return isSystem(g_filename);
}

void cor_setLogLevel(void)
{
    const char *path;
    {
        std::lock_guard<std::mutex> g(g_destLock);
        path = g_levelPath ? g_levelPath : CORVANE_LOGLEVEL_FILE;
    }
    char record[LOG_LEVELFILE_SIZE] = {};
    snprintf(record, sizeof record, "%d", GetLogLevel());
    // The configuration tool, run by any user, reads and rewrites this file: it is created 0666
    // whatever the umask.
    int fd = open(path, O_RDWR | O_TRUNC | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            fchmod(fd, 0666);
    }
    if (fd < 0)
        return;
    writeAll(fd, record, sizeof record);
    close(fd);
}

void OSL_SetLogLevelPtr(int *level)
{
    static int fallback = LOG_LEVEL_ERROR;
    __atomic_store_n(&g_LogLevel, level ? level : &fallback, __ATOMIC_RELEASE);
}

void OSL_SetLog(int *level, const char *dest, const char *ident)
{
    OSL_SetLogLevelPtr(level);
    if (!ident)
        ident = "corvane";
    bool system;
    {
        std::lock_guard<std::mutex> g(g_destLock);
        if (!dest || !*dest)
            dest = "SYSTEM";
        if (mystrcasecmp(dest, "SCREEN") == 0)
            g_filename[0] = '\0';
        else
            snprintf(g_filename, sizeof g_filename, "%s", dest);
        system = isSystem(g_filename);
        int fd = -1;
        if (!system && g_filename[0])
            fd = open(g_filename, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
        replaceFile(fd);
        if (system) {
            snprintf(g_ident, sizeof g_ident, "%s", ident);
            openlog(g_ident, LOG_CONS, LOG_DAEMON);
        }
    }
    if (mystrcasecmp(ident, "CORVANEFS") == 0)
        cor_setLogLevel();
}

void cor_setLogFile(int *level, int fd, const char *name)
{
    OSL_SetLogLevelPtr(level);
    std::lock_guard<std::mutex> g(g_destLock);
    snprintf(g_filename, sizeof g_filename, "%s", name && *name && !isSystem(name) ? name : "(file)");
    replaceFile(fd);
}

int OSL_Log(int level, const char *fmt, ...)
{
    if (level <= GetLogLevel()) {
        char text[LOG_MSG_SIZE];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);

        char line[LOG_MSG_SIZE + 16];
        int n = snprintf(line, sizeof line, "%s %s", cor_levelName(level), text);
        size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
        CorSyslogSink sink = nullptr;
        bool system;
        {
            std::lock_guard<std::mutex> g(g_destLock);
            system = isSystem(g_filename);
            if (system)
                sink = g_syslogSink;
            else   // one write per line, so lines of concurrent threads never mix
                writeAll(g_fileFd >= 0 ? g_fileFd : STDOUT_FILENO, line, len);
        }
        if (system) {
            if (sink)
                sink(text);
            else
                syslog(LOG_DAEMON | LOG_ERR, "%s", text);
        }
    }
    if (level == LOG_LEVEL_PANIC) {
        OSL_SleepMS(3000);
        OSL_ForceCore();
    }
    return level;
}

}
