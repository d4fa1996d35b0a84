"""Several murkeler-directory processes on one PostgreSQL database: a real PostgreSQL server
(Debian's, started here in a scratch folder as its own system user, since it refuses to run
as root) and two directories against it. An announcement to one is listed by both, each
node is probed by one of them per round, and the nodes a killed directory had claimed are
probed by the other once its claims lapse.

Runs in the end-to-end tests' loopback-only network namespace (tests/e2e/sandbox.py), so it
needs root. Every wait is bounded and polls; the server and the directories are stopped by
their PIDs.
"""

import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_directory  # noqa: E402
from test_directory import Directory, announce, node_rows, sandbox, wait_until  # noqa: E402

SETTLE_TIMEOUT = 60
USER = "postgres"  # Debian's package makes it; the server will not run as root


def postgres_bin():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"),
                   key=lambda p: int(p.split("/")[-3]) if p.split("/")[-3].isdigit() else 0)
    if not found:
        raise AssertionError("no PostgreSQL server under /usr/lib/postgresql; run scripts/bootstrap --tests")
    return os.path.dirname(found[-1])


def as_user(cmd):
    return ["setpriv", "--reuid", USER, "--regid", USER, "--init-groups", "--", *cmd]


class PostgresServer:
    """A throw-away PostgreSQL server on a loopback port, its data in a scratch folder."""

    def __init__(self):
        self.bin = postgres_bin()
        self.dir = tempfile.mkdtemp(prefix="murkeler-directory-pg-")
        user = pwd.getpwnam(USER)
        os.chown(self.dir, user.pw_uid, user.pw_gid)
        self.data = os.path.join(self.dir, "data")
        self.log_path = os.path.join(self.dir, "postgres.log")
        self.process = None
        with socket.socket() as s:  # a free port, taken by the server a moment later
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.databases = 0

    def start(self):
        subprocess.run(as_user([f"{self.bin}/initdb", "-D", self.data, "-U", "postgres", "--auth=trust",
                                "--no-sync", "-E", "UTF8"]), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.STDOUT, cwd=self.dir, timeout=120)
        return self.run()

    def run(self):
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                as_user([f"{self.bin}/postgres", "-D", self.data, "-p", str(self.port), "-k", self.dir,
                         "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "max_connections=50"]),
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=self.dir)

        def ready():
            if self.process.poll() is not None:
                raise AssertionError(f"postgres exited with {self.process.returncode}:\n{self.log()}")
            return subprocess.run([f"{self.bin}/pg_isready", "-q", "-h", "127.0.0.1", "-p", str(self.port)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        wait_until(ready, SETTLE_TIMEOUT, "PostgreSQL to accept connections")
        return self

    def new_database(self):
        """The URI of a fresh, empty database."""
        self.databases += 1
        name = f"nodes{self.databases}"
        psql = shutil.which("psql") or f"{self.bin}/psql"
        subprocess.run([psql, "-q", "-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres", "-d", "postgres",
                        "-c", f"CREATE DATABASE {name}"], check=True, timeout=60)
        return f"postgresql://postgres@127.0.0.1:{self.port}/{name}"

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def halt(self):
        """Stops the server, keeping its data for run()."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)  # fast shutdown
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(60)

    def stop(self):
        self.halt()
        shutil.rmtree(self.dir, ignore_errors=True)


class CountingNode:
    """A node stand-in on address that answers "GET info" (or, silent, accepts and says
    nothing until the directory gives up) and counts the probes it gets. With hold, each
    probe is kept open that long before the answer, and the most probes open at one time
    is counted."""

    def __init__(self, address, silent=False, hold=0.0):
        self.silent = silent
        self.hold = hold
        self.sock = socket.socket()
        self.sock.bind((address, 0))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.probes = []  # monotonic time of each
        self.answered = 0
        self.open = 0
        self.most_open = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with self.lock:
                self.probes.append(time.monotonic())
                self.open += 1
                self.most_open = max(self.most_open, self.open)
            worker = threading.Thread(target=self.serve, args=(conn,), daemon=True)
            self.threads.append(worker)
            worker.start()

    def serve(self, conn):
        with conn:
            try:
                if self.silent:
                    conn.settimeout(10)
                    while conn.recv(1024):
                        pass
                    return
                conn.settimeout(5)
                conn.recv(1024)
                self.stopping.wait(self.hold)
                conn.sendall(test_directory.AGENT_INFO)
                with self.lock:
                    self.answered += 1
            except OSError:
                pass
            finally:
                with self.lock:
                    self.open -= 1

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for worker in self.threads:
            worker.join()
        self.sock.close()


class SharedDatabaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PostgresServer()
        try:
            cls.server.start()
        except BaseException:
            cls.server.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def start_directory(self, uri, *args):
        d = Directory("--db", uri, *args)
        self.addCleanup(d.cleanup)
        return d.start()

    def start_node(self, address, silent=False, hold=0.0):
        node = CountingNode(address, silent, hold)
        self.addCleanup(node.stop)
        return node

    def test_two_directories_list_each_others_nodes_and_never_probe_one_node_together(self):
        uri = self.server.new_database()
        # Each probe is held open twice the interval, so the node is due again while its
        # probe runs: only the claim in the shared table keeps the other directory (and
        # the prober's own next round) off it.
        interval, hold = 0.5, 1.0
        args = ("--probe-interval", str(interval), "--probe-timeout", "3", "--list-refresh", "0.1")
        d1, d2 = self.start_directory(uri, *args), self.start_directory(uri, *args)
        a = self.start_node("127.0.0.1", hold=hold)
        b = self.start_node("127.0.0.2", hold=hold)
        self.assertEqual(announce(d1.port, a.port, "KEYA")[2], b"success")
        self.assertEqual(announce(d2.port, b.port, "KEYB", source="127.0.0.2")[2], b"success")
        both = sorted([f"127.0.0.1-{a.port}-KEYA-2.7-0-0", f"127.0.0.2-{b.port}-KEYB-2.7-0-0"])
        for d in (d1, d2):
            wait_until(lambda: sorted(node_rows(d.port)[1]) == both, SETTLE_TIMEOUT,
                       lambda: f"both nodes listed by {d.port}, have {node_rows(d.port)}")

        rounds = 3
        for node in (a, b):
            wait_until(lambda: node.answered >= rounds, SETTLE_TIMEOUT,
                       lambda: f"{rounds} probes answered, have {node.answered}")
            self.assertEqual(node.most_open, 1, "two probes of one node open at one time")
        self.assertEqual(d1.stop(), 0)
        self.assertEqual(d2.stop(), 0)

    def test_the_nodes_a_killed_directory_had_claimed_are_probed_by_the_other(self):
        uri = self.server.new_database()
        args = ("--probe-interval", "3600", "--probe-timeout", "1")
        d1 = self.start_directory(uri, *args)
        silent = self.start_node("127.0.0.3", silent=True)
        self.assertEqual(announce(d1.port, silent.port, "SILENT", source="127.0.0.3")[2], b"success")
        wait_until(lambda: silent.probes, SETTLE_TIMEOUT, "the first directory to ask the node")
        # Killed in the middle of its probe: nothing recorded, the claim left behind.
        d1.process.kill()
        d1.process.wait(30)
        killed = time.monotonic()

        d2 = self.start_directory(uri, *args)
        wait_until(lambda: len(silent.probes) >= 2, SETTLE_TIMEOUT, "the second directory to take the node over")
        # Not before the claim lapsed (the probe timeout and as long again, at least 1 s):
        # until then the node counted as being asked.
        self.assertGreater(silent.probes[1] - silent.probes[0], 1.5)
        self.assertGreater(silent.probes[1], killed)
        wait_until(lambda: f"node 127.0.0.3:{silent.port} does not answer" in d2.log(), SETTLE_TIMEOUT,
                   "the second directory to record the probe")
        self.assertEqual(d2.stop(), 0)

    def test_a_table_of_an_earlier_release_gains_the_pin_column_and_lists_pins(self):
        uri = self.server.new_database()
        psql = shutil.which("psql") or f"{self.server.bin}/psql"
        subprocess.run([psql, "-q", uri, "-c",
                        "CREATE TABLE nodes (address TEXT NOT NULL, port INTEGER NOT NULL, key TEXT NOT NULL,"
                        " version TEXT NOT NULL, socks_type TEXT NOT NULL, announced_ms BIGINT NOT NULL,"
                        " probed_ms BIGINT NOT NULL DEFAULT 0, answered INTEGER NOT NULL DEFAULT 0,"
                        " ever_answered INTEGER NOT NULL DEFAULT 0, claim_until BIGINT NOT NULL DEFAULT 0,"
                        " PRIMARY KEY (address, port))"], check=True, timeout=60)
        d = self.start_directory(uri, "--probe-interval", "3600", "--list-refresh", "0.1")
        old, new = self.start_node("127.0.0.5"), self.start_node("127.0.0.6")
        pin = "ab" * 32
        self.assertEqual(announce(d.port, old.port, "OLD", source="127.0.0.5")[2], b"success")
        self.assertEqual(announce(d.port, new.port, "NEW", source="127.0.0.6", extra="&tls_pin=" + pin.upper())[2],
                         b"success")
        rows = [f"127.0.0.5-{old.port}-OLD-2.7-0-0", f"127.0.0.6-{new.port}-NEW-2.7-0-0-{pin}"]
        wait_until(lambda: node_rows(d.port)[1] == rows, SETTLE_TIMEOUT,
                   lambda: f"both nodes listed, the second with its pin: {node_rows(d.port)}")
        self.assertEqual(d.stop(), 0)

    def test_a_database_out_of_reach_for_a_while_empties_no_list(self):
        uri = self.server.new_database()
        d = self.start_directory(uri, "--probe-interval", "3600", "--list-refresh", "0.1")
        node = self.start_node("127.0.0.4")
        self.assertEqual(announce(d.port, node.port, "STAYS", source="127.0.0.4")[2], b"success")
        row = f"127.0.0.4-{node.port}-STAYS-2.7-0-0"
        wait_until(lambda: node_rows(d.port)[1] == [row], SETTLE_TIMEOUT, "the node listed")

        # An agent that got an empty list would drop every node it knew.
        self.server.halt()
        try:
            deadline = time.monotonic() + 2  # many refresh periods
            while time.monotonic() < deadline:
                self.assertEqual(node_rows(d.port)[1], [row])
                time.sleep(0.1)
            self.assertEqual(announce(d.port, node.port, "STAYS", source="127.0.0.4")[0], 500)
        finally:
            self.server.run()
        # Back: the directory takes announcements again on its own.
        wait_until(lambda: announce(d.port, node.port, "STAYS", source="127.0.0.4")[2] == b"success",
                   SETTLE_TIMEOUT, "announcements taken again")
        self.assertEqual(node_rows(d.port)[1], [row])
        self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    # The same options and sandbox as the directory suite; unittest runs this module's tests.
    test_directory.main()
