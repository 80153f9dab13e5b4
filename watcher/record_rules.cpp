// The watcher's rules: each record judged at its turn, then the watch set changed as the verdict says.
//
// In record order, each record at its turn (which may come long after the
// change, when a command ran meanwhile, so every look sees the tree as it is
// then):
// - An overflow record is the one error that tells of lost records. What
//   they would have told of the watched directories is then found by
//   looking: each one no longer at its path is let go as below, and every
//   walk is made again, so a directory made below one of them meanwhile is
//   watched (one made right in the watched directory can't be told from
//   those that were there at the start, which stay unwatched).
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
// - IN_UNMOUNT: the kernel ended the watch with the file system unmounted
//   there; below the watched entry, the directory it covered is walked.
#include "watcher/record_rules.h"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <vector>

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

namespace {

bool sameEntry(const PathStatus& now, const Identity& id) {
  return now.errnum == 0 && now.id.dev == id.dev && now.id.ino == id.ino;
}

WalkFailures walk(const std::string& path, WatchSet& watches) {
  return walkDirectories(path, [&watches](const std::string& dir, int dirFd, const struct stat& st) {
    return watches.addDirectory(dir, dirFd, Identity{st.st_dev, st.st_ino, true});
  });
}

// The directory a path text names an entry of, as the set spells it.
std::string_view parentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// After lost records, the watch set is brought back to the tree as it is.
WalkFailures resync(WatchSet& watches) {
  const WatchMap& map = watches.map();
  std::vector<int> gone;
  for (const auto& [wd, watch] : map.watchOfWd) {
    if (watch.id.directory && !sameEntry(lstatus(watch.path), watch.id)) gone.push_back(wd);
  }
  for (int wd : gone) watches.letGo(wd);
  // A walk takes in everything below its start: one from each walked
  // directory whose parent is not walked too.
  std::vector<std::string> starts;
  for (const auto& [wd, watch] : map.watchOfWd) {
    if (!watch.walked) continue;
    const auto parent = map.wdOfPath.find(parentOf(watch.path));
    if (parent == map.wdOfPath.end() || !map.find(parent->second)->walked) starts.push_back(watch.path);
  }
  WalkFailures all;
  for (const std::string& start : starts) {
    const WalkFailures failures = walk(start, watches);
    if (all.count == 0)
      all = failures;
    else
      all.count += failures.count;
  }
  return all;
}

}  // namespace

Verdict judgeRecord(const Record& record, const WatchMap& watches, const StatusCheck& check) {
  // The overflow record belongs to no watch: it has no path to report.
  if (record.mask & IN_Q_OVERFLOW) return {Error{std::string(kOverflowText)}, SetChange::kResync};
  if (record.mask & IN_IGNORED) return {};
  const Watch* watch = watches.find(record.wd);
  // With no path of its own, the name alone would pass for one below "/".
  if (watch == nullptr) return {};
  ChangeEvent event{eventPath(watch->path, record.name), kindsOf(record.mask)};

  SetChange setChange = SetChange::kNone;
  if (record.mask & IN_UNMOUNT) setChange = watch->walked ? SetChange::kRewalk : SetChange::kForget;
  if (!(event.kinds & (kRemoval | kRename))) {
    const PathStatus now = check(event.path);
    if (now.errnum == ENOENT) return {std::nullopt, setChange};
    const bool directory = now.errnum == 0 ? now.id.directory : (record.mask & IN_ISDIR) != 0;
    if ((event.kinds & kCreation) && directory) setChange = SetChange::kWalk;
  } else if (record.mask & IN_DELETE_SELF) {
    setChange = SetChange::kForget;
  } else if ((record.mask & IN_DELETE) && !record.name.empty()) {
    if (check(event.path).errnum == ENOENT) setChange = SetChange::kRemove;
  } else if ((record.mask & IN_MOVE_SELF) && watch->id.directory) {
    if (!sameEntry(check(watch->path), watch->id)) setChange = SetChange::kLetGo;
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
    case SetChange::kRewalk: {
      const std::string covered = watches.map().find(record.wd)->path;
      watches.forget(record.wd);
      return walkError(walk(covered, watches));
    }
    case SetChange::kResync:
      return walkError(resync(watches));
  }
  return std::nullopt;
}

}  // namespace tend
