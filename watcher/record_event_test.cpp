// Tests of what each record yields at its turn: kinds, event paths, read verdicts, the drop rules.
#include "watcher/record_event.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <vector>

#include "testing/temp_dir.h"

namespace tend {
namespace {

// The error number counts only when the read returned a negative count; the rows with 0 or more
// pass 0 for it. Counts 15 and 16 sit on either side of one record header: 15 bytes can't hold it
// and give the short-read error, while 16 leave both verdict fields unset, which means there are
// records to decode.
TEST(JudgeRead, RetriesSilentlyOnlyWhenInterruptedOrEmpty) {
  struct Case {
    long n;
    int errnum;
    bool retry;
    const char* err;
  } cases[] = {
      {-1, EINTR, true, nullptr}, {-1, EAGAIN, true, nullptr},           {-1, EBADF, false, "bad file descriptor"},
      {0, 0, false, "EOF"},       {15, 0, false, kShortReadText.data()}, {16, 0, false, nullptr},
      {4096, 0, false, nullptr},
  };
  for (const Case& c : cases) {
    const ReadVerdict v = judgeRead(c.n, c.errnum);
    EXPECT_EQ(v.retry, c.retry) << c.n;
    // A null text in the table means no error is expected; both sides then compare as empty text.
    EXPECT_EQ(v.err ? v.err->text : "", c.err ? c.err : "") << c.n;
  }
}

// Bits without a kind add nothing, so the row made only of such bits gives 0, and a mask with
// several bits gives the union of their kinds.
TEST(Kinds, EachBitMapsToItsKind) {
  struct Case {
    std::uint32_t mask;
    unsigned kinds;
  } cases[] = {
      {IN_CREATE, kCreation},
      {IN_MOVED_TO, kCreation},
      {IN_MODIFY, kWrite},
      {IN_DELETE, kRemoval},
      {IN_DELETE_SELF, kRemoval},
      {IN_MOVED_FROM, kRename},
      {IN_MOVE_SELF, kRename},
      {IN_ATTRIB, kAttributeChange},
      {IN_CREATE | IN_ISDIR, kCreation},
      {IN_ISDIR | IN_UNMOUNT | IN_Q_OVERFLOW | IN_IGNORED | IN_ACCESS | IN_OPEN, 0},
      {IN_MODIFY | IN_ATTRIB | IN_DELETE, kWrite | kAttributeChange | kRemoval},
  };
  for (const Case& c : cases) EXPECT_EQ(kindsOf(c.mask), c.kinds) << std::hex << c.mask;
}

// The slash is added whenever there is a name, even after "/", hence "//a.txt". An empty name adds
// no slash, so a watched file keeps its own path.
TEST(EventPath, JoinsAsTheyStand) {
  EXPECT_EQ(eventPath(".", "a.txt"), "./a.txt");
  EXPECT_EQ(eventPath("src", "a.txt"), "src/a.txt");
  EXPECT_EQ(eventPath("/", "a.txt"), "//a.txt");
  EXPECT_EQ(eventPath("notes.txt", ""), "notes.txt");
}

// A watch set whose kernel hands out descriptors 1, 2, ... for the paths added.
class RecordEvent : public ::testing::Test {
 protected:
  RecordEvent()
      : watches(UniqueFd(),
                WatchCalls{[this](int, const char*, std::uint32_t) { return ++lastWd; }, [](int, int) { return 0; }}) {}

  // Runs every record through eventOf with a status check that
  // answers `statusErrno` and notes the paths it was asked.
  std::vector<RecordOutcome> run(const std::vector<Record>& records, int statusErrno = 0) {
    std::vector<RecordOutcome> steps;
    // All records go through the same set in order, so a watch forgotten by one record is already
    // gone for the next.
    for (const Record& r : records)
      steps.push_back(eventOf(r, watches, [&](const std::string& p) {
        checked.push_back(p);
        return statusErrno;
      }));
    return steps;
  }

  int lastWd = 0;
  WatchSet watches;
  // Grows over all runs of one test; empty means that no status check was made.
  std::vector<std::string> checked;
};

TEST_F(RecordEvent, EventPathBeginsWithTheCleanedWatchedPath) {
  struct Case {
    const char* given;
    const char* expected;
  } cases[] = {{".", "./a.txt"}, {"./src/", "src/a.txt"}, {"src//lib/..", "src/a.txt"}, {"/", "//a.txt"}};
  for (const Case& c : cases) {
    ASSERT_FALSE(watches.add(c.given));
    // Each case adds another watch, so the record takes the newest descriptor, not a fixed one.
    const auto steps = run({{lastWd, IN_CREATE, 0, "a.txt"}});
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].event, (ChangeEvent{c.expected, kCreation})) << c.given;
  }
}

