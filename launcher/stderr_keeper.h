// The bounded keeper of a command's standard error: its head and its tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tend {

// Keeps the first headSize bytes and the last tailSize bytes of a stream, and
// counts all of them. Storage (headSize + tailSize) is taken
// at the first byte and never grows. Owned by one run.
class StderrKeeper {
 public:
  // The size of the head and of the tail that a run keeps.
  static constexpr std::size_t kHalf = 32768;

  StderrKeeper() = default;
  // A size of 0 counts as 1: space() is never empty.
  StderrKeeper(std::size_t headSize, std::size_t tailSize);

  // Where the next bytes may be read to: never empty, at most as long as the
  // larger of the two sizes. Reading straight into it spares a copy and a read
  // buffer of its own.
  std::span<char> space();
  // Accounts for n bytes just placed at the start of space().
  void commit(std::size_t n);

  // What is kept. Nothing in the tool shows it: a failed run's text is its status alone.
  std::string head() const;
  std::string tail() const;  // oldest first
  std::uint64_t total() const { return total_; }

 private:
  std::size_t headSize_ = kHalf;
  std::size_t tailSize_ = kHalf;
  std::unique_ptr<char[]> store_;  // head at [0, headSize_), ring at [headSize_, headSize_ + tailSize_)
  std::uint64_t total_ = 0;
};

}  // namespace tend
