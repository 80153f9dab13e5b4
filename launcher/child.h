// Starting the command as a child process: its descriptors, its argument vector, vfork and execve.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "options/command_line.h"

namespace tend {

// A started child: its id (the owner must wait for it) and the read ends of
// the pipes on its standard output and standard error, of which it holds
// the only write ends.
struct Child {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
};

// The child's last step, execve unless a test puts a step of its own before it.
using ExecStep = int (*)(const char* file, char* const argv[], char* const envp[]);

// Of several entries with the same name only the last is kept, at its place.
// The result points into `env` and ends with a null pointer.
std::vector<char*> dedupEnv(char* const* env);

// Starts `file` (executed as it stands: no PATH search, never a shell, so a
// script without "#!" fails with "exec format error") with the arguments
// subpCmd, subpArgs... (element 0 is the name as written) and the
// environment `envp`, passed on as it is. The child gets the null device as
// standard input and a pipe of its own as each of standard output and
// standard error, and holds nothing else of ours (every descriptor is
// close-on-exec); the caller's working directory and CPU mask; each signal
// the tool catches at its default action, ignored ones still ignored, and an
// empty mask. Signals are blocked in the tool across the vfork, so that none
// is handled while the two share memory.
//
// Needs 0, 1 and 2 open (main sees to it), so that every descriptor made here
// lies above the three the child replaces. Failures: "open /dev/null: TEXT",
// "pipe2: TEXT", and "fork/exec FILE: TEXT" when the child cannot be created,
// a step in it fails or execve fails; such a child has already been waited for.
Result<Child> startChild(const std::string& file, const Command& cmd, char* const* envp, ExecStep exec = ::execve);

}  // namespace tend
