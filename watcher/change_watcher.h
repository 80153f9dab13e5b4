// The directory watcher: inotify records in, one change event or error at a time out.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "watcher/change_event.h"
#include "watcher/record_rules.h"
#include "watcher/records.h"
#include "watcher/watch_set.h"

namespace tend {

// Owns one inotify instance and its watch set. next() takes the records in the
// kernel's order, each when its turn comes, and applies the rules of
// record_rules.cpp to it: a created or moved-in directory is watched with every
// directory below it before its event is handed on, a removed one's watch ends,
// and one that has left the tree is let go with everything below it. When some
// directories of a walk could not be watched, one error saying so ("watch PATH:
// TEXT", then " (and N more)") comes before the creation event. What next()
// has not yet taken stays in the kernel's queue, or in the watcher's last
// read, until it is asked again.
class ChangeWatcher {
 public:
  // Error texts are the bare system error text.
  static Result<std::unique_ptr<ChangeWatcher>> create(WatchCalls calls = inotifyCalls());

  // Watches the one entry the cleaned path names (directories already below it
  // are not watched). Fails with the bare system error text and the watch set
  // unchanged.
  Err add(std::string_view path);

  // Blocks until the next event or error. A read that fails, returns nothing
  // ("EOF") or is shorter than one record gives its error, and the next call
  // reads again.
  Change next();

  // Whether next() has something to hand on without reading the kernel's queue.
  bool holdsMore() const { return held_ || nextRecord_ < records_.size() || tailErr_; }
  int fd() const { return watches_.fd(); }
  const WatchMap& watches() const { return watches_.map(); }

 private:
  ChangeWatcher(UniqueFd inotify, WatchCalls calls);
  Err read();

  WatchSet watches_;
  std::unique_ptr<char[]> buf_;  // one read's worth; too large for a small stack
  std::vector<Record> records_;  // the last read's records, taken from `nextRecord_` on
  std::size_t nextRecord_ = 0;
  Err tailErr_;                 // what the last read left that was not a whole record
  std::optional<Change> held_;  // an event whose walk's error went first
};

}  // namespace tend
