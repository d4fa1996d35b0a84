#!/usr/bin/env python3
"""What a user reads, read as a proofreader would: the windows' texts (the string literals
of src/ui), the pages the agent serves a browser (the literals of the page builders), what
the programs print for --help and what murkelerd prints for --status (a running agent is
asked), the manual pages, the packages' descriptions and the user guide. None of it may
hold German words, known misspellings, or words of another operating system's desktop
("Windows", "registry", window-message names "WM_"). The windows' texts are held to the
house style too: "OK", no doubled blank between words, no blank before "?".

    tests/package/test_user_texts.py SOURCE_DIR MURKELER MURKELERD MURKELER_DIRECTORY MAKE_SKIN

Run it in the loopback-only sandbox (tests/e2e/sandbox.py): it starts an agent for --status.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = None
PROGRAMS = {}

# Words a German text leaves behind, and letters English has no use for.
GERMAN = re.compile(r"\b(schlie(ß|ss)e|nun|ist|fehler|und|nicht|bitte|wird|keine?|datei|einstellungen|"
                    r"verbindung|beenden|abbrechen|gespeichert|erfolgreich)\b|[äöüÄÖÜß]", re.IGNORECASE)
MISSPELT = re.compile(r"\b(succes+ful+|successfull|sucess\w*|occured|recieve\w*|seperat\w*|adress\w*|"
                      r"todetermine|wich|existant|untill|teh|langauge|Used Fixed)\b", re.IGNORECASE)
# "windows" in lower case are this program's own windows.
FOREIGN_DESKTOP = re.compile(r"\bWindows\b|[Rr]egistry|WM_")
# The windows only: the button is "OK"; no doubled blank between words; no blank before "?".
WINDOW_STYLE = re.compile(r"\bOk\b|\S  +\S| \?")

# Lines allowed all the same, each with its reason: a part of the line that names it. A line
# the agent logs only at the most verbose level (-vvv) would go here. None is needed now.
ALLOWED = ()

# The sources whose literals a user sees: every window, and the builders of the pages the
# agent serves a browser (the stopped request, the LAN gateway error, a failed direct
# request, the status page).
PAGE_SOURCES = ["src/http/status_page.cpp", "src/engine/http_proxy.cpp", "src/engine/gateway_check.cpp",
                "src/engine/route_selection.cpp", "src/engine/proxy_client.cpp"]

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def literals(path):
    """The string literals of a C++ file, each with its line; literals that only blanks
    part are joined, as the compiler joins them. Comments, #include lines and character
    literals are left out."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    out = []
    i, line, n = 0, 1, len(text)
    pending, pending_line, gap_ok = None, 0, False
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            line += text.count("\n", i, j)
            i = j
            continue
        if text.startswith("#include", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if c == "'":
            m = re.compile(r"'(?:[^'\\\n]|\\.)*'").match(text, i)
            i = m.end() if m else i + 1
            continue
        if c == '"':
            m = LITERAL.match(text, i)
            if m:
                body = m.group(1).replace("\\n", "\n").replace('\\"', '"').replace("\\t", "\t")
                if pending is not None and gap_ok:
                    pending += body
                else:
                    if pending is not None:
                        out.append((pending_line, pending))
                    pending, pending_line = body, line
                gap_ok = True
                i = m.end()
                continue
        if c == "\n":
            line += 1
        if not c.isspace():
            gap_ok = False
        i += 1
    if pending is not None:
        out.append((pending_line, pending))
    return out


def man_text(path):
    """A manual page's words: requests and font escapes gone, escaped characters as read."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"\\f(\[[A-Z]*\]|[A-Z])", "", text)
    text = text.replace("\\-", "-").replace("\\(dq", '"').replace("\\&", "").replace("\\ ", " ")
    return "\n".join(re.sub(r"^\.[A-Z]+ ?", "", l) for l in text.splitlines() if not l.startswith(".\\\""))


def control_descriptions(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return "\n".join(m.group(0) for m in re.finditer(r"^Description:.*(\n .*)*", text, re.MULTILINE))


def run(argv, env=None, timeout=60):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL,
                          env={**os.environ, "QT_QPA_PLATFORM": "offscreen", **(env or {})})
    return done


class UserTexts(unittest.TestCase):
    def assert_clean(self, where, text, window=False):
        faults = []
        for number, line in enumerate(text.splitlines(), 1):
            if any(allowed in line for allowed in ALLOWED):
                continue
            checks = [GERMAN, MISSPELT, FOREIGN_DESKTOP] + ([WINDOW_STYLE] if window else [])
            for check in checks:
                m = check.search(line)
                if m:
                    faults.append(f"{where}:{number}: {m.group(0)!r} in {line.strip()!r}")
        self.assertEqual(faults, [])

    def test_the_windows_and_the_served_pages(self):
        ui = os.path.join(SOURCE, "src", "ui")
        sources = [os.path.join(ui, n) for n in sorted(os.listdir(ui)) if n.endswith((".cpp", ".h"))]
        self.assertGreater(len(sources), 10)
        for path in sources + [os.path.join(SOURCE, p) for p in PAGE_SOURCES]:
            window = path.startswith(ui)
            for line, text in literals(path):
                with self.subTest(source=os.path.relpath(path, SOURCE), line=line):
                    self.assert_clean(f"{os.path.relpath(path, SOURCE)}:{line}", text, window)

    def test_help_of_every_program(self):
        for name, program in PROGRAMS.items():
            with self.subTest(program=name):
                done = run([program, "--help"])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("usage:", done.stdout.lower())
                self.assert_clean(f"{name} --help", done.stdout + done.stderr)

    def test_status_of_a_running_agent(self):
        with tempfile.TemporaryDirectory() as home:
            env = {"MURKELER_HOME": home, "XDG_RUNTIME_DIR": home, "HOME": home}
            agent = subprocess.Popen([PROGRAMS["murkelerd"], "--port", "0"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     env={**os.environ, **env})
            try:
                started = []
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    line = agent.stdout.readline()
                    if not line:
                        break
                    started.append(line)
                    if "listening on port" in line:
                        break
                self.assertTrue(started and "listening on port" in started[-1], "".join(started))
                self.assert_clean("murkelerd's start", "".join(started))
                done = run([PROGRAMS["murkelerd"], "--status"], env=env)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("Direct Net", done.stdout)
                self.assert_clean("murkelerd --status", done.stdout + done.stderr)
            finally:
                agent.send_signal(signal.SIGTERM)
                try:
                    agent.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    agent.kill()
                    agent.communicate()

    def test_manual_pages_descriptions_and_the_user_guide(self):
        man = os.path.join(SOURCE, "docs", "man")
        pages = sorted(os.listdir(man))
        self.assertEqual(len(pages), 4, pages)
        for page in pages:
            with self.subTest(page=page):
                self.assert_clean(page, man_text(os.path.join(man, page)))
        descriptions = control_descriptions(os.path.join(SOURCE, "debian", "control"))
        self.assertEqual(descriptions.count("Description:"), 3)
        self.assert_clean("debian/control", descriptions)
        with open(os.path.join(SOURCE, "docs", "USER-GUIDE.md"), encoding="utf-8") as f:
            guide = f.read()
        self.assert_clean("docs/USER-GUIDE.md", guide)
        # The guide is for the packages: a build tree's commands mean nothing there.
        self.assertEqual(re.findall(r".*\bscripts/.*", guide), [])


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    SOURCE = os.path.abspath(sys.argv[1])
    PROGRAMS = dict(zip(("murkeler", "murkelerd", "murkeler-directory", "murkeler-make-skin"),
                        (os.path.abspath(p) for p in sys.argv[2:])))
    unittest.main(argv=[sys.argv[0]], verbosity=2)
