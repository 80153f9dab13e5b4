// For tests: what the process writes to standard error while a capture lives.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace tend {

// Points descriptor 2 at an unnamed in-memory file for as long as it lives and
// then puts the earlier standard error back. A file rather than a pipe: a
// writer never blocks on a full pipe that nobody reads until the capture ends.
// One at a time, created and destroyed on one thread; writes from any thread
// while it lives are captured.
class StderrCapture {
 public:
  StderrCapture() {
    file_ = ::memfd_create("tend-stderr", MFD_CLOEXEC);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (file_ < 0 || saved_ < 0 || ::dup2(file_, STDERR_FILENO) < 0) {
      std::perror("StderrCapture");
      std::abort();
    }
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // The same open file as descriptor 2, sharing its offset: what a test writes
  // here falls in order between the lines written to standard error.
  int fd() const { return file_; }

  // Everything written so far.
  std::string text() const {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::pread(file_, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

// What fn wrote to standard error.
inline std::string captureStderr(const std::function<void()>& fn) {
  StderrCapture capture;
  fn();
  return capture.text();
}

}  // namespace tend
