"""The soak's judgement, without the soak: its clients against a scripted proxy that
answers right, or wrong in the ways a broken relay would (a flipped byte, another
request's window, bytes after the answer, a bad chunk frame, a cut, a SOCKS reply that is
none), the console watcher's page checks, and the report's verdict on made-up figures. A
soak that cannot tell these apart would report "clean" for anything."""

import os
import random
import socket
import sys
import threading
import unittest
from urllib.parse import parse_qs, urlsplit

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clients  # noqa: E402
import console_watch  # noqa: E402
import report  # noqa: E402
from clients import SOCKS_FORMS, Checked, Clients, Conn, Failed, WrongBytes, socks_open  # noqa: E402
from origin import Content  # noqa: E402

CONTENT = Content(32 << 20, seed=7)  # room for the largest download


def flip(body):
    body = bytearray(body)
    if body:
        body[len(body) // 2] ^= 0x01
    return bytes(body)


def chunked(body, size_line=None):
    if not body:
        return b"0\r\n\r\n"
    half = len(body) // 2 or len(body)
    parts = [body[:half], body[half:]] if half < len(body) else [body]
    out = b""
    for part in parts:
        out += (size_line or b"%x" % len(part)) + b"\r\n" + part + b"\r\n"
    return out + b"0\r\n\r\n"


def whole(head_fields=b""):
    return lambda body: b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n" % (len(body), head_fields) + body


# What the scripted proxy sends for a request whose right body is `body`.
ANSWERS = {
    "right": whole(),
    "right, chunked": lambda body: b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body),
    "right, to the close": lambda body: b"HTTP/1.1 200 OK\r\n\r\n" + body,
    "flipped byte": lambda body: whole()(flip(body)),
    "another window": lambda body: whole()(bytes(CONTENT.window(0, len(body)))),
    "longer than asked": lambda body: whole()(body + b"x"),
    "bytes after the answer": lambda body: whole()(body) + b"HTTP/1.1 200 OK\r\n\r\n",
    "bad chunk size": lambda body: b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, b"zz"),
    "no answer head": lambda body: b"garbage that is not HTTP\r\n\r\n",
    "cut": lambda body: whole()(body)[:-100],
    "error page": lambda body: b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 5\r\n\r\nnope\n",
    "nothing": lambda body: b"",
}


# Answers after which the scripted proxy closes: they end with the connection, or break it.
CLOSING_ANSWERS = ("right, to the close", "no answer head", "cut", "nothing")
ECHO_PORT = 9
# What the scripted proxy sends after a SOCKS request: yes, no, or bytes that are no reply.
SOCKS_REPLIES = {
    "yes": {5: b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 4: b"\x00\x5a" + bytes(6)},
    "no": {5: b"\x05\x05\x00\x01" + bytes(6), 4: b"\x00\x5b" + bytes(6)},
    "garbage": {5: b"\x05\x00\x00\x09" + bytes(6), 4: b"HTTP/1.1"},
}


