// Tests of whole runs of real commands.
#include "launcher/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/sys_error.h"
#include "testing/error_text.h"
#include "testing/eventually.h"
#include "testing/qemu_user.h"
#include "testing/state_guards.h"
#include "testing/temp_dir.h"

namespace tend {
namespace {

const std::string kSystemPath = "/usr/local/bin:/usr/bin:/bin";

RunResult run(const Command& cmd, const std::string& path = kSystemPath) {
  RunSettings s = currentSettings();
  s.pathEnv = path;
  return runCommand(cmd, s);
}

Command sh(const std::string& script) { return {"sh", {"-c", script}}; }

TEST(Run, FailureTexts) {
  TempDir dir;
  const std::string noShebang = dir.write("bin/noshebang", "echo ran\n");
  const std::string noPerm = dir.write("bin/noperm", "#!/bin/sh\necho ran\n", 0644);
  const std::string badInterp = dir.write("bin/badinterp", "#!/no/such/interpreter\n");
  struct Case {
    Command cmd;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {{"", {}}, kSystemPath, "exec: no command"},
      {{"no-such-program-here", {}}, kSystemPath, "exec: \"no-such-program-here\": executable file not found in $PATH"},
      {{"sh", {"-c", "true"}}, "", "exec: \"sh\": executable file not found in $PATH"},
      {{"/", {}}, kSystemPath, "exec: \"/\": is a directory"},
      {{noShebang, {}}, "", "fork/exec " + noShebang + ": exec format error"},
      {{"noshebang", {}}, dir / "bin", "fork/exec " + noShebang + ": exec format error"},  // the resolved path
      {{noPerm, {}}, "", "fork/exec " + noPerm + ": permission denied"},
      {{badInterp, {}}, "", "fork/exec " + badInterp + ": no such file or directory"},
      {{"/no/such/program", {}}, kSystemPath, "fork/exec /no/such/program: no such file or directory"},
      {{dir.path() + "/", {}}, kSystemPath, "fork/exec " + dir.path() + "/: permission denied"},
      // A name from outside cannot forge a log line through the error text.
      {{"./x\n2026/01/01 00:00:00 Update:  forged", {}},
       kSystemPath,
       "fork/exec ./x\\n2026/01/01 00:00:00 Update:  forged: no such file or directory"},
      {sh("echo out; exit 3"), kSystemPath, "exit status 3"},
      {sh("exit 255"), kSystemPath, "exit status 255"},
      {sh("kill -KILL $$"), kSystemPath, "signal: killed"},
      {sh("kill -TERM $$"), kSystemPath, "signal: terminated"},
      {{"/bin/sh", {"-c", "exit 0"}}, "", "<nil>"},  // names with "/" run without PATH
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.cmd, c.path);
    EXPECT_EQ(text(r.err), c.want) << c.cmd.subpCmd << " " << ::testing::PrintToString(c.cmd.subpArgs);
    if (c.want.starts_with("exec: ") || c.want.starts_with("fork/exec ")) {
      EXPECT_EQ(r.out.view(), "");
    }
  }
}

TEST(Run, PathUnsetOrEmptyRefusesBareNames) {
  const EnvGuard path("PATH");
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    path.set(value);
    EXPECT_EQ(text(runCommand(sh("true")).err), "exec: \"sh\": executable file not found in $PATH");
    EXPECT_EQ(text(runCommand({"/bin/sh", {"-c", "true"}}).err), "<nil>");
  }
}

TEST(Run, DescriptorShortageIsReported) {
  // With the limit at the lowest free descriptor plus `spare`, the run's
  // n-th new descriptor is the first refused: the null device, then the two
  // output pipes.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const std::pair<int, std::string> cases[] = {
      {0, "open /dev/null: too many open files"},
      {1, "pipe2: too many open files"},
      {3, "pipe2: too many open files"},
  };
  for (const auto& [spare, want] : cases) {
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const RunResult r = run({"/bin/true", {}});
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(text(r.err), want) << spare;
  }
  EXPECT_EQ(text(run({"/bin/true", {}}).err), "<nil>");  // nothing was left open
  const int after = ::dup(0);
  EXPECT_EQ(after, lowestFree);
  ::close(after);
}

