// Tests of the clone that starts a child: failures before execve, and signals during the clone.
#include "launcher/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "launcher/cpu_affinity.h"
#include "launcher/run.h"
#include "testing/state_guards.h"
#include "testing/temp_dir.h"

namespace tend {
namespace {

std::string text(const Err& err) { return err ? err->text : "<nil>"; }

bool sameMask(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  }
  return true;
}

std::string allowedCpus(const std::string& status) {
  const std::size_t at = status.find("Cpus_allowed_list:");
  return at == std::string::npos ? "" : status.substr(at, status.find('\n', at) - at);
}

TEST(LaunchChild, CommandGetsTheCpusTheToolWasGivenWhileTheToolKeepsToOne) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one CPU only";
  const std::string mine = allowedCpus(readFile("/proc/thread-self/status"));
  // On a thread of its own: the test's threads keep their CPUs.
  std::string toolCpus;
  RunResult r;
  std::thread tool([&] {
    keepToolOnOneCpu();
    toolCpus = allowedCpus(readFile("/proc/thread-self/status"));
    r = runCommand({"/bin/grep", {"^Cpus_allowed_list:", "/proc/self/status"}});
  });
  tool.join();
  ASSERT_NE(commandCpuMask(), nullptr);
  // One CPU: a single number.
  ASSERT_FALSE(toolCpus.empty());
  EXPECT_EQ(toolCpus.find_first_of(",-"), std::string::npos) << toolCpus;
  EXPECT_EQ(text(r.err), "<nil>");
  EXPECT_EQ(r.out.view(), mine + "\n");
}

TEST(LaunchChild, SetUpFailureEndsTheChildBeforeExecve) {
  // A descriptor that is not open cannot become the child's standard output:
  // the child must end without running anything, the caller must learn why,
  // and nothing may be left to wait for.
  TempDir dir;
  const std::string marker = dir / "ran";
  const std::string script = "touch " + marker;
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  char* env[] = {nullptr};
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(devNull, 3);
  int notOpen = ::dup(devNull);
  ::close(notOpen);

  sigset_t before, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  LaunchPlan plan{"/bin/sh", const_cast<char* const*>(argv), env, {devNull, notOpen, devNull}};
  const Result<pid_t> failed = launchChild(plan);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);

  EXPECT_EQ(text(failed.err), "dup2: bad file descriptor");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(sameMask(before, after));

  // The same plan with every descriptor open runs.
  plan.stdFds[1] = devNull;
  const Result<pid_t> ran = launchChild(plan);
  ASSERT_EQ(text(ran.err), "<nil>");
  int status = 0;
  ASSERT_EQ(::waitpid(ran.value, &status, 0), ran.value);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_TRUE(sameMask(before, after));
  ::close(devNull);
}

std::atomic<pid_t> gOwnPid{0};
std::atomic<pid_t> gStrangerPid{0};
std::atomic<long> gHandled{0};

void recordHandler(int) {
  // The child of a clone shares our memory: a handler run there writes here.
  const auto self = static_cast<pid_t>(::syscall(SYS_getpid));
  if (self != gOwnPid.load()) gStrangerPid.store(self);
  gHandled.fetch_add(1);
}

// The child is made by clone3 where the kernel allows it, else by clone; each
// test below runs both ways. The guard lets launchChild try clone3 again after.
class CloneWays : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { allowClone3ForTesting(GetParam()); }
  void TearDown() override { allowClone3ForTesting(true); }
};

INSTANTIATE_TEST_SUITE_P(LaunchChild, CloneWays, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Clone3" : "Clone"; });

TEST_P(CloneWays, CommandGetsTheIgnoredSignalsButInterruptAndAnEmptyMask) {
  // SIGINT ignored here (a background job gets it so) is given back its
  // default action, so that a Ctrl-C reaches the command; any other ignored
  // signal stays ignored, as nohup's SIGHUP must. A caught signal is reset
  // by execve in any case; what matters of it is the next test.
  RunResult r;
  {
    const SignalActionGuard intAction(SIGINT), quitAction(SIGQUIT), usr1(SIGUSR1);
    const SignalMaskGuard mask;
    ASSERT_TRUE(intAction.set(SIG_IGN));
    ASSERT_TRUE(quitAction.set(SIG_IGN));
    ASSERT_TRUE(usr1.set(recordHandler));
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
    r = runCommand({"/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}});
  }
  // Nothing else is ignored: not the C library's own real-time signals 32
  // and 33 either.
  EXPECT_EQ(text(r.err), "<nil>");
  EXPECT_EQ(r.out.view(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000004\n");
}

TEST_P(CloneWays, HandlersNeverRunInTheChild) {
  // A signal sent to the process group (as a terminal sends Ctrl-C) reaches a
  // child between its clone and its execve as well. Were a handler of ours
  // to run there, it would run on our memory: here it records the pid it ran
  // in. Every run is hit by a storm of such signals, which also cuts short
  // each wait of the run with EINTR.
  const pid_t oldGroup = ::getpgrp();
  if (::setpgid(0, 0) != 0) GTEST_SKIP() << "cannot have a process group of our own: " << std::strerror(errno);
  gOwnPid = ::getpid();
  gStrangerPid = 0;
  gHandled = 0;
  const SignalActionGuard usr1(SIGUSR1);
  EXPECT_TRUE(usr1.set(recordHandler));

  std::atomic<bool> stop{false};
  std::thread storm([&] {
    while (!stop.load()) ::kill(0, SIGUSR1);
  });
  int runs = 0;
  for (; runs < 200 && gStrangerPid.load() == 0; ++runs) {
    // Once it has executed, SIGUSR1 ends the child with its default action.
    const RunResult r = runCommand({"/bin/true", {}});
    const std::string t = text(r.err);
    EXPECT_TRUE(t == "<nil>" || t == "signal: user defined signal 1") << t;
  }
  stop = true;
  storm.join();
  // Ignoring discards what is still pending before the guard puts the old action back.
  usr1.set(SIG_IGN);
  ::setpgid(0, oldGroup);

  EXPECT_EQ(gStrangerPid.load(), 0) << "a handler ran in child " << gStrangerPid.load();
  EXPECT_EQ(runs, 200);
  EXPECT_GT(gHandled.load(), 0);
}

}  // namespace
}  // namespace tend
