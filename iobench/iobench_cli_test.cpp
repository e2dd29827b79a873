// Runs the iobench program as a person would and checks what it prints, leaves behind and returns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Outcome of one program run. A normal exit gives its own code in status and a death by signal
// gives 128 plus the signal number, so a crash cannot pass for one of the small statuses the tests
// expect.
struct Result {
  int status = -1;
  std::string out, err;
  // exec keeps the process id, so this is also the number the program prints in front of its
  // banner and loop lines.
  int pid = 0;
};

// watch, when given, runs while the program does, with its process id.
Result run(const std::vector<std::string> &args, const std::string &input = "",
           const std::function<void(pid_t)> &watch = {}) {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The six originals go once 0, 1 and 2 stand for them. If the child kept in[1], it would hold
    // its own standard input open and would wait forever for the end of input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // execv wants a null-terminated array of pointers; these borrow the strings of args, which
    // live until the program image is replaced.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(IOBENCH_BIN));
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(IOBENCH_BIN, argv.data());
    // Reached only if execv fails. _exit leaves out the exit handlers and the stdio buffers copied
    // from the test process, which would otherwise be run or flushed twice.
    _exit(127);
  }
  // The parent must drop the child's ends: with out[1] or err[1] still open here, the reads below
  // would not see end of file after the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Written in one go before any output is read, so the input has to fit in the pipe buffer; the
  // tests send a few dozen bytes at most.
  if (!input.empty()) {
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
  // Ends the program's input after the given text, or at once when there is none.
  close(in[1]);
  // A watch must leave the child unreaped, because waitpid below still needs its exit status. It
  // must also return by itself, since nothing drains the pipes until then.
  if (watch) watch(pid);  // what it prints meanwhile waits in the pipes
  Result r;
  r.pid = pid;
  // Both outputs are polled together. Reading one to its end first could block both sides, with
  // the program stuck on a full second pipe.
  pollfd pf[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // Two minutes without output on either pipe, or a poll error, ends the reading with what has
    // been collected so far.
    if (poll(pf, 2, 120000) <= 0) break;
    for (int i = 0; i < 2; i++) {
      // poll skips negative descriptors, which is how a finished pipe is left out. POLLHUP counts
      // as readable so that the read returning 0 closes the pipe and lowers open.
      if (pf[i].fd < 0 || !(pf[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(pf[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(pf[i].fd);
        pf[i].fd = -1;
        open--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // For example, a child killed by signal 11 gives 128 + 11 = 139.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Counts overlapping matches too, because the search resumes one character after the start of the
// last hit: "aa" is found twice in "aaa".
int count(const std::string &s, const std::string &what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
  return n;
}

bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }

// First line of kUsage, for the tests that only need to know that the usage was shown on a given
// stream.
const char kUsageHead[] = "Command line usage: iobench -o [r,w,wr,a,t,e] -b [] -s [] -l [] -v [] -c [] -d filename\n";
// Compared character for character with the program's output, so a change to the help text has to
// be made here as well.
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

// Reads the whole file without newline translation. A file that cannot be opened gives an empty
// string, so a comparison with expected content fails instead of throwing.
std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Gives each test a fresh directory of its own, so files left by one test cannot change the
// create, append or size results of another.
class IobenchCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // /tmp takes O_DIRECT here; the build tree may sit on a file system that does not.
    char tmpl[] = "/tmp/iobench-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so tmpl has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const char *name) { return dir + "/" + name; }
  std::string dir;
};

// Pins the three failing statuses and their streams: 1 for help on stderr, 2 for a bad option
// value explained on stdout, 3 for a missing file name, with the usage on stdout and the complaint
// on stderr.
TEST_F(IobenchCli, ExitStatusAndMessagesOfBadCommandLines) {
  struct {
    std::vector<std::string> args;
    int status;
    const char *stdoutHas;
    const char *stderrHas;
  } cases[] = {
      // -? after the bad -d would exit 1: 2 shows that parsing stopped there.
      {{"-d", "2", "-?", "f"}, 2, "-d must have an argument of 1 or 0\n", ""},
      {{"-h", "7", "f"}, 2, "-h must have an argument of 1 or 0\n", ""},
      {{"-w", "-1", "f"}, 2, "-w must have an argument of 1 or 0\n", ""},
      {{"-?"}, 1, "", kUsageHead},
      {{"-o", "w"}, 3, kUsageHead, " No file name specified.\n"},
      {{"-b", "0", "f"}, 2, "-b must have a size above 0\n", ""},
      {{"-b", "-4k", "f"}, 2, "-b must have a size above 0\n", ""},
      {{"-s", "-1", "f"}, 2, "-s must have a size above 0 or 0\n", ""},
      {{"-b", "99999999999999999999", "f"}, 2, "-b must have a size above 0\n", ""},
  };
  // By the size rule "-4k" becomes -4 * 1024 = -4096, and the number too long for 64 bits becomes
  // -1, so both are refused by the same above-0 check as "0".
  for (auto &c : cases) {
    Result r = run(c.args);
    std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_TRUE(has(r.out, c.stdoutHas)) << what << "\n" << r.out;
    EXPECT_TRUE(has(r.err, c.stderrHas)) << what << "\n" << r.err;
  }
}

// Every channel that shows the usage shows all of it, and nothing else there.
TEST_F(IobenchCli, UsageTextInFull) {
  // Help that was asked for goes to stderr alone.
  Result help = run({"-?"});
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.err, kUsage);
  EXPECT_EQ(help.out, "");
  // A bad value puts its complaint and then the usage on stdout, and leaves stderr empty.
  Result bad = run({"-d", "2", "f"});
  EXPECT_EQ(bad.out, "-d must have an argument of 1 or 0\n"s + kUsage);
  EXPECT_EQ(bad.err, "");
  // Without a file name the two parts are split: usage on stdout, the reason on stderr.
  Result noFile = run({"-o", "w"});
  EXPECT_EQ(noFile.out, kUsage);
  EXPECT_EQ(noFile.err, " No file name specified.\n");
  Result interactive = run({}, "q\n");
  EXPECT_EQ(interactive.out, kUsage + "\nEnter to continue interactive setup or \"q\" to exit.\n"s);
}

// -w 1 removes the file at the end of each loop, after its last pass: a write-only loop after
// writing (the data is all there up to then), a read or write-read loop after reading it back;
// appending and truncating loops keep it.
TEST_F(IobenchCli, RemoveAfterEachLoop) {
  std::string f = path("w");
  struct {
    std::vector<std::string> args;
    bool prepare;  // a 16k file of 'x' before the run
    bool kept;
    // Output that proves the pass ran; without it, a missing file could simply mean that nothing
    // was ever written.
    const char *says;
  } cases[] = {
      {{"-o", "w", "-w", "1"}, false, false, "\twrote\t"},
      {{"-o", "wr", "-w", "1"}, false, false, "\tread\t"},
      {{"-o", "r", "-w", "1"}, true, false, "\tread\t"},
      {{"-o", "wr", "-w", "0"}, false, true, "\tread\t"},
      {{"-o", "a", "-w", "1"}, true, true, "Loop 1 starting APPEND"},
      {{"-o", "t", "-w", "1"}, true, true, "Loop 1 starting TRUNCATE"},
  };
  for (auto &c : cases) {
    std::string what = c.args[1] + " -w " + c.args[3];
    // Cases that keep the file would otherwise hand it to the next one.
    fs::remove(f);
    if (c.prepare) {
      // 16k is more than the 8k the case asks for, so a read case has enough data, and the same
      // fill byte lets it validate.
      ASSERT_EQ(run({"-o", "w", "-b", "4k", "-s", "16k", "-v", "x", f}).status, 0);
    }
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-b", "4k", "-s", "8k", "-v", "x", f});
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(fs::exists(f), c.kept) << what << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "Failed")) << what << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "Stat failed")) << what << "\n" << r.out;  // removed only after its last look
    EXPECT_FALSE(has(r.out, "Mismatch")) << what << "\n" << r.out;
    EXPECT_TRUE(has(r.out, c.says)) << what << "\n" << r.out;
  }
  // Each loop writes a new file and removes it again.
  Result loops = run({"-o", "w", "-w", "1", "-l", "2", "-b", "4k", "-s", "8k", f});
  // Two 4k records make 8192 bytes, below the 1048576 at which the report switches to MBs, so the
  // line shows plain bytes. One such line is due per loop.
  EXPECT_EQ(count(loops.out, "\twrote\t" + f + ":\t8192 Bs"), 2) << loops.out;
  // Threads remove each their own file.
  Result t = run({"-o", "wr", "-w", "1", "-t", "2", "-b", "4k", "-s", "8k", "-v", "-", f});
  EXPECT_EQ(count(t.out, "\tread\t"), 2) << t.out;
  // Thread numbers start at 1, so two threads use the names ending in 1 and 2.
  EXPECT_FALSE(fs::exists(f + "1"));
  EXPECT_FALSE(fs::exists(f + "2"));
}

// -r 0 writes over the file that is there (same file, cut to what was written, its other names
// see the new data); the default -r 1 first removes it, so other names keep the old data.
TEST_F(IobenchCli, RemoveBeforeWritingOrWriteOverTheFile) {
  std::string f = path("r"), other = path("r.link");
  for (const char *remove : {"0", "1"}) {
    SCOPED_TRACE(remove);
    fs::remove(f);
    fs::remove(other);
    // The old content is longer than the 8k written next, so a tail that was not cut off would
    // show up in the comparison.
    ASSERT_EQ(run({"-o", "w", "-b", "4k", "-s", "32k", "-v", "o", f}).status, 0);
    // The second name keeps the old inode alive. It shows whether the data was changed in place or
    // only the first name was taken away.
    ASSERT_EQ(link(f.c_str(), other.c_str()), 0);
    // A mode that a newly created file would not normally get, since writeTest creates with 0777
    // less the umask.
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(stat(f.c_str(), &before), 0);
    Result r = run({"-o", "w", "-r", remove, "-b", "4k", "-s", "8k", "-v", "n", f});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "remove:"s + (remove[0] == '1' ? "ON" : "OFF"))) << r.out;
    // The size found after writing equals the 8192 asked for, so writeTest has no difference to
    // point out.
    EXPECT_FALSE(has(r.out, "Write size requested")) << r.out;
    struct stat after {};
    ASSERT_EQ(stat(f.c_str(), &after), 0);
    EXPECT_EQ(slurp(f), std::string(8192, 'n'));
    if (remove[0] == '0') {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode & 0777, 0600u);  // the file as it was, not a new one
      EXPECT_EQ(slurp(other), std::string(8192, 'n'));
    } else {
      // The old inode is still held by the other name, so its number cannot be reused and a new
      // file must show a different one.
      EXPECT_NE(after.st_ino, before.st_ino);
      EXPECT_EQ(slurp(other), std::string(32768, 'o'));
    }
  }
  // Together with -w 1 only the name is removed after writing over the file: the other name
  // holds exactly what the pass wrote.
  fs::remove(f);
  // After the last round the two names belong to different files; both go, so that link can make
  // them one file again.
  fs::remove(other);
  ASSERT_EQ(run({"-o", "w", "-b", "4k", "-s", "32k", "-v", "o", f}).status, 0);
  ASSERT_EQ(link(f.c_str(), other.c_str()), 0);
  ASSERT_EQ(run({"-o", "w", "-r", "0", "-w", "1", "-b", "4k", "-s", "12k", "-v", "-", f}).status, 0);
  EXPECT_FALSE(fs::exists(f));
  // The ramp restarts at 'A' in each 4096-byte record. As 4096 % 26 = 14, a record ends on 'N' and
  // the next starts with 'A', not 'O'.
  std::string ramp;
  for (int i = 0; i < 3; i++)
    for (int b = 0; b < 4096; b++) ramp.push_back(static_cast<char>('A' + b % 26));
  EXPECT_EQ(slurp(other), ramp);
}

