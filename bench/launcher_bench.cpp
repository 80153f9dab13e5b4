// Launcher figures from one run: per-run overhead, capture throughput, standard-error memory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/run.h"

extern char** environ;

namespace {

const char* const kChild = LAUNCHER_CHILD;

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "launcher_bench: %s failed\n", what);
    std::exit(1);
  }
}

pid_t spawnPlain(const char* file, std::vector<const char*> argv, posix_spawn_file_actions_t* fa) {
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, file, fa, nullptr, const_cast<char**>(argv.data()), environ);
  check(rc == 0, "posix_spawn");
  return pid;
}

void reap(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0) check(errno == EINTR, "waitpid");
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child exit status");
}

// Seconds per run of the silent child: a bare posix_spawn + waitpid loop, and
// runCommand. The two alternate run by run, so that load from elsewhere falls
// on both alike; medians drop the outliers it leaves.
void perRunOverhead() {
  constexpr int kRuns = 2000;
  const tend::Command cmd{kChild, {}};
  std::vector<double> bare, ours;
  for (int i = 0; i < kRuns; ++i) {
    double t0 = now();
    reap(spawnPlain(kChild, {kChild}, nullptr));
    bare.push_back(now() - t0);
    t0 = now();
    check(!tend::runCommand(cmd).err, "runCommand");
    ours.push_back(now() - t0);
  }
  const double b = median(bare), o = median(ours);
  std::printf("per-run overhead: startSubp %.1f us, bare posix_spawn+waitpid %.1f us, ratio %.3f (target <= 1.10)\n",
              o * 1e6, b * 1e6, o / b);
}

// Seconds for `cat > /dev/null` to read `bytes` from the child through a pipe.
double catSeconds(const std::string& bytes) {
  int p[2];
  check(pipe2(p, O_CLOEXEC) == 0, "pipe2");
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  check(devNull >= 0, "open /dev/null");
  const double t0 = now();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  const pid_t writer = spawnPlain(kChild, {kChild, "out", bytes.c_str()}, &fa);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  posix_spawn_file_actions_adddup2(&fa, devNull, 1);
  const pid_t reader = spawnPlain("/bin/cat", {"cat"}, &fa);
  posix_spawn_file_actions_destroy(&fa);
  close(p[0]);
  close(p[1]);
  close(devNull);
  reap(writer);
  reap(reader);
  return now() - t0;
}

void captureThroughput() {
  constexpr double kBytes = 1024.0 * 1024 * 1024;
  const std::string bytes = std::to_string(static_cast<unsigned long long>(kBytes));
  const tend::Command cmd{kChild, {"out", bytes}};
  double bestCat = 1e9, bestOurs = 1e9;
  for (int trial = 0; trial < 5; ++trial) {
    bestCat = std::min(bestCat, catSeconds(bytes));
    const double t0 = now();
    tend::RunResult run = tend::runCommand(cmd);
    const double t = now() - t0;
    check(!run.err && run.out.view().size() == static_cast<std::size_t>(kBytes), "1 GiB capture");
    bestOurs = std::min(bestOurs, t);
  }
  std::printf("capture of 1 GiB: startSubp %.2f GB/s, cat > /dev/null %.2f GB/s, ratio %.3f (target >= 0.40)\n",
              kBytes / bestOurs / 1e9, kBytes / bestCat / 1e9, bestCat / bestOurs);
}

long peakKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  check(f != nullptr, "open /proc/self/status");
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  check(kib >= 0, "VmHWM");
  return kib;
}

// The peak resident size during one run, measured from a reset peak.
long runPeakKiB(const tend::Command& cmd) {
  const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  check(fd >= 0 && write(fd, "5", 1) == 1, "reset peak via /proc/self/clear_refs");
  close(fd);
  tend::RunResult run = tend::runCommand(cmd);
  check(!run.err, "stderr run");
  return peakKiB();
}

void stderrMemory() {
  constexpr long kSmallFixedKiB = 16;
  const tend::Command silent{kChild, {}};
  const tend::Command loud{kChild, {"err", "100000000"}};
  // The silent runs touch the code paths and the heap first, so that the
  // difference is what the loud run needs beyond them, the first time.
  runPeakKiB(silent);
  const long base = runPeakKiB(silent);
  const long loudPeak = runPeakKiB(loud);
  std::printf(
      "peak memory, 100 MB to standard error: %ld KiB, silent command: %ld KiB, +%ld KiB (target <= 64 + %ld KiB)\n",
      loudPeak, base, loudPeak - base, kSmallFixedKiB);
}

}  // namespace

int main() {
  stderrMemory();
  perRunOverhead();
  captureThroughput();
  return 0;
}
