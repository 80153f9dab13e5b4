"""Starting the tool under a benchmark and reading what /proc says about it."""

import collections
import os
import signal
import tempfile
import threading
import time

SEPARATOR = b"=" * 48


def scratch_dir(prefix):
    """A fresh directory, in memory when the machine has a tmpfs for it, so that
    the disk's own delays stay out of the figures."""
    shm = "/dev/shm"
    if os.path.isdir(shm) and os.access(shm, os.W_OK):
        return tempfile.mkdtemp(prefix=prefix, dir=shm)
    return tempfile.mkdtemp(prefix=prefix)


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


class OutputReader:
    """Drains a child's standard output on a thread of its own and tallies its lines.

    Separator lines are counted (with the time the last one arrived), lines that
    are decimal numbers are kept in order, and every other line is counted by text.
    """

    def __init__(self, fd):
        self._fd = fd
        self._cond = threading.Condition()
        self.separators = 0
        self.last_separator_ns = 0
        self.numbers = []
        self.lines = collections.Counter()
        self.closed = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self._fd, 1 << 16)
            except OSError:
                chunk = b""
            arrived = now_ns()
            with self._cond:
                if not chunk:
                    self.closed = True
                    self._cond.notify_all()
                    return
                pending += chunk
                *whole, pending = pending.split(b"\n")
                for line in whole:
                    if line == SEPARATOR:
                        self.separators += 1
                        self.last_separator_ns = arrived
                    elif line.isdigit():
                        self.numbers.append(int(line))
                    else:
                        self.lines[line] += 1
                self._cond.notify_all()

    def wait_for(self, predicate, timeout):
        """Waits until predicate(self) holds; returns whether it did before the deadline."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    return predicate(self)
                self._cond.wait(left)
            return True

    def wait_quiet(self, quiet, timeout):
        """Waits until no line has arrived for `quiet` seconds, or the deadline passes."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while time.monotonic() < deadline and not self.closed:
                before = (self.separators, len(self.numbers), sum(self.lines.values()))
                self._cond.wait(quiet)
                if before == (self.separators, len(self.numbers), sum(self.lines.values())):
                    return True
            return False


class Child:
    """A started tool (or baseline) whose standard output and standard error are
    pipes, each drained by an OutputReader. Pipes, as a terminal would, keep the
    tool's writes off the disk: a log file on a busy disk can stall a writer."""

    def __init__(self, argv, stdout_null=False):
        out_read, out_write = (None, os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)) if stdout_null \
            else os.pipe2(os.O_CLOEXEC)
        err_read, err_write = (None, os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)) if stdout_null \
            else os.pipe2(os.O_CLOEXEC)
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_DUP2, out_write, 1),
            (os.POSIX_SPAWN_DUP2, err_write, 2),
        ]
        self.start_ns = now_ns()
        self.pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
        os.close(out_write)
        os.close(err_write)
        self._fds = [fd for fd in (out_read, err_read) if fd is not None]
        self.reader = OutputReader(out_read) if out_read is not None else None
        self.errors = OutputReader(err_read) if err_read is not None else None

    def stop(self):
        """Ends the child the way a user does (SIGINT), then for certain, and reaps it."""
        for sig, grace in ((signal.SIGINT, 5.0), (signal.SIGKILL, 30.0)):
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + grace
            while time.monotonic() < deadline:
                done, _ = os.waitpid(self.pid, os.WNOHANG)
                if done == self.pid:
                    self._close()
                    return
                time.sleep(0.005)
        self._close()

    def _close(self):
        for reader in (self.reader, self.errors):
            if reader is not None:
                reader._thread.join(timeout=5)
        for fd in self._fds:
            os.close(fd)
        self._fds = []

    def stderr_lines(self):
        """Every line the child wrote to standard error (in no particular order)."""
        if self.errors is None:
            return []
        with self.errors._cond:
            return list(self.errors.lines.elements())


def inotify_fds(pid):
    """The descriptor numbers of the inotify instances that pid holds."""
    found = []
    base = f"/proc/{pid}/fd"
    for name in os.listdir(base):
        try:
            if os.readlink(f"{base}/{name}") == "anon_inode:inotify":
                found.append(int(name))
        except OSError:
            pass
    return found


def watch_in_place(pid, fd):
    try:
        with open(f"/proc/{pid}/fdinfo/{fd}", "rb") as f:
            return b"inotify wd:" in f.read()
    except OSError:
        return False


def wait_watch_in_place(pid, timeout):
    """Polls /proc until pid holds an inotify watch; returns the CLOCK_MONOTONIC
    time at which it was first seen, or None. Between looks the poller yields its
    processor, so that on a small machine it never keeps the watched program's
    own threads from running."""
    deadline = now_ns() + int(timeout * 1e9)
    fds = []
    while now_ns() < deadline:
        if not fds:
            try:
                fds = inotify_fds(pid)
            except OSError:
                return None
        for fd in fds:
            if watch_in_place(pid, fd):
                return now_ns()
        os.sched_yield()
    return None


def cpu_ticks(pid):
    """utime + stime of the whole process, in clock ticks."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        fields = f.read().rsplit(b")", 1)[1].split()
    # Fields after the command name start at field 3 (state); utime and stime are 14 and 15.
    return int(fields[11]) + int(fields[12])


def context_switches(pid):
    """Voluntary and involuntary context switches summed over every thread."""
    voluntary = involuntary = 0
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        voluntary += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        involuntary += int(line.split()[1])
        except OSError:
            pass  # the thread ended meanwhile
    return voluntary, involuntary


def cpu_ns(pid):
    """CPU time run so far by every live thread of pid, in nanoseconds (its
    children's time is not in it)."""
    total = 0
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # the thread ended meanwhile
    return total


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def memory_kib(pid):
    """VmRSS and its parts from status, VmSize, and the private and proportional
    figures from smaps_rollup, all in KiB."""
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem", "VmSize", "VmHWM"):
                figures[key] = int(value.split()[0])
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("Pss", "Private_Clean", "Private_Dirty", "Shared_Clean", "Shared_Dirty"):
                    figures[key] = int(value.split()[0])
        figures["Private"] = figures.get("Private_Clean", 0) + figures.get("Private_Dirty", 0)
    except OSError:
        pass
    return figures


def children(pid):
    """(pid, state) of every process whose parent is pid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append((int(name), fields[0].decode()))
    return found


def zombies(pid):
    return [child for child, state in children(pid) if state == "Z"]


def percentile(sorted_values, fraction):
    """Nearest-rank percentile of an already sorted list."""
    if not sorted_values:
        return float("nan")
    rank = max(1, -(-int(fraction * 1000) * len(sorted_values) // 1000))
    return sorted_values[min(rank, len(sorted_values)) - 1]