// -c N keeps the file open N seconds after the transfer of each write and read pass before
// closing it; the throughput does not count the wait.
TEST_F(IobenchCli, CloseDelayKeepsTheFileOpenAfterEachPass) {
  std::string f = path("c");
  using Clock = std::chrono::steady_clock;
  // Times, in seconds since t0, of the first and last sample that found the file open; -1 means it
  // has not been seen.
  struct Seen {
    double first = -1, last = -1;
  } writing, reading;
  auto t0 = Clock::now();
  // Samples the program's open descriptors every 50 ms and sorts the hits on f by access mode,
  // which tells the write pass from the read pass.
  auto watch = [&](pid_t pid) {
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    siginfo_t done{};
    for (int i = 0; i < 300; i++) {  // at most 15 s
      done.si_pid = 0;
      // WNOWAIT only looks at the exit and leaves the child for waitpid in run. si_pid is cleared
      // before each call so that an old value is not taken for an exit.
      if (waitid(P_PID, static_cast<id_t>(pid), &done, WEXITED | WNOHANG | WNOWAIT) != 0 || done.si_pid == pid) break;
      double at = std::chrono::duration<double>(Clock::now() - t0).count();
      // Descriptors can close between listing and reading them, so errors go into ec and the entry
      // is passed over.
      std::error_code ec;
      for (auto &e : fs::directory_iterator(fdDir, ec)) {
        if (fs::read_symlink(e.path(), ec) != f) continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e.path().filename().string());
        std::string key;
        unsigned flags = 0;
        // The flags value in fdinfo is octal, and its two lowest bits hold the access mode.
        while (info >> key)
          if (key == "flags:") info >> std::oct >> flags;
        Seen &s = (flags & 3) == 1 ? writing : reading;  // O_WRONLY or O_RDONLY
        if (s.first < 0) s.first = at;
        s.last = at;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  Result r = run({"-o", "wr", "-c", "2", "-b", "4k", "-s", "8k", "-v", "-", f}, "", watch);
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(r.status, 0) << r.out;
  // Two passes with a delay of 2 s each make at least 4 s.
  EXPECT_GE(took, 4.0);
  ASSERT_GE(writing.first, 0) << r.out;
  ASSERT_GE(reading.first, 0) << r.out;
  // Asks for only half of the 2 s delay, which leaves room for late samples on a busy machine.
  EXPECT_GE(writing.last - writing.first, 1.0);
  EXPECT_GE(reading.last - reading.first, 1.0);
  // The write pass has closed the file before the read pass opens it.
  EXPECT_LT(writing.last, reading.first);
  for (const char *pass : {"\twrote\t", "\tread\t"}) {
    size_t at = r.out.find(pass + f + ":\t8192 Bs  Seconds:");
    ASSERT_NE(at, std::string::npos) << r.out;
    // "Seconds:" is 8 characters long, so + 8 lands on the number. A value of 2 or more would mean
    // that the delay had been counted.
    EXPECT_LT(atof(r.out.c_str() + r.out.find("Seconds:", at) + 8), 1.0) << r.out;
  }
}

TEST_F(IobenchCli, BannerShowsTheSettings) {
  std::string f = path("b");
  Result r = run({"-o", "a", "-b", "64k", "-s", "128k", "-v", "-", "-d", "0", "-t", "-3", "-l", "2", f});
  ASSERT_EQ(r.status, 0) << r.out;
  // 64k is 65536 and 128k is 131072. The thread count of -3 is shown as 0, and remove is OFF
  // although its default is 1, because the mode is append.
  std::string want = std::to_string(r.pid) + " Iobench \n\tfile:\"" + f +
                     "\" mode:APPEND \n\trecordSize:65536 ioSize:131072 \n\tvalidate:ON direct:OFF align:ON "
                     "\n\tremove:OFF loops:2 threads:0\n";
  EXPECT_EQ(r.out.substr(0, want.size()), want) << r.out;

  // One -o a shows remove:OFF, as above, while giving it twice shows remove:ON, so repeating the
  // option is not neutral.
  EXPECT_TRUE(has(run({"-o", "a", "-o", "a", "-s", "4k", "-b", "4k", f}).out, "remove:ON"));
  // Read-to-end has no size of its own and shows 0 unless -s is given.
  EXPECT_TRUE(has(run({"-o", "e", "-b", "4k", f}).out, "ioSize:0 "));
  EXPECT_TRUE(has(run({"-o", "e", "-s", "8k", "-b", "4k", f}).out, "ioSize:8192 "));
}

TEST_F(IobenchCli, WriteReadWithHeaderAndRampValidates) {
  std::string f = path("wr");
  Result r = run({"-o", "wr", "-b", "8k", "-s", "64k", "-h", "1", "-v", "-", f});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "Adding header [***" + f + "***+]\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\twrote\t" + f + ":\t65536 Bs  Seconds:")) << r.out;
  EXPECT_TRUE(has(r.out, "\tread\t" + f + ":\t65536 Bs  Seconds:")) << r.out;
  EXPECT_FALSE(has(r.out, "Mismatch")) << r.out;
  // The header takes the place of the first bytes of a record and adds none: 8 records of 8192
  // bytes are still 65536.
  EXPECT_EQ(fs::file_size(f), 65536u);
  // Another process reads it back, learning the header length from the data.
  Result again = run({"-o", "r", "-b", "8k", "-s", "64k", "-h", "1", "-v", "-", f});
  // The new process starts with g_headerLen at 0 and takes the length from the first '+' it reads,
  // so the path itself must not contain one.
  EXPECT_FALSE(has(again.out, "Mismatch")) << again.out;
  EXPECT_TRUE(has(again.out, "\tread\t" + f + ":\t65536 Bs")) << again.out;
}

