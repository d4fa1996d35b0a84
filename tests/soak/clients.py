"""The soak's browsers: kinds of client that talk HTTP (or SOCKS) to the proxy under test
over plain sockets, over IPv4 or IPv6, and check every byte they get back against what the
origin was asked for.

A request ends in one of three ways: done (whole and right), failed (an error page, a
reset, a cut, a time-out: allowed, and counted by reason), or wrong (a byte that differs
from the one expected, a length the origin never sent, bytes after the answer): never
allowed. Bytes that arrive before a failure are compared too."""

import collections
import random
import re
import selectors
import socket
import threading
import time

from origin import data_path

IO_TIMEOUT = 60  # a bound for one read or write, not an expectation
MAX_HEAD = 64 * 1024


class Failed(Exception):
    """The request did not complete; allowed, counted by its reason."""


class WrongBytes(Exception):
    """The client got something it was never sent; the soak's one unforgivable outcome."""


class Checked:
    """The bytes of one request compared so far, and what else it noted for the report
    (counts by name, tallied by surf mode)."""

    def __init__(self):
        self.bytes = 0
        self.notes = collections.Counter()

    def compare(self, got, expected, at, what):
        """got must equal expected[at:at+len(got)]; raises WrongBytes at the first difference."""
        end = at + len(got)
        if end > len(expected):
            raise WrongBytes(f"{what}: {end - len(expected)} bytes more than the {len(expected)} expected")
        if got != expected[at:end]:
            first = next(i for i in range(len(got)) if got[i] != expected[at + i])
            raise WrongBytes(f"{what}: byte {at + first} of {len(expected)} differs")
        self.bytes += len(got)


