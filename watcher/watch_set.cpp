// The watch set and the inotify watch calls that keep it.
#include "watcher/watch_set.h"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <vector>

#include "base/clean_path.h"
#include "base/sys_error.h"

namespace tend {

namespace {

// Whether `path` is `dir` or below it, as the set's cleaned texts spell them:
// below "." a path is relative and climbs nowhere, below "/" it is absolute.
bool isBelow(std::string_view path, std::string_view dir) {
  if (dir == ".") return !path.starts_with('/') && path != ".." && !path.starts_with("../");
  if (dir == "/") return path.starts_with('/');
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

WatchCalls inotifyCalls() {
  return WatchCalls{
      [](int fd, const char* path, std::uint32_t mask) { return ::inotify_add_watch(fd, path, mask); },
      [](int fd, int wd) { return ::inotify_rm_watch(fd, wd); },
  };
}

void WatchMap::record(const std::string& path, int wd, Identity id, bool walked) {
  auto it = watchOfWd.find(wd);
  if (it == watchOfWd.end()) {
    it = watchOfWd.emplace(wd, Watch{path, id, walked}).first;
  } else {
    // The kernel gives one descriptor per inode, so the entry has moved: its
    // old path names nothing watched any more. Kept, every rename of a tree
    // would leave one path per directory behind for good.
    auto old = wdOfPath.find(it->second.path);
    if (old != wdOfPath.end() && old->second == wd) wdOfPath.erase(old);
    it->second = Watch{path, id, walked};
  }
  // Whichever descriptor held the path before, the key now views this one's.
  if (auto p = wdOfPath.find(path); p != wdOfPath.end()) wdOfPath.erase(p);
  wdOfPath.emplace(it->second.path, wd);
}

void WatchMap::forget(int wd) {
  auto it = watchOfWd.find(wd);
  if (it == watchOfWd.end()) return;
  auto p = wdOfPath.find(it->second.path);
  if (p != wdOfPath.end() && p->second == wd) wdOfPath.erase(p);
  watchOfWd.erase(it);
}

std::optional<int> WatchMap::remove(std::string_view path) {
  auto p = wdOfPath.find(path);
  if (p == wdOfPath.end()) return std::nullopt;
  // record() and forget() keep every path here on the descriptor that reports under it.
  const int wd = p->second;
  wdOfPath.erase(p);
  watchOfWd.erase(wd);
  return wd;
}

const Watch* WatchMap::find(int wd) const {
  auto it = watchOfWd.find(wd);
  return it == watchOfWd.end() ? nullptr : &it->second;
}

WatchSet::WatchSet(UniqueFd fd, WatchCalls calls) : fd_(std::move(fd)), calls_(std::move(calls)) {}

Err WatchSet::add(std::string_view path) {
  const std::string clean = cleanPath(path);
  // Taken after the watch, which the kernel put on what the path led to then;
  // a path that is a link is never taken for the directory it leads to.
  Identity id;
  struct stat st;
  if (::lstat(clean.c_str(), &st) == 0) id = {st.st_dev, st.st_ino, S_ISDIR(st.st_mode)};
  if (int errnum = subscribe(clean, 0, -1, id)) return sysError(errnum);
  return std::nullopt;
}

int WatchSet::addDirectory(std::string_view path, int dirFd, Identity id) {
  return subscribe(cleanPath(path), IN_ONLYDIR, dirFd, id);
}

int WatchSet::subscribe(const std::string& clean, std::uint32_t flags, int dirFd, Identity id) {
  std::uint32_t mask = kWatchMask | flags;
  if (map_.wdOfPath.contains(clean)) mask |= IN_MASK_ADD;
  int wd = -1;
  if (dirFd >= 0) {
    // A path text is resolved afresh, and IN_DONT_FOLLOW guards only its last
    // component: a link swapped in for a directory above since the walk opened
    // this one would lead the watch out of the tree. The kernel resolves this
    // link to the open directory itself, whatever became of the names.
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(dirFd);
    wd = calls_.addWatch(fd_.get(), byDescriptor.c_str(), mask);
    // Without /proc only the path text is left: its last component at least
    // is not followed, though a link swapped in above it since the walk opened
    // the directory still would be.
    if (wd < 0 && errno == ENOENT) wd = calls_.addWatch(fd_.get(), clean.c_str(), mask | IN_DONT_FOLLOW);
  } else {
    wd = calls_.addWatch(fd_.get(), clean.c_str(), mask);
  }
  if (wd < 0) return errno;
  map_.record(clean, wd, id, dirFd >= 0);
  return 0;
}

void WatchSet::forget(int wd) { map_.forget(wd); }

void WatchSet::remove(std::string_view path) {
  if (const std::optional<int> wd = map_.remove(cleanPath(path))) calls_.rmWatch(fd_.get(), *wd);
}

void WatchSet::letGo(int wd) {
  const Watch* watch = map_.find(wd);
  if (watch == nullptr) return;
  std::vector<int> gone{wd};
  for (const auto& [other, below] : map_.watchOfWd) {
    if (other != wd && isBelow(below.path, watch->path)) gone.push_back(other);
  }
  // Each one's IN_IGNORED then finds no descriptor in the set, as do the
  // records already queued for it.
  for (int each : gone) {
    map_.forget(each);
    calls_.rmWatch(fd_.get(), each);
  }
}

}  // namespace tend
