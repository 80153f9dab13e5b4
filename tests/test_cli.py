"""End-to-end: the command line, the usage text and start-up failures."""

import datetime
import os
import time
import unittest

from tend_harness import BIN, SEP, TendCase, create, log_messages, usage

# The events every watch subscribes, by their <sys/inotify.h> names.
IN_MODIFY, IN_ATTRIB, IN_MOVED_FROM, IN_MOVED_TO = 0x2, 0x4, 0x40, 0x80
IN_CREATE, IN_DELETE, IN_DELETE_SELF, IN_MOVE_SELF = 0x100, 0x200, 0x400, 0x800
# <linux/time.h>; the time module names no constant for it.
CLOCK_REALTIME_COARSE = 5
WATCH_MASK = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF


def message(text):
    """An option error: the message line, then the usage text."""
    return lambda argv0: text.encode() + b"\n" + usage(argv0)


def fatal(text):
    return text.encode()


HELP = usage

# Arguments -> standard error (usage text, message + usage, or one fatal log
# line), exit status. A fatal start-up may follow the loop's first separator.
STARTUP = [
    ([], fatal("path is empty"), 1),
    (["-h"], HELP, 0),
    (["-help"], HELP, 0),
    (["--help"], HELP, 0),
    (["--h"], HELP, 0),
    (["-help=1"], HELP, 0),
    (["-h=no", "-Path"], HELP, 0),
    (["-path"], message("flag needs an argument: -path"), 2),
    (["-path=", "--", "true"], fatal("path is empty"), 1),
    (["-err", "false", "-path", "w", "--", "true"], fatal("path is empty"), 1),
    (["-err=no", "-path", "w", "--", "true"],
     message('invalid boolean value "no" for -err: parse error'), 2),
    (["-err=", "-path", "w", "--", "true"],
     message('invalid boolean value "" for -err: parse error'), 2),
    (["-stdo=q\"\\\t\x01\x7f", "-path", "w"],
     message('invalid boolean value "q\\"\\\\\\t\\x01\\x7f" for -stdo: parse error'), 2),
    (["--", "true", "-path", "w"], fatal("path is empty"), 1),
    (["-", "-path", "w", "--", "true"], fatal("path is empty"), 1),
    (["-Path", "w", "--", "true"], message("flag provided but not defined: -Path"), 2),
    (["-path=w", "-x=1"], message("flag provided but not defined: -x"), 2),
    (["-x\n2026/01/01 00:00:00 Update:  forged\u202e"],
     message("flag provided but not defined: -x\\n2026/01/01 00:00:00 Update:  forged\\u202e"), 2),
    (["---path=w", "--", "true"], message("bad flag syntax: ---path=w"), 2),
    (["-=w"], message("bad flag syntax: -=w"), 2),
    (["-path", "--", "true"], fatal("no such file or directory"), 1),
    (["-path", "/does/not/exist", "--", "true"], fatal("no such file or directory"), 1),
    (["-path", "w/notes.txt/x", "--", "true"], fatal("not a directory"), 1),
]


class CommandLine(TendCase):
    def test_startup_outcomes(self):
        with open(self.path("w", "notes.txt"), "w"):
            pass
        for args, expect, status in STARTUP:
            with self.subTest(args=args):
                t = self.start(args)
                self.assertEqual(t.wait_exit(), status, t.describe())
                if callable(expect):
                    # Help and option errors come before the loop starts.
                    self.assertEqual(t.err, expect(BIN), t.describe())
                    self.assertEqual(t.out, b"", t.describe())
                else:
                    self.assertEqual(log_messages(t.err), [expect], t.describe())
                    # The path is tested and added before the loop prints its first separator.
                    self.assertEqual(t.out, b"", t.describe())

    def test_log_header_in_local_time(self):
        """In a zone with an offset the header is that zone's time, not UTC. A
        rule string in TZ needs no zone files: XYZ-5:30 is 5 h 30 min east."""
        offset = datetime.timedelta(hours=5, minutes=30)
        # time(2) reads the coarse clock, up to a tick behind time.time().
        before = int(time.clock_gettime(CLOCK_REALTIME_COARSE))
        t = self.start([], env=dict(os.environ, TZ="XYZ-5:30"))
        self.assertEqual(t.wait_exit(), 1, t.describe())
        after = int(time.time())
        header = t.err[:len("YYYY/MM/DD hh:mm:ss")].decode()
        self.assertEqual(log_messages(t.err), [b"path is empty"], t.describe())
        utc = datetime.timezone.utc
        local = [(datetime.datetime.fromtimestamp(s, utc) + offset).strftime("%Y/%m/%d %H:%M:%S")
                 for s in range(before, after + 1)]
        self.assertIn(header, local, t.describe())

    def test_usage_names_the_invocation_as_typed(self):
        for argv0 in ["./tend", "tend", "some dir/tend-é"]:
            with self.subTest(argv0=argv0):
                t = self.start(["-help"], argv0=argv0)
                self.assertEqual(t.wait_exit(), 0, t.describe())
                self.assertEqual(t.err, usage(argv0))

    def test_watched_entry(self):
        os.mkdir(self.path("a"))
        os.mkdir(self.path("b"))
        with open(self.path("notes.txt"), "w"):
            pass
        cmd = ["--", "printf", "ran"]
        # Arguments, the entry that must be the only one watched, the file
        # changed (appended to when it is the watched file, else created), the
        # Update path.
        cases = [
            (["-path", "a", "-path", "b", *cmd], "b", "b/f", b"b/f"),
            (["--path=a", *cmd], "a", "a/f", b"a/f"),
            (["-path", "a", "extra", *cmd], "a", "a/f", b"a/f"),
            (["-stdo=1", "-err=t", "-path", "./a/", *cmd], "a", "a/f", b"a/f"),
            (["-path", "a//b/..", *cmd], "a", "a/f", b"a/f"),
            (["-path", "a/..", *cmd], ".", "f", b"./f"),
            (["-path", "notes.txt", *cmd], "notes.txt", "notes.txt", b"notes.txt"),
        ]
        for args, entry, change, update in cases:
            with self.subTest(args=args):
                target = self.path(change)
                if entry != change and os.path.exists(target):  # left by the case before
                    os.unlink(target)
                t = self.start(args)
                [(_, ino, mask)] = t.wait_watching(1)
                self.assertEqual(ino, os.stat(self.path(entry)).st_ino)
                self.assertEqual(mask & 0xFFF, WATCH_MASK)
                if change == entry:
                    with open(target, "a") as f:
                        f.write("x")
                else:
                    create(target)
                # The Update line and the separator after the run come through
                # different pipes: wait for both.
                t.wait_for(lambda t: t.separators() == 2 and t.updates(), "the run's end")
                self.assertEqual(t.updates(), [b"Update:  " + update], t.describe())
                self.assertEqual(t.out, SEP + b"\nran\n" + SEP + b"\n")
                self.stop(t)


if __name__ == "__main__":
    unittest.main()
