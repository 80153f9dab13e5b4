// The captured standard output of one run, held in memory without a size limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tend {

// One contiguous anonymous mapping that grows by mremap, so growing moves
// page tables instead of copying bytes, and the whole output is printed in one
// write with no copy. Owned by one run; one thread at a time. Move-only.
class OutputBuffer {
 public:
  // `limit` caps the mapping (at least 64 KiB is always allowed); past it
  // space() fails as if memory had run out.
  explicit OutputBuffer(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  OutputBuffer(OutputBuffer&& o) noexcept;
  OutputBuffer& operator=(OutputBuffer&& o) noexcept;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer() { release(); }

  // Where the next bytes may be read to (never empty), or the system error
  // text when no more memory can be had.
  Result<std::span<char>> space();
  // Accounts for n bytes just placed at the start of space().
  void commit(std::size_t n) { size_ += n; }
  std::string_view view() const { return {data_, size_}; }
  // Gives all memory back; the buffer is empty afterwards.
  void release();

 private:
  Err grow();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t limit_;
};

}  // namespace tend
