"""murkelerd's upstream connections through real SOCKS servers on loopback: dante for
SOCKS 4 and SOCKS 5 with a user name and password, microsocks for SOCKS 5 with a user name
and password; the relayed bytes, and what the browser gets when the SOCKS server says no.
Behind a SOCKS 4A or 5 firewall the destination's name goes to the SOCKS server and no name
lookup leaves the agent (a recording SOCKS server of the test's own, and the sandbox's
resolver watched)."""

import ctypes
import ctypes.util
import os
import secrets
import select
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import raw_http  # noqa: E402
import sandbox  # noqa: E402
from harness import curl, wait_until, START_TIMEOUT, STOP_TIMEOUT  # noqa: E402

# Names no resolver here knows: only the recording SOCKS server can reach them.
SOCKS_ONLY = ".socks-only.invalid"

# Every name asked of the sandbox's resolver, in order.
DNS_QUERIES = []
_nxdomain_answer = sandbox.nxdomain_answer


def _query_name(query):
    labels, at = [], 12
    while at < len(query) and query[at] != 0:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    return ".".join(labels).lower()


def _recording_answer(query):
    if len(query) > 12:
        DNS_QUERIES.append(_query_name(query))
    return _nxdomain_answer(query)


sandbox.nxdomain_answer = _recording_answer  # the resolver looks it up for each query

# The SOCKS servers open their outgoing connections from this address, murkelerd from
# 127.0.0.1: the client address the web server sees tells which way a request came.
SOCKS_EXIT = "127.0.0.2"

USER, PASSWORD = "surfer", "s3cret pass"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _stat(pid):
    """(state, parent pid, start time) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None
    return fields[0], int(fields[1]), fields[19]


def children_of(pid):
    """The direct children of pid, each with its start time, so that a later check never
    mistakes a new process that got the same number for one of them."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = _stat(int(entry))
            if st and st[1] == pid:
                found.append((int(entry), st[2]))
    return found


def still_running(pid, start_time):
    """False once the process has ended; an ended one left to this process is reaped."""
    st = _stat(pid)
    if st is None or st[2] != start_time:
        return False
    if st[0] == "Z":
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass  # another process's to reap
        return False
    return True


def adopt_orphans():
    """Makes this process the one that inherits the orphans of its descendants (dante's
    helpers outlive their parent by a moment), so that it can reap them rather than leave
    them to an init that may never do so."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


class SocksServer:
    """A SOCKS server process on an OS-picked loopback port, its output in a log file;
    stopped by its PID, and its helper processes waited for."""

    name = "socks server"

    def __init__(self, workdir):
        self.workdir = workdir
        self.log_path = os.path.join(workdir, f"{self.name}.log")
        self.process = None
        self.port = None

    def command(self, port):
        raise NotImplementedError

    def start(self):
        # The port is free when picked; should someone take it before the server binds it,
        # the server fails to start and another port is tried.
        for _ in range(3):
            port = free_port()
            with open(self.log_path, "ab") as log:
                self.process = subprocess.Popen(harness.bound_to_us(self.command(port)), stdin=subprocess.DEVNULL,
                                                stdout=log, stderr=log, cwd=self.workdir)
            if self._listening(port):
                self.port = port
                return self
            self.stop()
        raise AssertionError(f"{self.name} did not start:\n{self.log()}")

    def _listening(self, port):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        if self.process is None:
            return
        helpers = children_of(self.process.pid) if self.process.poll() is None else []
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(STOP_TIMEOUT)
        # Helpers leave on their own once their parent has gone.
        try:
            wait_until(lambda: not any(still_running(*h) for h in helpers), STOP_TIMEOUT, f"{self.name}'s helpers")
        except AssertionError:
            for pid, start_time in helpers:
                if still_running(pid, start_time):
                    os.kill(pid, signal.SIGKILL)

    def log(self):
        with open(self.log_path, "r", encoding="utf-8", errors="replace") as f:
            return f.read()


class Microsocks(SocksServer):
    name = "microsocks"

    def __init__(self, workdir, user=None, password=None):
        super().__init__(workdir)
        self.user, self.password = user, password

    def command(self, port):
        cmd = ["microsocks", "-i", "127.0.0.1", "-p", str(port), "-b", SOCKS_EXIT]
        if self.user is not None:
            cmd += ["-u", self.user, "-P", self.password]
        return cmd


def password_hash(password):
    """A SHA-512 crypt hash, made by the same system library dante checks it with."""
    libcrypt = ctypes.CDLL(ctypes.util.find_library("crypt") or "libcrypt.so.1")
    libcrypt.crypt.restype = ctypes.c_char_p
    libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    hashed = libcrypt.crypt(password.encode(), f"$6${secrets.token_hex(8)}$".encode())
    assert hashed and hashed.startswith(b"$6$"), "crypt(3) gave no SHA-512 hash"
    return hashed.decode()


def dante_users_unavailable():
    """Why dante's user name method cannot be set up here, or None."""
    if os.geteuid() != 0:
        return "needs root: dante checks user names against the system password files, which the test " \
               "replaces for dante alone in a private mount namespace"
    if not shutil.which("unshare") or not os.path.exists("/etc/shadow"):
        return "needs unshare(1) and /etc/shadow to give dante its own password files"
    return None


