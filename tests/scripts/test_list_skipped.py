"""scripts/list-skipped.py on results as ctest --output-junit writes them.

    test_list_skipped.py PATH/TO/list-skipped.py"""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None

# A GoogleTest skip whose message spans two lines and holds characters XML
# escapes, one without a message, a skip by return code with and without a
# line that says why, a test that ran and one that failed after printing a line
# that looks like a skip of its own.
RESULTS = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="6" failures="1" disabled="0" skipped="4">
\t<testcase name="utilGroupMember.MemberBranch" classname="utilGroupMember.MemberBranch" status="notrun">
\t\t<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
\t\t<system-out>Note: Google Test filter = utilGroupMember.MemberBranch
[==========] Running 1 test from 1 test suite.
[ RUN      ] utilGroupMember.MemberBranch
[2026-01-01 00:00:00.000] [general] [warning] a line logged first
/src/tests/test_group.cpp:96: Skipped
a private group database &amp; membership: unshare(CLONE_NEWNS) refused: &lt;EPERM&gt;
  and a second line
[  SKIPPED ] utilGroupMember.MemberBranch (1 ms)
[==========] 1 test from 1 test suite ran. (1 ms total)
</system-out>
\t</testcase>
\t<testcase name="a.Silent" classname="a.Silent" status="notrun">
\t\t<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
\t\t<system-out>[ RUN      ] a.Silent
/src/a.cpp:3: Skipped

[  SKIPPED ] a.Silent (0 ms)
</system-out>
\t</testcase>
\t<testcase name="sim.by_code" classname="sim.by_code" status="notrun">
\t\t<skipped message="SKIP_RETURN_CODE=77"/>
\t\t<system-out></system-out>
\t</testcase>
\t<testcase name="script.says_why" classname="script.says_why" status="notrun">
\t\t<skipped message="SKIP_RETURN_CODE=77"/>
\t\t<system-out>skipped: a private mount namespace (unshare --mount refused for nobody)
</system-out>
\t</testcase>
\t<testcase name="b.Ran" classname="b.Ran" status="run">
\t\t<system-out>[ RUN      ] b.Ran
[       OK ] b.Ran (0 ms)
</system-out>
\t</testcase>
\t<testcase name="c.Failed" classname="c.Failed" status="fail">
\t\t<failure message="Failed"/>
\t\t<system-out>/src/c.cpp:9: Skipped
not a skip: the test failed
</system-out>
\t</testcase>
</testsuite>
"""


def run(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True,
                          check=False)


class ListSkipped(unittest.TestCase):
    def results(self, text):
        handle, path = tempfile.mkstemp(suffix=".xml")
        with os.fdopen(handle, "w") as out:
            out.write(text)
        self.addCleanup(os.remove, path)
        return path

    def test_each_skipped_test_with_its_reason(self):
        done = run(self.results(RESULTS), "build/test")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), [
            "Skipped in build/test: 4 test(s)",
            "  a.Silent: skipped without a message",
            "  script.says_why: a private mount namespace (unshare --mount refused for nobody)",
            "  sim.by_code: SKIP_RETURN_CODE=77",
            "  utilGroupMember.MemberBranch: a private group database & membership: "
            "unshare(CLONE_NEWNS) refused: <EPERM> and a second line",
        ])

    def test_no_skip_is_said(self):
        text = RESULTS.split("\t<testcase")[0] + "</testsuite>\n"
        done = run(self.results(text), "build/sanitize")
        self.assertEqual((done.returncode, done.stdout), (0, "Skipped in build/sanitize: no test\n"))

    def test_unreadable_results_fail_saying_why(self):
        for text in ("<testsuite><testcase", None):
            path = self.results(text) if text else "/nonexistent/ctest-results.xml"
            done = run(path)
            self.assertEqual(done.returncode, 1)
            self.assertIn("cannot read " + path, done.stderr)
            self.assertEqual(done.stdout, "")


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main(verbosity=2)
