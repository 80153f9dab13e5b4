// Whole-buffer writes for standard output and standard error, and the end of the tool once their reader has gone.
#include "base/write_all.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tend {
namespace {

// Standard output and error are shared with whoever started the tool, and
// O_NONBLOCK belongs to the open file, not to our descriptor: a parent that
// set it leaves writes that fail with EAGAIN while a slow reader lags. Waiting
// for room keeps the rest of the buffer instead of dropping it. False when
// the wait itself fails, which leaves the write failed.
bool waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int n = ::poll(&p, 1, -1);
    if (n > 0) return (p.revents & POLLNVAL) == 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

void endByBrokenPipe() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr);
  ::raise(SIGPIPE);
  ::_exit(128 + SIGPIPE);
}

void writeAll(int fd, std::string_view bytes) { writeAll(fd, bytes, {}); }

void writeAll(int fd, std::string_view first, std::string_view second) {
  iovec iov[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
  int idx = 0;
  while (idx < 2) {
    if (iov[idx].iov_len == 0) {
      ++idx;
      continue;
    }
    const ssize_t n = ::writev(fd, iov + idx, 2 - idx);
    if (n < 0) {
      if (errno == EINTR) continue;
      // POLLERR or POLLHUP also end the wait: the next write then reports
      // the failure (or raises SIGPIPE) as it would have without the wait.
      if (errno == EAGAIN && waitWritable(fd)) continue;
      // Started with SIGPIPE ignored (as services and some CI runners are),
      // the tool would otherwise go on running commands for nobody.
      if (errno == EPIPE) endByBrokenPipe();
      return;
    }
    auto left = static_cast<std::size_t>(n);
    while (idx < 2 && left >= iov[idx].iov_len) {
      left -= iov[idx].iov_len;
      ++idx;
    }
    if (idx < 2) {
      iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + left;
      iov[idx].iov_len -= left;
    }
  }
}

}  // namespace tend
