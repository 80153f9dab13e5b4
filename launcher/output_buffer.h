// The captured standard output of one run, held in memory up to what the machine can spare.
#pragma once

#include <sys/types.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tend {

// The size held output may reach, given the bytes held now and the size of
// their mapping (see outputBudget). Called from the thread that fills the buffer.
using OutputBudget = std::uint64_t (*)(std::uint64_t held, std::uint64_t mapped);

// Small output is held in one contiguous anonymous mapping that grows by
// mremap, so growing moves page tables instead of copying bytes, and it is
// printed in one write without a copy. Output that a run reads on past
// kToFileFrom moves into an unnamed in-memory file (memfd), and it is printed
// by sendfile. A write fills the file's fresh pages with the copy itself, with
// no page faults and no clearing first, which on some virtual machines cost
// several times the copy. Each read then passes through the mapping's first
// kToFileFrom bytes, which stay: a read and a write take half the time that
// splicing the pipe into the file did, as a splice empties the pipe so soon
// that nearly every small write of the command has to wake the tool again.
// Either way it is memory, and the same budget bounds it. Owned by one run;
// one thread at a time. Move-only.
class OutputBuffer {
 public:
  // `limit` caps the output held (at least 64 KiB is always allowed); past it
  // space() and readFrom fail as if memory had run out. `budget`, when given,
  // is asked once the output passes some tens of MiB and again each time it
  // has grown by half of the room last granted; they fail when little room
  // is left.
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

  // The size from which output read by readFrom moves into the file.
  static constexpr std::size_t kToFileFrom = std::size_t{1} << 20;

  // Where the next bytes may be read to in memory (never empty), or the
  // system error text when no more memory can be had. Only while the output
  // is in memory, as is commit.
  Result<std::span<char>> space();
  // Accounts for n bytes just placed at the start of space().
  void commit(std::size_t n) {
    assert(!inFile() && "the output is in the file");
    size_ += n;
  }

  // One read of the pipe `fd`, into memory or, past kToFileFrom, into the
  // file: the bytes taken, 0 at end of file, or -1 with errno set. `asked`
  // is set to the most the read could take; fewer means the pipe was
  // emptied. `full` is set when the budget or the machine has no room left
  // for more: nothing is read then, or bytes just read could not be kept.
  ssize_t readFrom(int fd, std::size_t& asked, bool& full);

  std::size_t size() const { return size_; }
  bool inFile() const { return file_.get() >= 0; }
  // The bytes held, while they are in memory; empty once they are in the file.
  std::string_view view() const { return {data_, inFile() ? 0 : size_}; }
  // Every byte held, copied: for checks, never for printing.
  std::string copy() const;
  // Writes every byte held and then `suffix` to `fd`: one write while the
  // output is in memory, as writeAll2 does; from the file, as writeFileAll does.
  void writeTo(int fd, std::string_view suffix) const;
  // Gives all memory back; the buffer is empty afterwards.
  void release();

 private:
  Err grow();
  Err askBudget();
  bool moveToFile();
  Result<std::size_t> fileRoom();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t limit_;
  OutputBudget budget_;
  std::size_t checkAt_ = kFirstCheck;  // the size at which budget_ is asked next
  std::size_t granted_ = SIZE_MAX;     // the budget's last answer: the mapping grows no further
  std::size_t populated_ = 0;          // the mapping's start up to here is faulted in
  bool populating_ = true;             // false once the kernel refused to fault in ahead
  UniqueFd file_;                      // the file the output moved to, if it did
  bool memoryOnly_ = false;            // true once moving to a file failed: not tried again
};

}  // namespace tend
