"""A second start hands its commands to the program already running for the same data
directory, murkelerd or the desktop program, and prints what that one did; what the
running one cannot do ends the second start with a non-zero status.

The desktop program runs on Qt's offscreen platform, with a fresh home of its own.
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
import harness  # noqa: E402
from harness import STOP_TIMEOUT, START_TIMEOUT, wait_until  # noqa: E402

MURKELER = None  # set from --murkeler


def closed_port():
    """A loopback port nobody listens on: a check of a proxy there fails at once."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def list_file(*ports):
    return "".join(f"127.0.0.1\t{port}\t\t\t\t\r\n" for port in ports)


def env_for(home):
    env = dict(os.environ)
    for var in ("MURKELER_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
        env[var] = home
    return env


def second_start(program, home, *args):
    return subprocess.run(harness.bound_to_us([program, *args]), env=env_for(home), cwd=home, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


class Desktop:
    """The desktop program, offscreen, on a port of the system's choosing."""

    LISTENING = re.compile(r"murkeler: listening on port (\d+)")

    def __init__(self, home, *args):
        self.home = home
        self.log_path = os.path.join(home, "murkeler.log")
        env = env_for(home)
        env["QT_QPA_PLATFORM"] = "offscreen"
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                harness.bound_to_us([MURKELER, "--port", "0", "--check-port", "0", *args]), stdin=subprocess.DEVNULL,
                stdout=log, stderr=log, env=env, cwd=home)

        def listening():
            if self.process.poll() is not None:
                raise AssertionError(f"murkeler exited with {self.process.returncode}:\n{self.log()}")
            return self.LISTENING.search(self.log())

        try:
            wait_until(listening, START_TIMEOUT, "the desktop program to listen")
        except BaseException:
            self.stop()
            raise

    def log(self):
        with open(self.log_path, "r", encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        return harness.stop_process(self.process)


class HandOverTest(unittest.TestCase):
    def assert_done(self, done, text):
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(text, done.stdout.splitlines())

    def assert_refused(self, done, text):
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn(text, done.stderr)

    def status_mode(self, program, home):
        done = second_start(program, home, "--status")
        self.assertEqual(done.returncode, 0, done.stderr)
        return re.search(r"^Surf mode: (.*)$", done.stdout, re.M).group(1)

    def test_murkelerd_running_carries_out_what_a_second_start_asks_or_says_why_not(self):
        agent = harness.Murkelerd(verbosity=1, args=["--check-port", "0"])
        self.addCleanup(agent.cleanup)
        agent.prepare(settings={"httpproxy_typ": 1, "state_ipp": 0}, files={"plist.dat": list_file(closed_port())})
        agent.start()
        home = agent.workdir

        self.assert_done(second_start(harness.MURKELERD, home, "--mode", "direct"), "surf mode: Direct Net")
        self.assertEqual(self.status_mode(harness.MURKELERD, home), "Direct Net")

        self.assert_done(second_start(harness.MURKELERD, home, "--check"), "check started: 1 proxy")
        wait_until(lambda: "check: Checking started" in agent.log(), 30, lambda: "the check:\n" + agent.log_tail())

        # Several commands: each is answered; one refusal makes the whole start fail.
        done = second_start(harness.MURKELERD, home, "--mode", "murkel", "--announce")
        self.assert_refused(done, "murkelerd: announcing is off (state_ipp is 0 in the settings)")
        self.assertIn("surf mode: Murkel Mode", done.stdout)
        self.assertEqual(self.status_mode(harness.MURKELERD, home), "Murkel Mode")

        # What shapes a start cannot be handed over.
        self.assert_refused(second_start(harness.MURKELERD, home, "--port", "1"), "--port is taken at start only")
        self.assertTrue(agent.alive())
        agent.assert_clean_exit()

    def test_the_desktop_program_running_carries_out_what_murkelerd_or_murkeler_asks(self):
        home = tempfile.mkdtemp(prefix="murkeler-e2e-")
        self.addCleanup(shutil.rmtree, home, True)
        with open(os.path.join(home, "plist.dat"), "w", newline="") as f:
            f.write(list_file(closed_port(), closed_port()))
        desktop = Desktop(home)
        self.addCleanup(desktop.stop)

        self.assert_done(second_start(MURKELER, home, "--mode", "murkel"), "surf mode: Murkel Mode")
        self.assertEqual(self.status_mode(harness.MURKELERD, home), "Murkel Mode")
        self.assert_done(second_start(harness.MURKELERD, home, "--mode", "direct"), "surf mode: Direct Net")
        self.assertEqual(self.status_mode(harness.MURKELERD, home), "Direct Net")

        self.assert_done(second_start(harness.MURKELERD, home, "--check"), "check started: 2 proxies")
        # No box or question holds the reply up; the program goes on serving.
        self.assert_done(second_start(MURKELER, home, "--mode", "murkel"), "surf mode: Murkel Mode")
        self.assert_refused(second_start(MURKELER, home, "--show-logs"), "--show-logs is taken at start only")

        self.assertEqual(desktop.stop(), 0, desktop.log())
        # The mode chosen by the second starts is the one saved.
        with open(os.path.join(home, "murkeler.reg"), "rb") as f:
            self.assertIn(b'"httpproxy_typ"=dword:00000001', f.read())

    def test_the_desktop_program_that_cannot_listen_says_why_and_ends(self):
        home = tempfile.mkdtemp(prefix="murkeler-e2e-")
        self.addCleanup(shutil.rmtree, home, True)
        log_path = os.path.join(home, "murkeler.log")
        with socket.socket() as busy:
            busy.bind(("0.0.0.0", 0))
            busy.listen()
            port = busy.getsockname()[1]
            env = env_for(home)
            env["QT_QPA_PLATFORM"] = "offscreen"
            with open(log_path, "wb") as log:
                process = subprocess.Popen(harness.bound_to_us([MURKELER, "--port", str(port)]),
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env, cwd=home)
            self.addCleanup(harness.stop_process, process)

            def log():
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    return f.read()

            # The reason goes into a box that waits for the user; nobody is here to click it,
            # so the test ends the program as a user would, and it ends as failed.
            wait_until(lambda: f"port {port}" in log() or process.poll() is not None, START_TIMEOUT,
                       lambda: "the start failure:\n" + log())
            self.assertIsNone(process.poll(), log())
            self.assertNotIn("listening on port", log())
            # Its rendezvous is given up at once: a new start is not handed to it.
            self.assertEqual(second_start(harness.MURKELERD, home, "--status").returncode, 1)
            process.terminate()
            self.assertEqual(process.wait(STOP_TIMEOUT), 1, log())

if __name__ == "__main__":
    # The sandbox re-executes this file with the arguments harness.main() knows: the
    # desktop program's path rides along in the environment.
    if "--murkeler" in sys.argv[:-1]:
        at = sys.argv.index("--murkeler")
        os.environ["MURKELER_E2E_DESKTOP"] = os.path.abspath(sys.argv[at + 1])
        del sys.argv[at:at + 2]
    MURKELER = os.environ.get("MURKELER_E2E_DESKTOP")
    if MURKELER is None or not os.access(MURKELER, os.X_OK):
        sys.exit("give the desktop program with --murkeler PATH")
    harness.main()