TEST(Run, FailedWaitIsReported) {
  // With SIGCHLD ignored the kernel reaps children itself and waitpid finds none.
  RunResult r;
  {
    const SignalActionGuard chld(SIGCHLD);
    ASSERT_TRUE(chld.set(SIG_IGN));
    r = run(sh("echo out"));
  }
  EXPECT_EQ(text(r.err), "wait: no child processes");
  EXPECT_EQ(r.out.view(), "out\n");
}

TEST(Run, NamesAreQuotedInRefusals) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {"ctl\x01\x1f\x7f", R"("ctl\x01\x1f\x7f")"},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable stays
      {"zw\xe2\x80\x8b", R"("zw\u200b")"},
  };
  for (const auto& [name, quoted] : cases) {
    EXPECT_EQ(text(run({name, {}}, dir.path()).err), "exec: " + quoted + ": executable file not found in $PATH");
  }
}

TEST(Run, RelativeMatchIsRefusedUnlessAnAbsoluteOneComesFirst) {
  TempDir dir;
  const std::string marker = dir / "ran";
  const std::string script = "#!/bin/sh\necho $0\ntouch " + marker + "\n";
  dir.write("cwd/tool", script);
  dir.write("abs/tool", script);
  const WorkingDirGuard cwd;
  std::filesystem::current_path(dir / "cwd");

  const RunResult refused = run({"tool", {}}, ":" + (dir / "abs"));
  EXPECT_EQ(text(refused.err), "exec: \"tool\": cannot run executable found relative to current directory");
  EXPECT_FALSE(std::filesystem::exists(marker));

  const RunResult ran = run({"tool", {}}, (dir / "abs") + ":");
  EXPECT_EQ(text(ran.err), "<nil>");
  EXPECT_EQ(ran.out.view(), dir / "abs/tool\n");
}

TEST(Run, ProgramInstalledBetweenRunsIsFound) {
  TempDir dir;
  std::filesystem::create_directory(dir / "bin");
  const std::string path = (dir / "bin") + ":" + kSystemPath;
  EXPECT_EQ(text(run({"late-tool", {}}, path).err), "exec: \"late-tool\": executable file not found in $PATH");
  dir.write("bin/late-tool", "#!/bin/sh\necho installed\n");
  const RunResult r = run({"late-tool", {}}, path);
  EXPECT_EQ(text(r.err), "<nil>");
  EXPECT_EQ(r.out.view(), "installed\n");
}

TEST(Run, ArgumentsReachTheChildAsWritten) {
  // Element 0 is the name as written, not the path found for it.
  const RunResult r = run(sh("cat /proc/$$/cmdline; echo; pwd -P"));
  EXPECT_EQ(text(r.err), "<nil>");
  static const char kArgv[] = "sh\0-c\0cat /proc/$$/cmdline; echo; pwd -P\0\n";
  const std::string want = std::string(kArgv, sizeof kArgv - 1) +
                           std::filesystem::canonical(std::filesystem::current_path()).string() + "\n";
  EXPECT_EQ(r.out.view(), want);
}

TEST(Run, StandardInputIsAtEndOfFile) {
  const RunResult r = run(sh("if read line; then echo got; else echo eof; fi; readlink /proc/$$/fd/0"));
  EXPECT_EQ(r.out.view(), "eof\n/dev/null\n");
}

// The descriptors of this process that a child would inherit.
std::set<int> inheritableFds() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

TEST(Run, ChildHoldsOnlyItsOwnThreeDescriptors) {
  const std::set<int> before = inheritableFds();
  const RunResult r = run({"ls", {"-l", "/proc/self/fd"}});
  ASSERT_EQ(text(r.err), "<nil>");
  std::map<int, std::string> child;
  std::istringstream lines{std::string(r.out.view())};
  for (std::string line; std::getline(lines, line);) {
    // "lr-x------ 1 root root 64 Jan  1 00:00 0 -> /dev/null"
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    const std::size_t numAt = line.rfind(' ', arrow - 1) + 1;
    // ls's own handle on the directory it lists is not ours to judge.
    if (!target.starts_with("/proc/")) child[std::stoi(line.substr(numAt, arrow - numAt))] = target;
  }
  EXPECT_EQ(child[0], "/dev/null");
  EXPECT_TRUE(child[1].starts_with("pipe:"));
  EXPECT_TRUE(child[2].starts_with("pipe:"));
  EXPECT_NE(child[1], child[2]);
  for (const auto& [fd, target] : child) {
    if (fd > 2) {
      EXPECT_TRUE(before.count(fd)) << "fd " << fd << " -> " << target << " leaked into the child";
    }
  }
}

