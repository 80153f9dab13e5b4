"""Runs the tend binary for end-to-end tests: output collection, condition waits, cleanup."""

import array
import contextlib
import ctypes
import errno
import fcntl
import os
import re
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import termios
import threading
import time
import unittest

BIN = os.environ.get("TEND_BIN", "")
# Sanitized builds are several times slower; tests that scale with load size down.
SANITIZE = os.environ.get("TEND_SANITIZE", "")
SANITIZED = bool(SANITIZE)
# The emulator a cross build's binary runs under (its qemu-user, from CTest),
# put before the binary wherever a test starts it; empty for a native build.
# The commands the tool starts are this machine's own programs either way.
EMULATOR = shlex.split(os.environ.get("TEND_EMULATOR", ""))
# Generous: a sanitized binary on a loaded two-core machine can take seconds per run.
DEADLINE = 60.0

SEP = b"=" * 48
_libc = ctypes.CDLL(None, use_errno=True)
_SYS_PIDFD_GETFD = 438  # the same number on every architecture
# At the start of every log line; MULTILINE so that one pattern serves a line and a whole output.
HEADER = re.compile(rb"^\d{4,}/\d\d/\d\d \d\d:\d\d:\d\d ", re.MULTILINE)
# Written out rather than taken from the tool's option table: this is the
# binary's output under test, and the texts are the interface users see.
USAGE = (
    "Usage of {}:\n"
    "  -err\n"
    "    \tWhether to display an error (default true)\n"
    "  -path string\n"
    "    \tWatch directory\n"
    "  -stdo\n"
    "    \tWhether to display an standard output (default true)\n"
)


def usage(argv0):
    return USAGE.format(argv0).encode()


def complete_lines(data):
    """The lines of data that a newline has ended."""
    return data.split(b"\n")[:-1]


def log_messages(data):
    """The message of every log line in data; a line without the header is an error."""
    messages = []
    for line in complete_lines(data):
        m = HEADER.match(line)
        if not m:
            raise AssertionError(f"not a log line: {line!r}")
        messages.append(line[m.end():])
    return messages


def mask_headers(data):
    """data with every log header replaced by 'LOG ', for comparing mixed output."""
    return HEADER.sub(b"LOG ", data)


