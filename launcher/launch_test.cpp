// Tests of the vfork that starts a child: failures before execve, and the signals the command gets.
#include "launcher/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "launcher/run.h"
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
  // High, so that no descriptor the launch makes itself takes the number.
  const int notOpen = 999;
  ASSERT_EQ(::fcntl(notOpen, F_GETFD), -1);

  sigset_t before, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  LaunchPlan plan{"/bin/sh", const_cast<char* const*>(argv), env, {devNull, notOpen, devNull}};
  const Result<pid_t> failed = launchChild(plan);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);

  EXPECT_EQ(text(failed.err), "fork/exec /bin/sh: bad file descriptor");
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

void caught(int) {}

TEST(LaunchChild, CommandGetsCaughtSignalsAtTheirDefaultIgnoredOnesIgnoredAndAnEmptyMask) {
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

}  // namespace
}  // namespace tend
