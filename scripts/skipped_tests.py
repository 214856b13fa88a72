#!/usr/bin/env python3
"""Lists the tests that a ctest run skipped, each with its reason.

    skipped_tests.py RESULTS.xml

reads the JUnit file of `ctest --output-junit` (test.sh writes it) and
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
    if len(sys.argv) != 2:
        print("usage: skipped_tests.py RESULTS.xml", file=sys.stderr)
        return 2
    try:
        cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
    except (OSError, ET.ParseError) as error:
        print(f"test.sh: the skipped tests cannot be listed: {sys.argv[1]}: {error}", file=sys.stderr)
        return 1
    skipped = []
    for case in cases:
        mark = case.find("skipped")
        if mark is None:
            continue
        output = case.findtext("system-out") or ""
        skipped.append((case.get("name", "?"), reason_of(output, mark.get("message", ""))))
    if not skipped:
        return 0
    print(f"test.sh: {len(skipped)} test{'s' if len(skipped) != 1 else ''} skipped:")
    for name, reason in sorted(skipped):
        print(f"  {name}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
