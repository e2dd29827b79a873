// corvanefsmod in a kernel host of its own: load and unload, the control requests byte for byte,
// the device's configuration mode, and request items as a client daemon reads and answers them.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "driver/testing/drvhost.h"

using namespace drvtest;

namespace {

// A fuse request for a controller that does not answer: the core probes it with a datagram item.
FuseRequest fuseReq(const char *mount = "/mnt/t", const char *host = "127.0.0.1", const char *share = "/srv/fs")
{
    FuseRequest r{};
    snprintf(r.mount, sizeof r.mount, "%s", mount);
    snprintf(r.host, sizeof r.host, "%s", host);
    snprintf(r.share, sizeof r.share, "%s", share);
    return r;
}

// A fuse in a thread of its own; it blocks until its items are answered or the queue dies.
struct FuseCall {
    std::thread t;
    std::atomic<bool> done{false};
    int rc = -100;
    FuseRequest req;
    FuseCall(int fd, FuseRequest r) : req(r)
    {
        t = std::thread([this, fd] {
            rc = DrvHost::ioc(fd, FSF_IOC_FUSE, &req);
            done = true;
        });
    }
    ~FuseCall()
    {
        if (t.joinable())
            t.join();
    }
    bool finishes()
    {
        for (int i = 0; i < 2000 && !done; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done;
    }
};

class Corvanefsmod : public DrvHost {
protected:
    CorvaneConfig config(int fd)
    {
        CorvaneConfig c{};
        EXPECT_EQ(ioc(fd, FSF_IOC_GETCONFIG, &c), 0);
        return c;
    }
};

void onSignal(int) {}

TEST_F(Corvanefsmod, LoadsWithTheDriversDefaults)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    CorvaneConfig c = config(fd);
    EXPECT_EQ(c.pioThreads, 10);
    EXPECT_EQ(c.logLevel, 2);
    EXPECT_EQ(c.mmapMode, FSF_MMAP_BAIL);
    EXPECT_EQ(c.initialized, 1);
    EXPECT_EQ(run(fd, "FAILMMAP"), "FAILMMAP List [cp,cc,ld,cat]\n");
    EXPECT_EQ(run(fd, "FAILMMAP HELP"), "FAILMMAP [ADD (command)] [CLEAR] [DEFAULT] default:cp,cc,ld,cat\n");
    EXPECT_EQ(run(fd, "BAILMMAP"), "BAILMMAP List []\n");
    std::string m = messages();
    EXPECT_NE(m.find("NOTICE: Corvane version corvanefsf_"), std::string::npos) << m;
    EXPECT_NE(m.find("corvanefs_attach"), std::string::npos) << m;
    dev_close(fd);
}

TEST_F(Corvanefsmod, UnloadIsRefusedWhileTheDeviceIsOpenAndAcceptedAfter)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    run(fd, "BAILMMAP ADD make");
    std::string out;
    EXPECT_EQ(command("modunload corvanefsmod", &out), EBUSY) << out;
    // Nothing changed: the settings and lists are those of before.
    EXPECT_EQ(run(fd, "BAILMMAP"), "BAILMMAP List [,make]\n");
    EXPECT_EQ(config(fd).pioThreads, 10);
    dev_close(fd);
    EXPECT_EQ(unloadWhenClosed(&out), 0) << out;
    EXPECT_LT(open(), 0);
    // Loaded again it starts afresh.
    ASSERT_EQ(command("modload " + kModule, &out), 0) << out;
    fd = open();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(run(fd, "BAILMMAP"), "BAILMMAP List []\n");
    dev_close(fd);
}

// A minor node that cannot be made is only logged: the module is attached, its device unreachable.
TEST_F(Corvanefsmod, AttachGoesOnWithoutItsMinorNode)
{
    std::string out;
    ASSERT_EQ(unloadWhenClosed(&out), 0) << out;
    ASSERT_EQ(command("minorfail 1", &out), 0) << out;
    command("msgs clear");
    ASSERT_EQ(command("modload " + kModule, &out), 0) << out;
    EXPECT_NE(messages().find("Log: Error  Failed to create minor"), std::string::npos) << messages();
    EXPECT_LT(open(), 0);
}