class ScriptedProxy:
    """Answers each request with ANSWERS[self.answer] applied to the right body: the window a
    GET names, the body a POST carries, or (after CONNECT, or SOCKS to ECHO_PORT) every
    byte echoed. Takes SOCKS 5 and 4/4a, replying SOCKS_REPLIES[self.socks_reply], and
    notes the destination each named; on 127.0.0.1 and ::1 at one port."""

    def __init__(self):
        self.answer = "right"
        self.socks_reply = "yes"
        self.socks_destinations = []
        self.socks = []
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            sock = socket.socket(family)
            sock.bind((address, self.socks[0].getsockname()[1] if self.socks else 0))
            sock.listen(16)
            self.socks.append(sock)
        self.port = self.socks[0].getsockname()[1]
        self.threads = [threading.Thread(target=self._serve, args=(sock,), daemon=True) for sock in self.socks]
        for thread in self.threads:
            thread.start()

    def close(self):
        for sock in self.socks:
            sock.close()
        for thread in self.threads:
            thread.join(10)

    def _serve(self, sock):
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        try:
            self._answer(conn)
        except OSError:
            pass  # a client that has seen enough to judge leaves early
        finally:
            conn.close()

    def _recv_exact(self, conn, n):
        data = conn.recv(n, socket.MSG_WAITALL)
        if len(data) < n:
            raise OSError("closed")
        return data

    def _socks(self, conn, version):
        """The SOCKS handshake after its first byte; the destination's port."""
        if version == 5:
            methods = self._recv_exact(conn, 1)[0]
            self._recv_exact(conn, methods)
            conn.sendall(b"\x05\x00")
            _, _, _, kind = self._recv_exact(conn, 4)
            if kind == 1:
                host = socket.inet_ntop(socket.AF_INET, self._recv_exact(conn, 4))
            elif kind == 4:
                host = socket.inet_ntop(socket.AF_INET6, self._recv_exact(conn, 16))
            else:
                host = self._recv_exact(conn, self._recv_exact(conn, 1)[0]).decode()
            port = int.from_bytes(self._recv_exact(conn, 2), "big")
        else:
            _, port_bytes, address = self._recv_exact(conn, 1), self._recv_exact(conn, 2), self._recv_exact(conn, 4)
            port = int.from_bytes(port_bytes, "big")
            while self._recv_exact(conn, 1) != b"\x00":  # the user id
                pass
            host = socket.inet_ntoa(address)
            if address.startswith(b"\x00\x00\x00") and address != bytes(4):  # 4a: a name follows
                host = b""
                while (c := self._recv_exact(conn, 1)) != b"\x00":
                    host += c
                host = host.decode()
        self.socks_destinations.append((version, host, port))
        conn.sendall(SOCKS_REPLIES[self.socks_reply][version])
        return port

    def _answer(self, conn):
        conn.settimeout(10)
        data = conn.recv(1)
        if data in (b"\x04", b"\x05"):
            if self._socks(conn, data[0]) == ECHO_PORT:
                while chunk := conn.recv(65536):
                    conn.sendall(flip(chunk) if self.answer == "flipped byte" else chunk)
                return
            data = b""
        # Answers framed by their head leave the connection open for the next request, unless
        # the client asked for the close.
        while self._one_request(conn, data):
            data = b""

    def _one_request(self, conn, data):
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return False
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        method, target = lines[0].split(" ")[:2]
        if method == "CONNECT":
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            while chunk := conn.recv(65536):
                conn.sendall(flip(chunk) if self.answer == "flipped byte" else chunk)
            return False
        if method == "POST":
            length = int(next(l for l in lines if l.lower().startswith("content-length:")).split(":")[1])
            while len(rest) < length:
                rest += conn.recv(65536)
            body = rest[:length]
        else:
            query = {k: int(v[0]) for k, v in parse_qs(urlsplit(target).query).items() if k in ("off", "size")}
            body = bytes(CONTENT.window(query["off"], query["size"]))
        conn.sendall(ANSWERS[self.answer](body))
        return self.answer not in CLOSING_ANSWERS and "connection: close" not in head.decode().lower()


class FakeOrigin:
    port = 80

    def url(self, path, host="origin.test"):
        return f"http://{host}{path}"

    def exits_of(self, tag):
        return {"127.0.0.2"}


class SizedClients(Clients):
    def _small_size(self, rng):
        return 65536  # every answer has a middle byte to flip, and no window is the first


class ClientChecksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy = ScriptedProxy()
        cls.clients = SizedClients(cls.proxy.port, FakeOrigin(), ECHO_PORT, CONTENT)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()

    def outcome(self, kind, answer, socks_reply="yes"):
        self.proxy.answer = answer
        self.proxy.socks_reply = socks_reply
        checked = Checked()
        try:
            self.clients.run(kind, random.Random(3), checked)
        except WrongBytes:
            return "wrong", checked.bytes
        except Failed:
            return "failed", checked.bytes
        return "done", checked.bytes

    def test_every_answer_is_judged_by_its_bytes(self):
        table = [
            # (client kind, answer, outcome)
            ("get_close", "right", "done"),
            ("get_close", "right, chunked", "done"),
            ("get_close", "right, to the close", "done"),
            ("get_close", "flipped byte", "wrong"),
            ("get_close", "another window", "wrong"),
            ("get_close", "longer than asked", "wrong"),
            ("get_close", "bytes after the answer", "wrong"),
            ("get_close", "bad chunk size", "wrong"),
            ("get_close", "no answer head", "wrong"),
            ("get_close", "cut", "failed"),
            ("get_close", "error page", "failed"),
            ("get_close", "nothing", "failed"),
            ("upload", "right", "done"),
            ("upload", "flipped byte", "wrong"),
            ("upload", "another window", "wrong"),
            ("large_download", "right", "done"),
            ("large_download", "flipped byte", "wrong"),
            ("connect_tunnel", "right", "done"),
            ("connect_tunnel", "flipped byte", "wrong"),
            ("slow_sender", "right", "done"),
            ("ipv6_get", "right", "done"),
            ("ipv6_get", "flipped byte", "wrong"),
            ("socks_get", "right", "done"),
            ("socks_get", "right, chunked", "done"),
            ("socks_get", "another window", "wrong"),
            ("socks_get", "bytes after the answer", "wrong"),
            ("socks_get", "error page", "failed"),
            ("socks_tunnel", "right", "done"),
            ("socks_tunnel", "flipped byte", "wrong"),
            ("site_visit", "right", "done"),
            ("site_visit", "flipped byte", "wrong"),
        ]
        for kind, answer, expected in table:
            with self.subTest(kind=kind, answer=answer):
                self.assertEqual(self.outcome(kind, answer)[0], expected)

    def test_socks_replies_are_judged_and_every_form_names_its_destination(self):
        for kind in ("socks_get", "socks_tunnel"):
            for reply, expected in (("no", "failed"), ("garbage", "wrong")):
                with self.subTest(kind=kind, reply=reply):
                    self.assertEqual(self.outcome(kind, "right", socks_reply=reply)[0], expected)
        self.proxy.socks_reply = "yes"
        names = {"5 name": "origin.test", "4a": "origin.test", "5 ipv6": "::1"}
        for form in SOCKS_FORMS:
            with self.subTest(form=form):
                del self.proxy.socks_destinations[:]
                conn = Conn(self.proxy.port)
                try:
                    socks_open(conn, form, names.get(form, "127.0.0.1"), 8080)
                finally:
                    conn.close()
                self.assertEqual(self.proxy.socks_destinations,
                                 [(int(form[0]), names.get(form, "127.0.0.1"), 8080)])

    def test_a_site_visit_notes_whether_its_requests_left_by_one_exit(self):
        self.proxy.answer = "right"
        checked = Checked()
        self.clients.run("site_visit", random.Random(3), checked)
        self.assertEqual(checked.notes, {"site visits": 1})

    def test_a_cut_answer_still_has_its_bytes_compared(self):
        outcome, compared = self.outcome("large_download", "cut")
        self.assertEqual(outcome, "failed")
        self.assertGreater(compared, 0)


def console_page(path="/nodes", title="Nodes", live=True, end=b"</body></html>\n"):
    return (b"<!DOCTYPE html>\n<html><head></head><body><main><h1>" + title.encode() + b"</h1>"
            + (b'<div id="live">' if live else b"<div>") + b"rows</div></main>" + end)


class ConsoleWatchTest(unittest.TestCase):
    def test_a_page_must_be_whole_the_one_asked_for_and_live(self):
        table = [
            ("whole", console_page(), None),
            ("cut", console_page(end=b"</body></ht"), "not a whole page"),
            ("another page", console_page(title="Proxies"), "not the Nodes page"),
            ("no live part", console_page(live=False), "no live part"),
            ("an error page", b"<html>502</html>", "not a whole page"),
        ]
        for name, body, error in table:
            with self.subTest(name):
                if error is None:
                    console_watch.check_page("/nodes", body)
                else:
                    with self.assertRaisesRegex(WrongBytes, error):
                        console_watch.check_page("/nodes", body)


