// Typed queues between threads, and a wait that takes one value from several.
//
// API CONTRACT (implementation to be written; keep these names and meanings):
//
//   template <class T> struct Received { T value{}; bool ok = false; };
//
//   template <class T> class Queue {           // not copyable, not movable
//    public:
//     explicit Queue(std::size_t capacity = 0);  // 0: every hand-over waits for a receiver; 1: one slot
//     bool send(T value);     // waits until a receiver takes it (cap 0) or the slot is free (cap 1);
//                             // false, value dropped, when the queue is or becomes closed
//     bool offer(T value);    // never waits: to the receiver that has waited longest, else into a
//                             // free slot, else dropped (false)
//     Received<T> receive();  // waits for a value; {.., ok=false} at once when closed and empty
//     void close();           // idempotent; wakes every waiting receiver and sender
//   };
//
//   // A case of a select: built by onReceive / onSend, used once.
//   template <class T> Case onReceive(Queue<T>& q, Received<T>& into);
//   template <class T> Case onSend(Queue<T>& q, T value);
//
//   // Waits until exactly one case can proceed and performs it; returns its index.
//   // Among cases ready on arrival the choice is uniform at random; otherwise the
//   // caller joins each queue's line of waiters at its back, and leaves every other
//   // line as soon as one case fires. A waiter woken by one queue is passed over by
//   // the others: no value is taken twice or lost. A receive case on a closed queue
//   // is ready (ok=false); a send case on a closed queue is ready and fails (the
//   // value is dropped; the returned index tells the caller).
//   std::size_t select(std::initializer_list<Case> cases);
//
// Receivers are served first come, first served.
#pragma once
