// The whole system on emulated hosts (needs root): a server host whose shared disk's ext4 slice
// is mounted as ufs on /export/data and exported over NFS, with corvaneufsmod and corvaned with
// libvolmap; client hosts (one unless a test class asks for more) that see the same disk, mount
// the export on /mnt/data with `mount -F nfs`, load corvanefsmod, run the client daemon corvanefs
// and fuse the mount with Corvaneconfig.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "corvane/paths.h"
#include "solhost/disk/diskset.h"
#include "solhost/host/host_fixture.h"
#include "solhost/ufs/testsupport/loopdisk.h"
#include "tests/e2e/spclient.h"

namespace e2e {

inline const std::string kBuild = CORVANE_BUILD_DIR;

class FusedSystem : public solhost::HostTest {
protected:
    // A client host with its daemon; clients_[0] is also cli/daemon/daemonLog.
    struct Client {
        solhost::Host *h = nullptr;
        pid_t daemon = -1;
        std::string daemonLog;
    };

    solhost::TestDisks td;
    solhost::Host *srv = nullptr;
    solhost::Host *cli = nullptr;
    std::string whole;           // the shared disk's whole-disk device, as this process reaches it
    int64_t sliceStart = 0;      // the ufs slice's first block on it
    std::string mdcLog, daemonLog;
    pid_t daemon = -1;
    std::vector<Client> clients_;

    // How many client hosts SetUp makes (fcli, fcli2, ...); a test class with more overrides it.
    virtual int clientCount() const { return 1; }

    static int sh(const solhost::Host *h, const std::string &script, std::string *out = nullptr)
    {
        return h->run({"/bin/sh", "-c", script}, out);
    }

    void must(const solhost::Host *h, const std::string &script)
    {
        std::string out;
        ASSERT_EQ(sh(h, script, &out), 0) << script << ": " << out;
    }

    // Set-up up to clients with the driver loaded and the daemon running; fuse() fuses.
    void SetUp() override
    {
        HostTest::SetUp();
        if (IsSkipped())
            return;
        std::string err;
        solhost::DiskSpec disk;
        disk.name = "c1t0d0";
        disk.blocks = diskBlocks();
        ASSERT_EQ(td.create({disk}, &err), 0) << err;
        const solhost::Disk *d = td.disk("c1t0d0");
        whole = d->slice(2)->dev;
        sliceStart = d->slice(0)->start;
        srv = addHost("fsrv");
        ASSERT_TRUE(srv);
        ASSERT_EQ(srv->startKernel(&err), 0) << err;
        ASSERT_EQ(solhost::dsk_link(td.set(), srv->path(""), {}, &err), 0) << err;
        must(srv, "mkfs.ext4 -q -F /dev/rdsk/c1t0d0s0 && mkdir -p /export/data " CORVANE_LIBDIR
                  " && /usr/sbin/mount -F ufs /dev/dsk/c1t0d0s0 /export/data && chmod 777 /export/data");
        must(srv, "/usr/sbin/modload " + kBuild + "/lib/corvaneufsmod.so && cp " + kBuild +
                      "/lib/libvolmap.so " CORVANE_LIBDIR "/");
        ASSERT_TRUE(startController());
        mdcLog = srv->path("/var/adm/corvaned.log");
        ASSERT_EQ(srv->startNfsd("/export/data", &err), 0) << err;

        for (int i = 0; i < clientCount(); i++) {
            Client c;
            c.h = addHost(i == 0 ? "fcli" : "fcli" + std::to_string(i + 1));
            ASSERT_TRUE(c.h);
            ASSERT_EQ(c.h->startKernel(&err), 0) << err;
            ASSERT_EQ(solhost::dsk_link(td.set(), c.h->path(""), {}, &err), 0) << err;
            must(c.h, "mkdir -p /mnt/data " CORVANE_DIR " && /usr/sbin/mount -F nfs " + srv->name() +
                          ":/export/data /mnt/data && cp " + kBuild + "/bin/Corvaneconfig " CORVANE_DIR "/");
            must(c.h, "/usr/sbin/modload " + kBuild + "/lib/corvanefsmod.so");
            c.daemonLog = c.h->path("/var/adm/corvanefs.log");
            clients_.push_back(c);
            ASSERT_TRUE(startDaemon(i));
        }
        cli = clients_[0].h;
        daemon = clients_[0].daemon;
        daemonLog = clients_[0].daemonLog;
    }

