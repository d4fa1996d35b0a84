#!/usr/bin/env python3
"""Checker benchmark: does murkelerd keep relaying browser traffic while it checks a list
of 200 proxies, and how fast does it check?

Everything runs here on loopback with ports the OS picks: nginx serves a small page, one
tinyproxy stands behind 200 "working" rows (127.0.0.2, 127.0.0.3, ... all on its port) and
a listening socket that never answers stands behind 200 "black hole" rows.

1. Relay latency: a fixed-rate load of plain requests through murkelerd (wrk, paced
   connections), first with no check, then while "Check All" runs go on back to back
   (SIGUSR1 again each time the agent says it is idle). The ratio of the two, for the mean
   and the 99th percentile, should stay within 1.2. On loopback a check takes milliseconds,
   so back-to-back runs keep the checker as busy as it can be: the harshest case, not a
   user's, whose public proxies take seconds each. As a control, the same load also goes
   straight to nginx in both phases: what any program on this machine loses meanwhile.
2. Checks per second: `murkelerd --check FILE` over the working rows, then over the black
   holes with a short time limit.

scripts/bench-check builds murkelerd and runs this.
"""

import argparse
import importlib.machinery
import ipaddress
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import types
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree clean

HERE = os.path.dirname(os.path.abspath(__file__))
OWN_ADDRESS = "127.0.0.1"  # where the proxies are told to reach the checker's test server
FIRST_ROW_ADDRESS = ipaddress.IPv4Address("127.0.0.2")
WRK_TIMEOUT_S = 10
SUMMARY = re.compile(r"checked (\d+): working (\d+) \(anonymous (\d+)\), failed (\d+), aborted (\d+)")


