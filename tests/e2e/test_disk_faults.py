"""Saves on a disk that fails under them: a full disk and a read-only folder under the
agent's files (settings store, proxy list, rule files, exception log) and under the
directory's SQLite table and its write-ahead log.

Each save fails with a message that names the file and the reason, every old file stays
whole byte for byte with nothing left beside it, the program goes on serving, and the next
save once the disk is writable again succeeds.

The files live on a small tmpfs that this suite mounts inside its own mount namespace
(sandbox.py makes one, and the suite runs as root); a read-only folder is a bind mount
remounted read-only, since root ignores file modes. The programs' logs stay outside it, so
what they say is kept.
"""

import errno
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "directory"))
import harness  # noqa: E402
import second_start  # noqa: E402
import test_directory as directory_suite  # noqa: E402
from harness import wait_until  # noqa: E402

NO_SPACE = os.strerror(errno.ENOSPC)
READ_ONLY = os.strerror(errno.EROFS)

# The agent's files as a user has them; the list in the form the agent writes it.
AGENT_FILES = {
    "plist.dat": "".join(f"10.0.0.{n}\t8080\t\t\t\t\r\n" for n in range(1, 40)),
    "cookie_rules.dat": "www.example.org\t0\r\n",
    "allowip.cfg": "127.0.0.1\r\n",
    "blockdest.cfg": "blocked.example\r\n",
    # A log that ends on a page boundary: on a full tmpfs an entry that still fits in the
    # last page of a file is written, and the log would not meet the full disk at all.
    "_exception.log": "2026-01-01 00:00:00\r\n" + "an earlier error".ljust(4096 - 23, ".") + "\r\n",
}


def run(cmd):
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


class Disk:
    """A small tmpfs with a folder `home` on it, bind-mounted onto itself so that the folder
    alone can be made read-only; unmounted with the test."""

    def __init__(self, test, size="4m"):
        self.root = tempfile.mkdtemp(prefix="murkeler-disk-")
        run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", self.root])
        test.addCleanup(self._cleanup)
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home)
        run(["mount", "--bind", self.home, self.home])
        self.filler = os.path.join(self.root, "filler")

    def fill(self):
        """Writes a file beside the folder until not one byte more fits."""
        chunk = 1 << 16
        with open(self.filler, "ab", buffering=0) as f:
            while True:
                try:
                    f.write(b"\0" * chunk)
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    if chunk == 1:
                        break
                    chunk //= 2
        assert os.statvfs(self.root).f_bavail == 0

    def free(self):
        os.remove(self.filler)

    def read_only(self, on):
        run(["mount", "-o", "remount,bind," + ("ro" if on else "rw"), self.home])

    def _cleanup(self):
        for point in (self.home, self.root):
            subprocess.run(["umount", "--lazy", point], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        shutil.rmtree(self.root, ignore_errors=True)


def snapshot(folder):
    """{relative name: bytes} of every regular file under folder."""
    files = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    files[os.path.relpath(path, folder)] = f.read()
    return files


class AgentSavesTest(unittest.TestCase):
    """The agent saves its list when a second start hands it an import, and its list, rule
    files and settings store at exit; a store it cannot write goes to the exception log."""

    def setUp(self):
        web_root = tempfile.mkdtemp(prefix="web-e2e-")
        self.addCleanup(shutil.rmtree, web_root, True)
        with open(os.path.join(web_root, "hello.txt"), "wb") as f:
            f.write(b"still served\n")
        self.web = harness.WebServer(web_root)
        self.addCleanup(self.web.close)
        self.disk = Disk(self)
        self.agent = harness.Murkelerd(verbosity=1)
        # Settings and data on the small disk; the log where it can always be written.
        self.outside = self.agent.workdir
        self.agent.workdir = self.disk.home
        self.addCleanup(shutil.rmtree, self.outside, True)
        self.addCleanup(self.agent.stop)
        self.more = os.path.join(self.outside, "more.txt")
        with open(self.more, "w") as f:
            f.write("10.0.0.200:3128\n")

    def second_start(self, *args):
        """A second start's outcome, once it ended: returncode, stdout, stderr."""
        process = second_start.second_start(self.disk.home, self.outside, *args)
        process.stdout, process.stderr = process.communicate(timeout=harness.STOP_TIMEOUT)
        return process

    def assert_serves(self):
        done = harness.curl(self.agent.proxy, f"http://127.0.0.1:{self.web.port}/hello.txt", timeout=60)
        self.assertEqual(done.stdout, b"still served\n", done.stderr.decode() + self.agent.log_tail())

    def check_failed_saves_keep_every_file(self, break_disk, mend_disk, reason):
        home = self.disk.home
        self.agent.prepare(files=AGENT_FILES)
        self.agent.start()
        self.assert_serves()
        before = snapshot(home)
        break_disk()

        # The list, saved as a second start hands over an import; the agent goes on serving.
        done = self.second_start("--import-list", self.more)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("but the list could not be saved to plist.dat", done.stderr)
        wait_until(lambda: f'IO Err saving "plist.dat": {reason}' in self.agent.log(), harness.SETTLE_TIMEOUT,
                   self.agent.log_tail)
        self.assert_serves()
        self.assertEqual(snapshot(home), before)

        # At exit: the list, both rule files and the store; the store's failure is an error
        # for the exception log, which cannot take it either.
        self.assertEqual(self.agent.stop(), 0, self.agent.log_tail())
        log = self.agent.log()
        for name in ("plist.dat", "allowip.cfg", "blockdest.cfg"):
            self.assertIn(f'IO Err saving "{name}": {reason}', log)
        self.assertIn(f'Cannot write the settings to "{home}/murkeler.reg": {reason}', log)
        self.assertIn(f'Cannot write the exception log "{home}/_exception.log": {reason}', log)
        after = snapshot(home)
        self.assertEqual(sorted(after), sorted(before), "files made or lost")
        for name in before:
            self.assertEqual(after[name], before[name], f"{name} changed")

        # Writable again: the old files are read, and the next saves succeed.
        mend_disk()
        self.agent.start()
        self.assertIn("proxy list: 39 proxies", self.agent.log())
        done = self.second_start("--import-list", self.more)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("1 proxy added", done.stdout)
        self.assert_serves()
        # A setting changed, for the store to save at exit (the proxies named here are not
        # reached: nothing is asked through the agent from here on).
        done = self.second_start("--mode", "murkel")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.agent.stop(), 0, self.agent.log_tail())
        self.assertNotIn("IO Err saving", self.agent.log())
        self.assertNotIn("Cannot write", self.agent.log())
        after = snapshot(home)
        self.assertEqual(after["plist.dat"], AGENT_FILES["plist.dat"].encode() + b"10.0.0.200\t3128\t\t\t\t\r\n")
        self.assertIn(b'"httpproxy_typ"=dword:00000001\r\n', after["murkeler.reg"])
        for name in ("cookie_rules.dat", "allowip.cfg", "blockdest.cfg", "_exception.log"):
            self.assertEqual(after[name], AGENT_FILES[name].encode(), name)

    def test_a_full_disk(self):
        self.check_failed_saves_keep_every_file(self.disk.fill, self.disk.free, NO_SPACE)

    def test_a_read_only_folder(self):
        self.check_failed_saves_keep_every_file(lambda: self.disk.read_only(True), lambda: self.disk.read_only(False),
                                                READ_ONLY)


