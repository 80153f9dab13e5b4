"""End-to-end: what the command inherits, an interrupt while its execve is held up, the tool as process 1,
output held within memory limits, standard error not held at all."""

import fcntl
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from tend_harness import DEADLINE, EMULATOR, SEP, TendCase, create, mask_headers, stall_mount, wait_until

DROPPED = b"read |0: cannot allocate memory (output dropped)"


def tend_below(wrapper):
    """tend's process id below a program that started it and stays (unshare -f), or None."""
    kids = children(wrapper.proc.pid)
    return kids[0] if kids else None


def children(pid):
    """The children of every thread of pid (an orphan is given to any live thread of its reaper)."""
    found = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                found += [int(c) for c in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        pass
    return found


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def inotify_watches(pid):
    count = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            if os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:inotify":
                with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                    count += sum(1 for line in f if line.startswith("inotify wd:"))
    except (FileNotFoundError, ProcessLookupError):
        return 0
    return count


def sig_line(status, name):
    for line in status.splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1], 16)
    raise AssertionError(f"no {name} in {status!r}")


class Inherited(TendCase):
    def test_command_keeps_ignored_signals_except_interrupt(self):
        # As under nohup, and as a background job of a shell without job
        # control: SIGHUP and SIGINT ignored when the tool starts. Both stay so
        # in the tool; the command keeps SIGHUP ignored but gets SIGINT at its
        # default, so that a Ctrl-C at the terminal reaches it. Nothing is blocked.
        if EMULATOR:
            self.skipTest("qemu-user catches every signal itself: the kernel sees none ignored, "
                          "and a program started from the emulated one inherits none")
        old = {s: signal.signal(s, signal.SIG_IGN) for s in (signal.SIGHUP, signal.SIGINT)}
        try:
            t = self.start(["-path", "w", "--", "grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"])
        finally:
            for s, handler in old.items():
                signal.signal(s, handler)
        t.wait_ready()
        with open(f"/proc/{t.proc.pid}/status") as f:
            self.assertEqual(sig_line(f.read(), "SigIgn") & 0x3, 0x1, "the tool should have SIGHUP ignored")
        create(os.path.join(self.w, "f"))
        t.wait_separators(2)
        self.stop(t)
        out = t.out.split(SEP + b"\n")[1].decode()
        self.assertEqual((sig_line(out, "SigIgn"), sig_line(out, "SigBlk")), (1 << (signal.SIGHUP - 1), 0), out)