TEST_F(IobenchCli, UnalignedTailUnderDirectIo) {
  std::string f = path("tail");
  Result r = run({"-o", "wr", "-b", "1m", "-s", std::to_string(10 * 1048576 + 1), "-v", "-", "-d", "1", f});
  ASSERT_EQ(r.status, 0);
  EXPECT_FALSE(has(r.out, "directio ioctl failed")) << r.out;
  // Only whole records are written: 10485761 bytes need 11 records of 1048576, which makes
  // 11534336 bytes or 11 MBs.
  EXPECT_TRUE(has(r.out, "\twrote\t" + f + ":\t11 MBs")) << r.out;
  EXPECT_TRUE(has(r.out, "Write size requested (10485761). Stat size reported (11534336).\n")) << r.out;
  // The read stops at the size asked for, ten records and then 1 byte, and 10485761 / 1048576 is
  // printed as 10. That 1-byte request is no valid direct transfer where whole blocks are
  // required, so it relies on the buffered retry.
  EXPECT_TRUE(has(r.out, "\tread\t" + f + ":\t10 MBs")) << r.out;
  EXPECT_FALSE(has(r.out, "Failed")) << r.out;
  // An unaligned buffer under direct I/O still moves the data.
  Result u = run({"-o", "wr", "-b", "4097", "-s", "40970", "-a", "0", "-v", "-", f});
  EXPECT_FALSE(has(u.out, "Failed")) << u.out;
  EXPECT_FALSE(has(u.out, "Mismatch")) << u.out;
  // Ten records of 4097 bytes come out exactly, so the file has the requested size.
  EXPECT_EQ(fs::file_size(f), 40970u);
}

