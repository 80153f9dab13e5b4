// How far the standard output the tool holds may grow: the rule over the machine's, the cgroups' and the tool's limits.
#pragma once

#include <cstdint>
#include <vector>

namespace tend {

// Held output below this asks nothing: the figures come from several files,
// and most runs never write this much.
inline constexpr std::uint64_t kHeldWithoutAsking = std::uint64_t{32} << 20;

// A limit and what already counts against it, in bytes.
struct MemoryLimit {
  std::uint64_t limit;
  std::uint64_t used;
};

// The figures of one moment, in bytes.
struct MemoryFacts {
  std::uint64_t physTotal = 0;      // 0 when unknown
  std::uint64_t physAvailable = 0;  // free, and what the kernel can reclaim
  // Each enclosing memory cgroup that has a limit, innermost first, with its
  // use less the file cache the kernel can reclaim; then RLIMIT_AS and
  // RLIMIT_DATA with the tool's mapped and data sizes.
  std::vector<MemoryLimit> limits;
};

// The size held output may grow to before the ceiling is asked again, when
// `held` bytes are held now and counted in the facts; `held` itself when
// memory has run out. The room is the smallest of: 4 GiB, and a quarter of
// physical memory (256 MiB when that is unknown), less what is held; what is
// available, less a reserve; for each limit, what is left under it, less a
// reserve. The reserve of a limit L (physical memory for the available part)
// is L/16, at least 16 MiB and at most 256 MiB: room for the tool's own needs
// and for the command. Less than 4 MiB of room counts as memory run out;
// otherwise output may fill half the room, at most 256 MiB, so that the next
// answer comes before the room is used up even if others' use grows
// meanwhile. Pure.
std::uint64_t heldOutputCeiling(const MemoryFacts& facts, std::uint64_t held);

// Asked by OutputBuffer as its output grows, with the bytes held: the size
// they may grow to before it asks again (see heldOutputCeiling).
using CeilingQuery = std::uint64_t (*)(std::uint64_t held);

}  // namespace tend