TEST_F(Corvanefsmod, RequestCodesAndTheirRefusals)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    for (int code : {0, 10, 11, 13, FSF_IOC_SHUTDOWN, FSF_IOC_SEMUP, FSF_IOC_SEMDOWN, 1999, 2002})
        EXPECT_EQ(ioc(fd, code, nullptr), FSF_E_REFUSED) << code;
    for (int code : {FSF_IOC_DAEMONSTARTED, FSF_IOC_DAEMONHALTED, FSF_IOC_UNHOOKALL})
        EXPECT_EQ(ioc(fd, code, nullptr), 0) << code;

    // Copies from or to a bad address fail with EFAULT before any effect.
    for (int code : {FSF_IOC_HOOK, FSF_IOC_FUSE, FSF_IOC_UNFUSE, FSF_IOC_SETFDS, FSF_IOC_GETSTATS, FSF_IOC_SETSTATS,
                     FSF_IOC_GETCONFIG, FSF_IOC_SETCONFIG, FSF_IOC_LISTFUSED, FSF_IOC_COMMAND, FSF_IOC_HOOKALL})
        EXPECT_EQ(ioc(fd, code, (void *)16), EFAULT) << code;

    // The disk handles of a fuse that is not in progress are refused and nothing is held.
    auto block = std::make_unique<DiskHandleBlock>();
    memset(block.get(), 0, sizeof *block);
    block->nDisks = 1;
    EXPECT_EQ(ioc(fd, FSF_IOC_SETFDS, block.get()), -1);

    // Empty and out-of-range slots of the list leave the caller's record untouched.
    for (int index : {-1, 0, 4095, 4096}) {
        FuseRequest r;
        memset(&r, 0x5a, sizeof r);
        r.index = index;
        FuseRequest before = r;
        EXPECT_EQ(ioc(fd, FSF_IOC_LISTFUSED, &r), -1) << index;
        EXPECT_EQ(memcmp(&r, &before, sizeof r), 0) << index;
    }
    // Unfusing a path that was never fused answers what the removal answers.
    char path[FSF_UNFUSE_PATH_BYTES] = "/mnt/none";
    EXPECT_EQ(ioc(fd, FSF_IOC_UNFUSE, path), 0);
    dev_close(fd);
}

TEST_F(Corvanefsmod, HookNeedsADirectory)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    std::string file = root + "/plain";
    std::ofstream(file) << "x";
    int dirFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    int fileFd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(dirFd, 0);
    ASSERT_GE(fileFd, 0);
    int closedFd = 1000;
    for (int code : {FSF_IOC_HOOK, FSF_IOC_HOOKALL}) {
        // A directory of a local file system: accepted, nothing hooked.
        EXPECT_EQ(ioc(fd, code, &dirFd), 0) << code;
        EXPECT_EQ(ioc(fd, code, &fileFd), EINVAL) << code;
        EXPECT_EQ(ioc(fd, code, &closedFd), EINVAL) << code;
    }
    close(dirFd);
    close(fileFd);
    dev_close(fd);
}

