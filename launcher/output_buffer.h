// The captured standard output of one run, held in memory up to what the machine can spare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tend {

// The size held output may reach, given the bytes held now and the size of
// their mapping (see outputBudget). Called from the thread that fills the buffer.
using OutputBudget = std::uint64_t (*)(std::uint64_t held, std::uint64_t mapped);

// One contiguous anonymous mapping that grows by mremap, so growing moves
// page tables instead of copying bytes, and the whole output is printed
// without a copy. Owned by one run; one thread at a time. Move-only.
class OutputBuffer {
 public:
  // `limit` caps the mapping (at least 64 KiB is always allowed); past it
  // space() fails as if memory had run out. `budget`, when given, is asked
  // once the output passes some tens of MiB and again each time it has grown
  // by half of the room last granted; space() fails when little room is left.
  explicit OutputBuffer(std::size_t limit = SIZE_MAX, OutputBudget budget = nullptr) : limit_(limit), budget_(budget) {}
  OutputBuffer(OutputBuffer&& o) noexcept;
  OutputBuffer& operator=(OutputBuffer&& o) noexcept;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer() { release(); }

  // The size at which the budget is first asked; below it nothing but the
  // buffer's own growth costs a system call.
  static constexpr std::size_t kFirstCheck = std::size_t{32} << 20;
  // Less room than this left by the budget counts as memory run out.
  static constexpr std::size_t kLeastRoom = std::size_t{4} << 20;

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
  Err askBudget();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t limit_;
  OutputBudget budget_;
  std::size_t checkAt_ = kFirstCheck;  // the size at which budget_ is asked next
  std::size_t granted_ = SIZE_MAX;     // the budget's last answer: the mapping grows no further
  std::size_t populated_ = 0;          // the mapping's start up to here is faulted in
  bool populating_ = true;             // false once the kernel refused to fault in ahead
};

}  // namespace tend
