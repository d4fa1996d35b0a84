"""The world the Murkel Mode benchmark measures the agent in: a recording origin and a
population of scripted HTTP proxies, each on a loopback address of its own, all in one
process apart from the one that measures (so that relaying here does not skew the
clients' clocks).

Run as a program by bench/murkel/run.py: it reads one line of JSON (the configuration)
from standard input, opens every port, prints one line of JSON ({"origin_port",
"proxy_port"}) and then answers commands read from standard input, one a line:
"stats" prints one line of JSON with what it saw so far; "stop", or the end of its input,
ends it. The module is imported by run.py as well, for the object bodies and the pages a
client is to recognise.
"""

import hashlib
import http.server
import json
import random
import socket
import struct
import sys
import threading
import time

# The classes of proxies, in the order the report lists them. What each does with a
# connection is in Proxy.serve().
CLASSES = ("good", "slow", "dead", "blackhole", "reset", "forbidden", "denied", "flaky",
           "tiring", "dying", "altering")
# Those that never deliver an answer at all: the report's "dead and never-answering".
SILENT_CLASSES = ("dead", "blackhole")

FORBIDDEN_PAGE = (b"<html><head><title>403 Forbidden</title></head><body><h1>Forbidden</h1>"
                  b"<p>Your request was blocked by the proxy's access policy.</p></body></html>\n")
DENIED_PAGE = (b"<html><head><title>Notice</title></head><body><h1>ACCESS DENIED</h1>"
               b"<p>This site is not available from this proxy.</p></body></html>\n")
LAST_MODIFIED = "Mon, 01 Jan 2024 00:00:00 GMT"
OBJECT_TYPE = "application/octet-stream"

IO_TIMEOUT_S = 30  # a peer that says nothing for this long is given up (not for black holes)
HEAD_LIMIT = 64 << 10


def object_body(path, size):
    """The body the origin serves for path: a hash chain seeded by the path, so any client
    can tell the right bytes from a cut, an altered or a foreign body without asking."""
    seed = hashlib.sha256(path.encode()).digest()
    blocks, i = [], 0
    while 32 * len(blocks) < size:
        blocks.append(hashlib.sha256(seed + struct.pack("!I", i)).digest())
        i += 1
    return b"".join(blocks)[:size]


def entity_tag(body):
    return '"' + hashlib.sha256(body).hexdigest()[:20] + '"'


# ---------------------------------------------------------------------------------------
# origin


class Origin:
    """HTTP/1.1 on 127.0.0.1: GET and HEAD of any path give object_body(path), with a strong
    ETag and Last-Modified unless told not to, and honour Range (with If-Range). Records who
    asked for what: the source address tells the proxy a request came through."""

    def __init__(self, size, validators):
        self.size = size
        self.validators = validators
        self.lock = threading.Lock()
        self.requests = []  # (source address, path, range header or "")
        self.bodies = {}
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            timeout = IO_TIMEOUT_S

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                origin.answer(self, False)

            def do_GET(self):
                origin.answer(self, True)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            request_queue_size = 512

            def handle_error(self, request, client_address):
                pass  # a proxy that gives up on us is part of the game

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def body(self, path):
        with self.lock:
            if path not in self.bodies:
                self.bodies[path] = object_body(path, self.size)
            return self.bodies[path]

    def answer(self, h, with_body):
        path = h.path.split("?", 1)[0]
        wanted = h.headers.get("Range", "")
        with self.lock:
            self.requests.append((h.client_address[0], path, wanted))
        body = self.body(path)
        etag = entity_tag(body)
        start, end, status = 0, len(body) - 1, 200
        if_range = h.headers.get("If-Range")
        range_applies = wanted.startswith("bytes=") and (if_range is None or if_range in (etag, LAST_MODIFIED))
        if range_applies and "," not in wanted:
            first, _, last = wanted[6:].strip().partition("-")
            try:
                if first:
                    start = int(first)
                    end = min(int(last), end) if last else end
                else:
                    start = max(0, len(body) - int(last))
                status = 206
            except ValueError:
                start, end = 0, len(body) - 1
            if status == 206 and start > end:
                h.send_response(416)
                h.send_header("Content-Range", f"bytes */{len(body)}")
                h.send_header("Content-Length", "0")
                h.end_headers()
                return
        h.send_response(status)
        h.send_header("Content-Type", OBJECT_TYPE)
        h.send_header("Content-Length", str(end - start + 1))
        if status == 206:
            h.send_header("Content-Range", f"bytes {start}-{end}/{len(body)}")
        if self.validators:
            h.send_header("ETag", etag)
            h.send_header("Last-Modified", LAST_MODIFIED)
            h.send_header("Accept-Ranges", "bytes")
        h.end_headers()
        if with_body:
            h.wfile.write(body[start:end + 1])

    def stats(self):
        with self.lock:
            return {"requests": list(self.requests)}

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# ---------------------------------------------------------------------------------------
# proxies


