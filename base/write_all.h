// One write of a whole buffer to the tool's standard output or standard error, for output that must not mix.
#pragma once

#include <string_view>

namespace tend {

// Hands the bytes to the kernel, repeating where a signal or a partial write
// cut it short, and waiting for room where the descriptor is non-blocking and
// full. A write that finds the reader gone (EPIPE) ends the process as
// SIGPIPE does, also where SIGPIPE is ignored (see endByBrokenPipe). Any other
// failure (a full disk, EIO) ends the call; callers do not examine it.
void writeAll(int fd, std::string_view bytes);

// Two pieces in one writev, so that a large buffer needs no copy to get a suffix.
void writeAll(int fd, std::string_view first, std::string_view second);

// Ends the process by SIGPIPE, whatever its disposition and mask; as process
// 1, which the kernel shields from signals it has no handler for, by exit
// status 141 (128 + SIGPIPE), as a shell shows that death.
[[noreturn]] void endByBrokenPipe();

}  // namespace tend
