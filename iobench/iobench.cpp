// iobench's command line, interactive set-up, loop and thread driver.
#include "iobench/iobench.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

// Builds one TestConfig, from getopt options or, when there are no arguments, from prompts on
// stdin, and then runs the selected file test in a loop. iobench_main fills the defaults first,
// lets the options or answers overwrite them, and settles the file name before any test starts.
// With no threads it loops over runMode itself. With threads, each thrdFunc runs its own loop over
// the same configuration, which therefore has to be complete before the first thread is created
// and stay in place until the last join.
const char *const TestType2Str[6] = {"READ", "WRITE", "WRITE_READ", "APPEND", "TRUNCATE", "READ_EOF_TEST"};

namespace {

const char kUsage[] =
    "Command line usage: iobench -o [r,w,wr,a,t,e] -b [] -s [] -l [] -v [] -c [] -d filename\n"
    "\t-?\tPrint this help message and exit\n"
    "\t-o\tFile mode:   (Default \"wr\"\n"
    "\t\t\tr  - read (O_RDONLY)\n"
    "\t\t\tw  - write (O_WRONLY | O_CREAT | O_TRUNC)\n"
    "\t\t\twr - write then read.\n"
    "\t\t\ta  - append (O_WRONLY | O_APPEND)\n"
    "\t\t\tt  - trucate to size specified by -s\n"
    "\t\t\te  - read until EOF (O_RDONLY)\n"
    "\t-b\tRecord size to read or write (size[k,m,g]). (Default 1m)\n"
    "\t-s\tTotal IO to perform (size[k,m,g]). (Default 100m)\n"
    "\t-l\tNumber of loops. (Default none). (-1 loop infinitely)\n"
    "\t-d\tDo direct IO (0 or 1). (Default 1)\n"
    "\t-a\tDo aligned IO (0 or 1). (Default 1)\n"
    "\t-r\tRemove the file prior to writing (0 or 1). (Default 1)\n"
    "\t-w\tRemove after each loop (0 or 1). (Default 0)\n"
    "\t-h\tAdd a description header to the beginning of the file (0 or 1). (Default 0)\n"
    "\t-v\tValidate character ('-' for ramp). (Default none)\n"
    "\t-t\tNumber of threads. (only write, read or write_read tests) (Default none)\n"
    "\t-c\tDelay close timeout in seconds both read and write. (Default 0)\n"
    "\t EX:\t iobench -o wr -b 1m -s 100m -d /nfs/test\n";

// Mode letters of -o and of the interactive prompt; returns false for an unknown text.
bool setMode(TestConfig *cfg, const char *text, bool interactive) {
  if (strcmp(text, "r") == 0) cfg->mode = TT_READ;
  else if (strcmp(text, "w") == 0) cfg->mode = TT_WRITE;
  else if (strcmp(text, "wr") == 0) cfg->mode = TT_WRITE_READ;
  else if (strcmp(text, "t") == 0) cfg->mode = TT_TRUNCATE;
  else if (strcmp(text, "a") == 0) {
    cfg->mode = TT_APPEND;
    // iobench_main looks at this count once parsing is over, to keep the existing file for an
    // append run.
    cfg->appendCount++;
  } else if (!interactive && strcmp(text, "e") == 0) {
    cfg->mode = TT_READ_EOF_TEST;
    // Clears the size set so far, so a -s given before "-o e" is lost while one given after it
    // still takes effect.
    cfg->ioSize = 0;
  } else {
    // The configuration is untouched here, so both callers go on with the mode they already had.
    return false;
  }
  return true;
}

// Reads one answer without its newline; false at the end of the input.
bool readAnswer(std::string &out) {
  out.clear();
  // An int, not a char, so that EOF stays distinct from a byte of value 255.
  int c;
  while ((c = getchar()) != EOF && c != '\n') out.push_back(static_cast<char>(c));
  // A last line without a newline still counts as an answer. An empty line returns true with empty
  // text, which is why callers also test empty() before replacing a default.
  return !(c == EOF && out.empty());
}

void setFile(TestConfig *cfg, const char *name) {
  // A name longer than the field is cut to fit and still terminated.
  snprintf(cfg->file, sizeof cfg->file, "%s", name);
}

// Interactive set-up; returns 1 when the user asked to leave.
int getConfig(TestConfig *cfg, int *loopCount) {
  // Set before the prompts because the mode prompt below shows it as the current value.
  cfg->mode = TT_WRITE_READ;
  cfg->direct = 1;
  *loopCount = 0;
  std::string a;
  printf("\nEnter to continue interactive setup or \"q\" to exit.\n");
  // The prompts that follow end without a newline, so each is flushed to be visible before the
  // read blocks.
  fflush(stdout);
  if (readAnswer(a) && a == "q") return 1;

  printf("filename\t(%s) : ", cfg->file);
  fflush(stdout);
  if (readAnswer(a) && !a.empty()) setFile(cfg, a.c_str());

  printf("mode    \t(%s) (r,w,wr,a) : ", TestType2Str[cfg->mode]);
  fflush(stdout);
  if (readAnswer(a) && !a.empty()) setMode(cfg, a.c_str(), true);

  // Each prompt is paired with the field it shows and changes; the loop casts to long long to
  // match %lld.
  struct {
    const char *prompt;
    int64_t *field;
  } sizes[] = {{"recordsize\t(%lld) : ", &cfg->recordSize}, {"fileSize\t(%lld) : ", &cfg->ioSize}};
  for (auto &s : sizes) {
    printf(s.prompt, static_cast<long long>(*s.field));
    fflush(stdout);
    if (readAnswer(a) && !a.empty()) {
      int64_t v = getSize(a.c_str());
      // The record size must be positive, while a total of 0 is accepted. The -1 that getSize
      // returns on overflow fails both tests.
      bool ok = s.field == &cfg->recordSize ? v > 0 : v >= 0;
      if (ok) *s.field = v;
      else printf("The size must be a number of bytes above 0; keeping %lld.\n", static_cast<long long>(*s.field));
    }
  }

  struct {
    const char *prompt;
    int32_t *field;
  } flags[] = {{"direct IO\t(%d) (1 or 0) : ", &cfg->direct},
               {"aligned IO\t(%d) (1 or 0) : ", &cfg->align},
               {"Remove file prior to write\t(%d) (1 or 0) : ", &cfg->remove},
               {"Remove file after each loop\t(%d) (1 or 0) : ", &cfg->removeAfter}};
  for (auto &f : flags) {
    printf(f.prompt, *f.field);
    fflush(stdout);
    if (readAnswer(a) && !a.empty()) *f.field = atoi(a.c_str());
  }

  printf("validate\t(%c): ", cfg->validate);
  fflush(stdout);
  if (readAnswer(a) && !a.empty()) cfg->validate = a[0];

  printf("loops   \t(%d) : ", *loopCount);
  fflush(stdout);
  if (readAnswer(a) && !a.empty()) *loopCount = atoi(a.c_str());
  printf("\n");
  return 0;
}

const char *onOff(bool v) { return v ? "ON" : "OFF"; }

// Runs one pass on the calling thread, passing -1 where thrdFunc passes a thread id of 1 or more.
// The result matters to the caller's loop, which ends on -1.
int runMode(const TestConfig *cfg) {
  switch (cfg->mode) {
    case TT_READ: return readTest(cfg, -1);
    case TT_WRITE: return writeTest(cfg, -1);
    case TT_WRITE_READ: {
      int r = writeTest(cfg, -1);
      // Reading back makes sense only after a write that returned 0; otherwise the write's result
      // is passed on.
      return r == 0 ? readTest(cfg, -1) : r;
    }
    case TT_APPEND:
      writeTest(cfg, -1);
      return truncTest(cfg);
    case TT_TRUNCATE: return truncTest(cfg);
    case TT_READ_EOF_TEST: return readEOFTest(cfg);
  }
  return -1;
}

// The text from ctime_r ends in a newline, so the messages that print it add none of their own.
void timeText(char *out, size_t size) {
  time_t now = time(nullptr);
  char buf[64];
  snprintf(out, size, "%s", ctime_r(&now, buf) ? buf : "?\n");
}

struct ThreadArg {
  const TestConfig *cfg;
  int id;
};

void *thrdFunc(void *p) {
  auto *arg = static_cast<ThreadArg *>(p);
  const TestConfig *cfg = arg->cfg;
  // A private copy to count down, since all threads share cfg.
  int loopCount = cfg->loops;
  int loopNum = 0;
  do {
    loopNum++;
    char now[64];
    timeText(now, sizeof now);
    printf("%d-%d Loop %d starting %s at %s", cfg->pid, arg->id, loopNum, TestType2Str[cfg->mode], now);
    int r = 0;
    if (cfg->mode == TT_READ) r = readTest(cfg, arg->id);
    else if (cfg->mode == TT_WRITE) r = writeTest(cfg, arg->id);
    else if (cfg->mode == TT_WRITE_READ) {
      r = writeTest(cfg, arg->id);
      if (r == 0) r = readTest(cfg, arg->id);
    }
    if (r == -1) break;
    // The body runs before the test, so 0 and 1 both give one pass; 3 goes to 2, 1, 0 and gives
    // three passes; -1 is never decremented and repeats until a test returns -1.
    if (loopCount > 0) loopCount--;
  } while (loopCount > 0 || loopCount == -1);
  return nullptr;
}

bool parseFlag(char opt, const char *arg, int32_t *field) {
  // atoi turns text without a leading number into 0, so such text is taken as "off"; a number such
  // as 2 is refused and the field keeps its value.
  int v = atoi(arg);
  if (v != 0 && v != 1) {
    printf("-%c must have an argument of 1 or 0\n", opt);
    return false;
  }
  *field = v;
  return true;
}

}  // namespace

