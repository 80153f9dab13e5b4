// Tests of the output buffer: its growth within the memory budget, where its memory counts, its printing.
#include "launcher/output_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/memory_budget.h"
#include "launcher/memory_facts.h"
#include "testing/pipe_capture.h"
#include "testing/temp_dir.h"

namespace tend {
namespace {

// The tool's steps scaled down: a test unit stands for a mebibyte.
constexpr std::size_t kUnit = std::size_t{64} << 10;
constexpr BudgetSteps kSteps{32 * kUnit, 4 * kUnit, 256 * kUnit};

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
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({s.value.size(), total - held, kUnit}));
    std::memset(s.value.data(), 'x', n);
    b.commit(n);
    held += n;
  }
  return held;
}

TEST(OutputBuffer, BudgetIsAskedOnlyOnceOutputIsLarge) {
  gAsked.clear();
  gAnswers = {kUnlimited};
  OutputBuffer b(SIZE_MAX, scriptedBudget, kSteps);
  EXPECT_EQ(fill(b, kSteps.firstCheck), kSteps.firstCheck);
  EXPECT_TRUE(gAsked.empty());
  EXPECT_EQ(fill(b, 1), 1u);
  ASSERT_EQ(gAsked.size(), 1u);
  EXPECT_EQ(gAsked[0].held, kSteps.firstCheck);
  EXPECT_GE(gAsked[0].mapped, gAsked[0].held);
}

TEST(OutputBuffer, HeldOutputStaysWithinEachAnswer) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> answers;  // in units
    std::uint64_t wantHeld;              // in units
  };
  const Case cases[] = {
      // Half the room at a time: asked at 32, 36 and 38; 2 units of room is too little.
      {"fixed budget", {40}, 38},
      {"no room at the first question", {33}, 32},
      // The machine fills up while the output grows: asked at 32, 64 and 68.
      {"shrinking budget", {96, 72, 50}, 68},
      {"plenty", {kUnlimited / kUnit}, 100},
  };
  for (const Case& c : cases) {
    gAsked.clear();
    gAnswers.clear();
    for (std::uint64_t a : c.answers) gAnswers.push_back(a * kUnit);
    OutputBuffer b(SIZE_MAX, scriptedBudget, kSteps);
    EXPECT_EQ(fill(b, 100 * kUnit), c.wantHeld * kUnit) << c.what;
    EXPECT_EQ(b.view().size(), c.wantHeld * kUnit) << c.what;
    // Each answer bounded the bytes held until the next question.
    for (std::size_t i = 0; i + 1 < gAsked.size(); ++i) {
      EXPECT_LE(gAsked[i + 1].held, gAnswers[std::min(i, gAnswers.size() - 1)]) << c.what << " question " << i;
    }
  }
}

TEST(OutputBuffer, LimitDropsNothingBelowItAndRefusesPastIt) {
  OutputBuffer b(3 * kUnit);
  EXPECT_EQ(fill(b, 10 * kUnit), 3 * kUnit);
  b.release();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(fill(b, kUnit), kUnit);  // released, it holds again
}

// Resident anonymous memory of this process, from /proc/self/status.
std::uint64_t residentAnon() { return kibFigure(readFile("/proc/self/status"), "RssAnon").value_or(0); }

TEST(OutputBuffer, HeldOutputCountsInResidentMemoryUntilReleased) {
  // Memory the process holds is what the kernel weighs when it must end one;
  // held output must count there, not beside the process.
  constexpr std::uint64_t kHeld = std::uint64_t{64} << 20;
  const std::uint64_t before = residentAnon();
  OutputBuffer b;
  ASSERT_EQ(fill(b, kHeld), kHeld);
  EXPECT_GE(residentAnon(), before + kHeld * 9 / 10);
  // Released, the pages are no longer ours at all (a sanitizer's shadow of
  // them may stay, so the figure above cannot tell).
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(b.view().data()) / page * page);
  b.release();
  std::vector<unsigned char> resident(kHeld / page + 1);
  EXPECT_EQ(::mincore(start, kHeld, resident.data()), -1);
  EXPECT_EQ(errno, ENOMEM);
}

TEST(OutputBuffer, PrintsEveryByteThenTheSuffix) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, 3 * kUnit + 12345}) {
    OutputBuffer b;
    std::string bytes;
    while (bytes.size() < size) {
      Result<std::span<char>> s = b.space();
      ASSERT_FALSE(s.err);
      const std::size_t n = std::min(s.value.size(), size - bytes.size());
      for (std::size_t i = 0; i < n; ++i) s.value[i] = static_cast<char>('a' + (bytes.size() + i) % 23);
      bytes.append(s.value.data(), n);
      b.commit(n);
    }
    EXPECT_TRUE(readWhatIsWritten([&](int fd) { b.writeTo(fd, "\n"); }) == bytes + "\n") << size;
  }
}

}  // namespace
}  // namespace tend
