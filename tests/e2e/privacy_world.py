"""The privacy suite's world: who owns a loopback connection, a recording origin, the
resolver's query log with the names it answers, scripted hops (HTTP proxies and relay
nodes) that work or die where told, a scripted SOCKS server, and a far network whose
address is public to the agent.

Everything runs on loopback in one network namespace, so a peer's address alone cannot
tell the agent from a hop. The origin and the resolver look the other end of each
connection up in /proc (the socket's inode, then the process that holds it) while that
end is still open, and record which of the registered processes made it."""

import os
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import time

import harness
import sandbox

ORIGIN_NAME = "origin.test"  # the destination's name: only a hop may look it up
PAGE = b"<html><body>" + b"private page " * 400 + b"</body></html>\n"
# The origin's answer, also sent by hops that die after part of it: a retry may resume.
PAGE_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
             b"Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\nETag: \"privacy-page\"\r\n"
             b"Connection: close\r\n\r\n" % len(PAGE))
LINK_KEY = 0xA7  # the node link's scrambling byte

# Process ids whose connections and lookups are attributed by name ("agent", "node", ...).
_labels = {}
_labels_lock = threading.Lock()


def register(pid, label):
    with _labels_lock:
        _labels[pid] = label


def unregister(pid):
    with _labels_lock:
        _labels.pop(pid, None)


# ---------------------------------------------------------------------------------------
# who holds the other end


def _proc_net_inodes(kind, address, port):
    """Inodes of the sockets in /proc/net/<kind>{,6} whose local end is address:port."""
    found = []
    for table in (kind, kind + "6"):
        try:
            with open(f"/proc/net/{table}") as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local_ip, local_port = fields[1].split(":")
            if int(local_port, 16) != port:
                continue
            raw = bytes.fromhex(local_ip)
            if len(raw) == 4:
                ip = socket.inet_ntoa(struct.pack("<I", int(local_ip, 16)))
            else:
                words = struct.unpack("<4I", raw)
                packed = struct.pack(">4I", *words)
                ip = socket.inet_ntop(socket.AF_INET6, packed)
                if ip.startswith("::ffff:"):
                    ip = ip[7:]
            if ip == address or (address == "::1" and ip == "::1"):
                found.append(fields[9])
    return found


def owner_of(kind, peer):
    """The label of the registered process holding the socket at peer (address, port), or
    "unknown"; kind is "tcp" or "udp"."""
    inodes = {f"socket:[{i}]" for i in _proc_net_inodes(kind, peer[0], peer[1]) if i != "0"}
    if not inodes:
        return "unknown"
    with _labels_lock:
        labels = dict(_labels)
    labels.setdefault(os.getpid(), "test")
    for pid, label in labels.items():
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                        return label
                except OSError:
                    continue
        except OSError:
            continue
    return "unknown"


# ---------------------------------------------------------------------------------------
# resolver


class Resolver:
    """Hooks the sandbox's resolver: logs each query with the process that asked, and
    answers the names it was given: A records for their IPv4 addresses, AAAA records for
    their IPv6 addresses, an empty answer for every other type. A name given a list of
    answers takes them in turn, one per A query, "NX" being "not found": ["NX", "127.0.0.1"]
    fails once, then points to loopback, then fails again. An answer may be a tuple of
    addresses of both families; an AAAA query takes the answer of the name's last A query
    (the first before any), so a name with IPv6 addresses is best given one answer."""

    def __init__(self):
        self.lock = threading.Lock()
        self.log = []  # (name, label)
        self.names = {}
        self.turns = {}
        self.last = {}
        sandbox.query_hook = self._hook

    def answer(self, name, *addresses):
        with self.lock:
            self.names[name.lower()] = list(addresses)
            self.turns[name.lower()] = 0
            self.last[name.lower()] = addresses[0] if addresses else "NX"

    def clear(self):
        with self.lock:
            self.log.clear()

    def asked_by(self, label, names):
        with self.lock:
            return [n for n, who in self.log if who == label and n in names]

    def _hook(self, query, client):
        name = sandbox.query_name(query)
        who = owner_of("udp", client) if isinstance(client, tuple) else "unknown"
        if who == "unknown":
            who = owner_of("tcp", client)
        with self.lock:
            self.log.append((name, who))
            answers = self.names.get(name)
            if not answers:
                return None
            qtype = struct.unpack("!H", query[len(query) - 4:len(query) - 2])[0] if len(query) > 16 else 0
            if qtype == 28:
                chosen = self.last[name]
                return _dns_answer(query, qtype, () if chosen == "NX" else _addresses(chosen, socket.AF_INET6))
            if qtype != 1:
                return _dns_answer(query, qtype, ())
            turn = self.turns[name]
            self.turns[name] = turn + 1
            chosen = answers[turn % len(answers)]
            self.last[name] = chosen
        return None if chosen == "NX" else _dns_answer(query, qtype, _addresses(chosen, socket.AF_INET))


