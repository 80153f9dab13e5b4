// Tests of the change loop through its queues (what each delivery prints, logs and runs, who takes an interrupt)
// and of the order and form of a run's reports.
#include "change_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/log_header.h"
#include "testing/pipe_capture.h"
#include "testing/stderr_capture.h"

namespace tend {
namespace {

using Lines = std::vector<std::string>;

const std::string kSep = "out ================================================\n";
const std::string kRun = "run make test -k";

// A loop on a thread of its own whose lines and runs are written down in the
// order they happen ("out LINE", "log MESSAGE", "run NAME ARGS err=E out=O"),
// and a second receiver of quit that stands for main.
class RecordedLoop {
 public:
  ~RecordedLoop() {
    // Lets go whatever a failed test left waiting, so that no join can hang.
    events.close();
    quit.close();
    if (loop_.joinable()) loop_.join();
    if (main_.joinable()) main_.join();
  }

  void start(bool errOut = true, bool stdOut = true) {
    LoopHooks hooks{
        [this](std::string_view line) { note("out " + std::string(line)); },
        [this](std::string_view message) { note("log " + std::string(message)); },
        [this](const Command& c, bool e, bool o) {
          std::string run = "run " + c.subpCmd;
          for (const std::string& a : c.subpArgs) run += " " + a;
          note(run + " err=" + std::to_string(e) + " out=" + std::to_string(o));
        },
    };
    LoopInputs inputs{events, errors, quit, errOut, stdOut, Command{"make", {"test", "-k"}}};
    loop_ = std::thread([this, inputs, hooks] {
      changeLoop(inputs, hooks);
      ended = true;
    });
  }

  // Takes one interrupt, as main does.
  void startMain() {
    main_ = std::thread([this] { mainGot = quit.receive().value; });
  }

  Lines lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  bool linesReach(std::size_t n) {
    return eventually([&] { return lines().size() >= n; });
  }

  // The loop stands in the watcher queues' lines: it is in its wait.
  bool loopWaits() {
    return eventually([&] { return events.waitingReceivers() == 1 && errors.waitingReceivers() == 1; });
  }

  bool quitReceivers(std::size_t n) {
    return eventually([&] { return quit.waitingReceivers() == n; });
  }

  Queue<ChangeEvent> events;
  Queue<Error> errors;
  Queue<int> quit{1};
  std::atomic<bool> ended{false};
  std::atomic<int> mainGot{0};

 private:
  void note(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
  }

