// The built plug-in, loaded the way corvaned loads it: it must bind to the loading program's
// runtime (one log setting, one allocator) and carry no copy of its own.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "corvane/fslib.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"
#include "runtime/core/osl.h"

namespace {

// Examines the built library from outside: one test reads its dynamic symbols with nm, the other
// loads it and calls it through looked-up pointers. The second depends on order, since the log
// destination is set before loading and the level is lowered between two init calls.
const std::string g_lib = std::string(CORVANE_BUILD_DIR) + "/lib/libvolmap.so";

TEST(VolmapPlugin, ExportsOnlyItsEntryPointsAndNoRuntime)
{
    std::string cmd = "nm -D --defined-only " + g_lib;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char line[512];
    while (fgets(line, sizeof line, p))
        out += line;
    ASSERT_EQ(pclose(p), 0) << out;
    // The space before and the newline after force a whole-name match, so a longer symbol with the
    // same beginning does not count.
    for (const char* name : {"FS_GetVersion", "FS_Init", "FS_SetLog", "FS_GetVolCookie", "FS_GetVolByCookie",
                             "FS_GetCookies", "FS_GetLockedMap", "FS_SetFileSizes", "FS_UnlockMap",
                             "dumpFSMapInfo", "volHead", "fileHead"})
        EXPECT_NE(out.find(std::string(" ") + name + "\n"), std::string::npos) << name;
    // Entries without a newline are prefixes and rule out whole families of runtime symbols.
    for (const char* absent : {" FS_GetMaxLeases\n", " OSL_", " cormem_", " fsuni2mb", " mb2fsuni"})
        EXPECT_EQ(out.find(absent), std::string::npos) << absent;
}

TEST(VolmapPlugin, SetLogKeepsTheDaemonsDestinationAndFollowsItsLevel)
{
    std::string log = "/tmp/volmap-plugin-" + std::to_string(getpid()) + ".log";
    static int level = 3;
    OSL_SetLog(&level, log.c_str(), "corvaned");
    void* h = dlopen(g_lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto version = reinterpret_cast<FS_GetVersion_t>(dlsym(h, "FS_GetVersion"));
    auto init = reinterpret_cast<FS_Init_t>(dlsym(h, "FS_Init"));
    auto setLog = reinterpret_cast<FS_SetLog_t>(dlsym(h, "FS_SetLog"));
    ASSERT_TRUE(version && init && setLog);
    EXPECT_EQ(version(), -230);
    int32_t before = g_kmemstat;
    // Static because the log keeps the address and reads the level at each message; a local would
    // dangle after the test.
    static FSLONG daemonLevel = 3;
    EXPECT_EQ(setLog(&daemonLevel), 0);
    EXPECT_EQ(init(), 0);
    daemonLevel = 2;
    OSL_Log(2, "after\n");
    EXPECT_EQ(init(), 0);  // Info is now below the threshold
    EXPECT_EQ(g_kmemstat, before);
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    // At level 3 the first init is logged; at level 2 the second is dropped but the error passes.
    EXPECT_EQ(ss.str(), "Info FS_Init ...\nError after\n");
    EXPECT_FALSE(syslogfile());
    unlink(log.c_str());
}

}  // namespace
