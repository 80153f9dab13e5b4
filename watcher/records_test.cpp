// Tests of record decoding and of what each record yields in the reader stage.
#include <errno.h>
#include <sys/inotify.h>

#include <cstring>

#include <gtest/gtest.h>

#include "watcher/reader_step.h"
#include "watcher/records.h"
#include "watcher/temp_dir_test_util.h"

namespace tend {
namespace {

// One record as the kernel lays it out, the name padded with NULs to `len`.
std::string rawRecord(int wd, std::uint32_t mask, std::string_view name = "", std::uint32_t len = 0) {
  if (len < name.size()) len = static_cast<std::uint32_t>(name.size());
  std::string out(kRecordHeaderSize + len, '\0');
  const std::uint32_t fields[4] = {static_cast<std::uint32_t>(wd), mask, 0, len};
  std::memcpy(out.data(), fields, sizeof fields);
  std::memcpy(out.data() + kRecordHeaderSize, name.data(), name.size());
  return out;
}

TEST(DecodeRecords, WholeRecordsWithPaddingStripped) {
  const std::string bytes = rawRecord(1, IN_CREATE, "a.txt", 16) + rawRecord(2, IN_DELETE_SELF) +
                            rawRecord(3, IN_MODIFY, "exactly16bytes!!");
  const Decoded d = decodeRecords(bytes);
  EXPECT_FALSE(d.err);
  ASSERT_EQ(d.records.size(), 3u);
  EXPECT_EQ(d.records[0].wd, 1);
  EXPECT_EQ(d.records[0].mask, std::uint32_t{IN_CREATE});
  EXPECT_EQ(d.records[0].name, "a.txt");
  EXPECT_EQ(d.records[1].name, "");
  EXPECT_EQ(d.records[1].mask, std::uint32_t{IN_DELETE_SELF});
  EXPECT_EQ(d.records[2].name, "exactly16bytes!!");
}

TEST(DecodeRecords, ShortOrCutBuffersGiveTheShortReadError) {
  const std::string whole = rawRecord(1, IN_CREATE, "a", 16);
  struct Case {
    std::string bytes;
    std::size_t records;
  } cases[] = {
      {"", 0},
      {whole.substr(0, 15), 0},
      {whole.substr(0, 20), 0},                  // name runs past the end
      {whole + whole.substr(0, 8), 1},           // a partial header after a whole record
      {rawRecord(1, IN_CREATE).substr(0, 12) + std::string("\xff\xff\xff\xff", 4), 0},  // len of 4 GiB
  };
  for (const Case& c : cases) {
    const Decoded d = decodeRecords(c.bytes);
    ASSERT_TRUE(d.err) << c.bytes.size();
    EXPECT_EQ(d.err->text, kShortReadText);
    EXPECT_EQ(d.records.size(), c.records) << c.bytes.size();
  }
}

TEST(JudgeRead, RetriesSilentlyOnlyWhenInterruptedOrEmpty) {
  struct Case {
    long n;
    int errnum;
    bool retry;
    const char* err;
  } cases[] = {
      {-1, EINTR, true, nullptr},          {-1, EAGAIN, true, nullptr}, {-1, EBADF, false, "bad file descriptor"},
      {0, 0, false, "EOF"},                {15, 0, false, kShortReadText.data()},
      {16, 0, false, nullptr},             {4096, 0, false, nullptr},
  };
  for (const Case& c : cases) {
    const ReadVerdict v = judgeRead(c.n, c.errnum);
    EXPECT_EQ(v.retry, c.retry) << c.n;
    EXPECT_EQ(v.err ? v.err->text : "", c.err ? c.err : "") << c.n;
  }
}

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

TEST(EventPath, JoinsAsTheyStand) {
  EXPECT_EQ(eventPath(".", "a.txt"), "./a.txt");
  EXPECT_EQ(eventPath("src", "a.txt"), "src/a.txt");
  EXPECT_EQ(eventPath("/", "a.txt"), "//a.txt");
  EXPECT_EQ(eventPath("notes.txt", ""), "notes.txt");
  EXPECT_EQ(eventPath("", "a.txt"), "/a.txt");
  EXPECT_EQ(eventPath("", ""), "");
}

// A watch set whose kernel hands out descriptors 1, 2, ... for the paths added.
class ReaderStep : public ::testing::Test {
 protected:
  ReaderStep()
      : watches(UniqueFd(), WatchCalls{[this](int, const char*, std::uint32_t) { return ++lastWd; },
                                       [](int, int) { return 0; }}) {}

