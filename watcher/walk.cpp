// Depth-first walk over a directory tree without following links.
#include "watcher/walk.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace tend {

namespace {

bool listNames(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const bool ok = errno == 0;
  ::closedir(d);
  // std::string compares through char_traits<char>, which orders as unsigned bytes.
  std::sort(names.begin(), names.end());
  return ok;
}

// False ends the whole walk.
bool visit(const std::string& path, const std::function<Err(const std::string&)>& add) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  std::vector<std::string> names;
  if (!listNames(path, names)) return false;
  if (add(path)) return false;
  for (const std::string& name : names) {
    if (!visit(path + "/" + name, add)) return false;
  }
  return true;
}

}  // namespace

bool walkDirectories(const std::string& start, const std::function<Err(const std::string&)>& add) {
  return visit(start, add);
}

}  // namespace tend