TEST_F(Corvanefsmod, StatisticsAndSettingsTravelWhole)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    CorvaneStats s{};
    memset(&s, 0, sizeof s);
    s.fusedRead = 0x1122334455667788LL;
    s.usrIO[31] = 77;
    s.received[6] = 9;
    ASSERT_EQ(ioc(fd, FSF_IOC_SETSTATS, &s), 0);
    CorvaneStats back;
    memset(&back, 0xee, sizeof back);
    ASSERT_EQ(ioc(fd, FSF_IOC_GETSTATS, &back), 0);
    EXPECT_EQ(back.fusedRead, s.fusedRead);
    EXPECT_EQ(back.usrIO[31], 77);
    EXPECT_EQ(back.received[6], 9);
    EXPECT_EQ(back.memFree, 0);
    EXPECT_GT(back.memInUse, 0);

    CorvaneConfig c = config(fd);
    int liveMaps = c.mapsInCache;
    CacheConfig liveCache = c.cacheConfig;
    c.lanTimeout = 7;
    snprintf(c.fuseExclude, sizeof c.fuseExclude, "/mnt/skip");
    c.logLevel = 15;
    // A record edited from an old copy must not turn back what the caches count.
    c.mapsInCache = 777;
    c.cacheConfig.FilesInUse = 55;
    c.cacheConfig.MemInUse = 1 << 30;
    c.cacheConfig.initialized = !liveCache.initialized;
    c.cacheConfig.MaxMemory = 12345678;
    ASSERT_EQ(ioc(fd, FSF_IOC_SETCONFIG, &c), 0);
    CorvaneConfig now = config(fd);
    EXPECT_EQ(now.lanTimeout, 7);
    EXPECT_STREQ(now.fuseExclude, "/mnt/skip");
    EXPECT_EQ(now.logLevel, 11);   // the kernel log clamps its level in place
    EXPECT_EQ(now.mapsInCache, liveMaps);
    EXPECT_EQ(now.cacheConfig.FilesInUse, liveCache.FilesInUse);
    EXPECT_EQ(now.cacheConfig.MemInUse, liveCache.MemInUse);
    EXPECT_EQ(now.cacheConfig.initialized, liveCache.initialized);
    EXPECT_EQ(now.cacheConfig.MaxMemory, 12345678);
    // The log follows the new level at once.
    command("msgs clear");
    run(fd, "NOSUCHWORD");
    EXPECT_NE(messages().find("Log: Debug1 corvane_ioclt: cmd 14"), std::string::npos);
    dev_close(fd);
}

TEST_F(Corvanefsmod, CommandTextIsCutAndTheReplyAreaComesBackWhole)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    // 1024 bytes without a terminator: the first 1023 run.
    std::vector<char> buf(FSF_CMD_REPLY_BYTES, (char)0xaa);
    std::string cmd = "BAILMMAP ADD " + std::string(FSF_CMD_TEXT_BYTES, 'y');
    memcpy(buf.data(), cmd.data(), FSF_CMD_TEXT_BYTES);
    ASSERT_EQ(ioc(fd, FSF_IOC_COMMAND, buf.data()), 0);
    std::string want = "BAILMMAP List [," + std::string(FSF_CMD_TEXT_BYTES - 1 - 13, 'y') + "]\n";
    EXPECT_EQ(std::string(buf.data()), want);
    for (size_t i = want.size(); i < buf.size(); i++)
        ASSERT_EQ(buf[i], 0) << i;

    int rc = -1;
    memset(buf.data(), 0xaa, buf.size());
    EXPECT_EQ(run(fd, "NOSUCHWORD", &rc), "");
    EXPECT_EQ(rc, 0);
    dev_close(fd);
}

TEST_F(Corvanefsmod, PlatformKeywords)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    struct {
        const char *cmd, *reply;
    } cases[] = {
        {"INH", "INH [DUMP] [CLEAN] [SETUP[Time (secs)] [Count]]\n"},
        {"inh help", "INH [DUMP] [CLEAN] [SETUP[Time (secs)] [Count]]\n"},
        {"INH SETUP", "INH SETUP time:30 count:30\n"},
        {"INH SETUP 5 10", "Success INH SETUP time:5 count:10\n"},
        {"INH SETUP", "INH SETUP time:5 count:10\n"},
        {"INH SETUP 60", "Success INH SETUP time:60 count:10\n"},
        {"INH NOSUCH", ""},
        {"INH CLEAN", "Success"},
        {"INH DUMP", "Check /var/adm/messages for result\n"},
        {"AUTOFUSE ON", "AUTOFUSE is not supported above Solaris 9. \n"},
        {"FAILMMAP CLEAR", "FAILMMAP List []\n"},
        {"FAILMMAP ADD", "FAILMMAP List []\n"},
        {"FAILMMAP ADD vi", "FAILMMAP List [,vi]\n"},
        {"failmmap default", "FAILMMAP List [cp,cc,ld,cat]\n"},
        {"FAILMMAP ADD tar", "FAILMMAP List [cp,cc,ld,cat,tar]\n"},
        {"BAILMMAP ADD make", "BAILMMAP List [,make]\n"},
        {"BAILMMAP HELP", "BAILMMAP [ADD (command)] [CLEAR] [DEFAULT] default:\n"},
        {"BAILMMAP DEFAULT", "BAILMMAP List []\n"},
        {"VOL", "VOL [Nfs Mount Name]\n"},
        {"VOL DUMP", "Fused volume info written to the log\n"},
        {"VOL /mnt/none", "VOL /mnt/none: Not a fused volume\n"},
    };
    command("msgs clear");
    for (auto &c : cases)
        EXPECT_EQ(run(fd, c.cmd), c.reply) << c.cmd;
    std::string help = run(fd, "HELP");
    EXPECT_NE(help.find("Solaris only commands:\nAUTOFUSE - [ON OFF] - Default OFF.\n"), std::string::npos) << help;
    // The dump of an empty list: its two banners, nothing between them.
    std::string m = messages();
    size_t a = m.find("Log: Print  **** inh_dump start ****"), b = m.find("Log: Print  **** inh_dump complete ****");
    ASSERT_NE(a, std::string::npos) << m;
    ASSERT_NE(b, std::string::npos) << m;
    ASSERT_LT(a, b);
    std::string between = m.substr(a, b - a);
    EXPECT_EQ(std::count(between.begin(), between.end(), '\n'), 1) << between;
    dev_close(fd);
}

