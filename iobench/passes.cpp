// The test passes and the content of the test file.
#include "iobench/iobench.h"
#include "solhost/user/directio.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// 0 means not known yet. iob_fillRecord sets it when it places a header, and iob_validate when it
// finds one in the data. Headers use cfg->file without the thread suffix, so the threads agree on
// the length; it is atomic because they run at the same time.
std::atomic<int> g_headerLen{0};

namespace {

// Boundary for the start of the I/O buffer, and also the spare room allocated to reach it.
constexpr int64_t kAlign = 8192;

// Direct I/O is advice: Linux refuses O_DIRECT transfers that are not block aligned where the
// advice would just go through the cache, so such a transfer is redone buffered. The advice
// also goes to the file's file system, as directio() gives it.
int setDirect(int fd) {
  if (solhost_directio(fd, DIRECTIO_ON) != 0) {
    printf("directio ioctl failed: %s\n", strerror(errno));
    return -1;
  }
  return 0;
}

// Runs op, a read or write returning -1 with errno, and repeats it once with O_DIRECT switched off
// if it failed with EINVAL. Other errors go straight back to the caller.
template <class Op>
ssize_t transfer(int fd, bool direct, Op op) {
  ssize_t n = op();
  if (n < 0 && errno == EINVAL && direct) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_DIRECT) && fcntl(fd, F_SETFL, fl & ~O_DIRECT) == 0) {
      n = op();
      // The fcntl that restores the flags may change errno, which the callers print, so the result
      // of the retry is kept across it. Restoring the flags makes the next transfer direct again.
      int saved = errno;
      fcntl(fd, F_SETFL, fl);
      errno = saved;
    }
  }
  return n;
}

ssize_t doWrite(int fd, bool direct, const char *buf, size_t len) {
  return transfer(fd, direct, [&] { return write(fd, buf, len); });
}

ssize_t doRead(int fd, bool direct, char *buf, size_t len) {
  return transfer(fd, direct, [&] { return read(fd, buf, len); });
}

// The I/O buffer: recordSize + 8192 bytes, the I/O starting 8192-aligned when asked.
struct IoBuffer {
  // Owned: this is the address free needs, while io may point further in. The struct must not be
  // copied, as both copies would free the same block.
  char *raw = nullptr;
  char *io = nullptr;
  bool alloc(const TestConfig *cfg) {
    // Above this limit adding kAlign would overflow. errno is set by hand because the caller's
    // message prints it.
    if (cfg->recordSize <= 0 || cfg->recordSize > INT64_MAX - kAlign) {
      errno = EINVAL;
      return false;
    }
    raw = static_cast<char *>(malloc(static_cast<size_t>(cfg->recordSize + kAlign)));
    if (!raw) return false;
    io = raw;
    if (cfg->align == 1) {
      uintptr_t a = reinterpret_cast<uintptr_t>(raw);
      // Moves up to the next multiple of 8192: a remainder of 16 adds 8176, and the outer modulo
      // turns 8192 into 0 for an address already aligned. The shift is at most 8191, so a full
      // record still fits.
      io = raw + ((kAlign - static_cast<int64_t>(a % kAlign)) % kAlign);
    }
    return true;
  }
  ~IoBuffer() { free(raw); }
};

// Direct I/O and the buffer of a pass that moves data; on failure the descriptor is closed.
bool startTransfer(const TestConfig *cfg, int fd, IoBuffer *buf, bool writing) {
  // After a false return the caller must not close fd again, since another thread may have been
  // given the same number by then.
  if (cfg->direct == 1 && setDirect(fd) != 0) {
    close(fd);
    return false;
  }
  if (!buf->alloc(cfg)) {
    if (writing)
      printf("writetest failed to allocate buffer: %s.\n", strerror(errno));
    else
      printf("Failed to allocate buffer; likely too big.\n");
    close(fd);
    return false;
  }
  return true;
}

// Thread 2 on "/tmp/f" gets "/tmp/f2". The callers' arrays have 16 bytes more than cfg->file,
// enough for the digits and the terminator.
void passName(const TestConfig *cfg, int threadId, char *out, size_t size) {
  if (cfg->perThreadNames == 1 && threadId >= 0)
    snprintf(out, size, "%s%d", cfg->file, threadId);
  else
    snprintf(out, size, "%s", cfg->file);
}

