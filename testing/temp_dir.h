// For tests and benchmarks: a temporary directory, and files written and read in one call.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tend {

// The whole of `bytes` in one write to a new or emptied file; false if any step failed.
inline bool makeFile(const std::string& path, const std::string& bytes = "") {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = bytes.empty() || ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

// Removes `path` and everything below it, going down and back up through
// descriptors: a tree deeper than PATH_MAX can name is removed too, with one
// descriptor open at any time. A test may have taken its own permissions
// from a directory, so each one is opened up before it is entered; what
// still cannot be removed is left in place.
inline void removeTree(const std::string& path) {
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kDirFlags);
  if (fd < 0) {
    ::unlink(path.c_str());
    return;
  }
  // The names from `path` down to fd's directory, and per level the names that
  // could not be removed, so that no directory is entered twice.
  std::vector<std::string> down;
  std::vector<std::set<std::string>> stuck(1);
  while (true) {
    std::string sub;
    bool removed = false;
    if (DIR* d = ::fdopendir(::dup(fd))) {
      ::rewinddir(d);
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || stuck.back().count(name)) continue;
        if (::unlinkat(fd, name.c_str(), 0) == 0) {
          removed = true;
          continue;
        }
        if (errno != EISDIR) continue;  // a file that cannot go is left in place
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0) {
          removed = true;
          continue;
        }
        sub = name;
        break;
      }
      ::closedir(d);
    }
    // Whether readdir still shows entries that follow one removed during the
    // same pass is unspecified, so a pass that removed something is repeated.
    if (sub.empty() && removed) continue;
    if (!sub.empty()) {
      ::fchmodat(fd, sub.c_str(), 0700, 0);
      const int child = ::openat(fd, sub.c_str(), kDirFlags);
      if (child >= 0) {
        ::close(fd);
        fd = child;
        down.push_back(sub);
        stuck.emplace_back();
      } else {
        stuck.back().insert(sub);
      }
      continue;
    }
    if (down.empty()) break;
    const int parent = ::openat(fd, "..", kDirFlags);
    ::close(fd);
    if (parent < 0) return;
    fd = parent;
    stuck.pop_back();
    if (::unlinkat(fd, down.back().c_str(), AT_REMOVEDIR) != 0) stuck.back().insert(down.back());
    down.pop_back();
  }
  ::close(fd);
  ::rmdir(path.c_str());
}

// Makes `depth` nested directories named `name` below `top` through
// descriptors, as path texts that long would be refused.
inline bool makeChain(const std::string& top, const std::string& name, int depth) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    const int next =
        ::mkdirat(fd, name.c_str(), 0755) == 0 ? ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A fresh directory under the system's temporary directory ($TMPDIR or /tmp),
// removed with everything in it when the owner goes. Owned by one thread.
// Without a directory nothing a test does below it is safe, so a failure to
// make one ends the process rather than leave an empty path that names "/".
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tend-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("TempDir: mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~TempDir() { removeTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes `text` to the relative path `rel` (parents created) with `mode`,
  // and gives the full path.
  std::string write(const std::string& rel, const std::string& text, mode_t mode = 0755) const {
    const std::string full = *this / rel;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
    makeFile(full, text);
    ::chmod(full.c_str(), mode);
    return full;
  }

 private:
  std::string path_;
};

// One write at the end of an existing file: exactly one modify event for a watcher.
inline bool appendTo(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

inline bool makeDir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; }

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace tend
