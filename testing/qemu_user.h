// For tests: whether they run under qemu-user, and what it does not carry of the kernel's interface.
#pragma once

#include <stdlib.h>

namespace tend {

// The qemu-user program the tests run under, or null when they run natively.
// The cross toolchains' emulator command sets TEND_QEMU_USER
// (cmake/debian-cross.cmake), so a test learns it from whoever started it
// instead of guessing from traces of the emulator.
inline const char* qemuUser() { return ::getenv("TEND_QEMU_USER"); }

// qemu-user answers PR_SET_CHILD_SUBREAPER with EINVAL.
inline constexpr const char* kQemuNoSubreaper = "qemu-user does not pass PR_SET_CHILD_SUBREAPER on to the kernel";

// qemu-i386 keeps one emulated descriptor table for all threads. A thread
// that returns from a signal handler reloads its TLS segment from the entry
// the newest thread wrote there, and goes on with that thread's TLS: its
// thread_local variables, errno and pthread_self are another thread's, and
// pthread_join finds it joining itself. A real kernel switches the entry with
// the thread.
inline bool qemuSwapsTlsOnSignalReturn() {
#if defined(__i386__)
  return qemuUser() != nullptr;
#else
  return false;
#endif
}
inline constexpr const char* kQemuSwapsTls =
    "qemu-i386 gives a thread that returns from a signal handler the TLS of the newest thread, "
    "so a caught signal in a process with two threads is not testable there";

}  // namespace tend
