#!/usr/bin/env python3
"""Murkel Mode over a poor public proxy list: how much of what a browser asks for arrives
right, how long it takes, and how many proxies the agent tries for it.

Inside a loopback-only network namespace (as the end-to-end tests), per scenario:
- a recording origin on 127.0.0.1 serving objects whose bytes follow from their path, with
  a strong ETag and Last-Modified or (--no-validators) without;
- a population of scripted HTTP proxies, each on a loopback address of its own (127.0.1.1,
  127.0.1.2, ...), all on one port, in classes (see --mix):
    good       forwards to the origin
    slow       waits 1-3 s (--slow), then forwards
    dead       nothing listens: the connection is refused
    blackhole  accepts and never answers
    reset      forwards, and resets the connection half-way through the answer
    forbidden  answers "403 Forbidden" with its own page
    denied     answers "200 OK" with an "ACCESS DENIED" page
    flaky      half of the time resets or closes without an answer, else good
    tiring     good, but waits longer with every request it served (--tiring-step)
    dying      good for its first connections (--dying-after), then refuses
    altering   forwards, with 64 bytes in the middle of the object changed
- a list file naming every proxy, each row "Yes" / "YES" from a check two days ago (for
  "recent verdicts that lie", five minutes ago);
- murkelerd in a fresh home in Murkel Mode over that list (for "checked first", after
  `murkelerd --check` has rewritten the list), and --requests GETs of distinct objects from
  --clients concurrent clients through it, each on a connection of its own.

Hops are counted as the agent's connection attempts to proxy addresses, taken from the SYN
packets on loopback (a packet socket with a filter, read here): a dead proxy really
refuses, as a closed port does, and is still counted. The proxies' own count of accepted
connections is reported next to it as a cross-check.

scripts/bench-murkel builds murkelerd and runs this.
"""

import argparse
import bisect
import collections
import ctypes
import json
import math
import os
import random
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
import sandbox  # noqa: E402
import world as world_module  # noqa: E402
from world import CLASSES, DENIED_PAGE, FORBIDDEN_PAGE, SILENT_CLASSES, object_body  # noqa: E402

OWN_ADDRESS = "127.0.0.1"  # the origin's, the agent's, and the one the checker is reached at
DEFAULT_MIX = {"good": 20, "slow": 10, "dead": 30, "blackhole": 10, "reset": 10, "forbidden": 5,
               "denied": 5, "flaky": 10}
SCENARIOS = {
    # name: (title, only the good proxies in the list, check first, origin sends validators,
    #        age of the list's verdicts in seconds)
    "good": ("only the good proxies", True, False, True, 2 * 86400),
    "stale": ("the whole list, stale verdicts", False, False, True, 2 * 86400),
    # A downloaded list's verdicts: minutes old, and wrong for every bad class (the "200"
    # block pages of the denied class included).
    "recent": ("the whole list, recent verdicts that lie", False, False, True, 5 * 60),
    "checked": ("the whole list, checked first", False, True, True, 2 * 86400),
    "good-nv": ("only the good proxies, no validators", True, False, False, 2 * 86400),
    "stale-nv": ("the whole list, stale verdicts, no validators", False, False, False, 2 * 86400),
    "recent-nv": ("the whole list, recent verdicts that lie, no validators", False, False, False, 5 * 60),
    "checked-nv": ("the whole list, checked first, no validators", False, True, False, 2 * 86400),
}
CHECK_SUMMARY = re.compile(r"checked (\d+): working (\d+) \(anonymous (\d+)\), failed (\d+), aborted (\d+)")
WORLD_TIMEOUT_S = 30  # for the world process to open its ports or answer a command
BUCKET = 100  # requests per row of the choices-over-time table


def log(msg):
    print(f"bench-murkel: {msg}", file=sys.stderr, flush=True)


class BenchError(Exception):
    pass


# ------------------------------------------------------------------ the world process


