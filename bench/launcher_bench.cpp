// Launcher figures from one run: per-run overhead, capture and print with real writers, standard-error memory.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "change_loop.h"
#include "launcher/run.h"

extern char** environ;

namespace {

const char* const kChild = LAUNCHER_CHILD;
constexpr unsigned long long kGiB = 1ull << 30;

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double cpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double ownCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpuSeconds(u);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "launcher_bench: %s failed\n", what);
    std::exit(1);
  }
}

// The floor every launcher is measured against: vfork, the descriptors moved
// into place, execve. `in` and `out` become 0 and 1 when not negative; every
// other descriptor of ours is close-on-exec.
pid_t launch(const std::vector<const char*>& argv, int in = -1, int out = -1) {
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  const pid_t pid = vfork();
  if (pid == 0) {
    if ((in >= 0 && dup2(in, 0) < 0) || (out >= 0 && dup2(out, 1) < 0)) _exit(126);
    execve(args[0], args.data(), environ);
    _exit(127);
  }
  check(pid > 0, "vfork");
  return pid;
}

// Waits for the child; returns the CPU seconds it used.
double reap(pid_t pid) {
  int status;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) check(errno == EINTR, "waitpid");
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child exit status");
  return cpuSeconds(usage);
}

// Seconds per run of the silent static child: a bare vfork + execve + waitpid
// loop, and what startSubp does for it (run, then report to /dev/null). The two
// alternate run by run, so that load from elsewhere falls on both alike;
// medians drop the outliers it leaves.
void perRunOverhead() {
  constexpr int kRuns = 2000;
  const tend::Command cmd{kChild, {}};
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  check(devNull >= 0, "open /dev/null");
  std::vector<double> bare, ours;
  for (int i = 0; i < kRuns; ++i) {
    double t0 = now();
    reap(launch({kChild}));
    bare.push_back(now() - t0);
    t0 = now();
    const tend::RunResult run = tend::runCommand(cmd);
    tend::reportRun(run, true, true, devNull);
    ours.push_back(now() - t0);
    check(!run.err, "runCommand");
  }
  close(devNull);
  const double b = median(bare), o = median(ours);
  std::printf("per-run overhead: startSubp %.1f us, bare vfork+execve+waitpid %.1f us, ratio %.3f (target <= 1.10)\n",
              o * 1e6, b * 1e6, o / b);
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    check(pipe2(p, O_CLOEXEC) == 0, "pipe2");
    r = p[0];
    w = p[1];
  }
};

// Wall and CPU seconds of one step: on a shared machine the CPU a reader
// spends per byte moves far less with other load than the time it takes.
struct Cost {
  double seconds = 0, cpu = 0;
};

// `writer | cat | ... | cat >/dev/null` with `cats` copies of cat; the CPU is
// that of the last cat, the reader.
Cost pipelineCost(const std::vector<const char*>& writer, int cats) {
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  check(devNull >= 0, "open /dev/null");
  const double t0 = now();
  std::vector<pid_t> pids;
  Pipe first;
  pids.push_back(launch(writer, -1, first.w));
  close(first.w);
  int from = first.r;
  for (int i = 0; i < cats; ++i) {
    Pipe next;
    const bool last = i + 1 == cats;
    pids.push_back(launch({"/bin/cat"}, from, last ? devNull : next.w));
    close(from);
    close(next.w);
    if (last) {
      close(next.r);
    } else {
      from = next.r;
    }
  }
  Cost c;
  for (pid_t p : pids) c.cpu = reap(p);
  c.seconds = now() - t0;
  close(devNull);
  return c;
}

