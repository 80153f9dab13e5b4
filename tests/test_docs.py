"""End-to-end: the man page renders cleanly, and it and the README document every
option the binary has."""

import os
import re
import shutil
import subprocess
import unittest

from tend_harness import BIN, DEADLINE, TendCase, create

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE = os.path.join(SOURCE, "tend.1")


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=DEADLINE, **kw)


class ManPage(unittest.TestCase):
    def need(self, program, package):
        if not shutil.which(program):
            self.skipTest(f"{program} is not installed ({package}; tools/deps test installs it)")

    def test_groff_finds_nothing_to_warn_about(self):
        self.need("groff", "groff-base")
        out = run(["groff", "-man", "-ww", "-z", PAGE])
        self.assertEqual((out.returncode, out.stdout + out.stderr), (0, ""))

    def test_mandoc_lint_is_clean(self):
        self.need("mandoc", "mandoc")
        out = run(["mandoc", "-Tlint", "-Wall", PAGE])
        self.assertEqual((out.returncode, out.stdout + out.stderr), (0, ""))

    def test_man_renders_every_section_at_common_widths(self):
        """Terminals of 80, 100 and 120 columns: no warning (a table too wide
        for one of them warns only there), and no line past the width."""
        self.need("man", "man-db")
        for width in (80, 100, 120):
            with self.subTest(width=width):
                out = run(["man", "--warnings", "-l", PAGE],
                          env=dict(os.environ, MANWIDTH=str(width), LANG="C.UTF-8"))
                self.assertEqual((out.returncode, out.stderr), (0, ""))
                headings = re.findall(r"(?m)^([A-Z][A-Z ]+)$", out.stdout)
                self.assertEqual(headings, ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT",
                                            "FILES", "EXIT STATUS", "EXAMPLES", "DIAGNOSTICS", "SEE ALSO",
                                            "CAVEATS"])
                self.assertEqual([line for line in out.stdout.splitlines() if len(line) > width], [])


class Options(unittest.TestCase):
    """An option added to the tool and left out of the documents fails here."""

    def test_every_option_is_documented(self):
        usage = subprocess.run([BIN, "-h"], capture_output=True, timeout=DEADLINE).stderr.decode()
        names = re.findall(r"(?m)^  -(\w+)", usage)
        self.assertTrue(names, usage)
        with open(PAGE) as f:
            page = f.read()
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        options_section = page.split("\n.SH OPTIONS\n")[1].split("\n.SH ")[0]
        options_table = readme.split("\n## Options\n")[1].split("\n## ")[0]
        for name in names:
            with self.subTest(option=name):
                self.assertRegex(options_section, rf"(?m)^\.B[IR]? \\-{name}\b")
                self.assertIn(f"| `-{name}", options_table)


class Messages(TendCase):
    def test_a_forgotten_double_dash_is_explained_where_users_look(self):
        """Without "--" the whole argument list is the command: the message
        that this gives on every change stands word for word in the README's
        Troubleshooting and in the man page's DIAGNOSTICS."""
        t = self.start(["-path", self.w, "make", "test"])
        t.wait_ready()
        create(os.path.join(self.w, "saved"))
        errors = lambda t: [m for m in t.messages() if m.startswith(b"error: ")]
        message = t.wait_for(errors, "an error line")[0].decode()
        self.stop(t)
        self.assertIn('"-path"', message)

        with open(os.path.join(SOURCE, "README.md")) as f:
            troubleshooting = f.read().split("\n## Troubleshooting\n")[1].split("\n## ")[0]
        self.assertTrue(f"| `{message}` |" in troubleshooting,
                        f"no row for {message!r} in the README's Troubleshooting")
        if not shutil.which("man"):
            self.skipTest("man is not installed (man-db; tools/deps test installs it)")
        page = run(["man", "-l", PAGE], env=dict(os.environ, MANWIDTH="200", LANG="C")).stdout
        diagnostics = page.split("\nDIAGNOSTICS\n")[1].split("\nSEE ALSO\n")[0]
        self.assertTrue(re.search(rf"(?m)^ +{re.escape(message)}$", diagnostics),
                        f"no entry for {message!r} in the man page's DIAGNOSTICS")


if __name__ == "__main__":
    unittest.main()