  // Decodes the bytes and runs every record through the reader step with a
  // status check that answers `statusErrno` and notes the paths it was asked.
  std::vector<Step> run(const std::string& bytes, int statusErrno = 0) {
    std::vector<Step> steps;
    for (const Record& r : decodeRecords(bytes).records)
      steps.push_back(readerStep(r, watches, [&](const std::string& p) {
        checked.push_back(p);
        return statusErrno;
      }));
    return steps;
  }

  int lastWd = 0;
  WatchSet watches;
  std::vector<std::string> checked;
};

TEST_F(ReaderStep, EventPathBeginsWithTheCleanedWatchedPath) {
  struct Case {
    const char* given;
    const char* expected;
  } cases[] = {{".", "./a.txt"}, {"./src/", "src/a.txt"}, {"src//lib/..", "src/a.txt"}, {"/", "//a.txt"}};
  for (const Case& c : cases) {
    ASSERT_FALSE(watches.add(c.given));
    const auto steps = run(rawRecord(lastWd, IN_CREATE, "a.txt", 8));
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].event, (ChangeEvent{c.expected, kCreation})) << c.given;
  }
}

TEST_F(ReaderStep, OverflowIsOneErrorAndNoEvent) {
  const auto steps = run(rawRecord(-1, IN_Q_OVERFLOW));
  ASSERT_EQ(steps.size(), 1u);
  ASSERT_TRUE(steps[0].err);
  EXPECT_EQ(steps[0].err->text, kOverflowText);
  EXPECT_FALSE(steps[0].event);
}

TEST_F(ReaderStep, IgnoredYieldsNothingAndKeepsTheWatch) {
  ASSERT_FALSE(watches.add("d"));
  const auto steps = run(rawRecord(1, IN_IGNORED));
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_FALSE(steps[0].err);
  EXPECT_FALSE(steps[0].event);
  EXPECT_TRUE(checked.empty());
  EXPECT_EQ(watches.lookup(1, false), "d");
}

TEST_F(ReaderStep, DeleteSelfForgetsBeforeTheEventAndLaterRecordsHaveEmptyPaths) {
  ASSERT_FALSE(watches.add("./w/"));
  const auto steps =
      run(rawRecord(1, IN_DELETE_SELF) + rawRecord(1, IN_DELETE_SELF) + rawRecord(1, IN_DELETE, "x", 16));
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].event, (ChangeEvent{"w", kRemoval}));
  EXPECT_EQ(steps[1].event, (ChangeEvent{"", kRemoval}));
  EXPECT_EQ(steps[2].event, (ChangeEvent{"/x", kRemoval}));
  EXPECT_TRUE(watches.snapshot().wdOfPath.empty());
  EXPECT_TRUE(watches.snapshot().pathOfWd.empty());
}

TEST_F(ReaderStep, DropRuleOnlyForMissingEntriesWithoutRemovalOrRename) {
  ASSERT_FALSE(watches.add("d"));
  struct Case {
    std::uint32_t mask;
    int statusErrno;
    bool kept;
  } cases[] = {
      {IN_CREATE, 0, true},       {IN_CREATE, ENOENT, false},     {IN_MODIFY, ENOENT, false},
      {IN_ATTRIB, EACCES, true},  {IN_MODIFY, ENOTDIR, true},     {IN_DELETE, ENOENT, true},
      {IN_MOVED_FROM, ENOENT, true}, {IN_MOVE_SELF, ENOENT, true}, {IN_UNMOUNT, ENOENT, false},
      {IN_UNMOUNT, 0, true},
  };
  for (const Case& c : cases) {
    const auto steps = run(rawRecord(1, c.mask, "f", 4), c.statusErrno);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_FALSE(steps[0].err);
    EXPECT_EQ(steps[0].event.has_value(), c.kept) << std::hex << c.mask << " " << c.statusErrno;
    if (steps[0].event) {
      EXPECT_EQ(steps[0].event->path, "d/f");
    }
  }
  EXPECT_EQ(checked.back(), "d/f");
}

TEST_F(ReaderStep, RealStatusCheckDoesNotFollowLinks) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_FALSE(watches.add(dir.path()));
  EXPECT_TRUE(readerStep(Record{1, IN_CREATE, 0, "dangling"}, watches).event);
  EXPECT_FALSE(readerStep(Record{1, IN_CREATE, 0, "missing"}, watches).event);
}

}  // namespace
}  // namespace tend
