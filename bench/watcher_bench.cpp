// Watcher figures from one run: write-to-receipt latency, a burst to a slow reader, idle wake-ups.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/write_all.h"
#include "testing/temp_dir.h"
#include "watcher/change_watcher.h"
#include "watcher/reader_step.h"
#include "watcher/watch_set.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void say(const std::string& line) { tend::writeAll(1, line + "\n"); }

// Ends the process at once without running destructors, so a reader thread still blocked in a read
// or receive cannot hold up the exit.
[[noreturn]] void fail(const std::string& what) {
  tend::writeAll(2, "watcher_bench: " + what + "\n");
  std::_Exit(1);
}

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One receipt at a time: the receiving thread stamps the time it got the
// event, the writing thread waits for that stamp before the next write.
class Handoff {
 public:
  void stamp() {
    // Read before the lock is taken, so waiting for the mutex does not count as latency.
    const auto t = Clock::now();
    std::lock_guard lock(mu_);
    at_ = t;
    got_ = true;
    cv_.notify_one();
  }
  Clock::time_point await() {
    std::unique_lock lock(mu_);
    // `got_` keeps a stamp that came before this wait began, so it is not lost. The time limit
    // turns a missing event into a failure instead of a hang.
    if (!cv_.wait_for(lock, 20s, [this] { return got_; })) fail("an event did not arrive");
    // Cleared under the lock, so that the next call waits for a new stamp.
    got_ = false;
    return at_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool got_ = false;
  Clock::time_point at_;
};

// Microseconds from each one-byte write to its receipt.
std::vector<double> writeLatencies(const std::string& file, Handoff& handoff, int count) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) fail("open " + file);
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    // Taken before the write, so the system call itself is part of the figure. Waiting for each
    // receipt keeps inotify from merging identical unread events, which would leave a later write
    // without a stamp.
    const auto t0 = Clock::now();
    if (::write(fd, "x", 1) != 1) fail("write");
    const auto t1 = handoff.await();
    out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  ::close(fd);
  return out;
}

