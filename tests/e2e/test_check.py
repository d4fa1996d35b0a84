"""The proxy checker against real proxies started here on loopback (tinyproxy with and
without its Via header, squid forwarding the client's address) and small scripted peers
for what no real proxy does on demand (a block page, a black hole, a closed port, a
dropped Referer, a flood of header lines, a connection kept past its check).

The checker's test server listens on port 80, as it does for users: each suite runs in a
network namespace of its own, where that port is free."""

import os
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_until, START_TIMEOUT, STOP_TIMEOUT  # noqa: E402

# The address the proxies are asked to reach us at: with usefixedip it is the one the
# anonymity test looks for, and the one squid forwards as the client's address.
OWN_ADDRESS = "127.0.0.1"
CHECK_TIMEOUT_S = 8  # a black hole's row ends after this; a working proxy on a busy machine answers well within it


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_accepting(port, process, what, address="127.0.0.1"):
    def accepting():
        if process.poll() is not None:
            raise AssertionError(f"{what} exited with {process.returncode}")
        try:
            with socket.create_connection((address, port), timeout=1):
                return True
        except OSError:
            return False

    wait_until(accepting, START_TIMEOUT, f"{what} to accept on port {port}")


class Daemon:
    """A proxy program in the foreground, stopped by its own PID."""

    def __init__(self, name, cmd, port, workdir, address="127.0.0.1"):
        self.name, self.port, self.workdir, self.address = name, port, workdir, address
        self.log = open(os.path.join(workdir, name + ".out"), "wb")
        self.process = subprocess.Popen(harness.bound_to_us(cmd), stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, cwd=workdir)
        try:
            wait_accepting(port, self.process, name, address)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        harness.stop_process(self.process)
        self.log.close()


def start_tinyproxy(workdir, via, address="127.0.0.1"):
    """A tinyproxy listening on `address`, which it also connects out from (so a web server
    tells by the client address which proxy a request came through); on ::1 it connects
    out from either loopback, so that it reaches destinations of both families."""
    port = free_port()
    d = tempfile.mkdtemp(prefix="tinyproxy-", dir=workdir)
    conf = os.path.join(d, "tinyproxy.conf")
    bind = f"Bind {address}\n" if address not in ("127.0.0.1", "::1") else ""
    with open(conf, "w") as f:
        f.write(f"Listen {address}\n{bind}Port {port}\nTimeout 60\nLogLevel Critical\nMaxClients 100\n"
                f"Allow 127.0.0.0/8\nAllow ::1\nDisableViaHeader {'No' if via else 'Yes'}\n"
                f'PidFile "{d}/tinyproxy.pid"\nLogFile "{d}/tinyproxy.log"\n')
    name = f"tinyproxy-{address}" + ("-via" if via else "")
    return Daemon(name, ["tinyproxy", "-d", "-c", conf], port, d, address=address)


def start_squid(workdir):
    port = free_port()
    d = tempfile.mkdtemp(prefix="squid-", dir=workdir)
    os.chmod(d, 0o777)  # squid started as root works as its own user
    conf = os.path.join(d, "squid.conf")
    with open(conf, "w") as f:
        f.write(f"http_port 127.0.0.1:{port}\n"
                "acl local src 127.0.0.0/8\nhttp_access allow local\nhttp_access deny all\n"
                "forwarded_for on\ncache deny all\ncache_mem 4 MB\nshutdown_lifetime 0 seconds\n"
                f"pid_filename {d}/squid.pid\ncache_log {d}/cache.log\naccess_log none\n"
                f"coredump_dir {d}\nnetdb_filename none\npinger_enable off\n")
    return Daemon("squid", ["squid", "-N", "-f", conf], port, d)


