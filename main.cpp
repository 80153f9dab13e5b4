// The program's entry: start-up in its fixed order, then the change loop until a signal ends the tool.
//
// One thread does everything: it waits for the kernel's records, runs the
// command for each change and waits again. A Ctrl-C ends the process from its
// handler, whatever it is doing (signals/ending.h).
//
// Start-up: fill the standard descriptors the tool lacks and give SIGCHLD its
// default action before anything opens a descriptor or starts a child, which
// they would otherwise spoil. The rest is in an order that users see: the
// watcher is created and SIGINT hooked before the options are parsed, so a
// tool that cannot watch says so and ends with status 1 even for -help; help
// and option errors come before any separator.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/sys_error.h"
#include "base/write_all.h"
#include "change_loop.h"
#include "log/log.h"
#include "options/command_line.h"
#include "options/options.h"
#include "signals/ending.h"
#include "watcher/change_watcher.h"

namespace tend {
namespace {

// Puts the null device on each of 0, 1 and 2 that the tool was started
// without. Otherwise the next descriptor the tool makes (the inotify
// instance, a pipe) takes the free number, and the
// separator, a run's output or a log line would be written into it.
Err openMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: this one, as those below it are open by now.
    // No close-on-exec: it stands where an inherited descriptor would.
    if (::open("/dev/null", O_RDWR) < 0) return wrapError("open /dev/null", sysError(errno));
  }
  return std::nullopt;
}

// An ignored SIGCHLD survives exec, and with it the kernel reaps every child
// at once: the wait for a run's command would find none and its status be lost.
Err restoreChildSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGCHLD, &action, nullptr) != 0) return sysError(errno);
  return std::nullopt;
}

}  // namespace
}  // namespace tend

int main(int argc, char** argv) {
  using namespace tend;
  // Before anything that opens a descriptor or starts a child.
  if (Err err = openMissingStandardDescriptors()) logFatal({*err});
  if (Err err = restoreChildSignal()) logFatal({*err});

  auto [watcher, createErr] = ChangeWatcher::create();
  if (createErr) logFatal({*createErr});
  if (Err err = hookEndingSignals()) logFatal({*err});

  std::vector<std::string> args;
  if (argc > 1) args.assign(argv + 1, argv + argc);
  ToolOptions options;
  FlagSet flags(invocationName(argc, argv));
  defineToolOptions(flags, options);
  const ParseOutcome parsed = flags.parse(args);
  if (parsed.status != ParseStatus::kParsed) {
    writeAll(STDERR_FILENO, flags.outcomeText(parsed));
    _exit(parsed.status == ParseStatus::kHelp ? 0 : 2);
  }

  if (options.path.empty()) logFatal({"path is empty"});
  if (Err addErr = watcher->add(options.path)) logFatal({*addErr});

  // Changes made from here on wait in the kernel's queue until the loop reads them.
  changeLoop(*watcher, findCommand(args), options.errOut, options.stdOut);
}