def load_proxy_bench():
    # Loaded under a name of its own: "run" is this file's name too.
    path = os.path.join(HERE, "..", "proxy", "run.py")
    loader = importlib.machinery.SourceFileLoader("proxy_bench", path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    return module


pb = load_proxy_bench()
BenchError = pb.BenchError


def log(msg):
    print(f"bench-check: {msg}", file=sys.stderr, flush=True)


def template(name):
    # render() takes names relative to bench/proxy; an absolute path stays as it is.
    return os.path.join(HERE, name)


# ------------------------------------------------------------------ peers and files


class BlackHole:
    """A port that takes connections into its backlog and never accepts or answers them.
    On every address, like the tinyproxy, so each row's address reaches it."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("0.0.0.0", 0))
        self.sock.listen(4096)  # more than one run's rows: none of them is refused
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


def write_list(path, port, rows):
    """Rows with distinct addresses, all on one port, never checked before."""
    with open(path, "wb") as f:
        for i in range(rows):
            f.write(f"{FIRST_ROW_ADDRESS + i}\t{port}\t\t\t\t\r\n".encode())
    return path


def edit_store(path, values):
    """Sets values (int: dword, str: string) in a settings store the agent has written."""
    with open(path, "rb") as f:
        lines = f.read().decode().split("\r\n")
    for name, value in values.items():
        text = f'"{name}"=dword:{value:08x}' if isinstance(value, int) else f'"{name}"="{value}"'
        hits = [i for i, line in enumerate(lines) if line.startswith(f'"{name}"=')]
        if len(hits) != 1:
            raise BenchError(f"{path}: {len(hits)} lines for {name}")
        lines[hits[0]] = text
    with open(path, "wb") as f:
        f.write("\r\n".join(lines).encode())


def home_env(home):
    # Settings, data and the single-instance rendezvous stay in this run's folder, so no
    # agent of the user's is met or handed the command line.
    return {"MURKELER_HOME": home, "XDG_CONFIG_HOME": home, "XDG_DATA_HOME": home}


def prepare_home(args, workdir):
    """A home whose store says: our address is 127.0.0.1, so the proxies reach the test
    server on loopback and the anonymity test looks for that address."""
    home = os.path.join(workdir, "home")
    os.makedirs(home)
    first = pb.Server("murkelerd-first", [args.murkelerd, "--port", "0"], workdir,
                      port_from_log=r"murkelerd: listening on port (\d+)", env=home_env(home))
    first.start()
    first.stop()
    if first.proc.returncode != 0:
        raise BenchError(f"murkelerd ended with {first.proc.returncode} on SIGTERM:\n{first.tail()}")
    edit_store(os.path.join(home, "murkeler.reg"), {"usefixedip": 1, "fixedip": OWN_ADDRESS})
    return home


def start_peers(args, workdir, servers):
    """nginx with a small page, and the tinyproxy; fills `servers` as it goes."""
    www = os.path.join(workdir, "www")
    os.makedirs(www)
    os.chmod(www, 0o755)  # nginx's workers drop to an unprivileged user when started as root
    page = os.path.join(www, "page.html")
    with open(page, "w") as f:
        f.write("<html><body>" + "a small page " * 75 + "</body></html>\n")
    os.chmod(page, 0o644)
    pb.start_servers(args, workdir, (), servers)  # nginx only

    d = os.path.join(workdir, "tinyproxy")
    os.makedirs(d)
    port = pb.free_port()
    conf = pb.render(template("tinyproxy.conf.in"), os.path.join(d, "tinyproxy.conf"), prefix=d, port=port)
    servers["tinyproxy"] = pb.Server("tinyproxy", [args.tinyproxy, "-d", "-c", conf], workdir, port=port)
    servers["tinyproxy"].start()
    log(f"nginx on {servers['nginx'].port}, tinyproxy pid {servers['tinyproxy'].pid} on {port}")


# ------------------------------------------------------------------ relay latency


PACED = re.compile(r"paced: requests (\d+) duration_us (\d+) mean_us ([\d.]+) p50_us (\d+) p90_us (\d+) "
                   r"p99_us (\d+) max_us (\d+)")


def machine_cpu():
    """(busy, total) jiffies of all cores together, from /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    idle = fields[3] + fields[4]  # idle, iowait
    return sum(fields) - idle, sum(fields)


def run_paced_wrk(args, workdir, proxy_port, origin_port, duration, tag):
    # wrk times a request from its first byte written to its last byte read. A connection
    # waits for its answer before the next pause, so a stalled relay shows as fewer requests
    # rather than as more latency: report() notes a rate that fell short of the offered one.
    delay_ms = args.connections * 1000.0 / args.rate
    script = pb.render(template("paced.lua.in"), os.path.join(workdir, f"paced-{tag}.lua"),
                       url=f"http://127.0.0.1:{origin_port}/page.html", host=f"127.0.0.1:{origin_port}",
                       delay_ms=f"{delay_ms:.3f}")
    argv = ["wrk", "-t", str(args.threads), "-c", str(args.connections), "-d", f"{duration}s",
            "--timeout", f"{WRK_TIMEOUT_S}s", "-s", script, f"http://127.0.0.1:{proxy_port}/"]
    r = subprocess.run(argv, capture_output=True, text=True, env=pb.clean_env(),
                       timeout=duration + WRK_TIMEOUT_S + 60)
    m = PACED.search(r.stdout)
    if r.returncode != 0 or not m:
        raise BenchError(f"wrk failed ({r.returncode}): {r.stderr.strip()}\n{r.stdout}")
    result = pb.parse_wrk(r.stdout)
    requests, duration_us = int(m.group(1)), int(m.group(2))
    result.update({
        "requests": requests,
        "duration": duration_us / 1e6,
        "rps": requests / (duration_us / 1e6) if duration_us else 0.0,
        "mean_ms": float(m.group(3)) / 1000,
        "p50_ms": int(m.group(4)) / 1000,
        "p90_ms": int(m.group(5)) / 1000,
        "p99_ms": int(m.group(6)) / 1000,
        "max_ms": int(m.group(7)) / 1000,
    })
    if requests == 0:
        raise BenchError(f"wrk completed no request through murkelerd ({tag}):\n{r.stdout}")
    return result


class CheckRuns(threading.Thread):
    """Keeps "Check All" going on a running agent: SIGUSR1, then again each time its log
    says the run it asked for went idle, until asked to stop; counts what the log reports.

    A run is what lies between "Checking started" and the first "menu restored" after it;
    a second idle line of the same run asks for nothing more, so there is never a "Check
    All" on top of a run under way."""

    def __init__(self, agent):
        super().__init__(daemon=True)
        self.agent = agent
        self.lock = threading.Lock()
        self.keep_going = True
        self.quit = threading.Event()
        self.asked = self.started = self.finished_checks = self.ended = 0
        self.running = False
        self.error = None
        with open(agent.log_path, "rb") as f:
            f.seek(0, os.SEEK_END)
            self.offset = f.tell()  # what the agent logged before is not ours

    def counts(self):
        with self.lock:
            return {"asked": self.asked, "started": self.started, "ended": self.ended,
                    "finished_checks": self.finished_checks}

    def ask(self):
        self.asked += 1
        os.kill(self.agent.pid, signal.SIGUSR1)

    def run(self):
        try:
            with self.lock:
                self.ask()
            pending = b""
            with open(self.agent.log_path, "rb") as f:
                while not self.quit.is_set():
                    f.seek(self.offset)
                    chunk = f.read()
                    self.offset += len(chunk)
                    lines = (pending + chunk).split(b"\n")
                    pending = lines.pop()
                    with self.lock:
                        for line in lines:
                            if b"check: Checking started" in line:
                                self.started += 1
                                self.running = True
                            elif b"check: Thread finished." in line:
                                self.finished_checks += 1
                            elif b"check: menu restored" in line and self.running:
                                self.ended += 1
                                self.running = False
                                if self.keep_going and self.started >= self.asked:
                                    self.ask()
                    if self.agent.proc.poll() is not None:
                        raise BenchError(f"murkelerd ended during the check runs ({self.agent.proc.returncode})")
                    time.sleep(0.02)
        except Exception as e:  # reported by the measuring thread
            self.error = e

    def wait_for(self, what, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.error:
                raise self.error
            with self.lock:
                if predicate():
                    return
            time.sleep(0.05)
        raise BenchError(f"timed out after {timeout:.0f} s waiting for {what}:\n{self.agent.tail()}")

    def stop(self, timeout):
        """Lets the run under way end, then stops watching. Logs rather than raises: this
        runs on the way out of a failed measurement too, whose error is the one to show."""
        with self.lock:
            self.keep_going = False
        try:
            self.wait_for("the last check run to end", lambda: self.started >= self.asked and not self.running,
                          timeout)
        except Exception as e:
            log(f"stopping the check runs: {e}")
        finally:
            self.quit.set()
            self.join(5)


def combine(slices):
    """One figure per phase from its rounds: counts and CPU add up, the mean is weighted by
    requests, the maximum is the largest; a percentile cannot be pooled from wrk's summaries,
    so it is the median of the rounds' percentiles."""
    def median(values):
        values = sorted(values)
        mid = len(values) // 2
        return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2

    requests = sum(r["requests"] for r in slices)
    duration = sum(r["duration"] for r in slices)
    out = {key: sum(r[key] for r in slices)
           for key in ("requests", "connect", "read", "write", "timeout", "non2xx", "socket_errors", "duration",
                       "agent_cpu_s", "tinyproxy_cpu_s")}
    out["rps"] = requests / duration if duration else 0.0
    out["mean_ms"] = sum(r["mean_ms"] * r["requests"] for r in slices) / requests if requests else 0.0
    for key in ("p50_ms", "p90_ms", "p99_ms"):
        out[key] = median([r[key] for r in slices])
    out["max_ms"] = max(r["max_ms"] for r in slices)
    out["machine_busy_pct"] = sum(r["machine_busy_pct"] * r["duration"] for r in slices) / duration if duration else 0.0
    return out


def measure_latency(args, workdir, home, servers):
    origin = servers["nginx"].port
    write_list(os.path.join(home, "plist.dat"), servers["tinyproxy"].port, args.rows)
    # Direct Net: the browser's requests go to nginx, not through the proxies being checked.
    agent = pb.Server("murkelerd", [args.murkelerd, "--port", "0", "--mode", "direct", "--check-port",
                                    str(args.check_port), "--check-timeout", str(args.check_timeout), "-v"], workdir,
                      port_from_log=r"murkelerd: listening on port (\d+)", env=home_env(home))
    servers["murkelerd"] = agent
    agent.start()
    log(f"murkelerd pid {agent.pid} on {agent.port}, {args.rows} rows in its list")

    code, size, _ = pb.curl_fetch(f"http://127.0.0.1:{origin}/page.html", agent.port, 30)
    if code != 200:
        raise BenchError(f"the page came through murkelerd as HTTP {code}, {size} bytes")
    if args.warmup:
        run_paced_wrk(args, workdir, agent.port, origin, args.warmup, "warmup")

    proxy = servers["tinyproxy"]
    slice_s = max(1, round(args.duration / args.rounds))

    def load(tag, target):
        # Who used the CPU meanwhile: on a small machine the checks' peers (tinyproxy, the
        # test server) compete with the relay, and that shows here rather than in murkelerd.
        machine0, agent0, proxy0 = machine_cpu(), pb.cpu_seconds(agent.pid), pb.cpu_seconds(proxy.pid)
        result = run_paced_wrk(args, workdir, target, origin, slice_s, tag)
        machine1 = machine_cpu()
        result["agent_cpu_s"] = pb.cpu_seconds(agent.pid) - agent0
        result["tinyproxy_cpu_s"] = pb.cpu_seconds(proxy.pid) - proxy0
        result["machine_busy_pct"] = 100.0 * (machine1[0] - machine0[0]) / max(1, machine1[1] - machine0[1])
        return result

    def phase(tag, with_checks):
        """The load through murkelerd, then (unless --no-direct) the same load straight to
        nginx: how much of a slowdown any program on this machine would see."""
        runs = CheckRuns(agent) if with_checks else None
        direct = None
        try:
            if runs:
                runs.start()
                runs.wait_for("a check run to start", lambda: runs.started >= 1, 30)
                before = runs.counts()
            t0 = time.monotonic()
            relay = load(tag, agent.port)
            elapsed = time.monotonic() - t0
            if runs:
                after = runs.counts()
            if args.direct:
                direct = load(f"{tag}-direct", origin)
        finally:
            if runs:
                runs.stop(args.check_timeout * 2 + 60)
        if runs:
            relay["check_runs"] = {
                "runs_started": after["started"] - before["started"] + 1,  # the one under way at the start counts
                "runs_ended": after["ended"] - before["ended"],
                "checks_finished": after["finished_checks"] - before["finished_checks"],
                "seconds": elapsed,
            }
        time.sleep(args.settle)
        return relay, direct

    # Rounds alternate, so that other work coming and going on the machine falls on both.
    slices = {"quiet": [], "checking": [], "direct_quiet": [], "direct_checking": []}
    for i in range(args.rounds):
        for name, with_checks in (("quiet", False), ("checking", True)):
            relay, direct = phase(f"{name}-{i + 1}", with_checks)
            slices[name].append(relay)
            if direct:
                slices["direct_" + name].append(direct)
        q, c = slices["quiet"][-1], slices["checking"][-1]
        log(f"round {i + 1}/{args.rounds}: without checks {q['rps']:.1f} req/s, mean {q['mean_ms']:.3f} ms, "
            f"p99 {q['p99_ms']:.3f} ms; checking {c['rps']:.1f} req/s, mean {c['mean_ms']:.3f} ms, "
            f"p99 {c['p99_ms']:.3f} ms, {c['check_runs']['checks_finished']} checks finished")
    res = {name: combine(s) for name, s in slices.items() if s}
    res["rounds"] = slices
    busy = slices["checking"]
    res["check_runs"] = {k: sum(r["check_runs"][k] for r in busy)
                         for k in ("runs_started", "runs_ended", "checks_finished", "seconds")}
    res["check_runs"]["checks_per_s"] = res["check_runs"]["checks_finished"] / res["check_runs"]["seconds"]
    if res["check_runs"]["checks_finished"] == 0:
        raise BenchError(f"no check finished while the load ran:\n{agent.tail()}")

    agent.stop()
    del servers["murkelerd"]
    for key in ("mean_ms", "p99_ms"):
        base = res["quiet"][key]
        res[f"ratio_{key[:-3]}"] = res["checking"][key] / base if base else None
        if args.direct:
            base = res["direct_quiet"][key]
            res[f"direct_ratio_{key[:-3]}"] = res["direct_checking"][key] / base if base else None
    return res


# ------------------------------------------------------------------ checks per second


def timed_check(args, workdir, home, list_path, check_timeout, rows):
    argv = [args.murkelerd, "--check", list_path, "--check-port", str(args.check_port),
            "--check-timeout", str(check_timeout)]
    # Twenty at a time, each at most check_timeout (connect and answer), with room to spare.
    bound = (rows // 20 + 1) * check_timeout * 3 + 60
    t0 = time.monotonic()
    try:
        r = subprocess.run(argv, capture_output=True, text=True, env={**pb.clean_env(), **home_env(home)},
                           cwd=workdir, timeout=bound)
    except subprocess.TimeoutExpired:
        raise BenchError(f"murkelerd --check {os.path.basename(list_path)} took over {bound} s")
    elapsed = time.monotonic() - t0
    m = SUMMARY.search(r.stdout)
    if not m:
        raise BenchError(f"murkelerd --check ended with {r.returncode} and no summary:\n{r.stdout}\n"
                         + "\n".join(r.stderr.splitlines()[-15:]))
    checked, working, anonymous, failed, aborted = map(int, m.groups())
    return {"rows": rows, "check_timeout_s": check_timeout, "exit": r.returncode, "seconds": elapsed,
            "checks_per_s": checked / elapsed, "checked": checked, "working": working, "anonymous": anonymous,
            "failed": failed, "aborted": aborted, "summary": m.group(0)}


def measure_checks(args, workdir, home, servers, hole):
    res = {}
    for name, port, limit in (("working", servers["tinyproxy"].port, args.check_timeout),
                              ("black_holes", hole.port, args.hole_timeout)):
        path = write_list(os.path.join(workdir, f"{name}.dat"), port, args.rows)
        res[name] = timed_check(args, workdir, home, path, limit, args.rows)
        log(f"--check {name}: {res[name]['seconds']:.2f} s, {res[name]['summary']}")
    return res


# ------------------------------------------------------------------ report


def table(rows, text_last=False):
    """Figures right-aligned under their headings; the first column, and the last when it
    holds text, left-aligned."""
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    out = []
    for r in rows:
        cells = [c.rjust(w) for c, w in zip(r, widths)]
        cells[0] = r[0].ljust(widths[0])
        if text_last:
            cells[-1] = r[-1]
        out.append("  ".join(cells).rstrip())
    return "\n".join(out)


def report(args, lat, checks):
    q, c, runs = lat["quiet"], lat["checking"], lat["check_runs"]

    def ratio(a, b):
        return f"{a / b:.2f}" if b else "-"

    rounds = f" in {args.rounds} rounds" if args.rounds > 1 else ""
    rows = [(f"relay: {args.connections} conn, {args.rate:g} req/s offered, {args.duration} s{rounds}",
             "no checks", "checking", "ratio")]
    for label, key, fmt in (("requests/s", "rps", "{:.1f}"), ("latency mean ms", "mean_ms", "{:.3f}"),
                            ("latency p50 ms", "p50_ms", "{:.3f}"), ("latency p90 ms", "p90_ms", "{:.3f}"),
                            ("latency p99 ms", "p99_ms", "{:.3f}"), ("latency max ms", "max_ms", "{:.3f}"),
                            ("murkelerd CPU s", "agent_cpu_s", "{:.2f}"),
                            ("tinyproxy CPU s", "tinyproxy_cpu_s", "{:.2f}"),
                            ("machine CPU busy %", "machine_busy_pct", "{:.0f}")):
        rows.append((f"  {label}", fmt.format(q[key]), fmt.format(c[key]), ratio(c[key], q[key])))
    rows.append(("  socket errors c/r/w/t", "{connect}/{read}/{write}/{timeout}".format(**q),
                 "{connect}/{read}/{write}/{timeout}".format(**c), ""))
    rows.append(("  non-2xx", str(q["non2xx"]), str(c["non2xx"]), ""))
    print(table(rows))
    if args.rounds > 1:
        print("  (percentiles: the median of the rounds' own)")
    print(f"  check runs meanwhile: {runs['runs_started']} started, {runs['runs_ended']} ended, "
          f"{runs['checks_finished']} checks finished ({runs['checks_per_s']:.1f} checks/s) "
          f"over {args.rows} rows")
    verdicts = []
    for name, key in (("mean", "ratio_mean"), ("p99", "ratio_p99")):
        value = lat[key]
        verdicts.append(value is not None and value <= 1.2)
        print(f"  latency {name} while checking / without: "
              + ("-" if value is None else f"{value:.2f}") + f"  {'within' if verdicts[-1] else 'OVER'} 1.2")

    if args.direct:
        dq, dc = lat["direct_quiet"], lat["direct_checking"]
        rows = [("control: the same load straight to nginx", "no checks", "checking", "ratio")]
        for label, key in (("requests/s", "rps"), ("latency mean ms", "mean_ms"), ("latency p50 ms", "p50_ms"),
                           ("latency p90 ms", "p90_ms"), ("latency p99 ms", "p99_ms"), ("latency max ms", "max_ms")):
            fmt = "{:.1f}" if key == "rps" else "{:.3f}"
            rows.append((f"  {label}", fmt.format(dq[key]), fmt.format(dc[key]), ratio(dc[key], dq[key])))
        rows.append(("  machine CPU busy %", f"{dq['machine_busy_pct']:.0f}", f"{dc['machine_busy_pct']:.0f}", ""))
        print()
        print(table(rows))

    print()
    rows = [("murkelerd --check FILE", "rows", "limit s", "seconds", "checks/s", "summary")]
    for label, key in (("working proxies (one tinyproxy)", "working"), ("black holes", "black_holes")):
        r = checks[key]
        rows.append((f"  {label}", str(r["rows"]), str(r["check_timeout_s"]), f"{r['seconds']:.2f}",
                     f"{r['checks_per_s']:.1f}", r["summary"] + ("" if r["exit"] == 0 else f" (exit {r['exit']})")))
    print(table(rows, text_last=True))

    # What would make the figures above mean less than they seem to.
    notes = []
    for phase, name in ((q, "without checks"), (c, "while checking")):
        if phase["rps"] < 0.9 * args.rate:
            notes.append(f"the load {name} reached {phase['rps']:.1f} of {args.rate:g} req/s offered")
    if checks["working"]["working"] != args.rows:
        notes.append(f"{checks['working']['working']} of {args.rows} working rows were found working")
    if checks["black_holes"]["failed"] != args.rows:
        notes.append(f"{checks['black_holes']['failed']} of {args.rows} black holes were found failed")
    for n in notes:
        print(f"note: {n}")
    return all(verdicts), notes


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--murkelerd", required=True, help="the murkelerd binary to measure")
    p.add_argument("--duration", type=int, default=20, help="seconds of each load phase (default 20)")
    p.add_argument("--rounds", type=int, default=2, help="alternate the two load phases this many times, "
                                                          "--duration split among them (default 2)")
    p.add_argument("--no-direct", dest="direct", action="store_false",
                   help="leave out the control: the same load straight to nginx in both phases")
    p.add_argument("--rows", type=int, default=200, help="rows of each list (default 200)")
    p.add_argument("--connections", type=int, default=20, help="wrk connections (default 20)")
    p.add_argument("--rate", type=float, default=200, help="requests/s offered by all connections together "
                                                           "(default 200)")
    p.add_argument("--threads", type=int, default=1, help="wrk threads (default 1)")
    p.add_argument("--warmup", type=int, default=2, help="seconds of load before measuring (default 2; 0: none)")
    p.add_argument("--settle", type=float, default=1.0, help="pause between the load phases, seconds")
    p.add_argument("--check-port", type=int, default=0, help="the checker's test server port (default 0: any)")
    p.add_argument("--check-timeout", type=int, default=10, help="per-proxy limit for working rows (default 10)")
    p.add_argument("--hole-timeout", type=int, default=2, help="per-proxy limit for black holes (default 2)")
    p.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx")
    p.add_argument("--tinyproxy", default=shutil.which("tinyproxy") or "/usr/bin/tinyproxy")
    p.add_argument("--json", help="also write every figure, wrk's output included, to this file")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory (configs, logs)")
    args = p.parse_args(argv)
    args.murkelerd = os.path.abspath(args.murkelerd)
    if args.rows < 1 or args.rows > 65000:
        p.error("--rows must be between 1 and 65000")
    if args.rounds < 1 or args.duration < args.rounds:
        p.error("--rounds must be at least 1 and at most --duration")
    if args.connections < args.threads or args.rate <= 0:
        p.error("need at least one connection per thread and a positive rate")
    args.nginx_workers = 1  # a small page at a few hundred requests/s; leaves the other core to the rest
    return args


def main(argv):
    args = parse_args(argv)
    sys.stdout.reconfigure(line_buffering=True)
    for tool in ("curl", "wrk"):
        if not shutil.which(tool):
            raise SystemExit(f"bench-check: {tool} is missing; scripts/bootstrap --bench installs it")

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    load_start = pb.load_average()
    workdir = tempfile.mkdtemp(prefix="murkeler-bench-check-")
    os.chmod(workdir, 0o755)
    servers = {}
    hole = None
    try:
        home = prepare_home(args, workdir)
        start_peers(args, workdir, servers)
        hole = BlackHole()
        lat = measure_latency(args, workdir, home, servers)
        checks = measure_checks(args, workdir, home, servers, hole)
        for name, server in servers.items():
            if server.proc.poll() is not None:
                raise BenchError(f"{name} ended during the run ({server.proc.returncode}):\n{server.tail()}")
        load_end = pb.load_average()
        print(f"\n{os.cpu_count()} cores; load average {load_start} at the start, {load_end} at the end")
        within, notes = report(args, lat, checks)
        if args.json:
            config = {k: v for k, v in vars(args).items()}
            with open(args.json, "w") as f:
                json.dump({"config": config, "cores": os.cpu_count(), "load_average": [load_start, load_end], "latency": lat, "checks": checks, "within_1_2": within,
                           "notes": notes}, f, indent=1)
        return 0
    except BenchError as e:
        log(f"failed: {e}")
        return 1
    except KeyboardInterrupt as e:
        log(f"interrupted ({e})")
        return 130
    finally:
        if hole:
            hole.close()
        pb.stop_all(servers.values(), workdir, args.keep)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
