// The latency floor: one blocking inotify read, then posix_spawn and wait, per record.
//
// Usage: bench_bare_loop DIR PROGRAM [ARG...]
// Prints the same 48-sign separator before each wait as the tool does, so that a
// driver can tell when a run has ended; the program's output goes straight to ours.
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static const char kSeparator[] = "================================================\n";

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s DIR PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, argv[1], 0xFC6) < 0) {
    perror("inotify");
    return 1;
  }
  // Aligned for struct inotify_event; large enough for a burst of records.
  static char buffer[64 * 1024] __attribute__((aligned(__alignof__(struct inotify_event))));
  for (;;) {
    if (write(1, kSeparator, sizeof kSeparator - 1) < 0) return 1;
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      perror("read");
      return 1;
    }
    for (char *p = buffer; p < buffer + got;) {
      const struct inotify_event *record = (const struct inotify_event *)p;
      p += sizeof *record + record->len;
      if (record->mask & IN_IGNORED) continue;
      pid_t child;
      int failed = posix_spawn(&child, argv[2], NULL, NULL, argv + 2, environ);
      if (failed != 0) {
        fprintf(stderr, "posix_spawn: %s\n", strerror(failed));
        continue;
      }
      int status;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      // Every record but the last is followed by a separator here; the last one's
      // comes from the top of the loop, right before the next wait.
      if (p < buffer + got && write(1, kSeparator, sizeof kSeparator - 1) < 0) return 1;
    }
  }
}
