// The directory watcher: inotify records in, one change event or error at a time out.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "watcher/change_event.h"
#include "watcher/records.h"
#include "watcher/watch_set.h"

namespace tend {

// What next() hands on: an event or an error. Neither, once the watcher is closed.
struct Change {
  std::optional<ChangeEvent> event;
  Err err;
};

// Owns one inotify instance and its watch set. next() takes the records in the
// kernel's order, each when its turn comes, so the drop rules see the file
// system as it is then: it turns the record into an event or an error,
// watches a directory that was created or moved in, with every directory
// below it (links are not followed), before handing its event on, and forgets
// removed ones. When some of those directories could not be watched, one
// error saying so ("watch PATH: TEXT", then " (and N more)") comes before the
// creation event. What next() has not yet taken stays in the kernel's queue,
// or in the watcher's last read, until it is asked again.
class ChangeWatcher {
 public:
  // Error texts are the bare system error text.
  static Result<std::unique_ptr<ChangeWatcher>> create();

  // Watches the one entry the cleaned path names (directories already below it
  // are not watched). Fails with the bare system error text and the watch set
  // unchanged, or with kClosedText after close().
  Err add(std::string_view path);

  // Blocks until the next event or error. A read that fails, returns nothing
  // ("EOF") or is shorter than one record gives its error, and the next call
  // reads again.
  Change next();

  // Releases the inotify instance; a second call does nothing.
  void close();

  const WatchMap& watches() const { return watches_.map(); }

 private:
  explicit ChangeWatcher(UniqueFd inotify);
  Err read();
  Change take(const Record& record);

  WatchSet watches_;
  bool closed_ = false;
  std::unique_ptr<char[]> buf_;  // one read's worth; too large for a small stack
  std::vector<Record> records_;  // the last read's records, taken from `nextRecord_` on
  std::size_t nextRecord_ = 0;
  Err tailErr_;                         // what the last read left that was not a whole record
  std::optional<ChangeEvent> waiting_;  // an event whose walk's error went first
};

}  // namespace tend
