// Growth of held standard output under the ceiling.
#include "launcher/output_buffer.h"

#include <errno.h>
#include <sys/mman.h>

#include <algorithm>
#include <utility>

#include "base/sys_error.h"
#include "base/write_all.h"

namespace tend {
namespace {

constexpr std::size_t kFirstCapacity = std::size_t{64} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

OutputBuffer::OutputBuffer(OutputBuffer&& o) noexcept
    : data_(o.data_), size_(o.size_), capacity_(o.capacity_), askCeiling_(o.askCeiling_), ceiling_(o.ceiling_) {
  o.forget();
}

OutputBuffer& OutputBuffer::operator=(OutputBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = o.data_;
    size_ = o.size_;
    capacity_ = o.capacity_;
    askCeiling_ = o.askCeiling_;
    ceiling_ = o.ceiling_;
    o.forget();
  }
  return *this;
}

void OutputBuffer::release() {
  // munmap, not free: the memory goes back to the kernel now, where malloc
  // might keep a large block for later and the idle tool would stay that big.
  if (data_ != nullptr) ::munmap(data_, capacity_);
  forget();
}

void OutputBuffer::forget() {
  data_ = nullptr;
  size_ = capacity_ = 0;
  ceiling_ = firstCeiling();
}

Err OutputBuffer::grow() {
  if (capacity_ > SIZE_MAX / 2) return sysError(ENOMEM);
  if (capacity_ >= ceiling_) {
    // The mapping is full here, so what it holds is counted whole in the
    // figures the ceiling is worked out from (resident, mapped and data size alike).
    const std::uint64_t answer = askCeiling_(size_);
    if (answer <= size_) return sysError(ENOMEM);
    ceiling_ = static_cast<std::size_t>(std::min<std::uint64_t>(answer, SIZE_MAX));
  }
  const std::size_t want = std::min(capacity_ == 0 ? kFirstCapacity : capacity_ * 2, ceiling_);
  // mremap moves page tables instead of copying the bytes held.
  void* p = data_ == nullptr ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return sysError(errno);
  data_ = static_cast<char*>(p);
  capacity_ = want;
  // A fault per 2 MiB, not 4 KiB: capture 2.2-6.3x floorhold with it, 0.8-2.0x without (64 MiB); no-op without THP.
  if (capacity_ >= kHugePage) ::madvise(data_, capacity_, MADV_HUGEPAGE);
  return {};
}

Result<std::span<char>> OutputBuffer::space() {
  if (size_ == capacity_) {
    if (Err err = grow()) return {{}, std::move(err)};
  }
  return {{data_ + size_, capacity_ - size_}, {}};
}

void OutputBuffer::writeTo(int fd, std::string_view suffix) const { writeAll(fd, view(), suffix); }

}  // namespace tend
