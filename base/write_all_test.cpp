// Whole writes through a pipe that a slow reader keeps full, also one left non-blocking.
#include "base/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "testing/eventually.h"
#include "testing/qemu_user.h"

namespace tend {
namespace {

// A pipe of one page whose write end is non-blocking, as a parent may leave a
// shared standard output; the read end blocks.
struct SmallPipe {
  UniqueFd read;
  UniqueFd write;
  int capacity = 0;
};

SmallPipe makeNonBlockingPipe() {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  SmallPipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  p.capacity = fcntl(p.write.get(), F_SETPIPE_SZ, 4096);
  EXPECT_GT(p.capacity, 0);
  EXPECT_EQ(fcntl(p.write.get(), F_SETFL, O_NONBLOCK), 0);
  return p;
}

bool isFull(const SmallPipe& p) {
  int queued = 0;
  return ioctl(p.read.get(), FIONREAD, &queued) == 0 && queued >= p.capacity;
}

// A megabyte in which a lost, repeated or reordered piece shows.
const std::string& megabyte() {
  static const std::string data = [] {
    std::string d(1 << 20, '\0');
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
    return d;
  }();
  return data;
}

TEST(WriteAll, WaitsForRoomInAFullNonBlockingPipe) {
  const std::string& data = megabyte();
  const struct {
    const char* name;
    std::size_t split;  // the first piece; the whole buffer for one piece
  } cases[] = {{"one piece", data.size()}, {"two pieces", 300001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallPipe p = makeNonBlockingPipe();
    std::thread writer([&] {
      const std::string_view all(data);
      if (c.split == data.size()) {
        writeAll(p.write.get(), all);
      } else {
        writeAll(p.write.get(), all.substr(0, c.split), all.substr(c.split));
      }
      p.write.reset();
    });
    // Reading starts only once the pipe is full, so the writer surely meets EAGAIN.
    const bool filled = eventually([&] { return isFull(p); });
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(p.read.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    writer.join();
    EXPECT_TRUE(filled);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

// A reader that has gone ends the writer as SIGPIPE does, also where SIGPIPE
// is ignored or blocked: else the tool would run commands for nobody.
TEST(WriteAllDeathTest, ReaderThatGoesAwayEndsTheProcessBySigpipe) {
  // The threadsafe style runs the child by executing this binary again, which
  // under qemu-user the kernel cannot start without a binfmt_misc entry; a
  // forked child is the same test.
  GTEST_FLAG_SET(death_test_style, qemuUser() != nullptr ? "fast" : "threadsafe");
  for (const bool whileWaiting : {false, true}) {
    for (const bool ignored : {true, false}) {
      EXPECT_EXIT(
          {
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            if (ignored) {
              ::signal(SIGPIPE, SIG_IGN);
            } else {
              pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            }
            SmallPipe p = makeNonBlockingPipe();
            std::thread closer;
            if (whileWaiting) {
              // Once the pipe is full the writer waits for room that never comes.
              closer = std::thread([&] {
                if (eventually([&] { return isFull(p); })) p.read.reset();
              });
            } else {
              p.read.reset();
            }
            writeAll(p.write.get(), megabyte());
            ::_exit(0);
          },
          ::testing::KilledBySignal(SIGPIPE), "")
          << (whileWaiting ? "while waiting" : "at once") << (ignored ? ", ignored" : ", blocked");
    }
  }
}

}  // namespace
}  // namespace tend
