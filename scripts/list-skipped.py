#!/usr/bin/env python3
"""Lists the tests a ctest run skipped, each with its reason.

    scripts/list-skipped.py RESULTS.xml [WHERE]

RESULTS.xml is what `ctest --output-junit` wrote; WHERE (the build directory,
say) heads the list. The reason of a GoogleTest
case is the message it gave GTEST_SKIP (the lines after "<file>:<line>: Skipped"
in its output); for a script that skips by its exit code, the text after
"skipped: " on a line of its output; otherwise what ctest says made it a skip
(its skip return code, say). Says so when no test was skipped."""

import re
import sys
import xml.etree.ElementTree as ElementTree

SKIP_LINE = re.compile(r"^\S.*:\d+: Skipped$")
GTEST_LINE = re.compile(r"^\[ {0,2}[A-Z ]{1,8}\s*\]")
SCRIPT_LINE = re.compile(r"^skipped: (.+)$")


def skip_reason(output):
    """The message of the first GTEST_SKIP in a test's output, or None."""
    lines = output.splitlines()
    for at, line in enumerate(lines):
        if SKIP_LINE.match(line):
            message = []
            for following in lines[at + 1:]:
                if GTEST_LINE.match(following):
                    break
                message.append(following.strip())
            return " ".join(part for part in message if part) or "skipped without a message"
    for line in lines:
        said = SCRIPT_LINE.match(line.strip())
        if said:
            return said.group(1).strip()
    return None


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write("usage: list-skipped.py RESULTS.xml [WHERE]\n")
        return 2
    where = " in " + argv[2] if len(argv) == 3 else ""
    try:
        cases = ElementTree.parse(argv[1]).getroot().iter("testcase")
    except (OSError, ElementTree.ParseError) as error:
        sys.stderr.write("list-skipped.py: cannot read %s: %s\n" % (argv[1], error))
        return 1
    skipped = []
    for case in cases:
        marker = case.find("skipped")
        if marker is None:
            continue
        output = case.findtext("system-out") or ""
        reason = skip_reason(output) or marker.get("message") or "no reason given"
        skipped.append((case.get("name", "?"), reason))
    if not skipped:
        print("Skipped%s: no test" % where)
        return 0
    print("Skipped%s: %d test(s)" % (where, len(skipped)))
    for name, reason in sorted(skipped):
        print("  %s: %s" % (name, reason))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
