// Request-item services in process, on a service buffer of the daemon's size: the protected-LUN
// list and the files it may read, the datagram relay, counts that disagree with the bytes
// received, unknown functions, the log destinations a LOG item may name, and the options.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "clientd/cfs.h"
#include "clientd/testing/testfiles.h"
#include "corvane/fserrors.h"
#include "corvane/paths.h"
#include "corvane/volinfo.h"
#include "runtime/core/log.h"
#include "runtime/user/dgram.h"

namespace {

using clienttest::readFile;
using clienttest::writeFile;

// One service buffer, exactly as large as the daemon's, so that a handler writing past it is
// caught by the address sanitizer.
struct Buffer {
    // The trailing parentheses zero the array, so even a buffer that was never set starts with a
    // zero function, result and length. The array is a heap block of its own with nothing of the
    // test behind its last byte.
    std::unique_ptr<unsigned char[]> p{new unsigned char[CFS_BUFSIZE]()};
    FsfItemHeader *item() { return reinterpret_cast<FsfItemHeader *>(p.get()); }
    char *data() { return reinterpret_cast<char *>(FsfItem_Data(item())); }
    // Wipes the whole buffer first, so neither the result nor the bytes of an earlier case
    // survive, and a string shorter than the data space is followed by a zero byte, which the path
    // items need. nvalid counts the data without that zero byte, and nalloc is whatever the caller
    // claims. Nothing checks the length: data must fit in CFS_BUFSIZE after the item head.
    void set(int function, int nalloc, const std::string &data)
    {
        memset(p.get(), 0, CFS_BUFSIZE);
        item()->function = function;
        item()->nalloc = nalloc;
        item()->nvalid = (int)data.size();
        memcpy(this->data(), data.data(), data.size());
    }
};

// Gives each test a client directory of its own under /tmp and points SOLHOST_ROOT at it, so items
// can name paths such as /opt/Corvane/devices.txt while the files lie below the test's root. The
// log goes to a file in that root, which lets a test look for what a handler reported.
class Items : public ::testing::Test {
protected:
    std::string root, dir;
    void SetUp() override
    {
        // The counter keeps roots apart within one process and the pid keeps parallel runs apart.
        static int seq;
        root = "/tmp/clientd-items-" + std::to_string(getpid()) + "-" + std::to_string(++seq);
        dir = root + CORVANE_DIR;
        std::filesystem::create_directories(dir);
        // The modes are set explicitly because create_directories leaves them to the umask, and a
        // directory open to others could change which files the handlers accept.
        chmod(root.c_str(), 0755);
        chmod(dir.c_str(), 0755);
        // The variable goes in before cfs_setRootPaths, which gets no argument and so can't be
        // told the root in the call.
        setenv("SOLHOST_ROOT", root.c_str(), 1);
        cfs_setRootPaths();
        g_LocalLogLevel = LOG_LEVEL_ERROR;
        OSL_SetLog(&g_LocalLogLevel, (root + "/log").c_str(), "itemstest");
    }
    void TearDown() override
    {
        // Tests change this global level, so it is put back here, and the log returns to the
        // screen before the directory that holds its file is removed.
        g_LocalLogLevel = LOG_LEVEL_ERROR;
        OSL_SetLog(&g_LocalLogLevel, "SCREEN", "itemstest");
        unsetenv("SOLHOST_ROOT");
        std::filesystem::remove_all(root);
    }
};

// The path is sent without the root, and the answer replaces it in the same data space. The empty
// line of the list yields nothing. Each name has 8 characters and a closing bar, so two names give
// 2 * 9 = 18 bytes in nvalid.
TEST_F(Items, BlockLunListGivesBaseNamesOfAPrivateListOnly)
{
    writeFile(dir + "/devices.txt", "/dev/rdsk/c1t0d0s2\n\nc2t0d0s2\n", 0644);
    writeFile(dir + "/open.txt", "/dev/rdsk/c3t0d0s2\n", 0666);
    std::filesystem::create_symlink("/etc/hostname", dir + "/link.txt");
    Buffer b;
    b.set(FSF_COMMAND_BLOCKLUNLIST, 73728, "/opt/Corvane/devices.txt");
    EXPECT_EQ(doBlockLunList(b.item()), 0);
    EXPECT_EQ(std::string(b.data()), "c1t0d0s2|c2t0d0s2|");
    EXPECT_EQ(b.item()->nvalid, 18);

    // Refused paths answer -1 and leave the item as it came.
    for (const char *path : {"/opt/Corvane/missing.txt", "/etc/hostname", "/opt/Corvane/../../etc/hostname",
                             "/opt/Corvane/open.txt", "/opt/Corvane/link.txt"}) {
        SCOPED_TRACE(path);
        b.set(FSF_COMMAND_BLOCKLUNLIST, 73728, path);
        EXPECT_EQ(doBlockLunList(b.item()), -1);
        EXPECT_EQ(std::string(b.data()), path);
        EXPECT_EQ(b.item()->nvalid, (int)strlen(path));
    }
}

TEST_F(Items, BlockLunListStaysInsideTheServiceBuffer)
{
    // Far more names than the buffer holds, with the data space the driver asks for.
    std::string list;
    // The loop ends after about 11,350 lines. Their base names with bars would take some 136,000
    // bytes, far beyond the 73728 asked for, so the handler has to stop in the middle of the list.
    for (int i = 0; list.size() < 250000; i++) list += "/dev/rdsk/c" + std::to_string(i) + "t0d0s2\n";
    writeFile(dir + "/devices.txt", list);
    Buffer b;
    b.set(FSF_COMMAND_BLOCKLUNLIST, 73728, "/opt/Corvane/devices.txt");
    ASSERT_EQ(doBlockLunList(b.item()), 0);
    int n = b.item()->nvalid;
    // The lower bound shows that a list too long is cut near the end of the space and not dropped,
    // while the call still returns 0.
    EXPECT_GT(n, 70000);
    EXPECT_LE(n + (int)FSF_ITEM_OVERHEAD, CFS_BUFSIZE) << "the write-back would read past the buffer";
    EXPECT_LT(n, CFS_MAXDATA);
    // The text must end with a zero byte inside the data space, and nvalid must not count that
    // byte.
    EXPECT_EQ((int)strnlen(b.data(), CFS_MAXDATA), n);
}

TEST_F(Items, DatagramRelayCarriesOneExchange)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back. Since the
    // socket is bound before the relay sends, a datagram that arrives before the thread reaches
    // recvfrom waits in the socket.
    ASSERT_EQ(bind(s, (sockaddr *)&a, sizeof a), 0);
    socklen_t al = sizeof a;
    getsockname(s, (sockaddr *)&a, &al);
    std::thread echo([s] {
        char buf[2048];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
        if (n > 0) {
            std::string reply = "reply:" + std::string(buf, (size_t)n);
            sendto(s, reply.data(), reply.size(), 0, (sockaddr *)&from, fl);
        }
    });
    DgramRelay relay{};
    strcpy(relay.address, "127.0.0.1");
    // The relay head takes the port in host byte order, hence the conversion from the socket
    // address.
    relay.port = ntohs(a.sin_port);
    relay.timeout = 5;
    std::string dgram(60, 'q');
    Buffer b;
    b.set(FSF_COMMAND_DGRAM, 65608, std::string((char *)&relay, sizeof relay) + dgram);
    CFS_Dispatch(b.item(), -1);
    // The thread ends only after it has received a datagram, so this join would hang if the relay
    // sent nothing.
    echo.join();
    close(s);
    EXPECT_EQ(b.item()->result, 0);
    // The reply is "reply:" plus the 60 bytes sent, 6 + 60 = 66, and it lies behind the relay
    // head, which still counts in nvalid.
    ASSERT_EQ(b.item()->nvalid, FSF_DGRAM_OFFSET + 66);
    EXPECT_EQ(std::string(b.data() + FSF_DGRAM_OFFSET, 66), "reply:" + dgram);

