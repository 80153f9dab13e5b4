// The PATH search: candidates cleaned lexically, the first executable one wins.
#include "launcher/resolve.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clean_path.h"
#include "base/quote.h"
#include "base/sys_error.h"

namespace tend {
namespace {

Error refusal(std::string_view name, std::string_view why) {
  return makeError("exec: " + quote(name) + ": " + std::string(why));
}

}  // namespace

int effectiveExecAccess(const char* path) {
  // glibc tries faccessat2 and, on kernels without it, emulates AT_EACCESS
  // from the owner, group and mode bits.
  return ::faccessat(AT_FDCWD, path, X_OK, AT_EACCESS);
}

bool isExecutableFile(const std::string& path, AccessCheck check) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (check(path.c_str()) == 0) return true;
  // Seccomp filters in some containers answer EPERM or ENOSYS for the check.
  if (errno == ENOSYS || errno == EPERM) return (st.st_mode & 0111) != 0;
  return false;
}

Result<std::string> resolveCommand(std::string_view name, std::string_view pathEnv, AccessCheck check) {
  if (name.empty()) return {{}, makeError("exec: no command")};
  if (name == "/") {
    struct stat st;
    if (::stat("/", &st) != 0) return {{}, refusal(name, sysErrorText(errno))};
    if (S_ISDIR(st.st_mode)) return {{}, refusal(name, "is a directory")};
    return {std::string(name), {}};
  }
  if (name.find('/') != std::string_view::npos) return {std::string(name), {}};

  std::size_t start = 0;
  while (!pathEnv.empty() && start <= pathEnv.size()) {
    std::size_t end = pathEnv.find(':', start);
    if (end == std::string_view::npos) end = pathEnv.size();
    std::string_view dir = pathEnv.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = cleanPath(std::string(dir) + "/" + std::string(name));
    if (!isExecutableFile(candidate, check)) continue;
    // Running a program from the current directory only because PATH names
    // it implicitly is how a planted file gets run; refuse instead.
    if (candidate.front() != '/')
      return {{}, refusal(name, "cannot run executable found relative to current directory")};
    return {std::move(candidate), {}};
  }
  return {{}, refusal(name, "executable file not found in $PATH")};
}

}  // namespace tend
