// Event building and the drop rules, applied to each record at its turn.
#include "watcher/record_event.h"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include "base/sys_error.h"

namespace tend {

unsigned kindsOf(std::uint32_t mask) {
  unsigned kinds = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) kinds |= kCreation;
  if (mask & IN_MODIFY) kinds |= kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) kinds |= kRemoval;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) kinds |= kRename;
  if (mask & IN_ATTRIB) kinds |= kAttributeChange;
  return kinds;
}

std::string eventPath(std::string_view watched, std::string_view name) {
  std::string path(watched);
  if (!name.empty()) path.append("/").append(name);
  return path;
}

ReadVerdict judgeRead(long n, int errnum) {
  if (n < 0) {
    if (errnum == EINTR || errnum == EAGAIN) return {true, std::nullopt};
    return {false, sysError(errnum)};
  }
  if (n == 0) return {false, makeError("EOF")};
  if (static_cast<std::size_t>(n) < kRecordHeaderSize) return {false, makeError(std::string(kShortReadText))};
  return {};
}

int lstatErrno(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

RecordOutcome eventOf(const Record& record, WatchSet& watches, const StatusCheck& check) {
  RecordOutcome out;
  // The overflow record belongs to no watch: it has no path to report.
  if (record.mask & IN_Q_OVERFLOW) {
    out.err = makeError(std::string(kOverflowText));
    return out;
  }
  // The kernel sends IN_IGNORED after every watch it ends; the removal that
  // caused it has already been reported.
  if (record.mask & IN_IGNORED) return out;
  // The kernel has ended the watch by itself, so the set forgets it first; the
  // event still carries the path.
  const std::optional<std::string> watched = watches.lookup(record.wd, (record.mask & IN_DELETE_SELF) != 0);
  // Records of a watch that has left the set were queued before it left: with
  // no path of their own, the name alone would pass for one below "/".
  if (!watched) return out;
  ChangeEvent event{eventPath(*watched, record.name), kindsOf(record.mask)};
  // The check runs at the record's turn, which may come long after the change:
  // an entry gone by then is only worth reporting as a removal or a rename.
  if (!(event.kinds & (kRemoval | kRename)) && check(event.path) == ENOENT) return out;
  out.event = std::move(event);
  return out;
}

}  // namespace tend
