// One write of a whole buffer to a descriptor, for output that must not mix.
#pragma once

#include <string_view>

namespace tend {

// Hands the bytes to the kernel, repeating where a signal or a partial write
// cut it short, and waiting for room where the descriptor is non-blocking and
// full. Any other failure ends the call; callers do not examine it: a failed
// write to standard output or standard error is not reported. Any thread may
// call; writes to one descriptor from several threads need the caller's lock.
void writeAll(int fd, std::string_view bytes);

// Two pieces in one writev, so that a large buffer needs no copy to get a suffix.
void writeAll2(int fd, std::string_view first, std::string_view second);

}  // namespace tend
