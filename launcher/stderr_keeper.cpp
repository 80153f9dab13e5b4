// Head and ring storage for standard error, sized once.
#include "launcher/stderr_keeper.h"

#include <algorithm>

namespace tend {

StderrKeeper::StderrKeeper(std::size_t headSize, std::size_t tailSize)
    : headSize_(std::max<std::size_t>(headSize, 1)), tailSize_(std::max<std::size_t>(tailSize, 1)) {}

std::span<char> StderrKeeper::space() {
  // Not make_unique: that would zero storage nobody reads before writing.
  if (!store_) store_.reset(new char[headSize_ + tailSize_]);
  // Below headSize_ the count fits a size_t, whatever the width of size_t.
  if (total_ < headSize_) {
    const auto at = static_cast<std::size_t>(total_);
    return {store_.get() + at, headSize_ - at};
  }
  const auto pos = static_cast<std::size_t>((total_ - headSize_) % tailSize_);
  return {store_.get() + headSize_ + pos, tailSize_ - pos};
}

void StderrKeeper::commit(std::size_t n) { total_ += n; }

std::string StderrKeeper::head() const {
  if (!store_) return {};
  return std::string(store_.get(), static_cast<std::size_t>(std::min<std::uint64_t>(total_, headSize_)));
}

std::string StderrKeeper::tail() const {
  if (total_ <= headSize_) return {};
  const std::uint64_t inRing = total_ - headSize_;
  const char* ring = store_.get() + headSize_;
  if (inRing <= tailSize_) return std::string(ring, static_cast<std::size_t>(inRing));
  const auto oldest = static_cast<std::size_t>(inRing % tailSize_);
  std::string out(ring + oldest, tailSize_ - oldest);
  out.append(ring, oldest);
  return out;
}

}  // namespace tend
