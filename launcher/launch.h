// Starting a child process with vfork, and the child's few steps up to execve.
#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace tend {

// What the child is given. Everything is owned by the caller and only read,
// by the child too, until launchChild returns.
struct LaunchPlan {
  const char* file = nullptr;    // executed as it stands: no PATH search, never a shell
  char* const* argv = nullptr;   // null-terminated
  char* const* envp = nullptr;   // null-terminated
  int stdFds[3] = {-1, -1, -1};  // become the child's 0, 1 and 2; each must be 3 or above
};

// Starts the child and returns its id once it has executed `file` (the caller
// owns it and must wait for it). In the child, before execve: the three
// descriptors are put in place (every other one of ours is close-on-exec) and
// the signal mask is emptied; execve then gives every caught signal its
// default action, and ignored ones stay ignored. Signals are blocked across
// the vfork, so that none is handled while parent and child share memory
// before the child has its own mask. Needs 0, 1 and 2 open in the caller, so
// that the report pipe lies above the three the child replaces.
// Failures, as "fork/exec FILE: TEXT": the child cannot be created, a step in
// the child fails, or execve fails; such a child has already been waited for.
// "pipe2: TEXT" when the pipe that carries the child's failure cannot be made.
Result<pid_t> launchChild(const LaunchPlan& plan);

}  // namespace tend
