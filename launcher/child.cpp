// vfork + execve, as a shell starts a command; a close-on-exec pipe carries a failure back.
#include "launcher/child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "base/quote.h"
#include "base/sys_error.h"
#include "signals/ending.h"

namespace tend {
namespace {

Err makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return wrapError("pipe2", sysError(errno));
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return {};
}

// What the child reads, on the parent's stack, until execve.
struct ChildPlan {
  const char* file;
  char* const* argv;
  char* const* envp;
  int stdFds[3];  // become the child's 0, 1 and 2
  int report;     // the write end of the pipe that carries a failure back
  ExecStep exec;
};

// The file name is outside text (a command line, a PATH entry): escaped, it
// can neither forge a log line nor drive the terminal.
Error execError(const std::string& file, int errnum) {
  return wrapError("fork/exec " + escapeText(file), sysError(errnum));
}

// The child's steps before execve: only async-signal-safe calls. False, with
// errno set, when one fails. Until execve the child still has the tool's
// handlers and still shares its memory: a handler run here would end the
// child as if the command had run and exited (status 0 for SIGINT's), so
// each goes back to its default before the mask is emptied, as posix_spawn's
// POSIX_SPAWN_SETSIGDEF does. The child has its own table of actions, so the
// tool's stay as they are.
bool setUpChild(const ChildPlan& plan) {
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(plan.stdFds[fd], fd) < 0) return false;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : endingSignals()) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) return false;
    // An ignored one stays ignored, as nohup means its SIGHUP to.
    if (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN) continue;
    if (::sigaction(sig, &dfl, nullptr) != 0) return false;
  }
  sigset_t none;
  sigemptyset(&none);
  return ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

// A failure goes to the parent through the report pipe and ends the child.
[[noreturn]] void execInChild(const ChildPlan& plan) {
  if (setUpChild(plan)) plan.exec(plan.file, plan.argv, plan.envp);
  const int err = errno;
  [[maybe_unused]] const ssize_t n = ::write(plan.report, &err, sizeof err);
  // 127, as a shell reports a command it could not run.
  ::_exit(127);
}

// vfork, not posix_spawn, which maps a child stack and resets every signal per
// call: change-to-command latency 1.09-1.11 x a bare C loop against 1.19 x.
// Kept apart, so that nothing of the caller's frame is live across it.
[[gnu::noinline]] pid_t forkAndExec(const ChildPlan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) execInChild(plan);
  return pid;
}

}  // namespace

std::vector<char*> dedupEnv(char* const* env) {
  std::vector<char*> kept;
  std::unordered_set<std::string_view> seen;
  std::size_t n = 0;
  while (env != nullptr && env[n] != nullptr) ++n;
  kept.reserve(n + 1);
  for (std::size_t i = n; i-- > 0;) {
    std::string_view entry(env[i]);
    if (seen.insert(entry.substr(0, entry.find('='))).second) kept.push_back(env[i]);
  }
  std::reverse(kept.begin(), kept.end());
  kept.push_back(nullptr);
  return kept;
}

Result<Child> startChild(const std::string& file, const Command& cmd, char* const* envp, ExecStep exec) {
  const UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull) return {{}, wrapError("open /dev/null", sysError(errno))};
  Child child;
  UniqueFd outWrite, errWrite, reportRead, reportWrite;
  if (Err err = makePipe(child.out, outWrite)) return {{}, std::move(err)};
  if (Err err = makePipe(child.err, errWrite)) return {{}, std::move(err)};
  if (Err err = makePipe(reportRead, reportWrite)) return {{}, std::move(err)};

  std::vector<char*> argv;
  argv.reserve(cmd.subpArgs.size() + 2);
  argv.push_back(const_cast<char*>(cmd.subpCmd.c_str()));
  for (const std::string& a : cmd.subpArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const ChildPlan plan{file.c_str(),      argv.data(), envp, {devNull.get(), outWrite.get(), errWrite.get()},
                       reportWrite.get(), exec};

  sigset_t all, old;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &old);
  child.pid = forkAndExec(plan);
  const int forkErr = errno;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (child.pid < 0) return {{}, execError(file, forkErr)};
  // Only the child holds the write ends now, so its end is the pipes' end,
  // and the report pipe's end of file is its execve.
  outWrite.reset();
  errWrite.reset();
  reportWrite.reset();

  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {std::move(child), {}};
  while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return {{}, execError(file, n == sizeof childErr ? childErr : EIO)};
}

}  // namespace tend
