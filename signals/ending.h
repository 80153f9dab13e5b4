// The signals that end the tool: SIGINT always, and SIGTERM and SIGHUP when it is process 1.
#pragma once

#include "base/error.h"

namespace tend {

// SIGINT (Ctrl-C) ends the tool at once with status 0, whatever it is doing:
// idle, walking a new directory or running a command, which is neither waited
// for nor stopped (at a terminal the Ctrl-C reaches it too) and whose output
// is not printed. It is hooked and unblocked even where the tool was started
// with it ignored or blocked: it is the one way to stop the tool.
//
// As process 1 (a container's init) the kernel delivers only the signals the
// process has a handler for, so SIGTERM (what `docker stop` sends) and SIGHUP
// would do nothing: each gets a handler that ends the tool with 128 + the
// signal (143, 129), as a shell reports a process they ended. One that the
// tool was started with ignored stays ignored, as nohup means its SIGHUP to.
// As any other process they keep their default action.
//
// Every handler only calls _exit, and execve gives the command each signal
// the tool catches at its default action. Call once, from main, before
// anything else. Fails with the system error text.
Err hookEndingSignals();

}  // namespace tend
