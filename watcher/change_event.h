// The change notification that the watcher hands to the program.
#pragma once

#include <string>

namespace tend {

// Change kinds, one bit each; an event carries any set of them, possibly none.
inline constexpr unsigned kCreation = 1;
inline constexpr unsigned kWrite = 2;
inline constexpr unsigned kRemoval = 4;
inline constexpr unsigned kRename = 8;
inline constexpr unsigned kAttributeChange = 16;

struct ChangeEvent {
  std::string path;
  unsigned kinds = 0;
};

inline bool operator==(const ChangeEvent& a, const ChangeEvent& b) { return a.path == b.path && a.kinds == b.kinds; }

}  // namespace tend
