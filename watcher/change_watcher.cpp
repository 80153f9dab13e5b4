// The watcher's reads of the kernel's records, and what each record does to the watch set.
#include "watcher/change_watcher.h"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sys_error.h"
#include "watcher/record_event.h"
#include "watcher/walk.h"

namespace tend {

namespace {

// Many records per read: a burst of changes costs few calls. Well above the
// minimum of one header plus NAME_MAX + 1.
constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

Result<std::unique_ptr<ChangeWatcher>> ChangeWatcher::create() {
  UniqueFd inotify(::inotify_init1(IN_CLOEXEC));
  if (!inotify) return {nullptr, sysError(errno)};
  return {std::unique_ptr<ChangeWatcher>(new ChangeWatcher(std::move(inotify))), std::nullopt};
}

ChangeWatcher::ChangeWatcher(UniqueFd inotify)
    : watches_(std::move(inotify)), buf_(std::make_unique_for_overwrite<char[]>(kReadSize)) {}

Err ChangeWatcher::add(std::string_view path) {
  if (closed_) return makeError(std::string(kClosedText));
  return watches_.add(path);
}

void ChangeWatcher::close() {
  if (closed_) return;
  closed_ = true;
  watches_.release();
}

Change ChangeWatcher::next() {
  for (;;) {
    if (closed_) return {};
    if (waiting_) return {std::exchange(waiting_, std::nullopt), std::nullopt};
    if (nextRecord_ < records_.size()) {
      Change change = take(records_[nextRecord_++]);
      if (change.event || change.err) return change;
      continue;
    }
    if (tailErr_) return {std::nullopt, std::exchange(tailErr_, std::nullopt)};
    if (Err err = read()) return {std::nullopt, std::move(err)};
  }
}

Err ChangeWatcher::read() {
  ssize_t n;
  // A signal's handler ends the tool, so an interrupted read can only be a
  // stop and continue (SIGTSTP, then SIGCONT): read again.
  do {
    n = ::read(watches_.fd(), buf_.get(), kReadSize);
  } while (n < 0 && errno == EINTR);
  const ReadVerdict verdict = judgeRead(n, n < 0 ? errno : 0);
  if (verdict.err) return verdict.err;
  if (verdict.retry) return std::nullopt;
  Decoded decoded = decodeRecords(std::string_view(buf_.get(), static_cast<std::size_t>(n)));
  records_ = std::move(decoded.records);
  nextRecord_ = 0;
  tailErr_ = std::move(decoded.err);
  return std::nullopt;
}

Change ChangeWatcher::take(const Record& record) {
  RecordOutcome out = eventOf(record, watches_);
  if (!out.event) return {std::nullopt, std::move(out.err)};
  const ChangeEvent& event = *out.event;
  if (event.kinds & kCreation) {
    struct stat st;
    // Follows links, unlike the walk: a link to a directory gets only the walk's
    // own look, which finds no directory and adds nothing.
    if (::stat(event.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const WalkFailures failures = walkDirectories(
          event.path, [this](const std::string& path, int dirFd) { return watches_.addDirectory(path, dirFd); });
      // What the walk could not watch is told before the event that caused it.
      if (Err walkErr = walkError(failures)) {
        waiting_ = std::move(out.event);
        return {std::nullopt, std::move(walkErr)};
      }
    }
  }
  // An entry removed from a watched directory takes its own watch with it, which
  // the kernel would end only once nobody holds the directory open any more. Only
  // while its name names nothing: a directory there now is a newer one, watched
  // under the same path, and the older one's watch ends by its own record.
  // (The watched entry's own removal needs nothing: the kernel ended that watch.)
  if ((record.mask & IN_DELETE) && !record.name.empty() && lstatErrno(event.path) == ENOENT) {
    watches_.remove(event.path);
  }
  return {std::move(out.event), std::nullopt};
}

}  // namespace tend
