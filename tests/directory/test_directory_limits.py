"""murkeler-directory on a machine that runs short: a descriptor limit of 64 and of 256
against a flood of connections, and a wall clock set an hour forward or back while nodes
are listed and probed (moved for the directory alone by a preloaded library, given as
--wall-clock-shift; the machine's clock stays as it is).

Runs in the end-to-end tests' loopback-only network namespace (tests/e2e/sandbox.py), so it
needs root. Every wait is bounded and polls; the directory is stopped by its PID.
"""

import os
import shutil
import sqlite3
import struct
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
import test_directory  # noqa: E402
from test_directory import Directory, ScriptedNode, agent_get, announce, node_rows, sandbox  # noqa: E402
from test_directory import wait_until, SETTLE_TIMEOUT  # noqa: E402
from test_limits import (OTHERS, QUIET_CPU_BOUND, QUIET_SECONDS, Flood, fd_count, quiet_cpu_seconds,  # noqa: E402
                         settled_fd_count, wall_clock_shifted)

WALL_CLOCK_SHIFT = None  # the preloaded library, from --wall-clock-shift


class DirectoryTestCase(unittest.TestCase):
    def directory(self, *args, launcher=(), env=None):
        d = Directory(*args)
        self.addCleanup(d.cleanup)
        d.launcher = list(launcher)
        with mock.patch.dict(os.environ, env or {}):
            return d.start()


class DescriptorLimitTest(DirectoryTestCase):
    """A flood over the descriptors the directory may open: what it cannot take is taken
    with the descriptor held in reserve and refused with a logged 503, the directory does
    not spin, and once the flood is gone its descriptors are back and agents are served."""

    def test_a_flood_is_refused_without_spinning_or_leaking_and_agents_are_served_after(self):
        for limit in (64, 256):
            with self.subTest(limit=limit):
                # One address may hold them all: the descriptors are what runs short here.
                d = self.directory("--max-connections-per-address", "1000", "--head-timeout", "300",
                                   launcher=["prlimit", f"--nofile={limit}:{limit}", "--"])
                pid = d.process.pid
                self.assertEqual(agent_get(d.port, "/cgi-bin/show.cgi")[0], 200)
                idle = settled_fd_count(pid)

                flood = Flood(d.port, OTHERS, limit + 100)
                try:
                    wait_until(lambda: "503 (out of descriptors)" in d.log(), SETTLE_TIMEOUT,
                               lambda: "a refusal for the descriptors:\n" + d.log()[-3000:])
                    settled_fd_count(pid)
                    self.assertLess(quiet_cpu_seconds(pid), QUIET_CPU_BOUND,
                                    f"CPU seconds over {QUIET_SECONDS} s of a held flood")
                    self.assertGreater(flood.ended(), 0, "some of the flood was refused")
                finally:
                    flood.close()

                wait_until(lambda: fd_count(pid) <= idle, SETTLE_TIMEOUT,
                           lambda: f"the descriptors back to {idle}, have {fd_count(pid)}")
                wait_until(lambda: agent_get(d.port, "/cgi-bin/show.cgi")[0] == 200, SETTLE_TIMEOUT,
                           "an agent served after the flood")
                self.assertEqual(d.stop(), 0)


class WallClockTest(DirectoryTestCase):
    """The wall clock set an hour forward or back while a node is listed: the node is
    neither forgotten at once nor left unprobed for an hour, and the times stored for it
    stay those of the real time, not an hour off."""

    def test_a_wall_clock_step_neither_forgets_nor_stops_probing_a_node(self):
        for name, step in (("forward", 3600), ("back", -3600)):
            with self.subTest(step=name):
                folder = tempfile.mkdtemp(prefix="wall-shift-")
                self.addCleanup(shutil.rmtree, folder, True)
                shift_file = os.path.join(folder, "wall-shift")
                with open(shift_file, "wb") as f:
                    f.write(struct.pack("=q", 0))
                d = self.directory("--probe-interval", "0.3", "--probe-timeout", "2", "--expiry", "120",
                                   env={"LD_PRELOAD": WALL_CLOCK_SHIFT, "MURKELER_WALL_SHIFT_FILE": shift_file})
                self.assertIn(WALL_CLOCK_SHIFT, wall_clock_shifted(d.process.pid))
                node = ScriptedNode("127.0.0.1")
                self.addCleanup(node.stop)
                self.assertEqual(announce(d.port, node.port, "KEYA")[2], b"success")
                row = f"127.0.0.1-{node.port}-KEYA-2.7-0-0"
                wait_until(lambda: node_rows(d.port)[1] == [row], SETTLE_TIMEOUT,
                           lambda: f"the node listed, have {node_rows(d.port)}")

                with open(shift_file, "r+b") as f:
                    f.write(struct.pack("=q", step))
                probes = len(node.requests)
                wait_until(lambda: len(node.requests) >= probes + 3, SETTLE_TIMEOUT,
                           lambda: f"probes after the step: {len(node.requests) - probes}")
                self.assertEqual(node_rows(d.port)[1], [row])
                with sqlite3.connect(f"file:{d.db}?mode=ro", uri=True) as db:
                    stamps = db.execute("SELECT announced_ms, probed_ms FROM nodes").fetchall()
                for stamp in stamps[0]:
                    self.assertAlmostEqual(stamp / 1000, time.time(), delta=60, msg=f"stored times {stamps}")
                self.assertEqual(d.stop(), 0)


def main():
    global WALL_CLOCK_SHIFT
    test_directory.DIRECTORY = harness.path_option("--directory", "MURKELER_TEST_DIRECTORY")
    WALL_CLOCK_SHIFT = harness.path_option("--wall-clock-shift", "MURKELER_TEST_WALL_CLOCK_SHIFT")
    if not test_directory.DIRECTORY or not os.access(test_directory.DIRECTORY, os.X_OK):
        sys.exit("--directory must name the murkeler-directory executable")
    sandbox.enter()
    harness.raise_fd_limit()  # the flood's connections are this process's descriptors
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)


if __name__ == "__main__":
    main()
