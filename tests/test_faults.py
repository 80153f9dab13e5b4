"""End-to-end: resource exhaustion, vanishing directories, bursts and overflow, broken pipes."""

import array
import ctypes
import errno
import fcntl
import os
import resource
import select
import signal
import shutil
import sys
import termios
import unittest

from tend_harness import (BIN, DEADLINE, EMULATOR, SANITIZE, SANITIZED, SEP, TendCase, create, log_messages,
                          lowest_free_fd, machine_setting, machine_setting_refusal, mask_headers, set_nofile,
                          runnable_by_anyone, wait_until)

MAX_QUEUED = "/proc/sys/fs/inotify/max_queued_events"
MAX_INSTANCES = "/proc/sys/fs/inotify/max_user_instances"
# A user id that nothing else on the machine runs as: its per-user inotify
# count is ours alone.
SPARE_UID = 61_234
# Another such user, for a process limit that counts that user's processes alone.
NPROC_UID = 61_235
TRUE = os.fsencode(shutil.which("true") or "/bin/true")


def hold_inotify_instances(uid):
    """Forks a process that, as uid, opens inotify instances until the kernel
    refuses one; it holds them until the returned descriptor is closed.
    Returns (pid, count, errno, release descriptor)."""
    report_r, report_w = os.pipe()
    hold_r, hold_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(report_r)
            os.close(hold_w)
            os.setuid(uid)
            libc = ctypes.CDLL(None, use_errno=True)
            n = 0
            while libc.inotify_init1(os.O_CLOEXEC) >= 0:
                n += 1
            os.write(report_w, f"{n} {ctypes.get_errno()}".encode())
            os.read(hold_r, 1)
        finally:
            os._exit(0)
    os.close(report_w)
    os.close(hold_r)
    ready, _, _ = select.select([report_r], [], [], DEADLINE)
    report = os.read(report_r, 64) if ready else b"-1 -1"
    os.close(report_r)
    count, err = map(int, report.split())
    return pid, count, err, hold_w


def read_int(path):
    with open(path) as f:
        return int(f.read())


