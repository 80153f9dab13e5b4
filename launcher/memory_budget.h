// How much of a command's output the tool can hold: a pure rule over the machine's figures.
#pragma once

#include <cstdint>
#include <vector>

namespace tend {

inline constexpr std::uint64_t kUnlimited = UINT64_MAX;

// No output held beyond this, however large the machine: a command that
// writes without end is cut off here rather than at the machine's limits.
inline constexpr std::uint64_t kMostHeld = std::uint64_t{4} << 30;
// The bound where the machine's memory is unknown.
inline constexpr std::uint64_t kHeldWhenUnknown = std::uint64_t{256} << 20;

// A limit and what already counts against it, in bytes.
struct MemoryLimit {
  std::uint64_t limit = kUnlimited;
  std::uint64_t used = 0;
};

// The figures the rule needs, in bytes; each can be missing (its default).
struct MemoryFacts {
  std::uint64_t physTotal = 0;       // MemTotal; 0 when unknown
  std::uint64_t physAvailable = 0;   // MemAvailable: free, and what the kernel can reclaim
  std::vector<MemoryLimit> cgroups;  // each enclosing memory cgroup that has a limit: the
                                     // limit, and its use less reclaimable file cache
  MemoryLimit addressSpace;          // RLIMIT_AS and the process's mapped size
  MemoryLimit data;                  // RLIMIT_DATA and the process's data size
};

// The size held output may reach, when `held` bytes are held now in a mapping
// of `mapped` bytes (both already counted in the facts). The smallest of:
// 4 GiB; a quarter of physical memory (256 MiB when that is unknown); held +
// what is available, less a reserve; for each cgroup, held + its free part
// less a reserve; for RLIMIT_AS and RLIMIT_DATA, mapped + their free part less
// a reserve. The reserve of a limit L is L/16, at least 16 MiB and at most
// 256 MiB: room for the tool's own needs and for the command. Pure.
std::uint64_t outputBudget(const MemoryFacts& facts, std::uint64_t held, std::uint64_t mapped);

}  // namespace tend