    // The shared disk's size in 512-byte blocks (s0 from block 2048 to the end).
    virtual int64_t diskBlocks() const { return 131072; }   // 64 MiB

    // Starts corvaned in the server host (again, after a test stopped it): true once spawned.
    bool startController()
    {
        return srv->spawn({kBuild + "/bin/corvaned", "-d", "-l", "3", "-f", "/var/adm/corvaned.log"}) > 0;
    }

    // Sends corvaned the signal named as kill(1) names it ("STOP", "CONT").
    bool signalController(const std::string &sig) { return sh(srv, "kill -" + sig + " $(pidof corvaned)") == 0; }

    // Starts client i's corvanefs (again, after a test killed it); its output goes on to its log.
    bool startDaemon(int i)
    {
        Client &c = clients_[static_cast<size_t>(i)];
        c.daemon = c.h->spawn({kBuild + "/bin/corvanefs", "-d", "-l", "3", "-f", "SCREEN"}, "/var/adm/corvanefs.log");
        if (i == 0)
            daemon = c.daemon;
        return c.daemon > 0;
    }

    // A fused file's last close reaches the driver after the program's close has returned (FUSE
    // releases late); the controller then cuts the server's file back from its allocation to the
    // size sent. Waits for that size on the server, so that the next open finds the file closed.
    bool serverSize(const std::string &file, int64_t size)
    {
        for (int i = 0; i < 200; i++) {
            if (serverFileSize(file) == size)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    // The size of the server's file as it stands now; -1 when there is none.
    int64_t serverFileSize(const std::string &file)
    {
        struct stat st = {};
        return stat(srv->path("/export/data/" + file).c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }

    // What went wrong in the client: the end of its message log and its kernel host's errors.
    std::string diag(const solhost::Host *c = nullptr)
    {
        if (!c)
            c = cli;
        std::string m = ufstest::readFile(c->path("/var/adm/messages"));
        if (m.size() > 30000)
            m = m.substr(m.size() - 30000);
        return m + "\n--- kernel host:\n" + ufstest::readFile(c->path("/var/adm/solhost-kernel.err"));
    }

    // Runs a tool command in the client; its output, rc its exit status.
    std::string tool(const std::string &words, int *rc = nullptr, const solhost::Host *c = nullptr)
    {
        std::string out;
        int r = sh(c ? c : cli, kBuild + "/bin/Corvaneconfig " + words + " 2>&1", &out);
        if (rc)
            *rc = r;
        return out;
    }

    // The driver's counters of a client (Corvaneconfig STATS), in bytes; -1 where unread.
    struct DriverStats {
        long long fusedWrite = -1, fusedRead = -1, cacheWrite = -1, cacheRead = -1, unfusedWrite = -1,
                  unfusedRead = -1;
    };
    DriverStats driverStats(const solhost::Host *c = nullptr)
    {
        std::string out = tool("stats", nullptr, c);
        DriverStats s;
        size_t bar = out.find('|');
        size_t start = out.rfind('\n', bar);
        start = start == std::string::npos ? 0 : start + 1;
        sscanf(out.c_str() + start, "%lld|%lld|%lld|%lld|%lld|%lld", &s.fusedWrite, &s.fusedRead, &s.cacheWrite,
               &s.cacheRead, &s.unfusedWrite, &s.unfusedRead);
        return s;
    }

    // Polls done every 25 ms until it holds or ms have passed.
    static bool waitUntil(const std::function<bool()> &done, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return true;
    }

    // Lines of text that begin with word.
    static int lines(const std::string &text, const std::string &word)
    {
        std::istringstream in(text);
        int n = 0;
        for (std::string l; std::getline(in, l);)
            n += l.rfind(word, 0) == 0;
        return n;
    }

    // Occurrences of what anywhere in text.
    static int occurrences(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }

    // Starts e2e-ackwrite on /mnt/data/NAME in host h, records of rec bytes; its lines go to
    // /var/tmp/NAME.log there (writerLog).
    static pid_t startWriter(const solhost::Host *h, const std::string &name, int count, int seed, int pauseMs,
                             int seconds, int rec = 65536)
    {
        return h->spawn({kBuild + "/bin/e2e-ackwrite", "/mnt/data/" + name, std::to_string(rec), std::to_string(count),
                         std::to_string(seed), std::to_string(pauseMs), std::to_string(seconds)},
                        "/var/tmp/" + name + ".log");
    }

    static std::string writerLog(const solhost::Host *h, const std::string &name)
    {
        return ufstest::readFile(h->path("/var/tmp/" + name + ".log"));
    }

    // Fuses /mnt/data once the daemon serves the device (the tool refuses while none runs).
    void fuse(const solhost::Host *c = nullptr)
    {
        if (!c)
            c = cli;
        int rc = -1;
        std::string out;
        for (int i = 0; i < 100 && rc != 0; i++) {
            out = tool("fuse /mnt/data", &rc, c);
            if (rc != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(rc, 0) << out << "\n" << ufstest::readFile(c->path("/var/adm/corvanefs.log")) << "\n"
                       << ufstest::readFile(mdcLog) << "\n" << ufstest::readFile(c->path("/var/adm/messages"));
    }

    // The server's map of a file of the export: the controller is asked from the client host's
    // network, as the driver asks it.
    std::vector<CompactExtent> serverMap(const std::string &file, int64_t *size, const solhost::Host *c = nullptr)
    {
        if (!c)
            c = cli;
        std::vector<CompactExtent> ext;
        SpClient sp;
        bool opened = false;
        std::thread t([&] {
            int ns = open(("/proc/" + std::to_string(c->pid()) + "/ns/net").c_str(), O_RDONLY);
            opened = ns >= 0 && setns(ns, CLONE_NEWNET) == 0 && sp.open(srv->address(), CORVANE_MDC_PORT);
            if (ns >= 0)
                close(ns);
        });
        t.join();
        if (!opened)
            return ext;
        sp.timeoutMs = 5000;
        std::vector<unsigned char> r;
        if (sp.getInitialMap("/export/data", file, FS_INTENT_READ, -1, -1, r) != 0)
            return ext;
        const FSMapInfo *h = sp_initialMap(r);
        if (!h)
            return ext;
        *size = h->fileSize;
        ext = sp_compactExtents(r, h);
        uint32_t key;
        memcpy(&key, r.data() + 56, 4);
        sp.close(key, -1);
        return ext;
    }

    // The bytes of the file as they stand on the shared disk at the server's map.
    std::string onDisk(const std::string &file)
    {
        int64_t size = -1;
        std::vector<CompactExtent> ext = serverMap(file, &size);
        std::string got;
        for (const auto &e : ext) {
            if (e.BlockOffset < 0 || (int64_t)got.size() >= size)
                break;
            std::vector<char> b(static_cast<size_t>(e.nBlocks * 512));
            if (!ufstest::rawIO(false, whole, (sliceStart + e.BlockOffset) * 512, b.data(), b.size()))
                return "";
            got.append(b.data(), b.size());
        }
        if (size >= 0 && (int64_t)got.size() > size)
            got.resize(static_cast<size_t>(size));
        return got;
    }
};

} // namespace e2e
