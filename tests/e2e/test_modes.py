"""The surf modes end to end: Murkel Mode through real tinyproxies on two loopback
addresses, the question before it may fall back to Direct Net (only a Yes lets a request
go straight), and SUPER Murkel Mode through a second murkelerd that murkeler-directory
lists as a node."""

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
        return harness.started_agent(self, settings, files, args)

    def fetch(self, agent):
        done = curl(agent.proxy, "-sS", "-o", "-", "-w", "", self.url, timeout=60)
        return done

    def assert_stopped(self, done):
        """The agent's own page for a request it did not perform."""
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"<TITLE>Murkeler - Request Stopped</TITLE>", done.stdout)
        self.assertIn(b"No usable public proxy", done.stdout)

    def status(self, agent):
        done = subprocess.run(harness.bound_to_us([harness.MURKELERD, "--status"]), capture_output=True, timeout=30,
                              env=test_services.ServicesTest.agent_env(agent))
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.decode()

    def answer(self, agent, answer):
        done = subprocess.run(harness.bound_to_us([harness.MURKELERD, "--answer", answer]), capture_output=True,
                              timeout=30, env=test_services.ServicesTest.agent_env(agent))
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stderr.decode()

    def test_one_exit_per_site_while_it_works(self):
        """A site that ties its login to the visitor's address (the origin records the peer
        of every request, by site): with one exit per site, 50 requests of one site reach
        it from one address, a second site's from another; when the first site's exit
        dies, the site moves to a working one and stays there."""
        proxies = [start_tinyproxy(self.workdir, f"127.0.0.{i}") for i in (2, 3, 4)]
        for p in proxies:
            self.addCleanup(p.stop)
        agent = self.agent({"httpproxy_typ": 1, "site_exits": 1}, files={"plist.dat": list_rows(*proxies)})
        sites = {"shop": "http://www.shop.example.co.uk/cart", "news": "https://news.example.org/"}

        def fetch(site):
            done = curl(agent.proxy, "-sS", "-o", "-", "-e", sites[site], self.url, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout, PAGE)

        def peers(site):
            return {r.client_addr for r in self.web.requests() if sites[site] in r.header_values("Referer")}

        for _ in range(50):
            fetch("shop")
        self.assertEqual(len(peers("shop")), 1, peers("shop"))
        for _ in range(10):
            fetch("news")
        self.assertEqual(len(peers("news")), 1, peers("news"))
        self.assertNotEqual(peers("shop"), peers("news"), "two sites, two exits")
        status = self.status(agent)
        shop_exit = peers("shop").pop()
        self.assertRegex(status, rf"Site exits: 2 sites holding a proxy, 0 moves")
        self.assertRegex(status, rf"  example\.co\.uk -> {re.escape(shop_exit)}:\d+ \(50 requests")
        self.assertIn("site=example.co.uk", agent.log())

        # The shop's exit dies: the site moves once, to a working exit, and stays there.
        next(p for p in proxies if p.address == shop_exit).stop()
        self.web.clear()
        for _ in range(5):
            fetch("shop")
        self.assertEqual(len(peers("shop")), 1, peers("shop"))
        self.assertNotEqual(peers("shop"), {shop_exit})
        self.assertIn("Site exits: 2 sites holding a proxy, 1 move", self.status(agent))
        self.assertRegex(agent.log(), rf"site=example\.co\.uk moved={re.escape(shop_exit)}:\d+")
        agent.assert_clean_exit()

    def test_murkel_mode_spreads_over_the_proxies_and_keeps_to_a_single_one(self):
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
        # The proxy used last steps aside for one as good: by the second request both
        # have served (after that the faster is preferred).
        self.assertEqual(set(seen[:2]), {"127.0.0.2", "127.0.0.3"}, seen)
        self.assertIn("route: connect through 127.0.0.2:", agent.log())

        # One working proxy is enough: request after request goes through it, without a
        # question and without ever going straight.
        agent.assert_clean_exit()
        self.web.clear()
        one = self.agent({"httpproxy_typ": 1}, files={"plist.dat": list_rows(a)})
        for _ in range(3):
            done = self.fetch(one)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout, PAGE)
        self.assertNotIn("No proxies to use", one.log())
        self.assertIn("Surf mode: Murkel Mode\n", self.status(one))
        one.assert_clean_exit()
        self.assertEqual([r.client_addr for r in self.web.requests()], ["127.0.0.2"] * 3)

    def test_an_empty_list_in_murkel_mode_stops_every_request(self):
        agent = self.agent({"httpproxy_typ": 1}, files={"plist.dat": ""})
        for _ in range(3):
            self.assert_stopped(self.fetch(agent))
        refused = curl(agent.proxy, "-sS", "-o", "/dev/null", "-p", "-w", "%{http_connect}", self.url, timeout=60)
        self.assertEqual(refused.stdout, b"503")  # a tunnel is refused the same way
        agent.assert_clean_exit()
        agent.start()
        self.assertIn("Surf mode: Murkel Mode\n", self.status(agent))
        self.assert_stopped(self.fetch(agent))
        self.assertEqual(self.web.requests(), [], "the origin sees nothing")

    def test_a_question_kept_open_is_answered_by_a_second_start_or_counts_as_no(self):
        rows = [
            # (answer by a second start, or None: left open; request goes straight, mode after,
            # what the agent says of the answer)
            ("once", True, "Murkel Mode", "answered This request only"),
            ("mode", True, "Direct Net", "answered Switch the mode"),
            ("no", False, "Murkel Mode", "answered No"),
            (None, False, "Murkel Mode", "not answered in time -- counted as No"),
        ]
        for answer, straight, mode, said in rows:
            with self.subTest(answer=answer):
                self.web.clear()
                agent = self.agent({"httpproxy_typ": 1}, files={"plist.dat": ""},
                                   args=["--questions", "ask", "--question-timeout", "3"])
                waiting = subprocess.Popen(harness.curl_command(agent.proxy, "-o", "-", self.url),
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    wait_until(lambda: "Open questions: 1\n" in self.status(agent), 30,
                               lambda: "the question to be open:\n" + agent.log_tail())
                    # The question names the request and offers both kinds of Yes, in whole lines.
                    self.assertIn(f"murkelerd: question: Send the request for 127.0.0.1 ({self.url}) by Direct Net?",
                                  agent.log())
                    self.assertIn('murkelerd: question: "This request only": this request goes by Direct Net; '
                                  'the surf mode stays Murkel Mode.', agent.log())
                    self.assertNotIn("murkelerd: question: \n", agent.log())
                    self.assertNotIn("changed into Direct Mode", agent.log(), "nothing changed yet")
                    self.assertEqual(self.web.requests(), [], "nothing goes while the question is open")
                    if answer:
                        self.assertIn("1 open question answered", self.answer(agent, answer))
                    out, err = waiting.communicate(timeout=60)
                finally:
                    if waiting.poll() is None:
                        waiting.kill()
                        waiting.wait()
                self.assertEqual(waiting.returncode, 0, err)
                if straight:
                    self.assertEqual(out, PAGE)
                    self.assertEqual([r.client_addr for r in self.web.requests()], ["127.0.0.1"])
                else:
                    self.assertIn(b"<TITLE>Murkeler - Request Stopped</TITLE>", out)
                    self.assertEqual(self.web.requests(), [])
                status = self.status(agent)
                self.assertIn(f"Surf mode: {mode}\n", status)
                self.assertIn("Open questions: 0\n", status)
                self.assertIn(f"murkelerd: question: {said}\n", agent.log())
                agent.assert_clean_exit()

    def test_super_murkel_mode_goes_through_a_node_the_directory_lists(self):
        directory = Directory(self.workdir, "")
        self.addCleanup(directory.stop)
        newhost = ["/NEWHOST", f"127.0.0.1:{directory.port}"]
        node = self.agent({"state_ipp": 1}, args=[*newhost, "--announce", "--allow-private-destinations"])
        # The node offers the TLS link by default: its row carries the pin of its key.
        row = re.compile(rf"127\.0\.0\.1-{node.port}-[@A-Y]{{5,11}}-2\.7-0-0-[0-9a-f]{{64}}<br>")

        def listed():
            conn = http.client.HTTPConnection("127.0.0.1", directory.port, timeout=10)
            try:
                conn.request("GET", "/cgi-bin/show.cgi")
                return row.search(conn.getresponse().read().decode())
            finally:
                conn.close()

        wait_until(listed, 60, lambda: "the directory to list the node:\n" + directory.log() + node.log_tail())
        # As shipped: only nodes with the private link are used.
        client = self.agent({"state_ipp": 0, "httpproxy_typ": 2, "tls_nodes_only": 1}, args=[*newhost, "--node-list"])
        wait_until(lambda: harness.NODE_LIST_LOADED.search(client.log()), 30,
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
        self.assertIn("Nodes: good 1 |", status.stdout.decode())
        self.assertIn("Node link: private (TLS)", status.stdout.decode())

        # A node that is gone is put on the bad list for five minutes, and the log says so.
        # The request itself is not performed by a less private route: the headless agent
        # says No, and the browser gets our page.
        node.assert_clean_exit()
        stopped = self.fetch(client)
        self.assertIn(b"<TITLE>Murkeler - Request Stopped</TITLE>", stopped.stdout)
        self.assertIn(b"No usable relay node", stopped.stdout)
        penalty = re.compile(rf"^penalty: 127\.0\.0\.1 {node.port} [@A-Y]{{5,11}} \d+ "
                             r"P2_SessionConnected:Connection refused -1$", re.M)
        wait_until(lambda: penalty.search(client.log()), 30, lambda: "the penalty line:\n" + client.log_tail())
        self.assertIn("route: No Murkel Proxies to Use", client.log())


if __name__ == "__main__":
    test_services.main()
