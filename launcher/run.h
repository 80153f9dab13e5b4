// One run of the user's command: resolve, start, capture, wait.
#pragma once

#include <string_view>

#include "base/error.h"
#include "launcher/child.h"
#include "launcher/output_buffer.h"
#include "options/command_line.h"
#include "output_limit/memory_facts.h"

namespace tend {

// What a run leaves behind; it belongs to the caller until reported.
struct RunResult {
  OutputBuffer out;  // everything the command wrote to standard output
  Err err;           // absent when it was started, exited 0 and both reads succeeded
};

// Where a run takes its environment and its limits from.
struct RunSettings {
  std::string_view pathEnv;     // PATH's value, empty when unset
  char* const* envp = nullptr;  // the child's environment, passed on as it is (see dedupEnv); never null
  CeilingQuery outputCeiling = machineCeiling;  // how far held output may grow; none: without end
  bool reapOrphans = false;                     // after the run, reap every child that has ended
  bool keepOutput = true;                       // false: standard output is read and forgotten as it comes
  ExecStep exec = ::execve;                     // the child's last step
};

// The tool's settings: PATH as it is now; the environment without duplicate
// names, worked out at the first call (the tool never changes its
// environment); held output bounded by the machine's memory; orphans reaped
// when the tool is process 1, to which the kernel gives every orphan of its
// namespace. One run at a time.
RunSettings currentSettings();

// Runs the command to completion: returns only when the child has ended and
// both of its pipes have reached end of file, however long that takes. Both
// pipes are drained in one poll loop, so a command that floods either
// never blocks; standard error is read and forgotten, as nothing shows it.
// Running out of memory for standard output (or of room under the ceiling)
// drops what was held and the rest as it arrives, and fails the run with
// "read |0: cannot allocate memory (output dropped)".
RunResult runCommand(const Command& cmd);
RunResult runCommand(const Command& cmd, const RunSettings& settings);

// The description of signal `sig` in a failed run's text ("signal: TEXT"):
// "killed" for 9, "segmentation fault" for 11; "signal N" for numbers past 31
// (and for any other number without a description). Pure.
std::string signalText(int sig);

}  // namespace tend
