// Typed queues between threads, and a wait that takes one value from several.
//
// A Queue is owned by whoever creates it and must outlive every thread that
// uses it; any thread may call any of its operations, and select, at any time.
// All queues share one lock, held only for the bookkeeping of a single
// operation, never while a caller sleeps.
//
// Receivers are served first come, first served: a value goes to the receiver
// that has waited longest, whether it waits in receive or in a select.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "queue/queue_core.h"

namespace tend {

template <class T>
struct Received {
  T value{};
  bool ok = false;  // false: the queue was closed and empty, value is T{}
};

class Case;

template <class T>
class Queue {
 public:
  // 0: every hand-over waits for a receiver; 1: one slot.
  explicit Queue(std::size_t capacity = 0) : core_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits until a receiver takes the value (capacity 0) or the slot is free
  // (capacity 1). False, and the value is dropped, when the queue is or becomes closed.
  bool send(T value) {
    bool sent = false;
    const queue_detail::Op op{&core_, true, &value, &sent};
    queue_detail::waitOne(&op, 1);
    return sent;
  }

  // Never waits: the value goes to the receiver that has waited longest, else
  // into a free slot; else (or when closed) it is dropped and the result is false.
  bool offer(T value) { return queue_detail::offerNow(core_, &value); }

  // Waits for a value. Once the queue is closed and empty it returns at once,
  // every time, with ok false.
  Received<T> receive() {
    Received<T> into;
    const queue_detail::Op op{&core_, false, &into, nullptr};
    queue_detail::waitOne(&op, 1);
    return into;
  }

  // Idempotent. Every waiting receiver gets ok false, every waiting sender fails.
  // A value already in the slot can still be received.
  void close() { queue_detail::closeQueue(core_); }

  // How many receivers, or senders, wait in this queue's line at this moment
  // (a select counts once per case on this queue). For tests and diagnostics.
  std::size_t waitingReceivers() { return queue_detail::waiting(core_, false); }
  std::size_t waitingSenders() { return queue_detail::waiting(core_, true); }

 private:
  class TypedCore final : public queue_detail::Core {
   public:
    using Core::Core;

   private:
    static T& value(void* p) { return *static_cast<T*>(p); }
    static Received<T>& received(void* p) { return *static_cast<Received<T>*>(p); }

    bool slotFull() const override { return slot_.has_value(); }
    void takeSlot(void* into) override {
      received(into) = Received<T>{std::move(*slot_), true};
      slot_.reset();
    }
    void fillSlot(void* from) override { slot_.emplace(std::move(value(from))); }
    void handOver(void* from, void* into) override { received(into) = Received<T>{std::move(value(from)), true}; }
    void receiveClosed(void* into) override { received(into) = Received<T>{}; }

    std::optional<T> slot_;
  };

  friend class Case;
  TypedCore core_;
};

// A case of a select: built by onReceive / onSend, used once. The value of a
// send case is held by the case until select moves it into the queue.
class Case {
 public:
  Case(Case&&) noexcept = default;
  Case& operator=(Case&&) noexcept = default;

 private:
  struct Box {
    virtual ~Box() = default;
  };
  template <class T>
  struct ValueBox final : Box {
    explicit ValueBox(T v) : value(std::move(v)) {}
    T value;
  };

  Case() = default;

  template <class T>
  friend Case onReceive(Queue<T>& q, Received<T>& into);
  template <class T>
  friend Case onSend(Queue<T>& q, T value);
  template <class T>
  friend Case onSend(Queue<T>& q, T value, bool& sent);
  friend std::size_t select(std::initializer_list<Case> cases);

  template <class T>
  static queue_detail::Core* coreOf(Queue<T>& q) {
    return &q.core_;
  }
  template <class T>
  static Case sendCase(Queue<T>& q, T value, bool* sent) {
    Case c;
    auto box = std::make_unique<ValueBox<T>>(std::move(value));
    c.op_ = queue_detail::Op{coreOf(q), true, &box->value, sent};
    c.box_ = std::move(box);
    return c;
  }

  queue_detail::Op op_;
  std::unique_ptr<Box> box_;
};

// into receives the value, or {T{}, false} when the queue is closed and empty.
template <class T>
Case onReceive(Queue<T>& q, Received<T>& into) {
  Case c;
  c.op_ = queue_detail::Op{Case::coreOf(q), false, &into, nullptr};
  return c;
}

// On a closed queue the case is ready and fails: the value is dropped.
template <class T>
Case onSend(Queue<T>& q, T value) {
  return Case::sendCase(q, std::move(value), nullptr);
}

// As above; sent tells, when this case is the one performed, whether the value
// went (true) or was dropped because the queue was closed (false).
template <class T>
Case onSend(Queue<T>& q, T value, bool& sent) {
  return Case::sendCase(q, std::move(value), &sent);
}

// Waits until exactly one case can proceed and performs it; returns its index.
// Among cases ready on arrival the choice is uniform at random; otherwise the
// caller joins each queue's line of waiters at its back, and leaves every other
// line as soon as one case fires. A waiter woken by one queue is passed over by
// the others: no value is taken twice or lost. A receive case on a closed and
// empty queue is ready (ok false); a send case on a closed queue is ready and
// fails (the value is dropped; the returned index tells the caller). At least one case.
inline std::size_t select(std::initializer_list<Case> cases) {
  constexpr std::size_t kInline = 4;
  const std::size_t count = cases.size();
  queue_detail::Op inlineOps[kInline];
  std::unique_ptr<queue_detail::Op[]> heapOps;
  queue_detail::Op* ops = inlineOps;
  if (count > kInline) {
    heapOps = std::make_unique<queue_detail::Op[]>(count);
    ops = heapOps.get();
  }
  std::size_t i = 0;
  for (const Case& c : cases) ops[i++] = c.op_;
  return queue_detail::waitOne(ops, count);
}

}  // namespace tend
