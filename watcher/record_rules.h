// What one inotify record does when its turn comes: what it hands on, and what it changes in the watch set.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "watcher/change_event.h"
#include "watcher/records.h"
#include "watcher/watch_set.h"

namespace tend {

inline constexpr std::string_view kOverflowText = "inotify event queue overflowed";

// What the watcher hands on: an event, or an error to log.
using Change = std::variant<ChangeEvent, Error>;

// The set of change kinds for an inotify mask; bits without a kind add none.
unsigned kindsOf(std::uint32_t mask);

// The recorded path, "/" and the name, joined as they stand; the path alone
// when there is no name.
std::string eventPath(std::string_view watched, std::string_view name);

// A look at a path that does not follow links: errnum 0 and what is there, or
// the errno of the failed look.
struct PathStatus {
  int errnum = 0;
  Identity id;
};
using StatusCheck = std::function<PathStatus(const std::string& path)>;
PathStatus lstatus(const std::string& path);

// The error of a read of the inotify descriptor that gave `n` (errno
// `errnum` when negative): the system error text, "EOF" for nothing, the
// short-read text for less than one header. Nothing when there are records.
Err readError(long n, int errnum);

// What a record changes in the watch set, once it has been judged.
enum class SetChange {
  kNone,
  kForget,  // the kernel ended the record's watch
  kWalk,    // the event's path is a new directory to watch, with those below it
  kRemove,  // the event's entry is gone: its own watch, if it had one, ends
  kLetGo,   // the record's directory has left the tree: its watch and those below end
  kRewalk,  // the kernel ended the watch with a file system unmounted: the directory it covered is walked
  kResync,  // records were lost: every watch is checked and every walk made again
};

struct Verdict {
  std::optional<Change> change;  // nothing to hand on when absent
  SetChange setChange = SetChange::kNone;
};

// Judges a record from the set as it stands before the record, with `check`
// as its only look at the file system.
Verdict judgeRecord(const Record& record, const WatchMap& watches, const StatusCheck& check = lstatus);

// Makes the verdict's change to the set. A walk's failures come back as one
// error, to be handed on before the event.
Err applyVerdict(const Record& record, const Verdict& verdict, WatchSet& watches);

}  // namespace tend