def outcomes(done=0, failed=0, wrong=0):
    return {"done": done, "failed": failed, "wrong": wrong, "soak_error": 0}


def figures(**changes):
    base = {
        "requests": {"totals": {"done": 10, "failed": 2, "wrong": 0, "soak_error": 0},
                     "kinds": {"get_close": outcomes(done=9, failed=2), report.CONSOLE_KIND: outcomes(done=1)}},
        "features": dict.fromkeys(report.FEATURES, 1),
        "crashes": [],
        "exit_statuses": {"murkelerd under test": 0, "relay node": None},
        "agent": {"start": {"fds": 9, "threads": 1, "rss_kib": 6000},
                  "end": {"fds": 9, "threads": 1, "rss_kib": 6000}, "undrained": None},
    }
    for path, value in changes.items():
        where = base
        *parents, leaf = path.split("__")
        for p in parents:
            where = where[p]
        where[leaf] = value
    return base


class VerdictTest(unittest.TestCase):
    def test_clean_figures_show_no_fault(self):
        self.assertEqual(report.faults_of(figures()), [])

    def test_each_kind_of_fault_is_named(self):
        bound = report.growth_bounds(figures()["agent"]["start"])
        table = [
            ("wrong bytes", figures(requests__totals__wrong=1), "wrong bytes"),
            ("soak error", figures(requests__totals__soak_error=1), "error of the soak"),
            ("nothing done", figures(requests__totals__done=0), "no request"),
            ("crash", figures(crashes=["relay node ended by itself with status -11"]), "crash"),
            ("unclean exit", figures(exit_statuses={"murkelerd under test": -9}), "status -9"),
            ("descriptor leak", figures(agent__end={"fds": bound["fds"] + 1, "threads": 1, "rss_kib": 6000}), "fds"),
            ("thread leak", figures(agent__end={"fds": 9, "threads": bound["threads"] + 1, "rss_kib": 6000}),
             "threads"),
            ("memory growth", figures(agent__end={"fds": 9, "threads": 1, "rss_kib": bound["rss_kib"] + 1}),
             "rss_kib"),
            ("not measured", figures(agent__end=None), "not measured"),
            ("sessions left", figures(agent__undrained="3 connections"), "still running"),
            ("a kind never done", figures(requests__kinds__socks_get=outcomes(failed=5)), "socks_get: none of its 5"),
            ("the console failed", figures(requests__kinds__console_live=outcomes(done=40, failed=1)),
             "console's live page failed 1 of 41"),
            ("a feature not reached", figures(features__kernel_moves=0), "never reached: bodies moved in the kernel"),
        ]
        for name, data, text in table:
            with self.subTest(name):
                found = report.faults_of(data)
                self.assertEqual(len(found), 1, found)
                self.assertIn(text, found[0])

    def test_the_series_over_time_is_short_and_ends_with_the_last_sample(self):
        samples = [{"t": 10.0 * i, "mode": "direct", "fds": 20 + i, "threads": 9, "rss_kib": 6000,
                    "status": {"connections": i % 5}} for i in range(100)]
        lines = report.series(samples)
        self.assertLessEqual(len(lines) - 1, report.SERIES_ROWS + 1)
        self.assertRegex(lines[1], r"^\s+0 s\s+direct\s+20\s")
        self.assertRegex(lines[-1], r"^\s+990 s\s+direct\s+119\s")
        self.assertEqual(report.series([]), [])

    def test_growth_up_to_the_bound_is_allowed(self):
        start = figures()["agent"]["start"]
        self.assertEqual(report.faults_of(figures(agent__end=report.growth_bounds(start))), [])


if __name__ == "__main__":
    clients.IO_TIMEOUT = 10
    unittest.main(verbosity=2)
