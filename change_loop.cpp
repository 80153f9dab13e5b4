// The change loop's cycle, and the run it starts for each change event with that run's reports.
#include "change_loop.h"

#include <unistd.h>

#include <string>

#include "base/line.h"
#include "base/quote.h"
#include "base/write_all.h"
#include "log/log.h"

namespace tend {

void startSubp(const Command& command, bool errOut, bool stdOut) {
  RunSettings settings = currentSettings();
  settings.keepOutput = stdOut;
  reportRun(runCommand(command, settings), errOut, stdOut);
}

void reportRun(const RunResult& run, bool errOut, bool stdOut, int outFd) {
  if (errOut && run.err) logLine({"error:", *run.err});
  // The newline goes with the output, not through a copy of it.
  if (stdOut) run.out.writeTo(outFd, "\n");
}

void changeLoop(ChangeWatcher& watcher, const Command& command, bool errOut, bool stdOut) {
  const std::string separator = makeLine({"================================================"});
  for (;;) {
    writeAll(STDOUT_FILENO, separator);
    const Change change = watcher.next();
    if (const auto* event = std::get_if<ChangeEvent>(&change)) {
      // A file name is outside input: a control or format character in it
      // could forge log lines or drive the terminal, so it is shown escaped.
      logLine({"Update: ", escapeText(event->path)});
      startSubp(command, errOut, stdOut);
    } else {
      logLine({"error:", std::get<Error>(change)});
    }
  }
}

}  // namespace tend
