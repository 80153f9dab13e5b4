// The SIGINT handler, its wake-up pipe, and the thread that offers interrupts to quit.
#include "signals/interrupt.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include "base/sys_error.h"
#include "log/log.h"

namespace tend {
namespace {

constexpr char kInterruptByte = 'i';
constexpr char kStopByte = 's';

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

// The pipe is made once and never closed: a handler running late on another
// thread can then never write into a descriptor that was closed and reused.
// Both ends are close-on-exec so commands don't inherit them.
std::atomic<int> gWakeWrite{-1};
int gWakeRead = -1;
std::atomic<bool> gPending{false};

std::mutex gHookLock;
bool gHooked = false;

void onInterrupt(int) {
  if (gPending.exchange(true)) return;
  const int saved = errno;
  const char byte = kInterruptByte;
  // The write end does not block: a full pipe could only mean a wake-up is
  // already on its way.
  [[maybe_unused]] const ssize_t n = ::write(gWakeWrite.load(), &byte, 1);
  errno = saved;
}

Err openWakePipe() {
  if (gWakeRead >= 0) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError(errno);
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    const int saved = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return sysError(saved);
  }
  gWakeRead = fds[0];
  gWakeWrite.store(fds[1]);
  return std::nullopt;
}

// Bytes a handler wrote while the previous stage was being taken down.
void drainWakePipe() {
  pollfd p{gWakeRead, POLLIN, 0};
  char buf[64];
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
    if (::read(gWakeRead, buf, sizeof buf) <= 0) return;
  }
}

void writeWake(char byte) {
  while (::write(gWakeWrite.load(), &byte, 1) < 0 && errno == EINTR) {
  }
}

void runStage(Queue<int>& quit) {
  for (;;) {
    // Wait in poll before reading: a handler that ThreadSanitizer holds back
    // runs at once only while its thread sits in a call it knows may block,
    // and poll is one; a plain read is not, and the stage would sleep on.
    pollfd ready{gWakeRead, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      logLine({"interrupt stage stopped:", sysErrorText(errno)});
      return;
    }
    char byte;
    const ssize_t n = ::read(gWakeRead, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      logLine({"interrupt stage stopped:", n < 0 ? sysErrorText(errno) : std::string("EOF")});
      return;
    }
    if (byte == kStopByte) return;
    // Cleared before the offer: an interrupt from here on wakes the stage
    // again instead of merging into one that is already on its way.
    gPending.store(false);
    quit.offer(SIGINT);
  }
}

}  // namespace

Result<std::unique_ptr<InterruptStage>> hookInterrupt(Queue<int>& quit) {
  std::lock_guard<std::mutex> lock(gHookLock);
  if (gHooked) return {nullptr, makeError("SIGINT is already hooked")};
  if (Err err = openWakePipe()) return {nullptr, err};
  drainWakePipe();
  gPending.store(false);

  std::thread thread;
  try {
    thread = std::thread(runStage, std::ref(quit));
  } catch (const std::system_error& e) {
    return {nullptr, sysError(e.code().value())};
  }

  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // Interrupted calls elsewhere in the process resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  struct sigaction previous {};
  if (::sigaction(SIGINT, &action, &previous) != 0) {
    const int saved = errno;
    writeWake(kStopByte);
    thread.join();
    return {nullptr, sysError(saved)};
  }
  gHooked = true;
  return {std::unique_ptr<InterruptStage>(new InterruptStage(previous, std::move(thread))), std::nullopt};
}

InterruptStage::~InterruptStage() {
  std::lock_guard<std::mutex> lock(gHookLock);
  ::sigaction(SIGINT, &previous_, nullptr);
  // Every interrupt byte written before this one is handled before the stage stops.
  writeWake(kStopByte);
  thread_.join();
  gHooked = false;
}

}  // namespace tend
