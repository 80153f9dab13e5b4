// One write of a whole buffer to a descriptor, for output that must not mix.
#pragma once

#include <string_view>

namespace tend {

// Hands the bytes to the kernel, repeating only where a signal or a partial
// write cut it short. The result is not examined by callers: a failed write
// to standard output or standard error is not reported.
void writeAll(int fd, std::string_view bytes);

// Two pieces in one writev, so that a large buffer needs no copy to get a suffix.
void writeAll2(int fd, std::string_view first, std::string_view second);

}  // namespace tend
