#!/usr/bin/env python3
"""The packages' programs as installed: run from a scratch root made with `dpkg -x` of the
three packages (scripts/package --check), in the loopback-only sandbox of the end-to-end
tests. Each service is started by its unit's ExecStart line, as systemd would start it.

    tests/package/check_installed.py ROOT [unittest options]
"""

import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
import sandbox  # noqa: E402

ROOT = None  # the scratch root, from the command line


def installed(path):
    return os.path.join(ROOT, path.lstrip("/"))


def exec_start(unit, variables, specifiers):
    """The command of a unit's ExecStart= line with the programs of the scratch root, the
    $VARIABLES and %-specifiers filled in as systemd does (an unset variable is dropped)."""
    with open(installed(unit)) as f:
        line = next(l for l in f if l.startswith("ExecStart="))
    words = []
    for word in shlex.split(line[len("ExecStart="):]):
        for specifier, value in specifiers.items():
            word = word.replace(specifier, value)
        if word.startswith("$"):
            words += shlex.split(variables.get(word[1:], ""))
        else:
            words.append(word)
    words[0] = installed(words[0])
    return words


def environment_file(path):
    """The variables of an EnvironmentFile= (VAR=value lines, value quoted or not)."""
    variables = {}
    with open(installed(path)) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, _, value = line.partition("=")
                variables[name] = shlex.split(value)[0] if value else ""
    return variables


def fetch(url, proxy=None):
    handlers = [urllib.request.ProxyHandler({"http": proxy} if proxy else {})]
    with urllib.request.build_opener(*handlers).open(url, timeout=harness.START_TIMEOUT) as answer:
        return answer.status, answer.read()


class Service:
    """A program started from its unit's command line, its output (standard output and
    error, as the journal takes them: no terminal) in a file."""

    def __init__(self, command, env, cwd):
        self.log_path = os.path.join(cwd, "service.log")
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(harness.bound_to_us(command), env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                        stdout=self._log, stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def wait_for(self, text):
        harness.wait_until(lambda: text.encode() in self.log() or self.process.poll() is not None,
                           harness.START_TIMEOUT, f"'{text}'")
        if text.encode() not in self.log():
            raise AssertionError(f"ended with status {self.process.returncode} before '{text}':\n"
                                 + self.log().decode(errors="replace"))

    def stop(self):
        status = harness.stop_process(self.process)
        self._log.close()
        return status


class InstalledPrograms(unittest.TestCase):
    def test_every_program_answers_help(self):
        for program in ("murkeler", "murkelerd", "murkeler-directory", "murkeler-make-skin"):
            with self.subTest(program=program):
                run = subprocess.run([installed("/usr/bin/" + program), "--help"], stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=harness.START_TIMEOUT,
                                     env={"PATH": "/usr/bin:/bin", "QT_QPA_PLATFORM": "offscreen"})
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(b"usage: " + program.encode(), run.stdout.lower())

    def test_pages_documents_and_desktop_files_are_where_they_belong(self):
        expected = [
            "/usr/share/man/man1/murkeler.1.gz", "/usr/share/man/man1/murkelerd.1.gz",
            "/usr/share/man/man1/murkeler-make-skin.1.gz", "/usr/share/man/man8/murkeler-directory.8.gz",
            # The Help menu opens these as they are: not compressed.
            "/usr/share/doc/murkeler/USER-GUIDE.md", "/usr/share/doc/murkeler/DIRECTORY.md",
            "/usr/share/doc/murkelerd/USER-GUIDE.md", "/usr/share/doc/murkeler-directory/DIRECTORY.md",
            "/usr/share/applications/murkeler.desktop", "/usr/share/icons/hicolor/scalable/apps/murkeler.svg",
            "/usr/share/icons/hicolor/16x16/apps/murkeler.png", "/usr/share/icons/hicolor/256x256/apps/murkeler.png",
            "/etc/default/murkeler-directory",
            # Load Skin starts among these.
            "/usr/share/murkeler/skins/dusk.skin", "/usr/share/murkeler/skins/meadow.skin",
        ] + [f"/usr/share/doc/{p}/copyright" for p in ("murkeler", "murkelerd", "murkeler-directory")]
        for path in expected:
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(installed(path)))
        # The developers' documents, with their build commands, are not a user's.
        for path in ("/usr/share/doc/murkeler/README.md", "/usr/share/doc/murkeler/docs",
                     "/usr/share/doc/murkelerd/README.md"):
            with self.subTest(path=path):
                self.assertFalse(os.path.exists(installed(path)))

    def test_agent_by_its_user_unit_serves_and_saves_its_store_on_sigterm(self):
        with tempfile.TemporaryDirectory() as home:
            # A list in the form lists come in; the agent writes its own form when it saves.
            with open(os.path.join(home, "plist.dat"), "w") as f:
                f.write("10.0.0.1:3128\n")
            env = {"PATH": "/usr/bin:/bin", "HOME": home, "MURKELER_HOME": home, "XDG_RUNTIME_DIR": home}
            command = exec_start("/usr/lib/systemd/user/murkelerd.service", {}, {})
            web = harness.WebServer(home)
            agent = Service(command, env, home)
            try:
                agent.wait_for("murkelerd: listening on port 14000")
                status, body = fetch(f"http://127.0.0.1:{web.port}/plist.dat", proxy="http://127.0.0.1:14000")
                self.assertEqual((status, body), (200, b"10.0.0.1:3128\n"))
                # A second start changes the running agent's mode; only the store saved at
                # the end keeps that.
                second = subprocess.run([command[0], "--mode", "murkel"], env=env, cwd=home, capture_output=True,
                                        stdin=subprocess.DEVNULL, timeout=harness.START_TIMEOUT)
                self.assertEqual(second.returncode, 0, second.stderr)
            finally:
                status = agent.stop()
                web.close()
            log = agent.log()
            self.assertEqual(status, 0, log.decode(errors="replace"))
            self.assertIn(b"murkelerd: shutting down", log)
            # Read by the journal: whole lines, no terminal controls.
            self.assertIsNone(re.search(rb"[\r\x1b]", log), log)
            with open(os.path.join(home, "murkeler.reg")) as f:
                self.assertIn('"httpproxy_typ"=dword:00000001', f.read())
            with open(os.path.join(home, "plist.dat")) as f:
                self.assertTrue(f.read().startswith("10.0.0.1\t3128\t"))

    def test_directory_by_its_system_unit_with_its_default_options(self):
        with tempfile.TemporaryDirectory() as state:
            os.mkdir(os.path.join(state, "murkeler-directory"))
            variables = environment_file("/etc/default/murkeler-directory")
            command = exec_start("/lib/systemd/system/murkeler-directory.service", variables, {"%S": state})
            port = re.search(r"--port (\d+)", variables["MURKELER_DIRECTORY_OPTIONS"]).group(1)
            directory = Service(command, {"PATH": "/usr/bin:/bin"}, os.path.join(state, "murkeler-directory"))
            try:
                directory.wait_for(f"murkeler-directory: listening on port {port}")
                status, _ = fetch(f"http://127.0.0.1:{port}/cgi-bin/show.cgi")
                self.assertEqual(status, 200)
            finally:
                status = directory.stop()
            self.assertEqual(status, 0, directory.log().decode(errors="replace"))
            self.assertTrue(os.path.isfile(os.path.join(state, "murkeler-directory", "nodes.db")))


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.path.isdir(sys.argv[1]):
        sys.exit(__doc__)
    ROOT = os.path.abspath(sys.argv[1])
    sandbox.enter()
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
