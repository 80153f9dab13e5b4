// The untyped machinery under the typed queues: lines of waiters, hand-over and the wait.
//
// Everything here runs under one lock shared by all queues (queueLock). A blocked
// wait is a Waiter on the waiting thread's stack with one Link per case standing in
// the line of that case's queue; whoever fires it performs the transfer and takes all
// of its links out of their lines under the lock, so a fired waiter is in no line at
// all and no other queue can hand it a second value. The waiter is woken only after
// the lock is released (see Wakes), so that it never wakes into a held lock.
#pragma once

#include <semaphore.h>

#include <cassert>
#include <cstddef>
#include <mutex>

namespace tend::queue_detail {

class Core;
struct Waiter;

// One case of a wait: a receive into a Received<T> or a send of a T, both owned
// by the caller and valid until the wait returns.
struct Op {
  Core* core = nullptr;
  bool send = false;
  void* data = nullptr;  // Received<T>* for a receive, T* for a send
  bool* sent = nullptr;  // for a send, if not null: told whether the value went
};

// A case of a blocked wait standing in its queue's line.
struct Link {
  Link* prev = nullptr;
  Link* next = nullptr;
  Waiter* waiter = nullptr;
  std::size_t index = 0;
  void* data = nullptr;
};

// A first-come, first-served line of links; the links belong to their waiters.
class Line {
 public:
  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  Link* front() const { return head_; }
  void pushBack(Link* link);
  void remove(Link* link);

 private:
  Link* head_ = nullptr;
  Link* tail_ = nullptr;
  std::size_t size_ = 0;
};

struct Waiter {
  const Op* ops = nullptr;
  Link* links = nullptr;
  std::size_t count = 0;
  std::size_t index = 0;         // the case that fired; written under the lock
  Waiter* nextToWake = nullptr;  // while it is in a Wakes list
  sem_t wake;                    // posted once, when the owner may return
};

// The waiters that one operation fired under the lock. wakeAll() runs after the
// lock is released; a waiter woken while the lock is still held would run
// straight into it and sleep a second time.
class Wakes {
 public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() { assert(head_ == nullptr && "fired waiters must be woken"); }

  void add(Waiter& waiter);  // queueLock held
  void wakeAll();            // queueLock not held

 private:
  Waiter* head_ = nullptr;
};

std::mutex& queueLock();

// The queue state that does not depend on the element type. The typed part
// (the slot and how values move) comes from the derived class. Every member
// function needs queueLock held.
class Core {
 public:
  explicit Core(std::size_t capacity) : capacity_(capacity) {
    assert(capacity <= 1 && "a queue holds at most one value");
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  bool closed() const { return closed_; }
  bool readyToReceive() const { return closed_ || slotFull() || !senders_.empty(); }
  bool readyToSend() const { return closed_ || !receivers_.empty() || (capacity_ > 0 && !slotFull()); }

  // Preconditions: readyToReceive() / readyToSend(). The waiters that these
  // fire go into wakes, to be woken once queueLock is released.
  void receiveNow(void* into, Wakes& wakes);
  bool sendNow(void* value, Wakes& wakes);  // false when closed: the value stays where it was
  void closeNow(Wakes& wakes);

  Line& line(bool send) { return send ? senders_ : receivers_; }

 protected:
  ~Core() = default;

  virtual bool slotFull() const = 0;
  virtual void takeSlot(void* into) = 0;               // slot -> Received<T>, ok
  virtual void fillSlot(void* value) = 0;              // T -> slot
  virtual void handOver(void* value, void* into) = 0;  // T -> Received<T>, ok
  virtual void receiveClosed(void* into) = 0;          // Received<T> = {T{}, false}

 private:
  std::size_t capacity_;
  bool closed_ = false;
  Line receivers_;
  Line senders_;
};

// Performs exactly one of the ops, waiting if none can proceed; returns its index.
// Takes queueLock itself. count must be at least 1.
std::size_t waitOne(const Op* ops, std::size_t count);

// The non-blocking send: true if the value went to a waiting receiver or the slot.
bool offerNow(Core& core, void* value);

void closeQueue(Core& core);

// How many cases stand in the queue's line of receivers (send false) or senders.
std::size_t waiting(Core& core, bool send);

}  // namespace tend::queue_detail
