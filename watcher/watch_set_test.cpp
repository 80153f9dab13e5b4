// Tests of the watch set's two maps and its calls into the kernel, mostly with a fake kernel.
#include "watcher/watch_set.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace tend {
namespace {

// Each descriptor with the path it reports under.
std::map<int, std::string> paths(const WatchMap& m) {
  std::map<int, std::string> out;
  for (const auto& [wd, watch] : m.watchOfWd) out[wd] = watch.path;
  return out;
}

std::optional<std::string> pathOf(const WatchSet& watches, int wd) {
  const Watch* w = watches.map().find(wd);
  return w ? std::optional<std::string>(w->path) : std::nullopt;
}

// A kernel that gives each inode (named by the test) one descriptor, like inotify.
class WatchSetTest : public ::testing::Test {
 protected:
  WatchSetTest()
      : watches(UniqueFd(), WatchCalls{[this](int, const char* path, std::uint32_t mask) {
                                         masks.push_back(mask);
                                         given.push_back(path);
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
  std::vector<std::string> given;
  std::vector<int> removed;
  WatchSet watches;
};

TEST_F(WatchSetTest, AddCleansAndWidensAnExistingWatch) {
  ASSERT_FALSE(watches.add("./a/"));
  ASSERT_FALSE(watches.add("x/../a"));
  ASSERT_FALSE(watches.add(""));
  EXPECT_EQ(masks, (std::vector<std::uint32_t>{kWatchMask, kWatchMask | IN_MASK_ADD, kWatchMask}));
  const WatchMap m = watches.map();
  EXPECT_EQ(m.wdOfPath, (decltype(m.wdOfPath){{"a", 1}, {".", 2}}));
  EXPECT_EQ(paths(m), (std::map<int, std::string>{{1, "a"}, {2, "."}}));
}

TEST_F(WatchSetTest, FailureGivesTheBareTextAndLeavesTheSetUnchanged) {
  ASSERT_FALSE(watches.add("a"));
  const Err err = watches.add("missing/");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "no such file or directory");
  const WatchMap m = watches.map();
  EXPECT_EQ(m.wdOfPath.size(), 1u);
  EXPECT_EQ(paths(m), (std::map<int, std::string>{{1, "a"}}));
}

TEST_F(WatchSetTest, DescriptorBackUnderAnotherPathReportsUnderTheNewOne) {
  ASSERT_FALSE(watches.add("a"));
  inodeOf["c"] = inodeOf["a"];  // a renamed to c
  ASSERT_FALSE(watches.add("c"));
  EXPECT_EQ(pathOf(watches, 1), "c");
  EXPECT_EQ(watches.map().wdOfPath, (decltype(WatchMap::wdOfPath){{"c", 1}}));

  // A removal at the old name ends nothing: the watch serves c.
  watches.remove("a");
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(pathOf(watches, 1), "c");

  watches.remove("./c");
  EXPECT_EQ(removed, std::vector<int>{1});
  EXPECT_TRUE(watches.map().wdOfPath.empty());
  EXPECT_TRUE(watches.map().watchOfWd.empty());
  watches.remove("c");  // no longer in the set: passed over
  EXPECT_EQ(removed.size(), 1u);
}

TEST_F(WatchSetTest, RenamedTreesAndShortLivedDirectoriesLeaveNoPathBehind) {
  // A tree of eleven directories renamed back and forth, each time added again
  // under its new name as the walk does.
  for (int i = 0; i < 10; ++i) inodeOf["t/s" + std::to_string(i)] = 1000 + i;
  inodeOf["t"] = 999;
  const auto addTree = [&](const std::string& root) {
    ASSERT_FALSE(watches.add(root));
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(watches.add(root + "/s" + std::to_string(i)));
  };
  addTree("t");
  for (int round = 0; round < 100; ++round) {
    const std::string from = round % 2 ? "u" : "t", to = round % 2 ? "t" : "u";
    for (auto it = inodeOf.begin(); it != inodeOf.end();) {
      if (it->first.starts_with(from)) {
        inodeOf[to + it->first.substr(1)] = it->second;
        it = inodeOf.erase(it);
      } else {
        ++it;
      }
    }
    addTree(to);
  }
  WatchMap m = watches.map();
  EXPECT_EQ(m.wdOfPath.size(), 11u);
  EXPECT_EQ(m.watchOfWd.size(), 11u);
  EXPECT_EQ(m.wdOfPath.begin()->first, "t");

  // mkdir x, mv x y, rmdir y, with a new inode each time.
  for (int round = 0; round < 100; ++round) {
    inodeOf["x"] = inodeOf["y"] = 5000 + round;
    ASSERT_FALSE(watches.add("x"));
    ASSERT_FALSE(watches.add("y"));
    watches.remove("y");
  }
  EXPECT_EQ(removed.size(), 100u);
  m = watches.map();
  EXPECT_EQ(m.wdOfPath.size(), 11u);
  EXPECT_EQ(m.watchOfWd.size(), 11u);
}

TEST_F(WatchSetTest, PathTakenByAnotherEntryPassesToItsDescriptor) {
  ASSERT_FALSE(watches.add("a"));
  inodeOf["a"] = 400;  // a moved out, another directory moved in at a
  ASSERT_FALSE(watches.add("a"));
  const WatchMap m = watches.map();
  EXPECT_EQ(m.wdOfPath, (decltype(WatchMap::wdOfPath){{"a", 2}}));
  EXPECT_EQ(paths(m), (std::map<int, std::string>{{1, "a"}, {2, "a"}}));
  watches.remove("a");
  EXPECT_EQ(removed, std::vector<int>{2});
  EXPECT_EQ(pathOf(watches, 1), "a");  // the moved-out one keeps its path until the kernel ends it
}

TEST_F(WatchSetTest, ForgetDropsTheDescriptorAndItsPath) {
  ASSERT_FALSE(watches.add("a"));
  ASSERT_FALSE(watches.add("b"));
  watches.forget(1);
  EXPECT_EQ(pathOf(watches, 1), std::nullopt);
  EXPECT_EQ(watches.map().wdOfPath, (decltype(WatchMap::wdOfPath){{"b", 2}}));
  EXPECT_TRUE(removed.empty());  // the kernel has already ended it
}

// The inode of each watch of an inotify instance, from the kernel's own account.
std::vector<ino_t> watchedInodes(int inotifyFd) {
  // One line per watch: "inotify wd:<hex> ino:<hex> sdev:<hex> ...".
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(inotifyFd));
  std::vector<ino_t> out;
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("inotify wd:", 0) != 0) continue;
    const std::size_t at = line.find(" ino:");
    if (at != std::string::npos) out.push_back(static_cast<ino_t>(std::stoull(line.substr(at + 5), nullptr, 16)));
  }
  return out;
}

