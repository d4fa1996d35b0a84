"""The surf modes end to end: Murkel Mode through real tinyproxies on two loopback
addresses, its fall-back to Direct Net, and SUPER Murkel Mode through a second murkelerd
that murkeler-directory lists as a node."""

import hashlib
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import curl, wait_until, START_TIMEOUT  # noqa: E402
import test_check  # noqa: E402
from test_services import Directory  # noqa: E402
import test_services  # noqa: E402

PAGE = b"<html><body>modes</body></html>\n" * 64


def start_tinyproxy(workdir, address):
    return test_check.start_tinyproxy(workdir, via=False, address=address)


def list_rows(*proxies):
    return "".join(f"{p.address}\t{p.port}\t2026-01-01 00:00:00\tYes\tYES\t00:00:01\r\n" for p in proxies)


class ModesTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="modes-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        root = os.path.join(self.workdir, "www")
        os.makedirs(root)
        with open(os.path.join(root, "page.html"), "wb") as f:
            f.write(PAGE)
        self.web = harness.WebServer(root)
        self.addCleanup(self.web.close)
        self.url = f"http://127.0.0.1:{self.web.port}/page.html"

    def agent(self, settings, files=None, args=()):
        agent = harness.Murkelerd(verbosity=1)
        self.addCleanup(agent.cleanup)
        agent.prepare(settings=settings, files=files)
        agent.args = list(args)  # not for the preparing run: it would announce a node that is gone
        agent.start()
        return agent

    def fetch(self, agent):
        done = curl(agent.proxy, "-sS", "-o", "-", "-w", "", self.url, timeout=60)
        return done

    def test_murkel_mode_alternates_between_two_proxies_and_falls_back_with_one(self):
        a = start_tinyproxy(self.workdir, "127.0.0.2")
        self.addCleanup(a.stop)
        b = start_tinyproxy(self.workdir, "127.0.0.3")
        self.addCleanup(b.stop)
        agent = self.agent({"httpproxy_typ": 1}, files={"plist.dat": list_rows(a, b)})
        for _ in range(6):
            done = self.fetch(agent)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(hashlib.sha256(done.stdout).hexdigest(), hashlib.sha256(PAGE).hexdigest())
        seen = [r.client_addr for r in self.web.requests()]
        self.assertEqual(len(seen), 6, seen)
        self.assertTrue(set(seen) <= {"127.0.0.2", "127.0.0.3"}, seen)
        for first, second in zip(seen, seen[1:]):
            self.assertNotEqual(first, second, f"the same proxy twice in a row: {seen}")
        self.assertIn("route: connect through 127.0.0.2:", agent.log())

        # One usable proxy: the second request finds none but the one just used; the
        # headless agent answers the question No, so that request is not performed, and
        # the mode is Direct Net from then on.
        agent.assert_clean_exit()
        self.web.clear()
        one = self.agent({"httpproxy_typ": 1}, files={"plist.dat": list_rows(a)})
        self.assertEqual(self.fetch(one).returncode, 0)
        refused = self.fetch(one)
        self.assertNotEqual(refused.returncode, 0, "the request must not go out in a less private mode")
        self.assertIn("No proxies to use => change to Connect2net Mode", one.log())
        self.assertIn("Do you want to perform Request", one.log())
        direct = self.fetch(one)
        self.assertEqual(direct.returncode, 0, direct.stderr)
        self.assertEqual([r.client_addr for r in self.web.requests()], ["127.0.0.2", "127.0.0.1"])

    def test_super_murkel_mode_goes_through_a_node_the_directory_lists(self):
        directory = Directory(self.workdir, "")
        self.addCleanup(directory.stop)
        newhost = ["/NEWHOST", f"127.0.0.1:{directory.port}"]
        node = self.agent({"state_ipp": 1}, args=[*newhost, "--announce", "--allow-private-destinations"])
        row = re.compile(rf"127\.0\.0\.1-{node.port}-[@A-Y]{{5,11}}-2\.7-0-0<br>")

        def listed():
            conn = http.client.HTTPConnection("127.0.0.1", directory.port, timeout=10)
            try:
                conn.request("GET", "/cgi-bin/show.cgi")
                return row.search(conn.getresponse().read().decode())
            finally:
                conn.close()

        wait_until(listed, 60, lambda: "the directory to list the node:\n" + directory.log() + node.log_tail())
        client = self.agent({"state_ipp": 0, "httpproxy_typ": 2}, args=[*newhost, "--node-list"])
        wait_until(lambda: "status: Super Murkel Device:  successful! #1" in client.log(), 30,
                   lambda: "the node list:\n" + client.log_tail())
        for _ in range(3):
            done = self.fetch(client)
            self.assertEqual(done.returncode, 0, done.stderr + client.log_tail().encode())
            self.assertEqual(done.stdout, PAGE)
        self.assertIn(f"route: MURKEL connect through 127.0.0.1:{node.port}", client.log())
        self.assertEqual(node.log().count("WE DO IT! 127.0.0.1"), 3, node.log_tail())
        # A clean end of each hop counts the node as good.
        status = subprocess.run(harness.bound_to_us([harness.MURKELERD, "--status"]), capture_output=True,
                                timeout=30, env=test_services.ServicesTest.agent_env(client))
        self.assertIn("Good: 1 |", status.stdout.decode())

        # A node that is gone is put on the bad list for five minutes, and the log says so.
        node.assert_clean_exit()
        self.assertNotEqual(self.fetch(client).returncode, 0)
        penalty = re.compile(rf"^penalty: 127\.0\.0\.1 {node.port} [@A-Y]{{5,11}} \d+ "
                             r"P2_SessionConnected:Connection refused -1$", re.M)
        wait_until(lambda: penalty.search(client.log()), 30, lambda: "the penalty line:\n" + client.log_tail())
        self.assertIn("route: No Murkel Proxies to Use", client.log())


if __name__ == "__main__":
    test_services.main()
