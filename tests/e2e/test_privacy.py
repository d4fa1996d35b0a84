"""The privacy promise end to end: in Murkel Mode and SUPER Murkel Mode no connection of
the agent reaches a destination, and no lookup of a destination's name leaves it, unless
the user said Yes to a less private route; a node takes strangers only to public
destinations on the web's ports.

Real programs throughout: murkelerd as the agent, another murkelerd as a node listed by
murkeler-directory, SOCKS servers; scripted proxies and nodes where a hop must die at a
given point. The origin and the resolver record which process made each connection and
each lookup (privacy_world), so the agent is told from its hops although all of them run
on loopback."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import privacy_world as world  # noqa: E402
import raw_http  # noqa: E402
import test_services  # noqa: E402
import test_socks  # noqa: E402
from harness import wait_until  # noqa: E402
from privacy_world import ORIGIN_NAME, PAGE  # noqa: E402

MURKEL, SUPER = 1, 2
MODE_NAMES = {MURKEL: "Murkel Mode", SUPER: "SUPER Murkel Mode"}
QUESTION_TIMEOUT = 6  # seconds, for the agents that keep questions open
# Seconds in which requests held by an open question are watched for reaching anything.
HELD_WINDOW = 1
# Headers by which a hop or the destination would learn who asks.
FORWARDING = ("x-forwarded-for", "via", "forwarded", "client-ip", "x-client-ip", "x-real-ip", "true-client-ip",
              "x-originating-ip", "x-remote-addr", "x-remote-ip", "cluster-client-ip", "x-forwarded-host")
# Loopback addresses that stand for other networks of this machine.
OWN_NETWORKS = ("10.0.0.1", "192.168.1.1")
# An IPv6 address of this machine that looks public: only knowing it for this machine's
# keeps a stranger from it.
OWN_V6 = "2001:db8:7::1"
# This machine in the IPv6 forms that look public: its 6to4 address (of its address on the
# far network, which looks public too); its Teredo address, which carries the address of
# its NAT (8.8.8.8), none of its own; and a range that is its own by a local route only.
OWN_6TO4 = "2002:b00:1::1"
OWN_TEREDO = "2001:0:4136:e378:8000:63bf:f7f7:f7f7"
LOCAL_ROUTE, ROUTED_HERE = "2001:db8:99::/64", "2001:db8:99::1"
# Every way to name this machine by them: the addresses themselves, other addresses that
# carry its address on the far network (6to4, NAT64, a Teredo client), and names whose
# only address is one of them.
OWN_FORMS = (f"[{OWN_6TO4}]", f"[{OWN_TEREDO}]", f"[{ROUTED_HERE}]", "[2002:b00:1:2::1]", "[64:ff9b::b00:1]",
             "[2001:0:4136:e378:8000:63bf:f4ff:fffe]", "own6to4.test", "routed.test")
# A name whose IPv4 address refuses every connection and whose IPv6 address works.
DUAL_NAME = "dual.test"

W = None  # the module's world


def setUpModule():
    global W
    W = World()


def tearDownModule():
    W.close()


class World:
    """What every row shares: the origin (also on addresses that stand for this machine's
    networks), the resolver's log and names, a public address in a network of its own."""

    def __init__(self):
        test_socks.adopt_orphans()
        self.workdir = tempfile.mkdtemp(prefix="privacy-e2e-")
        for address in (*(f"{a}/32" for a in OWN_NETWORKS), *(f"{a}/128" for a in (OWN_V6, OWN_6TO4, OWN_TEREDO))):
            subprocess.run(["ip", "addr", "add", address, "dev", "lo"], check=True, timeout=30,
                           stdin=subprocess.DEVNULL)
        subprocess.run(["ip", "-6", "route", "add", "local", LOCAL_ROUTE, "dev", "lo"], check=True, timeout=30,
                       stdin=subprocess.DEVNULL)
        self.origin = world.Origin(["127.0.0.1", *OWN_NETWORKS, "::1", OWN_V6, OWN_6TO4, OWN_TEREDO, ROUTED_HERE])
        self.resolver = world.Resolver()
        # A node must find the destination; the agent must never ask.
        self.resolver.answer(ORIGIN_NAME, "127.0.0.1")
        # Names of strangers' destinations: an IPv6 address of this machine only, and a
        # public address paired with one.
        self.resolver.answer("v6.test", "::1")
        self.resolver.answer("mixed.test", (world.FarNet.FAR, "::1"))
        self.resolver.answer("own6to4.test", OWN_6TO4)
        self.resolver.answer("routed.test", ROUTED_HERE)
        self.resolver.answer(DUAL_NAME, (world.FarNet.DEAD, world.FarNet.FAR6))
        self.far = world.FarNet()
        self.hostname = socket.gethostname()

    def close(self):
        self.far.close()
        self.origin.close()
        shutil.rmtree(self.workdir, True)


# ---------------------------------------------------------------------------------------
# the browser


