// Lexical cleaning, rule by rule.
#include "base/clean_path.h"

#include <gtest/gtest.h>

namespace tend {
namespace {

// Runs a table of inputs through cleanPath, covering empty, rooted and relative paths, and
// compares each result with the expected text.
TEST(CleanPath, FollowsEveryRule) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"./a/", "a"},
      {"a//b///c", "a/b/c"},
      {"a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"src//lib/..", "src"},
      {"./src/", "src"},
      {"..", ".."},
      {"a/...", "a/..."},
      {"/a/b/", "/a/b"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each failing row; the std::string result
  // makes this compare contents, not pointers.
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "input: " << c.in;
}

}  // namespace
}  // namespace tend