TEST_F(IobenchCli, OneChangedByteIsFoundAtItsRecordAndOffset) {
  std::string f = path("x");
  ASSERT_EQ(run({"-o", "w", "-b", "4k", "-s", "16k", "-v", "x", f}).status, 0);
  int fd = open(f.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // With 4096-byte records, offset 5000 lies in the second one, at 5000 - 4096 = 904.
  ASSERT_EQ(pwrite(fd, "y", 1, 5000), 1);
  close(fd);
  // Three loops asked for: the failing pass ends the loop after the first, and the status stays 0.
  Result r = run({"-o", "r", "-b", "4k", "-s", "16k", "-v", "x", "-l", "3", f});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "**** Data Mismatch: found [y] at 904 in record 2  (file position 5000) expected [x]\n"))
      << r.out;
  // readLoop returns on the mismatch before it reaches the throughput line.
  EXPECT_FALSE(has(r.out, "\tread\t")) << r.out;
  EXPECT_EQ(count(r.out, "starting READ"), 1);
}

TEST_F(IobenchCli, LoopCounts) {
  std::string f = path("l");
  struct {
    const char *loops;
    int passes;
  } cases[] = {{"0", 1}, {"1", 1}, {"3", 3}};
  // A count of 0 still makes one pass, the same as 1.
  for (auto &c : cases) {
    Result r = run({"-o", "w", "-b", "4k", "-s", "4k", "-l", c.loops, f});
    EXPECT_EQ(count(r.out, " starting WRITE at "), c.passes) << c.loops;
    EXPECT_EQ(count(r.out, "\twrote\t"), c.passes) << c.loops;
  }
  // -1 runs until a pass fails: reading a file that is not there fails at once.
  Result r = run({"-o", "r", "-l", "-1", path("missing")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count(r.out, "Loop "), 1);
  EXPECT_TRUE(has(r.out, "Stat failed for " + path("missing") + " errno:2 \n\tLastError=No such file or directory\n"))
      << r.out;
}

TEST_F(IobenchCli, AppendThenCutToSize) {
  std::string f = path("a");
  ASSERT_EQ(run({"-o", "w", "-b", "16k", "-s", "160k", f}).status, 0);
  Result r = run({"-o", "a", "-b", "4k", "-s", "10k", f});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "remove:OFF")) << r.out;
  // Starting from 163840 bytes and adding 4096 at a time could not end on 10240, so this size
  // shows that the file was cut to -s.
  EXPECT_EQ(fs::file_size(f), 10240u);
}