TEST(Run, EnvironmentReachesTheChildAsGiven) {
  std::string a = "A=1", b = "B=2", bare = "BARE";
  char* env[] = {a.data(), b.data(), bare.data(), nullptr};
  RunSettings s = currentSettings();
  s.pathEnv = kSystemPath;
  s.envp = env;
  const RunResult r = runCommand({"/usr/bin/env", {}}, s);
  EXPECT_EQ(r.out.view(), "A=1\nB=2\nBARE\n");
  char* none[] = {nullptr};
  s.envp = none;
  EXPECT_EQ(runCommand({"/usr/bin/env", {}}, s).out.view(), "");
}

TEST(Run, FloodingEitherStreamNeverBlocks) {
  // Far past a pipe's capacity on each stream, in both orders.
  constexpr std::size_t kBytes = 3'000'000;
  const std::string n = std::to_string(kBytes);
  for (const std::string& script : {"head -c " + n + " /dev/zero | tr '\\0' e >&2; head -c " + n + " /dev/zero",
                                    "head -c " + n + " /dev/zero; head -c " + n + " /dev/zero | tr '\\0' e >&2"}) {
    const RunResult r = run(sh(script));
    EXPECT_EQ(text(r.err), "<nil>");
    EXPECT_TRUE(r.out.view() == std::string(kBytes, '\0'));
  }
}

TEST(Run, OneStreamClosedEarlyLeavesTheOtherCapturedWhole) {
  // The capture goes on until both pipes have ended, not the first of them:
  // a script that starts with `exec 2>&1` or `exec 2>>log` ends its standard
  // error at once and writes everything after.
  struct Case {
    std::string script;
    std::size_t outBytes;
  };
  const Case cases[] = {
      {"exec 2>&-; head -c 300000 /dev/zero", 300000},
      {"exec 2>&1; head -c 300000 /dev/zero", 300000},
      {"exec >&-; head -c 300000 /dev/zero >&2", 0},
      {"exec >&-; head -c 300000 /dev/zero >&2; exit 5", 0},
  };
  for (const Case& c : cases) {
    const RunResult r = run(sh(c.script));
    EXPECT_EQ(text(r.err), c.script.ends_with("exit 5") ? "exit status 5" : "<nil>") << c.script;
    EXPECT_TRUE(r.out.view() == std::string(c.outBytes, '\0')) << c.script << ": " << r.out.size() << " bytes";
  }
}

TEST(Run, WaitingForTheCommandCostsTheToolNextToNoCpu) {
  // The capture sleeps in poll until a pipe has something: a second of the
  // command's sleep is not a second of the tool's time. A busy loop would
  // cost about as much as the sleep; the bound is far from both.
  rusage before{}, after{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
  const RunResult r = run(sh("sleep 1"));
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);
  EXPECT_EQ(text(r.err), "<nil>");
  const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  const double used =
      seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
  EXPECT_LT(used, 0.2) << "seconds of the tool's own CPU over a run of sleep 1";
}

TEST(Run, BackgroundHolderOfOutputDelaysTheEnd) {
  // The shell exits at once; its background child keeps standard output open.
  const RunResult r = run(sh("(sleep 0.5; echo late) & echo early"));
  EXPECT_EQ(text(r.err), "<nil>");
  EXPECT_EQ(r.out.view(), "early\nlate\n");
}

// Ceilings that leave no room at the first question, and 4 MiB at it.
std::uint64_t noRoom(std::uint64_t held) { return held; }
std::uint64_t roomFor4MiB(std::uint64_t held) { return std::max<std::uint64_t>(held, kHeldWithoutAsking + (4 << 20)); }

TEST(Run, OutOfMemoryDropsOutputAndDrainsTheRest) {
  struct Case {
    std::string script;
    CeilingQuery ceiling;
    std::string want;
  };
  // Past the output held before the ceiling is first asked.
  const std::string big = "head -c " + std::to_string(kHeldWithoutAsking + (8 << 20)) + " /dev/zero";
  const Case cases[] = {
      {big + "; head -c 1000000 /dev/zero >&2", noRoom, "read |0: cannot allocate memory (output dropped)"},
      {big + "; exit 4", noRoom, "exit status 4"},  // the exit status comes first
      {big + "; head -c 1000000 /dev/zero >&2", roomFor4MiB, "read |0: cannot allocate memory (output dropped)"},
  };
  for (const Case& c : cases) {
    RunSettings s = currentSettings();
    s.pathEnv = kSystemPath;
    s.outputCeiling = c.ceiling;
    const RunResult r = runCommand(sh(c.script), s);
    EXPECT_EQ(text(r.err), c.want);
    EXPECT_EQ(r.out.size(), 0u);
  }
  // Nothing is carried over: the next run holds its output again.
  EXPECT_EQ(run(sh("echo fine")).out.view(), "fine\n");
}

