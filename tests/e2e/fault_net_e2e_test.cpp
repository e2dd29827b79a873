// Fault runs of the whole system (needs root): datagrams between a client and the controller
// dropped, and a disk of the volume that one client can no longer read. In each, every write the
// writer was told had gone through must be in the file afterwards, and the system must work on.
#include <sys/stat.h>

#include <functional>
#include <sstream>

#include "solhost/disk/label.h"
#include "tests/e2e/system.h"

namespace {

using e2e::FusedSystem;
using e2e::kBuild;

// What the fault runs share: the writer, bounded waits and the checks of a finished writer.
class FaultRun : public FusedSystem {
protected:
    static constexpr int kRec = 65536;

    static std::string file(const solhost::Host *h, const std::string &p) { return ufstest::readFile(h->path(p)); }

    static bool put(const solhost::Host *h, const std::string &p, const std::string &text)
    {
        FILE *f = fopen(h->path(p).c_str(), "w");
        bool ok = f && fwrite(text.data(), 1, text.size(), f) == text.size();
        return f && fclose(f) == 0 && ok;
    }

    static int times(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }

    // Lines "err I 5": writes that failed with EIO.
    static int eioLines(const std::string &text)
    {
        std::istringstream in(text);
        std::string w;
        long long i = 0, e = 0;
        int n = 0;
        std::string l;
        while (std::getline(in, l)) {
            std::istringstream ls(l);
            n += (ls >> w >> i >> e) && w == "err" && e == 5;
        }
        return n;
    }

    bool writerDone(const solhost::Host *h, const std::string &name)
    {
        return lines(writerLog(h, name), "close ") > 0;
    }

    // Every acknowledged record of the writer's file is right and its size lies where the log
    // says: on the server's file system, and read back through the fused mount of host via.
    void checkAcked(const solhost::Host *h, const std::string &name, int seed, const solhost::Host *via)
    {
        std::string log = h->path("/var/tmp/" + name + ".log");
        std::string out;
        std::string check = kBuild + "/bin/e2e-ackwrite -c ";
        std::string args = " " + std::to_string(kRec) + " " + std::to_string(seed) + " " + log;
        FILE *p = popen((check + srv->path("/export/data/" + name) + args + " 2>&1").c_str(), "r");
        char buf[256];
        while (p && fgets(buf, sizeof buf, p))
            out += buf;
        int st = p ? pclose(p) : -1;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << name << " on the server: " << out;
        // The log as the other host sees it: a copy in its own /var/tmp.
        ASSERT_TRUE(put(via, "/var/tmp/check-" + name + ".log", writerLog(h, name)));
        EXPECT_EQ(sh(via, check + "/mnt/data/" + name + " " + std::to_string(kRec) + " " + std::to_string(seed) +
                              " /var/tmp/check-" + name + ".log",
                     &out),
                  0)
            << name << " through the fused mount of " << via->name() << ": " << out;
    }

    // A new fused file written and read back on host h counts as fused.
    void worksFused(const solhost::Host *h, const std::string &name)
    {
        DriverStats before = driverStats(h);
        std::string out;
        ASSERT_EQ(sh(h, "set -e; head -c 300000 /dev/urandom >/var/tmp/" + name + ".src\n"
                        "dd if=/var/tmp/" + name + ".src of=/mnt/data/" + name + " bs=64k status=none\n",
                     &out),
                  0)
            << out << diag(h);
        ASSERT_TRUE(serverSize(name, 300000)) << diag(h);
        ASSERT_EQ(sh(h, "cmp /var/tmp/" + name + ".src /mnt/data/" + name, &out), 0) << out << diag(h);
        DriverStats after = driverStats(h);
        EXPECT_GE(after.fusedWrite - before.fusedWrite, 300000) << tool("stats", nullptr, h) << diag(h);
        EXPECT_GE(after.fusedRead - before.fusedRead, 300000) << tool("stats", nullptr, h);
        EXPECT_EQ(after.unfusedWrite, before.unfusedWrite);
        EXPECT_TRUE(file(srv, "/export/data/" + name) == file(h, "/var/tmp/" + name + ".src"));
    }
};

// ---------------------------------------------------------------------------------------------
// 30% of the SP datagrams between the client and the controller dropped, both ways.

class SpDropE2E : public FaultRun {
protected:
    void SetUp() override
    {
        FaultRun::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The controller again, logging its SP traffic, so that its answers to repeated
        // requests show in its log.
        ASSERT_EQ(sh(srv, "kill $(pidof corvaned)"), 0);
        ASSERT_TRUE(waitUntil([&] { return sh(srv, "pidof corvaned >/dev/null") != 0; }, 10 * 1000));
        ASSERT_GT(srv->spawn({kBuild + "/bin/corvaned", "-d", "-l", "4", "-f", "/var/adm/corvaned.log"}), 0);
    }

