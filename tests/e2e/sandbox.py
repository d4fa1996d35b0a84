"""The end-to-end tests' own network: a network namespace with loopback only, and a
resolver on loopback that knows no name.

Nothing a test starts (murkelerd, curl, Chromium and its background services) can send a
packet off this machine, DNS included, and a name that does not exist fails at once as
"not found" rather than as the "try again" of a machine without a network. /etc/hosts stays
as it is, so localhost resolves.
"""

import fcntl
import os
import shlex
import socket
import socketserver
import struct
import subprocess
import sys
import threading

_MARK = "MURKELER_E2E_SANDBOX"  # set once the test process runs inside
RESOLV_CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "resolv.conf")
RESOLVER = ("127.0.0.1", 53)  # where RESOLV_CONF points


def with_files_replaced(files, cmd, *unshare_options):
    """cmd run in a mount namespace of its own in which each file {target: replacement} is
    bind-mounted over its target; the machine's files stay untouched. unshare and sh exec
    what follows, so the PID stays cmd's."""
    mounts = [f"mount --bind {shlex.quote(src)} {shlex.quote(dst)}" for dst, src in files.items()]
    script = " && ".join(mounts + [f"exec {shlex.join(cmd)}"])
    return ["unshare", *unshare_options, "--mount", "--propagation", "private", "--", "sh", "-c", script]


def enter():
    """Re-executes this test program inside a new network and mount namespace, unless it
    already runs there; inside, brings loopback up and starts the resolver. Ends the process
    with a message when the namespace cannot be made: running outside would let the tests
    reach the network."""
    if os.environ.get(_MARK) != "1":
        probe = subprocess.run(["unshare", "--net", "--mount", "true"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if probe.returncode != 0:
            sys.exit("end-to-end tests run in a loopback-only network namespace, and unshare(1) could not make "
                     f"one (run them as root):\n{probe.stdout.decode(errors='replace')}")
        os.environ[_MARK] = "1"
        cmd = with_files_replaced({"/etc/resolv.conf": RESOLV_CONF},
                                  [sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]], "--net")
        sys.stdout.flush()
        sys.stderr.flush()
        os.execvp(cmd[0], cmd)
    _bring_loopback_up()
    interfaces = sorted(name for _, name in socket.if_nameindex())
    if interfaces != ["lo"]:
        sys.exit(f"not in a loopback-only network namespace: interfaces {interfaces}")
    _start_resolver()
    try:
        socket.getaddrinfo("no-such-host.invalid", 80)
        sys.exit("the sandbox's resolver answered for no-such-host.invalid")
    except socket.gaierror as e:
        if e.errno != socket.EAI_NONAME:
            sys.exit(f"the sandbox's resolver does not answer \"not found\": {e}")


def _bring_loopback_up():
    # A new network namespace starts with lo down. SIOCGIFFLAGS / SIOCSIFFLAGS on a
    # struct ifreq (name, flags, padding to 40 bytes) need no tool beyond Python.
    ifreq = "16sh22x"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack(ifreq, fcntl.ioctl(s, 0x8913, struct.pack(ifreq, b"lo", 0)))[1]
        fcntl.ioctl(s, 0x8914, struct.pack(ifreq, b"lo", flags | 0x1))  # IFF_UP


# ---------------------------------------------------------------------------------------
# resolver


def nxdomain_answer(query):
    """The answer "no such name" to a DNS query: its id, opcode, recursion flag and first
    question, no records; None for what is not a query."""
    if len(query) < 12:
        return None
    ident, flags, questions = struct.unpack("!HHH", query[:6])
    if flags & 0x8000:
        return None
    end = 12
    if questions:
        while end < len(query) and query[end] != 0:
            end += 1 + query[end]
        end += 5  # the root label, type and class
        if end > len(query):
            return None
    answer_flags = 0x8000 | (flags & 0x7900) | 0x0080 | 3  # QR, opcode and RD kept, RA, NXDOMAIN
    return struct.pack("!HHHHHH", ident, answer_flags, min(questions, 1), 0, 0, 0) + query[12:end]


# Names a test has the resolver answer: {name: state}, where state["pick"](n) gives the
# answer to the n-th lookup of the name (counted from 1): an address text of either family,
# a list of such texts, or None for "not found". Every other name stays unknown.
#
# One lookup of both families is two queries (A and AAAA) from the same client socket; they
# share one n and count once, so a test that counts lookups counts what a program asked for,
# however many record types its resolver sends for it.
_answers = {}
_answers_lock = threading.Lock()


def answer_name(name, pick):
    """From now on, queries for name are answered by pick (see _answers): A records for its
    IPv4 addresses, AAAA records for its IPv6 ones, no data for a type it has none of.
    Returns a function that tells how many lookups of it came so far."""
    state = {"count": 0, "pick": pick, "open": {}}
    with _answers_lock:
        _answers[name.lower().rstrip(".")] = state
    return lambda: state["count"]


def _question_name(query):
    labels, at = [], 12
    while at < len(query) and query[at] != 0:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    return ".".join(labels).lower(), query[at + 1:at + 3]


def _lookup_number(state, qtype, client):
    """The number of the lookup a query belongs to: the one this client socket has open, if
    it has not asked this type in it yet; else a new lookup."""
    current = state["open"].get(client)
    if current is not None and qtype not in current["types"]:
        current["types"].add(qtype)
        return current["n"]
    state["count"] += 1
    state["open"][client] = {"n": state["count"], "types": {qtype}}
    return state["count"]


A, AAAA = b"\x00\x01", b"\x00\x1c"


def _records(qtype, addresses):
    """The answer records of a type for the picked addresses (the name by pointer)."""
    records = []
    for text in addresses:
        if qtype == A and ":" not in text:
            records.append(b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 0, 4) + socket.inet_aton(text))
        elif qtype == AAAA and ":" in text:
            records.append(b"\xc0\x0c" + struct.pack("!HHIH", 28, 1, 0, 16) + socket.inet_pton(socket.AF_INET6, text))
    return records