// One run of `writer` through the launcher, printed to a `cat >/dev/null`
// reader: the cost of capturing, and then of printing until the reader has
// read the last byte. The CPU is the launcher's own.
std::pair<Cost, Cost> toolCost(const std::vector<const char*>& writer, unsigned long long bytes) {
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  check(devNull >= 0, "open /dev/null");
  Pipe toReader;
  const pid_t reader = launch({"/bin/cat"}, toReader.r, devNull);
  close(toReader.r);
  close(devNull);
  tend::Command cmd{writer[0], {}};
  for (std::size_t i = 1; i < writer.size(); ++i) cmd.subpArgs.push_back(writer[i]);
  const double t0 = now(), cpu0 = ownCpuSeconds();
  tend::RunResult run = tend::runCommand(cmd);
  const double t1 = now(), cpu1 = ownCpuSeconds();
  check(!run.err && run.out.size() == bytes, "capture");
  tend::reportRun(run, true, true, toReader.w);
  close(toReader.w);
  reap(reader);
  return {{t1 - t0, cpu1 - cpu0}, {now() - t1, ownCpuSeconds() - cpu1}};
}

// What holding 1 GiB in a growing mapping would cost before any byte is
// copied: the first touch of fresh memory (huge pages advised), against a
// write over the same memory once it is there. On a virtual machine whose
// host backs guest memory lazily the first is far slower, and so is every
// capture that holds its output.
void firstTouch() {
  constexpr std::size_t kPage = 4096;
  void* p = mmap(nullptr, kGiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  check(p != MAP_FAILED, "mmap 1 GiB");
  madvise(p, kGiB, MADV_HUGEPAGE);
  auto* bytes = static_cast<volatile char*>(p);
  const double t0 = now();
  for (std::size_t i = 0; i < kGiB; i += kPage) bytes[i] = 1;
  const double t1 = now();
  std::memset(p, 2, kGiB);
  const double t2 = now();
  munmap(p, kGiB);
  const double gb = static_cast<double>(kGiB) / 1e9;
  std::printf("fresh memory, 1 GiB: first touch %.2f GB/s, a write over it afterwards %.2f GB/s (no target)\n",
              gb / (t1 - t0), gb / (t2 - t1));
}

// Capture and print of 1 GiB from a real writer that makes small writes, and
// from the benchmark's own child (1 MiB writes). Each trial runs the tool, the
// writer into a reader (the pipe speed), and the writer through one cat into
// the reader (what the tool stands in for), in turn.
void realWriters() {
  constexpr int kTrials = 5;
  const std::string size = std::to_string(kGiB);
  const std::vector<std::vector<const char*>> writers = {
      {"/usr/bin/head", "-c", size.c_str(), "/dev/zero"},
      {kChild, "out", size.c_str()},
  };
  for (const auto& writer : writers) {
    std::vector<double> capture, captureCpu, print, printCpu, total, direct, directCpu, throughCat;
    for (int trial = 0; trial < kTrials; ++trial) {
      const auto [c, p] = toolCost(writer, kGiB);
      capture.push_back(c.seconds);
      captureCpu.push_back(c.cpu);
      print.push_back(p.seconds);
      printCpu.push_back(p.cpu);
      total.push_back(c.seconds + p.seconds);
      const Cost d = pipelineCost(writer, 1);
      direct.push_back(d.seconds);
      directCpu.push_back(d.cpu);
      throughCat.push_back(pipelineCost(writer, 2).seconds);
    }
    const double gb = static_cast<double>(kGiB) / 1e9;
    std::printf(
        "%s (1 GiB): capture %.2f GB/s, print %.2f GB/s, writer into reader %.2f GB/s "
        "(capture ratio %.2f, target >= 1.0)\n",
        writer[0], gb / median(capture), gb / median(print), gb / median(direct), median(direct) / median(capture));
    std::printf("  CPU: capture %.3f s, print %.3f s, the reader cat %.3f s\n", median(captureCpu), median(printCpu),
                median(directCpu));
    std::printf(
        "  command start to the reader's last byte %.3f s, writer | cat | reader %.3f s, ratio %.2f "
        "(target <= 1.5)\n",
        median(total), median(throughCat), median(total) / median(throughCat));
  }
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

// With an argument, only the parts named: overhead, writers, memory.
int main(int argc, char** argv) {
  auto wanted = [&](const char* part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], part) == 0) return true;
    }
    return false;
  };
  if (wanted("memory")) stderrMemory();
  if (wanted("overhead")) perRunOverhead();
  if (wanted("writers")) {
    firstTouch();
    realWriters();
  }
  return 0;
}