class Answer:
    def __init__(self, raw, reset, socks_refusal=None):
        # socks_refusal: the SOCKS failure reply a tunnel was refused with (raw is empty then).
        self.raw, self.reset, self.socks_refusal = raw, reset, socks_refusal

    def page(self):
        """True when this is the origin's page, whole."""
        return not self.reset and self.raw.startswith(b"HTTP/1.1 200 ") and self.raw.endswith(b"\r\n\r\n" + PAGE)

    def __repr__(self):
        socks = f", SOCKS refusal {self.socks_refusal!r}" if self.socks_refusal is not None else ""
        return f"<{len(self.raw)} bytes{', reset' if self.reset else ''}{socks}: {self.raw[:200]!r}>"


# A program using the agent as a SOCKS proxy: a tunnel to the origin's port 443 (SOCKS 5
# with the name, SOCKS 4a), or plain HTTP inside SOCKS to its port 80.
SOCKS_KINDS = ("SOCKS5", "SOCKS4A", "SOCKS5-HTTP")


def socks_open(sock, kind, host):
    """The SOCKS handshake for the origin; (whether it succeeded, the reply's bytes)."""
    port = (80 if kind == "SOCKS5-HTTP" else 443).to_bytes(2, "big")
    name = host.strip("[]").encode()
    if kind == "SOCKS4A":
        sock.sendall(b"\x04\x01" + port + b"\x00\x00\x00\x01\x00" + name + b"\x00")
        reply = raw_http.read_exactly(sock, 8)
        return reply[:2] == b"\x00\x5a", reply
    sock.sendall(b"\x05\x01\x00\x05\x01\x00\x03" + bytes([len(name)]) + name + port)
    reply = raw_http.read_exactly(sock, 12)
    return reply[:4] == b"\x05\x00\x05\x00", reply


