// Head and ring storage for standard error, sized once.
#include "launcher/stderr_keeper.h"

#include <algorithm>
#include <cstring>

namespace tend {

std::span<char> StderrKeeper::space() {
  // Not make_unique: that would zero 64 KiB nobody reads before writing.
  if (!store_) store_.reset(new char[2 * kHalf]);
  if (total_ < kHalf) return {store_.get() + total_, kHalf - total_};
  const std::size_t pos = (total_ - kHalf) % kHalf;
  return {store_.get() + kHalf + pos, kHalf - pos};
}

void StderrKeeper::commit(std::size_t n) { total_ += n; }

void StderrKeeper::append(std::span<const char> bytes) {
  while (!bytes.empty()) {
    // Past the head only the last kHalf bytes can survive; skip the rest.
    if (total_ >= kHalf && bytes.size() > kHalf) {
      const std::size_t skip = bytes.size() - kHalf;
      total_ += skip;
      bytes = bytes.subspan(skip);
    }
    std::span<char> to = space();
    const std::size_t n = std::min(to.size(), bytes.size());
    std::memcpy(to.data(), bytes.data(), n);
    commit(n);
    bytes = bytes.subspan(n);
  }
}

std::string StderrKeeper::head() const {
  return store_ ? std::string(store_.get(), std::min<std::uint64_t>(total_, kHalf)) : std::string();
}

std::string StderrKeeper::tail() const {
  if (total_ <= kHalf) return {};
  const std::uint64_t inRing = total_ - kHalf;
  const char* ring = store_.get() + kHalf;
  if (inRing <= kHalf) return std::string(ring, inRing);
  const std::size_t oldest = inRing % kHalf;
  std::string out(ring + oldest, kHalf - oldest);
  out.append(ring, oldest);
  return out;
}

std::uint64_t StderrKeeper::dropped() const { return total_ > 2 * kHalf ? total_ - 2 * kHalf : 0; }

}  // namespace tend
