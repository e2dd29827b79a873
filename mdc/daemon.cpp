// Daemon start-up: options, log set-up, the listeners on the SP port and the per-datagram
// handler every listener thread runs.
#include <getopt.h>
#include <unistd.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corvane/paths.h"
#include "mdc/mdc.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "runtime/core/token.h"
#include "runtime/user/dgram.h"

int  g_ListenerThreads = 10;
int  g_LocalLogLevel = LOG_LEVEL_ERROR;
int  g_use_dgramServer_MessageHandler_sem = 1;
char g_LocalLogName[100];

static void *g_corvanedsem;

// Bytes 12 to 15 of every sender identity: the same for every datagram of this listener set.
static const unsigned char kListenerSet[4] = {'c', 'v', 'm', 'd'};

static const char kUsage[] =
    "Usage: %s [-d] [-l(value)] [-t(value)]\n-d:noFork (For use with the debugger)\n-l:loglevel (0-11 defauilt 2)\n"
    "-m:Set the maximum duplicate messages handled. Set to 0 to disable tracker. (default 100)\n"
    "-s:Use a semaphore around message handler (1 or 0  default 1)\n-t:listener threads(1-99 default=10)\n";

void MDC_PrintUsage(const char *prog) { fprintf(stderr, kUsage, prog); }

int MDC_ParseOptions(int argc, char **argv, MdcSettings *s)
{
    *s = MdcSettings{};
    s->listenerThreads = 10;
    s->logLevel = LOG_LEVEL_ERROR;
    s->useHandlerSem = 1;
    s->maxDuplicateMessages = 100;
    if (argc < 2)
        return 0;
    opterr = 0;
    optind = 1;
    int c;
    // "+": options in order, no permutation of the arguments.
    while ((c = getopt(argc, argv, "+dl:s:t:m:f:?")) != -1) {
        int v = optarg ? atoi(optarg) : 0;
        switch (c) {
        case 'd': s->noFork = 1; break;
        case 'l':
            if (v >= 0 && v <= LOG_LEVEL_DEBUG2)
                s->logLevel = v;
            break;
        case 's': s->useHandlerSem = (v == 0) ? 0 : 1; break;
        case 't':
            if (v >= 100)
                s->listenerThreads = 99;
            else if (v > 0)
                s->listenerThreads = v;
            break;
        case 'm': s->maxDuplicateMessages = v > 2000 ? 2000 : v; break;
        case 'f':
            strncpy(s->logName, optarg, sizeof s->logName - 1);
            s->logName[sizeof s->logName - 1] = 0;
            break;
        default: return 1;
        }
    }
    return 0;
}

void MDC_ApplySettings(const MdcSettings *s)
{
    g_ListenerThreads = s->listenerThreads;
    g_LocalLogLevel = s->logLevel;
    g_use_dgramServer_MessageHandler_sem = s->useHandlerSem;
    g_MaxDuplicateMessages = s->maxDuplicateMessages;
    memcpy(g_LocalLogName, s->logName, sizeof g_LocalLogName);
}

void MDC_MakeCommCookie(const struct sockaddr_in *from, unsigned char cookie[MDC_COMMCOOKIE_BYTES])
{
    memset(cookie, 0, MDC_COMMCOOKIE_BYTES);
    memcpy(cookie, &from->sin_addr, 4);
    memcpy(cookie + 12, kListenerSet, 4);
}

int MDC_CommCookieIsLoopback(const unsigned char cookie[MDC_COMMCOOKIE_BYTES])
{
    static const unsigned char lo[4] = {127, 0, 0, 1};
    return memcmp(cookie, lo, 4) == 0;
}

static void DgramServer_MessageHandler(unsigned char *data, int len, DgramReplyContext *ctx, void *server)
{
    unsigned char cc[MDC_COMMCOOKIE_BYTES];
    MDC_MakeCommCookie(&ctx->from, cc);
    bool sem = g_use_dgramServer_MessageHandler_sem == 1;
    if (sem)
        OSL_SemDown(g_corvanedsem);
    lanheader *reply = LAN_ProcessMessage(data, len, static_cast<LanServerInfo *>(server), cc);
    if (reply) {
        DGRAM_SendReply(ctx, reply, reply->length);
        cormem_free(reply);
    }
    if (sem)
        OSL_SemUp(g_corvanedsem);
}

