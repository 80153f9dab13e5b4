// Tests of the directory walk over a real temporary tree.
#include <unistd.h>

#include <gtest/gtest.h>

#include "watcher/temp_dir_test_util.h"
#include "watcher/walk.h"

namespace tend {
namespace {

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    for (const char* d : {"t", "t/b", "t/b/z", "t/B", "t/a", "t/a/x"}) ASSERT_TRUE(makeDir(dir / d));
    ASSERT_TRUE(makeFile(dir / "t/a/file"));
    ASSERT_EQ(::symlink("b", (dir / "t/link").c_str()), 0);
  }

  std::vector<std::string> walked(const std::string& start, const std::string& failAt = "") {
    std::vector<std::string> added;
    finished = walkDirectories(start, [&](const std::string& p) -> Err {
      added.push_back(p.substr(dir.path().size()));
      if (p == failAt) return makeError("no space left on device");
      return std::nullopt;
    });
    return added;
  }

  TempDir dir;
  bool finished = false;
};

TEST_F(WalkTest, DepthFirstInByteOrderWithoutLinksOrFiles) {
  EXPECT_EQ(walked(dir / "t"), (std::vector<std::string>{"/t", "/t/B", "/t/a", "/t/a/x", "/t/b", "/t/b/z"}));
  EXPECT_TRUE(finished);
}

TEST_F(WalkTest, FirstFailureEndsTheWholeWalk) {
  EXPECT_EQ(walked(dir / "t", dir / "t/a"), (std::vector<std::string>{"/t", "/t/B", "/t/a"}));
  EXPECT_FALSE(finished);
  EXPECT_TRUE(walked(dir / "gone").empty());
  EXPECT_FALSE(finished);
  EXPECT_TRUE(walked(dir / "t/link").empty());  // a link to a directory is not followed
  EXPECT_TRUE(finished);
}

TEST_F(WalkTest, UnlistableDirectoryIsNotAddedAndEndsTheWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists any directory";
  ASSERT_EQ(::chmod((dir / "t/a").c_str(), 0), 0);
  EXPECT_EQ(walked(dir / "t"), (std::vector<std::string>{"/t", "/t/B"}));
  EXPECT_FALSE(finished);
  ::chmod((dir / "t/a").c_str(), 0755);
}

}  // namespace
}  // namespace tend
