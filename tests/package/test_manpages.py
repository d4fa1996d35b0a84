#!/usr/bin/env python3
"""Every long option a program's --help prints is in its manual page, and every option
the page describes (a .TP entry) is one the program prints: the page goes stale when an
option is added, renamed or dropped. And one version everywhere: what --version prints
(the build's project version) is the one the pages, the package changelog and the
desktop metadata name.

    tests/package/test_manpages.py MAN_DIR PROGRAM...

The page of a program is MAN_DIR/<program name>.<section>.
"""

import glob
import os
import re
import subprocess
import sys
import unittest

MAN_DIR = None
PROGRAMS = []
LONG_OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*")


def help_text(program):
    run = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
                         env={**os.environ, "QT_QPA_PLATFORM": "offscreen"})
    if run.returncode != 0:
        raise AssertionError(f"{program} --help ended with {run.returncode}: {run.stderr}")
    return run.stdout


def page_lines(program):
    """The page's lines as a reader sees their words: font escapes gone, \\- as -."""
    name = os.path.basename(program)
    pages = glob.glob(os.path.join(MAN_DIR, name + ".[1-8]"))
    if len(pages) != 1:
        raise AssertionError(f"no single manual page for {name} in {MAN_DIR}: {pages}")
    with open(pages[0]) as f:
        text = f.read()
    text = re.sub(r"\\f(\[[A-Z]*\]|[A-Z])", "", text).replace("\\-", "-").replace("\\&", "")
    return text.splitlines()


def described_options(lines):
    """The long options of the .TP entries: the line after each .TP names the option."""
    return {opt for before, line in zip(lines, lines[1:]) if before.startswith(".TP")
            for opt in LONG_OPTION.findall(line)}


class ManualPages(unittest.TestCase):
    def test_pages_and_help_name_the_same_options(self):
        for program in PROGRAMS:
            with self.subTest(program=os.path.basename(program)):
                printed = set(LONG_OPTION.findall(help_text(program)))
                self.assertTrue(printed, "--help names no long option")
                lines = page_lines(program)
                in_page = set(LONG_OPTION.findall("\n".join(lines)))
                self.assertEqual(sorted(printed - in_page), [], "printed by --help, missing in the page")
                # --help is taken by every program, whether its text lists it or not.
                self.assertEqual(sorted(described_options(lines) - printed - {"--help"}), [],
                                 "described in the page, unknown to --help")

    def test_one_version_everywhere(self):
        versions = {}
        for program in PROGRAMS:
            name = os.path.basename(program)
            run = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=60,
                                 stdin=subprocess.DEVNULL, env={**os.environ, "QT_QPA_PLATFORM": "offscreen"})
            self.assertEqual(run.returncode, 0, run.stderr)
            versions[f"{name} --version"] = run.stdout.strip().removeprefix(name + " ")
            with open(glob.glob(os.path.join(MAN_DIR, name + ".[1-8]"))[0]) as f:
                versions[f"{name}'s page"] = re.search(r'^\.TH .*"murkeler ([^"]+)"', f.read(), re.MULTILINE).group(1)
        source = os.path.dirname(os.path.dirname(os.path.abspath(MAN_DIR)))
        with open(os.path.join(source, "debian", "changelog")) as f:
            versions["debian/changelog"] = re.match(r"murkeler \(([^)]+)\)", f.read()).group(1)
        with open(os.path.join(source, "data", "murkeler.metainfo.xml")) as f:
            versions["the metainfo's newest release"] = re.search(r'<release version="([^"]+)"', f.read()).group(1)
        self.assertEqual(len(set(versions.values())), 1, versions)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    MAN_DIR = sys.argv[1]
    PROGRAMS = [os.path.abspath(p) for p in sys.argv[2:]]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
