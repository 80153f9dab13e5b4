// The bound on held output: the tightest of the machine's, the cgroups' and the process's limits.
#include "launcher/memory_budget.h"

#include <algorithm>

namespace tend {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::uint64_t reserveFor(std::uint64_t limit) { return std::clamp(limit / 16, 16 * kMiB, 256 * kMiB); }

// `base` plus the free part of `l` beyond its reserve.
std::uint64_t within(std::uint64_t base, const MemoryLimit& l) {
  if (l.limit == kUnlimited) return kUnlimited;
  const std::uint64_t free = l.limit > l.used ? l.limit - l.used : 0;
  const std::uint64_t reserve = reserveFor(l.limit);
  const std::uint64_t room = free > reserve ? free - reserve : 0;
  return room > kUnlimited - base ? kUnlimited : base + room;
}

}  // namespace

std::uint64_t outputBudget(const MemoryFacts& facts, std::uint64_t held, std::uint64_t mapped) {
  std::uint64_t budget = facts.physTotal != 0 ? std::min(kMostHeld, facts.physTotal / 4) : kHeldWhenUnknown;
  if (facts.physTotal != 0) {
    // Overcommit lets a mapping grow far past what can be backed; the kernel's
    // OOM killer then ends the largest process, which would be the tool.
    const std::uint64_t available = std::min(facts.physAvailable, facts.physTotal);
    budget = std::min(budget, within(held, {facts.physTotal, facts.physTotal - available}));
  }
  for (const MemoryLimit& level : facts.cgroups) budget = std::min(budget, within(held, level));
  // Address space and data size count the whole mapping, touched or not.
  budget = std::min({budget, within(mapped, facts.addressSpace), within(mapped, facts.data)});
  return budget;
}

}  // namespace tend
