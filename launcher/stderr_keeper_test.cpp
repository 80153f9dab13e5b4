// Tests of the bounded standard-error keeper, at the size a run uses and at small sizes that wrap often.
#include "launcher/stderr_keeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tend {
namespace {

// In the keeper's counting type, which is wider than size_t on 32-bit targets.
constexpr std::uint64_t kHalf = StderrKeeper::kHalf;

// Byte i of a stream that never repeats within a keeper's span.
char patternByte(std::uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

std::string pattern(std::uint64_t from, std::uint64_t to) {
  std::string s;
  for (std::uint64_t i = from; i < to; ++i) s.push_back(patternByte(i));
  return s;
}

struct Sizes {
  std::size_t head;
  std::size_t tail;
};

// What a keeper of these sizes must show after `total` bytes of the pattern.
void expectKept(const StderrKeeper& k, Sizes s, std::uint64_t total, const std::string& what) {
  const std::uint64_t headLen = std::min<std::uint64_t>(total, s.head);
  const std::uint64_t tailLen = total > s.head ? std::min<std::uint64_t>(total - s.head, s.tail) : 0;
  EXPECT_EQ(k.total(), total) << what;
  EXPECT_EQ(k.head(), pattern(0, headLen)) << what;
  EXPECT_EQ(k.tail(), pattern(total - tailLen, total)) << what;
}

// As a run fills it: each read goes straight into space().
void feed(StderrKeeper& k, std::string_view bytes) {
  while (!bytes.empty()) {
    std::span<char> to = k.space();
    const std::size_t n = std::min(to.size(), bytes.size());
    std::copy_n(bytes.data(), n, to.data());
    k.commit(n);
    bytes.remove_prefix(n);
  }
}

TEST(StderrKeeper, KeepsExactHeadAndTail) {
  // The sizes a run uses, and small ones, equal and not, that pieces of a few
  // bytes already overrun. Each total sits at or around an edge.
  for (Sizes s : {Sizes{kHalf, kHalf}, Sizes{1, 1}, Sizes{3, 5}, Sizes{5, 3}}) {
    const std::uint64_t h = s.head;
    const std::uint64_t t = s.tail;
    for (std::uint64_t total : {std::uint64_t{0}, std::uint64_t{1}, h - 1, h, h + 1, h + t - 1, h + t, h + t + 1,
                                h + 3 * t + 7, h + 30 * t + 3}) {
      StderrKeeper k = s.head == kHalf && s.tail == kHalf ? StderrKeeper() : StderrKeeper(s.head, s.tail);
      const std::string all = pattern(0, total);
      // Pieces of awkward lengths, from one byte to far more than either size.
      for (std::size_t at = 0, step = 1; at < all.size(); at += step, step = step * 3 % 70001 + 1) {
        feed(k, std::string_view(all).substr(at, step));
      }
      expectKept(k, s, total, std::to_string(h) + "+" + std::to_string(t) + ": " + std::to_string(total));
    }
  }
}

TEST(StderrKeeper, ZeroSizesCountAsOne) {
  StderrKeeper k(0, 0);
  ASSERT_FALSE(k.space().empty());
  feed(k, pattern(0, 10));
  expectKept(k, {1, 1}, 10, "0+0");
}

TEST(StderrKeeper, StaysWithinItsStorageThroughSpace) {
  // The way a run fills it: reads straight into space(), of lengths that
  // never line up with the ring, which wraps a thousand times.
  for (Sizes s : {Sizes{3, 5}, Sizes{5, 3}, Sizes{1, 1}, Sizes{16, 1}, Sizes{1, 16}}) {
    const std::string what = std::to_string(s.head) + "+" + std::to_string(s.tail);
    const std::uint64_t total = s.head + 1000 * s.tail + 7;
    StderrKeeper k(s.head, s.tail);
    std::uint64_t written = 0;
    const char* lowest = nullptr;
    const char* highest = nullptr;
    for (std::size_t round = 0; written < total; ++round) {
      std::span<char> space = k.space();
      ASSERT_FALSE(space.empty()) << what;
      ASSERT_LE(space.size(), std::max(s.head, s.tail)) << what;
      if (lowest == nullptr || space.data() < lowest) lowest = space.data();
      if (highest == nullptr || space.data() + space.size() > highest) highest = space.data() + space.size();
      const std::size_t wanted = round % (std::max(s.head, s.tail) + 2) + 1;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({space.size(), total - written, wanted}));
      for (std::size_t i = 0; i < n; ++i) space[i] = patternByte(written + i);
      k.commit(n);
      written += n;
    }
    EXPECT_LE(static_cast<std::size_t>(highest - lowest), s.head + s.tail) << what;
    expectKept(k, s, total, what);
  }
}

}  // namespace
}  // namespace tend
