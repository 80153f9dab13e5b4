// The walk that watches a new directory and every directory below it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"

namespace tend {

// The system call behind the walk's descent; tests put fakes here. It returns
// what openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
// returns and sets errno the same way; dirFd is AT_FDCWD for the start.
struct WalkCalls {
  std::function<int(int dirFd, const char* name)> openDir;
};
WalkCalls systemWalkCalls();

// Watches the directory open at `dirFd` under the path text `path`. The
// descriptor stays the walk's.
using AddDirectory = std::function<Err(const std::string& path, int dirFd)>;

// The failures of one walk: the first one and how many there were in all.
struct WalkFailures {
  std::string firstPath;
  std::string firstText;  // the system error text, or the error that `add` gave
  std::size_t count = 0;
};

// Depth first from `start`, the entries of a directory in ascending byte order
// of their names; each directory's names are listed before `add` is called for
// it. No link is followed: each directory is opened through its parent's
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
// does not grow with the depth. Runs on the caller's thread; `add` too.
WalkFailures walkDirectories(const std::string& start, const AddDirectory& add,
                             const WalkCalls& calls = systemWalkCalls());

// One error for a whole walk: "watch PATH: TEXT", with " (and N more)" when N
// more failed, PATH with its control bytes escaped. Nothing when none failed.
Err walkError(const WalkFailures& failures);

}  // namespace tend
