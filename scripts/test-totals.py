#!/usr/bin/env python3
"""Counts one CTest run for the test script's totals.

    test-totals.py CTEST_JUNIT.xml [PROGRAMS REPORT_DIR]

CTest's JUnit report gives one entry per CTest test. The entries named in the file
PROGRAMS (one a line) each run a whole GoogleTest program (the Windows tree runs
each program once under Wine) and leave REPORT_DIR/<entry>.xml: their cases are
counted one by one from there, so the totals count test cases either way. Prints
"PASSED FAILED", then one line per failure naming the case. Skipped cases count
as passed, as CTest's own summary counts them.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET


def gtest_cases(path):
    """(passed, failed names) of one GoogleTest XML report."""
    passed, failed = 0, []
    for case in ET.parse(path).getroot().iter("testcase"):
        if case.get("status") == "notrun":  # disabled or filtered out
            continue
        if case.find("failure") is not None:
            failed.append(f"{case.get('classname')}.{case.get('name')}")
        else:
            passed += 1
    return passed, failed


def ended_cases(output):
    """(passed count, failure names) of a program that ended without a report, read
    from its output: the cases that failed and the one it was in when it ended."""
    started = re.findall(r"^\[ RUN      \] (\S+)", output, re.M)
    ok = re.findall(r"^\[ +(?:OK|SKIPPED) +\] (\S+) \(", output, re.M)
    failed = re.findall(r"^\[  FAILED  \] (\S+) \(", output, re.M)
    done = set(ok) | set(failed)
    running = [c for c in started if c not in done][-1:]
    return len(ok), failed + [f"{c} (running when the program ended without its report)" for c in running]


def main():
    junit = sys.argv[1]
    programs, report_dir = set(), None
    if len(sys.argv) > 3:
        with open(sys.argv[2]) as f:
            programs = {line.strip() for line in f if line.strip()}
        report_dir = sys.argv[3]
    passed, failures = 0, []
    for entry in ET.parse(junit).getroot().iter("testcase"):
        name, status = entry.get("name"), entry.get("status")
        if status == "disabled":
            continue
        ok = status == "run" or (status == "notrun" and entry.find("skipped") is not None)
        if name not in programs:
            if ok:
                passed += 1
            else:
                failures.append(name)
            continue
        report = os.path.join(report_dir, name + ".xml")
        if os.path.exists(report):
            p, f = gtest_cases(report)
            passed += p
            failures += [f"{name}: {c}" for c in f]
            if not ok and not f:
                failures.append(f"{name} (the program failed after its cases passed)")
            continue
        # No report: the program crashed, hung or never started.
        p, f = ended_cases(entry.findtext("system-out") or "")
        passed += p
        failures += [f"{name}: {c}" for c in f] or [f"{name} (the program ended without its report)"]
    print(passed, len(failures))
    for f in failures:
        print(f)


if __name__ == "__main__":
    main()
