// Tests of the watcher against real inotify in temporary directories.
#include "watcher/change_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/unique_fd.h"
#include "testing/state_guards.h"
#include "testing/temp_dir.h"

namespace tend {
namespace {

// The next thing the watcher hands on, as text: "<kinds> <path>" for an
// event or "error: <text>"; "nothing" when no record comes within a generous
// deadline, so that a missing one fails with what did come.
std::string next(ChangeWatcher& w) {
  pollfd ready{w.fd(), POLLIN, 0};
  if (!w.holdsMore() && ::poll(&ready, 1, 20'000) != 1) return "nothing";
  const Change c = w.next();
  if (const auto* e = std::get_if<ChangeEvent>(&c)) return std::to_string(e->kinds) + " " + e->path;
  return "error: " + std::get<Error>(c).text;
}

// Whether a record is waiting in the kernel's queue, without taking it.
bool queued(const ChangeWatcher& w) {
  pollfd ready{w.fd(), POLLIN, 0};
  return w.holdsMore() || ::poll(&ready, 1, 0) == 1;
}

std::string ev(unsigned kinds, const std::string& path) { return std::to_string(kinds) + " " + path; }

class ChangeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    auto [w, err] = ChangeWatcher::create();
    ASSERT_FALSE(err) << err->text;
    watcher = std::move(w);
  }

  TempDir dir;
  std::unique_ptr<ChangeWatcher> watcher;
};

TEST_F(ChangeWatcherTest, CreatedDirectoryIsWatchedWithItsSubdirectoriesBeforeItsEvent) {
  ASSERT_FALSE(watcher->add(dir.path()));
  // Nothing is taken until the tree below "new" is complete, so its walk
  // finds it whole.
  ASSERT_TRUE(makeFile(dir / "first"));
  ASSERT_TRUE(makeDir(dir / "new"));
  ASSERT_TRUE(makeDir(dir / "new/inner"));
  ASSERT_TRUE(makeFile(dir / "new/file"));
  ASSERT_TRUE(makeFile(dir / "new/inner/file"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "first"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "new"));
  ASSERT_TRUE(makeFile(dir / "new/inner/x"));
  ASSERT_TRUE(makeFile(dir / "new/y"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "new/inner/x"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "new/y"));
}

TEST_F(ChangeWatcherTest, DirectoryMovedInIsWatched) {
  TempDir outside;
  ASSERT_TRUE(makeDir(outside / "m"));
  ASSERT_TRUE(makeDir(outside / "m/inner"));
  ASSERT_TRUE(makeFile(outside / "m/file"));
  ASSERT_FALSE(watcher->add(dir.path()));
  ASSERT_EQ(::rename((outside / "m").c_str(), (dir / "m").c_str()), 0);
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "m"));
  ASSERT_TRUE(makeFile(dir / "m/inner/y"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "m/inner/y"));
}

TEST_F(ChangeWatcherTest, WalkFailuresAreOneErrorBeforeTheCreationEventAndCostNoSibling) {
  // Under m/a, directories of 255-byte names, until their path text inside the
  // watched directory is too long to be watched; m/b comes after that branch.
  TempDir outside;
  const std::string name(255, 'n');
  ASSERT_TRUE(makeDir(outside / "m"));
  ASSERT_TRUE(makeDir(outside / "m/a"));
  ASSERT_TRUE(makeDir(outside / "m/b"));
  std::string tooLong = dir / "m/a";
  while (tooLong.size() < PATH_MAX) tooLong += "/" + name;
  ASSERT_TRUE(makeChain(outside / "m/a", name, 20));
  ASSERT_FALSE(watcher->add(dir.path()));
  ASSERT_EQ(::rename((outside / "m").c_str(), (dir / "m").c_str()), 0);
  EXPECT_EQ(next(*watcher), "error: watch " + tooLong + ": file name too long");
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "m"));
  ASSERT_TRUE(makeFile(dir / "m/b/f"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "m/b/f"));
}

