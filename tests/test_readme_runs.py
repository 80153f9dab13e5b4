"""End-to-end: the runs that the README's table "One save, several runs" states
for everyday tools, measured against the binary. The figures are read from the
table itself, so a row that is wrong, or a change of behaviour that makes it
wrong, fails here.

Each action is measured two ways. Held: a run of the command is kept waiting
while the action happens, so every record of it waits in the kernel and is
looked at afterwards; that is the fewest runs the action can give, the lowest
figure of its row. Quick: the command ends at once, as with `true`, and the
action is measured a few times; a count never falls below the row's lowest
figure, and a row that gives one figure must be met exactly. Where a row gives
a range, its upper end depends on how the tool's writes and tend's reads
interleave, and a loaded machine can pass it, so it is not checked. An action
that writes a file more than once (a rebase, step by step) is measured held
only: a quick run can look at the file while a later step has it removed, and
drop a change of the earlier step.

The ends of a measurement are marked by files created in the watched directory:
the runs counted are the Update lines between the two marks, and each wait is
for a line, with a deadline.
"""

import collections
import os
import re
import shutil
import subprocess
import tarfile

from tend_harness import DEADLINE, TendCase, create, wait_until

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")
QUICK_TRIES = 3


def readme():
    with open(README) as f:
        return f.read()


def table_rows():
    """The cells of each row of the table "One save, several runs"."""
    section = readme().split("\n### One save, several runs\n")[1].split("\n### ")[0]
    rows = [line.strip() for line in section.splitlines() if line.startswith("| ")]
    return [[c.strip() for c in row[1:-1].split(" | ")] for row in rows[1:]]


def row(first_cell):
    found = [cells for cells in table_rows() if cells[0].startswith(first_cell)]
    if len(found) != 1:
        raise AssertionError(f"{len(found)} rows begin with {first_cell!r} in the README's table")
    return found[0]


def figures(text):
    """(lowest, highest) of a figure written "N", "N or M" or "N to M" at the start of text."""
    m = re.match(r"(\d+)(?: (?:or|to) (\d+))?(?!\d)", text)
    if not m:
        raise AssertionError(f"no figure at the start of {text!r}")
    return int(m[1]), int(m[2] or m[1])


def tally(updates):
    """Update lines as name: count, shorter to read in a failure than the lines."""
    names = collections.Counter(u.removeprefix(b"Update:  ").decode(errors="replace") for u in updates)
    return f"{len(updates)} runs: " + ", ".join(f"{os.path.basename(n)} {c}" for n, c in names.items())


