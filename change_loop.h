// The change loop and one run of the user's command: what the tool does with each change.
#pragma once

#include <unistd.h>

#include <functional>
#include <string_view>

#include "base/error.h"
#include "launcher/command_line.h"
#include "launcher/run.h"
#include "queue/queue.h"
#include "watcher/change_event.h"

namespace tend {

// What the loop is handed when it starts and keeps for its whole life. The
// queues belong to the caller and must outlive the loop; in the program they
// live until the process ends, as the loop is never joined. The loop is the
// only receiver of events and errors; quit it shares with main.
struct LoopInputs {
  Queue<ChangeEvent>& events;
  Queue<Error>& errors;
  Queue<int>& quit;
  bool errOut = true;  // written by option parsing before the loop starts, never after
  bool stdOut = true;
  Command command;  // found once at start-up; its name is resolved afresh at every run
};

// Where the loop's lines go and what one run is. The program uses
// standardLoopHooks(); tests put in their own to see the order of it all.
struct LoopHooks {
  std::function<void(std::string_view line)> print;                   // a plain line, newline included
  std::function<void(std::string_view message)> log;                  // a log message, newline included
  std::function<void(const Command&, bool errOut, bool stdOut)> run;  // returns when the run is over
};

// Plain lines in one write each to standard output, log lines through the log,
// runs by startSubp.
LoopHooks standardLoopHooks();

// Runs the command to its end, then logs its failure (when errOut) and prints
// its output (when stdOut). On the caller's thread, one run at a time.
void startSubp(const Command& command, bool errOut, bool stdOut);

// When `errOut` and the run failed: one log line "error: TEXT". Then, when
// `stdOut`: the captured output and one newline in a single write to `outFd`,
// whether or not the run failed. The standard-error keeper is never shown.
// Write results are not examined. The caller's thread; the log takes its lock.
void reportRun(const RunResult& run, bool errOut, bool stdOut, int outFd = STDOUT_FILENO);

// Prints the separator, waits on events, errors and quit at once and handles
// the one value it takes, over and over, until an interrupt or a closed
// watcher queue ends it. Runs on a thread of its own, which never takes SIGINT.
void changeLoop(const LoopInputs& in, const LoopHooks& hooks);

}  // namespace tend
