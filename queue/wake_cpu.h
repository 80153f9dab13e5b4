// Waking a receiver on its sender's CPU, for queues whose receiver follows its sender.
//
// The scheduler wakes a sleeping thread on an idle CPU when there is one. On a
// virtual machine an idle virtual CPU must first be woken by the host, which
// costs tens of microseconds, several times a whole hand-over on the CPU that
// runs the sender; and a sender that has handed its value on is about to wait
// for its next one. So the receiver is pinned to the sender's CPU before the
// wake. It stays pinned there while it works and waits again, so that the next
// hand-over from the same CPU costs no system call, until a sender on another
// CPU wakes it or it unpins itself.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace tend {

// Gives the calling thread back the CPUs it had before it was first pinned, if
// it is pinned now. A receiver of a queue that wakes it on its sender's CPU
// calls this before work that must not stay on one CPU, above all before it
// starts a child process, which would inherit the pin. Its next wait in a queue
// pins it again to the CPU it was last woken on, before it sleeps, so that its
// sender finds it there. Any thread, about itself only.
void unpinThisThread();

namespace queue_detail {

// One per thread that waits in a queue. Written by the thread itself while it
// is awake, and by the thread that wakes it while it sleeps.
struct ThreadCpu {
  pthread_t thread;
  cpu_set_t own{};  // the CPUs it had before it was first pinned
  bool ownKnown = false;
  int pinned = -1;  // the CPU it is pinned to now, or -1
  int home = -1;    // the CPU it was last woken on by a pinning wake, or -1
};

ThreadCpu& thisThreadCpu();

inline bool wantsPinBeforeSleep(const ThreadCpu& self) { return self.home >= 0 && self.pinned < 0; }

// The calling thread, about to sleep: back onto its home CPU.
void pinBeforeSleep(ThreadCpu& self);

// By the thread that is about to wake `sleeper`, which sleeps: pins it to the
// calling thread's CPU unless it is pinned there already. A failure leaves it
// where it was.
void pullToThisCpu(ThreadCpu& sleeper);

}  // namespace queue_detail
}  // namespace tend
