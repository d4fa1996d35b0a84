"""The private link between agent and node with real programs: a capture of the loopback
interface shows nothing of a request that went through a TLS node (and all of it through
an old-link node, which shows the capture works), and an old-link node gets nothing while
only private links are allowed; a node that answers with another key
than its row's pin is never used; a node keeps its key across restarts and makes a new
one when the key file is gone."""

import http.client
import http.server
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import curl, wait_until, START_TIMEOUT  # noqa: E402
from test_services import Directory  # noqa: E402
import test_services  # noqa: E402

PIN = "[0-9a-f]{64}"


def node_row(port, pin=PIN):
    """A directory row (show.cgi) of the node on 127.0.0.1:port; groups: key, pin."""
    tail = f"-({pin})" if pin else ""
    return re.compile(rf"127\.0\.0\.1-{port}-([@A-Y]{{5,11}})-2\.7-0-0{tail}<br>")


def show(directory_port):
    conn = http.client.HTTPConnection("127.0.0.1", directory_port, timeout=10)
    try:
        conn.request("GET", "/cgi-bin/show.cgi?ver=2.7")
        return conn.getresponse().read().decode()
    finally:
        conn.close()


def scrambled_hits(data, needle):
    """The bytes k (0: plain) for which needle XOR k occurs in data."""
    return [k for k in range(256) if bytes(b ^ k for b in needle) in data]


