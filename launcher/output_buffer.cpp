// Growth of the standard-output mapping, and the huge-page advice that makes filling it cheap.
#include "launcher/output_buffer.h"

#include <errno.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/sys_error.h"

namespace tend {
namespace {

constexpr std::size_t kFirstCapacity = std::size_t{64} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

OutputBuffer::OutputBuffer(OutputBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      limit_(o.limit_) {}

OutputBuffer& OutputBuffer::operator=(OutputBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    limit_ = o.limit_;
  }
  return *this;
}

void OutputBuffer::release() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

Err OutputBuffer::grow() {
  if (capacity_ >= limit_ || capacity_ > SIZE_MAX / 2) return sysError(ENOMEM);
  const std::size_t want = std::min(capacity_ == 0 ? kFirstCapacity : capacity_ * 2, std::max(limit_, kFirstCapacity));
  void* p;
  if (data_ == nullptr) {
    p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    p = ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  }
  if (p == MAP_FAILED) return sysError(errno);
  data_ = static_cast<char*>(p);
  capacity_ = want;
  // Filling fresh memory costs one page fault per 4 KiB page, which on some
  // virtual machines is most of the capture time; huge pages make it one per
  // 2 MiB. Only large outputs get them, so a small one holds no 2 MiB page.
  // Without transparent huge pages the advice is simply refused.
  if (capacity_ >= kHugePage) ::madvise(data_, capacity_, MADV_HUGEPAGE);
  return {};
}

Result<std::span<char>> OutputBuffer::space() {
  if (size_ == capacity_) {
    if (Err err = grow()) return {{}, std::move(err)};
  }
  return {{data_ + size_, capacity_ - size_}, {}};
}

}  // namespace tend
