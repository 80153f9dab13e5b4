// The memory figures the ceiling on held output is worked out from, read from the kernel's small files.
#include "output_limit/memory_facts.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/unique_fd.h"

namespace tend {
namespace {

// The whole of a small file; empty when it cannot be read.
std::string readSmallFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  char buf[16384];
  while (fd) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? text : std::string();
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Takes the first line off `text`.
std::string_view takeLine(std::string_view& text) {
  const std::size_t nl = text.find('\n');
  const std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

std::optional<std::uint64_t> number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

// The number on the line that starts with `key` and a colon or blank:
// "MemTotal:  8048 kB" (meminfo, status), "inactive_file 4096" (memory.stat).
std::optional<std::uint64_t> figure(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::string_view line = takeLine(text);
    if (line.size() > key.size() && line.starts_with(key) && (line[key.size()] == ':' || line[key.size()] == ' ')) {
      return number(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == token) return true;
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
  return false;
}

// mountinfo writes blank, tab, newline and backslash in paths as \ooo.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto octal = [&](std::size_t at, char top) { return at < s.size() && s[at] >= '0' && s[at] <= top; };
    if (s[i] == '\\' && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One cgroup hierarchy that can limit memory, and its files.
struct Hierarchy {
  bool v1;
  const char* withoutProc;  // its root below the cgroup mount when /proc is missing
  const char* limitFile;
  const char* usageFile;
  const char* inactiveFileKey;  // v1's total_ figure covers the cgroups below too
};
constexpr Hierarchy kHierarchies[] = {
    {false, "", "memory.max", "memory.current", "inactive_file"},
    {true, "/memory", "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"},
};

// The tool's cgroup in `h`, from /proc/self/cgroup: "ID:CONTROLLERS:PATH"
// lines, the unified hierarchy's "0::PATH".
std::optional<std::string_view> cgroupPath(const Hierarchy& h, std::string_view procCgroup) {
  while (!procCgroup.empty()) {
    const std::string_view line = takeLine(procCgroup);
    const std::size_t c1 = line.find(':');
    const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    if (h.v1 ? hasToken(controllers, "memory") : line.starts_with("0::")) return line.substr(c2 + 1);
  }
  return std::nullopt;
}

// Where `h` is mounted, from /proc/self/mountinfo.
struct CgroupMount {
  std::string root;  // the cgroup shown at the mount point
  std::string point;
};

// "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS"
std::optional<CgroupMount> cgroupMount(const Hierarchy& h, std::string_view mountinfo) {
  while (!mountinfo.empty()) {
    std::string_view line = takeLine(mountinfo);
    std::vector<std::string_view> f;
    while (!line.empty()) {
      const std::size_t blank = line.find(' ');
      if (blank != 0) f.push_back(line.substr(0, blank));
      line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
    }
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 3 >= f.size()) continue;
    if (h.v1 ? f[dash + 1] == "cgroup" && hasToken(f[dash + 3], "memory") : f[dash + 1] == "cgroup2") {
      return CgroupMount{unescapeOctal(f[3]), unescapeOctal(f[4])};
    }
  }
  return std::nullopt;
}

// The directories of the tool's cgroup in `h` and of each ancestor visible
// under its mount, innermost first.
std::vector<std::string> cgroupDirs(const Hierarchy& h, std::string_view procCgroup, std::string_view mountinfo) {
  std::optional<std::string_view> path = cgroupPath(h, procCgroup);
  std::optional<CgroupMount> mount = path ? cgroupMount(h, mountinfo) : std::nullopt;
  if (!mount) return {};
  // Without a cgroup namespace the mount may show a cgroup deeper than the
  // hierarchy's root (a container's own); paths are given from the real root.
  std::string& root = mount->root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root != "/") {
    if (!path->starts_with(root) || (path->size() > root.size() && (*path)[root.size()] != '/')) return {};
    path->remove_prefix(root.size());
  }
  std::string rel(*path);
  std::vector<std::string> dirs;
  for (;;) {
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    dirs.push_back(mount->point + rel);
    if (rel.empty()) return dirs;
    const std::size_t slash = rel.rfind('/');
    rel.erase(slash == std::string::npos ? 0 : slash);
  }
}

}  // namespace

MemoryFacts readMemoryFacts(const std::string& proc, const std::string& cgroupRoot) {
  MemoryFacts facts;
  const std::string meminfo = readSmallFile(proc + "/meminfo");
  facts.physTotal = figure(meminfo, "MemTotal").value_or(0) * 1024;
  facts.physAvailable = figure(meminfo, "MemAvailable").value_or(facts.physTotal / 1024) * 1024;
  if (struct sysinfo info{}; facts.physTotal == 0 && ::sysinfo(&info) == 0) {
    const std::uint64_t unit = info.mem_unit != 0 ? info.mem_unit : 1;
    facts.physTotal = std::uint64_t{info.totalram} * unit;
    facts.physAvailable = (std::uint64_t{info.freeram} + info.bufferram) * unit;
  }

  const std::string procCgroup = readSmallFile(proc + "/self/cgroup");
  const std::string mountinfo = readSmallFile(proc + "/self/mountinfo");
  for (const Hierarchy& h : kHierarchies) {
    const std::vector<std::string> dirs = !procCgroup.empty() ? cgroupDirs(h, procCgroup, mountinfo)
                                                              : std::vector<std::string>{cgroupRoot + h.withoutProc};
    for (const std::string& dir : dirs) {
      // "max" (v2) is no number; v1's "no limit", a number near 2^63, never binds.
      const std::optional<std::uint64_t> limit = number(readSmallFile(dir + "/" + h.limitFile));
      if (!limit) continue;
      const std::uint64_t used = number(readSmallFile(dir + "/" + h.usageFile)).value_or(0);
      const std::uint64_t inactive = figure(readSmallFile(dir + "/memory.stat"), h.inactiveFileKey).value_or(0);
      facts.limits.push_back({*limit, used - std::min(used, inactive)});
    }
  }

  // Both count the whole mapping of held output, which is full when asked.
  const std::string status = readSmallFile(proc + "/self/status");
  const struct {
    int resource;
    const char* key;
  } kProcessLimits[] = {{RLIMIT_AS, "VmSize"}, {RLIMIT_DATA, "VmData"}};
  for (const auto& [resource, key] : kProcessLimits) {
    // RLIM_INFINITY is as large as the address space: a limit that never binds.
    if (rlimit rl{}; ::getrlimit(resource, &rl) == 0) {
      facts.limits.push_back({static_cast<std::uint64_t>(rl.rlim_cur), figure(status, key).value_or(0) * 1024});
    }
  }
  return facts;
}

std::uint64_t machineCeiling(std::uint64_t held) { return heldOutputCeiling(readMemoryFacts(), held); }

}  // namespace tend
