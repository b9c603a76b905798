#!/usr/bin/env python3
"""Counts one CTest run for the test script's totals.

    test-totals.py CTEST_JUNIT.xml [PROGRAMS REPORT_DIR]
    test-totals.py --unstarted CTEST_JUNIT.xml PROGRAMS REPORT_DIR
    test-totals.py --output CTEST_JUNIT.xml


CTest's JUnit report gives one entry per CTest test. The entries named in the file
PROGRAMS (one a line) each run a whole GoogleTest program (the Windows tree runs
each program once under Wine) and leave REPORT_DIR/<entry>.xml: their cases are
counted one by one from there, so the totals count test cases either way. Prints
"PASSED FAILED", then one line per failure naming the case. Skipped cases count
as passed, as CTest's own summary counts them. Several CTEST_JUNIT.xml files may
be given, joined by commas: an entry in a later one (a second run) stands for the
same entry in an earlier one.

--unstarted prints the entries named in PROGRAMS that failed without ever starting:
no report, and not one line of GoogleTest's own in their output (its first,
"[==========] Running N tests", comes before any case). That is Wine failing to
start the process (its loader or wineserver connection giving up on a full
machine, with at most a line of its own such as "wine: could not load ..."), as
opposed to a program that ran and crashed, hung or failed, which always printed it.

--output prints the end of the output of each entry that failed, so that a failure
on a machine whose logs are gone can still be read from the test command's own.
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


def entries(junits):
    """The entries of the runs by name, a later run's standing for an earlier one's."""
    by_name = {}
    for junit in junits.split(","):
        for entry in ET.parse(junit).getroot().iter("testcase"):
            by_name[entry.get("name")] = entry
    return by_name.values()


def passed_entry(entry):
    status = entry.get("status")
    return status == "run" or (status == "notrun" and entry.find("skipped") is not None)


def unstarted(junits, programs, report_dir):
    for entry in entries(junits):
        name = entry.get("name")
        if name not in programs or entry.get("status") == "disabled" or passed_entry(entry):
            continue
        if os.path.exists(os.path.join(report_dir, name + ".xml")):
            continue
        if re.search(r"^\[==========\] ", entry.findtext("system-out") or "", re.M):
            continue
        print(name)


def failed_output(junits, lines=30, most=12):
    bad = [e for e in entries(junits) if e.get("status") != "disabled" and not passed_entry(e)]
    for entry in bad[:most]:
        out = (entry.findtext("system-out") or "").rstrip("\n").split("\n")
        print(f"---- output of {entry.get('name')} (last {min(lines, len(out))} of {len(out)} lines)")
        for line in out[-lines:]:
            print(f"  {line[:400]}")
    if len(bad) > most:
        print(f"---- {len(bad) - most} more failed; their output is in the CTest log")


def main():
    args = sys.argv[1:]
    if args[:1] == ["--output"]:
        failed_output(args[1])
        return
    only_unstarted = args[:1] == ["--unstarted"]
    if only_unstarted:
        args = args[1:]
    junit = args[0]
    programs, report_dir = set(), None
    if len(args) > 2:
        with open(args[1]) as f:
            programs = {line.strip() for line in f if line.strip()}
        report_dir = args[2]
    if only_unstarted:
        unstarted(junit, programs, report_dir)
        return
    passed, failures = 0, []
    for entry in entries(junit):
        name, status = entry.get("name"), entry.get("status")
        if status == "disabled":
            continue
        ok = passed_entry(entry)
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
