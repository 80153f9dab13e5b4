// The thin layer of the memory rule: small files read whole, then parsed.
#include "launcher/memory_facts.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <charconv>

namespace tend {
namespace {

constexpr std::uint64_t kMaxPlausible = std::uint64_t{1} << 62;

// The whole of a small file, or nothing when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::uint64_t> number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

// Each line of `text` in turn.
template <class F>
void forEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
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

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The limit of each directory that has one, with its use less the file cache
// the kernel can reclaim (which counts as used but does not stand in the way).
void addLimits(std::vector<MemoryLimit>& out, const std::vector<std::string>& dirs, const char* limitFile,
               const char* usageFile, const char* inactiveFileKey) {
  for (const std::string& dir : dirs) {
    const std::optional<std::string> limitText = readSmallFile(dir + "/" + limitFile);
    if (!limitText) continue;
    const std::optional<std::uint64_t> limit = limitFigure(*limitText);
    if (!limit || *limit == kUnlimited) continue;
    const std::optional<std::string> usageText = readSmallFile(dir + "/" + usageFile);
    const std::optional<std::uint64_t> usage = usageText ? number(*usageText) : std::nullopt;
    // A limit whose use cannot be read is taken as used up only in part: the
    // process's own figures still bound it.
    std::uint64_t used = usage.value_or(0);
    if (const std::optional<std::string> stat = readSmallFile(dir + "/memory.stat")) {
      used -= std::min(used, statFigure(*stat, inactiveFileKey).value_or(0));
    }
    out.push_back({*limit, used});
  }
}

MemoryLimit rlimitFigure(int resource) {
  rlimit rl{};
  if (::getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return {};
  return {static_cast<std::uint64_t>(rl.rlim_cur), 0};
}

}  // namespace

std::optional<std::uint64_t> kibFigure(std::string_view text, std::string_view key) {
  std::optional<std::uint64_t> found;
  forEachLine(text, [&](std::string_view line) {
    if (found || line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') return;
    const std::optional<std::uint64_t> kib = number(line.substr(key.size() + 1));
    if (kib && *kib < kMaxPlausible / 1024) found = *kib * 1024;
  });
  return found;
}

std::optional<std::uint64_t> statFigure(std::string_view text, std::string_view key) {
  std::optional<std::uint64_t> found;
  forEachLine(text, [&](std::string_view line) {
    if (found || line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ' ') return;
    found = number(line.substr(key.size() + 1));
  });
  return found;
}

std::optional<std::uint64_t> limitFigure(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text == "max") return kUnlimited;
  const std::optional<std::uint64_t> v = number(text);
  if (!v) return std::nullopt;
  return *v >= kMaxPlausible ? kUnlimited : *v;
}

CgroupPaths parseProcCgroup(std::string_view text) {
  CgroupPaths paths;
  forEachLine(text, [&](std::string_view line) {
    // "ID:CONTROLLERS:PATH"; the unified hierarchy is "0::PATH".
    const std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) return;
    const std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return;
    const std::string_view id = line.substr(0, c1);
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string path(line.substr(c2 + 1));
    if (id == "0" && controllers.empty()) {
      if (!paths.unified) paths.unified = path;
    } else if (hasToken(controllers, "memory")) {
      if (!paths.memoryV1) paths.memoryV1 = path;
    }
  });
  return paths;
}

CgroupMounts parseMountinfo(std::string_view text) {
  CgroupMounts mounts;
  forEachLine(text, [&](std::string_view line) {
    // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS"
    const std::vector<std::string_view> f = fields(line);
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) return;
    const std::string_view type = f[dash + 1];
    const std::string_view superOptions = dash + 3 < f.size() ? f[dash + 3] : std::string_view();
    CgroupMount m{unescapeOctal(f[4]), unescapeOctal(f[3])};
    if (type == "cgroup2") {
      if (!mounts.unified) mounts.unified = std::move(m);
    } else if (type == "cgroup" && hasToken(superOptions, "memory")) {
      if (!mounts.memoryV1) mounts.memoryV1 = std::move(m);
    }
  });
  return mounts;
}

std::vector<std::string> cgroupDirs(const CgroupMount& mount, std::string_view path) {
  // Without a cgroup namespace the mount may show a cgroup deeper than the
  // hierarchy's root (a container's own); paths are given from the real root.
  std::string_view root = mount.root;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root != "/") {
    if (!path.starts_with(root) || (path.size() > root.size() && path[root.size()] != '/')) return {};
    path.remove_prefix(root.size());
  }
  std::vector<std::string> dirs;
  std::string rel(path);
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  for (;;) {
    dirs.push_back(mount.mountPoint + rel);
    if (rel.empty()) break;
    const std::size_t slash = rel.rfind('/');
    rel.erase(slash == std::string::npos ? 0 : slash);
  }
  return dirs;
}

MemoryFacts readMemoryFacts(const FactPaths& paths) {
  MemoryFacts facts;
  if (const std::optional<std::string> meminfo = readSmallFile(paths.proc + "/meminfo")) {
    facts.physTotal = kibFigure(*meminfo, "MemTotal").value_or(0);
    facts.physAvailable = kibFigure(*meminfo, "MemAvailable").value_or(facts.physTotal);
  } else if (struct sysinfo info{}; ::sysinfo(&info) == 0) {
    const std::uint64_t unit = info.mem_unit != 0 ? info.mem_unit : 1;
    facts.physTotal = static_cast<std::uint64_t>(info.totalram) * unit;
    facts.physAvailable = (static_cast<std::uint64_t>(info.freeram) + info.bufferram) * unit;
  }

  facts.addressSpace = rlimitFigure(RLIMIT_AS);
  facts.data = rlimitFigure(RLIMIT_DATA);
  if (facts.addressSpace.limit != kUnlimited || facts.data.limit != kUnlimited) {
    if (const std::optional<std::string> status = readSmallFile(paths.proc + "/self/status")) {
      facts.addressSpace.used = kibFigure(*status, "VmSize").value_or(0);
      facts.data.used = kibFigure(*status, "VmData").value_or(0);
    }
  }

  const std::optional<std::string> cgroupText = readSmallFile(paths.proc + "/self/cgroup");
  if (!cgroupText) {
    addLimits(facts.cgroups, {paths.cgroupRoot}, "memory.max", "memory.current", "inactive_file");
    addLimits(facts.cgroups, {paths.cgroupRoot + "/memory"}, "memory.limit_in_bytes", "memory.usage_in_bytes",
              "total_inactive_file");
    return facts;
  }
  const CgroupPaths cgroups = parseProcCgroup(*cgroupText);
  if (!cgroups.unified && !cgroups.memoryV1) return facts;
  const std::optional<std::string> mountText = readSmallFile(paths.proc + "/self/mountinfo");
  if (!mountText) return facts;
  const CgroupMounts mounts = parseMountinfo(*mountText);
  if (cgroups.unified && mounts.unified) {
    addLimits(facts.cgroups, cgroupDirs(*mounts.unified, *cgroups.unified), "memory.max", "memory.current",
              "inactive_file");
  }
  if (cgroups.memoryV1 && mounts.memoryV1) {
    addLimits(facts.cgroups, cgroupDirs(*mounts.memoryV1, *cgroups.memoryV1), "memory.limit_in_bytes",
              "memory.usage_in_bytes", "total_inactive_file");
  }
  return facts;
}

std::uint64_t machineOutputBudget(std::uint64_t held, std::uint64_t mapped) {
  return outputBudget(readMemoryFacts(), held, mapped);
}

}  // namespace tend
