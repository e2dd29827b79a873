// Corvaneconfig as a real process against the driver's stand-in in a kernel host (root): the
// interactive loop on standard input, its own commands and their replies and exit statuses,
// fusing from the mount table under the fuse semaphore, and the refusals that keep a fuse from
// hanging, from naming another mount, or from going through a semaphore others can reach.
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "clientd/cfs.h"
#include "config/cfg.h"
#include "clientd/testing/clienthost.h"

namespace {

using clienttest::readFile;
using clienttest::writeFile;

// Runs the built tool as a child process under a scratch root and compares its output, its exit
// status and what the fake driver recorded. Each test starts with one mount in that root's mount
// table and no daemon; those that fuse first call daemonPresent, and then start the tool through
// tool1 or fork. A derived fixture adds disk images with ownership marks, and one test calls the
// table printer directly. The driver's counters show whether a refused command reached it.
class Tool : public clienttest::ClientHost {
protected:
    std::string tool = clienttest::kBin + "Corvaneconfig";
    std::string mnt;
    int presence = -1;

    void SetUp() override
    {
        ClientHost::SetUp();
        // A skip or fatal failure in the base SetUp returns just from that function, so the rest
        // must be left out here.
        if (IsSkipped() || HasFatalFailure()) return;
        mnt = root + "/mnt/data";
        std::filesystem::create_directories(mnt);
        // Fields are separated by tabs, the form in which findServerName keeps blanks inside a
        // mount point.
        writeFile(root + "/etc/mnttab", "srv1:/export/data\t" + mnt + "\tnfs\trw\t0\n");
    }
    void TearDown() override
    {
        if (presence >= 0) close(presence);
        ClientHost::TearDown();
    }
    // What a running client daemon holds.
    void daemonPresent()
    {
        // The descriptor is kept in the fixture because the flock lasts only while it is open;
        // TearDown closes it.
        presence = open((root + CFS_PRESENCE_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(presence, 0);
        ASSERT_EQ(flock(presence, LOCK_EX | LOCK_NB), 0);
    }
    // Puts the program's path before the arguments, feeds in as standard input and collects the
    // output in out.
    int tool1(std::vector<std::string> args, std::string *out, const std::string &in = "")
    {
        args.insert(args.begin(), tool);
        return run(args, in, out);
    }
};

TEST_F(Tool, InteractiveLoopReadsStandardInputUntilQuit)
{
    std::string out;
    EXPECT_EQ(tool1({}, &out, "# a comment\n\nstats\nVSTATS all\nquit\nstats\n"), 0);
    // Five prompts for the five lines read: the comment and the empty line leave theirs bare, and
    // quit ends the tool after the last one.
    EXPECT_EQ(out, "Command> Command> Command> ECHO stats\nCommand> ECHO VSTATS all\nCommand> ");
    EXPECT_EQ(commands(), "stats\nVSTATS all\n") << "the comment, the empty line and what follows quit never ran";

    // Quiet: no prompt and no reply, but SEMCLEAR still says OK; the end of input ends it.
    EXPECT_EQ(tool1({"-d"}, &out, "lease 2000 3000\nsemclear\n"), 0);
    // The lease reply is suppressed, while SEMCLEAR prints its OK directly and so gets through.
    EXPECT_EQ(out, "OK\n");
    EXPECT_EQ(info().semclears, 1);
}

TEST_F(Tool, CommandsFromTheArgumentsWithTheirRepliesAndStatuses)
{
    // showReply adds a newline, so replies that already end in one show two. The empty reply of UP
    // becomes a blank line, results of -1 become status 255, and the relative unfuse path and the
    // bad device names give 0.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{"STATS"}, "ECHO STATS\n", 0},
        {{"maps", "10", "5000"}, "ECHO maps 10 5000\n", 0},
        {{"UP", "3"}, "do sem f:3 up:1 shared:3\n\n", 255},   // the driver refuses it
        {{"shutdown"}, "Failed to shutdown:-1\n", 255},
        {{"unfuse", "mnt"}, "Not a valid fuse path\n\n", 0},
        {{"OWNER", "../../etc/x"}, "ERROR|Invalid device name [../../etc/x]\n\n", 0},
        {{"OWNER", "a/b", "me"}, "ERROR|Invalid device name [a/b]\n\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::string out;
        EXPECT_EQ(tool1(c.args, &out), c.status);
        EXPECT_EQ(out, c.out);
    }
    // UP and SHUTDOWN have ioctls of their own and the rejected names stop in the tool, so just
    // two lines reach the command language.
    EXPECT_EQ(commands(), "STATS\nmaps 10 5000\n");
}

TEST_F(Tool, FuseTakesServerAndExportFromTheMountTableAndListsFusedMounts)
{
    daemonPresent();
    std::string out;
    EXPECT_EQ(tool1({"fuse", mnt}, &out), 0);
    EXPECT_EQ(out, "Success\n");
    FakeInfo i = info();
    // One hook for one fuse: the mount point is hooked before the request goes out.
    EXPECT_EQ(i.hooks, 1);
    EXPECT_EQ(std::string(i.lastFuse[0]), mnt);
    EXPECT_EQ(std::string(i.lastFuse[1]), "srv1");
    EXPECT_EQ(std::string(i.lastFuse[2]), "/export/data");

    // Without a path the mount point is empty, which turns FUSE into the listing.
    EXPECT_EQ(tool1({"FUSE"}, &out), 0);
    EXPECT_EQ(out, "OK|" + mnt + ",srv1,/export/data\n");

    // A prefix of a mount point is no mount point; the driver is not asked.
    EXPECT_EQ(tool1({"fuse", root + "/mnt"}, &out), 255);
    EXPECT_EQ(out, "ERROR|Failed to verify NFS mount point [" + root + "/mnt]. Make sure the name is correct.\n\n");
    // Still the one fuse from above, so the failed lookup ended before the driver was asked.
    EXPECT_EQ(info().fuses, 1);

    // The driver's error number becomes the reply's reason and the exit status.
    fuseResult(1106);
    // 1106 less four times 256 is 82, the status a parent process sees.
    EXPECT_EQ(tool1({"fuse", mnt}, &out), 1106 & 0xff);
    EXPECT_EQ(out, "XQR1028W getVolumeInfo: Transaction failed with  1106 do_fuse: [" + mnt +
                       "] [srv1] [/export/data]\nERROR|Host [srv1] is not responding; \nProbably not running "
                       "Corvane. Fuse [" + mnt + "] failed.\n\n");
    fuseResult(-125);
    // -125 keeps its low eight bits, 256 - 125 = 131.
    EXPECT_EQ(tool1({"fuse", mnt}, &out), 131);

    EXPECT_EQ(tool1({"unfuse", mnt}, &out), 0);
    EXPECT_EQ(out, "Success\n");
}

TEST_F(Tool, FuseWithoutADaemonIsRefusedInsteadOfWaitingForEver)
{
    std::string out;
    EXPECT_EQ(tool1({"fuse", mnt}, &out), FSF_E_QKILLED & 0xff);
    EXPECT_EQ(out, "ERROR|No Corvane client daemon is running. Fuse [" + mnt + "] not attempted.\n\n");
    FakeInfo i = info();
    EXPECT_EQ(i.fuses, 0);
    // No hook either: the daemon is looked for before the mount point is opened.
    EXPECT_EQ(i.hooks, 0);
}

TEST_F(Tool, NamesTooLongForTheRequestAreRefusedNotCut)
{
    daemonPresent();
    // Each of the three entries has one part too long: a directory name of 130 characters, an
    // export of 71 or a host of 64.
    std::string longMnt = root + "/mnt/" + std::string(130, 'm');
    std::string longShare = root + "/mnt/s";
    std::string longHost = root + "/mnt/h";
    // The directories exist and a daemon is present, so the length is what remains to cause a
    // refusal.
    for (const std::string &d : {longMnt, longShare, longHost}) std::filesystem::create_directories(d);
    writeFile(root + "/etc/mnttab", "srv1:/export/x\t" + longMnt + "\tnfs\trw\t0\n" + "srv1:/" + std::string(70, 'e') +
                                        "\t" + longShare + "\tnfs\trw\t0\n" + std::string(64, 'h') + ":/e\t" +
                                        longHost + "\tnfs\trw\t0\n");
    for (const std::string &m : {longMnt, longShare, longHost}) {
        SCOPED_TRACE(m.size());
        std::string out;
        EXPECT_EQ(tool1({"fuse", m}, &out), 255);
        // rfind from position 0 can match only at the start, so this tests the prefix.
        EXPECT_EQ(out.rfind("ERROR|", 0), 0u) << out;
    }
    std::string out;
    EXPECT_EQ(tool1({"unfuse", longMnt}, &out), 255);
    FakeInfo i = info();
    EXPECT_EQ(i.fuses, 0);
    // Neither counter moved, so no shortened name was sent to the driver.
    EXPECT_EQ(i.unfuses, 0);
}

TEST_F(Tool, AMountPointWithABlankOrBarIsOneArgument)
{
    daemonPresent();
    // A blank would split the joined command line and a bar is a separator of the command
    // language; both must survive as part of the path.
    for (const char *name : {"my data", "a|b"}) {
        SCOPED_TRACE(name);
        std::string m = root + "/mnt/" + std::string(name);
        std::filesystem::create_directories(m);
        writeFile(root + "/etc/mnttab", "srv1:/export/data\t" + m + "\tnfs\trw\t0\n");
        std::string out;
        EXPECT_EQ(tool1({"fuse", m}, &out), 0) << out;
        EXPECT_EQ(std::string(info().lastFuse[0]), m);
        EXPECT_EQ(tool1({"unfuse", m}, &out), 0) << out;
    }
    EXPECT_EQ(info().unfuses, 2);
    std::string cmds = commands();
    // The driver's record shows the path it received, whole and not cut at the blank.
    EXPECT_NE(cmds.find("#UNFUSE " + root + "/mnt/my data\n"), std::string::npos) << cmds;
    EXPECT_NE(cmds.find("#UNFUSE " + root + "/mnt/a|b\n"), std::string::npos) << cmds;
}

TEST_F(Tool, AFuseSemaphoreOthersCanReachIsNotUsed)
{
    daemonPresent();
    // Made beforehand with the key the tool will compute for this root, and with the segment's
    // size of 52 bytes. Mode 0666 lets others in, so the tool finds it and must turn it down.
    int id = shmget(ftok(root.c_str(), 'C'), 52, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(id, 0);
    std::string out;
    // The status is 0 even for this refusal, so the message and the untouched fuse counter carry
    // the proof.
    EXPECT_EQ(tool1({"fuse", mnt}, &out), 0);
    EXPECT_EQ(out, "Corvaneconfig shmget failed: Permission denied\n");
    EXPECT_EQ(info().fuses, 0);
}

TEST_F(Tool, ToolsStartedTogetherFuseOneAfterTheOther)
{
    daemonPresent();
    int fd = dev_open(node().c_str(), O_RDWR);
    // The delay keeps each fuse inside the driver for a while, so tools running without the
    // semaphore would overlap there.
    ASSERT_EQ(dev_ioctl(fd, FAKE_FUSEDELAY, 200), 0);
    dev_close(fd);
    std::vector<pid_t> tools;
    for (int k = 0; k < 4; k++) {
        pid_t p = fork();
        if (p == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl(tool.c_str(), tool.c_str(), "fuse", mnt.c_str(), (char *)nullptr);
            // Reached only if execl fails. It ends the child before it can run on as a second copy
            // of the test program, and 127 makes the check on reap fail.
            _exit(127);
        }
        tools.push_back(p);
    }
    // All tools are awaited before the counters are read, so the four fuses are complete by then.
    for (pid_t p : tools) EXPECT_EQ(clienttest::reap(p), 0);
    FakeInfo i = info();
    EXPECT_EQ(i.fuses, 4);
    // The highest number of fuses in the driver at one time; 1 means that they took turns.
    EXPECT_EQ(i.maxInFuse, 1);
}

TEST_F(Tool, NoDriverMeansThreeMessagesAndStatusZero)
{
    // Tries to unload the module until the command succeeds, so that the tool's open has no device
    // to find.
    ASSERT_TRUE(waitFor([&] { return command("modunload corvanefsmod") == 0; }));
    std::string out;
    EXPECT_EQ(tool1({"stats"}, &out), 0);
    EXPECT_NE(out.find("Open: "), std::string::npos) << out;
    EXPECT_NE(out.find("Likely the Corvane driver has not been loaded.\n"), std::string::npos) << out;
}

}  // namespace

namespace {

// Adds this host's name and raw disk images to the fixture, so that ownership marks can be read
// and changed.
class ToolOwner : public Tool {
protected:
    std::string me;
    void SetUp() override
    {
        Tool::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The last byte stays zero, because gethostname need not end a name that it cuts.
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        me = host;
        writeFile(root + "/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 " + me + "\n");
    }
    std::string disk(const std::string &name, const std::string &mark)
    {
        std::string p = root + "/dev/rdsk/" + name;
        // An image of 64 blocks of 512 bytes, 32768 in all, with the mark at the start of the
        // second block.
        std::string img(64 * 512, '\0');
        memcpy(&img[512], mark.data(), mark.size());
        writeFile(p, img, 0600);
        return p;
    }
    // c_str() ends the result at the first zero byte, dropping the block's padding; the new string
    // is made before the temporary goes away.
    static std::string markOf(const std::string &path) { return readFile(path).substr(512, 512).c_str(); }
};

TEST_F(ToolOwner, OwnerListsChecksAndKeepsTheInfoOfMarks)
{
    std::string other = disk("c1t0d0s2", "MNGD|db disks|otherhost+");
    std::string mine = disk("c2t0d0s2", "MNGD|db disks|" + me + "+");
    std::string out;

    // Another host's disk is not cleared; the reply names the path it read.
    EXPECT_EQ(tool1({"OWNER", "c1t0d0s2", "-"}, &out), 0);
    EXPECT_EQ(out, "ERROR|We do not own " + other + " so we can not change ownership\n\n");
    // The mark itself is read again, since the status is 0 for a refusal too.
    EXPECT_EQ(markOf(other), "MNGD|db disks|otherhost+");

    // A new owner without info keeps the disk's info.
    EXPECT_EQ(tool1({"OWNER", "c2t0d0s2", "alpha"}, &out), 0);
    // Success writes no reply, so only showReply's newline appears.
    EXPECT_EQ(out, "\n");
    EXPECT_EQ(markOf(mine), "MNGD|db disks|alpha+");

    // The list as a table: number, info, device, SCSI identity, owner.
    EXPECT_EQ(tool1({"OWNER"}, &out), 0);
    EXPECT_EQ(out, "\t0\tdb disks\tc1t0d0s2\tSOLHOST LOOP DISK       \totherhost\n"
                   "\t1\tdb disks\tc2t0d0s2\tSOLHOST LOOP DISK       \talpha\n");
}

}  // namespace

namespace {

TEST(OwnerTable, ColumnsInTheirOrderWithEmptyAndDashFields)
{
    testing::internal::CaptureStdout();
    // Record 0 loses the '+' from its owner and its dash info, record 1 has a dash for owner, and
    // record 2 stops after two fields. The closing bar makes an empty record, which prints no row.
    displayOwnerList("OWNER LIST|0;c1t0d0s2;;hostA+;-|1;c2t0d0s2;VEND PROD;-;db disks|2;c3t0d0s2|");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\t0\t\tc1t0d0s2\t\thostA\n"
              "\t1\tdb disks\tc2t0d0s2\tVEND PROD\t\n"
              "\t2\t\tc3t0d0s2\t\t\n");
}

}  // namespace
