// The line rule: blanks between operands, "<nil>" for no error, one newline.
#include "base/line.h"

#include <gtest/gtest.h>

namespace tend {
namespace {

TEST(MakeLine, JoinsOperandsWithOneBlankAndEndsWithNewline) {
  EXPECT_EQ(makeLine({"Update: ", "/w/a.txt"}), "Update:  /w/a.txt\n");
  EXPECT_EQ(makeLine({"error:", Error{"exit status 3"}}), "error: exit status 3\n");
  EXPECT_EQ(makeLine({"error:", Err{}}), "error: <nil>\n");
  EXPECT_EQ(makeLine({std::string(48, '=')}), std::string(48, '=') + "\n");  // the separator
  EXPECT_EQ(makeLine({"", ""}), " \n");
  EXPECT_EQ(makeLine({}), "\n");
}

TEST(WrapError, PutsContextBeforeTheCause) {
  EXPECT_EQ(wrapError("pipe2", Error{"too many open files"}).text, "pipe2: too many open files");
}

}  // namespace
}  // namespace tend
