#!/usr/bin/env python3
"""Whole-tool benchmark: write-to-command latency against a bare inotify loop,
idle cost, idle memory, time until the watch is in place, and runs per second
under a burst of created files. Prints every figure with its target, from one run.

Usage: tool_bench.py --tend PATH --stamp PATH --floor PATH [--samples N]
(the helpers are built by the bench_stamp and bench_bare_loop targets;
`cmake --build BUILD --target tool_bench` builds everything and runs this).
On a shared machine, `nice -n -20` in front keeps other work from skewing the
figures; the load average is printed at the start and the end."""

import argparse
import os
import random
import shutil
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tool_probe as probe  # noqa: E402

READY_TIMEOUT = 10.0
RUN_TIMEOUT = 30.0


def tend_argv(tend, directory, command):
    return [tend, "-path", directory, "--", *command]


def floor_argv(floor, directory, command):
    return [floor, directory, *command]


def start_ready(argv):
    """Starts a watcher and waits until its watch is in place and it waits for records."""
    child = probe.Child(argv)
    seen = probe.wait_watch_in_place(child.pid, READY_TIMEOUT)
    if seen is None or not child.reader.wait_for(lambda r: r.separators >= 1, READY_TIMEOUT):
        child.stop()
        sys.exit(f"{argv[0]} did not become ready; its standard error: {child.stderr_lines()[-5:]}")
    return child


def report(name, value, target, unit="", fmt="{:.3f}"):
    shown = fmt.format(value) if isinstance(value, (int, float)) else str(value)
    print(f"  {name:<46} {shown}{unit:<8}  target {target}", flush=True)


# --- latency ---------------------------------------------------------------------