def wait_until(predicate, what, timeout=DEADLINE):
    """Polls a condition of the file system or of /proc until it holds."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout:.0f}s waiting for {what}")
        time.sleep(0.01)


def create(path):
    """Creates an empty file: exactly one creation record, no write record."""
    os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))


# A machine-wide setting (a file under /proc/sys) is changed only where that is
# expected: in CI, or on a developer's machine when asked for.
MACHINE_SETTINGS_ALLOWED = bool(os.environ.get("CI")) or os.environ.get("TEND_TEST_SYSCTL") == "1"


def machine_setting_refusal(path):
    """Why the machine-wide setting at path (a file under /proc/sys) may not
    be changed here, or None."""
    name = path.removeprefix("/proc/sys/").replace("/", ".")
    if not MACHINE_SETTINGS_ALLOWED:
        return f"changes the machine-wide {name}: runs only with CI or TEND_TEST_SYSCTL=1 set"
    if not os.access(path, os.W_OK):
        return f"cannot change the machine-wide {name} here: needs root"
    return None


@contextlib.contextmanager
def machine_setting(case, path, value):
    """Within the block the machine-wide setting at path holds value; it is put
    back when the block ends, however it ends. Skips case, with the reason,
    where it may not be changed (see machine_setting_refusal)."""
    refusal = machine_setting_refusal(path)
    if refusal:
        case.skipTest(refusal)
    # Several builds' tests run at once (tools/test): one change at a time, or
    # a second would take the first one's value for the machine's own and put
    # that back.
    with open(os.path.join(tempfile.gettempdir(), "tend-machine-settings.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(path) as f:
            old = f.read().strip()
        try:
            with open(path, "w") as f:
                f.write(str(value))
        except OSError as e:
            case.skipTest(f"cannot change {path}: {e.strerror}")
        try:
            yield
        finally:
            with open(path, "w") as f:
                f.write(old)


def runnable_by_anyone(path):
    """Whether a user of no group of ours may run the program at path: every
    directory above it searchable by others and the file executable by them
    (a work tree under a mktemp -d directory is neither)."""
    path = os.path.abspath(path)
    if not os.stat(path).st_mode & stat.S_IXOTH:
        return False
    while path != "/":
        path = os.path.dirname(path)
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
    return True


def stall_mount(case, mnt):
    """Mounts a FUSE file system at mnt whose server never answers, so that any
    look inside it waits; ended (every look then fails) when the case ends.
    Skips where FUSE cannot be mounted."""
    try:
        fd = os.open("/dev/fuse", os.O_RDWR)
    except OSError as e:
        case.skipTest(f"no FUSE device: {e}")
    opts = f"fd={fd},rootmode=40000,user_id={os.getuid()},group_id={os.getgid()}".encode()
    if _libc.mount(b"stalled", mnt.encode(), b"fuse", 0, opts) != 0:
        err = ctypes.get_errno()
        os.close(fd)
        case.skipTest(f"cannot mount FUSE: {os.strerror(err)}")

    def end():
        os.close(fd)  # aborts the connection: whatever waits in it fails
        _libc.umount2(mnt.encode(), 2)  # MNT_DETACH
    case.addCleanup(end)


class Tend:
    """One running tend process with its standard output and error collected.

    With merged=True both streams share one pipe, so the order of log lines and
    plain lines is the order of the writes. stdout may name a descriptor to give
    the process instead of a collected pipe. prefix is a command line that starts
    tend (its path and args follow it): one that execs it leaves self.proc tend's
    own process; one that stays (unshare -f) is self.proc, with tend below it.
    """

    def __init__(self, args, cwd, env=None, merged=False, stdout=None, argv0=None, user=None, restore_signals=True,
                 prefix=()):
        self._data = {"out": bytearray(), "err": bytearray()}
        self._cond = threading.Condition()
        self._threads = []
        out = stdout if stdout is not None else subprocess.PIPE
        err = subprocess.STDOUT if merged else subprocess.PIPE
        # qemu-user's -0 gives the program it runs its argv[0].
        argv = [*EMULATOR, *(["-0", argv0] if argv0 else []), BIN] if EMULATOR else [argv0 or BIN]
        self.proc = subprocess.Popen(
            [*prefix, *argv, *args], executable=None if prefix else argv[0] if EMULATOR else BIN, cwd=cwd, env=env,
            stdin=subprocess.DEVNULL, stdout=out, stderr=err,
            user=user,
            # False leaves SIGPIPE ignored, as Python has it (and as service managers start programs).
            restore_signals=restore_signals,
            # A group of its own: cleanup can end the commands it started too.
            start_new_session=True)
        if stdout is None:
            self._read(self.proc.stdout, "out")
        if not merged:
            self._read(self.proc.stderr, "err")

    def _read(self, stream, key):
        def drain():
            while True:
                chunk = stream.read1(65536)
                with self._cond:
                    if not chunk:
                        self._cond.notify_all()
                        return
                    self._data[key] += chunk
                    self._cond.notify_all()
        t = threading.Thread(target=drain, daemon=True)
        t.start()
        self._threads.append(t)

    @property
    def out(self):
        with self._cond:
            return bytes(self._data["out"])

    @property
    def err(self):
        with self._cond:
            return bytes(self._data["err"])

    def describe(self):
        return (f"\n--- status: {self.proc.returncode}\n--- stdout:\n{self.out!r}"
                f"\n--- stderr:\n{self.err!r}")

    def wait_for(self, predicate, what, timeout=DEADLINE):
        """Waits until predicate(self) holds; wakes on new output and every 50 ms
        (for conditions outside the output, such as /proc or an exit)."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate(self)
                if value:
                    return value
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out after {timeout:.0f}s waiting for {what}"
                                         + self.describe())
                self._cond.wait(min(left, 0.05))

    def messages(self):
        return log_messages(self.err)

    def updates(self):
        return [m for m in self.messages() if m.startswith(b"Update: ")]

    def wait_update(self, path, timeout=DEADLINE):
        line = b"Update:  " + path
        self.wait_for(lambda t: line in t.messages(), f"the line {line!r}", timeout)

    def separators(self, data=None):
        return complete_lines(self.out if data is None else data).count(SEP)

    def wait_separators(self, n, timeout=DEADLINE):
        self.wait_for(lambda t: t.separators() >= n, f"{n} separator lines", timeout)

    def watches(self):
        """(wd, inode, mask) of every watch of the process's inotify instances,
        or None while it has no inotify instance."""
        found = None
        try:
            for fd in self._inotify_fds():
                try:
                    with open(f"/proc/{self.proc.pid}/fdinfo/{fd}") as f:
                        info = f.read()
                except FileNotFoundError:
                    continue
                found = found or []
                # Every number in these lines is hexadecimal, the descriptor too.
                for m in re.finditer(r"^inotify wd:([0-9a-f]+) ino:([0-9a-f]+) sdev:\S+ mask:([0-9a-f]+)",
                                     info, re.M):
                    found.append((int(m[1], 16), int(m[2], 16), int(m[3], 16)))
        except (FileNotFoundError, ProcessLookupError):
            return None
        return found

    def _inotify_fds(self):
        pid = self.proc.pid
        fds = []
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:inotify":
                    fds.append(int(fd))
            except FileNotFoundError:
                pass
        return fds

    def queued_bytes(self):
        """Bytes of records waiting in the kernel queues of the tool's inotify
        instances, read with FIONREAD on a duplicate taken by pidfd_getfd (never
        read from). Raises unittest.SkipTest where the kernel does not allow it."""
        total = 0
        pidfd = os.pidfd_open(self.proc.pid)
        try:
            for fd in self._inotify_fds():
                dup = _libc.syscall(_SYS_PIDFD_GETFD, pidfd, fd, 0)
                if dup < 0:
                    raise unittest.SkipTest(
                        f"pidfd_getfd: {os.strerror(ctypes.get_errno())}: cannot see the kernel queue")
                try:
                    n = array.array("i", [0])
                    fcntl.ioctl(dup, termios.FIONREAD, n)
                    total += n[0]
                finally:
                    os.close(dup)
        finally:
            os.close(pidfd)
        return total

    def wait_watching(self, n=1, timeout=DEADLINE):
        """Waits until exactly n watches are in place (the tool is then past start-up)."""
        # An ended process has no watches to wait for: say so at once.
        got = self.wait_for(
            lambda t: t.proc.poll() is not None or ((w := t.watches()) is not None and len(w) == n and w),
            f"{n} inotify watches", timeout)
        if got is True:
            raise AssertionError(f"ended while waiting for {n} inotify watches" + self.describe())
        return got

    def wait_ready(self, n=1):
        """Past start-up with n watches and the loop's first separator written."""
        self.wait_watching(n)
        self.wait_separators(1)

    def sigint(self):
        self.proc.send_signal(signal.SIGINT)

    def wait_exit(self, timeout=DEADLINE):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"still running after {timeout:.0f}s" + self.describe())
        for t in self._threads:
            t.join(timeout)
        return self.proc.returncode

    def close(self):
        """Always called: ends the process group if the tool still runs (a test
        failed), reaps it and joins the readers."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()
        for t in self._threads:
            t.join(DEADLINE)
        for s in (self.proc.stdout, self.proc.stderr):
            if s:
                s.close()


class Gate:
    """A FIFO that a command blocks on until the test lets it through.

    A command does `read line < gate`; open() of a FIFO for reading waits for a
    writer, so the command stays in its run until release() opens the other end.
    """

    def __init__(self, path):
        self.path = path
        os.mkfifo(path)

    def _open_writer(self, timeout):
        # A non-blocking open for writing fails with ENXIO until a reader has the
        # FIFO open, which makes it a wait for the command to reach the gate.
        def attempt():
            try:
                return os.open(self.path, os.O_WRONLY | os.O_NONBLOCK) + 1
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
                return 0
        return wait_until(attempt, f"a command reading {self.path}", timeout) - 1

    def release(self, data=b"", timeout=DEADLINE, before_close=None):
        fd = self._open_writer(timeout)
        try:
            os.write(fd, data)
            if before_close:
                before_close()
        finally:
            os.close(fd)

    def close(self):
        """Lets a command still waiting at the gate go (it reads end of file)."""
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            os.close(fd)
        except OSError:
            pass


class TendCase(unittest.TestCase):
    """A fresh temporary directory per test, with the watched directory w in it;
    every process and gate started through it is cleaned up."""

    def setUp(self):
        if not BIN or not os.access(BIN, os.X_OK):
            self.fail("TEND_BIN must name the tend binary")
        self.root = tempfile.mkdtemp(prefix="tend-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.w = self.path("w")
        os.mkdir(self.w)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def start(self, args, cwd=None, **kw):
        t = Tend(args, cwd or self.root, **kw)
        self.addCleanup(t.close)
        return t

    def gate(self, name="gate"):
        g = Gate(self.path(name))
        self.addCleanup(g.close)
        return g

    def stop(self, t):
        """SIGINT while idle after an event: the tool ends at once with status 0."""
        t.sigint()
        self.assertEqual(t.wait_exit(), 0, t.describe())

    def script(self, name, text):
        p = self.path(name)
        with open(p, "w") as f:
            f.write(text)
        os.chmod(p, 0o755)
        return p


def lowest_free_fd(pid):
    used = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
    fd = 0
    while fd in used:
        fd += 1
    return fd


def set_nofile(pid, soft):
    _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
