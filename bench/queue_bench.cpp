// Queue figures from one run: hand-over latency against bare futex words, the same through a three-way select,
// throughput, idle cost.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/write_all.h"
#include "queue/queue.h"

namespace {

using Clock = std::chrono::steady_clock;
using tend::Queue;
using tend::Received;

// target null: a reference figure that the others are read against.
void say(const char* format, double value, const char* target) {
  char buf[160];
  const int n = std::snprintf(buf, sizeof buf, format, value);
  std::string line(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (target != nullptr) {
    line.append("  (target ").append(target).append(")\n");
  } else {
    line.append("  (the floor, no target)\n");
  }
  tend::writeAll(1, line);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One hand-over is half a round trip between two threads over two unbuffered
// queues. With viaSelect the echoing side waits as the change loop does: on
// three queues at once, two of which never deliver.
std::vector<double> handOverMicros(bool viaSelect, int rounds) {
  Queue<int> ping(0), pong(0), idle1(0), idle2(0);
  std::thread echo([&] {
    for (;;) {
      Received<int> got, never1, never2;
      if (viaSelect) {
        tend::select({onReceive(idle1, never1), onReceive(ping, got), onReceive(idle2, never2)});
      } else {
        got = ping.receive();
      }
      if (!got.ok) return;
      pong.send(got.value);
    }
  });
  std::vector<double> micros;
  micros.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    ping.send(i);
    pong.receive();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 2);
  }
  ping.close();
  echo.join();
  return micros;
}

// The floor under a hand-over: the same round trip over two bare futex words,
// one wake and one sleep each way, with no lock and no line of waiters.
std::vector<double> bareFutexMicros(int rounds) {
  std::atomic<std::uint32_t> ping{0}, pong{0};
  auto await = [](std::atomic<std::uint32_t>& word, std::uint32_t want) {
    for (std::uint32_t seen; (seen = word.load()) != want;)
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  };
  auto post = [](std::atomic<std::uint32_t>& word, std::uint32_t value) {
    word.store(value);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  };
  std::thread echo([&] {
    for (int i = 1; i <= rounds; ++i) {
      await(ping, static_cast<std::uint32_t>(i));
      post(pong, static_cast<std::uint32_t>(i));
    }
  });
  std::vector<double> micros;
  micros.reserve(rounds);
  for (int i = 1; i <= rounds; ++i) {
    const auto start = Clock::now();
    post(ping, static_cast<std::uint32_t>(i));
    await(pong, static_cast<std::uint32_t>(i));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 2);
  }
  echo.join();
  return micros;
}

double throughputPerSecond() {
  constexpr int kPairs = 2;
  constexpr int kPerSender = 100000;
  Queue<std::string> q(0);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < kPairs; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kPerSender; ++n) q.send("event");
    });
    threads.emplace_back([&] {
      for (int n = 0; n < kPerSender; ++n) q.receive();
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return kPairs * kPerSender / seconds;
}

// CPU time a receiver burns while it waits a whole second for nothing.
double idleCpuMicros() {
  Queue<int> q(0);
  std::atomic<clockid_t> clock{0};
  std::atomic<bool> ready{false};
  std::thread waiter([&] {
    clockid_t id;
    pthread_getcpuclockid(pthread_self(), &id);
    clock = id;
    ready = true;
    q.receive();
  });
  while (!ready) std::this_thread::yield();
  while (q.waitingReceivers() == 0) std::this_thread::yield();
  timespec before{}, after{};
  clock_gettime(clock, &before);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  clock_gettime(clock, &after);
  q.close();
  waiter.join();
  return (after.tv_sec - before.tv_sec) * 1e6 + (after.tv_nsec - before.tv_nsec) / 1e3;
}

}  // namespace

int main() {
  constexpr int kRounds = 20000;
  const std::vector<double> floor = bareFutexMicros(kRounds);
  say("hand-over, bare futex words:  median %.1f us", percentile(floor, 0.5), nullptr);
  say("hand-over, bare futex words:  99th percentile %.1f us", percentile(floor, 0.99), nullptr);
  const std::vector<double> plain = handOverMicros(false, kRounds);
  say("hand-over, receive:          median %.1f us", percentile(plain, 0.5), "< 50 us");
  say("hand-over, receive:          99th percentile %.1f us", percentile(plain, 0.99), "< 200 us");
  const std::vector<double> selected = handOverMicros(true, kRounds);
  say("hand-over, three-way select: median %.1f us", percentile(selected, 0.5), "< 50 us");
  say("hand-over, three-way select: 99th percentile %.1f us", percentile(selected, 0.99), "< 200 us");
  say("throughput, 2 senders and 2 receivers: %.0f hand-overs/s", throughputPerSecond(), "> 50 000/s");
  say("idle receiver over 1 s: %.0f us of CPU", idleCpuMicros(), "< 1000 us");
  return 0;
}
