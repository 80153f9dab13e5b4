// Starting a command as a child with its output on two pipes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "launcher/command_line.h"

namespace tend {

// A started child: its id (to be waited for by the owner) and the read ends
// of the pipes on its standard output and standard error.
struct Child {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
};

// Of several entries with the same name only the last is kept, at its place.
// The result points into `env` and ends with a null pointer.
std::vector<char*> dedupEnv(char* const* env);

// Starts `file` with the arguments subpCmd, subpArgs... (element 0 is the
// name as written) and the environment `envp`, passed on as it is:
// standard input from /dev/null, standard output and standard error on pipes
// of their own, signals and mask as launchChild sets them, the caller's
// working directory. Every descriptor it creates is close-on-exec, so the
// child holds them only as 0, 1 and 2. A file that is not executable is an
// error ("fork/exec FILE: exec format error"); it is never handed to a shell.
// Any thread; the caller owns the child and must wait for it.
Result<Child> spawnChild(const std::string& file, const Command& cmd, char* const* envp);

}  // namespace tend
