// Growth of held standard output within the memory budget.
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
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      limit_(o.limit_),
      budget_(o.budget_),
      steps_(o.steps_),
      checkAt_(std::exchange(o.checkAt_, o.steps_.firstCheck)),
      granted_(std::exchange(o.granted_, SIZE_MAX)) {}

OutputBuffer& OutputBuffer::operator=(OutputBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    limit_ = o.limit_;
    budget_ = o.budget_;
    steps_ = o.steps_;
    checkAt_ = std::exchange(o.checkAt_, o.steps_.firstCheck);
    granted_ = std::exchange(o.granted_, SIZE_MAX);
  }
  return *this;
}

void OutputBuffer::release() {
  // munmap, not free: the memory goes back to the kernel now, where malloc
  // might keep a large block for later and the idle tool would stay that big.
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

Err OutputBuffer::grow() {
  if (capacity_ >= limit_ || capacity_ > SIZE_MAX / 2) return sysError(ENOMEM);
  std::size_t want = std::min(capacity_ == 0 ? kFirstCapacity : capacity_ * 2, std::max(limit_, kFirstCapacity));
  // Mapping more than the budget granted would only count against the
  // address-space and data limits; checkAt_ keeps the bytes within it anyway.
  if (granted_ != SIZE_MAX) want = std::min(want, std::max(granted_, capacity_ + kFirstCapacity));
  // mremap moves page tables instead of copying the bytes held.
  void* p = data_ == nullptr ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return sysError(errno);
  data_ = static_cast<char*>(p);
  capacity_ = want;
  // One page fault per 2 MiB instead of per 4 KiB more than doubles capture
  // throughput; refused (and harmless) where transparent huge pages are off.
  if (capacity_ >= kHugePage) ::madvise(data_, capacity_, MADV_HUGEPAGE);
  return {};
}

Err OutputBuffer::askBudget() {
  const std::uint64_t budget = budget_(size_, capacity_);
  if (budget < size_ || budget - size_ < steps_.leastRoom) return sysError(ENOMEM);
  const std::uint64_t room = budget - size_;
  // Half the room at a time: even if the machine's figures change for the
  // worse meanwhile, the next answer comes before the last room is used up.
  checkAt_ = size_ + static_cast<std::size_t>(std::min<std::uint64_t>(room / 2, steps_.mostBetween));
  granted_ = static_cast<std::size_t>(std::min<std::uint64_t>(budget, SIZE_MAX / 2));
  return {};
}

Result<std::span<char>> OutputBuffer::space() {
  if (budget_ != nullptr && size_ >= checkAt_) {
    if (Err err = askBudget()) return {{}, std::move(err)};
  }
  if (size_ == capacity_) {
    if (Err err = grow()) return {{}, std::move(err)};
  }
  const std::size_t end = budget_ != nullptr ? std::min(capacity_, checkAt_) : capacity_;
  return {{data_ + size_, end - size_}, {}};
}

void OutputBuffer::writeTo(int fd, std::string_view suffix) const { writeAll(fd, view(), suffix); }

}  // namespace tend
