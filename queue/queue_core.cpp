// Lines of waiters, hand-over between them, and the fair wait over several queues.
#include "queue/queue_core.h"

#include <cassert>
#include <random>
#include <vector>

namespace tend::queue_detail {

namespace {

// Uniform in [0, n): the choice among ready cases needs to be fair, not
// secret, and must not take a lock, so each thread has an engine of its own.
std::size_t pick(std::size_t n) {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

// Each waiter sleeps on a semaphore of its own. glibc's sem_post reads nothing
// of the semaphore after the increment that lets the waiter go, so the waiter
// may destroy it as soon as sem_wait returns; a wake that then lands on the
// reused address is a stray one, which every futex sleeper tolerates. Being a
// blocking call that ThreadSanitizer knows, it also lets a signal handler run
// at once in a sanitized build, where a bare futex wait would hold it back.
void sleepUntilFired(Waiter& waiter) {
  while (::sem_wait(&waiter.wake) != 0) {
    // Only EINTR: a signal ends the wait without restarting it.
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
    // The waiter may return, and its stack frame go, once it is posted.
    Waiter* next = waiter->nextToWake;
    ::sem_post(&waiter->wake);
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
  ::sem_init(&waiter.wake, 0, 0);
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
  ::sem_destroy(&waiter.wake);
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
