"""End-to-end: change events, command runs and what each run reports."""

import fcntl
import os
import unittest

from tend_harness import EMULATOR, SEP, TendCase, create, mask_headers, wait_until

NOT_FOUND = b"executable file not found in $PATH"

# Arguments (w is the watched directory; a file w/f is created) -> what follows
# the Update line up to the next separator, log headers shown as "LOG ".
REPORTS = [
    ("output and newline", ["-path", "w", "--", "printf", "word\\n"], b"word\n\n"),
    ("output without newline", ["-path", "w", "--", "printf", "word"], b"word\n"),
    ("no output", ["-path", "w", "--", "true"], b"\n"),
    ("exit status", ["-path", "w", "--", "sh", "-c", "printf out; exit 3"],
     b"LOG error: exit status 3\nout\n"),
    ("err false", ["-err=false", "-path", "w", "--", "sh", "-c", "printf out; exit 3"], b"out\n"),
    ("stdo false", ["-stdo=0", "-path", "w", "--", "sh", "-c", "printf out; exit 3"],
     b"LOG error: exit status 3\n"),
    ("both false", ["-stdo=0", "-err=F", "-path", "w", "--", "sh", "-c", "printf out; exit 3"], b""),
    ("standard error unseen", ["-path", "w", "--", "sh", "-c", "echo secret >&2; exit 1"],
     b"LOG error: exit status 1\n\n"),
    ("killed", ["-path", "w", "--", "sh", "-c", "kill -KILL $$"], b"LOG error: signal: killed\n\n"),
    ("no --", ["-path", "w"], b'LOG error: exec: "-path": ' + NOT_FOUND + b"\n\n"),
    ("-- last", ["-path", "w", "--"], b"LOG error: exec: no command\n\n"),
    ("empty name", ["-path", "w", "--", ""], b"LOG error: exec: no command\n\n"),
    ("second -- is an argument", ["-path", "w", "--", "printf", "%s|", "a", "--", "b"], b"a|--|b|\n"),
    ("-- as the path", ["-path", "--", "--", "x", "y"], b"x|y|\n"),
]


