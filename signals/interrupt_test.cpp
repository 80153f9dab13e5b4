// Tests of the signal stage: delivery to a waiting receiver, merging of a burst, unhooking, and children.
#include "signals/interrupt.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/qemu_user.h"
#include "testing/state_guards.h"

extern char** environ;

namespace tend {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<InterruptStage> hook(Queue<int>& quit) {
  Result<std::unique_ptr<InterruptStage>> stage = hookInterrupt(quit);
  EXPECT_FALSE(stage.err) << stage.err->text;
  return std::move(stage.value);
}

// The next value on quit; when none comes before the deadline, quit is
// closed and the result is not ok.
Received<int> receiveWithin(Queue<int>& quit) {
  std::atomic<bool> done{false};
  Received<int> got;
  std::thread receiver([&] {
    got = quit.receive();
    done = true;
  });
  if (!eventually([&] { return done.load(); })) quit.close();
  receiver.join();
  return got;
}

// A stage that failed to unhook would leave its handler behind for the rest of the binary.
class Interrupt : public ::testing::Test {
 protected:
  SignalActionGuard sigint_{SIGINT};
};

// Also shows that the process survives SIGINT once it is hooked.
TEST_F(Interrupt, ReachesWaitingReceiver) {
  if (qemuSwapsTlsOnSignalReturn()) GTEST_SKIP() << kQemuSwapsTls;
  Queue<int> quit(1);
  auto stage = hook(quit);
  ASSERT_TRUE(stage);
  std::atomic<int> got{0};
  std::thread receiver([&] { got = quit.receive().value; });
  ASSERT_TRUE(eventually([&] { return quit.waitingReceivers() == 1; }));
  // Sent to the process, not to a thread: any thread may run the handler.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  const bool arrived = eventually([&] { return got != 0; });
  if (!arrived) quit.close();
  receiver.join();
  EXPECT_TRUE(arrived);
  EXPECT_EQ(got, SIGINT);
}

// raise returns after the handler has run, and the stage handles every wake-up
// written before its stop: once it is destroyed the burst has been offered in full.
TEST_F(Interrupt, BurstWhileNobodyWaitsDeliversOne) {
  if (qemuSwapsTlsOnSignalReturn()) GTEST_SKIP() << kQemuSwapsTls;
  Queue<int> quit(1);
  auto stage = hook(quit);
  ASSERT_TRUE(stage);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(::raise(SIGINT), 0);
  stage.reset();
  EXPECT_FALSE(quit.offer(-1)) << "the slot holds an interrupt";
  EXPECT_EQ(quit.receive().value, SIGINT);
  EXPECT_TRUE(quit.offer(-1)) << "only one was delivered";
}

// The first interrupt's value, taken from quit, leaves the stage ready for
// the next: a later SIGINT is offered again instead of merging into one that
// was already handed on.
TEST_F(Interrupt, EachInterruptAfterAnOfferIsOfferedAgain) {
  if (qemuSwapsTlsOnSignalReturn()) GTEST_SKIP() << kQemuSwapsTls;
  Queue<int> quit(1);
  auto stage = hook(quit);
  ASSERT_TRUE(stage);
  for (int n = 1; n <= 2; ++n) {
    ASSERT_EQ(::raise(SIGINT), 0);
    const Received<int> got = receiveWithin(quit);
    ASSERT_TRUE(got.ok) << "interrupt " << n << " was not offered";
    EXPECT_EQ(got.value, SIGINT);
  }
}

TEST_F(Interrupt, UnhookRestoresDispositionAndHookWorksAgain) {
  if (qemuSwapsTlsOnSignalReturn()) GTEST_SKIP() << kQemuSwapsTls;
  Queue<int> quit(1);
  for (int round = 0; round < 2; ++round) {
    auto stage = hook(quit);
    ASSERT_TRUE(stage);
    Result<std::unique_ptr<InterruptStage>> second = hookInterrupt(quit);
    EXPECT_TRUE(second.err) << "one hook at a time";
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(quit.receive().value, SIGINT);
    stage.reset();
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, sigint_.saved().sa_handler);
  }
}

int runToEnd(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) return -1;
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A command started after the hook has an empty signal mask and dies of SIGINT.
TEST_F(Interrupt, CommandsKeepDefaultHandling) {
  Queue<int> quit(1);
  auto stage = hook(quit);
  ASSERT_TRUE(stage);

  // grep reads its own status, so no shell stands between the spawn and the check.
  const int maskStatus = runToEnd({"grep", "-Eq", "^SigBlk:[[:space:]]*0+$", "/proc/self/status"});
  ASSERT_TRUE(WIFEXITED(maskStatus));
  EXPECT_EQ(WEXITSTATUS(maskStatus), 0) << "signals blocked in the child";

  const int killStatus = runToEnd({"sh", "-c", "kill -INT $$; exit 3"});
  ASSERT_TRUE(WIFSIGNALED(killStatus)) << "exit status " << WEXITSTATUS(killStatus);
  EXPECT_EQ(WTERMSIG(killStatus), SIGINT);
  EXPECT_TRUE(quit.offer(-1)) << "the child's interrupt stayed in the child";
}

}  // namespace
}  // namespace tend