    // An item too short to hold a datagram sends nothing and answers an empty reply.
    b.set(FSF_COMMAND_DGRAM, 65608, std::string((char *)&relay, 40));
    CFS_Dispatch(b.item(), -1);
    EXPECT_NE(b.item()->result, 0);
    EXPECT_EQ(b.item()->nvalid, FSF_DGRAM_OFFSET);
}

TEST_F(Items, GetFdsRefusesDiskCountsTheItemDoesNotHold)
{
    std::filesystem::create_directories(root + "/dev/rdsk");
    struct Case {
        uint32_t nDisks;
        int nvalid;
    } cases[] = {{6001, VolInfo_Size(3)}, {3, VOLINFO_HEADSIZE}, {3, VolInfo_Size(3) - 1}, {1, 50}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nDisks);
        std::string vol(VolInfo_Size(3), '\0');
        auto *vi = reinterpret_cast<VolInfo *>(vol.data());
        vi->nDisks = c.nDisks;
        vi->BlockSize = 512;
        Buffer b;
        b.set(FSF_COMMAND_GETFDS, c.nvalid, vol.substr(0, (size_t)c.nvalid));
        EXPECT_EQ(doFDs(-1, b.item()), -1);
    }
    EXPECT_EQ(readFile(root + "/log").find("found sig"), std::string::npos) << "no disk was searched";
}

TEST_F(Items, UnknownFunctionComesBackMarkedAndUnchanged)
{
    Buffer b;
    b.set(42, 100, "payload");
    // The result word is preset so that a dispatcher that writes 0 or -1 there for a function it
    // doesn't know would show. Only the function field may change, to -1.
    b.item()->result = 5;
    CFS_Dispatch(b.item(), -1);
    EXPECT_EQ(b.item()->function, -1);
    EXPECT_EQ(b.item()->nvalid, 7);
    EXPECT_EQ(b.item()->result, 5);
    EXPECT_EQ(std::string(b.data()), "payload");
}

