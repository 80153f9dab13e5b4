// Growth of held standard output within the memory budget: in a mapping, then in an in-memory file.
#include "launcher/output_buffer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/sys_error.h"
#include "base/write_all.h"

namespace tend {
namespace {

constexpr std::size_t kFirstCapacity = std::size_t{64} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// The budget is asked again at least this often while output keeps coming:
// what others use of the machine changes while a run lasts.
constexpr std::size_t kMostBetweenChecks = std::size_t{256} << 20;
// How far ahead of the bytes held a large buffer is faulted in at a time.
constexpr std::size_t kPopulateStep = std::size_t{8} << 20;
// The size a pipe that large output is printed into is widened to.
constexpr int kPrintPipeSize = 1 << 20;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Hands all of `bytes` to the file; false if it took less.
bool writeWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A reader on a pipe of the usual 64 KiB is woken for every 64 KiB printed;
// with cat as the reader, 1 GiB took five times as long as through a 1 MiB
// pipe. The pipe is only ever widened: the kernel counts its size against the
// user's share of pipe memory for as long as it lives, and past that share it
// refuses, which leaves the pipe as it was. Anything but a pipe is left alone.
void widenPipe(int fd) {
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size > 0 && size < kPrintPipeSize) ::fcntl(fd, F_SETPIPE_SZ, kPrintPipeSize);
}

}  // namespace

OutputBuffer::OutputBuffer(OutputBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      limit_(o.limit_),
      budget_(o.budget_),
      checkAt_(std::exchange(o.checkAt_, kFirstCheck)),
      granted_(std::exchange(o.granted_, SIZE_MAX)),
      populated_(std::exchange(o.populated_, 0)),
      populating_(std::exchange(o.populating_, true)),
      file_(std::move(o.file_)),
      memoryOnly_(std::exchange(o.memoryOnly_, false)) {}

OutputBuffer& OutputBuffer::operator=(OutputBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    limit_ = o.limit_;
    budget_ = o.budget_;
    checkAt_ = std::exchange(o.checkAt_, kFirstCheck);
    granted_ = std::exchange(o.granted_, SIZE_MAX);
    populated_ = std::exchange(o.populated_, 0);
    populating_ = std::exchange(o.populating_, true);
    file_ = std::move(o.file_);
    memoryOnly_ = std::exchange(o.memoryOnly_, false);
  }
  return *this;
}

void OutputBuffer::release() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = populated_ = 0;
  file_.reset();
}