// Two trees whose walks fail, moved in while nothing is taken, then a file:
// each tree's error comes right before its own event, and nothing is lost.
TEST_F(ChangeWatcherTest, EventsHeldBehindTheirWalksErrorsKeepTheirOrder) {
  TempDir outside;
  const std::string name(255, 'n');
  for (const char* tree : {"m1", "m2"}) {
    ASSERT_TRUE(makeDir(outside / tree));
    ASSERT_TRUE(makeChain(outside / tree, name, 20));
  }
  ASSERT_FALSE(watcher->add(dir.path()));
  ASSERT_EQ(::rename((outside / "m1").c_str(), (dir / "m1").c_str()), 0);
  ASSERT_EQ(::rename((outside / "m2").c_str(), (dir / "m2").c_str()), 0);
  ASSERT_TRUE(makeFile(dir / "f"));
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) got.push_back(next(*watcher));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[0].starts_with("error: watch " + dir / "m1/")) << got[0];
  EXPECT_EQ(got[1], ev(kCreation, dir / "m1"));
  EXPECT_TRUE(got[2].starts_with("error: watch " + dir / "m2/")) << got[2];
  EXPECT_EQ(got[3], ev(kCreation, dir / "m2"));
  EXPECT_EQ(got[4], ev(kCreation, dir / "f"));
}

