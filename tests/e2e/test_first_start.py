"""The first minutes with murkelerd: a fresh home starts quietly and serves, the online
services stay off without a directory (and look up no name), a port that cannot be
opened ends the agent, and a check without its test server leaves the list alone."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness
import sandbox
from harness import Murkelerd, WebServer, curl, edit_store, wait_until, START_TIMEOUT

NO_DIRECTORY = "no directory set: see the user guide"
OLD_DEFAULT = "http://directory.murkeler.invalid"


def env_for(workdir):
    env = dict(os.environ)
    for var in ("MURKELER_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
        env[var] = workdir
    env.pop("MURKELER_CHECK_PORT", None)
    return env


def run(workdir, *args, timeout=30, prefix=()):
    """murkelerd with args on the home workdir, to its end: (status, stderr, seconds)."""
    started = time.monotonic()
    done = subprocess.run(harness.bound_to_us([*prefix, harness.MURKELERD, *args]), env=env_for(workdir),
                          cwd=workdir, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return done.returncode, done.stderr.decode(errors="replace") + done.stdout.decode(errors="replace"), \
        time.monotonic() - started


class FirstStartTest(unittest.TestCase):
    def setUp(self):
        self.webroot = tempfile.mkdtemp(prefix="first-start-web-")
        self.addCleanup(shutil.rmtree, self.webroot, True)
        with open(os.path.join(self.webroot, "hello.txt"), "w") as f:
            f.write("hello\n")
        self.web = WebServer(self.webroot)
        self.addCleanup(self.web.close)

    def agent(self, args=()):
        a = Murkelerd(verbosity=1, args=list(args))
        self.addCleanup(a.cleanup)
        return a

    def assert_quiet_and_serving(self, agent):
        """Serves a request; the services tell once that they are off; nothing reads like
        a failure; --status says why the services are off."""
        out = curl(agent.proxy, f"http://127.0.0.1:{self.web.port}/hello.txt")
        self.assertEqual(out.stdout, b"hello\n")
        # The main timer's first tick (2 s) is when the services would start.
        wait_until(lambda: f"status: Node list: {NO_DIRECTORY}" in agent.log(), START_TIMEOUT,
                   lambda: "the node list to say it is off:\n" + agent.log_tail())
        status, text, _ = run(agent.workdir, "--status")
        self.assertEqual(status, 0, text)
        self.assertIn(f"Online services: off until a directory is set ({NO_DIRECTORY})", text)
        bad = [line for line in agent.log().splitlines() if re.search("error|failed", line, re.I)]
        self.assertEqual(bad, [])
        agent.assert_clean_exit()

    def test_a_fresh_home_says_what_it_made_and_an_old_default_directory_counts_as_none(self):
        queries = len(sandbox.QUERIES)
        # --update-list, --node-list and --announce ask for every service at once.
        agent = self.agent(["--update-list", "--node-list", "--announce"]).start()
        log = agent.log()
        self.assertIn("murkelerd: first start", log)
        self.assertIn(f"murkeler.reg", log)
        self.assertIn(f"The browser's HTTP proxy is 127.0.0.1 port {agent.port}", log)
        self.assertIn("Surf mode: Direct Net", log)
        self.assertIn("Cookies are blocked until a rule allows a site", log)
        self.assertIn("cookie_rules.dat", log)
        self.assertIn(NO_DIRECTORY, log)
        self.assert_quiet_and_serving(agent)
        self.assertEqual(sandbox.QUERIES[queries:], [])

        # A store of an earlier version names the never-resolving default: still no
        # directory, and the next start is not a first one.
        edit_store(os.path.join(agent.workdir, "murkeler.reg"), {
            "httpproxy_updateurl": f"{OLD_DEFAULT}/plist.dat",
            "httpproxy_publishurl": f"{OLD_DEFAULT}/cgi-bin/chk4update.cgi",
        })
        agent.args = []  # the services are now asked for by the main timer only
        agent.start()
        self.assertNotIn("first start", agent.log())
        self.assertIn(f"murkelerd: online services off: {NO_DIRECTORY}", agent.log())
        self.assert_quiet_and_serving(agent)
        self.assertEqual(sandbox.QUERIES[queries:], [])
        with open(os.path.join(agent.workdir, "murkeler.reg"), "rb") as f:
            self.assertNotIn(b".invalid", f.read())

    def test_a_port_that_cannot_be_opened_ends_the_agent(self):
        home = tempfile.mkdtemp(prefix="first-start-home-")
        self.addCleanup(shutil.rmtree, home, True)
        with socket.socket() as busy:
            busy.bind(("0.0.0.0", 0))
            busy.listen()
            port = busy.getsockname()[1]
            status, text, seconds = run(home, "--port", str(port))
            self.assertEqual(status, 1, text)
            self.assertLess(seconds, 5)
            self.assertIn(f"port {port}: address already in use", text)
            self.assertNotIn("listening on port", text)
        for value in ("abc", "99999", "-1", ""):
            with self.subTest(port=value):
                status, text, _ = run(home, "--port", value)
                self.assertEqual(status, 2, text)
                self.assertIn("--port needs a port number", text)
        status, text, _ = run(home, "--port")
        self.assertEqual(status, 2, text)

    def test_a_check_without_its_test_server_leaves_the_list_as_it_was(self):
        home = tempfile.mkdtemp(prefix="first-start-home-")
        self.addCleanup(shutil.rmtree, home, True)
        path = os.path.join(home, "mine.dat")
        earned = b"127.0.0.1\t3128\t2024-01-02 03:04:05\tYes\tYES\t00:00:01\r\n10.0.0.9\t8080\t\t\t\t\r\n"
        with open(path, "wb") as f:
            f.write(earned)
        # Port 80 taken by another program, or not allowed to this one.
        with socket.socket() as busy:
            busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            busy.bind(("0.0.0.0", 80))
            busy.listen()
            taken = run(home, "--check", path)
        no_right = run(home, "--check", path, prefix=("setpriv", "--bounding-set", "-net_bind_service", "--"))
        for name, (status, text, _), reason in (("port taken", taken, "Address already in use"),
                                                 ("no right to port 80", no_right, "Permission denied")):
            with self.subTest(name):
                self.assertNotEqual(status, 0, text)
                self.assertIn(f"nothing checked: the test server cannot listen on port 80 ({reason})", text)
                self.assertIn(f"{os.path.realpath(harness.MURKELERD)} --check {path} --check-port", text)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), earned)
        self.assertIn(f"sudo setcap cap_net_bind_service=+ep {os.path.realpath(harness.MURKELERD)}", no_right[1])


if __name__ == "__main__":
    harness.main()