class Subject:
    """One watcher under the latency test: its process and the file whose writes it sees."""

    def __init__(self, name, argv, directory):
        self.name = name
        self.file = os.open(os.path.join(directory, "f"), os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
        self.child = start_ready(argv)
        self.latencies = []
        self.written = 0  # when the last sample's write began

    def sample(self):
        reader = self.child.reader
        separators = reader.separators
        stamps = len(reader.numbers)
        written = self.written = probe.now_ns()
        os.pwrite(self.file, b"x", 0)
        if not reader.wait_for(lambda r: r.separators > separators, RUN_TIMEOUT):
            sys.exit(f"{self.name}: no run within {RUN_TIMEOUT} s after a write")
        if len(reader.numbers) != stamps + 1:
            sys.exit(f"{self.name}: expected one run per write, got {len(reader.numbers) - stamps}")
        return reader.numbers[-1] - written

    def close(self):
        self.child.stop()
        os.close(self.file)


# The floor with the tool's work added step by step (see bare_loop.c).
LADDER = [
    ("floor", [], "blocking read + vfork + execve"),
    ("floor -c", ["-c"], "+ /dev/null, two pipes, capture"),
    ("floor -c -l", ["-c", "-l"], "+ status check and dated log line"),
]


def latency(args, work):
    command = [args.stamp]
    subjects = []
    makers = [("tend", lambda d: tend_argv(args.tend, d, command))]
    for name, options, _ in LADDER if args.ladder else LADDER[:1]:
        makers.append((name, lambda d, o=options: [args.floor, *o, d, *command]))
    for i, (name, make) in enumerate(makers):
        directory = os.path.join(work, f"latency-{i}")
        os.mkdir(directory)
        subjects.append(Subject(name, make(directory), directory))
    by_name = {s.name: s for s in subjects}
    try:
        for _ in range(args.warmup):
            for s in subjects:
                s.sample()
                time.sleep(0.01)
        # Alternate the subjects, in a random order per round, so that drifts of
        # the machine's state fall on all alike.
        for _ in range(args.samples):
            random.shuffle(subjects)
            for s in subjects:
                s.latencies.append(s.sample())
                # A quiet gap lets the last run's children and wake-ups settle.
                time.sleep(0.015 + random.random() * 0.01)
        tend = by_name["tend"]
        updates = sum(1 for line in tend.child.stderr_lines() if b"Update: " in line)
        after_runs = probe.memory_kib(tend.child.pid)
        threads_after = probe.thread_count(tend.child.pid)
    finally:
        for s in subjects:
            s.close()
    t = sorted(tend.latencies)
    f = sorted(by_name["floor"].latencies)
    expected = args.warmup + args.samples
    print(f"Write-to-command latency ({args.samples} samples each, interleaved, stamp program {args.stamp})")
    report("tend median", statistics.median(t) / 1e3, "-", " us", "{:.1f}")
    report("floor median (blocking read + spawn)", statistics.median(f) / 1e3, "-", " us", "{:.1f}")
    # The same round's samples of the two, taken moments apart, share the machine's
    # state: their ratio is the comparison that noise disturbs least.
    paired = sorted(a / b for a, b in zip(tend.latencies, by_name["floor"].latencies))
    report("paired ratio tend/floor, median over rounds", statistics.median(paired), "<= 1.05")
    report("paired ratio tend/floor, 90th percentile", probe.percentile(paired, 0.9), "-")
    report("ratio of the medians tend/floor", statistics.median(t) / statistics.median(f), "<= 1.05")
    report("tend p99", probe.percentile(t, 0.99) / 1e3, "-", " us", "{:.1f}")
    report("floor p99", probe.percentile(f, 0.99) / 1e3, "-", " us", "{:.1f}")
    report("p99 ratio tend/floor", probe.percentile(t, 0.99) / probe.percentile(f, 0.99), "as low as the median's")
    report("tend min / floor min", f"{t[0] / 1e3:.1f} / {f[0] / 1e3:.1f}", "-", " us")
    report("Update lines / writes", f"{updates} / {expected}", "equal")
    if args.ladder:
        print("  Where the time goes: the floor with the tool's work added step by step (median, p90, p99 in us)")
        previous = None
        for name, _, what in LADDER:
            v = sorted(by_name[name].latencies)
            median = statistics.median(v)
            step = "" if previous is None else f"  step {(median - previous) / 1e3:+.1f}"
            print(f"    {what:<50} {median / 1e3:7.1f} {probe.percentile(v, 0.9) / 1e3:7.1f} "
                  f"{probe.percentile(v, 0.99) / 1e3:7.1f}{step}")
            previous = median
        print(f"    {'tend':<50} {statistics.median(t) / 1e3:7.1f} {probe.percentile(t, 0.9) / 1e3:7.1f} "
              f"{probe.percentile(t, 0.99) / 1e3:7.1f}  step {(statistics.median(t) - previous) / 1e3:+.1f}")
    return after_runs, threads_after


# --- idle cost, memory and start-up ------------------------------------------------


def idle(args, work):
    results = {}
    for name in ("tend", "floor"):
        directory = os.path.join(work, f"idle-{name}")
        os.mkdir(directory)
        argv = (tend_argv(args.tend, directory, ["true"]) if name == "tend"
                else floor_argv(args.floor, directory, [shutil.which("true")]))
        child = start_ready(argv)
        try:
            ticks = probe.cpu_ticks(child.pid)
            switches = probe.context_switches(child.pid)
            memory = probe.memory_kib(child.pid)
            threads = probe.thread_count(child.pid)
            time.sleep(args.idle_seconds)
            ticks = probe.cpu_ticks(child.pid) - ticks
            after = probe.context_switches(child.pid)
            switches = (after[0] - switches[0], after[1] - switches[1])
            fds = probe.fd_count(child.pid)
        finally:
            child.stop()
        results[name] = (ticks, switches, memory, threads, fds)
    return results


def startup(args, work, runs):
    """Starts each watcher `runs` times, the two in turn, and times exec to watch."""
    argvs = {}
    for name in ("tend", "floor"):
        directory = os.path.join(work, f"startup-{name}")
        os.mkdir(directory)
        argvs[name] = (tend_argv(args.tend, directory, ["true"]) if name == "tend"
                       else floor_argv(args.floor, directory, [shutil.which("true")]))
    results = {"tend": [], "floor": [], "exec": []}
    for _ in range(runs):
        for name in random.sample(list(results), 3):
            if name == "exec":
                # What exec alone costs on this machine: spawn to the first
                # instruction of a static program, as it reads the clock.
                child = probe.Child([args.stamp])
                child.reader.wait_for(lambda r: r.numbers, READY_TIMEOUT)
                child.stop()
                results[name].append(child.reader.numbers[0] - child.start_ns)
                continue
            child = probe.Child(argvs[name], stdout_null=True)
            seen = probe.wait_watch_in_place(child.pid, READY_TIMEOUT)
            child.stop()
            if seen is None:
                sys.exit(f"{name}: no watch within {READY_TIMEOUT} s of the start")
            results[name].append(seen - child.start_ns)
            time.sleep(0.01)
    return {name: sorted(times) for name, times in results.items()}


# --- burst ---------------------------------------------------------------------------


def burst(work, label, make_argv, files, tool):
    """Creates `files` files at once under a fresh watcher and waits for every
    run. Gives runs, separators, Update lines, error lines, seconds from the first
    creation to the last run's end, seconds spent creating, and the watcher's own
    CPU time in ns."""
    directory = os.path.join(work, f"burst-{label}")
    os.mkdir(directory)
    child = start_ready(make_argv(directory))
    try:
        reader = child.reader
        cpu = probe.cpu_ns(child.pid)
        started = probe.now_ns()
        for i in range(files):
            os.close(os.open(os.path.join(directory, f"n{i:05d}"), os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644))
        created = probe.now_ns()
        reader.wait_for(lambda r: r.separators > files, 300)
        reader.wait_quiet(1.0, 30)
        cpu = probe.cpu_ns(child.pid) - cpu
        separators = reader.separators
        # The tool prints each run's empty output as an empty line; the floor
        # prints nothing but the separator after it.
        runs = reader.lines[b""] if tool else separators - 1
        elapsed = (reader.last_separator_ns - started) / 1e9
        errors = [line for line in child.stderr_lines() if b"error:" in line]
        updates = sum(1 for line in child.stderr_lines() if b"Update: " in line)
    finally:
        child.stop()
    return runs, separators, updates, errors, elapsed, (created - started) / 1e9, cpu


def cpu_ladder(args, work, files=300, rounds=5):
    """The watcher's own CPU time per run, for the tool and each step of the floor.
    Unlike latency, this hardly depends on what else the machine is doing."""
    true = shutil.which("true")
    makers = [(name, lambda d, o=options: [args.floor, *o, d, true], what) for name, options, what in LADDER]
    makers.append(("tend abs", lambda d: tend_argv(args.tend, d, [true]), f"tend -- {true}"))
    makers.append(("tend", lambda d: tend_argv(args.tend, d, ["true"]), "tend -- true (searched in PATH)"))
    own = {name: [] for name, _, _ in makers}
    for round_ in range(rounds):
        for i, (name, make, _) in enumerate(random.sample(makers, len(makers))):
            runs, *_, cpu = burst(work, f"cpu-{round_}-{i}", make, files, name.startswith("tend"))
            own[name].append(cpu / runs)
    entries = len([e for e in os.environ.get("PATH", "").split(":")])
    print(f"Own CPU time per run (all threads, children excluded; {files} files at once, command true, "
          f"median of {rounds}; PATH has {entries} entries)")
    previous = None
    for name, _, what in makers:
        median = statistics.median(own[name])
        step = "" if previous is None else f"  step {(median - previous) / 1e3:+.1f}"
        print(f"    {what:<50} {median / 1e3:7.1f} us{step}")
        previous = median


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tend", required=True)
    parser.add_argument("--stamp", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--samples", type=int, default=300)
    parser.add_argument("--warmup", type=int, default=20)
    parser.add_argument("--idle-seconds", type=float, default=10.0)
    parser.add_argument("--starts", type=int, default=30)
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--bursts", type=int, default=5)
    parser.add_argument("--no-ladder", dest="ladder", action="store_false",
                        help="measure only the tool and the bare floor, not the floor's added steps")
    args = parser.parse_args()
    for key in ("tend", "stamp", "floor"):
        setattr(args, key, os.path.abspath(getattr(args, key)))

    work = probe.scratch_dir("tend-bench-")
    print(f"Load average at start: {load_average()} on {os.cpu_count()} CPUs "
          f"(other busy processes skew every figure here); nice {os.nice(0)}; files in {work}")
    try:
        everything(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"Load average at end: {load_average()}")


def everything(args, work):
    idle_results = idle(args, work)
    ticks, switches, memory, threads, fds = idle_results["tend"]
    f_ticks, f_switches, f_memory, _, _ = idle_results["floor"]
    print(f"Idle cost over {args.idle_seconds:g} s after start-up (tend -- true)")
    report("CPU ticks (utime+stime)", ticks, "0", "", "{}")
    report("context switches, all threads (vol+invol)", f"{sum(switches)} ({switches[0]}+{switches[1]})", "a handful")
    report("floor: ticks / context switches", f"{f_ticks} / {sum(f_switches)}", "-")
    print("Resident memory when idle, after start-up")
    report("VmRSS", memory["VmRSS"] / 1024, "<= 1.2 MiB", " MiB")
    report("  RssAnon / RssFile", f"{memory['RssAnon']} / {memory['RssFile']}", "-", " KiB")
    report("  private (smaps_rollup) / Pss", f"{memory.get('Private', 0)} / {memory.get('Pss', 0)}", "-", " KiB")
    report("  VmSize / threads / descriptors", f"{memory['VmSize']} KiB / {threads} / {fds}", "-")
    report("floor VmRSS / private", f"{f_memory['VmRSS']} / {f_memory.get('Private', 0)}", "-", " KiB")

    starts = startup(args, work, args.starts)
    print(f"Time from exec until the watch is in place ({args.starts} starts, /proc polled)")
    t = starts["tend"]
    report("tend median", statistics.median(t) / 1e6, "<= 3 ms", " ms")
    report("tend max", t[-1] / 1e6, "-", " ms")
    report("floor median (a bare C program)", statistics.median(starts["floor"]) / 1e6, "-", " ms")
    report("exec of a static program alone, median", statistics.median(starts["exec"]) / 1e6, "-", " ms")
    report("tend beyond the floor / beyond exec alone",
           f"{(statistics.median(t) - statistics.median(starts['floor'])) / 1e6:.3f} / "
           f"{(statistics.median(t) - statistics.median(starts['exec'])) / 1e6:.3f}", "<= 0.3 / -", " ms")

    after_runs, threads_after = latency(args, work)
    print(f"Resident memory when idle, after {args.warmup + args.samples} runs")
    report("VmRSS", after_runs["VmRSS"] / 1024, "<= 1.2 MiB", " MiB")
    report("  RssAnon / RssFile / private", f"{after_runs['RssAnon']} / {after_runs['RssFile']} / "
           f"{after_runs.get('Private', 0)}", "-", " KiB")
    report("  VmSize / VmHWM / threads", f"{after_runs['VmSize']} / {after_runs['VmHWM']} KiB / {threads_after}", "-")

    print(f"Burst: {args.files} files created at once, command true "
          f"({args.bursts} rounds, alternating; median rate shown)")
    outcomes = {"tend": [], "floor": []}
    for round_ in range(args.bursts):
        for name in (("tend", "floor") if round_ % 2 == 0 else ("floor", "tend")):
            make = ((lambda d: tend_argv(args.tend, d, ["true"])) if name == "tend"
                    else (lambda d: floor_argv(args.floor, d, [shutil.which("true")])))
            outcomes[name].append(burst(work, f"{name}-{round_}", make, args.files, name == "tend"))
    rates = {name: statistics.median(o[0] / o[4] for o in done) for name, done in outcomes.items()}
    report("tend runs per second", rates["tend"], ">= 0.95 x the floor's", "/s", "{:.0f}")
    report("floor runs per second", rates["floor"], "-", "/s", "{:.0f}")
    report("ratio tend/floor", rates["tend"] / rates["floor"], ">= 0.95")
    own = {name: statistics.median(o[6] / o[0] for o in done) for name, done in outcomes.items()}
    report("own CPU per run, tend / floor (all threads)", f"{own['tend'] / 1e3:.0f} / {own['floor'] / 1e3:.0f}",
           "-", " us")
    for runs, separators, updates, errors, elapsed, creating, _ in outcomes["tend"]:
        report("  tend runs / Update lines / separators-1", f"{runs} / {updates} / {separators - 1}",
               f"all {args.files}")
        report("    error lines; creating / all runs took", f"{len(errors)}; {creating:.3f} / {elapsed:.3f} s",
               "0 errors")
    for runs, _, _, _, elapsed, _, _ in outcomes["floor"]:
        report("  floor runs; all runs took", f"{runs}; {elapsed:.3f} s", f"{args.files} runs")
    if args.ladder:
        cpu_ladder(args, work)


if __name__ == "__main__":
    main()
