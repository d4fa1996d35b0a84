"""SIGKILL in the middle of a save. The agent is killed at random moments while it saves
its proxy list (an import that a second start hands over) or its list, rule files and
settings store (on its way out after SIGTERM); the directory is killed while nodes announce
themselves. Afterwards every file is the old one or the new one, never torn, and the next
start reads it; the directory's table passes SQLite's integrity check, keeps every
announcement it acknowledged, and the directory starts and serves.

Each program is killed KILLS times; MURKELER_LONG=1 kills each 200 times. The delays are
random within one and a half times what the work takes, measured first: many kills land
inside a save, and some after it.
"""

import os
import random
import re
import shutil
import signal
import sqlite3
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "directory"))
import harness  # noqa: E402
import second_start  # noqa: E402
import test_directory as directory_suite  # noqa: E402

KILLS = 200 if os.environ.get("MURKELER_LONG") == "1" else 25

# A list large enough that writing it takes a while: a kill has something to tear.
BASE_ROWS = 20_000
IMPORT_ROWS = 500
MAX_ROWS = 30_000
MODE_NAMES = {0: "direct", 1: "murkel"}
SURF_MODES = {0: "Direct Net", 1: "Murkel Mode"}


def list_line(host, port):
    return f"{host}\t{port}\t\t\t\t\r\n"


BASE_LIST = "".join(list_line(f"10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}", 8080) for n in range(1, BASE_ROWS + 1))


def first_difference(a, b):
    n = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return f"{len(a)} bytes, expected {len(b)}; they part at byte {n}"


def stored_mode(store):
    m = re.search(rb'^"httpproxy_typ"=dword:([0-9a-f]{8})\r$', store, re.M)
    return m and int(m.group(1), 16)


class AgentKillTest(unittest.TestCase):
    FILES = ("plist.dat", "allowip.cfg", "blockdest.cfg", "murkeler.reg")

    def setUp(self):
        self.agent = harness.Murkelerd(verbosity=0)
        self.addCleanup(self.agent.cleanup)
        self.home = self.agent.workdir
        self.agent.prepare(files={"plist.dat": BASE_LIST, "allowip.cfg": "127.0.0.1\r\n",
                                  "blockdest.cfg": "blocked.example\r\n", "cookie_rules.dat": "www.example.org\t0\r\n"})
        # One clean run, so that every file is in the form the agent writes.
        self.agent.start()
        self.assertEqual(self.agent.stop(), 0, self.agent.log_tail())
        self.imports = tempfile.mkdtemp(prefix="imports-")
        self.addCleanup(shutil.rmtree, self.imports, True)
        # MURKELER_SEED repeats a run whose failure names its seed.
        self.seed = int(os.environ.get("MURKELER_SEED", random.randrange(1 << 30)))
        self.random = random.Random(self.seed)

    def files(self):
        out = {}
        for name in self.FILES:
            with open(os.path.join(self.home, name), "rb") as f:
                out[name] = f.read()
        return out

    def second_start(self, *args):
        return second_start.second_start(self.home, self.imports, *args)

    def import_file(self, n):
        """The n-th import: IMPORT_ROWS proxies no other import has; returns its path and the
        lines the agent adds for it."""
        path = os.path.join(self.imports, f"import{n}.txt")
        hosts = [f"172.{16 + (n >> 8 & 15)}.{n & 255}.{i}" for i in range(IMPORT_ROWS)]
        with open(path, "w") as f:
            f.write("".join(f"{h}:3128\n" for h in hosts))
        return path, "".join(list_line(h, 3128) for h in hosts).encode()

    def start_reading(self, files):
        """Starts the agent and checks that it read the files it finds."""
        self.agent.start()
        rows = files["plist.dat"].count(b"\r\n")
        log = harness.wait_until(lambda: "murkelerd: surf mode" in self.agent.log() and self.agent.log(),
                                 harness.START_TIMEOUT, self.agent.log_tail)
        self.assertIn(f"proxy list: {rows} proxies", log)
        self.assertIn(f"surf mode {SURF_MODES[stored_mode(files['murkeler.reg'])]};", log)

    def timed(self, work):
        start = time.monotonic()
        work()
        return time.monotonic() - start

    def test_kills_while_saving_leave_old_or_new_files(self):
        # How long each kind of save takes from its trigger, measured on a clean run.
        files = self.files()
        self.start_reading(files)
        path, _ = self.import_file(0)
        import_time = self.timed(lambda: self.second_start("--import-list", path).communicate(timeout=harness.STOP_TIMEOUT))
        exit_time = self.timed(lambda: self.assertEqual(self.agent.stop(), 0))

        outcomes = {"old": 0, "new": 0}
        for kill in range(1, KILLS + 1):
            files = self.files()
            if files["plist.dat"].count(b"\r\n") > MAX_ROWS:
                # Written while no agent runs: the next start takes it as the user's list.
                with open(os.path.join(self.home, "plist.dat"), "wb") as f:
                    f.write(BASE_LIST.encode())
                files = self.files()
            self.start_reading(files)
            new = dict(files)
            helper = None
            if kill % 2:
                path, added = self.import_file(kill)
                new["plist.dat"] = files["plist.dat"] + added
                helper = self.second_start("--import-list", path)
                time.sleep(self.random.uniform(0, import_time * 1.5))
            else:
                mode = 1 - stored_mode(files["murkeler.reg"])
                change = self.second_start("--mode", MODE_NAMES[mode])
                _, said = change.communicate(timeout=harness.STOP_TIMEOUT)
                self.assertEqual(change.returncode, 0, said)
                new["murkeler.reg"] = re.sub(rb'^"httpproxy_typ"=dword:[0-9a-f]{8}\r$',
                                             b'"httpproxy_typ"=dword:%08x\r' % mode, files["murkeler.reg"], flags=re.M)
                self.agent.process.send_signal(signal.SIGTERM)
                time.sleep(self.random.uniform(0, exit_time * 1.5))
            self.agent.process.kill()
            self.agent.process.wait(harness.STOP_TIMEOUT)
            if helper:
                helper.communicate(timeout=harness.STOP_TIMEOUT)

            after = self.files()
            for name in self.FILES:
                with self.subTest(kill=kill, file=name):
                    if after[name] == new[name] and new[name] != files[name]:
                        outcomes["new"] += 1
                    elif after[name] == files[name]:
                        outcomes["old"] += 1
                    else:
                        self.fail(f"{name} is neither the old nor the new one after kill {kill} (seed {self.seed}): "
                                  f"{first_difference(after[name], new[name])}")
        # The last files are read by a start that ends normally.
        self.start_reading(self.files())
        self.assertEqual(self.agent.stop(), 0, self.agent.log_tail())
        # Kills that all landed before or all after the saves would prove nothing.
        self.assertGreater(outcomes["new"], 0, outcomes)
        left = [name for name in os.listdir(self.home) if name.startswith(".")]
        print(f"\n{KILLS} kills of the agent (seed {self.seed}): files found old {outcomes['old']} times, new "
              f"{outcomes['new']} times; {len(left)} temporary files of cut-off saves left", file=sys.stderr)


