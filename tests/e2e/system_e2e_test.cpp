// The whole system with two client hosts (needs root): both fuse the server's export, programs on
// one client write files that programs on the other read back through its own fused mount, and
// the drivers' counters, the server's file and the disk's sectors at the file's map show where
// the bytes went.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "tests/e2e/system.h"

namespace {

using e2e::FusedSystem;
using e2e::kBuild;

constexpr long long kMiB = 1 << 20;

class SystemE2E : public FusedSystem {
protected:
    int clientCount() const override { return 2; }

    const solhost::Host *client(int i) const { return clients_[static_cast<size_t>(i)].h; }

    void fuseBoth()
    {
        for (int i = 0; i < 2; i++) {
            fuse(client(i));
            if (HasFatalFailure())
                return;
            tool("clear", nullptr, client(i));
        }
    }

    // iobench with 1 MiB direct transfers in a client host. Its exit status says nothing about a
    // mismatch, so its report decides: "" when the pass moved size MiB and matched, else the report.
    std::string iob(const solhost::Host *c, int sizeMiB, const std::string &args)
    {
        std::string out;
        int rc = sh(c, "timeout 60 " + kBuild + "/bin/iobench -b 1m -d 1 -s " + std::to_string(sizeMiB) + "m " + args +
                           " 2>&1",
                    &out);
        bool moved = out.find("\twrote\t") != std::string::npos || out.find("\tread\t") != std::string::npos;
        bool whole = out.find(":\t" + std::to_string(sizeMiB) + " MBs") != std::string::npos;
        if (rc != 0 || !moved || !whole || out.find("Mismatch") != std::string::npos ||
            out.find("ailed") != std::string::npos)
            return "iobench " + args + " on " + c->name() + " (rc " + std::to_string(rc) + "):\n" + out;
        return "";
    }

    // What iobench -v - writes: every 1 MiB record is the ramp A..Z from its first byte on.
    static std::string ramp(long long size)
    {
        std::string s(static_cast<size_t>(size), '\0');
        for (size_t i = 0; i < s.size(); i++)
            s[i] = static_cast<char>('A' + (i % static_cast<size_t>(kMiB)) % 26);
        return s;
    }

    // Writes a file into a host.
    static bool put(const solhost::Host *h, const std::string &path, const std::string &text)
    {
        std::ofstream f(h->path(path));
        return f << text && f.flush();
    }

    // Runs e2e-ackwrite's writer in a client host with its output to LOG there, bounded in time.
    int ackwrite(const solhost::Host *c, const std::string &file, int rec, int count, int seed,
                 const std::string &log, int pauseMs = 0)
    {
        return sh(c, "timeout 60 " + kBuild + "/bin/e2e-ackwrite /mnt/data/" + file + " " + std::to_string(rec) + " " +
                         std::to_string(count) + " " + std::to_string(seed) + " " + std::to_string(pauseMs) +
                         " 50 >" + log);
    }

    // Checks a file against a writer's log (taken from the writer's host) from inside host h:
    // /mnt/data/FILE on a client, /export/data/FILE on the server. "" when it holds, else why not.
    std::string ackcheck(const solhost::Host *h, const std::string &dir, const std::string &file, int rec,
                         int seed, const solhost::Host *writer, const std::string &log)
    {
        std::string text = ufstest::readFile(writer->path(log));
        std::string copy = "/var/tmp/check-" + file + ".log";
        if (!put(h, copy, text))
            return "cannot copy the writer's log into " + h->name();
        std::string out;
        int rc = sh(h, "timeout 60 " + kBuild + "/bin/e2e-ackwrite -c " + dir + "/" + file + " " + std::to_string(rec) +
                           " " + std::to_string(seed) + " " + copy + " 2>&1",
                    &out);
        return rc == 0 ? "" : file + " read on " + h->name() + ": " + out + "\nwriter's log:\n" + text;
    }

