// The captured standard output of one run, held in the tool's own memory up to what the machine can spare.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tend {

// The size held output may reach, given the bytes held now and the size of
// their mapping (see outputBudget).
using OutputBudget = std::uint64_t (*)(std::uint64_t held, std::uint64_t mapped);

// When the budget is asked. The defaults are the tool's; tests scale them down.
struct BudgetSteps {
  std::size_t firstCheck = std::size_t{32} << 20;    // below this, nothing but growth costs a system call
  std::size_t leastRoom = std::size_t{4} << 20;      // less room left counts as memory run out
  std::size_t mostBetween = std::size_t{256} << 20;  // asked again at least this often: others' use changes
};

// One anonymous mapping that grows by doubling. It is private memory of the
// tool's, so it counts in the tool's resident size, and under memory pressure
// the kernel's choice falls on the tool rather than on a bystander. Owned by
// one run. Move-only.
class OutputBuffer {
 public:
  // `limit` caps the output held (at least 64 KiB is always allowed); past it
  // space() fails as if memory had run out. `budget`, when given, is asked
  // once the output reaches steps.firstCheck and again each time it has grown
  // by half the room last granted; space() fails when less than
  // steps.leastRoom is left.
  explicit OutputBuffer(std::size_t limit = SIZE_MAX, OutputBudget budget = nullptr, BudgetSteps steps = {})
      : limit_(limit), budget_(budget), steps_(steps), checkAt_(steps.firstCheck) {}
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
  Err askBudget();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t limit_;
  OutputBudget budget_;
  BudgetSteps steps_;
  std::size_t checkAt_;             // the size at which budget_ is asked next
  std::size_t granted_ = SIZE_MAX;  // the budget's last answer: the mapping grows no further
};

}  // namespace tend
