#!/usr/bin/env python3
"""IPv6 through murkelerd in Direct Net: browsers on [::1] and on 127.0.0.1 reach web
servers on ::1 and on 127.0.0.1, plain and through CONNECT, byte for byte; a name with
only an IPv6 address is reached; a name whose IPv6 address refuses is reached over IPv4.

Run: python3 tests/e2e/test_ipv6.py --murkelerd build/src/programs/murkelerd
"""

import hashlib
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import sandbox  # noqa: E402
from harness import curl  # noqa: E402

FILE = "blob.bin"
SIZE = 3 << 20


class _Server6(harness._Server):
    address_family = socket.AF_INET6


def web_server_on_both_loopbacks(root):
    """harness.WebServer on 127.0.0.1, and the same files on ::1 at the same port."""
    web = harness.WebServer(root)
    server = _Server6(("::1", web.port), harness._Handler)
    server.web = web
    web._servers.append(server)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    web._threads.append(thread)
    return web


class Ipv6Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ipv6-e2e-")
        cls.body = os.urandom(SIZE)
        with open(os.path.join(cls.root, FILE), "wb") as f:
            f.write(cls.body)
        cls.digest = hashlib.sha256(cls.body).hexdigest()
        cls.web = web_server_on_both_loopbacks(cls.root)
        # Names of one family each; the resolver answers A for the one, AAAA for the other.
        sandbox.answer_name("web4.test", lambda n: "127.0.0.1")
        sandbox.answer_name("web6.test", lambda n: "::1")
        cls.agent = harness.Murkelerd(verbosity=2).start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.cleanup()
        cls.web.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def fetch(self, proxy, url, tunnel):
        args = ["-p"] if tunnel else []
        result = curl(proxy, *args, "-o", "-", "-w", "", url)
        self.assertEqual(result.returncode, 0, f"{result.stderr.decode(errors='replace')}\n{self.agent.log_tail()}")
        return result.stdout

    def test_browsers_of_both_families_reach_servers_of_both_families(self):
        # The agent listens on all addresses: one socket takes both families.
        proxies = {"[::1]": f"http://[::1]:{self.agent.port}", "127.0.0.1": f"http://127.0.0.1:{self.agent.port}"}
        servers = {"::1 by its name": "web6.test", "127.0.0.1 by its name": "web4.test", "127.0.0.1": "127.0.0.1"}
        for browser, proxy in proxies.items():
            for server, host in servers.items():
                for tunnel in (False, True):
                    with self.subTest(browser=browser, server=server, connect=tunnel):
                        self.web.clear()
                        body = self.fetch(proxy, f"http://{host}:{self.web.port}/{FILE}", tunnel)
                        self.assertEqual(len(body), SIZE)
                        self.assertEqual(hashlib.sha256(body).hexdigest(), self.digest)
                        # The server of the family the name has served it.
                        self.assertEqual(len(self.web.requests()), 1)
        self.assertTrue(self.agent.alive(), self.agent.log_tail())

    def test_a_name_whose_ipv6_address_refuses_is_reached_over_ipv4(self):
        # Only 127.0.0.1 listens at this port: the name's ::1 refuses the connection.
        web = harness.WebServer(self.root)
        self.addCleanup(web.close)
        probe = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.addCleanup(probe.close)
        self.assertNotEqual(probe.connect_ex(("::1", web.port)), 0, "something listens on ::1 at the port")
        lookups = sandbox.answer_name("both.test", lambda n: ["::1", "127.0.0.1"])
        started = time.monotonic()
        body = self.fetch(self.agent.proxy, f"http://both.test:{web.port}/{FILE}", tunnel=False)
        took = time.monotonic() - started
        self.assertEqual(hashlib.sha256(body).hexdigest(), self.digest)
        self.assertEqual(len(web.requests()), 1)
        self.assertEqual(lookups(), 1)
        print(f"\n  fetched through a refusing IPv6 address in {took * 1000:.0f} ms", file=sys.stderr)


if __name__ == "__main__":
    harness.main()
