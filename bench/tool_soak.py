#!/usr/bin/env python3
"""Soak run: the tool handles 10 000 change events with a trivial command; reports
descriptors, resident memory, threads and zombie children before and after, and
whether every delivered event gave exactly one run.

Usage: tool_soak.py --tend PATH [--events N]
(`cmake --build BUILD --target tool_soak` builds the tool and runs this)."""

import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tool_probe as probe  # noqa: E402

WORD = b"soak"
FILES = 50
BATCH = 100  # far below the kernel's default queue of 16384 records
TIMEOUT = 60.0


def snapshot(pid):
    memory = probe.memory_kib(pid)
    return {
        "fds": probe.fd_count(pid),
        "fd_targets": sorted(os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")),
        "rss": memory["VmRSS"],
        "private": memory.get("Private", 0),
        "threads": probe.thread_count(pid),
        "zombies": probe.zombies(pid),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tend", required=True)
    parser.add_argument("--events", type=int, default=10000)
    args = parser.parse_args()

    work = probe.scratch_dir("tend-soak-")
    directory = os.path.join(work, "w")
    os.mkdir(directory)
    # Writes cycle over several files: the kernel merges a record into the one
    # queued right before it when the two are identical, and these never are.
    files = [os.open(os.path.join(directory, f"f{i:02d}"), os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
             for i in range(FILES)]
    echo = shutil.which("echo")
    child = probe.Child([os.path.abspath(args.tend), "-path", directory, "--", "echo", WORD.decode()])
    reader = child.reader
    zombie_checks = 0
    zombies_seen = set()
    try:
        if probe.wait_watch_in_place(child.pid, 10) is None or not reader.wait_for(lambda r: r.separators >= 1, 10):
            sys.exit(f"the tool did not become ready: {child.stderr_lines()[-5:]}")
        start = snapshot(child.pid)
        warm = None
        began = time.monotonic()
        written = 0
        while written < args.events:
            for _ in range(min(BATCH, args.events - written)):
                os.pwrite(files[written % FILES], b"x", 0)
                written += 1
            if not reader.wait_for(lambda r, n=written: r.lines[WORD] >= n, TIMEOUT):
                print(f"stalled: {reader.lines[WORD]} runs after {written} writes", flush=True)
                break
            if warm is None and written >= 100:
                reader.wait_quiet(0.2, 10)
                warm = snapshot(child.pid)
            if written % (BATCH * 10) == 0:
                zombie_checks += 1
                zombies_seen.update(probe.zombies(child.pid))
        reader.wait_for(lambda r: r.separators > written, TIMEOUT)
        reader.wait_quiet(0.5, 30)
        took = time.monotonic() - began
        end = snapshot(child.pid)
        log = child.stderr_lines()
    finally:
        child.stop()
        for fd in files:
            os.close(fd)
        shutil.rmtree(work, ignore_errors=True)

    updates = sum(1 for line in log if b"Update: " in line)
    errors = [line for line in log if b"error:" in line]
    overflows = [line for line in errors if b"overflow" in line]
    runs = reader.lines[WORD]
    separators = reader.separators
    zombies_seen.update(end["zombies"])
    checks = {
        "descriptors equal": start["fds"] == end["fds"],
        "memory growth <= 1 MiB": end["rss"] - start["rss"] <= 1024,
        "no zombies": not zombies_seen,
        "Update lines = runs = separators - 1": updates == runs == separators - 1,
        "every write delivered (no overflow)": updates == written and not overflows,
    }

    print(f"Soak: {written} writes in {took:.1f} s ({written / took:.0f} runs/s), command `{echo} {WORD.decode()}`")
    print(f"  descriptors after start-up / at the end       {start['fds']} / {end['fds']}   target equal")
    if start["fd_targets"] != end["fd_targets"]:
        print(f"    after start-up: {start['fd_targets']}\n    at the end:     {end['fd_targets']}")
    print(f"  VmRSS after start-up / after 100 runs / end   {start['rss']} / {warm['rss'] if warm else '-'} / "
          f"{end['rss']} KiB   growth {end['rss'] - start['rss']} KiB, target <= 1024")
    print(f"  private memory after start-up / end           {start['private']} / {end['private']} KiB")
    print(f"  threads after start-up / end                  {start['threads']} / {end['threads']}")
    print(f"  zombie children (checked {zombie_checks + 1} times)        {len(zombies_seen)}   target 0")
    print(f"  Update lines / runs / separators - 1          {updates} / {runs} / {separators - 1}   target all equal")
    print(f"  error lines (of them overflows)               {len(errors)} ({len(overflows)})"
          + (f"   first: {errors[0][:120]!r}" if errors else ""))
    for name, ok in checks.items():
        print(f"  {'PASS' if ok else 'FAIL'}  {name}")
    sys.exit(0 if all(checks.values()) else 1)


if __name__ == "__main__":
    main()
