"""End-to-end: tend where operators run it: as a container's init, under a service
manager that ignores SIGPIPE, short of memory, and without /proc."""

import os
import signal
import subprocess
import tempfile
import threading
import unittest

from tend_harness import BIN, DEADLINE, SEP, Tend, TendCase, create, wait_until


class Started(Tend):
    """tend started through `prefix` (which ends by exec-ing it, or forks it as
    unshare -f does), with Popen's restore_signals as given: False hands tend
    the SIGPIPE that Python ignores, as a service manager would."""

    def __init__(self, prefix, args, cwd, restore_signals=True, stdout=subprocess.PIPE):
        self._data = {"out": bytearray(), "err": bytearray()}
        self._cond = threading.Condition()
        self._threads = []
        self.proc = subprocess.Popen(
            [*prefix, BIN, *args], cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
            restore_signals=restore_signals, start_new_session=True)
        if stdout == subprocess.PIPE:
            self._read(self.proc.stdout, "out")
        self._read(self.proc.stderr, "err")


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def group_gone(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return True
    return False


def has_watch(pid):
    try:
        for fd in os.listdir(f"/proc/{pid}/fdinfo"):
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                if "inotify wd" in f.read():
                    return True
    except OSError:
        pass
    return False


def can_run(argv):
    try:
        return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=DEADLINE).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class StartedCase(TendCase):
    def start_through(self, prefix, args, **kw):
        t = Started(prefix, args, self.root, **kw)
        self.addCleanup(t.close)
        return t


class Services(StartedCase):
    def test_reader_gone_ends_the_tool_also_with_sigpipe_ignored(self):
        # systemd services and some CI runners start programs with SIGPIPE
        # ignored: a write then fails with EPIPE instead, and the tool must
        # still end rather than run the command for nobody.
        for restore in (True, False):
            with self.subTest(sigpipe="default" if restore else "ignored"):
                r, w = os.pipe()
                t = self.start_through([], ["-path", "w", "--", "echo", "x"], restore_signals=restore, stdout=w)
                os.close(w)
                with os.fdopen(r, "rb") as reader:
                    self.assertEqual(reader.readline(), SEP + b"\n")
                    t.wait_watching()
                # The reader has gone; the next change's output finds nobody.
                create(os.path.join(self.w, f"f{restore}"))
                self.assertEqual(t.wait_exit(), -signal.SIGPIPE, t.describe())
                self.assertEqual(t.messages(), [f"Update:  w/f{restore}".encode()])

    def test_as_process_one_sigterm_and_sighup_end_the_tool_and_its_command(self):
        if not can_run(["unshare", "-p", "-f", "--mount-proc", "true"]):
            self.skipTest("needs a PID namespace of its own (root, or user namespaces)")
        for sig, status in ((signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(signal=sig.name):
                started = self.path(f"started-{sig.name}")
                t = self.start_through(["unshare", "-p", "-f", "--mount-proc"],
                                       ["-path", "w", "--", "sh", "-c", f"touch {started}; exec sleep 600"])
                tend = wait_until(lambda: (c := children(t.proc.pid)) and c[0], "tend under unshare")
                wait_until(lambda: has_watch(tend), "the watch")
                create(os.path.join(self.w, f"f-{sig.name}"))
                wait_until(lambda: os.path.exists(started), "the command's start")
                os.kill(tend, sig)
                # unshare passes its child's exit status on.
                self.assertEqual(t.wait_exit(), status, t.describe())
                # The namespace's other processes, the command among them, end with its init.
                wait_until(lambda: group_gone(t.proc.pid), "the command's end")

    def test_sigterm_keeps_its_default_action_when_not_process_one(self):
        t = self.start(["-path", "w", "--", "true"])
        t.wait_watching()
        t.proc.send_signal(signal.SIGTERM)
        self.assertEqual(t.wait_exit(), -signal.SIGTERM, t.describe())


def oom_score(pid):
    with open(f"/proc/{pid}/oom_score") as f:
        return int(f.read())


def meminfo_bytes(key):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


class Memory(StartedCase):
    def test_held_output_counts_toward_the_tool_when_the_kernel_must_end_one(self):
        # Under memory pressure the kernel ends the process with the highest
        # score; output the tool holds must raise the tool's, not a bystander's.
        size = 512 << 20
        started = self.path("started")
        t = self.start(["-path", "w", "--", "sh", "-c", f"head -c {size} /dev/zero; touch {started}; exec sleep 600"],
                       stdout=subprocess.DEVNULL)
        t.wait_watching()
        idle = oom_score(t.proc.pid)
        # The score adds two thirds of the process's memory in thousandths of RAM and swap.
        expected = size * 1000 * 2 // 3 // (meminfo_bytes("MemTotal") + meminfo_bytes("SwapTotal"))
        create(os.path.join(self.w, "f"))
        wait_until(lambda: os.path.exists(started), "the whole output")
        wait_until(lambda: oom_score(t.proc.pid) >= idle + expected * 9 // 10,
                   f"a score near {idle} + {expected} (now {oom_score(t.proc.pid)})")

    def test_without_proc_a_memory_cgroups_limit_still_bounds_held_output(self):
        # A minimal container: no /proc, and the memory cgroup's own files at
        # the root of its mount. Past the limit the kernel would end the tool.
        if os.geteuid() != 0 or not can_run(["unshare", "-m", "true"]):
            self.skipTest("needs root and a mount namespace of its own")
        parent = None
        with open("/proc/self/cgroup") as f:
            for line in f:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                if "memory" in controllers.split(","):
                    parent = "/sys/fs/cgroup/memory" + path.rstrip("/")
        if parent is None or not os.path.isfile(os.path.join(parent, "memory.limit_in_bytes")):
            self.skipTest("no cgroup v1 memory hierarchy mounted at /sys/fs/cgroup/memory")
        try:
            group = tempfile.mkdtemp(prefix="tend-test-", dir=parent)
        except OSError as e:
            self.skipTest(f"cannot make a memory cgroup: {e}")
        self.addCleanup(lambda: wait_until(lambda: self.remove_cgroup(group), f"{group} removed"))
        with open(os.path.join(group, "memory.limit_in_bytes"), "w") as f:
            f.write(str(512 << 20))
        script = ("echo $$ > \"$1\"/cgroup.procs && mount --make-rprivate / && "
                  "mount --bind \"$1\" /sys/fs/cgroup/memory && mount -t tmpfs none /proc && "
                  "shift && exec \"$@\"")
        t = self.start_through(["unshare", "-m", "sh", "-c", script, "sh", group],
                               ["-path", "w", "--", "head", "-c", str(1 << 30), "/dev/zero"],
                               stdout=subprocess.DEVNULL)
        # sh and unshare exec: the process is tend's from the start of the watch.
        wait_until(lambda: has_watch(t.proc.pid), "the watch")
        create(os.path.join(self.w, "f"))
        t.wait_for(lambda t: b"(output dropped)" in t.err, "the output dropped")
        self.assertIsNone(t.proc.poll(), t.describe())
        self.assertEqual(t.messages()[-1], b"error: read |0: cannot allocate memory (output dropped)")

    @staticmethod
    def remove_cgroup(group):
        try:
            os.rmdir(group)
            return True
        except FileNotFoundError:
            return True
        except OSError:
            return False


if __name__ == "__main__":
    unittest.main()
