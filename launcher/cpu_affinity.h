// The tool's own threads kept on one CPU, and the CPU mask its commands get back.
#pragma once

#include <sched.h>

namespace tend {

// Keeps the calling thread, and every thread it starts from then on, on the
// CPU it runs on now, after saving its mask for the commands the tool starts
// (commandCpuMask). To be called once, before the tool starts any thread.
//
// Why: at every change the tool's threads meet: the watcher hands the event
// to the loop, the loop starts the command and sleeps until it ends. On two
// CPUs each meeting wakes an idle CPU, which on a virtual machine costs tens
// of microseconds and at times a millisecond; on one CPU the woken thread
// runs as soon as the waker sleeps. The tool's own work is small, so one CPU
// is enough for it; the command's may not be, and it gets the whole mask back.
//
// Best effort: where the kernel refuses (more than CPU_SETSIZE CPUs, a filter
// on the call), nothing changes and the tool only runs somewhat slower.
void keepToolOnOneCpu();

// The mask saved by keepToolOnOneCpu, for each command to start with; null
// when the tool's threads were not kept on one CPU. Any thread.
const cpu_set_t* commandCpuMask();

}  // namespace tend
