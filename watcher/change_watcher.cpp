// The watcher's stage and its shutdown.
#include "watcher/change_watcher.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/sys_error.h"
#include "base/worker_thread.h"
#include "watcher/reader_step.h"
#include "watcher/records.h"
#include "watcher/walk.h"

namespace tend {

namespace {

// Well above the minimum of one header plus NAME_MAX + 1, so that a burst of
// records costs few reads.
constexpr std::size_t kReadSize = 64 * 1024;

// The kernel hands out whole records only, so a read that leaves less room
// than the longest one may have left records behind.
constexpr std::size_t kLargestRecord = kRecordHeaderSize + NAME_MAX + 1;

}  // namespace

Result<std::unique_ptr<ChangeWatcher>> ChangeWatcher::create() {
  // Non-blocking, so that a read after poll can never hang the stage where
  // close() cannot reach it.
  UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (inotify.get() < 0) return {nullptr, sysError(errno)};
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.get() < 0) return {nullptr, sysError(errno)};
  std::unique_ptr<ChangeWatcher> w(new ChangeWatcher(std::move(inotify), std::move(wake)));
  try {
    w->stage_ = startWorkerThread(&ChangeWatcher::stageLoop, w.get());
  } catch (const std::system_error& e) {
    return {nullptr, sysError(e.code().value())};
  }
  return {std::move(w), std::nullopt};
}

ChangeWatcher::ChangeWatcher(UniqueFd inotify, UniqueFd wake) : watches_(std::move(inotify)), wake_(std::move(wake)) {}

ChangeWatcher::~ChangeWatcher() {
  close();
  // Nobody can take what the stage may be holding any more: closing the queues
  // makes its hand-over fail so that it can notice close().
  events_.close();
  errors_.close();
  if (stage_.joinable()) stage_.join();
}

Err ChangeWatcher::add(std::string_view path) {
  if (closed_.load()) return makeError(std::string(kClosedText));
  return watches_.add(path);
}

void ChangeWatcher::close() {
  if (closed_.exchange(true)) return;
  const std::uint64_t one = 1;
  // The counter stays readable from now on, so the stage's wait ends whenever
  // it gets there. Nothing else can fail here: the counter is far from full.
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Err ChangeWatcher::forward(const ChangeEvent& event) {
  Err walkErr;
  if (event.kinds & kCreation) {
    struct stat st;
    // Follows links, unlike the walk: a link to a directory gets only the walk's
    // own look, which finds no directory and adds nothing.
    if (::stat(event.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      walkErr = walkError(walkDirectories(
          event.path, [this](const std::string& path, int dirFd) { return watches_.addDirectory(path, dirFd); }));
    }
  }
  if (event.kinds & kRemoval) watches_.remove(event.path);
  return walkErr;
}

bool ChangeWatcher::deliver(ChangeEvent event) {
  // What the walk could not watch is told before the event that caused it.
  if (Err walkErr = forward(event)) {
    if (!errors_.send(std::move(*walkErr))) return false;
  }
  return events_.send(std::move(event));
}

bool ChangeWatcher::deliver(Error error) { return errors_.send(std::move(error)); }

void ChangeWatcher::stageLoop() {
  alignas(struct inotify_event) char buf[kReadSize];
  const int fd = watches_.fd();
  bool recordsLeft = false;
  // close() is noticed here and before each record, never during a hand-over:
  // a value on its way to the receiver still gets there.
  for (bool stopped = false; !stopped && !closed_.load();) {
    if (!recordsLeft) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) stopped = !deliver(sysError(errno));
        continue;
      }
      if (fds[1].revents != 0) break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    recordsLeft = n > static_cast<ssize_t>(kReadSize - kLargestRecord);
    const ReadVerdict verdict = judgeRead(n, n < 0 ? errno : 0);
    if (verdict.retry) continue;
    if (verdict.err) {
      stopped = !deliver(*verdict.err);
      continue;
    }
    // The records stay here while a hand-over waits; each is looked at only when
    // its turn comes, so the drop rules see the file system as it is then.
    const Decoded decoded = decodeRecords(std::string_view(buf, static_cast<std::size_t>(n)));
    for (const Record& record : decoded.records) {
      if (closed_.load()) break;
      Step step = readerStep(record, watches_);
      if (step.err && !deliver(std::move(*step.err))) stopped = true;
      if (!stopped && step.event) stopped = !deliver(std::move(*step.event));
      if (stopped) break;
    }
    if (!stopped && !closed_.load() && decoded.err) stopped = !deliver(*decoded.err);
  }
  watches_.release();
  events_.close();
  errors_.close();
}

}  // namespace tend
