"""murkeler-directory end to end: the real program on loopback, announcements and node-list
requests sent byte for byte as an agent sends them, scripted nodes that answer "GET info".

Runs in the end-to-end tests' loopback-only network namespace (tests/e2e/sandbox.py), so it
needs root. Ports are picked by the OS; every wait is bounded and polls; every process and
server started here is stopped here, the directory by its PID.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import socketserver
import sqlite3
import subprocess
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import sandbox  # noqa: E402
from harness import wait_until  # noqa: E402

DIRECTORY = None  # set by main() from --directory
START_TIMEOUT = 30
STOP_TIMEOUT = 30
SETTLE_TIMEOUT = 60

ACCEPT = ("image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/vnd.ms-powerpoint, "
          "application/vnd.ms-excel, application/msword, application/pdf, */*")
USER_AGENT = "Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)"
AGENT_INFO = b"<VER>2.7</VER>+crlf" + b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<Number of active Nodes>0\r\n"


# ---------------------------------------------------------------------------------------
# the agent's side of the exchanges


def exchange(port, request, source="127.0.0.1", timeout=10):
    """Sends request from source to the directory and reads until the directory closes, as
    the agent does; returns (status, headers {lower name: value}, body bytes)."""
    target = "::1" if ":" in source else "127.0.0.1"
    with socket.create_connection((target, port), timeout, source_address=(source, 0)) as s:
        s.sendall(request)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def agent_get(port, path, source="127.0.0.1"):
    return exchange(port, (f"GET {path} HTTP/1.0\r\nAccept: {ACCEPT}\r\nAccept-Language: de\r\n"
                           f"Accept-Encoding: gzip, deflate\r\nUser-Agent: {USER_AGENT}\r\nHost: 127.0.0.1:{port}\r\n"
                           "Proxy-Connection: no-cache\r\nPragma: Keep-Alive\r\n\r\n").encode(), source)


def agent_post(port, body, source="127.0.0.1", path="/cgi-bin/chk4update.cgi"):
    body = body.encode() if isinstance(body, str) else body
    head = (f"POST {path} HTTP/1.1\r\nAccept: {ACCEPT}\r\nReferer: \r\nAccept-Language: de\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nAccept-Encoding: gzip, deflate\r\n"
            f"User-Agent: {USER_AGENT}\r\nHost: 127.0.0.1:{port}\r\nContent-Length: {len(body)}\r\n"
            "Proxy-Connection: no-cache\r\nPragma: Keep-Alive\r\n\r\n")
    return exchange(port, head.encode() + body, source)


def announce(port, node_port, key, source="127.0.0.1", ver="2.7", socks_type="0", extra=""):
    return agent_post(port, f"port={node_port}&key={key}&ver={ver}&socks_type={socks_type}&B1={key}{extra}", source)


def node_rows(port, path="/cgi-bin/show.cgi?v=2.7", source="127.0.0.1"):
    """The node list as the agent reads it: version, rows."""
    status, _, body = agent_get(port, path, source)
    assert status == 200, status
    text = body.decode("latin-1")
    m = re.fullmatch(r"<VER>(.*?)</VER><START>(.*)", text, re.S)
    assert m, text
    rows = m.group(2).split("<br>")
    assert rows[-1] == "", text  # every row ended by <br>
    return m.group(1), rows[:-1]


# ---------------------------------------------------------------------------------------
# processes and scripted nodes


class Directory:
    """One murkeler-directory process with its own folder, stderr in a log file."""

    LISTENING = re.compile(r"murkeler-directory: listening on port (\d+)")

    def __init__(self, *args):
        self.workdir = tempfile.mkdtemp(prefix="murkeler-directory-e2e-")
        self.db = os.path.join(self.workdir, "nodes.db")
        self.args = list(args)
        # A command that execs the directory in the end (prlimit, say): its PID stays the
        # directory's.
        self.launcher = []
        self.process = None
        self.port = None
        self.log_path = os.path.join(self.workdir, "directory.log")

    def start(self):
        offset = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
        with open(self.log_path, "ab") as log:
            cmd = ["setpriv", "--pdeathsig", "KILL", "--", *self.launcher, DIRECTORY, "--port", "0", "--db", self.db,
                   *self.args]
            self.process = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=self.workdir)

        def listening():
            if self.process.poll() is not None:
                raise AssertionError(f"murkeler-directory exited with {self.process.returncode}:\n{self.log()}")
            m = self.LISTENING.search(self.log()[offset:])
            return m and int(m.group(1))

        self.port = wait_until(listening, START_TIMEOUT, "the directory to listen")
        return self

    def stop(self, sig=signal.SIGTERM):
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(STOP_TIMEOUT)
        return self.process.returncode

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def log(self):
        with open(self.log_path, "r", encoding="utf-8", errors="replace") as f:
            return f.read()

    def stored(self):
        """(address, port, key) of every stored node, read from the table itself."""
        with sqlite3.connect(f"file:{self.db}?mode=ro", uri=True) as db:
            return sorted(db.execute("SELECT address, port, key FROM nodes").fetchall())


class ScriptedNode(socketserver.ThreadingTCPServer):
    """A node stand-in on address: answers "GET info" as an agent does, keeps the first
    lines it was sent."""

    daemon_threads = True

    def __init__(self, address):
        self.requests = []
        self.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET

        class Handler(socketserver.BaseRequestHandler):
            def handle(handler):
                handler.request.settimeout(5)
                line = b""
                while b"\n" not in line and len(line) < 1024:
                    chunk = handler.request.recv(1024)
                    if not chunk:
                        break
                    line += chunk
                self.requests.append(line)
                handler.request.sendall(AGENT_INFO)

        super().__init__((address, 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server_address[1]

    def stop(self):
        self.shutdown()
        self.server_close()
        self.thread.join()


# ---------------------------------------------------------------------------------------
# tests


class DirectoryTest(unittest.TestCase):
    def start_directory(self, *args):
        d = Directory(*args)
        self.addCleanup(d.cleanup)
        return d.start()

    def start_node(self, address):
        node = ScriptedNode(address)
        self.addCleanup(lambda: node.stop() if node.thread.is_alive() else None)
        return node

    def test_two_nodes_are_listed_once_reached_and_a_stopped_one_is_marked_then_forgotten(self):
        d = self.start_directory("--probe-interval", "0.2", "--probe-timeout", "2", "--expiry", "6")
        a, b = self.start_node("127.0.0.1"), self.start_node("127.0.0.2")
        # Announced from 127.0.0.1 and 127.0.0.2: the rows carry the peer addresses, whatever
        # the form claims.
        self.assertEqual(announce(d.port, a.port, "KEYA")[2], b"success")
        self.assertEqual(announce(d.port, b.port, "KEYB", source="127.0.0.2", socks_type="2",
                                  extra="&address=10.9.9.9&ip=10.9.9.9")[2], b"success")
        row_a = f"127.0.0.1-{a.port}-KEYA-2.7-0"
        row_b = f"127.0.0.2-{b.port}-KEYB-2.7-2"
        wait_until(lambda: node_rows(d.port) == ("2.7", [row_a + "-0", row_b + "-0"]), SETTLE_TIMEOUT,
                   lambda: f"both nodes listed, have {node_rows(d.port)}")
        self.assertEqual(a.requests[0], b"GET info\r\n")

        # B stops and no longer announces; A keeps announcing as an agent does.
        b.stop()
        def b_is(expected):
            announce(d.port, a.port, "KEYA")
            return node_rows(d.port)[1] == expected
        wait_until(lambda: b_is([row_a + "-0", row_b + "-1"]), SETTLE_TIMEOUT, "B marked unreachable")
        wait_until(lambda: b_is([row_a + "-0"]), SETTLE_TIMEOUT, "B forgotten after the expiry")

        # A restart keeps A, listed at once from the table.
        announce(d.port, a.port, "KEYA")
        self.assertEqual(d.stop(), 0)
        d.start()
        self.assertEqual(node_rows(d.port), ("2.7", [row_a + "-0"]))
        # A restarted node: the new key replaces the old one in the same row.
        announce(d.port, a.port, "NEWKEY")
        wait_until(lambda: node_rows(d.port)[1] == [f"127.0.0.1-{a.port}-NEWKEY-2.7-0-0"], SETTLE_TIMEOUT,
                   lambda: f"the new key listed, have {node_rows(d.port)}")
        self.assertEqual(d.stored(), [("127.0.0.1", a.port, "NEWKEY")])
        self.assertEqual(d.stop(signal.SIGINT), 0)

    def test_a_node_announcing_over_ipv6_is_probed_there_and_listed_in_the_ipv6_row_form(self):
        d = self.start_directory("--bind", "::", "--probe-interval", "0.2", "--probe-timeout", "2")
        v6, v4 = self.start_node("::1"), self.start_node("127.0.0.1")
        self.assertEqual(announce(d.port, v6.port, "KEYSIX", source="::1")[2], b"success")
        # On the dual-stack listener an IPv4 node is still listed by its IPv4 address.
        self.assertEqual(announce(d.port, v4.port, "KEYFOUR")[2], b"success")
        rows = [f"[::1]-{v6.port}-KEYSIX-2.7-0-2--0", f"127.0.0.1-{v4.port}-KEYFOUR-2.7-0-0"]
        wait_until(lambda: sorted(node_rows(d.port, source="::1")[1]) == sorted(rows), SETTLE_TIMEOUT,
                   lambda: f"both nodes listed, have {node_rows(d.port)}")
        self.assertEqual(v6.requests[0], b"GET info\r\n")
        self.assertEqual(d.stored(), sorted([("::1", v6.port, "KEYSIX"), ("127.0.0.1", v4.port, "KEYFOUR")]))
        self.assertRegex(d.log(), r"(?m)^murkeler-directory: ::1 POST /cgi-bin/chk4update\.cgi 200$")
        # The operators' list answers ::1 as the machine itself.
        status, _, body = agent_get(d.port, "/full-list", source="::1")
        self.assertEqual(status, 200)
        self.assertIn(rows[0].encode() + b"<br>", body)

        # Once the node stops answering, the status in field 7 says so; field 5 stays "2".
        v6.stop()
        wait_until(lambda: announce(d.port, v4.port, "KEYFOUR") and
                   f"[::1]-{v6.port}-KEYSIX-2.7-0-2--1" in node_rows(d.port)[1], SETTLE_TIMEOUT,
                   lambda: f"the IPv6 node marked unreachable, have {node_rows(d.port)}")

    def test_replies_are_what_the_agent_reads(self):
        plist = b"1.2.3.4:8080\r\n5.6.7.8:3128\r\n" * 50
        d = self.start_directory("--list-file", "plist.dat", "--probe-interval", "3600")
        with open(os.path.join(d.workdir, "plist.dat"), "wb") as f:
            f.write(plist)
        status, headers, body = agent_get(d.port, "/plist.dat")
        self.assertEqual((status, body), (200, plist))
        self.assertNotIn("content-encoding", headers)  # the agent asks for gzip but stores bytes as they come
        self.assertEqual(agent_get(d.port, "/cgi-bin/show.cgi?anything")[2], b"<VER>2.7</VER><START>")

        for ver, reply in (("2.6", b"success available"), ("2.7", b"success"), ("2.10", b"success"),
                           ("2.7.1", b"success"), ("Beta 1.3", b"success available")):
            status, headers, body = announce(d.port, 14000, "KEY", ver=ver)
            self.assertEqual((status, body), (200, reply), ver)
            self.assertNotIn("content-encoding", headers)
        requests = len(re.findall(r"^murkeler-directory: 127\.0\.0\.1 POST /cgi-bin/chk4update\.cgi 200$", d.log(), re.M))
        self.assertEqual(requests, 5)

        os.remove(os.path.join(d.workdir, "plist.dat"))
        self.assertEqual(agent_get(d.port, "/plist.dat")[0], 404)

    def test_every_path_and_the_version_can_be_set(self):
        d = self.start_directory("--list-file", "/nonexistent", "--newest-version", "2.10", "--list-path", "/l.txt",
                                 "--show-path", "/nodes", "--announce-path", "/hello", "--probe-interval", "3600")
        self.assertEqual(agent_get(d.port, "/nodes")[2], b"<VER>2.10</VER><START>")
        self.assertEqual(agent_post(d.port, "port=1&key=K&ver=2.7&socks_type=0&B1=K", path="/hello")[2],
                         b"success available")
        for status, got in ((404, agent_get(d.port, "/cgi-bin/show.cgi")),
                            (404, agent_get(d.port, "/plist.dat")),
                            (404, agent_get(d.port, "/l.txt")),  # the file is missing
                            (404, agent_get(d.port, "/hello")),
                            (404, agent_post(d.port, "port=2&key=K&ver=2.7&socks_type=0&B1=K"))):
            self.assertEqual(got[0], status)
        self.assertEqual(d.stored(), [("127.0.0.1", 1, "K")])

    def test_bad_input_gets_clear_errors_and_stores_nothing(self):
        d = self.start_directory("--probe-interval", "3600")
        good = "port=14000&key=GOOD&ver=2.7&socks_type=0&B1=GOOD"
        for body, status, reason in (
                ("port=14000&key=" + "A" * 5000 + "&ver=2.7&socks_type=0&B1=A", 413, b""),
                ("port=14000&key=KEY&ver=2.7&socks_type=0", 400, b"B1 missing"),
                ("", 400, b"port missing"),
                ("port=14000&key=KE-Y&ver=2.7&socks_type=0&B1=KE-Y", 400, b"'-' in field key"),
                ("port=14000&key=KEY&ver=2-7&socks_type=0&B1=KEY", 400, b"'-' in field ver"),
                ("port=99999&key=KEY&ver=2.7&socks_type=0&B1=KEY", 400, b"port"),
                ("port=14000&key=KEY<br>X&ver=2.7&socks_type=0&B1=KEY<br>X", 400, b"key"),
                (b"port=14000&key=K\xffY&ver=2.7&socks_type=0&B1=K\xffY", 400, b"key"),
                (good, 200, b"success")):
            got_status, _, got_body = agent_post(d.port, body)
            self.assertEqual(got_status, status, body[:80])
            self.assertIn(reason, got_body, body[:80])
        # A head without a body length, and bytes that are no HTTP at all.
        self.assertEqual(exchange(d.port, b"POST /cgi-bin/chk4update.cgi HTTP/1.1\r\nHost: x\r\n\r\n")[0], 400)
        self.assertEqual(exchange(d.port, b"GET info\r\n\r\n")[0], 400)
        self.assertEqual(d.stored(), [("127.0.0.1", 14000, "GOOD")])
        self.assertIn("127.0.0.1 POST /cgi-bin/chk4update.cgi 400 (bad announcement: '-' in field key)\n", d.log())

        # Thousands of announcements from one address for ports where nothing answers end in a
        # bounded number of rows, and keep neither that address nor others from adding a
        # node that works.
        statuses = {}
        for port in range(20000, 22000):
            status = announce(d.port, port, "FLOOD", source="127.0.0.3")[0]
            statuses[status] = statuses.get(status, 0) + 1
        self.assertEqual(statuses, {200: 2000})
        self.assertEqual(len([row for row in d.stored() if row[0] == "127.0.0.3"]), 8)
        node = self.start_node("127.0.0.3")
        self.assertEqual(announce(d.port, node.port, "WORKS", source="127.0.0.3")[2], b"success")
        wait_until(lambda: f"127.0.0.3-{node.port}-WORKS-2.7-0-0" in node_rows(d.port)[1], SETTLE_TIMEOUT,
                   lambda: f"the working node listed, have {node_rows(d.port)}")
        self.assertEqual(announce(d.port, 14001, "OTHER", source="127.0.0.4")[2], b"success")
        self.assertEqual(d.stop(), 0)

    def test_answered_nodes_are_bounded_per_address_and_in_all_and_a_refusal_says_which(self):
        d = self.start_directory("--probe-interval", "0.2", "--max-nodes-per-address", "1", "--max-nodes", "2")
        a, b = self.start_node("127.0.0.1"), self.start_node("127.0.0.2")
        self.assertEqual(announce(d.port, a.port, "KEYA")[2], b"success")
        self.assertEqual(announce(d.port, b.port, "KEYB", source="127.0.0.2")[2], b"success")
        listed = sorted([f"127.0.0.1-{a.port}-KEYA-2.7-0-0", f"127.0.0.2-{b.port}-KEYB-2.7-0-0"])
        wait_until(lambda: sorted(node_rows(d.port)[1]) == listed, SETTLE_TIMEOUT,
                   lambda: f"both nodes answered, have {node_rows(d.port)}")
        for source, status, reason in (
                ("127.0.0.1", 429, "too many nodes from this address"),
                ("127.0.0.3", 503, "node table full")):
            with self.subTest(source=source):
                got_status, _, body = announce(d.port, 14000, "MORE", source=source)
                self.assertEqual((got_status, body), (status, reason.encode() + b"\r\n"))
                self.assertIn(f"{source} POST /cgi-bin/chk4update.cgi {status} ({reason})\n", d.log())
        # A node already listed still refreshes its row.
        self.assertEqual(announce(d.port, a.port, "KEYA")[2], b"success")
        self.assertEqual(sorted(d.stored()), [("127.0.0.1", a.port, "KEYA"), ("127.0.0.2", b.port, "KEYB")])
        self.assertEqual(d.stop(), 0)

    def test_a_large_list_is_answered_as_a_bounded_random_sample_and_whole_to_operators_only(self):
        d = self.start_directory("--probe-interval", "3600", "--list-size", "2", "--list-refresh", "0.1")
        nodes = [self.start_node(f"127.0.0.{i}") for i in range(1, 6)]
        for i, node in enumerate(nodes, 1):
            self.assertEqual(announce(d.port, node.port, f"K{i}", source=f"127.0.0.{i}")[2], b"success")
        every = sorted(f"127.0.0.{i}-{node.port}-K{i}-2.7-0-0" for i, node in enumerate(nodes, 1))
        wait_until(lambda: sorted(node_rows(d.port, "/full-list")[1]) == every, SETTLE_TIMEOUT,
                   lambda: f"all five nodes answered, have {node_rows(d.port, '/full-list')}")

        seen = set()
        for _ in range(60):
            version, rows = node_rows(d.port)
            self.assertEqual((version, len(rows), len(set(rows))), ("2.7", 2, 2))
            seen.update(rows)
        self.assertEqual(sorted(seen), every)  # each answer a new draw: every node is handed out

        # The whole list is for the operator on this machine; others do not learn the path
        # exists. A peer address outside 127.0.0.0/8 on this loopback-only network:
        subprocess.run(["ip", "addr", "add", "192.0.2.1/32", "dev", "lo"], check=True)
        self.addCleanup(subprocess.run, ["ip", "addr", "del", "192.0.2.1/32", "dev", "lo"])
        self.assertEqual(agent_get(d.port, "/full-list", source="192.0.2.1")[0], 404)
        status, _, body = agent_get(d.port, "/cgi-bin/show.cgi", source="192.0.2.1")
        self.assertEqual((status, body.count(b"<br>")), (200, 2))
        self.assertIn("192.0.2.1 GET /full-list 404 (not found)", d.log())
        self.assertEqual(d.stop(), 0)


def main():
    global DIRECTORY
    parser = argparse.ArgumentParser()
    parser.add_argument("--directory", required=True)
    args, rest = parser.parse_known_args()
    DIRECTORY = os.path.abspath(args.directory)
    if not os.access(DIRECTORY, os.X_OK):
        sys.exit(f"not an executable: {DIRECTORY}")
    sandbox.enter()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
