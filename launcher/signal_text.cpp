// The fixed signal descriptions users see in a failed run's text.
#include "launcher/signal_text.h"

#include <array>
#include <string_view>

namespace tend {
namespace {

// Indexed by signal number; the numbering is Linux's on x86 and arm.
constexpr std::array<std::string_view, 32> kSignalTexts = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

std::string signalText(int sig) {
  if (sig > 0 && static_cast<std::size_t>(sig) < kSignalTexts.size()) return std::string(kSignalTexts[sig]);
  return "signal " + std::to_string(sig);
}

}  // namespace tend
