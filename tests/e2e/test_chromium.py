"""Headless Chromium loads, through murkelerd, a page whose scripts and data come from
several host names of this machine."""

import os
import re
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_services  # noqa: E402
from test_modes import start_tinyproxy, list_rows  # noqa: E402
from test_services import Directory  # noqa: E402

HOSTS = ("127.0.0.1", "localhost", "127.0.0.2")
ADDRESS_OF = {"127.0.0.1": "127.0.0.1", "localhost": "127.0.0.1", "127.0.0.2": "127.0.0.2"}

PAGE = """<!DOCTYPE html>
<html><head><title>e2e</title></head><body>
<div id="markers"></div>
<script>
function mark(text) {{
  var p = document.createElement("p");
  p.className = "marker";
  p.textContent = text;
  document.getElementById("markers").appendChild(p);
}}
</script>
<script src="http://localhost:{port}/a.js"></script>
<script src="http://127.0.0.2:{port}/b.js"></script>
<script src="http://127.0.0.2:{port}/big.js"></script>
<script>
// A synchronous POST, so its answer is in the DOM before the page counts as loaded.
var body = "post-body-" + "0123456789".repeat(5000);
var xhr = new XMLHttpRequest();
xhr.open("POST", "http://localhost:{port}/echo", false);
xhr.setRequestHeader("Content-Type", "text/plain");
xhr.send(body);
mark(xhr.status === 200 && xhr.responseText === body ? "marker-post-ok" : "marker-post-bad " + xhr.status);
</script>
</body></html>
"""

BIG_LINES = 20000


def big_script():
    # About 1.5 MB that checks its own data: a lost, doubled or altered piece shows.
    lines = [f'"{i:06d}-{"abcdefghijklmnopqrstuvwxyz" * 2}",' for i in range(BIG_LINES)]
    return ("var rows = [\n" + "\n".join(lines) + "\n];\n"
            f"var ok = rows.length === {BIG_LINES};\n"
            "for (var i = 0; ok && i < rows.length; i++)\n"
            "  ok = rows[i] === String(i).padStart(6, '0') + '-' + 'abcdefghijklmnopqrstuvwxyz'.repeat(2);\n"
            "mark(ok ? 'marker-big-ok' : 'marker-big-bad');\n")