void closeDelay(const TestConfig *cfg) {
  // The test for above 0 matters: a negative value cast to unsigned would sleep for years.
  if (cfg->closeDelay > 0) sleep(static_cast<unsigned>(cfg->closeDelay));
}

// Reads records until `wanted` bytes (or, with wanted < 0, the end of the file), checking each
// read, and reports the throughput of a pass that did not fail.
int readLoop(const TestConfig *cfg, int fd, char *buf, const char *name, int64_t wanted, bool headerStep) {
  int64_t got = 0;
  int record = 0;
  timeval t0{}, t1{};
  gettimeofday(&t0, nullptr);
  while (wanted < 0 || got < wanted) {
    record++;
    // The last request shrinks to what is left: for 10485761 bytes in records of 1048576, the
    // eleventh asks for 1 byte.
    int64_t len = wanted < 0 ? cfg->recordSize : std::min(cfg->recordSize, wanted - got);
    ssize_t n = doRead(fd, cfg->direct == 1, buf, static_cast<size_t>(len));
    if (n < 0) {
      int e = errno;
      printf("Failed during the read. nBytes:%lld errno:%d LastError=%s\n\n", static_cast<long long>(got), e,
             strerror(e));
      return -1;
    }
    // End of file before wanted is reached is no error; the pass reports the bytes it got.
    if (n == 0) break;
    // Reading starts at 0 and runs on without seeking, so got is the file position of this read.
    // The check takes each read as the start of a record.
    if (iob_validate(cfg, buf, n, record, got, headerStep, stdout) != 0) return -1;
    got += n;
  }
  gettimeofday(&t1, nullptr);
  iob_report(stdout, "read", name, got, t0, t1);
  return 0;
}

}  // namespace

char iob_rampStart(int64_t headerLen) {
  // For a length of 10 this is 'A' + 16 = 'Q'. The outer modulo maps 26 back to 0, so multiples of
  // 26 give 'A' and not the character after 'Z'.
  return static_cast<char>('A' + (26 - headerLen % 26) % 26);
}

int iob_formatHeader(const char *name, char *out, size_t outSize) {
  // snprintf returns the length the text needs even if it was cut. The header adds 7 characters,
  // so a buffer 8 bytes larger than cfg->file holds any name with its terminator.
  return snprintf(out, outSize, "***%s***+", name);
}

int iob_fillRecord(const TestConfig *cfg, char *rec) {
  int64_t start = 0;
  char letter = 'A';
  if (cfg->header == 1) {
    char hdr[sizeof cfg->file + 8];
    int len = iob_formatHeader(cfg->file, hdr, sizeof hdr);
    // Strictly less, so at least one byte of body follows the header. iob_validate applies the
    // same limit, and the two have to stay in step.
    if (len < cfg->recordSize) {
      memcpy(rec, hdr, static_cast<size_t>(len));
      g_headerLen = len;
      start = len;
      letter = iob_rampStart(len);
    }
  }
  // A validate of 0 falls through to the ramp, so a file written without validation can still be
  // checked later with '-'.
  if (cfg->validate != 0 && cfg->validate != '-') {
    memset(rec + start, cfg->validate, static_cast<size_t>(cfg->recordSize - start));
    return static_cast<int>(start);
  }
  int off = letter - 'A';
  for (int64_t i = start; i < cfg->recordSize; i++) {
    rec[i] = static_cast<char>('A' + off);
    off = (off + 1) % 26;
  }
  return static_cast<int>(start);
}

