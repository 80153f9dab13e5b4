// Handlers that end the tool on SIGINT, and on SIGTERM and SIGHUP when it is process 1.
#include "signals/ending.h"

#include <errno.h>
#include <unistd.h>

#include "base/sys_error.h"

namespace tend {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void endByInterrupt(int) { ::_exit(0); }

void endBySignal(int sig) { ::_exit(128 + sig); }

Err hook(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (::sigaction(sig, &action, nullptr) != 0) return sysError(errno);
  return std::nullopt;
}

}  // namespace

std::span<const int> endingSignals() { return kEndingSignals; }

Err hookEndingSignals() {
  if (Err err = hook(SIGINT, endByInterrupt)) return err;
  // A parent that blocked SIGINT before it started us passed the block on
  // through exec; left so, Ctrl-C would never reach us.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  if (::sigprocmask(SIG_UNBLOCK, &interrupt, nullptr) != 0) return sysError(errno);

  if (::getpid() != 1) return std::nullopt;
  for (int sig : {SIGTERM, SIGHUP}) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) return sysError(errno);
    // Whoever started us ignoring it meant it to be ignored.
    if (now.sa_handler == SIG_IGN) continue;
    if (Err err = hook(sig, endBySignal)) return err;
  }
  return std::nullopt;
}

}  // namespace tend
