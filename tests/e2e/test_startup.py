"""murkelerd's start-up: its settings store, its port, one instance per data directory,
and a store that survives being killed at any moment."""

import os
import random
import re
import signal
import socket
import subprocess
import time
import unittest

import harness
from harness import Murkelerd, wait_until, START_TIMEOUT, STOP_TIMEOUT

VALUE = re.compile(r'^"([^"]+)"=(?:"((?:[^"\\]|\\.)*)"|dword:([0-9a-f]{8}))$')


def read_store(path):
    """The store as {name: (type, value)}; fails on any line that is not part of the format."""
    with open(path, "rb") as f:
        lines = f.read().decode().split("\r\n")
    assert lines[0] == "Windows Registry Editor Version 5.00", lines[:3]
    assert lines[2] == "[HKEY_CURRENT_USER\\SOFTWARE\\Tarvelo\\Murkeler]", lines[:3]
    values = {}
    for line in lines[3:]:
        if not line:
            continue
        m = VALUE.match(line)
        assert m, f"not a store line: {line!r}"
        values[m.group(1)] = ("s", m.group(2)) if m.group(3) is None else ("d", int(m.group(3), 16))
    return values


def write_store(path, values):
    out = ["Windows Registry Editor Version 5.00", "", "[HKEY_CURRENT_USER\\SOFTWARE\\Tarvelo\\Murkeler]"]
    for name, (kind, value) in values.items():
        out.append(f'"{name}"="{value}"' if kind == "s" else f'"{name}"=dword:{value:08x}')
    with open(path, "wb") as f:
        f.write(("\r\n".join(out) + "\r\n").encode())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Agent(Murkelerd):
    """murkelerd started with the arguments a test chooses (no --port unless given)."""

    def __init__(self, args=(), workdir=None, env=None):
        super().__init__(verbosity=0)
        if workdir:
            os.rmdir(self.workdir)
            self.workdir = workdir
            self.log_path = os.path.join(workdir, f"murkelerd-{time.monotonic_ns()}.log")
        self.args = list(args)
        self.env = env or {}

    def launch(self):
        env = dict(os.environ, MURKELER_HOME=self.workdir, **self.env)
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(harness._bound_to_us([harness.MURKELERD, *self.args]),
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env,
                                            cwd=self.workdir)
        return self

    def wait_log(self, pattern, what):
        return wait_until(lambda: re.search(pattern, self.log()), START_TIMEOUT, what)

    @property
    def store(self):
        return os.path.join(self.workdir, "murkeler.reg")


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.agents = []

    def tearDown(self):
        for a in self.agents:
            a.stop()
        for a in self.agents:
            a.cleanup()  # removes its data directory (shared ones too, once)

    def agent(self, args=(), workdir=None, env=None):
        a = Agent(args, workdir, env)
        self.agents.append(a)
        return a.launch()

    def test_fresh_home_gets_the_full_table_at_start_and_keeps_it_at_exit(self):
        a = self.agent(["--port", "0"])
        a.wait_log(r"listening on port \d+", "the agent to listen")
        # A user who opens the store while the first start runs finds every setting: the
        # same table, names and types, as the one the exit writes (each default's value is
        # the settings store's unit test's business; a few a user looks for first are here).
        tables = {}
        for when in ("at start", "after exit"):
            with self.subTest(when=when):
                if when == "after exit":
                    self.assertEqual(a.stop(), 0)
                values = read_store(a.store)
                tables[when] = [(name, kind) for name, (kind, _) in values.items()]
                self.assertEqual(values["prg_ver"], ("s", "2.7"))
                self.assertEqual(values["httpproxy_port"], ("s", "14000"))
                self.assertEqual(values["anyrec_true"], ("d", 40))
                self.assertEqual(values["use_cc"], ("d", 1))
        self.assertEqual(tables["at start"], tables["after exit"])

    def saved_home(self, **changes):
        """A data directory whose store holds the full table as saved by the agent, with the
        given string values changed."""
        a = self.agent(["--port", "0"])
        a.wait_log(r"listening on port \d+", "the agent to listen")
        self.assertEqual(a.stop(), 0)
        values = read_store(a.store)
        for name, value in changes.items():
            values[name] = ("s", value)
        write_store(a.store, values)
        return a.workdir

    def test_the_stored_port_is_the_port_it_listens_on(self):
        port = free_port()
        workdir = self.saved_home(httpproxy_port=str(port))
        a = self.agent(workdir=workdir)
        m = a.wait_log(r"listening on port (\d+)", "the agent to listen")
        self.assertEqual(int(m.group(1)), port)
        with socket.create_connection(("127.0.0.1", port), timeout=10):
            pass

    def test_a_busy_stored_port_ends_the_agent_with_the_reason_and_leaves_the_store(self):
        with socket.socket() as busy:
            busy.bind(("0.0.0.0", 0))
            busy.listen()
            port = busy.getsockname()[1]
            workdir = self.saved_home(httpproxy_port=str(port))
            with open(os.path.join(workdir, "murkeler.reg"), "rb") as f:
                stored = f.read()
            a = self.agent(workdir=workdir)
            self.assertEqual(a.process.wait(STOP_TIMEOUT), 1)
            self.assertIn(f"murkelerd: cannot listen: port {port}: address already in use", a.log())
            with open(a.store, "rb") as f:
                self.assertEqual(f.read(), stored)

    def test_a_second_start_hands_over_and_a_crashed_first_does_not_block(self):
        first = self.agent(["--port", "0"])
        first.wait_log(r"listening on port \d+", "the first agent to listen")
        second = self.agent(["/DEBUG", "true", "/NEWHOST", "dir.local:8080"], workdir=first.workdir)
        self.assertEqual(second.process.wait(STOP_TIMEOUT), 0)
        self.assertIn("already running", second.log())
        self.assertNotIn("listening on port", second.log())
        first.wait_log(r"command line from another start: /DEBUG true /NEWHOST dir\.local:8080$",
                       "the first agent to take the command line")

        first.process.kill()  # no chance to clean up its rendezvous
        first.process.wait(STOP_TIMEOUT)
        third = self.agent(["--port", "0"], workdir=first.workdir)
        third.wait_log(r"listening on port \d+", "a new agent after the crash")

    def test_an_instance_that_is_slow_to_answer_is_not_taken_over(self):
        workdir = self.agent(["--help"]).workdir  # a fresh data directory, cleaned up with the others
        # Without a runtime directory the rendezvous lies in the data directory.
        path = os.path.join(workdir, "murkeler.sock")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as busy:
            busy.bind(path)
            busy.listen()  # takes connections, never answers
            inode = os.stat(path).st_ino
            a = self.agent(["--port", "0"], workdir=workdir, env={"XDG_RUNTIME_DIR": ""})
            self.assertEqual(a.process.wait(STOP_TIMEOUT), 1)
            self.assertIn("does not answer; not starting a second one", a.log())
            self.assertNotIn("listening on port", a.log())
            self.assertEqual(os.stat(path).st_ino, inode)

    def test_killing_the_agent_while_it_saves_never_breaks_the_store(self):
        # The whole table, as an agent left alone saves it.
        whole = self.agent(["--port", "0"])
        whole.wait_log(r"listening on port \d+", "the agent to listen")
        self.assertEqual(whole.stop(), 0)
        names = list(read_store(whole.store))
        workdir = self.agent(["--help"]).workdir  # a fresh data directory, cleaned up with the others
        rng = random.Random(1234)
        for round_ in range(25):
            a = self.agent(["--port", "0"], workdir=workdir)
            a.wait_log(r"listening on port \d+", "the agent to listen")
            a.process.send_signal(signal.SIGTERM)
            time.sleep(rng.uniform(0, 0.004))  # lands before, during or after the save
            a.process.kill()
            a.process.wait(STOP_TIMEOUT)
            values = read_store(a.store)  # whole and parseable, every time
            self.assertIn(list(values), ([], names), f"round {round_}")


if __name__ == "__main__":
    harness.main()