    // Fills the server's file system; ext4 gives back what it held for delayed allocation at
    // each sync, so it is filled again until nothing is left.
    void fillVolume()
    {
        for (int i = 0; i < 3; i++)
            must(srv, "dd if=/dev/zero of=/export/data/filler" + std::to_string(i) +
                          " bs=64k status=none 2>/dev/null; sync; true");
    }
    void emptyVolume() { must(srv, "rm -f /export/data/filler* && sync"); }

    std::string logs()
    {
        return "\n--- corvaned:\n" + ufstest::readFile(mdcLog) + "\n--- client 1:\n" + diag(client(0)) +
               "\n--- client 2:\n" + diag(client(1));
    }
};

// Room on the volume for the allocations ahead (100 MiB a growing file) of two writers at once,
// and for fio's files.
class SystemRoomyE2E : public SystemE2E {
protected:
    int64_t diskBlocks() const override { return 2097152; }   // 1 GiB
};

// The demo's steps: a file iobench writes on client 1 straight to the disk is read back and
// matched on client 2 through its own fused mount, its bytes lie at the sectors of the server's
// map, and a file excluded from fusing on client 1 goes over NFS.
TEST_F(SystemE2E, FileWrittenFusedOnOneClientIsReadFusedOnTheOther)
{
    fuseBoth();
    if (HasFatalFailure())
        return;
    for (int i = 0; i < 2; i++) {
        std::string fused = tool("fuse", nullptr, client(i));
        EXPECT_NE(fused.find("OK|/mnt/data," + srv->name() + ",/export/data"), std::string::npos) << fused;
    }

    const long long size = 16 * kMiB;
    std::string bad = iob(client(0), 16, "-o w -v - /mnt/data/shared.dat");
    ASSERT_EQ(bad, "") << logs();
    ASSERT_TRUE(serverSize("shared.dat", size)) << logs();
    bad = iob(client(1), 16, "-o r -v - /mnt/data/shared.dat");
    ASSERT_EQ(bad, "") << logs();

    DriverStats s1 = driverStats(client(0)), s2 = driverStats(client(1));
    EXPECT_GE(s1.fusedWrite, size) << tool("stats", nullptr, client(0));
    EXPECT_EQ(s1.unfusedWrite, 0);
    EXPECT_EQ(s1.unfusedRead, 0);
    EXPECT_GE(s2.fusedRead, size) << tool("stats", nullptr, client(1));
    EXPECT_EQ(s2.fusedWrite, 0);
    EXPECT_EQ(s2.unfusedRead, 0);
    EXPECT_EQ(s2.unfusedWrite, 0);

    std::string want = ramp(size);
    EXPECT_TRUE(onDisk("/shared.dat") == want) << "the file's bytes are not at the sectors of its map";
    EXPECT_TRUE(ufstest::readFile(srv->path("/export/data/shared.dat")) == want)
        << "the server's own file system does not read what client 1 wrote to the disk";

    // Excluded on client 1: its bytes go over NFS, and client 2 reads them.
    std::string out = tool("exclude nfs-only + + +", nullptr, client(0));
    ASSERT_NE(out.find("FuseExcl:nfs-only"), std::string::npos) << out;
    tool("clear", nullptr, client(0));
    tool("clear", nullptr, client(1));
    bad = iob(client(0), 8, "-o w -v - /mnt/data/nfs-only.dat");
    ASSERT_EQ(bad, "") << logs();
    s1 = driverStats(client(0));
    EXPECT_EQ(s1.fusedWrite, 0) << tool("stats", nullptr, client(0));
    EXPECT_EQ(s1.fusedRead, 0);
    EXPECT_TRUE(ufstest::readFile(srv->path("/export/data/nfs-only.dat")) == ramp(8 * kMiB))
        << "the server's file does not hold the excluded file's bytes";
    // Client 2 does not exclude it: it reads from the disk what the server's file system wrote.
    bad = iob(client(1), 8, "-o r -v - /mnt/data/nfs-only.dat");
    EXPECT_EQ(bad, "") << logs();
    EXPECT_GE(driverStats(client(1)).fusedRead, 8 * kMiB) << tool("stats", nullptr, client(1));
}

// Both clients write their own file at the same time; each then reads what the other closed, and
// the server's file system has both.
TEST_F(SystemRoomyE2E, ClientsWritingAtOnceEachReadTheOthersFile)
{
    fuseBoth();
    if (HasFatalFailure())
        return;
    const int rec = 256 * 1024, count = 32;   // 8 MiB each
    int rc[2] = {-1, -1};
    std::thread w1([&] { rc[0] = ackwrite(client(0), "one", rec, count, 11, "/var/tmp/one.log"); });
    std::thread w2([&] { rc[1] = ackwrite(client(1), "two", rec, count, 22, "/var/tmp/two.log"); });
    w1.join();
    w2.join();
    EXPECT_EQ(rc[0], 0) << ufstest::readFile(client(0)->path("/var/tmp/one.log")) << logs();
    EXPECT_EQ(rc[1], 0) << ufstest::readFile(client(1)->path("/var/tmp/two.log")) << logs();
    ASSERT_TRUE(serverSize("one", (long long)rec * count)) << logs();
    ASSERT_TRUE(serverSize("two", (long long)rec * count)) << logs();

    EXPECT_EQ(ackcheck(client(1), "/mnt/data", "one", rec, 11, client(0), "/var/tmp/one.log"), "") << logs();
    EXPECT_EQ(ackcheck(client(0), "/mnt/data", "two", rec, 22, client(1), "/var/tmp/two.log"), "") << logs();
    EXPECT_EQ(ackcheck(srv, "/export/data", "one", rec, 11, client(0), "/var/tmp/one.log"), "");
    EXPECT_EQ(ackcheck(srv, "/export/data", "two", rec, 22, client(1), "/var/tmp/two.log"), "");

    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(client(i)->name());
        DriverStats s = driverStats(client(i));
        EXPECT_GE(s.fusedWrite, (long long)rec * count) << tool("stats", nullptr, client(i));
        EXPECT_GE(s.fusedRead, (long long)rec * count);
        EXPECT_EQ(s.unfusedWrite, 0);
        EXPECT_EQ(s.unfusedRead, 0);
    }
}