class Conn:
    """One connection to the proxy (on 127.0.0.1, or ::1) with a receive buffer."""

    def __init__(self, proxy_port, rcvbuf=None, address="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_STREAM)
        try:
            if rcvbuf:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.sock.settimeout(IO_TIMEOUT)
            self.sock.connect((address, proxy_port))
        except OSError as e:
            self.sock.close()
            raise Failed(f"connect: {type(e).__name__}") from None
        self.buffer = bytearray()

    def close(self):
        self.sock.close()

    def vanish(self, hard):
        """Leaves without a word; hard: with a reset."""
        if hard:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.sock.close()

    def _recv(self, n=1 << 16):
        try:
            return self.sock.recv(n)
        except socket.timeout:
            raise Failed("timeout") from None
        except ConnectionResetError:
            raise Failed("reset") from None
        except OSError as e:
            raise Failed(type(e).__name__) from None

    def fill(self, n=1 << 16):
        """Reads once more into the buffer; False at the end of the stream."""
        chunk = self._recv(n)
        self.buffer += chunk
        return bool(chunk)

    def send(self, data):
        try:
            self.sock.sendall(data)
        except socket.timeout:
            raise Failed("timeout") from None
        except (BrokenPipeError, ConnectionResetError):
            raise Failed("reset while sending") from None
        except OSError as e:
            raise Failed(type(e).__name__) from None

    def send_while_reading(self, data, piece=1 << 16, pause=0.0):
        """Sends data in pieces, taking in what arrives meanwhile: an echo must not stall
        the upload behind full socket buffers."""
        view = memoryview(data)
        sent = 0
        self.sock.setblocking(False)
        try:
            with selectors.DefaultSelector() as sel:
                sel.register(self.sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
                last_progress = time.monotonic()
                while sent < len(view):
                    events = sel.select(1.0)
                    if not events and time.monotonic() - last_progress > IO_TIMEOUT:
                        raise Failed("timeout")
                    for _, mask in events:
                        if mask & selectors.EVENT_READ:
                            try:
                                chunk = self.sock.recv(1 << 16)
                            except BlockingIOError:
                                chunk = None
                            except ConnectionResetError:
                                raise Failed("reset while sending") from None
                            if chunk == b"":
                                raise Failed("closed while sending")
                            if chunk:
                                self.buffer += chunk
                                last_progress = time.monotonic()
                        if mask & selectors.EVENT_WRITE and sent < len(view):
                            try:
                                n = self.sock.send(view[sent:sent + piece])
                            except BlockingIOError:
                                n = 0
                            except (BrokenPipeError, ConnectionResetError):
                                raise Failed("reset while sending") from None
                            if n:
                                sent += n
                                last_progress = time.monotonic()
                                if pause:
                                    time.sleep(pause)
        finally:
            self.sock.setblocking(True)
            self.sock.settimeout(IO_TIMEOUT)

    def read_head(self):
        """(status code, {lower-case name: value}) of the next answer head."""
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end >= 0:
                break
            if len(self.buffer) > MAX_HEAD:
                raise WrongBytes(f"no answer head in the first {MAX_HEAD} bytes: {bytes(self.buffer[:80])!r}")
            if not self.fill():
                raise Failed("closed before the answer head" if not self.buffer else "cut in the answer head")
        head = bytes(self.buffer[:end]).decode("latin-1")
        del self.buffer[:end + 4]
        lines = head.split("\r\n")
        parts = lines[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/1.") or not parts[1].isdigit():
            raise WrongBytes(f"not an answer head: {lines[0][:80]!r}")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        return int(parts[1]), fields

    def take_exact(self, n, what):
        """Exactly n bytes; Failed when the stream ends first."""
        while len(self.buffer) < n:
            if not self.fill():
                raise Failed(f"closed in {what}")
        out = bytes(self.buffer[:n])
        del self.buffer[:n]
        return out

    def take(self, n):
        """Up to n buffered bytes, reading once when the buffer is empty; b"" at the end."""
        if not self.buffer and not self.fill(max(n, 1) if n < 1 << 16 else 1 << 16):
            return b""
        out = bytes(self.buffer[:n])
        del self.buffer[:n]
        return out

    def read_until_closed(self):
        """Everything left until the peer ends: a reset counts as an end here."""
        out = bytearray(self.buffer)
        self.buffer.clear()
        while True:
            try:
                chunk = self._recv()
            except Failed:
                return bytes(out)
            if not chunk:
                return bytes(out)
            out += chunk


def read_body(conn, fields, expected, checked, what, slow=None):
    """Reads the body the head announces and compares it with expected as it comes.
    slow: (piece, pause) for a reader that takes its time."""
    piece, pause = slow or (1 << 16, 0)
    if "chunked" in fields.get("transfer-encoding", "").lower():
        return _read_chunked(conn, expected, checked, what, piece, pause)
    if "content-length" in fields:
        length = int(fields["content-length"])
        if length != len(expected):
            raise WrongBytes(f"{what}: Content-Length {length}, expected {len(expected)}")
    else:
        length = None  # ends with the connection
    at = 0
    while length is None or at < length:
        chunk = conn.take(piece if length is None else min(piece, length - at))
        if not chunk:
            if length is None and at == len(expected):
                return
            raise Failed(f"cut at {at} of {len(expected)}" if at else "cut before the body")
        checked.compare(chunk, expected, at, what)
        at += len(chunk)
        if pause:
            time.sleep(pause)


def _read_chunked(conn, expected, checked, what, piece, pause):
    at = 0
    while True:
        while b"\r\n" not in conn.buffer:
            if len(conn.buffer) > 1024:
                raise WrongBytes(f"{what}: a chunk size line of more than 1024 bytes")
            if not conn.fill():
                raise Failed(f"cut at {at} of {len(expected)}")
        line, _, _ = bytes(conn.buffer).partition(b"\r\n")
        del conn.buffer[:len(line) + 2]
        try:
            size = int(line.split(b";")[0], 16)
        except ValueError:
            raise WrongBytes(f"{what}: chunk size line {line[:40]!r}") from None
        if size == 0:
            break
        left = size
        while left:
            chunk = conn.take(min(left, piece))
            if not chunk:
                raise Failed(f"cut at {at} of {len(expected)}")
            checked.compare(chunk, expected, at, what)
            at += len(chunk)
            left -= len(chunk)
            if pause:
                time.sleep(pause)
        while len(conn.buffer) < 2:
            if not conn.fill():
                raise Failed(f"cut at {at} of {len(expected)}")
        if conn.buffer[:2] != b"\r\n":
            raise WrongBytes(f"{what}: no line end after a chunk")
        del conn.buffer[:2]
    while b"\r\n\r\n" not in b"\r\n" + conn.buffer:  # the trailer, empty here
        if not conn.fill():
            raise Failed("cut in the trailer")
    end = (b"\r\n" + conn.buffer).find(b"\r\n\r\n")
    del conn.buffer[:end + 2]
    if at != len(expected):
        raise WrongBytes(f"{what}: {at} bytes in chunks, expected {len(expected)}")


def expect_nothing_more(conn, checked, what):
    """After an answer that closes the connection, no further byte may come."""
    rest = conn.read_until_closed()
    if rest:
        raise WrongBytes(f"{what}: {len(rest)} bytes after the answer: {rest[:60]!r}")


def request_head(method, url, host, keep, extra=(), to_proxy=True):
    """A browser's request head; to_proxy False: as sent to a server (inside SOCKS), so
    without the proxy's own field."""
    lines = [f"{method} {url} HTTP/1.1", f"Host: {host}", "User-Agent: soak", "Accept: */*", *extra,
             *(["Proxy-Connection: keep-alive" if keep else "Proxy-Connection: close"] if to_proxy else []),
             "Connection: keep-alive" if keep else "Connection: close"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


# The SOCKS forms a program may speak to the agent's port, and how each names its
# destination: 5 with a name, an IPv4 or an IPv6 address; 4 with an IPv4 address; 4a with
# a name.
SOCKS_FORMS = ("5 name", "5 ipv4", "5 ipv6", "4", "4a")


def socks_open(conn, form, host, port):
    """The SOCKS handshake for host:port in `form` (SOCKS_FORMS); returns once the agent
    said yes. A refusal is a failure by its code; a reply that is no SOCKS reply is wrong."""
    where = port.to_bytes(2, "big")
    if form.startswith("5"):
        conn.send(b"\x05\x01\x00")
        if conn.take_exact(2, "the SOCKS 5 method choice") != b"\x05\x00":
            raise WrongBytes("SOCKS 5: a method choice other than no login for this machine")
        if form == "5 name":
            name = host.encode()
            address = b"\x03" + bytes([len(name)]) + name
        else:
            family = socket.AF_INET6 if form == "5 ipv6" else socket.AF_INET
            address = (b"\x04" if form == "5 ipv6" else b"\x01") + socket.inet_pton(family, host)
        conn.send(b"\x05\x01\x00" + address + where)
        ver, code, _, kind = conn.take_exact(4, "the SOCKS 5 reply")
        if ver != 5 or kind not in (1, 3, 4):
            raise WrongBytes(f"not a SOCKS 5 reply: version {ver}, address type {kind}")
        conn.take_exact({1: 4, 4: 16}.get(kind) or conn.take_exact(1, "the SOCKS 5 reply")[0], "the SOCKS 5 reply")
        conn.take_exact(2, "the SOCKS 5 reply")
        if code != 0:
            raise Failed(f"SOCKS 5 refusal {code}")
        return
    if form == "4":
        request = b"\x04\x01" + where + socket.inet_aton(host) + b"soak\x00"
    else:
        request = b"\x04\x01" + where + b"\x00\x00\x00\x01soak\x00" + host.encode() + b"\x00"
    conn.send(request)
    reply = conn.take_exact(8, "the SOCKS 4 reply")
    if reply[0] != 0:
        raise WrongBytes(f"not a SOCKS 4 reply: {reply!r}")
    if reply[1] != 0x5A:
        raise Failed(f"SOCKS 4 refusal {reply[1]:#x}")


def answer_failed(conn, status, fields):
    """The failure for an answer other than 200; the text of its page, briefly, for the
    report."""
    length = fields.get("content-length", "")
    want = min(int(length) if length.isdigit() else 4096, 4096)
    try:
        while len(conn.buffer) < want and conn.fill():
            pass
    except Failed:
        pass
    page = re.sub(r"<[^>]*>", " ", bytes(conn.buffer[:want]).decode("latin-1"))
    failure = Failed(f"status {status}")
    failure.example = " ".join(page.split())[:300]
    return failure


class Tally:
    """Outcomes by kind of client (and by surf mode), bytes compared, the wrong ones, and
    the requests' notes by surf mode."""

    def __init__(self):
        self._lock = threading.Lock()
        self.kinds = collections.defaultdict(
            lambda: {"done": 0, "failed": 0, "wrong": 0, "soak_error": 0, "reasons": collections.Counter()})
        self.modes = collections.defaultdict(lambda: {"done": 0, "failed": 0, "wrong": 0, "soak_error": 0})
        self.notes = collections.defaultdict(collections.Counter)
        self.bytes_compared = 0
        self.wrong_details = []  # also the soak's own errors: both need a person to look
        self.examples = {}  # the first answer page seen for each failing status

    def add(self, kind, mode, outcome, detail, compared, example=None, notes=None):
        with self._lock:
            self.kinds[kind][outcome] += 1
            self.modes[mode][outcome] += 1
            self.bytes_compared += compared
            self.notes[mode].update(notes or {})
            if outcome == "failed":
                self.kinds[kind]["reasons"][_reason_class(detail)] += 1
                if example is not None and detail not in self.examples:
                    self.examples[detail] = f"{kind} in {mode}: {example}"
            elif outcome != "done":
                self.wrong_details.append(f"{outcome}: {kind} in {mode}: {detail}")

    def totals(self):
        with self._lock:
            return {o: sum(k[o] for k in self.kinds.values()) for o in ("done", "failed", "wrong", "soak_error")}


def _reason_class(detail):
    # "cut at 1234 of 5678" and the like count under one heading.
    for prefix in ("cut at", "status"):
        if detail.startswith(prefix):
            return detail if prefix == "status" else prefix
    return detail


# Sites whose pages the site visits come from: the requests of a page carry its Origin or
# its Referer (or both), as a browser sends them, whatever host they go to.
SITES = 6


class Clients:
    """The mix: each kind with its weight. Every method takes a random source and a Checked
    and either returns (done), or raises Failed or WrongBytes.

    dual_name: a name of the origin with both its addresses, ::1 and 127.0.0.1."""

    def __init__(self, proxy_port, origin, echo_port, content, dual_name="localhost"):
        self.proxy_port = proxy_port
        self.origin = origin
        self.echo_port = echo_port
        self.content = content
        self.dual_name = dual_name
        self.mode = "direct"
        self.mix = {
            "get_close": (self.get_close, 20),
            "get_keepalive": (self.get_keepalive, 12),
            "upload": (self.upload, 12),
            "large_download": (self.large_download, 4),
            "connect_tunnel": (self.connect_tunnel, 12),
            "slow_reader": (self.slow_reader, 4),
            "slow_sender": (self.slow_sender, 4),
            "slow_origin": (self.slow_origin, 4),
            "vanish": (self.vanish, 8),
            "ipv6_get": (self.ipv6_get, 8),
            "socks_get": (self.socks_get, 10),
            "socks_tunnel": (self.socks_tunnel, 6),
            "site_visit": (self.site_visit, 10),
        }

    def pick(self, rng, mode):
        names = list(self.mix)
        weights = [self.mix[n][1] for n in names]
        if mode == "super":
            # A browser that leaves mid-answer resets its connection (unread bytes make a
            # plain close a reset too), and a reset costs the node it used ten seconds on
            # the bad list: with two nodes even a few such browsers keep both on it, and
            # SUPER Murkel Mode becomes Murkel Mode. Browsers vanish in the other modes.
            weights[names.index("vanish")] = 0
        return rng.choices(names, weights=weights)[0]

    def run(self, kind, rng, checked, mode="direct"):
        self.mode = mode
        self.mix[kind][0](rng, checked)

    # ---- pieces

    def _window(self, rng, size):
        offset = rng.randrange(0, len(self.content) - size + 1)
        return offset, self.content.window(offset, size)

    def _get(self, conn, rng, checked, size, keep, chunked=False, rate=0, slow=None, host="127.0.0.1", extra=(),
             tag=None, to_proxy=True):
        offset, expected = self._window(rng, size)
        path = data_path(size, offset, rate=rate, chunked=chunked, tag=tag)
        target = self.origin.url(path, host) if to_proxy else path
        conn.send(request_head("GET", target, f"{host}:{self.origin.port}", keep, extra, to_proxy))
        status, fields = conn.read_head()
        if status != 200:
            raise answer_failed(conn, status, fields)
        read_body(conn, fields, expected, checked, f"GET {size} bytes", slow=slow)
        return fields

    def _small_size(self, rng):
        return rng.choice((0, 1, 137, 4096, 65536, 300_000, 1_000_000))

    def _kept_alive_gets(self, rng, checked, open_conn, what, **get):
        """Two to four GETs on one connection while the answers let it stay open; a new
        connection (open_conn()) where one closes."""
        conn = open_conn()
        try:
            for _ in range(rng.randint(2, 4)):
                fields = self._get(conn, rng, checked, self._small_size(rng), keep=True, chunked=rng.random() < 0.25,
                                   **get)
                if "close" in fields.get("connection", "").lower() or \
                        "close" in fields.get("proxy-connection", "").lower():
                    expect_nothing_more(conn, checked, f"{what} whose answer closes")
                    conn.close()
                    conn = open_conn()
        finally:
            conn.close()

    def _echo_rounds(self, conn, rng, checked, what):
        """Blocks of the content sent through a tunnel to the echo server, each compared
        as it comes back."""
        for _ in range(rng.randint(3, 12)):
            size = rng.choice((1, 17, 1500, 16384, 65536, 200_000))
            _, payload = self._window(rng, size)
            conn.send_while_reading(bytes(payload))
            at = 0
            while at < size:
                if not conn.buffer and not conn.fill():
                    raise Failed(f"cut at {at} of {size}" if at else "tunnel closed")
                chunk = bytes(conn.buffer[:size - at])
                del conn.buffer[:len(chunk)]
                checked.compare(chunk, payload, at, f"{what} echo of {size} bytes")
                at += len(chunk)
            if conn.buffer:
                raise WrongBytes(f"{what}: {len(conn.buffer)} bytes nobody sent")

    # ---- kinds

    def get_close(self, rng, checked):
        conn = Conn(self.proxy_port)
        try:
            self._get(conn, rng, checked, self._small_size(rng), keep=False, chunked=rng.random() < 0.25)
            expect_nothing_more(conn, checked, "GET with Connection: close")
        finally:
            conn.close()

    def get_keepalive(self, rng, checked):
        """A browser that keeps its connection for the next request whenever the answer
        lets it, and opens a new one when it does not."""
        self._kept_alive_gets(rng, checked, lambda: Conn(self.proxy_port), "kept-alive GET")

    def ipv6_get(self, rng, checked):
        """A browser on ::1. In Direct Net it asks for the origin by its IPv6 address or by
        the name with both; the private modes' public proxies leave from IPv4 addresses of
        their own (so that the origin tells them apart), which reach the name by IPv4 only."""
        host = rng.choice(("[::1]", self.dual_name)) if self.mode == "direct" else self.dual_name
        self._kept_alive_gets(rng, checked, lambda: Conn(self.proxy_port, address="::1"), "GET over IPv6", host=host)

    def socks_get(self, rng, checked):
        """A program that speaks SOCKS to the agent's port and plain HTTP inside, kept
        alive: the agent serves what it reads as a browser's requests."""
        forms = SOCKS_FORMS if self.mode == "direct" else tuple(f for f in SOCKS_FORMS if f != "5 ipv6")
        form = rng.choice(forms)
        host = {"5 name": self.dual_name, "4a": self.dual_name, "5 ipv6": "::1"}.get(form, "127.0.0.1")
        # After the handshake the program speaks to the origin, not to a proxy.
        in_url = f"[{host}]" if ":" in host else host

        def opened():
            conn = Conn(self.proxy_port)
            try:
                socks_open(conn, form, host, self.origin.port)
            except BaseException:
                conn.close()
                raise
            return conn

        self._kept_alive_gets(rng, checked, opened, f"GET inside SOCKS {form}", host=in_url, to_proxy=False)

    def socks_tunnel(self, rng, checked):
        """A program that speaks SOCKS to the agent's port for a port that is not HTTP:
        its bytes are tunnelled as they are."""
        form = rng.choice(("5 name", "5 ipv4", "4", "4a"))
        conn = Conn(self.proxy_port)
        try:
            socks_open(conn, form, "127.0.0.1", self.echo_port)
            self._echo_rounds(conn, rng, checked, f"SOCKS {form} tunnel")
        finally:
            conn.close()

    def site_visit(self, rng, checked):
        """A page of one of a few sites loading its parts: every request carries the
        site's Origin or Referer. Each site keeps one exit while it works, so the origin
        should see the visit's requests come from one address: the visit notes whether it
        did (a site moves when its exit fails, so two is no fault by itself)."""
        site = f"site{rng.randrange(SITES)}.example"
        page = f"https://{rng.choice(('www', 'shop', 'static'))}.{site}"
        extra = rng.choice(((f"Origin: {page}",), (f"Referer: {page}/page.html",),
                            ("Origin: null", f"Referer: {page}/"), (f"Origin: {page}", f"Referer: {page}/a/b")))
        tag = f"{rng.getrandbits(64):016x}"
        try:
            self._kept_alive_gets(rng, checked, lambda: Conn(self.proxy_port), "site visit", extra=extra, tag=tag)
        finally:
            exits = self.origin.exits_of(tag)
        checked.notes["site visits"] += 1
        if len(exits) > 1:
            checked.notes["site visits by several exits"] += 1

    def upload(self, rng, checked, size=None, piece=1 << 16, pause=0.0, head_pieces=1):
        size = size if size is not None else rng.choice((1, 1000, 65536, 500_000, 2_000_000))
        offset, body = self._window(rng, size)
        head = request_head("POST", self.origin.url("/echo"), f"127.0.0.1:{self.origin.port}", False,
                            extra=("Content-Type: application/octet-stream", f"Content-Length: {size}"))
        conn = Conn(self.proxy_port)
        try:
            cuts = sorted(rng.sample(range(1, len(head)), head_pieces - 1)) if head_pieces > 1 else []
            for start, end in zip([0] + cuts, cuts + [len(head)]):
                conn.send(head[start:end])
                if end < len(head):
                    time.sleep(rng.uniform(0.1, 0.4))
            conn.send_while_reading(bytes(body), piece=piece, pause=pause)
            status, fields = conn.read_head()
            if status != 200:
                raise answer_failed(conn, status, fields)
            read_body(conn, fields, body, checked, f"echo of {size} bytes")
            expect_nothing_more(conn, checked, "echo")
        finally:
            conn.close()

    def large_download(self, rng, checked):
        conn = Conn(self.proxy_port)
        try:
            self._get(conn, rng, checked, rng.randint(8, 24) << 20, keep=False)
        finally:
            conn.close()

    def connect_tunnel(self, rng, checked):
        conn = Conn(self.proxy_port)
        try:
            target = f"127.0.0.1:{self.echo_port}"
            conn.send(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\nUser-Agent: soak\r\n\r\n".encode())
            status, fields = conn.read_head()
            if status != 200:
                raise answer_failed(conn, status, fields)
            self._echo_rounds(conn, rng, checked, "tunnel")
        finally:
            conn.close()

    def slow_reader(self, rng, checked):
        """Takes a 2 MiB answer 4 KiB at a time with pauses, through a small receive window,
        so the proxy must hold back rather than buffer or drop."""
        conn = Conn(self.proxy_port, rcvbuf=8192)
        try:
            self._get(conn, rng, checked, 2 << 20, keep=False, slow=(4096, 0.004))
        finally:
            conn.close()

    def slow_sender(self, rng, checked):
        """Sends its head in pieces with pauses and its body a trickle at a time."""
        self.upload(rng, checked, size=rng.choice((20_000, 100_000)), piece=2048, pause=0.01,
                    head_pieces=rng.randint(2, 4))

    def slow_origin(self, rng, checked):
        conn = Conn(self.proxy_port)
        try:
            self._get(conn, rng, checked, rng.choice((100_000, 500_000)), keep=False, rate=256 * 1024,
                      chunked=rng.random() < 0.5)
        finally:
            conn.close()

    def vanish(self, rng, checked):
        """A browser that goes away mid-answer, mid-upload or mid-tunnel; whatever it got
        before must still be right."""
        how = rng.choice(("download", "upload", "tunnel"))
        hard = rng.random() < 0.5
        conn = Conn(self.proxy_port)
        try:
            if how == "download":
                size = 4 << 20
                offset, expected = self._window(rng, size)
                conn.send(request_head("GET", self.origin.url(data_path(size, offset)),
                                       f"127.0.0.1:{self.origin.port}", False))
                status, fields = conn.read_head()
                if status != 200:
                    raise answer_failed(conn, status, fields)
                stop_at, at = rng.randrange(0, size), 0
                while at < stop_at:
                    chunk = conn.take(min(1 << 16, stop_at - at))
                    if not chunk:
                        raise Failed("cut before the client left")
                    checked.compare(chunk, expected, at, "GET left part-way")
                    at += len(chunk)
            elif how == "upload":
                size = 1 << 20
                head = request_head("POST", self.origin.url("/echo"), f"127.0.0.1:{self.origin.port}", False,
                                    extra=(f"Content-Length: {size}",))
                _, body = self._window(rng, size)
                conn.send(head)
                conn.send_while_reading(bytes(body[:rng.randrange(0, size)]))
            else:
                target = f"127.0.0.1:{self.echo_port}"
                conn.send(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
                status, fields = conn.read_head()
                if status != 200:
                    raise answer_failed(conn, status, fields)
                conn.send(b"x" * rng.randrange(1, 100_000))
        finally:
            conn.vanish(hard)


class LoadThread(threading.Thread):
    """Rounds of requests while `running` is set; waits while it is clear; ends when
    `stopping` is set. `busy` is set while a round runs."""

    def __init__(self, name, tally, mode_of, running, stopping):
        super().__init__(name=name, daemon=True)
        self.tally = tally
        self.mode_of = mode_of
        self.running = running
        self.stopping = stopping
        self.busy = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            if not self.running.wait(0.2):
                continue
            started = time.monotonic()
            self.busy.set()
            try:
                self.one_round()
            finally:
                self.busy.clear()
            pause = self.pause_after_round() - (time.monotonic() - started)
            if pause > 0:
                self.stopping.wait(pause)

    def one_round(self):
        raise NotImplementedError

    def pause_after_round(self):
        """Seconds from the start of one round to the start of the next, at least."""
        return 0.0

    def attempt(self, kind, action, mode=None):
        """Runs action(checked, mode) as one request of `kind` in the surf mode now (or the
        one given) and tallies its outcome."""
        mode = mode or self.mode_of()
        checked = Checked()
        example = None
        try:
            action(checked, mode)
            outcome, detail = "done", ""
        except Failed as e:
            outcome, detail, example = "failed", str(e), getattr(e, "example", None)
        except WrongBytes as e:
            outcome, detail = "wrong", str(e)
        except Exception as e:  # a fault of the soak itself must show, not pass as a failed request
            outcome, detail = "soak_error", f"{type(e).__name__}: {e}"
        self.tally.add(kind, mode, outcome, detail, checked.bytes, example, checked.notes)


class Worker(LoadThread):
    """One client after another, of kinds picked at random."""

    def __init__(self, index, seed, make_clients, tally, mode_of, running, stopping):
        super().__init__(f"client-{index}", tally, mode_of, running, stopping)
        self.rng = random.Random(seed * 1000 + index)
        self.make_clients = make_clients
        self.clients = None

    def one_round(self):
        if self.clients is None:
            self.clients = self.make_clients()
        mode = self.mode_of()
        kind = self.clients.pick(self.rng, mode)
        self.attempt(kind, lambda checked, mode: self.clients.run(kind, self.rng, checked, mode), mode)