TEST_F(IobenchCli, TruncateAndReadToEnd) {
  std::string f = path("t");
  Result missing = run({"-o", "t", "-s", "4k", f});
  // truncTest opens without O_CREAT, so a missing file is an error and is not created.
  EXPECT_TRUE(has(missing.out, "Failed to do the create for " + f + "; \n\tLastError = No such file or directory\n\n"))
      << missing.out;

  ASSERT_EQ(run({"-o", "w", "-b", "4k", "-s", "12k", "-v", "-", f}).status, 0);
  Result eof = run({"-o", "e", "-b", "4k", "-v", "-", f});
  EXPECT_TRUE(has(eof.out, "\tread\t" + f + ":\t12288 Bs")) << eof.out;
  // The file was written without headers, so each 4k read starts at 'A', which is what the
  // read-to-end pass expects.
  EXPECT_FALSE(has(eof.out, "Mismatch")) << eof.out;

  ASSERT_EQ(run({"-o", "t", "-s", "6k", f}).status, 0);
  EXPECT_EQ(fs::file_size(f), 6144u);
}

TEST_F(IobenchCli, ShortAndEmptyFilesAreReadAsTheyAre) {
  std::string f = path("s");
  ASSERT_EQ(run({"-o", "w", "-b", "4k", "-s", "8k", f}).status, 0);
  Result r = run({"-o", "r", "-b", "4k", "-s", "64k", f});
  // readTest lowers its target to the file size, says so, and still counts as successful.
  EXPECT_TRUE(has(r.out, "Read size requested (65536) is greater than the filesize (8192). Reading (8192).\n\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "\tread\t" + f + ":\t8192 Bs")) << r.out;

  std::string e = path("empty");
  close(open(e.c_str(), O_CREAT | O_WRONLY, 0644));
  Result er = run({"-o", "r", e});
  EXPECT_TRUE(has(er.out, "\tread\t" + e + ":\t0 Bs  Seconds:")) << er.out;
  // The notice needs a size above 0. An empty file skips it, and the first read returning 0 ends
  // the pass with 0 bytes reported.
  EXPECT_FALSE(has(er.out, "Read size requested")) << er.out;
}

TEST_F(IobenchCli, ThreadsUseOneFileEach) {
  std::string f = path("th");
  Result r = run({"-o", "wr", "-b", "4k", "-s", "8k", "-v", "-", "-t", "3", f});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "threads:3\n")) << r.out;
  for (int i = 1; i <= 3; i++) {
    EXPECT_EQ(fs::file_size(f + std::to_string(i)), 8192u);
    // Lines of a thread carry the process id, a dash and the thread number.
    EXPECT_TRUE(has(r.out, std::to_string(r.pid) + "-" + std::to_string(i) + " Loop 1 starting WRITE_READ at "));
  }
  EXPECT_EQ(count(r.out, "\tread\t"), 3);
  EXPECT_FALSE(has(r.out, "Mismatch"));
  // With threads the bare name only serves as a prefix, so no file of that name appears.
  EXPECT_FALSE(fs::exists(f));
}