class RunsTheReadmeStates(TendCase):
    def setUp(self):
        super().setUp()
        self.hold = self.path("hold")
        self.at_gate = self.path("at-gate")
        self.held_gate = self.gate()
        # Only the run that finds the hold file waits, and it takes the file away.
        command = (f"if [ -e {self.hold} ]; then rm -f {self.hold}; : >{self.at_gate}; "
                   f"read line <{self.held_gate.path}; fi")
        self.t = self.start(["-path", self.w, "--", "sh", "-c", command])
        self.t.wait_ready()
        self.marks = 0

    def file(self, name):
        return os.path.join(self.w, name)

    def write(self, path, text):
        with open(path, "w") as f:
            f.write(text)

    def mark(self):
        self.marks += 1
        path = self.file(f".mark{self.marks}")
        create(path)
        return b"Update:  " + path.encode()

    def runs(self, setup, action, held):
        """The Update lines that action gives; setup's come before the first mark."""
        setup()
        if held:
            self.write(self.hold, "")
            first = self.mark()
            wait_until(lambda: os.path.exists(self.at_gate), "a run waiting at the gate")
            os.unlink(self.at_gate)
            action()
            self.held_gate.release()
        else:
            first = self.mark()
            self.t.wait_for(lambda t: first in t.updates(), f"the line {first!r}")
            action()
        last = self.mark()
        updates = self.t.wait_for(lambda t: last in (u := t.updates()) and u, f"the line {last!r}")
        return updates[updates.index(first) + 1:updates.index(last)]

    def check(self, figure, setup, action, quick=True):
        lowest, highest = figure
        got = self.runs(setup, action, held=True)
        self.assertEqual(len(got), lowest, f"held: {tally(got)}")
        for _ in range(QUICK_TRIES if quick else 0):
            got = self.runs(setup, action, held=False)
            self.assertGreaterEqual(len(got), lowest, f"quick: {tally(got)}")
            if lowest == highest:
                self.assertEqual(len(got), lowest, f"quick: {tally(got)}")

    def run_tool(self, *argv, **kw):
        subprocess.run(argv, check=True, timeout=DEADLINE, **kw)

    def test_touch_cp_mv_sed_and_tar(self):
        a = self.file("a.c")
        other = self.path("other.c")
        self.write(other, "int other;\n")
        moved = self.path("moved.c")
        beside = self.file("b.c")
        archive = self.path("three.tar")
        with tarfile.open(archive, "w") as tar:
            for k in (1, 2, 3):
                member = self.path(f"t{k}.txt")
                self.write(member, f"file {k}\n")
                tar.add(member, arcname=f"t{k}.txt")

        def fresh_a():
            self.write(a, "int x;\n")

        def no_new():
            if os.path.exists(self.file("new")):
                os.unlink(self.file("new"))

        def no_members():
            for k in (1, 2, 3):
                if os.path.exists(self.file(f"t{k}.txt")):
                    os.unlink(self.file(f"t{k}.txt"))

        mv_outside, mv_within = re.match(r"(\d+) from outside the directory, (\d+) from within",
                                         row("`mv` onto a file")[1]).groups()
        cases = [
            ("`touch` of a new file", None, no_new, lambda: self.run_tool("touch", self.file("new"))),
            ("`touch` of an existing file", None, fresh_a, lambda: self.run_tool("touch", a)),
            ("`cp` onto a file", None, fresh_a, lambda: self.run_tool("cp", other, a)),
            ("`mv` onto a file", int(mv_outside),
             lambda: (fresh_a(), self.write(moved, "int moved;\n")), lambda: self.run_tool("mv", moved, a)),
            ("`mv` onto a file", int(mv_within),
             lambda: (fresh_a(), self.write(beside, "int b;\n")), lambda: self.run_tool("mv", beside, a)),
            ("`sed -i", None, fresh_a, lambda: self.run_tool("sed", "-i", "s/x/y/", a)),
            ("`tar x` of 3 files", None, no_members, lambda: self.run_tool("tar", "xf", archive, "-C", self.w)),
        ]
        for first_cell, exact, setup, action in cases:
            figure = (exact, exact) if exact is not None else figures(row(first_cell)[1])
            with self.subTest(row=first_cell, figure=figure):
                self.check(figure, setup, action)

    def test_git_checkout_stash_and_rebase(self):
        if not shutil.which("git"):
            self.skipTest("git is not installed (tools/deps test installs it)")
        checkout_cell, checkout_runs = row("`git checkout` of a branch that differs in")[:2]
        checkout_files = int(re.search(r"differs in (\d+) files", checkout_cell)[1])
        stash_cell, stash_runs = row("`git stash` / `git stash pop`")[:2]
        stash_files = int(re.search(r"(\d+) files changed", stash_cell)[1])
        stash, pop = (figures(f) for f in stash_runs.split(" / "))
        rebase_cell, rebase_runs = row("`git rebase` of")[:2]
        commits, touched, other = map(int, re.search(
            r"of (\d+) commits touching (\d+) files, onto a base that changed (\d+) other file",
            rebase_cell).groups())
        # The repository holds the watched directory, so that .git is outside it.
        env = dict(os.environ, GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1",
                   GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
                   GIT_COMMITTER_EMAIL="t@t")

        def git(*args):
            self.run_tool("git", "-C", self.root, *args, env=env, capture_output=True)

        def commit(branch, names, version):
            if branch:
                git("checkout", "-q", branch)
            for name in names:
                self.write(self.file(name), f"int {version};\n")
            git("add", "-A", ".")
            git("commit", "-q", "-m", version)

        names = [f"f{k:02}.c" for k in range(max(checkout_files, stash_files, touched + other))]
        git("init", "-q", "-b", "main")
        commit(None, names, "one")
        git("branch", "two")
        git("branch", "base")
        git("branch", "topic")
        commit("two", names[:checkout_files], "two")
        commit("base", names[touched:touched + other], "base")
        per_commit = touched // commits
        for c in range(commits):
            commit("topic", names[c * per_commit:(c + 1) * per_commit], f"topic{c}")
        git("branch", "topic-start")
        git("checkout", "-q", "main")

        def dirty():
            for name in names[:stash_files]:
                self.write(self.file(name), "int dirty;\n")

        def stashed():
            dirty()
            git("stash", "-q")

        def topic_again():
            git("checkout", "-q", "-f", "topic")
            git("reset", "-q", "--hard", "topic-start")

        cases = [
            ("checkout", figures(checkout_runs), lambda: git("checkout", "-q", "-f", "main"),
             lambda: git("checkout", "-q", "two"), True),
            ("stash", stash, lambda: (git("checkout", "-q", "-f", "main"), dirty()), lambda: git("stash", "-q"),
             True),
            ("stash pop", pop, stashed, lambda: git("stash", "pop", "-q"), True),
            ("rebase", figures(rebase_runs), topic_again, lambda: git("rebase", "-q", "base"), False),
        ]
        for what, figure, setup, action, quick in cases:
            with self.subTest(git=what, figure=figure):
                self.check(figure, setup, action, quick)

    def test_vim_with_the_settings_the_readme_gives(self):
        if not shutil.which("vim"):
            self.skipTest("vim is not installed (apt-get install vim)")
        settings = re.search(r"(?m)^ +(set directory\^=.*backupcopy=yes)$", readme())[1]
        first_cell, runs = row("the same plus `set backupcopy=yes`")[:2]
        save = re.match(r"`:w` (.*)", runs)[1]
        home = self.path("home")
        for d in ("swap", "backup"):
            os.makedirs(os.path.join(home, ".vim", d))
        a = self.file("a.c")
        # Vim in ex mode with only these settings opens the file, changes it,
        # saves and quits: the same write to the file as a :w at the keyboard.
        self.check(figures(save), lambda: self.write(a, "int x;\n" * 20),
                   lambda: self.run_tool("vim", "-u", "NONE", "-i", "NONE", "-N", "-es", "--cmd", settings,
                                         "-c", "normal! ggx", "-c", "w", "-c", "q", a,
                                         env=dict(os.environ, HOME=home), stdin=subprocess.DEVNULL))


if __name__ == "__main__":
    import unittest
    unittest.main()
