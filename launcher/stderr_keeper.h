// The bounded keeper of a command's standard error: its head and its tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tend {

// Keeps the first kHalf bytes and the last kHalf bytes of a stream, and counts
// the bytes dropped between them. Storage (2 * kHalf) is taken at the first
// byte and never grows. Owned by one run; one thread at a time.
class StderrKeeper {
 public:
  static constexpr std::size_t kHalf = 32768;

  // Where the next bytes may be read to: never empty, at most kHalf long.
  // Reading straight into it spares a copy and a read buffer of its own.
  std::span<char> space();
  // Accounts for n bytes just placed at the start of space().
  void commit(std::size_t n);
  // Same as space() + copy + commit, for bytes that are already elsewhere.
  void append(std::span<const char> bytes);

  std::string head() const;
  std::string tail() const;  // oldest first
  std::uint64_t dropped() const;
  std::uint64_t total() const { return total_; }

 private:
  std::unique_ptr<char[]> store_;  // head at [0, kHalf), ring at [kHalf, 2 * kHalf)
  std::uint64_t total_ = 0;
};

}  // namespace tend
