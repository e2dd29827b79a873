// The NFS server of a host, reached with libnfs from another host of the link.
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nfsc/libnfs.h>

#include "solhost/host/host_fixture.h"

namespace solhost {
namespace {

// The mount namespace identity of a process, or an empty string when its link cannot be read.
std::string nsOf(pid_t pid)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

// Processes of the host (by its mount namespace) whose command is one of names.
std::vector<ProcRef> procsIn(const Host &h, const std::vector<std::string> &names)
{
    std::vector<ProcRef> found;
    std::string ns = nsOf(h.pid());
    DIR *d = opendir("/proc");
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0 || nsOf(pid) != ns)
            continue;
        // The kernel ends comm with a newline and cuts the name to 15 characters; "ganesha.nfsd"
        // has 12 and so compares whole.
        std::string comm = fileText("/proc/" + std::to_string(pid) + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        for (const auto &n : names)
            if (comm == n)
                found.push_back(ProcRef{pid, hst_startTime(pid)});
    }
    if (d)
        closedir(d);
    return found;
}

class NfsdTest : public HostTest {};

TEST_F(NfsdTest, ClientHostReadsAndWritesThroughLibnfs)
{
    Host *srv = addHost("nfsd-srv"), *cli = addHost("nfsd-cli");
    ASSERT_NE(srv, nullptr);
    ASSERT_NE(cli, nullptr);
    std::string err;
    // startNfsd returns once the server answers, so the client below can mount without retrying.
    // The second start must be refused and leave the first server working, as the rest of the test
    // depends on it.
    ASSERT_EQ(srv->startNfsd("/export/data", &err), 0) << err;
    EXPECT_NE(srv->startNfsd("/export/data", &err), 0) << "a second server on the same host";
    ASSERT_EQ(srv->run({"/bin/sh", "-c", "printf 'from the server' >/export/data/s.txt"}), 0);

    const std::string server = srv->address();
    const std::string payload = "written by the client host\n";
    // Runs in a child process on the client host, so the exit status is all that comes back; 10 to
    // 14 name the step that failed. File paths are relative to the mounted export: /s.txt is
    // /export/data/s.txt on the server.
    int r = cli->runFn([&]() -> int {
        struct nfs_context *nfs = nfs_init_context();
        if (!nfs || nfs_mount(nfs, server.c_str(), "/export/data") != 0)
            return 10;
        struct nfsfh *fh = nullptr;
        char buf[64] = {};
        if (nfs_open(nfs, "/s.txt", O_RDONLY, &fh) != 0)
            return 11;
        // One byte less than the zeroed buffer is read, so the text stays terminated for strcmp.
        // The shell's printf wrote no newline, hence 15 bytes.
        int n = nfs_pread(nfs, fh, 0, sizeof buf - 1, buf);
        nfs_close(nfs, fh);
        if (n != 15 || strcmp(buf, "from the server") != 0)
            return 12;
        if (nfs_create(nfs, "/c.txt", O_WRONLY | O_TRUNC, 0644, &fh) != 0)
            return 13;
        n = nfs_pwrite(nfs, fh, 0, payload.size(), payload.data());
        nfs_close(nfs, fh);
        nfs_destroy_context(nfs);
        return n == int(payload.size()) ? 0 : 14;
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(fileText(srv->path("/export/data/c.txt")), payload);
    struct stat st;
    ASSERT_EQ(stat(srv->path("/export/data/c.txt").c_str(), &st), 0);
    // The client's child runs as root, so owner 0 shows that the server kept its identity when
    // creating the file.
    EXPECT_EQ(st.st_uid, 0u) << "root is not squashed";

    // Its files are the host's; nothing is left on the machine.
    EXPECT_EQ(fileText(srv->path("/etc/ganesha/ganesha.conf")), hst_nfsdConfig("/export/data"));
    EXPECT_NE(fileText(srv->path("/var/adm/ganesha.log")).find("NFS SERVER INITIALIZED"),
              std::string::npos);
    EXPECT_NE(access(srv->path("/run/rpcbind.sock").c_str(), F_OK), -1);
    EXPECT_NE(stat("/export/data/c.txt", &st), 0);
    EXPECT_NE(access("/run/solhost-nfsd", F_OK), 0);

    // Both services end with the host.
    std::vector<ProcRef> procs = procsIn(*srv, {"rpcbind", "ganesha.nfsd"});
    EXPECT_EQ(procs.size(), 2u);
    ASSERT_EQ(srv->down(), 0);
    for (const ProcRef &p : procs)
        EXPECT_FALSE(p.alive()) << "pid " << p.pid << " outlived its host";
}

TEST_F(NfsdTest, ExportMustBeAnAbsolutePath)
{
    Host *srv = addHost("nfsd-bad");
    ASSERT_NE(srv, nullptr);
    // The last path is absolute but contains a double quote, and must be refused like the empty
    // and the relative one, with a reason given.
    for (const char *dir : {"", "export", "/a\"b"}) {
        std::string err;
        EXPECT_NE(srv->startNfsd(dir, &err), 0) << dir;
        EXPECT_FALSE(err.empty());
    }
}

}  // namespace
}  // namespace solhost