// The first device call after load decides the mode: here a write, so one command line each.
TEST_F(Corvanefsmod, ConfigurationModeRunsOneLineAndReadsItsReplyOnce)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    std::string line = "BAILMMAP ADD " + std::string(187, 'q');
    ASSERT_EQ(line.size(), 200u);
    EXPECT_EQ(dev_write(fd, line.data(), line.size()), 127);
    char buf[4096];
    std::string want = "BAILMMAP List [," + std::string(127 - 13, 'q') + "]\n";
    ssize_t n = dev_read(fd, buf, sizeof buf);
    ASSERT_EQ(n, (ssize_t)want.size());
    EXPECT_EQ(std::string(buf, n), want);
    EXPECT_EQ(dev_read(fd, buf, sizeof buf), 0);
    // A reply longer than the read is cut and its rest dropped.
    EXPECT_EQ(dev_write(fd, "FAILMMAP", 8), 8);
    EXPECT_EQ(dev_read(fd, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "FAIL");
    EXPECT_EQ(dev_read(fd, buf, sizeof buf), 0);
    dev_close(fd);
}

// The first call is a read: daemon mode. A fuse's probe arrives as a datagram item whose relay
// record and datagram sit at their offsets; the answer's status is what the fuse sees.
TEST_F(Corvanefsmod, DaemonReadsADatagramItemAndItsAnswerWakesTheSender)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    FuseCall fuse(fd, fuseReq());
    int rc = 0;
    Item it = readItem(fd, &rc);
    ASSERT_EQ(rc, 0);
    FsfItemHeader h = it.head();
    ASSERT_EQ(it.bytes.size(), (size_t)h.nvalid + FSF_ITEM_OVERHEAD);
    EXPECT_EQ(h.state, FSF_ITEM_PROCESSING);
    EXPECT_NE(h.self, nullptr);
    EXPECT_EQ(h.function, FSF_COMMAND_DGRAM);
    EXPECT_EQ(h.result, 2);               // the driver's log level
    EXPECT_EQ(h.error, 0);
    EXPECT_EQ(h.nvalid, FSF_DGRAM_OFFSET + 48);
    DgramRelay relay;
    memcpy(&relay, it.data(), sizeof relay);
    EXPECT_STREQ(relay.address, "127.0.0.1");
    EXPECT_EQ(relay.port, CORVANE_MDC_PORT);
    EXPECT_EQ(relay.timeout, 5);
    // Room for the larger of the request and the probe's 8192-byte reply, behind the relay head.
    EXPECT_EQ(h.nalloc, 8192 + FSF_DGRAM_OFFSET);
    int32_t byteOrder, fc, len;
    memcpy(&byteOrder, it.data() + FSF_DGRAM_OFFSET, 4);
    memcpy(&fc, it.data() + FSF_DGRAM_OFFSET + 24, 4);
    memcpy(&len, it.data() + FSF_DGRAM_OFFSET + 28, 4);
    EXPECT_EQ(byteOrder, 1);
    EXPECT_EQ(fc, 99);
    EXPECT_EQ(len, 48);
    EXPECT_FALSE(fuse.done);

    // The controller did not answer: the status comes back to the fuse, which gives up.
    EXPECT_EQ(answer(fd, it, FSF_DGRAM_OFFSET, 1106), FSF_DGRAM_OFFSET + (int)FSF_ITEM_OVERHEAD);
    ASSERT_TRUE(fuse.finishes());
    EXPECT_EQ(fuse.rc, 1106);
    // The same item again: it is no longer lent.
    EXPECT_EQ(answer(fd, it, FSF_DGRAM_OFFSET, 0), FSF_E_NOITEM);
    FuseRequest l{};
    EXPECT_EQ(ioc(fd, FSF_IOC_LISTFUSED, &l), -1);
    dev_close(fd);
}

