/*
 * Supplies the logging, allocation and text-conversion routines the volume-map code calls, in a
 * form tests can inspect. Log lines are collected in memory and searched by substring, and blocks
 * are counted per tag, so a test can look for a message or a leak. One mutex guards both the log
 * and the counts. The rest makes test paths and directories and empties the back-end's node lists
 * between cases.
 */
#include "volmap/testsupport/vm_testsys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

std::vector<std::string> g_vmTestLog;
std::map<std::string, int> g_vmTestLiveBlocks;
int* g_vmTestLevel;
bool g_vmTestFailAlloc;
static std::mutex g_testMu;

void vm_log(int level, const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Formatted before the lock is taken; text beyond 1023 bytes is cut.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_testMu);
    g_vmTestLog.push_back(std::to_string(level) + " " + buf);
}

bool vm_testLogged(const std::string& needle)
{
    std::lock_guard<std::mutex> g(g_testMu);
    for (auto& l : g_vmTestLog)
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

// Sits directly below the pointer handed out, so vm_free can find the real start of the block and
// its tag.
struct TestBlock {
    void* raw;
    char tag[5];
};

void* vm_alloc(int alignment, int size, const char* tag)
{
    if (g_vmTestFailAlloc)
        return nullptr;
    size_t a = static_cast<size_t>(alignment < 0 ? -alignment : alignment);
    // At least 64 bytes in front of the user pointer leave room for the TestBlock.
    if (a < 64)
        a = 64;
    char* raw = static_cast<char*>(calloc(1, static_cast<size_t>(size) + 2 * a));
    char* user = raw + a;
    // Rounds up to a multiple of a: a remainder of 16 with a = 64 adds 48, while the outer modulo
    // adds 0 to an aligned pointer. The spare 2 * a bytes cover both the gap and this shift.
    user += (a - reinterpret_cast<uintptr_t>(user) % a) % a;
    auto* b = reinterpret_cast<TestBlock*>(user - sizeof(TestBlock));
    b->raw = raw;
    snprintf(b->tag, sizeof b->tag, "%s", tag);
    std::lock_guard<std::mutex> g(g_testMu);
    g_vmTestLiveBlocks[b->tag]++;
    return user;
}

void vm_free(void* p)
{
    if (!p)
        return;
    auto* b = reinterpret_cast<TestBlock*>(static_cast<char*>(p) - sizeof(TestBlock));
    {
        std::lock_guard<std::mutex> g(g_testMu);
        g_vmTestLiveBlocks[b->tag]--;
    }
    free(b->raw);
}

int vm_fsunilen(const uint16_t* s)
{
    int n = 0;
    while (s[n])
        n++;
    return n;
}

// Enough of UTF-16/UTF-8 for the paths the tests use (the basic plane).
void vm_fsuni2mb(char* dst, const uint16_t* src, int room)
{
    int o = 0;
    for (int i = 0; src[i]; i++) {
        uint16_t u = src[i];
        char tmp[3];
        int n = 0;
        if (u < 0x80) {
            tmp[n++] = static_cast<char>(u);
        } else if (u < 0x800) {
            // U+00E9 becomes C3 A9.
            tmp[n++] = static_cast<char>(0xC0 | u >> 6);
            tmp[n++] = static_cast<char>(0x80 | (u & 0x3F));
        } else {
            tmp[n++] = static_cast<char>(0xE0 | u >> 12);
            tmp[n++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            tmp[n++] = static_cast<char>(0x80 | (u & 0x3F));
        }
        for (int k = 0; k < n && o < room - 1; k++)
            dst[o++] = tmp[k];
    }
    dst[o] = '\0';
}

void vm_mb2fsuni(uint16_t* dst, const char* src, int room)
{
    int o = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src); *p && o < room - 1; p++)
        dst[o++] = *p;  // the tests' texts are ASCII
    dst[o] = 0;
}

void vm_bindLogLevel(int* level) { g_vmTestLevel = level; }

std::vector<uint16_t> vm_testUni(const std::string& s)
{
    std::vector<uint16_t> u(s.begin(), s.end());
    // Padded with zeros to at least 1024 units.
    u.resize(s.size() + 1 > 1024 ? s.size() + 1 : 1024, 0);
    return u;
}

std::string vm_testMakeDir(const std::string& prefix)
{
    static int seq;
    for (int i = 0; i < 100; i++) {
        std::string dir = prefix + std::to_string(getpid()) + "-" + std::to_string(seq++);
        if (mkdir(dir.c_str(), 0755) == 0)
            return dir;
        if (errno != EEXIST)
            break;
    }
    return "";
}

std::string vm_testText(const uint16_t* u)
{
    char buf[4096];
    vm_fsuni2mb(buf, u, sizeof buf);
    return buf;
}

#include "volmap/vm_backend.h"

// Volume nodes live as long as the process; tests start every case afresh.
void vm_testClearNodes()
{
    if (volHead.next) {
        for (VOLNODE* v = volHead.next; v != &volHead;) {
            // Read before the node is freed.
            VOLNODE* n = v->next;
            free(v->name);
            free(v->cookie);
            free(v);
            v = n;
        }
    }
    if (fileHead.next) {
        for (FILENODE* f = fileHead.next; f != &fileHead;) {
            FILENODE* n = f->next;
            // File nodes go through vm_free, so their tag count drops too.
            vm_free(f);
            f = n;
        }
    }
    // The heads still point at freed nodes until this runs.
    vm_resetLists();
}
