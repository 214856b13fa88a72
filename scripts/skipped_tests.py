#!/usr/bin/env python3
"""Lists the tests that a ctest run skipped, each with its reason.

    skipped_tests.py RESULTS.xml...

reads the JUnit files of `ctest --output-junit` (test.sh writes one, the
sanitizer lane one for each of its runs) and
prints one line per skipped test, "  <name>: <reason>", under a line that
counts them, so that a machine that lost coverage (no user namespaces, no
root, a tool set-up could not install) is seen at the end of the run. The
reason is GoogleTest's message of the skip (the lines between "...: Skipped"
and "[  SKIPPED ]" in the test's output), else ctest's own. Prints nothing
when no test was skipped.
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


def main() -> int:
    if len(sys.argv) < 2:
        print("usage: skipped_tests.py RESULTS.xml...", file=sys.stderr)
        return 2
    status = 0
    skipped = []
    for path in sys.argv[1:]:
        try:
            cases = ET.parse(path).getroot().iter("testcase")
        except (OSError, ET.ParseError) as error:
            print(f"test.sh: the skipped tests cannot be listed: {path}: {error}", file=sys.stderr)
            status = 1
            continue
        for case in cases:
            mark = case.find("skipped")
            if mark is None:
                continue
            output = case.findtext("system-out") or ""
            skipped.append((case.get("name", "?"), reason_of(output, mark.get("message", ""))))
    # (A test that two runs skipped for one reason is listed once.)
    skipped = sorted(set(skipped))
    if not skipped:
        return status
    print(f"test.sh: {len(skipped)} test{'s' if len(skipped) != 1 else ''} skipped:")
    for name, reason in skipped:
        print(f"  {name}: {reason}")
    return status


if __name__ == "__main__":
    sys.exit(main())