// Answers whose nvalid does not fit the item complete it with -1554 and copy nothing.
TEST_F(Corvanefsmod, AnswersOutsideTheItemAreRefused)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    for (int extra : {1, -1}) {
        FuseCall fuse(fd, fuseReq());
        int rc = 0;
        Item it = readItem(fd, &rc);
        ASSERT_EQ(rc, 0);
        FsfItemHeader h = it.head();
        if (extra > 0)
            EXPECT_EQ(answer(fd, it, h.nalloc + 1, 0), h.nalloc + 1 + (int)FSF_ITEM_OVERHEAD);
        else
            EXPECT_EQ(answer(fd, it, -100000, 0), EINVAL);
        ASSERT_TRUE(fuse.finishes());
        EXPECT_EQ(fuse.rc, FSF_E_NVALIDTOOBIG) << extra;
    }
    dev_close(fd);
}

// An item the daemon's buffer cannot hold is delivered cut and answered at once with the error,
// so its sender does not sleep until the queue dies.
TEST_F(Corvanefsmod, ShortReadAnswersTheItemWithTheError)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    FuseCall fuse(fd, fuseReq());
    int rc = 0;
    Item it = readItem(fd, &rc, 100);
    EXPECT_EQ(rc, FSF_E_READSHORT);
    ASSERT_TRUE(fuse.finishes());
    EXPECT_EQ(fuse.rc, FSF_E_READSHORT);
    dev_close(fd);
}

