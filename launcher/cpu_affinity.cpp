// Confining the tool's threads to the CPU it starts on, and the mask saved for its commands.
#include "launcher/cpu_affinity.h"

namespace tend {
namespace {

// Written once, before any other thread of the tool exists; only read after.
cpu_set_t gCommandMask;
bool gSaved = false;

}  // namespace

void keepToolOnOneCpu() {
  if (::sched_getaffinity(0, sizeof gCommandMask, &gCommandMask) != 0) return;
  const int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
  gSaved = true;
}

const cpu_set_t* commandCpuMask() { return gSaved ? &gCommandMask : nullptr; }

}  // namespace tend
