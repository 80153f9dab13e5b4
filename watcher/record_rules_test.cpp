// Tests of what each record yields at its turn and what it changes in the watch set: kinds, event paths, read errors,
// the rules.
#include "watcher/record_rules.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <vector>

#include "base/unique_fd.h"
#include "testing/temp_dir.h"

namespace tend {
namespace {

// The boundary is the 16 bytes of one record header: 15 bytes read is one short and gives the
// short-read text, while 16 can hold a record without a name and gives no error. No buffer is
// passed, so only the count is judged here; whether the bytes hold whole records is for
// decodeRecords.
TEST(ReadError, OnlyWholeRecordsAreNoError) {
  struct Case {
    long n;
    int errnum;
    const char* err;
  } cases[] = {
      {-1, EBADF, "bad file descriptor"},
      {-1, EIO, "input/output error"},
      {0, 0, "EOF"},
      {15, 0, kShortReadText.data()},
      {16, 0, nullptr},
      {4096, 0, nullptr},
  };
  for (const Case& c : cases) {
    const Err err = readError(c.n, c.errnum);
    // An absent error is compared as an empty text, so one expectation covers both kinds of row.
    EXPECT_EQ(err ? err->text : "", c.err ? c.err : "") << c.n;
  }
}

// Kinds add up over the bits of a mask. IN_ISDIR contributes nothing, so IN_CREATE with it still
// gives kCreation alone, and a mask made up solely of bits without a kind gives 0.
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

// No separator is merged, which is why "/" and "a.txt" give two slashes. An empty name adds no
// trailing slash, so a record about the watched entry itself keeps the recorded path unchanged.
TEST(EventPath, JoinsAsTheyStand) {
  EXPECT_EQ(eventPath(".", "a.txt"), "./a.txt");
  EXPECT_EQ(eventPath("src", "a.txt"), "src/a.txt");
  EXPECT_EQ(eventPath("/", "a.txt"), "//a.txt");
  EXPECT_EQ(eventPath("notes.txt", ""), "notes.txt");
}

constexpr Identity kDir{1, 42, true};

// A watch set whose kernel hands out descriptors 1, 2, ... for the paths added,
// and a file system whose every look answers `status`.
class RecordRules : public ::testing::Test {
 protected:
  // The lambdas hold `this` and count in lastWd, so the first path added gets 1, and tests with a
  // fixed order of adds can write descriptors as literals. The inotify descriptor passed in is
  // ignored, so an empty UniqueFd will do.
  RecordRules()
      : watches(UniqueFd(), WatchCalls{[this](int, const char*, std::uint32_t) { return ++lastWd; },
                                       [this](int, int wd) {
                                         ended.push_back(wd);
                                         return 0;
                                       }}) {}

  // Judges each record and applies its verdict, as the watcher does.
  std::vector<Verdict> run(const std::vector<Record>& records) {
    std::vector<Verdict> verdicts;
    for (const Record& r : records) {
      // Judging and applying alternate record by record: a later record must be judged against the
      // set as the earlier ones left it. Judging the whole batch first would miss a watch
      // forgotten halfway through.
      verdicts.push_back(judgeRecord(r, watches.map(), [&](const std::string& p) {
        // Keeps the paths looked at, so that a test can also assert that a record was judged
        // without a look.
        checked.push_back(p);
        return status;
      }));
      // A walk would open real directories, which the made-up paths of these tests don't have, so
      // its verdict is returned but not applied.
      if (verdicts.back().setChange != SetChange::kWalk) {
        EXPECT_FALSE(applyVerdict(r, verdicts.back(), watches));
      }
    }
    return verdicts;
  }

  // Null means either no change at all or an error instead of an event. The pointer leads into the
  // verdict, which must outlive it.
  static const ChangeEvent* eventIn(const Verdict& v) {
    return v.change ? std::get_if<ChangeEvent>(&*v.change) : nullptr;
  }