  std::mutex mu_;
  Lines lines_;
  std::thread loop_;
  std::thread main_;
};

TEST(ChangeLoop, EventGivesUpdateLineOneRunAndTheNextSeparator) {
  RecordedLoop l;
  l.start(true, false);
  ASSERT_TRUE(l.events.send(ChangeEvent{"w/f", kWrite}));
  // The control bytes of a file name never reach the log as they are.
  ASSERT_TRUE(l.events.send(ChangeEvent{"w/a\nb\x1b[2J", kCreation}));
  ASSERT_TRUE(l.linesReach(7));
  ASSERT_TRUE(l.loopWaits());
  EXPECT_EQ(l.lines(), (Lines{
                           kSep,
                           "log Update:  w/f\n",
                           kRun + " err=1 out=0",
                           kSep,
                           "log Update:  w/a\\nb\\x1b[2J\n",
                           kRun + " err=1 out=0",
                           kSep,
                       }));
  EXPECT_FALSE(l.ended);
}

TEST(ChangeLoop, ErrorValueGivesTheErrorLineAndNoRun) {
  RecordedLoop l;
  l.start(false, true);
  ASSERT_TRUE(l.errors.send(makeError("inotify event queue overflowed")));
  ASSERT_TRUE(l.linesReach(3));
  ASSERT_TRUE(l.loopWaits());
  ASSERT_TRUE(l.events.send(ChangeEvent{"w/f", 0}));
  ASSERT_TRUE(l.linesReach(6));
  EXPECT_EQ(l.lines(), (Lines{kSep, "log error: inotify event queue overflowed\n", kSep, "log Update:  w/f\n",
                              kRun + " err=0 out=1", kSep}));
}

TEST(ChangeLoop, EachClosedQueueGivesItsLineAndEndsTheLoop) {
  for (const bool eventsClosed : {true, false}) {
    SCOPED_TRACE(eventsClosed ? "events" : "errors");
    RecordedLoop l;
    l.start();
    ASSERT_TRUE(l.loopWaits());
    if (eventsClosed) {
      l.events.close();
    } else {
      l.errors.close();
    }
    ASSERT_TRUE(eventually([&] { return l.ended.load(); }));
    EXPECT_EQ(l.lines(),
              (Lines{kSep, eventsClosed ? "log watcher.Events is not ok\n" : "log watcher.Errors is not ok\n"}));
  }
}

// Stored in the slot while nobody waits, the interrupt goes to the loop's next wait.
TEST(ChangeLoop, InterruptGivesReceivedAndEndsTheLoop) {
  for (const bool beforeTheWait : {true, false}) {
    SCOPED_TRACE(beforeTheWait ? "offered before the loop waits" : "offered while it waits");
    RecordedLoop l;
    if (beforeTheWait) {
      ASSERT_TRUE(l.quit.offer(SIGINT));
    }
    l.start();
    if (!beforeTheWait) {
      ASSERT_TRUE(l.quitReceivers(1));
      ASSERT_TRUE(l.quit.offer(SIGINT));
    }
    ASSERT_TRUE(eventually([&] { return l.ended.load(); }));
    EXPECT_EQ(l.lines(), (Lines{kSep, "out ^C Received\n"}));
  }
}

// main and the loop both receive from quit; an interrupt goes to the one that
// has waited longer, and the loop joins the back of the line at every wait.
TEST(ChangeLoop, InterruptGoesToTheReceiverThatWaitedLonger) {
  struct Case {
    const char* name;
    bool mainFirst;
    bool eventBetween;  // the loop takes an event after main began to wait
    bool loopTakes;
  };
  const Case cases[] = {
      {"the loop waits first", false, false, true},
      {"main waits first", true, false, false},
      {"the loop waits first, then takes an event", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedLoop l;
    if (c.mainFirst) {
      l.startMain();
      ASSERT_TRUE(l.quitReceivers(1));
      l.start();
    } else {
      l.start();
      ASSERT_TRUE(l.quitReceivers(1));
      l.startMain();
    }
    ASSERT_TRUE(l.quitReceivers(2));
    if (c.eventBetween) {
      ASSERT_TRUE(l.events.send(ChangeEvent{"w/f", kCreation}));
      ASSERT_TRUE(l.linesReach(4));
      ASSERT_TRUE(l.quitReceivers(2));
    }
    ASSERT_TRUE(l.quit.offer(SIGINT));
    if (c.loopTakes) {
      ASSERT_TRUE(eventually([&] { return l.ended.load(); }));
      EXPECT_EQ(l.lines().back(), "out ^C Received\n");
      // main goes on waiting, now alone in the line, and takes the next one.
      ASSERT_TRUE(l.quitReceivers(1));
      EXPECT_EQ(l.mainGot, 0);
      ASSERT_TRUE(l.quit.offer(SIGINT));
      EXPECT_TRUE(eventually([&] { return l.mainGot == SIGINT; }));
    } else {
      ASSERT_TRUE(eventually([&] { return l.mainGot == SIGINT; }));
      // The loop goes on waiting: changes are still handled.
      ASSERT_TRUE(l.quitReceivers(1));
      ASSERT_TRUE(l.events.send(ChangeEvent{"w/g", kWrite}));
      ASSERT_TRUE(l.linesReach(c.eventBetween ? 7 : 4));
      EXPECT_EQ(l.lines().back(), kSep);
      EXPECT_FALSE(l.ended);
    }
  }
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
  r.errKept.append(std::string_view("kept-stderr"));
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
  // more, with no other bytes (the kept standard error is never shown).
  const std::string big(5'000'000, 'z');
  const RunResult r = finishedRun(big, nullptr);
  const std::string got = readWhatIsWritten([&](int fd) { reportRun(r, true, true, fd); });
  EXPECT_EQ(got.size(), big.size() + 1);
  EXPECT_EQ(got, big + "\n");
}

}  // namespace
}  // namespace tend
