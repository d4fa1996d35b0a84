"""The soak's far ends: an origin web server whose every answer is a window of one known
block of bytes (so any byte a client gets can be checked, and an answer handed to the
wrong request shows), which echoes uploads, sends slowly on request and, while a fault is
switched on, resets some answers part-way; and a byte echo server for CONNECT tunnels.

Both are threads of the soak process, on loopback, on ports the OS picks. The origin listens
on 127.0.0.1 and on ::1 at one port, so that a name with both addresses reaches it by
either family, and it notes by which address each tagged request came: which exit a
request left by."""

import random
import socket
import socketserver
import struct
import threading
import time
from urllib.parse import parse_qs, urlsplit

MAX_HEAD = 64 * 1024
LAST_MODIFIED = "Mon, 07 Dec 2026 10:00:00 GMT"


class Content:
    """The block every answer and every upload is cut from: random bytes, the same for a
    given seed."""

    def __init__(self, size, seed):
        self.data = random.Random(seed).randbytes(size)
        self.view = memoryview(self.data)

    def __len__(self):
        return len(self.data)

    def window(self, offset, size):
        if offset < 0 or size < 0 or offset + size > len(self.data):
            raise ValueError(f"window {offset}+{size} outside {len(self.data)}")
        return self.view[offset:offset + size]


def data_path(size, offset, rate=0, chunked=False, tag=None):
    """The origin's path for `size` bytes of the block from `offset`; rate > 0 makes the
    origin send at about that many bytes per second, chunked frames the body in chunks, a
    tag has the origin note the address the request came from (Origin.exits_of)."""
    path = f"/data?size={size}&off={offset}"
    if rate:
        path += f"&rate={rate}"
    if chunked:
        path += "&chunked=1"
    if tag:
        path += f"&tag={tag}"
    return path


class Faults:
    """What the origin does wrong right now; set by the soak's schedule."""

    def __init__(self):
        self._lock = threading.Lock()
        self._reset_share = 0.0
        self.resets_done = 0

    def set_reset_share(self, share):
        """The share of data answers (0..1) cut by a reset from now on."""
        with self._lock:
            self._reset_share = share

    def cut_point(self, rng, size):
        """Where to reset this answer (bytes of body sent first), or None to answer whole."""
        with self._lock:
            share = self._reset_share
        if size < 2 or rng.random() >= share:
            return None
        return rng.randrange(1, size)

    def count_reset(self):
        with self._lock:
            self.resets_done += 1


