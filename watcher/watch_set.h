// The watch set: watched paths and the kernel's watch descriptors, both ways.
#pragma once

#include <sys/inotify.h>
#include <sys/types.h>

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

// The two kernel calls behind the set; tests put fakes here. Each returns what
// the system call returns and sets errno the same way.
struct WatchCalls {
  std::function<int(int fd, const char* path, std::uint32_t mask)> addWatch;
  std::function<int(int fd, int wd)> rmWatch;
};
WatchCalls inotifyCalls();

// Which entry a watch is on, as a look that follows no link saw it when it was
// watched: what tells the entry from another one put at its path since. A
// watch whose entry was not a directory by itself (a file, or a link the
// kernel followed) is `directory` false.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool directory = false;
};

struct Watch {
  std::string path;  // what its records are reported under
  Identity id;
  bool walked = false;  // made by a walk, below the watched entry, not by add()
};

// The two maps and the rules that keep them, without kernel calls.
// Every path in wdOfPath is the one its descriptor reports under, so the set
// holds no more paths than the kernel holds watches. Each key there is a view
// of its descriptor's own Watch::path: a tree of tens of thousands of
// directories keeps each path once.
struct WatchMap {
  std::map<std::string_view, int, std::less<>> wdOfPath;
  std::map<int, Watch> watchOfWd;

  // A descriptor that comes back under another path reports under the new one
  // from now on, and its old path leaves the set. A path that another
  // descriptor held passes to this one; the other still reports under it.
  void record(const std::string& path, int wd, Identity id, bool walked = false);
  // Drops the descriptor and, when it still maps there, its path.
  void forget(int wd);
  // Drops the path and the descriptor it names, and gives that descriptor,
  // whose kernel watch is to end.
  std::optional<int> remove(std::string_view path);
  const Watch* find(int wd) const;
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
  // text; the set is then unchanged.
  Err add(std::string_view path);
  // Watches the directory open at `dirFd` (the walk's, opened without
  // following links, which is `id`) as add() would its path, with IN_ONLYDIR.
  // The kernel is given that very directory, not the path text, so a link put
  // in the place of one of its components since it was opened can't lead the
  // watch elsewhere. Gives 0, or the errno of the failed watch.
  int addDirectory(std::string_view path, int dirFd, Identity id);
  // The kernel has ended this watch by itself: only the maps change.
  void forget(int wd);
  // Cleans the path; if it is in the set, drops it and ends the kernel's
  // watch. Failures are passed over.
  void remove(std::string_view path);
  // Ends the watch and every watch recorded below its path: a directory that
  // has left the tree takes everything under it along.
  void letGo(int wd);

  // The descriptor to read records from.
  int fd() const { return fd_.get(); }
  const WatchMap& map() const { return map_; }

 private:
  int subscribe(const std::string& clean, std::uint32_t flags, int dirFd, Identity id);

  UniqueFd fd_;
  WatchCalls calls_;
  WatchMap map_;
};

}  // namespace tend
