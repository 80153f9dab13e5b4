// The latency floor: one blocking inotify read, then vfork, execve and wait, per record.
//
// Usage: bench_bare_loop [-c] [-l] DIR PROGRAM [ARG...]
// Prints the same 48-sign separator before each wait as the tool does, so that a
// driver can tell when a run has ended. With no option the program's output goes
// straight to ours. The options add, one by one, the work that the tool does
// beyond this floor, so that the cost of each can be told apart:
//   -c  capture: stdin from /dev/null, stdout and stderr to pipes drained with
//       poll, the output printed afterwards with one newline
//   -l  a status check of the event path and a dated log line on stderr per record
#define _GNU_SOURCE  // pipe2
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

// The tool's events, by name, so that the floor watches exactly what it does.
static const uint32_t kWatchMask =
    IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
static const char kSeparator[] = "================================================\n";

static int gCapture;
static int gLog;
static const char *gDir;
static char **gCommand;

static void say(int fd, const char *text, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) exit(1);
    text += n;
    size -= (size_t)n;
  }
}

// The cheapest start Linux offers: the child borrows our memory and our
// thread until it has executed the program, so nothing is copied.
static pid_t startChild(int in, int out, int err) {
  pid_t child = vfork();
  if (child == 0) {
    if (in >= 0 && (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)) _exit(126);
    execve(gCommand[0], gCommand, environ);
    _exit(127);
  }
  if (child < 0) perror("vfork");
  return child;
}

static void runPlain(void) {
  pid_t child = startChild(-1, -1, -1);
  if (child < 0) return;
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

static void runCaptured(void) {
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out[2], err[2];
  if (null < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    perror("open/pipe2");
    exit(1);
  }
  pid_t child = startChild(null, out[1], err[1]);
  close(null);
  close(out[1]);
  close(err[1]);
  if (child < 0) {
    close(out[0]);
    close(err[0]);
    return;
  }
  size_t size = 0, capacity = 4096;
  char *kept = malloc(capacity);
  char sink[4096];
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n;
      if (i == 0) {
        if (capacity - size < 1024) kept = realloc(kept, capacity *= 2);
        n = read(fds[i].fd, kept + size, capacity - size - 1);
        if (n > 0) size += (size_t)n;
      } else {
        n = read(fds[i].fd, sink, sizeof sink);
      }
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      close(fds[i].fd);
      fds[i].fd = -1;
    }
  }
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  kept[size++] = '\n';
  say(1, kept, size);
  free(kept);
}

static void handle(const char *name) {
  if (gLog) {
    char path[4096 + 256];
    snprintf(path, sizeof path, "%s/%s", gDir, name);
    struct stat st;
    lstat(path, &st);
    time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    char line[sizeof path + 64];
    int n = snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d Update:  %s\n", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, path);
    say(2, line, (size_t)n);
  }
  if (gCapture) {
    runCaptured();
  } else {
    runPlain();
  }
}

int main(int argc, char **argv) {
  int option;
  while ((option = getopt(argc, argv, "+cl")) != -1) {
    switch (option) {
      case 'c':
        gCapture = 1;
        break;
      case 'l':
        gLog = 1;
        break;
      default:
        return 2;
    }
  }
  if (argc - optind < 2) {
    fprintf(stderr, "usage: %s [-c] [-l] DIR PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  gDir = argv[optind];
  gCommand = argv + optind + 1;
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, gDir, kWatchMask) < 0) {
    perror("inotify");
    return 1;
  }
  // Aligned for struct inotify_event; large enough for a burst of records.
  static char buffer[64 * 1024] __attribute__((aligned(__alignof__(struct inotify_event))));
  for (;;) {
    say(1, kSeparator, sizeof kSeparator - 1);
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
      const char *name = record->len > 0 ? record->name : "";
      handle(name);
      // Every record but the last is followed by a separator here; the last one's
      // comes from the top of the loop, right before the next wait.
      if (p < buffer + got) say(1, kSeparator, sizeof kSeparator - 1);
    }
  }
}
