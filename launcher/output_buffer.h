// The captured standard output of one run, held in the tool's own memory up to what the machine can spare.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "output_limit/ceiling.h"

namespace tend {

// One anonymous mapping that grows by doubling, never past the ceiling's last
// answer. It is private memory of the tool's, so it counts in the tool's
// resident size, and under memory pressure the kernel's choice falls on the
// tool rather than on a bystander. Owned by one run. Move-only.
class OutputBuffer {
 public:
  // `ceiling`, when given, is asked once kHeldWithoutAsking bytes are held
  // and again each time the output reaches its last answer, always with the
  // mapping full; space() fails as if memory had run out when the answer
  // leaves no room. Without one the output grows while the kernel gives memory.
  explicit OutputBuffer(CeilingQuery ceiling = nullptr) : askCeiling_(ceiling), ceiling_(firstCeiling()) {}
  OutputBuffer(OutputBuffer&& o) noexcept;
  OutputBuffer& operator=(OutputBuffer&& o) noexcept;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer() { release(); }

  // Where the next bytes may be read to (never empty), or the system error
  // text when no more memory can be had.
  Result<std::span<char>> space();
  // Accounts for n bytes just placed at the start of space().
  void commit(std::size_t n) {
    assert(n <= capacity_ - size_);
    size_ += n;
  }

  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  // Every byte held and then `suffix`, in one write as writeAll makes it.
  void writeTo(int fd, std::string_view suffix) const;
  // Gives all memory back to the kernel; the buffer is empty afterwards.
  void release();

 private:
  Err grow();
  std::size_t firstCeiling() const { return askCeiling_ != nullptr ? kHeldWithoutAsking : SIZE_MAX; }
  void forget();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  CeilingQuery askCeiling_;
  std::size_t ceiling_;  // the last answer: the mapping grows no further before asking again
};

}  // namespace tend
