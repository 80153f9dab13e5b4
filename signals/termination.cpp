// Handlers that end the tool on SIGTERM and SIGHUP when it is process 1.
#include "signals/termination.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "base/sys_error.h"

namespace tend {
namespace {

void endBySignal(int sig) { ::_exit(128 + sig); }

}  // namespace

Err endOnTerminationAsProcessOne() {
  if (::getpid() != 1) return std::nullopt;
  struct sigaction action {};
  action.sa_handler = endBySignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGHUP}) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) return sysError(errno);
    // Whoever started us ignoring it meant it to be ignored.
    if (now.sa_handler == SIG_IGN) continue;
    if (::sigaction(sig, &action, nullptr) != 0) return sysError(errno);
  }
  return std::nullopt;
}

}  // namespace tend
