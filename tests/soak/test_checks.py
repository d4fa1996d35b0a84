"""The soak's judgement, without the soak: its clients against a scripted proxy that
answers right, or wrong in the ways a broken relay would (a flipped byte, another
request's window, bytes after the answer, a bad chunk frame, a cut), and the report's
verdict on made-up figures. A soak that cannot tell these apart would report "clean" for
anything."""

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
import report  # noqa: E402
from clients import Checked, Clients, Failed, WrongBytes  # noqa: E402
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


class ScriptedProxy:
    """Answers each request with ANSWERS[self.answer] applied to the right body: the window a
    GET names, the body a POST carries, or (after CONNECT) every byte echoed."""

    def __init__(self):
        self.answer = "right"
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        self.sock.close()
        self.thread.join(10)

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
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

    def _answer(self, conn):
        conn.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data:
            data += conn.recv(65536)
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        method, target = lines[0].split(" ")[:2]
        if method == "CONNECT":
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            while chunk := conn.recv(65536):
                conn.sendall(flip(chunk) if self.answer == "flipped byte" else chunk)
            return
        if method == "POST":
            length = int(next(l for l in lines if l.lower().startswith("content-length:")).split(":")[1])
            while len(rest) < length:
                rest += conn.recv(65536)
            body = rest[:length]
        else:
            query = {k: int(v[0]) for k, v in parse_qs(urlsplit(target).query).items()}
            body = bytes(CONTENT.window(query["off"], query["size"]))
        conn.sendall(ANSWERS[self.answer](body))


class FakeOrigin:
    port = 80

    def url(self, path):
        return f"http://origin.test{path}"


class SizedClients(Clients):
    def _small_size(self, rng):
        return 65536  # every answer has a middle byte to flip, and no window is the first


class ClientChecksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy = ScriptedProxy()
        cls.clients = SizedClients(cls.proxy.port, FakeOrigin(), 9, CONTENT)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()

    def outcome(self, kind, answer):
        self.proxy.answer = answer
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
        ]
        for kind, answer, expected in table:
            with self.subTest(kind=kind, answer=answer):
                self.assertEqual(self.outcome(kind, answer)[0], expected)

    def test_a_cut_answer_still_has_its_bytes_compared(self):
        outcome, compared = self.outcome("large_download", "cut")
        self.assertEqual(outcome, "failed")
        self.assertGreater(compared, 0)


def figures(**changes):
    base = {
        "requests": {"totals": {"done": 10, "failed": 2, "wrong": 0, "soak_error": 0}},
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
        ]
        for name, data, text in table:
            with self.subTest(name):
                found = report.faults_of(data)
                self.assertEqual(len(found), 1, found)
                self.assertIn(text, found[0])

    def test_growth_up_to_the_bound_is_allowed(self):
        start = figures()["agent"]["start"]
        self.assertEqual(report.faults_of(figures(agent__end=report.growth_bounds(start))), [])


if __name__ == "__main__":
    clients.IO_TIMEOUT = 10
    unittest.main(verbosity=2)