TEST(WatchSetKernel, WalkedDirectoryIsWatchedEvenWhenALinkNowStandsInItsPath) {
  TempDir dir, outside;
  ASSERT_TRUE(makeDir(dir / "x"));
  ASSERT_TRUE(makeDir(dir / "x/sub"));
  ASSERT_TRUE(makeDir(outside / "sub"));
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "y").c_str()), 0);
  struct stat sub;
  ASSERT_EQ(::stat((dir / "x/sub").c_str(), &sub), 0);
  const UniqueFd subFd(::open((dir / "x/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(subFd);
  // Now x/sub, as a path text, leads outside.
  ASSERT_EQ(::renameat2(AT_FDCWD, (dir / "x").c_str(), AT_FDCWD, (dir / "y").c_str(), RENAME_EXCHANGE), 0);

  WatchSet watches(UniqueFd(::inotify_init1(IN_CLOEXEC)));
  ASSERT_GE(watches.fd(), 0);
  ASSERT_EQ(watches.addDirectory(dir / "x/sub", subFd.get(), {}), 0);
  EXPECT_EQ(watchedInodes(watches.fd()), std::vector<ino_t>{sub.st_ino});
}

// A directory that has left the tree takes the watches below it along, and
// only those: a sibling whose name begins with its own stays.
TEST_F(WatchSetTest, LetGoEndsTheWatchAndThoseBelowItsPath) {
  struct Case {
    std::vector<std::string> tree;  // the watched directory first
    const char* letGo;
    std::vector<std::string> kept;
  } cases[] = {
      {{"w", "w/a", "w/a/b", "w/a/b/c", "w/ab", "w/a-b"}, "w/a", {"w", "w/a-b", "w/ab"}},
      {{"w", "w/a", "w/a/b"}, "w", {}},
      {{".", "a", "a/b"}, ".", {}},
      {{"/", "/a", "/a/b"}, "/", {}},
      {{"..", "../a", "../a/b"}, "../a", {".."}},
  };
  for (const Case& c : cases) {
    std::vector<int> ended;
    WatchSet set(UniqueFd(), WatchCalls{[next = 0](int, const char*, std::uint32_t) mutable { return ++next; },
                                        [&ended](int, int wd) {
                                          ended.push_back(wd);
                                          return 0;
                                        }});
    for (const std::string& p : c.tree) ASSERT_FALSE(set.add(p));
    set.letGo(set.map().wdOfPath.at(c.letGo));
    std::vector<std::string> kept;
    for (const auto& [path, wd] : set.map().wdOfPath) kept.emplace_back(path);
    EXPECT_EQ(kept, c.kept) << c.letGo;
    EXPECT_EQ(set.map().watchOfWd.size(), c.kept.size()) << c.letGo;
    EXPECT_EQ(ended.size(), c.tree.size() - c.kept.size()) << c.letGo;
  }
}

}  // namespace
}  // namespace tend
