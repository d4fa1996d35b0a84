#!/usr/bin/env python3
"""IPv6 through murkelerd. In Direct Net: browsers on [::1] and on 127.0.0.1 reach web
servers (ours, and nginx) on ::1 and on 127.0.0.1 by name and by literal address, plain
and through CONNECT, byte for byte, and headless Chromium on [::1] loads a page whose
parts come from both; a name with only an IPv6 address is reached; a name whose IPv6
address refuses is reached over IPv4. Murkel Mode through a tinyproxy on ::1, and SUPER
Murkel Mode through a node on ::1 that a directory listening on :: lists.

Run: python3 tests/e2e/test_ipv6.py --murkelerd build/src/programs/murkelerd \
         --directory build/src/directory/murkeler-directory
"""

import hashlib
import os
import re
import shutil
import subprocess
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import sandbox  # noqa: E402
from harness import curl, wait_until  # noqa: E402
import test_check  # noqa: E402
import test_chromium  # noqa: E402
import test_services  # noqa: E402
from test_https import show  # noqa: E402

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


class Nginx:
    """nginx from Debian serving root on one port on 127.0.0.1 and on [::1], and over TLS
    (a certificate for both addresses, made for the run) on another; its access log names
    the address each request came in on."""

    def __init__(self, root, workdir):
        if not os.path.exists(NGINX):
            raise AssertionError(f"{NGINX} is missing; scripts/bootstrap --tests installs it")
        d = tempfile.mkdtemp(prefix="nginx-", dir=workdir)
        os.makedirs(os.path.join(d, "logs"))  # its default error log, opened before the config is read
        self.port, self.tls_port = test_check.free_port(), test_check.free_port()
        cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,IP:::1"],
                       check=True, capture_output=True)
        self.access_log = os.path.join(d, "access.log")
        listen = "".join(f"listen {a}:{self.port};\nlisten {a}:{self.tls_port} ssl;\n"
                         for a in ("127.0.0.1", "[::1]"))
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            # One process, no daemon: stopped by its own id like every peer of the tests.
            f.write(f"daemon off;\nmaster_process off;\npid {d}/nginx.pid;\nerror_log {d}/error.log error;\n"
                    "events { worker_connections 256; }\n"
                    "http {\n  types { text/html html; application/javascript js; }\n"
                    "  default_type application/octet-stream;\n"
                    "  log_format served '$server_addr $request';\n"
                    f"  access_log {self.access_log} served;\n"
                    + "".join(f"  {kind}_temp_path {d}/{kind};\n"
                              for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
                    + f"  server {{\n{listen}ssl_certificate {cert};\nssl_certificate_key {key};\n"
                    f"root {root};\n  }}\n}}\n")
        self.daemon = test_check.Daemon("nginx", [NGINX, "-p", d, "-c", conf], self.port, d)
        try:
            for port in (self.port, self.tls_port):
                test_check.wait_accepting(port, self.daemon.process, "nginx", "::1")
        except BaseException:
            self.close()
            raise

    def served(self):
        """(address it came in on, request line) for every answered request so far."""
        with open(self.access_log) as f:
            return [tuple(line.rstrip("\n").split(" ", 1)) for line in f]

    def close(self):
        self.daemon.stop()


NGINX = "/usr/sbin/nginx"

# A page on [::1] whose scripts come from both loopbacks, plain and over TLS (so through
# CONNECT); the large one checks its own bytes.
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
<script src="http://127.0.0.1:{port}/a.js"></script>
<script src="https://127.0.0.1:{tls_port}/b.js"></script>
<script src="https://[::1]:{tls_port}/big.js"></script>
</body></html>
"""


class Ipv6Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ipv6-e2e-")
        cls.body = os.urandom(SIZE)
        with open(os.path.join(cls.root, FILE), "wb") as f:
            f.write(cls.body)
        cls.digest = hashlib.sha256(cls.body).hexdigest()
        cls.web = web_server_on_both_loopbacks(cls.root)
        cls.nginx = Nginx(cls.root, cls.root)
        # Names of one family each; the resolver answers A for the one, AAAA for the other.
        sandbox.answer_name("web4.test", lambda n: "127.0.0.1")
        sandbox.answer_name("web6.test", lambda n: "::1")
        cls.agent = harness.Murkelerd(verbosity=2).start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.cleanup()
        cls.nginx.close()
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
        ours = lambda: [r.local_addr for r in self.web.requests()]
        theirs = lambda: [addr for addr, _ in self.nginx.served()]
        servers = [
            # (server, host in the URL, port, addresses it was served on so far, the one expected)
            ("ours on ::1 by name", "web6.test", self.web.port, ours, "::1"),
            ("ours on 127.0.0.1 by name", "web4.test", self.web.port, ours, "127.0.0.1"),
            ("nginx on [::1]", "[::1]", self.nginx.port, theirs, "::1"),
            ("nginx on 127.0.0.1", "127.0.0.1", self.nginx.port, theirs, "127.0.0.1"),
        ]
        for browser, proxy in proxies.items():
            for server, host, port, served_on, address in servers:
                for tunnel in (False, True):
                    with self.subTest(browser=browser, server=server, connect=tunnel):
                        before = len(served_on())
                        body = self.fetch(proxy, f"http://{host}:{port}/{FILE}", tunnel)
                        self.assertEqual(len(body), SIZE)
                        self.assertEqual(hashlib.sha256(body).hexdigest(), self.digest)
                        # The server of the family the name or literal has served it, once.
                        wait_until(lambda: len(served_on()) > before, 10, "the server's log of the request")
                        self.assertEqual(served_on()[before:], [address])
        self.assertTrue(self.agent.alive(), self.agent.log_tail())

    def test_chromium_on_ipv6_loads_a_page_from_both_families(self):
        files = {"page.html": PAGE.format(port=self.nginx.port, tls_port=self.nginx.tls_port),
                 "a.js": "mark('marker-a-ok');\n", "b.js": "mark('marker-b-ok');\n",
                 "big.js": test_chromium.big_script()}
        for name, text in files.items():
            with open(os.path.join(self.root, name), "w") as f:
                f.write(text)
        workdir = tempfile.mkdtemp(prefix="chromium-", dir=self.root)
        before = len(self.nginx.served())
        status, dom, errors = harness.chromium_dump_dom(
            f"http://[::1]:{self.agent.port}", f"http://[::1]:{self.nginx.port}/page.html", workdir,
            ["127.0.0.1", "::1"], extra_args=["--ignore-certificate-errors"])
        self.assertEqual(status, 0, errors[-3000:])
        markers = re.findall(r'<p class="marker">([^<]*)</p>', dom)
        self.assertEqual(markers, ["marker-a-ok", "marker-b-ok", "marker-big-ok"], dom[-3000:] + self.agent.log_tail())
        wait_until(lambda: len(self.nginx.served()) - before >= 4, 10, "nginx's log of the page's requests")
        served = {(addr, request.split(" ")[1]) for addr, request in self.nginx.served()[before:]}
        self.assertLessEqual({("::1", "/page.html"), ("127.0.0.1", "/a.js"), ("127.0.0.1", "/b.js"),
                              ("::1", "/big.js")}, served)
        # Each part came through the agent: the page by its literal, the TLS ones as tunnels.
        log = self.agent.log()
        for expected in (f"GET http://[::1]:{self.nginx.port}/page.html", f"CONNECT [::1]:{self.nginx.tls_port}",
                         f"CONNECT 127.0.0.1:{self.nginx.tls_port}"):
            self.assertIn(expected, log)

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


def list_rows(*proxies):
    # IPv6 addresses in the address field as users paste them, in brackets.
    return "".join(f"[{p.address}]\t{p.port}\t2026-01-01 00:00:00\tYes\tYES\t00:00:01\r\n" for p in proxies)


class Ipv6ModesTest(unittest.TestCase):
    """Public proxies and nodes reached over IPv6."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="ipv6-modes-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.body = os.urandom(SIZE)
        with open(os.path.join(self.workdir, FILE), "wb") as f:
            f.write(self.body)
        self.web = web_server_on_both_loopbacks(self.workdir)
        self.addCleanup(self.web.close)

    def fetch_both_families(self, agent):
        """Fetches the file from ::1 and from 127.0.0.1, plain and through CONNECT, and
        checks every byte."""
        for host, address in (("[::1]", "::1"), ("127.0.0.1", "127.0.0.1")):
            for tunnel in (False, True):
                with self.subTest(destination=host, connect=tunnel):
                    self.web.clear()
                    args = ["-p"] if tunnel else []
                    done = curl(f"http://[::1]:{agent.port}", *args, "-o", "-", "-w", "",
                                f"http://{host}:{self.web.port}/{FILE}", timeout=120)
                    self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace") + agent.log_tail())
                    self.assertEqual(hashlib.sha256(done.stdout).hexdigest(), hashlib.sha256(self.body).hexdigest())
                    self.assertEqual([r.local_addr for r in self.web.requests()], [address])

    def test_murkel_mode_through_a_proxy_on_ipv6(self):
        proxy = test_check.start_tinyproxy(self.workdir, via=False, address="::1")
        self.addCleanup(proxy.stop)
        agent = harness.started_agent(self, {"httpproxy_typ": 1}, files={"plist.dat": list_rows(proxy)})
        self.fetch_both_families(agent)
        routes = re.findall(r"route: connect through (\S+)", agent.log())
        # Logged with the address in brackets, which alone tells it from its port.
        self.assertEqual(set(routes), {f"[::1]:{proxy.port}"}, agent.log_tail())
        # Each access line is written as its request ends, which may be after curl has the bytes.
        wait_until(lambda: agent.log().count(f" proxy [::1]:{proxy.port} ") == 4, 10, agent.log_tail)
        self.assertNotIn("No proxies to use", agent.log())

    def test_super_murkel_mode_through_a_node_on_ipv6(self):
        directory = test_services.Directory(self.workdir, "", args=["--bind", "::"])
        self.addCleanup(directory.stop)
        newhost = ["/NEWHOST", f"[::1]:{directory.port}"]
        node = harness.started_agent(self, {"state_ipp": 1},
                                     args=[*newhost, "--announce", "--allow-private-destinations"])
        # Listed by the address it announced from, in the row form IPv4-only readers skip.
        row = re.compile(rf"\[::1\]-{node.port}-[@A-Y]{{5,11}}-2\.7-0-2-[0-9a-f]{{64}}-0<br>")
        wait_until(lambda: row.search(show(directory)), 60,
                   lambda: "the directory to list the node:\n" + show(directory) + node.log_tail())
        client = harness.started_agent(self, {"state_ipp": 0, "httpproxy_typ": 2, "tls_nodes_only": 1},
                                       args=[*newhost, "--node-list"])
        wait_until(lambda: "status: Node list: successful! #1" in client.log(), 30,
                   lambda: "the node list:\n" + client.log_tail())
        self.fetch_both_families(client)
        routes = re.findall(r"route: MURKEL connect through (\S+)", client.log())
        self.assertEqual(set(routes), {f"[::1]:{node.port}"}, client.log_tail())
        wait_until(lambda: client.log().count(f" node [::1]:{node.port} ") == 4, 10, client.log_tail)
        # The node took each request from the client over IPv6.
        self.assertEqual(node.log().count("WE DO IT! ::1"), 4, node.log_tail())


if __name__ == "__main__":
    test_services.main()
