"""The command line as a user types it, for every program: each form with its exit status
and the one line it prints. A mistyped option must never start a program on settings the
user did not ask for, and a start a running agent cannot take whole is not half done.

    test_command_line.py --murkelerd PATH --program murkeler=PATH --program ...
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
import harness  # noqa: E402
from harness import START_TIMEOUT, wait_until  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROGRAMS = {}  # name -> path, from --program NAME=PATH


def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def package_version():
    """The version of the packages, from the first line of debian/changelog."""
    with open(os.path.join(ROOT, "debian", "changelog")) as f:
        return re.match(r"murkeler \(([^)]+)\)", f.readline()).group(1)


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="murkeler-cmdline-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def run_program(self, path, args, cwd=None):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        for var in ("MURKELER_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            env[var] = self.home
        return subprocess.run(harness.bound_to_us([path, *args]), env=env, cwd=cwd or self.home,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)

    def test_each_form_gives_its_status_and_one_line(self):
        version = package_version()
        refused = "{p}: {why} " + "({p} --help lists the options)"
        with open(os.path.join(self.home, "forum.txt"), "w") as f:
            f.write("10.0.0.1:8080\n10.0.0.2 3128\nnot a proxy\n")
        table = [
            # program, arguments, exit status, the one line (stdout, else stderr)
            ("murkelerd", ["--version"], 0, f"murkelerd {version}"),
            ("murkelerd", ["-p", "8118"], 2, refused.format(p="murkelerd", why="unknown option '-p'")),
            ("murkelerd", ["-x"], 2, refused.format(p="murkelerd", why="unknown option '-x'")),
            ("murkelerd", ["foo"], 2, refused.format(p="murkelerd", why="unexpected argument 'foo'")),
            ("murkelerd", ["/BOGUS", "x"], 2, refused.format(p="murkelerd", why="unknown option '/BOGUS'")),
            ("murkelerd", ["--port"], 2, refused.format(p="murkelerd", why="--port needs a value")),
            ("murkelerd", ["--port=80x"], 2,
             refused.format(p="murkelerd", why="--port needs a port number from 0 to 65535; 0 takes any free port")),
            ("murkelerd", ["--status=yes"], 2, refused.format(p="murkelerd", why="--status takes no value")),
            ("murkelerd", ["/STARTMINI"], 2, refused.format(p="murkelerd", why="/STARTMINI needs a value")),
            ("murkelerd", ["--mode=fast"], 2,
             refused.format(p="murkelerd", why="--mode takes direct, murkel or super")),
            ("murkelerd", ["--status"], 1, f"murkelerd: no agent is running for {self.home}"),
            # Without a running agent the stored list gets the proxies; a second import adds none.
            ("murkelerd", ["--import-list", "forum.txt"], 0,
             f"imported {self.home}/forum.txt: 2 proxies added, 0 already in the list, 1 line unreadable"),
            ("murkelerd", ["--import-list=forum.txt"], 0,
             f"imported {self.home}/forum.txt: 0 proxies added, 2 already in the list, 1 line unreadable"),
            ("murkelerd", ["--import-list", "missing.txt"], 1,
             f"murkelerd: cannot import {self.home}/missing.txt: No such file or directory"),
            ("murkelerd", ["--import-list"], 2, refused.format(p="murkelerd", why="--import-list needs a value")),
            ("murkeler", ["--version"], 0, f"murkeler {version}"),
            ("murkeler", ["-v"], 2, refused.format(p="murkeler", why="unknown option '-v'")),
            ("murkeler", ["--port=x"], 2,
             refused.format(p="murkeler", why="--port needs a port number from 0 to 65535; 0 takes any free port")),
            ("murkeler-directory", ["--version"], 0, f"murkeler-directory {version}"),
            # The version it serves has an option of its own now; --version takes no value.
            ("murkeler-directory", ["--version", "2.10"], 2,
             refused.format(p="murkeler-directory", why="unexpected argument '2.10'")),
            ("murkeler-directory", ["--port=x"], 2, refused.format(p="murkeler-directory", why="bad value 'x' for --port")),
            ("murkeler-make-skin", ["--version"], 0, f"murkeler-make-skin {version}"),
            ("murkeler-make-skin", ["-x", "out.skn"], 2, refused.format(p="murkeler-make-skin", why="unknown option '-x'")),
        ]
        for program, args, status, line in table:
            with self.subTest(program=program, args=args):
                done = self.run_program(PROGRAMS[program], args)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                said = (done.stdout + done.stderr).splitlines()
                self.assertEqual(said, [line])

    def test_an_option_with_an_equals_sign_is_the_option(self):
        # The agent starts on the port given so, not on the stored one.
        port = free_port()
        agent = subprocess.Popen(harness.bound_to_us([PROGRAMS["murkelerd"], f"--port={port}", "--mode=direct"]),
                                 env=dict(os.environ, MURKELER_HOME=self.home),
                                 cwd=self.home, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
        self.addCleanup(agent.stderr.close)
        self.addCleanup(harness.stop_process, agent)
        first = agent.stderr.readline()
        self.assertEqual(first.strip(), f"murkelerd: listening on port {port}")
        # Every start answers the first questions: the mode, and whether there is a list.
        # The console's address, and the mode change, are told first.
        said = [agent.stderr.readline().strip() for _ in range(3)]
        self.assertIn("murkelerd: surf mode Direct Net; proxy list: 0 proxies, 0 working", said)
        self.assertEqual(harness.stop_process(agent), 0)

    def test_a_start_the_running_agent_cannot_take_whole_is_refused_whole(self):
        agent = harness.Murkelerd(verbosity=1, args=["--check-port", "0"])
        self.addCleanup(agent.cleanup)
        agent.prepare(files={"plist.dat": "127.0.0.1\t9\t\t\t\t\r\n"})
        agent.start()
        self.home = agent.workdir
        done = self.run_program(PROGRAMS["murkelerd"], ["--check", "--check-port", "0"])
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertEqual((done.stdout + done.stderr).splitlines(), [
            f"murkelerd: already running for {agent.workdir}, and --check-port is taken at start only (stop it "
            "first); nothing was handed over"])
        # The running agent was not asked for the check at all.
        done = self.run_program(PROGRAMS["murkelerd"], ["--mode", "direct"])
        self.assertEqual(done.returncode, 0, done.stderr)
        wait_until(lambda: "another start asked for 'mode direct'" in agent.log(), START_TIMEOUT, agent.log_tail)
        self.assertNotIn("asked for 'check'", agent.log())
        agent.assert_clean_exit()

    def test_a_list_is_imported_by_the_running_agent_and_one_put_in_its_place_is_taken_at_exit(self):
        agent = harness.Murkelerd(verbosity=1)
        self.addCleanup(agent.cleanup)
        agent.prepare(files={"plist.dat": "10.0.0.1\t8080\t\t\t\t\r\n"})
        agent.start()
        with open(os.path.join(self.home, "forum.txt"), "w") as f:
            f.write("# from a forum\n10.0.0.1:8080\nhttp://10.0.0.2:3128/\n10.0.0.3\n")
        # Started from elsewhere, with a relative name: the running agent gets the file meant.
        self.home, home = agent.workdir, self.home
        done = self.run_program(PROGRAMS["murkelerd"], ["--import-list", "forum.txt"], cwd=home)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout.splitlines(),
                         [f"imported {home}/forum.txt: 1 proxy added, 1 already in the list, 1 line unreadable"])
        done = self.run_program(PROGRAMS["murkelerd"], ["--import-list", "gone.txt"], cwd=home)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn(f"murkelerd: cannot import {home}/gone.txt: No such file or directory", done.stderr)
        # Saved at once.
        with open(os.path.join(agent.workdir, "plist.dat"), "rb") as f:
            self.assertEqual(f.read(), b"10.0.0.1\t8080\t\t\t\t\r\n10.0.0.2\t3128\t\t\t\t\r\n")

        # The user copies a list into the data folder while the agent runs: at exit it is
        # the list, not overwritten by the agent's.
        with open(os.path.join(agent.workdir, "plist.dat"), "w") as f:
            f.write("10.0.0.9:80\n")
        agent.assert_clean_exit()
        with open(os.path.join(agent.workdir, "plist.dat"), "rb") as f:
            self.assertEqual(f.read(), b"10.0.0.9\t80\t\t\t\t\r\n")
        self.assertIn('The proxy list "plist.dat" was changed on disk while the agent ran', agent.log())

    def test_the_scripts_say_what_they_do_before_installing_or_building(self):
        build = os.path.join(self.home, "no-build-yet")
        for script in ("run", "test"):
            with self.subTest(script=script):
                done = subprocess.run([os.path.join(ROOT, "scripts", script), "--help"], capture_output=True,
                                      text=True, timeout=60, stdin=subprocess.DEVNULL,
                                      env=dict(os.environ, MURKELER_BUILD_DIR=build, PATH="/usr/bin:/bin"))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout.startswith(f"scripts/{script} "), done.stdout)
                self.assertEqual(done.stderr, "", "nothing was installed or built")
                self.assertFalse(os.path.exists(build))


if __name__ == "__main__":
    # The sandbox re-executes this file with the arguments harness.main() knows: the other
    # programs' paths ride along in the environment.
    while "--program" in sys.argv[:-1]:
        at = sys.argv.index("--program")
        name, path = sys.argv[at + 1].split("=", 1)
        os.environ[f"MURKELER_E2E_PROGRAM_{name.replace('-', '_')}"] = os.path.abspath(path)
        del sys.argv[at:at + 2]
    for name in ("murkeler", "murkeler-directory", "murkeler-make-skin"):
        PROGRAMS[name] = os.environ.get(f"MURKELER_E2E_PROGRAM_{name.replace('-', '_')}", "")
        if not os.access(PROGRAMS[name], os.X_OK):
            sys.exit(f"give {name} with --program {name}=PATH")
    if "--murkelerd" in sys.argv[:-1]:
        os.environ["MURKELER_E2E_PROGRAM_murkelerd"] = os.path.abspath(sys.argv[sys.argv.index("--murkelerd") + 1])
    PROGRAMS["murkelerd"] = os.environ.get("MURKELER_E2E_PROGRAM_murkelerd", "")
    harness.main()
