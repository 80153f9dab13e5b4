// The signal stage: once hooked, SIGINT no longer ends the process and is offered to a queue instead.
#pragma once

#include <signal.h>

#include <memory>
#include <thread>
#include <utility>

#include "base/error.h"
#include "queue/queue.h"

namespace tend {

// Owns the stage's thread and the SIGINT disposition it installed. In the
// program it lives until the process ends; destroying it (for tests) puts the
// earlier disposition back and joins the thread. At most one exists at a time;
// create and destroy it from one thread.
class InterruptStage {
 public:
  InterruptStage(const InterruptStage&) = delete;
  InterruptStage& operator=(const InterruptStage&) = delete;
  ~InterruptStage();

 private:
  friend Result<std::unique_ptr<InterruptStage>> hookInterrupt(Queue<int>& quit);
  InterruptStage(const struct sigaction& previous, std::thread thread)
      : previous_(previous), thread_(std::move(thread)) {}

  struct sigaction previous_ {};
  std::thread thread_;
};

// Hooks SIGINT to quit. Each interrupt is offered to quit (never waiting) as
// the value SIGINT; interrupts that arrive while one is still pending merge
// into one. The stage's thread starts with the caller's signal mask, so hook
// while SIGINT is not blocked. The program then has SIGINT blocked in every
// other thread (main blocks it right after this call; the rest start through
// startWorkerThread), so the kernel runs the handler on the stage's thread,
// which waits in poll for it. A thread that left it unblocked would do no
// harm: the handler only marks the interrupt and wakes the stage. A command
// gets SIGINT at its default action and with an empty mask: exec drops the
// handler, and the launcher clears the mask that the child would inherit.
// quit must outlive the returned stage.
Result<std::unique_ptr<InterruptStage>> hookInterrupt(Queue<int>& quit);

}  // namespace tend
