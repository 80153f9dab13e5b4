// Tests of the watcher against real inotify in temporary directories.
#include "watcher/change_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "testing/eventually.h"
#include "testing/state_guards.h"
#include "testing/temp_dir.h"

namespace tend {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;

// Closes its queue when the deadline passes, unless it is dropped first.
class Timer {
 public:
  explicit Timer(std::chrono::steady_clock::duration limit)
      : thread_([this, until = std::chrono::steady_clock::now() + limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_until(lock, until, [this] { return cancelled_; })) expired.close();
        }) {}
  ~Timer() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Queue<bool> expired;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

// The next thing the watcher delivers, as text: "<kinds> <path>" for an event,
// "error: <text>", "events closed", "errors closed", or "timeout".
std::string next(ChangeWatcher& w) {
  Timer timer(kDeadline);
  Received<ChangeEvent> event;
  Received<Error> error;
  Received<bool> tick;
  switch (select({onReceive(w.events(), event), onReceive(w.errors(), error), onReceive(timer.expired, tick)})) {
    case 0:
      return event.ok ? std::to_string(event.value.kinds) + " " + event.value.path : "events closed";
    case 1:
      return error.ok ? "error: " + error.value.text : "errors closed";
    default:
      return "timeout";
  }
}

// True when the queue is found closed before the deadline.
template <class T>
bool closedSoon(Queue<T>& q) {
  Timer timer(kDeadline);
  Received<T> value;
  Received<bool> tick;
  return select({onReceive(q, value), onReceive(timer.expired, tick)}) == 0 && !value.ok;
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

TEST_F(ChangeWatcherTest, EventPathsBeginWithTheCleanedPath) {
  ASSERT_TRUE(makeDir(dir / "src"));
  ASSERT_TRUE(makeDir(dir / "src/lib"));
  WorkingDirGuard cwd;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  struct Case {
    const char* given;
    const char* file;
    const char* expected;
  } cases[] = {{".", "a.txt", "./a.txt"}, {"./src/", "b.txt", "src/b.txt"}, {"src//lib/..", "c.txt", "src/c.txt"}};
  for (const Case& c : cases) {
    ASSERT_FALSE(watcher->add(c.given)) << c.given;
    ASSERT_TRUE(makeFile(c.expected));
    EXPECT_EQ(next(*watcher), ev(kCreation, c.expected)) << c.given;
  }
}

TEST_F(ChangeWatcherTest, CreatedDirectoryIsWatchedWithItsSubdirectoriesBeforeItsEvent) {
  ASSERT_FALSE(watcher->add(dir.path()));
  // The first event is not taken yet, so the stage waits with it and the tree
  // below is complete before the walk for "new" begins.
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
  // are queued before the removal at "d" ends the moved-out directory's watch.
  // "x" keeps the stage from looking at "etc" before that removal.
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
  // else about the removed directory is on its way, and both queues are open.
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
  // The event is handed on only after the stage has dealt with the removal.
  ASSERT_EQ(::close(holder), 0);
  ASSERT_TRUE(makeFile(dir / "marker"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "marker"));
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
  // Untaken, "first" holds the stage, so the records of "second" and "gone"
  // get their turn only after "gone" is gone.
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
  ASSERT_TRUE(makeFile(dir / "held"));
  ASSERT_TRUE(eventually([&] { return watcher->events().waitingSenders() == 1; }));
  // While "held" is not taken the records pile up in the kernel, far more than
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
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "held"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "a"));
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "b"));
  Timer timer(kDeadline);
  for (int i = 0; i < 2 * kPairs; ++i) {
    Received<ChangeEvent> event;
    Received<bool> tick;
    ASSERT_EQ(select({onReceive(watcher->events(), event), onReceive(timer.expired, tick)}), 0u) << "record " << i;
    ASSERT_TRUE(event.ok);
    ASSERT_EQ(ev(event.value.kinds, event.value.path), ev(kWrite, dir / (i % 2 ? "b" : "a"))) << "record " << i;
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

TEST_F(ChangeWatcherTest, CloseReturnsAtOnceAndLetsTheEventOnItsWayThrough) {
  ASSERT_FALSE(watcher->add(dir.path()));
  ASSERT_TRUE(makeFile(dir / "held"));
  ASSERT_TRUE(eventually([&] { return watcher->events().waitingSenders() == 1; }));
  watcher->close();
  watcher->close();
  const Err err = watcher->add(dir.path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, kClosedText);
  EXPECT_EQ(next(*watcher), ev(kCreation, dir / "held"));
  EXPECT_TRUE(closedSoon(watcher->events()));
  EXPECT_TRUE(closedSoon(watcher->errors()));
}

TEST_F(ChangeWatcherTest, CloseClosesEventsBeforeErrors) {
  // A wait that stands in both lines is woken by whichever queue closes first.
  std::size_t first = 99;
  std::thread waiter([&] {
    Timer timer(kDeadline);
    Received<ChangeEvent> event;
    Received<Error> error;
    Received<bool> tick;
    first = select(
        {onReceive(watcher->events(), event), onReceive(watcher->errors(), error), onReceive(timer.expired, tick)});
  });
  ASSERT_TRUE(eventually(
      [&] { return watcher->events().waitingReceivers() == 1 && watcher->errors().waitingReceivers() == 1; }));
  watcher->close();
  waiter.join();
  EXPECT_EQ(first, 0u);
  EXPECT_TRUE(closedSoon(watcher->errors()));
}

std::set<std::string> threadIds() {
  std::set<std::string> ids;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return ids;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ids.insert(e->d_name);
  ::closedir(d);
  return ids;
}

std::size_t inotifyInstances() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    char target[64];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target);
    n += len > 0 && std::string_view(target, static_cast<std::size_t>(len)) == "anon_inode:inotify";
  }
  ::closedir(d);
  return n;
}

TEST(ChangeWatcherLifetime, DestroyingWithUndeliveredEventsJoinsTheStageAndReleasesTheInstance) {
  TempDir dir;
  const std::size_t instances = inotifyInstances();
  // The first round may also start a sanitizer's own thread, which stays.
  for (int round = 0; round < 20; ++round) {
    const std::set<std::string> before = threadIds();
    std::set<std::string> stages;
    {
      auto [w, err] = ChangeWatcher::create();
      ASSERT_FALSE(err);
      ASSERT_FALSE(w->add(dir.path()));
      ASSERT_EQ(inotifyInstances(), instances + 1);
      for (const std::string& id : threadIds())
        if (!before.contains(id)) stages.insert(id);
      if (round > 0) {
        ASSERT_EQ(stages.size(), 1u);
      }
      for (int i = 0; i < round; ++i) ASSERT_TRUE(makeFile(dir / std::to_string(i)));
      if (round % 2) w->close();
    }
    ASSERT_EQ(inotifyInstances(), instances) << "round " << round;
    if (round == 0) continue;
    // A joined thread may linger in /proc for a moment after its join returns.
    ASSERT_TRUE(eventually([&] {
      const std::set<std::string> now = threadIds();
      return std::none_of(stages.begin(), stages.end(), [&](const std::string& id) { return now.contains(id); });
    })) << "round "
        << round;
  }
}

}  // namespace
}  // namespace tend
