"""HTTPS through murkelerd in every surf mode: curl and headless Chromium send CONNECT to
the agent, which opens the tunnel straight, through public proxies (real tinyproxies and
scripted ones that refuse tunnels or die inside one) or through a node the directory
lists. The agent does no TLS: the bytes must arrive exact. Refusals of the gateway, the
blocked destinations and a node's rules for strangers come as complete responses."""

import hashlib
import http.server
import os
import re
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_services  # noqa: E402
from harness import curl, wait_until  # noqa: E402
from test_check import free_port  # noqa: E402
from test_modes import start_tinyproxy, list_rows  # noqa: E402
from test_services import Directory  # noqa: E402

BIG_SIZE = 24 * 1024 * 1024
PAGE = "<html><body><p id='marker'>marker-https-ok</p></body></html>\n"


class HttpsServer:
    """Files over TLS on 127.0.0.1, with a certificate made for this run."""

    def __init__(self, workdir):
        self.root = os.path.join(workdir, "www")
        os.makedirs(self.root)
        with open(os.path.join(self.root, "page.html"), "w") as f:
            f.write(PAGE)
        self.big = os.urandom(BIG_SIZE)
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.write(self.big)
        cert, key = os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        root = self.root

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=root, **kwargs)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def get_request(self):
                sock, addr = super().get_request()
                return context.wrap_socket(sock, server_side=True), addr

            def handle_error(self, request, client_address):
                pass  # a client that leaves mid-answer is part of some tests

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return f"https://127.0.0.1:{self.port}/{name}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ScriptedProxy:
    """A proxy that answers CONNECT its own way: "refuse" with a 403, "die" with a 200
    and then a reset after a few bytes of the tunnel."""

    def __init__(self, address, behaviour):
        self.address = address
        self.connects = 0

        class Handler(socketserver.BaseRequestHandler):
            def handle(handler):
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = handler.request.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                self.connects += 1
                if behaviour == "refuse":
                    handler.request.sendall(b"HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                    return
                handler.request.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n")
                handler.request.recv(4096)  # the client's hello
                handler.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")

        self.server = socketserver.ThreadingTCPServer((address, 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def raw_exchange(port, request, source="127.0.0.1"):
    with socket.create_connection(("127.0.0.1", port), 30, source_address=(source, 0)) as s:
        s.sendall(request)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data


class HttpsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="https-e2e-")
        cls.https = HttpsServer(cls.workdir)

    @classmethod
    def tearDownClass(cls):
        cls.https.close()
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def agent(self, settings=None, files=None, args=()):
        return harness.started_agent(self, settings, files, args)

    def assert_big_arrives(self, agent, times=1):
        for _ in range(times):
            done = curl(agent.proxy, "-sS", "-k", "-o", "-", self.https.url("big.bin"), timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr.decode() + agent.log_tail())
            self.assertEqual(hashlib.sha256(done.stdout).hexdigest(), hashlib.sha256(self.https.big).hexdigest())

    def assert_chromium_loads_page(self, agent):
        workdir = tempfile.mkdtemp(prefix="chromium-", dir=self.workdir)
        status, dom, errors = harness.chromium_dump_dom(agent.proxy, self.https.url("page.html"), workdir,
                                                        ["127.0.0.1"], extra_args=["--ignore-certificate-errors"])
        self.assertEqual(status, 0, errors[-2000:])
        self.assertIn("marker-https-ok", dom, errors[-2000:] + agent.log_tail())

    def test_direct_net_tunnels_for_curl_and_chromium(self):
        agent = self.agent()
        self.assert_big_arrives(agent)
        self.assert_chromium_loads_page(agent)

    def test_murkel_mode_passes_refusing_proxies_and_never_retries_an_open_tunnel(self):
        workdir = tempfile.mkdtemp(prefix="murkel-", dir=self.workdir)
        good = start_tinyproxy(workdir, "127.0.0.2")
        self.addCleanup(good.stop)
        good2 = start_tinyproxy(workdir, "127.0.0.3")
        self.addCleanup(good2.stop)
        refusing = ScriptedProxy("127.0.0.4", "refuse")
        self.addCleanup(refusing.close)
        agent = self.agent({"httpproxy_typ": 1}, files={"plist.dat": list_rows(refusing, good, good2)})
        self.assert_big_arrives(agent, times=4)
        self.assert_chromium_loads_page(agent)
        self.assertLessEqual(refusing.connects, 1, "a proxy known to refuse tunnels is not asked again")
        agent.assert_clean_exit()

        dying = ScriptedProxy("127.0.0.5", "die")
        self.addCleanup(dying.close)
        agent = self.agent({"httpproxy_typ": 1}, files={"plist.dat": list_rows(dying, good)})
        results = [curl(agent.proxy, "-sS", "-k", "-o", "/dev/null", self.https.url("page.html"), timeout=60).returncode
                   for _ in range(2)]
        self.assertEqual(dying.connects, 1)
        self.assertEqual(sorted(r == 0 for r in results), [False, True], results)
        self.assertNotIn("retry over another route", agent.log())

    def test_super_murkel_mode_tunnels_through_a_node(self):
        directory = Directory(tempfile.mkdtemp(prefix="dir-", dir=self.workdir), "")
        self.addCleanup(directory.stop)
        node = harness.listed_node(self, directory)
        client = harness.node_client(self, directory)
        self.assert_big_arrives(client, times=2)
        self.assertEqual(node.log().count("WE DO IT! 127.0.0.1"), 2)
        self.assert_chromium_loads_page(client)

    def test_refusals_are_complete_responses(self):
        agent = self.agent({"userules": 1}, files={"blockdest.cfg": "127.0.0.9\r\n"})
        blocked = raw_exchange(agent.port, b"CONNECT 127.0.0.9:443 HTTP/1.1\r\nHost: 127.0.0.9:443\r\n\r\n")
        self.assertRegex(blocked, rb"^HTTP/1\.[01] 403 ")
        self.assertIn(b"Blocked out by the Murkeler", blocked)
        agent.assert_clean_exit()

        lan = self.agent({"userules": 0})
        refused = raw_exchange(lan.port, f"CONNECT 127.0.0.1:{self.https.port} HTTP/1.1\r\n\r\n".encode(),
                               source="127.0.0.2")
        self.assertRegex(refused, rb"^HTTP/1\.[01] [45]\d\d ")
        self.assertIn(b"LAN Gateway Error", refused)
        lan.assert_clean_exit()

        # A stranger who read the node's key in the directory may not reach loopback.
        directory = Directory(tempfile.mkdtemp(prefix="dir-", dir=self.workdir), "")
        self.addCleanup(directory.stop)
        node = self.agent({"state_ipp": 1}, args=["/NEWHOST", f"127.0.0.1:{directory.port}", "--announce"])
        row = wait_until(lambda: re.search(rf"127\.0\.0\.1-{node.port}-([@A-Y]+)-",
                                           harness.directory_show(directory.port)), 60, "the node to be listed")
        key = row.group(1).encode()
        # The node takes the client for a current instance: the link is scrambled both ways.
        request = scramble(b"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n")
        answer = scramble(raw_exchange(node.port, key + b"\r" + request, source="127.0.0.3"))
        self.assertRegex(answer, rb"^HTTP/1\.[01] 403 ")
        self.assertIn(b"public destinations only", answer)


def scramble(data):
    return bytes(b ^ 0xA7 for b in data)


if __name__ == "__main__":
    test_services.main()
