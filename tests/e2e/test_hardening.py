"""murkelerd's direct sessions against what browsers and servers really do: the agent's own
answers as complete HTTP responses, an upstream that fails after its answer began, the
"Host:" field wherever and however written, the requests of one kept-alive connection kept apart,
browsers that send nothing, half a head, too long a head or half-close their connection,
and clients from other addresses of this machine."""

import errno
import os
import re
import resource
import selectors
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import raw_http  # noqa: E402
from harness import curl, wait_until  # noqa: E402

ROOT = WEB = None
FILES = {}
LONG_PAGE_MARK = "marker-long-url-ok"


def setUpModule():
    global ROOT, WEB
    ROOT = tempfile.mkdtemp(prefix="web-e2e-")
    for name, size in (("f1000.bin", 1000), ("f4096.bin", 4096), ("f5m.bin", 5 << 20)):
        FILES[name] = os.urandom(size)
    FILES["long.html"] = f'<!DOCTYPE html><html><body><p id="m">{LONG_PAGE_MARK}</p></body></html>\n'.encode()
    for name, data in FILES.items():
        with open(os.path.join(ROOT, name), "wb") as f:
            f.write(data)
    WEB = harness.WebServer(ROOT)


def tearDownModule():
    WEB.close()
    shutil.rmtree(ROOT, True)


def get_head(port, path="/f1000.bin", version="HTTP/1.1", fields=None, close=True):
    """A proxy-style GET for 127.0.0.1:port, by default with just its Host field; with
    `close`, the browser asks for the connection to end after the answer (it reads to the
    end of the connection)."""
    host = f"127.0.0.1:{port}"
    if fields is None:
        fields = [f"Host: {host}"]
    if close:
        fields = [*fields, "Connection: close"]
    return (f"GET http://{host}{path} {version}\r\n" + "".join(f + "\r\n" for f in fields) + "\r\n").encode()


class AgentTestCase(unittest.TestCase):
    """One murkelerd per class, logging every relay step unless a class says otherwise."""

    verbosity = 2
    agent_args = ()

    @classmethod
    def setUpClass(cls):
        cls.agent = harness.Murkelerd(verbosity=cls.verbosity, args=cls.agent_args)
        cls.addClassCleanup(cls.agent.cleanup)
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.assert_clean_exit()

    def setUp(self):
        WEB.clear()

    def tearDown(self):
        self.assertTrue(self.agent.alive(), "murkelerd died:\n" + self.agent.log_tail())

    def started_sessions(self):
        return set(self.agent.sessions_matching("Remote "))

    def one_session_since(self, before):
        [session] = wait_until(lambda: self.started_sessions() - before, harness.SETTLE_TIMEOUT,
                               "murkelerd to take the connection")
        return session

    def chromium_dom(self, url):
        """The DOM headless Chromium shows for url, loaded through the agent, and its stderr."""
        workdir = tempfile.mkdtemp(prefix="chromium-e2e-")
        self.addCleanup(shutil.rmtree, workdir, True)
        _, dom, errors = harness.chromium_dump_dom(self.agent.proxy, url, workdir, ("127.0.0.1",))
        return dom, errors[-3000:]

    def assert_served(self, name):
        """curl gets the file name (a query after it is for the URL only) through the agent."""
        r = curl(self.agent.proxy, "-w", "\n%{http_code}", f"http://127.0.0.1:{WEB.port}/{name}")
        self.assertEqual(r.returncode, 0, r.stderr)
        body, _, status = r.stdout.rpartition(b"\n")
        self.assertEqual(int(status), 200)
        data = FILES[name.split("?")[0]]
        self.assertTrue(body == data, f"body differs: {len(body)} of {len(data)} bytes")


