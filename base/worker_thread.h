// Starting the tool's own threads so that SIGINT never lands on them.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace tend {

// A std::thread that starts with SIGINT blocked. Once the signal stage is
// hooked, SIGINT is meant for it alone: a worker that took it would only have
// its waits cut short, and a worker asleep outside the C library could hold
// the handler back indefinitely. Other signals keep their default routing, so
// a write to a closed pipe still ends the process by SIGPIPE.
// Throws std::system_error like std::thread when no thread can be made.
template <class... Args>
std::thread startWorkerThread(Args&&... args) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
  struct Restore {
    sigset_t mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};
  return std::thread(std::forward<Args>(args)...);
}

}  // namespace tend
