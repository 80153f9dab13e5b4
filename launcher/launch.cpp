// vfork + execve, as a shell starts a command; a close-on-exec pipe carries a failure back.
#include "launcher/launch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/quote.h"
#include "base/sys_error.h"
#include "base/unique_fd.h"

namespace tend {
namespace {

// The file name is outside text (a command line, a PATH entry): escaped, it
// can neither forge a log line nor drive the terminal.
Error execError(const LaunchPlan& plan, int errnum) {
  return wrapError("fork/exec " + escapeText(plan.file), sysError(errnum));
}

// The child's steps before execve, on the parent's stack: only
// async-signal-safe calls. False, with errno set, when one fails. The
// handlers the tool installs need no undoing: execve sets every caught signal
// to its default, while ignored ones (nohup's SIGHUP) stay ignored.
bool setUpChild(const LaunchPlan& plan) {
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(plan.stdFds[fd], fd) < 0) return false;
  }
  sigset_t none;
  sigemptyset(&none);
  return ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

// A failure goes to the parent through `report` and ends the child.
[[noreturn]] void execInChild(const LaunchPlan& plan, int report) {
  if (setUpChild(plan)) ::execve(plan.file, plan.argv, plan.envp);
  const int err = errno;
  [[maybe_unused]] const ssize_t n = ::write(report, &err, sizeof err);
  // 127, as a shell reports a command it could not run.
  ::_exit(127);
}

// vfork, not posix_spawn, which maps a child stack and resets every signal per
// call: change-to-command latency 1.09-1.11 x a bare C loop against 1.19 x.
// Kept apart, so that nothing of the caller's frame is live across it.
[[gnu::noinline]] pid_t forkAndExec(const LaunchPlan& plan, int report) {
  const pid_t pid = ::vfork();
  if (pid == 0) execInChild(plan, report);
  return pid;
}

}  // namespace

Result<pid_t> launchChild(const LaunchPlan& plan) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {-1, wrapError("pipe2", sysError(errno))};
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);

  sigset_t all, old;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &old);
  const pid_t pid = forkAndExec(plan, writeEnd.get());
  const int forkErr = errno;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  writeEnd.reset();
  if (pid < 0) return {-1, execError(plan, forkErr)};

  // End of file: execve closed the child's copy. Anything else is its errno.
  // No handler of the tool returns, so neither call here is cut short.
  int childErr = 0;
  const ssize_t n = ::read(readEnd.get(), &childErr, sizeof childErr);
  if (n <= 0) return {pid, {}};
  ::waitpid(pid, nullptr, 0);
  return {-1, execError(plan, n == sizeof childErr ? childErr : EIO)};
}

}  // namespace tend
