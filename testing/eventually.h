// For tests: waiting, with a deadline, for a state that another thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace tend {

// True once pred() holds; false when the deadline passes first. Checks every
// millisecond: for states that no queue or descriptor announces. The default
// deadline is generous because sanitized builds on a loaded machine are slow.
template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration deadline = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tend
