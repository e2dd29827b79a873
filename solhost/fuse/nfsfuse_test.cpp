// Ordinary programs in client hosts on an NFS mount of the kernel host, through its FUSE front
// end, against the server host's file system.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "solhost/host/host_fixture.h"

namespace solhost {
namespace {

// Gives each test a server host exporting /export/data and a client host with that export on
// /mnt/data. mounted_ lists the hosts whose /mnt/data TearDown must unmount, so a test that
// unmounts by itself has to clear it.
class NfsFuseTest : public HostTest {
  protected:
    void SetUp() override
    {
        HostTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked here
        // too.
        if (IsSkipped())
            return;
        srv_ = addHost("nfs-srv");
        ASSERT_NE(srv_, nullptr);
        std::string err;
        // The server must answer before client() runs, because client() mounts the export at once.
        ASSERT_EQ(srv_->startNfsd("/export/data", &err), 0) << err;
        cli_ = client("nfs-cli");
        ASSERT_NE(cli_, nullptr);
    }
    void TearDown() override
    {
        // Every mount made goes, and with it the FUSE mount.
        for (Host *h : mounted_) {
            std::string out;
            // EXPECT rather than ASSERT, so that one failed umount does not keep the remaining
            // hosts from being unmounted.
            EXPECT_EQ(h->run({"/usr/sbin/umount", "/mnt/data"}, &out), 0) << out;
            EXPECT_FALSE(fuseMounted(h, "/mnt/data"));
        }
        // Comes last, since the umount commands above still run inside the hosts.
        HostTest::TearDown();
    }
    // A client host with its kernel host and the server's export on /mnt/data.
    Host *client(const std::string &name)
    {
        Host *h = addHost(name);
        std::string err, out;
        if (!h || h->startKernel(&err) != 0) {
            // ASSERT macros work only in functions returning void, so the failure is recorded here
            // and the caller checks for null.
            ADD_FAILURE() << "kernel host: " << err;
            return nullptr;
        }
        if (sh(h, "mkdir -p /mnt/data && /usr/sbin/mount -F nfs " + srv_->name() +
                      ":/export/data /mnt/data", &out) != 0) {
            ADD_FAILURE() << "mount: " << out;
            return nullptr;
        }
        // Registered only once the mount has succeeded; otherwise TearDown would fail on a mount
        // that was never made.
        mounted_.push_back(h);
        return h;
    }
    static int sh(Host *h, const std::string &script, std::string *out = nullptr)
    {
        return h->run({"/bin/sh", "-c", script}, out);
    }
    // Whether a FUSE mount is at dir in h's mount namespace (read there: this process's
    // /proc/self is not the host's).
    static bool fuseMounted(Host *h, const std::string &dir)
    {
        // Matches a line such as "src /mnt/data fuse.x rw": a first field without blanks, then
        // dir, then a type that begins with fuse. The blank after dir keeps /mnt/data2 from
        // matching.
        return sh(h, "grep -q '^[^ ]* " + dir + " fuse' /proc/self/mounts") == 0;
    }
    // The file as this process opens it on the server, past the NFS mount, so a check on it shows
    // what really arrived there.
    std::string srvFile(const std::string &p) const { return srv_->path("/export/data/" + p); }

