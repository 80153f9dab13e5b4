// The watch set and the inotify watch calls that keep it.
#include "watcher/watch_set.h"

#include <errno.h>
#include <sys/inotify.h>

#include "base/clean_path.h"
#include "base/sys_error.h"

namespace tend {

WatchCalls inotifyCalls() {
  return WatchCalls{
      [](int fd, const char* path, std::uint32_t mask) { return ::inotify_add_watch(fd, path, mask); },
      [](int fd, int wd) { return ::inotify_rm_watch(fd, wd); },
  };
}

void WatchMap::record(const std::string& path, int wd) {
  auto [it, fresh] = pathOfWd.try_emplace(wd, path);
  if (!fresh && it->second != path) {
    // The kernel gives one descriptor per inode, so the entry has moved: its
    // old path names nothing watched any more. Kept, every rename of a tree
    // would leave one path per directory behind for good.
    auto old = wdOfPath.find(it->second);
    if (old != wdOfPath.end() && old->second == wd) wdOfPath.erase(old);
    it->second = path;
  }
  wdOfPath.insert_or_assign(path, wd);
}

std::optional<std::string> WatchMap::forget(int wd) {
  auto it = pathOfWd.find(wd);
  if (it == pathOfWd.end()) return std::nullopt;
  std::string path = std::move(it->second);
  pathOfWd.erase(it);
  auto p = wdOfPath.find(path);
  if (p != wdOfPath.end() && p->second == wd) wdOfPath.erase(p);
  return path;
}

std::optional<int> WatchMap::remove(std::string_view path) {
  auto p = wdOfPath.find(path);
  if (p == wdOfPath.end()) return std::nullopt;
  // record() and forget() keep every path here on the descriptor that reports under it.
  const int wd = p->second;
  wdOfPath.erase(p);
  pathOfWd.erase(wd);
  return wd;
}

WatchSet::WatchSet(UniqueFd fd, WatchCalls calls) : fd_(std::move(fd)), calls_(std::move(calls)) {}

Err WatchSet::add(std::string_view path) { return subscribe(path, 0, -1); }

Err WatchSet::addDirectory(std::string_view path, int dirFd) { return subscribe(path, IN_ONLYDIR, dirFd); }

Err WatchSet::subscribe(std::string_view path, std::uint32_t flags, int dirFd) {
  const std::string clean = cleanPath(path);
  // A path text is resolved afresh, and IN_DONT_FOLLOW guards only its last
  // component: a link swapped in for a directory above since the walk opened
  // this one would lead the watch out of the tree. The kernel resolves this
  // link to the open directory itself, whatever became of the names.
  const std::string byDescriptor = dirFd < 0 ? "" : "/proc/self/fd/" + std::to_string(dirFd);
  if (released_) return makeError(std::string(kClosedText));
  std::uint32_t mask = kWatchMask | flags;
  if (map_.wdOfPath.contains(clean)) mask |= IN_MASK_ADD;
  int wd = -1;
  if (dirFd >= 0) {
    wd = calls_.addWatch(fd_.get(), byDescriptor.c_str(), mask);
    // Without /proc only the path text is left: its last component at least
    // is not followed, though a link swapped in above it since the walk opened
    // the directory still would be.
    if (wd < 0 && errno == ENOENT) wd = calls_.addWatch(fd_.get(), clean.c_str(), mask | IN_DONT_FOLLOW);
  } else {
    wd = calls_.addWatch(fd_.get(), clean.c_str(), mask);
  }
  if (wd < 0) return sysError(errno);
  map_.record(clean, wd);
  return std::nullopt;
}

std::optional<std::string> WatchSet::lookup(int wd, bool forget) {
  if (forget) return map_.forget(wd);
  auto it = map_.pathOfWd.find(wd);
  if (it == map_.pathOfWd.end()) return std::nullopt;
  return it->second;
}

void WatchSet::remove(std::string_view path) {
  const std::string clean = cleanPath(path);
  const std::optional<int> wd = map_.remove(clean);
  if (wd && !released_) calls_.rmWatch(fd_.get(), *wd);
}

void WatchSet::release() {
  released_ = true;
  fd_.reset();
}

}  // namespace tend
