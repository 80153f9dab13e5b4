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

// The descriptors a child starts with: the null device for its standard
// input and a pipe for each of its standard output and standard error. All
// are close-on-exec. Made while 0, 1 and 2 are open (main sees to it), they
// lie above the three the child copies them onto.
struct ChildFds {
  UniqueFd devNull;
  UniqueFd outRead, outWrite;
  UniqueFd errRead, errWrite;
};

// Makes a set; a failure is "open /dev/null: …" or "pipe2: …".
Result<ChildFds> makeChildFds();

// Of several entries with the same name only the last is kept, at its place.
// The result points into `env` and ends with a null pointer.
std::vector<char*> dedupEnv(char* const* env);

// Starts `file` with the arguments subpCmd, subpArgs... (element 0 is the
// name as written) and the environment `envp`, passed on as it is: standard
// input, output and error on `fds`, whose child ends (the null device and the
// write ends) it closes once the child runs, so the child alone holds them,
// as 0, 1 and 2; signals and mask as launchChild sets them; the caller's
// working directory and CPU mask. A file in no executable format (a script
// without "#!") fails with "fork/exec FILE: exec format error"; it is never
// handed to a shell. The caller owns the child and must wait for it.
Result<Child> spawnChild(const std::string& file, const Command& cmd, char* const* envp, ChildFds fds);

}  // namespace tend