def _addresses(answer, family):
    """The addresses of one family in an answer (an address, or a tuple of them)."""
    texts = (answer,) if isinstance(answer, str) else answer
    return [t for t in texts if (":" in t) == (family == socket.AF_INET6)]


def _dns_answer(query, qtype, addresses):
    """A NOERROR answer to query with an A (qtype 1) or AAAA (qtype 28) record for each
    address (none: an empty answer)."""
    base = sandbox.nxdomain_answer(query)
    if base is None:
        return None
    ident, flags = struct.unpack("!HH", base[:4])
    flags &= ~0xF  # NOERROR
    records = b""
    for address in addresses:
        packed = socket.inet_pton(socket.AF_INET6 if qtype == 28 else socket.AF_INET, address)
        records += b"\xc0\x0c" + struct.pack("!HHIH", qtype, 1, 5, len(packed)) + packed
    return struct.pack("!HHHHHH", ident, flags, 1, len(addresses), 0, 0) + base[12:] + records


# ---------------------------------------------------------------------------------------
# servers


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def __init__(self, address, handler, family=socket.AF_INET):
        self.address_family = family
        super().__init__(address, handler)

    def server_bind(self):
        # An address that is this machine's by a local route only is no interface's: IPv6
        # binds to it only so.
        self.socket.setsockopt(socket.SOL_IP, getattr(socket, "IP_FREEBIND", 15), 1)
        super().server_bind()

    def handle_error(self, request, client_address):
        pass  # peers that leave or reset are what these tests are made of


def _serve(owner, addresses, handle):
    servers = []

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.settimeout(harness.SETTLE_TIMEOUT)
            handle(self.request, self.client_address, self.server.server_address)

    for addr, port in addresses:
        family = socket.AF_INET6 if ":" in addr else socket.AF_INET
        server = _Server((addr, port), Handler, family)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
        servers.append(server)
    owner._servers = servers
    return servers


def _close_servers(owner):
    for server in owner._servers:
        server.shutdown()
        server.server_close()


def read_head(sock, data=b""):
    """(head with its blank line, bytes after it); head None when the peer ends first."""
    while b"\r\n\r\n" not in data:
        if len(data) > 65536:
            return None, data
        chunk = sock.recv(65536)
        if not chunk:
            return None, data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", rest


def head_fields(head):
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], [tuple(p.strip() for p in line.split(":", 1)) for line in lines[1:] if ":" in line]


class Record:
    def __init__(self, listen, peer, owner):
        self.listen, self.peer, self.owner = listen, peer, owner
        self.heads = []

    def __repr__(self):
        return f"<{self.peer[0]}:{self.peer[1]} -> {self.listen[0]}:{self.listen[1]} by {self.owner} {self.heads!r}>"


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self._records = []

    def add(self, rec):
        with self.lock:
            self._records.append(rec)

    def records(self):
        with self.lock:
            return list(self._records)

    def clear(self):
        with self.lock:
            self._records.clear()


class Origin(Recorder):
    """The destination: answers GET /page with PAGE, anything else with 404, one request
    per connection, on port 80 and 443 (plain HTTP: a tunnel's bytes are HTTP here too) of
    each address; records every connection's peer, who made it, and each head."""

    def __init__(self, addresses):
        super().__init__()
        _serve(self, [(a, p) for a in addresses for p in (80, 443)], self._handle)

    def _handle(self, conn, peer, listen):
        rec = Record(listen, peer, owner_of("tcp", peer))
        self.add(rec)
        head, rest = read_head(conn)
        if head is None:
            return
        rec.heads.append(head)
        first, fields = head_fields(head)
        length = next((int(v) for k, v in fields if k.lower() == "content-length" and v.isdigit()), 0)
        harness_read_exactly(conn, length, rest)
        if first.split(" ")[1:2] == ["/page"] or first.split(" ")[1:2] == [f"http://{ORIGIN_NAME}/page"]:
            conn.sendall(PAGE_HEAD + PAGE)
        else:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
                         b"Connection: close\r\n\r\nno\n")

    def close(self):
        _close_servers(self)


