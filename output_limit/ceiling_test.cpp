// Tests of the rule that bounds held output, over plain figures.
#include "output_limit/ceiling.h"

#include <gtest/gtest.h>

namespace tend {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(HeldOutputCeiling, TightestLimitWins) {
  struct Case {
    const char* what;
    MemoryFacts facts;
    std::uint64_t held, want;
  };
  const Case cases[] = {
      // Without even the machine's size, a fixed, modest bound: half of 256 - 32.
      {"nothing known", {}, 32 * kMiB, 144 * kMiB},
      // Never more than 256 MiB before the next question.
      {"idle machine, little held", {8 * kGiB, 8 * kGiB, {}}, 32 * kMiB, 288 * kMiB},
      // A quarter of 8 GiB, below what is available beyond the 256 MiB reserve.
      {"idle machine", {8 * kGiB, 8 * kGiB, {}}, 1900 * kMiB, 1974 * kMiB},
      {"large idle machine", {64 * kGiB, 64 * kGiB, {}}, 4000 * kMiB, 4048 * kMiB},
      // 600 MiB available, less the 256 MiB reserve.
      {"busy machine", {8 * kGiB, 600 * kMiB, {}}, 100 * kMiB, 272 * kMiB},
      {"available below the reserve", {8 * kGiB, 200 * kMiB, {}}, 50 * kMiB, 50 * kMiB},
      {"available above total", {kGiB, 2 * kGiB, {}}, 32 * kMiB, 144 * kMiB},
      // 512 MiB cgroup: 412 MiB free, less a 32 MiB reserve.
      {"cgroup", {8 * kGiB, 8 * kGiB, {{512 * kMiB, 100 * kMiB}}}, 50 * kMiB, 240 * kMiB},
      {"cgroup over its limit", {0, 0, {{512 * kMiB, 600 * kMiB}}}, 50 * kMiB, 50 * kMiB},
      // The outer level is fuller: 112 MiB free, less 32.
      {"outer cgroup tighter", {0, 0, {{kGiB, 100 * kMiB}, {512 * kMiB, 400 * kMiB}}}, 10 * kMiB, 50 * kMiB},
      // A small cgroup keeps the 16 MiB floor of reserve: 64 - 20 - 16.
      {"small cgroup", {0, 0, {{64 * kMiB, 20 * kMiB}}}, 4 * kMiB, 18 * kMiB},
      // 6 MiB of room is enough to go on; 3 MiB is not.
      {"little room", {0, 0, {{64 * kMiB, 42 * kMiB}}}, 4 * kMiB, 7 * kMiB},
      {"too little room", {0, 0, {{64 * kMiB, 45 * kMiB}}}, 4 * kMiB, 4 * kMiB},
      // RLIMIT_AS: 512 MiB free, less 128; RLIMIT_DATA: 180 free, less 80.
      {"address space", {64 * kGiB, 64 * kGiB, {{2 * kGiB, 1536 * kMiB}}}, 10 * kMiB, 202 * kMiB},
      {"data size tighter than address space",
       {64 * kGiB, 64 * kGiB, {{2 * kGiB, 1536 * kMiB}, {1280 * kMiB, 1100 * kMiB}}},
       10 * kMiB,
       60 * kMiB},
      // RLIM_INFINITY and v1's "no limit" are numbers that never bind.
      {"limits without end",
       {64 * kGiB, 64 * kGiB, {{UINT64_MAX, 3 * kGiB}, {9223372036854771712u, 0}}},
       4000 * kMiB,
       4048 * kMiB},
      {"held near the end of the range",
       {64 * kGiB, 64 * kGiB, {{UINT64_MAX - 1, 0}}},
       UINT64_MAX - 10,
       UINT64_MAX - 10},
  };
  for (const Case& c : cases) EXPECT_EQ(heldOutputCeiling(c.facts, c.held), c.want) << c.what;
}

}  // namespace
}  // namespace tend
