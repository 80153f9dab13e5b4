"""End-to-end: the Debian package and the install rules, with the files each put
where the shells and man look for them."""

import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from tend_harness import BIN, DEADLINE, EMULATOR, SANITIZED, usage

BUILD = os.path.dirname(os.path.abspath(BIN))
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The Debian architecture the package is for: a cross build's target (from
# CTest), else this machine's.
HOST_ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
ARCH = os.environ.get("TEND_DEBIAN_ARCH") or HOST_ARCH

# Where each file lands under the install prefix, and for the package under /usr.
COMMON = {
    "bin/tend",
    "share/man/man1/tend.1.gz",
    "share/bash-completion/completions/tend",
    "share/fish/vendor_completions.d/tend.fish",
    "share/doc/tend/copyright",
    "share/doc/tend/changelog.gz",
}
# Debian's zsh reads packaged completions from vendor-completions, and
# site-functions only under /usr/local. Lintian's overrides serve a package only.
PACKAGED = COMMON | {"share/zsh/vendor-completions/_tend", "share/lintian/overrides/tend"}
LOCAL = COMMON | {"share/zsh/site-functions/_tend"}


def run(argv, **kw):
    kw.setdefault("timeout", DEADLINE * 5)
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def files_under(root):
    return {os.path.relpath(os.path.join(d, f), root)
            for d, _, names in os.walk(root) for f in names}


def commit_time():
    """The time of the source tree's last commit, which dates the package; None
    where git cannot tell it."""
    if not shutil.which("git"):
        return None
    out = run(["git", "-C", SOURCE, "log", "-1", "--format=%ct"])
    return int(out.stdout) if out.returncode == 0 and out.stdout.strip().isdigit() else None


def pack(into):
    """The README's package line: cpack with no date of the caller's, under the
    umask Debian builds with (cpack writes the umask into the archive's member
    modes)."""
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    out = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
               "-B", into], env=env, umask=0o022)
    if out.returncode != 0:
        raise AssertionError(f"cpack failed:\n{out.stdout}{out.stderr}")
    debs = [f for f in os.listdir(into) if f.endswith(".deb")]
    assert len(debs) == 1, debs
    return os.path.join(into, debs[0])


def ar_members(path):
    """(name, mtime) of each member of an ar archive, such as a .deb."""
    with open(path, "rb") as f:
        data = f.read()
    assert data.startswith(b"!<arch>\n"), data[:8]
    members, at = [], 8
    while at < len(data):
        header = data[at:at + 60]
        size = int(header[48:58])
        members.append((header[:16].decode().strip().rstrip("/"), int(header[16:28])))
        at += 60 + size + size % 2
    return members