TEST_F(Items, LogItemMayNameOnlyTheSystemLogTheScreenOrAFileOfTheClientDirectory)
{
    std::string outside = root + "/elsewhere.log";
    struct Case {
        std::string dest;
        int result;
        std::string created;
    } cases[] = {
        {outside, -1, ""},
        {"/opt/Corvane/../elsewhere.log", -1, ""},
        {"corvanefs.log", 0, dir + "/corvanefs.log"},
        {"/opt/Corvane/debug.log", 0, dir + "/debug.log"},
        {"SCREEN", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dest);
        FsfSetLogLevel req{};
        req.level = 4;
        snprintf(req.dest, sizeof req.dest, "%s", c.dest.c_str());
        Buffer b;
        b.set(FSF_COMMAND_SETLOGLEVEL, sizeof req, std::string((char *)&req, sizeof req));
        // Reset for each case, so the 4 found afterwards must come from this item and not from the
        // one before.
        g_LocalLogLevel = 2;
        doSetLogLevel(b.item());
        EXPECT_EQ(g_LocalLogLevel, 4) << "the level is taken either way";
        EXPECT_EQ(CFS_ApplyLogDestination(c.dest.c_str()), c.result);
        if (!c.created.empty()) {
            struct stat st;
            ASSERT_EQ(stat(c.created.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(outside)) << "the root daemon appended to a file of the sender's choice";
}

TEST_F(Items, MountScanFusesEachNfsMountOnceThroughTheToolWithoutAShell)
{
    std::filesystem::create_directories(root + "/usr/sbin");
    writeFile(root + CFS_MOUNT_PROGRAM,
              "#!/bin/sh\n[ \"$1\" = -p ] || exit 1\n"
              "echo 'srv:/e - /mnt/a nfs - no rw'\necho 'srv:/e - /mnt/a nfs - no rw'\n"
              "echo 'srv:/f - /mnt/b nfs4 - no rw'\necho '/dev/dsk/c1t0d0s0 - /x ufs - no rw'\n"
              "echo 'srv:/g - /mnt/c nfs - no rw'\n",
              0755);
    // Writes each argument on a line of its own and closes the call with "--", so a path split at
    // a blank would show up as two lines.
    writeFile(root + CFS_TOOL, "#!/bin/sh\nprintf '%s\\n' \"$@\" -- >> \"$SOLHOST_ROOT/calls\"\n", 0755);
    resetMounts();
    ScanMounts();
    EXPECT_EQ(readFile(root + "/calls"), "fuse\n/mnt/a\n--\nfuse\n/mnt/c\n--\n");

    // A mount path from an item reaches the tool as one argument, whatever it holds.
    unlink((root + "/calls").c_str());
    doFuseCommand("/mnt/x y;$(touch z)|w");
    doUnfuseCommand("/mnt/q r");
    // The file is read straight after the calls, so both must wait for the tool to finish before
    // they return.
    EXPECT_EQ(readFile(root + "/calls"), "fuse\n/mnt/x y;$(touch z)|w\n--\nunfuse\n/mnt/q r\n--\n");
}

TEST(DaemonOptions, LevelsAndServiceProcesses)
{
    struct Case {
        std::vector<std::string> args;
        int status, level, servers, noFork;
        // A level of 15 is brought down to 11, and -3 ends at 2. Process counts 0 and 100 are
        // reported on standard output and leave the default of 3. A repeated -d still gives 1.
        std::string out;
    } cases[] = {
        {{}, 0, 2, 3, 0, ""},
        {{"-l", "15"}, 0, 11, 3, 0, ""},
        {{"-l", "-3"}, 0, 2, 3, 0, ""},
        {{"-t", "0"}, 0, 2, 3, 0, "Illegal value: [0]\n"},
        {{"-t", "100"}, 0, 2, 3, 0, "Illegal value: [100]\n"},
        {{"-d", "-d", "-t", "7", "-l", "6"}, 0, 6, 7, 1, ""},
        {{"-x"}, 1, 2, 3, 0, ""},
        {{"-?"}, 1, 2, 3, 0, ""},
    };
    for (const Case &c : cases) {
        std::vector<char *> argv{const_cast<char *>("corvanefs")};
        for (const std::string &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
        // Laid out as main receives it, with a null pointer after the last argument that argc does
        // not count. The parser runs once per case in this one process, so it must begin its scan
        // afresh each time.
        argv.push_back(nullptr);
        CfsOptions o;
        testing::internal::CaptureStdout();
        int r = CFS_ParseOptions((int)argv.size() - 1, argv.data(), &o);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(r, c.status);
        // After a refused option the fields of o carry no promise, so they are compared only on
        // success.
        if (r == 0) {
            EXPECT_EQ(o.logLevel, c.level);
            EXPECT_EQ(o.servers, c.servers);
            EXPECT_EQ(o.noFork, c.noFork);
        }
    }
}

}  // namespace
