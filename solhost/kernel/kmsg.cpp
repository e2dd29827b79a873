// Kernel memory and console messages.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "solhost/kernel/khost.h"

namespace khost {

// Keeps console messages and hands out memory blocks that are checked when freed. cmn_err formats
// through vcmn_err into emit, which stores the text in a bounded ring and, once msgOpen has opened
// it, in the log file; g_msgLock guards both. kmem_free reports a mismatched block head as
// CE_PANIC on the same path, which ends the process. The failure counters make a set number of
// calls fail on demand.
std::atomic<int> g_kmemFail{0};
std::atomic<int> g_minorFail{0};
std::atomic<int> g_threadFail{0};

// A failed exchange reloads f, so two threads cannot take the same count and the counter is not
// driven below 0: set to 2, it answers true twice, then false.
bool takeFailure(std::atomic<int> &counter) {
  int f = counter.load();
  while (f > 0 && !counter.compare_exchange_weak(f, f - 1)) {
  }
  return f > 0;
}

namespace {
std::mutex g_msgLock;                 // the ring and the log file
std::deque<std::string> g_ring;
constexpr size_t kRingMax = 4096;
int g_msgFd = -1;
std::string g_node = "localhost";

const char *levelName(int level) {
  switch (level) {
    case CE_NOTE: return "NOTICE: ";
    case CE_WARN: return "WARNING: ";
    case CE_PANIC: return "PANIC: ";
    default: return "";
  }
}
}  // namespace

void msgOpen() {
  std::lock_guard<std::mutex> g(g_msgLock);
  struct utsname u;
  if (uname(&u) == 0) g_node = u.nodename;
  std::string path = rootPath("/var/adm/messages");
  mkdirs(path.substr(0, path.rfind('/')), 0755);
  if (g_msgFd >= 0) close(g_msgFd);
  g_msgFd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

std::string msgRing() {
  std::lock_guard<std::mutex> g(g_msgLock);
  std::string out;
  for (const std::string &m : g_ring) out += m + "\n";
  return out;
}

void msgClear() {
  std::lock_guard<std::mutex> g(g_msgLock);
  g_ring.clear();
}

// The module's name for the line's tag; the host's own messages carry "unix".
static std::string ident() {
  Ctx *c = current();
  // Without a module in the call context, t_loading still names the one whose entry point runs, so
  // messages from _init carry its name.
  Module *m = c && c->mod ? c->mod : t_loading;
  return m ? m->name : "unix";
}

static void emit(int level, const char *text) {
  if (level == CE_IGNORE) return;
  if (*text == '!' || *text == '^' || *text == '?') text++;
  std::string body(text);
  while (!body.empty() && body.back() == '\n') body.pop_back();
  // The ring keeps the text as the module gave it, one entry per call, prefixed by the level.
  std::string entry = std::string(levelName(level)) + body;
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tmv);
  std::string line;
  std::string who = ident();
  size_t at = 0;
  // Each line of the text gets its own stamp and tag: "a\nb" has its newline at 1, so a is
  // written, at becomes 2 and b follows. An empty text still gives one line, as the test comes
  // last.
  do {
    size_t nl = body.find('\n', at);
    std::string piece = body.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    line += std::string(stamp) + " " + g_node + " " + who + ": [ID 0 kern." +
            (level == CE_WARN ? "warning" : level == CE_PANIC ? "crit" : "notice") + "] " + levelName(level) +
            piece + "\n";
    at = nl == std::string::npos ? nl : nl + 1;
  } while (at != std::string::npos && at < body.size());
  std::lock_guard<std::mutex> g(g_msgLock);
  g_ring.push_back(entry);
  if (g_ring.size() > kRingMax) g_ring.pop_front();
  if (g_msgFd >= 0) {
    ssize_t n = write(g_msgFd, line.data(), line.size());
    (void)n;
  }
}

}  // namespace khost

extern "C" {

void vcmn_err(int level, const char *fmt, va_list ap) {
  char buf[2048];
  vsnprintf(buf, sizeof buf, fmt, ap);
  khost::emit(level, buf);
  if (level == CE_PANIC) {
    // The kernel host ends here: say why where its starter sees it too.
    fprintf(stderr, "solhost-kernel: panic: %s\n", buf);
    abort();
  }
}

void cmn_err(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vcmn_err(level, fmt, ap);
  va_end(ap);
}

// Every block carries its size and a mark in front, so that kmem_free can check both.
namespace {
constexpr uint64_t kMark = 0x6b6d656d6f6b6179ull;
// The head is 16 bytes and 16-aligned, so h + 1 keeps the alignment malloc gives; a request for
// 100 bytes takes 116.
struct alignas(16) KHead {
  uint64_t size;
  uint64_t mark;
};
}  // namespace

void *kmem_alloc(size_t size, int flag) {
  if ((flag & KM_NOSLEEP) && khost::takeFailure(khost::g_kmemFail)) return nullptr;
  auto *h = static_cast<KHead *>(malloc(sizeof(KHead) + size));
  if (!h) {
    if (flag & KM_NOSLEEP) return nullptr;
    // Does not return, since vcmn_err aborts on CE_PANIC; h is therefore not null below, and
    // KM_SLEEP callers need no null check.
    cmn_err(CE_PANIC, "kmem_alloc: out of memory for %zu bytes", size);
  }
  h->size = size;
  h->mark = kMark;
  return h + 1;
}

void *kmem_zalloc(size_t size, int flag) {
  void *p = kmem_alloc(size, flag);
  if (p) memset(p, 0, size);
  return p;
}

// buf must be what kmem_alloc returned and size what was asked for then, since the head is read
// from the 16 bytes in front. The mark is tested first because the stored size means nothing
// without it.
void kmem_free(void *buf, size_t size) {
  if (!buf) return;
  KHead *h = static_cast<KHead *>(buf) - 1;
  if (h->mark != kMark) cmn_err(CE_PANIC, "kmem_free: %p is not a kernel memory block", buf);
  if (h->size != size)
    cmn_err(CE_PANIC, "kmem_free: block %p of %llu bytes freed as %zu bytes", buf,
            static_cast<unsigned long long>(h->size), size);
  h->mark = 0;
  free(h);
}

int ddi_prop_op(dev_t, dev_info_t *, ddi_prop_op_t, int, char *, caddr_t, int *) { return DDI_PROP_NOT_FOUND; }

}  // extern "C"
