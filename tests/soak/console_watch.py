"""The console's page left open in a browser through the whole run: it asks the agent, as
its proxy, for the console by its reserved name, and fetches the page again every two
seconds as the page's own script does for its live part; now and then the user moves to
another page, which fetches the stylesheet and the script too. Nothing of the network lies
between the watcher and the agent, so every fetch that does not come back whole is the
agent's own failure."""

import time

from clients import Checked, Conn, Failed, LoadThread, WrongBytes, answer_failed, expect_nothing_more, request_head

CONSOLE_HOST = "murkeler.internal"
PAGES = {"/": "Status", "/proxies": "Proxies", "/nodes": "Nodes", "/requests": "Requests", "/cookies": "Cookies",
         "/settings": "Settings"}
REFRESH_S = 2.0  # as the page's script
PAGE_CHANGE_S = 30.0
KIND = "console_live"


def fetch(proxy_port, path):
    """The body of the console's answer to GET path, read to the end its length gives;
    Failed or WrongBytes as for any client."""
    conn = Conn(proxy_port)
    try:
        conn.send(request_head("GET", f"http://{CONSOLE_HOST}{path}", CONSOLE_HOST, keep=False))
        status, fields = conn.read_head()
        if status != 200:
            raise answer_failed(conn, status, fields)
        if "content-length" not in fields:
            raise WrongBytes(f"console {path}: no Content-Length")
        length = int(fields["content-length"])
        body = bytearray()
        while len(body) < length:
            chunk = conn.take(length - len(body))
            if not chunk:
                raise Failed(f"console {path}: cut at {len(body)} of {length}")
            body += chunk
        expect_nothing_more(conn, Checked(), f"console {path}")
        return bytes(body)
    finally:
        conn.close()


def check_page(path, body):
    """A whole console page, and the one asked for; its live part is there."""
    title = PAGES[path]
    if not body.startswith(b"<!DOCTYPE html>") or not body.endswith(b"</body></html>\n"):
        raise WrongBytes(f"console {path}: not a whole page: {body[:40]!r}...{body[-40:]!r}")
    if f"<h1>{title}</h1>".encode() not in body:
        raise WrongBytes(f"console {path}: not the {title} page")
    if b'<div id="live">' not in body:
        raise WrongBytes(f"console {path}: no live part")


class ConsoleWatcher(LoadThread):
    """Tallied as the kind console_live, by surf mode; the stylesheet and the script must
    come back byte for byte as they came the first time."""

    def __init__(self, proxy_port, tally, mode_of, running, stopping):
        super().__init__("console-watcher", tally, mode_of, running, stopping)
        self.proxy_port = proxy_port
        self.assets = {}
        self.page, self.opened_at = None, 0.0
        self.rounds = 0

    def one_round(self):
        now = time.monotonic()
        if self.page is None or now - self.opened_at >= PAGE_CHANGE_S:
            self.page, self.opened_at = list(PAGES)[self.rounds % len(PAGES)], now
            for asset in ("/console.css", "/console.js"):
                self.attempt(KIND, lambda checked, mode, asset=asset: self.check_asset(asset, checked))
        page = self.page
        self.attempt(KIND, lambda checked, mode: check_page(page, fetch(self.proxy_port, page)))
        self.attempt(KIND, lambda checked, mode: self.check_metrics())
        self.rounds += 1

    def pause_after_round(self):
        return REFRESH_S

    def check_asset(self, path, checked):
        body = fetch(self.proxy_port, path)
        first = self.assets.setdefault(path, body)
        if body != first:
            raise WrongBytes(f"console {path}: {len(body)} bytes unlike the {len(first)} of the first time")
        checked.bytes += len(body)

    def check_metrics(self):
        body = fetch(self.proxy_port, "/metrics")
        if b"\n# TYPE murkeler_requests_total " not in b"\n" + body:
            raise WrongBytes("console /metrics: no murkeler_requests_total")