TEST(Run, UnderAFileSizeLimitLargeOutputIsHeldWhole) {
  // Output held in a file past the limit would raise SIGXFSZ and end this test.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const RunResult r = run(sh("head -c 3000000 /dev/zero"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(text(r.err), "<nil>");
  EXPECT_TRUE(r.out.view() == std::string(3000000, '\0'));
}

// The id of a child of ours that has ended and waits to be reaped, 0 if none.
pid_t endedChild() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return 0;
  return info.si_pid;
}

TEST(Run, EndedOrphansAreReapedAfterTheRunWhenAsked) {
  // Process 1 inherits every orphan; a subreaper inherits those below it the
  // same way, which lets this test stand where process 1 would.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    if (qemuUser() != nullptr) GTEST_SKIP() << kQemuNoSubreaper;
    GTEST_SKIP() << "cannot become a subreaper: " << sysErrorText(errno);
  }
  // However the test ends, the binary's later tests find no subreaper and no
  // ended orphan answering their waits.
  struct Undo {
    ~Undo() {
      ::prctl(PR_SET_CHILD_SUBREAPER, 0);
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
  } undo;
  RunSettings s = currentSettings();
  s.pathEnv = kSystemPath;
  for (const bool reap : {false, true}) {
    // The shell ends at once; its background child ends later, an orphan of ours.
    s.reapOrphans = false;
    ASSERT_EQ(text(runCommand(sh("sleep 0.1 </dev/null >/dev/null 2>&1 &"), s).err), "<nil>");
    ASSERT_TRUE(eventually([] { return endedChild() != 0; })) << "the orphan never ended";
    s.reapOrphans = reap;
    EXPECT_EQ(text(runCommand({"/bin/true", {}}, s).err), "<nil>");
    EXPECT_EQ(endedChild() == 0, reap) << "reap " << reap;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

TEST(Run, ReapingEndedChildrenLeavesTheRunsOwnStatus) {
  // The command ends at once; its pipes stay open until it has become a
  // zombie, so that when they reach end of file the command has surely ended.
  // A reaping of every ended child would take it, then, unless the command
  // has been waited for by its id first.
  RunSettings s = currentSettings();
  s.pathEnv = kSystemPath;
  s.reapOrphans = true;
  const RunResult r = runCommand(sh("(while grep -q '^State:[^Z]*$' /proc/$$/status; do :; done) & exit 3"), s);
  EXPECT_EQ(text(r.err), "exit status 3");
}

TEST(Run, SegmentationFaultWithCoreDump) {
  TempDir dir;
  const RunResult r = run(sh("ulimit -c unlimited 2>/dev/null || exit 99; cd " + dir.path() + " && kill -SEGV $$"));
  if (text(r.err) == "exit status 99") GTEST_SKIP() << "the core size limit cannot be raised here";
  if (text(r.err) == "signal: segmentation fault") {
    std::ifstream pattern("/proc/sys/kernel/core_pattern");
    std::string p;
    std::getline(pattern, p);
    GTEST_SKIP() << "the kernel wrote no core dump (core_pattern: " << p << ")";
  }
  EXPECT_EQ(text(r.err), "signal: segmentation fault (core dumped)");
}

TEST(SignalText, NamedAndNumbered) {
  const std::pair<int, std::string> cases[] = {
      {SIGHUP, "hangup"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGKILL, "killed"},
      {SIGSEGV, "segmentation fault"},
#ifdef SIGSTKFLT
      {SIGSTKFLT, "stack fault"},
#endif
      {SIGBUS, "bus error"},
      {SIGUSR1, "user defined signal 1"},
      {SIGCHLD, "child exited"},
      {SIGTTOU, "stopped (tty output)"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGIO, "I/O possible"},
      {SIGSYS, "bad system call"},
      {32, "signal 32"},
      {64, "signal 64"},
      {0, "signal 0"},
  };
  for (const auto& [sig, text] : cases) EXPECT_EQ(signalText(sig), text) << sig;
}

}  // namespace
}  // namespace tend