class BlockPage:
    """A 'proxy' that refuses every request with an error page."""

    def __init__(self):
        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = self.request.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                self.request.sendall(b"HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n\r\n"
                                     b"<html><body><h1>ACCESS DENIED</h1>Ask your administrator.</body></html>\r\n")

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ScriptedProxy:
    """A 'proxy' that does to the test server what real hostile or sloppy proxies do:
      "xff":    forwards the request without its Referer and adds X-Forwarded-For with the
                client's address;
      "flood":  sends the request line, then header lines without end, reading nothing back;
      "linger": forwards the head but its end, hangs up on the client at once and keeps its
                connection to the test server open.
    For "flood" and "linger" it notes how much it pushed and whether the server ended the
    connection (within a bound: nothing here waits longer than LIMIT_S)."""

    LIMIT_S = 60
    FLOOD_CAP = 256 << 20

    def __init__(self, mode):
        self.mode = mode
        self.pushed = 0
        self.server_ended = threading.Event()
        self.reset = False  # the server's side reset the connection instead of closing it
        outer = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = self.request.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                lines = data.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
                method, url = lines[0].split(b" ")[:2]
                if method != b"GET":
                    self.request.sendall(b"HTTP/1.0 405 Method Not Allowed\r\n\r\n")
                    return
                hostport = url.split(b"/")[2].decode()
                host, _, port = hostport.partition(":")
                with socket.create_connection((host, int(port or 80)), timeout=outer.LIMIT_S) as up:
                    getattr(outer, "_" + outer.mode)(self.request, up, lines)

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _xff(self, client, up, lines):
        kept = [line for line in lines if not line.startswith(b"Referer:")]
        peer = client.getpeername()[0].encode()
        up.sendall(b"\r\n".join(kept) + b"\r\nX-Forwarded-For: " + peer + b"\r\n\r\n")
        while True:
            chunk = up.recv(65536)
            if not chunk:
                return
            client.sendall(chunk)

    def _flood(self, client, up, lines):
        filler = b"X-Filler: " + b"f" * 1000 + b"\r\n"
        up.sendall(lines[0] + b"\r\n")
        try:
            while self.pushed < self.FLOOD_CAP:
                self.pushed += up.send(filler * 64)
        except OSError:
            self.server_ended.set()

    def _linger(self, client, up, lines):
        up.sendall(b"\r\n".join(lines) + b"\r\n")
        client.close()
        try:
            while up.recv(65536):
                pass
            self.server_ended.set()
        except OSError:
            self.reset = True
            self.server_ended.set()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def accept_queue(port):
    """Connections waiting in the accept queue of a listening port (nobody accepts them)."""
    out = subprocess.run(["ss", "-Htln", f"sport = :{port}"], capture_output=True, text=True).stdout.split()
    return int(out[1]) if len(out) > 1 else 0


def list_line(addr, port, *rest):
    fields = [addr, str(port), *rest]
    fields += [""] * (6 - len(fields))
    return "\t".join(fields)


def read_list(path):
    """The rows of a stored list by (address, port): last test, working, anonymous, speed,
    as older versions read them."""
    return {key: fields[:4] for key, fields in read_list_with_own_checks(path).items()}


def read_list_with_own_checks(path):
    """read_list's rows with a fifth field: the time of this agent's own check of the row
    (the stored line's seventh field), empty for a verdict that came with the list."""
    with open(path, "rb") as f:
        text = f.read().decode()
    rows = {}
    for line in text.split("\r\n"):
        if line:
            fields = line.split("\t")
            if len(fields) not in (6, 7):
                raise AssertionError(f"not a stored list line: {line!r}")
            addr, port, last_test, working, anonymous, speed = fields[:6]
            rows[(addr, port)] = (last_test, working, anonymous, speed, fields[6] if len(fields) == 7 else "")
    return rows


class CheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="check-e2e-")
        os.chmod(cls.workdir, 0o755)
        cls.stack = []
        try:
            cls.tinyproxy = start_tinyproxy(cls.workdir, via=False)
            cls.stack.append(cls.tinyproxy.stop)
            cls.tinyproxy_via = start_tinyproxy(cls.workdir, via=True)
            cls.stack.append(cls.tinyproxy_via.stop)
            cls.squid = start_squid(cls.workdir)
            cls.stack.append(cls.squid.stop)
            cls.block = BlockPage()
            cls.stack.append(cls.block.close)
            cls.hole = harness.ConnectionCounter()
            cls.stack.append(cls.hole.close)
            cls.closed = harness.RefusingPort()
            cls.stack.append(cls.closed.close)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        while cls.stack:
            cls.stack.pop()()
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def setUp(self):
        self.agent = harness.Murkelerd(verbosity=1, args=["--check-port", "80", "--check-timeout", str(CHECK_TIMEOUT_S)])
        self.addCleanup(self.agent.cleanup)
        self.agent.prepare(settings={"usefixedip": 1, "fixedip": OWN_ADDRESS})
        self.env = dict(os.environ)
        for var in ("MURKELER_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            self.env[var] = self.agent.workdir

    def rows(self):
        return [
            # (address, port, Working, Anonymous)
            (OWN_ADDRESS, self.tinyproxy.port, "Yes", "YES"),
            (OWN_ADDRESS, self.tinyproxy_via.port, "Yes", "YES"),
            (OWN_ADDRESS, self.squid.port, "Yes", "NO"),
            (OWN_ADDRESS, self.block.port, "No", "-"),
            (OWN_ADDRESS, self.hole.port, "No", "-"),
            (OWN_ADDRESS, self.closed.port, "No", "-"),
            (OWN_ADDRESS, "", "No", "-"),
        ]

    def write_list(self, path, rows):
        with open(path, "wb") as f:
            # A previous verdict must not survive a new check.
            f.write("".join(list_line(a, p, "2020-01-01 00:00:00", "Yes", "YES", "00:00:01") + "\r\n"
                            for a, p, _, _ in rows).encode())

    def assert_results(self, path, rows):
        found = read_list_with_own_checks(path)
        self.assertEqual(len(found), len(rows), found)
        for addr, port, working, anonymous in rows:
            with self.subTest(port=port):
                last_test, got_working, got_anonymous, speed, checked_here = found[(addr, str(port))]
                self.assertEqual((got_working, got_anonymous), (working, anonymous))
                self.assertRegex(last_test, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
                self.assertNotEqual(last_test, "2020-01-01 00:00:00")
                self.assertRegex(speed, r"^\d\d:\d\d:\d\d$")
                # The verdict is this agent's own, and the file says so.
                self.assertEqual(checked_here, last_test)

    def test_a_list_file_gets_a_verdict_for_every_kind_of_proxy(self):
        rows = self.rows()
        path = os.path.join(self.workdir, "mixed.dat")
        self.write_list(path, rows)
        done = subprocess.run(
            harness.bound_to_us([harness.MURKELERD, "--check", path, "--check-port", "80", "--check-timeout",
                                 str(CHECK_TIMEOUT_S), "-v"]),
            env=self.env, cwd=self.workdir, capture_output=True, timeout=120)
        log = done.stderr.decode(errors="replace")
        self.assertEqual(done.returncode, 0, log)
        self.assert_results(path, rows)
        self.assertIn("checked 7: working 3 (anonymous 2), failed 4, aborted 0; tunnels: 3 open them, 0 refuse",
                      done.stdout.decode())
        # Plain lines when standard error is no terminal, one per proxy.
        self.assertEqual(log.count("murkelerd: checked "), len(rows), log)
        # The checking log tells a transparent proxy from an anonymous and an elite one.
        self.assertRegex(log, rf"{self.squid.port}.*transparent.*X-Forwarded-For")
        self.assertRegex(log, rf"{self.tinyproxy_via.port}.*anonymous.*Via")
        self.assertRegex(log, rf"{self.tinyproxy.port}.*elite")

    def test_a_running_agent_checks_its_list_on_a_signal_and_on_a_second_start(self):
        rows = self.rows()[:3] + [(OWN_ADDRESS, self.closed.port, "No", "-")]
        self.write_list(os.path.join(self.agent.workdir, "plist.dat"), rows)
        self.agent.start()

        def finished_checks():
            return self.agent.log().count("check: Thread finished.")

        os.kill(self.agent.pid, signal.SIGUSR1)
        wait_until(lambda: finished_checks() >= len(rows), 60, lambda: "the checks:\n" + self.agent.log_tail())
        wait_until(lambda: "check: menu restored" in self.agent.log(), 60, "the checker to go idle")

        second = subprocess.run(harness.bound_to_us([harness.MURKELERD, "--check"]), env=self.env, cwd=self.workdir,
                                capture_output=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn(f"check started: {len(rows)} proxies".encode(), second.stdout.splitlines())
        wait_until(lambda: finished_checks() >= 2 * len(rows), 60, lambda: "the second round:\n" + self.agent.log_tail())
        wait_until(lambda: self.agent.log().count("check: menu restored") >= 2, 60, "the checker to go idle again")

        self.agent.assert_clean_exit()
        self.assert_results(os.path.join(self.agent.workdir, "plist.dat"), rows)

    def test_a_proxy_on_ipv6_is_checked_and_fetches_from_our_ipv6_address(self):
        # Our address is ::1 here, so every proxy, of either family, is asked to fetch from
        # [::1]: the test server takes both families on one socket.
        harness.edit_store(os.path.join(self.agent.workdir, "murkeler.reg"), {"fixedip": "::1"})
        proxy = start_tinyproxy(self.workdir, via=False, address="::1")
        self.addCleanup(proxy.stop)
        path = os.path.join(self.workdir, "ipv6.dat")
        with open(path, "wb") as f:
            # Listed as users paste it, in brackets.
            f.write((list_line("[::1]", proxy.port, "2020-01-01 00:00:00", "Yes", "YES", "00:00:01") + "\r\n"
                     + list_line(OWN_ADDRESS, self.tinyproxy.port, "2020-01-01 00:00:00", "Yes", "YES", "00:00:01")
                     + "\r\n").encode())
        done = subprocess.run(
            harness.bound_to_us([harness.MURKELERD, "--check", path, "--check-port", "80", "--check-timeout",
                                 str(CHECK_TIMEOUT_S), "-v"]),
            env=self.env, cwd=self.workdir, capture_output=True, timeout=120)
        log = done.stderr.decode(errors="replace")
        self.assertEqual(done.returncode, 0, log)
        # The user's address stays as written; the results go into the line's own fields.
        self.assert_results(path, [("[::1]", proxy.port, "Yes", "YES"),
                                   (OWN_ADDRESS, self.tinyproxy.port, "Yes", "YES")])
        self.assertIn(f"checked [::1]:{proxy.port}  Working: Yes", log)

    def test_a_proxy_that_drops_the_referer_is_judged_by_what_it_forwards(self):
        xff = ScriptedProxy("xff")
        self.addCleanup(xff.close)
        rows = [(OWN_ADDRESS, xff.port, "Yes", "NO")]
        path = os.path.join(self.workdir, "xff.dat")
        self.write_list(path, rows)  # each row says "YES" from earlier
        done = subprocess.run(
            harness.bound_to_us([harness.MURKELERD, "--check", path, "--check-port", "80", "--check-timeout",
                                 str(CHECK_TIMEOUT_S), "-v"]),
            env=self.env, cwd=self.workdir, capture_output=True, timeout=120)
        log = done.stderr.decode(errors="replace")
        self.assertEqual(done.returncode, 0, log)
        self.assert_results(path, rows)
        self.assertRegex(log, rf"{xff.port}.*transparent.*X-Forwarded-For: {OWN_ADDRESS}")

    def test_a_proxy_cannot_grow_the_agent_nor_keep_its_connection(self):
        flood, linger = ScriptedProxy("flood"), ScriptedProxy("linger")
        self.addCleanup(flood.close)
        self.addCleanup(linger.close)
        rows = [(OWN_ADDRESS, flood.port, "No", "-"), (OWN_ADDRESS, linger.port, "No", "-")]
        self.write_list(os.path.join(self.agent.workdir, "plist.dat"), rows)
        self.agent.start()
        rss_before = self.agent.status_kib("VmRSS")

        os.kill(self.agent.pid, signal.SIGUSR1)
        wait_until(lambda: flood.server_ended.is_set() and linger.server_ended.is_set(), 30,
                   lambda: f"the test server to end both connections (pushed {flood.pushed >> 20} MiB):\n"
                           + self.agent.log_tail())
        wait_until(lambda: "check: menu restored" in self.agent.log(), 60, "the checker to go idle")
        # What the kernel buffers on loopback takes besides the server's own bound.
        grown_kib = self.agent.status_kib("VmHWM") - rss_before
        self.assertLess(flood.pushed, 32 << 20)
        self.assertLess(grown_kib, 32 << 10, f"the agent grew by {grown_kib} KiB")
        log = self.agent.log()
        self.assertIn("Client cut off: 127.0.0.1: more than", log)
        # The lingering connection goes with its check; when that check was the run's last,
        # the end of the run cuts it in the same turn. On a busy machine its check can end
        # before the server has taken it from the listening queue: then the server's end
        # resets it there, and nothing of it is held either.
        if log.count("check: Client connecting: 127.0.0.1") >= 2:
            self.assertRegex(log, r"Client cut off: 127\.0\.0\.1: (its check has ended|the run is over)")
        else:
            self.assertTrue(linger.reset, "the lingering connection was neither cut nor reset:\n" + log)
        self.agent.assert_clean_exit()
        self.assert_results(os.path.join(self.agent.workdir, "plist.dat"), rows)

    def test_an_interrupted_run_leaves_the_file_alone(self):
        rows = [(OWN_ADDRESS, self.hole.port, "No", "-")]
        path = os.path.join(self.workdir, "hole.dat")
        self.write_list(path, rows)
        with open(path, "rb") as f:
            before = f.read()
        err_path = os.path.join(self.workdir, "interrupted.err")
        # Earlier tests' connections to the black hole stay in its accept queue: only one more
        # than those says this run's check has reached it (and its signal handler is set).
        queued_before = accept_queue(self.hole.port)
        with open(err_path, "wb") as err_file:
            process = subprocess.Popen(
                harness.bound_to_us([harness.MURKELERD, "--check", path, "--check-port", "80", "--check-timeout", "60"]),
                env=self.env, cwd=self.workdir, stdout=subprocess.DEVNULL, stderr=err_file)

        def err():
            with open(err_path, "rb") as f:
                return f.read().decode(errors="replace")

        try:
            wait_until(lambda: accept_queue(self.hole.port) > queued_before, 30, "the check to reach the black hole")
            process.send_signal(signal.SIGINT)  # asks the checker to abort; the worker waits on
            wait_until(lambda: "aborting" in err(), 30, lambda: "the abort to be taken:\n" + err())
            process.send_signal(signal.SIGINT)  # the second gives up at once
            process.wait(30)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual(process.returncode, 1, err())
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)


    def test_a_fixed_address_switched_on_without_one_checks_nothing_and_says_which_setting(self):
        # An empty address and the "any" address alike: no proxy could reach either.
        for fixedip in ("", "0.0.0.0"):
            with self.subTest(fixedip=fixedip):
                harness.edit_store(os.path.join(self.agent.workdir, "murkeler.reg"), {"fixedip": fixedip})
                path = os.path.join(self.workdir, "unfixed.dat")
                self.write_list(path, self.rows()[:2])
                with open(path, "rb") as f:
                    before = f.read()
                done = subprocess.run(
                    harness.bound_to_us([harness.MURKELERD, "--check", path, "--check-port", "80"]),
                    env=self.env, cwd=self.workdir, capture_output=True, timeout=60)
                err = done.stderr.decode(errors="replace")
                self.assertEqual(done.returncode, 1, err)
                self.assertIn('nothing checked: "usefixedip" is on but "fixedip" ', err)
                self.assertIn("Enter your Public IP here", err)
                self.assertIn(f"{path} is left as it was", err)
                self.assertNotIn("no address for the proxy to reach", err)
                self.assertEqual(done.stdout, b"", "a summary of a run that checked nothing")
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), before)

if __name__ == "__main__":
    harness.main()