class DirectoryKillTest(unittest.TestCase):
    ANNOUNCERS = 4
    PORTS = 8  # per announcer address: the most unanswered rows one address keeps

    def setUp(self):
        self.directory = directory_suite.Directory()
        self.addCleanup(self.directory.cleanup)
        self.seed = int(os.environ.get("MURKELER_SEED", random.randrange(1 << 30)))
        self.random = random.Random(self.seed)

    def announce_until_gone(self, number, acked, in_flight, stop):
        """Announces ports of its own address in turn, each time with a new key, until the
        directory is gone; keeps the keys acknowledged and the one in flight."""
        address = f"127.0.1.{number + 1}"
        seq = 0
        while not stop.is_set():
            port = 20_000 + seq % self.PORTS
            key = f"K{number}x{seq}"
            in_flight[number] = ((address, port), key)
            try:
                status = directory_suite.announce(self.directory.port, port, key, source=address)[0]
            except (OSError, IndexError):  # refused, reset, or closed before an answer
                return
            if status == 200:
                acked[(address, port)] = key
            seq += 1

    def test_kills_while_nodes_announce_leave_a_whole_table_with_every_acknowledged_node(self):
        stored_total = 0
        for kill in range(1, KILLS + 1):
            self.directory.start()
            acked, in_flight, stop = {}, {}, threading.Event()
            threads = [threading.Thread(target=self.announce_until_gone, args=(n, acked, in_flight, stop))
                       for n in range(self.ANNOUNCERS)]
            for t in threads:
                t.start()
            time.sleep(self.random.uniform(0.05, 0.5))
            self.directory.process.kill()
            self.directory.process.wait(harness.STOP_TIMEOUT)
            stop.set()
            for t in threads:
                t.join(harness.STOP_TIMEOUT)

            with sqlite3.connect(self.directory.db) as db:
                self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)],
                                 f"kill {kill} (seed {self.seed})")
                rows = {(a, p): k for a, p, k in db.execute("SELECT address, port, key FROM nodes")}
            for where, key in acked.items():
                late = [k for w, k in in_flight.values() if w == where]
                self.assertIn(rows.get(where), [key, *late], f"{where} after kill {kill} (seed {self.seed})")
            stored_total += len(acked)
        self.assertGreater(stored_total, 0, "no announcement was acknowledged before a kill")
        print(f"\n{KILLS} kills of the directory (seed {self.seed}): {stored_total} acknowledged announcements "
              "found in the table", file=sys.stderr)
        # The last table is read by a start that serves and ends normally.
        self.directory.start()
        self.assertEqual(directory_suite.node_rows(self.directory.port)[0], "2.7")
        self.assertEqual(self.directory.stop(), 0)


if __name__ == "__main__":
    second_start.main()
