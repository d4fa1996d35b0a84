"""Saves every page of the console as a PNG file at a desktop's width and a phone's
(console-<page>-desktop.png, console-<page>-phone.png), as headless Chromium draws them
from a real murkelerd with a few proxies and requests to show; and the page a browser gets
when Direct Net cannot reach a web server (direct-net-failure.png).

    python3 tools/console_screenshots.py DIR MURKELERD

Runs inside the end-to-end tests' loopback-only network namespace (it enters it itself), so
nothing leaves the machine; needs root for that, like the tests."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source tree clean
E2E = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e")
sys.path.insert(0, E2E)
import harness  # noqa: E402
import sandbox  # noqa: E402

PAGES = {"status": "/", "proxies": "/proxies", "nodes": "/nodes", "requests": "/requests", "cookies": "/cookies",
         "settings": "/settings"}
# Wide enough for the desktop layout, and a common phone's CSS width; tall enough for most
# of a page.
SIZES = {"desktop": (1280, 1000), "phone": (390, 1400)}
SHOT_TIMEOUT = 120  # a bound for one Chromium run, not an expectation

# Documentation addresses (TEST-NET): nothing is ever reached through them.
PROXY_ROWS = ("192.0.2.10\t3128\t2026-12-01 10:00:00\tYes\tYES\t00:00:01\r\n"
              "192.0.2.11\t8080\t2026-12-01 10:00:05\tNo\t\t\r\n"
              "198.51.100.7\t3128\t\t\t\t\r\n")
COOKIE_RULES = "example.org\t0\r\nnews.example\t1\r\n"


def shoot(agent, url, path, size, workdir):
    profile = tempfile.mkdtemp(prefix="profile-", dir=workdir)
    cmd = [harness.CHROMIUM, "--headless=new", "--hide-scrollbars", f"--window-size={size[0]},{size[1]}",
           *harness.chromium_flags(agent.proxy, profile, ["127.0.0.1"]), f"--screenshot={path}", url]
    process = subprocess.Popen(harness.bound_to_us(cmd), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=harness.chromium_env(profile), start_new_session=True)
    try:
        process.wait(SHOT_TIMEOUT)
    except subprocess.TimeoutExpired:
        pass
    finally:
        harness.kill_group(process)
    if not os.path.isfile(path):
        sys.exit(f"console_screenshots: Chromium drew no {path}")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: console_screenshots.py DIR MURKELERD")
    out = os.path.abspath(sys.argv[1])
    harness.MURKELERD = os.path.abspath(sys.argv[2])
    sandbox.enter()
    os.makedirs(out, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="console-shots-")
    web = harness.WebServer(E2E)
    agent = harness.Murkelerd()
    try:
        agent.prepare(settings={"state_ipp": 0}, files={"plist.dat": PROXY_ROWS, "cookie_rules.dat": COOKIE_RULES})
        agent.start()
        # A few requests for the requests page, one of them for a page that is not there.
        for name in ("harness.py", "sandbox.py", "missing.html"):
            harness.curl(agent.proxy, "-o", "/dev/null", f"http://127.0.0.1:{web.port}/{name}")
        for page, target in PAGES.items():
            for size_name, size in SIZES.items():
                path = os.path.join(out, f"console-{page}-{size_name}.png")
                shoot(agent, f"http://murkeler.internal{target}", path, size, workdir)
                print(path)
        # A web server that refuses the connection: the agent's own short page says so.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            refused_port = closed.getsockname()[1]
        path = os.path.join(out, "direct-net-failure.png")
        shoot(agent, f"http://127.0.0.1:{refused_port}/page.html", path, SIZES["desktop"], workdir)
        print(path)
        agent.assert_clean_exit()
    finally:
        agent.cleanup()
        web.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
