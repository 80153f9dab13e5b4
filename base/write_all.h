// One write of a whole buffer to a descriptor, for output that must not mix.
#pragma once

#include <cstdint>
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

// The first `size` bytes of the file `file` (read from its start, whatever
// its offset), by sendfile, so that they are not copied through our memory.
// Where the kernel cannot send to `fd` that way (a file opened for
// appending), they are read and written in pieces instead. Failures as for
// writeAll; a piece of a large file is written while another thread's write
// to `fd` may come between two pieces.
void writeFileAll(int fd, int file, std::uint64_t size);

}  // namespace tend
