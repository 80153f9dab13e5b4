// Depth-first walk over a directory tree through descriptors, without following links.
#include "watcher/walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/sys_error.h"
#include "base/unique_fd.h"

namespace tend {

namespace {

// Directories held open along the current branch besides the start: a deeper
// branch closes its upper ones and reopens each when the walk climbs back to
// it, so that no tree runs the tool out of the descriptors its runs need.
constexpr std::size_t kOpenAncestors = 16;

// The entry is gone, or is not a directory by itself (O_NOFOLLOW refuses a link
// with ELOOP): it changed while the walk ran, and that change has events of its own.
bool vanished(int errnum) { return errnum == ENOENT || errnum == ENOTDIR || errnum == ELOOP; }

struct Frame {
  UniqueFd fd;  // closed while the walk is far below
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> names;
  std::size_t next = 0;      // the name to visit next; the one before it is where the walk went down
  std::size_t pathSize = 0;  // the directory's path text is the walk's path text up to here
};

bool sameDirectory(int fd, const Frame& frame) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == frame.dev && st.st_ino == frame.ino;
}

// Lists through a descriptor of its own, since fdopendir takes over the one
// it is given. Sets errno when it fails.
bool listDirectory(int dirFd, std::vector<DirEntry>& entries) {
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const int e = errno;
    ::close(copy);
    errno = e;
    return false;
  }
  int e = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      e = errno;
      break;
    }
    entries.push_back(DirEntry{entry->d_name, entry->d_type});
  }
  ::closedir(d);
  errno = e;
  return e == 0;
}

// The names of the entries that may be directories, in ascending byte order.
// An entry whose type the listing tells is not opened at all unless it is a
// directory, which spares a call per file in trees full of them. One whose
// type it does not tell (DT_UNKNOWN) is kept: opening it is the walk's look at
// its status, and that open follows no link and takes nothing but a directory.
void directoryNames(std::vector<DirEntry>& listing, std::vector<std::string>& names) {
  for (DirEntry& entry : listing) {
    if (entry.type != DT_DIR && entry.type != DT_UNKNOWN) continue;
    if (entry.name != "." && entry.name != "..") names.push_back(std::move(entry.name));
  }
  // std::string compares through char_traits<char>, which orders as unsigned bytes.
  std::sort(names.begin(), names.end());
}

class Walk {
 public:
  Walk(const std::string& start, const AddDirectory& add, const WalkCalls& calls)
      : path_(start), add_(add), calls_(calls) {}

  WalkFailures run() {
    UniqueFd start(calls_.openDir(AT_FDCWD, path_.c_str()));
    if (!start) {
      if (!vanished(errno)) fail(errno);
      return std::move(failures_);
    }
    enter(std::move(start));
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.names.size()) {
        climb();
        continue;
      }
      const std::string& name = top.names[top.next++];
      path_.resize(top.pathSize);
      path_.append("/").append(name);
      UniqueFd child(calls_.openDir(top.fd.get(), name.c_str()));
      if (!child) {
        if (!vanished(errno)) fail(errno);
        continue;
      }
      // Descriptors could go deeper, but the set records path texts, and every
      // later look at an event below here would go by one the kernel refuses.
      if (path_.size() >= PATH_MAX) {
        fail(ENAMETOOLONG);
        continue;
      }
      enter(std::move(child));
    }
    return std::move(failures_);
  }

 private:
  void fail(int errnum) {
    if (failures_.count++ > 0) return;
    failures_.firstPath = path_;
    failures_.firstErrno = errnum;
  }

  // Adds the directory open at `fd`, whose path text is path_, lists it, and
  // makes it the one whose entries are visited next.
  void enter(UniqueFd fd) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    // Removed since it was opened: nothing is left to watch there.
    if (st.st_nlink == 0) return;
    if (int errnum = add_(path_, fd.get(), st)) return fail(errnum);
    Frame frame;
    listing_.clear();
    if (!calls_.listDir(fd.get(), listing_)) {
      if (!vanished(errno)) fail(errno);
      return;
    }
    directoryNames(listing_, frame.names);
    frame.fd = std::move(fd);
    frame.dev = st.st_dev;
    frame.ino = st.st_ino;
    frame.pathSize = path_.size();
    stack_.push_back(std::move(frame));
    closeFarAncestors();
  }

  void closeFarAncestors() {
    while (stack_.size() - lowestOpen_ > kOpenAncestors) stack_[lowestOpen_++].fd.reset();
  }

  // Leaves the deepest directory for its parent, reopening the parent when it
  // was closed on the way down.
  void climb() {
    const Frame done = std::move(stack_.back());
    stack_.pop_back();
    if (stack_.empty() || stack_.back().fd) return;
    const std::size_t parent = stack_.size() - 1;
    // ".." is never a link; it leads to the directory the child is in now,
    // which is the one it was listed in unless the child has been moved.
    UniqueFd up(calls_.openDir(done.fd.get(), ".."));
    if (up && sameDirectory(up.get(), stack_[parent])) {
      stack_[parent].fd = std::move(up);
      lowestOpen_ = parent;
      return;
    }
    findAgain(parent);
  }

  // Goes down again from the start to stack_[last] by the names the walk took.
  // A directory that is not found under its name was moved while the walk ran:
  // it is dropped with what is below it, and the events of the move tell of it.
  void findAgain(std::size_t last) {
    for (std::size_t i = 1; i <= last; ++i) {
      const Frame& above = stack_[i - 1];
      UniqueFd fd(calls_.openDir(above.fd.get(), above.names[above.next - 1].c_str()));
      if (!fd || !sameDirectory(fd.get(), stack_[i])) {
        stack_.resize(i);
        break;
      }
      stack_[i].fd = std::move(fd);
    }
    lowestOpen_ = 1;
    closeFarAncestors();
  }

  std::string path_;
  const AddDirectory& add_;
  const WalkCalls& calls_;
  // The start's frame stays open; of the others, those from lowestOpen_ on are.
  std::vector<Frame> stack_;
  std::size_t lowestOpen_ = 1;
  std::vector<DirEntry> listing_;  // the last directory's, kept for its capacity
  WalkFailures failures_;
};

}  // namespace

WalkCalls systemWalkCalls() {
  return WalkCalls{
      [](int dirFd, const char* name) {
        return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      },
      listDirectory,
  };
}

WalkFailures walkDirectories(const std::string& start, const AddDirectory& add, const WalkCalls& calls) {
  return Walk(start, add, calls).run();
}

Err walkError(const WalkFailures& failures) {
  if (failures.count == 0) return std::nullopt;
  std::string text = "watch " + escapeText(failures.firstPath) + ": " + sysErrorText(failures.firstErrno);
  if (failures.count > 1) text += " (and " + std::to_string(failures.count - 1) + " more)";
  // The per-user watch limit, and the tool's descriptor limit while a
  // directory is open to be listed.
  if (failures.firstErrno == ENOSPC) text += "; raise fs.inotify.max_user_watches";
  if (failures.firstErrno == EMFILE) text += "; raise ulimit -n";
  return makeError(std::move(text));
}

}  // namespace tend
