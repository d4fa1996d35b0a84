"""List files as users have them: a file of "host:port" lines (the form lists are pasted
and downloaded in) is checked like the stored form and keeps its lines, a line that names
no proxy is named and stays, and a proxy that fails says why on its line."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_check import start_tinyproxy, OWN_ADDRESS  # noqa: E402

CHECK_TIMEOUT_S = 3


class ListFormsTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="list-forms-e2e-")
        os.chmod(self.workdir, 0o755)
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.first = start_tinyproxy(self.workdir, via=False)
        self.addCleanup(self.first.stop)
        self.second = start_tinyproxy(self.workdir, via=False)
        self.addCleanup(self.second.stop)
        self.closed = harness.RefusingPort()
        self.addCleanup(self.closed.close)
        self.agent = harness.Murkelerd(verbosity=0)
        self.addCleanup(self.agent.cleanup)
        self.agent.prepare(settings={"usefixedip": 1, "fixedip": OWN_ADDRESS})
        self.env = dict(os.environ)
        for var in ("MURKELER_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            self.env[var] = self.agent.workdir

    def test_host_port_lines_are_checked_and_keep_their_form_with_the_verdict_beside_them(self):
        path = os.path.join(self.workdir, "pasted.txt")
        with open(path, "wb") as f:
            f.write((f"# two proxies from a forum post\r\n"
                     f"{OWN_ADDRESS}:{self.first.port}\r\n"
                     f"\r\n"
                     f"{OWN_ADDRESS}:{self.second.port}\n"
                     f"{OWN_ADDRESS}:{self.closed.port}\n"
                     f"{OWN_ADDRESS}\n").encode())
        done = subprocess.run(
            harness.bound_to_us([harness.MURKELERD, "--check", path, "--check-port", "80", "--check-timeout",
                                 str(CHECK_TIMEOUT_S)]),
            env=self.env, cwd=self.workdir, capture_output=True, timeout=120)
        log = done.stderr.decode(errors="replace")
        self.assertEqual(done.returncode, 0, log)
        # The line without a port is named, by number and text, and nothing else is.
        self.assertIn(f'line 6: "{OWN_ADDRESS}": no port', log)
        self.assertNotIn("line 2:", log)
        # Each proxy's line; the one that failed says why.
        self.assertIn(f"checked {OWN_ADDRESS}:{self.first.port}  Working: Yes", log)
        self.assertIn(f"checked {OWN_ADDRESS}:{self.second.port}  Working: Yes", log)
        self.assertRegex(log, rf"checked {OWN_ADDRESS}:{self.closed.port}  Working: No \(refused: ")
        # The user's file keeps its lines, comments and line ends; each proxy's verdict is
        # written beside its line, and the line that names no proxy stays as it was.
        with open(path, "rb") as f:
            lines = f.read().splitlines(keepends=True)
        verdict = (rb"  # checked \d{4}-\d\d-\d\d \d\d:\d\d:\d\d  Working: %s  Anonymous: %s  Speed: "
                   rb"\d\d:\d\d:\d\d")
        expected = [
            rb"# two proxies from a forum post\r\n",
            rb"%s:%d" % (OWN_ADDRESS.encode(), self.first.port) + verdict % (b"Yes", b"YES") + rb"\r\n",
            rb"\r\n",
            rb"%s:%d" % (OWN_ADDRESS.encode(), self.second.port) + verdict % (b"Yes", b"YES") + rb"\n",
            rb"%s:%d" % (OWN_ADDRESS.encode(), self.closed.port) + verdict % (b"No", b"-") + rb"\n",
            rb"%s\n" % OWN_ADDRESS.encode(),
        ]
        self.assertEqual(len(lines), len(expected), lines)
        for line, pattern in zip(lines, expected):
            self.assertRegex(line, b"^" + pattern.replace(b".", rb"\.") + b"$")


if __name__ == "__main__":
    harness.main()
