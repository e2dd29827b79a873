// The NFSv3 client against the NFS server of another host.
#include "solhost/nfs/nfsclient.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "solhost/host/host_fixture.h"

namespace nfsc {
namespace {

using solhost::fileText;

// Each test gets two hosts, one exporting a directory over NFS and one mounting it. Client calls
// run inside the client host and report by number, while the test body prepares or checks the same
// files through the server's own paths, so a client that only agreed with itself would still fail.
class NfsClientTest : public solhost::HostTest {
  protected:
    void SetUp() override
    {
        HostTest::SetUp();
        // A skip in the base SetUp returns only from that function, so this one must stop by
        // itself before it adds hosts.
        if (IsSkipped())
            return;
        srv_ = addHost("nfsc-srv");
        cli_ = addHost("nfsc-cli");
        ASSERT_NE(srv_, nullptr);
        ASSERT_NE(cli_, nullptr);
        std::string err;
        ASSERT_EQ(srv_->startNfsd("/export/data", &err), 0) << err;
    }
    // Runs fn in the client host with the export mounted; its result is the test's verdict
    // (0 passed, else the number of the failed step).
    int onClient(const std::function<int(Mount *, const Fh &)> &fn)
    {
        std::string server = srv_->address();
        return cli_->runFn([&]() -> int {
            Mount *m = nullptr;
            Fh root;
            Attr ra;
            // 100 and 101 lie above the step numbers the tests return, so a failed mount can't be
            // mistaken for a failed step.
            if (nfsc_mount(server, "/export/data", &m, &root, &ra, nullptr) != 0)
                return 100;
            if (ra.type != NF_DIR)
                return 101;
            // The result is kept so that the unmount also runs when fn stops early at a failed
            // step.
            int r = fn(m, root);
            nfsc_unmount(m);
            return r;
        });
    }
    std::string srvPath(const std::string &p) { return srv_->path("/export/data/" + p); }

    solhost::Host *srv_ = nullptr, *cli_ = nullptr;
};

TEST_F(NfsClientTest, FilesDirectoriesAndLinksReachTheServer)
{
    const std::string big(3 * 1024 * 1024 + 17, 'x');   // more than one call's worth
    int r = onClient([&](Mount *m, const Fh &root) -> int {
        Fh f, d, l, g;
        Attr a;
        if (nfsc_create(m, root, "f", 0640, true, &f, &a) || a.type != NF_REG || a.mode != 0640)
            return 1;
        size_t n = 0;
        if (nfsc_write(m, f, 0, big.size(), big.data(), &n) || n != big.size())
            return 2;
        // The 100 spare bytes make the read ask past the end of the file: n must come back as the
        // file's size, not the buffer's.
        std::string back(big.size() + 100, '\0');
        if (nfsc_read(m, f, 0, back.size(), back.data(), &n) || n != big.size() ||
            back.compare(0, n, big) != 0)
            return 3;
        if (nfsc_read(m, f, big.size() - 5, 100, back.data(), &n) || n != 5)
            return 4;
        // Only the size flag is set, so mode, owner and times are not part of the request.
        SetAttr sa;
        sa.setSize = true;
        sa.size = 10;
        if (nfsc_setattr(m, f, sa, &a) || a.size != 10)
            return 5;
        if (nfsc_lookup(m, root, "f", &g, &a) || !(g == f) || a.size != 10)
            return 6;
        if (nfsc_mkdir(m, root, "d", 0755, &d, &a) || a.type != NF_DIR)
            return 7;
        if (nfsc_rename(m, root, "f", d, "g"))
            return 8;
        if (nfsc_symlink(m, root, "l", "d/g", &l, &a) || a.type != NF_LNK)
            return 9;
        std::string t;
        if (nfsc_readlink(m, l, &t) || t != "d/g")
            return 10;
        std::vector<DirEntry> ents;
        if (nfsc_readdir(m, root, &ents))
            return 11;
        // Counts just the two names expected here, so "." and ".." don't matter if the server
        // lists them.
        int seen = 0;
        for (const auto &e : ents)
            seen += e.name == "d" || e.name == "l";
        return seen == 2 ? 0 : 12;
    });
    EXPECT_EQ(r, 0);
    struct stat st;
    ASSERT_EQ(stat(srvPath("d/g").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(fileText(srvPath("d/g")), big.substr(0, 10));
    // readlink writes no terminator: the zeroed array and the byte held back supply it for the
    // string comparison. 3 is the length of "d/g".
    char target[64] = {};
    EXPECT_EQ(readlink(srvPath("l").c_str(), target, sizeof target - 1), 3);
    EXPECT_STREQ(target, "d/g");
}

// The server's failures arrive as Linux errno values, also where NFS numbers differ.
TEST_F(NfsClientTest, ServerFailuresAreErrnoValues)
{
    // One non-empty directory serves two cases: rmdir must find it full, and an exclusive create
    // must find its name taken.
    ASSERT_EQ(mkdir(srvPath("full").c_str(), 0755), 0);
    ASSERT_EQ(close(open(srvPath("full/x").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    int r = onClient([&](Mount *m, const Fh &root) -> int {
        Fh fh;
        Attr a;
        // The calls run in order while the array is initialised, before any result is compared.
        // ENOTEMPTY is 39 on Linux but 66 in NFSv3, and ENAMETOOLONG 36 against 63, so an
        // untranslated status would show.
        struct { int got, want; } cases[] = {
            {nfsc_lookup(m, root, "missing", &fh, &a), ENOENT},
            {nfsc_rmdir(m, root, "full"), ENOTEMPTY},
            {nfsc_create(m, root, "full", 0644, true, &fh, &a), EEXIST},
            {nfsc_remove(m, root, "missing"), ENOENT},
            {nfsc_lookup(m, root, std::string(300, 'n'), &fh, &a), ENAMETOOLONG},
        };
        // Cases count from 1, since 0 means passed.
        int i = 0;
        for (const auto &c : cases) {
            i++;
            if (c.got != c.want) {
                fprintf(stderr, "case %d: %s, want %s\n", i, strerror(c.got), strerror(c.want));
                return i;
            }
        }
        return 0;
    });
    EXPECT_EQ(r, 0);
}

TEST_F(NfsClientTest, MountOfWhatIsNotExportedFails)
{
    std::string server = srv_->address();
    int r = cli_->runFn([&]() -> int {
        Mount *m = nullptr;
        Fh root;
        Attr a;
        std::string err;
        int e = nfsc_mount(server, "/not/exported", &m, &root, &a, &err);
        // A failed mount must leave the pointer null and give a message as well as an error.
        return e != 0 && m == nullptr && !err.empty() ? 0 : 1;
    });
    EXPECT_EQ(r, 0);
}

}  // namespace
}  // namespace nfsc