class DirectorySavesTest(unittest.TestCase):
    """The directory writes its table as nodes announce themselves and as its prober hears
    them; node lists are read from it."""

    def setUp(self):
        self.disk = Disk(self)
        self.directory = directory_suite.Directory()
        self.addCleanup(self.directory.cleanup)
        # The table and its write-ahead log on the small disk; the log outside.
        self.directory.db = os.path.join(self.disk.home, "nodes.db")

    def node(self):
        node = directory_suite.ScriptedNode("127.0.0.1")
        self.addCleanup(node.stop)
        return node

    def wait_listed(self, *nodes):
        def listed():
            rows = directory_suite.node_rows(self.directory.port)[1]
            return all(any(f"127.0.0.1-{n.port}-" in row for row in rows) for n in nodes)

        wait_until(listed, harness.SETTLE_TIMEOUT, lambda: "the nodes to be listed:\n" + self.directory.log())

    def assert_table_whole(self, *nodes):
        with sqlite3.connect(self.directory.db) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            ports = {port for (port,) in db.execute("SELECT port FROM nodes")}
        self.assertEqual(ports, {n.port for n in nodes})

    def test_a_full_disk(self):
        first, second = self.node(), self.node()
        self.directory.start()
        self.assertEqual(directory_suite.announce(self.directory.port, first.port, "KEYONE")[0], 200)
        self.wait_listed(first)
        self.disk.fill()

        status, _, body = directory_suite.announce(self.directory.port, second.port, "KEYTWO")
        self.assertEqual((status, body), (500, b"node table not writable\r\n"))
        self.assertIn(f"cannot store announcements: {self.directory.db}: database or disk is full",
                      self.directory.log())
        self.wait_listed(first)  # still serving what it had

        self.disk.free()
        self.assertEqual(directory_suite.announce(self.directory.port, second.port, "KEYTWO")[0], 200)
        self.assertIn("the node table is written again", self.directory.log())
        self.wait_listed(first, second)
        self.assertEqual(self.directory.stop(), 0)
        self.assert_table_whole(first, second)

    def test_a_read_only_folder(self):
        # Files open for writing keep a folder from turning read-only under a running
        # program; what a user meets is a start on a folder that has become read-only.
        first = self.node()
        self.directory.start()
        self.assertEqual(directory_suite.announce(self.directory.port, first.port, "KEYONE")[0], 200)
        self.wait_listed(first)
        self.assertEqual(self.directory.stop(), 0)
        before = snapshot(self.disk.home)

        self.disk.read_only(True)
        done = subprocess.run(
            harness.bound_to_us([directory_suite.DIRECTORY, "--port", "0", "--db", self.directory.db]),
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertRegex(done.stderr, rf"cannot open {re.escape(self.directory.db)}: .*"
                                      rf"\({re.escape(self.disk.home)}: {READ_ONLY}\)")
        self.assertEqual(snapshot(self.disk.home), before)

        self.disk.read_only(False)
        second = self.node()
        self.directory.start()
        self.wait_listed(first)
        self.assertEqual(directory_suite.announce(self.directory.port, second.port, "KEYTWO")[0], 200)
        self.wait_listed(first, second)
        self.assertEqual(self.directory.stop(), 0)
        self.assert_table_whole(first, second)


if __name__ == "__main__":
    second_start.main()