def resolver_answer(query, client=None):
    """The resolver's answer to a query: the addresses for a name a test set up, else "no
    such name"."""
    if len(query) >= 12 and struct.unpack("!H", query[4:6])[0] == 1 and not query[2] & 0x80:
        name, qtype = _question_name(query)
        with _answers_lock:
            state = _answers.get(name)
            if state is not None:
                picked = state["pick"](_lookup_number(state, qtype, client))
        if state is not None and picked is not None:
            head = nxdomain_answer(query)
            if head is None:
                return None
            flags = struct.unpack("!H", head[2:4])[0] & ~0x000F  # no error
            records = _records(qtype, [picked] if isinstance(picked, str) else list(picked))
            return head[:2] + struct.pack("!HHHHH", flags, 1, len(records), 0, 0) + head[12:] + b"".join(records)
    return nxdomain_answer(query)


# Every query the resolver got, as (name, client address), in order; and a hook that, when
# set, is called with (query, client address) before the answer goes out (while the asking
# socket is still open) and may return an answer of its own instead of the usual one.
QUERIES = []
query_hook = None


def query_name(query):
    """The first question's name of a DNS query, lower case; "" when there is none."""
    labels, i = [], 12
    while i < len(query) and query[i] != 0 and len(labels) < 128:
        labels.append(query[i + 1:i + 1 + query[i]].decode("latin-1"))
        i += 1 + query[i]
    return ".".join(labels).lower()


def _answer(query, client_address):
    QUERIES.append((query_name(query), client_address))
    hook = query_hook
    return (hook and hook(query, client_address)) or resolver_answer(query, client_address)


class _UdpHandler(socketserver.BaseRequestHandler):
    def handle(self):
        query, sock = self.request
        answer = _answer(query, self.client_address)
        if answer:
            sock.sendto(answer, self.client_address)


class _TcpHandler(socketserver.StreamRequestHandler):
    def handle(self):
        # Messages over TCP carry a two-byte length each; several may share a connection.
        while (prefix := self.rfile.read(2)) and len(prefix) == 2:
            query = self.rfile.read(struct.unpack("!H", prefix)[0])
            answer = _answer(query, self.client_address)
            if not answer:
                return
            self.wfile.write(struct.pack("!H", len(answer)) + answer)


class _TcpServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def _start_resolver():
    # Daemon threads: the resolver lives exactly as long as the test process.
    for server in (socketserver.ThreadingUDPServer(RESOLVER, _UdpHandler), _TcpServer(RESOLVER, _TcpHandler)):
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()


# ---------------------------------------------------------------------------------------
# runner


def main(argv):
    """`sandbox.py CMD ARGS...`: runs one program inside the sandbox and exits with its
    status, for tests (the desktop windows, say) that are not written in Python but whose
    agent could otherwise reach for its online services, and for the whole CTest run."""
    if not argv:
        sys.exit("usage: sandbox.py CMD [ARGS...]")
    enter()
    sys.stdout.flush()
    # A suite started from here (scripts/test runs the whole CTest run inside) makes a
    # namespace and a resolver of its own, whose query log is then only its own.
    env = {k: v for k, v in os.environ.items() if k != _MARK}
    sys.exit(subprocess.run(argv, stdin=subprocess.DEVNULL, env=env).returncode)


if __name__ == "__main__":
    main(sys.argv[1:])