class Dante(SocksServer):
    """danted in the foreground with one process per kind. Without users it asks for no
    authentication; with users it takes only the user name method, checked against password
    files of the test's own that are mounted over the system's in a mount namespace of
    dante's own: no account is ever added to this machine."""

    name = "danted"

    def __init__(self, workdir, users=None):
        super().__init__(workdir)
        self.users = users or {}

    def command(self, port):
        conf = os.path.join(self.workdir, "danted.conf")
        method = "username" if self.users else "none"
        with open(conf, "w") as f:
            # No user.privileged/unprivileged: dante keeps the test's own user, and with it
            # the death signal that ends it should the test runner be killed.
            f.write(f"logoutput: {self.log_path}\n"
                    f"internal: 127.0.0.1 port = {port}\n"
                    f"external: {SOCKS_EXIT}\n"
                    "clientmethod: none\n"
                    f"socksmethod: {method}\n"
                    "client pass { from: 127.0.0.0/8 to: 127.0.0.0/8 log: error }\n"
                    "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 log: connect error }\n")
        danted = ["danted", "-f", conf, "-N", "1", "-p", os.path.join(self.workdir, "danted.pid")]
        if not self.users:
            return danted
        passwd = os.path.join(self.workdir, "passwd")
        shadow = os.path.join(self.workdir, "shadow")
        with open("/etc/passwd") as f:
            system_users = f.read()
        with open(passwd, "w") as f:
            f.write(system_users.rstrip("\n") + "\n")
            for i, name in enumerate(self.users):
                f.write(f"{name}:x:{60000 + i}:{60000 + i}::/nonexistent:/usr/sbin/nologin\n")
        fd = os.open(shadow, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            for name, password in self.users.items():
                f.write(f"{name}:{password_hash(password)}:19000:0:99999:7:::\n")
        return sandbox.with_files_replaced({"/etc/passwd": passwd, "/etc/shadow": shadow}, danted)


class RecordingSocks:
    """A SOCKS 4, 4A and 5 server (the user name method when offered) that records what it
    is asked for: (version, by name, host, port). Names ending in SOCKS_ONLY stand for
    127.0.0.1; the connection is then relayed to the host and port asked for."""

    def __init__(self):
        self.requests = []
        outer = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                outer._handle(self.request)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    @staticmethod
    def _exact(sock, n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("client left")
            data += chunk
        return data

    @classmethod
    def _to_zero(cls, sock):
        data = b""
        while (c := cls._exact(sock, 1)) != b"\0":
            data += c
        return data.decode()

    def _negotiate(self, c):
        version = self._exact(c, 1)[0]
        if version == 4:
            _, port, address = struct.unpack("!BH4s", self._exact(c, 7))
            self._to_zero(c)  # user id
            by_name = address[:3] == b"\0\0\0" and address[3] != 0
            host = self._to_zero(c) if by_name else socket.inet_ntoa(address)
            self.requests.append((4, by_name, host, port))
            return host, port, lambda ok: c.sendall(bytes([0, 0x5A if ok else 0x5B]) + bytes(6))
        methods = self._exact(c, self._exact(c, 1)[0])
        if 2 in methods:
            c.sendall(b"\x05\x02")
            self._exact(c, self._exact(c, 2)[1])
            self._exact(c, self._exact(c, 1)[0])
            c.sendall(b"\x01\x00")
        else:
            c.sendall(b"\x05\x00")
        kind = self._exact(c, 4)[3]
        if kind == 3:
            host, by_name = self._exact(c, self._exact(c, 1)[0]).decode(), True
        else:
            host, by_name = socket.inet_ntoa(self._exact(c, 4)), False
        port = struct.unpack("!H", self._exact(c, 2))[0]
        self.requests.append((5, by_name, host, port))
        return host, port, lambda ok: c.sendall(bytes([5, 0 if ok else 5, 0, 1]) + bytes(6))

    def _handle(self, c):
        try:
            host, port, answer = self._negotiate(c)
        except (ConnectionError, OSError, IndexError, struct.error):
            return
        target = "127.0.0.1" if host.endswith(SOCKS_ONLY) else host
        try:
            upstream = socket.create_connection((target, port), timeout=5)
        except OSError:
            answer(False)
            return
        answer(True)
        with upstream:
            ends = {c: upstream, upstream: c}
            while ends:
                readable, _, _ = select.select(list(ends), [], [], 10)
                if not readable:
                    return
                for sock in readable:
                    data = sock.recv(65536)
                    if data:
                        ends[sock].sendall(data)
                    else:
                        ends[sock].shutdown(socket.SHUT_WR)
                        del ends[sock]


class SocksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        adopt_orphans()
        cls.root = tempfile.mkdtemp(prefix="web-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        cls.files = {}
        # Empty, around one relay read, and many reads long.
        for size in (0, 4095, 4096, 700_000):
            data = os.urandom(size)
            name = f"f{size}.bin"
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(data)
            cls.files[name] = data
        # What the node directory answers.
        os.makedirs(os.path.join(cls.root, "cgi-bin"))
        with open(os.path.join(cls.root, "cgi-bin", "show.cgi"), "w") as f:
            f.write("<VER>2.7</VER><START>10.0.0.1-14000-KEYA-2.7-0-0<br>10.0.0.2-14000-KEYB-2.7-0-0<br>")
        cls.web = harness.WebServer(cls.root)
        cls.addClassCleanup(cls.web.close)

    def setUp(self):
        self.web.clear()
        self.clients = []
        self.web.gate = lambda handler: self.clients.append(handler.client_address[0])
        self.workdir = tempfile.mkdtemp(prefix="socks-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.agents = []

    def tearDown(self):
        self.web.gate = None
        for agent in self.agents:
            agent.assert_clean_exit()  # stopped while the SOCKS server still runs

    def server(self, server):
        self.addCleanup(server.stop)
        return server.start()

    def agent(self, **settings):
        """murkelerd with the given stored settings: started once on a fresh home to write
        its store, stopped, the store edited, started again."""
        agent = harness.Murkelerd(verbosity=2)
        self.addCleanup(agent.cleanup)
        agent.prepare(settings).start()
        self.agents.append(agent)
        return agent

    def socks_agent(self, socks_type, server, login="", password=""):
        return self.agent(socks_type=socks_type, socks_addr="127.0.0.1", socks_port=str(server.port),
                          socks_login=login, socks_pass=password)

    def url(self, path, port=None):
        return f"http://127.0.0.1:{port or self.web.port}{path}"

    def assert_relays_through_socks(self, agent):
        """GETs and a POST, byte-exact, all reaching the web server from the SOCKS server."""
        for name, data in self.files.items():
            with self.subTest(file=name):
                r = curl(agent.proxy, "-w", "\n%{http_code}", self.url("/" + name))
                self.assertEqual(r.returncode, 0, r.stderr)
                body, _, status = r.stdout.rpartition(b"\n")
                self.assertEqual(int(status), 200)
                self.assertEqual(len(body), len(data))
                self.assertTrue(body == data, "body differs")
        path = os.path.join(self.workdir, "upload")
        upload = os.urandom(300_000)
        with open(path, "wb") as f:
            f.write(upload)
        r = curl(agent.proxy, "--data-binary", "@" + path, "-H", "Content-Type: application/octet-stream",
                 self.url("/echo"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout == upload, f"echo differs: {len(r.stdout)} of {len(upload)} bytes")
        self.assertEqual(set(self.clients), {SOCKS_EXIT}, "some requests did not come through the SOCKS server")

    def assert_refused(self, agent, port, error_text):
        """A request to port gets the SOCKS error as a complete 502 answer, and only that;
        its session ends, logging the error, and the web server sees nothing."""
        raw, reset = raw_http.exchange(agent.port, (f"GET {self.url('/f4095.bin', port)} HTTP/1.1\r\n"
                                                    f"Host: 127.0.0.1:{port}\r\n\r\n").encode())
        self.assertFalse(reset, raw)
        response = raw_http.assert_complete(self, raw, "HTTP/1.0 502 Bad Gateway")
        self.assertIn(f": {error_text}.</H3>".encode(), response.body)
        [session] = agent.sessions_matching(f'Analyse "Host: 127.0.0.1:{port}"')
        agent.wait_session_destroyed(session)
        harness.assert_logs_real_error(self, agent, session, error_text)
        self.assertEqual(self.web.requests(), [])

    # -- SOCKS 4 ---------------------------------------------------------------------------

    def test_socks4_through_dante(self):
        dante = self.server(Dante(self.workdir))
        agent = self.socks_agent(1, dante, login="surfer")  # the login is the SOCKS 4 user id
        self.assert_relays_through_socks(agent)

    def test_socks4_rejection_reaches_the_browser_as_502(self):
        # dante answers a connection it could not make with "rejected or failed".
        dante = self.server(Dante(self.workdir))
        agent = self.socks_agent(1, dante)
        refusing = harness.RefusingPort()
        self.addCleanup(refusing.close)
        self.assert_refused(agent, refusing.port, "request rejected or failed")

    # -- SOCKS 5 with user name and password -------------------------------------------

    def test_socks5_with_password_through_microsocks(self):
        ms = self.server(Microsocks(self.workdir, USER, PASSWORD))
        agent = self.socks_agent(2, ms, USER, PASSWORD)
        self.assert_relays_through_socks(agent)

    def test_socks5_with_password_through_dante(self):
        reason = dante_users_unavailable()
        if reason:
            self.skipTest(reason)
        dante = self.server(Dante(self.workdir, {USER: PASSWORD}))
        agent = self.socks_agent(2, dante, USER, PASSWORD)
        self.assert_relays_through_socks(agent)

    def test_socks5_refusals_reach_the_browser_as_502_and_end_the_session(self):
        cases = [
            ("wrong password", lambda: Microsocks(self.workdir, USER, PASSWORD), USER, "not " + PASSWORD,
             "socks authentication failed"),
            ("unknown user", lambda: Microsocks(self.workdir, USER, PASSWORD), "intruder", PASSWORD,
             "socks authentication failed"),
            # The program's SOCKS 5 offers only user name and password.
            ("server without authentication", lambda: Microsocks(self.workdir), USER, PASSWORD,
             "authentification method not acceptable"),
        ]
        if not dante_users_unavailable():
            cases.append(("wrong password, dante", lambda: Dante(self.workdir, {USER: PASSWORD}), USER, "nope",
                          "socks authentication failed"))
        for label, make, login, password, text in cases:
            with self.subTest(label):
                self.web.clear()
                server = make()
                self.server(server)
                agent = self.socks_agent(2, server, login, password)
                self.assert_refused(agent, self.web.port, text)
                self.assertTrue(agent.alive(), agent.log_tail())
                agent.assert_clean_exit()
                server.stop()

    # -- names: SOCKS 4A and 5 get them, SOCKS 4 looks them up here -------------------

    def recording_socks(self):
        socks = RecordingSocks()
        self.addCleanup(socks.close)
        return socks

    def test_socks_4a_and_5_are_given_the_destinations_name_and_no_lookup_leaves_the_agent(self):
        name = "web" + SOCKS_ONLY
        for socks_type, version in ((3, 4), (2, 5)):
            with self.subTest(socks_type=socks_type):
                self.web.clear()
                socks = self.recording_socks()
                agent = self.socks_agent(socks_type, socks, USER, PASSWORD)
                del DNS_QUERIES[:]
                r = curl(agent.proxy, f"http://{name}:{self.web.port}/f4096.bin")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout == self.files["f4096.bin"], "body differs")
                # The online services went the same way, by the directory's name.
                self.assertIn((version, True, name, self.web.port), socks.requests)
                self.assertTrue(all(r[:2] == (version, True) for r in socks.requests), socks.requests)
                self.assertNotIn(name, DNS_QUERIES, "the destination's name was looked up")
                agent.assert_clean_exit()

    def test_socks_4_carries_addresses_only_so_the_name_is_looked_up_here(self):
        name = "web" + SOCKS_ONLY
        socks = self.recording_socks()
        agent = self.socks_agent(1, socks)
        del DNS_QUERIES[:]
        raw, _ = raw_http.exchange(agent.port, f"GET http://{name}:{self.web.port}/ HTTP/1.1\r\n"
                                               f"Host: {name}:{self.web.port}\r\n\r\n".encode())
        raw_http.assert_complete(self, raw, "HTTP/1.0 502 Bad Gateway")
        self.assertIn(name, DNS_QUERIES)
        self.assertNotIn(name, [r[2] for r in socks.requests])

    def test_the_node_list_comes_through_socks_4a_and_5_by_the_directorys_name(self):
        directory = "directory" + SOCKS_ONLY
        for socks_type, version in ((3, 4), (2, 5)):
            with self.subTest(socks_type=socks_type):
                socks = self.recording_socks()
                agent = harness.Murkelerd(verbosity=1, args=["/NEWHOST", f"{directory}:{self.web.port}"])
                self.addCleanup(agent.cleanup)
                agent.prepare({"socks_type": socks_type, "socks_addr": "127.0.0.1", "socks_port": str(socks.port),
                               "socks_login": USER, "socks_pass": PASSWORD})
                agent.args.append("--node-list")
                del DNS_QUERIES[:]
                agent.start()
                wait_until(lambda: "Node list: successful! #2" in agent.log(), 30,
                           lambda: "the node list:\n" + agent.log_tail())
                self.assertIn((version, True, directory, self.web.port), socks.requests)
                self.assertTrue(all(r[1] for r in socks.requests), socks.requests)
                self.assertNotIn(directory, DNS_QUERIES, "the directory's name was looked up")
                agent.assert_clean_exit()

    # -- no SOCKS --------------------------------------------------------------------------

    def test_socks_type_0_goes_direct_whatever_address_is_stored(self):
        counter = harness.ConnectionCounter()
        self.addCleanup(counter.close)
        agent = self.agent(socks_type=0, socks_addr="127.0.0.1", socks_port=str(counter.port), socks_login=USER,
                           socks_pass=PASSWORD)
        r = curl(agent.proxy, self.url("/f4096.bin"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout == self.files["f4096.bin"], "body differs")
        self.assertEqual(self.clients, ["127.0.0.1"])
        self.assertEqual(counter.count(), 0, "murkelerd connected to the stored SOCKS address")


if __name__ == "__main__":
    harness.main()