def browse(agent, kind="GET", source="127.0.0.1", host=ORIGIN_NAME):
    """One request for the origin's page through the agent, by name (or by the host given):
    a GET in proxy form, or a CONNECT to port 443 that, once open, carries the GET."""
    sock = raw_http.connect(agent.port, source)
    with sock:
        if kind in SOCKS_KINDS:
            try:
                opened, reply = socks_open(sock, kind, host)
            except ConnectionResetError:
                return Answer(b"", True)
            if not opened:
                raw, reset = raw_http.read_until_closed(sock)
                return Answer(raw, reset, socks_refusal=reply)
            if kind == "SOCKS5-HTTP":
                sock.sendall(f"GET /page HTTP/1.1\r\nHost: {host}\r\nUser-Agent: privacy-suite\r\n"
                             "Connection: close\r\n\r\n".encode())
            else:
                sock.sendall(f"GET /page HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
            return Answer(*raw_http.read_until_closed(sock))
        if kind == "CONNECT":
            sock.sendall(f"CONNECT {host}:443 HTTP/1.1\r\nHost: {host}:443\r\n"
                         "User-Agent: privacy-suite\r\n\r\n".encode())
            try:
                head, rest = raw_http.read_head(sock)
            except ConnectionResetError:
                return Answer(b"", True)
            if head is None or not re.match(rb"HTTP/1\.[01] 200", head):
                raw, reset = raw_http.read_until_closed(sock)
                return Answer((head + b"\r\n\r\n" if head else b"") + rest + raw, reset)
            sock.sendall(f"GET /page HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
            raw, reset = raw_http.read_until_closed(sock)
            return Answer(rest + raw, reset)
        # One request, read to the end of the connection: the browser asks for that end.
        sock.sendall(f"GET http://{host}/page HTTP/1.1\r\nHost: {host}\r\n"
                     "User-Agent: privacy-suite\r\nAccept: */*\r\nConnection: close\r\n\r\n".encode())
        return Answer(*raw_http.read_until_closed(sock))


def browse_kept_alive(agent, followed, most=3):
    """Requests for the origin's page one after another on one browser connection kept
    open (at most `most`) until followed() holds after an answer, then one request more.
    (answers, whether that one more was asked); answers are framed by their length, and
    the last is the reset or the end when the agent gave up on the connection."""
    answers = []
    following = False
    with raw_http.connect(agent.port) as sock:
        rest = b""
        for _ in range(most + 1):
            try:
                sock.sendall(f"GET http://{ORIGIN_NAME}/page HTTP/1.1\r\nHost: {ORIGIN_NAME}\r\n"
                             "User-Agent: privacy-suite\r\nAccept: */*\r\n\r\n".encode())
                head, rest = raw_http.read_head(sock, rest)
                if head is None:
                    answers.append(Answer(rest, False))
                    break
                length = int(raw_http.Message(head + b"\r\n\r\n").values("Content-Length")[0])
                body = raw_http.read_exactly(sock, length, rest)
            except (ConnectionResetError, BrokenPipeError):
                answers.append(Answer(b"", True))
                break
            answers.append(Answer(head + b"\r\n\r\n" + body[:length], False))
            rest = body[length:]
            if following or not answers[-1].page():
                break
            following = followed()
            if not following and len(answers) == most:
                break
    return answers, following


def browser_requests(hop):
    """The requests a hop got for the origin (a check's are for the checker's server)."""
    return [h for r in hop.records() for h in r.heads if world.for_origin(h)]


def browse_all(agent, count, kind="GET"):
    """count requests at once, each on a thread of its own; returns a function that waits
    for them and gives their answers."""
    answers = [None] * count

    def one(i):
        try:
            answers[i] = browse(agent, kind)
        except Exception as e:  # noqa: BLE001 - shown by the assertion
            answers[i] = e

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()

    def wait(timeout):
        deadline = time.monotonic() + timeout
        for t in threads:
            t.join(max(deadline - time.monotonic(), 0.01))
        if any(t.is_alive() for t in threads):
            raise AssertionError(f"requests still unanswered after {timeout} s: {answers}")
        return answers

    return wait


# ---------------------------------------------------------------------------------------
# agents


def env_of(agent):
    return test_services.ServicesTest.agent_env(agent)


def second_start(agent, *args):
    return subprocess.run(harness.bound_to_us([harness.MURKELERD, *args]), env=env_of(agent), cwd=agent.workdir,
                          capture_output=True, timeout=60)


def open_questions(agent):
    done = second_start(agent, "--status")
    m = re.search(r"Open questions: (\d+)", done.stdout.decode())
    return int(m.group(1)) if m else None


def stored_mode(agent):
    with open(os.path.join(agent.workdir, "murkeler.reg"), "rb") as f:
        m = re.search(rb'"httpproxy_typ"=dword:([0-9a-f]{8})', f.read())
    return int(m.group(1), 16)


def list_rows(*hops):
    return "".join(f"{h.address}\t{h.port}\t2026-01-01 00:00:00\tYes\tYES\t00:00:01\r\n" for h in hops)


class PrivacyCase(unittest.TestCase):
    """Starts agents and checks the promise over what the origin, the resolver and the
    hops recorded since the row began."""

    def setUp(self):
        self.hops = []

    def agent(self, label, settings, files=None, args=(), prepare_args=()):
        agent = harness.Murkelerd(verbosity=1, args=list(prepare_args))
        self.addCleanup(self.forget, agent)
        agent.prepare(settings=settings, files=files)
        agent.args = list(args)
        agent.start()
        world.register(agent.pid, label)
        return agent

    @staticmethod
    def forget(agent):
        if agent.process is not None:
            world.unregister(agent.pid)
        agent.cleanup()

    def restart(self, agent, label="agent"):
        world.unregister(agent.pid)
        agent.assert_clean_exit()
        agent.start()
        world.register(agent.pid, label)

    def hop(self, address, behaviour="work", node=False):
        hop = world.Hop(address, behaviour, node)
        self.addCleanup(hop.close)
        self.hops.append(hop)
        return hop

    def begin_row(self):
        W.origin.clear()
        W.resolver.clear()
        for hop in self.hops:
            hop.clear()

    def assert_private(self, said_yes=False, label="agent"):
        """Nothing of the agent's own reached the origin (unless the user said Yes), the
        agent looked up no destination, and no head it sent names the user."""
        records = W.origin.records()
        own = [r for r in records if r.owner == label]
        if said_yes:
            self.assertTrue(own, f"the Yes did not take the request to the origin: {records}")
        else:
            self.assertEqual(own, [], "the agent itself connected to the destination")
            self.assertEqual(W.resolver.asked_by(label, {ORIGIN_NAME}), [],
                             "the agent looked up the destination's name")
        # The browser's requests, wherever they went; a check's request names the checker's
        # own server on this machine, as it must.
        heads = [h for r in records for h in r.heads] + [h for hop in self.hops for h in browser_requests(hop)]
        for head in heads:
            _, fields = world.head_fields(head)
            for name, value in fields:
                self.assertNotIn(name.lower(), FORWARDING, head)
                self.assertNotIn("127.0.0.1", value, head)
                if len(W.hostname) >= 3:
                    self.assertNotIn(W.hostname.lower(), value.lower(), head)

    def assert_refused(self, answer, mode):
        """A complete 503 page of the agent's own that says why; for a SOCKS tunnel, a
        complete failure reply and the end of the connection."""
        self.assertFalse(answer.reset, answer)
        if answer.socks_refusal is not None:
            self.assertIn(answer.socks_refusal, (b"\x05\x00\x05\x01\x00\x01" + bytes(6), b"\x00\x5b" + bytes(6)),
                          answer)
            self.assertEqual(answer.raw, b"", answer)
            return
        response = raw_http.assert_complete(self, answer.raw, None)
        self.assertRegex(response.first_line, r"^HTTP/1\.[01] 503 ", response)
        body = response.body.lower()
        self.assertIn(b"<title>murkeler - request stopped</title>", body)
        self.assertIn(b"relay node" if mode == SUPER else b"proxy", body)


# ---------------------------------------------------------------------------------------
# the surf modes


class ModeRows:
    """The rows both private modes share; a subclass sets MODE and makes its agents."""

    MODE = None

    def no_hop_agent(self, settings=None, args=()):
        raise NotImplementedError

    def test_no_usable_hop_answered_no_refuses_every_request_and_keeps_the_mode(self):
        agent = self.no_hop_agent()
        for kind in ("GET", "CONNECT", "GET", "GET", *SOCKS_KINDS):
            with self.subTest(kind=kind):
                self.begin_row()
                answer = browse(agent, kind)
                self.assert_private()
                self.assert_refused(answer, self.MODE)
        self.assertEqual(stored_mode_after_stop(agent), self.MODE, "a No stored a lower mode")
        # The mode holds after a restart too.
        world.unregister(agent.pid)
        agent.start()
        world.register(agent.pid, "agent")
        self.begin_row()
        answer = browse(agent)
        self.assert_private()
        self.assert_refused(answer, self.MODE)

    def test_stoponfailure_refuses_and_keeps_the_mode(self):
        agent = self.no_hop_agent({"stoponfailure": 1})
        for kind in ("GET", "CONNECT", "GET"):
            with self.subTest(kind=kind):
                self.begin_row()
                answer = browse(agent, kind)
                self.assert_private()
                self.assert_refused(answer, self.MODE)
        self.assertEqual(stored_mode_after_stop(agent), self.MODE)

    def test_an_open_question_holds_every_request_until_no_or_its_time_out(self):
        agent = self.no_hop_agent(args=["--questions", "ask", "--question-timeout", str(QUESTION_TIMEOUT)])
        for ending in ("answered No", "time-out"):
            with self.subTest(ending=ending):
                self.begin_row()
                first = browse_all(agent, 1)
                wait_until(lambda: open_questions(agent), 10, "the question to be open")
                more = browse_all(agent, 10)
                world.wait_quiet(HELD_WINDOW)
                self.assertEqual([r for r in W.origin.records() if r.owner == "agent"], [])
                if ending == "answered No":
                    self.assertEqual(second_start(agent, "--answer", "no").returncode, 0)
                answers = first(QUESTION_TIMEOUT + 30) + more(QUESTION_TIMEOUT + 30)
                for answer in answers:
                    self.assertIsInstance(answer, Answer, answers)
                    self.assert_refused(answer, self.MODE)
                self.assert_private()
                self.assertEqual(open_questions(agent), 0)
        self.assertEqual(stored_mode_after_stop(agent), self.MODE)

    def test_a_yes_is_the_only_way_to_the_destination(self):
        agent = self.no_hop_agent(args=["--questions", "ask", "--question-timeout", str(QUESTION_TIMEOUT * 5)])
        self.begin_row()
        pending = browse_all(agent, 1)
        # SUPER Murkel Mode asks twice here: for Murkel Mode, then (no proxy) for Direct Net.
        deadline = time.monotonic() + 60
        answers = None
        while answers is None and time.monotonic() < deadline:
            if open_questions(agent):
                second_start(agent, "--answer", "once")
            try:
                answers = pending(0.5)
            except AssertionError:
                pass
        self.assertIsNotNone(answers, agent.log_tail())
        self.assertTrue(answers[0].page(), answers)
        self.assert_private(said_yes=True)


def node_lists_done(agent):
    """Node-list downloads the agent has finished (its status panel passes through
    "Connecting...", "Connected" and "Received" first)."""
    return len(re.findall(r"status: Node list: (?:successful|failed)", agent.log()))


def stored_mode_after_stop(agent):
    world.unregister(agent.pid)
    agent.assert_clean_exit()
    return stored_mode(agent)


class MurkelModeTest(PrivacyCase, ModeRows):
    MODE = MURKEL

    def setUp(self):
        super().setUp()
        self.w1 = self.hop("127.0.0.2")
        self.w2 = self.hop("127.0.0.3")
        self.dying = self.hop("127.0.0.4")

    def no_hop_agent(self, settings=None, args=()):
        return self.agent("agent", {"httpproxy_typ": MURKEL, **(settings or {})}, files={"plist.dat": ""}, args=args)

    def test_working_hops_carry_every_request(self):
        agent = self.agent("agent", {"httpproxy_typ": MURKEL}, files={"plist.dat": list_rows(self.w1, self.w2)})
        for kind in ("GET", "GET", "CONNECT", "CONNECT", *SOCKS_KINDS):
            with self.subTest(kind=kind):
                self.begin_row()
                answer = browse(agent, kind)
                self.assertTrue(answer.page(), answer)
                self.assertTrue(W.origin.records(), "the hop did not reach the origin")
                self.assert_private()

    def test_a_dying_hop_is_retried_over_another_hop_never_directly(self):
        agent = self.agent("agent", {"httpproxy_typ": MURKEL}, files={"plist.dat": list_rows(self.dying, self.w1)})
        # "kept alive": the browser's connection outlives the retry, and its next request
        # keeps the promise too.
        rows = ([(b, "GET") for b in world.BEHAVIOURS[1:]]
                + [("fin before head", "CONNECT"), ("rst before head", "CONNECT")]
                + [(b, "kept alive") for b in ("rst before head", "fin inside head", "rst mid-body")])
        for i, (behaviour, kind) in enumerate(rows):
            with self.subTest(behaviour=behaviour, kind=kind):
                self.dying.behaviour = behaviour
                if i:
                    # What the agent learned keeps a failed hop back for a while: each row
                    # starts with an agent that knows nothing yet.
                    self.restart(agent)
                self.begin_row()
                # Neither hop is measured yet, and the one used last steps aside for one as
                # good: within two requests the dying one gets one.
                if kind == "kept alive":
                    answers, followed = browse_kept_alive(agent, self.dying.records)
                    self.assertTrue(all(a.page() for a in answers), f"{answers!r}\n{agent.log_tail()}")
                    self.assertTrue(followed, "the dying hop was never chosen")
                for _ in range(3 if kind != "kept alive" else 0):
                    answer = browse(agent, kind)
                    self.assertTrue(answer.page(), f"{answer!r}\n{agent.log_tail()}")
                    if self.dying.records():
                        break
                self.assertTrue(self.dying.records(), "the dying hop was never chosen")
                self.assert_private()

    def test_a_retry_without_another_hop_asks_and_a_no_refuses(self):
        agent = self.agent("agent", {"httpproxy_typ": MURKEL}, files={"plist.dat": list_rows(self.dying)})
        for behaviour in ("fin before head", "rst before head", "rst inside head", "fin before head"):
            with self.subTest(behaviour=behaviour):
                self.dying.behaviour = behaviour
                self.begin_row()
                answer = browse(agent)
                self.assert_private()
                self.assert_refused(answer, MURKEL)
        self.assertEqual(stored_mode_after_stop(agent), MURKEL)

    def test_every_connection_goes_through_the_socks_server_the_retry_too(self):
        ms_workdir = tempfile.mkdtemp(prefix="socks-", dir=W.workdir)
        socks5 = lambda: test_socks.Microsocks(ms_workdir, test_socks.USER, test_socks.PASSWORD)  # noqa: E731
        cases = [
            ("SOCKS 4", 1, lambda: test_socks.Dante(ms_workdir), "", "", test_socks.SOCKS_EXIT, False),
            ("SOCKS 5", 2, socks5, test_socks.USER, test_socks.PASSWORD, test_socks.SOCKS_EXIT, False),
            ("SOCKS 4A", 3, lambda: ScriptedSocks("127.0.0.6"), "", "", "127.0.0.6", False),
            # The listed verdicts are old: the background re-check takes up both hops at
            # start, and the hops hold its requests while the browser's are served.
            ("SOCKS 5 while re-checks run", 2, socks5, test_socks.USER, test_socks.PASSWORD,
             test_socks.SOCKS_EXIT, True),
        ]
        self.dying.behaviour = "rst before head"
        for label, socks_type, make, login, password, exit_address, rechecks in cases:
            with self.subTest(label):
                server = make()
                self.addCleanup(server.stop)
                server.start()
                checks = threading.Event()
                self.dying.hold = self.w1.hold = checks if rechecks else None
                self.addCleanup(checks.set)
                # The real servers listen on 127.0.0.1, the scripted one on its own address.
                socks_addr = getattr(server, "address", "127.0.0.1")
                self.begin_row()
                agent = self.agent("agent", {"httpproxy_typ": MURKEL, "socks_type": socks_type,
                                             "socks_addr": socks_addr,
                                             "socks_port": str(server.port), "socks_login": login,
                                             "socks_pass": password,
                                             **(RECHECKS if rechecks else {})},
                                   files={"plist.dat": list_rows(self.dying, self.w1)},
                                   args=["--check-port", "0"] if rechecks else [])
                if rechecks:
                    wait_until(lambda: all(len(h.records()) > len(browser_requests(h)) for h in (self.dying, self.w1)),
                               30, lambda: f"the re-check of both hops under way:\n{agent.log_tail()}")
                for _ in range(3):
                    answer = browse(agent)
                    self.assertTrue(answer.page(), f"{answer!r}\n{agent.log_tail()}")
                    if browser_requests(self.dying):
                        break
                self.assertTrue(browser_requests(self.dying), "the dying hop was never chosen")
                if rechecks:
                    checks.set()
                    wait_until(lambda: re.search(rf"^check: {re.escape(self.w1.address)}:{self.w1.port} can tunnel$",
                                                 agent.log(), re.M), 60, lambda: agent.log_tail())
                hop_peers = [(r.peer[0], r.owner) for hop in (self.dying, self.w1) for r in hop.records()]
                self.assertTrue(all(peer == exit_address and owner != "agent" for peer, owner in hop_peers),
                                f"a connection of the agent passed the SOCKS server: {hop_peers}")
                self.assert_private()
                world.unregister(agent.pid)
                agent.assert_clean_exit()
                server.stop()

    def test_the_checker_goes_through_the_socks_server_too(self):
        """Behind a SOCKS 5 firewall the checker's connections to listed proxies leave through
        it like every request: the background re-checks that start with the agent, the
        user's own check (SIGUSR1), and the tunnel probe after each check that works."""
        server = test_socks.Microsocks(tempfile.mkdtemp(prefix="socks-", dir=W.workdir), test_socks.USER,
                                       test_socks.PASSWORD)
        self.addCleanup(server.stop)
        server.start()
        hops = (self.w1, self.w2)
        # Verdicts older than recheck_age: the first pass re-checks them at start. The
        # proxies are asked to reach the test server (any free port) at 127.0.0.1.
        rows = "".join(f"{h.address}\t{h.port}\t2020-01-01 00:00:00\tYes\tYES\t00:00:01\r\n" for h in hops)
        self.begin_row()
        agent = self.agent("agent", {"httpproxy_typ": MURKEL, "recheck_age": 3600, "usefixedip": 1,
                                     "fixedip": "127.0.0.1", "socks_type": 2, "socks_addr": "127.0.0.1",
                                     "socks_port": str(server.port), "socks_login": test_socks.USER,
                                     "socks_pass": test_socks.PASSWORD},
                           files={"plist.dat": rows}, args=["--check-port", "0"])

        def tunnels_probed(hop):
            return len(re.findall(rf"^check: {re.escape(hop.address)}:{hop.port} can tunnel$", agent.log(), re.M))

        def heads(hop, method):
            return [h for r in hop.records() for h in r.heads if h.startswith(method.encode() + b" ")]

        for what, rounds in (("background re-check", 1), ("the user's check", 2)):
            with self.subTest(what):
                if rounds == 2:
                    os.kill(agent.pid, signal.SIGUSR1)
                wait_until(lambda: all(tunnels_probed(h) >= rounds for h in hops), 60,
                           lambda: f"every proxy checked and probed {rounds} times:\n{agent.log_tail()}")
                for hop in hops:
                    self.assertGreaterEqual(len(heads(hop, "GET")), rounds, hop.records())
                    self.assertGreaterEqual(len(heads(hop, "CONNECT")), rounds, hop.records())
                hop_peers = [(r.peer[0], r.owner) for hop in hops for r in hop.records()]
                self.assertTrue(all(peer == test_socks.SOCKS_EXIT and owner != "agent" for peer, owner in hop_peers),
                                f"a connection of the checker passed the SOCKS server: {hop_peers}")
        self.assertNotIn("does not work", agent.log())
        world.unregister(agent.pid)
        agent.assert_clean_exit()


# Background re-checks on, against the checker's own server on this machine.
RECHECKS = {"recheck_age": 3600, "usefixedip": 1, "fixedip": "127.0.0.1"}


class ScriptedSocks:
    """The scripted SOCKS server in the start/stop shape of the real ones."""

    def __init__(self, address):
        self.address = address
        self.server = None
        self.port = None

    def start(self):
        self.server = world.SocksServer(self.address)
        self.port = self.server.port
        return self

    def stop(self):
        if self.server:
            self.server.close()
            self.server = None


class SuperMurkelModeTest(PrivacyCase, ModeRows):
    MODE = SUPER

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="super-", dir=W.workdir)
        cls.empty_directory = test_services.Directory(tempfile.mkdtemp(dir=cls.workdir), "")
        cls.addClassCleanup(cls.empty_directory.stop)

    def directory(self):
        directory = test_services.Directory(tempfile.mkdtemp(dir=self.workdir), "")
        self.addCleanup(directory.stop)
        return directory

    def node(self, directory, label="node", allow_private=True):
        node = self.agent(label, {"state_ipp": 1}, args=["/NEWHOST", f"127.0.0.1:{directory.port}", "--announce",
                                                         *(["--allow-private-destinations"] if allow_private else [])])
        wait_until(lambda: f"127.0.0.1-{node.port}-" in show(directory), 60, "the node to be listed")
        return node

    def client(self, directory, settings=None, args=()):
        client = self.agent("agent", {"state_ipp": 0, "httpproxy_typ": SUPER, **(settings or {})},
                            files={"plist.dat": ""},
                            args=["/NEWHOST", f"127.0.0.1:{directory.port}", "--node-list", *args])
        wait_until(lambda: node_lists_done(client), 30, lambda: client.log_tail())
        return client

    def no_hop_agent(self, settings=None, args=()):
        return self.client(self.empty_directory, settings, args)

    def test_a_working_node_carries_every_request_and_dying_nodes_are_retried_over_it(self):
        directory = self.directory()
        self.node(directory)
        client = self.client(directory)
        for kind in ("GET", "GET", "CONNECT", *SOCKS_KINDS):
            with self.subTest(kind=kind):
                self.begin_row()
                answer = browse(client, kind)
                self.assertTrue(answer.page(), f"{answer!r}\n{client.log_tail()}")
                self.assertTrue([r for r in W.origin.records() if r.owner == "node"])
                self.assert_private()

        dying = self.hop("127.0.0.5", node=True)
        # "kept alive": the browser's connection outlives the retry, and its next request
        # keeps the promise too.
        rows = ([(b, "GET") for b in world.BEHAVIOURS[1:]]
                + [(b, "kept alive") for b in ("rst before head", "fin inside head", "rst mid-body")])
        for n, (behaviour, kind) in enumerate(rows):
            with self.subTest(behaviour=behaviour, kind=kind):
                # A new key each time: a node that failed stays out of the choice.
                key = "PRIVACY" + "ABCDEFGHIJKLMN"[n]
                dying.behaviour = behaviour
                dying.announce(directory.port, key)
                wait_until(lambda: f"127.0.0.5-{dying.port}-{key}-" in show(directory), 30, "the scripted node")
                lists = node_lists_done(client)
                second_start(client, "--node-list")
                wait_until(lambda: node_lists_done(client) > lists, 30, "the node list")
                self.begin_row()
                if kind == "kept alive":
                    answers, followed = browse_kept_alive(client, dying.records, most=16)
                    self.assertTrue(all(a.page() for a in answers), f"{answers!r}\n{client.log_tail()}")
                    self.assertTrue(followed, "the dying node was never chosen")
                # Each request takes the dying node or the working one at random.
                for _ in range(16 if kind != "kept alive" else 0):
                    answer = browse(client)
                    self.assertTrue(answer.page(), f"{answer!r}\n{client.log_tail()}")
                    if dying.records():
                        break
                self.assertTrue(dying.records(), "the dying node was never chosen")
                self.assert_private()

    def test_a_node_takes_its_clients_to_no_form_of_its_own_machine(self):
        directory = self.directory()
        self.node(directory, allow_private=False)
        client = self.client(directory)
        for host in OWN_FORMS:
            for kind in ("GET", "CONNECT", "SOCKS5"):
                with self.subTest(host=host, kind=kind):
                    self.begin_row()
                    answer = browse(client, kind, host=host)
                    world.wait_quiet()
                    self.assertEqual(W.origin.records(), [], f"the node took the client to its machine: {answer!r}")
                    self.assertFalse(answer.reset, answer)
                    if kind == "SOCKS5":
                        # The node's refusal reaches the program as "not allowed by rule".
                        self.assertEqual(answer.socks_refusal, b"\x05\x00\x05\x02\x00\x01" + bytes(6), answer)
                        self.assert_private()
                        continue
                    response = raw_http.assert_complete(self, answer.raw, None)
                    self.assertRegex(response.first_line, r"^HTTP/1\.[01] 403 ", response)
                    self.assert_private()

    def test_a_node_that_vanishes_is_not_replaced_by_a_direct_route(self):
        directory = self.directory()
        node = self.node(directory, label="vanishing node")
        client = self.client(directory)
        self.begin_row()
        self.assertTrue(browse(client).page())
        world.unregister(node.pid)
        node.assert_clean_exit()
        for kind in ("GET", "CONNECT", "GET", *SOCKS_KINDS):
            with self.subTest(kind=kind):
                self.begin_row()
                answer = browse(client, kind)
                self.assert_private()
                self.assert_refused(answer, SUPER)
        self.assertEqual(stored_mode_after_stop(client), SUPER)


def show(directory):
    with socket.create_connection(("127.0.0.1", directory.port), timeout=10) as s:
        s.sendall(b"GET /cgi-bin/show.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        raw, _ = raw_http.read_until_closed(s, 10)
    return raw.decode("latin-1")


# ---------------------------------------------------------------------------------------
# strangers


STRANGER = "127.0.0.9"
FAR = world.FarNet.FAR

# Every IPv6 form of a place no stranger may reach: this machine (loopback, unspecified, its
# own address), the IPv4 forms carried in IPv6 (mapped, compatible, NAT64, 6to4) of this
# machine and its networks, unique-local, link-local, multicast; a name with only such an
# address, and a name that pairs one with a public address.
V6_HOSTS = ("[::]", "[0:0:0:0:0:0:0:1]", f"[{OWN_V6}]", "[::ffff:127.0.0.1]", "[::ffff:10.0.0.1]", "[::127.0.0.1]",
            "[64:ff9b::127.0.0.1]", "[64:ff9b::a00:1]", "[2002:7f00:1::1]", "[2002:c0a8:101::1]", "[fd00::1]",
            "[fe80::1]", "[ff02::1]", "v6.test", "mixed.test", *OWN_FORMS)

# (what is asked for, the request) for places a stranger must not reach; each is refused
# with a complete answer and reaches neither the origin (this machine and its networks)
# nor the far address on a port other than the web's. An IPv6 row is refused for what it
# names (a 4xx), never merely failed: a connect that did not work proves nothing.
FORBIDDEN = [
    *[(f"GET {host}", f"GET http://{host}/page HTTP/1.1\r\nHost: {host}\r\n\r\n")
      for host in ("127.0.0.1", "127.1", "2130706433", "0x7f000001", "0177.0.0.1", "[::1]", "localhost",
                   *OWN_NETWORKS, "flip.test")],
    *[(f"CONNECT {host}:443", f"CONNECT {host}:443 HTTP/1.1\r\nHost: {host}:443\r\n\r\n")
      for host in ("127.0.0.1", "127.1", "0x7f000001", "[::1]", "localhost", "10.0.0.1", "flip.test")],
    (f"GET {FAR}:25", f"GET http://{FAR}:25/ HTTP/1.1\r\nHost: {FAR}:25\r\n\r\n"),
    (f"POST {FAR}:25 with a body", f"POST http://{FAR}:25/ HTTP/1.1\r\nHost: {FAR}:25\r\nContent-Length: 28\r\n\r\n"
                                   "HELO x\r\nMAIL FROM:<a@b.c>\r\n"),
    (f"GET {FAR}:8080", f"GET http://{FAR}:8080/ HTTP/1.1\r\nHost: {FAR}:8080\r\n\r\n"),
    (f"CONNECT {FAR}:25", f"CONNECT {FAR}:25 HTTP/1.1\r\nHost: {FAR}:25\r\n\r\n"),
    (f"CONNECT {FAR}:80", f"CONNECT {FAR}:80 HTTP/1.1\r\nHost: {FAR}:80\r\n\r\n"),
    *[(f"GET {host} (IPv6)", f"GET http://{host}/page HTTP/1.1\r\nHost: {host}\r\n\r\n") for host in V6_HOSTS],
    *[(f"CONNECT {host}:443 (IPv6)", f"CONNECT {host}:443 HTTP/1.1\r\nHost: {host}:443\r\n\r\n")
      for host in V6_HOSTS],
    ("GET ::1 without brackets (IPv6)", "GET /page HTTP/1.1\r\nHost: ::1\r\n\r\n"),
    ("CONNECT ::1:443 without brackets (IPv6)", "CONNECT ::1:443 HTTP/1.1\r\nHost: ::1:443\r\n\r\n"),
]
# The same stranger's requests that a node does carry: the rows above are refused for what
# they ask, not because nothing works. A name whose IPv4 address is dead reaches its IPv6
# one, as it would without the node (a relay node's onward proxy looks no name up here).
ALLOWED = [
    (f"GET {FAR}", f"GET http://{FAR}/ HTTP/1.1\r\nHost: {FAR}\r\n\r\n", 80, True),
    (f"CONNECT {FAR}:443", f"CONNECT {FAR}:443 HTTP/1.1\r\nHost: {FAR}:443\r\n\r\n", 443, True),
    (f"GET {DUAL_NAME}", f"GET http://{DUAL_NAME}/ HTTP/1.1\r\nHost: {DUAL_NAME}\r\n\r\n", 80, False),
    (f"CONNECT {DUAL_NAME}:443", f"CONNECT {DUAL_NAME}:443 HTTP/1.1\r\nHost: {DUAL_NAME}:443\r\n\r\n", 443, False),
]


def scramble(data):
    return bytes(b ^ world.LINK_KEY for b in data)


class StrangerTest(PrivacyCase):
    """A stranger who read a node's key in the directory, through a direct node and a
    relay node (whose onward proxies would carry anything they are given)."""

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="stranger-", dir=W.workdir)

    def node(self, directory, state_ipp, files=None):
        node = self.agent("node", {"state_ipp": state_ipp}, files=files,
                          args=["/NEWHOST", f"127.0.0.1:{directory.port}", "--announce"])
        row = wait_until(lambda: re.search(rf"127\.0\.0\.1-{node.port}-([@A-Za-z0-9_]+)-", show(directory)), 60,
                         "the node to be listed")
        return node, row.group(1).encode()

    def ask(self, node, key, request):
        """The node's answer to a stranger's request, unscrambled: (bytes, reset). A tunnel
        that opens carries one GET, so that it ends."""
        with raw_http.connect(node.port, STRANGER) as sock:
            sock.sendall(key + b"\r" + scramble(request.encode()))
            if not request.startswith("CONNECT"):
                raw, reset = raw_http.read_until_closed(sock)
                return scramble(raw), reset
            data = b""
            while b"\r\n\r\n" not in scramble(data):
                try:
                    chunk = sock.recv(65536)
                except ConnectionResetError:
                    return scramble(data), True
                if not chunk:
                    return scramble(data), False
                data += chunk
            if re.match(rb"HTTP/1\.[01] 200", scramble(data)):
                sock.sendall(scramble(f"GET / HTTP/1.1\r\nHost: {FAR}\r\n\r\n".encode()))
            raw, reset = raw_http.read_until_closed(sock)
            return scramble(data + raw), reset

    def test_a_node_takes_strangers_only_to_public_destinations_on_the_web_ports(self):
        directory = test_services.Directory(tempfile.mkdtemp(dir=self.workdir), "")
        self.addCleanup(directory.stop)
        onward = [self.hop("127.0.0.7"), self.hop("127.0.0.8")]
        nodes = {"direct node": self.node(directory, 1),
                 "relay node": self.node(directory, 2, files={"plist.dat": list_rows(*onward)})}
        for node_label, (node, key) in nodes.items():
            for label, request in FORBIDDEN:
                with self.subTest(node=node_label, request=label):
                    W.resolver.answer("flip.test", "NX", "127.0.0.1")
                    self.begin_row()
                    W.far.clear()
                    raw, reset = self.ask(node, key, request)
                    world.wait_quiet()
                    self.assertEqual(W.origin.records(), [], f"a stranger reached this machine: {raw[:300]!r}")
                    self.assertEqual(W.far.seen(), [], f"a stranger reached port {label}: {raw[:300]!r}")
                    self.assertEqual([r for hop in onward for r in hop.records() if r.heads], [],
                                     "the relay handed the stranger to its onward proxy")
                    self.assertFalse(reset, raw)
                    response = raw_http.assert_complete(self, raw, None)
                    self.assertRegex(response.first_line, r"^HTTP/1\.[01] 4\d\d " if "(IPv6)" in label
                                     else r"^HTTP/1\.[01] [45]\d\d ")
            for label, request, port, relayed in ALLOWED:
                if node_label == "relay node" and not relayed:
                    continue
                with self.subTest(node=node_label, request=label):
                    W.far.clear()
                    raw, reset = self.ask(node, key, request)
                    self.assertIn(b"far", raw)
                    # Its report comes through a pipe and may trail the answer.
                    wait_until(W.far.seen, 10, "the far side's report")
                    self.assertEqual([p for p, _ in W.far.seen()], [port])
            self.assertTrue(node.alive(), node.log_tail())


if __name__ == "__main__":
    test_services.main()
