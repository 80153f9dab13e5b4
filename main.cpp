// The program unit: start-up, the change loop, and one run of the user's command.
//
// Threads: main (waits on `quit`), changeLoop, the watcher's reader and
// forwarding stages, the signal stage, and during a run the launcher's pipe
// readers. They meet only through queues; the option values are written before
// changeLoop starts and only read afterwards.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/hops.h"
#include "base/line.h"
#include "base/quote.h"
#include "base/write_all.h"
#include "launcher/command_line.h"
#include "launcher/report.h"
#include "launcher/run.h"
#include "log/log.h"
#include "options/options.h"
#include "queue/queue.h"
#include "signals/interrupt.h"
#include "watcher/change_watcher.h"

namespace tend {
namespace {

constexpr std::string_view kSeparator = "================================================";

// The arguments after the program name, exactly as received. Set once in main
// before any other thread starts; only read afterwards.
std::vector<std::string> args;

}  // namespace

// One run of the user's command: find it after the first "--", run it to the
// end, then report its failure and its output.
void startSubp(bool errOut, bool stdOut) {
  const Command command = findCommand(args);
  const RunResult run = runCommand(command);
  reportRun(run, errOut, stdOut);
}

void changeLoop(ChangeWatcher& watcher, const bool& errOut, const bool& stdOut, Queue<int>& quit) {
  const std::string separator = makeLine({kSeparator});
  const std::string received = makeLine({"^C Received"});
  for (;;) {
    writeAll(STDOUT_FILENO, separator);
    Received<ChangeEvent> event;
    Received<Error> error;
    Received<int> interrupt;
    switch (select({onReceive(watcher.events(), event), onReceive(watcher.errors(), error),
                    onReceive(quit, interrupt)})) {
      case 0:
        if (!event.ok) {
          logLine({"watcher.Events is not ok"});
          return;
        }
        hopStamp(Hop::kLoopWoke);
        // A file name is outside input: its control bytes could forge log
        // lines or drive the terminal, so they are shown escaped.
        logLine({"Update: ", escapeControls(event.value.path)});
        // The watcher woke this thread pinned to its own CPU; the command is to
        // have all of the tool's CPUs.
        unpinThisThread();
        hopStamp(Hop::kRunCalled);
        startSubp(errOut, stdOut);
        break;
      case 1:
        if (!error.ok) {
          logLine({"watcher.Errors is not ok"});
          return;
        }
        logLine({"error:", error.value});
        break;
      default:
        writeAll(STDOUT_FILENO, received);
        return;
    }
  }
}

}  // namespace tend

int main(int argc, char** argv) {
  using namespace tend;
  if (argc > 1) args.assign(argv + 1, argv + argc);

  auto [watcher, createErr] = ChangeWatcher::create();
  if (createErr) logFatal({*createErr});

  // The interrupt queue holds one pending interrupt; the signal stage offers
  // each SIGINT to it without ever waiting. Nothing main owns is destroyed:
  // every way out of the process is an _exit.
  Queue<int> quit(1);
  auto [interruptStage, hookErr] = hookInterrupt(quit);
  if (hookErr) logFatal({*hookErr});
  // From here on only the signal stage takes SIGINT (the loop, started below,
  // inherits the block), so the handler always runs on a thread that is
  // waiting for it, never on one asleep in a queue wait or a command's wait.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  std::string path;
  bool errOut = true;
  bool stdOut = true;
  FlagSet flags(invocationName(argc, argv));
  flags.addString("path", &path, "", "Watch directory");
  flags.addBool("err", &errOut, true, "Whether to display an error");
  flags.addBool("stdo", &stdOut, true, "Whether to display an standard output");
  const ParseOutcome parsed = flags.parse(args);
  if (parsed.status != ParseStatus::kParsed) {
    writeAll(STDERR_FILENO, flags.outcomeText(parsed));
    _exit(parsed.status == ParseStatus::kHelp ? 0 : 2);
  }

  // The loop is never joined: the process ends with _exit below, or with a
  // fatal log line, whatever the loop is doing at that moment.
  std::thread loop(changeLoop, std::ref(*watcher), std::cref(errOut), std::cref(stdOut), std::ref(quit));

  if (path.empty()) logFatal({"path is empty"});
  if (Err addErr = watcher->add(path)) logFatal({*addErr});

  quit.receive();
  watcher->close();
  // Ends at once: no wait for the loop, the watcher's stages or a running command.
  _exit(0);
}
