// The log header and the shape of a log line.
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace tend {
namespace {

TEST(LogHeader, IsZeroFilledDateAndTimeWithTrailingBlank) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(logHeader(t), "2026/01/05 07:03:09 ");
  t.tm_year = 12345 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  EXPECT_EQ(logHeader(t), "12345/12/31 23:59:59 ");
  t.tm_year = 999 - 1900;
  EXPECT_EQ(logHeader(t), "0999/12/31 23:59:59 ");
}

// Captures what the log writes to standard error while fn runs.
template <class Fn>
std::string captureStderr(Fn fn) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  return out;
}

TEST(LogLine, WritesHeaderAndOneNewline) {
  const std::string out = captureStderr([] {
    logLine({"Update: ", "a.txt"});
    logMessage("ends with newline\n");
    logMessage("no newline");
  });
  const std::regex want(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Update:  a\.txt\n)"
                        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ends with newline\n)"
                        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d no newline\n)");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

// Whatever the number of operands and the length of the line, the message after
// the header is the line rule's text, in one write.
TEST(LogLine, FollowsTheLineRuleForAnyShape) {
  const std::string longText(5000, 'x');
  struct Case {
    std::string out;
    std::string want;
  };
  const std::vector<Case> cases = {
      {captureStderr([] { logLine({}); }), "\n"},
      {captureStderr([] { logLine({"one"}); }), "one\n"},
      {captureStderr([] {
         logLine({"", ""});
       }),
       " \n"},
      {captureStderr([] {
         logLine({"a", "b", "c", "d"});
       }),
       "a b c d\n"},
      {captureStderr([] {
         logLine({"a", "b", "c", "d", "e", "f"});
       }),
       "a b c d e f\n"},
      {captureStderr([] { logLine({"ends\n"}); }), "ends\n\n"},
      {captureStderr([&] {
         logLine({"error:", longText});
       }),
       "error: " + longText + "\n"},
      {captureStderr([&] { logMessage(longText); }), longText + "\n"},
  };
  for (const Case& c : cases) {
    ASSERT_GE(c.out.size(), 20u) << c.want;
    EXPECT_TRUE(std::regex_match(c.out.substr(0, 20), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << c.out;
    EXPECT_EQ(c.out.substr(20), c.want);
  }
}

TEST(LogFatal, EndsTheProcessWithStatusOne) {
  EXPECT_EXIT(logFatal({"path is empty"}), ::testing::ExitedWithCode(1), "path is empty");
}

}  // namespace
}  // namespace tend
