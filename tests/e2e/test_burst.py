"""500 browser connections at once: every answer byte-exact, every session ended, and
murkelerd back to the descriptors and threads it had before."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_until  # noqa: E402

N = 500
CURL_PROCESSES = 2  # curl runs at most 300 transfers in parallel per process


class BurstTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="web-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        os.mkdir(os.path.join(cls.root, "burst"))
        cls.files = {}
        for i in range(N):
            name = f"burst/{i:03d}.bin"
            data = os.urandom(10_000 + i * 97)  # distinct sizes: a swapped answer cannot pass
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(data)
            cls.files[name] = data
        with open(os.path.join(cls.root, "warmup.txt"), "wb") as f:
            f.write(b"warm\n")
        cls.web = harness.WebServer(cls.root)
        cls.addClassCleanup(cls.web.close)
        cls.agent = harness.Murkelerd(verbosity=1)
        cls.addClassCleanup(cls.agent.cleanup)
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.assert_clean_exit()

    def test_concurrent_requests_complete_and_leave_nothing_behind(self):
        agent = self.agent
        # One session first, so whatever the agent sets up lazily is part of the baseline.
        r = harness.curl(agent.proxy, f"http://127.0.0.1:{self.web.port}/warmup.txt")
        self.assertEqual((r.returncode, r.stdout), (0, b"warm\n"), r.stderr)
        wait_until(lambda: len(agent.destroyed_sessions()) == 1, harness.SETTLE_TIMEOUT, "the warm-up session to end")
        base_fds, base_threads = agent.fd_count(), agent.thread_count()

        # The web server holds every answer until all N requests have reached it, so all N
        # sessions are open at the same moment.
        barrier = threading.Barrier(N, timeout=harness.SETTLE_TIMEOUT * 2)
        broken = threading.Event()

        def gate(handler):
            if handler.path.startswith("/burst/"):
                try:
                    barrier.wait()
                except threading.BrokenBarrierError:
                    broken.set()

        self.web.gate = gate
        self.addCleanup(setattr, self.web, "gate", None)
        self.addCleanup(barrier.abort)

        out_dir = tempfile.mkdtemp(prefix="burst-out-")
        self.addCleanup(shutil.rmtree, out_dir, True)
        names = sorted(self.files)
        clients = []
        for k in range(CURL_PROCESSES):
            config = os.path.join(out_dir, f"curl{k}.conf")
            share = names[k::CURL_PROCESSES]
            with open(config, "w") as f:
                for name in share:
                    f.write(f'url = "http://127.0.0.1:{self.web.port}/{name}"\n')
                    f.write(f'output = "{os.path.join(out_dir, name.replace("/", "_"))}"\n')
            cmd = ["curl", "-sS", "--fail", "--noproxy", "", "-x", agent.proxy, "--parallel", "--parallel-immediate",
                   "--parallel-max", str(len(share)), "-K", config]
            client = subprocess.Popen(harness.bound_to_us(cmd), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL)
            self.addCleanup(lambda c=client: c.poll() is None and (c.kill(), c.wait()))
            clients.append(client)
        for client in clients:
            _, stderr = client.communicate(timeout=harness.CURL_TIMEOUT)
            self.assertEqual(client.returncode, 0, stderr.decode(errors="replace")[-2000:])

        self.assertFalse(broken.is_set(), f"fewer than {N} requests were in progress at once")
        wrong = []
        for name, data in self.files.items():
            with open(os.path.join(out_dir, name.replace("/", "_")), "rb") as f:
                if f.read() != data:
                    wrong.append(name)
        self.assertEqual(wrong, [], "answers that differ from the files")

        wait_until(lambda: len(agent.destroyed_sessions()) == N + 1, harness.SETTLE_TIMEOUT,
                   f"all {N} sessions to end")
        self.assertEqual(sorted(agent.destroyed_sessions()), list(range(1, N + 2)))
        wait_until(lambda: agent.fd_count() <= base_fds and agent.thread_count() <= base_threads,
                   harness.SETTLE_TIMEOUT,
                   lambda: f"murkelerd to return to {base_fds} descriptors and {base_threads} threads"
                           f" (has {agent.fd_count()} and {agent.thread_count()})")


if __name__ == "__main__":
    harness.main()