// A directory made, level by level under watch, until its own path is too
// long to watch: said as the walk says it of a directory deep in a tree.
TEST_F(ChangeWatcherTest, DirectoryMadePastThePathLimitIsReported) {
  ASSERT_FALSE(watcher->add(dir.path()));
  const std::string name(255, 'n');
  std::string path = dir.path();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  for (;;) {
    ASSERT_EQ(::mkdirat(fd.get(), name.c_str(), 0755), 0);
    path += "/" + name;
    if (path.size() >= PATH_MAX) break;
    EXPECT_EQ(next(*watcher), ev(kCreation, path));
    fd = UniqueFd(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
  }
  EXPECT_EQ(next(*watcher), "error: watch " + path + ": file name too long");
  EXPECT_EQ(next(*watcher), ev(kCreation, path));
}

// A file system mounted on a directory before its walk, then unmounted: the
// directory it covered is at the path again, and is watched.
TEST_F(ChangeWatcherTest, DirectoryUncoveredByAnUnmountIsWatched) {
  ASSERT_FALSE(watcher->add(dir.path()));
  ASSERT_TRUE(makeDir(dir / "m"));
  if (::mount("tend-test", (dir / "m").c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "m"));  // its walk watches the tmpfs
  ASSERT_TRUE(makeFile(dir / "m/on-tmpfs"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "m/on-tmpfs"));
  ASSERT_EQ(::umount((dir / "m").c_str()), 0);
  EXPECT_EQ(next(*watcher), ev(0, dir / "m"));
  ASSERT_TRUE(makeFile(dir / "m/probe"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "m/probe"));
  EXPECT_EQ(watcher->watches().watchOfWd.size(), 2u);
}

TEST_F(ChangeWatcherTest, RenameWithinTheTreeIsRenameThenCreation) {
  ASSERT_TRUE(makeFile(dir / "a.txt"));
  ASSERT_FALSE(watcher->add(dir.path()));
  ASSERT_EQ(::rename((dir / "a.txt").c_str(), (dir / "b.txt").c_str()), 0);
  EXPECT_EQ(next(*watcher), ev(kRename, dir / "a.txt"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "b.txt"));
}

TEST_F(ChangeWatcherTest, MovedSubdirectoryReportsUnderItsNewPath) {
  ASSERT_FALSE(watcher->add(dir.path()));
  ASSERT_TRUE(makeDir(dir / "a"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "a"));
  ASSERT_EQ(::rename((dir / "a").c_str(), (dir / "b").c_str()), 0);
  EXPECT_EQ(next(*watcher), ev(kRename, dir / "a"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "b"));
  // The directory's own record: its path is the old one or, once the walk for
  // "b" has run, the new one.
  const std::string self = next(*watcher);
  EXPECT_TRUE(self == ev(kRename, dir / "a") || self == ev(kRename, dir / "b")) << self;
  ASSERT_TRUE(makeFile(dir / "b/x"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "b/x"));

  // A file that comes and goes under the old name must not end the watch that
  // now serves the new one.
  ASSERT_TRUE(makeFile(dir / "a"));
  ASSERT_EQ(::unlink((dir / "a").c_str()), 0);
  std::string got = next(*watcher);
  if (got == ev(kCreation, dir / "a")) got = next(*watcher);  // kept or dropped, depending on its turn
  EXPECT_EQ(got, ev(kRemoval, dir / "a"));
  ASSERT_TRUE(makeFile(dir / "b/y"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "b/y"));
}

TEST_F(ChangeWatcherTest, RecordsOfADirectoryWhoseWatchLeftTheSetYieldNothing) {
  TempDir outside;
  ASSERT_FALSE(watcher->add(dir.path()));
  ASSERT_TRUE(makeDir(dir / "d"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "d"));
  // Nothing is taken until every change below is made, so the records of "etc"
  // are queued before the removal at "d" is taken.
  ASSERT_EQ(::rename((dir / "d").c_str(), (outside / "d").c_str()), 0);
  ASSERT_TRUE(makeFile(dir / "d"));
  ASSERT_EQ(::unlink((dir / "d").c_str()), 0);
  ASSERT_TRUE(makeFile(dir / "x"));
  ASSERT_TRUE(makeFile(outside / "d/etc"));
  EXPECT_EQ(next(*watcher), ev(kRename, dir / "d"));
  EXPECT_EQ(next(*watcher), ev(kRename, dir / "d"));
  std::string got = next(*watcher);
  if (got == ev(kCreation, dir / "d")) got = next(*watcher);  // kept or dropped, depending on its turn
  EXPECT_EQ(got, ev(kRemoval, dir / "d"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "x"));
  ASSERT_TRUE(makeFile(dir / "marker"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "marker"));
}

TEST_F(ChangeWatcherTest, RemovingTheWatchedDirectoryGivesOneRemovalAndNothingMore) {
  TempDir other;
  ASSERT_TRUE(makeDir(dir / "w"));
  ASSERT_FALSE(watcher->add(dir / "w"));
  ASSERT_FALSE(watcher->add(other.path()));
  ASSERT_EQ(::rmdir((dir / "w").c_str()), 0);
  EXPECT_EQ(next(*watcher), ev(kRemoval, dir / "w"));
  // Records of one instance keep their order: once this one arrives, nothing
  // else about the removed directory is on its way.
  ASSERT_TRUE(makeFile(other / "marker"));
  EXPECT_EQ(next(*watcher), ev(kCreation, other / "marker"));
}

// While anything holds a removed directory open (a shell's working
// directory, an editor), the kernel keeps its watch, and only when the last
// holder lets go does the watch report the directory's own removal. A watch
// ended at the removal's event reports nothing then.
TEST_F(ChangeWatcherTest, RemovedSubdirectoryLeavesTheWatchSetAtItsRemoval) {
  ASSERT_FALSE(watcher->add(dir.path()));
  ASSERT_TRUE(makeDir(dir / "sub"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "sub"));
  const int holder = ::open((dir / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::rmdir((dir / "sub").c_str()), 0);
  EXPECT_EQ(next(*watcher), ev(kRemoval, dir / "sub"));
  // The event is handed on only after the watcher has dealt with the removal.
  ASSERT_EQ(::close(holder), 0);
  ASSERT_TRUE(makeFile(dir / "marker"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "marker"));
}

// A directory put aside, made anew, and the old copy emptied later: the old
// one has left the tree, so nothing of it is reported any more, and the new
// one under the same path keeps its watch.
TEST_F(ChangeWatcherTest, DirectoryPutAsideAndMadeAnewKeepsOnlyTheNewWatch) {
  ASSERT_TRUE(makeDir(dir / "w"));
  ASSERT_TRUE(makeDir(dir / "trash"));
  const std::string w = dir / "w";
  ASSERT_FALSE(watcher->add(w));
  ASSERT_TRUE(makeDir(w + "/sub"));
  EXPECT_EQ(next(*watcher), ev(kCreation, w + "/sub"));
  ASSERT_EQ(::rename((w + "/sub").c_str(), (dir / "trash/sub").c_str()), 0);
  ASSERT_TRUE(makeDir(w + "/sub"));
  EXPECT_EQ(next(*watcher), ev(kRename, w + "/sub"));  // moved out, and its own record
  EXPECT_EQ(next(*watcher), ev(kRename, w + "/sub"));
  EXPECT_EQ(next(*watcher), ev(kCreation, w + "/sub"));
  ASSERT_TRUE(makeFile(dir / "trash/sub/old"));
  ASSERT_EQ(::unlink((dir / "trash/sub/old").c_str()), 0);
  ASSERT_EQ(::rmdir((dir / "trash/sub").c_str()), 0);
  ASSERT_TRUE(makeFile(w + "/sub/probe"));
  ASSERT_TRUE(makeFile(w + "/marker"));
  EXPECT_EQ(next(*watcher), ev(kCreation, w + "/sub/probe"));
  EXPECT_EQ(next(*watcher), ev(kCreation, w + "/marker"));
  EXPECT_EQ(watcher->watches().watchOfWd.size(), 2u);
}

// Moved out of the tree, a directory and everything below it are let go when
// the move's turn comes: what is done in it later, or was still queued, is
// outside the tree and never reported.
TEST_F(ChangeWatcherTest, DirectoryMovedOutIsLetGoWithEverythingBelowIt) {
  TempDir outside;
  ASSERT_FALSE(watcher->add(dir.path()));
  ASSERT_TRUE(makeDir(dir / "sub"));
  ASSERT_TRUE(makeDir(dir / "sub/deep"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "sub"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(makeFile(dir / "sub/deep/f" + std::to_string(i)));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(next(*watcher), ev(kCreation, dir / "sub/deep/f" + std::to_string(i)));
  EXPECT_EQ(watcher->watches().watchOfWd.size(), 3u);

  ASSERT_EQ(::rename((dir / "sub").c_str(), (outside / "sub").c_str()), 0);
  ASSERT_TRUE(makeFile(outside / "sub/queued"));
  EXPECT_EQ(next(*watcher), ev(kRename, dir / "sub"));
  EXPECT_EQ(next(*watcher), ev(kRename, dir / "sub"));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(::unlink((outside / "sub/deep/f" + std::to_string(i)).c_str()), 0);
  ASSERT_TRUE(makeFile(dir / "marker"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "marker"));
  EXPECT_EQ(watcher->watches().watchOfWd.size(), 1u);
  EXPECT_FALSE(queued(*watcher));
}

// The watched directory renamed: its one record, then nothing, and no watch left.
TEST_F(ChangeWatcherTest, WatchedDirectoryMovedAwayIsLetGoAfterItsOneEvent) {
  ASSERT_TRUE(makeDir(dir / "w"));
  ASSERT_TRUE(makeDir(dir / "w/sub"));
  ASSERT_FALSE(watcher->add(dir / "w"));
  ASSERT_TRUE(makeDir(dir / "w/new"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "w/new"));
  ASSERT_EQ(::rename((dir / "w").c_str(), (dir / "v").c_str()), 0);
  EXPECT_EQ(next(*watcher), ev(kRename, dir / "w"));
  ASSERT_TRUE(makeFile(dir / "v/f"));
  ASSERT_TRUE(makeFile(dir / "v/new/f"));
  EXPECT_TRUE(watcher->watches().watchOfWd.empty());
  // Records of one instance keep their order: a marker made after the files
  // comes next only if nothing of them is reported.
  TempDir other;
  ASSERT_FALSE(watcher->add(other.path()));
  ASSERT_TRUE(makeFile(other / "marker"));
  EXPECT_EQ(next(*watcher), ev(kCreation, other / "marker"));
}

// A build that swaps a fresh directory into place: the replaced one's removal
// comes after the newcomer is watched under the same name.
TEST_F(ChangeWatcherTest, DirectoryRenamedOverAWatchedOneKeepsItsWatch) {
  ASSERT_FALSE(watcher->add(dir.path()));
  const std::string sub = dir / "sub";
  ASSERT_TRUE(makeDir(sub));
  ASSERT_TRUE(makeDir(dir / "other"));
  EXPECT_EQ(next(*watcher), ev(kCreation, sub));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "other"));
  ASSERT_EQ(::rename((dir / "other").c_str(), sub.c_str()), 0);
  // The moved directory's own record and the replaced one's removal come in
  // the kernel's order; the removal is the last of them.
  std::string got;
  for (int i = 0; i < 5 && got != ev(kRemoval, sub); ++i) got = next(*watcher);
  ASSERT_EQ(got, ev(kRemoval, sub));
  ASSERT_TRUE(makeFile(sub + "/probe"));
  EXPECT_EQ(next(*watcher), ev(kCreation, sub + "/probe"));
  EXPECT_EQ(watcher->watches().watchOfWd.size(), 2u);

  // Its own removal later ends its watch, though something holds it open, so
  // nothing more comes of it when the holder lets go.
  ASSERT_EQ(::unlink((sub + "/probe").c_str()), 0);
  EXPECT_EQ(next(*watcher), ev(kRemoval, sub + "/probe"));
  const int holder = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::rmdir(sub.c_str()), 0);
  EXPECT_EQ(next(*watcher), ev(kRemoval, sub));
  ASSERT_EQ(::close(holder), 0);
  ASSERT_TRUE(makeFile(dir / "marker"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "marker"));
  EXPECT_EQ(watcher->watches().watchOfWd.size(), 1u);
}

// A directory moved within the tree is walked at its arrival, so a newer
// subdirectory made under its new path is watched before the older one's
// removal there is taken: that removal must not end the newer one's watch.
TEST_F(ChangeWatcherTest, RemovalTakenAfterAWalkWatchedTheNewerDirectoryKeepsItsWatch) {
  ASSERT_FALSE(watcher->add(dir.path()));
  ASSERT_TRUE(makeDir(dir / "w"));
  ASSERT_TRUE(makeDir(dir / "w/sub"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "w"));
  // Nothing is taken until all three are made, so they come in one read.
  ASSERT_EQ(::rename((dir / "w").c_str(), (dir / "v").c_str()), 0);
  ASSERT_EQ(::rmdir((dir / "v/sub").c_str()), 0);
  ASSERT_TRUE(makeDir(dir / "v/sub"));
  EXPECT_EQ(next(*watcher), ev(kRename, dir / "w"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "v"));  // its walk watches the newer v/sub
  ASSERT_TRUE(makeFile(dir / "v/sub/probe"));
  ASSERT_TRUE(makeFile(dir / "marker"));
  std::vector<std::string> got;
  for (int i = 0; i < 10 && (got.empty() || got.back() != ev(kCreation, dir / "marker")); ++i) {
    got.push_back(next(*watcher));
  }
  ASSERT_EQ(got.back(), ev(kCreation, dir / "marker"));
  EXPECT_EQ(std::ranges::count(got, ev(kCreation, dir / "v/sub/probe")), 1) << ::testing::PrintToString(got);
  EXPECT_EQ(watcher->watches().watchOfWd.size(), 3u);
}

TEST_F(ChangeWatcherTest, PlainFileIsWatchedItselfAndTheWatchStaysWithTheFile) {
  const std::string file = dir / "notes.txt";
  ASSERT_TRUE(makeFile(file));
  ASSERT_FALSE(watcher->add(file));
  ASSERT_TRUE(appendTo(file, "x"));
  EXPECT_EQ(next(*watcher), ev(kWrite, file));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(next(*watcher), ev(kAttributeChange, file));
  ASSERT_EQ(::rename(file.c_str(), (dir / "moved").c_str()), 0);
  EXPECT_EQ(next(*watcher), ev(kRename, file));
  ASSERT_TRUE(makeFile(dir / "moved", "y"));  // its name is gone: dropped
  ASSERT_EQ(::unlink((dir / "moved").c_str()), 0);
  EXPECT_EQ(next(*watcher), ev(kRemoval, file));
}

TEST_F(ChangeWatcherTest, FileCreatedAndDeletedBeforeItsTurnYieldsItsRemovalAlone) {
  ASSERT_FALSE(watcher->add(dir.path()));
  // The records of "second" and "gone" get their turn only after "gone" is gone.
  ASSERT_TRUE(makeFile(dir / "first"));
  ASSERT_TRUE(makeFile(dir / "second"));
  ASSERT_TRUE(makeFile(dir / "gone"));
  ASSERT_EQ(::unlink((dir / "gone").c_str()), 0);
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "first"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "second"));
  EXPECT_EQ(next(*watcher), ev(kRemoval, dir / "gone"));
}

