"""murkelerd -v: one access-log line per request as it ends, naming the method, the URL
(host:port for a tunnel), the status the browser got, the bytes it got and the route the
request took."""

import os
import re
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import curl, wait_until, SETTLE_TIMEOUT  # noqa: E402
from test_check import start_tinyproxy  # noqa: E402

PAGE = b"<html><body>logged</body></html>\n" * 32

ACCESS_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(\d+)\] (\S+) (\S+) (\S+) (\d{3}|-) (\d+) "
                         r"(direct|-|proxy \S+|node \S+) retries=(\d+) (\d+)ms ended=([a-z-]+)"
                         r"(?: site=(\S+))?(?: moved=(\S+))?$")


class AccessLogTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="access-log-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        root = os.path.join(self.workdir, "www")
        os.makedirs(root)
        with open(os.path.join(root, "page.html"), "wb") as f:
            f.write(PAGE)
        self.web = harness.WebServer(root)
        self.addCleanup(self.web.close)
        self.base = f"http://127.0.0.1:{self.web.port}"

    def agent(self, settings=None, files=None):
        agent = harness.Murkelerd(verbosity=0)
        self.addCleanup(agent.cleanup)
        agent.prepare(settings=settings, files=files)
        agent.args = ["-v"]  # the access log alone
        agent.start()
        return agent

    def access_lines(self, agent):
        """The fields of each line up to where the request ended."""
        return [m.groups()[:10] for m in map(ACCESS_LINE.match, agent.log().splitlines()) if m]

    def access_sites(self, agent):
        """The site each line names."""
        return [m.group(11) for m in map(ACCESS_LINE.match, agent.log().splitlines()) if m]

    def wait_lines(self, agent, count):
        return wait_until(lambda: len(self.access_lines(agent)) >= count and self.access_lines(agent), SETTLE_TIMEOUT,
                          lambda: f"{count} access lines:\n{agent.log_tail()}")

    def test_each_request_gets_one_line_with_its_status_and_route(self):
        dead = harness.RefusingPort()
        self.addCleanup(dead.close)
        agent = self.agent()
        requests = [
            # (curl arguments, method, URL in the log, status, route, where the request ended)
            ([f"{self.base}/page.html"], "GET", f"{self.base}/page.html", "200", "direct", "answered"),
            ([f"{self.base}/missing"], "GET", f"{self.base}/missing", "404", "direct", "answered"),
            ([f"http://127.0.0.1:{dead.port}/x"], "GET", f"http://127.0.0.1:{dead.port}/x", "502", "direct",
             "connecting"),
            (["-p", f"{self.base}/page.html"], "CONNECT", f"127.0.0.1:{self.web.port}", "200", "direct", "tunnel"),
            (["-I", f"{self.base}/page.html"], "HEAD", f"{self.base}/page.html", "200", "direct", "answered"),
        ]
        received = {}
        for args, method, url, status, route, ended in requests:
            done = curl(agent.proxy, "-sS", "-o", "-", *args, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            received[(method, url)] = len(done.stdout)
        self.wait_lines(agent, len(requests))
        agent.assert_clean_exit()
        lines = self.access_lines(agent)

        self.assertEqual(len(lines), len(requests), agent.log())
        # Every request names its site: here the destination's, an address.
        self.assertEqual(set(self.access_sites(agent)), {"127.0.0.1"}, agent.log())
        for args, method, url, status, route, ended in requests:
            with self.subTest(method=method, url=url):
                mine = [line for line in lines if line[2:4] == (method, url)]
                self.assertEqual(len(mine), 1, lines)
                session, client, _, _, got_status, got_bytes, got_route, retries, _, got_ended = mine[0]
                self.assertEqual((client, got_status, got_route, retries, got_ended),
                                 ("127.0.0.1", status, route, "0", ended))
                if method == "GET":  # the tunnel's bytes include the answer inside it
                    self.assertGreaterEqual(int(got_bytes), received[(method, url)])
                    self.assertLess(int(got_bytes), received[(method, url)] + 1024)
        self.assertEqual(len({line[0] for line in lines}), len(requests), "one session number per request")
        # -v is the access log, not the agent's own logs.
        self.assertNotRegex(agent.log(), r"(?m)^(VIP|P1|P2) #|^(route|check|event|status): ")

    def test_murkel_mode_names_the_proxy_that_answered(self):
        tiny = start_tinyproxy(self.workdir, via=False)
        self.addCleanup(tiny.stop)
        rows = f"127.0.0.1\t{tiny.port}\t2026-01-01 00:00:00\tYes\tYES\t00:00:01\r\n"
        agent = self.agent({"httpproxy_typ": 1}, files={"plist.dat": rows})
        done = curl(agent.proxy, "-sS", "-o", "-", f"{self.base}/page.html", timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, PAGE)
        self.wait_lines(agent, 1)
        agent.assert_clean_exit()
        [line] = self.access_lines(agent)
        _, _, method, url, status, _, route, retries, _, _ = line
        self.assertEqual((method, url, status, route, retries),
                         ("GET", f"{self.base}/page.html", "200", f"proxy 127.0.0.1:{tiny.port}", "0"))


if __name__ == "__main__":
    harness.main()