class ChromiumTest(unittest.TestCase):
    def setUp(self):
        if not os.access(harness.CHROMIUM, os.X_OK):
            self.fail(f"{harness.CHROMIUM} is missing; scripts/bootstrap installs it")
        self.root = tempfile.mkdtemp(prefix="web-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.web = harness.WebServer(self.root, addresses=("127.0.0.1", "127.0.0.2"))
        self.addCleanup(self.web.close)
        files = {
            "page.html": PAGE.format(port=self.web.port),
            "a.js": "mark('marker-a-ok');\n",
            "b.js": "mark('marker-b-ok');\n",
            "big.js": big_script(),
        }
        for name, text in files.items():
            with open(os.path.join(self.root, name), "w") as f:
                f.write(text)
        self.agent = harness.Murkelerd(verbosity=2)
        self.addCleanup(self.agent.cleanup)
        self.agent.start()

    def test_page_with_resources_from_several_hosts(self):
        port = self.web.port
        workdir = tempfile.mkdtemp(prefix="chromium-e2e-")
        self.addCleanup(shutil.rmtree, workdir, True)
        status, dom, errors = harness.chromium_dump_dom(self.agent.proxy, f"http://127.0.0.1:{port}/page.html",
                                                        workdir, HOSTS)
        self.assertEqual(status, 0, errors[-3000:])
        markers = re.findall(r'<p class="marker">([^<]*)</p>', dom)
        self.assertEqual(markers, ["marker-a-ok", "marker-b-ok", "marker-big-ok", "marker-post-ok"],
                         dom[-3000:])

        # Each request reached the address its host name stands for, and the page's
        # resources all came through murkelerd.
        seen = set()
        for req in self.web.requests():
            name, _, req_port = (req.host or "").rpartition(":")
            self.assertEqual(req_port, str(port), req)
            self.assertEqual(req.local_addr, ADDRESS_OF.get(name), req)
            seen.add((name, req.method, req.path))
        expected = {("127.0.0.1", "GET", "/page.html"), ("localhost", "GET", "/a.js"), ("127.0.0.2", "GET", "/b.js"),
                    ("127.0.0.2", "GET", "/big.js"), ("localhost", "POST", "/echo")}
        self.assertLessEqual(expected, seen)
        asked = set(re.findall(r'^P1 #\d+: Analyse "Host: ([^"]*)"', self.agent.log(), re.M))
        self.assertLessEqual({f"{name}:{port}" for name, _, _ in expected}, asked)
        # Nothing but this machine's names reached the proxy (the browser's own background
        # traffic would make murkelerd look up hosts on the Internet).
        self.assertEqual({a for a in asked if a.rpartition(":")[0] not in HOSTS}, set())

        # A kept-alive connection's requests have numbers of their own and its end is logged
        # under the last one, so connections are counted, not numbers.
        connections = lambda: len(re.findall(r"^P1 #\d+: Remote .* connected$", self.agent.log(), re.M))
        harness.wait_until(lambda: connections() == len(self.agent.destroyed_sessions()),
                           harness.SETTLE_TIMEOUT, "the browser's connections to end")
        self.agent.assert_clean_exit()

    def load_page(self, agent):
        workdir = tempfile.mkdtemp(prefix="chromium-e2e-")
        self.addCleanup(shutil.rmtree, workdir, True)
        status, dom, errors = harness.chromium_dump_dom(agent.proxy, f"http://127.0.0.1:{self.web.port}/page.html",
                                                        workdir, HOSTS)
        self.assertEqual(status, 0, errors[-3000:])
        markers = re.findall(r'<p class="marker">([^<]*)</p>', dom)
        self.assertEqual(markers, ["marker-a-ok", "marker-b-ok", "marker-big-ok", "marker-post-ok"],
                         dom[-3000:] + agent.log_tail())

    def agent_in_mode(self, settings, files=None, args=()):
        agent = harness.Murkelerd(verbosity=1)
        self.addCleanup(agent.cleanup)
        agent.prepare(settings=settings, files=files)
        agent.args = list(args)
        return agent.start()

    def test_a_blocked_destination_shows_the_text_in_the_browser(self):
        self.agent.assert_clean_exit()
        agent = self.agent_in_mode({"userules": 1}, files={"blockdest.cfg": "127.0.0.2\r\n"})
        workdir = tempfile.mkdtemp(prefix="chromium-e2e-")
        self.addCleanup(shutil.rmtree, workdir, True)
        status, dom, errors = harness.chromium_dump_dom(agent.proxy, f"http://127.0.0.2:{self.web.port}/b.js",
                                                        workdir, HOSTS)
        self.assertEqual(status, 0, errors[-3000:])
        self.assertIn("Blocked out by the Murkeler", dom)
        self.assertEqual([r for r in self.web.requests() if r.local_addr == "127.0.0.2"], [])

    def test_the_same_page_through_public_proxies_and_through_a_node(self):
        self.agent.assert_clean_exit()
        proxies = [start_tinyproxy(self.root, address) for address in ("127.0.0.3", "127.0.0.4")]
        for proxy in proxies:
            self.addCleanup(proxy.stop)
        murkel = self.agent_in_mode({"httpproxy_typ": 1}, files={"plist.dat": list_rows(*proxies)})
        self.load_page(murkel)
        self.assertIn("route: connect through 127.0.0.3:", murkel.log())
        self.assertIn("route: connect through 127.0.0.4:", murkel.log())
        murkel.assert_clean_exit()

        directory = Directory(tempfile.mkdtemp(prefix="dir-", dir=self.root), "")
        self.addCleanup(directory.stop)
        node = harness.listed_node(self, directory)
        client = harness.node_client(self, directory)
        self.load_page(client)
        self.assertGreaterEqual(node.log().count("WE DO IT! 127.0.0.1"), 5)


if __name__ == "__main__":
    test_services.main()
