// Tests of the output buffer: its growth within the memory budget, its move into a file, its printing.
#include "launcher/output_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "launcher/memory_budget.h"
#include "testing/pipe_capture.h"
#include "testing/temp_dir.h"

namespace tend {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A budget that answers from a script, and records what it was asked.
struct Asked {
  std::uint64_t held, mapped;
};
std::vector<Asked> gAsked;
std::vector<std::uint64_t> gAnswers;  // the last one repeats

std::uint64_t scriptedBudget(std::uint64_t held, std::uint64_t mapped) {
  gAsked.push_back({held, mapped});
  const std::size_t i = std::min(gAsked.size(), gAnswers.size()) - 1;
  return gAnswers[i];
}

// Fills `b` as a run would, up to `total` bytes or until space() fails.
// Returns the bytes held.
std::uint64_t fill(OutputBuffer& b, std::uint64_t total) {
  std::uint64_t held = 0;
  while (held < total) {
    Result<std::span<char>> s = b.space();
    if (s.err) {
      EXPECT_EQ(s.err->text, "cannot allocate memory");
      break;
    }
    EXPECT_FALSE(s.value.empty());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({s.value.size(), total - held, kMiB}));
    std::memset(s.value.data(), 'x', n);
    b.commit(n);
    held += n;
  }
  return held;
}

TEST(OutputBuffer, BudgetIsAskedOnlyOnceOutputIsLarge) {
  gAsked.clear();
  gAnswers = {kUnlimited};
  OutputBuffer b(SIZE_MAX, scriptedBudget);
  EXPECT_EQ(fill(b, OutputBuffer::kFirstCheck), OutputBuffer::kFirstCheck);
  EXPECT_TRUE(gAsked.empty());
  EXPECT_EQ(fill(b, 1), 1u);
  ASSERT_EQ(gAsked.size(), 1u);
  EXPECT_EQ(gAsked[0].held, OutputBuffer::kFirstCheck);
  EXPECT_GE(gAsked[0].mapped, gAsked[0].held);
}

TEST(OutputBuffer, HeldOutputStaysWithinEachAnswer) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> answers;
    std::uint64_t wantHeld;
  };
  const Case cases[] = {
      // Half the room at a time: asked at 32, 36 and 38 MiB; 2 MiB of room is too little.
      {"fixed budget", {40 * kMiB}, 38 * kMiB},
      {"no room at the first question", {33 * kMiB}, 32 * kMiB},
      // The machine fills up while the output grows: asked at 32, 64 and 68 MiB.
      {"shrinking budget", {96 * kMiB, 72 * kMiB, 50 * kMiB}, 68 * kMiB},
      {"plenty", {kUnlimited}, 100 * kMiB},
  };
  for (const Case& c : cases) {
    gAsked.clear();
    gAnswers = c.answers;
    OutputBuffer b(SIZE_MAX, scriptedBudget);
    EXPECT_EQ(fill(b, 100 * kMiB), c.wantHeld) << c.what;
    EXPECT_EQ(b.view().size(), c.wantHeld) << c.what;
    // Each answer bounded the bytes held until the next question.
    for (std::size_t i = 0; i + 1 < gAsked.size(); ++i) {
      EXPECT_LE(gAsked[i + 1].held, gAnswers[std::min(i, gAnswers.size() - 1)]) << c.what << " question " << i;
    }
  }
}

// Output of `bytes` bytes read from a pipe as a run reads it: past
// kToFileFrom it is in the file.
OutputBuffer readThroughPipe(const std::string& bytes) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::thread writer([&] {
    std::string_view left = bytes;
    while (!left.empty()) {
      const ssize_t n = ::write(p[1], left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(p[1]);
  });
  OutputBuffer b;
  for (;;) {
    pollfd in{p[0], POLLIN, 0};
    ::poll(&in, 1, -1);
    std::size_t asked = 0;
    bool full = false;
    const ssize_t n = b.readFrom(p[0], asked, full);
    EXPECT_FALSE(full);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  writer.join();
  ::close(p[0]);
  return b;
}

std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST(OutputBuffer, LargeOutputMovesToAFileAndPrintsWholeToEveryKindOfDestination) {
  const std::string bytes = patterned(3 * OutputBuffer::kToFileFrom + 12345);
  const OutputBuffer b = readThroughPipe(bytes);
  ASSERT_TRUE(b.inFile());
  EXPECT_EQ(b.size(), bytes.size());
  EXPECT_EQ(b.copy(), bytes);

  TempDir dir;
  // sendfile refuses a file opened for appending; that one is written in pieces.
  for (const int flags : {O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND}) {
    const std::string path = dir / "printed";
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    b.writeTo(fd, "\n");
    ::close(fd);
    EXPECT_TRUE(readFile(path) == bytes + "\n") << "flags " << flags;
  }
  // A pipe, read as it fills.
  EXPECT_TRUE(readWhatIsWritten([&](int fd) { b.writeTo(fd, "\n"); }) == bytes + "\n");
}

TEST(OutputBuffer, OnlyLargeOutputWidensAPipeItIsPrintedInto) {
  const OutputBuffer small = readThroughPipe(patterned(OutputBuffer::kToFileFrom / 2));
  const OutputBuffer large = readThroughPipe(patterned(OutputBuffer::kToFileFrom + 1));
  ASSERT_TRUE(large.inFile());
  constexpr int kAsMade = 0, kWide = 1 << 20;
  const struct {
    const OutputBuffer* printed;
    int before;
    int after;
  } cases[] = {{&small, kAsMade, kAsMade}, {&large, kAsMade, kWide}, {&large, 2 * kWide, 2 * kWide}};
  for (const auto& c : cases) {
    int made = -1, after = -1;
    bool set = true;
    readWhatIsWritten([&](int fd) {
      made = ::fcntl(fd, F_GETPIPE_SZ);
      // Above the system's largest pipe only a privileged user may go.
      if (c.before != kAsMade) set = ::fcntl(fd, F_SETPIPE_SZ, c.before) >= c.before;
      c.printed->writeTo(fd, "\n");
      after = ::fcntl(fd, F_GETPIPE_SZ);
    });
    if (!set) continue;
    EXPECT_EQ(after, c.after == kAsMade ? made : c.after) << c.printed->size() << " bytes into a pipe of " << c.before;
  }
}

TEST(OutputBuffer, SmallOutputStaysInMemory) {
  const std::string bytes = patterned(OutputBuffer::kToFileFrom / 2);
  const OutputBuffer b = readThroughPipe(bytes);
  EXPECT_FALSE(b.inFile());
  EXPECT_TRUE(b.view() == bytes);
}

}  // namespace
}  // namespace tend