class OwnAnswersTest(AgentTestCase):
    """What the agent says itself, before any byte of an upstream answer, is a complete
    response that browsers show, and the session ends with it."""

    def setUp(self):
        super().setUp()
        self.refusing = harness.RefusingPort()
        self.addCleanup(self.refusing.close)

    def failed_connects(self):
        return {
            "refused port": (f"127.0.0.1:{self.refusing.port}", "Connection refused"),
            "unresolvable host": ("no-such-host.invalid", "Host not found"),
        }

    def test_own_answers_are_complete_responses(self):
        # A short page that names the host and what failed, not a log line in plain text.
        cases = [(label, f"GET http://{host}/page HTTP/1.1\r\nHost: {host}\r\n\r\n".encode(),
                  "HTTP/1.0 502 Bad Gateway", "text/html",
                  f"Murkeler could not reach {host.split(':')[0]} port {host.split(':')[1] if ':' in host else 80}: "
                  f"{text}.".encode())
                 for label, (host, text) in self.failed_connects().items()]
        cases.append(("FTP URL", b"GET ftp://127.0.0.1/pub/x.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                      "HTTP/1.0 501 Not Implemented", "text/html", None))
        for label, request, status_line, content_type, body in cases:
            with self.subTest(label):
                before = self.started_sessions()
                raw, reset = raw_http.exchange(self.agent.port, request)
                self.assertFalse(reset, raw)
                response = raw_http.assert_complete(self, raw, status_line, content_type)
                if body is not None:
                    self.assertIn(body, response.body)
                    self.assertIn(b"<TITLE>Murkeler - Request Failed</TITLE>", response.body)
                else:
                    self.assertIn(b"FTP Over HTTP is NOT supported yet", response.body)
                    self.assertTrue(response.body.endswith(b"</BODY></HTML>\r\n"), response)
                self.agent.wait_session_destroyed(self.one_session_since(before))
        self.assertEqual(WEB.requests(), [])
        self.assert_served("f1000.bin")  # and the agent goes on

    def test_failed_connect_logs_its_real_error(self):
        for label, (host, text) in self.failed_connects().items():
            with self.subTest(label):
                before = self.started_sessions()
                curl(self.agent.proxy, f"http://{host}/page")
                session = self.one_session_since(before)
                self.agent.wait_session_destroyed(session)
                harness.assert_logs_real_error(self, self.agent, session, text)

    def test_chromium_shows_a_refused_connection_as_a_page(self):
        dom, errors = self.chromium_dom(f"http://127.0.0.1:{self.refusing.port}/")
        # A page that names the host and what failed, not the engine's log line.
        self.assertIn("<title>Murkeler - Request Failed</title>", dom, errors)
        self.assertIn(f"Murkeler could not reach 127.0.0.1 port {self.refusing.port}: Connection refused.", dom, errors)
        self.assertNotIn("P2 Connected", dom)


class SocksServerNotFoundTest(unittest.TestCase):
    def test_unresolvable_socks_server_gets_502_host_not_found(self):
        agent = harness.Murkelerd(verbosity=2)
        self.addCleanup(agent.cleanup)
        agent.prepare({"socks_type": 2, "socks_addr": "no-such-socks.invalid", "socks_port": "1080",
                       "socks_login": "surfer", "socks_pass": "secret"}).start()
        WEB.clear()
        raw, reset = raw_http.exchange(agent.port, get_head(WEB.port))
        self.assertFalse(reset, raw)
        response = raw_http.assert_complete(self, raw, "HTTP/1.0 502 Bad Gateway")
        self.assertIn(b": Host not found.</H3>", response.body)
        [session] = agent.sessions_matching("Remote ")
        agent.wait_session_destroyed(session)
        harness.assert_logs_real_error(self, agent, session, "Host not found")
        self.assertEqual(WEB.requests(), [])
        agent.assert_clean_exit()


class UpstreamFailsMidAnswerTest(AgentTestCase):
    def test_reset_after_the_answer_began_cuts_the_browser_without_text(self):
        head = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 100000\r\n\r\n"
        first = b"x" * 1000
        cut = threading.Event()
        self.addCleanup(cut.set)

        def answer_then_reset(conn):
            raw_http.read_head(conn)
            conn.sendall(head + first)
            cut.wait(harness.SETTLE_TIMEOUT)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # close = reset

        server = raw_http.ScriptedServer(answer_then_reset)
        self.addCleanup(server.close)
        with raw_http.connect(self.agent.port) as sock:
            sock.sendall(get_head(server.port, "/big"))
            got_head, rest = raw_http.read_head(sock)
            self.assertIsNotNone(got_head, rest)
            body = raw_http.read_exactly(sock, len(first), rest)
            self.assertEqual(body, first)
            cut.set()  # only once the answer has reached the browser
            tail, _ = raw_http.read_until_closed(sock)
        # A reset or a short read tells the browser the document is cut; text would not.
        self.assertFalse(b"P2 " in got_head + body + tail, f"text in the cut document: ...{tail[-200:]!r}")
        self.assertLess(len(body + tail), 100000)
        self.assertEqual(server.errors, [])


class HostFieldTest(AgentTestCase):
    def test_host_field_found_wherever_and_however_written(self):
        port = WEB.port
        host = f"127.0.0.1:{port}"
        cases = {
            "lower case": get_head(port, fields=[f"host: {host}"]),
            "upper case": get_head(port, fields=[f"HOST: {host}"]),
            "after a 2 KB field": get_head(port, fields=["X-Filler: " + "f" * 2048, f"Host: {host}"]),
            "HTTP/1.0 without Host field": get_head(port, version="HTTP/1.0", fields=[]),
        }
        for label, request in cases.items():
            with self.subTest(label):
                WEB.clear()
                raw, _ = raw_http.exchange(self.agent.port, request)
                response = raw_http.Message(raw)
                self.assertEqual(response.first_line.split(" ")[1], "200", response)
                self.assertTrue(response.body == FILES["f1000.bin"], response)
                self.assertEqual([r.path for r in WEB.requests()], ["/f1000.bin"])

    def test_url_of_4000_characters_loads_through_curl_and_chromium(self):
        query = "?q=" + "a" * (4000 - len(f"http://127.0.0.1:{WEB.port}/long.html?q="))
        url = f"http://127.0.0.1:{WEB.port}/long.html{query}"
        self.assertEqual(len(url), 4000)
        with self.subTest("curl"):
            self.assert_served("long.html" + query)
        with self.subTest("Chromium"):
            dom, errors = self.chromium_dom(url)
            self.assertIn(LONG_PAGE_MARK, dom, errors)


CHUNKED_END = b"\r\n0\r\n\r\n"


class RecordingUpstream:
    """Answers the first request of a connection, ends its own sending and keeps what else
    arrives until the agent closes: [(request head, its body as sent, the bytes after)]."""

    def __init__(self, answer=b"answer"):
        self.answer = answer
        self.connections = []
        self.server = raw_http.ScriptedServer(self.serve)
        self.port = self.server.port

    def serve(self, conn):
        head, data = raw_http.read_head(conn)
        request = raw_http.Message(head + b"\r\n\r\n")
        if "chunked" in request.values("Transfer-Encoding"):
            while CHUNKED_END not in data:
                chunk = conn.recv(1 << 16)
                if not chunk:
                    raise AssertionError(f"the chunked body ended early: {data[-200:]!r}")
                data += chunk
            end = data.index(CHUNKED_END) + len(CHUNKED_END)
        else:
            end = int((request.values("Content-Length") or ["0"])[0])
            data = raw_http.read_exactly(conn, end, data)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s"
                     % (len(self.answer), self.answer))
        conn.shutdown(socket.SHUT_WR)
        rest, _ = raw_http.read_until_closed(conn, harness.SETTLE_TIMEOUT)
        self.connections.append((head, data[:end], data[end:] + rest))

    def close(self):
        self.server.close()


class OneRequestPerConnectionTest(AgentTestCase):
    def test_answer_head_says_close(self):
        answers = {
            "no Connection field": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
            "keep-alive fields": b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5, max=100\r\n"
                                 b"Proxy-Connection: keep-alive\r\nContent-Length: 5\r\n\r\nhello",
        }
        for label, answer in answers.items():
            with self.subTest(label):
                def script(conn, answer=answer):
                    raw_http.read_head(conn)
                    conn.sendall(answer)

                server = raw_http.ScriptedServer(script)
                self.addCleanup(server.close)
                raw, _ = raw_http.exchange(self.agent.port, get_head(server.port, "/x"))
                response = raw_http.Message(raw)
                self.assertEqual(response.values("Connection"), ["close"], response)
                self.assertEqual(response.values("Proxy-Connection"), ["close"], response)
                self.assertEqual(response.body, b"hello")

    def test_nothing_of_one_request_reaches_the_server_of_another(self):
        # The browser keeps its connection and pipelines its next request: that one gets its
        # own answer, after the first one's, from its own server; the first server gets the
        # first request and not a byte more.
        first_server, second_server = RecordingUpstream(b"first answer"), RecordingUpstream(b"second")
        self.addCleanup(first_server.close)
        self.addCleanup(second_server.close)
        a, b = f"127.0.0.1:{first_server.port}", f"127.0.0.1:{second_server.port}"
        sized = os.urandom(5000)
        chunked = b"5\r\nhello\r\n1000\r\n" + b"c" * 0x1000 + CHUNKED_END
        second = f"GET http://{b}/second HTTP/1.1\r\nHost: {b}\r\nConnection: close\r\n\r\n"
        cases = [
            # (label, first request's head, its body)
            ("GET", f"GET http://{a}/first HTTP/1.1\r\nHost: {a}\r\n\r\n", b""),
            ("POST with Content-Length",
             f"POST http://{a}/first HTTP/1.1\r\nHost: {a}\r\nContent-Length: {len(sized)}\r\n\r\n", sized),
            ("chunked POST", f"POST http://{a}/first HTTP/1.1\r\nHost: {a}\r\nTransfer-Encoding: chunked\r\n\r\n",
             chunked),
        ]
        for label, head, body in cases:
            with self.subTest(label):
                first_server.connections.clear()
                second_server.connections.clear()
                raw, reset = raw_http.exchange(self.agent.port, head.encode() + body + second.encode())
                self.assertFalse(reset)
                answers = []
                while raw:
                    response = raw_http.Message(raw)
                    length = int(response.values("Content-Length")[0])
                    answers.append((response.first_line, response.body[:length]))
                    raw = response.body[length:]
                self.assertEqual(answers, [("HTTP/1.1 200 OK", b"first answer"), ("HTTP/1.1 200 OK", b"second")])
                for server, request_line, sent in ((first_server, head.split("\r\n")[0], body),
                                                   (second_server, second.split("\r\n")[0], b"")):
                    wait_until(lambda: server.connections or server.server.errors, harness.SETTLE_TIMEOUT,
                               "the upstream connection to end")
                    self.assertEqual(server.server.errors, [])
                    [(got_head, got_body, after)] = server.connections
                    self.assertEqual(got_head.split(b"\r\n")[0], re.sub(r"http://[^/]+", "", request_line).encode())
                    self.assertTrue(got_body == sent, f"body differs: {got_body[:200]!r}")
                    self.assertEqual(after, b"")


class HeadTimeoutTest(AgentTestCase):
    """Browsers that never finish their head are answered and let go after the head time
    limit (cut to 2 s here), while everyone else is served."""

    verbosity = 1
    agent_args = ("--head-timeout", "2")
    IDLE = 300
    HALF = 10  # of each kind of partial head

    def test_idle_and_half_heads_get_408_and_leave_nothing_behind(self):
        agent = self.agent
        self.assert_served("f1000.bin")  # whatever the agent sets up lazily belongs to the baseline
        wait_until(lambda: len(agent.destroyed_sessions()) == 1, harness.SETTLE_TIMEOUT, "the first session to end")
        base_fds, base_threads = agent.fd_count(), agent.thread_count()

        partial_heads = [get_head(WEB.port).split(b"\r\n")[0] + b"\r\n", get_head(WEB.port)[:-2]]
        waiting = []
        for i in range(self.IDLE + self.HALF * len(partial_heads)):
            sock = raw_http.connect(agent.port)
            self.addCleanup(sock.close)
            if i >= self.IDLE:
                sock.sendall(partial_heads[i % len(partial_heads)])
            waiting.append(sock)
        for _ in range(5):
            self.assert_served("f4096.bin")

        answers = raw_http.read_all_until_closed(waiting, harness.SETTLE_TIMEOUT)
        for raw, reset in answers:
            self.assertFalse(reset, raw)
            raw_http.assert_complete(self, raw, "HTTP/1.0 408 Request Timeout")
        self.assertEqual(len(agent.sessions_matching("408")), len(waiting), agent.log_tail())

        sessions = 1 + 5 + len(waiting)
        wait_until(lambda: len(agent.destroyed_sessions()) == sessions, harness.SETTLE_TIMEOUT,
                   f"all {sessions} sessions to end")
        wait_until(lambda: agent.fd_count() <= base_fds and agent.thread_count() <= base_threads,
                   harness.SETTLE_TIMEOUT,
                   lambda: f"murkelerd to return to {base_fds} descriptors and {base_threads} threads"
                           f" (has {agent.fd_count()} and {agent.thread_count()})")


class StrangersStalledInTheTlsHandshakeTest(AgentTestCase):
    """A stranger that opens the node's private link and stops inside the TLS handshake
    holds nothing past its head time (the handshake counts against it): every such
    connection is closed, and the strangers' share is free again for the next one."""

    verbosity = 1
    agent_args = ("--head-timeout", "2")  # a stranger's head time is the shorter of this and 10 s
    HEAD_SECONDS = 2
    ADDRESSES = ("127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5")  # 64 each fill the share
    PER_ADDRESS = 64

    def test_all_are_closed_at_the_head_deadline_and_a_new_stranger_is_served(self):
        agent = self.agent
        record_header = b"\x16\x03\x01\x01\x2c"  # a handshake record of 300 bytes, none of which come
        stalled = []
        for source in self.ADDRESSES:
            for _ in range(self.PER_ADDRESS):
                sock = raw_http.connect(agent.port, source)
                self.addCleanup(sock.close)
                sock.sendall(record_header)
                stalled.append(sock)
        raw, _ = raw_http.exchange(agent.port, b"GET info\r\n", source="127.0.0.6")
        self.assertEqual(raw, b"", "the share is full: the next stranger is closed at accept")

        answers = raw_http.read_all_until_closed(stalled, self.HEAD_SECONDS + 5)
        self.assertEqual([raw for raw, _ in answers if raw], [], "no answer can pass an unfinished handshake")
        # Their sessions leave the listener's list a moment after their connections.
        wait_until(lambda: raw_http.exchange(agent.port, b"GET info\r\n", source="127.0.0.6")[0], 5,
                   "a new stranger to be served")


class BrowserSideEndsTest(AgentTestCase):
    def test_half_closed_request_gets_the_whole_answer(self):
        for name in ("f4096.bin", "f5m.bin"):
            with self.subTest(name):
                with raw_http.connect(self.agent.port) as sock:
                    sock.sendall(get_head(WEB.port, "/" + name))
                    sock.shutdown(socket.SHUT_WR)
                    raw, reset = raw_http.read_until_closed(sock)
                self.assertFalse(reset, raw[:300])
                response = raw_http.Message(raw)
                self.assertEqual(response.first_line, "HTTP/1.1 200 OK", response)
                self.assertTrue(response.body == FILES[name], f"{len(response.body)} of {len(FILES[name])} bytes")

    def test_oversized_head_gets_the_whole_400_while_the_client_sends(self):
        # A browser sends its whole request before it reads: here 4 MiB of one header field,
        # far past the head limit. Cut off while sending, it would show a reset, not the page.
        with raw_http.connect(self.agent.port) as sock:
            sock.settimeout(harness.SETTLE_TIMEOUT)
            sock.sendall(get_head(WEB.port)[:-2] + b"X-Filler: ")
            for _ in range(64):
                sock.sendall(b"f" * (64 << 10))
            raw, _ = raw_http.read_until_closed(sock)
        response = raw_http.assert_complete(self, raw, "HTTP/1.0 400 Bad Request", "text/html")
        self.assertIn(b"Bad Request", response.body)
        self.assertEqual(WEB.requests(), [])


class LanGatewayTest(unittest.TestCase):
    """Clients other than 127.0.0.1 use the agent only with the security rules on and their
    address listed in "allowip.cfg"; 127.0.0.1 always does."""

    def test_clients_from_other_addresses(self):
        refused = "Murkeler - LAN Gateway Error"
        cases = [
            # (label, userules, allowip.cfg, texts of the refusal or None when served)
            ("rules off", 0, "127.0.0.1\r\n",
             ["Security Rules are deactivated => The Lan Gateway is deactivated too"]),
            ("rules off, client listed", 0, "127.0.0.1\r\n127.0.0.2\r\n",
             ["Security Rules are deactivated => The Lan Gateway is deactivated too"]),
            ("rules on, client not listed", 1, "127.0.0.1\r\n",
             ["Your IP 127.0.0.2 is not in the list of allowed clients"]),
            ("rules on, listed with a leading blank", 1, " 127.0.0.2\r\n",
             ["Your IP 127.0.0.2 is not in the list of allowed clients"]),
            ("rules on, empty list", 1, "", ["No IPs found which we could allow access"]),
            ("rules on, client listed", 1, "127.0.0.1\r\n127.0.0.2\r\n", None),
        ]
        request = get_head(WEB.port)
        for label, userules, allowed, texts in cases:
            with self.subTest(label):
                agent = harness.Murkelerd(verbosity=1)
                self.addCleanup(agent.cleanup)
                agent.prepare({"userules": userules}, {"allowip.cfg": allowed}).start()
                WEB.clear()
                raw, reset = raw_http.exchange(agent.port, request, source="127.0.0.2")
                self.assertFalse(reset, raw)
                if texts is None:
                    response = raw_http.Message(raw)
                    self.assertEqual(response.first_line, "HTTP/1.1 200 OK", response)
                    self.assertTrue(response.body == FILES["f1000.bin"], response)
                else:
                    for text in [refused] + texts:
                        self.assertTrue(text.encode() in raw, f"{text!r} not in {raw[:300]!r}")
                    raw_http.assert_complete(self, raw, None)
                    self.assertEqual(WEB.requests(), [])
                raw, _ = raw_http.exchange(agent.port, request)
                self.assertTrue(raw_http.Message(raw).body == FILES["f1000.bin"], "127.0.0.1 was not served")
                agent.assert_clean_exit()


class StrangersCannotStarveTheUserTest(unittest.TestCase):
    """The port that serves the user's browser is also the node's public port. A stranger
    (127.0.0.2: the gateway serves 127.0.0.1 only, unless the rules list others) that opens
    thousands of connections and holds half a head in each, opening new ones as fast as
    the agent closes them, must leave the user's own browser every answer."""

    HOLDERS = 7000
    SECONDS = 60
    NEW_PER_ROUND = 200  # connections the stranger opens per turn of its loop (10 turns a second)
    # A desktop's usual hard limit; the sandbox's own is far higher, where a flood takes
    # longer to exhaust what the agent may open.
    DESCRIPTORS = 4096

    def test_a_slow_head_flood_from_a_stranger_leaves_the_browser_every_answer(self):
        agent = harness.Murkelerd(verbosity=0).start()
        self.addCleanup(agent.cleanup)
        resource.prlimit(agent.pid, resource.RLIMIT_NOFILE, (self.DESCRIPTORS, self.DESCRIPTORS))
        half_head = f"GET http://127.0.0.1:{WEB.port}/f1000.bin HTTP/1.1\r\nHost: 127.0".encode()
        stop = threading.Event()
        stats = {"opened": 0, "held_most": 0, "agent_fds_most": 0, "agent_threads_most": 0}

        def flood():
            holding = set()
            with selectors.DefaultSelector() as selector:
                def drop(sock):
                    selector.unregister(sock)
                    holding.discard(sock)
                    sock.close()

                try:
                    while not stop.is_set():
                        for _ in range(min(self.NEW_PER_ROUND, self.HOLDERS - len(holding))):
                            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                            sock.setblocking(False)
                            try:
                                sock.bind(("127.0.0.2", 0))
                                if sock.connect_ex(("127.0.0.1", agent.port)) not in (0, errno.EINPROGRESS):
                                    raise OSError("connect")
                            except OSError:
                                sock.close()  # out of ports for a moment: the next turn tries again
                                break
                            selector.register(sock, selectors.EVENT_WRITE, "connecting")
                            holding.add(sock)
                            stats["opened"] += 1
                        for key, _ in selector.select(0.1):
                            sock = key.fileobj
                            try:
                                if key.data == "connecting":
                                    if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                                        raise OSError("refused")
                                    sock.send(half_head)
                                    selector.modify(sock, selectors.EVENT_READ, "holding")
                                elif not sock.recv(1 << 16):
                                    raise OSError("closed by the agent")
                            except OSError:
                                drop(sock)
                        stats["held_most"] = max(stats["held_most"], len(holding))
                finally:
                    for sock in list(holding):
                        drop(sock)

        flooder = threading.Thread(target=flood, daemon=True)
        flooder.start()
        self.addCleanup(flooder.join, harness.STOP_TIMEOUT)
        self.addCleanup(stop.set)
        wait_until(lambda: stats["opened"] >= self.HOLDERS, harness.SETTLE_TIMEOUT, "the stranger's connections")

        failures = []
        for i in range(self.SECONDS):
            started = time.monotonic()
            r = curl(agent.proxy, "--max-time", "5", "-w", "\n%{http_code}", f"http://127.0.0.1:{WEB.port}/f1000.bin")
            body, _, status = r.stdout.rpartition(b"\n")
            if r.returncode != 0 or status != b"200" or body != FILES["f1000.bin"]:
                failures.append((i, r.returncode, status, r.stderr[-200:]))
            stats["agent_fds_most"] = max(stats["agent_fds_most"], agent.fd_count())
            stats["agent_threads_most"] = max(stats["agent_threads_most"], agent.thread_count())
            time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
        stop.set()
        flooder.join(harness.STOP_TIMEOUT)
        print(f"\nslow-head flood: {stats}", file=sys.stderr)
        self.assertEqual(failures, [], f"the browser's requests failed: {failures[:5]} ({stats})")
        # Strangers hold at most half of what the agent may open; the rest stays the user's.
        self.assertLessEqual(stats["agent_fds_most"], self.DESCRIPTORS // 2, stats)
        self.assertGreaterEqual(stats["opened"], self.HOLDERS)
        self.assertTrue(agent.alive(), agent.log_tail())
        agent.assert_clean_exit()


if __name__ == "__main__":
    harness.main()
