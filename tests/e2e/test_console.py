"""The console in the browser: the agent's own pages, at its port in origin form and by the
reserved name through the proxy; changes only by a POST with the run's token from the
console's own origin; the reserved name never looked up or forwarded."""

import http.client
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import sandbox  # noqa: E402
from harness import curl, wait_until, SETTLE_TIMEOUT  # noqa: E402

PAGES = ("/", "/proxies", "/nodes", "/requests", "/cookies", "/settings")
CSP = "default-src 'self'; frame-ancestors 'none'"
MODE_NAMES = {0: "Direct Net", 1: "Murkel Mode", 2: "SUPER Murkel Mode"}
TOKEN = re.compile(r'name="token" value="([0-9a-f]{32})"')


def ask(agent, method, target, headers, body=None, source="127.0.0.1"):
    """One request on a connection of its own to the agent's port, from `source` (another
    loopback address stands for a LAN client): (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=30, source_address=(source, 0))
    try:
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        for name, value in headers.items():
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body.encode() if body is not None else None)
        response = conn.getresponse()
        return response.status, response.headers, response.read().decode("utf-8", "replace")
    finally:
        conn.close()


def direct(agent, method, path, headers=None, body=None):
    """The first entry: origin form at the agent's own port."""
    return ask(agent, method, path, {"Host": f"localhost:{agent.port}", **(headers or {})}, body)


def proxied(agent, method, path, headers=None, body=None, source="127.0.0.1"):
    """The second entry: the reserved name, asked of the agent as the browser's proxy."""
    return ask(agent, method, "http://murkeler.internal" + path, {"Host": "murkeler.internal", **(headers or {})}, body,
               source)


def form(**fields):
    return urllib.parse.urlencode(fields)


FORM = {"Content-Type": "application/x-www-form-urlencoded"}