int iob_validate(const TestConfig *cfg, const char *buf, int64_t n, int record, int64_t filePos,
                 bool headerStep, FILE *out) {
  if (cfg->validate == 0) return 0;
  int64_t i = 0;
  char letter = 'A';
  if (headerStep && cfg->header == 1) {
    int hl = g_headerLen;
    if (hl == 0) {
      const void *plus = memchr(buf, '+', static_cast<size_t>(n));
      if (plus) {
        hl = static_cast<int>(static_cast<const char *>(plus) - buf) + 1;
        g_headerLen = hl;
      }
    }
    if (hl != 0 && hl < cfg->recordSize) {
      i = std::min<int64_t>(hl, n);  // a short last read may end inside the header
      letter = iob_rampStart(hl);
    }
  }
  if (cfg->validate == '-') {
    int off = letter - 'A';
    for (; i < n; i++) {
      char want = static_cast<char>('A' + off);
      if (buf[i] != want) {
        fprintf(out, "**** Data Mismatch: found [%c] at %d in record %d (file position %lld) expected [%c]\n",
                buf[i], static_cast<int>(i), record, static_cast<long long>(filePos + i), want);
        return -1;
      }
      off = (off + 1) % 26;
    }
    return 0;
  }
  for (; i < n; i++) {
    if (buf[i] != cfg->validate) {
      fprintf(out, "**** Data Mismatch: found [%c] at %d in record %d  (file position %lld) expected [%c]\n",
              buf[i], static_cast<int>(i), record, static_cast<long long>(filePos + i), cfg->validate);
      return -1;
    }
  }
  return 0;
}

void iob_report(FILE *out, const char *verb, const char *path, int64_t bytes, const timeval &start,
                const timeval &end) {
  // The microsecond difference may be negative and corrects the seconds: from 100.9 to 102.1 it is
  // 2 - 0.8 = 1.2.
  float seconds = static_cast<float>((end.tv_sec - start.tv_sec) +
                                     (end.tv_usec - start.tv_usec) / 1000000.0);
  // A pass too fast for the clock still gets a finite rate: it is charged one microsecond.
  double div = seconds > 0 ? seconds : 1e-6;
  if (bytes < 1048576) {
    fprintf(out, "\t%s\t%s:\t%d Bs  Seconds:%5.2f   B/s:%5.2f\n", verb, path, static_cast<int>(bytes),
            static_cast<double>(seconds), static_cast<double>(bytes) / div);
  } else {
    // The size is cut to whole MBs, so 10485761 bytes show as 10, but the rate is worked out from
    // the exact count.
    fprintf(out, "\t%s\t%s:\t%d MBs  Seconds:%5.2f   MB/s:%5.2f\n", verb, path,
            static_cast<int>(bytes / 1048576), static_cast<double>(seconds),
            static_cast<double>(bytes) / 1048576.0 / div);
  }
}

int writeTest(const TestConfig *cfg, int threadId) {
  char name[sizeof cfg->file + 16];
  passName(cfg, threadId, name, sizeof name);
  if (cfg->header == 1) {
    char hdr[sizeof cfg->file + 8];
    iob_formatHeader(cfg->file, hdr, sizeof hdr);
    printf("Adding header [%s]\n", hdr);
  }
  int flags = O_WRONLY | O_CREAT | O_LARGEFILE;
  // Appending leaves the file and its content alone. Otherwise the name is removed, which makes a
  // new file, or the existing file is emptied in place and keeps its inode and other names.
  if (cfg->appendCount != 0) {
    flags |= O_APPEND;
  } else if (cfg->remove == 1) {
    // The result is ignored because the file often does not exist yet.
    unlink(name);
  } else {
    flags |= O_TRUNC;
  }
  int fd = open(name, flags, 0777);
  if (fd < 0) {
    printf("Failed to do the create for %s; \n\tLastError = %s\n\n", name, strerror(errno));
    return -1;
  }
  IoBuffer buf;
  if (!startTransfer(cfg, fd, &buf, true)) return -1;
  // Filled once before the clock starts; the same record is then written again and again, so the
  // timing covers only the writes.
  iob_fillRecord(cfg, buf.io);

  int result = 0;
  int64_t written = 0;
  ssize_t last = 0;
  timeval t0{}, t1{};
  gettimeofday(&t0, nullptr);
  // Writes ask for whole records, so the total can pass ioSize by up to one record less a byte.
  while (written < cfg->ioSize) {
    last = doWrite(fd, cfg->direct == 1, buf.io, static_cast<size_t>(cfg->recordSize));
    // 0 counts as failure too, because a loop that makes no progress would not end.
    if (last <= 0) {
      printf("Failed during the write. nBytes:%lld. LastError=%s\n\n", static_cast<long long>(written),
             strerror(errno));
      result = -1;
      break;
    }
    written += last;
  }
  if (last != -1) {
    gettimeofday(&t1, nullptr);
    iob_report(stdout, "wrote", name, written, t0, t1);
  }
  // Comes after t1 is taken, so the wait is not part of the throughput.
  closeDelay(cfg);
  close(fd);

  struct stat st;
  if (stat(name, &st) != 0) {
    int e = errno;
    printf("Stat failed for %s errno:%d \n\tLastError=%s\n", name, e, strerror(e));
    return -1;
  }
  // Only a notice; the result of the pass stays as it was.
  if (st.st_size != cfg->ioSize) {
    printf("Write size requested (%lld). Stat size reported (%lld).\nThe mount may not have been done with "
           "\"-o noac\"\nOr the file size is not a multiple of the record size.\n",
           static_cast<long long>(cfg->ioSize), static_cast<long long>(st.st_size));
  }
  // In write-read mode the file must survive for the read pass, and readTest removes it
  // afterwards.
  if (cfg->removeAfter == 1 && cfg->mode == TT_WRITE) unlink(name);
  return result;
}

