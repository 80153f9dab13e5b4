// Benchmark-only time stamps of each change event's way from the inotify read to its run.
//
// Compiled to nothing unless the build defines TEND_HOP_STAMPS (the CMake option
// of that name, meant for benchmark builds only). Each hop is stamped by one
// thread only, once per change event and in the order of the events, so the n-th
// stamp of every hop belongs to the same event and no stage needs to carry an
// event number to the next. hopDump may be called by any thread once the events
// of interest have reached their run; an event still on its way is left out.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef TEND_HOP_STAMPS
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "base/write_all.h"
#endif

namespace tend {

enum class Hop : std::size_t {
  kPolled,     // the watcher's wait for records returned
  kRead,       // the read that brought the event's record returned
  kChecked,    // the record is an event, its drop rules applied
  kHandOver,   // the watcher begins to hand the event to the loop
  kLoopWoke,   // the change loop has it
  kRunCalled,  // the Update line is written and the run begins
  kCount
};

#ifdef TEND_HOP_STAMPS

struct HopMark {
  std::int64_t ns = 0;  // CLOCK_MONOTONIC
  int cpu = -1;
};

inline HopMark hopMark() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return {static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec, ::sched_getcpu()};
}

namespace hop_detail {

inline constexpr std::size_t kHops = static_cast<std::size_t>(Hop::kCount);
inline constexpr std::size_t kEvents = 4096;  // the latest ones are kept

struct Ring {
  std::atomic<std::uint64_t> count[kHops]{};
  std::atomic<std::int64_t> ns[kEvents][kHops]{};
  std::atomic<int> cpu[kEvents][kHops]{};
};

inline Ring ring;

}  // namespace hop_detail

inline void hopStamp(Hop hop, HopMark mark = hopMark()) {
  using namespace hop_detail;
  const std::size_t h = static_cast<std::size_t>(hop);
  const std::uint64_t n = ring.count[h].load(std::memory_order_relaxed);
  ring.ns[n % kEvents][h].store(mark.ns, std::memory_order_relaxed);
  ring.cpu[n % kEvents][h].store(mark.cpu, std::memory_order_relaxed);
  ring.count[h].store(n + 1, std::memory_order_release);
}

// One line per event whose every hop is stamped: "hops N", then "ns@cpu" per hop.
inline void hopDump(int fd) {
  using namespace hop_detail;
  std::uint64_t done = UINT64_MAX;
  for (const auto& count : ring.count) done = std::min(done, count.load(std::memory_order_acquire));
  std::string text;
  for (std::uint64_t n = done > kEvents ? done - kEvents : 0; n < done; ++n) {
    text += "hops " + std::to_string(n);
    for (std::size_t h = 0; h < kHops; ++h) {
      text += ' ' + std::to_string(ring.ns[n % kEvents][h].load(std::memory_order_relaxed)) + '@' +
              std::to_string(ring.cpu[n % kEvents][h].load(std::memory_order_relaxed));
    }
    text += '\n';
  }
  writeAll(fd, text);
}

#else

struct HopMark {};
inline HopMark hopMark() { return {}; }
inline void hopStamp(Hop, HopMark = {}) {}
inline void hopDump(int) {}

#endif

}  // namespace tend
