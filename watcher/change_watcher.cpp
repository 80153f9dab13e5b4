// The watcher's reads of the kernel's records, handed on one at a time.
#include "watcher/change_watcher.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "base/sys_error.h"

namespace tend {

namespace {

// Many records per read: a burst of changes costs few calls. Well above the
// minimum of one header plus NAME_MAX + 1.
constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

Result<std::unique_ptr<ChangeWatcher>> ChangeWatcher::create(WatchCalls calls) {
  UniqueFd inotify(::inotify_init1(IN_CLOEXEC));
  if (!inotify) return {nullptr, sysError(errno)};
  return {std::unique_ptr<ChangeWatcher>(new ChangeWatcher(std::move(inotify), std::move(calls))), std::nullopt};
}

ChangeWatcher::ChangeWatcher(UniqueFd inotify, WatchCalls calls)
    : watches_(std::move(inotify), std::move(calls)), buf_(std::make_unique_for_overwrite<char[]>(kReadSize)) {}

Err ChangeWatcher::add(std::string_view path) { return watches_.add(path); }

Change ChangeWatcher::next() {
  // What is handed on first: an event held back behind its walk's error; then
  // the last read's records, in order; then the error its tail left; and only
  // when nothing is left, a fresh read.
  for (;;) {
    if (held_) return *std::exchange(held_, std::nullopt);
    if (nextRecord_ < records_.size()) {
      const Record& record = records_[nextRecord_++];
      Verdict verdict = judgeRecord(record, watches_.map());
      if (Err walkErr = applyVerdict(record, verdict, watches_)) {
        held_ = std::move(verdict.change);
        return std::move(*walkErr);
      }
      if (verdict.change) return std::move(*verdict.change);
      continue;
    }
    if (tailErr_) return std::move(*std::exchange(tailErr_, std::nullopt));
    if (Err err = read()) return std::move(*err);
  }
}

Err ChangeWatcher::read() {
  ssize_t n;
  // Retried on EINTR, as every blocking call is (signals/ending.h).
  do {
    n = ::read(watches_.fd(), buf_.get(), kReadSize);
  } while (n < 0 && errno == EINTR);
  if (Err err = readError(n, errno)) return err;
  Decoded decoded = decodeRecords(std::string_view(buf_.get(), static_cast<std::size_t>(n)));
  records_ = std::move(decoded.records);
  nextRecord_ = 0;
  tailErr_ = std::move(decoded.err);
  return std::nullopt;
}

}  // namespace tend
