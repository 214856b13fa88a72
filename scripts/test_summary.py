#!/usr/bin/env python3
"""Lists the tests that a ctest run skipped, each with its reason, and then
the tests that failed, each with the last lines of its output.

    test_summary.py RESULTS.xml...

reads the JUnit files of `ctest --output-junit` (test.sh writes one, the
sanitizer lane one for each of its runs) and
prints one line per skipped test, "  <name>: <reason>", under a line that
counts them, so that a machine that lost coverage (no user namespaces, no
root, a tool set-up could not install) is seen at the end of the run. The
reason is GoogleTest's message of the skip (the lines between "...: Skipped"
and "[  SKIPPED ]" in the test's output), else ctest's own. Prints nothing
when no test was skipped.

The failed tests come last, after the sanitizer lane's and the stop rule's
output, so that the last lines of a red run name what failed and why even
where only they are kept.
"""

import re
import sys
import xml.etree.ElementTree as ET

SKIP_LINE = re.compile(r"^\S.*:\d+: Skipped$")


def reason_of(output: str, ctest_reason: str) -> str:
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if not SKIP_LINE.match(line):
            continue
        message = []
        for follow in lines[i + 1:]:
            if follow.startswith("[  SKIPPED ]"):
                break
            if follow.strip():
                message.append(follow.strip())
        return " ".join(message) if message else "no reason given (" + line + ")"
    return ctest_reason or "no reason given"


# Enough of a failed test's output to show its failed checks and its last
# log lines; the whole output is in the results and above in the run.
FAILED_TAIL_LINES = 30
# Past this many failed tests (a build that lost a program, a machine out of
# something) the rest are named only.
FAILED_SHOWN = 10
# The failed checks GoogleTest reported ("file:line: Failure" and the lines
# that say what was expected), shown first: a test whose output passed
# CTest's threshold has its end cut off, so that its last lines are its log's
# first ones.
FAILED_CHECKS = 4
FAILED_CHECK_LINES = 6


def failed_checks(lines):
    out = []
    shown = 0
    for at, line in enumerate(lines):
        if shown == FAILED_CHECKS:
            break
        if line.endswith(": Failure") or line.endswith(": error: "):
            out.extend(lines[at:at + FAILED_CHECK_LINES])
            shown += 1
    return out


def print_failed(failed) -> None:
    if not failed:
        return
    print(f"test.sh: {len(failed)} test{'s' if len(failed) != 1 else ''} failed:")
    for name, output in failed[:FAILED_SHOWN]:
        lines = [line for line in output.splitlines() if line.strip()]
        print(f"  {name}")
        checks = failed_checks(lines)
        for line in checks:
            print(f"    ! {line[:400]}")
        for line in lines[-FAILED_TAIL_LINES:]:
            print(f"    | {line[:400]}")
    print("test.sh: failed: " + " ".join(sorted({name for name, _ in failed})))


def main() -> int:
    if len(sys.argv) < 2:
        print("usage: test_summary.py RESULTS.xml...", file=sys.stderr)
        return 2
    status = 0
    skipped = []
    failed = []
    for path in sys.argv[1:]:
        try:
            cases = ET.parse(path).getroot().iter("testcase")
        except (OSError, ET.ParseError) as error:
            print(f"test.sh: the skipped tests cannot be listed: {path}: {error}", file=sys.stderr)
            status = 1
            continue
        for case in cases:
            output = case.findtext("system-out") or ""
            mark = case.find("skipped")
            # (A test whose program is missing is "not run" to ctest, which
            # counts it failed, and skipped in the results.)
            missing = mark is not None and mark.get("message", "").startswith("Unable to find executable")
            if case.get("status") == "fail" or case.find("failure") is not None or missing:
                failed.append((case.get("name", "?"), output))
                continue
            if mark is None:
                continue
            skipped.append((case.get("name", "?"), reason_of(output, mark.get("message", ""))))
    # (A test that two runs skipped for one reason is listed once.)
    skipped = sorted(set(skipped))
    if skipped:
        print(f"test.sh: {len(skipped)} test{'s' if len(skipped) != 1 else ''} skipped:")
        for name, reason in skipped:
            print(f"  {name}: {reason}")
    print_failed(failed)
    return status


if __name__ == "__main__":
    sys.exit(main())
