// posix_spawn with explicit file actions and signal attributes.
#include "launcher/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "base/sys_error.h"

namespace tend {
namespace {

constexpr int kOutputPipeSize = 1 << 20;

Err makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return wrapError("pipe2", sysError(errno));
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return {};
}

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

std::vector<char*> dedupEnv(char* const* env) {
  std::vector<char*> kept;
  std::unordered_set<std::string_view> seen;
  std::size_t n = 0;
  while (env != nullptr && env[n] != nullptr) ++n;
  kept.reserve(n + 1);
  for (std::size_t i = n; i-- > 0;) {
    std::string_view entry(env[i]);
    if (seen.insert(entry.substr(0, entry.find('='))).second) kept.push_back(env[i]);
  }
  std::reverse(kept.begin(), kept.end());
  kept.push_back(nullptr);
  return kept;
}

Result<Child> spawnChild(const std::string& file, const Command& cmd, char* const* envp) {
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull) return {{}, wrapError("open /dev/null", sysError(errno))};

  Child child;
  UniqueFd outW, errW;
  if (Err err = makePipe(child.out, outW)) return {{}, std::move(err)};
  if (Err err = makePipe(child.err, errW)) return {{}, std::move(err)};
  // A 64 KiB pipe wakes the reader for every 64 KiB a busy command writes; a
  // larger one more than doubles capture throughput. Pages are taken only as
  // they are filled. A refusal (over the system's or the user's limit) is fine.
  ::fcntl(outW.get(), F_SETPIPE_SZ, kOutputPipeSize);

  // dup2 clears close-on-exec on the copy, so exactly 0, 1 and 2 survive exec.
  // Each source was the lowest free number when made, so no earlier dup2 can
  // overwrite a later source even when the tool runs with 0, 1 or 2 closed;
  // glibc clears close-on-exec itself when source and target are the same.
  FileActions fa;
  posix_spawn_file_actions_adddup2(&fa.actions, devNull.get(), 0);
  posix_spawn_file_actions_adddup2(&fa.actions, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.actions, errW.get(), 2);

  // Ignored signals and the blocked mask survive exec; the tool may have
  // inherited either (a background job ignores SIGINT) or set them itself.
  // sigfillset leaves out the two real-time signals glibc keeps for itself,
  // and glibc's spawn then sets those to "ignored" in the child; every bit
  // set makes them default too, as a child of a shell would have them.
  SpawnAttr sa;
  sigset_t none, all;
  sigemptyset(&none);
  std::memset(&all, 0xff, sizeof all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(cmd.subpArgs.size() + 2);
  args.push_back(const_cast<char*>(cmd.subpCmd.c_str()));
  for (const std::string& a : cmd.subpArgs) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // glibc's posix_spawn (not posix_spawnp) starts the child with
  // CLONE_VFORK and returns the exec error itself; it does not retry an
  // ENOEXEC file with /bin/sh.
  const int rc = ::posix_spawn(&child.pid, file.c_str(), &fa.actions, &sa.attr, args.data(), envp);
  if (rc != 0) return {{}, wrapError("fork/exec " + file, sysError(rc))};
  return {std::move(child), {}};
}

}  // namespace tend
