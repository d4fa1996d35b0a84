#!/usr/bin/env python3
"""The user unit of murkelerd with the drop-in the README, the user guide and the manual
page show: systemd-analyze verify takes each without a word. An unquoted option line would
leave --port bare (murkelerd refuses it, and the unit failed again and again).

    tests/package/test_systemd_unit.py UNIT_TEMPLATE BIN_DIR MAN_PAGE MARKDOWN...
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

UNIT, BIN_DIR, MAN_PAGE, MARKDOWN = None, None, None, []


def documented_drop_in_lines():
    """The Environment= lines the documents tell a user to write, quoted or not."""
    lines = []
    for path in MARKDOWN:
        with open(path) as f:
            found = re.findall(r'Environment="MURKELERD_OPTIONS=[^"]*"|Environment=MURKELERD_OPTIONS=\S+[^\n`]*',
                               f.read())
        if not found:
            raise AssertionError(f"{path} shows no drop-in")
        lines += found
    with open(MAN_PAGE) as f:
        page = f.read().replace("\\(dq", '"').replace("\\-", "-")
    lines += re.findall(r'Environment="MURKELERD_OPTIONS=[^"]*"|Environment=MURKELERD_OPTIONS=\S+[^\n]*', page)
    return lines


class SystemdUnit(unittest.TestCase):
    def test_the_unit_with_the_documented_drop_in_verifies_cleanly(self):
        lines = documented_drop_in_lines()
        self.assertEqual(len(lines), len(MARKDOWN) + 1, lines)
        for line in lines:
            with self.subTest(line=line), tempfile.TemporaryDirectory() as d:
                os.makedirs(os.path.join(d, "run"))
                os.makedirs(os.path.join(d, "murkelerd.service.d"))
                with open(UNIT) as f:
                    unit = f.read().replace("@CMAKE_INSTALL_FULL_BINDIR@", BIN_DIR)
                with open(os.path.join(d, "murkelerd.service"), "w") as f:
                    f.write(unit)
                with open(os.path.join(d, "murkelerd.service.d", "options.conf"), "w") as f:
                    f.write("[Service]\n" + line + "\n")
                env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(d, "run"), SYSTEMD_UNIT_PATH=d + ":")
                done = subprocess.run(["systemd-analyze", "verify", "--user", "--man=no",
                                       os.path.join(d, "murkelerd.service")], cwd=d, env=env,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.stdout + done.stderr, "")
                self.assertEqual(done.returncode, 0)


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    UNIT, BIN_DIR, MAN_PAGE = (os.path.abspath(p) for p in sys.argv[1:4])
    MARKDOWN = [os.path.abspath(p) for p in sys.argv[4:]]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
