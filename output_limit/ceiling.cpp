// The rule over memory limits that bounds held output.
#include "output_limit/ceiling.h"

#include <algorithm>

namespace tend {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

}  // namespace

std::uint64_t heldOutputCeiling(const MemoryFacts& facts, std::uint64_t held) {
  const std::uint64_t most = facts.physTotal != 0 ? std::min(std::uint64_t{4} << 30, facts.physTotal / 4) : 256 * kMiB;
  std::uint64_t room = most > held ? most - held : 0;
  const auto capBy = [&](std::uint64_t limit, std::uint64_t used) {
    const std::uint64_t left = limit > used ? limit - used : 0;
    const std::uint64_t reserve = std::clamp(limit / 16, 16 * kMiB, 256 * kMiB);
    room = std::min(room, left > reserve ? left - reserve : 0);
  };
  // Overcommit lets a mapping grow far past what can be backed; the kernel's
  // OOM killer then ends the largest process, which would be the tool.
  if (facts.physTotal != 0) capBy(facts.physTotal, facts.physTotal - std::min(facts.physAvailable, facts.physTotal));
  for (const MemoryLimit& l : facts.limits) capBy(l.limit, l.used);
  if (room < 4 * kMiB) return held;
  return held + std::min(room / 2, 256 * kMiB);
}

}  // namespace tend
