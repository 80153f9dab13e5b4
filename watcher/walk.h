// The walk that watches a new directory and every directory below it.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace tend {

// Depth first from `start`, entries in ascending byte order of their names,
// links never followed. Each directory's names are listed before `add` is
// called for it. The first failure (a status that can't be read, a directory
// that can't be listed, an `add` that fails) ends the whole walk silently;
// what was added before it stays. Gives true when the walk went to the end.
// Runs on the caller's thread; `add` is called on it too.
bool walkDirectories(const std::string& start, const std::function<Err(const std::string&)>& add);

}  // namespace tend
