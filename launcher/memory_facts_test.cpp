// Tests of reading the memory figures out of the kernel's files.
#include "launcher/memory_facts.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include "testing/temp_dir.h"

namespace tend {
namespace {

using Figure = std::optional<std::uint64_t>;

TEST(MemoryFacts, Figures) {
  // "Mem" begins every line here yet is the key of none, so its case below fails if a lookup
  // accepts a prefix.
  const std::string meminfo =
      "MemTotal:       24683544 kB\nMemFree:        23880000 kB\nMemAvailable:   23753616 kB\n"
      "MemAvailableX:  1 kB\n";
  // Tabs and padding spaces stand between the colon and the number here, and both must be skipped:
  // VmSize comes out as 10240 * 1024 = 10485760 bytes.
  const std::string status = "Name:\ttend\nVmPeak:\t  20000 kB\nVmSize:\t   10240 kB\nVmData:\t    2048 kB\n";
  // "file" ends three of these keys and equals none, so matching has to start at the beginning of
  // a line as well as stop at the end of the key.
  const std::string stat = "anon 100\ntotal_inactive_file 900\ninactive_file 300\nactive_file 7\n";
  struct Case {
    std::string text, key;
    bool kib;
    Figure want;
  };
  const Case cases[] = {
      {meminfo, "MemTotal", true, Figure{24683544ull * 1024}},
      {meminfo, "MemAvailable", true, Figure{23753616ull * 1024}},
      {meminfo, "Mem", true, std::nullopt},
      {meminfo, "SwapTotal", true, std::nullopt},
      {status, "VmSize", true, Figure{10240ull * 1024}},
      {status, "VmData", true, Figure{2048ull * 1024}},
      {stat, "inactive_file", false, Figure{300}},  // not the total_ line before it
      {stat, "total_inactive_file", false, Figure{900}},
      {stat, "file", false, std::nullopt},
  };
  // The flag picks the parser because the units differ: kibFigure scales by 1024, while statFigure
  // returns the number as written.
  for (const Case& c : cases) EXPECT_EQ(c.kib ? kibFigure(c.text, c.key) : statFigure(c.text, c.key), c.want) << c.key;

  // An unreadable limit (nullopt) must stay distinct from kUnlimited. The long number is 2^63 -
  // 4096, so comparing with 2^63 itself would miss it.
  const std::pair<std::string, Figure> limits[] = {
      {"max\n", Figure{kUnlimited}},
      {"268435456\n", Figure{268435456}},
      {"9223372036854771712\n", Figure{kUnlimited}},  // v1's "no limit"
      {"", std::nullopt},
      {"lots\n", std::nullopt},
  };
  for (const auto& [text, want] : limits) EXPECT_EQ(limitFigure(text), want) << text;
}

TEST(MemoryFacts, CgroupPaths) {
  struct Case {
    std::string text;
    std::optional<std::string> unified, memoryV1;
  };
  // Each line is id:controllers:path, and the unified hierarchy is the one with an empty
  // controller list. Its path "/" in the second case is a real answer, not an absence. "memory"
  // must be found anywhere in the comma-separated list, as in the third case.
  const Case cases[] = {
      {"0::/user.slice/session-1.scope\n", "/user.slice/session-1.scope", std::nullopt},
      {"5:cpu,cpuacct:/\n4:memory:/process_api/cb98\n0::/\n", "/", "/process_api/cb98"},
      {"3:cpuset,memory,pids:/docker/abc\n", std::nullopt, "/docker/abc"},
      {"2:name=systemd:/x\n1:cpu:/y\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const CgroupPaths p = parseProcCgroup(c.text);
    EXPECT_EQ(p.unified, c.unified) << c.text;
    EXPECT_EQ(p.memoryV1, c.memoryV1) << c.text;
  }
}

TEST(MemoryFacts, CgroupMounts) {
  // The optional fields before " - " number none, one or two here, so the file system type can
  // only be located from that separator. The cpu mount must not pass for the memory one, and \040
  // is the kernel's octal escape for a space in a path.
  const std::string mountinfo =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "30 25 0:26 / /sys/fs/cgroup/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu\n"
      "31 25 0:27 /docker/abc /sys/fs/cgroup/mem\\040ory rw,relatime shared:10 master:2 - cgroup cgroup "
      "rw,memory\n"
      "32 25 0:28 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"
      "33 25 0:29 / /elsewhere rw - cgroup2 cgroup2 rw\n";
  const CgroupMounts m = parseMountinfo(mountinfo);
  // ASSERT rather than EXPECT, since the next lines dereference the optional.
  ASSERT_TRUE(m.unified);
  EXPECT_EQ(m.unified->mountPoint, "/sys/fs/cgroup/unified");
  EXPECT_EQ(m.unified->root, "/");
  ASSERT_TRUE(m.memoryV1);
  EXPECT_EQ(m.memoryV1->mountPoint, "/sys/fs/cgroup/mem ory");
  EXPECT_EQ(m.memoryV1->root, "/docker/abc");
  EXPECT_FALSE(parseMountinfo("22 1 0:21 / /proc rw - proc proc rw\n").unified);
}

TEST(MemoryFacts, CgroupDirectoriesInnermostFirst) {
  struct Case {
    CgroupMount mount;
    std::string path;
    std::vector<std::string> want;
  };
  // The mount's root is taken off the path and the rest is put under the mount point: /docker/x/y
  // less /docker/x leaves /y, giving /m/y and then /m. The prefix must end at a path component, so
  // /docker/xy is not inside /docker/x.
  const Case cases[] = {
      {{"/m", "/"}, "/a/b", {"/m/a/b", "/m/a", "/m"}},
      {{"/m", "/"}, "/", {"/m"}},
      // Without a cgroup namespace: the mount shows the container's cgroup as its root.
      {{"/m", "/docker/x"}, "/docker/x/y", {"/m/y", "/m"}},
      {{"/m", "/docker/x"}, "/docker/x", {"/m"}},
      {{"/m", "/docker/x"}, "/docker/xy", {}},
      {{"/m", "/docker/x"}, "/other", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(cgroupDirs(c.mount, c.path), c.want) << c.mount.root << " " << c.path;
}

TEST(MemoryFacts, WithoutProcTheMachineAndTheCgroupAtTheMountsRootStillCount) {
  // A bare chroot or a minimal container: no /proc, the cgroup files of the
  // container's own cgroup at the root of the mount (v2), or of the memory
  // hierarchy's mount (v1).
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<MemoryLimit> want;
  };
  // The use expected is the usage file less the reclaimable file cache: 104857600 - 4194304 is 96
  // MiB for v2, and 10485760 - 2097152 is 8 MiB for v1, where the cache figure is
  // total_inactive_file. A cgroup without a limit adds no entry at all.
  const Case cases[] = {
      {"v2",
       {{"memory.max", "536870912\n"}, {"memory.current", "104857600\n"}, {"memory.stat", "inactive_file 4194304\n"}},
       {{512 * kMiB, 96 * kMiB}}},
      {"v2 unlimited", {{"memory.max", "max\n"}, {"memory.current", "104857600\n"}}, {}},
      {"v1",
       {{"memory/memory.limit_in_bytes", "268435456\n"},
        {"memory/memory.usage_in_bytes", "10485760\n"},
        {"memory/memory.stat", "cache 1\ntotal_inactive_file 2097152\n"}},
       {{256 * kMiB, 8 * kMiB}}},
      {"v1 unlimited", {{"memory/memory.limit_in_bytes", "9223372036854771712\n"}}, {}},
      {"no cgroup files", {}, {}},
  };
  struct sysinfo info {};
  ASSERT_EQ(::sysinfo(&info), 0);
  for (const Case& c : cases) {
    // A fresh directory for each case keeps one case's cgroup files from being found by the next.
    TempDir root;
    for (const auto& [rel, text] : c.files) root.write("cgroup/" + rel, text, 0644);
    // Nothing creates "no-proc", which is what forces the sysinfo() fallback.
    const MemoryFacts facts = readMemoryFacts({root / "no-proc", root / "cgroup"});
    EXPECT_EQ(facts.physTotal, std::uint64_t{info.totalram} * info.mem_unit) << c.what;
    // Free memory moves between the two sysinfo() calls, so it is only bounded, while the total
    // can be compared exactly.
    EXPECT_GT(facts.physAvailable, 0u) << c.what;
    EXPECT_LE(facts.physAvailable, facts.physTotal) << c.what;
    // Stops the test on a size mismatch, before the loop below could index past the end of
    // facts.cgroups.
    ASSERT_EQ(facts.cgroups.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(facts.cgroups[i].limit, c.want[i].limit) << c.what;
      EXPECT_EQ(facts.cgroups[i].used, c.want[i].used) << c.what;
    }
  }
}

}  // namespace
}  // namespace tend
