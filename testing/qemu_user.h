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

}  // namespace tend
