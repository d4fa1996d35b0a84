"""The agent's online services against the real murkeler-directory on loopback: the proxy
list downloaded from the directory and checked (through a real tinyproxy), the agent
announced as a node, probed by the directory with "GET info", and found in the node list
it then fetches."""

import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_until, START_TIMEOUT, STOP_TIMEOUT  # noqa: E402
from test_check import start_tinyproxy, read_list  # noqa: E402

DIRECTORY = None  # from --directory


class Directory:
    LISTENING = re.compile(r"murkeler-directory: listening on port (\d+)")

    def __init__(self, workdir, list_text, args=()):
        self.workdir = workdir
        self.list_file = os.path.join(workdir, "served.dat")
        with open(self.list_file, "wb") as f:
            f.write(list_text.encode())
        self.log_path = os.path.join(workdir, "directory.log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                harness.bound_to_us([DIRECTORY, "--port", "0", "--db", os.path.join(workdir, "nodes.db"), "--list-file",
                                     self.list_file, "--probe-interval", "0.3", "--probe-timeout", "2", *args]),
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=workdir)

        def listening():
            if self.process.poll() is not None:
                raise AssertionError(f"murkeler-directory exited with {self.process.returncode}:\n{self.log()}")
            m = self.LISTENING.search(self.log())
            return m and int(m.group(1))

        try:
            self.port = wait_until(listening, START_TIMEOUT, "the directory to listen")
        except BaseException:
            self.stop()
            raise

    def log(self):
        with open(self.log_path, "r", encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        return harness.stop_process(self.process)


class ServicesTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="services-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.tinyproxy = start_tinyproxy(self.workdir, via=False)
        self.addCleanup(self.tinyproxy.stop)
        served = f"127.0.0.1\t{self.tinyproxy.port}\t\t\t\t\r\n"
        self.directory = Directory(self.workdir, served)
        self.addCleanup(self.directory.stop)

    def start_agent(self, state_ipp, extra=(), files=None):
        agent = harness.Murkelerd(verbosity=1, args=["--check-port", "80", "/NEWHOST", f"127.0.0.1:{self.directory.port}"])
        self.addCleanup(agent.cleanup)
        agent.prepare(settings={
            "usefixedip": 1, "fixedip": "127.0.0.1", "httpproxy_autocheck": 1, "state_ipp": state_ipp,
            "httpproxy_updateurl": f"http://127.0.0.1:{self.directory.port}/plist.dat",
        }, files=files)
        agent.args += list(extra)
        agent.start()
        return agent

    @staticmethod
    def agent_env(agent):
        env = dict(os.environ)
        for var in ("MURKELER_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            env[var] = agent.workdir
        return env

    def second_start(self, agent, *args, status=0):
        done = subprocess.run(harness.bound_to_us([harness.MURKELERD, *args]), env=self.agent_env(agent), cwd=agent.workdir,
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, status, done.stderr)
        return done

    def test_the_list_is_downloaded_and_checked_and_the_agent_becomes_a_listed_node(self):
        agent = self.start_agent(state_ipp=1, extra=["--update-list", "--announce"])
        wait_until(lambda: "status: Update: Finished successfully" in agent.log(), 30,
                   lambda: "the list download:\n" + agent.log_tail())
        wait_until(lambda: "check: menu restored" in agent.log(), 60, lambda: "the check:\n" + agent.log_tail())
        wait_until(lambda: "status: Announcement: successful" in agent.log(), 30, lambda: "the announcement:\n" + agent.log_tail())
        with open(os.path.join(agent.workdir, "plist.tmp"), "rb") as f:
            self.assertEqual(f.read().decode(), f"127.0.0.1\t{self.tinyproxy.port}\t\t\t\t\r\n")

        # The directory reaches the agent on its real port ("GET info") and lists it ...
        # ... with the pin of its TLS key, which it offers by default.
        listed = re.compile(rf"127\.0\.0\.1-{agent.port}-[@A-Y]{{5,11}}-2\.7-0-0-([0-9a-f]{{64}})<br>")

        def directory_lists_agent():
            conn = http.client.HTTPConnection("127.0.0.1", self.directory.port, timeout=10)
            try:
                conn.request("GET", "/cgi-bin/show.cgi?ver=2.7")
                return listed.search(conn.getresponse().read().decode())
            finally:
                conn.close()

        wait_until(directory_lists_agent, 60, lambda: "the directory to list the agent:\n" + self.directory.log())
        # ... and the agent finds itself in the node list it fetches.
        self.second_start(agent, "--node-list")
        wait_until(lambda: "status: Node list: successful! #1" in agent.log(), 30,
                   lambda: "the node list:\n" + agent.log_tail())
        status = subprocess.run(harness.bound_to_us([harness.MURKELERD, "--status"]), capture_output=True, timeout=30,
                                env=self.agent_env(agent))
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertIn("successful! #1", status.stdout.decode())
        self.assertIn(f"This node's TLS key pin: {directory_lists_agent().group(1)}\n", status.stdout.decode())

        agent.assert_clean_exit()
        rows = read_list(os.path.join(agent.workdir, "plist.dat"))
        self.assertEqual(rows[("127.0.0.1", str(self.tinyproxy.port))][1:3], ("Yes", "YES"))

    def test_a_missing_list_leaves_the_list_and_a_silent_agent_announces_nothing(self):
        os.remove(self.directory.list_file)  # the directory answers 404
        agent = self.start_agent(state_ipp=0, files={"plist.dat": "10.1.1.1\t8080\t\t\t\t\r\n"})
        # The running agent does not announce itself: the second start says so and fails.
        done = self.second_start(agent, "--update-list", "--announce", status=1)
        self.assertIn(b"announcing is off", done.stderr)
        wait_until(lambda: "status: Update: Finished Failed" in agent.log(), 30,
                   lambda: "the failed download:\n" + agent.log_tail())
        agent.assert_clean_exit()
        self.assertNotIn("Announcement: started", agent.log())
        self.assertNotIn("chk4update", self.directory.log())
        self.assertEqual(list(read_list(os.path.join(agent.workdir, "plist.dat"))), [("10.1.1.1", "8080")])


def main():
    """The entry point of the suites that start murkeler-directory as well: its path comes
    as --directory and travels in the environment (each suite re-executes itself inside its
    network namespace, and unittest must not see the option)."""
    global DIRECTORY
    DIRECTORY = harness.path_option("--directory", "MURKELER_TEST_DIRECTORY")
    if not DIRECTORY or not os.access(DIRECTORY, os.X_OK):
        sys.exit("--directory must name the murkeler-directory executable")
    harness.main()


if __name__ == "__main__":
    main()
