// Tests of the watch set's two maps and its calls into the kernel, with a fake kernel.
#include "watcher/watch_set.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>

namespace tend {
namespace {

// A kernel that gives each inode (named by the test) one descriptor, like inotify.
class WatchSetTest : public ::testing::Test {
 protected:
  WatchSetTest()
      : watches(UniqueFd(), WatchCalls{[this](int, const char* path, std::uint32_t mask) {
                                         masks.push_back(mask);
                                         auto it = inodeOf.find(path);
                                         if (it == inodeOf.end()) {
                                           errno = ENOENT;
                                           return -1;
                                         }
                                         auto [wd, fresh] = wdOfInode.try_emplace(it->second, nextWd);
                                         if (fresh) ++nextWd;
                                         return wd->second;
                                       },
                                       [this](int, int wd) {
                                         removed.push_back(wd);
                                         return 0;
                                       }}) {}

  std::map<std::string, int> inodeOf{{"a", 100}, {"b", 200}, {".", 300}};
  std::map<int, int> wdOfInode;
  int nextWd = 1;
  std::vector<std::uint32_t> masks;
  std::vector<int> removed;
  WatchSet watches;
};

TEST_F(WatchSetTest, AddCleansAndWidensAnExistingWatch) {
  ASSERT_FALSE(watches.add("./a/"));
  ASSERT_FALSE(watches.add("x/../a"));
  ASSERT_FALSE(watches.add(""));
  EXPECT_EQ(masks, (std::vector<std::uint32_t>{kWatchMask, kWatchMask | IN_MASK_ADD, kWatchMask}));
  const WatchMap m = watches.snapshot();
  EXPECT_EQ(m.wdOfPath, (decltype(m.wdOfPath){{"a", 1}, {".", 2}}));
  EXPECT_EQ(m.pathOfWd, (std::map<int, std::string>{{1, "a"}, {2, "."}}));
}

TEST_F(WatchSetTest, FailureGivesTheBareTextAndLeavesTheSetUnchanged) {
  ASSERT_FALSE(watches.add("a"));
  const Err err = watches.add("missing/");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "no such file or directory");
  const WatchMap m = watches.snapshot();
  EXPECT_EQ(m.wdOfPath.size(), 1u);
  EXPECT_EQ(m.pathOfWd, (std::map<int, std::string>{{1, "a"}}));
}

TEST_F(WatchSetTest, DescriptorBackUnderAnotherPathReportsUnderTheNewOne) {
  ASSERT_FALSE(watches.add("a"));
  inodeOf["c"] = inodeOf["a"];  // a renamed to c
  ASSERT_FALSE(watches.add("c"));
  EXPECT_EQ(watches.lookup(1, false), "c");
  EXPECT_EQ(watches.snapshot().wdOfPath, (decltype(WatchMap::wdOfPath){{"a", 1}, {"c", 1}}));

  // A removal at the old name drops only that name: the watch serves c.
  watches.remove("a");
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(watches.lookup(1, false), "c");

  watches.remove("./c");
  EXPECT_EQ(removed, std::vector<int>{1});
  EXPECT_TRUE(watches.snapshot().wdOfPath.empty());
  EXPECT_TRUE(watches.snapshot().pathOfWd.empty());
  watches.remove("c");  // no longer in the set: passed over
  EXPECT_EQ(removed.size(), 1u);
}

TEST_F(WatchSetTest, ForgetDropsTheDescriptorAndItsPath) {
  ASSERT_FALSE(watches.add("a"));
  ASSERT_FALSE(watches.add("b"));
  EXPECT_EQ(watches.lookup(1, true), "a");
  EXPECT_EQ(watches.lookup(1, false), std::nullopt);
  EXPECT_EQ(watches.snapshot().wdOfPath, (decltype(WatchMap::wdOfPath){{"b", 2}}));
  EXPECT_TRUE(removed.empty());  // the kernel has already ended it
}

TEST_F(WatchSetTest, AddAfterReleaseFailsAsClosed) {
  watches.release();
  const Err err = watches.add("a");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, kClosedText);
  EXPECT_TRUE(masks.empty());
}

}  // namespace
}  // namespace tend
