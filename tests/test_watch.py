"""End-to-end: what stays watched: directories moved in (deep trees, links swapped in, the watch
limit) and a directory made again where an older one's removal is still to come."""

import ctypes
import os
import subprocess
import threading
import unittest

from tend_harness import BIN, EMULATOR, Tend, TendCase, create

_libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD = -100
RENAME_EXCHANGE = 2


def exchange(a, b):
    """Swaps two names in one step, as renameat2(RENAME_EXCHANGE) does."""
    if _libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def make_chain(top, name, depth):
    """depth nested directories called name below top, made through descriptors:
    their path texts outgrow what the kernel takes."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir(name, dir_fd=fd)
            below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
    finally:
        os.close(fd)


def remove_chain(top, name):
    """Removes what make_chain made, and the files put in it, from the bottom
    up, through descriptors. Nothing when top is not there."""
    try:
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    except FileNotFoundError:
        return
    depth = 0
    while True:
        try:
            below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        except OSError:
            break
        os.close(fd)
        fd = below
        depth += 1
    for _ in range(depth):
        for entry in os.listdir(fd):
            if entry != name:
                os.unlink(entry, dir_fd=fd)
        up = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = up
        os.rmdir(name, dir_fd=fd)
    os.close(fd)


class Wrapped(Tend):
    """The tool started by a shell line that ends by exec'ing it ("$@"), so that
    the process, its pid and its pipes are the tool's own."""

    def __init__(self, prefix, args, cwd):
        self._data = {"out": bytearray(), "err": bytearray()}
        self._cond = threading.Condition()
        self._threads = []
        self.proc = subprocess.Popen(
            [*prefix, *EMULATOR, BIN, *args], cwd=cwd, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self._read(self.proc.stdout, "out")
        self._read(self.proc.stderr, "err")


class Walk(TendCase):
    def start_wrapped(self, prefix, args):
        t = Wrapped(prefix, args, self.root)
        self.addCleanup(t.close)
        return t

    def test_tree_deeper_than_path_texts_go_under_a_small_stack(self):
        # 2 100 levels of "d" moved in: the walk must neither need a stack frame
        # per level (the stack is as small as ulimit -s) nor a descriptor per
        # level; it watches every level whose path text the
        # kernel still takes and reports the first one it doesn't.
        os.mkdir(self.path("stage"))
        os.mkdir(self.path("stage", "tree"))
        make_chain(self.path("stage", "tree"), "d", 2100)
        self.addCleanup(remove_chain, self.path("stage", "tree"), "d")
        self.addCleanup(remove_chain, self.path("w", "tree"), "d")
        t = self.start_wrapped(["sh", "-c", 'ulimit -s 512 && exec "$@"', "sh"], ["-path", "w", "--", "true"])
        t.wait_ready()
        os.rename(self.path("stage", "tree"), self.path("w", "tree"))
        t.wait_for(lambda t: t.proc.poll() is not None or b"Update:  w/tree" in t.updates(), "the Update line")
        self.assertIsNone(t.proc.poll(), t.describe())
        levels = (4095 - len("w/tree")) // 2
        t.wait_watching(2 + levels)
        too_long = "w/tree" + "/d" * (levels + 1)
        self.assertEqual(t.messages(), [b"error: watch " + too_long.encode() + b": file name too long",
                                        b"Update:  w/tree"])
        create(self.path("w", "tree", "d", "probe"))
        t.wait_update(b"w/tree/d/probe")
        self.stop(t)

    def test_a_link_swapped_in_never_leads_a_watch_outside(self):
        # x and y trade places over and over, y being a link to a directory
        # outside: whatever the walk for either name meets, it watches nothing
        # out there, and nothing out there is reported.
        outside = self.path("outside")
        os.makedirs(os.path.join(outside, "sub"))
        os.makedirs(self.path("w", "x", "sub"))
        # Listing this many names keeps each walk of x busy for a while.
        for i in range(5000):
            create(self.path("w", "x", f"f{i:04d}"))
        os.symlink(outside, self.path("w", "y"))
        forbidden = {os.stat(outside).st_ino, os.stat(os.path.join(outside, "sub")).st_ino}
        t = self.start(["-path", "w", "--", "true"])
        t.wait_ready()
        # The watcher takes up the next record, and walks it when it is
        # a creation, as soon as the loop has taken the one before: a swap right
        # after each Update line meets that walk under way.
        create(self.path("w", "go"))
        for n in range(1, 41):
            t.wait_for(lambda t: len(t.updates()) >= n, f"{n} Update lines")
            exchange(self.path("w", "x"), self.path("w", "y"))
        # Records of one instance keep their order: once the sentinel's Update
        # line is there, every walk that the swaps caused is over. Some hundred
        # events are still to be handled: the wait goes on while they are.
        create(self.path("w", "sentinel"))
        while b"Update:  w/sentinel" not in t.updates():
            n = len(t.updates())
            t.wait_for(lambda t: len(t.updates()) > n, "the tool to handle one more event")
        watched = {ino for _, ino, _ in t.watches()}
        self.assertFalse(watched & forbidden, "watches outside the tree")
        create(os.path.join(outside, "probe"))
        create(os.path.join(outside, "sub", "probe"))
        create(self.path("w", "sentinel2"))
        t.wait_update(b"w/sentinel2")
        self.stop(t)
        self.assertEqual([m for m in t.updates() if b"probe" in m], [])
        self.assertEqual([m for m in t.messages() if m.startswith(b"error:")], [])

    def test_watch_limit_reached_is_one_error_line_before_the_update(self):
        # A user namespace of its own has its own count of watches, and its own
        # limit, which its root may lower without touching the machine's.
        limit = 30
        setup = f'echo {limit} > /proc/sys/user/max_inotify_watches && exec "$@"'
        probe = subprocess.run(["unshare", "-U", "-r", "sh", "-c", setup, "sh", "true"],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest(f"no user namespace with a lowered watch limit: {probe.stderr.decode().strip()}")
        os.mkdir(self.path("stage"))
        names = [f"d{i:02d}" for i in range(99)]
        for name in names:
            os.makedirs(self.path("stage", "tree", name))
        t = self.start_wrapped(["unshare", "-U", "-r", "sh", "-c", setup, "sh"], ["-path", "w", "--", "true"])
        t.wait_ready()
        os.rename(self.path("stage", "tree"), self.path("w", "tree"))
        t.wait_update(b"w/tree")
        # w, the tree and the first 28 directories in it; 71 failed.
        watched = limit - 2
        self.assertEqual(len(t.watches()), limit)
        self.assertEqual(t.messages(), [
            f"error: watch w/tree/{names[watched]}: no space left on device (and {len(names) - watched - 1} more)"
            .encode(),
            b"Update:  w/tree"])
        create(self.path("w", "tree", names[-1], "unwatched"))
        create(self.path("w", "tree", names[0], "watched"))
        t.wait_update(f"w/tree/{names[0]}/watched".encode())
        self.stop(t)
        self.assertNotIn(b"unwatched", b"".join(t.updates()))


class Removals(TendCase):
    """An older directory's removal comes after a newer one took its name: it
    must end the older one's watch only. Each Update line of a marker says
    that every record queued before it has been handled."""

    def mark(self, t, name):
        create(os.path.join(self.w, name))
        t.wait_update(b"w/" + name.encode())

    def assert_sub_still_reports(self, t):
        create(self.path("w", "sub", "probe"))
        self.mark(t, "last")
        self.assertIn(b"Update:  w/sub/probe", t.updates())
        self.assertEqual(len(t.watches()), 2, "w and w/sub")

    def test_directory_put_aside_made_again_and_the_old_one_emptied(self):
        os.mkdir(self.path("trash"))
        t = self.start(["-path", "w", "--", "true"])
        t.wait_ready()
        os.mkdir(self.path("w", "sub"))
        self.mark(t, "made")
        os.rename(self.path("w", "sub"), self.path("trash", "sub"))
        os.mkdir(self.path("w", "sub"))
        self.mark(t, "made-again")
        self.assertEqual(len(t.watches()), 3, "w, the new w/sub and the old one in trash")
        os.rmdir(self.path("trash", "sub"))
        self.mark(t, "emptied")
        self.assert_sub_still_reports(t)
        self.stop(t)

    def test_directory_renamed_over_a_watched_one(self):
        # A build that swaps a fresh output directory into place.
        t = self.start(["-path", "w", "--", "true"])
        t.wait_ready()
        os.mkdir(self.path("w", "sub"))
        os.mkdir(self.path("w", "other"))
        self.mark(t, "made")
        self.assertEqual(len(t.watches()), 3)
        os.rename(self.path("w", "other"), self.path("w", "sub"))
        self.mark(t, "swapped")
        self.assert_sub_still_reports(t)
        self.stop(t)

if __name__ == "__main__":
    unittest.main()
