// Reporting a finished run: its failure to the log, its output to standard output.
#pragma once

#include <unistd.h>

#include "launcher/run.h"

namespace tend {

// When `errOut` and the run failed: one log line "error: TEXT". Then, when
// `stdOut`: the captured output and one newline in a single write to `outFd`,
// whether or not the run failed. The standard-error keeper is never shown.
// Write results are not examined. The caller's thread; the log takes its lock.
void reportRun(const RunResult& run, bool errOut, bool stdOut, int outFd = STDOUT_FILENO);

}  // namespace tend
