// Tests of the reading of memory figures from the kernel's files, as /proc and the cgroup mounts lay them out.
#include "output_limit/memory_facts.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <utility>

#include "testing/qemu_user.h"
#include "testing/temp_dir.h"

namespace tend {
namespace {

constexpr std::uint64_t mib(std::uint64_t n) { return n << 20; }

// The limits read, less the two of the process that always come last.
std::vector<std::pair<std::uint64_t, std::uint64_t>> cgroupLimits(const MemoryFacts& facts) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::size_t i = 0; i + 2 < facts.limits.size(); ++i)
    out.emplace_back(facts.limits[i].limit, facts.limits[i].used);
  return out;
}

TEST(MemoryFacts, FiguresAreReadThroughProc) {
  using Limits = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const std::string meminfo = "MemTotal:       24683544 kB\nMemFree:        23880000 kB\nMemAvailable:   23753616 kB\n";
  const std::string status = "Name:\ttend\nVmPeak:\t  20000 kB\nVmSize:\t   10240 kB\nVmData:\t    2048 kB\n";
  // "@" stands for the test's directory in mountinfo.
  const std::string mountinfo =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "30 25 0:26 / @/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu\n"
      "31 25 0:27 /docker/x @/mem\\040ory rw,relatime shared:10 master:2 - cgroup cgroup rw,memory\n"
      "32 25 0:28 / @/unified rw,relatime - cgroup2 cgroup2 rw\n"
      "33 25 0:29 / @/elsewhere rw - cgroup2 cgroup2 rw\n";
  struct Case {
    const char* what;
    std::string procCgroup;
    std::vector<std::pair<std::string, std::string>> files;  // below the test's directory
    Limits want;
  };
  const Case cases[] = {
      {"v2, nested limits innermost first",
       "0::/a/b\n",
       {{"unified/a/b/memory.max", "536870912\n"},
        {"unified/a/b/memory.current", "104857600\n"},
        {"unified/a/b/memory.stat", "anon 100\ninactive_file 4194304\nactive_file 7\n"},
        {"unified/a/memory.max", "max\n"},
        {"unified/memory.max", "1073741824\n"},
        {"unified/memory.current", "209715200\n"}},
       {{mib(512), mib(96)}, {mib(1024), mib(200)}}},
      // Without a cgroup namespace the v1 mount shows the container's cgroup as its root.
      {"v1 in a container",
       "5:cpu,cpuacct:/\n4:cpuset,memory,pids:/docker/x/y\n0::/\n",
       {{"mem ory/y/memory.limit_in_bytes", "268435456\n"},
        {"mem ory/y/memory.usage_in_bytes", "10485760\n"},
        {"mem ory/y/memory.stat", "cache 1\ninactive_file 1\ntotal_inactive_file 2097152\n"},
        {"mem ory/memory.limit_in_bytes", "9223372036854771712\n"}},
       {{mib(256), mib(8)}, {9223372036854771712u, 0}}},
      {"v1 path outside the mount's root", "4:memory:/docker/xy\n", {{"mem ory/memory.limit_in_bytes", "1000\n"}}, {}},
      {"no memory hierarchy", "2:name=systemd:/x\n1:cpu:/y\n", {{"unified/memory.max", "1000\n"}}, {}},
  };
  for (const Case& c : cases) {
    TempDir root;
    root.write("proc/meminfo", meminfo, 0644);
    root.write("proc/self/status", status, 0644);
    root.write("proc/self/cgroup", c.procCgroup, 0644);
    std::string mounts = mountinfo;
    for (std::size_t at; (at = mounts.find('@')) != std::string::npos;) mounts.replace(at, 1, root.path());
    root.write("proc/self/mountinfo", mounts, 0644);
    for (const auto& [rel, text] : c.files) root.write(rel, text, 0644);

    const MemoryFacts facts = readMemoryFacts(root / "proc", root / "no-cgroup");
    EXPECT_EQ(facts.physTotal, 24683544ull * 1024) << c.what;
    EXPECT_EQ(facts.physAvailable, 23753616ull * 1024) << c.what;
    EXPECT_EQ(cgroupLimits(facts), c.want) << c.what;
    ASSERT_GE(facts.limits.size(), 2u) << c.what;
    EXPECT_EQ(facts.limits.end()[-2].used, 10240u * 1024) << c.what;  // RLIMIT_AS against VmSize
    EXPECT_EQ(facts.limits.end()[-1].used, 2048u * 1024) << c.what;   // RLIMIT_DATA against VmData
  }
}

TEST(MemoryFacts, WithoutProcTheMachineAndTheCgroupAtTheMountsRootStillCount) {
  // A bare chroot or a minimal container: no /proc, the cgroup files of the
  // container's own cgroup at the root of the mount (v2), or of the memory
  // hierarchy's mount (v1).
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
  };
  const Case cases[] = {
      {"v2",
       {{"memory.max", "536870912\n"}, {"memory.current", "104857600\n"}, {"memory.stat", "inactive_file 4194304\n"}},
       {{mib(512), mib(96)}}},
      {"v2 unlimited", {{"memory.max", "max\n"}, {"memory.current", "104857600\n"}}, {}},
      {"v1",
       {{"memory/memory.limit_in_bytes", "268435456\n"},
        {"memory/memory.usage_in_bytes", "10485760\n"},
        {"memory/memory.stat", "cache 1\ntotal_inactive_file 2097152\n"}},
       {{mib(256), mib(8)}}},
      {"no cgroup files", {}, {}},
  };
  struct sysinfo info {};
  ASSERT_EQ(::sysinfo(&info), 0);
  for (const Case& c : cases) {
    TempDir root;
    for (const auto& [rel, text] : c.files) root.write("cgroup/" + rel, text, 0644);
    const MemoryFacts facts = readMemoryFacts(root / "no-proc", root / "cgroup");
    EXPECT_EQ(facts.physTotal, std::uint64_t{info.totalram} * info.mem_unit) << c.what;
    EXPECT_GT(facts.physAvailable, 0u) << c.what;
    // qemu-user cuts the kernel's figures to 32 bits for a 32-bit program,
    // where a 32-bit kernel scales mem_unit up: on a large machine the
    // emulated figures disagree with each other.
    if (qemuUser() == nullptr) {
      EXPECT_LE(facts.physAvailable, facts.physTotal) << c.what;
    }
    EXPECT_EQ(cgroupLimits(facts), c.want) << c.what;
  }
}

}  // namespace
}  // namespace tend
