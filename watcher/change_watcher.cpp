// The watcher's two stages and their shutdown.
#include "watcher/change_watcher.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/hops.h"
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
  // Non-blocking, so that a read after poll can never hang the reader where
  // close() cannot reach it.
  UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (inotify.get() < 0) return {nullptr, sysError(errno)};
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.get() < 0) return {nullptr, sysError(errno)};
  std::unique_ptr<ChangeWatcher> w(new ChangeWatcher(std::move(inotify), std::move(wake)));
  try {
    w->reader_ = startWorkerThread(&ChangeWatcher::readLoop, w.get());
    w->forwarder_ = startWorkerThread(&ChangeWatcher::forwardLoop, w.get());
  } catch (const std::system_error& e) {
    return {nullptr, sysError(e.code().value())};  // the destructor stops what did start
  }
  return {std::move(w), std::nullopt};
}

ChangeWatcher::ChangeWatcher(UniqueFd inotify, UniqueFd wake) : watches_(std::move(inotify)), wake_(std::move(wake)) {}

ChangeWatcher::~ChangeWatcher() {
  close();
  // Nobody can take what the forwarding stage may be holding any more: closing
  // the outward queues makes its hand-over fail so that it can notice close().
  events_.close();
  errors_.close();
  if (forwarder_.joinable()) {
    forwarder_.join();
  } else if (reader_.joinable()) {
    stopReader();
  }
}

Err ChangeWatcher::add(std::string_view path) {
  if (closed_.load()) return makeError(std::string(kClosedText));
  return watches_.add(path);
}

void ChangeWatcher::close() {
  if (closed_.exchange(true)) return;
  hopDump(STDERR_FILENO);
  closeSignal_.close();
}

void ChangeWatcher::stopReader() {
  stopping_.store(true);
  stopReader_.close();
  const std::uint64_t one = 1;
  // The counter stays readable from now on, so the reader's wait ends whenever
  // it gets there. Nothing else can fail here: the counter is far from full.
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  reader_.join();
}

template <class T>
bool ChangeWatcher::handOver(Queue<T>& to, T value) {
  Received<bool> stop;
  return select({onSend(to, std::move(value)), onReceive(stopReader_, stop)}) == 0;
}

void ChangeWatcher::readLoop() {
  alignas(struct inotify_event) char buf[kReadSize];
  const int fd = watches_.fd();
  bool stopped = false;
  bool recordsLeft = false;
  while (!stopped) {
    HopMark polled = hopMark();
    if (recordsLeft) {
      // Straight to the next read, past the wait that would have noticed the stop.
      if (stopping_.load()) break;
    } else {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) stopped = !handOver(readerErrors_, sysError(errno));
        continue;
      }
      if (fds[1].revents != 0) break;
      polled = hopMark();
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    const HopMark arrived = hopMark();
    recordsLeft = n > static_cast<ssize_t>(kReadSize - kLargestRecord);
    const ReadVerdict verdict = judgeRead(n, n < 0 ? errno : 0);
    if (verdict.retry) continue;
    if (verdict.err) {
      stopped = !handOver(readerErrors_, *verdict.err);
      continue;
    }
    // The records stay here while a hand-over waits; each is looked at only when
    // its turn comes, so the drop rules see the file system as it is then.
    const Decoded decoded = decodeRecords(std::string_view(buf, static_cast<std::size_t>(n)));
    for (const Record& record : decoded.records) {
      Step step = readerStep(record, watches_);
      if (step.err && !handOver(readerErrors_, std::move(*step.err))) stopped = true;
      if (!stopped && step.event) {
        hopStamp(Hop::kPolled, polled);
        hopStamp(Hop::kRead, arrived);
        hopStamp(Hop::kHandOver);
        stopped = !handOver(readerEvents_, std::move(*step.event));
      }
      if (stopped) break;
    }
    if (!stopped && decoded.err) stopped = !handOver(readerErrors_, *decoded.err);
  }
  watches_.release();
  readerEvents_.close();
  readerErrors_.close();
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

void ChangeWatcher::forwardLoop() {
  for (;;) {
    Received<ChangeEvent> event;
    Received<Error> error;
    Received<bool> closing;
    const std::size_t which =
        select({onReceive(readerEvents_, event), onReceive(readerErrors_, error), onReceive(closeSignal_, closing)});
    if (which == 0 && event.ok) {
      hopStamp(Hop::kForwarderWoke);
      // A plain send: close() is noticed only when this stage waits for the
      // reader again, never while a value is on its way to the receiver. What
      // the walk could not watch is told before the event that caused it.
      if (Err walkErr = forward(event.value)) errors_.send(std::move(*walkErr));
      hopStamp(Hop::kForwarderSend);
      events_.send(std::move(event.value));
    } else if (which == 1 && error.ok) {
      errors_.send(std::move(error.value));
    } else {
      break;
    }
  }
  stopReader();
  events_.close();
  errors_.close();
}

}  // namespace tend
