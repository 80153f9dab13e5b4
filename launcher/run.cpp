// Drives one run: both pipes drained by one poll loop, then the wait and the text of its status.
#include "launcher/run.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys_error.h"
#include "launcher/resolve.h"

extern char** environ;

namespace tend {
namespace {

// The text for running out of memory while holding standard output.
const char kOutOfMemory[] = "read |0: cannot allocate memory (output dropped)";

// What a read that nobody keeps may take at once.
constexpr std::size_t kSinkSize = 64 * 1024;

class Capture {
 public:
  Capture(RunResult& run, Child& child, bool keepOutput) : run_(run), child_(child), dropping_(!keepOutput) {}

  // Until both pipes are at end of file or have failed. The first read
  // failure is kept for the run's error value.
  Err drain() {
    pollfd fds[2] = {{child_.out.get(), POLLIN, 0}, {child_.err.get(), POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        // Only ENOMEM gets here. Stop reading; closing both ends below makes
        // a writer see EPIPE instead of blocking forever on a full pipe.
        note(wrapError("read |0", sysError(errno)));
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        // A pipe reports POLLHUP without POLLIN only once it is empty and has
        // no writer left: end of file, known without making room for a read.
        const bool ended = (fds[i].revents & (POLLIN | POLLHUP)) == POLLHUP;
        const ssize_t n = ended ? 0 : i == 0 ? readOut() : readForgotten(child_.err);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        if (n < 0) note(wrapError("read |0", sysError(errno)));
        // At end of file, or after a failure: a writer still there then gets
        // EPIPE instead of blocking on a pipe nobody reads.
        (i == 0 ? child_.out : child_.err).reset();
        fds[i].fd = -1;
      }
    }
    child_.out.reset();
    child_.err.reset();
    return std::move(first_);
  }

 private:
  ssize_t readOut() {
    if (!dropping_) {
      Result<std::span<char>> space = run_.out.space();
      if (!space.err) {
        const ssize_t n = ::read(child_.out.get(), space.value.data(), space.value.size());
        if (n > 0) run_.out.commit(static_cast<std::size_t>(n));
        return n;
      }
      // Keep the tool alive: give the memory back at once and go on reading
      // so that the command is not blocked.
      run_.out.release();
      dropping_ = true;
      note(makeError(kOutOfMemory));
    }
    return readForgotten(child_.out);
  }

  // Into one buffer that is overwritten by every such read.
  ssize_t readForgotten(const UniqueFd& fd) {
    // On the heap: a stack of a few KiB (ulimit -s) must do for the tool.
    if (!sink_) sink_ = std::make_unique_for_overwrite<char[]>(kSinkSize);
    return ::read(fd.get(), sink_.get(), kSinkSize);
  }

  void note(Error e) {
    if (!first_) first_ = std::move(e);
  }

  RunResult& run_;
  Child& child_;
  bool dropping_;  // standard output is read and forgotten
  std::unique_ptr<char[]> sink_;
  Err first_;
};

// By name, not by number: the numbers differ between architectures (SIGBUS is
// 7 on x86 and ARM, 10 on MIPS), and a few signals exist on some only.
struct NamedSignal {
  int sig;
  std::string_view text;
};
constexpr NamedSignal kSignalTexts[] = {
    {SIGHUP, "hangup"},
    {SIGINT, "interrupt"},
    {SIGQUIT, "quit"},
    {SIGILL, "illegal instruction"},
    {SIGTRAP, "trace/breakpoint trap"},
    {SIGABRT, "aborted"},
    {SIGBUS, "bus error"},
    {SIGFPE, "floating point exception"},
    {SIGKILL, "killed"},
    {SIGUSR1, "user defined signal 1"},
    {SIGSEGV, "segmentation fault"},
    {SIGUSR2, "user defined signal 2"},
    {SIGPIPE, "broken pipe"},
    {SIGALRM, "alarm clock"},
    {SIGTERM, "terminated"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "stack fault"},
#endif
    {SIGCHLD, "child exited"},
    {SIGCONT, "continued"},
    {SIGSTOP, "stopped (signal)"},
    {SIGTSTP, "stopped"},
    {SIGTTIN, "stopped (tty input)"},
    {SIGTTOU, "stopped (tty output)"},
    {SIGURG, "urgent I/O condition"},
    {SIGXCPU, "CPU time limit exceeded"},
    {SIGXFSZ, "file size limit exceeded"},
    {SIGVTALRM, "virtual timer expired"},
    {SIGPROF, "profiling timer expired"},
    {SIGWINCH, "window changed"},
    {SIGIO, "I/O possible"},
#ifdef SIGPWR
    {SIGPWR, "power failure"},
#endif
    {SIGSYS, "bad system call"},
};

Err waitFor(pid_t pid, Err readFailure) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return wrapError("wait", sysError(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return makeError("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return makeError(std::move(text));
  }
  return readFailure;
}

// Children that have ended and that nobody else will wait for: as process 1
// the tool inherits every orphan in its namespace, background processes of
// earlier runs among them.
void reapEnded() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

std::string signalText(int sig) {
  for (const NamedSignal& s : kSignalTexts) {
    if (s.sig == sig) return std::string(s.text);
  }
  return "signal " + std::to_string(sig);
}

RunSettings currentSettings() {
  // The tool never changes its environment, so its copy without duplicate
  // names is made once; PATH is still read at every run, at no cost.
  static const std::vector<char*> env = dedupEnv(environ);
  static const bool processOne = ::getpid() == 1;
  RunSettings s;
  const char* path = ::getenv("PATH");
  s.pathEnv = path != nullptr ? path : "";
  s.envp = env.data();
  s.reapOrphans = processOne;
  return s;
}

RunResult runCommand(const Command& cmd) { return runCommand(cmd, currentSettings()); }

RunResult runCommand(const Command& cmd, const RunSettings& settings) {
  RunResult run{OutputBuffer(settings.outputCeiling), {}};
  Result<std::string> file = resolveCommand(cmd.subpCmd, settings.pathEnv);
  if (file.err) {
    run.err = std::move(file.err);
    return run;
  }
  Result<Child> child = startChild(file.value, cmd, settings.envp, settings.exec);
  if (child.err) {
    run.err = std::move(child.err);
    return run;
  }
  Err readFailure = Capture(run, child.value, settings.keepOutput).drain();
  run.err = waitFor(child.value.pid, std::move(readFailure));
  // Only now: the run's own child must be waited for by its id first.
  if (settings.reapOrphans) reapEnded();
  return run;
}

}  // namespace tend
