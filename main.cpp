// The program's entry: start-up in its fixed order, then a wait for the interrupt that ends it.
//
// Threads, once start-up is done: main, asleep in quit.receive(); changeLoop;
// the watcher's one thread; the signal stage. A run of the command happens on
// the loop's thread, which drains both of its pipes in one poll loop. The
// threads meet only through queues; the option values are parsed before the
// loop starts and handed to it by value.
//
// Start-up: fill the standard descriptors the tool lacks, give SIGCHLD its
// default action, and as process 1 let SIGTERM and SIGHUP end the tool; then
// create the watcher, hook SIGINT, parse the options, start the loop, test the
// path, add it, wait on quit. The first two come before anything opens a
// descriptor or starts a child, which they would otherwise spoil. The rest
// is in an order that users see: the watcher is created and SIGINT hooked
// before the options are parsed, so a tool that cannot watch says so and ends
// with status 1 even for -help; help and option errors come before the loop
// exists, so nothing of it precedes them. The loop starts before the path is
// tested and added, so that it already waits when the first change can come;
// its first separator may therefore precede the fatal line for an empty path
// or a failed add.
//
// main and the loop both receive from quit, and an interrupt goes to the one
// that has waited longer. The loop joins the line afresh at each wait, main
// once for good; until the loop takes its first event or error after main
// began to wait, it may be first, and then the first Ctrl-C only ends the loop
// ("^C Received") and the second ends the tool. After that main is always
// first and a Ctrl-C ends the tool.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sys_error.h"
#include "base/worker_thread.h"
#include "base/write_all.h"
#include "change_loop.h"
#include "launcher/command_line.h"
#include "log/log.h"
#include "options/options.h"
#include "queue/queue.h"
#include "signals/interrupt.h"
#include "signals/termination.h"
#include "watcher/change_watcher.h"

namespace tend {
namespace {

// Puts the null device on each of 0, 1 and 2 that the tool was started
// without. Otherwise the next descriptor the tool makes (the inotify
// instance, the watcher's eventfd, a pipe) takes the free number, and the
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
  if (Err err = endOnTerminationAsProcessOne()) logFatal({*err});

  auto [watcher, createErr] = ChangeWatcher::create();
  if (createErr) logFatal({*createErr});

  // The interrupt queue holds one pending interrupt; the signal stage offers
  // each SIGINT to it without ever waiting. Nothing main owns is destroyed:
  // every way out of the process is an _exit.
  Queue<int> quit(1);
  auto [interruptStage, hookErr] = hookInterrupt(quit);
  if (hookErr) logFatal({*hookErr});
  // From here on only the signal stage takes SIGINT: the watcher's stages and
  // the loop start with it blocked, and main blocks it now. So the handler
  // always runs on a thread that is waiting for it, never on one asleep in a
  // queue wait or a command's wait.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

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

  // The loop is never joined: the process ends with _exit below, or with a
  // fatal log line, whatever the loop is doing at that moment.
  std::thread loop;
  try {
    loop = startWorkerThread(
        changeLoop,
        LoopInputs{watcher->events(), watcher->errors(), quit, options.errOut, options.stdOut, findCommand(args)},
        standardLoopHooks());
  } catch (const std::system_error& e) {
    logFatal({sysErrorText(e.code().value())});
  }

  if (options.path.empty()) logFatal({"path is empty"});
  if (Err addErr = watcher->add(options.path)) logFatal({*addErr});

  quit.receive();
  watcher->close();
  // Ends at once: no wait for the loop, the watcher's stages or a running command.
  _exit(0);
}
