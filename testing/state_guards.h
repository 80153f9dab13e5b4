// For tests: guards that put process-wide state back when a test leaves its scope.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

// A failed ASSERT returns from the test at once; whatever the test changed in
// the process (working directory, environment, signal actions, signal mask)
// would then stay changed for every later test in the binary. Each guard
// records the state when it is made and restores it when it goes, however the
// scope is left. Make and drop guards on the test's own thread, while no other
// thread of the test reads that state.

namespace tend {

// The working directory, kept as an open descriptor so that restoring needs no
// path (the old one may have been renamed or be too long to name).
class WorkingDirGuard {
 public:
  WorkingDirGuard() : dir_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (dir_ < 0) {
      std::perror("WorkingDirGuard: open .");
      std::abort();
    }
  }
  ~WorkingDirGuard() {
    if (::fchdir(dir_) != 0) std::perror("WorkingDirGuard: fchdir");
    ::close(dir_);
  }
  WorkingDirGuard(const WorkingDirGuard&) = delete;
  WorkingDirGuard& operator=(const WorkingDirGuard&) = delete;

 private:
  int dir_;
};

// One environment variable, including whether it was set at all.
class EnvGuard {
 public:
  explicit EnvGuard(std::string name) : name_(std::move(name)) {
    if (const char* v = ::getenv(name_.c_str())) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Sets the variable, or removes it when `value` is null.
  void set(const char* value) const {
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// The action of one signal (process-wide).
class SignalActionGuard {
 public:
  explicit SignalActionGuard(int sig) : sig_(sig) {
    if (::sigaction(sig_, nullptr, &saved_) != 0) {
      std::perror("SignalActionGuard: sigaction");
      std::abort();
    }
  }
  ~SignalActionGuard() { ::sigaction(sig_, &saved_, nullptr); }
  SignalActionGuard(const SignalActionGuard&) = delete;
  SignalActionGuard& operator=(const SignalActionGuard&) = delete;

  // Installs `action` in place of what is there now.
  bool set(const struct sigaction& action) const { return ::sigaction(sig_, &action, nullptr) == 0; }
  // A plain handler (or SIG_IGN / SIG_DFL) with an empty mask and no flags.
  bool set(void (*handler)(int)) const {
    struct sigaction a {};
    a.sa_handler = handler;
    sigemptyset(&a.sa_mask);
    return set(a);
  }
  const struct sigaction& saved() const { return saved_; }

 private:
  int sig_;
  struct sigaction saved_ {};
};

// The calling thread's signal mask.
class SignalMaskGuard {
 public:
  SignalMaskGuard() { ::pthread_sigmask(SIG_SETMASK, nullptr, &saved_); }
  ~SignalMaskGuard() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalMaskGuard(const SignalMaskGuard&) = delete;
  SignalMaskGuard& operator=(const SignalMaskGuard&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace tend
