"""Shared pieces of the end-to-end tests: the murkelerd process, a small web server,
curl and Chromium runners, and bounded polling.

Every test program runs in a network namespace with loopback only (sandbox.py), entered
by main(). Everything listens on loopback with ports picked by the OS; every process started here is
stopped here, by its own PID (or process group, for Chromium).
"""

import argparse
import http.client
import http.server
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean, whoever imports this
import sandbox  # noqa: E402

MURKELERD = None  # set by main() from --murkelerd

# Bounds for waits; generous because CI machines are slow, never asserted on.
START_TIMEOUT = 30
STOP_TIMEOUT = 30
SETTLE_TIMEOUT = 60


def main():
    """Entry point of every test file: takes --murkelerd, hands the rest to unittest,
    whose exit status is non-zero when a test fails or errs."""
    global MURKELERD
    parser = argparse.ArgumentParser()
    parser.add_argument("--murkelerd", required=True)
    args, rest = parser.parse_known_args()
    MURKELERD = os.path.abspath(args.murkelerd)
    if not os.access(MURKELERD, os.X_OK):
        sys.exit(f"not an executable: {MURKELERD}")
    sandbox.enter()
    raise_fd_limit()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


def path_option(option, variable):
    """The path given as `option PATH` on the command line, taken out of sys.argv (unittest
    must not see it) into the environment variable, where it survives the suite's
    re-execution inside its network namespace; None when neither has it."""
    if option in sys.argv:
        i = sys.argv.index(option)
        os.environ[variable] = os.path.abspath(sys.argv[i + 1])
        del sys.argv[i:i + 2]
    return os.environ.get(variable)


def raise_fd_limit():
    # Hundreds of concurrent connections end in this process's web server.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls predicate until it returns a true value, which is returned; fails the test
    with `what` (a text, or a callable giving one at that moment) once timeout seconds
    have gone by."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what() if callable(what) else what}")
        time.sleep(interval)


def stop_process(process):
    """SIGTERM, then a bounded wait; SIGKILL as a last resort (the status then reads -9).
    Returns the exit status."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(STOP_TIMEOUT)
    return process.returncode


def bound_to_us(cmd):
    """cmd, made to die with this test process: if the runner is killed (a CTest timeout),
    nothing it started may linger. setpriv (util-linux) sets the death signal and execs, so
    the PID stays the command's own."""
    return ["setpriv", "--pdeathsig", "KILL", "--", *cmd]


_bound_to_us = bound_to_us  # the name some tests know it by


# ---------------------------------------------------------------------------------------
# murkelerd


def started_agent(test, settings=None, files=None, args=(), verbosity=1):
    """A murkelerd prepared with these settings and files, then started with args (not for
    the preparing run: a node it announced there would be gone), ended with the test."""
    agent = Murkelerd(verbosity=verbosity)
    test.addCleanup(agent.cleanup)
    agent.prepare(settings=settings or {}, files=files)
    agent.args = list(args)
    agent.start()
    return agent


def directory_show(directory_port, address="127.0.0.1"):
    """The node list page a murkeler-directory serves."""
    conn = http.client.HTTPConnection(address, directory_port, timeout=10)
    try:
        conn.request("GET", "/cgi-bin/show.cgi")
        return conn.getresponse().read().decode()
    finally:
        conn.close()


# A client agent has its node list once its status panel says so.
NODE_LIST_LOADED = re.compile(r"status: Node list: successful! #[1-9]")


def listed_node(test, directory, settings=None, address="127.0.0.1", args=()):
    """A murkelerd that announces itself to the directory as a node taking its clients to
    this machine's own addresses (as every test's origin is), once the directory lists it;
    ended with the test."""
    host = f"[{address}]" if ":" in address else address
    node = started_agent(test, {"state_ipp": 1, **(settings or {})},
                         args=["/NEWHOST", f"{host}:{directory.port}", "--announce", "--allow-private-destinations",
                               *args])
    wait_until(lambda: f"{host}-{node.port}-" in directory_show(directory.port, address), 60,
               lambda: "the directory to list the node:\n" + directory_show(directory.port, address) + node.log_tail())
    return node


def node_client(test, directory, settings=None, files=None, address="127.0.0.1"):
    """A murkelerd in SUPER Murkel Mode that has loaded the directory's node list; ended
    with the test."""
    host = f"[{address}]" if ":" in address else address
    client = started_agent(test, {"state_ipp": 0, "httpproxy_typ": 2, **(settings or {})}, files,
                           args=["/NEWHOST", f"{host}:{directory.port}", "--node-list"])
    wait_until(lambda: NODE_LIST_LOADED.search(client.log()), 30, lambda: "the node list:\n" + client.log_tail())
    return client