Err OutputBuffer::grow() {
  if (capacity_ >= limit_ || capacity_ > SIZE_MAX / 2) return sysError(ENOMEM);
  std::size_t want = std::min(capacity_ == 0 ? kFirstCapacity : capacity_ * 2, std::max(limit_, kFirstCapacity));
  // Mapping more than the budget granted would only count against the
  // address-space and data limits; checkAt_ keeps the bytes within it anyway.
  if (granted_ != SIZE_MAX)
    want = std::min(want, std::max((granted_ + kHugePage - 1) / kHugePage * kHugePage, capacity_ + kFirstCapacity));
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

Err OutputBuffer::askBudget() {
  const std::uint64_t budget = budget_(size_, capacity_);
  if (budget < size_ || budget - size_ < kLeastRoom) return sysError(ENOMEM);
  const std::uint64_t room = budget - size_;
  // Half the room at a time: even if the machine's figures change for the
  // worse meanwhile, the next answer comes before the last room is used up.
  checkAt_ = size_ + static_cast<std::size_t>(std::min<std::uint64_t>(room / 2, kMostBetweenChecks));
  granted_ = static_cast<std::size_t>(std::min<std::uint64_t>(budget, SIZE_MAX / 2));
  return {};
}

Result<std::span<char>> OutputBuffer::space() {
  assert(!inFile() && "the output is in the file");
  if (budget_ != nullptr && size_ >= checkAt_) {
    if (Err err = askBudget()) return {{}, std::move(err)};
  }
  if (size_ == capacity_) {
    if (Err err = grow()) return {{}, std::move(err)};
  }
  std::size_t end = budget_ != nullptr ? std::min(capacity_, checkAt_) : capacity_;
  // Fresh memory is faulted in before a read, not by it: a read that faults
  // holds the pipe's lock while the kernel clears each new page, which on
  // some virtual machines costs more than the copy, and the writer waits for
  // that lock. Faulted in here, the pages are cleared while the command goes
  // on writing. Kernels before 5.14 refuse the advice, and the read faults.
  if (capacity_ >= kHugePage && populating_) {
    if (size_ >= populated_) {
      const std::size_t to = std::min(end, size_ + kPopulateStep);
      if (::madvise(data_ + populated_, to - populated_, MADV_POPULATE_WRITE) == 0) {
        populated_ = to;
      } else {
        populating_ = false;
      }
    }
    if (populating_) end = std::min(end, populated_);
  }
  return {{data_ + size_, end - size_}, {}};
}

// Moves what is held into a new in-memory file; the mapping's first
// kToFileFrom bytes stay, as the buffer that later reads pass through. False,
// with nothing changed, where that cannot be done.
bool OutputBuffer::moveToFile() {
  // A file write past the limit on file sizes raises SIGXFSZ, which would end
  // the tool; under such a limit the output stays in memory.
  rlimit fileSize{};
  if (::getrlimit(RLIMIT_FSIZE, &fileSize) != 0 || fileSize.rlim_cur != RLIM_INFINITY) return false;
  UniqueFd file(::memfd_create("tend-output", MFD_CLOEXEC));
  if (!file || !writeWhole(file.get(), {data_, size_})) return false;
  // Shrinking in place cannot fail but for a bad argument; the mapping is
  // then simply kept whole.
  if (capacity_ > kToFileFrom && ::mremap(data_, capacity_, kToFileFrom, 0) != MAP_FAILED) capacity_ = kToFileFrom;
  file_ = std::move(file);
  return true;
}

// How many more bytes the file may take now, or the failure that says no
// more memory can be had: the same budget as in memory, with nothing mapped.
Result<std::size_t> OutputBuffer::fileRoom() {
  if (size_ >= limit_) return {0, sysError(ENOMEM)};
  if (budget_ != nullptr && size_ >= checkAt_) {
    if (Err err = askBudget()) return {0, std::move(err)};
  }
  std::size_t room = limit_ - size_;
  if (budget_ != nullptr) room = std::min(room, checkAt_ - size_);
  return {room, {}};
}

ssize_t OutputBuffer::readFrom(int fd, std::size_t& asked, bool& full) {
  full = false;
  if (!inFile() && !memoryOnly_ && size_ >= kToFileFrom && !moveToFile()) memoryOnly_ = true;
  if (!inFile()) {
    Result<std::span<char>> space = this->space();
    if (space.err) {
      full = true;
      return -1;
    }
    asked = space.value.size();
    const ssize_t n = ::read(fd, space.value.data(), asked);
    if (n > 0) commit(static_cast<std::size_t>(n));
    return n;
  }
  Result<std::size_t> room = fileRoom();
  if (room.err) {
    full = true;
    return -1;
  }
  asked = std::min(room.value, capacity_);
  const ssize_t n = ::read(fd, data_, asked);
  if (n <= 0) return n;
  // Bytes taken from the pipe that the file cannot hold are lost: the output
  // is dropped as a whole, as when memory runs out before a read.
  if (!writeWhole(file_.get(), {data_, static_cast<std::size_t>(n)})) {
    full = true;
    return -1;
  }
  size_ += static_cast<std::size_t>(n);
  return n;
}

std::string OutputBuffer::copy() const {
  if (!inFile()) return std::string(view());
  std::string bytes(size_, '\0');
  std::size_t done = 0;
  while (done < size_) {
    const ssize_t n = ::pread(file_.get(), bytes.data() + done, size_ - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

void OutputBuffer::writeTo(int fd, std::string_view suffix) const {
  if (!inFile()) {
    writeAll2(fd, view(), suffix);
    return;
  }
  widenPipe(fd);
  writeFileAll(fd, file_.get(), size_);
  writeAll(fd, suffix);
}

}  // namespace tend
