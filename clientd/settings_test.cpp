// The command file: its lines and their order, every value written so that the tool's split of
// the line gives it back, values no line can carry, the file written whole and private, and
// the replay through the tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "clientd/cfs.h"
#include "clientd/testing/testfiles.h"
#include "corvane/paths.h"
#include "runtime/core/log.h"
#include "runtime/core/token.h"

namespace {

using clienttest::readFile;
using clienttest::writeFile;

// Chooses the offset for the pointer size of this build, 32-bit first. The two layouts drift
// apart: the early fields differ by 4 bytes, as in 20 and 24, and the later block by 8, as in 5400
// and 5408.
size_t at(size_t o32, size_t o64) { return sizeof(void *) == 8 ? o64 : o32; }

// A settings record built field by field at raw offsets. Whatever a test leaves out stays zero.
// The setters use memcpy because some offsets, such as 12 for a 64-bit value, are not aligned for
// their type.
struct Record {
    std::vector<unsigned char> b = std::vector<unsigned char>(CFS_CONFIG_BYTES, 0);
    void i32(size_t o32, size_t o64, int32_t v) { memcpy(&b[at(o32, o64)], &v, 4); }
    void i64(size_t o32, size_t o64, int64_t v) { memcpy(&b[at(o32, o64)], &v, 8); }
    // Copies the closing zero byte too and checks no length. The list fields start 1024 bytes
    // apart (1300, 2324, 3348, 4372), so a list of more than 1023 characters would run into the
    // next one.
    void s(size_t o32, size_t o64, const std::string &v) { memcpy(&b[at(o32, o64)], v.c_str(), v.size() + 1); }
    // The order of the arguments is that of the fields on an Exclude line.
    void lists(const std::string &f, const std::string &h, const std::string &c, const std::string &i)
    {
        s(1300, 1304, f);
        s(2324, 2328, h);
        s(3348, 3352, c);
        s(4372, 4376, i);
    }
};

class Settings : public ::testing::Test {
protected:
    std::string root, file;
    void SetUp() override
    {
        static int seq;
        root = "/tmp/clientd-settings-" + std::to_string(getpid()) + "-" + std::to_string(++seq);
        std::filesystem::create_directories(root + "/opt/Corvane");
        chmod(root.c_str(), 0755);
        chmod((root + "/opt/Corvane").c_str(), 0755);
        setenv("SOLHOST_ROOT", root.c_str(), 1);
        file = root + CORVANE_CONFIG_FILE;
        // OSL_SetLog receives the address of the level, so the variable is static and stays valid
        // after SetUp returns.
        static int level = LOG_LEVEL_ERROR;
        OSL_SetLog(&level, (root + "/log").c_str(), "settingstest");
    }
    void TearDown() override
    {
        static int level = LOG_LEVEL_ERROR;
        OSL_SetLog(&level, "SCREEN", "settingstest");
        unsetenv("SOLHOST_ROOT");
        std::filesystem::remove_all(root);
    }
    int exportRec(const Record &r) { return exportCorvaneConfigSettings(r.b.data(), r.b.size()); }
};

TEST_F(Settings, ExportWritesSettingsThenKeptFuseLinesThenExit)
{
    Record r;
    // The values differ where they can, so that two fields swapped by the exporter show in the
    // text. Those not set here come out as 0 or OFF.
    r.i32(20, 24, 5000);
    r.i32(24, 28, 3600000);
    r.i32(28, 32, 3000);
    r.i32(36, 40, 30000);
    r.i32(44, 48, 9);
    r.i32(180, 184, 2000);
    r.i32(184, 188, 5);
    r.i32(204, 208, 4096);
    r.i32(228, 232, 1);
    r.i32(216, 220, 5);
    r.i32(220, 224, 3);
    r.i32(224, 228, 5501);
    // 7 has no name and must be written as UNKNOWN, while the 2 in the next field becomes BAIL.
    r.i32(1292, 1296, 7);
    r.i32(1296, 1300, 2);
    r.i32(196, 200, 1);
    r.i32(200, 204, 10);
    r.i32(5400 + 8, 5408 + 8, 1048576);
    r.i64(5400 + 24, 5408 + 24, 31457280);
    r.i32(1288, 1292, 1);
    r.lists("-", "-", "-", "-");
    // Only the two fuse lines may survive, in their order and with their own spelling of the word.
    // The comment and the old hyper line go, and exit moves behind the kept lines.
    writeFile(file, "# saved\nfuse /mnt/a\nhyper on 1 1\nFUSE /mnt/b\nexit\n", 0600);
    // With an empty umask, a file created with wider permissions would keep them and fail the mode
    // check below.
    umask(0);
    ASSERT_EQ(exportRec(r), 0);
    umask(022);
    const std::string want =
        "Hyper OFF 0 0\nLease 5000 3600000\nTacitClose 3000\nRenew 0\nUpdateSize 30000\nnEOF 0\nEOFDelay 9\n"
        "HSMdelay 2000 5\nzfill 0\nMin 4096 0 1 0\nLAN 5 3 5501\nMaps 0 0\nIOQ 0\nndma 0\nCache OFF 1048576 0 31457280\n"
        "OnFail UNKNOWN\nmmap BAIL\nMaxUnalignedXfer 0\nMultiPath OFF\nExclude - - - -\npio ON 10\nblockluns OFF \n"
        "Syncio OFF\nfuse /mnt/a\nFUSE /mnt/b\nexit\n";
    EXPECT_EQ(readFile(file), want);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "written 0600 whatever the umask";
    // Once more: the same file, each kept line once; nothing of the temporary left beside it.
    ASSERT_EQ(exportRec(r), 0);
    EXPECT_EQ(readFile(file), want);
    int entries = 0;
    for (auto &e : std::filesystem::directory_iterator(root + "/opt/Corvane")) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1);
}