def reset(sock):
    """Ends the connection with a TCP reset instead of an orderly close."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class _OriginHandler(socketserver.BaseRequestHandler):
    """HTTP/1.1 with keep-alive; requests in origin form or absolute form (a proxy
    forwards either)."""

    def setup(self):
        self.buffer = b""
        self.rng = random.Random()
        self.request.settimeout(120)

    def _read_head(self):
        while b"\r\n\r\n" not in self.buffer:
            if len(self.buffer) > MAX_HEAD:
                return None
            chunk = self.request.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        return head.decode("latin-1")

    def _read_exact(self, n, sink):
        while n > 0:
            if not self.buffer:
                self.buffer = self.request.recv(min(n, 1 << 16))
                if not self.buffer:
                    return False
            part, self.buffer = self.buffer[:n], self.buffer[n:]
            sink(part)
            n -= len(part)
        return True

    def handle(self):
        try:
            while self._one_request():
                pass
        except (OSError, ValueError):
            pass

    def _one_request(self):
        head = self._read_head()
        if head is None:
            return False
        lines = head.split("\r\n")
        method, target, version = (lines[0].split(" ") + ["", ""])[:3]
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        keep = version == "HTTP/1.1" and fields.get("connection", "").lower() != "close"
        url = urlsplit(target)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        if method == "POST" and url.path == "/echo":
            return self._echo(int(fields.get("content-length", "0")), keep)
        if method in ("GET", "HEAD") and url.path == "/data":
            return self._data(query, keep, method == "GET")
        body = b"not here\r\n"
        self._send_head("404 Not Found", [f"Content-Length: {len(body)}"], keep)
        self.request.sendall(body)
        return keep

    def _send_head(self, status, fields, keep):
        lines = [f"HTTP/1.1 {status}", "Server: soak-origin", *fields,
                 "Connection: keep-alive" if keep else "Connection: close"]
        self.request.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())

    def _echo(self, length, keep):
        # Echoed as it arrives, so a slow upload is a slow download too.
        self._send_head("200 OK", ["Content-Type: application/octet-stream", f"Content-Length: {length}"], keep)
        return self._read_exact(length, self.request.sendall) and keep

    def _data(self, query, keep, with_body):
        content = self.server.content
        size, offset = int(query.get("size", "0")), int(query.get("off", "0"))
        rate = int(query.get("rate", "0"))
        chunked = query.get("chunked") == "1"
        body = content.window(offset, size)
        if "tag" in query:
            self.server.exits.note(query["tag"], self.client_address[0])
        validators = [f'ETag: "w{offset}-{size}"', f"Last-Modified: {LAST_MODIFIED}"]
        framing = "Transfer-Encoding: chunked" if chunked else f"Content-Length: {size}"
        self._send_head("200 OK", ["Content-Type: application/octet-stream", framing, *validators], keep)
        if not with_body:
            return keep
        cut = self.server.faults.cut_point(self.rng, size)
        sent = 0
        step = 16 * 1024 if rate else 1 << 20
        started = time.monotonic()
        while sent < size:
            piece = body[sent:min(size, sent + step)]
            if cut is not None and sent + len(piece) >= cut:
                self._send_piece(piece[:cut - sent], chunked)
                self.server.faults.count_reset()
                reset(self.request)
                return False
            self._send_piece(piece, chunked)
            sent += len(piece)
            if rate:
                lag = sent / rate - (time.monotonic() - started)
                if lag > 0:
                    time.sleep(lag)
        if chunked:
            self.request.sendall(b"0\r\n\r\n")
        return keep

    def _send_piece(self, piece, chunked):
        if not piece:
            return
        if chunked:
            self.request.sendall(b"%x\r\n" % len(piece))
            self.request.sendall(piece)
            self.request.sendall(b"\r\n")
        else:
            self.request.sendall(piece)


class Exits:
    """The addresses tagged requests came from, by tag, until the tag is asked for."""

    def __init__(self):
        self._lock = threading.Lock()
        self._by_tag = {}

    def note(self, tag, address):
        with self._lock:
            self._by_tag.setdefault(tag, set()).add(address)

    def pop(self, tag):
        with self._lock:
            return self._by_tag.pop(tag, set())


class _ThreadingServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024

    def handle_error(self, request, client_address):
        pass  # peers that vanish are what the soak is about


class _ThreadingServer6(_ThreadingServer):
    address_family = socket.AF_INET6


class Origin:
    """The origin web server on 127.0.0.1 and on ::1, at one port."""

    def __init__(self, content, faults):
        self.exits = Exits()
        # The port the OS picks for IPv4 may be taken on ::1; another pick then.
        for _ in range(20):
            servers = [_ThreadingServer(("127.0.0.1", 0), _OriginHandler)]
            try:
                servers.append(_ThreadingServer6(("::1", servers[0].server_address[1]), _OriginHandler))
                break
            except OSError:
                servers[0].server_close()
        else:
            raise RuntimeError("no port free on both 127.0.0.1 and ::1")
        self.servers = servers
        self.port = servers[0].server_address[1]
        self.threads = []
        for server in servers:
            server.content = content
            server.faults = faults
            server.exits = self.exits
            thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
            thread.start()
            self.threads.append(thread)

    def url(self, path, host="127.0.0.1"):
        """The URL of path at host: an address (IPv6 in brackets) or a name."""
        return f"http://{host}:{self.port}{path}"

    def exits_of(self, tag):
        """The addresses the requests tagged so came from; forgotten once asked."""
        return self.exits.pop(tag)

    def close(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()
        for thread in self.threads:
            thread.join(30)


class _EchoHandler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(120)
        try:
            while chunk := self.request.recv(1 << 16):
                self.request.sendall(chunk)
        except OSError:
            pass


class EchoServer:
    """Sends back every byte it gets, until the peer closes: the far end of the tunnels."""

    def __init__(self):
        self.server = _ThreadingServer(("127.0.0.1", 0), _EchoHandler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(30)
