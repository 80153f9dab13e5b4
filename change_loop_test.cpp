// Tests of the change loop (what each change prints, logs and runs) and of the order and form of a run's reports.
#include "change_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testing/eventually.h"
#include "testing/log_header.h"
#include "testing/pipe_capture.h"
#include "testing/stderr_capture.h"
#include "testing/temp_dir.h"

namespace tend {
namespace {

const std::string kSep = "================================================\n";

// The loop as the program runs it, in a child process of its own whose
// standard output and standard error are one file, so that their order shows.
class LoopInAChild {
 public:
  LoopInAChild(const std::string& dir, const Command& command, bool errOut, bool stdOut) {
    file_ = ::memfd_create("tend-loop", MFD_CLOEXEC);
    if (file_ < 0) return;
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::dup2(file_, STDOUT_FILENO);
    ::dup2(file_, STDERR_FILENO);
    auto [watcher, err] = ChangeWatcher::create();
    if (err || watcher->add(dir)) ::_exit(99);
    changeLoop(*watcher, command, errOut, stdOut);
  }
  ~LoopInAChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (file_ >= 0) ::close(file_);
  }
  LoopInAChild(const LoopInAChild&) = delete;
  LoopInAChild& operator=(const LoopInAChild&) = delete;

  // All written so far, log headers masked.
  std::string text() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::pread(file_, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return maskLogHeaders(out);
  }

  // Waits until the text is `want`; the text itself when it never is.
  std::string waitFor(const std::string& want) const {
    return eventually([&] { return text() == want; }) ? want : text();
  }

 private:
  int file_ = -1;
  pid_t pid_ = -1;
};

TEST(ChangeLoop, EachChangeIsAnUpdateLineAndARunWithItsReportsThenASeparator) {
  // What errOut and stdOut each leave out is reportRun's (Report below).
  TempDir dir;
  ASSERT_TRUE(makeDir(dir / "w"));
  LoopInAChild loop(dir / "w", Command{"sh", {"-c", "echo ran; exit 3"}}, true, true);
  // The first separator comes once the directory is watched.
  ASSERT_EQ(loop.waitFor(kSep), kSep);
  ASSERT_TRUE(makeFile(dir / "w/f"));
  // The control bytes of a file name never reach the log as they are.
  ASSERT_TRUE(makeFile(dir / "w/a\nb\x1b[2J"));
  const std::string report = "<time> error: exit status 3\nran\n\n";
  const std::string want = kSep + "<time> Update:  " + dir / "w/f\n" + report + kSep +
                           "<time> Update:  " + dir / "w/a\\nb\\x1b[2J\n" + report + kSep;
  EXPECT_EQ(loop.waitFor(want), want);
}

RunResult finishedRun(std::string_view out, const char* err) {
  RunResult r;
  while (!out.empty()) {
    std::span<char> s = r.out.space().value;
    const std::size_t n = std::min(s.size(), out.size());
    std::memcpy(s.data(), out.data(), n);
    r.out.commit(n);
    out.remove_prefix(n);
  }
  if (err != nullptr) r.err = makeError(err);
  return r;
}

// Standard error and `outFd` are one file, so the order shows; the log
// header's time is not ours to compare, only its form.
std::string reportToOneFile(const RunResult& r, bool errOut, bool stdOut) {
  StderrCapture capture;
  reportRun(r, errOut, stdOut, capture.fd());
  return maskLogHeaders(capture.text());
}

TEST(Report, LogLineThenOutputAndOneNewline) {
  struct Case {
    std::string out;
    const char* err;
    bool errOut, stdOut;
    std::string want;
  };
  const Case cases[] = {
      {"word\n", nullptr, true, true, "word\n\n"},
      {"word", nullptr, true, true, "word\n"},
      {"", nullptr, true, true, "\n"},
      {"some\n", "exit status 3", true, true, "<time> error: exit status 3\nsome\n\n"},
      {"some\n", "exit status 3", false, true, "some\n\n"},
      {"some\n", "exit status 3", true, false, "<time> error: exit status 3\n"},
      {"some\n", "exit status 3", false, false, ""},
      {"", "exec: \"x\": executable file not found in $PATH", true, true,
       "<time> error: exec: \"x\": executable file not found in $PATH\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reportToOneFile(finishedRun(c.out, c.err), c.errOut, c.stdOut), c.want)
        << c.out << " err=" << (c.err ? c.err : "<nil>") << " errOut=" << c.errOut << " stdOut=" << c.stdOut;
  }
}

TEST(Report, LargeOutputIsOneWriteWithItsNewline) {
  // Through a pipe the reader sees the whole output and exactly one newline
  // more, with no other bytes.
  const std::string big(5'000'000, 'z');
  const RunResult r = finishedRun(big, nullptr);
  const std::string got = readWhatIsWritten([&](int fd) { reportRun(r, true, true, fd); });
  EXPECT_EQ(got.size(), big.size() + 1);
  EXPECT_EQ(got, big + "\n");
}

}  // namespace
}  // namespace tend
