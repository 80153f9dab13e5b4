#!/usr/bin/env python3
"""The table tools/test ends with: for each suite named, how many tests passed,
skipped and failed, then each skipped or failed test with the suites it did so
in and, for a skip, the reason the test gave.

It reads the JUnit file CTest wrote (build-test/SUITE/junit.xml). A unit test
is one case there; an end-to-end module is one test to CTest and is counted by
the cases its unittest run lists.
Usage: tools/test_table.py SUITE...
"""

import ast
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

# GoogleTest: "file:line: Skipped", the message, then "[  SKIPPED ] Name".
GTEST_SKIP = re.compile(r"^.*: Skipped\n(.*?)\n*^\[  SKIPPED \]", re.M | re.S)
# unittest -v: "test_name (module.Class.test_name)" (or "setUpClass
# (module.Class)"), the first line of its docstring on a line of its own when
# it has one, then " ... " and the verdict.
UNITTEST_CASE = re.compile(r"^(\w+) \(([\w.]+)\)\n?[^\n]*? \.\.\. "
                           r"(ok|skipped (.*)|FAIL|ERROR|expected failure|unexpected success)$", re.M)


def cases(junit):
    """(name, verdict, reason) of every case: verdict passed, skipped or failed."""
    for test in ElementTree.parse(junit).getroot().iter("testcase"):
        out = test.findtext("system-out") or ""
        found = list(UNITTEST_CASE.finditer(out))
        if found:
            for m in found:
                # A class set-up that skips stands for the whole class.
                name = m[2].split(".", 1)[-1] + ("" if m[1].startswith("test") else f" ({m[1]})")
                if m[3] == "ok" or m[3] == "expected failure":
                    yield name, "passed", ""
                elif m[4] is not None:
                    # The reason as repr() wrote it; its first line says enough.
                    yield name, "skipped", ast.literal_eval(m[4]).split("\n")[0]
                else:
                    yield name, "failed", ""
            # A module that failed outside its cases (an import, a class set-up) counts once more.
            if test.get("status") == "fail" and all(m[3] in ("ok", "expected failure") or m[4] for m in found):
                yield test.get("name"), "failed", ""
            continue
        status = test.get("status")
        if status == "run":
            yield test.get("name"), "passed", ""
        elif status == "notrun":
            m = GTEST_SKIP.search(out)
            yield test.get("name"), "skipped", " ".join(m[1].split()) if m else "(no reason given)"
        else:
            yield test.get("name"), "failed", ""


def main(suites):
    counts = {}
    notes = {}  # (verdict, name, reason) -> suites
    for suite in suites:
        junit = os.path.join("build-test", suite, "junit.xml")
        counts[suite] = {"passed": 0, "skipped": 0, "failed": 0}
        if not os.path.exists(junit):
            counts[suite] = None
            continue
        for name, verdict, reason in cases(junit):
            counts[suite][verdict] += 1
            if verdict != "passed":
                notes.setdefault((verdict, name, reason), []).append(suite)

    width = max(len(s) for s in suites)
    lines = [f"  {'':{width}}  passed  skipped  failed"]
    for suite in suites:
        c = counts[suite]
        if c is None:
            lines.append(f"  {suite:{width}}  did not build: see build-test/{suite}/build.log")
        else:
            lines.append(f"  {suite:{width}}  {c['passed']:6}  {c['skipped']:7}  {c['failed']:6}")
    for (verdict, name, reason), where in sorted(notes.items()):
        text = f"  {verdict} on {', '.join(where)}: {name}"
        lines.append(text + (f": {reason}" if reason else ""))
    print("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1:])