def read_head(sock, pending=b""):
    """The head of an HTTP message (through its blank line) and what came after it; None
    when the peer closed first or sent too much."""
    data = pending
    while b"\r\n\r\n" not in data:
        if len(data) > HEAD_LIMIT:
            return None
        chunk = sock.recv(16384)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", rest


def header_value(head, name):
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name:
            return value.strip()
    return None


def read_answer(sock):
    """A whole answer of an upstream that was asked to close: head and body (by its
    Content-Length, else up to the close)."""
    got = read_head(sock)
    if got is None:
        return None
    head, body = got
    length = header_value(head, b"content-length")
    wanted = int(length) if length is not None and length.isdigit() else None
    while wanted is None or len(body) < wanted:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return head, body


def reset(sock):
    """Close with RST instead of FIN, as a proxy that crashes or is cut off does."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def simple_answer(status, page):
    return (f"HTTP/1.1 {status}\r\nContent-Type: text/html\r\nContent-Length: {len(page)}\r\n"
            "Connection: close\r\n\r\n").encode() + page


class Proxy:
    """One scripted proxy: its address, its class and what it saw."""

    def __init__(self, world, index, address, klass, port):
        self.world = world
        self.index = index
        self.address = address
        self.klass = klass
        self.rng = random.Random(world.seed * 100003 + index)
        self.lock = threading.Lock()
        self.accepted = 0
        self.connections = []  # [accepted at, purpose], by connection
        self.outcomes = {}
        self.listener = None
        if klass != "dead":
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind((address, port))
            self.listener.listen(512)
            threading.Thread(target=self.accept_loop, daemon=True).start()

    @property
    def port(self):
        return self.listener.getsockname()[1]

    def note(self, outcome):
        with self.lock:
            self.outcomes[outcome] = self.outcomes.get(outcome, 0) + 1

    def accept_loop(self):
        listener = self.listener
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return  # closed: died, or the world ends
            with self.lock:
                self.accepted += 1
                nth = self.accepted
                # What it was for is filled in once its request is read.
                self.connections.append([time.time(), "none"])
                dies = self.klass == "dying" and nth >= self.world.dying_after
            threading.Thread(target=self.serve_safely, args=(conn, nth), daemon=True).start()
            if dies:
                # From now on the address refuses, as a proxy that went away does.
                listener.close()
                self.note("died")
                return

    def serve_safely(self, conn, nth):
        try:
            conn.settimeout(IO_TIMEOUT_S)
            self.serve(conn, nth)
        except OSError:
            self.note("peer error")
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def note_purpose(self, nth, head):
        """Records what the nth connection was for: "user" when it asks for the origin,
        "check" for anything else (the agent's checker reaches its own test server through
        the proxy), "none" when no request came."""
        purpose = "none"
        if head is not None:
            target = head.split(b"\r\n", 1)[0].split(b" ")
            origin = f"http://127.0.0.1:{self.world.origin.port}/".encode()
            purpose = "user" if len(target) > 1 and target[1].startswith(origin) else "check"
        with self.lock:
            self.connections[nth - 1][1] = purpose

    def serve(self, conn, nth):
        klass = self.klass
        if klass == "blackhole":
            # Takes everything, answers nothing, until the client gives up.
            conn.settimeout(self.world.hold_s)
            try:
                got = read_head(conn)
                self.note_purpose(nth, got and got[0])
                while got and conn.recv(65536):
                    pass
            except socket.timeout:
                pass
            self.note("held")
            return
        got = read_head(conn)
        self.note_purpose(nth, got and got[0])
        if got is None:
            self.note("no request")
            return
        head, rest = got
        if klass == "forbidden":
            conn.sendall(simple_answer("403 Forbidden", FORBIDDEN_PAGE))
            self.note("403 page")
            return
        if klass == "denied":
            conn.sendall(simple_answer("200 OK", DENIED_PAGE))
            self.note("denied page")
            return
        if klass == "flaky":
            with self.lock:
                fails, how = self.rng.random() < 0.5, self.rng.random() < 0.5
            if fails:
                if how:
                    reset(conn)
                    self.note("failed: reset")
                else:
                    conn.shutdown(socket.SHUT_RDWR)
                    self.note("failed: closed")
                return
        if klass == "slow":
            with self.lock:
                delay = self.rng.uniform(self.world.slow_min, self.world.slow_max)
            time.sleep(delay)
        elif klass == "tiring":
            time.sleep(min(self.world.tiring_max, self.world.tiring_step * (nth - 1)))
        self.forward(conn, head, rest)

    def forward(self, conn, head, rest):
        request_line, _, headers = head[:-4].partition(b"\r\n")
        parts = request_line.split(b" ")
        if len(parts) != 3:
            conn.sendall(simple_answer("400 Bad Request", b"bad request\n"))
            self.note("bad request")
            return
        method, target, _ = parts
        if method == b"CONNECT":
            self.tunnel(conn, target, rest)
            return
        if not target.startswith(b"http://"):
            conn.sendall(simple_answer("400 Bad Request", b"not a proxy request\n"))
            self.note("bad request")
            return
        hostport, slash, path = target[7:].partition(b"/")
        host, _, port = hostport.partition(b":")
        kept = [line for line in headers.split(b"\r\n")
                if line.partition(b":")[0].strip().lower() not in (b"connection", b"proxy-connection", b"keep-alive")]
        length = header_value(head, b"content-length")
        body = rest
        if length is not None and length.isdigit():
            while len(body) < int(length):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                body += chunk
        upstream = self.connect(host, port)
        if upstream is None:
            conn.sendall(simple_answer("502 Bad Gateway", b"cannot reach the destination\n"))
            self.note("502")
            return
        with upstream:
            upstream.sendall(method + b" /" + path + b" HTTP/1.1\r\n" + b"\r\n".join(kept) +
                             b"\r\nConnection: close\r\n\r\n" + body)
            answer = read_answer(upstream)
        if answer is None:
            conn.sendall(simple_answer("502 Bad Gateway", b"no answer from the destination\n"))
            self.note("502")
            return
        a_head, a_body = answer
        a_head = b"\r\n".join(line for line in a_head[:-4].split(b"\r\n")
                              if line.partition(b":")[0].strip().lower() != b"connection") + \
            b"\r\nConnection: close\r\n\r\n"
        if self.klass == "altering" and a_body and header_value(a_head, b"content-type") == OBJECT_TYPE.encode():
            # The same length, other bytes: what an injecting proxy does to a page.
            mid = len(a_body) // 2
            a_body = a_body[:mid] + bytes(b ^ 0x5A for b in a_body[mid:mid + 64]) + a_body[mid + 64:]
            self.note("altered")
        whole = a_head + a_body
        if self.klass == "reset":
            conn.sendall(whole[:len(a_head) + len(a_body) // 2])
            time.sleep(0.05)  # the half arrives before the reset does
            reset(conn)
            self.note("reset mid-answer")
            return
        conn.sendall(whole)
        self.note("answered")

    def connect(self, host, port):
        # Only this machine's loopback: the world never reaches further, whatever it is asked.
        try:
            if not host.decode().startswith("127.") or not (port or b"80").isdigit():
                return None
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(IO_TIMEOUT_S)
            s.bind((self.address, 0))  # the origin tells by the source which proxy asked
            s.connect((host.decode(), int(port or b"80")))
            return s
        except (OSError, UnicodeDecodeError):
            return None

    def tunnel(self, conn, target, rest):
        host, _, port = target.partition(b":")
        upstream = self.connect(host, port)
        if upstream is None:
            conn.sendall(simple_answer("502 Bad Gateway", b"cannot reach the destination\n"))
            self.note("502")
            return
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        self.note("tunnel")

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
        back.start()
        pump(conn, upstream)
        back.join(IO_TIMEOUT_S)
        upstream.close()

    def stats(self):
        with self.lock:
            return {"address": self.address, "class": self.klass, "accepted": self.accepted,
                    "connections": list(self.connections), "outcomes": dict(self.outcomes)}


class World:
    def __init__(self, config):
        self.seed = config["seed"]
        self.slow_min, self.slow_max = config["slow_s"]
        self.tiring_step = config["tiring_step_s"]
        self.tiring_max = config["tiring_max_s"]
        self.dying_after = config["dying_after"]
        self.hold_s = config["hold_s"]
        self.origin = Origin(config["object_bytes"], config["validators"])
        self.proxies = []
        port = 0
        for index, (address, klass) in enumerate(config["proxies"]):
            proxy = Proxy(self, index, address, klass, port)
            if proxy.listener and not port:
                port = proxy.port  # every proxy on the same port, each on its own address
            self.proxies.append(proxy)
        self.port = port

    def stats(self):
        return {"origin": self.origin.stats(), "proxies": [p.stats() for p in self.proxies]}


def main():
    config = json.loads(sys.stdin.readline())
    world = World(config)
    print(json.dumps({"origin_port": world.origin.port, "proxy_port": world.port}), flush=True)
    for line in sys.stdin:
        command = line.strip()
        if command == "stats":
            print(json.dumps(world.stats()), flush=True)
        elif command == "stop":
            break
    world.origin.close()


if __name__ == "__main__":
    main()
