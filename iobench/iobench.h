// iobench: file-system throughput and data-validity benchmark.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <sys/time.h>

enum TestType {
  TT_READ = 0,
  TT_WRITE = 1,
  TT_WRITE_READ = 2,
  TT_APPEND = 3,
  TT_TRUNCATE = 4,
  TT_READ_EOF_TEST = 5,
};

extern const char *const TestType2Str[6];

// One per run; filled before the banner and read-only afterwards, shared by every pass and thread.
struct TestConfig {
  char file[1024];
  char validate;        // 0 none, '-' letter ramp, else the fill byte
  int32_t appendCount;
  int32_t direct;
  int32_t align;
  int32_t header;
  int32_t remove;
  int32_t removeAfter;
  int32_t loops;
  int32_t mode;
  int32_t perThreadNames;
  int32_t closeDelay;
  int64_t recordSize;
  int64_t ioSize;
  int32_t pid;
};

// Record-header length known to the process; every writer sets the same value.
extern std::atomic<int> g_headerLen;

void iob_defaults(TestConfig *cfg);

// Size rule of -b and -s: leading decimal number, times K, M or G if the text holds one of those
// letters anywhere. Returns -1 when the number does not fit in 64 bits.
int64_t getSize(const char *text);

// The letter the body ramp starts with after a record header of the given length.
char iob_rampStart(int64_t headerLen);

// Record header text "***name***+" into out (size outSize); returns its length.
int iob_formatHeader(const char *name, char *out, size_t outSize);

// Fills one record of cfg->recordSize bytes at rec; returns the header length written (0 if none).
int iob_fillRecord(const TestConfig *cfg, char *rec);

// Checks the n bytes of one read at file position filePos. headerStep: the record may begin with a
// header (read pass); the read-to-end pass checks from byte 0. Prints the first mismatch to out and
// returns -1, else 0.
int iob_validate(const TestConfig *cfg, const char *buf, int64_t n, int record, int64_t filePos,
                 bool headerStep, FILE *out);

// Throughput line of a pass: verb "wrote" or "read".
void iob_report(FILE *out, const char *verb, const char *path, int64_t bytes, const timeval &start,
                const timeval &end);

// The passes: 0 on success, -1 on failure. threadId < 0: no thread suffix on the file name.
int writeTest(const TestConfig *cfg, int threadId);
int readTest(const TestConfig *cfg, int threadId);
int readEOFTest(const TestConfig *cfg);
int truncTest(const TestConfig *cfg);

// The whole program; returns the exit status.
int iobench_main(int argc, char **argv);
