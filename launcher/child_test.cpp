// Tests of starting a child: failures before execve, the environment it is given, and the signals the command gets.
#include "launcher/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "launcher/run.h"
#include "signals/ending.h"
#include "testing/error_text.h"
#include "testing/state_guards.h"
#include "testing/temp_dir.h"

namespace tend {
namespace {

bool sameMask(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  }
  return true;
}

// A child step that fails as execve does, before anything has run.
int refusedExec(const char*, char* const*, char* const*) {
  errno = EBADF;
  return -1;
}

TEST(StartChild, FailureBeforeTheCommandRunsIsReportedAndLeavesNothingToWaitFor) {
  TempDir dir;
  const std::string marker = dir / "ran";
  char* env[] = {nullptr};
  const Command cmd{"sh", {"-c", "touch " + marker}};
  sigset_t before, after;
  sigprocmask(SIG_SETMASK, nullptr, &before);
  const Result<Child> failed = startChild("/bin/sh", cmd, env, refusedExec);
  sigprocmask(SIG_SETMASK, nullptr, &after);

  EXPECT_EQ(text(failed.err), "fork/exec /bin/sh: bad file descriptor");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(sameMask(before, after));

  // The same start with execve runs.
  const Result<Child> ran = startChild("/bin/sh", cmd, env);
  ASSERT_EQ(text(ran.err), "<nil>");
  int status = 0;
  ASSERT_EQ(::waitpid(ran.value.pid, &status, 0), ran.value.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
  sigprocmask(SIG_SETMASK, nullptr, &after);
  EXPECT_TRUE(sameMask(before, after));
}

void caught(int) {}

TEST(StartChild, CommandGetsCaughtSignalsAtTheirDefaultIgnoredOnesIgnoredAndAnEmptyMask) {
  // The tool always catches SIGINT, so a Ctrl-C reaches the command at its
  // default action; an ignored signal stays ignored, as nohup's SIGHUP must,
  // and a caught SIGHUP (the tool's own as process 1) is at its default.
  // Nothing else is ignored: not the C library's own real-time signals 32
  // and 33 either.
  const struct {
    void (*hangup)(int);
    const char* wantIgnored;
  } cases[] = {
      {SIG_IGN, "0000000000000005"},
      {caught, "0000000000000004"},
  };
  for (const auto& c : cases) {
    RunResult r;
    {
      const SignalActionGuard intAction(SIGINT), quitAction(SIGQUIT), hupAction(SIGHUP);
      const SignalMaskGuard mask;
      ASSERT_TRUE(intAction.set(caught));
      ASSERT_TRUE(quitAction.set(SIG_IGN));
      ASSERT_TRUE(hupAction.set(c.hangup));
      sigset_t block;
      sigemptyset(&block);
      sigaddset(&block, SIGTERM);
      ASSERT_EQ(sigprocmask(SIG_BLOCK, &block, nullptr), 0);
      r = runCommand({"/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}});
    }
    EXPECT_EQ(text(r.err), "<nil>");
    EXPECT_EQ(r.out.view(), std::string("SigBlk:\t0000000000000000\nSigIgn:\t") + c.wantIgnored + "\n");
  }
}

// The signal the child raises on itself in its last moment before execve,
// where a Ctrl-C or a kill can reach it alone; read by the child, which
// shares this memory.
int gRaiseInChild = 0;

int raiseThenExec(const char* file, char* const argv[], char* const envp[]) {
  ::kill(::getpid(), gRaiseInChild);
  return ::execve(file, argv, envp);
}

void endAsProcessOneDoes(int sig) { ::_exit(128 + sig); }

TEST(StartChild, SignalBeforeExecveEndsTheChildAndTheRunSaysSo) {
  // Until execve the child carries the tool's handlers: run there, SIGINT's
  // _exit(0) would pass for a command that ran and succeeded, and process
  // 1's SIGTERM handler for one that exited 143.
  const struct {
    int sig;
    void (*handler)(int);  // null: the tool's own
    const char* want;
  } cases[] = {
      {SIGINT, nullptr, "signal: interrupt"},
      {SIGTERM, endAsProcessOneDoes, "signal: terminated"},
      {SIGHUP, endAsProcessOneDoes, "signal: hangup"},
  };
  TempDir dir;
  const std::string marker = dir / "ran";
  for (const auto& c : cases) {
    RunResult r;
    {
      const SignalActionGuard intAction(SIGINT), termAction(SIGTERM), hupAction(SIGHUP);
      const SignalMaskGuard mask;
      if (c.handler == nullptr) {
        ASSERT_EQ(text(hookEndingSignals()), "<nil>");
      } else {
        ASSERT_TRUE((c.sig == SIGTERM ? termAction : hupAction).set(c.handler));
      }
      gRaiseInChild = c.sig;
      RunSettings s = currentSettings();
      s.exec = raiseThenExec;
      r = runCommand({"/bin/touch", {marker}}, s);
    }
    EXPECT_EQ(text(r.err), c.want);
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.want;
  }
}

TEST(DedupEnv, LastOfEachNameAtItsPlace) {
  std::string e[] = {"A=1", "B=2", "A=3", "C=", "B=4=x", "D"};
  char* env[] = {e[0].data(), e[1].data(), e[2].data(), e[3].data(), e[4].data(), e[5].data(), nullptr};
  std::vector<std::string> got;
  for (char* p : dedupEnv(env)) got.push_back(p ? p : "<end>");
  EXPECT_EQ(got, (std::vector<std::string>{"A=3", "C=", "B=4=x", "D", "<end>"}));
}

}  // namespace
}  // namespace tend