void iob_defaults(TestConfig *cfg) {
  // Whatever is not set below starts at zero: no validation, no close delay, no header and an
  // empty file name, which iobench_main tests for.
  memset(cfg, 0, sizeof *cfg);
  cfg->direct = 1;
  cfg->align = 1;
  cfg->remove = 1;
  cfg->loops = 1;
  cfg->mode = TT_WRITE_READ;
  cfg->recordSize = 1048576;
  cfg->ioSize = 104857600;
}

// Parses optional blanks, a sign and decimal digits, then scales by a k, m or g of either case:
// "100m" gives 100 * 1048576 = 104857600. Text without digits gives 0. Overflow gives -1, which
// callers reject along with other negative sizes.
int64_t getSize(const char *text) {
  const char *p = text;
  while (*p == ' ' || *p == '\t') p++;
  bool neg = false;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    // Tests before multiplying, because signed overflow is undefined. With v at
    // 922337203685477580, a next digit 7 just fits INT64_MAX, while 8 lowers the limit to
    // 922337203685477579 and returns -1.
    if (v > (INT64_MAX - (*p - '0')) / 10) return -1;
    v = v * 10 + (*p - '0');
  }
  if (neg) v = -v;
  int64_t mult = 1;
  // The whole text is searched, not just the character after the digits, and k wins over m, and m
  // over g, if several occur.
  if (strpbrk(text, "Kk")) mult = 1024;
  else if (strpbrk(text, "Mm")) mult = 1048576;
  else if (strpbrk(text, "Gg")) mult = 1073741824;
  // Dividing the limits avoids overflow in the check itself: with k the largest accepted value is
  // 9007199254740991.
  if (v > INT64_MAX / mult || v < INT64_MIN / mult) return -1;
  return v * mult;
}

