// The watcher's rules: each record judged at its turn, then the watch set changed as the verdict says.
//
// In record order, each record at its turn (which may come long after the
// change, when a command ran meanwhile, so every look sees the tree as it is
// then):
// - An overflow record is the one error that tells of lost records.
// - IN_IGNORED follows every watch the kernel ends, and a record whose watch
//   has left the set was queued before it left: both hand on nothing.
// - An event that is neither a removal nor a rename is dropped when its path
//   names nothing by now.
// - A creation whose path is a directory by itself (a link is not followed,
//   not even to look) is watched with every directory below it before its
//   event goes on; one whose path can't be looked at while the record says
//   directory is walked too, so that the walk tells why it is not watched.
// - IN_DELETE_SELF: the kernel has ended the watch; the set forgets it.
// - IN_DELETE of an entry whose name names nothing now ends that entry's own
//   watch, which the kernel would keep while anyone holds it open. A
//   directory there now is a newer one, whose watch the older one's removal
//   must not end.
// - IN_MOVE_SELF of a directory that is no longer at its recorded path: it
//   has left the tree (moved within it, its arrival's walk has recorded it
//   under its new path before this record's turn). Its watch and every watch
//   below it end, so nothing outside the tree is reported.
#include "watcher/record_rules.h"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include "base/sys_error.h"
#include "watcher/walk.h"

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

PathStatus lstatus(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {errno, {}};
  return {0, {st.st_dev, st.st_ino, S_ISDIR(st.st_mode)}};
}

Err readError(long n, int errnum) {
  if (n < 0) return sysError(errnum);
  if (n == 0) return makeError("EOF");
  if (static_cast<std::size_t>(n) < kRecordHeaderSize) return makeError(std::string(kShortReadText));
  return std::nullopt;
}

Verdict judgeRecord(const Record& record, const WatchMap& watches, const StatusCheck& check) {
  // The overflow record belongs to no watch: it has no path to report.
  if (record.mask & IN_Q_OVERFLOW) return {Error{std::string(kOverflowText)}};
  if (record.mask & IN_IGNORED) return {};
  const Watch* watch = watches.find(record.wd);
  // With no path of its own, the name alone would pass for one below "/".
  if (watch == nullptr) return {};
  ChangeEvent event{eventPath(watch->path, record.name), kindsOf(record.mask)};

  SetChange setChange = SetChange::kNone;
  if (!(event.kinds & (kRemoval | kRename))) {
    const PathStatus now = check(event.path);
    if (now.errnum == ENOENT) return {};
    const bool directory = now.errnum == 0 ? now.id.directory : (record.mask & IN_ISDIR) != 0;
    if ((event.kinds & kCreation) && directory) setChange = SetChange::kWalk;
  } else if (record.mask & IN_DELETE_SELF) {
    setChange = SetChange::kForget;
  } else if ((record.mask & IN_DELETE) && !record.name.empty()) {
    if (check(event.path).errnum == ENOENT) setChange = SetChange::kRemove;
  } else if ((record.mask & IN_MOVE_SELF) && watch->id.directory) {
    const PathStatus now = check(watch->path);
    const bool same = now.errnum == 0 && now.id.dev == watch->id.dev && now.id.ino == watch->id.ino;
    if (!same) setChange = SetChange::kLetGo;
  }
  return {std::move(event), setChange};
}

Err applyVerdict(const Record& record, const Verdict& verdict, WatchSet& watches) {
  switch (verdict.setChange) {
    case SetChange::kNone:
      return std::nullopt;
    case SetChange::kForget:
      watches.forget(record.wd);
      return std::nullopt;
    case SetChange::kWalk: {
      const std::string& path = std::get<ChangeEvent>(*verdict.change).path;
      const WalkFailures failures =
          walkDirectories(path, [&watches](const std::string& dir, int dirFd, const struct stat& st) {
            return watches.addDirectory(dir, dirFd, Identity{st.st_dev, st.st_ino, true});
          });
      return walkError(failures);
    }
    case SetChange::kRemove:
      watches.remove(std::get<ChangeEvent>(*verdict.change).path);
      return std::nullopt;
    case SetChange::kLetGo:
      watches.letGo(record.wd);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tend
