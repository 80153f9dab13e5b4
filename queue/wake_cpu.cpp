// Pinning a sleeping receiver to the CPU of the thread that wakes it, and unpinning it.
#include "queue/wake_cpu.h"

#include <unistd.h>

namespace tend {
namespace queue_detail {
namespace {

bool pin(pid_t tid, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return ::sched_setaffinity(tid, sizeof one, &one) == 0;
}

}  // namespace

ThreadCpu& thisThreadCpu() {
  thread_local ThreadCpu self = [] {
    ThreadCpu t;
    // With more CPUs than a cpu_set_t holds this fails, and the thread is
    // simply never pinned.
    if (::sched_getaffinity(0, sizeof t.own, &t.own) == 0) t.tid = ::gettid();
    return t;
  }();
  return self;
}

void pinBeforeSleep(ThreadCpu& self) {
  if (pin(self.tid, self.home)) {
    self.pinned = self.home;
  } else {
    self.home = -1;  // that CPU is no longer ours: sleep where the scheduler puts us
  }
}

void pullToThisCpu(ThreadCpu& sleeper) {
  const int cpu = ::sched_getcpu();
  if (sleeper.tid == 0 || cpu < 0 || cpu == sleeper.pinned) return;
  if (pin(sleeper.tid, cpu)) sleeper.pinned = sleeper.home = cpu;
}

}  // namespace queue_detail

void unpinThisThread() {
  queue_detail::ThreadCpu& self = queue_detail::thisThreadCpu();
  if (self.pinned < 0) return;
  // Should this fail, the thread stays pinned and the next call tries again.
  if (::sched_setaffinity(0, sizeof self.own, &self.own) == 0) self.pinned = -1;
}

}  // namespace tend
