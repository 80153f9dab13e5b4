// Tests of the order and form of a run's reports.
#include "launcher/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "launcher/test_support.h"

namespace tend {
namespace {

RunResult finishedRun(std::string_view out, const char* err) {
  RunResult r;
  while (!out.empty()) {
    std::span<char> s = r.out.space().value;
    const std::size_t n = std::min(s.size(), out.size());
    std::memcpy(s.data(), out.data(), n);
    r.out.commit(n);
    out.remove_prefix(n);
  }
  r.errKept.append(std::string_view("kept-stderr"));
  if (err != nullptr) r.err = makeError(err);
  return r;
}

// Both standard error and `outFd` go to one file, so the order shows.
std::string reportToOneFile(const RunResult& r, bool errOut, bool stdOut) {
  testing::TempDir dir;
  const std::string file = dir / "both";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int savedErr = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  reportRun(r, errOut, stdOut, fd);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  ::close(fd);
  std::string got = testing::readFile(file);
  // The log header's time is not ours to compare, only its form.
  const std::string_view form = "dddd/dd/dd dd:dd:dd ";
  if (got.size() < form.size()) return got;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool digit = got[i] >= '0' && got[i] <= '9';
    if (form[i] == 'd' ? !digit : got[i] != form[i]) return got;
  }
  return "<time> " + got.substr(form.size());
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
  // more, with no other bytes (the kept standard error is never shown).
  const std::string big(5'000'000, 'z');
  const RunResult r = finishedRun(big, nullptr);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  reportRun(r, true, true, p[1]);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got.size(), big.size() + 1);
  EXPECT_EQ(got, big + "\n");
}

}  // namespace
}  // namespace tend
