// For tests and benchmarks: a temporary directory, and files written and read in one call.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace tend {

// The whole of `bytes` in one write to a new or emptied file; false if any step failed.
inline bool makeFile(const std::string& path, const std::string& bytes = "") {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = bytes.empty() || ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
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
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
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
