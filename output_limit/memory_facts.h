// The memory figures of this moment, as the kernel gives them, and the ceiling on held output they set.
#pragma once

#include <cstdint>
#include <string>

#include "output_limit/ceiling.h"

namespace tend {

// The figures as the kernel gives them now: /proc/meminfo, the limit, usage
// and memory.stat files of each cgroup found through /proc/self/cgroup and
// /proc/self/mountinfo (v2, and v1's memory hierarchy), getrlimit and
// /proc/self/status. A figure that cannot be read is left out (a use, as 0).
// Without /proc (a bare chroot or container) the machine's figures come from
// sysinfo(), which knows no page cache, and the cgroups are those at the root
// of `cgroupRoot` and of its "memory" directory, as a container sees its own.
MemoryFacts readMemoryFacts(const std::string& proc = "/proc", const std::string& cgroupRoot = "/sys/fs/cgroup");

// heldOutputCeiling over the figures of this moment: the CeilingQuery of a run.
std::uint64_t machineCeiling(std::uint64_t held);

}  // namespace tend