TEST_F(ChangeWatcherTest, RecordsBeyondOneReadArriveWholeAndInOrder) {
  ASSERT_FALSE(watcher->add(dir.path()));
  // Nothing is taken while the records pile up in the kernel, far more than
  // one read takes; alternating names keep the kernel from merging them.
  constexpr int kPairs = 3000;
  const int a = ::open((dir / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const int b = ::open((dir / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_EQ(::write(a, "x", 1), 1);
    ASSERT_EQ(::write(b, "x", 1), 1);
  }
  ::close(a);
  ::close(b);
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "a"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "b"));
  for (int i = 0; i < 2 * kPairs; ++i) {
    ASSERT_EQ(next(*watcher), ev(kWrite, dir / (i % 2 ? "b" : "a"))) << "record " << i;
  }
}

TEST_F(ChangeWatcherTest, AddFailsWithTheBareSystemText) {
  Err err = watcher->add(dir / "missing");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "no such file or directory");
  ASSERT_TRUE(makeFile(dir / "plain"));
  err = watcher->add(dir / "plain/sub");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "not a directory");
  // The failures left nothing behind: the watcher still works.
  ASSERT_FALSE(watcher->add(dir.path()));
  ASSERT_TRUE(makeFile(dir / "x"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "x"));
}

}  // namespace
}  // namespace tend