  // Declared before `watches`, whose constructor is given lambdas that use it, so it is already
  // set to 0 by then.
  int lastWd = 0;
  WatchSet watches;
  PathStatus status;
  std::vector<std::string> checked;
  std::vector<int> ended;
};

TEST_F(RecordRules, EventPathBeginsWithTheCleanedWatchedPath) {
  struct Case {
    const char* given;
    const char* expected;
  } cases[] = {{".", "./a.txt"}, {"./src/", "src/a.txt"}, {"src//lib/..", "src/a.txt"}, {"/", "//a.txt"}};
  for (const Case& c : cases) {
    ASSERT_FALSE(watches.add(c.given));
    // Two of the given paths clean to the same "src", so the record takes the latest descriptor
    // handed out instead of a number counted from the rows. The default status reports an entry
    // that exists, which keeps the creation.
    const auto verdicts = run({{lastWd, IN_CREATE, 0, "a.txt"}});
    ASSERT_TRUE(eventIn(verdicts[0])) << c.given;
    EXPECT_EQ(*eventIn(verdicts[0]), (ChangeEvent{c.expected, kCreation})) << c.given;
  }
}

TEST_F(RecordRules, OverflowIsOneErrorAndIgnoredIsNothing) {
  ASSERT_FALSE(watches.add("d"));
  const auto verdicts = run({{-1, IN_Q_OVERFLOW, 0, ""}, {1, IN_IGNORED, 0, ""}});
  ASSERT_TRUE(verdicts[0].change);
  EXPECT_EQ(std::get<Error>(*verdicts[0].change).text, kOverflowText);
  EXPECT_FALSE(verdicts[1].change);
  // Neither record needs a look at its path through the check, and the watch on "d" outlasts both.
  EXPECT_TRUE(checked.empty());
  EXPECT_EQ(watches.map().watchOfWd.size(), 1u);
}

// The first record yields the removal and drops descriptor 1. The following ones name either that
// forgotten descriptor or 7, which was never handed out, and must be dropped before a path is
// built or looked at.
TEST_F(RecordRules, DeleteSelfForgetsAfterItsEventAndLaterRecordsYieldNothing) {
  ASSERT_FALSE(watches.add("./w/"));
  // "etc" stands for any name: joined to no path it would read as /etc, which exists.
  const auto verdicts = run({{1, IN_DELETE_SELF, 0, ""},
                             {1, IN_DELETE_SELF, 0, ""},
                             {1, IN_CREATE, 0, "etc"},
                             {1, IN_DELETE, 0, "x"},
                             {7, IN_MODIFY, 0, "etc"}});
  ASSERT_TRUE(eventIn(verdicts[0]));
  EXPECT_EQ(*eventIn(verdicts[0]), (ChangeEvent{"w", kRemoval}));
  for (std::size_t i = 1; i < verdicts.size(); ++i) EXPECT_FALSE(verdicts[i].change) << i;
  EXPECT_TRUE(checked.empty());
  // The set is indexed by path and by descriptor, and forgetting a watch has to clear both sides.
  EXPECT_TRUE(watches.map().wdOfPath.empty());
  EXPECT_TRUE(watches.map().watchOfWd.empty());
  EXPECT_TRUE(ended.empty());  // the kernel has ended it itself
}

// ENOENT is the one failed look that drops an event here: EACCES and ENOTDIR leave it in place.
// Removals and renames are kept even then, since a missing entry is just what they report.
TEST_F(RecordRules, DropRuleOnlyForMissingEntriesWithoutRemovalOrRename) {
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
    // Afresh each time: the unmount ends its watch.
    ASSERT_FALSE(watches.add("d"));
    // Set before the run, because the check reads it at the moment the record is judged.
    status = {c.statusErrno, {}};
    const auto verdicts = run({{lastWd, c.mask, 0, "f"}});
    EXPECT_EQ(verdicts[0].change.has_value(), c.kept) << std::hex << c.mask << " " << c.statusErrno;
    if (const ChangeEvent* e = eventIn(verdicts[0])) {
      EXPECT_EQ(e->path, "d/f");
    }
  }
  EXPECT_EQ(checked.back(), "d/f");
}

// What each record changes in the set, by what the look at its path finds.
TEST_F(RecordRules, EachRecordChangesTheSetByWhatIsAtItsPathNow) {
  ASSERT_FALSE(watches.add("d"));
  struct Case {
    const char* what;
    Record record;
    PathStatus status;
    SetChange change;
  } cases[] = {
      {"a directory made", {1, IN_CREATE | IN_ISDIR, 0, "s"}, {0, kDir}, SetChange::kWalk},
      {"a directory moved in", {1, IN_MOVED_TO | IN_ISDIR, 0, "s"}, {0, kDir}, SetChange::kWalk},
      {"a file made", {1, IN_CREATE, 0, "f"}, {0, {1, 43, false}}, SetChange::kNone},
      // A link is looked at by itself: it is no directory, whatever it leads to.
      {"a link made", {1, IN_CREATE, 0, "l"}, {0, {1, 44, false}}, SetChange::kNone},
      {"a directory now a file", {1, IN_CREATE | IN_ISDIR, 0, "s"}, {0, {1, 43, false}}, SetChange::kNone},
      {"a file now a directory", {1, IN_CREATE, 0, "s"}, {0, kDir}, SetChange::kWalk},
      // The walk tells why such a directory can't be watched.
      {"a directory past PATH_MAX", {1, IN_CREATE | IN_ISDIR, 0, "s"}, {ENAMETOOLONG, {}}, SetChange::kWalk},
      {"a file past PATH_MAX", {1, IN_CREATE, 0, "f"}, {ENAMETOOLONG, {}}, SetChange::kNone},
      {"a write in a directory", {1, IN_MODIFY | IN_ISDIR, 0, "s"}, {0, kDir}, SetChange::kNone},
      {"an entry removed", {1, IN_DELETE | IN_ISDIR, 0, "s"}, {ENOENT, {}}, SetChange::kRemove},
      {"an entry removed, a newer one there", {1, IN_DELETE | IN_ISDIR, 0, "s"}, {0, kDir}, SetChange::kNone},
  };
  for (const Case& c : cases) {
    status = c.status;
    const Verdict v = judgeRecord(c.record, watches.map(), [&](const std::string&) { return status; });
    EXPECT_TRUE(v.change) << c.what;
    EXPECT_EQ(static_cast<int>(v.setChange), static_cast<int>(c.change)) << c.what;
  }
}

// A directory's own move: it stays while its recorded path still leads to it
// (moved within the tree, its arrival's walk recorded the new path first).
TEST_F(RecordRules, DirectoryNoLongerAtItsPathIsLetGoWithWhatIsBelowIt) {
  // The directories are real because the default lstatus looks at them, while the descriptors
  // still come from the fixture: w is 1, w/sub 2, w/sub/deep 3 and notes 4.
  TempDir dir;
  ASSERT_TRUE(makeDir(dir / "w"));
  ASSERT_TRUE(makeDir(dir / "w/sub"));
  ASSERT_TRUE(makeDir(dir / "w/sub/deep"));
  ASSERT_TRUE(makeFile(dir / "notes"));
  ASSERT_FALSE(watches.add(dir / "w"));
  ASSERT_FALSE(watches.add(dir / "w/sub"));
  ASSERT_FALSE(watches.add(dir / "w/sub/deep"));
  ASSERT_FALSE(watches.add(dir / "notes"));
  const Record subMoved{2, IN_MOVE_SELF | IN_ISDIR, 0, ""};

  EXPECT_EQ(judgeRecord(subMoved, watches.map()).setChange, SetChange::kNone);
  // A file watched by name keeps its watch wherever it goes.
  ASSERT_EQ(::rename((dir / "notes").c_str(), (dir / "elsewhere").c_str()), 0);
  EXPECT_EQ(judgeRecord({4, IN_MOVE_SELF, 0, ""}, watches.map()).setChange, SetChange::kNone);

  // The rounds build on each other: the second starts with the directory at "out", where the first
  // left it.
  for (const char* how : {"moved out", "another one in its place"}) {
    SCOPED_TRACE(how);
    if (std::string_view(how) == "moved out") {
      ASSERT_EQ(::rename((dir / "w/sub").c_str(), (dir / "out").c_str()), 0);
    } else {
      ASSERT_EQ(::rename((dir / "out").c_str(), (dir / "w/sub").c_str()), 0);
      ASSERT_EQ(::rename((dir / "w/sub").c_str(), (dir / "out").c_str()), 0);
      // The watched directory still exists at "out", so the new one can't have been given its
      // inode number. The path is a directory again but with another identity, and that difference
      // must be enough to let the watch go.
      ASSERT_TRUE(makeDir(dir / "w/sub"));
    }
    const Verdict v = judgeRecord(subMoved, watches.map());
    ASSERT_TRUE(eventIn(v));
    // The event carries the recorded path, not the place the directory went to.
    EXPECT_EQ(*eventIn(v), (ChangeEvent{dir / "w/sub", kRename}));
    EXPECT_EQ(v.setChange, SetChange::kLetGo);
  }
  ASSERT_FALSE(applyVerdict(subMoved, judgeRecord(subMoved, watches.map()), watches));
  // The watches on w/sub and on deep below it are ended through the kernel call, unlike after
  // IN_DELETE_SELF, because a moved directory still exists and its watch would go on reporting.
  // Those on w and notes remain.
  EXPECT_EQ(ended, (std::vector<int>{2, 3}));
  EXPECT_EQ(watches.map().watchOfWd.size(), 2u);
  // A record for deep that was still queued when its watch ended finds no entry and yields
  // nothing.
  EXPECT_FALSE(judgeRecord({3, IN_CREATE, 0, "x"}, watches.map()).change);
}

// Lost records leave the set behind the tree: the overflow's verdict looks.
TEST(RecordRulesResync, AfterLostRecordsWhatLeftIsLetGoAndEveryWalkIsMadeAgain) {
  TempDir dir;
  for (const char* d : {"w", "w/a", "w/a/b", "w/c", "out"}) ASSERT_TRUE(makeDir(dir / d));
  // This test needs a real inotify instance, since its walks add watches on real directories. A
  // new instance numbers its watches from 1, which the records below rely on for w.
  WatchSet watches(UniqueFd(::inotify_init1(IN_CLOEXEC)));
  ASSERT_FALSE(watches.add(dir / "w"));
  // Adding w does not watch what is below it. Creation records for a and c make the walks that do:
  // a brings in a/b, so the set holds w, a, a/b and c, four in all.
  for (const char* created : {"a", "c"}) {
    const Record r{1, IN_CREATE | IN_ISDIR, 0, created};
    ASSERT_FALSE(applyVerdict(r, judgeRecord(r, watches.map()), watches));
  }
  ASSERT_EQ(watches.map().watchOfWd.size(), 4u);
  // Meanwhile, with every record lost:
  ASSERT_TRUE(makeDir(dir / "w/a/b/new"));
  ASSERT_TRUE(makeDir(dir / "w/new"));
  // w/c still exists but has left its recorded path, so its watch must be gone after the resync.
  ASSERT_EQ(::rename((dir / "w/c").c_str(), (dir / "out/c").c_str()), 0);
  ASSERT_TRUE(makeDir(dir / "w/a/moved"));

  const Record overflow{-1, IN_Q_OVERFLOW, 0, ""};
  const Verdict v = judgeRecord(overflow, watches.map());
  ASSERT_TRUE(v.change);
  EXPECT_EQ(std::get<Error>(*v.change).text, kOverflowText);
  EXPECT_FALSE(applyVerdict(overflow, v, watches));
  std::vector<std::string> watched;
  // Cutting off the temporary directory's path leaves texts such as "/w/a". They are compared in
  // the order the map yields them, so the expected list is sorted by path.
  for (const auto& [path, wd] : watches.map().wdOfPath) watched.emplace_back(path.substr(dir.path().size()));
  // w/new stays unwatched: made right in the watched directory, it can't be
  // told from one that was there at the start.
  EXPECT_EQ(watched, (std::vector<std::string>{"/w", "/w/a", "/w/a/b", "/w/a/b/new", "/w/a/moved"}));
}

TEST_F(RecordRules, RealStatusCheckDoesNotFollowLinks) {
  TempDir dir;
  // TempDir leaves its path empty when it can't be made, and the joined paths below would then
  // start at the root directory.
  ASSERT_FALSE(dir.path().empty());
  ASSERT_TRUE(makeDir(dir / "d"));
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink("d", (dir / "link").c_str()), 0);
  ASSERT_FALSE(watches.add(dir.path()));
  // The dangling link exists as an entry although its target doesn't, so its creation is kept,
  // while "missing" has no entry and is dropped.
  EXPECT_TRUE(judgeRecord(Record{1, IN_CREATE, 0, "dangling"}, watches.map()).change);
  EXPECT_FALSE(judgeRecord(Record{1, IN_CREATE, 0, "missing"}, watches.map()).change);
  // The link leads to a real directory, so a check that followed it would ask for a walk, as the
  // record for "d" itself does.
  EXPECT_EQ(judgeRecord(Record{1, IN_CREATE, 0, "link"}, watches.map()).setChange, SetChange::kNone);
  EXPECT_EQ(judgeRecord(Record{1, IN_CREATE | IN_ISDIR, 0, "d"}, watches.map()).setChange, SetChange::kWalk);
}

}  // namespace
}  // namespace tend
