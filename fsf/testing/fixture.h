// A test fixture over the fake platform: settings with their defaults, an empty mount table, a
// fresh controller, the clock at a chosen start.
#pragma once

#include <gtest/gtest.h>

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
        fsf_setConfigDefaults(&cfg);
        cfg.lanTimeout = 1;
        cfg.lanRetries = 3;
        g_CorvaneConfig = &cfg;
        g_CorvaneStats = &stats;
    }
    virtual uint32_t startClock() { return 100000; }

    // A request frame of the given size and function, as the core sends it.
    static std::vector<unsigned char> frame(int size, int function)
    {
        std::vector<unsigned char> b(size, 0);
        fsfsp_InitMsgHeader(reinterpret_cast<lanheader *>(b.data()), size, function, LAN_FLAG_TRACK);
        return b;
    }
};

} // namespace fake
