"""End-to-end: the bash, zsh and fish completions, each driven in the real shell."""

import fcntl
import os
import re
import shutil
import struct
import subprocess
import tempfile
import termios
import threading
import unittest

from tend_harness import BIN, DEADLINE, wait_until

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COMPLETIONS = os.path.join(SOURCE, "completions")
# A program of the test's own in PATH, with a completion of its own: after "--"
# its name must complete, and then its completion must take over.
PROBE = "tendprobe"


def options_from_usage(dash):
    """What `tend -` (or `tend --`) must offer, derived from the binary's usage
    text so that an option added to the tool and forgotten in a completion
    fails here: each boolean with its value (a bare one repeats the default,
    and a separate value word would end the options), the text options bare,
    -help, each with the dashes typed, and --."""
    usage = subprocess.run([BIN, "-h"], capture_output=True, timeout=DEADLINE).stderr.decode()
    words = {f"{dash}help", "--"}
    for name, kind in re.findall(r"(?m)^  -(\w+)( \w+)?$", usage):
        words |= {f"{dash}{name}"} if kind else {f"{dash}{name}=false", f"{dash}{name}=true"}
    return words


# (line before the cursor, what is offered). Offers are compared without a
# trailing "/" and without the part of the word up to its "=", which the shells
# differ in leaving out. The working directory holds src/ and notes.txt. A
# string stands for every option, written with that many dashes.
CASES = [
    ("tend -", "-"),
    ("tend -e", {"-err=false", "-err=true"}),
    ("tend -err=", {"true", "false"}),
    ("tend -stdo=", {"true", "false"}),
    ("tend --stdo=f", {"false"}),
    ("tend -path ", {"src", "notes.txt"}),
    ("tend -path=s", {"src"}),
    (f"tend -path src -- {PROBE[:-2]}", {PROBE}),
    # One dash or two mean the same to tend, and so to its completions.
    ("tend --", "--"),
    ("tend --e", {"--err=false", "--err=true"}),
    ("tend --p", {"--path"}),
    ("tend --h", {"--help"}),
    ("tend --err=", {"true", "false"}),
    ("tend --path ", {"src", "notes.txt"}),
    ("tend --path=s", {"src"}),
]
# After "--" the command's own completion takes over...
DELEGATED = [
    (f"tend -path src -- {PROBE} ", {"alpha", "beta"}),
    # The first "--" starts the command even as the value of -path, as in tend.
    (f"tend -path -- {PROBE} a", {"alpha"}),
]
# ... or, in bash without bash-completion, file names.
FILES_AFTER = [
    (f"tend -path src -- {PROBE} ", {"src", "notes.txt"}),
    (f"tend -path -- {PROBE} n", {"notes.txt"}),
]


def normalized(line, offers):
    word = line.split(" ")[-1]
    cut = word.index("=") + 1 if "=" in word else 0
    return {o[cut:] if o.startswith(word[:cut]) else o for o in (o.rstrip("/") for o in offers)}


