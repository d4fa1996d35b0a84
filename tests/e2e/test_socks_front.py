"""The agent's port as a SOCKS 5 and SOCKS 4a proxy, end to end: curl through each surf
mode (straight, through a real tinyproxy, through a node another murkelerd runs and
murkeler-directory lists), HTTP and HTTPS, byte-exact; plain HTTP inside SOCKS served as
the agent's own requests; and every refusal a complete SOCKS reply."""

import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_https  # noqa: E402
from harness import wait_until  # noqa: E402
from test_modes import start_tinyproxy, list_rows  # noqa: E402
import test_services  # noqa: E402
from test_services import Directory  # noqa: E402

PAGE = b"<html><body>through SOCKS</body></html>\n" * 40
BIG = os.urandom(300 * 1024)
CURL_FORMS = ("--socks5-hostname", "--socks5", "--socks4a")
V5_OK = b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"
RESOURCES = 100
# A page of a hundred scripts, each marking that it ran: Chromium opens several connections
# and keeps them alive, as it does for a real page.
MANY = ("<!DOCTYPE html><html><head><title>many</title></head><body><div id=m></div>\n"
        "<script>function mark(n){var p=document.createElement('p');p.className='marker';"
        "p.textContent='r'+n;document.getElementById('m').appendChild(p);}</script>\n"
        + "".join(f'<script src="/r/{i}.js"></script>\n' for i in range(RESOURCES)) + "</body></html>\n")


def socks5_failure(code):
    return bytes([5, code, 0, 1, 0, 0, 0, 0, 0, 0])


def exchange(port, data, source="127.0.0.1", timeout=30):
    """Sends the bytes, then reads until the agent closes: (what came, whether it reset)."""
    with socket.create_connection(("127.0.0.1", port), timeout, source_address=(source, 0)) as s:
        s.sendall(data)
        got = b""
        try:
            while chunk := s.recv(65536):
                got += chunk
        except ConnectionResetError:
            return got, True
    return got, False


def v5_connect(host, port):
    name = host.encode()
    return b"\x05\x01\x00" + b"\x05\x01\x00\x03" + bytes([len(name)]) + name + port.to_bytes(2, "big")


class SocksFrontTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="socks-front-e2e-")
        root = os.path.join(cls.workdir, "www")
        os.makedirs(root)
        os.makedirs(os.path.join(root, "r"))
        files = {"page.html": PAGE, "big.bin": BIG, "many.html": MANY.encode(),
                 **{f"r/{i}.js": f"mark({i});/*{'x' * 2000}*/\n".encode() for i in range(RESOURCES)}}
        for name, data in files.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        cls.web = harness.WebServer(root)
        cls.https = test_https.HttpsServer(os.path.join(cls.workdir, "tls"))
        with open(os.path.join(cls.https.root, "big.bin"), "wb") as f:
            f.write(BIG)
        cls.cert = os.path.join(cls.workdir, "tls", "cert.pem")
        # A repository served as plain files: git fetches it with keep-alive requests.
        work = os.path.join(cls.workdir, "work")
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"]
        subprocess.run([*git, "init", "-q", work], check=True, timeout=60)
        with open(os.path.join(work, "big.bin"), "wb") as f:
            f.write(BIG)
        subprocess.run([*git, "-C", work, "add", "big.bin"], check=True, timeout=60)
        subprocess.run([*git, "-C", work, "commit", "-qm", "one"], check=True, timeout=60)
        subprocess.run([*git, "clone", "-q", "--bare", work, os.path.join(root, "repo.git")], check=True, timeout=60)
        subprocess.run(["git", "-C", os.path.join(root, "repo.git"), "update-server-info"], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.web.close()
        cls.https.close()
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def agent(self, settings=None, files=None, args=()):
        # The test origin's port carries plain HTTP, as port 80 does for a browser.
        return harness.started_agent(self, {"socks_http_ports": f"80 {self.web.port}", **(settings or {})}, files,
                                     args)

    def curl(self, agent, form, url):
        return subprocess.run(["curl", "-sS", "--max-time", "60", "--cacert", self.cert, form,
                               f"127.0.0.1:{agent.port}", "-o", "-", url], capture_output=True, timeout=90)

    def access_lines(self, agent):
        return [line for line in agent.log().splitlines() if re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[\d+\] ", line)]

    def test_curl_through_every_surf_mode_byte_exact(self):
        proxy = start_tinyproxy(self.workdir, "127.0.0.2")
        self.addCleanup(proxy.stop)
        directory = Directory(self.workdir, "")
        self.addCleanup(directory.stop)
        node = harness.listed_node(self, directory)
        modes = (
            ("Direct Net", {"httpproxy_typ": 0}, {}, (), "direct", "127.0.0.1"),
            ("Murkel Mode", {"httpproxy_typ": 1}, {"plist.dat": list_rows(proxy)}, (),
             f"proxy 127.0.0.2:{proxy.port}", "127.0.0.2"),
            ("SUPER Murkel Mode", {"httpproxy_typ": 2, "state_ipp": 0},
             {}, ("/NEWHOST", f"127.0.0.1:{directory.port}", "--node-list"), f"node 127.0.0.1:{node.port}",
             "127.0.0.1"),
        )
        for mode, settings, files, args, route, exit_address in modes:
            with self.subTest(mode=mode):
                agent = self.agent(settings, files, args)
                if mode == "SUPER Murkel Mode":
                    wait_until(lambda: harness.NODE_LIST_LOADED.search(agent.log()), 30,
                               lambda: "the node list:\n" + agent.log_tail())
                for form in CURL_FORMS:
                    for url, expected, kind in (
                            (f"http://127.0.0.1:{self.web.port}/page.html", PAGE, "GET"),
                            (f"http://127.0.0.1:{self.web.port}/big.bin", BIG, "GET"),
                            (self.https.url("big.bin"), BIG, "SOCKS")):
                        with self.subTest(form=form, url=url):
                            self.web.clear()
                            before = len(self.access_lines(agent))
                            done = self.curl(agent, form, url)
                            self.assertEqual(done.returncode, 0, done.stderr + agent.log_tail().encode())
                            self.assertEqual(hashlib.sha256(done.stdout).hexdigest(),
                                             hashlib.sha256(expected).hexdigest())
                            # HTTP inside SOCKS is the agent's own request; TLS is tunnelled.
                            line = wait_until(lambda: self.access_lines(agent)[before:], 10,
                                              lambda: "the access line:\n" + agent.log_tail())[0]
                            self.assertIn(f" {kind}" + (" http://" if kind == "GET" else ""), line)
                            self.assertIn(f" {route} ", line)
                            if kind == "GET":
                                self.assertEqual({r.client_addr for r in self.web.requests()}, {exit_address})
                with self.subTest(program="chromium"):
                    browser = tempfile.mkdtemp(prefix="chromium-", dir=self.workdir)
                    status, dom, errors = harness.chromium_dump_dom(
                        f"socks5://127.0.0.1:{agent.port}", f"http://127.0.0.1:{self.web.port}/many.html", browser,
                        ("127.0.0.1",))
                    self.assertEqual(status, 0, errors[-3000:])
                    markers = re.findall(r'<p class="marker">r(\d+)</p>', dom)
                    self.assertEqual(sorted(map(int, markers)), list(range(RESOURCES)), dom[-2000:] + agent.log_tail())
                    # Each script was a request of the agent's own over the mode's route.
                    served = lambda: [line for line in self.access_lines(agent)
                                      if re.search(rf" GET http://127\.0\.0\.1:\d+/r/\d+\.js 200 \d+ {route} ", line)]
                    wait_until(lambda: len(served()) >= RESOURCES, 30, lambda: agent.log_tail())
                with self.subTest(program="git"):
                    clone = os.path.join(self.workdir, f"clone-{settings['httpproxy_typ']}")
                    done = subprocess.run(["git", "-c", f"http.proxy=socks5h://127.0.0.1:{agent.port}", "clone", "-q",
                                           f"http://127.0.0.1:{self.web.port}/repo.git", clone],
                                          capture_output=True, timeout=120)
                    self.assertEqual(done.returncode, 0, done.stderr + agent.log_tail().encode())
                    with open(os.path.join(clone, "big.bin"), "rb") as f:
                        self.assertEqual(f.read(), BIG)
                agent.assert_clean_exit()

    def test_every_refusal_is_a_complete_socks_reply(self):
        refusing = harness.RefusingPort()
        self.addCleanup(refusing.close)
        agent = self.agent({"userules": 1}, files={"blockdest.cfg": "blocked.test\r\n"})
        cases = (
            ("BIND", b"\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", b"\x05\x00" + socks5_failure(7)),
            ("UDP ASSOCIATE", b"\x05\x01\x00\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50",
             b"\x05\x00" + socks5_failure(7)),
            ("no method it accepts", b"\x05\x01\x80", b"\x05\xff"),
            ("an unknown address type", b"\x05\x01\x00\x05\x01\x00\x09", b"\x05\x00" + socks5_failure(8)),
            ("a name that would split the line", v5_connect("a\r\nHost: b", 443), b"\x05\x00" + socks5_failure(1)),
            ("a blocked destination", v5_connect("www.blocked.test", 443), b"\x05\x00" + socks5_failure(2)),
            ("this agent itself", v5_connect("127.0.0.1", agent.port), b"\x05\x00" + socks5_failure(2)),
            ("a refused connect", v5_connect("127.0.0.1", refusing.port), b"\x05\x00" + socks5_failure(5)),
            ("SOCKS 4 refused connect", b"\x04\x01" + refusing.port.to_bytes(2, "big") + b"\x7f\x00\x00\x01\x00",
             b"\x00\x5b" + bytes(6)),
            ("a SOCKS 4 user id without end", b"\x04\x01\x00\x50\x7f\x00\x00\x01" + b"u" * 700, b"\x00\x5b" + bytes(6)),
        )
        for name, request, reply in cases:
            with self.subTest(name):
                got, reset = exchange(agent.port, request)
                self.assertEqual(got, reply)
                self.assertFalse(reset)
        # Every SOCKS session is counted, and none is left open (the last may still be ending).
        def status():
            return subprocess.run(harness.bound_to_us([harness.MURKELERD, "--status"]), capture_output=True,
                                  timeout=30, env=test_services.ServicesTest.agent_env(agent)).stdout.decode()

        wait_until(lambda: f"SOCKS sessions: 0 open, {len(cases)} since the start\n" in status(), 30, status)
        # One access line per SOCKS session, naming what it asked for where it got that far.
        lines = wait_until(lambda: len(self.access_lines(agent)) == len(cases) and self.access_lines(agent), 10,
                           lambda: "\n".join(self.access_lines(agent)))
        # Sessions end, and write their lines, in whatever order their threads finish.
        def count(pattern):
            return sum(1 for line in lines if re.search(pattern, line))
        self.assertEqual(count(r" SOCKS5 127\.0\.0\.1:80 - 0 - "), 2, lines)  # BIND, UDP ASSOCIATE
        self.assertGreaterEqual(count(r" SOCKS5 - - 0 - "), 2, lines)  # no method, a name that is none
        blocked = [line for line in lines if "blocked.test" in line]
        self.assertEqual(len(blocked), 1, lines)
        self.assertRegex(blocked[0], r" SOCKS5 www\.blocked\.test:443 403 0 - ")
        agent.assert_clean_exit()

    def test_a_handshake_that_stops_half_way_ends_at_the_head_deadline(self):
        agent = self.agent(args=["--head-timeout", "1"])
        for name, opening in (("greeting", b"\x05\x02\x00"), ("request", b"\x05\x01\x00\x05\x01\x00\x03\x09exam"),
                              ("SOCKS 4a name", b"\x04\x01\x00\x50\x00\x00\x00\x01\x00exam"),
                              ("first bytes after an early reply", v5_connect("127.0.0.1", self.web.port) + b"GE")):
            with self.subTest(name):
                # The bound is the test's, far above the deadline: the close must come by itself.
                got, reset = exchange(agent.port, opening, timeout=20)
                self.assertIn(got, (b"", b"\x05\x00", b"\x05\x00" + V5_OK))
        agent.assert_clean_exit()

    def test_lan_clients_are_allowed_ones_only_and_log_in_where_a_login_is_set(self):
        agent = self.agent({"userules": 1, "socks_lan_user": "lan", "socks_lan_pass": "secret"},
                           files={"allowip.cfg": "127.0.0.3\r\n"})
        target = f"127.0.0.1:{self.web.port}".encode()
        port = self.web.port.to_bytes(2, "big")
        request = b"\x05\x01\x00\x01\x7f\x00\x00\x01" + port
        login = b"\x01\x03lan\x06secret"
        cases = (
            ("this machine needs no login", "127.0.0.1", b"\x05\x01\x00", b"\x05\x00"),
            ("an allowed client with the login", "127.0.0.3", b"\x05\x01\x02" + login, b"\x05\x02\x01\x00"),
        )
        for name, source, opening, answered in cases:
            with self.subTest(name):
                got, _ = exchange(agent.port, opening + request + b"GET /page.html HTTP/1.1\r\nHost: " + target +
                                  b"\r\nConnection: close\r\n\r\n", source=source)
                self.assertTrue(got.startswith(answered + V5_OK), got[:200])
                self.assertRegex(got[len(answered + V5_OK):][:16], rb"^HTTP/1\.[01] 200 ")
                self.assertTrue(got.endswith(PAGE))
        refusals = (
            ("an allowed client without a login", "127.0.0.3", b"\x05\x01\x00", b"\x05\xff"),
            ("an allowed client with a wrong one", "127.0.0.3", b"\x05\x01\x02\x01\x03lan\x05wrong", b"\x05\x02\x01\x01"),
            ("a client not allowed", "127.0.0.4", b"\x05\x01\x02" + login, b"\x05\x02\x01\x00" + socks5_failure(2)),
        )
        for name, source, opening, answered in refusals:
            with self.subTest(name):
                self.web.clear()
                got, reset = exchange(agent.port, opening + request, source=source)
                self.assertEqual(got, answered)
                self.assertFalse(reset)
                self.assertEqual(self.web.requests(), [])
        agent.assert_clean_exit()


if __name__ == "__main__":
    test_services.main()