// The floor for the watcher: the same writes and the same hand-off, with only a blocking inotify
// read between them.
std::vector<double> bareLatencies(const std::string& dir, int count) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), tend::kWatchMask) < 0) fail("bare inotify");
  Handoff handoff;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    alignas(struct inotify_event) char buf[64 * 1024];
    while (!done.load()) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // One read can return several events; they share one stamp.
      if (n > 0) handoff.stamp();
    }
  });
  auto out = writeLatencies(dir + "/f", handoff, count);
  // Set before the extra file is created: that event gets the reader out of its blocking read, and
  // it must then find the flag set. The other way round it could go back to sleep and the join
  // would never return.
  done = true;
  ::close(::open((dir + "/wake").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  reader.join();
  ::unlink((dir + "/wake").c_str());
  ::close(fd);
  return out;
}

std::vector<double> watcherLatencies(const std::string& dir, int count) {
  auto [w, err] = tend::ChangeWatcher::create();
  if (err || w->add(dir)) fail("watcher");
  Handoff handoff;
  std::thread reader([&] {
    while (w->events().receive().ok) handoff.stamp();
  });
  auto out = writeLatencies(dir + "/f", handoff, count);
  // The reader leaves its loop only when a receive is not ok, so the close has to come before the
  // join.
  w->close();
  reader.join();
  return out;
}

// The file is created before either side starts watching, because the write loop opens it without
// O_CREAT and its creation must not be taken for a receipt.
void latency() {
  tend::TempDir dir;
  ::close(::open((dir.path() + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  // Each round makes 1050 writes per side and drops the first 50, which leaves 5 * 1000 = 5000
  // samples for each.
  constexpr int kRounds = 5, kPerRound = 1000, kWarmup = 50;
  std::vector<double> bare, ours;
  // Alternating rounds spread drifts of the machine over both.
  for (int r = 0; r < kRounds; ++r) {
    auto b = bareLatencies(dir.path(), kPerRound + kWarmup);
    auto w = watcherLatencies(dir.path(), kPerRound + kWarmup);
    bare.insert(bare.end(), b.begin() + kWarmup, b.end());
    ours.insert(ours.end(), w.begin() + kWarmup, w.end());
  }
  const double mb = percentile(bare, 0.5), mw = percentile(ours, 0.5);
  say("latency, write to receipt, median of " + std::to_string(bare.size()) + ": bare inotify read loop " +
      fmt("%.1f", mb) + " us, watcher events() " + fmt("%.1f", mw) + " us");
  say("latency, write to receipt, 99th percentile: bare inotify read loop " + fmt("%.1f", percentile(bare, 0.99)) +
      " us, watcher events() " + fmt("%.1f", percentile(ours, 0.99)) + " us");
  say("latency ratio watcher/bare at the median: " + fmt("%.2f", mw / mb) + " (target <= 1.25)");
}

// Creates files at full speed while the reader sleeps after each event, then checks that every
// creation arrived or that a loss was reported.
void burst() {
  tend::TempDir dir;
  constexpr int kFiles = 10000;
  constexpr auto kReaderDelay = 20us;
  auto [w, err] = tend::ChangeWatcher::create();
  if (err || w->add(dir.path())) fail("watcher");
  std::set<std::string> seen;
  // Written by the reader alone and read here only after the join, so it needs no lock; `created`
  // is read while both threads run and is therefore atomic.
  bool overflow = false;
  std::string otherError;
  Clock::time_point last;
  std::atomic<bool> created{false};
  std::thread reader([&] {
    for (;;) {
      tend::Received<tend::ChangeEvent> ev;
      tend::Received<tend::Error> er;
      const std::size_t which = tend::select({tend::onReceive(w->events(), ev), tend::onReceive(w->errors(), er)});
      if (which == 0 && ev.ok) {
        // A set, so repeated events for one path count once.
        if (ev.value.kinds & tend::kCreation) seen.insert(ev.value.path);
        last = Clock::now();
        // After an overflow the full count may never be reached, so the first event seen once
        // creation is over ends the loop instead.
        if (static_cast<int>(seen.size()) == kFiles || (overflow && created.load())) break;
        std::this_thread::sleep_for(kReaderDelay);  // the slow reader's own work
      } else if (which == 1 && er.ok) {
        if (er.value.text == tend::kOverflowText)
          overflow = true;
        else
          otherError = er.value.text;
        // An error during creation does not stop the reading, as more events can still follow it.
        if (created.load()) break;
      } else {
        break;
      }
    }
  });
  const auto t0 = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    const int fd = ::open((dir.path() + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail("create");
    ::close(fd);
  }
  const auto t1 = Clock::now();
  created = true;
  reader.join();
  w.reset();
  int missing = 0;
  // Compares whole paths, so the watcher must report the directory as given, a slash and the name.
  for (int i = 0; i < kFiles; ++i) missing += !seen.contains(dir.path() + "/f" + std::to_string(i));
  // Runs from the first creation to the last event received, so the reader's sleeps between events
  // are included.
  const double secs = std::chrono::duration<double>(last - t0).count();
  say("burst: " + std::to_string(kFiles) + " files created in " +
      fmt("%.0f", std::chrono::duration<double, std::milli>(t1 - t0).count()) + " ms, reader sleeping " +
      std::to_string(kReaderDelay.count()) + " us per event");
  say("burst: " + std::to_string(kFiles - missing) + " of " + std::to_string(kFiles) + " creations received, " +
      (overflow ? "overflow reported" : "no overflow") + (otherError.empty() ? "" : ", error: " + otherError) +
      " (target: all accounted for, or an overflow reported): " + (missing == 0 || overflow ? "met" : "NOT MET"));
  say("burst: " + fmt("%.0f", seen.size() / secs) + " events per second to the slow reader");
}

// The ids of this process's threads at this moment, as the names of the directory's entries.
std::set<std::string> tasks() {
  std::set<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) fail("opendir /proc/self/task");
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') out.insert(e->d_name);
  ::closedir(d);
  return out;
}

// Reads the file word by word; words that are not one of the two keys are passed over. A thread
// whose file cannot be opened counts as 0.
long switches(const std::string& tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  std::string key;
  long total = 0, v;
  while (status >> key) {
    if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
      if (status >> v) total += v;
    }
  }
  return total;
}

void idle() {
  tend::TempDir dir;
  // Taken before the watcher exists, so that the threads found later but not here are the ones it
  // started.
  const auto before = tasks();
  auto [w, err] = tend::ChangeWatcher::create();
  if (err || w->add(dir.path())) fail("watcher");
  std::vector<std::string> ours;
  for (const auto& t : tasks())
    if (!before.contains(t)) ours.push_back(t);
  std::this_thread::sleep_for(200ms);  // let the stage reach its wait
  // The counters run from each thread's start, so only the difference matters: 12 before and 12
  // after means no wake-ups.
  long start = 0, end = 0;
  for (const auto& t : ours) start += switches(t);
  std::this_thread::sleep_for(2s);
  for (const auto& t : ours) end += switches(t);
  say("idle: " + std::to_string(end - start) + " wake-ups of the watcher's " + std::to_string(ours.size()) +
      " threads in 2 s with nothing happening (target 0)");
}

}  // namespace

int main() {
  latency();
  burst();
  idle();
  return 0;
}
