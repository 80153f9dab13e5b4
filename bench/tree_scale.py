#!/usr/bin/env python3
"""How fast, and in how much memory, a large tree moved into the watched directory
is watched: tend against `inotifywait -r -m` started on the same tree.

Usage: bench/tree_scale.py TEND [DIRS] [ROUNDS]   (defaults: 20731 directories, 3 rounds)

tend: from the rename of the tree into the watched directory to the tool's
"Update:" line for it, which comes only once every directory below is watched.
inotifywait: from its start on the tree to its "Watches established." line.
Memory: each one's resident size (VmRSS) once the whole tree is watched. Prints
each round and the best of them.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time


def make_tree(top, dirs):
    """`dirs` directories in all, top included, breadth first with 28 below
    each, and one small file in each."""
    os.mkdir(top)
    made, frontier = 1, [top]
    while made < dirs:
        below = []
        for parent in frontier:
            for i in range(28):
                if made == dirs:
                    break
                d = os.path.join(parent, f"d{i:02d}")
                os.mkdir(d)
                below.append(d)
                made += 1
        frontier = below
    for root, _, _ in os.walk(top):
        with open(os.path.join(root, "f"), "w"):
            pass


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_line(stream, needle, deadline=300):
    end = time.monotonic() + deadline
    for line in stream:
        if needle in line:
            return time.monotonic()
        if time.monotonic() > end:
            break
    raise SystemExit(f"never saw {needle!r}")


def tend_round(tend, base, dirs):
    w = os.path.join(base, "w")
    os.mkdir(w)
    make_tree(os.path.join(base, "tree"), dirs)
    p = subprocess.Popen([tend, "-path", w, "--", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        time.sleep(0.2)  # past start-up; the figure starts at the rename
        start = time.monotonic()
        os.rename(os.path.join(base, "tree"), os.path.join(w, "tree"))
        done = wait_line(p.stderr, b"Update:  " + w.encode() + b"/tree")
        return done - start, rss_kib(p.pid)
    finally:
        p.kill()
        p.wait()


def inotifywait_round(base, dirs):
    tree = os.path.join(base, "tree")
    make_tree(tree, dirs)
    start = time.monotonic()
    p = subprocess.Popen(["inotifywait", "-r", "-m", tree], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        done = wait_line(p.stderr, b"Watches established.")
        return done - start, rss_kib(p.pid)
    finally:
        p.kill()
        p.wait()


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    tend = os.path.abspath(sys.argv[1])
    dirs = int(sys.argv[2]) if len(sys.argv) > 2 else 20731
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    best = {}
    for r in range(rounds):
        for name in ("tend", "inotifywait"):
            base = tempfile.mkdtemp(prefix="tree-scale-")
            try:
                secs, kib = tend_round(tend, base, dirs) if name == "tend" else inotifywait_round(base, dirs)
            finally:
                shutil.rmtree(base)
            print(f"round {r + 1} {name:12} {secs * 1000:8.1f} ms {kib:8d} KiB")
            t, m = best.get(name, (secs, kib))
            best[name] = (min(t, secs), min(m, kib))
    for name, (secs, kib) in best.items():
        print(f"best    {name:12} {secs * 1000:8.1f} ms {kib:8d} KiB  ({dirs} directories)")


if __name__ == "__main__":
    main()