class Murkelerd:
    """One murkelerd process on an OS-picked port, its stderr written to a log file."""

    LISTENING = re.compile(r"murkelerd: listening on port (\d+)")

    def __init__(self, verbosity=1, args=()):
        self.workdir = tempfile.mkdtemp(prefix="murkelerd-e2e-")
        self.log_path = os.path.join(self.workdir, "murkelerd.log")
        self.verbosity = verbosity
        self.args = list(args)
        # A command that execs the agent in the end (prlimit, say): its PID stays the agent's.
        self.launcher = []
        self.process = None
        self.port = None

    def prepare(self, settings=None, files=None):
        """Starts once on the fresh home so that the store is written, stops, then sets the
        stored values (int: number, str: string) and writes the data files {name: text}."""
        self.start()
        status = self.stop()
        if status != 0:
            raise AssertionError(f"murkelerd ended with status {status} on SIGTERM:\n{self.log_tail()}")
        # No background re-checks unless a test asks for them: they would add check traffic
        # to the scripted proxies whose requests the tests count. Scripted nodes speak only
        # the scrambled link: agents use them unless a test asks for TLS nodes only. Requests
        # spread over the proxies unless a test asks for one exit per site.
        edit_store(os.path.join(self.workdir, "murkeler.reg"),
                   {"recheck_age": 0, "tls_nodes_only": 0, "site_exits": 0, **(settings or {})})
        for name, text in (files or {}).items():
            with open(os.path.join(self.workdir, name), "w") as f:
                f.write(text)
        return self

    def start(self):
        args = [MURKELERD, "--port", "0", *self.args]
        if self.verbosity:
            # Tests read the agent's own logs (1) or every relay step too (2): murkelerd's
            # -vv and -vvv; its -v alone is the access log, which comes with both.
            args.append("-" + "v" * (self.verbosity + 1))
        # Settings, data and the single-instance rendezvous stay in this run's own folder,
        # so parallel test runs never meet each other or a user's agent.
        env = dict(os.environ)
        for var in ("MURKELER_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            env[var] = self.workdir
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(bound_to_us([*self.launcher, *args]), stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log, env=env, cwd=self.workdir)

        def listening():
            if self.process.poll() is not None:
                raise AssertionError(f"murkelerd exited with {self.process.returncode}:\n{self.log_tail()}")
            m = self.LISTENING.search(self.log())
            return m and int(m.group(1))

        try:
            self.port = wait_until(listening, START_TIMEOUT, "murkelerd to listen")
        except BaseException:
            self.stop()
            raise
        return self

    @property
    def pid(self):
        return self.process.pid

    @property
    def proxy(self):
        return f"http://127.0.0.1:{self.port}"

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        """SIGTERM, then a bounded wait; returns the exit status (SIGKILL as a last resort,
        which shows up as -9)."""
        if self.process is None:
            return None
        return stop_process(self.process)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def assert_clean_exit(self):
        """Stops the agent; fails unless it ended on SIGTERM with status 0."""
        status = self.stop()
        if status != 0:
            raise AssertionError(f"murkelerd ended with status {status} on SIGTERM:\n{self.log_tail()}")

    def log(self):
        with open(self.log_path, "r", encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_tail(self, lines=40):
        return "\n".join(self.log().splitlines()[-lines:])

    def lines_of(self, session):
        """Log lines of one session, without their "CHANNEL #n: " prefix, channel kept."""
        out = []
        pattern = re.compile(rf"^(P1|P2|VIP) #{session}: (.*)$")
        for line in self.log().splitlines():
            m = pattern.match(line)
            if m:
                out.append((m.group(1), m.group(2)))
        return out

    def sessions_matching(self, text):
        """Numbers of the sessions that logged a line containing text."""
        found = []
        for m in re.finditer(r"^(?:P1|P2|VIP) #(\d+): (.*)$", self.log(), re.M):
            if text in m.group(2) and int(m.group(1)) not in found:
                found.append(int(m.group(1)))
        return found

    def destroyed_sessions(self):
        return [int(n) for n in re.findall(r"^VIP #(\d+): Destroy Client Thread$", self.log(), re.M)]

    def wait_session_destroyed(self, session):
        wait_until(lambda: session in self.destroyed_sessions(), SETTLE_TIMEOUT, f"session #{session} to end")


    def fd_count(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def thread_count(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def status_kib(self, field):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise KeyError(field)


def assert_logs_real_error(test, agent, session, text):
    """The session's log names its upstream failure by its text, never as "No Error"."""
    lines = [line for _, line in agent.lines_of(session)]
    test.assertNotIn("P2 Error : No Error", lines)
    test.assertTrue({f"P2 Error : {text}", f"P2 Connected : {text}"} & set(lines), lines)


def edit_store(path, values):
    """Sets values (int: number, str: string) in a saved settings store."""
    with open(path, "rb") as f:
        lines = f.read().decode().split("\r\n")
    for name, value in values.items():
        pattern = re.compile(rf'^"{re.escape(name)}"=')
        text = f'"{name}"=dword:{value:08x}' if isinstance(value, int) else f'"{name}"="{value}"'
        hits = [i for i, line in enumerate(lines) if pattern.match(line)]
        assert len(hits) == 1, f"{name} in the store: {len(hits)} lines"
        lines[hits[0]] = text
    with open(path, "wb") as f:
        f.write("\r\n".join(lines).encode())


# ---------------------------------------------------------------------------------------
# web server


class RequestRecord:
    def __init__(self, handler):
        self.local_addr = handler.connection.getsockname()[0]
        self.client_addr = handler.client_address[0]
        self.method = handler.command
        self.request_line = handler.requestline
        self.path = handler.path
        self.headers = list(handler.headers.items())
        self.host = handler.headers.get("Host")

    def header_values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def __repr__(self):
        return f"<{self.local_addr} {self.request_line!r} Host={self.host!r}>"


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "e2e-web"

    def log_message(self, *args):
        pass

    def _record(self):
        self.web.record(RequestRecord(self))

    @property
    def web(self):
        return self.server.web

    def _file(self):
        path = self.path.split("?", 1)[0]
        if not path.startswith("/"):
            return None
        full = os.path.realpath(os.path.join(self.web.root, path.lstrip("/")))
        if not full.startswith(os.path.realpath(self.web.root) + os.sep) or not os.path.isfile(full):
            return None
        return full

    def _common_headers(self):
        # Chromium's cross-origin requests read answers only with this.
        self.send_header("Access-Control-Allow-Origin", "*")

    def _serve(self, with_body):
        self._record()
        if self.web.gate:
            self.web.gate(self)
        full = self._file()
        if full is None:
            self.send_error(404)
            return
        size = os.path.getsize(full)
        self.send_response(200)
        ctype = "text/html" if full.endswith(".html") else "application/javascript" if full.endswith(".js") \
            else "application/octet-stream"
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(size))
        self._common_headers()
        self.end_headers()
        if with_body:
            self.wfile.flush()
            with open(full, "rb") as f:
                offset = 0
                while offset < size:
                    n = os.sendfile(self.connection.fileno(), f.fileno(), offset, min(size - offset, 1 << 20))
                    if n == 0:
                        break
                    offset += n
                    self.web.count_sent(n)

    def do_GET(self):
        self._serve(True)

    def do_HEAD(self):
        self._serve(False)

    def do_POST(self):
        # Echoes the body as it arrives, so a large upload also drives the answer direction.
        self._record()
        length = int(self.headers.get("Content-Length", "0"))
        self.send_response(200)
        self.send_header("Content-Type", self.headers.get("Content-Type", "application/octet-stream"))
        self.send_header("Content-Length", str(length))
        self._common_headers()
        self.end_headers()
        left = length
        while left:
            chunk = self.rfile.read1(min(left, 1 << 16))
            if not chunk:
                break
            self.wfile.write(chunk)
            left -= len(chunk)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024  # bursts of hundreds of connections arrive at once

    def handle_error(self, request, client_address):
        # A client that leaves mid-answer is part of some tests, not news.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class WebServer:
    """Serves files from root on one port, on each of the given loopback addresses; answers
    POST by echoing the body, 404 for unknown paths; records every request it gets.

    gate, when set, is called with the handler before a GET/HEAD is answered."""

    def __init__(self, root, addresses=("127.0.0.1",)):
        self.root = root
        self.gate = None
        self._lock = threading.Lock()
        self._requests = []
        self._bytes_sent = 0
        self._servers = []
        self._threads = []
        port = 0
        for addr in addresses:
            server = _Server((addr, port), _Handler)
            server.web = self
            port = server.server_address[1]
            self._servers.append(server)
        self.port = port
        for server in self._servers:
            t = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
            t.start()
            self._threads.append(t)

    def count_sent(self, n):
        with self._lock:
            self._bytes_sent += n

    def bytes_sent(self):
        """File bytes handed to the kernel so far, over all answers."""
        with self._lock:
            return self._bytes_sent

    def record(self, rec):
        with self._lock:
            self._requests.append(rec)

    def requests(self):
        with self._lock:
            return list(self._requests)

    def clear(self):
        with self._lock:
            self._requests.clear()

    def close(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()
        for t in self._threads:
            t.join(STOP_TIMEOUT)


class ConnectionCounter:
    """A listening socket that never answers: counts the connections that reach it, so a
    test can show that nothing was connected to it."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0

    def count(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except BlockingIOError:
                return self.accepted
            conn.close()
            self.accepted += 1

    def close(self):
        self.sock.close()


class RefusingPort:
    """A port that is bound but not listening: connecting to it is refused, and nobody else
    can take the port while this object lives."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


# ---------------------------------------------------------------------------------------
# clients


CURL_TIMEOUT = 300  # a bound for one curl run, not an expectation


def curl_command(proxy, *args):
    # No proxy settings of the environment may redirect or bypass the one under test.
    return bound_to_us(["curl", "-sS", "--noproxy", "", "-x", proxy, *args])


def curl(proxy, *args, timeout=CURL_TIMEOUT):
    """Runs curl through the proxy; returns the CompletedProcess with stdout as bytes."""
    return subprocess.run(curl_command(proxy, *args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)


class BackgroundStatus:
    """The status curl gets for url through the proxy, asked on a thread of its own: for a
    request that waits (for the user's answer, say) while the test goes on. Joined with the
    test at the latest."""

    def __init__(self, test, proxy, url):
        self._done = None
        self._thread = threading.Thread(target=self._run, args=(proxy, url))
        self._thread.start()
        test.addCleanup(self._thread.join, CURL_TIMEOUT)

    def _run(self, proxy, url):
        self._done = curl(proxy, "-sS", "-o", "/dev/null", "-w", "%{http_code}", url)

    def wait(self, timeout):
        """The CompletedProcess (stdout: the status), or None when curl has not ended within
        timeout seconds."""
        self._thread.join(timeout)
        return self._done


CHROMIUM = "/usr/bin/chromium"
CHROMIUM_TIMEOUT = 120


def chromium_flags(proxy, profile, loopback_hosts):
    """The flags every headless Chromium of the tests runs with (the headless mode aside):
    its profile in `profile`, every request through `proxy`, and nothing of its own on the
    net (see chromium_dump_dom)."""
    bypass = ["<-loopback>"] + [f"*.{tld}" for tld in ("com", "net", "org", "io", "dev", "app")]
    resolver = "MAP * ~NOTFOUND, " + ", ".join(f"EXCLUDE {h}" for h in loopback_hosts)
    return [
        "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-extensions", "--disable-default-apps", "--no-pings", "--disable-domain-reliability",
        "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,MediaRouter,Translate",
        f"--user-data-dir={profile}", f"--proxy-server={proxy}", f"--proxy-bypass-list={','.join(bypass)}",
        f"--host-resolver-rules={resolver}",
    ]


def chromium_env(profile):
    env = dict(os.environ)
    for var in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
        env[var] = profile  # nothing of the browser's lands outside this run's folder
    return env


def chromium_dump_dom(proxy, url, workdir, loopback_hosts, extra_args=()):
    """Loads url in headless Chromium through the proxy; returns its exit status, the
    dumped DOM and its stderr. The browser's whole process group is killed at the end.

    Chromium's own background services (updates, time, sign-in) would ask the proxy for
    hosts on the Internet. Those hosts are kept off the proxy by the bypass list and then
    fail in Chromium's own resolver, so the only traffic is the test's, on loopback."""
    profile = tempfile.mkdtemp(prefix="profile-", dir=workdir)
    cmd = [CHROMIUM, "--headless", *chromium_flags(proxy, profile, loopback_hosts), *extra_args, "--dump-dom", url]
    env = chromium_env(profile)
    out_path = os.path.join(workdir, "dom.html")
    err_path = os.path.join(workdir, "chromium.err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        # Its own session, so the browser and every helper process it forks end together.
        process = subprocess.Popen(bound_to_us(cmd), stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                                   start_new_session=True)
        try:
            process.wait(CHROMIUM_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
        finally:
            kill_group(process)
    with open(out_path, "r", encoding="utf-8", errors="replace") as f:
        dom = f.read()
    with open(err_path, "r", encoding="utf-8", errors="replace") as f:
        errors = f.read()
    return process.returncode, dom, errors


def kill_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait(STOP_TIMEOUT)
