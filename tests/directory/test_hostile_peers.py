"""murkeler-directory against hostile peers: the real program on loopback, peers that
trickle their requests, hold connections idle, flood chunked bodies or open more
connections than their share, while well-behaved clients keep getting their answers.

Runs in the end-to-end tests' loopback-only network namespace (tests/e2e/sandbox.py), so it
needs root. Every wait is bounded and polls; every thread started here ends here; the
directory is stopped by its PID.
"""

import errno
import os
import select
import socket
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_directory  # noqa: E402
from test_directory import Directory, agent_get, announce, exchange  # noqa: E402
from test_directory import sandbox  # noqa: E402
from test_directory import wait_until  # noqa: E402

# Short deadlines keep the tests quick; the cuts are checked against them with this slack
# for a busy machine.
HEAD_TIMEOUT = 2.0
BODY_TIMEOUT = 2.0
SLACK = 2.0


def memory_kib(pid, field):
    """VmRSS or VmHWM (the peak) of a process, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def status_of(reply):
    """The status code of the last head in reply (an interim 100 may come first), or None."""
    codes = [int(line.split()[1]) for line in reply.split(b"\r\n")
             if line.startswith(b"HTTP/1.") and len(line.split()) > 1 and line.split()[1].isdigit()]
    return codes[-1] if codes else None


class HostilePeer(threading.Thread):
    """Connects from its own address again and again until told to stop; on each
    connection it plays `how` ("head": sends a request line and trickles the header lines,
    "body": sends a whole head and trickles the body, "idle": sends nothing) and records
    how long the directory let the connection live."""

    REQUEST_LINE = b"GET /cgi-bin/show.cgi HTTP/1.1\r\n"
    HEAD = b"Host: x\r\nX-Slow: " + b"a" * 4000
    BODY_HEAD = (b"POST /cgi-bin/chk4update.cgi HTTP/1.1\r\nHost: x\r\n"
                 b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 2000\r\n\r\n")

    def __init__(self, port, source, how, pause=0.5):
        super().__init__(daemon=True)
        self.port, self.source, self.how, self.pause = port, source, how, pause
        self.stopping = threading.Event()
        self.lifetimes = []  # seconds from connect to the directory's close, per connection
        self.error = None

    def run(self):
        try:
            while not self.stopping.is_set():
                self.lifetimes.append(self.one_connection())
        except Exception as e:  # reported by the test, not lost in a thread
            self.error = e

    def one_connection(self):
        with socket.create_connection(("127.0.0.1", self.port), 5, source_address=(self.source, 0)) as s:
            start = time.monotonic()
            pending = {"head": self.HEAD, "body": b"x" * 2000, "idle": b""}[self.how]
            s.sendall({"head": self.REQUEST_LINE, "body": self.BODY_HEAD, "idle": b""}[self.how])
            while not self.stopping.is_set():
                if pending:
                    try:
                        s.send(pending[:1])
                    except OSError:
                        return time.monotonic() - start
                    pending = pending[1:]
                readable, _, _ = select.select([s], [], [], self.pause)
                if readable:
                    try:
                        while s.recv(4096):
                            pass  # the directory's refusal, if any, then its close
                    except OSError:
                        pass
                    return time.monotonic() - start
            return time.monotonic() - start


class HostilePeersTest(unittest.TestCase):
    def start_directory(self, *args):
        d = Directory(*args)
        self.addCleanup(d.cleanup)
        return d.start()

    def start_peers(self, port, plan):
        peers = [HostilePeer(port, source, how) for source, how in plan]

        def stop():
            for p in peers:
                p.stopping.set()
            for p in peers:
                p.join(30)
        self.addCleanup(stop)
        for p in peers:
            p.start()
        return peers

    def test_trickling_and_idle_peers_do_not_keep_answers_from_others(self):
        d = self.start_directory("--head-timeout", str(HEAD_TIMEOUT), "--body-timeout", str(BODY_TIMEOUT),
                                 "--probe-interval", "3600")
        # Twelve peers, more than there are request workers, each on an address of its own
        # and coming back as soon as it is cut off.
        plan = [(f"127.0.0.{10 + i}", how) for i, how in enumerate(["head", "body", "idle"] * 4)]
        peers = self.start_peers(d.port, plan)
        time.sleep(0.5)  # every peer holds a connection

        # A well-behaved client asks five times a second, each answer bounded by 1 s.
        failures, answered, latencies = [], 0, []
        end = time.monotonic() + 3 * max(HEAD_TIMEOUT, BODY_TIMEOUT)
        while time.monotonic() < end:
            start = time.monotonic()
            try:
                status, _, body = exchange(d.port, b"GET /cgi-bin/show.cgi?v=2.7 HTTP/1.0\r\nHost: x\r\n\r\n",
                                           timeout=1)
                if status == 200 and body.startswith(b"<VER>2.7</VER>"):
                    answered += 1
                else:
                    failures.append(status)
            except OSError as e:
                failures.append(repr(e))
            latencies.append(time.monotonic() - start)
            time.sleep(0.2)
        self.assertEqual(failures, [], f"answered {answered}")
        self.assertGreater(answered, 10)

        for p in peers:
            p.stopping.set()
        for p in peers:
            p.join(30)
            self.assertIsNone(p.error, p.source)
            # The last connection was ended by the test itself; every earlier one by the
            # directory, within its deadline.
            cut = p.lifetimes[:-1]
            self.assertTrue(cut, f"{p.source} ({p.how}) was never cut off")
            deadline = HEAD_TIMEOUT if p.how != "body" else BODY_TIMEOUT
            self.assertLess(max(cut), deadline + SLACK, f"{p.source} ({p.how}): {cut}")
        self.assertRegex(d.log(), r"127\.0\.0\.10 GET /cgi-bin/show\.cgi 408 \(request head not complete")
        self.assertRegex(d.log(), r"127\.0\.0\.11 POST /cgi-bin/chk4update\.cgi 408 \(request body not complete")
        self.assertEqual(d.stop(), 0)

    def test_oversized_bodies_are_refused_early_whatever_the_framing(self):
        d = self.start_directory("--probe-interval", "3600")
        path = "/cgi-bin/chk4update.cgi"
        flood = 64 << 20
        piece = b"x" * 65536

        def chunks(size):
            chunk = f"{size:x}\r\n".encode() + b"x" * size + b"\r\n"
            return lambda: chunk

        cases = (
            ("64 KiB chunks", b"Transfer-Encoding: chunked\r\n", chunks(65536)),
            ("small chunks", b"Transfer-Encoding: chunked\r\n", chunks(100)),
            ("one huge chunk", b"Transfer-Encoding: chunked\r\n", iter([f"{flood:x}\r\n".encode()]).__next__,),
            ("Content-Length", f"Content-Length: {flood}\r\n".encode(), lambda: piece),
        )
        peak_before = memory_kib(d.process.pid, "VmHWM")
        for name, framing, next_piece in cases:
            with self.subTest(name), socket.create_connection(("127.0.0.1", d.port), 10,
                                                              source_address=("127.0.0.30", 0)) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
                reply = bytearray()
                reader_done = threading.Event()

                def read():
                    try:
                        while data := s.recv(65536):
                            reply.extend(data)
                    except OSError:
                        pass
                    reader_done.set()
                reader = threading.Thread(target=read, daemon=True)
                reader.start()
                sent = 0
                try:
                    s.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\n".encode() + framing + b"\r\n")
                    while sent < flood and not reader_done.is_set():
                        try:
                            data = next_piece()
                        except StopIteration:
                            break
                        s.sendall(data)
                        sent += len(data)
                except OSError as e:
                    self.assertIn(e.errno, (errno.EPIPE, errno.ECONNRESET), name)
                self.assertTrue(reader_done.wait(10), f"{name}: no answer, {sent} bytes sent")
                reader.join(10)
                self.assertEqual(status_of(bytes(reply)), 413, f"{name}: {bytes(reply[:200])!r}")
                # The directory stops reading at once; what got through is what the two
                # sockets' buffers hold, far below the flood.
                self.assertLess(sent, 8 << 20, name)
        self.assertLess(memory_kib(d.process.pid, "VmHWM") - peak_before, 8 << 10)
        # A well-framed small chunked announcement still goes through.
        body = b"port=14000&key=K&ver=2.7&socks_type=0&B1=K"
        chunked = b"".join(f"{len(part):x}\r\n".encode() + part + b"\r\n" for part in (body[:10], body[10:])) + b"0\r\n\r\n"
        status, _, reply = exchange(d.port, f"POST {path} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n".encode()
                                    + chunked)
        self.assertEqual((status, reply), (200, b"success"))
        self.assertEqual(d.stored(), [("127.0.0.1", 14000, "K")])
        self.assertEqual(d.stop(), 0)

    def test_connections_are_bounded_per_address_and_in_all_and_freed_on_close(self):
        rows = [
            # (the bound, the addresses holding connections up to it, the one refused, why,
            # whether other addresses are served meanwhile)
            ("--max-connections-per-address", ["127.0.0.40"] * 3, "127.0.0.40",
             "too many connections from this address", True),
            ("--max-connections", ["127.0.0.50", "127.0.0.51", "127.0.0.52"], "127.0.0.53",
             "too many connections", False),
        ]
        for bound, holders, refused, reason, others_served in rows:
            with self.subTest(bound=bound):
                d = self.start_directory(bound, str(len(holders)), "--probe-interval", "3600")
                held = [socket.create_connection(("127.0.0.1", d.port), 5, source_address=(source, 0))
                        for source in holders]
                self.addCleanup(lambda held=held: [s.close() for s in held])
                # The listen queue hands connections over in the order they came, so the
                # holders are counted before the next. It is answered at accept, without a
                # request: were it taken in instead, its answer would be the head deadline's
                # 408.
                with socket.create_connection(("127.0.0.1", d.port), 10, source_address=(refused, 0)) as extra:
                    reply = b""
                    while data := extra.recv(4096):
                        reply += data
                    self.assertEqual(status_of(reply), 503, reply)
                wait_until(lambda: f"{refused} - - 503 ({reason})" in d.log(), 10,
                           lambda: "the refusal logged:\n" + d.log())
                if others_served:
                    self.assertEqual(agent_get(d.port, "/cgi-bin/show.cgi")[0], 200)
                    self.assertEqual(announce(d.port, 14000, "K", source="127.0.0.41")[2], b"success")

                # Closed connections no longer count.
                for s in held:
                    s.close()
                wait_until(lambda: announce(d.port, 14001, "K", source=refused)[0] == 200, 10,
                           "the address to be served again")
                self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    # The same options and sandbox as the directory suite; unittest runs this module's tests.
    test_directory.main()