class Runs(TendCase):
    def setUp(self):
        super().setUp()
        # A program named "--" for the case where "--" is the value of -path.
        os.mkdir(self.path("bin"))
        self.script("bin/--", "#!/bin/sh\nprintf '%s|' \"$@\"\n")
        os.mkdir(self.path("--"))
        self.env = dict(os.environ, PATH=self.path("bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))

    def test_reports(self):
        for name, args, expect in REPORTS:
            with self.subTest(name):
                watched = "--" if args[1] == "--" else "w"
                change = os.path.join(watched, "f")
                if os.path.exists(self.path(change)):  # left by a case that failed
                    os.unlink(self.path(change))
                t = self.start(args, env=self.env, merged=True)
                t.wait_ready()
                create(self.path(change))
                update = b"Update:  " + change.encode() + b"\n"
                t.wait_for(lambda t: update in t.out and t.separators() == 2, "the run's end")
                out = mask_headers(t.out)
                self.assertEqual(out, SEP + b"\nLOG " + update + expect + SEP + b"\n")
                self.assertNotIn(b"secret", out)
                self.stop(t)

    def test_changes_during_a_run_each_run_after_the_last(self):
        gate = self.gate()
        # The lock directory shows an overlap of two runs, were there one.
        t = self.start(["-path", "w", "--", "sh", "-c",
                        'mkdir lock || printf overlap; read n < gate; rmdir lock; printf "run $n"'],
                       merged=True)
        t.wait_ready()
        names = ["a", "b", "c", "d"]
        create(os.path.join(self.w, names[0]))
        t.wait_for(lambda t: b"Update:  w/a\n" in t.out, "the first run")
        for name in names[1:]:
            create(os.path.join(self.w, name))
        for n, name in enumerate(names, 1):
            # The Update line comes after the previous run ended, so the command
            # reading the gate now is this run's.
            t.wait_for(lambda t: f"Update:  w/{name}\n".encode() in t.out, f"the run for {name}")
            gate.release(f"{n}\n".encode())
        t.wait_separators(5)
        expect = SEP + b"\n" + b"".join(
            f"LOG Update:  w/{name}\nrun {n}\n".encode() + SEP + b"\n" for n, name in enumerate(names, 1))
        self.assertEqual(mask_headers(t.out), expect)
        self.stop(t)

    def test_sigint_during_a_run_ends_at_once_without_output(self):
        # The command is neither waited for nor stopped: it still waits on its gate.
        self.gate()
        t = self.start(["-path", "w", "--", "sh", "-c", "printf partial; echo $$ > started; read x < gate"])
        t.wait_ready()
        create(os.path.join(self.w, "f"))
        wait_until(lambda: os.path.exists(self.path("started")) and os.path.getsize(self.path("started")) > 0,
                   "the command to start")
        t.sigint()
        self.assertEqual(t.wait_exit(), 0, t.describe())
        self.assertEqual(t.out, SEP + b"\n")
        self.assertEqual(t.messages(), [b"Update:  w/f"])
        with open(self.path("started")) as f:
            command = int(f.read())
        with open(f"/proc/{command}/stat") as f:
            self.assertNotIn(f.read().rsplit(")", 1)[1].split()[0], ("Z", "X"), "the command should still run")

    def test_sigint_while_idle_after_an_event_ends_at_once(self):
        t = self.start(["-path", "w", "--", "true"])
        t.wait_ready()
        create(os.path.join(self.w, "f"))
        t.wait_separators(2)
        t.sigint()
        self.assertEqual(t.wait_exit(), 0, t.describe())
        self.assertEqual(t.out, SEP + b"\n\n" + SEP + b"\n")
        self.assertEqual(t.messages(), [b"Update:  w/f"])

    def test_sigint_while_idle_before_any_event_ends_at_once(self):
        t = self.start(["-path", "w", "--", "true"])
        t.wait_ready()
        t.sigint()
        self.assertEqual(t.wait_exit(), 0, t.describe())
        self.assertEqual(t.out, SEP + b"\n")
        self.assertEqual(t.messages(), [])

    def test_one_thread_idle_and_during_a_run(self):
        if EMULATOR:
            self.skipTest("qemu-user runs a thread of its own beside the program it emulates")
        self.gate()
        t = self.start(["-path", "w", "--", "sh", "-c", ": > started; read x < gate"])
        t.wait_ready()

        def threads():
            with open(f"/proc/{t.proc.pid}/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
        self.assertEqual(threads(), 1)
        create(os.path.join(self.w, "f"))
        wait_until(lambda: os.path.exists(self.path("started")), "the command to start")
        self.assertEqual(threads(), 1)
        self.stop(t)

    def test_directory_created_later_is_watched(self):
        t = self.start(["-path", "w", "--", "true"])
        t.wait_ready()
        os.mkdir(os.path.join(self.w, "sub"))
        t.wait_update(b"w/sub")
        self.assertEqual(len(t.watches()), 2)
        create(os.path.join(self.w, "sub", "x"))
        t.wait_update(b"w/sub/x")
        self.assertEqual(t.updates(), [b"Update:  w/sub", b"Update:  w/sub/x"])
        self.stop(t)

    def test_update_line_shows_the_name_escaped(self):
        names = [
            (b"esc\x1b[31m", b"esc\\x1b[31m"),
            (b"tab\there\r", b"tab\\there\\r"),
            (b"bell\x07del\x7f", b"bell\\adel\\x7f"),
            # 8-bit CSI, C1 NEL, the line separator, a right-to-left override.
            (b"csi\x9b31m", b"csi\\x9b31m"),
            ("nel\u0085ls\u2028".encode(), b"nel\\u0085ls\\u2028"),
            ("rlo\u202etxt.exe".encode(), b"rlo\\u202etxt.exe"),
            # A backslash and a letter must not pass for an escaped newline.
            (b"a\\nb", b"a\\\\nb"),
            (b"not utf-8 \xff\xfe", b"not utf-8 \\xff\\xfe"),
            (b"with blanks, (punctuation) & \"quotes\"", b"with blanks, (punctuation) & \"quotes\""),
            ("née ☃ 名前 имя".encode(), "née ☃ 名前 имя".encode()),
        ]
        t = self.start(["-path", "w", "--", "true"])
        t.wait_ready()
        for name, _ in names:
            create(os.path.join(self.w.encode(), name))
        # A newline and a log header in a path: the header's slashes make it
        # two directories deep, each watched before the next is made in it.
        forged = "x\n2026/01/01 00:00:00 Update:  forged"
        parts = forged.split("/")
        for depth in range(1, len(parts)):
            os.mkdir(os.path.join(self.w, *parts[:depth]))
            t.wait_watching(1 + depth)
        create(os.path.join(self.w, forged))
        shown = [b"x\\n2026", b"x\\n2026/01", b"x\\n2026/01/01 00:00:00 Update:  forged"]
        expect = [b"Update:  w/" + s for _, s in names] + [b"Update:  w/" + s for s in shown]
        t.wait_for(lambda t: len(t.updates()) >= len(expect), f"{len(expect)} Update lines")
        self.assertEqual(t.messages(), expect)
        self.stop(t)

    def test_large_output_arrives_whole_through_a_pipe_and_in_a_file_opened_for_appending(self):
        # Megabytes printed in one go must reach a pipe and ">> log" whole.
        size = 3_000_000
        body = b"x" * size
        want = SEP + b"\n" + body + b"\n" + SEP + b"\n"
        cmd = ["-path", "w", "--", "sh", "-c", f"head -c {size} /dev/zero | tr '\\0' x"]
        for where in ("pipe", "appended file"):
            with self.subTest(where=where):
                log = self.path("log.txt")
                fd = None
                if where == "appended file":
                    with open(log, "wb") as f:
                        f.write(b"earlier\n")
                    fd = os.open(log, os.O_WRONLY | os.O_APPEND)
                try:
                    t = self.start(cmd, stdout=fd)
                finally:
                    if fd is not None:
                        os.close(fd)

                def got(t):
                    if fd is None:
                        return t.out
                    with open(log, "rb") as f:
                        return f.read().removeprefix(b"earlier\n")

                # The first separator may come before the watch is in place.
                t.wait_watching(1)
                t.wait_for(lambda t: got(t).startswith(SEP), "the first separator")
                create(os.path.join(self.w, where.replace(" ", "-")))
                t.wait_for(lambda t: len(got(t)) >= len(want), f"{len(want)} bytes of output")
                self.assertTrue(got(t) == want, f"{len(got(t))} bytes, not as expected")
                if fd is None:
                    # The pipe is the user's: the tool leaves its size as it was made.
                    self.assertEqual(fcntl.fcntl(t.proc.stdout.fileno(), fcntl.F_GETPIPE_SZ), 1 << 16)
                self.stop(t)

    def test_command_gets_the_cpus_the_tool_has_at_that_moment(self):
        # The command inherits the tool's CPU mask as it is when the command
        # starts: a build run with make -j is not narrowed by anything the tool
        # does, and a mask changed later (taskset -a -p, a cpuset) reaches it.
        def allowed(status):
            return next(line for line in status.splitlines() if line.startswith(b"Cpus_allowed_list:"))

        with open("/proc/self/status", "rb") as f:
            own = allowed(f.read())
        t = self.start(["-path", "w", "--", "cat", "/proc/self/status"])
        t.wait_ready()
        create(os.path.join(self.w, "a"))
        t.wait_separators(2)
        first = min(os.sched_getaffinity(0))
        for tid in os.listdir(f"/proc/{t.proc.pid}/task"):
            os.sched_setaffinity(int(tid), {first})
        create(os.path.join(self.w, "b"))
        t.wait_separators(3)
        runs = [allowed(block) for block in t.out.split(SEP + b"\n") if b"Cpus_allowed_list" in block]
        self.assertEqual(runs, [own, f"Cpus_allowed_list:\t{first}".encode()], t.describe())
        self.stop(t)


if __name__ == "__main__":
    unittest.main()
