"""List files as users have them: a file of "host:port" lines (the form lists are pasted
and downloaded in) is checked like the stored form, a line that names no proxy is named
and left out, and a proxy that fails says why on its line."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_check import start_tinyproxy, read_list, OWN_ADDRESS  # noqa: E402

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

    def test_host_port_lines_are_checked_and_saved_in_the_stored_form(self):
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
        # Written back in the stored form, one row per proxy.
        rows = read_list(path)
        self.assertEqual(set(rows), {(OWN_ADDRESS, str(p)) for p in (self.first.port, self.second.port,
                                                                      self.closed.port)})
        self.assertEqual(rows[(OWN_ADDRESS, str(self.first.port))][1:3], ("Yes", "YES"))
        self.assertEqual(rows[(OWN_ADDRESS, str(self.second.port))][1:3], ("Yes", "YES"))
        self.assertEqual(rows[(OWN_ADDRESS, str(self.closed.port))][1:3], ("No", "-"))


if __name__ == "__main__":
    harness.main()
