"""End-to-end: the bash, zsh and fish completions, each driven in the real shell."""

import fcntl
import os
import re
import shlex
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
# A command with no completion of its own: after it, file names.
PLAIN = "tendplain"
# A program in PATH whose name has a blank.
BLANK = "odd probe"
# What the working directory holds: names with a blank and with a glob
# character beside plain ones ("a*b" as a pattern also matches "axb").
FILES = {"src", "notes.txt", "my dir", "a*b", "axb"}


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
# differ in leaving out. The working directory holds FILES. A string stands for
# every option, written with that many dashes.
CASES = [
    ("tend -", "-"),
    ("tend -e", {"-err=false", "-err=true"}),
    ("tend -err=", {"true", "false"}),
    ("tend -stdo=", {"true", "false"}),
    ("tend --stdo=f", {"false"}),
    ("tend -path ", FILES),
    ("tend -path=s", {"src"}),
    (f"tend -path src -- {PROBE[:-2]}", {PROBE}),
    # One dash or two mean the same to tend, and so to its completions.
    ("tend --", "--"),
    ("tend --e", {"--err=false", "--err=true"}),
    ("tend --p", {"--path"}),
    ("tend --h", {"--help"}),
    ("tend --err=", {"true", "false"}),
    ("tend --path ", FILES),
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
    (f"tend -path src -- {PROBE} ", FILES),
    (f"tend -path -- {PROBE} n", {"notes.txt"}),
]
# In bash, with bash-completion or without: a file name is offered as one word,
# quoted as bash quotes it, and its glob characters are its own. (line before
# the cursor, the line once Tab has completed it) ...
BASH_TAB = [
    ("tend -path my", "tend -path my\\ dir/"),
    ("tend -path=my", "tend -path=my\\ dir/"),
    ("tend -path my\\ d", "tend -path my\\ dir/"),
    (f"tend -path src -- {PLAIN} my", f"tend -path src -- {PLAIN} my\\ dir/"),
    ("tend -path src -- odd", "tend -path src -- odd\\ probe "),
]
# ... and (line before the cursor, what is offered).
BASH_NAMES = [
    ("tend -path a*", {"a*b"}),
    (f"tend -path src -- {PLAIN} a*", {"a*b"}),
    (f"tend -path src -- {PLAIN} ", FILES),
]


def normalized(line, offers):
    word = line.split(" ")[-1]
    cut = word.index("=") + 1 if "=" in word else 0
    return {o[cut:] if o.startswith(word[:cut]) else o for o in (o.rstrip("/") for o in offers)}


class PtyShell:
    """An interactive shell on a pseudo-terminal, so that its line editor splits
    the words and calls the completion as it does for a person typing.

    The setup script binds keys that write what the shell offers, then END, to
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

    def ask(self, line, keys):
        """Types line, then keys, and gives what they wrote, END left out."""
        self.count += 1
        capture = os.path.join(self.dir, f"case{self.count}")
        self.send(f"CAPTURE={capture}\n{line}{keys}")

        def offered():
            try:
                with open(capture) as f:
                    data = f.read()
            except FileNotFoundError:
                return None
            return data.endswith("END\n") and data

        data = self.wait(offered, f"the completion of {line!r}")
        self.send("\x15")  # kill the line, for the next case
        return data[:-len("END\n")]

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


# Each setup loads tend's completion the way the shell finds it, then makes
# what the shell offers land in $CAPTURE. bash is asked for the line itself,
# after Tab or after insert-completions (every offer, quoted as bash quotes
# it): what a completion leaves to readline, or gets quoted by it, shows only
# there.
BASH_CAPTURE = r'''
complete -W "alpha beta" tendprobe
complete -p tend >"$PTYDIR/registered" 2>&1
__capture() { printf '%s\nEND\n' "$READLINE_LINE" >"$CAPTURE.tmp"; mv "$CAPTURE.tmp" "$CAPTURE"; }
bind -x '"\C-xl": __capture'
bind '"\C-xi": insert-completions'
'''
BASH_LINE = "\x18l"
BASH_ALL = "\x18i" + BASH_LINE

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
  # File names come quoted for the line already (-Q): unquoted, they compare.
  (( ${argv[(I)-*Q*]} )) && offered=("${(@Q)offered}")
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
        os.makedirs(os.path.join(self.cwd, "my dir"))
        for name in ("notes.txt", "a*b", "axb"):
            open(os.path.join(self.cwd, name), "w").close()
        bindir = os.path.join(self.root, "bin")
        os.mkdir(bindir)
        for name in (PROBE, BLANK):
            probe = os.path.join(bindir, name)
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

    def check_bash(self, sh, cases):
        def offers_for(line):
            # The words insert-completions put in place of the last one typed.
            return shlex.split(sh.ask(line, BASH_ALL))[len(line.split(" ")) - 1:]

        self.check("bash", offers_for, cases + BASH_NAMES, sh.describe)
        for line, expected in BASH_TAB:
            with self.subTest(shell="bash", line=line + "<Tab>"):
                self.assertEqual(sh.ask(line, "\t" + BASH_LINE), expected + "\n", sh.describe())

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
        self.check_bash(sh, CASES + DELEGATED)

    def test_bash_alone(self):
        """Sourced without bash-completion, as from ~/.bashrc."""
        self.need("bash")
        sh = self.pty_shell(["bash", "--norc", "--noprofile", "-i"],
                            f"source {COMPLETIONS}/tend.bash\n" + BASH_CAPTURE)
        self.assertEqual(self.registration(sh), "complete -F _tend tend\n")
        self.check_bash(sh, CASES + FILES_AFTER)

    def test_zsh(self):
        self.need("zsh")
        sh = self.pty_shell(["zsh", "-f", "-i"], ZSH_SETUP.replace("COMPLETIONS", COMPLETIONS))
        self.check("zsh", lambda line: {w for w in sh.ask(line, "\t").split("\n") if w},
                   CASES + DELEGATED, sh.describe)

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