class PtyShell:
    """An interactive shell on a pseudo-terminal, so that its line editor splits
    the words and calls the completion as it does for a person typing.

    The setup script makes every completion write what it offers, then END, to
    the file named by $CAPTURE; each case names a fresh file."""

    def __init__(self, argv, env, cwd, setup):
        self.dir = tempfile.mkdtemp(prefix="tend-pty-")
        env = dict(env, PTYDIR=self.dir)
        self.master, slave = os.openpty()
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env,
                                     cwd=cwd, start_new_session=True)
        os.close(slave)
        self.screen = bytearray()
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()
        self.count = 0
        ready = os.path.join(self.dir, "ready")
        self.send(f"{setup}\nprint_ready() {{ echo ready > {ready}; }}; print_ready\n")
        self.wait(lambda: os.path.exists(ready), f"{argv[0]} to start")

    def _drain(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO once the shell has gone
                return
            if not chunk:
                return
            self.screen += chunk

    def send(self, text):
        os.write(self.master, text.encode())

    def wait(self, predicate, what):
        try:
            return wait_until(predicate, what)
        except AssertionError as e:
            raise AssertionError(f"{e}{self.describe()}") from None

    def describe(self):
        return "\n--- screen:\n" + bytes(self.screen[-3000:]).decode(errors="replace")

    def complete(self, line):
        self.count += 1
        capture = os.path.join(self.dir, f"case{self.count}")
        self.send(f"CAPTURE={capture}\n{line}\t")

        def offered():
            try:
                with open(capture) as f:
                    data = f.read()
            except FileNotFoundError:
                return None
            return data.endswith("END\n") and data

        data = self.wait(offered, f"the completion of {line!r}")
        self.send("\x15")  # kill the line, for the next case
        return {w for w in data.split("\n")[:-2] if w}

    def close(self):
        if self.proc.poll() is None:
            self.send("exit\n")
            try:
                self.proc.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.close(self.master)
        self.reader.join(DEADLINE)
        shutil.rmtree(self.dir, ignore_errors=True)


# Each setup loads tend's completion the way the shell finds it, then wraps
# it so that what it offers lands in $CAPTURE.
BASH_CAPTURE = r'''
complete -W "alpha beta" tendprobe
complete -p tend >"$PTYDIR/registered" 2>&1
__registered=$(<"$PTYDIR/registered")
__fn=${__registered#*-F }; __fn=${__fn%% *}
__capture() { "$__fn" "$@"; { printf '%s\n' "${COMPREPLY[@]}"; echo END; } >"$CAPTURE.tmp"; mv "$CAPTURE.tmp" "$CAPTURE"; }
complete -F __capture tend
'''

ZSH_SETUP = r'''
setopt interactive_comments
fpath=(COMPLETIONS $fpath)
autoload -Uz compinit && compinit -u -D
_tendprobe() { compadd alpha beta }
compdef _tendprobe tendprobe
compadd() {
  # Calls that only ask (-O, -A, -D) add nothing: pass them through.
  if (( ${argv[(I)-[OAD]]} )); then builtin compadd "$@"; return; fi
  local -a offered
  builtin compadd -O offered "$@"
  builtin compadd "$@"
  local r=$?
  (( $#offered )) && print -rl -- $offered >>$CAPTURE.tmp
  return r
}
__capture() { : >|$CAPTURE.tmp; zle complete-word; print END >>$CAPTURE.tmp; mv $CAPTURE.tmp $CAPTURE }
zle -N __capture
bindkey '^I' __capture
'''


class Completions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.expected_options = {dash: options_from_usage(dash) for dash in ("-", "--")}

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tend-completion-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.cwd = os.path.join(self.root, "work")
        os.makedirs(os.path.join(self.cwd, "src"))
        open(os.path.join(self.cwd, "notes.txt"), "w").close()
        bindir = os.path.join(self.root, "bin")
        os.mkdir(bindir)
        probe = os.path.join(bindir, PROBE)
        with open(probe, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(probe, 0o755)
        # fish loads a completion only for a command that it finds.
        os.symlink(os.path.abspath(BIN), os.path.join(bindir, "tend"))
        home = os.path.join(self.root, "home")
        os.mkdir(home)
        # Nothing of the user's own set-up, and a PATH where the probe is.
        self.env = {"HOME": home, "TERM": "xterm", "LANG": "C.UTF-8",
                    "PATH": bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}

    def need(self, program):
        if not shutil.which(program):
            self.skipTest(f"{program} is not installed (tools/deps test installs it)")

    def check(self, shell, offers_for, cases, describe=lambda: ""):
        for line, expected in cases:
            with self.subTest(shell=shell, line=line):
                if isinstance(expected, str):
                    expected = self.expected_options[expected]
                self.assertEqual(normalized(line, offers_for(line)), expected, describe())

    def pty_shell(self, argv, setup):
        sh = PtyShell(argv, self.env, self.cwd, setup)
        self.addCleanup(sh.close)
        return sh

    def registration(self, sh):
        with open(os.path.join(sh.dir, "registered")) as f:
            return f.read()

    def test_bash_with_bash_completion(self):
        self.need("bash")
        loader = "/usr/share/bash-completion/bash_completion"
        if not os.path.exists(loader):
            self.skipTest("bash-completion is not installed (tools/deps test installs it)")
        # bash-completion looks for completions/tend.bash under this directory:
        # the source tree has that layout.
        self.env["BASH_COMPLETION_USER_DIR"] = SOURCE
        sh = self.pty_shell(["bash", "--norc", "--noprofile", "-i"],
                            f"source {loader}\n__load_completion tend\n" + BASH_CAPTURE)
        self.assertEqual(self.registration(sh), "complete -F _tend tend\n")
        self.check("bash", sh.complete, CASES + DELEGATED, sh.describe)

    def test_bash_alone(self):
        """Sourced without bash-completion, as from ~/.bashrc."""
        self.need("bash")
        sh = self.pty_shell(["bash", "--norc", "--noprofile", "-i"],
                            f"source {COMPLETIONS}/tend.bash\n" + BASH_CAPTURE)
        self.assertEqual(self.registration(sh), "complete -F _tend tend\n")
        self.check("bash", sh.complete, CASES + FILES_AFTER, sh.describe)

    def test_zsh(self):
        self.need("zsh")
        sh = self.pty_shell(["zsh", "-f", "-i"], ZSH_SETUP.replace("COMPLETIONS", COMPLETIONS))
        self.check("zsh", sh.complete, CASES + DELEGATED, sh.describe)

    def test_fish(self):
        self.need("fish")
        script = [f"set fish_complete_path {COMPLETIONS} $fish_complete_path",
                  f"complete -c {PROBE} -f -a 'alpha beta'"]
        lines = [line for line, _ in CASES + DELEGATED]
        for line in lines:
            script.append(f"echo '== {line}'; complete -C '{line}'")
        out = subprocess.run(["fish", "-c", "\n".join(script)], env=self.env, cwd=self.cwd,
                             capture_output=True, timeout=DEADLINE)
        self.assertEqual(out.returncode, 0, out.stderr.decode())
        offers, current = {}, None
        for row in out.stdout.decode().split("\n"):
            if row.startswith("== "):
                current = row[3:]
                offers[current] = set()
            elif row:
                offers[current].add(row.split("\t")[0])
        self.check("fish", lambda line: offers[line], CASES + DELEGATED)


if __name__ == "__main__":
    unittest.main()
