"""murkelerd on a machine that runs short: a descriptor limit of 64 and of 256 against a
flood of connections from other clients, an address-space limit against a thousand
connections at once, and a wall clock set an hour forward or back while deadlines run.

Each class is a suite of its own in CTest (the class name follows the options). The limits
are the agent's own (prlimit execs it, so its PID stays the agent's); the wall clock is
moved for the agent alone by a preloaded library (--wall-clock-shift), never the machine's.
"""

import os
import re
import select
import selectors
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import raw_http  # noqa: E402
from harness import wait_until  # noqa: E402

ROOT = WEB = None
BODY = os.urandom(1000)
HELD = threading.Event()  # answers for /held.bin wait for it
WALL_CLOCK_SHIFT = None  # the preloaded library, from --wall-clock-shift

# Other clients of this machine: loopback addresses other than 127.0.0.1.
OTHERS = tuple(f"127.0.0.{n}" for n in range(2, 10))
# A quiet stretch over which the agent's CPU time is measured, and the bound it must stay
# under: a few per cent of it. An agent that spins on accept burns most of a core.
QUIET_SECONDS = 3.0
QUIET_CPU_BOUND = 0.3


def setUpModule():
    global ROOT, WEB
    ROOT = tempfile.mkdtemp(prefix="web-e2e-")
    for name in ("f1000.bin", "held.bin"):
        with open(os.path.join(ROOT, name), "wb") as f:
            f.write(BODY)
    WEB = harness.WebServer(ROOT)
    WEB.gate = lambda handler: HELD.wait(harness.SETTLE_TIMEOUT) if handler.path.endswith("/held.bin") else None


def tearDownModule():
    HELD.set()
    WEB.close()
    shutil.rmtree(ROOT, True)


def get_head(path="/f1000.bin", close=True):
    host = f"127.0.0.1:{WEB.port}"
    return (f"GET http://{host}{path} HTTP/1.1\r\nHost: {host}\r\n" + ("Connection: close\r\n" if close else "")
            + "\r\n").encode()


def served(port):
    """Whether this machine's browser gets the whole page through the agent now."""
    try:
        raw, _ = raw_http.exchange(port, get_head())
    except OSError:
        return False
    return raw.startswith(b"HTTP/1.1 200 ") and raw.endswith(b"\r\n\r\n" + BODY)


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def quiet_cpu_seconds(pid):
    """The CPU time the process uses over QUIET_SECONDS of wall time."""
    before = cpu_seconds(pid)
    time.sleep(QUIET_SECONDS)
    return cpu_seconds(pid) - before


def wall_clock_shifted(pid):
    """The libraries the process has mapped, by path: the wall-clock shift is among them
    when it took (a library that cannot be preloaded is only warned about)."""
    with open(f"/proc/{pid}/maps") as f:
        return {line.split()[-1] for line in f if len(line.split()) >= 6}


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled_fd_count(pid):
    """The process's descriptor count once it has stayed the same for a second."""
    readings = [fd_count(pid)]

    def steady():
        time.sleep(0.5)
        readings.append(fd_count(pid))
        return readings[-1] == readings[-2] == readings[-3] if len(readings) >= 3 else False

    wait_until(steady, harness.SETTLE_TIMEOUT, lambda: f"a steady descriptor count, have {readings[-5:]}")
    return readings[-1]


