"""Pieces the suites about saves share: a second murkelerd start against an agent's home,
and the entry point of a suite that starts murkeler-directory as well."""

import os
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "directory"))
import harness  # noqa: E402
import test_directory as directory_suite  # noqa: E402


def second_start(home, cwd, *args):
    """murkelerd started again with args on the agent's home (a running agent is handed the
    commands); the Popen, its output as text in .stdout and .stderr once it ended."""
    env = dict(os.environ)
    for var in ("MURKELER_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
        env[var] = home
    return subprocess.Popen(harness.bound_to_us([harness.MURKELERD, *args]), env=env, cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def main():
    """Takes --directory (it rides in the environment: the sandbox re-executes the suite
    with the arguments harness.main() knows), then runs the suite as harness.main() does."""
    if "--directory" in sys.argv:
        i = sys.argv.index("--directory")
        os.environ["MURKELER_TEST_DIRECTORY"] = os.path.abspath(sys.argv[i + 1])
        del sys.argv[i:i + 2]
    directory_suite.DIRECTORY = os.environ.get("MURKELER_TEST_DIRECTORY")
    if not directory_suite.DIRECTORY or not os.access(directory_suite.DIRECTORY, os.X_OK):
        sys.exit("--directory must name the murkeler-directory executable")
    harness.main()