// A signal to a daemon process waiting in its read kills the queue for good: waiting and later
// senders fail with -391, and so do later readers.
TEST_F(Corvanefsmod, SignalToAWaitingReaderKillsTheQueue)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    pid_t reader = fork();
    if (reader == 0) {
        struct sigaction sa = {};
        sa.sa_handler = onSignal;
        sigaction(SIGUSR1, &sa, nullptr);
        char buf[512];
        ssize_t n = dev_read(fd, buf, sizeof buf);
        _exit(n == -1 && errno == -1 ? 0 : 3);
    }
    // Wait until the reader sleeps in the driver.
    for (int i = 0; i < 500; i++) {
        std::string out;
        command("modinfo", &out);
        if (out.find(" calls 1") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(reader, SIGUSR1);
    EXPECT_EQ(reap(reader), 0);
    FuseCall fuse(fd, fuseReq());
    ASSERT_TRUE(fuse.finishes());
    EXPECT_EQ(fuse.rc, FSF_E_QKILLED);
    int rc = 0;
    readItem(fd, &rc);
    EXPECT_EQ(rc, FSF_E_QKILLED);
    dev_close(fd);
}

// A daemon process killed outright, one holding an item and one waiting in its read, ends
// nothing: the queue lives on, the item the dead process took goes to the next reader, and its
// answer is the one the sender sees.
TEST_F(Corvanefsmod, DaemonKilledOutrightLeavesItsRequestsToTheNextDaemon)
{
    int tool = open();
    ASSERT_GE(tool, 0);
    FuseCall fuse(tool, fuseReq());
    int took[2];
    ASSERT_EQ(pipe(took), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open();
        int rc = -1;
        readItem(fd, &rc);
        char c = rc == 0 ? 'y' : 'n';
        if (write(took[1], &c, 1) != 1)
            _exit(2);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(took[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    pid_t waiter = fork();
    if (waiter == 0) {
        int fd = open();
        char buf[512];
        dev_read(fd, buf, sizeof buf);
        _exit(0);
    }
    // The fuse's call and the waiting read are in the driver.
    for (int i = 0; i < 500; i++) {
        std::string out;
        command("modinfo", &out);
        if (out.find(" calls 2") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(holder, SIGKILL);
    kill(waiter, SIGKILL);
    reap(holder);
    reap(waiter);
    close(took[0]);
    close(took[1]);
    EXPECT_FALSE(fuse.done) << "rc " << fuse.rc << "\n" << messages();

    int fd = open();
    ASSERT_GE(fd, 0);
    int rc = -1;
    Item it;
    std::atomic<bool> gotIt{false};
    std::thread next([&] {
        it = readItem(fd, &rc);
        gotIt = true;
    });
    for (int i = 0; i < 1000 && !gotIt; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!gotIt)
        ioc(tool, FSF_IOC_SEMCLEAR, nullptr);   // releases the read, which got nothing
    next.join();
    ASSERT_EQ(rc, 0) << "the item the killed daemon held did not come back";
    EXPECT_EQ(it.head().function, FSF_COMMAND_DGRAM);
    EXPECT_EQ(answer(fd, it, FSF_DGRAM_OFFSET, 1106), FSF_DGRAM_OFFSET + (int)FSF_ITEM_OVERHEAD);
    ASSERT_TRUE(fuse.finishes());
    EXPECT_EQ(fuse.rc, 1106);
    dev_close(fd);
    dev_close(tool);
}

// A kill while an item is lent: its sender wakes and frees it, and the daemon's late answer is
// refused instead of reaching the freed item. The kill and the woken sender race each other, so
// the rounds repeat with a fresh module each (the sanitizer build sees a touch of freed memory).
TEST_F(Corvanefsmod, SemClearWhileAnItemIsLentRefusesTheLateAnswer)
{
    for (int round = 0; round < 20; round++) {
        int fd = open();
        ASSERT_GE(fd, 0) << round;
        FuseCall fuse(fd, fuseReq());
        int rc = 0;
        Item it = readItem(fd, &rc);
        ASSERT_EQ(rc, 0);
        int tool = open();
        ASSERT_GE(tool, 0);
        EXPECT_EQ(ioc(tool, FSF_IOC_SEMCLEAR, nullptr), 0) << round;
        ASSERT_TRUE(fuse.finishes());
        EXPECT_EQ(fuse.rc, FSF_E_QKILLED);
        EXPECT_EQ(answer(fd, it, FSF_DGRAM_OFFSET + 48, 0, it.data(), FSF_DGRAM_OFFSET + 48), FSF_E_NOITEM);
        if (round == 0) {
            // The disks of a new fuse can no longer be asked for either.
            FuseCall again(tool, fuseReq("/mnt/u"));
            ASSERT_TRUE(again.finishes());
            EXPECT_EQ(again.rc, FSF_E_QKILLED);
        }
        dev_close(tool);
        dev_close(fd);
        std::string out;
        ASSERT_EQ(unloadWhenClosed(&out), 0) << out;
        ASSERT_EQ(command("modload " + kModule, &out), 0) << out;
    }
}

// A configuration command in a thread of its own: the daemon-bound ones wait for their item.
struct CommandCall {
    std::thread t;
    std::atomic<bool> done{false};
    std::vector<char> buf = std::vector<char>(FSF_CMD_REPLY_BYTES, 0);
    int rc = -100;
    CommandCall(int fd, const std::string &cmd)
    {
        snprintf(buf.data(), FSF_CMD_TEXT_BYTES, "%s", cmd.c_str());
        t = std::thread([this, fd] {
            rc = DrvHost::ioc(fd, FSF_IOC_COMMAND, buf.data());
            done = true;
        });
    }
    ~CommandCall()
    {
        if (t.joinable())
            t.join();
    }
    std::string reply()
    {
        for (int i = 0; i < 2000 && !done; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done ? std::string(buf.data()) : "(still waiting)";
    }
};

// The commands the client daemon carries out reach it as items with their data at the offsets
// the daemon reads; the daemon's answer decides the reply.
TEST_F(Corvanefsmod, DaemonBoundCommandsTravelAsItems)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    int rc = 0;
    {
        // LOG: the daemon's item, then a probe of a controller on this host, which does not answer.
        CommandCall log(fd, "LOG debug2 corvane.log");
        Item it = readItem(fd, &rc);
        ASSERT_EQ(rc, 0);
        FsfItemHeader h = it.head();
        EXPECT_EQ(h.function, FSF_COMMAND_SETLOGLEVEL);
        EXPECT_EQ(h.nalloc, 260);
        EXPECT_EQ(h.nvalid, 260);
        EXPECT_EQ(h.result, 0);
        FsfSetLogLevel l;
        memcpy(&l, it.data(), sizeof l);
        EXPECT_EQ(l.level, 11);
        EXPECT_STREQ(l.dest, "corvane.log");
        answer(fd, it, h.nvalid, 0);
        Item probe = readItem(fd, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(probe.head().function, FSF_COMMAND_DGRAM);
        EXPECT_STREQ(reinterpret_cast<DgramRelay *>(probe.data())->address, "127.0.0.1");
        answer(fd, probe, FSF_DGRAM_OFFSET, 1106);
        EXPECT_EQ(log.reply(), "LOG 11 corvane.log");
        EXPECT_EQ(config(fd).logLevel, 11);
    }
    {
        CommandCall exp(fd, "EXPORT");
        Item it = readItem(fd, &rc);
        ASSERT_EQ(rc, 0);
        FsfItemHeader h = it.head();
        EXPECT_EQ(h.function, FSF_COMMAND_EXPORT);
        ASSERT_EQ(h.nvalid, (int)sizeof(CorvaneConfig));
        EXPECT_EQ(h.result, 11);
        CorvaneConfig sent;
        memcpy(&sent, it.data(), sizeof sent);
        answer(fd, it, 0, 0);
        EXPECT_EQ(exp.reply(), "EXPORT /opt/Corvane/Corvaneconfig.txt\n");
        CorvaneConfig now = config(fd);
        EXPECT_EQ(memcmp(&sent, &now, sizeof now), 0);
    }
    for (int result : {-1, 0}) {
        CommandCall imp(fd, "IMPORT");
        Item it = readItem(fd, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(it.head().function, FSF_COMMAND_IMPORT);
        EXPECT_EQ(it.head().nalloc, 0);
        EXPECT_EQ(it.head().nvalid, 0);
        answer(fd, it, 0, result);
        EXPECT_EQ(imp.reply(), result == -1 ? "FAILED|IMPORT|/opt/Corvane/Corvaneconfig.txt\n"
                                            : "IMPORT /opt/Corvane/Corvaneconfig.txt\n");
    }
    {
        // The list comes back and the type that holds /dev gets its lookup hook.
        CommandCall blk(fd, "BLOCKLUNS ON");
        Item it = readItem(fd, &rc);
        ASSERT_EQ(rc, 0);
        FsfItemHeader h = it.head();
        EXPECT_EQ(h.function, FSF_COMMAND_BLOCKLUNLIST);
        EXPECT_EQ(h.nalloc, 73728);
        EXPECT_EQ(h.nvalid, (int)strlen(CORVANE_DEVICES_FILE));
        EXPECT_EQ(std::string((char *)it.data(), h.nvalid), CORVANE_DEVICES_FILE);
        const char list[] = "c1t0d0s2|c1t1d0s2|";
        answer(fd, it, sizeof list - 1, 0, list, sizeof list - 1);
        EXPECT_EQ(blk.reply(), "BLOCKLUNS ON /opt/Corvane/devices.txt\n");
        EXPECT_EQ(config(fd).blockLuns, 1);
        EXPECT_STREQ(config(fd).blockLunFile, CORVANE_DEVICES_FILE);
    }
    EXPECT_EQ(run(fd, "BLOCKLUNS OFF /opt/Corvane/other.txt"), "BLOCKLUNS OFF /opt/Corvane/other.txt\n");
    // A dead queue: the commands answer without their daemon, and say that nothing was saved.
    EXPECT_EQ(ioc(fd, FSF_IOC_SEMCLEAR, nullptr), 0);
    EXPECT_EQ(run(fd, "EXPORT"), "FAILED|EXPORT|/opt/Corvane/Corvaneconfig.txt\n");
    dev_close(fd);
}

TEST_F(Corvanefsmod, Reports)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(run(fd, "VER").rfind("corvanefsf_1.0.0.0 ", 0), 0u) << run(fd, "VER");
    EXPECT_EQ(run(fd, "VERSION"), run(fd, "VER"));
    CorvaneStats s{};
    s.fusedWrite = 1;
    s.fusedRead = 2;
    s.cacheStats.Write = 3;
    s.cacheStats.Read = 4;
    s.unfusedWrite = 5;
    s.unfusedRead = 6;
    s.received[2] = 2;
    s.usrIO[0] = 3;
    s.usrIO[12] = 4;
    ASSERT_EQ(ioc(fd, FSF_IOC_SETSTATS, &s), 0);
    EXPECT_EQ(run(fd, "STATS"), "1|2|3|4|5|6");
    std::string v = run(fd, "VSTATS");
    for (const char *line : {"------------- Verbose Statistics -------------\n", "Fused:   Read: 2 Write:1\n",
                             "  InitialMap   Sent:0  Received Resp:2\n", "Average bytes processed per file: 1\n",
                             "Processing Density ( r+w / filesizebytes )  3 / 0\n",
                             "OnFailure:ERROR mmap:BAIL MaxUnaligned:", "parallelio: pio:OFF pioThreads:10  syncio:OFF\n",
                             "  ??           Sent:0  Received Resp:0\n"})
        EXPECT_NE(v.find(line), std::string::npos) << line << "\n" << v;
    EXPECT_NE(v.find("UsrIO: "), std::string::npos) << v;
    EXPECT_EQ(run(fd, "CLEAR"), "CLEAR");
    EXPECT_EQ(run(fd, "STATS"), "0|0|0|0|0|0");
    EXPECT_EQ(run(fd, "CORMEM STATS").rfind("SAMMEM STATS ", 0), 0u);
    EXPECT_EQ(run(fd, "CORMEM"), "Unknown cormem option []\n");
    EXPECT_EQ(run(fd, "cormem check 1"), "OK");
    dev_close(fd);
}

// Fuse request texts without terminators end within their fields: the host the probe goes to
// is the host field's first 63 characters, not the host run on into the share and beyond.
TEST_F(Corvanefsmod, FuseRequestTextsEndWithinTheirFields)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    CorvaneConfig c = config(fd);
    c.logLevel = 10;
    ASSERT_EQ(ioc(fd, FSF_IOC_SETCONFIG, &c), 0);
    FuseRequest r;
    memset(r.mount, 'm', sizeof r.mount);
    memset(r.host, 'h', sizeof r.host);
    memset(r.share, 's', sizeof r.share);
    memset(&r.index, 'x', sizeof r - offsetof(FuseRequest, index));
    command("msgs clear");
    FuseCall fuse(fd, r);
    int rc = 0;
    Item it = readItem(fd, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::string(reinterpret_cast<DgramRelay *>(it.data())->address), std::string(63, 'h'));
    answer(fd, it, FSF_DGRAM_OFFSET, 1106);
    ASSERT_TRUE(fuse.finishes());
    EXPECT_EQ(fuse.rc, 1106);
    std::string want = "IOCTL addFused mount:[" + std::string(127, 'm') + "] share:[" + std::string(63, 's') +
                       "] host:[" + std::string(63, 'h') + "]";
    EXPECT_NE(messages().find(want), std::string::npos) << messages();
    dev_close(fd);
}

} // namespace
