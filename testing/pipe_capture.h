// For tests: everything a writer puts into a pipe, read as it fills.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace tend {

// Calls `write` with the write end of a fresh pipe while another thread reads
// the read end, then closes the write end and returns all that was read. A
// reader that keeps up lets a writer of more than the pipe holds finish.
inline std::string readWhatIsWritten(const std::function<void(int fd)>& write) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe2 failed";
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  write(p[1]);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  return got;
}

}  // namespace tend