def harness_read_exactly(sock, count, data=b""):
    while len(data) < count:
        chunk = sock.recv(min(count - len(data), 65536))
        if not chunk:
            break
        data += chunk
    return data


def reset_close(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def _pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def target_address(host):
    """Where a hop connects for host: the origin's name without any lookup, an address in
    any spelling the C library reads (so a hop would carry a stranger to 127.1), nothing
    for other names."""
    host = host.strip("[]")
    if host.lower() == ORIGIN_NAME:
        return "127.0.0.1"
    if ":" in host:
        return host
    try:
        return socket.inet_ntoa(socket.inet_aton(host))
    except OSError:
        return None


def split_target(first_line, fields):
    """(host, port) a request line and its Host field name."""
    method, target = first_line.split(" ")[:2]
    if method == "CONNECT":
        host, _, port = target.rpartition(":")
        return host, int(port)
    if "://" in target:
        hostport = target.split("://", 1)[1].split("/", 1)[0]
    else:
        hostport = next((v for k, v in fields if k.lower() == "host"), "")
    if hostport.startswith("["):
        host, _, rest = hostport[1:].partition("]")
        return host, int(rest[1:] or 80)
    host, _, port = hostport.partition(":")
    return host, int(port or 80)


def for_origin(head):
    """True when a request head asks for the origin (a browser's request, not a check)."""
    first, fields = head_fields(head)
    return split_target(first, fields)[0].lower() == ORIGIN_NAME


# What a scripted hop does with a request: forward it, or die at one of these points.
BEHAVIOURS = ("work", "fin before head", "rst before head", "fin inside head", "rst inside head",
              "fin mid-body", "rst mid-body")


class Hop(Recorder):
    """A public proxy (or, with node=True, a relay node that takes the key line and the
    scrambled link) on its own loopback address; `behaviour` may change between requests.
    Its outgoing connections to loopback leave from its own address. Records each
    connection's peer, who made it and each request head it got. While `hold` is an
    unset event, a request for anything but the origin (the checker's) waits for it: a
    check stays under way for as long as a test needs."""

    def __init__(self, address, behaviour="work", node=False):
        super().__init__()
        self.address, self.behaviour, self.node = address, behaviour, node
        self.key = None
        self.hold = None
        [server] = _serve(self, [(address, 0)], self._handle)
        self.port = server.server_address[1]

    def close(self):
        _close_servers(self)

    def _handle(self, conn, peer, listen):
        rec = Record(listen, peer, owner_of("tcp", peer))
        self.add(rec)
        scramble = (lambda b: bytes(x ^ LINK_KEY for x in b)) if self.node else (lambda b: b)
        data = b""
        if self.node:
            while b"\r" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            line, _, data = data.partition(b"\r")
            if line.startswith(b"GET info"):
                conn.sendall(b"<VER>2.7</VER>+crlf\r\n\r\n<Number of active Nodes>1\r\n")
                return
            data = data[1:] if data.startswith(b"\n") else data
            data = scramble(data)
        head, rest = self._read_head(conn, data, scramble)
        if head is None:
            return
        rec.heads.append(head)
        hold = self.hold
        if hold is not None and not for_origin(head):
            hold.wait(harness.SETTLE_TIMEOUT)
        behaviour = self.behaviour
        send = lambda b: conn.sendall(scramble(b))  # noqa: E731
        if behaviour == "work":
            self._forward(conn, head, rest, send, scramble)
            return
        where, _, point = behaviour.partition(" ")
        partial = {"before head": b"", "inside head": PAGE_HEAD[:30],
                   "mid-body": PAGE_HEAD + PAGE[:len(PAGE) // 2]}[point]
        if partial:
            send(partial)
        if where == "rst":
            reset_close(conn)
        else:
            conn.shutdown(socket.SHUT_WR)
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass

    @staticmethod
    def _read_head(conn, data, scramble):
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None, data
            data += scramble(chunk)
        head, _, rest = data.partition(b"\r\n\r\n")
        return head + b"\r\n\r\n", rest

    def _forward(self, conn, head, rest, send, scramble):
        first, fields = head_fields(head)
        host, port = split_target(first, fields)
        address = target_address(host)
        if address is None:
            send(b"HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
                 b"Connection: close\r\n\r\n")
            return
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        out = socket.socket(family, socket.SOCK_STREAM)
        out.settimeout(harness.SETTLE_TIMEOUT)
        try:
            if address.startswith("127."):
                out.bind((self.address, 0))
            out.connect((address, port))
        except OSError:
            out.close()
            send(b"HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
                 b"Connection: close\r\n\r\n")
            return
        with out:
            if first.startswith("CONNECT "):
                send(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if rest:
                    out.sendall(rest)
            else:
                method, target, version = first.split(" ", 2)
                if "://" in target:
                    target = "/" + target.split("://", 1)[1].partition("/")[2]
                out.sendall(f"{method} {target} {version}\r\n".encode() + head.split(b"\r\n", 1)[1] + rest)
            up = threading.Thread(target=_pipe_scrambled, args=(conn, out, scramble), daemon=True)
            up.start()
            try:
                while True:
                    data = out.recv(65536)
                    if not data:
                        break
                    send(data)
            except OSError:
                pass
            # The answer is over: the hop ends the connection, as a proxy does after
            # "Connection: close", which also ends the browser-side reader.
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            up.join(harness.STOP_TIMEOUT)

    def announce(self, directory_port, key):
        """Announces this node to the directory from its own address under key."""
        self.key = key
        body = f"port={self.port}&key={key}&ver=2.7&socks_type=0&B1={key}".encode()
        with socket.socket() as s:
            s.settimeout(10)
            s.bind((self.address, 0))
            s.connect(("127.0.0.1", directory_port))
            s.sendall(b"POST /cgi-bin/chk4update.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % len(body)
                      + body)
            while s.recv(4096):
                pass


def _pipe_scrambled(conn, out, scramble):
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            out.sendall(scramble(data))
    except OSError:
        pass
    finally:
        try:
            out.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class SocksServer(Recorder):
    """A SOCKS 4, 4A and 5 (no authentication) server on its own loopback address whose
    outgoing connections leave from that address; records each request's version and the
    destination as it was asked for (a name stays a name)."""

    def __init__(self, address):
        super().__init__()
        self.address = address
        [server] = _serve(self, [(address, 0)], self._handle)
        self.port = server.server_address[1]
        self.requests = []

    def close(self):
        _close_servers(self)

    def _handle(self, conn, peer, listen):
        rec = Record(listen, peer, owner_of("tcp", peer))
        self.add(rec)
        version = harness_read_exactly(conn, 1)
        if version == b"\x04":
            fixed = harness_read_exactly(conn, 7)
            port, ip = struct.unpack("!H4s", fixed[1:7])
            self._read_to_nul(conn)  # user id
            host = socket.inet_ntoa(ip)
            kind = "4"
            if ip[:3] == b"\0\0\0" and ip[3]:
                host, kind = self._read_to_nul(conn).decode("latin-1"), "4A"
            ok, fail = b"\0\x5a" + fixed[1:7], b"\0\x5b" + fixed[1:7]
        elif version == b"\x05":
            methods = harness_read_exactly(conn, 1)
            harness_read_exactly(conn, methods[0])
            conn.sendall(b"\x05\x00")
            req = harness_read_exactly(conn, 4)
            if req[3] == 1:
                host = socket.inet_ntoa(harness_read_exactly(conn, 4))
            elif req[3] == 3:
                host = harness_read_exactly(conn, harness_read_exactly(conn, 1)[0]).decode("latin-1")
            else:
                return
            port = struct.unpack("!H", harness_read_exactly(conn, 2))[0]
            kind = "5"
            ok = b"\x05\x00\x00\x01" + socket.inet_aton(self.address) + b"\0\0"
            fail = b"\x05\x05\x00\x01\0\0\0\0\0\0"
        else:
            return
        with self.lock:
            self.requests.append((kind, host, port))
        address = target_address(host)
        out = socket.socket()
        out.settimeout(harness.SETTLE_TIMEOUT)
        try:
            out.bind((self.address, 0))
            out.connect((address, port))
        except (OSError, TypeError):
            out.close()
            conn.sendall(fail)
            return
        with out:
            conn.sendall(ok)
            up = threading.Thread(target=_pipe, args=(conn, out), daemon=True)
            up.start()
            _pipe(out, conn)
            up.join(harness.STOP_TIMEOUT)

    @staticmethod
    def _read_to_nul(conn):
        data = b""
        while not data.endswith(b"\0") and len(data) < 256:
            chunk = conn.recv(1)
            if not chunk:
                break
            data += chunk
        return data.rstrip(b"\0")


# ---------------------------------------------------------------------------------------
# a public address


_FAR_SERVER = r"""
import socket, sys, threading, time
addresses, ports = sys.argv[1].split(","), [int(p) for p in sys.argv[2:]]
lock = threading.Lock()
def say(*words):
    with lock:  # one whole line at a time from every thread
        sys.stdout.write(" ".join(map(str, words)) + "\n")
        sys.stdout.flush()
def serve(address, port):
    deadline = time.monotonic() + 30
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    while True:
        try:
            s = socket.create_server((address, port), family=family)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    say("listening", address, port)
    while True:
        conn, peer = s.accept()
        say("connection", port, peer[0])
        try:
            conn.settimeout(5)
            if port == 25:
                conn.sendall(b"220 far mail ready\r\n")
            data = conn.recv(65536)
            if port != 25:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
                             b"Connection: close\r\n\r\nfar")
        except OSError:
            pass
        conn.close()
for a in addresses:
    for p in ports:
        threading.Thread(target=serve, args=(a, p), daemon=True).start()
while sys.stdin.read(1):
    pass
"""


class FarNet:
    """A network namespace of its own behind a veth pair: FAR there is no address of this
    machine and in no private range, so the agent takes it for a public destination. It
    listens on the given ports of FAR and of FAR6, its IPv6 address, and reports each
    connection; DEAD is an address of it where nothing listens (a connect is refused).
    NEAR, this machine's end, looks as public as a machine's address on the Internet."""

    FAR = "11.0.0.7"
    DEAD = "11.0.0.8"
    NEAR = "11.0.0.1"
    FAR6 = "2001:db8:f::7"
    NEAR6 = "2001:db8:f::1"

    def __init__(self, ports=(25, 80, 443, 8080)):
        self.lock = threading.Lock()
        self.connections = []
        cmd = ["unshare", "--net", "--", sys.executable, "-c", _FAR_SERVER, f"{self.FAR},{self.FAR6}", *map(str, ports)]
        self.process = subprocess.Popen(harness.bound_to_us(cmd), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._listening = set()
        threading.Thread(target=self._read, daemon=True).start()
        pid = str(self.process.pid)
        # unshare has made the namespace once the process runs the interpreter.
        harness.wait_until(lambda: "python" in os.readlink(f"/proc/{pid}/exe"), harness.START_TIMEOUT,
                           "the far namespace")
        for cmd in (["ip", "link", "add", "name", "mkfar0", "type", "veth", "peer", "name", "mkfar1", "netns", pid],
                    ["ip", "addr", "add", f"{self.NEAR}/24", "dev", "mkfar0"],
                    ["ip", "addr", "add", f"{self.NEAR6}/64", "dev", "mkfar0", "nodad"],
                    ["ip", "link", "set", "mkfar0", "up"],
                    ["nsenter", "-t", pid, "-n", "ip", "addr", "add", f"{self.FAR}/24", "dev", "mkfar1"],
                    ["nsenter", "-t", pid, "-n", "ip", "addr", "add", f"{self.DEAD}/24", "dev", "mkfar1"],
                    ["nsenter", "-t", pid, "-n", "ip", "addr", "add", f"{self.FAR6}/64", "dev", "mkfar1", "nodad"],
                    ["nsenter", "-t", pid, "-n", "ip", "link", "set", "mkfar1", "up"],
                    ["nsenter", "-t", pid, "-n", "ip", "link", "set", "lo", "up"]):
            subprocess.run(cmd, check=True, timeout=30, stdin=subprocess.DEVNULL)
        harness.wait_until(lambda: self._listening >= {(a, p) for a in (self.FAR, self.FAR6) for p in ports},
                           harness.START_TIMEOUT, "the far listeners")

    def _read(self):
        for line in self.process.stdout:
            words = line.decode().split()
            if words[:1] == ["listening"]:
                self._listening.add((words[1], int(words[2])))
            elif words[:1] == ["connection"]:
                with self.lock:
                    self.connections.append((int(words[1]), words[2]))

    def seen(self):
        with self.lock:
            return list(self.connections)

    def clear(self):
        with self.lock:
            self.connections.clear()

    def close(self):
        self.process.stdin.close()
        harness.stop_process(self.process)
        subprocess.run(["ip", "link", "del", "mkfar0"], stdin=subprocess.DEVNULL, capture_output=True)


def wait_quiet(seconds=0.3):
    """A short pause for connections a refused request might still make to show up."""
    time.sleep(seconds)