class Flood:
    """`count` connections to the agent from `sources` in turn, connected without waiting
    and then silent, held until close()."""

    def __init__(self, port, sources, count):
        self.socks = []
        for i in range(count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.socks.append(sock)
            sock.bind((sources[i % len(sources)], 0))
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", port))

    def ended(self):
        """How many the agent has ended (closed or reset) so far."""
        poller = select.poll()
        for sock in self.socks:
            poller.register(sock, select.POLLIN | select.POLLRDHUP)
        return len(poller.poll(0))

    def close(self):
        for sock in self.socks:
            sock.close()


class DescriptorLimitTest(unittest.TestCase):
    """With few descriptors, a flood from other clients costs a logged refusal each, not a
    busy loop, not a descriptor after it ends, and not this machine's browser: refused
    strangers are held to their share at accept, allowed LAN clients get what descriptors
    there are and the rest is refused with the one held in reserve."""

    def test_a_flood_is_refused_without_spinning_or_leaking_and_the_browser_is_served_after(self):
        lan = {"allowip.cfg": "".join(a + "\r\n" for a in OTHERS)}
        cases = [
            # (who floods, settings, files, the refusal's reason, the browser served meanwhile)
            ("strangers", {}, None, "the strangers' share of connections is full", True),
            ("allowed LAN clients", {"userules": 1}, lan, "out of descriptors (Too many open files)", False),
        ]
        for limit in (64, 256):
            for who, settings, files, reason, served_meanwhile in cases:
                with self.subTest(limit=limit, flood=who):
                    self.flood_and_recover(limit, settings, files, reason, served_meanwhile)

    def flood_and_recover(self, limit, settings, files, reason, served_meanwhile):
        agent = harness.Murkelerd(verbosity=1, args=("--head-timeout", "300"))
        self.addCleanup(agent.cleanup)
        agent.launcher = ["prlimit", f"--nofile={limit}:{limit}", "--"]
        agent.prepare(settings, files).start()
        self.assertTrue(served(agent.port), agent.log_tail())
        idle = settled_fd_count(agent.pid)
        self.assertLess(idle, limit // 2, "the limit leaves room for a flood")

        flood = Flood(agent.port, OTHERS, limit + 100)
        try:
            wait_until(lambda: reason in agent.log(), harness.SETTLE_TIMEOUT,
                       lambda: f"a refusal for {reason!r}:\n{agent.log_tail()}")
            self.assertRegex(agent.log(), rf"event: Listener refused \d+ connection\(s\): {re.escape(reason)}")
            settled_fd_count(agent.pid)
            # The flood holds what it was given; nothing is waiting that the agent could take.
            self.assertLess(quiet_cpu_seconds(agent.pid), QUIET_CPU_BOUND,
                            f"CPU seconds over {QUIET_SECONDS} s of a held flood")
            self.assertGreater(flood.ended(), 0, "some of the flood was refused")
            if served_meanwhile:
                self.assertTrue(served(agent.port), "the browser beside a flood of strangers")
        finally:
            flood.close()

        wait_until(lambda: agent.fd_count() <= idle, harness.SETTLE_TIMEOUT,
                   lambda: f"the descriptors back to {idle}, have {agent.fd_count()}")
        wait_until(lambda: served(agent.port), harness.SETTLE_TIMEOUT,
                   lambda: "the browser served after the flood:\n" + agent.log_tail())
        self.assertTrue(agent.alive())
        agent.assert_clean_exit()


class MemoryLimitTest(unittest.TestCase):
    """With an address-space limit a little above what the idle agent maps, a thousand
    connections at once cost it no crash: each is served, or refused with an error answer
    or a closed connection (a session whose memory runs out mid-answer resets its browser),
    and none hangs; the agent answers afterwards and ends cleanly."""

    CONNECTIONS = 1000
    ROOM = 64 << 20  # above the idle address space: room for a few dozen sessions' stacks

    def test_a_thousand_connections_under_a_memory_limit(self):
        measured = harness.Murkelerd(verbosity=1)
        self.addCleanup(measured.cleanup)
        measured.prepare().start()
        self.assertTrue(served(measured.port), measured.log_tail())
        limit = measured.status_kib("VmSize") * 1024 + self.ROOM
        measured.assert_clean_exit()

        agent = harness.Murkelerd(verbosity=1)
        self.addCleanup(agent.cleanup)
        agent.launcher = ["prlimit", f"--as={limit}", "--"]
        agent.prepare().start()
        self.assertTrue(served(agent.port), agent.log_tail())

        # Every answer waits at the web server until the test lets them go, so that the
        # sessions pile up and the limit bites.
        HELD.clear()
        self.addCleanup(HELD.set)
        outcomes = {}
        done = threading.Event()

        def run():
            outcomes.update(self.exchange_all(agent.port, self.CONNECTIONS, get_head("/held.bin"),
                                              harness.SETTLE_TIMEOUT * 3))
            done.set()

        runner = threading.Thread(target=run)
        runner.start()
        self.addCleanup(runner.join, harness.SETTLE_TIMEOUT * 4)
        try:
            wait_until(lambda: "no thread to be had" in agent.log() or done.is_set(), harness.SETTLE_TIMEOUT,
                       lambda: "the limit to bite:\n" + agent.log_tail())
        finally:
            HELD.set()
        runner.join(harness.SETTLE_TIMEOUT * 4)
        self.assertTrue(done.is_set(), "the clients ended")

        self.assertTrue(agent.alive(), f"the agent ended with {agent.process.returncode}:\n{agent.log_tail()}")
        counts = {kind: len(v) for kind, v in outcomes.items()}
        self.assertEqual(outcomes.get("hung", []) + outcomes.get("broken", []), [], counts)
        self.assertEqual(sum(counts.values()), self.CONNECTIONS, counts)
        self.assertGreater(counts.get("refused", 0) + counts.get("error answer", 0) + counts.get("cut", 0), 0,
                           f"the limit bit nowhere: {counts}")
        self.assertIn("no thread to be had", agent.log())
        wait_until(lambda: served(agent.port), harness.SETTLE_TIMEOUT,
                   lambda: "the browser served afterwards:\n" + agent.log_tail())
        agent.assert_clean_exit()

    @staticmethod
    def exchange_all(port, count, request, timeout):
        """`count` connections at once, each sending request and reading until the agent
        ends it, all within timeout: {outcome: [details]} with the outcomes "served" (the
        whole page), "error answer" (a complete answer of 4xx or 5xx), "refused" (closed or
        reset without a byte), "cut" (reset after part of an answer, which a browser shows as
        a failed load, never as a page), "broken" (anything else: an orderly end after a
        partial answer would pass for a whole one) and "hung" (not ended in time)."""
        selector = selectors.DefaultSelector()
        state = {}
        for _ in range(count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", port))
            state[sock] = {"sent": False, "data": b"", "reset": False}
            selector.register(sock, selectors.EVENT_WRITE)
        outcomes = {}
        deadline = time.monotonic() + timeout
        try:
            while selector.get_map() and time.monotonic() < deadline:
                for key, _ in selector.select(max(deadline - time.monotonic(), 0)):
                    sock, s = key.fileobj, state[key.fileobj]
                    if not s["sent"]:
                        try:
                            sock.send(request)  # small: the kernel takes it whole
                        except OSError:
                            s["reset"] = True
                            selector.unregister(sock)
                            continue
                        s["sent"] = True
                        selector.modify(sock, selectors.EVENT_READ)
                        continue
                    try:
                        chunk = sock.recv(1 << 16)
                    except BlockingIOError:
                        continue
                    except OSError:
                        chunk, s["reset"] = b"", True
                    if chunk:
                        s["data"] += chunk
                    else:
                        selector.unregister(sock)
            for sock, s in state.items():
                data = s["data"]
                if sock in selector.get_map():
                    kind = "hung"
                elif data.startswith(b"HTTP/1.1 200 ") and data.endswith(b"\r\n\r\n" + BODY):
                    kind = "served"
                elif not data:
                    kind = "refused"
                elif re.match(rb"HTTP/1\.[01] [45]\d\d ", data) and b"\r\n\r\n" in data:
                    kind = "error answer"
                elif s["reset"]:
                    kind = "cut"
                else:
                    kind = "broken"
                outcomes.setdefault(kind, []).append(data[:200])
        finally:
            selector.close()
            for sock in state:
                sock.close()
        return outcomes


class WallClockTest(unittest.TestCase):
    """The wall clock set an hour forward or back while deadlines run: a browser's head
    deadline and its kept-alive connection's idle limit end neither early nor late, and the
    access log's time of a request that spans the step reads the new wall clock, its
    duration the real one."""

    HEAD_TIMEOUT = 5
    KEEP_ALIVE_IDLE = 60  # the agent's own limit for a kept-alive browser connection
    STEPS = {"forward": 3600, "back": -3600}

    def test_deadlines_ignore_a_wall_clock_step(self):
        # Both steps at once, each in an agent of its own: the idle limit is a minute long.
        HELD.clear()
        self.addCleanup(HELD.set)
        runs = {name: self.start_run(step) for name, step in self.STEPS.items()}
        for run in runs.values():
            with open(run["shift_file"], "r+b") as f:
                f.write(struct.pack("=q", run["step"]))
        stepped_at = time.monotonic()
        HELD.set()

        for name, run in runs.items():
            with self.subTest(step=name, check="stored times"):
                self.check_held_request(run, stepped_at)
            for what, limit in (("head", self.HEAD_TIMEOUT), ("keep-alive", self.KEEP_ALIVE_IDLE)):
                with self.subTest(step=name, check=what):
                    sock, since = run[what]
                    raw_http.read_until_closed(sock, limit + harness.SETTLE_TIMEOUT)
                    elapsed = time.monotonic() - since
                    # The agent's own start of the wait came after `since`: it waited at
                    # least this long, and ended the wait well before an hour.
                    self.assertGreaterEqual(elapsed, limit - 0.05, f"the {what} deadline fired early")
            run["agent"].assert_clean_exit()

    def start_run(self, step):
        agent = harness.Murkelerd(verbosity=1, args=("--head-timeout", str(self.HEAD_TIMEOUT)))
        self.addCleanup(agent.cleanup)
        shift_file = os.path.join(agent.workdir, "wall-shift")
        with open(shift_file, "wb") as f:
            f.write(struct.pack("=q", 0))
        with mock.patch.dict(os.environ, {"LD_PRELOAD": WALL_CLOCK_SHIFT, "MURKELER_WALL_SHIFT_FILE": shift_file}):
            agent.prepare().start()
        self.assertIn(WALL_CLOCK_SHIFT, wall_clock_shifted(agent.pid))

        # A browser that sends half a head; one whose kept-alive connection waits after an
        # answer; one whose request waits at the web server over the step.
        head_since = time.monotonic()
        head = raw_http.connect(agent.port)
        self.addCleanup(head.close)
        head.sendall(get_head()[:20])
        keep_since = time.monotonic()
        keep = raw_http.connect(agent.port)
        self.addCleanup(keep.close)
        keep.sendall(get_head(close=False))
        answer_head, rest = raw_http.read_head(keep)
        self.assertIsNotNone(answer_head)
        self.assertEqual(raw_http.read_exactly(keep, len(BODY), rest), BODY)
        def held_requests():
            return sum(r.path.endswith("/held.bin") for r in WEB.requests())

        before = held_requests()
        held = raw_http.connect(agent.port)
        self.addCleanup(held.close)
        held_since = time.monotonic()
        held.sendall(get_head("/held.bin"))
        wait_until(lambda: held_requests() > before, harness.SETTLE_TIMEOUT, "the held request at the web server")
        return {"agent": agent, "step": step, "shift_file": shift_file, "head": (head, head_since),
                "keep-alive": (keep, keep_since), "held": (held, held_since)}

    def check_held_request(self, run, stepped_at):
        sock, since = run["held"]
        raw, _ = raw_http.read_until_closed(sock)
        self.assertTrue(raw.endswith(b"\r\n\r\n" + BODY), raw[:300])
        took = time.monotonic() - since
        agent = run["agent"]
        line = wait_until(lambda: re.search(r"^(\S+ \S+) \[\d+\] \S+ GET \S+/held\.bin 200 .*? (-?\d+)ms\b", agent.log(),
                                            re.M), harness.SETTLE_TIMEOUT, lambda: "the access line:\n" + agent.log())
        logged_at = time.mktime(time.strptime(line.group(1), "%Y-%m-%d %H:%M:%S"))
        # Logged after the step, at the wall clock the agent then had.
        self.assertAlmostEqual(logged_at, time.time() + run["step"], delta=max(120, time.monotonic() - stepped_at + 5))
        self.assertTrue(0 <= int(line.group(2)) <= took * 1000 + 1000, f"the duration is the real one: {line.group(0)}")


def main():
    """Takes --wall-clock-shift (the preloaded library) before harness.main takes the rest."""
    global WALL_CLOCK_SHIFT
    WALL_CLOCK_SHIFT = harness.path_option("--wall-clock-shift", "MURKELER_TEST_WALL_CLOCK_SHIFT")
    harness.main()


if __name__ == "__main__":
    main()
