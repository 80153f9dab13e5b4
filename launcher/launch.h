// Starting a child process that shares our memory until it executes its program.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include "base/error.h"

namespace tend {

// What the child is given. Everything is owned by the caller and only read,
// by the child too, until launchChild returns.
struct LaunchPlan {
  const char* file = nullptr;          // executed as it stands: no PATH search, never a shell
  char* const* argv = nullptr;         // null-terminated
  char* const* envp = nullptr;         // null-terminated
  int stdFds[3] = {-1, -1, -1};        // become the child's 0, 1 and 2; each must be 3 or above
  const cpu_set_t* cpuMask = nullptr;  // the child's CPU mask, if not the caller's (see commandCpuMask)
};

// Starts the child and returns its id once it has executed `file` (the caller
// owns it and must wait for it). In the child, before execve: the three
// descriptors are put in place (every other one of ours is close-on-exec);
// the CPU mask is set, if the plan has one (a refusal is not a failure);
// SIGINT and every signal with a handler get their default action, while
// ignored signals stay ignored; the signal mask is emptied. Every signal of
// the calling thread is blocked from before the clone until the child is gone
// from our memory. Failures:
//   the child cannot be created, or execve fails: "fork/exec FILE: TEXT"
//   blocking the signals fails: "sigprocmask: TEXT", and no child is made;
//   a set-up call in the child fails: "dup2: TEXT", "sigaction: TEXT",
//   "sigprocmask: TEXT"; such a child ends without executing anything and
//   has already been waited for.
// Any thread; each thread keeps one child stack, made at its first call.
// The child is made by clone3, which resets the caught signals itself, or,
// where the kernel or a seccomp filter refuses that call, by clone, after
// which the child looks at every signal in turn.
Result<pid_t> launchChild(const LaunchPlan& plan);

// Tests only: whether launchChild may try clone3 (it stops trying by itself
// once the call is refused), so that both ways can be tested on one machine.
void allowClone3ForTesting(bool allowed);

}  // namespace tend
