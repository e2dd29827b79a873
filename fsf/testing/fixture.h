// A test fixture over the fake platform: settings with their defaults, an empty mount table, a
// fresh controller, the clock at a chosen start.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fsf/testing/fake_platform.h"
#include "runtime/core/cormem.h"

namespace fake {

class CoreTest : public ::testing::Test {
protected:
    CorvaneConfig cfg{};
    CorvaneStats stats{};

    void SetUp() override
    {
        resetPlatform();
        resetMdc();
        setClock(startClock());
        memset(&cfg, 0, sizeof cfg);
        memset(&stats, 0, sizeof stats);
        fsf_initialize(&cfg, &stats);
        cfg.lanTimeout = 1;
        cfg.lanRetries = 3;
    }
    virtual uint32_t startClock() { return 100000; }

    // The lease ledger: every key the controller granted was closed, was an unlocked map, or is
    // one of `lapsing` (left to expire by rule: a tacit close, a cached map).
    static void expectLedger(const std::vector<uint32_t> &lapsing = {})
    {
        std::lock_guard<std::mutex> g(mdc().lock);
        for (auto &[key, l] : mdc().leases) {
            bool lapses = std::find(lapsing.begin(), lapsing.end(), key) != lapsing.end();
            EXPECT_TRUE(l.closed != lapses || l.unlocked) << "key 0x" << std::hex << key << " of " << l.file
                                                          << (l.closed ? " closed" : " open");
        }
    }

    // The mount most tests use: /mnt/a, fused to the fake controller's /export.
    static FusedMount *fuseA()
    {
        FusedMount t{};
        snprintf(t.mountPath, sizeof t.mountPath, "/mnt/a");
        snprintf(t.host, sizeof t.host, "mdc");
        snprintf(t.share, sizeof t.share, "/export");
        FusedMount *m = nullptr;
        EXPECT_EQ(fsf_GetAndAddMount(&t, nullptr, &m), 0);
        return m;
    }

    // A request frame of the given size and function, as the core sends it.
    static std::vector<unsigned char> frame(int size, int function)
    {
        std::vector<unsigned char> b(size, 0);
        fsfsp_InitMsgHeader(reinterpret_cast<lanheader *>(b.data()), size, function, LAN_FLAG_TRACK);
        return b;
    }
};

} // namespace fake
