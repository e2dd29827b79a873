#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/fserrors.h"
#include "runtime/core/fsuni.h"
#include "runtime/core/osl.h"
#include "runtime/user/osl_user.h"
#include "runtime/user/testlog.h"

namespace {

class ShareLookup : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = "/tmp/corvane_share_" + std::to_string(getpid());
        mkdir(dir_.c_str(), 0700);
        conf_ = dir_ + "/smb.conf";
        passwd_ = dir_ + "/passwd";
        // Never the real files: the search list and the password file point into the fixture.
        searchList_ = dir_ + "/none1.conf:" + dir_ + "/none2.conf";
        osl_setSmbSearchList(searchList_.c_str());
        osl_setPasswdPath(passwd_.c_str());
        setenv("CORVANE_SMBPATH", conf_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("CORVANE_SMBPATH");
        osl_setSmbSearchList(nullptr);
        osl_setPasswdPath(nullptr);
        for (const std::string &f : made_)
            unlink(f.c_str());
        unlink(conf_.c_str());
        unlink(passwd_.c_str());
        rmdir(dir_.c_str());
    }
    void write(const std::string &path, const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
        made_.push_back(path);
    }
    // Looks the name up; the directory as UTF-8 text, or "<N>" for a non-zero result.
    std::string lookup(const std::string &name, int roomBytes = 512)
    {
        std::vector<FSUNI> share(name.size() + 1), dst(static_cast<size_t>(roomBytes) / 2 + 8, 0x7777);
        mb2fsuni(share.data(), name.c_str(), static_cast<int>(share.size()));
        int rc = OSL_ShareNameToMountPoint(share.data(), dst.data(), roomBytes);
        if (rc != 0)
            return "<" + std::to_string(rc) + ">";
        // Nothing written past the room the caller gave.
        for (size_t i = static_cast<size_t>(roomBytes) / 2; i < dst.size(); ++i)
            EXPECT_EQ(dst[i], 0x7777);
        char out[1024];
        fsuni2mb(out, dst.data(), sizeof out);
        return out;
    }

    std::string dir_, conf_, passwd_, searchList_;
    std::vector<std::string> made_;
};

} // namespace

TEST_F(ShareLookup, SmbConfRules)
{
    TestLog log(LOG_LEVEL_ERROR);
    struct Case { const char *conf; const char *share; const char *want; };
    const Case cases[] = {
        {"[data]\n   comment = x\n   path = /export/data ro\n", "data", "/export/data"},
        {"[data]\n comment = none\n[other]\n path = /x\n", "data", "/x"},
        {"[other]\n path = /x\n[data]\n comment = last\n", "data", "<3>"},
        {"[Data]\n path = /x\n", "data", "<3>"},
        {" [data]\n path = /x\n", "data", "<3>"},
        {"[data]\n path=/x\n", "data", "<3>"},
        {"[data]\n path = /no/newline", "data", "/no/newline"},
        {"[data]\n path = relative\n path = /later\n", "data", "<3>"},
        {"[a]\n path = /a\n[data]\n path = /d\n", "data", "/d"},
        {"; [data]\n[data]\n path = /x y z\n", "data", "/x"},
        {"[a]\n path = /a\n[b]\n path = /b\n", "b", "/b"},
        {"", "data", "<3>"},
    };
    for (const Case &c : cases) {
        write(conf_, c.conf);
        EXPECT_EQ(lookup(c.share), c.want) << c.conf;
    }
    EXPECT_NE(log.text().find("XQR1201W OSL_ShareNameToMountPoint failed name is : data\n"), std::string::npos);
}

TEST_F(ShareLookup, PathsAndFilesToRead)
{
    TestLog log(LOG_LEVEL_ERROR);
    // A path is its own directory and no file is read (the named smb.conf does not exist).
    EXPECT_EQ(lookup("/export/home"), "/export/home");
    EXPECT_EQ(log.text(), "");
    // A named smb.conf that is missing fails without trying the default list.
    write(dir_ + "/none1.conf", "[data]\n path = /from/list\n");
    EXPECT_EQ(lookup("data"), "<3>");
    EXPECT_NE(log.text().find("indicated by env var CORVANE_SMBPATH. The file does not exist.\n"), std::string::npos);
    // Without the variable the list is searched in order, missing files skipped.
    unsetenv("CORVANE_SMBPATH");
    EXPECT_EQ(lookup("data"), "/from/list");
    write(dir_ + "/none2.conf", "[more]\n path = /second\n");
    EXPECT_EQ(lookup("more"), "/second");
    EXPECT_EQ(lookup("nowhere"), "<3>");
    EXPECT_NE(log.text().find("XQR1519I Could not find the smb.conf file."), std::string::npos);
}

TEST_F(ShareLookup, HomesFallsBackToThePasswordFile)
{
    write(conf_, "[homes]\n comment = homes\n[data]\n path = /d\n");
    write(passwd_, "root:x:0:0:root:/root:/bin/bash\nnofields\nalice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
                   "bob:x:1001:1001:Bob::/bin/sh\n" + std::string(130, 'u') + ":x:1:1::/home/long:/bin/sh\n" +
                   "deep:x:2:2::/" + std::string(140, 'h') + ":/bin/sh\n");
    struct Case { std::string share; const char *want; };
    const Case cases[] = {{"alice", "/home/alice"}, {"root", "/root"}, {"Alice", "<3>"}, {"carol", "<3>"},
                          {"bob", "bob"}, {"data", "/d"},
                          {std::string(127, 'u'), "<3>"},   // a longer user name is no match
                          {"deep", "<3>"}};
    for (const Case &c : cases)
        EXPECT_EQ(lookup(c.share), c.want) << c.share;
    // Without a [homes] section the password file is not consulted.
    write(conf_, "[data]\n path = /d\n");
    EXPECT_EQ(lookup("alice"), "<3>");
}

TEST_F(ShareLookup, NamesAndDirectoriesThatDoNotFitFail)
{
    TestLog log(LOG_LEVEL_ERROR);
    const std::string fits = "/" + std::string(254, 'p');         // 255 characters
    const std::string tooLong = "/" + std::string(299, 'p');
    EXPECT_EQ(lookup(fits), fits);
    // Cutting the name would resolve a different, shorter directory.
    EXPECT_EQ(lookup(tooLong), "<3>");
    // Non-ASCII: 128 two-byte characters are 256 bytes of UTF-8, one too many.
    std::string wide = "/";
    for (int i = 0; i < 127; ++i)
        wide += "\xc3\xa9";
    EXPECT_EQ(lookup(wide), wide);
    EXPECT_EQ(lookup(wide + "\xc3\xa9"), "<3>");
    // A destination too small for the directory fails instead of holding a prefix.
    EXPECT_EQ(lookup("/export/home", 24), "<3>");
    EXPECT_EQ(lookup("/export/home", 26), "/export/home");
    // The same for a directory from smb.conf.
    write(conf_, "[big]\n path = /" + std::string(300, 'q') + "\n[ok]\n path = /" + std::string(254, 'q') + "\n");
    EXPECT_EQ(lookup("big"), "<3>");
    EXPECT_EQ(lookup("ok"), "/" + std::string(254, 'q'));
    // A path line longer than one read ends past what was read: never a cut directory.
    write(conf_, "[huge]\n path = /" + std::string(1100, 'r') + "\n");
    EXPECT_EQ(lookup("huge"), "<3>");
    EXPECT_EQ(lookup(std::string(300, 's')), "<3>");
}