class ConsoleTest(unittest.TestCase):
    def agent(self, settings=None, files=None, args=()):
        return harness.started_agent(self, settings={"state_ipp": 0, **(settings or {})}, files=files, args=args)

    def token(self, agent):
        status, _, body = direct(agent, "GET", "/")
        self.assertEqual(status, 200, body)
        return TOKEN.search(body).group(1)

    def shown_mode(self, agent):
        _, _, body = direct(agent, "GET", "/metrics")
        [mode] = re.findall(r'^murkeler_surf_mode\{mode="(\w+)"\} 1$', body, re.M)
        return mode

    def test_every_page_by_both_entries_in_every_mode_and_the_name_is_never_looked_up(self):
        forwarded = harness.ConnectionCounter()
        self.addCleanup(forwarded.close)
        for mode in (0, 1, 2):
            with self.subTest(mode=MODE_NAMES[mode]):
                # A proxy and a node that would take whatever is forwarded; neither may see anything.
                rows = f"127.0.0.1\t{forwarded.port}\t2026-01-01 00:00:00\tYes\tYES\t00:00:01\r\n"
                agent = self.agent({"httpproxy_typ": mode, "httpproxy_autocheck": 0}, files={"plist.dat": rows})
                del sandbox.QUERIES[:]
                for entry in (direct, proxied):
                    for path in PAGES:
                        status, headers, body = entry(agent, "GET", path)
                        self.assertEqual(status, 200, (entry.__name__, path, body[:300]))
                        self.assertEqual(headers["Content-Security-Policy"], CSP)
                        self.assertIsNone(headers["Set-Cookie"])
                        self.assertIn('<link rel="stylesheet" href="/console.css">', body)
                        self.assertNotRegex(body, r"(src|href)=\"(https?:)?//", "a resource from elsewhere")
                    status, headers, css = entry(agent, "GET", "/console.css")
                    self.assertEqual((status, headers["Content-Type"]), (200, "text/css; charset=utf-8"))
                    self.assertIn("@media (max-width", css)
                    status, headers, metrics = entry(agent, "GET", "/metrics")
                    self.assertEqual(status, 200)
                    self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
                    for name in ("murkeler_requests_total", "murkeler_sessions", "murkeler_proxies",
                                 "murkeler_nodes", "murkeler_browser_bytes_total", "process_open_fds",
                                 "murkeler_hop_failures_total", "murkeler_checks_done_total",
                                 "murkeler_questions_asked_total", "murkeler_question_answers_total"):
                        self.assertRegex(metrics, rf"(?m)^# TYPE {name} ")
                    self.assertRegex(metrics, r'(?m)^murkeler_proxies\{verdict="good"\} 1$')
                # As a browser set to the proxy asks, by curl.
                done = curl(agent.proxy, "-i", "http://murkeler.internal/settings")
                self.assertIn(b"console_lan", done.stdout, done.stderr)
                # A program that speaks SOCKS to the agent's port reaches it by the name too.
                done = curl(f"socks5h://127.0.0.1:{agent.port}", "http://murkeler.internal/nodes")
                self.assertIn(b"<h1>Nodes</h1>", done.stdout, done.stderr)
                # A tunnel to the name is refused, not forwarded either.
                done = curl(agent.proxy, "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-p",
                            "http://murkeler.internal:443/")
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual([q for q, _ in sandbox.QUERIES if "murkeler" in q], [])
                self.assertEqual(forwarded.count(), 0, agent.log_tail())
                self.assertEqual(self.shown_mode(agent), ("direct", "murkel", "super")[mode])
                agent.assert_clean_exit()

    def test_the_mode_switches_by_the_consoles_own_form_and_by_nothing_else(self):
        agent = self.agent()
        token = self.token(agent)
        own = {**FORM, "Origin": f"http://localhost:{agent.port}", "Sec-Fetch-Site": "same-origin"}
        attacks = {
            "a cross-site form without the token": (direct, {**FORM, "Origin": "http://evil.example",
                                                              "Sec-Fetch-Site": "cross-site"}, form(mode="super")),
            "a cross-site form with the token": (direct, {**FORM, "Origin": "http://evil.example",
                                                           "Sec-Fetch-Site": "cross-site"},
                                                 form(mode="super", token=token)),
            "a fetch without the token": (direct, own, form(mode="super")),
            "a wrong token": (proxied, {**FORM, "Origin": "http://murkeler.internal"},
                              form(mode="super", token="0" * 32)),
            "the token as a query": (direct, own, None),
        }
        for label, (entry, headers, body) in attacks.items():
            with self.subTest(attack=label):
                path = "/mode" if body is not None else f"/mode?mode=super&token={token}"
                status, _, text = entry(agent, "POST", path, headers, body or "")
                self.assertEqual(status, 403, text)
        with self.subTest(attack="a GET that would change"):
            status, _, _ = direct(agent, "GET", f"/mode?mode=super&token={token}")
            self.assertEqual(status, 404)
        with self.subTest(attack="a rebound name"):
            # Origin form under another name is no console request: it is not answered as one.
            status, headers, _ = ask(agent, "POST", "/mode", {**FORM, "Host": f"evil.example:{agent.port}"},
                                     form(mode="super", token=token))
            self.assertNotEqual(status, 303)
        self.assertEqual(self.shown_mode(agent), "direct", "an attack changed the mode")

        # The console's own form, through either entry: a 303 back to the status page, which
        # shows the new mode once the agent has made the change.
        for entry, mode in ((direct, "murkel"), (proxied, "super"), (direct, "direct")):
            origin = f"http://localhost:{agent.port}" if entry is direct else "http://murkeler.internal"
            status, headers, _ = entry(agent, "POST", "/mode", {**own, "Origin": origin}, form(mode=mode, token=token))
            self.assertEqual(status, 303)
            self.assertRegex(headers["Location"], r"^/\?after=\d+$")
            wait_until(lambda: self.shown_mode(agent) == mode, SETTLE_TIMEOUT, f"the mode {mode}")
            _, _, page = entry(agent, "GET", headers["Location"])
            self.assertIn("Last change: surf mode: ", page)
        status, _, _ = direct(agent, "POST", "/mode", own, form(mode="fast", token=token))
        self.assertEqual(status, 400)
        # A new run has a new token: the old one changes nothing.
        agent.assert_clean_exit()
        agent.start()
        status, _, _ = direct(agent, "POST", "/mode", own, form(mode="super", token=token))
        self.assertEqual(status, 403)

    def test_a_browser_shows_the_console_and_another_sites_form_changes_nothing(self):
        if not os.access(harness.CHROMIUM, os.X_OK):
            self.fail(f"{harness.CHROMIUM} is missing; scripts/bootstrap installs it")
        workdir = tempfile.mkdtemp(prefix="console-e2e-")
        self.addCleanup(shutil.rmtree, workdir, True)
        root = os.path.join(workdir, "www")
        os.makedirs(root)
        # Another site's page that sends the console a change as soon as it loads.
        with open(os.path.join(root, "evil.html"), "w") as f:
            f.write('<html><body><form id="f" method="post" action="http://murkeler.internal/mode">'
                    '<input name="mode" value="super"></form>'
                    '<script>document.getElementById("f").submit()</script></body></html>')
        web = harness.WebServer(root)
        self.addCleanup(web.close)
        agent = self.agent()

        status, dom, errors = harness.chromium_dump_dom(agent.proxy, "http://murkeler.internal/", workdir, ["127.0.0.1"])
        self.assertIn('<h1>Status</h1>', dom, errors[-2000:])
        self.assertRegex(dom, TOKEN)

        harness.chromium_dump_dom(agent.proxy, f"http://127.0.0.1:{web.port}/evil.html", workdir, ["127.0.0.1"])
        # The browser did send it (with its Origin), and the console refused it.
        wait_until(lambda: "Console POST /mode refused" in agent.log(), SETTLE_TIMEOUT,
                   lambda: "the other site's POST:\n" + agent.log_tail())
        self.assertEqual(self.shown_mode(agent), "direct")

    def test_proxies_are_added_from_text_in_the_forms_a_pasted_list_takes(self):
        agent = self.agent()
        token = self.token(agent)
        text = "192.0.2.10:3128\n192.0.2.11 8080 a comment\n[2001:db8::1]:3128\n192.0.2.10:3128\n[2001:db8::\n"
        status, headers, _ = direct(agent, "POST", "/proxies/add", FORM, form(text=text, token=token))
        self.assertEqual(status, 303)
        self.assertRegex(headers["Location"], r"^/proxies\?after=\d+$")
        page = wait_until(lambda: (lambda p: "Last change" in p and p)(direct(agent, "GET", headers["Location"])[2]),
                          SETTLE_TIMEOUT, "the proxies to be added")
        self.assertIn("3 proxies added, 1 already listed; not understood: &quot;[2001:db8::&quot;", page)
        for address in ("192.0.2.10", "192.0.2.11", "2001:db8::1"):
            self.assertIn(f"<td>{address}</td>", page)
        status, _, _ = direct(agent, "POST", "/proxies/add", FORM, form(text=" \n", token=token))
        self.assertEqual(status, 400)

    def test_a_request_in_pieces_is_collected_whole_before_it_is_judged(self):
        agent = self.agent()
        token = self.token(agent)
        body = form(mode="murkel", token=token)
        head = (f"POST /mode HTTP/1.1\r\nHost: localhost:{agent.port}\r\n"
                f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n\r\n")
        whole = (head + body).encode()
        # Cut inside the first line, inside the Host field, and inside the token.
        cuts = [10, head.index("Host") + 8, len(head) + len(body) - 5]
        with socket.create_connection(("127.0.0.1", agent.port), timeout=30) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            start = 0
            for cut in cuts + [len(whole)]:
                sock.sendall(whole[start:cut])
                start = cut
                time.sleep(0.2)  # each piece a read of its own
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 303 "), answer[:300])
        wait_until(lambda: self.shown_mode(agent) == "murkel", SETTLE_TIMEOUT, "the mode murkel")

    def test_lan_clients_look_and_change_only_as_the_settings_allow(self):
        # 127.0.0.2 is allowed by the security rules, 127.0.0.3 is not: both are LAN clients.
        lan = {"userules": 1}
        files = {"allowip.cfg": "127.0.0.2\r\n"}
        rows = [
            # (settings, client, looks, changes): status of a GET, of the console's own POST
            ({}, "127.0.0.3", 403, 403),
            ({}, "127.0.0.2", 403, 403),
            ({"console_lan": 1}, "127.0.0.2", 200, 403),
            ({"console_lan": 1, "console_lan_changes": 1}, "127.0.0.2", 200, 303),
            ({"console_lan": 1, "console_lan_changes": 1}, "127.0.0.3", 403, 403),
        ]
        for settings, client, looks, changes in rows:
            with self.subTest(settings=settings, client=client):
                agent = self.agent({**lan, **settings}, files=files)
                token = self.token(agent)
                status, _, page = proxied(agent, "GET", "/", source=client)
                self.assertEqual(status, looks, page[:300])
                if looks == 403:
                    self.assertIn("LAN Gateway Error", page)
                status, _, _ = proxied(agent, "POST", "/mode", {**FORM, "Origin": "http://murkeler.internal"},
                                       form(mode="murkel", token=token), source=client)
                self.assertEqual(status, changes)
                if changes == 303:
                    wait_until(lambda: self.shown_mode(agent) == "murkel", SETTLE_TIMEOUT, "the mode murkel")
                else:
                    self.assertEqual(self.shown_mode(agent), "direct")
                agent.assert_clean_exit()

    def test_an_open_question_is_answered_on_the_status_page(self):
        root = os.path.join(os.path.dirname(harness.__file__))
        web = harness.WebServer(root)
        self.addCleanup(web.close)
        agent = self.agent({"httpproxy_typ": 1}, args=["--questions", "ask", "--question-timeout", "120"])
        browser = harness.BackgroundStatus(self, agent.proxy, f"http://127.0.0.1:{web.port}/harness.py")
        page = wait_until(lambda: (lambda b: "Open questions" in b and 'name="id"' in b and b)(
            direct(agent, "GET", "/")[2]), SETTLE_TIMEOUT, lambda: "the question:\n" + agent.log_tail())
        question = re.search(r'name="id" value="(\d+)"', page).group(1)
        token = TOKEN.search(page).group(1)
        status, _, _ = direct(agent, "POST", "/answer", FORM, form(id=question, answer="no", token=token))
        self.assertEqual(status, 303)
        done = browser.wait(SETTLE_TIMEOUT)
        self.assertIsNotNone(done, agent.log_tail())
        self.assertEqual(done.stdout, b"503", done)
        self.assertEqual(web.requests(), [])
        wait_until(lambda: 'name="id"' not in direct(agent, "GET", "/")[2], SETTLE_TIMEOUT, "the question to go")
        metrics = direct(agent, "GET", "/metrics")[2]
        self.assertRegex(metrics, r"(?m)^murkeler_questions_asked_total 1$")
        self.assertRegex(metrics, r'(?m)^murkeler_question_answers_total\{answer="no"\} 1$')
        self.assertRegex(metrics, r'(?m)^murkeler_question_answers_total\{answer="switch_mode"\} 0$')


if __name__ == "__main__":
    harness.main()