int iobench_main(int argc, char **argv) {
  TestConfig cfg;
  iob_defaults(&cfg);
  cfg.pid = static_cast<int32_t>(getpid());
  int loopCount = 0;
  int threads = 0;
  bool fromSetup = false;

  if (argc <= 1) {
    printf("%s", kUsage);
    if (getConfig(&cfg, &loopCount) != 0) return 0;
    fromSetup = true;
  } else {
    // getopt keeps its position in globals, so it is reset in case they were used earlier in the
    // process.
    optind = 1;
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, "o:b:s:v:l:c:d:a:t:r:w:h:?")) != -1) {
      bool ok = true;
      switch (c) {
        case 'o': setMode(&cfg, optarg, false); break;
        case 'b':
        case 's': {
          int64_t v = getSize(optarg);
          // A record of no bytes, or a negative total, would make every pass misbehave.
          if (c == 'b' ? v <= 0 : v < 0) {
            printf("-%c must have a size above 0%s\n", c, c == 'b' ? "" : " or 0");
            ok = false;
          } else if (c == 'b') {
            cfg.recordSize = v;
          } else {
            cfg.ioSize = v;
          }
          break;
        }
        case 'l': loopCount = atoi(optarg); break;
        case 'd': ok = parseFlag('d', optarg, &cfg.direct); break;
        case 'a': ok = parseFlag('a', optarg, &cfg.align); break;
        case 'r': ok = parseFlag('r', optarg, &cfg.remove); break;
        case 'w': ok = parseFlag('w', optarg, &cfg.removeAfter); break;
        case 'h': ok = parseFlag('h', optarg, &cfg.header); break;
        case 'v': cfg.validate = optarg[0]; break;
        case 't':
          threads = atoi(optarg);
          // Clamps to 0 through 1999: -3 becomes 0, which selects the single-threaded loop, and
          // 5000 becomes 1999.
          if (threads < 0) threads = 0;
          if (threads >= 2000) threads = 1999;
          break;
        case 'c': cfg.closeDelay = atoi(optarg); break;
        // Reached for -? as well as for an unknown option or a missing argument, since getopt
        // reports all of them as '?'.
        default:
          fprintf(stderr, "%s", kUsage);
          return 1;
      }
      if (!ok) {
        printf("%s", kUsage);
        return 2;
      }
    }
  }

  // The first argument getopt did not consume is the file. After the interactive set-up optind was
  // never advanced by parsing, so it is not consulted.
  if (!fromSetup && optind < argc) setFile(&cfg, argv[optind]);
  if (cfg.file[0] == 0) {
    fprintf(stderr, " No file name specified.\n");
    printf("%s", kUsage);
    return 3;
  }
  // Done after parsing, so a single "-o a" overrides -r 1 wherever that stood on the command line.
  if (cfg.appendCount == 1) cfg.remove = 0;

  printf("%d Iobench \n\tfile:\"%s\" mode:%s \n\trecordSize:%lld ioSize:%lld \n\tvalidate:%s direct:%s align:%s "
         "\n\tremove:%s loops:%d threads:%d\n",
         cfg.pid, cfg.file, TestType2Str[cfg.mode], static_cast<long long>(cfg.recordSize),
         static_cast<long long>(cfg.ioSize), onOff(cfg.validate != 0), onOff(cfg.direct == 1),
         onOff(cfg.align == 1), onOff(cfg.remove == 1), loopCount, threads);
  time_t startTime = time(nullptr);

  if (threads > 0) {
    cfg.perThreadNames = 1;
    cfg.loops = loopCount;
    // The vectors get their full size here and never grow, so the &args[i] handed to a thread
    // stays valid until it is joined.
    std::vector<pthread_t> tids(static_cast<size_t>(threads));
    std::vector<ThreadArg> args(static_cast<size_t>(threads));
    std::vector<bool> started(static_cast<size_t>(threads), false);
    fflush(stdout);
    for (int i = 0; i < threads; i++) {
      args[i] = {&cfg, i + 1};
      int e = pthread_create(&tids[i], nullptr, thrdFunc, &args[i]);
      if (e != 0) {
        // pthread functions return the error instead of setting errno, which perror reads.
        errno = e;
        perror("pthread create failed");
        continue;
      }
      started[i] = true;
    }
    for (int i = 0; i < threads; i++) {
      // A thread that failed to start has no valid id to join; the others still run and are waited
      // for.
      if (!started[i]) continue;
      int e = pthread_join(tids[i], nullptr);
      if (e != 0) {
        errno = e;
        perror("pthread join failed");
      }
    }
    fflush(stdout);
    return 0;
  }

  int loopNum = 0;
  do {
    loopNum++;
    char started[64], now[64];
    if (!ctime_r(&startTime, started)) snprintf(started, sizeof started, "?\n");
    timeText(now, sizeof now);
    printf("%d Iobench started at %s", cfg.pid, started);
    printf("Loop %d starting %s at %s", loopNum, TestType2Str[cfg.mode], now);
    // Other nonzero results do not end the loop. The counting is the same as in thrdFunc, so the
    // default of 0 gives one pass.
    if (runMode(&cfg) == -1) break;
    if (loopCount > 0) loopCount--;
  } while (loopCount > 0 || loopCount == -1);
  fflush(stdout);
  return 0;
}