class Capture:
    """tcpdump on the loopback interface, writing every packet as it comes, limited to the
    traffic of one port (the node's: the browser's side and the node's way to the origin
    are plain by design)."""

    def __init__(self, workdir, port):
        self.path = os.path.join(workdir, f"lo-{port}.pcap")
        self.err_path = self.path + ".err"
        with open(self.err_path, "wb") as err:
            # -Z root: the file lies in a folder only root may enter.
            self.process = subprocess.Popen(
                harness.bound_to_us(["tcpdump", "-i", "lo", "-n", "-U", "--immediate-mode", "-Z", "root", "-w", self.path,
                                     "tcp", "port", str(port)]),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

        def listening():
            if self.process.poll() is not None:
                raise AssertionError(f"tcpdump exited with {self.process.returncode}: {self.errors()}")
            return "listening on lo" in self.errors()

        try:
            wait_until(listening, START_TIMEOUT, "tcpdump to listen")
        except BaseException:
            self.stop()
            raise

    def errors(self):
        with open(self.err_path, "r", errors="replace") as f:
            return f.read()

    def size(self):
        return os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def stop(self):
        """Stops tcpdump (it writes out what it holds) and returns the capture's bytes."""
        harness.stop_process(self.process)
        with open(self.path, "rb") as f:
            return f.read()


class NodeListServer:
    """A directory that serves one fixed node list, as a man in the middle between the agent
    and the directory would."""

    def __init__(self, body):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(harness.STOP_TIMEOUT)


class TlsLinkTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="tls-link-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.root = os.path.join(self.workdir, "www")
        os.makedirs(self.root)
        self.web = harness.WebServer(self.root)
        self.addCleanup(self.web.close)
        self.directory = Directory(self.workdir, "")
        self.addCleanup(self.directory.stop)

    def page(self, body_marker=b""):
        """A page under a path of its own; returns (path marker, url, body)."""
        marker = "mkpath" + secrets.token_hex(12)
        body = b"<html><body>" + body_marker + b"</body></html>\n" * 200
        with open(os.path.join(self.root, marker + ".html"), "wb") as f:
            f.write(body)
        return marker, f"http://127.0.0.1:{self.web.port}/{marker}.html", body

    def agent(self, settings, args=(), files=None):
        return harness.started_agent(self, settings, files, args)

    def node(self, node_tls=1):
        node = self.agent({"state_ipp": 1, "node_tls": node_tls},
                          args=["/NEWHOST", f"127.0.0.1:{self.directory.port}", "--announce",
                                "--allow-private-destinations"])
        row = node_row(node.port, PIN if node_tls else None)
        found = wait_until(lambda: row.search(show(self.directory.port)), 60,
                           lambda: "the directory to list the node:\n" + self.directory.log() + node.log_tail())
        return node, found

    def client(self, tls_nodes_only, directory_port=None):
        client = self.agent({"state_ipp": 0, "httpproxy_typ": 2, "tls_nodes_only": tls_nodes_only},
                            args=["/NEWHOST", f"127.0.0.1:{directory_port or self.directory.port}", "--node-list"],
                            # The origin may have its cookies: the secret one must cross the link.
                            files={"cookie_rules.dat": "127.0.0.1\t0\r\n"})
        wait_until(lambda: harness.NODE_LIST_LOADED.search(client.log()), 30,
                   lambda: "the node list:\n" + client.log_tail())
        return client

    def status(self, agent):
        done = subprocess.run(harness.bound_to_us([harness.MURKELERD, "--status"]), capture_output=True, timeout=30,
                              env=test_services.ServicesTest.agent_env(agent))
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.decode()

    def test_a_capture_of_the_link_shows_the_request_only_when_the_node_has_no_tls(self):
        rows = [
            # (the node offers TLS, the client uses only such nodes, the link the status
            # names (None: the node is never used), the request readable on the wire, the
            # private links the node is asked for by three requests in a row: one carries
            # them all)
            # As shipped: a node with only the scrambled link gets nothing of the request
            # (first, while the directory lists no other node).
            (0, 1, None, False, 0),
            (1, 1, "private (TLS)", False, 1),
            (0, 0, "scrambled (readable on the path)", True, 0),
        ]
        requests = 3
        for node_tls, tls_nodes_only, link, readable, links in rows:
            with self.subTest(node_tls=node_tls, tls_nodes_only=tls_nodes_only):
                node, _ = self.node(node_tls)
                client = self.client(tls_nodes_only=tls_nodes_only)
                secret = "mksecret" + secrets.token_hex(12)
                body_marker = ("mkbody" + secrets.token_hex(12)).encode()
                marker, url, body = self.page(body_marker)
                capture = Capture(self.workdir, node.port)
                try:
                    runs = [curl(client.proxy, "-o", "-", "-H", f"Cookie: session={secret}", url, timeout=60)
                            for _ in range(requests)]
                    # The pages went through the captured port; tcpdump writes them as they come.
                    if link:
                        wait_until(lambda: capture.size() > requests * len(body), 30,
                                   lambda: "the capture:\n" + capture.errors())
                finally:
                    data = capture.stop()
                for done in runs:
                    self.assertEqual(done.returncode, 0, done.stderr + client.log_tail().encode())
                    if link:
                        self.assertEqual(done.stdout, body)
                    else:
                        self.assertIn(b"<TITLE>Murkeler - Request Stopped</TITLE>", done.stdout, client.log_tail())
                # The requests crossed the node, cookie and all (or went nowhere).
                seen = [r for r in self.web.requests() if marker in r.path]
                self.assertEqual(len(seen), requests if link else 0)
                for r in seen:
                    self.assertIn(f"session={secret}", r.header_values("Cookie"))
                self.assertEqual(node.log().count("WE DO IT! 127.0.0.1"), requests if link else 0, node.log_tail())
                self.assertEqual(node.log().count("TLS link from 127.0.0.1"), links, node.log_tail())
                if link:
                    self.assertIn(f"Node link: {link}", self.status(client))
                else:
                    self.assertIn("successful! #1, none with a private (TLS) link", client.log())

                found = {name: scrambled_hits(data, needle) for name, needle in
                         (("path", marker.encode()), ("cookie", secret.encode()), ("body", body_marker))}
                if readable:
                    for name, keys in found.items():
                        self.assertTrue(keys, f"the capture does not show the {name}: it does not work")
                else:
                    self.assertEqual(found, {"path": [], "cookie": [], "body": []})
                if link == "private (TLS)":
                    self.assertIn(b"\x17\x03\x03", data)  # TLS application data did cross
                client.assert_clean_exit()
                node.assert_clean_exit()

    def test_a_node_answering_with_another_key_is_refused_and_penalised(self):
        impostor, impostor_row = self.node()
        honest, honest_row = self.node()
        other_pin = honest_row.group(2)
        self.assertNotEqual(impostor_row.group(2), other_pin)
        # The impostor's real address, port and key, with a pin it has no key for: what an
        # agent sees when someone on the path answers in the node's place.
        forged = impostor_row.group(0).replace(impostor_row.group(2), other_pin)
        listing = show(self.directory.port)
        head = listing[:listing.index("<START>") + len("<START>")]
        rows = [
            # (node list, the browser gets the page)
            (forged, False),
            (forged + honest_row.group(0), True),
        ]
        for listed, served in rows:
            with self.subTest(served=served):
                lists = NodeListServer(head + listed)
                self.addCleanup(lists.close)
                client = self.client(tls_nodes_only=1, directory_port=lists.port)
                penalty = re.compile(rf"^penalty: 127\.0\.0\.1 {impostor.port} {impostor_row.group(1)} .*"
                                     r"node key does not match its published fingerprint", re.M)
                marker, url, body = self.page()
                # Each request takes either node: ask until the impostor was tried.
                for _ in range(16):
                    done = curl(client.proxy, "-o", "-", url, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    if served:
                        self.assertEqual(done.stdout, body, client.log_tail())
                    else:
                        self.assertIn(b"<TITLE>Murkeler - Request Stopped</TITLE>", done.stdout)
                        self.assertTrue(done.stdout.rstrip().endswith(b"</HTML>"), done.stdout[-200:])
                    if penalty.search(client.log()):
                        break
                wait_until(lambda: penalty.search(client.log()), 30, lambda: "the penalty:\n" + client.log_tail())
                self.assertRegex(self.status(client), r"Nodes: good \d+ \| untested \d+ \| bad 1\n")
                self.assertNotIn("WE DO IT!", impostor.log(), "a request went through the impostor")
                arrived = [r for r in self.web.requests() if marker in r.path]
                self.assertEqual(len(arrived), honest.log().count(f"/{marker}.html"), honest.log_tail())
                client.assert_clean_exit()

    def test_a_node_keeps_its_key_across_restarts_and_makes_a_new_one_when_it_is_gone(self):
        node, row = self.node()
        pin = row.group(2)
        self.assertIn(f"This node's TLS key pin: {pin}\n", self.status(node))
        node.assert_clean_exit()
        [key_file] = [os.path.join(d, f) for d, _, files in os.walk(node.workdir) for f in files
                      if f == "node_key.pem"]
        self.assertEqual(os.stat(key_file).st_mode & 0o777, 0o600)

        node.start()
        self.assertIn(f"This node's TLS key pin: {pin}\n", self.status(node))
        wait_until(lambda: node_row(node.port, pin).search(show(self.directory.port)), 60,
                   lambda: "the restarted node's row:\n" + self.directory.log())
        node.assert_clean_exit()

        os.remove(key_file)
        node.start()
        status = self.status(node)
        new_pin = re.search(rf"This node's TLS key pin: ({PIN})\n", status)
        self.assertTrue(new_pin, status)
        self.assertNotEqual(new_pin.group(1), pin)
        # The new key is announced: the directory lists the node with its new pin.
        wait_until(lambda: node_row(node.port, new_pin.group(1)).search(show(self.directory.port)), 60,
                   lambda: "the new pin in the directory:\n" + self.directory.log())
        node.assert_clean_exit()


if __name__ == "__main__":
    test_services.main()
