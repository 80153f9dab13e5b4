// Tests of the directory walk over real temporary trees, with failures injected where root would meet none.
#include "watcher/walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace tend {
namespace {

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::size_t openDescriptors() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    for (const char* d : {"t", "t/b", "t/b/z", "t/B", "t/a", "t/a/x"}) ASSERT_TRUE(makeDir(dir / d));
    ASSERT_TRUE(makeFile(dir / "t/a/file"));
    ASSERT_EQ(::symlink("b", (dir / "t/link").c_str()), 0);
  }

  // The paths `add` was called with, below the temporary directory; `addFails`
  // gives the errno for a path whose add is to fail, or 0.
  std::vector<std::string> walked(const std::string& start, const WalkCalls& calls = systemWalkCalls(),
                                  const std::function<int(const std::string&)>& addFails = nullptr) {
    std::vector<std::string> added;
    failures = walkDirectories(
        start,
        [&](const std::string& p, int, const struct stat&) {
          added.push_back(p.substr(dir.path().size()));
          return addFails ? addFails(added.back()) : 0;
        },
        calls);
    return added;
  }

  // The real call, except that opening an entry called `name` fails with `errnum`.
  static WalkCalls failingOpen(std::string name, int errnum) {
    WalkCalls calls = systemWalkCalls();
    calls.openDir = [name, errnum](int dirFd, const char* entry) {
      if (baseName(entry) == name) {
        errno = errnum;
        return -1;
      }
      return systemWalkCalls().openDir(dirFd, entry);
    };
    return calls;
  }

  // The real calls, except that the listing tells no entry's type, as on
  // file systems that report DT_UNKNOWN for all of them.
  static WalkCalls typesUnknown() {
    WalkCalls calls = systemWalkCalls();
    calls.listDir = [](int dirFd, std::vector<DirEntry>& entries) {
      const bool listed = systemWalkCalls().listDir(dirFd, entries);
      for (DirEntry& e : entries) e.type = DT_UNKNOWN;
      return listed;
    };
    return calls;
  }

  TempDir dir;
  WalkFailures failures;
};

// A directory made in one that is being watched, once its watch is in place:
// its creation is reported by that watch, and the listing finds it too. Made
// before the listing of a directory that is watched only afterwards, it would
// be in neither, and never watched.
TEST_F(WalkTest, DepthFirstInByteOrderEachDirectoryAddedBeforeItIsListed) {
  const auto added = walked(dir / "t", systemWalkCalls(), [&](const std::string& p) {
    if (p == "/t") makeDir(dir / "t/late");
    if (p == "/t/a") makeDir(dir / "t/a/x/later");
    return 0;
  });
  EXPECT_EQ(added,
            (std::vector<std::string>{"/t", "/t/B", "/t/a", "/t/a/x", "/t/a/x/later", "/t/b", "/t/b/z", "/t/late"}));
  EXPECT_EQ(failures.count, 0u);
}

// t/link leads to t/b, and t/a/file and a FIFO are no directories: with no
// type told, the walk must find which entries are directories by itself, and
// without following the link.
TEST_F(WalkTest, EntriesOfUnknownTypeAreWalkedByWhatTheyAreAndNoLinkIsFollowed) {
  ASSERT_EQ(::mkfifo((dir / "t/fifo").c_str(), 0600), 0);
  const std::vector<std::string> tree = {"/t", "/t/B", "/t/a", "/t/a/x", "/t/b", "/t/b/z"};
  EXPECT_EQ(walked(dir / "t", typesUnknown()), tree);
  EXPECT_EQ(failures.count, 0u) << failures.firstPath << ": " << failures.firstErrno;
}

