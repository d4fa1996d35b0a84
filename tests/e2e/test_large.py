"""A 1 GiB download through murkelerd: byte-exact, and with the relay's memory bounded
while the browser side reads slower than the web server writes."""

import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_until  # noqa: E402

SIZE = 1 << 30
BLOCK = 1 << 20
# While curl reads nothing, a relay without back-pressure takes in the web server's answer
# as fast as it comes; this much of it is enough to show. With back-pressure, the buffers
# on the way (kernel's and the relay's) fill up far earlier and the web server stalls.
STALL_TARGET = 256 << 20
STALL_QUIET = 1.0  # seconds without progress of the web server: the upstream is held back
STALL_LIMIT = 20  # seconds at most
# Far above what the relay's buffers need, far below STALL_TARGET.
RSS_GROWTH_LIMIT_KIB = 64 * 1024


def generate(path):
    """Writes SIZE bytes of random data, each MiB stamped with its index so that lost,
    doubled or swapped blocks change the digest; returns the sha256."""
    digest = hashlib.sha256()
    base = bytearray(os.urandom(BLOCK))
    with open(path, "wb") as f:
        for i in range(SIZE // BLOCK):
            base[0:8] = struct.pack(">Q", i)
            f.write(base)
            digest.update(base)
    return digest.hexdigest()


class LargeDownloadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="web-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        cls.digest = generate(os.path.join(cls.root, "big.bin"))
        cls.web = harness.WebServer(cls.root)
        cls.addClassCleanup(cls.web.close)
        cls.agent = harness.Murkelerd(verbosity=1)
        cls.addClassCleanup(cls.agent.cleanup)
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.assert_clean_exit()

    def stall_until_upstream_held_back(self):
        """Returns once the web server stops making progress, has sent STALL_TARGET bytes,
        or STALL_LIMIT has passed (a bound, not an expectation)."""
        now = time.monotonic()
        deadline, last, last_change = now + STALL_LIMIT, -1, now
        while now < deadline:
            sent = self.web.bytes_sent()
            if sent >= STALL_TARGET:
                return
            if sent != last:
                last, last_change = sent, now
            elif now - last_change >= STALL_QUIET:
                return
            time.sleep(0.05)
            now = time.monotonic()

    def test_one_gib_arrives_byte_exact_with_bounded_relay_memory(self):
        rss_before = self.agent.status_kib("VmRSS")
        cmd = ["curl", "-sS", "--noproxy", "", "-x", self.agent.proxy, f"http://127.0.0.1:{self.web.port}/big.bin"]
        # curl writes into a pipe nobody reads for a while: it stops reading from murkelerd.
        with subprocess.Popen(harness.bound_to_us(cmd), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL) as client:
            self.addCleanup(lambda: client.poll() is None and client.kill())
            wait_until(self.web.requests, harness.SETTLE_TIMEOUT, "the request to reach the web server")
            self.stall_until_upstream_held_back()
            digest = hashlib.sha256()
            received = 0
            while chunk := client.stdout.read(BLOCK):
                digest.update(chunk)
                received += len(chunk)
            stderr = client.stderr.read()
            self.assertEqual(client.wait(harness.CURL_TIMEOUT), 0, stderr)
        self.assertEqual(received, SIZE)
        self.assertEqual(digest.hexdigest(), self.digest)

        growth = self.agent.status_kib("VmHWM") - rss_before
        self.assertLess(growth, RSS_GROWTH_LIMIT_KIB, f"murkelerd's peak memory grew by {growth} KiB")
        wait_until(lambda: self.agent.destroyed_sessions() == [1], harness.SETTLE_TIMEOUT, "the session to end")


if __name__ == "__main__":
    harness.main()