TEST_F(IobenchCli, ThreadCountIsCappedAt1999) {
  std::string f = path("many");
  // One 512-byte record per thread keeps nearly two thousand files small.
  Result r = run({"-o", "w", "-b", "512", "-s", "512", "-d", "0", "-t", "5000", f});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "threads:1999\n"));
  EXPECT_EQ(count(r.out, " Loop 1 starting WRITE at "), 1999);
  EXPECT_TRUE(fs::exists(f + "1999"));
  EXPECT_FALSE(fs::exists(f + "2000"));
}

TEST_F(IobenchCli, InteractiveSetup) {
  Result q = run({}, "q\n");
  EXPECT_EQ(q.status, 0);
  EXPECT_EQ(q.out.substr(0, strlen(kUsageHead)), kUsageHead);
  EXPECT_TRUE(has(q.out, "\nEnter to continue interactive setup or \"q\" to exit.\n"));
  // After "q" not even the first prompt may appear.
  EXPECT_FALSE(has(q.out, "filename\t("));

  std::string f = path("i");
  // file, mode, record size, file size, direct, aligned, remove before, remove after, validate, loops
  Result r = run({}, "\n" + f + "\nw\n4k\n12k\n0\n\n\n\n-\n2\n");
  EXPECT_EQ(r.status, 0) << r.out;
  // The validate prompt prints a zero byte for "none". The s suffix keeps it inside the expected
  // string, where a plain C string would end.
  EXPECT_TRUE(has(r.out, "filename\t() : mode    \t(WRITE_READ) (r,w,wr,a) : recordsize\t(1048576) : "
                         "fileSize\t(104857600) : direct IO\t(1) (1 or 0) : aligned IO\t(1) (1 or 0) : "
                         "Remove file prior to write\t(1) (1 or 0) : Remove file after each loop\t(0) (1 or 0) : "
                         "validate\t(\0): loops   \t(0) : \n"s))
      << r.out;
  // Empty answers leave the values shown in brackets, and the others replace them: 4k gives 4096,
  // 12k gives 12288 and 0 turns direct I/O off.
  EXPECT_TRUE(has(r.out, "mode:WRITE \n\trecordSize:4096 ioSize:12288 \n\tvalidate:ON direct:OFF")) << r.out;
  EXPECT_EQ(count(r.out, "\twrote\t" + f + ":\t12288 Bs"), 2) << r.out;

  // Input that ends early keeps the values shown; no file name then ends with status 3.
  Result eof = run({}, "\n");
  EXPECT_EQ(eof.status, 3);
  EXPECT_TRUE(has(eof.err, " No file name specified.\n"));
}

}  // namespace
