#!/usr/bin/env python3
"""Rename soak: a directory is made, renamed and removed 3 000 times, then a
watched directory holding 500 subdirectories is renamed 10 000 times, under new
names each time; the tool's resident memory and its count of watches must stay
flat.

Usage: rename_soak.py --tend PATH [--renames N] [--subdirs N] [--cycles N]
(`cmake --build BUILD --target rename_soak` builds the tool and runs this)."""

import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tool_probe as probe  # noqa: E402

TIMEOUT = 60.0
WARMUP = 200  # cycles, and renames, before the first reading: the allocator settles first
RENAMES_GROWTH_KIB = 1024
CYCLES_GROWTH_KIB = 128


def watch_count(pid):
    total = 0
    for fd in probe.inotify_fds(pid):
        with open(f"/proc/{pid}/fdinfo/{fd}", "rb") as f:
            total += f.read().count(b"inotify wd:")
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tend", required=True)
    parser.add_argument("--renames", type=int, default=10000)
    parser.add_argument("--subdirs", type=int, default=500)
    parser.add_argument("--cycles", type=int, default=3000)
    args = parser.parse_args()

    work = probe.scratch_dir("tend-rename-soak-")
    watched = os.path.join(work, "w")
    os.mkdir(watched)
    stage = os.path.join(work, "a")
    for i in range(args.subdirs):
        os.makedirs(os.path.join(stage, f"s{i:03d}"))
    child = probe.Child([os.path.abspath(args.tend), "-path", watched, "--", shutil.which("true")])
    out = child.reader
    handled = 0  # events the tool has run the command for

    def settle(events, what):
        nonlocal handled
        handled += events
        if not out.wait_for(lambda r: r.separators >= 1 + handled, TIMEOUT):
            sys.exit(f"stalled at {what}: {out.separators - 1} of {handled} events handled; "
                     f"log: {child.stderr_lines()[-3:]}")

    readings = []

    def reading(label):
        rss = probe.memory_kib(child.pid)["VmRSS"]
        readings.append((label, rss, watch_count(child.pid)))
        print(f"  {label:<34} VmRSS {rss:>7} KiB   watches {readings[-1][2]}", flush=True)
        return rss

    try:
        if probe.wait_watch_in_place(child.pid, 10) is None or not out.wait_for(lambda r: r.separators >= 1, 10):
            sys.exit(f"the tool did not become ready: {child.stderr_lines()[-5:]}")
        print(f"Cycle soak: {args.cycles} times mkdir cN, mv cN dN, rmdir dN", flush=True)
        marker = os.path.join(watched, "m")
        marker_line = b"Update:  " + marker.encode()
        cycles_start = None
        for n in range(args.cycles):
            if n == WARMUP:
                cycles_start = reading(f"after {WARMUP} cycles")
            c, d = os.path.join(watched, f"c{n}"), os.path.join(watched, f"d{n}")
            os.mkdir(c)
            settle(1, f"mkdir {n + 1}")  # walked
            os.rename(c, d)
            settle(3, f"mv {n + 1}")  # moved from, moved to (and walked), its own move
            os.rmdir(d)
            # The removed directory's own record may come after its watch has
            # left the set, and then yields nothing: rather than the events, a
            # marker made or removed last is waited for, and the count taken
            # again from the Update lines.
            if n % 2:
                os.unlink(marker)
            else:
                os.close(os.open(marker, os.O_CREAT | os.O_WRONLY | os.O_CLOEXEC, 0o644))
            if not child.errors.wait_for(
                    lambda r, n=n: sum(k for line, k in r.lines.items() if line.endswith(marker_line)) > n, TIMEOUT):
                sys.exit(f"stalled at cycle {n + 1}; log: {child.stderr_lines()[-3:]}")
            handled = sum(1 for line in child.stderr_lines() if b"Update:  " in line)
            settle(0, f"cycle {n + 1}")
        cycles_end = reading(f"after {args.cycles} cycles")
        cycles_ok = cycles_start is not None and cycles_end - cycles_start <= CYCLES_GROWTH_KIB
        cycle_watches_ok = all(w == 1 for _, _, w in readings)
        # A new name each time: a path left behind under every old name is
        # what would pile up.
        name = os.path.join(watched, "r0")
        os.rename(stage, name)
        settle(1, "the move-in")
        print(f"Rename soak: {args.renames} renames of a directory holding {args.subdirs} subdirectories", flush=True)
        began = time.monotonic()
        start = None
        for n in range(args.renames):
            new_name = os.path.join(watched, f"r{n + 1}")
            os.rename(name, new_name)
            name = new_name
            # The old name moved from, the new name moved to (and walked), the
            # directory's own move.
            settle(3, f"rename {n + 1}")
            if n + 1 == WARMUP:
                start = reading(f"after {WARMUP} renames")
            elif (n + 1) % 2000 == 0 or n + 1 == args.renames:
                reading(f"after {n + 1} renames")
        took = time.monotonic() - began
        end = readings[-1][1]
        renames_ok = start is not None and end - start <= RENAMES_GROWTH_KIB
        watches_ok = all(w == args.subdirs + 2 for label, _, w in readings if "renames" in label)

        log = child.stderr_lines()
    finally:
        child.stop()
        shutil.rmtree(work, ignore_errors=True)

    errors = [line for line in log if b"error:" in line]
    checks = {
        f"renames: VmRSS growth {end - start if start else '-'} KiB <= {RENAMES_GROWTH_KIB} KiB": renames_ok,
        f"cycles: VmRSS growth {cycles_end - cycles_start if cycles_start else '-'} KiB <= {CYCLES_GROWTH_KIB} KiB": cycles_ok,
        "cycles: no watch left behind": cycle_watches_ok,
        f"renames: watches stay {args.subdirs + 2}": watches_ok,
        "no error lines": not errors,
    }
    print(f"  renames took {took:.1f} s ({args.renames / took:.0f} per second)")
    if errors:
        print(f"  first error line: {errors[0][:160]!r}")
    for name, ok in checks.items():
        print(f"  {'PASS' if ok else 'FAIL'}  {name}")
    sys.exit(0 if all(checks.values()) else 1)


if __name__ == "__main__":
    main()
