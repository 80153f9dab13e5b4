// Tests of finding the command after the first "--".
#include "options/command_line.h"

#include <gtest/gtest.h>

namespace tend {
namespace {

TEST(FindCommand, FirstDoubleDashStartsTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string subpCmd;
    std::vector<std::string> subpArgs;
  };
  const Case cases[] = {
      {{"-path", "src", "--", "make", "test"}, "make", {"test"}},
      {{"--", "echo"}, "echo", {}},
      {{"-path", "--", "--", "x", "y"}, "--", {"x", "y"}},               // "--" as the value of -path
      {{"--", "sh", "--", "-c"}, "sh", {"--", "-c"}},                    // a later "--" is an argument
      {{"-path", "src", "echo", "hi"}, "-path", {"src", "echo", "hi"}},  // no "--"
      {{"-path", "src", "--"}, "", {}},                                  // nothing after it
      {{"--", "", "a"}, "", {"a"}},
      {{}, "", {}},
  };
  for (const Case& c : cases) {
    const Command cmd = findCommand(c.args);
    EXPECT_EQ(cmd.subpCmd, c.subpCmd) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cmd.subpArgs, c.subpArgs) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace tend