    Host *srv_ = nullptr, *cli_ = nullptr;
    std::vector<Host *> mounted_;
};

TEST_F(NfsFuseTest, ProgramsSeeAndChangeTheServersFiles)
{
    std::string out;
    // With set -e the script ends at the first command that fails, so the one status checked
    // covers all of them.
    ASSERT_EQ(sh(cli_, "set -e; cd /mnt/data\n"
                       "printf 'one\\ntwo\\n' >a.txt\n"
                       "dd if=/dev/zero of=z.bin bs=64k count=16 status=none\n"
                       "cp a.txt b.txt\n"
                       "mv b.txt c.txt\n"
                       "mkdir -p dir/sub\n"
                       "ln -s a.txt lnk\n"
                       "echo three >>c.txt\n"
                       "cat lnk\n"
                       "stat -c '%s %F' z.bin dir lnk\n"
                       "ls\n",
                 &out),
              0)
        << out;
    // rfind with position 0 is a prefix test. The commands before cat print nothing, so the output
    // must begin with a.txt read through the link.
    EXPECT_EQ(out.rfind("one\ntwo\n", 0), 0u) << out;
    // 16 blocks of 64 KiB are 16 * 65536 = 1048576 bytes.
    EXPECT_NE(out.find("1048576 regular file\n"), std::string::npos) << out;
    EXPECT_NE(out.find("symbolic link\n"), std::string::npos) << out;
    // One unbroken run of names, so a b.txt left behind by mv would sort between a.txt and c.txt
    // and break the match.
    EXPECT_NE(out.find("a.txt\nc.txt\ndir\nlnk\nz.bin\n"), std::string::npos) << out;

    EXPECT_EQ(fileText(srvFile("a.txt")), "one\ntwo\n");
    // c.txt started as the copy of a.txt, was renamed from b.txt and then got one line appended.
    EXPECT_EQ(fileText(srvFile("c.txt")), "one\ntwo\nthree\n");
    EXPECT_NE(access(srvFile("b.txt").c_str(), F_OK), 0) << "renamed away";
    struct stat st;
    ASSERT_EQ(stat(srvFile("z.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1048576);
    ASSERT_EQ(stat(srvFile("dir/sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    char target[32] = {};
    // 5 is the length of "a.txt". readlink adds no terminator; the zeroed array and the byte held
    // back supply it.
    EXPECT_EQ(readlink(srvFile("lnk").c_str(), target, sizeof target - 1), 5);
    EXPECT_STREQ(target, "a.txt");

    // What the server changes, the client sees at once; what the client removes is gone.
    ASSERT_EQ(sh(srv_, "printf 'from the server' >/export/data/c.txt; chmod 600 /export/data/c.txt"), 0);
    ASSERT_EQ(sh(cli_, "set -e; cd /mnt/data\n"
                       "cat c.txt; echo\n"
                       "stat -c '%s %a' c.txt\n"
                       "truncate -s 4 c.txt\n"
                       "rm a.txt lnk\n"
                       "rmdir dir/sub dir\n"
                       "ls\n",
                 &out),
              0)
        << out;
    // c.txt has no newline of its own, hence the echo. Its 15 bytes and mode 600 are the server's
    // new values, and ls runs after the removals, so only two names are left.
    EXPECT_EQ(out, "from the server\n15 600\nc.txt\nz.bin\n");
    EXPECT_EQ(fileText(srvFile("c.txt")), "from");
    EXPECT_NE(access(srvFile("a.txt").c_str(), F_OK), 0);
    EXPECT_NE(access(srvFile("dir").c_str(), F_OK), 0);

    // Failures arrive as the program's errors.
    EXPECT_NE(sh(cli_, "cat /mnt/data/missing 2>&1", &out), 0);
    EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
    // The directory is filled on the server, so the refusal has to travel back through NFS and
    // FUSE to the client's rmdir.
    ASSERT_EQ(sh(srv_, "mkdir -p /export/data/full && touch /export/data/full/x"), 0);
    EXPECT_NE(sh(cli_, "rmdir /mnt/data/full 2>&1", &out), 0);
    EXPECT_NE(out.find("Directory not empty"), std::string::npos) << out;
}

TEST_F(NfsFuseTest, LargeCopiesAreExact)
{
    // /tmp is not among the directories a host has privately, so the client's shell and this
    // process see the same files.
    char tmpl[] = "/tmp/nfsfuse.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string out;
    // 5000001 bytes is no multiple of the block sizes used, so the copies end in a partial block:
    // 1220 * 4096 + 2881. The last check reads from the middle: skip=100 blocks of 4096 is offset
    // 409600, which cmp skips in src only, and 3 blocks are the 12288 bytes compared.
    ASSERT_EQ(sh(cli_, "set -e; head -c 5000001 /dev/urandom >" + dir + "/src\n"
                       "cp " + dir + "/src /mnt/data/big\n"
                       "dd if=/mnt/data/big of=" + dir + "/back bs=1M status=none\n"
                       "cmp " + dir + "/src " + dir + "/back\n"
                       "dd if=/mnt/data/big bs=4k skip=100 count=3 status=none | cmp - " + dir +
                       "/src -i 0:409600 -n 12288\n",
                 &out),
              0)
        << out;
    EXPECT_EQ(fileText(srvFile("big")), fileText(dir + "/src"));
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST_F(NfsFuseTest, WriteOnOneClientIsReadOnAnother)
{
    // client() also enters this host in mounted_, so TearDown unmounts both.
    Host *other = client("nfs-cli2");
    ASSERT_NE(other, nullptr);
    std::string out;
    ASSERT_EQ(sh(cli_, "printf 'first version' >/mnt/data/shared"), 0);
    ASSERT_EQ(sh(other, "cat /mnt/data/shared", &out), 0);
    EXPECT_EQ(out, "first version");
    // Nothing is cached on either side: an overwrite in place shows at once.
    ASSERT_EQ(sh(other, "printf 'SECOND' | dd of=/mnt/data/shared conv=notrunc status=none"), 0);
    // cli_ wrote the first version itself, so stale data kept on its side would show up here.
    ASSERT_EQ(sh(cli_, "cat /mnt/data/shared; stat -c ' %s' /mnt/data/shared", &out), 0);
    // The 6 bytes of SECOND replace "first " and notrunc keeps the other 7, so the size stays 13.
    EXPECT_EQ(out, "SECONDversion 13\n");
}

TEST_F(NfsFuseTest, MountTableAndUnmount)
{
    std::string tab = fileText(cli_->path("/etc/mnttab"));
    // Only the beginning is compared, because further options and fields follow. The whole text is
    // kept in tab to show later that failed mounts left it alone.
    EXPECT_EQ(tab.rfind("nfs-srv:/export/data\t/mnt/data\tnfs\trw,", 0), 0u) << tab;
    std::string out;
    ASSERT_EQ(cli_->run({"/usr/sbin/mount", "-p"}, &out), 0);
    EXPECT_NE(out.find("nfs-srv:/export/data - /mnt/data nfs - no rw,"), std::string::npos) << out;

    // A second mount on the same point, and what cannot be mounted, change nothing.
    ASSERT_EQ(sh(cli_, "mkdir -p /mnt/other"), 0);
    // Three refusals: a mount point already in use, a path the server does not export, and a
    // special without the colon between server and path.
    EXPECT_NE(cli_->run({"/usr/sbin/mount", "-F", "nfs", "nfs-srv:/export/data", "/mnt/data"}, &out), 0);
    EXPECT_NE(cli_->run({"/usr/sbin/mount", "-F", "nfs", "nfs-srv:/not/exported", "/mnt/other"}, &out), 0);
    EXPECT_NE(cli_->run({"/usr/sbin/mount", "-F", "nfs", "no-colon", "/mnt/other"}, &out), 0);
    EXPECT_EQ(fileText(cli_->path("/etc/mnttab")), tab);
    // The mount table of the namespace is checked as well as mnttab, since a failed mount could
    // leave a trace in either.
    EXPECT_NE(sh(cli_, "grep -q ' /mnt/other ' /proc/self/mounts"), 0);

    // A busy mount stays; once let go it unmounts, and the directory below shows again.
    ASSERT_EQ(sh(cli_, "touch /mnt/data/.below-not"), 0);
    // exec makes the sleep take over the shell's pid and working directory, so the pid returned is
    // the process that keeps the mount busy.
    pid_t holder = cli_->spawn({"/bin/sh", "-c", "cd /mnt/data && exec sleep 30"});
    ASSERT_GT(holder, 0);
    std::string cwd;
    // The shell needs time to reach its cd; trying umount earlier could succeed because nothing
    // holds the mount yet. Waits at most 100 * 50 ms = 5 s.
    for (int i = 0; i < 100 && cwd != "/mnt/data"; i++) {
        char buf[256] = {};
        if (readlink(("/proc/" + std::to_string(holder) + "/cwd").c_str(), buf, sizeof buf - 1) < 0 ||
            strcmp(buf, "/mnt/data") != 0)
            usleep(50 * 1000);
        else
            cwd = buf;
    }
    ASSERT_EQ(cwd, "/mnt/data");
    EXPECT_NE(cli_->run({"/usr/sbin/umount", "/mnt/data"}, &out), 0) << out;
    kill(holder, SIGKILL);
    // Signal 0 only asks whether the pid exists. It is no child of this process, so the loop polls
    // for up to 5 s instead of calling waitpid.
    for (int i = 0; i < 50 && kill(holder, 0) == 0; i++)
        usleep(100 * 1000);
    EXPECT_EQ(cli_->run({"/usr/sbin/umount", "/mnt/data"}, &out), 0) << out;
    // Nothing is mounted now, and a failed assertion before the new mount would otherwise make
    // TearDown unmount it again.
    mounted_.clear();
    EXPECT_EQ(fileText(cli_->path("/etc/mnttab")), "");
    EXPECT_NE(access(cli_->path("/mnt/data/.below-not").c_str(), F_OK), 0);
    // And it mounts again.
    ASSERT_EQ(cli_->run({"/usr/sbin/mount", "-F", "nfs", "nfs-srv:/export/data", "/mnt/data"}, &out), 0) << out;
    mounted_.push_back(cli_);
    EXPECT_EQ(access(cli_->path("/mnt/data/.below-not").c_str(), F_OK), 0);
}

// The kernel host reaches the files as root (the NFS server takes every call as root's, the
// local type's backing directory is the host's own): the type holds other users to the files'
// modes, on an nfs mount and on a lofs mount alike.
TEST_F(NfsFuseTest, OtherUsersAreHeldToTheFilesModes)
{
    struct Case {
        const char *type;
        Host *setup;        // where the files are made, as root, in dir
        std::string dir;
        const char *mnt;    // where the client sees them
    };
    // This second mount is unmounted at the end of the test, because TearDown knows only
    // /mnt/data.
    ASSERT_EQ(sh(cli_, "mkdir -p /var/tmp/back /mnt/loc && /usr/sbin/mount -F lofs /var/tmp/back /mnt/loc"), 0);
    const Case cases[] = {
        {"nfs", srv_, "/export/data", "/mnt/data"},
        {"lofs", cli_, "/var/tmp/back", "/mnt/loc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // Names the file where it is stored, not through the mount under test.
        auto file = [&](const std::string &p) { return c.setup->path(c.dir + "/" + p); };
        // sticky/other belongs to user 2000, so the test user 1000 owns neither the file nor its
        // directory and must not remove it.
        ASSERT_EQ(sh(c.setup, "set -e; cd " + c.dir + "; printf 'root data' >rootfile; chmod 644 rootfile\n"
                              "mkdir -m 755 closed; touch closed/f; mkdir closed/d; mkdir open; chmod 777 open\n"
                              "mkdir sticky; chmod 1777 sticky; touch sticky/other; chown 2000:2000 sticky/other"),
                  0);
        std::string out;
        // clear-groups drops root's extra groups, which could otherwise grant access. try prints
        // ok or no for each command, so an expected refusal does not end the script.
        ASSERT_EQ(cli_->run({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "/bin/sh", "-c",
                             std::string("cd ") + c.mnt + "\n"
                             "try() { name=$1; shift; if \"$@\" >/dev/null 2>&1; then echo $name=ok; else echo $name=no; fi; }\n"
                             "try read cat rootfile\n"
                             "try write sh -c 'echo x >>rootfile'\n"
                             "try trunc truncate -s 0 rootfile\n"
                             "try chmod chmod 666 rootfile\n"
                             "try rm rm -f rootfile\n"
                             "try rmclosed rm -f closed/f\n"
                             "try rmdir rmdir closed/d\n"
                             "try create sh -c 'echo x >closed/new'\n"
                             "try mkdir mkdir closed/x\n"
                             "try symlink ln -s rootfile closed/l\n"
                             "try link ln closed/f closed/f2\n"
                             "try mv mv rootfile open/stolen\n"
                             "try own sh -c 'echo mine >open/mine'\n"
                             "try ownchmod chmod 600 open/mine\n"
                             "try stickyother rm -f sticky/other\n"
                             "try stickymine sh -c 'touch sticky/mine && rm sticky/mine'\n"},
                            &out),
                  0)
            << out;
        // Removal and renaming depend on the directory: rm fails on rootfile because its parent is
        // root's, and mv fails for the same reason although open is writable. In the sticky
        // directory the user may remove only what it owns.
        EXPECT_EQ(out, "read=ok\nwrite=no\ntrunc=no\nchmod=no\nrm=no\nrmclosed=no\nrmdir=no\ncreate=no\n"
                       "mkdir=no\nsymlink=no\nlink=no\nmv=no\nown=ok\nownchmod=ok\nstickyother=no\nstickymine=ok\n");
        // An error alone is not enough; the stored files must also be unchanged by the refused
        // calls.
        EXPECT_EQ(fileText(file("rootfile")), "root data");
        struct stat st;
        ASSERT_EQ(stat(file("rootfile").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(access(file("closed/f").c_str(), F_OK), 0);
        EXPECT_EQ(access(file("closed/d").c_str(), F_OK), 0);
        for (const char *gone : {"closed/x", "closed/new", "closed/l", "closed/f2", "open/stolen"})
            EXPECT_NE(access(file(gone).c_str(), F_OK), 0) << gone;
        ASSERT_EQ(stat(file("open/mine").c_str(), &st), 0);
        // The kernel host works as root, so the new file has to be given to the calling user
        // explicitly.
        EXPECT_EQ(st.st_uid, 1000u);
        EXPECT_EQ(st.st_gid, 1000u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(fileText(file("open/mine")), "mine\n");
        EXPECT_EQ(access(file("sticky/other").c_str(), F_OK), 0);
    }
    std::string out;
    EXPECT_EQ(cli_->run({"/usr/sbin/umount", "/mnt/loc"}, &out), 0) << out;
}

// A kernel host told to stop takes its FUSE mounts with it; one killed outright leaves a dead
// FUSE mount, which umount lets go. Either way umount drops the entry.
TEST_F(NfsFuseTest, KernelHostThatEndsLeavesNoDeadMount)
{
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        // The first round ended the kernel host of the client from SetUp, so the second needs a
        // client with a running one.
        if (sig == SIGKILL)
            cli_ = client("nfs-cli2");
        ASSERT_NE(cli_, nullptr);
        std::string out;
        // /proc here is the host's own, so only this client's kernel host is found. Its name has
        // 14 characters and fits the 15 that comm can hold. The final true hides the status of the
        // last comparison.
        ASSERT_EQ(sh(cli_, "for p in /proc/[0-9]*; do\n"
                           "  [ \"$(cat $p/comm 2>/dev/null)\" = solhost-kernel ] && kill -" + std::to_string(sig) +
                               " ${p#/proc/}\n"
                           "done; true", &out),
                  0)
            << out;
        const std::string running = "for p in /proc/[0-9]*; do\n"
                                    "  [ \"$(cat $p/comm 2>/dev/null)\" = solhost-kernel ] && exit 0\n"
                                    "done; exit 1";
        // The signal is only sent above, so the end is awaited, for at most 50 * 100 ms = 5 s.
        for (int i = 0; i < 50 && sh(cli_, running) == 0; i++)
            usleep(100 * 1000);
        ASSERT_NE(sh(cli_, running), 0) << "the kernel host did not end";
        bool dead = fuseMounted(cli_, "/mnt/data");
        if (sig == SIGTERM) {
            EXPECT_FALSE(dead) << "a stopped kernel host left its FUSE mount";
        } else {
            // SIGKILL leaves the process no chance to unmount, so the entry must remain while
            // every access through it fails.
            EXPECT_TRUE(dead);
            EXPECT_NE(sh(cli_, "ls /mnt/data 2>&1", &out), 0) << "the mount should be dead: " << out;
        }
        // After SIGTERM only the mnttab entry is left to drop; after SIGKILL the dead FUSE mount
        // has to go as well.
        EXPECT_EQ(cli_->run({"/usr/sbin/umount", "/mnt/data"}, &out), 0) << out;
        EXPECT_EQ(fileText(cli_->path("/etc/mnttab")), "");
        EXPECT_FALSE(fuseMounted(cli_, "/mnt/data"));
        // The plain directory under the mount point is reachable again.
        EXPECT_EQ(sh(cli_, "ls /mnt/data"), 0);
        // Already unmounted, so TearDown must not try again; client() adds the next round's host.
        mounted_.clear();
    }
}

}  // namespace
}  // namespace solhost