def debian_paragraphs(text):
    """Each paragraph of a Debian control-style file as {field: value}, where a
    value keeps its continuation lines, each without its leading blank."""
    paragraphs = []
    for block in text.strip("\n").split("\n\n"):
        fields, name = {}, None
        for line in block.split("\n"):
            if line.startswith(" "):
                fields[name] += "\n" + line[1:]
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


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
        try:
            cls.deb = pack(os.path.join(cls.root, "first"))
        except BaseException:
            shutil.rmtree(cls.root)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "--field", self.deb, name]).stdout.strip()

    def test_metadata(self):
        self.assertEqual(os.path.basename(self.deb), f"tend_{self.field('Version')}_{ARCH}.deb")
        self.assertEqual(self.field("Package"), "tend")
        self.assertEqual(self.field("Architecture"), ARCH)
        self.assertEqual(self.field("Section"), "utils")
        self.assertEqual(self.field("Priority"), "optional")
        self.assertRegex(self.field("Maintainer"), r"^tend maintainers <[^<>@\s]+@[^<>@\s]+>$")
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
        # A package of another architecture installs only when told to, as on
        # a machine without that architecture added.
        foreign = ["--force-architecture"] if ARCH != HOST_ARCH else []
        out = run(["dpkg", f"--root={root}", "--path-include=*", *foreign, "--install", self.deb])
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        try:
            usr = os.path.join(root, "usr")
            self.assertEqual(files_under(usr), PACKAGED)

            tend = os.path.join(usr, "bin/tend")
            out = subprocess.run([*EMULATOR, tend, "-h"], capture_output=True, timeout=DEADLINE)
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

    def test_packing_again_gives_the_same_bytes(self):
        """Every member, of the .deb and of its inner archives, is dated to the
        last commit, not to the packing; and nothing else differs."""
        when = commit_time()
        if when is None:
            self.skipTest("git cannot tell the source's last commit (no checkout, no git, or a "
                          "checkout git does not trust): the package is dated when packed")
        again = pack(os.path.join(self.root, "again"))
        with open(self.deb, "rb") as a, open(again, "rb") as b:
            self.assertTrue(a.read() == b.read(), "two packings of one commit differ")

        self.assertEqual(ar_members(self.deb),
                         [("debian-binary", when), ("control.tar.gz", when), ("data.tar.gz", when)])
        unpacked = os.path.join(self.tmp, "unpacked")
        os.mkdir(unpacked)
        self.assertEqual(run(["ar", "x", os.path.abspath(self.deb)], cwd=unpacked).returncode, 0)
        for inner in ("control.tar.gz", "data.tar.gz"):
            with tarfile.open(os.path.join(unpacked, inner)) as tar:
                members = tar.getmembers()
            with self.subTest(archive=inner):
                self.assertEqual({m.mtime for m in members}, {when})
                names = [m.name for m in members]
                if inner == "data.tar.gz":
                    self.assertEqual(names, sorted(names))
                    self.assertEqual({m.mode for m in members if m.isdir()}, {0o755})

    def test_binary_has_no_comment_section(self):
        """The compilers' version strings stay out of the installed binary."""
        unpacked = os.path.join(self.tmp, "unpacked")
        self.assertEqual(run(["dpkg-deb", "--extract", self.deb, unpacked]).returncode, 0)
        sections = run(["readelf", "--section-headers", "--wide",
                        os.path.join(unpacked, "usr/bin/tend")]).stdout
        self.assertIn(".text", sections)
        self.assertNotIn(".comment", sections)

    def test_copyright_grants_the_mit_licence(self):
        """The package's copyright file is machine-readable, and grants LICENSE's
        terms in the name of LICENSE's copyright holder."""
        unpacked = os.path.join(self.tmp, "unpacked")
        self.assertEqual(run(["dpkg-deb", "--extract", self.deb, unpacked]).returncode, 0)
        with open(os.path.join(unpacked, "usr/share/doc/tend/copyright")) as f:
            paragraphs = debian_paragraphs(f.read())
        with open(os.path.join(SOURCE, "LICENSE")) as f:
            notice, _, terms = f.read().partition("\n\nPermission")
        terms = "Permission" + terms

        header, files = paragraphs[0], paragraphs[1]
        self.assertEqual(header["Format"],
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual(header["Upstream-Name"], "tend")
        holder = notice.splitlines()[-1].removeprefix("Copyright (c) ")
        self.assertRegex(holder, r"^\d{4} [^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        self.assertEqual((files["Files"], files["Copyright"], files["License"]),
                         ("*", holder, "MIT"))
        self.assertEqual(header["Upstream-Contact"], holder.split(" ", 1)[1])
        licences = {p["License"].split("\n")[0]: p["License"] for p in paragraphs
                    if "License" in p and "Files" not in p}
        self.assertEqual(licences["MIT"].split("\n", 1)[1].replace("\n.\n", "\n\n"),
                         terms.strip())

    def test_lintian_is_silent(self):
        """Pedantic, informational and experimental tags included; an override
        stands only with its reason written beside it."""
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed (tools/deps test installs it)")
        out = run(["lintian", "--pedantic", "--display-info", "--display-experimental",
                   "--fail-on", "error,warning,info,pedantic,experimental", self.deb])
        self.assertEqual((out.returncode, out.stdout), (0, ""), out.stderr)
        with open(os.path.join(SOURCE, "packaging/tend.lintian-overrides")) as f:
            lines = f.read().splitlines()
        for before, line in zip([""] + lines, lines):
            if line and not line.startswith("#"):
                self.assertTrue(before.startswith("#"), f"override without its reason: {line}")


class MaintainerAddress(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if SANITIZED or EMULATOR:
            raise unittest.SkipTest("a configure, the same in every build; the plain build's run tests it")

    def test_is_the_builders(self):
        """The address given at configure time, else the one Debian's packaging
        tools take (DEBEMAIL before EMAIL, bare or with a name), else the
        copyright holder's in LICENSE."""
        with open(os.path.join(SOURCE, "LICENSE")) as f:
            holder = f.read().split("\n\nPermission")[0].splitlines()[-1]
        holder_address = holder[holder.index("<") + 1:-1]
        cases = [
            ({}, [], holder_address),
            ({"EMAIL": "e@mail.example.org"}, [], "e@mail.example.org"),
            ({"EMAIL": "e@mail.example.org", "DEBEMAIL": "Some One <d@deb.example.org>"}, [],
             "d@deb.example.org"),
            ({"DEBEMAIL": "d@deb.example.org"}, ["-DTEND_MAINTAINER_ADDRESS=t@given.example.org"],
             "t@given.example.org"),
        ]
        base = {k: v for k, v in os.environ.items() if k not in ("EMAIL", "DEBEMAIL")}
        build = tempfile.mkdtemp(prefix="tend-configure-")
        self.addCleanup(shutil.rmtree, build, ignore_errors=True)
        for env, args, address in cases:
            with self.subTest(env=env, args=args):
                # One build tree, configured again with the address taken out
                # of its cache, as a fresh one would be.
                out = run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DTEND_TESTS=OFF",
                           "-DTEND_BENCH=OFF", "-U", "TEND_MAINTAINER_ADDRESS", *args],
                          env=dict(base, **env))
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                with open(os.path.join(build, "CPackConfig.cmake")) as f:
                    config = f.read()
                self.assertIn(f'set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tend maintainers <{address}>")',
                              config)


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

    def test_man_finds_the_page_of_a_home_prefix_through_path(self):
        """With ~/.local/bin on PATH, as the README asks, `man tend` needs no
        MANPATH: man looks in share/man beside each bin directory of PATH."""
        if not shutil.which("man"):
            self.skipTest("man is not installed (man-db; tools/deps test installs it)")
        prefix = os.path.join(self.home, ".local")
        out = run(["cmake", "--install", BUILD, "--prefix", prefix])
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        env = dict(self.env, PATH=os.path.join(prefix, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        env.pop("MANPATH", None)
        self.assertEqual(run(["man", "-w", "tend"], env=env).stdout.strip(),
                         os.path.join(prefix, "share/man/man1/tend.1.gz"))


if __name__ == "__main__":
    unittest.main()