// Descriptor -1 belongs to no watch; the overflow bit is tested before any lookup.
TEST_F(RecordEvent, OverflowIsOneErrorAndNoEvent) {
  const auto steps = run({{-1, IN_Q_OVERFLOW, 0, ""}});
  ASSERT_EQ(steps.size(), 1u);
  ASSERT_TRUE(steps[0].err);
  EXPECT_EQ(steps[0].err->text, kOverflowText);
  EXPECT_FALSE(steps[0].event);
}

TEST_F(RecordEvent, IgnoredYieldsNothingAndKeepsTheWatch) {
  ASSERT_FALSE(watches.add("d"));
  const auto steps = run({{1, IN_IGNORED, 0, ""}});
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_FALSE(steps[0].err);
  EXPECT_FALSE(steps[0].event);
  EXPECT_TRUE(checked.empty());
  // Passing false looks the path up without forgetting it.
  EXPECT_EQ(watches.lookup(1, false), "d");
}

// Only the first record finds a path. The next three come after descriptor 1 was forgotten, and 7
// was never handed out.
TEST_F(RecordEvent, DeleteSelfForgetsBeforeTheEventAndLaterRecordsYieldNothing) {
  ASSERT_FALSE(watches.add("./w/"));
  // "etc" stands for any name: joined to no path it would read as /etc, which exists.
  const auto steps = run({{1, IN_DELETE_SELF, 0, ""},
                          {1, IN_DELETE_SELF, 0, ""},
                          {1, IN_CREATE, 0, "etc"},
                          {1, IN_DELETE, 0, "x"},
                          {7, IN_MODIFY, 0, "etc"}});
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].event, (ChangeEvent{"w", kRemoval}));
  for (std::size_t i = 1; i < steps.size(); ++i) {
    EXPECT_FALSE(steps[i].event) << i << ": " << steps[i].event->path;
    EXPECT_FALSE(steps[i].err) << i;
  }
  // A removal is never checked, and records without a path return before the check.
  EXPECT_TRUE(checked.empty());
  EXPECT_TRUE(watches.map().wdOfPath.empty());
  EXPECT_TRUE(watches.map().pathOfWd.empty());
}

// Only ENOENT drops an event; EACCES and ENOTDIR keep it. IN_UNMOUNT has no kind, so it is neither
// removal nor rename and the rule applies to it too.
TEST_F(RecordEvent, DropRuleOnlyForMissingEntriesWithoutRemovalOrRename) {
  ASSERT_FALSE(watches.add("d"));
  struct Case {
    std::uint32_t mask;
    int statusErrno;
    bool kept;
  } cases[] = {
      {IN_CREATE, 0, true},          {IN_CREATE, ENOENT, false},   {IN_MODIFY, ENOENT, false},
      {IN_ATTRIB, EACCES, true},     {IN_MODIFY, ENOTDIR, true},   {IN_DELETE, ENOENT, true},
      {IN_MOVED_FROM, ENOENT, true}, {IN_MOVE_SELF, ENOENT, true}, {IN_UNMOUNT, ENOENT, false},
      {IN_UNMOUNT, 0, true},
  };
  for (const Case& c : cases) {
    const auto steps = run({{1, c.mask, 0, "f"}}, c.statusErrno);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_FALSE(steps[0].err);
    EXPECT_EQ(steps[0].event.has_value(), c.kept) << std::hex << c.mask << " " << c.statusErrno;
    if (steps[0].event) {
      EXPECT_EQ(steps[0].event->path, "d/f");
    }
  }
  EXPECT_EQ(checked.back(), "d/f");
}

// The link's target doesn't exist, but lstat succeeds on the link itself, so its creation is kept.
// A check that followed links would get ENOENT and drop it.
TEST_F(RecordEvent, RealStatusCheckDoesNotFollowLinks) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_FALSE(watches.add(dir.path()));
  EXPECT_TRUE(eventOf(Record{1, IN_CREATE, 0, "dangling"}, watches).event);
  EXPECT_FALSE(eventOf(Record{1, IN_CREATE, 0, "missing"}, watches).event);
}

}  // namespace
}  // namespace tend
