"""End-to-end: the Debian package and the install rules, with the files each put
where the shells and man look for them."""

import os
import shutil
import subprocess
import tempfile
import unittest

from tend_harness import BIN, DEADLINE, SANITIZED, usage

BUILD = os.path.dirname(os.path.abspath(BIN))

# Where each file lands under the install prefix, and for the package under /usr.
COMMON = {
    "bin/tend",
    "share/man/man1/tend.1.gz",
    "share/bash-completion/completions/tend",
    "share/fish/vendor_completions.d/tend.fish",
    "share/doc/tend/copyright",
    "share/doc/tend/changelog.gz",
    "share/lintian/overrides/tend",
}
# Debian's zsh reads packaged completions from vendor-completions, and
# site-functions only under /usr/local.
PACKAGED = COMMON | {"share/zsh/vendor-completions/_tend"}
LOCAL = COMMON | {"share/zsh/site-functions/_tend"}


def run(argv, **kw):
    kw.setdefault("timeout", DEADLINE * 5)
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def files_under(root):
    return {os.path.relpath(os.path.join(d, f), root)
            for d, _, names in os.walk(root) for f in names}


def is_static(path):
    """An executable without a program interpreter needs no loader or shared
    library at run time."""
    out = run(["readelf", "--program-headers", "--wide", path])
    return out.returncode == 0 and "INTERP" not in out.stdout


class ShellLookup:
    """Asks each shell, from a tree laid out like / (the package's root, or a
    home directory), whether it finds tend's completion there by itself."""

    def __init__(self, case, env):
        self.case = case
        self.env = env

    def bash(self, data_dirs):
        loader = "/usr/share/bash-completion/bash_completion"
        if not os.path.exists(loader):
            self.case.skipTest("bash-completion is not installed (tools/deps test installs it)")
        env = dict(self.env, **({"XDG_DATA_DIRS": data_dirs} if data_dirs else {}))
        out = run(["bash", "--norc", "--noprofile", "-c",
                   f"source {loader}; __load_completion tend; complete -p tend"], env=env)
        return out.stdout

    def zsh(self, setup):
        """The file zsh would load tend's completion from."""
        if not shutil.which("zsh"):
            self.case.skipTest("zsh is not installed (tools/deps test installs it)")
        out = run(["zsh", "-f", "-c", f"{setup}; autoload -Uz compinit && compinit -u -D; "
                   "zmodload zsh/parameter; print -r -- $functions_source[$_comps[tend]]"],
                  env=self.env)
        return out.stdout.strip()

    def fish(self, data_dirs):
        if not shutil.which("fish"):
            self.case.skipTest("fish is not installed (tools/deps test installs it)")
        env = dict(self.env, **({"XDG_DATA_DIRS": data_dirs} if data_dirs else {}))
        out = run(["fish", "-c", "complete -C 'tend -err='"], env=env)
        return {row.split("\t")[0] for row in out.stdout.split("\n") if row}