class WorldProcess:
    """world.py in a process of its own, driven over its standard input and output."""

    def __init__(self, config, workdir):
        self.stderr = open(os.path.join(workdir, "world.stderr"), "wb")
        self.proc = subprocess.Popen(harness.bound_to_us([sys.executable, os.path.join(HERE, "world.py")]),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     cwd=workdir)
        try:
            self.proc.stdin.write((json.dumps(config) + "\n").encode())
            self.proc.stdin.flush()
            ready = self.read_line("to open its ports")
        except BaseException:
            self.stop()
            raise
        self.origin_port = ready["origin_port"]
        self.proxy_port = ready["proxy_port"]

    def read_line(self, what):
        result = {}

        def read():
            result["line"] = self.proc.stdout.readline()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(WORLD_TIMEOUT_S)
        line = result.get("line")
        if not line:
            raise BenchError(f"the world process did not answer in time ({what}); status {self.proc.poll()}")
        return json.loads(line)

    def stats(self):
        self.proc.stdin.write(b"stats\n")
        self.proc.stdin.flush()
        return self.read_line("with its figures")

    def stop(self):
        try:
            self.proc.stdin.write(b"stop\n")
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(harness.STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            harness.stop_process(self.proc)
        self.stderr.close()


# ------------------------------------------------------------------ counting connection attempts


def syn_filter():
    """A classic BPF program for a packet socket on loopback (Ethernet framing): IPv4 TCP
    segments, first fragments only, with SYN set and ACK clear; 128 bytes of each."""
    code = [
        (0x28, 0, 0, 12),          # ldh [12]             EtherType
        (0x15, 0, 8, 0x0800),      # jeq IPv4, else drop
        (0x30, 0, 0, 23),          # ldb [23]             IP protocol
        (0x15, 0, 6, 6),           # jeq TCP, else drop
        (0x28, 0, 0, 20),          # ldh [20]             fragment offset
        (0x45, 4, 0, 0x1fff),      # jset -> drop
        (0xb1, 0, 0, 14),          # ldxb 4*([14]&0xf)    IP header length
        (0x50, 0, 0, 27),          # ldb [x+27]           TCP flags
        (0x54, 0, 0, 0x12),        # and SYN|ACK
        (0x15, 0, 1, 0x02),        # jeq SYN alone
        (0x06, 0, 0, 128),         # ret 128
        (0x06, 0, 0, 0),           # ret 0
    ]
    return b"".join(struct.pack("HBBI", *c) for c in code), len(code)


class SynCounter:
    """Every connection attempt on loopback, as (kernel time, destination address, port).
    A packet socket sees each loopback packet twice, going out and coming in; only the
    incoming copy is counted."""

    SO_ATTACH_FILTER = 26
    SO_TIMESTAMPNS = 35
    PACKET_HOST = 0

    def __init__(self):
        program, length = syn_filter()
        self.program = ctypes.create_string_buffer(program)  # must outlive the setsockopt
        fprog = struct.pack("HL", length, ctypes.addressof(self.program))
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.sock.setsockopt(socket.SOL_SOCKET, self.SO_ATTACH_FILTER, fprog)
        self.sock.setsockopt(socket.SOL_SOCKET, self.SO_TIMESTAMPNS, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.2)
        self.attempts = []
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                data, ancillary, _, address = self.sock.recvmsg(128, 64)
            except socket.timeout:
                continue
            except OSError:
                return
            if address[2] != self.PACKET_HOST or len(data) < 34:
                continue
            stamp = time.time()
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == self.SO_TIMESTAMPNS and len(value) >= 16:
                    sec, nsec = struct.unpack("qq", value[:16])
                    stamp = sec + nsec / 1e9
            ihl = (data[14] & 0x0F) * 4
            dst = socket.inet_ntoa(data[30:34])
            port = struct.unpack("!H", data[14 + ihl + 2:14 + ihl + 4])[0]
            self.attempts.append((stamp, dst, port))

    def stop(self):
        time.sleep(0.3)  # the last packets of the load are read before the socket goes
        self.running = False
        self.thread.join(2)
        self.sock.close()
        return list(self.attempts)


# ------------------------------------------------------------------ the clients


def read_answer(sock, deadline):
    """(status, body, problem) of an answer to a request sent on sock; problem is None
    when the answer arrived whole, else what went wrong."""
    data = b""

    def more():
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout()
        sock.settimeout(remaining)
        return sock.recv(65536)

    try:
        while b"\r\n\r\n" not in data:
            chunk = more()
            if not chunk:
                return None, b"", "closed before an answer" if not data else "closed in the answer's head"
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        fields = lines[0].split(b" ")
        status = int(fields[1]) if len(fields) > 1 and fields[1].isdigit() else None
        headers = {}
        for line in lines[1:]:
            key, _, value = line.partition(b":")
            headers[key.strip().lower()] = value.strip()
        if b"content-length" in headers and headers[b"content-length"].isdigit():
            wanted = int(headers[b"content-length"])
            while len(body) < wanted:
                chunk = more()
                if not chunk:
                    return status, body, f"cut after {len(body)} of {wanted} bytes"
                body += chunk
            return status, body[:wanted], None
        chunked = b"chunked" in headers.get(b"transfer-encoding", b"").lower()
        while True:
            if chunked and body.endswith(b"0\r\n\r\n"):
                break
            chunk = more()
            if not chunk:
                break
            body += chunk
        if chunked:
            return status, *dechunk(body)
        return status, body, None
    except socket.timeout:
        return None, b"", "no answer within the time limit"
    except OSError as e:
        return None, b"", f"connection error ({e.strerror or e})"


def dechunk(data):
    out, at = b"", 0
    while True:
        line_end = data.find(b"\r\n", at)
        if line_end < 0:
            return out, "cut in the chunked body"
        try:
            size = int(data[at:line_end].split(b";")[0], 16)
        except ValueError:
            return out, "bad chunked body"
        if size == 0:
            return out, None
        out += data[line_end + 2:line_end + 2 + size]
        if line_end + 2 + size > len(data):
            return out, "cut in the chunked body"
        at = line_end + 4 + size


def judge(status, body, problem, expected):
    """The outcome as the report counts it: right, block403, block200, altered, failed."""
    if body in (FORBIDDEN_PAGE, DENIED_PAGE) or b"ACCESS DENIED" in body[:4096]:
        return "block200" if status == 200 else "block403"
    if problem is None and status == 200 and body == expected:
        return "right"
    if problem is None and status == 200 and len(body) == len(expected):
        return "altered"
    return "failed"


def fetch(agent_port, url, expected, timeout):
    started = time.monotonic()
    deadline = started + timeout
    host = url.split("/")[2]
    status, body, problem = None, b"", None
    try:
        with socket.create_connection((OWN_ADDRESS, agent_port), timeout=timeout) as sock:
            sock.sendall(f"GET {url} HTTP/1.1\r\nHost: {host}\r\nUser-Agent: bench-murkel\r\nAccept: */*\r\n"
                         "Connection: close\r\n\r\n".encode())
            status, body, problem = read_answer(sock, deadline)
    except OSError as e:
        problem = f"cannot reach the agent ({e})"
    elapsed = time.monotonic() - started
    outcome = judge(status, body, problem, expected)
    if outcome == "failed" and problem is None:
        problem = f"HTTP {status}, {len(body)} bytes" if status else "no status line"
    return {"status": status, "bytes": len(body), "outcome": outcome, "ms": elapsed * 1000,
            "problem": problem if outcome != "right" else None}


def run_load(args, agent_port, origin_port, tag):
    """--requests GETs from --clients threads; returns the records, by request, and the
    wall-clock start of each (for the choices over time)."""
    results = [None] * args.requests
    starts = [None] * args.requests
    counter = iter(range(args.requests))
    lock = threading.Lock()
    cap = time.monotonic() + args.scenario_timeout

    def client():
        while True:
            with lock:
                i = next(counter, None)
                if i is None or time.monotonic() > cap:
                    return
                starts[i] = time.time()
            path = f"/objects/{tag}/{i}.bin"
            expected = object_body(path, args.object_bytes)
            results[i] = fetch(agent_port, f"http://{OWN_ADDRESS}:{origin_port}{path}", expected,
                               args.request_timeout)

    threads = [threading.Thread(target=client, daemon=True) for _ in range(args.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(args.scenario_timeout + args.request_timeout + 30)
    return results, starts


# ------------------------------------------------------------------ one scenario


def proxy_addresses(count):
    return [f"127.0.{1 + i // 250}.{1 + i % 250}" for i in range(count)]


def population(args):
    """[(address, class)], the classes shuffled over the addresses by the seed."""
    classes = [k for k in CLASSES for _ in range(args.mix.get(k, 0))]
    random.Random(args.seed).shuffle(classes)
    return list(zip(proxy_addresses(len(classes)), classes))


def write_list(path, rows, port, age_s):
    """The stored list format: address, port, last test, working, anonymous, speed; TAB
    between them, CR LF after each row. Every row says a check age_s ago found it working
    and anonymous (the list's word: no row carries the agent's own mark)."""
    tested = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(time.time() - age_s))
    with open(path, "wb") as f:
        for address, _ in rows:
            f.write(f"{address}\t{port}\t{tested}\tYes\tYES\t00:00:01\r\n".encode())


def read_verdicts(path):
    verdicts = {}
    with open(path, "rb") as f:
        for line in f.read().decode(errors="replace").split("\r\n"):
            fields = line.split("\t")
            if len(fields) >= 4:
                verdicts[fields[0]] = fields[3]
    return verdicts


def run_check(args, agent, list_path):
    env = dict(os.environ)
    for var in ("MURKELER_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
        env[var] = agent.workdir
    argv = [harness.MURKELERD, "--check", list_path, "--check-port", "0", "--check-timeout", str(args.check_timeout)]
    rows = sum(args.mix.values())
    # Twenty at a time, each within its time limit, with room to spare.
    bound = (rows // 20 + 1) * args.check_timeout * 3 + 60
    t0 = time.monotonic()
    try:
        done = subprocess.run(harness.bound_to_us(argv), env=env, cwd=agent.workdir, capture_output=True,
                              timeout=bound, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        raise BenchError(f"murkelerd --check took over {bound} s")
    seconds = time.monotonic() - t0
    m = CHECK_SUMMARY.search(done.stdout.decode(errors="replace"))
    if not m:
        raise BenchError(f"murkelerd --check ended with {done.returncode} and no summary:\n"
                         + "\n".join(done.stderr.decode(errors="replace").splitlines()[-15:]))
    return {"seconds": seconds, "summary": m.group(0), "exit": done.returncode}


def run_scenario(args, name, workdir):
    title, good_only, check_first, validators, verdict_age_s = SCENARIOS[name]
    scenario_dir = os.path.join(workdir, name)
    os.makedirs(scenario_dir)
    tempfile.tempdir = scenario_dir  # the agent's home goes in here
    rows = population(args)
    config = {"seed": args.seed, "object_bytes": args.object_bytes, "validators": validators,
              "proxies": rows, "slow_s": args.slow, "tiring_step_s": args.tiring_step,
              "tiring_max_s": args.tiring_max, "dying_after": args.dying_after,
              "hold_s": args.scenario_timeout + args.request_timeout}
    listed = [r for r in rows if r[1] == "good"] if good_only else rows
    world = agent = counter = None
    result = {"name": name, "title": title, "validators": validators, "listed": len(listed),
              "listed_by_class": dict(collections.Counter(k for _, k in listed))}
    try:
        world = WorldProcess(config, scenario_dir)
        agent = harness.Murkelerd(verbosity=2 if args.verbose else 0, args=["--mode", "murkel"])
        # The agent's own defaults for re-checking old verdicts and for one exit per site (the
        # test harness turns both off).
        agent.prepare(settings={"usefixedip": 1, "fixedip": OWN_ADDRESS, "recheck_age": args.recheck_age,
                                "site_exits": 0 if args.no_site_exits else 1})
        list_path = os.path.join(agent.workdir, "plist.dat")
        write_list(list_path, listed, world.proxy_port, verdict_age_s)
        if check_first:
            result["check"] = run_check(args, agent, list_path)
            verdicts = read_verdicts(list_path)
            working = collections.Counter(k for a, k in listed if verdicts.get(a) == "Yes")
            result["check"]["working_by_class"] = dict(working)
            log(f"{name}: {result['check']['summary']} in {result['check']['seconds']:.1f} s; "
                f"still \"Yes\": {dict(working)}")
        counter = SynCounter()
        agent.start()
        log(f"{name}: murkelerd pid {agent.pid} on port {agent.port}, {len(listed)} proxies listed")
        t0 = time.monotonic()
        records, starts = run_load(args, agent.port, world.origin_port, name)
        result["load_seconds"] = time.monotonic() - t0
        status = agent.stop()
        if status != 0:
            raise BenchError(f"murkelerd ended with status {status} on SIGTERM:\n{agent.log_tail()}")
        attempts = counter.stop()
        counter = None
        stats = world.stats()
    finally:
        if counter:
            counter.stop()
        if agent:
            agent.stop()
            if not args.keep:
                shutil.rmtree(agent.workdir, ignore_errors=True)
        if world:
            world.stop()
    result.update(figures(args, rows, world.proxy_port, world.origin_port, records, starts, attempts, stats))
    return result


# ------------------------------------------------------------------ figures


def percentile(sorted_values, p):
    if not sorted_values:
        return None
    # Nearest rank: the smallest value with at least p% of them at or below it.
    k = max(0, min(len(sorted_values) - 1, math.ceil(p / 100 * len(sorted_values)) - 1))
    return sorted_values[k]


def figures(args, rows, proxy_port, origin_port, records, starts, attempts, stats):
    klass_of = dict(rows)
    done = [r for r in records if r is not None]
    n = len(done)
    outcomes = collections.Counter(r["outcome"] for r in done)
    ms = sorted(r["ms"] for r in done)
    # Told apart by kind, not by size: "cut after N of N bytes" is one kind; a status stays.
    problems = collections.Counter(re.sub(r"\d+ (of \d+ )?bytes", "N bytes", r["problem"]) for r in done
                                   if r["problem"] and r["outcome"] == "failed")

    # Connection attempts to proxies during the load, each placed in the block of requests
    # whose latest started request it followed. The agent's own checks of proxies, should
    # it make any meanwhile, are not hops of a request: those the proxies saw (asking for
    # something other than the origin) are taken off again, in the same block.
    ordered_starts = sorted(s for s in starts if s is not None)
    first = ordered_starts[0] if ordered_starts else 0

    def block_of(t):
        started = bisect.bisect_right(ordered_starts, t)
        return max(0, started - 1) // BUCKET, started > BUCKET

    buckets = collections.defaultdict(collections.Counter)
    late = collections.Counter()
    attempts_by_class = collections.Counter()
    for t, address, port in attempts:
        if port != proxy_port or address not in klass_of or t < first - 0.01:
            continue
        klass = klass_of[address]
        attempts_by_class[klass] += 1
        block, is_late = block_of(t)
        buckets[block][klass] += 1
        late[klass] += is_late

    accepted = collections.Counter()
    checks = collections.Counter()
    outcomes_at_proxies = collections.defaultdict(collections.Counter)
    for p in stats["proxies"]:
        klass = p["class"]
        outcomes_at_proxies[klass].update(p["outcomes"])
        for t, purpose in p["connections"]:
            if t < first - 0.01:
                continue  # a check before the load
            accepted[klass] += 1
            if purpose == "check":
                checks[klass] += 1
                block, is_late = block_of(t)
                buckets[block][klass] -= 1
                late[klass] -= is_late
    hops_by_class = attempts_by_class - checks
    hops = sum(hops_by_class.values())
    for counts in buckets.values():
        for klass in list(counts):
            counts[klass] = max(0, counts[klass])
    late_total = sum(max(0, v) for v in late.values())
    late_silent = sum(max(0, late[k]) for k in SILENT_CLASSES)
    proxy_addresses = set(klass_of)
    origin_requests = stats["origin"]["requests"]
    not_through_proxy = [r for r in origin_requests if r[0] not in proxy_addresses]

    def pct(count):
        return 100.0 * count / n if n else 0.0

    # The first requests show how soon the agent stops trusting verdicts it did not make.
    first = [r for r in records[:BUCKET] if r is not None]
    first_right_pct = 100.0 * sum(1 for r in first if r["outcome"] == "right") / len(first) if first else None

    return {
        "requests": args.requests,
        "completed": n,
        "not_run": args.requests - n,
        "right_pct": pct(outcomes["right"]),
        "block_pct": pct(outcomes["block403"] + outcomes["block200"]),
        "block200_pct": pct(outcomes["block200"]),
        "altered_pct": pct(outcomes["altered"]),
        "first_right_pct": first_right_pct,
        "failed_pct": pct(outcomes["failed"]),
        "outcomes": dict(outcomes),
        "p50_ms": percentile(ms, 50), "p95_ms": percentile(ms, 95), "p99_ms": percentile(ms, 99),
        "max_ms": ms[-1] if ms else None,
        "hops": hops,
        "hops_per_request": hops / n if n else None,
        "hops_by_class": dict(hops_by_class),
        "attempts_by_class": dict(attempts_by_class),
        "accepted_by_class": dict(accepted),
        "check_connections_by_class": dict(checks),
        "proxy_outcomes_by_class": {k: dict(v) for k, v in outcomes_at_proxies.items()},
        "choices_per_100": {f"{b * BUCKET + 1}-{min((b + 1) * BUCKET, args.requests)}": dict(buckets[b])
                            for b in sorted(buckets)},
        "late_hops": late_total,
        "late_silent_pct": 100.0 * late_silent / late_total if late_total else None,
        "origin_requests": len(origin_requests),
        "origin_range_requests": sum(1 for r in origin_requests if r[2]),
        "origin_not_through_proxy": len(not_through_proxy),
        "problems": dict(problems.most_common()),
        "records": records if args.json_records else None,
    }


# ------------------------------------------------------------------ report


def seconds_text(ms):
    if ms is None:
        return "-"
    return f"{ms:.0f} ms" if ms < 1000 else f"{ms / 1000:.1f} s"


def render(args, results):
    out = []
    mix = ", ".join(f"{v} {k}" for k, v in args.mix.items() if v)
    out.append(f"## Murkel Mode over a scripted proxy list\n")
    out.append(f"{args.requests} GETs of {args.object_bytes // 1024} KiB objects from {args.clients} concurrent "
               f"clients; proxies: {mix}; seed {args.seed}.\n")
    out.append(f"| list | right content | block page delivered as content | altered content | failed "
               f"| p50 | p95 | p99 | max | hops per request | right in the first {BUCKET} |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|")
    for r in results:
        if "error" in r:
            out.append(f"| {r['title']} | error: {r['error']} ||||||||||")
            continue
        block = f"{r['block_pct']:.1f}%"
        if r["block_pct"]:
            block += f" ({r['block200_pct']:.1f}% a \"200\" page)"
        title = r["title"]
        if r["not_run"]:
            title += f" ({r['not_run']} not run: time cap)"
        out.append(f"| {title} | {r['right_pct']:.1f}% | {block} | {r['altered_pct']:.1f}% | {r['failed_pct']:.1f}% "
                   f"| {seconds_text(r['p50_ms'])} | {seconds_text(r['p95_ms'])} | {seconds_text(r['p99_ms'])} "
                   f"| {seconds_text(r['max_ms'])} | {r['hops_per_request']:.2f} "
                   f"| {'-' if r['first_right_pct'] is None else format(r['first_right_pct'], '.0f') + '%'} |")
    out.append("")
    for r in results:
        if "error" in r:
            continue
        out.append(f"### {r['title']}\n")
        late = "-" if r["late_silent_pct"] is None else f"{r['late_silent_pct']:.1f}%"
        out.append(f"- dead and never-answering proxies chosen after the first {BUCKET} requests: {late} of "
                   f"{r['late_hops']} hops")
        out.append(f"- {r['load_seconds']:.1f} s for the load; the origin saw {r['origin_requests']} requests "
                   f"({r['origin_range_requests']} with Range), {r['origin_not_through_proxy']} not through a proxy")
        if "check" in r:
            c = r["check"]
            out.append(f"- checked first in {c['seconds']:.0f} s: {c['summary']}; still \"Yes\" by class: "
                       + ", ".join(f"{k} {v}" for k, v in sorted(c["working_by_class"].items())))
        if r["problems"]:
            out.append("- what went wrong: " + "; ".join(f"{v}x {k}" for k, v in list(r["problems"].items())[:6]))
        if r["check_connections_by_class"]:
            out.append("- the agent's own checks during the load (not counted as hops): "
                       + ", ".join(f"{k} {v}" for k, v in sorted(r["check_connections_by_class"].items()))
                       + "; those of dead proxies cannot be told from hops")
        mismatch = [k for k in r["accepted_by_class"] if k != "dying"  # it refuses once gone
                    if r["accepted_by_class"][k] != r["attempts_by_class"].get(k, 0)]
        if mismatch:
            out.append("- note: connections accepted at the proxies differ from the attempts counted for "
                       + ", ".join(f"{k} ({r['accepted_by_class'][k]} vs {r['attempts_by_class'].get(k, 0)})"
                                   for k in mismatch))
        classes = [k for k in CLASSES if args.mix.get(k)]
        out.append("")
        out.append("| requests | " + " | ".join(classes) + " | all |")
        out.append("|---|" + "---|" * (len(classes) + 1))
        for block, counts in r["choices_per_100"].items():
            out.append(f"| {block} | " + " | ".join(str(counts.get(k, 0)) for k in classes)
                       + f" | {sum(counts.values())} |")
        out.append("")
    return "\n".join(out) + "\n"


# ------------------------------------------------------------------ main


def parse_mix(text):
    mix = dict(DEFAULT_MIX)
    if text:
        for item in text.split(","):
            key, _, value = item.partition("=")
            key = key.strip()
            if key not in CLASSES or not value.strip().isdigit():
                raise argparse.ArgumentTypeError(f"not CLASS=N with CLASS one of {', '.join(CLASSES)}: {item}")
            mix[key] = int(value)
    return {k: mix.get(k, 0) for k in CLASSES}


def parse_seconds_range(text):
    low, _, high = text.partition("-")
    try:
        low, high = float(low), float(high or low)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not SECONDS or LOW-HIGH: {text}")
    if low < 0 or high < low:
        raise argparse.ArgumentTypeError(f"not a range of seconds: {text}")
    return [low, high]


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--murkelerd", required=True, help="the murkelerd binary to measure")
    p.add_argument("--scenarios", default="good,stale,recent,checked,good-nv,stale-nv,recent-nv,checked-nv",
                   help="which to run, comma-separated, of " + ", ".join(SCENARIOS) + " (default all; "
                        "-nv: the origin sends neither ETag nor Last-Modified)")
    p.add_argument("--no-validators", action="store_true",
                   help="run only the scenarios whose origin sends no ETag or Last-Modified")
    p.add_argument("--mix", type=parse_mix, default=parse_mix(""),
                   help="proxies per class, e.g. good=20,dead=30,tiring=5 (changes the default: "
                        + ",".join(f"{k}={v}" for k, v in DEFAULT_MIX.items()) + ")")
    p.add_argument("--requests", type=int, default=500, help="GETs per scenario (default 500)")
    p.add_argument("--clients", type=int, default=10, help="concurrent clients (default 10)")
    p.add_argument("--object-kib", type=int, default=20, help="size of each object (default 20)")
    p.add_argument("--request-timeout", type=float, default=120,
                   help="a request still unanswered after this many seconds counts as failed (default 120)")
    p.add_argument("--scenario-timeout", type=float, default=600,
                   help="no request of a scenario starts after this many seconds of its load (default 600)")
    p.add_argument("--check-timeout", type=int, default=15,
                   help="for \"checked first\": each proxy's time limit in the check (default 15)")
    p.add_argument("--recheck-age", type=int, default=3600,
                   help="the agent's recheck_age in seconds: older verdicts are checked again in the background "
                        "(default 3600, the agent's own default; 0 turns it off)")
    p.add_argument("--no-site-exits", action="store_true",
                   help="the agent spreads requests over proxies instead of one exit per site (its default)")
    p.add_argument("--slow", type=parse_seconds_range, default=[1.0, 3.0],
                   help="a slow proxy's wait before answering, LOW-HIGH seconds (default 1-3)")
    p.add_argument("--tiring-step", type=float, default=0.1,
                   help="a tiring proxy waits this much longer with every request served (default 0.1 s)")
    p.add_argument("--tiring-max", type=float, default=10, help="up to this many seconds (default 10)")
    p.add_argument("--dying-after", type=int, default=5,
                   help="a dying proxy refuses after this many connections (default 5)")
    p.add_argument("--seed", type=int, default=1, help="places the classes and drives the random ones")
    p.add_argument("--json", help="also write the figures to this file")
    p.add_argument("--json-records", action="store_true", help="with --json: every request's record too")
    p.add_argument("--verbose", action="store_true", help="run the agent with -vv (its log stays with --keep)")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory (logs, lists)")
    args = p.parse_args(argv)
    args.murkelerd = os.path.abspath(args.murkelerd)
    if not os.access(args.murkelerd, os.X_OK):
        p.error(f"not an executable: {args.murkelerd}")
    args.scenarios = [s.strip() for s in args.scenarios.split(",") if s.strip()]
    unknown = [s for s in args.scenarios if s not in SCENARIOS]
    if unknown:
        p.error(f"unknown scenarios: {', '.join(unknown)}")
    if args.no_validators:
        args.scenarios = [s for s in args.scenarios if s.endswith("-nv")]
    if args.requests < 1 or args.clients < 1 or args.object_kib < 1:
        p.error("--requests, --clients and --object-kib must be positive")
    total = sum(args.mix.values())
    if total < 1 or total > 250 * 250:
        p.error("--mix must name between 1 and 62500 proxies")
    if not any(args.mix[k] for k in CLASSES if k != "dead"):
        p.error("--mix needs at least one proxy that listens")
    args.object_bytes = args.object_kib * 1024
    if args.json:
        args.json = os.path.abspath(args.json)
    return args


def main(argv):
    args = parse_args(argv)
    harness.MURKELERD = args.murkelerd
    sandbox.enter()
    harness.raise_fd_limit()
    sys.stdout.reconfigure(line_buffering=True)

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    # Stopped from outside, it still stops what it started and prints what it has.
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    workdir = tempfile.mkdtemp(prefix="murkeler-bench-murkel-")
    results = []
    status = 0
    try:
        for name in args.scenarios:
            log(f"scenario {name}: {SCENARIOS[name][0]}")
            try:
                results.append(run_scenario(args, name, workdir))
            except (BenchError, AssertionError) as e:
                log(f"{name} failed: {e}")
                results.append({"name": name, "title": SCENARIOS[name][0], "error": str(e).splitlines()[0]})
                status = 1
            r = results[-1]
            if "error" not in r:
                log(f"{name}: right {r['right_pct']:.1f}%, block pages {r['block_pct']:.1f}%, failed "
                    f"{r['failed_pct']:.1f}%, p95 {seconds_text(r['p95_ms'])}, {r['hops_per_request']:.2f} hops "
                    "per request")
    except KeyboardInterrupt as e:
        log(f"interrupted ({e})")
        status = 130
    finally:
        if args.keep:
            log(f"kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    sys.stdout.write(render(args, results))
    if args.json:
        config = {k: v for k, v in vars(args).items()}
        with open(args.json, "w") as f:
            json.dump({"config": config, "cores": os.cpu_count(), "scenarios": results}, f, indent=1)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