// The four lists as the command language reads an EXCLUDE line: an empty field or one that
// begins with '+' keeps the list.
void applyExclude(const std::string &line, std::string lists[4])
{
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    char *f[FSF_CMD_WORDS] = {};
    fsf_breakCommand(f, buf.data());
    ASSERT_EQ(mystrcasecmp(f[0], "EXCLUDE"), 0);
    for (int i = 0; i < 4; i++)
        if (f[i + 1] && f[i + 1][0] && f[i + 1][0] != '+') lists[i] = f[i + 1];
}

TEST_F(Settings, EveryListAndPathSplitsBackToItselfOnLinesTheToolReadsWhole)
{
    struct Case {
        const char *name;
        std::string l[4];
        std::string lunFile;
    } cases[] = {
        {"plain", {"/a,/b", "-", "/c", "/d"}, "/opt/Corvane/devices.txt"},
        {"blanks", {"/tmp/a b", "-", "/x y,/z", "-"}, "/opt/Corvane/my devices.txt"},
        {"long", {std::string(1000, 'f'), std::string(1000, 'h'), std::string(1000, 'c'), std::string(1000, 'i')},
         "/opt/Corvane/devices.txt"},
        {"long with blanks", {std::string(500, 'f') + " " + std::string(499, 'g'), "-", "-", "-"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Record r;
        r.lists(c.l[0], c.l[1], c.l[2], c.l[3]);
        r.s(264, 268, c.lunFile);
        r.i32(260, 264, 1);
        ASSERT_EQ(exportRec(r), 0);
        // Starts from lists that are switched off, and each Exclude line found below is then
        // applied in file order.
        std::string got[4] = {"-", "-", "-", "-"};
        std::istringstream lines(readFile(file));
        int excludes = 0;
        for (std::string l; std::getline(lines, l);) {
            EXPECT_LE(l.size(), 1023u);
            if (l.rfind("Exclude", 0) == 0) {
                excludes++;
                applyExclude(l, got);
            }
            if (l.rfind("blockluns", 0) == 0) {
                std::vector<char> buf(l.begin(), l.end());
                buf.push_back('\0');
                char *f[FSF_CMD_WORDS] = {};
                fsf_breakCommand(f, buf.data());
                EXPECT_STREQ(f[1], "ON");
                // A path with a blank has to come back as one word. For the empty path, a missing
                // word and an empty one count as the same.
                EXPECT_EQ(std::string(f[2] ? f[2] : ""), c.lunFile);
            }
        }
        EXPECT_GE(excludes, 1);
        for (int i = 0; i < 4; i++) EXPECT_EQ(got[i], c.l[i]) << i;
    }
}

TEST_F(Settings, AValueNoCommandLineCanCarryKeepsTheOldFile)
{
    struct Case {
        const char *name;
        std::string list;
        std::string lunFile;
    } cases[] = {
        {"line end in a list", "/tmp\nowner ../../etc/passwd x", "/opt/Corvane/devices.txt"},
        {"line end in the LUN file", "-", "/opt/Corvane/d\nsemclear"},
        {"bar in a list", "/a|/b", "/opt/Corvane/devices.txt"},
        {"list the command cannot set", "+/a", "/opt/Corvane/devices.txt"},
        {"list longer than a line", std::string(1020, 'x'), "/opt/Corvane/devices.txt"},
    };
    const std::string old = "Hyper OFF 0 0\nfuse /mnt/a\nexit\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so a file damaged by one refused record can't pass for the
        // untouched one in the next.
        writeFile(file, old, 0600);
        Record r;
        r.lists(c.list, "-", "-", "-");
        r.s(264, 268, c.lunFile);
        EXPECT_EQ(exportRec(r), -1);
        EXPECT_EQ(readFile(file), old);
    }
}

TEST_F(Settings, ImportReplaysAPrivateFileThroughTheQuietTool)
{
    EXPECT_EQ(importCorvaneConfigSettings(), -1) << "no command file";
    std::string tool = root + CFS_TOOL;
    writeFile(tool, "#!/bin/sh\necho \"$@\" > \"$SOLHOST_ROOT/args\"\ncat > \"$SOLHOST_ROOT/stdin\"\n", 0755);
    writeFile(file, "Lease 2000 3000\nexit\n", 0666);
    EXPECT_EQ(importCorvaneConfigSettings(), -1) << "a file others may write is not replayed as root";
    EXPECT_FALSE(std::filesystem::exists(root + "/args"));
    // Only the mode changes between the refusal and the success, which pins the refusal on the
    // permissions and not on the content.
    chmod(file.c_str(), 0600);
    EXPECT_EQ(importCorvaneConfigSettings(), 0);
    EXPECT_EQ(readFile(root + "/args"), "-d\n");
    // The tool gets the file whole on its standard input, the exit line included.
    EXPECT_EQ(readFile(root + "/stdin"), "Lease 2000 3000\nexit\n");
}

TEST(SettingsText, OnFailureAndMmapNames)
{
    // The three arrays run in parallel: the value at an index must give the name at the same
    // index. 0 is LAN in both tables, 1 and 2 differ, and values above or below the known ones
    // give UNKNOWN rather than a null pointer.
    const char *onfail[] = {"LAN", "RETRY", "ERROR", "UNKNOWN", "UNKNOWN"};
    const char *mmap[] = {"LAN", "FAIL", "BAIL", "UNKNOWN", "UNKNOWN"};
    const int values[] = {0, 1, 2, 7, -1};
    for (int i = 0; i < 5; i++) {
        EXPECT_STREQ(getOnFailureString(values[i]), onfail[i]);
        EXPECT_STREQ(getMmapString(values[i]), mmap[i]);
    }
}

}  // namespace
