// Tests of the output buffer: its growth under the ceiling, where its memory counts, its printing.
#include "launcher/output_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/pipe_capture.h"
#include "testing/temp_dir.h"

namespace tend {
namespace {

constexpr std::size_t kUnit = std::size_t{1} << 20;

// A ceiling that answers from a script, and records the sizes held when it was asked.
std::vector<std::uint64_t> gAsked;
std::vector<std::uint64_t> gAnswers;  // in units; the last one repeats

std::uint64_t scriptedCeiling(std::uint64_t held) {
  gAsked.push_back(held);
  return gAnswers[std::min(gAsked.size(), gAnswers.size()) - 1] * kUnit;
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

TEST(OutputBuffer, HeldOutputStaysWithinEachAnswer) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> answers;  // all figures in units
    std::uint64_t total, wantHeld;
    std::vector<std::uint64_t> wantAsked;
  };
  const Case cases[] = {
      // Up to kHeldWithoutAsking, nothing is asked.
      {"small output", {0}, 32, 32, {}},
      {"no room at the first question", {32}, 100, 32, {32}},
      {"room, then none", {40, 48, 48}, 100, 48, {32, 40, 48}},
      {"the answer shrinks below what is held", {64, 50}, 100, 64, {32, 64}},
      {"plenty", {UINT64_MAX / kUnit}, 100, 100, {32}},
  };
  for (const Case& c : cases) {
    gAsked.clear();
    gAnswers = c.answers;
    OutputBuffer b(scriptedCeiling);
    EXPECT_EQ(fill(b, c.total * kUnit), c.wantHeld * kUnit) << c.what;
    EXPECT_EQ(b.view().size(), c.wantHeld * kUnit) << c.what;
    std::vector<std::uint64_t> want;
    for (std::uint64_t u : c.wantAsked) want.push_back(u * kUnit);
    EXPECT_EQ(gAsked, want) << c.what;
  }
}

TEST(OutputBuffer, ReleasedItHoldsAgainAndAsksAfresh) {
  gAsked.clear();
  gAnswers = {40};
  OutputBuffer b(scriptedCeiling);
  EXPECT_EQ(fill(b, 100 * kUnit), 40 * kUnit);
  b.release();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(fill(b, 100 * kUnit), 40 * kUnit);
  EXPECT_EQ(gAsked, (std::vector<std::uint64_t>{32 * kUnit, 40 * kUnit, 32 * kUnit, 40 * kUnit}));
}

// Resident anonymous memory of this process, from /proc/self/status.
std::uint64_t residentAnon() {
  const std::string status = readFile("/proc/self/status");
  const std::size_t at = status.find("\nRssAnon:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 9, nullptr, 10) * 1024;
}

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
