// The watch set: watched paths and the kernel's watch descriptors, both ways.
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tend {

// The events every watch subscribes to.
inline constexpr std::uint32_t kWatchMask =
    IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

inline constexpr std::string_view kClosedText = "watcher instance already closed";

// The two kernel calls behind the set; tests put fakes here. Each returns what
// the system call returns and sets errno the same way.
struct WatchCalls {
  std::function<int(int fd, const char* path, std::uint32_t mask)> addWatch;
  std::function<int(int fd, int wd)> rmWatch;
};
WatchCalls inotifyCalls();

// The two maps and the rules that keep them, without kernel calls.
// Every path in wdOfPath is the one its descriptor reports under, so the set
// holds no more paths than the kernel holds watches.
struct WatchMap {
  std::map<std::string, int, std::less<>> wdOfPath;
  std::map<int, std::string> pathOfWd;

  // A descriptor that comes back under another path reports under the new one
  // from now on, and its old path leaves the set. A path that another
  // descriptor held passes to this one; the other still reports under it.
  void record(const std::string& path, int wd);
  // Drops the descriptor and, when it still maps there, its path.
  std::optional<std::string> forget(int wd);
  // Drops the path and the descriptor it names, and gives that descriptor,
  // whose kernel watch is to end.
  std::optional<int> remove(std::string_view path);
};

// Owns the inotify instance and keeps the maps in step with the kernel's
// watches: each change to them goes with its kernel call.
class WatchSet {
 public:
  explicit WatchSet(UniqueFd fd, WatchCalls calls = inotifyCalls());
  WatchSet(const WatchSet&) = delete;
  WatchSet& operator=(const WatchSet&) = delete;

  // Cleans the path and subscribes it with kWatchMask, widened with IN_MASK_ADD
  // when the path is already in the set. The error is the bare system error
  // text, or kClosedText after release(); the set is then unchanged.
  Err add(std::string_view path);
  // Watches the directory open at `dirFd` (the walk's, opened without
  // following links) as add() would its path, with IN_ONLYDIR. The kernel is
  // given that very directory, not the path text, so a link put in the place of
  // one of its components since it was opened can't lead the watch elsewhere.
  Err addDirectory(std::string_view path, int dirFd);
  // The path recorded for a descriptor; with `forget` the descriptor and its
  // path leave the set (the kernel has ended that watch itself).
  std::optional<std::string> lookup(int wd, bool forget);
  // Cleans the path; if it is in the set, drops it and ends the kernel's
  // watch. Failures are passed over.
  void remove(std::string_view path);
  // Closes the inotify instance; add() fails from then on.
  void release();

  // The descriptor to read records from; valid until release().
  int fd() const { return fd_.get(); }
  const WatchMap& map() const { return map_; }

 private:
  Err subscribe(std::string_view path, std::uint32_t flags, int dirFd);

  UniqueFd fd_;
  bool released_ = false;
  WatchCalls calls_;
  WatchMap map_;
};

}  // namespace tend
