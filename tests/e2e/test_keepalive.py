"""Browser connections kept alive: one connection carries request after request, each to its
own server and each analysed, routed and logged on its own; answers that end at the close,
HTTP/1.0 clients that did not ask, and pipelined requests beyond what the agent keeps end
the connection instead."""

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
import raw_http  # noqa: E402
from harness import curl, wait_until, SETTLE_TIMEOUT  # noqa: E402
from test_access_log import ACCESS_LINE  # noqa: E402
from test_check import start_tinyproxy  # noqa: E402
import test_services  # noqa: E402

HOST_A, HOST_B = "127.0.0.1", "127.0.0.2"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def read_response(sock, data=b""):
    """One response framed by its Content-Length: (Message, the bytes after it)."""
    head, rest = raw_http.read_head(sock, data)
    if head is None:
        raise AssertionError(f"the connection ended before a head: {rest[:300]!r}")
    message = raw_http.Message(head + b"\r\n\r\n")
    length = int(message.values("Content-Length")[0])
    rest = raw_http.read_exactly(sock, length, rest)
    message.body = rest[:length]
    return message, rest[length:]


def assert_ends(test, sock):
    """The agent ends the connection (orderly) with nothing more for it."""
    data, reset = raw_http.read_until_closed(sock)
    test.assertEqual((data, reset), (b"", False))


class KeepAliveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="keepalive-e2e-")
        cls.files = {}
        cls.webs = {}
        for host, names in ((HOST_A, ("a1.bin", "a2.bin")), (HOST_B, ("b1.bin", "b2.bin"))):
            root = os.path.join(cls.workdir, host)
            os.makedirs(root)
            for i, name in enumerate(names):
                data = os.urandom(1000 + 70000 * i + len(cls.files) * 13)
                cls.files[name] = data
                with open(os.path.join(root, name), "wb") as f:
                    f.write(data)
            cls.webs[host] = harness.WebServer(root, addresses=(host,))
        cls.agent = harness.Murkelerd(verbosity=1)
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.cleanup()
        for web in cls.webs.values():
            web.close()
        shutil.rmtree(cls.workdir, True)

    def wait_own_lines(self, before, count):
        """The access lines of this test's `count` requests. A session writes a request's
        line as the request ends, which may come after its browser saw the close: each test
        waits for its own lines, so that the next one counts only its own."""
        return wait_until(lambda: len(self.access_lines()) >= before + count and self.access_lines()[before:],
                          SETTLE_TIMEOUT, lambda: self.agent.log_tail())

    def url(self, name):
        host = HOST_A if name.startswith("a") else HOST_B
        return f"http://{host}:{self.webs[host].port}/{name}"

    def access_lines(self):
        return [m.groups() for m in map(ACCESS_LINE.match, self.agent.log().splitlines()) if m]

    def get(self, name, version="HTTP/1.1", fields=()):
        url = self.url(name)
        host = url.split("/")[2]
        return (f"GET {url} {version}\r\nHost: {host}\r\n" + "".join(f + "\r\n" for f in fields) + "\r\n").encode()

    def test_curl_keeps_one_connection_across_two_hosts(self):
        names = ["a1.bin", "b1.bin", "a2.bin", "b2.bin"]
        before = len(self.access_lines())
        for web in self.webs.values():
            web.clear()
        args = []
        for i, name in enumerate(names):
            args += [self.url(name), "-o", os.path.join(self.workdir, f"out{i}")]
        done = curl(self.agent.proxy, "-w", "%{num_connects} %{http_code}\n", *args)
        self.assertEqual(done.returncode, 0, done.stderr)
        # One connection to the agent, reused for every request after the first.
        self.assertEqual(done.stdout.decode().split("\n")[:4], ["1 200", "0 200", "0 200", "0 200"], done.stdout)
        for i, name in enumerate(names):
            with open(os.path.join(self.workdir, f"out{i}"), "rb") as f:
                self.assertEqual(sha(f.read()), sha(self.files[name]), name)
        # Each request is a request of its own: its own line, number and route.
        lines = self.wait_own_lines(before, 4)
        self.assertEqual([(l[2], l[3], l[4], l[6], l[9]) for l in lines],
                         [("GET", self.url(n), "200", "direct", "answered") for n in names])
        self.assertEqual(len({l[0] for l in lines}), 4, lines)
        for name in names:
            host = HOST_A if name.startswith("a") else HOST_B
            [record] = [r for r in self.webs[host].requests() if r.path == "/" + name]
            # Upstream, each server is asked to keep its connection for the next request.
            self.assertEqual(record.header_values("Connection"), ["keep-alive"])

    def test_answer_heads_say_what_becomes_of_the_connection(self):
        cases = [
            # (label, version, fields, kept alive)
            ("HTTP/1.1", "HTTP/1.1", (), True),
            ("HTTP/1.1 asking to close", "HTTP/1.1", ("Connection: close",), False),
            ("HTTP/1.1 asking the proxy to close", "HTTP/1.1", ("Proxy-Connection: close",), False),
            ("HTTP/1.0", "HTTP/1.0", (), False),
            ("HTTP/1.0 with keep-alive", "HTTP/1.0", ("Proxy-Connection: keep-alive",), True),
        ]
        before = len(self.access_lines())
        for label, version, fields, kept in cases:
            with self.subTest(label), raw_http.connect(self.agent.port) as sock:
                sock.sendall(self.get("a1.bin", version, fields))
                response, rest = read_response(sock)
                self.assertEqual(rest, b"")
                self.assertEqual(sha(response.body), sha(self.files["a1.bin"]))
                word = "keep-alive" if kept else "close"
                self.assertEqual(response.values("Connection"), [word], response)
                self.assertEqual(response.values("Proxy-Connection"), [word], response)
                if not kept:
                    assert_ends(self, sock)
                    continue
                sock.sendall(self.get("b1.bin", version, fields))
                response, rest = read_response(sock)
                self.assertEqual((sha(response.body), rest), (sha(self.files["b1.bin"]), b""))
        lines = self.wait_own_lines(before, sum(2 if kept else 1 for *_, kept in cases))
        self.assertEqual({(l[4], l[9]) for l in lines}, {("200", "answered")})

    def test_answer_that_ends_at_the_close_ends_the_connection(self):
        def script(conn):
            raw_http.read_head(conn)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nto the close")

        server = raw_http.ScriptedServer(script)
        self.addCleanup(server.close)
        before = len(self.access_lines())
        with raw_http.connect(self.agent.port) as sock:
            sock.sendall(f"GET http://127.0.0.1:{server.port}/x HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n"
                         .encode())
            raw, reset = raw_http.read_until_closed(sock)
        self.assertFalse(reset)
        response = raw_http.Message(raw)
        self.assertEqual(response.values("Connection"), ["close"], response)
        self.assertEqual(response.body, b"to the close")
        # The close ended the answer whole.
        [line] = self.wait_own_lines(before, 1)
        self.assertEqual((line[3], line[9]), (f"http://127.0.0.1:{server.port}/x", "answered"))

    def test_the_status_says_a_kept_connection_waits_for_its_next_request(self):
        def phases():
            done = subprocess.run(harness.bound_to_us([harness.MURKELERD, "--status"]), capture_output=True,
                                  timeout=30, env=test_services.ServicesTest.agent_env(self.agent))
            self.assertEqual(done.returncode, 0, done.stderr)
            m = re.search(r"(?m)^Sessions by phase: (.*)$", done.stdout.decode())
            return m.group(1) if m else done.stdout.decode()

        before = len(self.access_lines())
        with raw_http.connect(self.agent.port) as sock:
            sock.sendall(self.get("a1.bin"))
            read_response(sock)
            wait_until(lambda: phases() == "idle 1", SETTLE_TIMEOUT, lambda: f"idle 1, not {phases()}")
        self.wait_own_lines(before, 1)
        wait_until(lambda: phases() == "none", SETTLE_TIMEOUT, lambda: f"none, not {phases()}")

    def test_pipelined_requests_get_their_own_answers_in_order(self):
        before = len(self.access_lines())
        with raw_http.connect(self.agent.port) as sock:
            # Two servers, the second request in the same write as the first.
            sock.sendall(self.get("a2.bin") + self.get("b1.bin") + self.get("a1.bin"))
            first, rest = read_response(sock)
            second, rest = read_response(sock, rest)
            third, rest = read_response(sock, rest)
            self.assertEqual(rest, b"")
            sock.sendall(self.get("b2.bin", fields=("Connection: close",)))
            fourth, rest = read_response(sock)
            assert_ends(self, sock)
        self.assertEqual([sha(m.body) for m in (first, second, third, fourth)],
                         [sha(self.files[n]) for n in ("a2.bin", "b1.bin", "a1.bin", "b2.bin")])
        lines = self.wait_own_lines(before, 4)
        self.assertEqual([l[3] for l in lines], [self.url(n) for n in ("a2.bin", "b1.bin", "a1.bin", "b2.bin")])


