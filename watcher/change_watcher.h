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

// Owns one inotify instance and one thread of its own, the stage, which waits
// for records and takes each in the kernel's order: it turns the record into an
// event or an error at its turn (the drop rules see the file system as it is
// then), watches directories that are created or moved in, with every
// directory below them (links are not followed), forgets removed ones, and
// hands every event to events() and every error to errors(). When some of
// those directories could not be watched, one error saying so ("watch PATH:
// TEXT", then " (and N more)") goes to errors() before the creation event goes
// to events().
// Both queues hold nothing, so the watcher never runs ahead of its receiver:
// the stage waits with one event, the rest of its last read stays with it, and
// later records wait in the kernel's queue. Reading and forwarding share the
// one thread, so an event crosses a single hand-over on its way to the loop.
//
// add() and close() may be called from any thread; events() and errors() are
// meant for one receiving thread. The destructor closes the watcher and joins
// the stage; no thread may be using the queues by then.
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

  // Returns at once; a second call does nothing. The stage notices it before
  // it takes its next record or waits for the kernel, never while it hands a
  // value on; it then releases the inotify instance and closes events() and,
  // after it, errors().
  void close();

  Queue<ChangeEvent>& events() { return events_; }
  Queue<Error>& errors() { return errors_; }

 private:
  ChangeWatcher(UniqueFd inotify, UniqueFd wake);
  void stageLoop();
  Err forward(const ChangeEvent& event);
  bool deliver(ChangeEvent event);
  bool deliver(Error error);

  WatchSet watches_;
  UniqueFd wake_;  // eventfd that ends the stage's wait for records
  std::atomic<bool> closed_{false};
  Queue<ChangeEvent> events_;
  Queue<Error> errors_;
  std::thread stage_;  // joined by the destructor
};

}  // namespace tend
