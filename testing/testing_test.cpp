// Tests of the test helpers that other tests trust: the header matcher, the capture, the guards, the directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testing/log_header.h"
#include "testing/state_guards.h"
#include "testing/stderr_capture.h"
#include "testing/temp_dir.h"

namespace tend {
namespace {

// A match with nothing after it and no match at all are different results: "12345/12/31 23:59:59 "
// has five year digits plus 16 more header characters, so the rest is empty but present, while an
// empty text gives nullopt.
TEST(LogHeaderMatch, TakesExactlyTheHeaderForm) {
  const struct {
    const char* text;
    std::optional<std::string_view> rest;
  } cases[] = {
      {"2026/01/05 07:03:09 Update:  a", "Update:  a"},
      {"12345/12/31 23:59:59 ", ""},
      {"0999/10/10 00:00:00 x\n", "x\n"},
      {"999/10/10 00:00:00 x", std::nullopt},   // a year has at least four digits
      {"2026/1/05 07:03:09 x", std::nullopt},   // the rest are two digits each
      {"2026/01/05 07:03:09x", std::nullopt},   // the blank belongs to the header
      {"2026/01/05 07:03:0", std::nullopt},     // cut short
      {"2026-01-05 07:03:09 x", std::nullopt},  // other separators
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(afterLogHeader(c.text), c.rest) << c.text;
  }
}

TEST(LogHeaderMatch, MaskReplacesTheHeaderOfEachLineOnly) {
  // The second line's header follows "out ", so it stays; the last line has no newline and is
  // still masked.
  EXPECT_EQ(maskLogHeaders("2026/01/05 07:03:09 error: x\nout 2026/01/05 07:03:09 \n2026/01/05 07:03:09 end"),
            "<time> error: x\nout 2026/01/05 07:03:09 \n<time> end");
}

TEST(StderrCapture, TakesMoreThanAPipeHoldsInOrderAndPutsStderrBack) {
  struct stat before {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &before), 0);
  // 1 MiB, far above a pipe's default 64 KiB on Linux: a capture through a pipe that nobody reads
  // until the end would block this write.
  const std::string big(1 << 20, 'e');
  const std::string got = captureStderr([&] { ASSERT_EQ(::write(STDERR_FILENO, "a", 1), 1); });
  EXPECT_EQ(got, "a");
  {
    StderrCapture capture;
    ASSERT_EQ(::write(STDERR_FILENO, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    // Descriptor 2 is a duplicate of this one and shares its offset, so "|" lands at byte 1048576
    // and the "z" after it.
    ASSERT_EQ(::write(capture.fd(), "|", 1), 1);
    ASSERT_EQ(::write(STDERR_FILENO, "z", 1), 1);
    EXPECT_EQ(capture.text(), big + "|z");
  }
  struct stat after {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &after), 0);
  // Device and inode together identify the file behind descriptor 2; the capture's in-memory file
  // would show a different pair.
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

std::string workingDir() {
  // With a null buffer glibc allocates the result, which the caller must free; a failure gives
  // null and so an empty string.
  char* p = ::getcwd(nullptr, 0);
  std::string s = p != nullptr ? p : "";
  ::free(p);
  return s;
}

TEST(StateGuards, PutTheStateBackAsItWas) {
  TempDir dir;
  const std::string cwd = workingDir();
  {
    WorkingDirGuard guard;
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    ASSERT_EQ(::rmdir(dir.path().c_str()), 0);  // the way back must not need a name
  }
  EXPECT_EQ(workingDir(), cwd);

  // Unset and empty are separate starting states, each tried against both removing and replacing
  // the variable.
  for (const char* initial : {static_cast<const char*>(nullptr), "", "old value"}) {
    SCOPED_TRACE(initial ? initial : "<unset>");
    EnvGuard outer("TEND_TESTING_VAR");
    outer.set(initial);
    for (const char* value : {static_cast<const char*>(nullptr), "new value"}) {
      {
        // Made after outer.set, so it records `initial` and not what the test binary started with,
        // which is left to `outer`.
        EnvGuard guard("TEND_TESTING_VAR");
        guard.set(value);
      }
      const char* now = ::getenv("TEND_TESTING_VAR");
      ASSERT_EQ(now == nullptr, initial == nullptr);
      if (now != nullptr) {
        EXPECT_STREQ(now, initial);
      }
    }
  }

  struct sigaction was {};
  ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &was), 0);
  {
    SignalActionGuard guard(SIGUSR2);
    ASSERT_TRUE(guard.set(SIG_IGN));
  }
  struct sigaction is {};
  ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &is), 0);
  EXPECT_EQ(is.sa_handler, was.sa_handler);

  sigset_t mask;
  {
    SignalMaskGuard guard;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
  }
  // With a null new set the call only reads the mask; the check below relies on SIGUSR2 being
  // unblocked when the test began.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGUSR2));
}

TEST(TempDir, WritesWithParentsAndModeAndRemovesEverythingBelow) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    const std::string script = dir.write("a/b/run.sh", "#!/bin/sh\n", 0700);
    EXPECT_EQ(readFile(script), "#!/bin/sh\n");
    struct stat st {};
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    // The mask drops the file type bits; write() sets the mode with chmod, so the umask has no say
    // in it.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(readFile(dir.write("read-only", "r", 0400)), "r");
    ASSERT_EQ(::symlink("/", (dir / "root").c_str()), 0);  // removed, never followed
    // Deeper than a path text can name, and a directory closed to its owner.
    ASSERT_TRUE(makeChain(dir.path(), std::string(255, 'd'), 20));
    ASSERT_EQ(::mkdir((dir / "closed").c_str(), 0700), 0);
    // Made before the mode drops to 0, which would keep an ordinary user from creating it;
    // removeTree has to restore 0700 before it can enter.
    ASSERT_TRUE(makeFile(dir / "closed/f"));
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0), 0);
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(::access("/", F_OK), 0);
}

}  // namespace
}  // namespace tend
