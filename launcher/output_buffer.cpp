// Growth and pre-faulting of the standard-output mapping.
#include "launcher/output_buffer.h"

#include <errno.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/sys_error.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace tend {
namespace {

constexpr std::size_t kFirstCapacity = std::size_t{64} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

int mode() {
  static int m = [] {
    const char* e = std::getenv("TEND_OUTBUF_MODE");
    return e ? std::atoi(e) : 0;
  }();
  return m;
}

}  // namespace

OutputBuffer::OutputBuffer(OutputBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      ready_(std::exchange(o.ready_, 0)),
      limit_(o.limit_) {}

OutputBuffer& OutputBuffer::operator=(OutputBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    ready_ = std::exchange(o.ready_, 0);
    limit_ = o.limit_;
  }
  return *this;
}

void OutputBuffer::release() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = ready_ = 0;
}

Err OutputBuffer::grow() {
  if (capacity_ >= limit_) return sysError(ENOMEM);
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
  if ((mode() & 2) && capacity_ >= kHugePage) ::madvise(data_, capacity_, MADV_HUGEPAGE);
  return {};
}

Result<std::span<char>> OutputBuffer::space() {
  if (size_ == capacity_) {
    if (Err err = grow()) return {{}, std::move(err)};
  }
  if ((mode() & 1) && capacity_ > kFirstCapacity) {
    if (size_ >= ready_) {
      const std::size_t from = size_ & ~(std::size_t{4095});
      const std::size_t to = std::min(capacity_, from + kHugePage);
      if (::madvise(data_ + from, to - from, MADV_POPULATE_WRITE) != 0 && errno == ENOMEM) {
        return {{}, sysError(ENOMEM)};
      }
      ready_ = to;
    }
    return {{data_ + size_, ready_ - size_}, {}};
  }
  return {{data_ + size_, capacity_ - size_}, {}};
}

}  // namespace tend
