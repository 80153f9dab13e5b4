// Pinning a sleeping receiver to the CPU of the thread that wakes it, and unpinning it.
#include "queue/wake_cpu.h"

namespace tend {
namespace queue_detail {
namespace {

bool pin(pthread_t thread, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return ::pthread_setaffinity_np(thread, sizeof one, &one) == 0;
}

}  // namespace

ThreadCpu& thisThreadCpu() {
  // Only a thread-local read while the tool is idle: the calls that pin come
  // with the first hand-over, so an idle tool maps none of their code.
  thread_local ThreadCpu self{::pthread_self()};
  return self;
}

void pinBeforeSleep(ThreadCpu& self) {
  if (pin(self.thread, self.home)) {
    self.pinned = self.home;
  } else {
    self.home = -1;  // that CPU is no longer ours: sleep where the scheduler puts us
  }
}

void pullToThisCpu(ThreadCpu& sleeper) {
  const int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu == sleeper.pinned) return;
  // The sleeper's own CPUs are read before its first pin, to give back later.
  // Where they cannot be read (more CPUs than a cpu_set_t holds) it is never pinned.
  if (!sleeper.ownKnown) {
    if (::pthread_getaffinity_np(sleeper.thread, sizeof sleeper.own, &sleeper.own) != 0) return;
    sleeper.ownKnown = true;
  }
  if (pin(sleeper.thread, cpu)) sleeper.pinned = sleeper.home = cpu;
}

}  // namespace queue_detail

void unpinThisThread() {
  queue_detail::ThreadCpu& self = queue_detail::thisThreadCpu();
  if (self.pinned < 0) return;
  if (::pthread_setaffinity_np(self.thread, sizeof self.own, &self.own) != 0) {
    // None of its own CPUs is left to it (its cpuset shrank meanwhile): every
    // CPU, which the kernel narrows to those allowed, rather than staying pinned.
    cpu_set_t every;
    CPU_ZERO(&every);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &every);
    if (::pthread_setaffinity_np(self.thread, sizeof every, &every) != 0) return;
  }
  self.pinned = -1;
}

}  // namespace tend
