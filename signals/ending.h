// The signals that end the tool: SIGINT always, and SIGTERM and SIGHUP when it is process 1.
#pragma once

#include <signal.h>

#include <span>

#include "base/error.h"

namespace tend {

// SIGINT (Ctrl-C) ends the tool at once with status 0, whatever it is doing:
// idle, walking a new directory or running a command, which is neither waited
// for nor stopped (at a terminal the Ctrl-C reaches it too) and whose output
// is not printed. It is hooked and unblocked even where the tool was started
// with it ignored or blocked: it is the one way to stop the tool. The one
// moment it waits is while a command's execve is held up by its file system
// (a lease on the file being broken, a stalled mount): the tool is then in
// vfork, which the kernel ends only when the execve returns or the child dies,
// and the signal (this one or any below) ends the tool at that moment. A
// Ctrl-C at a terminal reaches the starting command too, which dies of it
// wherever the kernel's wait lets a signal in (a lease break does), and the
// tool ends at once.
//
// As process 1 (a container's init) the kernel delivers only the signals the
// process has a handler for, so SIGTERM (what `docker stop` sends) and SIGHUP
// would do nothing: each gets a handler that ends the tool with 128 + the
// signal (143, 129), as a shell reports a process they ended. One that the
// tool was started with ignored stays ignored, as nohup means its SIGHUP to.
// As any other process they keep their default action.
//
// The rule the rest of the tool builds on: every handler only ends the
// process, and none returns. So a signal never cuts a call short to come
// back; what does is a stop and continue (SIGSTOP or a terminal's SIGTSTP,
// then SIGCONT), which some kernel calls report as EINTR. Every blocking call
// is therefore retried on EINTR, the same way everywhere.
//
// Fails with the system error text.
Err hookEndingSignals();

// Every signal hookEndingSignals may give a handler. A child that still
// shares the tool's memory (between vfork and execve) sets each that has one
// back to its default before it unblocks signals, so that none of the
// tool's handlers ever runs in it.
std::span<const int> endingSignals();

}  // namespace tend