    void TearDown() override
    {
        if (cli)
            sh(cli, "nft delete table inet spdrop 2>/dev/null");
        FaultRun::TearDown();
    }

    // Drops: on the way out to the controller's port and on the way back from it. The counters
    // before the drops count every datagram.
    void dropSp(int percent)
    {
        std::string port = std::to_string(CORVANE_MDC_PORT), pc = std::to_string(percent);
        must(cli, "set -e; nft add table inet spdrop\n"
                  "nft add chain inet spdrop out '{ type filter hook output priority 0; }'\n"
                  "nft add chain inet spdrop in '{ type filter hook input priority 0; }'\n"
                  "nft add rule inet spdrop out ip daddr " + srv->address() + " udp dport " + port + " counter\n"
                  "nft add rule inet spdrop out ip daddr " + srv->address() + " udp dport " + port +
                  " numgen random mod 100 '<' " + pc + " counter drop\n"
                  "nft add rule inet spdrop in ip saddr " + srv->address() + " udp sport " + port + " counter\n"
                  "nft add rule inet spdrop in ip saddr " + srv->address() + " udp sport " + port +
                  " numgen random mod 100 '<' " + pc + " counter drop\n");
    }

    // {all, dropped} datagrams of a chain.
    std::pair<long long, long long> counted(const std::string &chain)
    {
        std::string out;
        sh(cli, "nft list chain inet spdrop " + chain, &out);
        std::pair<long long, long long> n{-1, -1};
        std::istringstream in(out);
        std::string l;
        while (std::getline(in, l)) {
            size_t at = l.find("counter packets ");
            if (at == std::string::npos)
                continue;
            long long v = atoll(l.c_str() + at + 16);
            (l.find(" drop") != std::string::npos ? n.second : n.first) = v;
        }
        return n;
    }

