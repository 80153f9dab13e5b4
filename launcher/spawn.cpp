// The descriptors a child starts with, and the start of the child on them.
#include "launcher/spawn.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "base/sys_error.h"
#include "launcher/launch.h"

namespace tend {
namespace {

// Prepares a child's environment and descriptors, then launches it on them. makeChildFds opens the
// null device and both pipes, and a failure partway returns while the UniqueFd members still own
// what was opened. spawnChild takes that set by value, lends the child's three ends to
// launchChild, and hands only the read ends on.
Err makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return wrapError("pipe2", sysError(errno));
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return {};
}

}  // namespace

std::vector<char*> dedupEnv(char* const* env) {
  std::vector<char*> kept;
  std::unordered_set<std::string_view> seen;
  std::size_t n = 0;
  while (env != nullptr && env[n] != nullptr) ++n;
  kept.reserve(n + 1);
  // Backwards, so the first entry met for a name is its last: A=1, B=2, A=3 collects A=3, B=2, and
  // the reversal below gives B=2, A=3.
  for (std::size_t i = n; i-- > 0;) {
    std::string_view entry(env[i]);
    // Without '=', find returns npos and the whole entry counts as the name.
    if (seen.insert(entry.substr(0, entry.find('='))).second) kept.push_back(env[i]);
  }
  std::reverse(kept.begin(), kept.end());
  kept.push_back(nullptr);
  return kept;
}

Result<ChildFds> makeChildFds() {
  ChildFds fds;
  fds.devNull.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!fds.devNull) return {{}, wrapError("open /dev/null", sysError(errno))};
  if (Err err = makePipe(fds.outRead, fds.outWrite)) return {{}, std::move(err)};
  if (Err err = makePipe(fds.errRead, fds.errWrite)) return {{}, std::move(err)};
  return {std::move(fds), {}};
}

Result<Child> spawnChild(const std::string& file, const Command& cmd, char* const* envp, ChildFds fds) {
  std::vector<char*> args;
  // Two more than the arguments: the name in front and the closing null pointer.
  args.reserve(cmd.subpArgs.size() + 2);
  args.push_back(const_cast<char*>(cmd.subpCmd.c_str()));
  for (const std::string& a : cmd.subpArgs) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const LaunchPlan plan{file.c_str(), args.data(), envp, {fds.devNull.get(), fds.outWrite.get(), fds.errWrite.get()}};
  Result<pid_t> pid = launchChild(plan);
  fds.devNull.reset();
  fds.outWrite.reset();
  fds.errWrite.reset();
  if (pid.err) return {{}, std::move(pid.err)};
  // Only the child holds the write ends now, so its end is the pipes' end.
  return {Child{pid.value, std::move(fds.outRead), std::move(fds.errRead)}, {}};
}

}  // namespace tend
