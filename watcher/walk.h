// The walk that watches a new directory and every directory below it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tend {

// One entry of a directory as readdir reports it. Some file systems (XFS
// without ftype, some network and FUSE ones) report every type as DT_UNKNOWN.
struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // a DT_ value
};

// The system calls behind the walk's descent; tests put fakes here.
struct WalkCalls {
  // Returns what openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
  // O_CLOEXEC) returns and sets errno the same way; dirFd is AT_FDCWD for the start.
  std::function<int(int dirFd, const char* name)> openDir;
  // Appends the entries of the directory open at dirFd, in any order, "." and
  // ".." among them or not; dirFd stays open and the caller's. False, with
  // errno set, when the listing fails part way.
  std::function<bool(int dirFd, std::vector<DirEntry>& entries)> listDir;
};
WalkCalls systemWalkCalls();

// Watches the directory open at `dirFd`, whose status is `st`, under the path
// text `path`; gives 0 or the errno of the failure. The descriptor stays the walk's.
using AddDirectory = std::function<int(const std::string& path, int dirFd, const struct stat& st)>;

// The failures of one walk: the first one and how many there were in all.
struct WalkFailures {
  std::string firstPath;
  int firstErrno = 0;
  std::size_t count = 0;
};

// Depth first from `start`, the entries of a directory in ascending byte order
// of their names; each directory is handed to `add` before its names are
// listed, so that one made inside it meanwhile is either in the listing or
// reported by the new watch, or both. No link is followed: each directory is opened through its parent's
// descriptor without following its own name, listed through that descriptor
// and handed to `add` with it. A directory whose path text would reach
// PATH_MAX fails with "file name too long".
//
// A failing directory is skipped with everything below it and the walk goes
// on with the rest; what was added stays. An entry that vanished or is not a
// directory (or no longer is one) is passed over without a failure, and so is
// a start that is gone or is not a directory; every other failure counts.
//
// Holds a bounded number of descriptors whatever the depth, and its own stack
// does not grow with the depth.
WalkFailures walkDirectories(const std::string& start, const AddDirectory& add,
                             const WalkCalls& calls = systemWalkCalls());

// One error for a whole walk: "watch PATH: TEXT", with " (and N more)" when N
// more failed, PATH with its control bytes escaped, and the remedy when the
// cause is a limit the user can raise. Nothing when none failed.
Err walkError(const WalkFailures& failures);

}  // namespace tend
