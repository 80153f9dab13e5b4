// Whole-buffer writes for standard output and standard error.
#include "base/write_all.h"

#include <errno.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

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

void writeAll(int fd, std::string_view bytes) { writeAll2(fd, bytes, {}); }

void writeAll2(int fd, std::string_view first, std::string_view second) {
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

namespace {

// Copies through a small buffer; for what sendfile cannot take.
void writeFilePieces(int fd, int file, std::uint64_t from, std::uint64_t size) {
  char piece[64 * 1024];
  while (from < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, size - from));
    const ssize_t n = ::pread(file, piece, want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    writeAll(fd, std::string_view(piece, static_cast<std::size_t>(n)));
    from += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

void writeFileAll(int fd, int file, std::uint64_t size) {
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    // sendfile takes at most about 2 GiB a call.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, 1u << 30));
    const ssize_t n = ::sendfile(fd, file, &offset, want);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && waitWritable(fd)) continue;
    // EINVAL: the kernel cannot splice into this file (opened for appending,
    // or of a kind without support); the rest goes in pieces.
    if (n < 0 && (errno == EINVAL || errno == ENOSYS))
      writeFilePieces(fd, file, static_cast<std::uint64_t>(offset), size);
    return;
  }
}

}  // namespace tend