// The SP socket, bound by MDC_BindPort before the fork.
static int g_listenSock = -1;

int MDC_BindPort(uint16_t port)
{
    int r = DGRAM_BindPort(port, &g_listenSock);
    if (r != 0)
        OSL_Log(LOG_LEVEL_ERROR, "DGRAM_BindListener failed %d.  May be another corvaned running.\n", r);
    return r;
}

void MDC_RegisterHandlers(LanServerInfo *srv)
{
    LAN_RegisterMessageHandler(srv, SP_FC_GETVOLUME, SP_LanGetVolume);
    LAN_RegisterMessageHandler(srv, SP_FC_GETINITIALMAP, SP_LanGetInitialMap);
    LAN_RegisterMessageHandler(srv, SP_FC_GETEXTENDEDMAP, SP_LanGetExtendedMap);
    LAN_RegisterMessageHandler(srv, SP_FC_SETSIZE, SP_LanSetSize);
    LAN_RegisterMessageHandler(srv, SP_FC_CLOSE, SP_LanClose);
    LAN_RegisterMessageHandler(srv, SP_FC_SENDSTRINGCMD, SP_LanSendStringCmd);
}

int DgramServer(void)
{
    LAN_InitServer(&info);
    FSMDCSP_Init();
    MDC_RegisterHandlers(info);
    // With the handler semaphore only one request is handled at a time: further listener threads
    // would only queue on it, each hand-over a wake-up and a context switch.
    int threads = g_use_dgramServer_MessageHandler_sem == 1 ? 1 : g_ListenerThreads;
    int r = DGRAM_StartListener(g_listenSock, DgramServer_MessageHandler, info, threads);
    if (r != 0) {
        OSL_Log(LOG_LEVEL_ERROR, "DGRAM_StartListener failed %d.\n", r);
        return r;
    }
    OSL_Log(LOG_LEVEL_SP, "corvaned: setup message handlers.\n");
    return 0;
}

void startup(void)
{
    OSL_Log(LOG_LEVEL_SP, "corvaned startup() activated\n");
    g_corvanedsem = OSL_SemCreate(OSL_SEM_PRIVATE);
    if (DgramServer() != 0)
        exit(1);
    OSL_Log(LOG_LEVEL_PRINT, "corvaned started. Threads:%d Sem:%s Tracker:%d\n", g_ListenerThreads,
            g_use_dgramServer_MessageHandler_sem ? "TRUE" : "FALSE", g_MaxDuplicateMessages);
    for (;;)
        OSL_SleepMS(2000);
}

// The directory a LOG command may put the log in: that of the -f file, when -f names one.
static void fixLogDirectory(const char *logName)
{
    if (!logName[0] || mystrcasecmp(logName, "SCREEN") == 0 || mystrcasecmp(logName, "SYSTEM") == 0)
        return;
    std::string p = logName;
    if (p[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return;
        p = std::string(cwd) + "/" + p;
    }
    p.erase(p.find_last_of('/'));
    MDC_SetLogDirectory(p.empty() ? "/" : p.c_str());
}

int MDC_Main(int argc, char **argv)
{
    MdcSettings s;
    if (MDC_ParseOptions(argc, argv, &s) != 0) {
        MDC_PrintUsage(argv[0]);
        return 1;
    }
    MDC_ApplySettings(&s);
    OSL_SetLog(&g_LocalLogLevel, g_LocalLogName[0] ? g_LocalLogName : nullptr, MDC_LOG_IDENT);
    fixLogDirectory(g_LocalLogName);
    OSL_Log(LOG_LEVEL_PRINT, "Corvane mdc daemon logging started.\n");
    // The port is bound here, in the process the caller waits for, so that a start that cannot
    // serve ends with status 1 instead of a 0 from the parent of a child that fails later; the
    // back-ends and every thread come up after the fork.
    if (MDC_BindPort(CORVANE_MDC_PORT) != 0)
        return 1;
    if (!s.noFork) {
        pid_t pid = fork();
        if (pid < 0) {
            OSL_Log(LOG_LEVEL_ERROR, "corvaned: fork failed, no daemon started\n");
            perror("corvaned: fork");
            return 1;
        }
        if (pid > 0)
            return 0;
    }
    startup();
    return 0;
}
