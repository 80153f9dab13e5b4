// The log header and the shape of a log line.
#include "log/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/log_header.h"
#include "testing/stderr_capture.h"

namespace tend {
namespace {

// Checks the header formatter on fixed dates, then captures standard error around real log calls
// and compares only what follows the header, since its time differs from run to run. The expected
// texts pin the line rule: one blank between operands, even empty ones, then a newline. The fatal
// path runs as a death test because it ends its process.
TEST(LogHeader, IsZeroFilledDateAndTimeWithTrailingBlank) {
  const struct {
    int year, month, day, hour, minute, second;
    const char* want;
  } cases[] = {
      {2026, 1, 5, 7, 3, 9, "2026/01/05 07:03:09 "},
      {12345, 12, 31, 23, 59, 59, "12345/12/31 23:59:59 "},  // at least four digits, not exactly
      {999, 10, 10, 0, 0, 0, "0999/10/10 00:00:00 "},
      {1, 2, 3, 4, 5, 6, "0001/02/03 04:05:06 "},
  };
  for (const auto& c : cases) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so January 2026 is stored as 126 and 0;
    // logHeader adds both back.
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    EXPECT_EQ(logHeader(t), c.want);
  }
}

TEST(LogLine, WritesHeaderMessageAndOneNewline) {
  const struct {
    const char* name;
    std::function<void()> log;
    const char* want;  // after the header
  } cases[] = {
      {"line rule",
       [] {
         // The operand's own trailing blank stays and the line rule adds another, hence two blanks
         // before a.txt.
         logLine({"Update: ", "a.txt"});
       },
       "Update:  a.txt\n"},
      {"ends with newline", [] { logMessage("ends with newline\n"); }, "ends with newline\n"},
      {"no newline", [] { logMessage("no newline"); }, "no newline\n"},
      {"empty", [] { logMessage(""); }, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = captureStderr(c.log);
    const std::optional<std::string_view> message = afterLogHeader(out);
    ASSERT_TRUE(message) << out;
    EXPECT_EQ(*message, c.want);
  }
}

// Whatever the number of operands and the length of the line, the message after
// the header is the line rule's text, in one write.
TEST(LogLine, FollowsTheLineRuleForAnyShape) {
  const std::string longText(5000, 'x');
  struct Case {
    std::string out;
    std::string want;
  };
  // An operand's own newline does not replace the one the line rule adds, so "ends\n" comes out
  // with two; logMessage, given such text directly, adds none.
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
    const std::optional<std::string_view> message = afterLogHeader(c.out);
    ASSERT_TRUE(message) << c.out;
    EXPECT_EQ(*message, c.want);
  }
}

TEST(LogFatal, EndsTheProcessWithStatusOne) {
  // The text is searched for in the child's standard error, so this also shows that the line is
  // written before the exit.
  EXPECT_EXIT(logFatal({"path is empty"}), ::testing::ExitedWithCode(1), "path is empty");
}

}  // namespace
}  // namespace tend