class MurkelModeKeepAliveTest(unittest.TestCase):
    def test_each_request_on_a_connection_takes_its_own_route(self):
        workdir = tempfile.mkdtemp(prefix="keepalive-murkel-e2e-")
        self.addCleanup(shutil.rmtree, workdir, True)
        root = os.path.join(workdir, "www")
        os.makedirs(root)
        page = os.urandom(20000)
        with open(os.path.join(root, "page.bin"), "wb") as f:
            f.write(page)
        web = harness.WebServer(root)
        self.addCleanup(web.close)
        proxies = [start_tinyproxy(workdir, via=False, address=address) for address in ("127.0.0.3", "127.0.0.4")]
        for tiny in proxies:
            self.addCleanup(tiny.stop)
        rows = "".join(f"{tiny.address}\t{tiny.port}\t2026-01-01 00:00:00\tYes\tYES\t00:00:01\r\n" for tiny in proxies)
        agent = harness.Murkelerd(verbosity=0)
        self.addCleanup(agent.cleanup)
        agent.prepare(settings={"httpproxy_typ": 1}, files={"plist.dat": rows})
        agent.args = ["-v"]
        agent.start()
        url = f"http://127.0.0.1:{web.port}/page.bin"
        outs = [os.path.join(workdir, f"out{i}") for i in range(2)]
        done = curl(agent.proxy, "-w", "%{num_connects}\n", url, "-o", outs[0], url, "-o", outs[1])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode().split("\n")[:2], ["1", "0"])
        for out in outs:
            with open(out, "rb") as f:
                self.assertEqual(sha(f.read()), sha(page))

        def lines():
            return [m.groups() for m in map(ACCESS_LINE.match, agent.log().splitlines()) if m]

        got = wait_until(lambda: len(lines()) >= 2 and lines(), SETTLE_TIMEOUT, lambda: agent.log_tail())
        routes = [line[6] for line in got]
        self.assertEqual(sorted(routes), sorted(f"proxy {tiny.address}:{tiny.port}" for tiny in proxies), got)
        # Each request came to the web server from the proxy it was routed through.
        self.assertEqual(sorted(r.client_addr for r in web.requests()), ["127.0.0.3", "127.0.0.4"])


if __name__ == "__main__":
    harness.main()
