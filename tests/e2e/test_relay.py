"""murkelerd relaying curl's requests to a local web server, and the answers it gives
itself when a request cannot or must not go upstream."""

import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import raw_http  # noqa: E402
import sandbox  # noqa: E402
from harness import curl, wait_until  # noqa: E402


def sessions_once_settled(agent, before):
    """The sessions that logged "Remote " since `before` (a set), read once the first of them
    has ended. Every session a request makes (one looping back into the agent, one towards a
    place it may not reach) starts before that request's own session ends, so what is
    missing then never comes."""
    new = wait_until(lambda: sorted(set(agent.sessions_matching("Remote ")) - before), harness.SETTLE_TIMEOUT,
                     "the request's session")
    agent.wait_session_destroyed(new[0])
    return set(agent.sessions_matching("Remote ")) - before


class RelayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="web-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        cls.files = {}
        # Sizes around one relay read (4095 bytes) and beyond the relay's send-buffer mark.
        for size in (0, 1, 4095, 4096, 700_000):
            data = os.urandom(size)
            name = f"f{size}.bin"
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(data)
            cls.files[name] = data
        with open(os.path.join(cls.root, "huge.bin"), "wb") as f:
            f.truncate(256 << 20)  # sparse: costs nothing, outlasts every buffer on the way
        cls.web = harness.WebServer(cls.root)
        cls.addClassCleanup(cls.web.close)
        cls.agent = harness.Murkelerd(verbosity=2)
        cls.addClassCleanup(cls.agent.cleanup)
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.assert_clean_exit()

    def setUp(self):
        self.web.clear()

    def tearDown(self):
        self.assertTrue(self.agent.alive(), "murkelerd died:\n" + self.agent.log_tail())

    def url(self, path, host="127.0.0.1"):
        return f"http://{host}:{self.web.port}{path}"

    def get(self, *args):
        return curl(self.agent.proxy, *args)

    def status_and_body(self, *args):
        """Runs curl with the status code appended after the body on a line of its own."""
        r = self.get("-w", "\n%{http_code}", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        body, _, status = r.stdout.rpartition(b"\n")
        return int(status), body

    def connect(self):
        """A raw browser connection to murkelerd, and the number of its session."""
        before = set(self.agent.sessions_matching("Remote "))
        sock = socket.create_connection(("127.0.0.1", self.agent.port), timeout=harness.CURL_TIMEOUT)
        self.addCleanup(sock.close)
        [session] = wait_until(lambda: set(self.agent.sessions_matching("Remote ")) - before, harness.SETTLE_TIMEOUT,
                               "murkelerd to take the connection")
        return sock, session

    def wait_received(self, session, count):
        wait_until(lambda: ("P1", f"P1 Data received ({count} Bytes") in self.agent.lines_of(session),
                   harness.SETTLE_TIMEOUT, f"session #{session} to receive {count} bytes")

    def read_answer(self, sock, decoy=None):
        """All murkelerd sends until it closes the connection (the requests ask it to); fails
        as soon as decoy has been connected to, rather than waiting for an answer that will
        not come."""
        sock.settimeout(0.05)
        answer = b""
        deadline = time.monotonic() + harness.CURL_TIMEOUT
        while True:
            try:
                chunk = sock.recv(1 << 16)
            except socket.timeout:
                if decoy is not None and decoy.count():
                    self.fail(f"murkelerd connected to port {decoy.port}")
                if time.monotonic() > deadline:
                    self.fail("murkelerd neither answered nor closed")
                continue
            if not chunk:
                return answer
            answer += chunk

    def head(self, path):
        port = self.web.port
        return (f"GET http://127.0.0.1:{port}{path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                "Accept: */*\r\nProxy-Connection: close\r\n\r\n").encode()

    # -- answers from the web server -------------------------------------------------------

    def test_get_arrives_byte_exact(self):
        for name, data in self.files.items():
            with self.subTest(file=name):
                status, body = self.status_and_body(self.url("/" + name))
                self.assertEqual(status, 200)
                self.assertEqual(len(body), len(data))
                self.assertTrue(body == data, "body differs")

    def test_request_reaches_server_in_origin_form_asking_to_keep_the_connection(self):
        r = self.get("-H", "X-Probe: http://127.0.0.1//kept", self.url("/f1.bin?q=http://x//y"))
        self.assertEqual(r.returncode, 0, r.stderr)
        [req] = self.web.requests()
        self.assertEqual(req.request_line, "GET /f1.bin?q=http://x//y HTTP/1.1")
        self.assertEqual(req.host, f"127.0.0.1:{self.web.port}")
        # The connection may carry the next request to this server: the server is asked to
        # keep it, and the browser's own hop-by-hop field stays with the proxy.
        self.assertEqual(req.header_values("Connection"), ["keep-alive"])
        self.assertEqual(req.header_values("Proxy-Connection"), [])
        self.assertEqual(req.header_values("X-Probe"), ["http://127.0.0.1//kept"])

    def test_post_body_echoed_unchanged(self):
        # Bodies that hold what the request-line rewriting looks for, NUL bytes and a blank
        # line; the large one makes curl wait for "100 Continue" and arrives in many reads.
        host = "127.0.0.1"
        tricky = (b"http://" + host.encode() + b"//\\\\" + b"\0\r\n\r\nHost: elsewhere\r\n") * 50
        bodies = {
            "form": b"a=1&b=two",
            "tricky": tricky,
            "large": tricky + os.urandom(3 << 20),
        }
        for label, body in bodies.items():
            with self.subTest(body=label):
                self.web.clear()
                path = os.path.join(self.root, "post-body")
                with open(path, "wb") as f:
                    f.write(body)
                status, echoed = self.status_and_body("--data-binary", "@" + path, "-H",
                                                      "Content-Type: application/octet-stream",
                                                      self.url("/echo", host))
                self.assertEqual(status, 200)
                self.assertEqual(len(echoed), len(body))
                self.assertTrue(echoed == body, "echoed body differs")
                [req] = self.web.requests()
                self.assertEqual(req.request_line, "POST /echo HTTP/1.1")
                if label == "large":
                    self.assertEqual(req.header_values("Expect"), ["100-continue"])

    def test_head_answers_headers_only(self):
        r = self.get("-I", self.url("/f700000.bin"))
        self.assertEqual(r.returncode, 0, r.stderr)
        head = r.stdout.decode()
        self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
        self.assertIn("Content-Length: 700000\r\n", head)
        self.assertTrue(head.endswith("\r\n\r\n"), "a body followed the head")
        [req] = self.web.requests()
        self.assertEqual(req.method, "HEAD")

    def test_not_found_passes_through_unchanged(self):
        direct = subprocess.run(harness.bound_to_us(["curl", "-sS", "--noproxy", "*", "-w", "\n%{http_code}",
                                                     self.url("/missing")]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=harness.CURL_TIMEOUT)
        self.assertEqual(direct.returncode, 0, direct.stderr)
        status, body = self.status_and_body(self.url("/missing"))
        self.assertEqual(status, 404)
        self.assertEqual(body, direct.stdout.rpartition(b"\n")[0])
        self.assertIn(b"404", body)

    def test_host_field_decides_destination(self):
        port = self.web.port
        refusing = harness.RefusingPort()
        self.addCleanup(refusing.close)
        cases = [
            # (URL, Host field): the Host field, with its port, names where the request goes.
            ("http://127.0.0.1/f4095.bin", f"127.0.0.1:{port}"),
            (f"http://127.0.0.1:{refusing.port}/f4095.bin", f"localhost:{port}"),
        ]
        for url, host in cases:
            with self.subTest(url=url, host=host):
                self.web.clear()
                status, body = self.status_and_body("-H", "Host: " + host, url)
                self.assertEqual(status, 200)
                self.assertTrue(body == self.files["f4095.bin"], "body differs")
                [req] = self.web.requests()
                self.assertEqual(req.host, host)
                self.assertEqual(req.request_line, "GET /f4095.bin HTTP/1.1")
        self.assertTrue(self.agent.sessions_matching(f'New port found: "{port}"'))

    def test_only_the_host_field_names_the_destination(self):
        decoy = harness.ConnectionCounter()
        self.addCleanup(decoy.close)
        port = self.web.port
        elsewhere = f"127.0.0.1:{decoy.port}"
        cases = {
            # The same letters in another field's name, or in the request target.
            "X-Forwarded-Host field first": ("/f1.bin", f"X-Forwarded-Host: {elsewhere}\r\nHost: 127.0.0.1:{port}"),
            "Host: in the request target": (f"/f1.bin?Host:{elsewhere}", f"Host: 127.0.0.1:{port}"),
        }
        for label, (path, fields) in cases.items():
            with self.subTest(case=label):
                self.web.clear()
                sock, session = self.connect()
                sock.sendall(f"GET http://127.0.0.1:{port}{path} HTTP/1.1\r\n{fields}\r\nConnection: close\r\n\r\n".encode())
                answer = self.read_answer(sock, decoy)
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200])
                self.assertTrue(answer.endswith(b"\r\n\r\n" + self.files["f1.bin"]), "body differs")
                [req] = self.web.requests()
                self.assertEqual(req.request_line, f"GET {path} HTTP/1.1")

    def test_head_arriving_in_pieces_goes_upstream_once_complete(self):
        head = self.head("/f4096.bin")
        host_at = head.index(b"Host: ")
        cuts = {
            "inside the Host name": host_at + 2,
            "inside the Host value": host_at + len(b"Host: 127.0"),
            "before the closing blank line": len(head) - 2,
        }
        for label, cut in cuts.items():
            with self.subTest(cut=label):
                self.web.clear()
                sock, session = self.connect()
                sock.sendall(head[:cut])
                self.wait_received(session, cut)
                sock.sendall(head[cut:])
                answer = self.read_answer(sock)
                status_line, _, rest = answer.partition(b"\r\n")
                self.assertEqual(status_line, b"HTTP/1.1 200 OK")
                self.assertTrue(rest.partition(b"\r\n\r\n")[2] == self.files["f4096.bin"], "body differs")
                [req] = self.web.requests()
                self.assertEqual(req.request_line, "GET /f4096.bin HTTP/1.1")

    def test_session_ends_when_browser_leaves_early(self):
        arrived = threading.Event()
        release = threading.Event()

        def hold(handler):
            if handler.path == "/f1.bin":
                arrived.set()
                release.wait(harness.SETTLE_TIMEOUT)

        self.web.gate = hold
        self.addCleanup(setattr, self.web, "gate", None)
        self.addCleanup(release.set)

        with self.subTest(when="before the head is complete"):
            sock, session = self.connect()
            partial = self.head("/f1.bin")[:30]
            sock.sendall(partial)
            self.wait_received(session, len(partial))
            sock.close()
            self.agent.wait_session_destroyed(session)

        with self.subTest(when="while the web server has not answered"):
            sock, session = self.connect()
            sock.sendall(self.head("/f1.bin"))
            wait_until(arrived.is_set, harness.SETTLE_TIMEOUT, "the request to reach the web server")
            # After a whole request, the browser's end looks like a half-close, which is
            # passed on: the session lives until the answer comes and finds nobody.
            sock.close()
            release.set()
            self.agent.wait_session_destroyed(session)

        with self.subTest(when="in the middle of a large answer"):
            sock, session = self.connect()
            sock.sendall(self.head("/huge.bin"))
            got = 0
            while got < (1 << 20):
                chunk = sock.recv(1 << 16)
                self.assertTrue(chunk, "the answer ended early")
                got += len(chunk)
            sock.close()
            self.agent.wait_session_destroyed(session)

    # -- answers from murkelerd itself -----------------------------------------------------

    def test_ftp_url_gets_refusal_page_and_no_upstream_connection(self):
        counter = harness.ConnectionCounter()
        self.addCleanup(counter.close)
        for url in ("ftp://127.0.0.1/pub/x.zip", f"ftp://127.0.0.1:{counter.port}/pub/x.zip"):
            with self.subTest(url=url):
                before = set(self.agent.sessions_matching("FTP Over HTTP direct"))
                status, body = self.status_and_body(url)
                self.assertEqual(status, 501)
                page = body.decode()
                self.assertIn("FTP Over HTTP is NOT supported yet", page)
                self.assertIn('Param3=FTP-File: "x.zip"', page)
                self.assertRegex(page, r'Param2=FTP-Dir: "[^"]*/pub/"')
                self.assertIn('Dest Host: "127.0.0.1"', page)
                self.assertTrue(page.endswith("</BODY></HTML>\r\n"), page)
                [session] = set(self.agent.sessions_matching("FTP Over HTTP direct")) - before
                self.agent.wait_session_destroyed(session)
                upstream = [text for ch, text in self.agent.lines_of(session)
                            if ch == "P2" and text.startswith(("P2 Connected", "Tries to connect"))]
                self.assertEqual(upstream, [])
        self.assertEqual(counter.count(), 0, "murkelerd connected to the port the FTP URL named")
        self.assertEqual(self.web.requests(), [])

    def test_heads_without_usable_host_get_400_and_go_nowhere(self):
        cases = {
            "no Host field": ["-H", "Host:"],
            "head over 64 KiB": ["-H", "X-Filler: " + "a" * (70 * 1024)],
        }
        for label, extra in cases.items():
            with self.subTest(case=label):
                status, body = self.status_and_body(*extra, self.url("/f1.bin"))
                self.assertEqual(status, 400)
                self.assertIn(b"Bad Request", body)
        self.assertEqual(self.web.requests(), [])

    def test_a_request_for_the_proxy_itself_is_refused_not_looped(self):
        before = self.agent.sessions_matching("Remote ")
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                status, body = self.status_and_body(f"http://{host}:{self.agent.port}/loop")
                self.assertEqual(status, 400)
                self.assertIn(b"names this proxy itself", body)
        # One session per request: none was opened from the agent to itself.
        self.assertEqual(len(self.agent.sessions_matching("Remote ")) - len(before), 2, self.agent.log_tail())


def scramble(data):
    """The node link's scrambling (each byte XOR the link key's low byte); its own inverse."""
    return bytes(b ^ 0xA7 for b in data)


class AnnouncementCatcher:
    """Stands for the node directory: takes a node's announcement and keeps its key."""

    def __init__(self):
        catcher = self
        self.keys = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                catcher.keys += urllib.parse.parse_qs(body.decode()).get("key", [])
                self.send_response(200)
                self.send_header("Content-Length", "7")
                self.end_headers()
                self.wfile.write(b"success")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class NamesJudgedOnceTest(unittest.TestCase):
    """A destination's name is looked up once, and the address that was judged is the one
    connected: a name that fails first and then points at loopback reaches nothing."""

    def setUp(self):
        self.counter = harness.ConnectionCounter()
        self.addCleanup(self.counter.close)

    def test_a_name_that_alternates_never_makes_the_agent_connect_to_itself(self):
        agent = harness.Murkelerd(verbosity=2).start()
        self.addCleanup(agent.cleanup)
        for first in ("fails", "resolves"):
            with self.subTest(first_lookup=first):
                name = f"flip-{first}.test"
                queries = sandbox.answer_name(name, lambda n, odd=(first == "fails"): None if (n % 2 == 1) == odd
                                              else "127.0.0.1")
                host = f"{name}:{agent.port}"
                before = set(agent.sessions_matching("Remote "))
                raw, reset = raw_http.exchange(agent.port, f"GET http://{host}/ HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
                self.assertFalse(reset, raw)
                status = "HTTP/1.0 502 Bad Gateway" if first == "fails" else "HTTP/1.0 400 Bad Request"
                raw_http.assert_complete(self, raw, status)
                self.assertEqual(len(sessions_once_settled(agent, before)), 1, agent.log_tail())
                self.assertEqual(queries(), 1)
        agent.assert_clean_exit()

    def test_a_node_refuses_a_stranger_whose_name_fails_before_it_points_to_loopback(self):
        catcher = AnnouncementCatcher()
        self.addCleanup(catcher.close)
        node = harness.Murkelerd(verbosity=2, args=["/NEWHOST", f"127.0.0.1:{catcher.port}", "--announce"])
        self.addCleanup(node.cleanup)
        node.prepare({"state_ipp": 1})
        catcher.keys.clear()  # each start has a key of its own
        node.start()
        [key] = wait_until(lambda: catcher.keys, harness.SETTLE_TIMEOUT, "the node's announcement")
        # A web server on the node's loopback, at the web's own port: only the judgement of
        # the name may keep the stranger out.
        web = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(web.close)
        web.bind(("127.0.0.1", 80))
        web.listen(16)
        web.setblocking(False)
        queries = sandbox.answer_name("once.test", lambda n: None if n == 1 else "127.0.0.1")
        request = b"GET http://once.test/ HTTP/1.1\r\nHost: once.test\r\n\r\n"
        before = set(node.sessions_matching("Remote "))
        with raw_http.connect(node.port, source="127.0.0.2") as sock:
            sock.sendall(key.encode() + b"\r" + scramble(request))
            raw, reset = raw_http.read_until_closed(sock)
        self.assertFalse(reset, raw)
        response = raw_http.assert_complete(self, scramble(raw), "HTTP/1.0 502 Bad Gateway")
        self.assertIn(b": Host not found.</H3>", response.body)
        # A connect on loopback is in the web server's queue as soon as it is made.
        self.assertEqual(len(sessions_once_settled(node, before)), 1, node.log_tail())
        with self.assertRaises(BlockingIOError, msg="the stranger reached the node's loopback"):
            web.accept()[0].close()
        self.assertEqual(queries(), 1)
        node.assert_clean_exit()


class ShutdownTest(unittest.TestCase):
    """SIGTERM while a session waits for its upstream's answer."""

    def test_sigterm_with_open_session_ends_cleanly(self):
        root = tempfile.mkdtemp(prefix="web-e2e-")
        self.addCleanup(shutil.rmtree, root, True)
        with open(os.path.join(root, "slow.bin"), "wb") as f:
            f.write(b"x" * 1000)
        web = harness.WebServer(root)
        self.addCleanup(web.close)
        arrived = threading.Event()
        release = threading.Event()
        self.addCleanup(release.set)

        def hold(_handler):
            arrived.set()
            release.wait(harness.SETTLE_TIMEOUT)

        web.gate = hold
        agent = harness.Murkelerd(verbosity=2).start()
        self.addCleanup(agent.cleanup)
        client = subprocess.Popen(harness.curl_command(agent.proxy, f"http://127.0.0.1:{web.port}/slow.bin"),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: client.poll() is None and (client.kill(), client.wait()))
        wait_until(arrived.is_set, harness.SETTLE_TIMEOUT, "the request to reach the web server")
        agent.process.send_signal(signal.SIGTERM)
        try:
            status = agent.process.wait(harness.STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("murkelerd did not end on SIGTERM with a session open:\n" + agent.log_tail())
        self.assertEqual(status, 0, agent.log_tail())
        # The browser's connection went with the agent.
        client.communicate(timeout=harness.CURL_TIMEOUT)
        self.assertNotEqual(client.returncode, 0)


if __name__ == "__main__":
    harness.main()
