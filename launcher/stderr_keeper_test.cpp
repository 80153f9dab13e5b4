// Tests of the bounded standard-error keeper.
#include "launcher/stderr_keeper.h"

#include <gtest/gtest.h>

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

TEST(StderrKeeper, KeepsExactHeadAndTail) {
  // Sizes around each edge, written in pieces of awkward lengths.
  for (std::uint64_t total : {std::uint64_t{0}, std::uint64_t{1}, kHalf - 1, kHalf, kHalf + 1, 2 * kHalf - 1, 2 * kHalf,
                              2 * kHalf + 1, 3 * kHalf + 7, std::uint64_t{1000003}}) {
    StderrKeeper k;
    const std::string all = pattern(0, total);
    for (std::size_t at = 0, step = 1; at < all.size(); at += step, step = step * 3 % 70001 + 1) {
      k.append(std::string_view(all).substr(at, step));
    }
    const std::uint64_t headLen = std::min<std::uint64_t>(total, kHalf);
    const std::uint64_t tailLen = total > kHalf ? std::min<std::uint64_t>(total - kHalf, kHalf) : 0;
    EXPECT_EQ(k.head(), all.substr(0, headLen)) << total;
    EXPECT_EQ(k.tail(), all.substr(total - tailLen)) << total;
    EXPECT_EQ(k.dropped(), total - headLen - tailLen) << total;
  }
}

TEST(StderrKeeper, HundredMegabytesStayWithinBoundsThroughSpace) {
  // The way a run fills it: reads straight into space().
  constexpr std::uint64_t kTotal = 100'000'000;
  StderrKeeper k;
  std::uint64_t written = 0;
  const char* lowest = nullptr;
  const char* highest = nullptr;
  while (written < kTotal) {
    std::span<char> s = k.space();
    ASSERT_FALSE(s.empty());
    ASSERT_LE(s.size(), kHalf);
    if (lowest == nullptr || s.data() < lowest) lowest = s.data();
    if (highest == nullptr || s.data() + s.size() > highest) highest = s.data() + s.size();
    const std::size_t n = std::min<std::uint64_t>({s.size(), kTotal - written, 4093});
    for (std::size_t i = 0; i < n; ++i) s[i] = patternByte(written + i);
    k.commit(n);
    written += n;
  }
  EXPECT_LE(static_cast<std::size_t>(highest - lowest), 2 * kHalf);
  EXPECT_EQ(k.total(), kTotal);
  EXPECT_EQ(k.head(), pattern(0, kHalf));
  EXPECT_EQ(k.tail(), pattern(kTotal - kHalf, kTotal));
  EXPECT_EQ(k.dropped(), kTotal - 2 * kHalf);
}

}  // namespace
}  // namespace tend