TEST_F(WalkTest, AFailingDirectoryIsSkippedWithWhatIsBelowItAndTheRestIsWalked) {
  const std::vector<std::string> afterA = {"/t", "/t/B", "/t/b", "/t/b/z"};
  struct Case {
    const char* what;
    WalkCalls calls;
    std::function<int(const std::string&)> addFails;
    std::vector<std::string> added;
    const char* firstPath;  // nullptr: no failure
    int firstErrno;
    std::size_t count;
  } cases[] = {
      {"a can't be opened", failingOpen("a", EACCES), nullptr, afterA, "/t/a", EACCES, 1},
      {"a vanished", failingOpen("a", ENOENT), nullptr, afterA, nullptr, 0, 0},
      {"a is no directory any more", failingOpen("a", ENOTDIR), nullptr, afterA, nullptr, 0, 0},
      {"a became a link", failingOpen("a", ELOOP), nullptr, afterA, nullptr, 0, 0},
      {"descriptors used up at b",
       failingOpen("b", EMFILE),
       nullptr,
       {"/t", "/t/B", "/t/a", "/t/a/x"},
       "/t/b",
       EMFILE,
       1},
      {"a's watch refused",
       systemWalkCalls(),
       [](const std::string& p) { return p == "/t/a" ? ENOSPC : 0; },
       {"/t", "/t/B", "/t/a", "/t/b", "/t/b/z"},
       "/t/a",
       ENOSPC,
       1},
      {"the watch limit reached after t",
       systemWalkCalls(),
       [](const std::string& p) { return p == "/t" ? 0 : ENOSPC; },
       {"/t", "/t/B", "/t/a", "/t/b"},
       "/t/B",
       ENOSPC,
       3},
      {"the start can't be opened", failingOpen("t", EACCES), nullptr, {}, "/t", EACCES, 1},
      {"the start vanished", failingOpen("t", ENOENT), nullptr, {}, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(walked(dir / "t", c.calls, c.addFails), c.added) << c.what;
    EXPECT_EQ(failures.count, c.count) << c.what;
    if (c.firstPath) {
      EXPECT_EQ(failures.firstPath, dir.path() + c.firstPath) << c.what;
      EXPECT_EQ(failures.firstErrno, c.firstErrno) << c.what;
    }
  }
}

TEST_F(WalkTest, NoLinkIsFollowedEvenWhenOneIsSwappedIn) {
  TempDir outside;
  ASSERT_TRUE(makeDir(outside / "sub"));
  ASSERT_TRUE(makeDir(outside / "sub/deeper"));
  ASSERT_TRUE(makeDir(dir / "t/x"));
  ASSERT_TRUE(makeDir(dir / "t/x/sub"));
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "t/y").c_str()), 0);
  const std::set<ino_t> outsideInodes = {inodeOf(outside.path()), inodeOf(outside / "sub"),
                                         inodeOf(outside / "sub/deeper")};

  EXPECT_TRUE(walked(dir / "t/link").empty());
  EXPECT_EQ(failures.count, 0u);

  // x and y trade places right before the walk opens `when`.
  const auto swapBefore = [&](const std::string& when) {
    WalkCalls calls = systemWalkCalls();
    calls.openDir = [&, when](int dirFd, const char* entry) {
      if (baseName(entry) == when) {
        EXPECT_EQ(::renameat2(AT_FDCWD, (dir / "t/x").c_str(), AT_FDCWD, (dir / "t/y").c_str(), RENAME_EXCHANGE), 0);
      }
      return systemWalkCalls().openDir(dirFd, entry);
    };
    return calls;
  };
  struct Case {
    const char* when;
    const char* start;
    std::vector<std::string> added;
  } cases[] = {
      {"x", "t/x", {}},                      // the start became a link between the watcher's look and the walk's
      {"sub", "t/x", {"/t/x", "/t/x/sub"}},  // x's own descriptor still leads to its sub
  };
  for (const Case& c : cases) {
    std::set<ino_t> addedInodes;
    std::vector<std::string> added;
    failures = walkDirectories(
        dir / c.start,
        [&](const std::string& p, int fd, const struct stat&) {
          struct stat st;
          EXPECT_EQ(::fstat(fd, &st), 0);
          addedInodes.insert(st.st_ino);
          added.push_back(p.substr(dir.path().size()));
          return 0;
        },
        swapBefore(c.when));
    EXPECT_EQ(added, c.added) << c.when;
    EXPECT_EQ(failures.count, 0u) << c.when;
    for (ino_t ino : outsideInodes) EXPECT_FALSE(addedInodes.contains(ino)) << c.when;
    // Back to x as the directory and y as the link.
    struct stat st;
    if (::lstat((dir / "t/x").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      ASSERT_EQ(::renameat2(AT_FDCWD, (dir / "t/x").c_str(), AT_FDCWD, (dir / "t/y").c_str(), RENAME_EXCHANGE), 0);
    }
  }
}