    // The writer (and, with reader, a program reading another fused file over and over) while
    // the datagrams are dropped.
    void run(bool reader)
    {
        fuse();
        if (HasFatalFailure())
            return;
        // One second an attempt, many attempts: a request gets through however often it is lost.
        // Uncached, with small extensions, so that the writes need the controller often.
        tool("lan 1 30 " + std::to_string(CORVANE_MDC_PORT));
        tool("hyper on 65536 65536");
        tool("cache off");
        tool("updatesize 500");
        std::string out;
        if (reader) {
            ASSERT_EQ(sh(cli, "set -e; head -c 1000000 /dev/urandom >/var/tmp/rd.src\n"
                              "dd if=/var/tmp/rd.src of=/mnt/data/rd bs=64k status=none\n",
                         &out),
                      0)
                << out;
            ASSERT_TRUE(serverSize("rd", 1000000)) << diag();
        }
        DriverStats before = driverStats();
        dropSp(30);
        const int count = 96;
        ASSERT_GT(startWriter(cli, "net", count, 11, 0, 150), 0);
        pid_t rd = -1;
        if (reader) {
            rd = cli->spawn({"/bin/sh", "-c",
                             "for i in 1 2 3 4 5 6; do cmp /var/tmp/rd.src /mnt/data/rd && echo same || echo bad $?; "
                             "done; echo done"},
                            "/var/tmp/rd.log");
            ASSERT_GT(rd, 0);
        }
        bool done = waitUntil([&] { return writerDone(cli, "net") && (!reader || lines(file(cli, "/var/tmp/rd.log"), "done")); }, 200 * 1000);
        // The last close reaches the controller after the program's close: still with drops.
        bool closed = done && waitUntil([&] { return serverFileSize("net") == (int64_t)count * kRec; }, 60 * 1000);
        std::pair<long long, long long> out1 = counted("out"), in1 = counted("in");
        sh(cli, "nft delete table inet spdrop");
        ASSERT_TRUE(done) << "writer: " << writerLog(cli, "net") << "\nreader: " << file(cli, "/var/tmp/rd.log")
                          << diag();
        EXPECT_TRUE(closed) << "the server's file never got its size" << diag();
        std::string log = writerLog(cli, "net");
        EXPECT_EQ(lines(log, "ack "), count) << log;
        EXPECT_EQ(lines(log, "err "), 0) << log;
        EXPECT_EQ(lines(log, "close 0 0"), 1) << log;
        if (reader) {
            EXPECT_EQ(file(cli, "/var/tmp/rd.log"), "same\nsame\nsame\nsame\nsame\nsame\ndone\n");
        }
        // The drops happened, both ways, and the client's retries carried the requests.
        EXPECT_GT(out1.second, 0) << "no request dropped of " << out1.first;
        EXPECT_GT(in1.second, 0) << "no reply dropped of " << in1.first;
        std::string vs = tool("vstats");
        size_t ce = vs.find("NcommErrs:");
        ASSERT_NE(ce, std::string::npos) << vs;
        EXPECT_GT(atoi(vs.c_str() + ce + 10), 0) << vs;
        // A request whose reply was lost came again; the controller answered it from its tracker.
        EXPECT_GT(times(ufstest::readFile(mdcLog), "Found duplicate message"), 0)
            << "no repeated request answered by the controller";

        ASSERT_TRUE(serverSize("net", (int64_t)count * kRec)) << diag();
        checkAcked(cli, "net", 11, cli);
        DriverStats after = driverStats();
        EXPECT_GE(after.fusedWrite - before.fusedWrite, (long long)count * kRec) << tool("stats") << diag();
        EXPECT_EQ(after.unfusedWrite, before.unfusedWrite) << "writes went over NFS";
        if (reader) {
            EXPECT_GE(after.fusedRead - before.fusedRead, 6 * 1000000LL) << tool("stats");
        }
        worksFused(cli, "after");
    }
};

TEST_F(SpDropE2E, WritesGoThroughFusedWhileDatagramsAreDropped)
{
    run(false);
}

TEST_F(SpDropE2E, WritesAndReadsOfAnotherProgramGoThroughWhileDatagramsAreDropped)
{
    run(true);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// The volume's disk unreadable to the second client alone: it has loop devices of its own.

class DiskFaultE2E : public FaultRun {
protected:
    int clientCount() const override { return 2; }
    const solhost::Host *c2 = nullptr;

    void SetUp() override
    {
        FaultRun::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        c2 = clients_[1].h;
        std::string err;
        ASSERT_EQ(td.own(c2->name(), &err), 0) << err;
        ASSERT_EQ(solhost::dsk_unlink(td.set(), c2->path(""), {}, &err), 0) << err;
        ASSERT_EQ(solhost::dsk_link(td.set(), c2->path(""), {}, &err, c2->name()), 0) << err;
    }

    void readable(bool yes)
    {
        std::string err;
        ASSERT_EQ(solhost::dsk_setReadable(*td.disk("c1t0d0"), yes, &err, c2->name()), 0) << err;
    }

    // A program of host h reading /mnt/data/NAME over and over until /var/tmp/stop-NAME is
    // made: each round's cmp status on a line of /var/tmp/NAME.rd.
    pid_t startReader(const solhost::Host *h, const std::string &name)
    {
        std::string out;
        EXPECT_EQ(sh(h, "set -e; head -c 1000000 /dev/urandom >/var/tmp/" + name + ".src\n"
                        "dd if=/var/tmp/" + name + ".src of=/mnt/data/" + name + " bs=64k status=none\n",
                     &out),
                  0)
            << out;
        EXPECT_TRUE(serverSize(name, 1000000)) << diag(h);
        return h->spawn({"/bin/sh", "-c",
                         "i=0; while [ $i -lt 600 ] && [ ! -e /var/tmp/stop-" + name + " ]; do cmp -s /var/tmp/" +
                             name + ".src /mnt/data/" + name + "; echo $?; i=$((i+1)); sleep 0.05; done; echo done"},
                        "/var/tmp/" + name + ".rd");
    }
};

// The second client's disk goes unreadable while both clients write and read fused files, and
// comes back. Under ONFAIL ERROR its programs get EIO for the transfers that failed (a cached
// write whose write-back failed goes over NFS instead: the program was told it was written) and
// go on fused once the disk reads again; under ONFAIL LAN those transfers are carried over NFS and its
// programs never see an error. With MULTIPATH ON (and ONFAIL ERROR) a failed transfer has the
// volume's disks found and opened again while the writer and the reader keep their files of the
// mount open (the fuse labels the disk again, so that it reads) and is tried again on them: the
// programs see no error and every byte goes fused. No reference is left behind: the second
// client's mount unfuses once its programs are done. The first client never notices.
TEST_F(DiskFaultE2E, DiskUnreadableToOneClientWhileBothWriteAndRead)
{
    fuse(cli);
    fuse(c2);
    if (HasFatalFailure())
        return;
    // Extensions that leave the small disk room for two growing files.
    for (const solhost::Host *h : {static_cast<const solhost::Host *>(cli), c2})
        tool("hyper on 65536 1048576", nullptr, h);
    struct Case {
        const char *policy;
        bool multipath;
        bool programsSeeErrors;
    } cases[] = {{"error", false, true}, {"lan", false, false}, {"error", true, false}};
    const int count = 100;
    for (const Case &c : cases) {
        std::string p = std::string(c.policy) + (c.multipath ? "-multipath" : "");
        SCOPED_TRACE(p);
        tool(std::string("onfail ") + c.policy, nullptr, c2);
        tool(c.multipath ? "multipath on" : "multipath off", nullptr, c2);
        DriverStats b1 = driverStats(cli), b2 = driverStats(c2);
        size_t msgs1 = file(cli, "/var/adm/messages").size(), msgs2 = file(c2, "/var/adm/messages").size();
        std::string r1 = "r1-" + p, r2 = "r2-" + p, w1 = "w1-" + p, w2 = "w2-" + p;
        // With MULTIPATH one more file of the mount is held open throughout: whichever transfer
        // meets the fault first, other files of the mount are open.
        std::string hold = "/var/tmp/hold-" + p;
        if (c.multipath) {
            must(c2, "head -c 4096 /dev/urandom >/mnt/data/hold-" + p);
            ASSERT_GT(c2->spawn({"/bin/sh", "-c",
                                 "exec 3</mnt/data/hold-" + p + "; echo open; i=0; while [ $i -lt 1800 ] && [ ! -e " +
                                     hold + ".stop ]; do sleep 0.1; i=$((i+1)); done; echo done"},
                                hold + ".out"),
                      0);
            ASSERT_TRUE(waitUntil([&] { return lines(file(c2, hold + ".out"), "open") > 0; }, 10 * 1000));
        }
        ASSERT_GT(startReader(cli, r1), 0);
        ASSERT_GT(startReader(c2, r2), 0);
        ASSERT_GT(startWriter(cli, w1, count, 21, 30, 90), 0);
        ASSERT_GT(startWriter(c2, w2, count, 22, 30, 90), 0);
        ASSERT_TRUE(waitUntil([&] { return lines(writerLog(c2, w2), "ack ") >= 20; }, 30 * 1000)) << writerLog(c2, w2);
        readable(false);
        // Long enough for a cache line of the writer and several reads to meet the fault.
        auto failedRead = [&] { return lines(file(c2, "/var/tmp/" + r2 + ".rd"), "2") > 0; };
        auto failedWrite = [&] { return lines(writerLog(c2, w2), "err ") > 0; };
        int acksAtFault = lines(writerLog(c2, w2), "ack ");
        const solhost::DiskDev *own = td.disk("c1t0d0")->slice(2, c2->name());
        bool met = waitUntil([&] {
            if (c.multipath)
                return solhost::dsk_devReadable(own->dev) == 1 &&
                       lines(writerLog(c2, w2), "ack ") >= acksAtFault + 20;
            return c.programsSeeErrors ? failedRead() && (failedWrite() || driverStats(c2).unfusedWrite > b2.unfusedWrite)
                                       : driverStats(c2).unfusedWrite > b2.unfusedWrite &&
                                             lines(writerLog(c2, w2), "ack ") >= acksAtFault + 20;
        }, 20 * 1000);
        size_t readsAtRepair = file(c2, "/var/tmp/" + r2 + ".rd").size();
        readable(true);
        EXPECT_TRUE(met) << "the fault did not show: " << writerLog(c2, w2) << file(c2, "/var/tmp/" + r2 + ".rd")
                         << tool("stats", nullptr, c2) << diag(c2);
        // The second client reads right again.
        EXPECT_TRUE(waitUntil([&] {
            std::string rd = file(c2, "/var/tmp/" + r2 + ".rd");
            return rd.find("\n0\n", readsAtRepair ? readsAtRepair - 1 : 0) != std::string::npos;
        }, 20 * 1000));
        bool done = waitUntil([&] { return writerDone(cli, w1) && writerDone(c2, w2); }, 120 * 1000);
        must(cli, "touch /var/tmp/stop-" + r1);
        must(c2, "touch /var/tmp/stop-" + r2 + " " + hold + ".stop");
        EXPECT_TRUE(waitUntil([&] {
            return lines(file(cli, "/var/tmp/" + r1 + ".rd"), "done") && lines(file(c2, "/var/tmp/" + r2 + ".rd"), "done") &&
                   (!c.multipath || lines(file(c2, hold + ".out"), "done"));
        }, 30 * 1000));
        ASSERT_TRUE(done) << writerLog(cli, w1) << writerLog(c2, w2) << diag(c2);

        // The first client: nothing happened.
        std::string l1 = writerLog(cli, w1), rd1 = file(cli, "/var/tmp/" + r1 + ".rd");
        EXPECT_EQ(lines(l1, "ack "), count) << l1;
        EXPECT_EQ(lines(l1, "err "), 0) << l1;
        EXPECT_EQ(lines(l1, "close 0 0"), 1) << l1;
        EXPECT_EQ(lines(rd1, "0"), lines(rd1, "") - 1) << rd1;
        EXPECT_EQ(file(cli, "/var/adm/messages").substr(msgs1).find("physIO"), std::string::npos) << diag(cli);
        // The second: every record acknowledged in the end; a failed read is an error, never
        // other bytes; errors only where the policy says.
        std::string l2 = writerLog(c2, w2), rd2 = file(c2, "/var/tmp/" + r2 + ".rd");
        EXPECT_EQ(lines(l2, "ack "), count) << l2;
        EXPECT_EQ(lines(l2, "close 0 0"), 1) << l2;
        EXPECT_EQ(lines(rd2, "1"), 0) << "a read gave other bytes: " << rd2;
        EXPECT_EQ(lines(l2, "err "), eioLines(l2)) << "errors other than EIO: " << l2;
        if (c.programsSeeErrors) {
            EXPECT_GT(lines(rd2, "2"), 0) << rd2;
        } else {
            EXPECT_EQ(lines(l2, "err "), 0) << l2;
            EXPECT_EQ(lines(rd2, "2"), 0) << "a read failed although it could go over NFS: " << rd2;
        }
        // What the second client logged: the transfer retried on the disk, then failed, or with
        // MULTIPATH was tried again on the disks opened again.
        std::string m2 = file(c2, "/var/adm/messages").substr(msgs2);
        EXPECT_NE(m2.find("retry 2 physIO"), std::string::npos) << m2;
        if (c.multipath) {
            EXPECT_NE(m2.find("Try fusing volume again"), std::string::npos) << m2;
            EXPECT_EQ(m2.find("Can't remove fused volume"), std::string::npos) << m2;
            EXPECT_EQ(m2.find("fsf_directIO: Failed"), std::string::npos) << m2;
        } else {
            EXPECT_NE(m2.find("fsf_directIO: Failed: -1"), std::string::npos) << m2;
        }

        ASSERT_TRUE(serverSize(w1, (int64_t)count * kRec)) << diag(cli);
        ASSERT_TRUE(serverSize(w2, (int64_t)count * kRec)) << "size " << file(srv, "/export/data/" + w2).size() << diag(c2);
        checkAcked(cli, w1, 21, c2);
        checkAcked(c2, w2, 22, cli);
        DriverStats a1 = driverStats(cli), a2 = driverStats(c2);
        EXPECT_EQ(a1.unfusedWrite, b1.unfusedWrite) << tool("stats", nullptr, cli);
        EXPECT_EQ(a1.unfusedRead, b1.unfusedRead) << tool("stats", nullptr, cli);
        EXPECT_GE(a1.fusedWrite - b1.fusedWrite, (long long)count * kRec) << tool("stats", nullptr, cli);
        if (c.multipath) {
            EXPECT_EQ(a2.unfusedWrite, b2.unfusedWrite) << tool("stats", nullptr, c2);
            EXPECT_EQ(a2.unfusedRead, b2.unfusedRead) << tool("stats", nullptr, c2);
            EXPECT_GE(a2.fusedWrite - b2.fusedWrite, (long long)count * kRec) << tool("stats", nullptr, c2);
        } else {
            EXPECT_GT(a2.unfusedWrite, b2.unfusedWrite) << tool("stats", nullptr, c2);
        }
    }
    // Both clients work fused again.
    worksFused(cli, "again1");
    worksFused(c2, "again2");
    // Every file of the second client is closed: its mount holds no reference any more.
    int rc = -1;
    std::string out = tool("unfuse /mnt/data", &rc, c2);
    EXPECT_EQ(rc, 0) << out << diag(c2);
    EXPECT_NE(out.find("Success"), std::string::npos) << out;
    fuse(c2);
    if (HasFatalFailure())
        return;
    worksFused(c2, "again3");
}

// A disk that the second client cannot read when it fuses is one without a valid label to it:
// the fuse labels it again (which makes it readable) with its block 0, where the volume's
// signature lies, written back as it was, and fuses. The first client goes on meanwhile.
TEST_F(DiskFaultE2E, DiskUnreadableWhenTheClientFusesIsLabelledAgainAndFused)
{
    fuse(cli);
    if (HasFatalFailure())
        return;
    readable(false);
    const solhost::Disk *d = td.disk("c1t0d0");
    ASSERT_EQ(solhost::dsk_devReadable(d->slice(2, c2->name())->dev), 0);
    worksFused(cli, "one");
    fuse(c2);
    if (HasFatalFailure())
        return;
    for (const solhost::DiskDev &v : d->devs)
        EXPECT_EQ(solhost::dsk_devReadable(v.dev), 1) << v.dev << " " << v.owner;
    alignas(4096) char label[512];
    ASSERT_TRUE(ufstest::rawIO(false, whole, 0, label, sizeof label));
    EXPECT_EQ(dsk_labelCheck(label, d->blocks), 0) << "no valid label";
    worksFused(c2, "two");
    // The first client reads what the second wrote, fused, and writes on.
    DriverStats b1 = driverStats(cli);
    ASSERT_TRUE(put(cli, "/var/tmp/two.src", file(c2, "/var/tmp/two.src")));
    std::string out;
    EXPECT_EQ(sh(cli, "cmp /mnt/data/two /var/tmp/two.src", &out), 0) << out;
    EXPECT_GE(driverStats(cli).fusedRead - b1.fusedRead, 300000) << tool("stats", nullptr, cli);
    worksFused(cli, "three");
}

}  // namespace
