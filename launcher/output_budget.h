// How much standard output the tool may hold: the rule over its memory limits, and their reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tend {

// Held output below this asks nothing: the budget reads several files, and
// most runs never write this much.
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

// The size held output may grow to before the budget is asked again, when
// `held` bytes are held now and counted in the facts; `held` itself when
// memory has run out. The room is the smallest of: 4 GiB, and a quarter of
// physical memory (256 MiB when that is unknown), less what is held; what is
// available, less a reserve; for each limit, what is left under it, less a
// reserve. The reserve of a limit L (physical memory for the available part)
// is L/16, at least 16 MiB and at most 256 MiB: room for the tool's own needs
// and for the command. Less than 4 MiB of room counts as memory run out;
// otherwise output may fill half the room, at most 256 MiB, so that the next
// answer comes before the room is used up even if others' use grows
// meanwhile. Pure; any thread.
std::uint64_t outputBudget(const MemoryFacts& facts, std::uint64_t held);

// The figures as the kernel gives them now: /proc/meminfo, the limit, usage
// and memory.stat files of each cgroup found through /proc/self/cgroup and
// /proc/self/mountinfo (v2, and v1's memory hierarchy), getrlimit and
// /proc/self/status. A figure that cannot be read is left out (a use, as 0).
// Without /proc (a bare chroot or container) the machine's figures come from
// sysinfo(), which knows no page cache, and the cgroups are those at the root
// of `cgroupRoot` and of its "memory" directory, as a container sees its own.
// Any thread.
MemoryFacts readMemoryFacts(const std::string& proc = "/proc", const std::string& cgroupRoot = "/sys/fs/cgroup");

// Asked by OutputBuffer: outputBudget over the figures of this moment.
using OutputBudget = std::uint64_t (*)(std::uint64_t held);
std::uint64_t machineOutputBudget(std::uint64_t held);

}  // namespace tend