int readTest(const TestConfig *cfg, int threadId) {
  char name[sizeof cfg->file + 16];
  passName(cfg, threadId, name, sizeof name);
  struct stat st;
  if (stat(name, &st) != 0) {
    int e = errno;
    printf("Stat failed for %s errno:%d \n\tLastError=%s\n", name, e, strerror(e));
    return -1;
  }
  int64_t wanted = cfg->ioSize;
  // An empty file leaves wanted as it is, and the first read then ends the loop.
  if (st.st_size > 0 && st.st_size < wanted) {
    printf("Read size requested (%lld) is greater than the filesize (%lld). Reading (%lld).\n\n",
           static_cast<long long>(wanted), static_cast<long long>(st.st_size),
           static_cast<long long>(st.st_size));
    wanted = st.st_size;
  }
  int fd = open(name, O_RDONLY | O_LARGEFILE);
  if (fd < 0) {
    int e = errno;
    printf("Failed to do the create for %s errno:%d \n\t LastError=%s\n", name, e, strerror(e));
    return -1;
  }
  IoBuffer buf;
  if (!startTransfer(cfg, fd, &buf, false)) return -1;

  int result = readLoop(cfg, fd, buf.io, name, wanted, true);
  closeDelay(cfg);
  close(fd);
  // Happens whatever the result, so a file that failed its check is removed as well.
  if (cfg->removeAfter == 1 && (cfg->mode == TT_READ || cfg->mode == TT_WRITE_READ)) unlink(name);
  return result;
}

int readEOFTest(const TestConfig *cfg) {
  const char *name = cfg->file;
  struct stat st;
  if (stat(name, &st) != 0) {
    printf("Stat failed for %s; \n\tLastError=%s\n", name, strerror(errno));
    return -1;
  }
  int fd = open(name, O_RDONLY | O_LARGEFILE);
  if (fd < 0) {
    printf("Failed to do the create for %s; \n\t LastError=%s\n", name, strerror(errno));
    return -1;
  }
  IoBuffer buf;
  if (!startTransfer(cfg, fd, &buf, false)) return -1;
  // -1 makes readLoop go on to the end of the file, so ioSize is not consulted, and false makes
  // the check start at byte 0 of each read.
  int result = readLoop(cfg, fd, buf.io, name, -1, false);
  close(fd);
  return result;
}

int truncTest(const TestConfig *cfg) {
  int fd = open(cfg->file, O_RDWR | O_LARGEFILE);
  if (fd < 0) {
    printf("Failed to do the create for %s; \n\tLastError = %s\n\n", cfg->file, strerror(errno));
    return -1;
  }
  if (cfg->direct == 1 && setDirect(fd) != 0) {
    close(fd);
    return -1;
  }
  int result = 0;
  // Works in both directions: a smaller size drops the tail, a larger one extends the file with
  // zero bytes.
  if (ftruncate(fd, cfg->ioSize) != 0) {
    printf("Failed during the ftruncate to size:%lld. LastError=%s\n\n", static_cast<long long>(cfg->ioSize),
           strerror(errno));
    result = -1;
  }
  close(fd);
  return result;
}
