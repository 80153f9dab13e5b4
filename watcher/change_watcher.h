// The directory watcher: inotify records in, change events and errors out.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "queue/queue.h"
#include "watcher/change_event.h"
#include "watcher/watch_set.h"

namespace tend {

// Owns one inotify instance and two threads of its own:
//  - the reader stage waits for records, turns each into an event or an error
//    at its turn and hands it to the forwarding stage;
//  - the forwarding stage watches directories that are created or moved in,
//    with every directory below them (links are not followed), forgets removed
//    ones, and hands every event to events() and every error to errors(). When
//    some of those directories could not be watched, one error saying so
//    ("watch PATH: TEXT", then " (and N more)") goes to errors() before the
//    creation event goes to events().
// All four queues hold nothing, so the watcher never runs ahead of its reader:
// what the reader has not taken waits in the kernel's queue.
//
// add() and close() may be called from any thread; events() and errors() are
// meant for one receiving thread. They wake it on the forwarding stage's CPU
// (WakeOn::kSenderCpu): before it starts a child process it calls
// unpinThisThread. The destructor closes the watcher and joins
// both threads; no thread may be using the queues by then.
class ChangeWatcher {
 public:
  // Error texts are the bare system error text.
  static Result<std::unique_ptr<ChangeWatcher>> create();
  ~ChangeWatcher();
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  // Watches the one entry the cleaned path names (directories already below it
  // are not watched). Fails with the bare system error text and the watch set
  // unchanged, or with kClosedText after close().
  Err add(std::string_view path);

  // Returns at once; a second call does nothing. The forwarding stage notices
  // it the next time it waits for the reader stage, stops that stage, and then
  // closes events() and, after it, errors().
  void close();

  Queue<ChangeEvent>& events() { return events_; }
  Queue<Error>& errors() { return errors_; }

 private:
  ChangeWatcher(UniqueFd inotify, UniqueFd wake);
  void readLoop();
  void forwardLoop();
  Err forward(const ChangeEvent& event);
  void stopReader();
  template <class T>
  bool handOver(Queue<T>& to, T value);

  WatchSet watches_;
  UniqueFd wake_;  // eventfd that ends the reader's wait for records
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopping_{false};  // set before the reader is woken to stop
  // Each stage waits again right after its hand-over, so the receiver runs on
  // the CPU that did the read instead of waking another one.
  Queue<ChangeEvent> events_{0, WakeOn::kSenderCpu};
  Queue<Error> errors_{0, WakeOn::kSenderCpu};
  Queue<ChangeEvent> readerEvents_{0, WakeOn::kSenderCpu};
  Queue<Error> readerErrors_{0, WakeOn::kSenderCpu};
  Queue<bool> closeSignal_;  // closed by close()
  Queue<bool> stopReader_;   // closed by the forwarding stage
  std::thread reader_;       // joined by the forwarding stage
  std::thread forwarder_;    // joined by the destructor
};

}  // namespace tend
