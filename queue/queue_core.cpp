// Lines of waiters, hand-over between them, and the fair wait over several queues.
#include "queue/queue_core.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <random>
#include <vector>

namespace tend::queue_detail {

namespace {

// A per-thread splitmix64: the choice among ready cases needs to be fair, not
// secret, and must not take a lock of its own.
std::uint64_t nextRandom() {
  thread_local std::uint64_t state = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// Uniform in [0, n): the high half of a 64x64 product; the bias is n / 2^64.
std::size_t pick(std::size_t n) {
  return static_cast<std::size_t>((static_cast<unsigned __int128>(nextRandom()) * n) >> 64);
}

constexpr std::uint32_t kWaiting = 0;
constexpr std::uint32_t kAsleep = 1;
constexpr std::uint32_t kFired = 2;

std::atomic_ref<std::uint32_t> stateOf(Waiter& waiter) { return std::atomic_ref<std::uint32_t>(waiter.state); }

// The kernel compares the word with `expected` and sleeps only while they are
// equal, so a wake between our check and the call is never lost. Any return
// (a wake, EAGAIN, EINTR, a stray wake) only makes the caller look again.
void futexWait(std::uint32_t* word, std::uint32_t expected) {
  ::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::uint32_t* word) { ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

// Costs no system call when the firing side gets there before the waiter has
// gone to sleep.
void sleepUntilFired(Waiter& waiter) {
  std::uint32_t seen = kWaiting;
  if (stateOf(waiter).compare_exchange_strong(seen, kAsleep, std::memory_order_acquire)) seen = kAsleep;
  while (seen != kFired) {
    futexWait(&waiter.state, kAsleep);
    seen = stateOf(waiter).load(std::memory_order_acquire);
  }
}

// The waiter leaves every line it stands in before it is woken, so that no
// other queue can pass it a value between now and the moment it runs.
void fire(Link& link, bool ok, Wakes& wakes) {
  Waiter& waiter = *link.waiter;
  for (std::size_t i = 0; i < waiter.count; ++i) {
    const Op& op = waiter.ops[i];
    op.core->line(op.send).remove(&waiter.links[i]);
  }
  const Op& fired = waiter.ops[link.index];
  if (fired.send && fired.sent != nullptr) *fired.sent = ok;
  waiter.index = link.index;
  wakes.add(waiter);
}

bool performNow(const Op& op, Wakes& wakes) {
  if (!op.send) {
    op.core->receiveNow(op.data, wakes);
    return true;
  }
  const bool ok = op.core->sendNow(op.data, wakes);
  if (op.sent != nullptr) *op.sent = ok;
  return ok;
}

bool ready(const Op& op) { return op.send ? op.core->readyToSend() : op.core->readyToReceive(); }

}  // namespace

void Wakes::add(Waiter& waiter) {
  waiter.nextToWake = head_;
  head_ = &waiter;
}

void Wakes::wakeAll() {
  Waiter* waiter = head_;
  head_ = nullptr;
  while (waiter != nullptr) {
    // The waiter may return, and its stack frame go, the moment it sees kFired:
    // everything needed from it is read before. A wake that then lands on a
    // reused address is a stray wake, which every futex sleeper tolerates.
    Waiter* next = waiter->nextToWake;
    std::uint32_t* word = &waiter->state;
    if (stateOf(*waiter).exchange(kFired, std::memory_order_release) == kAsleep) futexWake(word);
    waiter = next;
  }
}

void Line::pushBack(Link* link) {
  link->prev = tail_;
  link->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = link;
  } else {
    head_ = link;
  }
  tail_ = link;
  ++size_;
}

void Line::remove(Link* link) {
  if (link->prev != nullptr) {
    link->prev->next = link->next;
  } else {
    head_ = link->next;
  }
  if (link->next != nullptr) {
    link->next->prev = link->prev;
  } else {
    tail_ = link->prev;
  }
  link->prev = link->next = nullptr;
  --size_;
}

std::mutex& queueLock() {
  static std::mutex lock;
  return lock;
}

void Core::receiveNow(void* into, Wakes& wakes) {
  if (slotFull()) {
    takeSlot(into);
    // A sender that waited for the slot moves up into it, keeping the order of sends.
    if (!senders_.empty()) {
      Link* sender = senders_.front();
      fillSlot(sender->data);
      fire(*sender, true, wakes);
    }
    return;
  }
  if (!senders_.empty()) {
    Link* sender = senders_.front();
    handOver(sender->data, into);
    fire(*sender, true, wakes);
    return;
  }
  receiveClosed(into);
}

bool Core::sendNow(void* value, Wakes& wakes) {
  if (closed_) return false;
  if (!receivers_.empty()) {
    Link* receiver = receivers_.front();
    handOver(value, receiver->data);
    fire(*receiver, true, wakes);
    return true;
  }
  fillSlot(value);
  return true;
}

void Core::closeNow(Wakes& wakes) {
  if (closed_) return;
  closed_ = true;
  while (!receivers_.empty()) {
    Link* receiver = receivers_.front();
    receiveClosed(receiver->data);
    fire(*receiver, false, wakes);
  }
  while (!senders_.empty()) fire(*senders_.front(), false, wakes);
}

std::size_t waitOne(const Op* ops, std::size_t count) {
  assert(count > 0);
  Wakes wakes;
  std::unique_lock<std::mutex> lock(queueLock());

  std::size_t readyCount = 0;
  for (std::size_t i = 0; i < count; ++i) readyCount += ready(ops[i]) ? 1 : 0;
  if (readyCount > 0) {
    std::size_t chosen = pick(readyCount);
    for (std::size_t i = 0; i < count; ++i) {
      if (!ready(ops[i])) continue;
      if (chosen-- == 0) {
        performNow(ops[i], wakes);
        lock.unlock();
        wakes.wakeAll();
        return i;
      }
    }
  }

  constexpr std::size_t kInline = 4;
  Link inlineLinks[kInline];
  std::vector<Link> heapLinks;
  Link* links = inlineLinks;
  if (count > kInline) {
    heapLinks.resize(count);
    links = heapLinks.data();
  }
  Waiter waiter;
  waiter.ops = ops;
  waiter.links = links;
  waiter.count = count;
  for (std::size_t i = 0; i < count; ++i) {
    links[i].waiter = &waiter;
    links[i].index = i;
    links[i].data = ops[i].data;
    ops[i].core->line(ops[i].send).pushBack(&links[i]);
  }
  lock.unlock();
  sleepUntilFired(waiter);
  return waiter.index;
}

bool offerNow(Core& core, void* value) {
  Wakes wakes;
  bool sent = false;
  {
    std::lock_guard<std::mutex> lock(queueLock());
    if (core.closed() || !core.readyToSend()) return false;
    sent = core.sendNow(value, wakes);
  }
  wakes.wakeAll();
  return sent;
}

void closeQueue(Core& core) {
  Wakes wakes;
  {
    std::lock_guard<std::mutex> lock(queueLock());
    core.closeNow(wakes);
  }
  wakes.wakeAll();
}

std::size_t waiting(Core& core, bool send) {
  std::lock_guard<std::mutex> lock(queueLock());
  return core.line(send).size();
}

}  // namespace tend::queue_detail
