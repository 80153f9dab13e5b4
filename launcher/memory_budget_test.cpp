// Tests of the bound on held output.
#include "launcher/memory_budget.h"

#include <gtest/gtest.h>

namespace tend {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(OutputBudget, TightestLimitWins) {
  struct Case {
    const char* what;
    MemoryFacts facts;
    std::uint64_t held, mapped, want;
  };
  const Case cases[] = {
      // Without even the machine's size: a fixed, modest bound.
      {"nothing known", {}, 0, 0, 256 * kMiB},
      // A quarter of 8 GiB, below what is available beyond the 256 MiB reserve.
      {"idle machine", {8 * kGiB, 8 * kGiB, {}, {}, {}}, 0, 0, 2 * kGiB},
      {"large idle machine", {64 * kGiB, 64 * kGiB, {}, {}, {}}, 0, 0, 4 * kGiB},
      // 100 MiB held, 1 GiB more available, less a 256 MiB reserve.
      {"busy machine", {8 * kGiB, kGiB, {}, {}, {}}, 100 * kMiB, 128 * kMiB, 868 * kMiB},
      {"available below the reserve", {8 * kGiB, 200 * kMiB, {}, {}, {}}, 50 * kMiB, 64 * kMiB, 50 * kMiB},
      {"available above total", {kGiB, 2 * kGiB, {}, {}, {}}, 0, 0, 256 * kMiB},
      // 512 MiB cgroup: 412 MiB free, less a 32 MiB reserve, beyond the 50 held.
      {"cgroup", {8 * kGiB, 8 * kGiB, {{512 * kMiB, 100 * kMiB}}, {}, {}}, 50 * kMiB, 64 * kMiB, 430 * kMiB},
      {"cgroup over its limit", {0, 0, {{512 * kMiB, 600 * kMiB}}, {}, {}}, 50 * kMiB, 64 * kMiB, 50 * kMiB},
      // The outer level is fuller: 112 MiB free, less 32.
      {"outer cgroup tighter",
       {0, 0, {{kGiB, 100 * kMiB}, {512 * kMiB, 400 * kMiB}}, {}, {}},
       10 * kMiB,
       16 * kMiB,
       90 * kMiB},
      // A small cgroup keeps the 16 MiB floor of reserve: 64 - 20 - 16.
      {"small cgroup", {0, 0, {{64 * kMiB, 20 * kMiB}}, {}, {}}, 4 * kMiB, 4 * kMiB, 32 * kMiB},
      // Address space counts the whole mapping: 512 MiB free less 128 beyond the 1 GiB mapped.
      {"address space", {64 * kGiB, 64 * kGiB, {}, {2 * kGiB, 1536 * kMiB}, {}}, 10 * kMiB, kGiB, kGiB + 384 * kMiB},
      {"data size tighter than address space",
       {64 * kGiB, 64 * kGiB, {}, {2 * kGiB, 1536 * kMiB}, {1280 * kMiB, 1100 * kMiB}},
       10 * kMiB,
       kGiB,
       kGiB + 100 * kMiB},
      {"no room anywhere near unlimited",
       {64 * kGiB, 64 * kGiB, {}, {kUnlimited - 1, 0}, {}},
       kUnlimited - 10,
       kUnlimited - 10,
       4 * kGiB},
  };
  for (const Case& c : cases) EXPECT_EQ(outputBudget(c.facts, c.held, c.mapped), c.want) << c.what;
}

}  // namespace
}  // namespace tend