TEST_F(WalkTest, DeepTreeHoldsFewDescriptorsAndStopsWherePathTextsGetTooLong) {
  // 2 100 levels of "d": the path texts outgrow PATH_MAX long before the end,
  // and a descriptor per level would outgrow the usual limit of 1 024.
  ASSERT_TRUE(makeDir(dir / "deep"));
  ASSERT_TRUE(makeDir(dir / "deep/c"));
  ASSERT_TRUE(makeChain(dir / "deep/c", "d", 2100));
  ASSERT_TRUE(makeDir(dir / "deep/z"));
  const std::size_t before = openDescriptors();
  std::size_t most = 0;
  std::vector<std::string> added;
  failures = walkDirectories(dir / "deep", [&](const std::string& p, int, const struct stat&) {
    if (added.size() % 64 == 0) most = std::max(most, openDescriptors());
    added.push_back(p);
    return 0;
  });

  const std::string top = dir / "deep/c";
  std::size_t levels = 0;  // the "d" levels whose path text is still short enough
  while (top.size() + 2 * (levels + 1) < PATH_MAX) ++levels;
  ASSERT_EQ(added.size(), 3 + levels);
  EXPECT_EQ(added[1], top);
  EXPECT_EQ(added[2 + levels - 1].size(), top.size() + 2 * levels);
  EXPECT_EQ(added.back(), dir / "deep/z");  // found again on the way back up
  EXPECT_EQ(failures.count, 1u);
  EXPECT_EQ(failures.firstErrno, ENAMETOOLONG);
  EXPECT_EQ(failures.firstPath.size(), top.size() + 2 * (levels + 1));
  EXPECT_LE(most, before + 24);
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(WalkTest, ParentLeftBehindByAMovedChildIsFoundAgainByItsNames) {
  // Deeper than the descriptors the walk keeps open, so that it must reopen
  // L05 on the way back up, after L06 has been moved away from under it.
  std::string path = dir / "t";
  std::string l05;
  for (int i = 1; i <= 40; ++i) {
    path += (i < 10 ? "/L0" : "/L") + std::to_string(i);
    ASSERT_TRUE(makeDir(path));
    if (i == 5) {
      l05 = path;
      ASSERT_TRUE(makeDir(l05 + "/zz"));
    }
  }
  const std::string deepest = path;
  std::vector<std::string> seen;
  failures = walkDirectories(dir / "t/L01", [&](const std::string& p, int, const struct stat&) {
    seen.push_back(p);
    if (p == deepest) {
      EXPECT_EQ(::rename((l05 + "/L06").c_str(), (dir / "away").c_str()), 0);
    }
    return 0;
  });
  EXPECT_EQ(failures.count, 0u);
  ASSERT_EQ(seen.size(), 41u);
  EXPECT_EQ(seen.back(), l05 + "/zz");
}

TEST(WalkError, OneLineForTheWholeWalk) {
  struct Case {
    WalkFailures failures;
    const char* text;  // nullptr: no error
  } cases[] = {
      {{"", 0, 0}, nullptr},
      {{"w/t/a", EACCES, 1}, "watch w/t/a: permission denied"},
      {{"w/t/a", ENAMETOOLONG, 1}, "watch w/t/a: file name too long"},
      {{"w/t/B", ENOSPC, 50}, "watch w/t/B: no space left on device (and 49 more); raise fs.inotify.max_user_watches"},
      {{"w/new\nline\x1b[2J", EMFILE, 2},
       "watch w/new\\nline\\x1b[2J: too many open files (and 1 more); raise ulimit -n"},
  };
  for (const Case& c : cases) {
    const Err err = walkError(c.failures);
    EXPECT_EQ(err ? err->text : "<none>", c.text ? c.text : "<none>");
  }
}

}  // namespace
}  // namespace tend
