/*
 * Calls the size parser, the record filler and checker and the throughput report directly, with
 * records held in memory instead of files. config builds the settings on top of iob_defaults, and
 * capture turns what a function prints into a string for comparison. The header tests share the
 * process-wide g_headerLen and set it to 0 before they start, because a length left by an earlier
 * test would decide how many bytes the checker skips.
 */
#include "iobench/iobench.h"

#include <gtest/gtest.h>

#include <functional>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string capture(const std::function<void(FILE *)> &fn) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  fn(f);
  // buf and len are only reliable after a flush or close, so the close has to come before the
  // copy. The buffer was allocated by open_memstream and is freed here.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TestConfig config(int64_t recordSize, char validate, int header, const char *file = "/tmp/f") {
  TestConfig c;
  // Defaults go in first so that the fields set below win.
  iob_defaults(&c);
  c.recordSize = recordSize;
  c.validate = validate;
  c.header = header;
  snprintf(c.file, sizeof c.file, "%s", file);
  return c;
}

TEST(IobenchSize, SizeRule) {
  struct {
    const char *text;
    int64_t want;
  } cases[] = {
      {"64k", 65536},        {"2g", 2147483648LL}, {"512", 512},   {"1M", 1048576},
      {"3x", 3},             {"abc", 0},           {"-5", -5},     {"10mk", 10240},  // K wins wherever it stands
      {"5000000000", 5000000000LL},                                 // no 32-bit wrap
      {"99999999999999999999", -1},                                 // does not fit: refused
      {"9000000000000g", -1},
  };
  // "9000000000000g" has a number that fits, but times 1024 * 1024 * 1024 it exceeds 64 bits, so
  // the product has to be checked too.
  for (auto &c : cases) EXPECT_EQ(getSize(c.text), c.want) << c.text;
}

TEST(IobenchRecord, RampStartAfterHeader) {
  EXPECT_EQ(iob_rampStart(26), 'A');
  // 26 - 10 = 16 letters after 'A' is 'Q'; a length of 27 leaves 1 after the modulo and gives 25,
  // 'Z'.
  EXPECT_EQ(iob_rampStart(10), 'Q');
  EXPECT_EQ(iob_rampStart(0), 'A');
  EXPECT_EQ(iob_rampStart(27), 'Z');
}

TEST(IobenchRecord, HeaderOfNineteenCharacterNameThenRampFromA) {
  g_headerLen = 0;
  TestConfig c = config(4096, '-', 1, "/tmp/abcdefghijklmn");  // 19 characters
  ASSERT_EQ(strlen(c.file), 19u);
  std::vector<char> rec(4096);
  // The header adds 7 characters to the name, so 19 + 7 = 26, a whole turn of the alphabet, and
  // the ramp starts at 'A'.
  EXPECT_EQ(iob_fillRecord(&c, rec.data()), 26);
  EXPECT_EQ(std::string(rec.data(), 26), "***/tmp/abcdefghijklmn***+");
  EXPECT_EQ(rec[26], 'A');
  EXPECT_EQ(rec[27], 'B');
  EXPECT_EQ(rec[26 + 26], 'A');
  EXPECT_EQ(g_headerLen.load(), 26);
  std::string out = capture([&](FILE *f) { EXPECT_EQ(iob_validate(&c, rec.data(), 4096, 1, 0, true, f), 0); });
  EXPECT_EQ(out, "");
}

TEST(IobenchRecord, HeaderThatDoesNotFitIsLeftOut) {
  g_headerLen = 0;
  TestConfig c = config(8, '-', 1, "/t");
  std::vector<char> rec(8);
  // "/t" needs 2 + 7 = 9 bytes and the record has 8, so the ramp fills it from byte 0 and the
  // shared length stays 0.
  EXPECT_EQ(iob_fillRecord(&c, rec.data()), 0);
  EXPECT_EQ(std::string(rec.data(), 8), "ABCDEFGH");
  EXPECT_EQ(g_headerLen.load(), 0);
  EXPECT_EQ(iob_validate(&c, rec.data(), 8, 1, 0, true, stdout), 0);
}

TEST(IobenchRecord, ReaderLearnsHeaderLengthFromThePlus) {
  g_headerLen = 0;
  TestConfig c = config(64, '-', 1, "/abc");  // header "***/abc***+" is 11 bytes
  std::vector<char> rec(64);
  iob_fillRecord(&c, rec.data());
  g_headerLen = 0;  // a reading process that did not write
  EXPECT_EQ(iob_validate(&c, rec.data(), 64, 1, 0, true, stdout), 0);
  EXPECT_EQ(g_headerLen.load(), 11);
  // A last read shorter than the header is checked without reading past it.
  EXPECT_EQ(iob_validate(&c, rec.data(), 5, 2, 64, true, stdout), 0);
}

TEST(IobenchRecord, FillByteMismatchNamesRecordOffsetAndPosition) {
  TestConfig c = config(4096, 'x', 0);
  std::vector<char> rec(4096, 'x');
  rec[904] = 'y';
  std::string out = capture([&](FILE *f) { EXPECT_EQ(iob_validate(&c, rec.data(), 4096, 2, 4096, true, f), -1); });
  // This text has two spaces before "(file position", while the ramp message below has one; both
  // are matched exactly.
  EXPECT_EQ(out, "**** Data Mismatch: found [y] at 904 in record 2  (file position 5000) expected [x]\n");
}

TEST(IobenchRecord, RampMismatchText) {
  TestConfig c = config(30, '-', 0);
  std::vector<char> rec(30);
  iob_fillRecord(&c, rec.data());
  // Without a header, offset 27 holds letter 27 % 26 = 1, which is the expected 'B'.
  rec[27] = '#';
  std::string out = capture([&](FILE *f) { EXPECT_EQ(iob_validate(&c, rec.data(), 30, 1, 0, false, f), -1); });
  EXPECT_EQ(out, "**** Data Mismatch: found [#] at 27 in record 1 (file position 27) expected [B]\n");
}

TEST(IobenchRecord, NoValidateChecksNothing) {
  TestConfig c = config(16, 0, 0);
  std::vector<char> rec(16, '?');
  EXPECT_EQ(iob_validate(&c, rec.data(), 16, 1, 0, true, stdout), 0);
}

TEST(IobenchReport, Lines) {
  // half is 0.5 s after t0, so 1000 bytes give 2000.00 B/s; two is 2 s after it, so 10 MBs give
  // 5.00 MB/s.
  timeval t0{100, 0}, half{100, 500000}, two{102, 0};
  EXPECT_EQ(capture([&](FILE *f) { iob_report(f, "wrote", "/p", 1000, t0, half); }),
            "\twrote\t/p:\t1000 Bs  Seconds: 0.50   B/s:2000.00\n");
  EXPECT_EQ(capture([&](FILE *f) { iob_report(f, "read", "/p", 10 * 1048576, t0, two); }),
            "\tread\t/p:\t10 MBs  Seconds: 2.00   MB/s: 5.00\n");
}

TEST(IobenchReport, PassTooFastForTheClockHasAFiniteRate) {
  timeval t{100, 0};
  std::string out = capture([&](FILE *f) { iob_report(f, "read", "/p", 4096, t, t); });
  EXPECT_EQ(out.find("inf"), std::string::npos) << out;
  EXPECT_EQ(out.find("nan"), std::string::npos) << out;
  EXPECT_NE(out.find("4096 Bs  Seconds: 0.00"), std::string::npos) << out;
}

}  // namespace