class Faults(TendCase):
    def test_no_inotify_instance_left_is_fatal(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as a user of its own")
        limit = read_int(MAX_INSTANCES)
        if limit + 16 > resource.getrlimit(resource.RLIMIT_NOFILE)[0]:
            self.skipTest("the descriptor limit is below the per-user inotify limit")
        # Through an emulator the start itself would succeed, and only the
        # emulator's own open of the binary fail.
        if not runnable_by_anyone(BIN):
            self.skipTest("the binary cannot be run by another user from where it lies")
        pid, count, err, hold = hold_inotify_instances(SPARE_UID)
        self.addCleanup(os.waitpid, pid, 0)
        self.addCleanup(os.close, hold)
        self.assertEqual((count, err), (limit, errno.EMFILE))  # every instance the user may have
        try:
            t = self.start(["-path", self.w, "--", "true"], cwd="/", user=SPARE_UID)
        except PermissionError:
            self.skipTest("the binary cannot be run by another user from where it lies")
        self.assertEqual(t.wait_exit(), 1, t.describe())
        self.assertEqual(log_messages(t.err), [b"too many open files"])
        self.assertEqual(t.out, b"")

    def test_descriptors_exhausted_during_a_run(self):
        if "undefined" in SANITIZE:
            # Its vptr check learns whether memory is readable by writing it to
            # a pipe; with no descriptor left that fails, it reports an invalid
            # vptr at the next virtual call it has not seen before, and hangs.
            self.skipTest("UndefinedBehaviorSanitizer needs descriptors of its own")
        t = self.start(["-path", "w", "--", "printf", "ok"], merged=True)
        t.wait_ready()
        pid = t.proc.pid
        soft, _ = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        # With the limit at the lowest free descriptor, the next one the run
        # asks for (the null device or a pipe) is refused; the tool goes on.
        set_nofile(pid, lowest_free_fd(pid))
        for n, name in enumerate(["f1", "f2"], 2):
            create(os.path.join(self.w, name))
            t.wait_separators(n)
        set_nofile(pid, soft)
        create(os.path.join(self.w, "f3"))
        t.wait_separators(4)
        out = mask_headers(t.out)
        for text in [b"pipe2: too many open files", b"open /dev/null: too many open files"]:
            out = out.replace(text, b"EMFILE")
        self.assertEqual(out, SEP + b"\n"
                         + b"LOG Update:  w/f1\nLOG error: EMFILE\n\n" + SEP + b"\n"
                         + b"LOG Update:  w/f2\nLOG error: EMFILE\n\n" + SEP + b"\n"
                         + b"LOG Update:  w/f3\nok\n" + SEP + b"\n")
        self.stop(t)

    def test_watched_directory_removed_then_created_again(self):
        t = self.start(["-path", "w", "--", "true"])
        t.wait_ready()
        os.rmdir(self.w)
        t.wait_update(b"w")
        t.wait_separators(2)
        t.wait_for(lambda t: t.watches() == [], "the kernel to end the watch")
        os.mkdir(self.w)
        create(os.path.join(self.w, "f"))
        # No watch is left in the instance, so nothing more can be reported.
        self.assertEqual(t.watches(), [])
        self.stop(t)
        self.assertEqual(t.messages(), [b"Update:  w"])
        self.assertEqual(t.out, SEP + b"\n\n" + SEP + b"\n")

    def test_tree_of_1000_directories_moved_in_at_once(self):
        stage = self.path("stage")
        os.mkdir(stage)
        tree = os.path.join(stage, "tree")
        dirs = [tree]
        for chain in range(9):  # the tree itself and 9 chains of 111: 1000 directories
            d = os.path.join(tree, f"c{chain}")
            for depth in range(111):
                if depth:
                    d = os.path.join(d, f"{depth:03d}")
                dirs.append(d)
        for d in dirs:
            os.makedirs(d, exist_ok=True)
            create(os.path.join(d, "x"))
        inodes = {os.stat(self.w).st_ino} | {os.stat(d).st_ino for d in dirs}
        t = self.start(["-path", "w", "--", "true"])
        t.wait_ready()
        os.rename(tree, os.path.join(self.w, "tree"))
        t.wait_update(b"w/tree")
        watches = t.wait_watching(1001)
        self.assertEqual({ino for _, ino, _ in watches}, inodes)
        deepest = os.path.relpath(dirs[-1], stage)
        probe = os.path.join("w", deepest, "probe")
        create(self.path(probe))
        t.wait_update(probe.encode())
        # The entries that were inside yielded nothing: the probe came next.
        self.assertEqual(t.updates(), [b"Update:  w/tree", b"Update:  " + probe.encode()])
        self.stop(t)

    def test_burst_overflowing_the_kernel_queue_loses_only_what_it_reports(self):
        # 100 000 files created while the command's first run is held at a gate,
        # with the kernel's queue lowered so that it overflows for real. Every
        # created file must give its Update line, in order, except those the
        # kernel dropped, which an error line reports.
        #
        # Starting a process takes about 10 ms on the test machines, so the
        # number of runs, not of files, sets the time: the queue's limit bounds
        # it (a read takes at most a queue's worth). Sanitized builds start
        # processes several times slower.
        queue_limit = 128 if SANITIZED else 512
        gate = self.gate()
        # An instance takes the limit when it is created: the machine's own
        # comes back as soon as the tool has its instance, not to starve other
        # inotify users.
        with machine_setting(self, MAX_QUEUED, queue_limit):
            t = self.start(["-path", "w", "--", "cat", "gate"])
            wait_until(lambda: t.watches() is not None, "the inotify instance")
        n = 100_000
        k = self.burst(t, gate, n, runs=4 * queue_limit)
        self.assertLess(k, n, "the kernel queue should have overflowed")

    def test_burst_within_the_kernel_queue_loses_nothing(self):
        # As above, with the machine's own queue limit and fewer files than
        # it holds: no record may be lost while the command runs.
        if machine_setting_refusal(MAX_QUEUED) is None:
            self.skipTest("the overflowing burst runs here instead, and there every file that the kernel did not "
                          "drop must arrive")
        n = min(2_000, read_int(MAX_QUEUED) - 1)
        gate = self.gate()
        t = self.start(["-path", "w", "--", "cat", "gate"])
        self.assertEqual(self.burst(t, gate, n, runs=n), n)

    def burst(self, t, gate, n, runs):
        """Creates n files while the first run of `cat gate` waits, then lets
        every run end at once; runs bounds the runs that follow. Checks the
        Update lines against the files (see account) and returns their number."""
        t.wait_ready()
        names = [f"{i:06d}" for i in range(n)]
        create(os.path.join(self.w, names[0]))
        t.wait_update(b"w/" + names[0].encode())
        for name in names[1:]:
            create(os.path.join(self.w, name))
        # Swap a plain empty file in for the FIFO while the first run still
        # holds it, so that every later run of cat ends at once.
        with open(self.path("plain"), "w"):
            pass
        gate.release(before_close=lambda: os.replace(self.path("plain"), self.path("gate")))
        # The kernel's queue empties only when the watcher has taken the
        # last records; then a sentinel is sure to be queued, and every record
        # before it to be handled first.
        drain = max(DEADLINE, min(n, runs) * 0.1)
        t.wait_for(lambda t: t.queued_bytes() == 0, "the kernel queue to drain", drain)
        create(os.path.join(self.w, "sentinel"))
        t.wait_update(b"w/sentinel", drain)
        self.stop(t)
        messages = t.messages()
        self.assertEqual(messages[-1], b"Update:  w/sentinel")
        return self.account(names, messages[:-1])

    def account(self, names, messages):
        """Checks that the Update lines name the created files in order, each at
        most once, and that every run of files missing is reported by exactly one
        error line where it is missing. Returns the number of Update lines."""
        index = {b"Update:  w/" + name.encode(): i for i, name in enumerate(names)}
        following = 0  # the index of the file whose line should come next
        gap_reported = False
        for m in messages:
            if m.startswith(b"error: "):
                self.assertFalse(gap_reported, "two error lines in a row")
                gap_reported = True
                continue
            self.assertIn(m, index)
            i = index[m]
            self.assertGreaterEqual(i, following, f"{m!r} out of order or twice")
            self.assertEqual(i > following, gap_reported,
                             f"before {m!r}: {i - following} files lost, error line: {gap_reported}")
            gap_reported = False
            following = i + 1
        self.assertEqual(following < len(names), gap_reported,
                         f"after the last line: {len(names) - following} files lost, error line: {gap_reported}")
        return sum(1 for m in messages if m in index)

    def test_standard_output_closed_ends_by_sigpipe(self):
        # Also with SIGPIPE ignored, as systemd services and some CI runners
        # start programs: the write then fails with EPIPE, and the tool must
        # still end rather than run the command for nobody.
        for when in ["before start", "after the first separator"]:
            for ignored in (False, True):
                with self.subTest(when, sigpipe="ignored" if ignored else "default"):
                    r, w = os.pipe()
                    if when == "before start":
                        os.close(r)
                    t = self.start(["-path", "w", "--", "printf", "x"], stdout=w, restore_signals=not ignored)
                    os.close(w)
                    if when != "before start":
                        ready, _, _ = select.select([r], [], [], DEADLINE)
                        self.assertTrue(ready)
                        self.assertEqual(os.read(r, 49), SEP + b"\n")
                        t.wait_watching()
                        os.close(r)
                        create(os.path.join(self.w, f"f{ignored}"))
                    self.assertEqual(t.wait_exit(), -signal.SIGPIPE, t.describe())
                    if when != "before start":
                        self.assertEqual(t.messages(), [f"Update:  w/f{ignored}".encode()])

    def test_output_through_a_full_non_blocking_pipe_arrives_whole(self):
        # O_NONBLOCK belongs to the pipe, not to a descriptor: a parent that
        # set it leaves every write of the tool failing with EAGAIN while the
        # reader lags.
        size = 1 << 20
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        os.set_blocking(w, False)
        t = self.start(["-path", "w", "--", "head", "-c", str(size), "/dev/zero"], stdout=w)
        os.close(w)
        t.wait_watching()
        create(os.path.join(self.w, "f"))
        # Nothing is read before the pipe is full, so the tool surely meets
        # EAGAIN. The kernel fills a pipe page by page and the separator took
        # part of one: full is within a page of the capacity.
        full = fcntl.fcntl(r, fcntl.F_GETPIPE_SZ) - os.sysconf("SC_PAGE_SIZE")
        wait_until(lambda: queued_bytes(r) >= full, "a full pipe")
        expect = SEP + b"\n" + bytes(size) + b"\n" + SEP + b"\n"
        got = bytearray()
        while len(got) < len(expect):
            ready, _, _ = select.select([r], [], [], DEADLINE)
            chunk = os.read(r, 65536) if ready else b""
            if not chunk:
                break
            got += chunk
        self.assertEqual(len(got), len(expect), t.describe())
        self.assertEqual(bytes(got), expect)
        self.assertEqual(t.messages(), [b"Update:  w/f"])
        self.stop(t)


def queued_bytes(fd):
    n = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, n)
    return n[0]


