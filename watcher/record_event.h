// What one inotify record yields when its turn comes: an event, an error or nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "watcher/change_event.h"
#include "watcher/records.h"
#include "watcher/watch_set.h"

namespace tend {

inline constexpr std::string_view kOverflowText = "inotify event queue overflowed";

// The set of change kinds for an inotify mask; bits without a kind add none.
unsigned kindsOf(std::uint32_t mask);

// The recorded path, "/" and the name, joined as they stand; the path alone
// when there is no name.
std::string eventPath(std::string_view watched, std::string_view name);

// errno of a status check that does not follow links; 0 when it succeeds.
using StatusCheck = std::function<int(const std::string& path)>;
int lstatErrno(const std::string& path);

// What a read of the inotify descriptor calls for: records to decode (neither
// field set), a silent retry (a signal cut it short, or nothing was there after
// all), or an error to hand on: the system error text, "EOF" for a read that
// returned nothing, the short-read text for less than one header.
struct ReadVerdict {
  bool retry = false;
  Err err;
};
ReadVerdict judgeRead(long n, int errnum);

// An error to hand on first, then an event to hand on; either may be absent.
struct RecordOutcome {
  Err err;
  std::optional<ChangeEvent> event;
};

// Looks the descriptor up in `watches` (and
// forgets it on IN_DELETE_SELF) and applies the drop rules with `check`. A
// record whose descriptor has no path in `watches` yields nothing.
RecordOutcome eventOf(const Record& record, WatchSet& watches, const StatusCheck& check = lstatErrno);

}  // namespace tend