class ProcessOne(TendCase):
    def test_orphans_are_reaped_after_each_run(self):
        unshare = shutil.which("unshare")
        if not unshare:
            self.skipTest("no unshare program")
        wrapper = [unshare, "-fp", "--mount-proc"]
        probe = subprocess.run([*wrapper, "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest(f"unshare -fp --mount-proc: {probe.stderr.decode().strip() or probe.returncode}")
        # Each run leaves a background sleep behind, an orphan of process 1;
        # the length of the sleep is read from a file when it starts.
        delay = self.path("delay")
        with open(delay, "w") as f:
            f.write("0.1")
        t = self.start(["-path", "w", "--", "sh", "-c", f'sleep "$(cat {delay})" </dev/null >/dev/null 2>&1 &'],
                       prefix=wrapper)
        pid = wait_until(lambda: (p := tend_below(t)) and inotify_watches(p) == 1 and p, "tend to watch w")
        t.wait_separators(1)
        runs = 5
        for n in range(runs):
            create(os.path.join(self.w, f"f{n}"))
            t.wait_separators(n + 2)
        # Every sleep has ended; those not reaped yet are zombies of process 1.
        wait_until(lambda: all(state(c) == "Z" for c in children(pid)), "the sleeps to end")
        with open(delay, "w") as f:
            f.write("600")
        create(os.path.join(self.w, "last"))
        t.wait_separators(runs + 2)
        zombies = [c for c in children(pid) if state(c) == "Z"]
        self.assertEqual(zombies, [], "orphans left unreaped after the run")
        os.kill(pid, signal.SIGINT)
        self.assertEqual(t.wait_exit(), 0, t.describe())


    def test_sigterm_and_sighup_end_the_tool_and_its_command(self):
        # The kernel gives a namespace's init only the signals it has a
        # handler for: without one, `docker stop` and a hang-up would do nothing.
        wrapper = ["unshare", "-fp", "--mount-proc"]
        if not shutil.which("unshare") or subprocess.run([*wrapper, "true"], capture_output=True).returncode != 0:
            self.skipTest("unshare -fp --mount-proc is not possible here")
        for sig, status in ((signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(sig.name):
                started = self.path(f"started-{sig.name}")
                t = self.start(["-path", "w", "--", "sh", "-c", f"touch {started}; exec sleep 600"], prefix=wrapper)
                pid = wait_until(lambda: (p := tend_below(t)) and inotify_watches(p) == 1 and p, "tend to watch w")
                create(os.path.join(self.w, sig.name))
                wait_until(lambda: os.path.exists(started), "the command to start")
                os.kill(pid, sig)
                # unshare passes on the status its child ended with.
                self.assertEqual(t.wait_exit(), status, t.describe())
                # The kernel ends the namespace's other processes with its init.
                wait_until(lambda: group_gone(t.proc.pid), "the command to end")

    def test_sigterm_inherited_ignored_stays_ignored(self):
        # Whoever starts init with SIGTERM ignored means it, as nohup means
        # SIGHUP: the handler is for a signal left at its default only.
        wrapper = ["unshare", "-fp", "--mount-proc", "env", "--ignore-signal=TERM"]
        if not shutil.which("unshare") or subprocess.run([*wrapper, "true"], capture_output=True).returncode != 0:
            self.skipTest("unshare -fp --mount-proc, then env --ignore-signal, is not possible here")
        t = self.start(["-path", "w", "--", "true"], prefix=wrapper)
        pid = wait_until(lambda: (p := tend_below(t)) and inotify_watches(p) == 1 and p, "tend to watch w")
        t.wait_separators(1)
        os.kill(pid, signal.SIGTERM)
        # A signal is acted on before the process goes on: had SIGTERM ended
        # tend, it would end before the run the next change asks for.
        create(os.path.join(self.w, "after"))
        t.wait_for(lambda t: t.separators() == 2 or t.proc.poll() is not None, "a run or the end")
        self.assertIsNone(t.proc.poll(), t.describe())
        os.kill(pid, signal.SIGINT)
        self.assertEqual(t.wait_exit(), 0, t.describe())

    def test_sigterm_keeps_its_default_action_when_not_process_one(self):
        t = self.start(["-path", "w", "--", "true"])
        t.wait_watching()
        t.proc.send_signal(signal.SIGTERM)
        self.assertEqual(t.wait_exit(), -signal.SIGTERM, t.describe())


F_SETLEASE = getattr(fcntl, "F_SETLEASE", 1024)
F_GETLEASE = getattr(fcntl, "F_GETLEASE", 1025)


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        return sig_line(f.read(), name)


class HeldExec(TendCase):
    """The command's execve held up by its file system, as by a Samba or NFS
    server's lease or a stalled mount: here a write lease the test holds on the
    command file, which the open inside execve must break first. The kernel
    gives the tool, blocked in vfork, back only once that execve returns."""

    def hold_command(self):
        """A command file under a write lease; returns (path, release)."""
        cmd = self.script("cmd", "#!/bin/sh\necho ran\n")
        # The kernel tells the lease's holder of a break by SIGIO, whose default
        # ends it. Caught, not ignored: tend would inherit an ignored one.
        old = signal.signal(signal.SIGIO, lambda *_: None)
        self.addCleanup(signal.signal, signal.SIGIO, old)
        fd = os.open(cmd, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        try:
            fcntl.fcntl(fd, F_SETLEASE, fcntl.F_WRLCK)
        except OSError as e:
            self.skipTest(f"no write lease on the command file: {e.strerror} (needs its owner, root or CAP_LEASE, "
                          "and fs.leases-enable)")

        def release():
            if fcntl.fcntl(fd, F_GETLEASE) != fcntl.F_UNLCK:
                fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
        self.addCleanup(release)
        self.lease = fd
        return cmd, release

    def start_held(self):
        cmd, release = self.hold_command()
        t = self.start(["-path", "w", "--", cmd])
        t.wait_ready()
        create(os.path.join(self.w, "f"))
        # While the break is pending the lease reads as the type it is being broken to.
        wait_until(lambda: fcntl.fcntl(self.lease, F_GETLEASE) != fcntl.F_WRLCK, "the command's execve to be held")
        return t, release

    def test_interrupt_to_the_group_ends_the_tool_at_once(self):
        # A Ctrl-C at the terminal reaches the starting command too, which
        # dies of it where it waits; the kernel then gives the tool back and
        # the tool ends, long before the kernel would break the lease itself.
        with open("/proc/sys/fs/lease-break-time") as f:
            break_time = int(f.read())
        if break_time < 15:
            self.skipTest(f"fs.lease-break-time is {break_time} s: too short to tell an end at once from the "
                          "kernel's breaking of the lease")
        t, _ = self.start_held()
        os.killpg(t.proc.pid, signal.SIGINT)
        self.assertEqual(t.wait_exit(timeout=min(DEADLINE, break_time * 2 / 3)), 0, t.describe())
        self.assertEqual(t.out, SEP + b"\n")

    def test_interrupt_to_the_group_ends_the_tool_while_a_stalled_mount_holds_the_execve(self):
        # A hung NFS or FUSE server: the starting command's look-up waits for
        # it, and only a signal that kills can end that wait. Carrying a
        # handler of the tool's, the command would wait on, and the tool with it.
        mnt = self.path("mnt")
        os.mkdir(mnt)
        stall_mount(self, mnt)
        t = self.start(["-path", "w", "--", os.path.join(mnt, "cmd")])
        t.wait_ready()
        create(os.path.join(self.w, "f"))
        t.wait_update(b"w/f")
        wait_until(lambda: children_of(t.proc.pid), "the command's start")
        os.killpg(t.proc.pid, signal.SIGINT)
        self.assertEqual(t.wait_exit(), 0, t.describe())

    def test_interrupt_to_the_tool_alone_ends_it_once_the_execve_returns(self):
        # The tool waits in vfork, which only SIGKILL cuts short; its own
        # SIGINT waits as pending until the command's execve returns.
        if EMULATOR:
            self.skipTest("qemu-user runs vfork as fork: the tool is not held in the kernel's wait for the exec, "
                          "and its emulator takes the signal at once")
        t, release = self.start_held()
        t.sigint()
        wait_until(lambda: status_field(t.proc.pid, "ShdPnd") & (1 << (signal.SIGINT - 1)),
                   "the interrupt to wait in the tool")
        self.assertIsNone(t.proc.poll(), t.describe())
        release()
        self.assertEqual(t.wait_exit(), 0, t.describe())
        self.assertEqual(t.out, SEP + b"\n")


def children_of(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return f.read().split()


def peak_resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


class StandardErrorNotHeld(TendCase):
    def test_100_mb_to_standard_error_leaves_the_peak_memory_where_it_was(self):
        # Nothing shows a command's standard error, so nothing of it is kept:
        # the second run writes a hundred times what the first did, and the
        # tool's peak resident size stays where the first left it.
        t = self.start(["-path", "w", "--", "sh", "-c", 'head -c "$(cat size)" /dev/zero >&2; echo done'])
        t.wait_ready()
        peaks = []
        for n, size in enumerate([1_000_000, 100_000_000], 2):
            with open(self.path("size"), "w") as f:
                f.write(str(size))
            create(os.path.join(self.w, f"f{n}"))
            t.wait_separators(n)
            peaks.append(peak_resident_kib(t.proc.pid))
        self.assertEqual(t.messages(), [b"Update:  w/f2", b"Update:  w/f3"])
        self.assertEqual(t.out, SEP + b"\n" + (b"done\n\n" + SEP + b"\n") * 2)
        # Slack for the allocator's choices, a sanitizer's among them (its
        # quarantine gives each run's buffers fresh memory): far below the
        # 100 000 KiB that holding the stream would take.
        self.assertLessEqual(peaks[1] - peaks[0], 256, f"peak resident KiB after each run: {peaks}")
        self.stop(t)


def group_gone(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return True
    return False


def cgroup_mounts():
    """(type, mount point) of the cgroup2 mount and the v1 memory mount."""
    found = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            tail = fields[fields.index("-") + 1:]
            if tail[0] == "cgroup2":
                found.setdefault("v2", fields[4])
            elif tail[0] == "cgroup" and "memory" in tail[2].split(","):
                found.setdefault("v1", fields[4])
    return found


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def make_memory_cgroup(limit):
    """A fresh memory cgroup at the root of a hierarchy, limited to `limit`
    bytes without swap: (directory, the file that takes a process id), or
    (None, the reason there is none)."""
    mounts = cgroup_mounts()
    v2 = mounts.get("v2")
    if v2:
        try:
            with open(os.path.join(v2, "cgroup.subtree_control")) as f:
                has_memory = "memory" in f.read().split()
        except OSError:
            has_memory = False
        if has_memory:
            d = tempfile.mkdtemp(prefix="tend-e2e-", dir=v2)
            write(os.path.join(d, "memory.max"), str(limit))
            if os.path.exists(os.path.join(d, "memory.swap.max")):
                write(os.path.join(d, "memory.swap.max"), "0")
            return d, os.path.join(d, "cgroup.procs")
    v1 = mounts.get("v1")
    if v1:
        d = tempfile.mkdtemp(prefix="tend-e2e-", dir=v1)
        write(os.path.join(d, "memory.limit_in_bytes"), str(limit))
        if os.path.exists(os.path.join(d, "memory.memsw.limit_in_bytes")):
            write(os.path.join(d, "memory.memsw.limit_in_bytes"), str(limit))
        return d, os.path.join(d, "cgroup.procs")
    return None, "no cgroup hierarchy with the memory controller"


def remove_cgroup(d):
    # A cgroup goes only once empty; its last process may take a moment to leave.
    def gone():
        try:
            os.rmdir(d)
            return True
        except FileNotFoundError:
            return True
        except OSError:
            return False
    wait_until(gone, f"{d} to be removed")


class MemoryCgroup(TendCase):
    def test_output_past_the_limit_is_dropped_and_the_tool_goes_on(self):
        limit = 256 << 20
        try:
            cgroup, procs = make_memory_cgroup(limit)
        except OSError as e:
            self.skipTest(f"cannot make a memory cgroup: {e}")
        if cgroup is None:
            self.skipTest(procs)
        # Cleanups run last first: the tool and its command (in the tool's
        # session) end before the cgroup they were the only members of goes.
        self.addCleanup(remove_cgroup, cgroup)
        with open(self.path("big"), "w"):
            pass
        # The first run writes 1 GiB, four times the cgroup; the next only a word.
        t = self.start(["-path", "w", "--", "sh", "-c",
                        "if rm big 2>/dev/null; then head -c 1073741824 /dev/zero; else echo small; fi"],
                       merged=True)
        t.wait_ready()
        write(procs, str(t.proc.pid))
        create(os.path.join(self.w, "f1"))
        # Capturing and dropping 1 GiB takes seconds, many more when sanitized;
        # the kernel's OOM killer would end the tool at once instead.
        t.wait_for(lambda t: t.separators() >= 2 or t.proc.poll() is not None, "the first run's end", 10 * DEADLINE)
        self.assertIsNone(t.proc.poll(), "the tool ended" + t.describe())
        create(os.path.join(self.w, "f2"))
        t.wait_separators(3)
        self.assertEqual(mask_headers(t.out), SEP + b"\n"
                         + b"LOG Update:  w/f1\nLOG error: " + DROPPED + b"\n\n" + SEP + b"\n"
                         + b"LOG Update:  w/f2\nsmall\n\n" + SEP + b"\n")
        self.stop(t)

    def test_without_proc_the_cgroup_at_the_mounts_root_bounds_held_output(self):
        # A minimal container: no /proc, and its own memory cgroup's files at
        # the root of the cgroup mount. Past the limit the kernel would end the tool.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a mount namespace")
        try:
            cgroup, procs = make_memory_cgroup(512 << 20)
        except OSError as e:
            self.skipTest(f"cannot make a memory cgroup: {e}")
        if cgroup is None:
            self.skipTest(procs)
        self.addCleanup(remove_cgroup, cgroup)
        mount = "/sys/fs/cgroup" if os.path.exists(os.path.join(cgroup, "memory.max")) else "/sys/fs/cgroup/memory"
        script = ('echo $$ > "$1" && mount --make-rprivate / && mount --bind "$2" "$3" && '
                  'mount -t tmpfs none /proc && shift 3 && exec "$@"')
        t = self.start(["-path", "w", "--", "sh", "-c", "head -c 1073741824 /dev/zero; echo"],
                       prefix=["unshare", "-m", "sh", "-c", script, "sh", procs, cgroup, mount])
        # unshare -m and sh exec: the process is tend's once it watches.
        wait_until(lambda: inotify_watches(t.proc.pid) == 1, "tend to watch w")
        create(os.path.join(self.w, "f"))
        t.wait_for(lambda t: DROPPED in t.err or t.proc.poll() is not None, "the run's end", 10 * DEADLINE)
        self.assertIsNone(t.proc.poll(), "the tool ended" + t.describe())
        # Without /proc a sanitized build also warns that it cannot name itself.
        self.assertIn(b" error: " + DROPPED + b"\n", t.err)


def meminfo_bytes(key):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def oom_score(pid):
    with open(f"/proc/{pid}/oom_score") as f:
        return int(f.read())


class OutOfMemoryChoice(TendCase):
    def test_held_output_raises_the_tools_score(self):
        # Under memory pressure the kernel ends the process with the highest
        # score: output the tool holds must raise the tool's, not a bystander's.
        size = 512 << 20
        held = self.path("held")
        t = self.start(["-path", "w", "--", "sh", "-c", f"head -c {size} /dev/zero; touch {held}; exec sleep 600"],
                       stdout=subprocess.DEVNULL)
        t.wait_watching()
        idle = oom_score(t.proc.pid)
        # The score grows by two thirds of the thousandths of RAM and swap a process holds.
        expected = size * 1000 * 2 // 3 // (meminfo_bytes("MemTotal") + meminfo_bytes("SwapTotal"))
        create(os.path.join(self.w, "f"))
        wait_until(lambda: os.path.exists(held), "the whole output")
        wait_until(lambda: oom_score(t.proc.pid) >= idle + expected * 9 // 10,
                   f"a score near {idle} + {expected}, not {oom_score(t.proc.pid)}")


if __name__ == "__main__":
    unittest.main()
