// Tests of the signal descriptions.
#include "launcher/signal_text.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace tend {
namespace {

// Checks signalText by exact text, for named signals and for numbers without a description: 0 must
// not yield the table's empty first entry, and 32 and 64 lie past its last index, 31.
TEST(SignalText, NamedAndNumbered) {
  const std::pair<int, std::string> cases[] = {
      {SIGHUP, "hangup"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGKILL, "killed"},
      {SIGSEGV, "segmentation fault"},
      {SIGSTKFLT, "stack fault"},
      {SIGTTOU, "stopped (tty output)"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGIO, "I/O possible"},
      {SIGSYS, "bad system call"},
      {32, "signal 32"},
      {64, "signal 64"},
      {0, "signal 0"},
  };
  for (const auto& [sig, text] : cases) EXPECT_EQ(signalText(sig), text) << sig;
}

}  // namespace
}  // namespace tend
