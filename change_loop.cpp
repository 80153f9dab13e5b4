// The change loop's cycle, and the run it starts for each change event with that run's reports.
#include "change_loop.h"

#include <unistd.h>

#include <string>

#include "base/line.h"
#include "base/quote.h"
#include "base/write_all.h"
#include "launcher/run.h"
#include "log/log.h"

namespace tend {
namespace {

constexpr std::string_view kSeparator = "================================================";

}  // namespace

LoopHooks standardLoopHooks() {
  return LoopHooks{
      [](std::string_view line) { writeAll(STDOUT_FILENO, line); },
      [](std::string_view message) { logMessage(message); },
      startSubp,
  };
}

void startSubp(const Command& command, bool errOut, bool stdOut) {
  const RunResult run = runCommand(command);
  reportRun(run, errOut, stdOut);
}

void reportRun(const RunResult& run, bool errOut, bool stdOut, int outFd) {
  if (errOut && run.err) logLine({"error:", *run.err});
  // The newline goes with the output, not through a copy of it.
  if (stdOut) run.out.writeTo(outFd, "\n");
}

void changeLoop(const LoopInputs& in, const LoopHooks& hooks) {
  const std::string separator = makeLine({kSeparator});
  const std::string received = makeLine({"^C Received"});
  for (;;) {
    hooks.print(separator);
    Received<ChangeEvent> event;
    Received<Error> error;
    Received<int> interrupt;
    switch (select({onReceive(in.events, event), onReceive(in.errors, error), onReceive(in.quit, interrupt)})) {
      case 0:
        if (!event.ok) {
          hooks.log(makeLine({"watcher.Events is not ok"}));
          return;
        }
        // A file name is outside input: a control or format character in it
        // could forge log lines or drive the terminal, so it is shown escaped.
        hooks.log(makeLine({"Update: ", escapeText(event.value.path)}));
        hooks.run(in.command, in.errOut, in.stdOut);
        break;
      case 1:
        if (!error.ok) {
          hooks.log(makeLine({"watcher.Errors is not ok"}));
          return;
        }
        hooks.log(makeLine({"error:", error.value}));
        break;
      default:
        hooks.print(received);
        return;
    }
  }
}

}  // namespace tend
