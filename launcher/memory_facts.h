// Reading the figures of the memory rule from /proc, the cgroup file systems and getrlimit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/memory_budget.h"

namespace tend {

// Where the figures are read from: the tool's, or a test's stand-ins.
struct FactPaths {
  std::string proc = "/proc";
  std::string cgroupRoot = "/sys/fs/cgroup";
};

// The figures as the kernel gives them now. A figure that cannot be read is
// left at its default (unknown or unlimited). Without /proc (a bare chroot or
// container) the machine's figures come from sysinfo(), which knows no page
// cache, so "available" is free memory and buffers only; and the cgroup is
// the one at the root of each cgroup mount, as a container sees its own.
// Reads a few small files (more when cgroups with limits enclose the
// process).
MemoryFacts readMemoryFacts(const FactPaths& paths = {});

// outputBudget over the figures of this moment.
std::uint64_t machineOutputBudget(std::uint64_t held, std::uint64_t mapped);

// The pure steps of reading, over the files' text.

// A "Key:   N kB" figure of /proc/meminfo or /proc/self/status, in bytes.
std::optional<std::uint64_t> kibFigure(std::string_view text, std::string_view key);
// A "key N" line of a cgroup's memory.stat.
std::optional<std::uint64_t> statFigure(std::string_view text, std::string_view key);
// A cgroup limit file: "max" (v2) or a number; v1 writes "no limit" as a
// number near 2^63, taken as unlimited too. Nothing for anything else.
std::optional<std::uint64_t> limitFigure(std::string_view text);

// The process's cgroup paths from /proc/self/cgroup: in the unified (v2)
// hierarchy and in the v1 hierarchy that has the memory controller.
struct CgroupPaths {
  std::optional<std::string> unified;
  std::optional<std::string> memoryV1;
};
CgroupPaths parseProcCgroup(std::string_view text);

// Where a hierarchy is mounted, and which of its cgroups the mount shows as its root.
struct CgroupMount {
  std::string mountPoint;
  std::string root;
};
struct CgroupMounts {
  std::optional<CgroupMount> unified;
  std::optional<CgroupMount> memoryV1;
};
// From /proc/self/mountinfo; the first mount of each kind wins.
CgroupMounts parseMountinfo(std::string_view text);

// The directories of the cgroup at `path` and of each ancestor visible under
// the mount, innermost first; empty when the mount does not show the path.
std::vector<std::string> cgroupDirs(const CgroupMount& mount, std::string_view path);

}  // namespace tend