class InstallCase(unittest.TestCase):
    """A temporary home, and tend in PATH (fish completes only a command it finds)."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tend-install-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        bindir = os.path.join(self.tmp, "bin")
        os.mkdir(bindir)
        os.symlink(os.path.abspath(BIN), os.path.join(bindir, "tend"))
        self.env = {"HOME": self.home, "LANG": "C.UTF-8",
                    "PATH": bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
        self.shells = ShellLookup(self, self.env)


class Package(InstallCase):
    @classmethod
    def setUpClass(cls):
        if SANITIZED:
            raise unittest.SkipTest("the package holds the unsanitized build's binary; "
                                    "the plain build's run tests it")
        cls.root = tempfile.mkdtemp(prefix="tend-package-")
        out = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                   "-B", cls.root])
        if out.returncode != 0:
            shutil.rmtree(cls.root)
            raise AssertionError(f"cpack failed:\n{out.stdout}{out.stderr}")
        debs = [f for f in os.listdir(cls.root) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.root, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "--field", self.deb, name]).stdout.strip()

    def test_metadata(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), f"tend_{self.field('Version')}_{arch}.deb")
        self.assertEqual(self.field("Package"), "tend")
        self.assertEqual(self.field("Architecture"), arch)
        self.assertEqual(self.field("Section"), "utils")
        self.assertEqual(self.field("Priority"), "optional")
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        synopsis, _, extended = self.field("Description").partition("\n")
        self.assertTrue(synopsis and extended.strip(), self.field("Description"))
        self.assertRegex(self.field("Version"), r"^\d+\.\d+\.\d+$")
        if is_static(BIN):
            for relation in ("Depends", "Pre-Depends", "Recommends"):
                self.assertEqual(self.field(relation), "", f"{relation} of a static binary")

    def test_contents(self):
        listing = run(["dpkg-deb", "--contents", self.deb]).stdout
        files = {line.split()[-1][len("./usr/"):] for line in listing.splitlines()
                 if not line.startswith("d")}
        self.assertEqual(files, PACKAGED, listing)
        self.assertRegex(listing, r"(?m)^-rwxr-xr-x root/root .* \./usr/bin/tend$")

    def test_install_run_and_remove(self):
        """dpkg installs the package into a throw-away root (--root) and removes
        it again: the machine's own package database is never touched, so the
        test needs no lock that a concurrent apt-get or build could hold."""
        if os.geteuid() != 0:
            self.skipTest("dpkg --root installs as root only (CI runs as root)")
        root = os.path.join(self.tmp, "root")
        admin = os.path.join(root, "var/lib/dpkg")
        os.makedirs(os.path.join(admin, "info"))
        os.makedirs(os.path.join(admin, "updates"))
        for f in ("status", "available"):
            open(os.path.join(admin, f), "w").close()
        # Every file, whatever path-exclude a slim image's dpkg.cfg.d carries.
        out = run(["dpkg", f"--root={root}", "--path-include=*", "--install", self.deb])
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        try:
            usr = os.path.join(root, "usr")
            self.assertEqual(files_under(usr), PACKAGED)

            tend = os.path.join(usr, "bin/tend")
            out = subprocess.run([tend, "-h"], capture_output=True, timeout=DEADLINE)
            self.assertEqual((out.returncode, out.stdout, out.stderr), (0, b"", usage(tend)))

            self.assertIn(os.path.join(usr, "share/man/man1/tend.1.gz"),
                          run(["man", "-w", "tend"], env=dict(self.env, MANPATH=f"{usr}/share/man")).stdout)
            page = run(["man", "-l", os.path.join(usr, "share/man/man1/tend.1.gz")],
                       env=dict(self.env, MANWIDTH="80"))
            self.assertIn("DIAGNOSTICS", page.stdout, page.stderr)

            # Each shell's own search list, with the root in front of its entries.
            share = os.path.join(usr, "share")
            self.assertEqual(self.shells.bash(share), "complete -F _tend tend\n")
            self.assertEqual(self.shells.zsh(f"fpath=({root}${{^fpath}} $fpath)"),
                             os.path.join(share, "zsh/vendor-completions/_tend"))
            self.assertEqual(self.shells.fish(share), {"-err=false", "-err=true"})
        finally:
            out = run(["dpkg", f"--root={root}", "--remove", "tend"])
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(files_under(os.path.join(root, "usr")), set())
        status = run(["dpkg", f"--root={root}", "--status", "tend"]).stdout
        self.assertNotIn("install ok installed", status)

    def test_lintian_finds_no_error_or_warning(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed (tools/deps test installs it)")
        out = run(["lintian", "--fail-on", "error,warning", self.deb])
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)


class LocalInstall(InstallCase):
    def test_install_to_a_home_prefix(self):
        """The README's install line: bash and fish find the completions under
        ~/.local by themselves, zsh with the fpath line the README gives."""
        prefix = os.path.join(self.home, ".local")
        out = run(["cmake", "--install", BUILD, "--prefix", prefix])
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(files_under(prefix), LOCAL)
        self.assertEqual(self.shells.bash(None), "complete -F _tend tend\n")
        self.assertEqual(self.shells.zsh("fpath=(~/.local/share/zsh/site-functions $fpath)"),
                         os.path.join(prefix, "share/zsh/site-functions/_tend"))
        self.assertEqual(self.shells.fish(None), {"-err=false", "-err=true"})


if __name__ == "__main__":
    unittest.main()
