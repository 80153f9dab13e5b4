// The change loop and one run of the user's command: what the tool does with each change.
#pragma once

#include <unistd.h>

#include "launcher/run.h"
#include "options/command_line.h"
#include "watcher/change_watcher.h"

namespace tend {

// Runs the command to its end, then logs its failure (when errOut) and prints
// its output (when stdOut; otherwise the output is read and forgotten as it
// comes, so nothing is held for it).
void startSubp(const Command& command, bool errOut, bool stdOut);

// When `errOut` and the run failed: one log line "error: TEXT". Then, when
// `stdOut`: the captured output and one newline in a single write to `outFd`,
// whether or not the run failed. The standard-error keeper is never shown.
// Write results are not examined.
void reportRun(const RunResult& run, bool errOut, bool stdOut, int outFd = STDOUT_FILENO);

// Prints the separator, takes the watcher's next event or error and handles
// it, for as long as the tool runs: an event is logged ("Update:  PATH") and
// runs the command through startSubp, an error is logged. A signal ends the
// tool (signals/ending.h); nothing else does.
[[noreturn]] void changeLoop(ChangeWatcher& watcher, const Command& command, bool errOut, bool stdOut);

}  // namespace tend
