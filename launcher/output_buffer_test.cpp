// Tests of the output buffer's growth within its memory budget.
#include "launcher/output_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "launcher/memory_budget.h"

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

}  // namespace
}  // namespace tend