class StartupInheritance(TendCase):
    def start_through(self, prefix, args, **kw):
        """tend started through a program that changes what it inherits (a
        limit, closed descriptors, an ignored signal) and then execs it."""
        return self.start(args, prefix=prefix, **kw)

    def test_sigint_ends_the_tool_whatever_it_was_started_with(self):
        # A background job of a shell without job control starts with SIGINT
        # ignored; a parent that blocked it in the thread that started us
        # passes the block on through exec. Ctrl-C must end the tool all the same.
        block = [sys.executable, "-c", "import os, signal, sys; "
                 "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT}); os.execv(sys.argv[1], sys.argv[1:])"]
        for name, prefix in [("ignored", ["env", "--ignore-signal=INT"]), ("blocked", block)]:
            with self.subTest(name):
                t = self.start_through(prefix, ["-path", "w", "--", "true"])
                t.wait_ready()
                t.sigint()
                self.assertEqual(t.wait_exit(), 0, t.describe())
                self.assertEqual(t.out, SEP + b"\n")

    def test_command_refused_by_the_process_limit_is_reported(self):
        # The tool itself needs no thread or process of its own beyond the
        # command's, so it runs under a limit of one; each command is refused.
        if os.geteuid() != 0:
            self.skipTest("needs root to run as a user of its own")
        if EMULATOR:
            self.skipTest("qemu-user starts a thread of its own, which a limit of one process refuses")
        os.chmod(self.root, 0o755)
        try:
            t = self.start_through(["prlimit", "--nproc=1", "--"], ["-path", "w", "--", "true"], user=NPROC_UID)
        except PermissionError:
            self.skipTest("the binary cannot be run by another user from where it lies")
        t.wait_for(lambda t: t.proc.poll() is not None or (t.watches() and t.separators()),
                   "an exit or the watch and the first separator")
        if t.proc.poll() is not None:
            self.skipTest("the binary cannot be run by another user from where it lies" + t.describe())
        create(os.path.join(self.w, "f"))
        t.wait_for(lambda t: t.separators() == 2 and len(t.messages()) == 2, "the run's report")
        self.assertEqual(t.messages(), [b"Update:  w/f",
                                        b"error: fork/exec " + TRUE + b": resource temporarily unavailable"])
        self.stop(t)

    def test_small_stack(self):
        # Nothing large lies on the stack: a limit of 16 KiB does. The limit
        # also holds the environment's strings, and echo itself crashes under
        # it once they pass a few KiB, so both run with only PATH.
        if SANITIZED:
            self.skipTest("a sanitizer's runtime needs a larger stack of its own")
        if EMULATOR:
            self.skipTest("qemu-user gives the program it emulates 8 MiB of stack whatever the limit, "
                          "and needs more than 16 KiB itself")
        t = self.start_through(["env", "-i", "PATH=" + os.environ["PATH"],
                                "sh", "-c", 'ulimit -s 16 && exec "$0" "$@"'],
                               ["-path", "w", "--", "echo", "ran"])
        t.wait_ready()
        create(os.path.join(self.w, "f"))
        t.wait_for(lambda t: t.separators() == 2 and len(t.messages()) == 1, "the run's report")
        self.assertEqual(t.out, SEP + b"\nran\n\n" + SEP + b"\n", t.describe())
        self.assertEqual(t.messages(), [b"Update:  w/f"])
        self.stop(t)

    def test_output_not_shown_is_not_held(self):
        # With -stdo=false the output is read and forgotten as it comes: more
        # of it than the address space allows is no failure.
        if SANITIZED:
            self.skipTest("a sanitizer's shadow memory does not fit in the address-space limit")
        t = self.start_through(["prlimit", "--as=1073741824", "--"],
                               ["-stdo=false", "-path", "w", "--", "head", "-c", "1200000000", "/dev/zero"])
        t.wait_ready()
        create(os.path.join(self.w, "f"))
        t.wait_for(lambda t: t.separators() == 2, "the run's end", 5 * DEADLINE)
        create(os.path.join(self.w, "g"))
        t.wait_for(lambda t: t.separators() == 3 and len(t.messages()) == 2, "the second run's end", 5 * DEADLINE)
        self.assertEqual(t.messages(), [b"Update:  w/f", b"Update:  w/g"])
        with open(f"/proc/{t.proc.pid}/status") as f:
            peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        self.assertLess(peak, 64 << 10, "peak resident KiB: the output was held")
        self.stop(t)

    def test_standard_descriptors_closed_at_start(self):
        # The closed ones must not be taken by the tool's own descriptors (the
        # inotify instance, a pipe): the separator, a
        # run's output or a log line would go into them. Each run also notes
        # itself in a file, seen whichever streams are closed.
        runs = self.path("runs")
        for closed in [(0, 1), (0,), (1,), (2,), (0, 1, 2)]:
            with self.subTest(closed=closed):
                for p in [os.path.join(self.w, "f1"), os.path.join(self.w, "f2"), runs]:
                    if os.path.exists(p):  # left by the case before
                        os.unlink(p)
                redirects = " ".join(f"{fd}>&-" for fd in closed)
                t = self.start_through(["sh", "-c", f'exec "$0" "$@" {redirects}'],
                                       ["-path", "w", "--", "sh", "-c", "echo 1234567; echo >> runs"])
                t.wait_watching()
                pid = t.proc.pid
                for fd in closed:
                    self.assertEqual(os.readlink(f"/proc/{pid}/fd/{fd}"), "/dev/null")
                # Both changes are seen: the first run's output did not stop the watcher.
                for n, name in enumerate(["f1", "f2"], 1):
                    create(os.path.join(self.w, name))
                    wait_until(lambda: os.path.exists(runs) and os.path.getsize(runs) == n, f"run {n}")
                if 2 not in closed:
                    t.wait_for(lambda t: len(t.messages()) >= 2, "two log lines")
                    self.assertEqual(t.messages(), [b"Update:  w/f1", b"Update:  w/f2"])
                self.stop(t)

    def test_sigchld_inherited_ignored(self):
        t = self.start_through(["env", "--ignore-signal=CHLD"], ["-path", "w", "--", "sh", "-c", "exit 3"])
        t.wait_ready()
        create(os.path.join(self.w, "f"))
        t.wait_for(lambda t: t.separators() == 2 and len(t.messages()) == 2, "the run's report")
        self.assertEqual(t.messages(), [b"Update:  w/f", b"error: exit status 3"])
        self.stop(t)


if __name__ == "__main__":
    unittest.main()
