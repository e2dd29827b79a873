// GoogleTest fixture for tests that run programs on emulated hosts.
//
//   class MyTest : public solhost::HostTest {};
//   TEST_F(MyTest, X) {
//       solhost::Host *a = addHost("alpha");
//       ASSERT_NE(a, nullptr);
//       EXPECT_EQ(a->run({"/usr/sbin/format", ...}), 0);
//   }
//
// Needs root: the test skips itself otherwise. Every host and the link end with the test (and
// with the test process, should it die).
#pragma once

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include "solhost/host/host.h"

namespace solhost {

// The whole text of a file ("" when it cannot be read): a host's file through Host::path.
inline std::string fileText(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class HostTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (namespaces)";
    }
    void TearDown() override { EXPECT_EQ(hosts_.down(), 0) << "a host would not end"; }

    // A new host on the test's link; nullptr (and a test failure) when it cannot be made.
    Host *addHost(const std::string &name)
    {
        std::string err;
        Host *h = hosts_.add(name, &err);
        if (!h)
            ADD_FAILURE() << "cannot make host " << name << ": " << err;
        return h;
    }

    HostSet hosts_;
};

}  // namespace solhost