// Client 1 closes a file and goes on to write another; client 2 reading the closed one meanwhile
// sees exactly its bytes and its size.
TEST_F(SystemRoomyE2E, ReaderOfAClosedFileSeesItWhileItsWriterGoesOn)
{
    fuseBoth();
    if (HasFatalFailure())
        return;
    const int rec = 256 * 1024, count = 24;
    ASSERT_EQ(ackwrite(client(0), "closed", rec, count, 33, "/var/tmp/closed.log"), 0)
        << ufstest::readFile(client(0)->path("/var/tmp/closed.log")) << logs();
    ASSERT_TRUE(serverSize("closed", (long long)rec * count)) << logs();

    // The next file's writer pauses between records, so that it is still writing while client
    // 2 reads.
    ASSERT_GT(client(0)->spawn({"/bin/sh", "-c",
                                "timeout 60 " + kBuild + "/bin/e2e-ackwrite /mnt/data/next 262144 48 44 25 50 "
                                                          ">/var/tmp/next.log; echo $? >/var/tmp/next.rc"}),
              0);
    auto nextLog = [&] { return ufstest::readFile(client(0)->path("/var/tmp/next.log")); };
    for (int i = 0; i < 400 && nextLog().find("ack 2\n") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_NE(nextLog().find("ack 2\n"), std::string::npos) << nextLog() << logs();

    std::string out;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(ackcheck(client(1), "/mnt/data", "closed", rec, 33, client(0), "/var/tmp/closed.log"), "") << logs();
        ASSERT_EQ(sh(client(1), "stat -c %s /mnt/data/closed", &out), 0) << out;
        EXPECT_EQ(out, std::to_string(rec * count) + "\n");
    }
    EXPECT_EQ(nextLog().find("close"), std::string::npos) << "the writer ended before the reads: " << nextLog();

    std::string rc;
    for (int i = 0; i < 800 && rc.empty(); i++) {
        rc = ufstest::readFile(client(0)->path("/var/tmp/next.rc"));
        if (rc.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(rc, "0\n") << nextLog() << logs();
    ASSERT_TRUE(serverSize("next", 48LL * 262144)) << logs();
    EXPECT_EQ(ackcheck(client(1), "/mnt/data", "next", 262144, 44, client(0), "/var/tmp/next.log"), "") << logs();
    EXPECT_EQ(ackcheck(srv, "/export/data", "next", 262144, 44, client(0), "/var/tmp/next.log"), "");
    DriverStats s1 = driverStats(client(0)), s2 = driverStats(client(1));
    EXPECT_GE(s1.fusedWrite, 72LL * 262144) << tool("stats", nullptr, client(0));
    EXPECT_EQ(s1.unfusedWrite, 0);
    EXPECT_GE(s2.fusedRead, 3LL * rec * count) << tool("stats", nullptr, client(1));
    EXPECT_EQ(s2.unfusedRead, 0);
}

// A fused file written again from the start (opened with O_TRUNC, as cp, dd and the shell's >
// do) holds the new bytes only, on the server and at the sectors of its map.
// The open maps the file first (its old size, the blocks the controller hands out); the
// truncation after it must leave no write to the blocks it freed and no old size behind.
TEST_F(SystemE2E, FileWrittenAgainWithTruncationHoldsTheNewBytes)
{
    fuseBoth();
    if (HasFatalFailure())
        return;
    std::string out;
    struct Case {
        const char *name;
        int oldSize, newSize;
    } cases[] = {{"longer", 300000, 1048576}, {"shorter", 1048576, 100000}, {"emptied", 0, 200000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = std::string("again-") + c.name;
        ASSERT_EQ(sh(cli, "set -e; head -c " + std::to_string(c.oldSize) + " /dev/urandom >/var/tmp/old; head -c " +
                              std::to_string(c.newSize) + " /dev/urandom >/var/tmp/new; dd if=/var/tmp/old of=/mnt/data/" +
                              file + " bs=64k status=none",
                     &out),
                  0)
            << out;
        ASSERT_TRUE(serverSize(file, c.oldSize)) << logs();
        ASSERT_EQ(sh(cli, "dd if=/var/tmp/new of=/mnt/data/" + file + " bs=64k status=none", &out), 0) << out;
        ASSERT_TRUE(serverSize(file, c.newSize)) << logs();
        std::string want = ufstest::readFile(cli->path("/var/tmp/new"));
        EXPECT_TRUE(ufstest::readFile(srv->path("/export/data/" + file)) == want) << "the server's file differs";
        EXPECT_TRUE(onDisk("/" + file) == want) << "the bytes are not at the sectors of the file's map";
    }
}

// A volume that is full when an open fused file must grow: the write fails with ENOSPC, and
// once there is room again the file grows on with every byte at its own offset.
TEST_F(SystemE2E, FileThatMeetsAFullVolumeGrowsOnAtItsOwnOffsets)
{
    fuseBoth();
    if (HasFatalFailure())
        return;
    std::string out;
    ASSERT_EQ(sh(cli, "rm -f /var/tmp/go && mkfifo /var/tmp/go && head -c 4194304 /dev/urandom >/var/tmp/src", &out), 0)
        << out;
    // The file stays open across the steps, so that they all use its one open record and map.
    ASSERT_GT(cli->spawn({"/bin/sh", "-c",
                          "exec 3<>/mnt/data/grow; echo open >/var/tmp/state; read x </var/tmp/go; exec 3>&-; "
                          "echo closed >/var/tmp/state"}),
              0);
    auto state = [&] { return ufstest::readFile(cli->path("/var/tmp/state")); };
    for (int i = 0; i < 400 && state() != "open\n"; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(state(), "open\n") << logs();
    fillVolume();
    EXPECT_NE(sh(cli, "dd if=/var/tmp/src of=/mnt/data/grow bs=1M oflag=direct conv=notrunc status=none 2>&1", &out), 0)
        << "a write to a full volume went through: " << out;
    emptyVolume();
    ASSERT_EQ(sh(cli, "dd if=/var/tmp/src of=/mnt/data/grow bs=1M oflag=direct conv=notrunc status=none 2>&1", &out),
              0)
        << out << logs();
    ASSERT_EQ(sh(cli, "echo go >/var/tmp/go"), 0);
    ASSERT_TRUE(serverSize("grow", 4194304)) << logs();
    std::string src = ufstest::readFile(cli->path("/var/tmp/src"));
    EXPECT_TRUE(ufstest::readFile(srv->path("/export/data/grow")) == src) << "the server's file differs";
    EXPECT_TRUE(onDisk("/grow") == src) << "the bytes are not at the sectors of the file's map";
    ASSERT_TRUE(put(client(1), "/var/tmp/src", src));
    ASSERT_EQ(sh(client(1), "cmp /var/tmp/src /mnt/data/grow 2>&1", &out), 0) << out;
}

// Small writes the cache holds when the volume is full: a program that syncs them, or only
// closes the file, learns that they did not reach the file, and is never told that they did.
TEST_F(SystemE2E, CachedWritesThatCannotBeWrittenBackFailTheFsyncAndTheClose)
{
    fuseBoth();
    if (HasFatalFailure())
        return;
    std::string out;
    ASSERT_EQ(sh(cli, "head -c 1048576 /dev/urandom >/var/tmp/src", &out), 0) << out;
    fillVolume();
    struct Case {
        const char *file, *dd;
    } cases[] = {{"synced", " conv=fsync"}, {"closed", ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        int rc = sh(cli, std::string("dd if=/var/tmp/src of=/mnt/data/") + c.file + " bs=16k status=none" + c.dd +
                             " 2>&1",
                    &out);
        EXPECT_NE(rc, 0) << "dd on a full volume went through";
        if (rc == 0) {
            EXPECT_TRUE(serverSize(c.file, 1048576)) << logs();
            EXPECT_TRUE(ufstest::readFile(srv->path(std::string("/export/data/") + c.file)) ==
                        ufstest::readFile(cli->path("/var/tmp/src")))
                << "dd was told its writes reached the file";
        }
    }
    // Room again: a file written and closed is whole on the server.
    emptyVolume();
    ASSERT_EQ(sh(cli, "dd if=/var/tmp/src of=/mnt/data/after bs=16k status=none 2>&1", &out), 0) << out << logs();
    EXPECT_TRUE(serverSize("after", 1048576)) << logs();
    EXPECT_TRUE(ufstest::readFile(srv->path("/export/data/after")) == ufstest::readFile(cli->path("/var/tmp/src")));
}

// fio writes a file with checksummed blocks on client 1 and verifies it; once its writes are
// closed, client 2 verifies the same file through its own fused mount while client 1's verify
// pass runs. Neither finds a bad block, and both drivers moved the bytes themselves.
TEST_F(SystemRoomyE2E, FioVerifiesOnBothClientsWhatOneWroteFused)
{
    fuseBoth();
    if (HasFatalFailure())
        return;
    struct Case {
        const char *name, *rw, *bs;
        long long size;
    } cases[] = {{"seq", "write", "1m", 384 * kMiB}, {"rand", "randwrite", "4k", 16 * kMiB}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string("fio-") + c.name;
        // No fallocate: the file grows with the writes, so that the server shows its size once
        // the writes are closed.
        const std::string job = "fio --name=" + std::string(c.name) + " --filename=/mnt/data/" + file +
                                " --direct=1 --rw=" + c.rw + " --bs=" + c.bs + " --size=" + std::to_string(c.size) +
                                " --verify=crc32c --fallocate=none --verify_state_save=0 --output-format=json";
        DriverStats b1 = driverStats(client(0)), b2 = driverStats(client(1));
        int rc1 = -1, rc2 = -1;
        std::string out1, out2;
        std::atomic<bool> ended{false};
        std::thread writer([&] {
            rc1 = sh(client(0), "timeout 50 " + job + " 2>&1", &out1);
            ended = true;
        });
        // Client 1 reads only in its verify pass, which opens the file again after the writes'
        // close.
        bool verifying = false;
        for (int i = 0; i < 1000 && !verifying && !ended; i++) {
            verifying = driverStats(client(0)).fusedRead > b1.fusedRead;
            if (!verifying)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A verify pass quicker than the polling still counts its reads.
        verifying = verifying || driverStats(client(0)).fusedRead > b1.fusedRead;
        bool closed = verifying && serverSize(file, c.size);
        if (closed)
            rc2 = sh(client(1), "timeout 50 " + job + " --verify_only 2>&1", &out2);
        writer.join();
        ASSERT_TRUE(verifying) << out1 << logs();
        ASSERT_TRUE(closed) << out1 << logs();
        EXPECT_EQ(rc1, 0) << out1 << logs();
        EXPECT_EQ(rc2, 0) << out2 << logs();
        for (const std::string *out : {&out1, &out2}) {
            EXPECT_NE(out->find("\"error\" : 0,"), std::string::npos) << *out;
            EXPECT_EQ(out->find("\"error\" : 0,"), out->rfind("\"error\" : "));
            EXPECT_EQ(out->find("verify:"), std::string::npos) << *out;
        }
        DriverStats s1 = driverStats(client(0)), s2 = driverStats(client(1));
        EXPECT_GE(s1.fusedWrite - b1.fusedWrite, c.size) << tool("stats", nullptr, client(0));
        EXPECT_GE(s1.fusedRead - b1.fusedRead, c.size);
        EXPECT_GE(s2.fusedRead - b2.fusedRead, c.size) << tool("stats", nullptr, client(1));
        EXPECT_EQ(s1.unfusedWrite, 0);
        EXPECT_EQ(s1.unfusedRead, 0);
        EXPECT_EQ(s2.unfusedRead, 0);
    }
}

}  // namespace

namespace {

// A program that has closed a file it wrote fused sees the size it wrote, at once, on its own
// client and on the other: the size allocated ahead for the file never shows.
TEST_F(SystemRoomyE2E, SizeRightAfterTheCloseIsTheSizeWritten)
{
    fuseBoth();
    if (HasFatalFailure())
        return;
    for (int i = 0; i < 4; i++) {
        std::string out;
        std::string f = "/mnt/data/sz" + std::to_string(i);
        int mib = 8 + 24 * i;
        ASSERT_EQ(sh(client(0), "dd if=/dev/zero of=" + f + " bs=1M count=" + std::to_string(mib) +
                                     " oflag=direct status=none && stat -c %s " + f,
                     &out),
                  0)
            << out << diag();
        EXPECT_EQ(out, std::to_string(mib << 20) + "\n") << "round " << i;
        ASSERT_EQ(sh(client(1), "stat -c %s " + f, &out), 0) << out;
        EXPECT_EQ(out, std::to_string(mib << 20) + "\n") << "round " << i << " on the other client";
    }
    // iobench stats the file it wrote right after its close, and says so when the size differs.
    std::string out;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(sh(client(0), e2e::kBuild + "/bin/iobench -o w -b 1m -s 256m -d 1 /mnt/data/szb", &out), 0) << out;
        EXPECT_EQ(out.find("Stat size reported"), std::string::npos) << out;
    }
}

}  // namespace

namespace {

// A fused file made longer with truncate keeps the length it was given, past what its open
// allocated, on both clients and on the server, and reads as zeros past its old end.
TEST_F(SystemE2E, FileMadeLongerByTruncateKeepsItsLength)
{
    fuseBoth();
    if (HasFatalFailure())
        return;
    std::string out;
    ASSERT_EQ(sh(client(0), "printf abc >/mnt/data/long && truncate -s 1000000 /mnt/data/long && stat -c %s /mnt/data/long", &out), 0) << out;
    EXPECT_EQ(out, "1000000\n");
    EXPECT_TRUE(serverSize("long", 1000000)) << diag();
    ASSERT_EQ(sh(client(1), "stat -c %s /mnt/data/long && od -An -c -N 4 /mnt/data/long && tail -c 5 /mnt/data/long | od -An -tx1", &out), 0) << out;
    EXPECT_EQ(out, "1000000\n   a   b   c  \\0\n 00 00 00 00 00\n");
}

}  // namespace
