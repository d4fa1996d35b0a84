#!/usr/bin/env python3
"""Side-by-side proxy benchmark: a local nginx fetched directly, through murkelerd, through
tinyproxy and through privoxy, all started here on loopback with temporary configs.

Measures bulk throughput (curl, best of N) with the proxy's CPU time per GiB, the request
rate with one request per connection (wrk), the same under 1000 connections, and
murkelerd's peak memory; prints one table and the goals check. scripts/bench-proxy builds
murkelerd and runs this.
"""

import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import string
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KIB = 1 << 10
MIB = 1 << 20
GIB = 1 << 30
CLK_TCK = os.sysconf("SC_CLK_TCK")
TARGETS = ("direct", "murkelerd", "tinyproxy", "privoxy")


class BenchError(Exception):
    pass


def log(msg):
    print(f"bench-proxy: {msg}", file=sys.stderr, flush=True)


def free_port():
    # tinyproxy, privoxy and nginx want a number up front; the window between closing this
    # probe and the server binding is small on an otherwise quiet loopback.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def render(template_name, dest, **values):
    with open(os.path.join(HERE, template_name)) as f:
        text = string.Template(f.read()).substitute(values)
    with open(dest, "w") as f:
        f.write(text)
    return dest


def clean_env():
    # A proxy set in the environment would silently route the direct runs somewhere else.
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    return env


# ------------------------------------------------------------------ /proc readings


def children_of():
    by_parent = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        by_parent.setdefault(int(fields[1]), []).append(int(entry))
    return by_parent


def process_tree(pid):
    by_parent = children_of()
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(by_parent.get(p, []))
    return tree


def cpu_seconds(pid):
    """User+system time of pid and its live descendants (threads included, also ended ones)."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)
    return total / CLK_TCK


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ------------------------------------------------------------------ processes


class Server:
    def __init__(self, name, argv, workdir, port=None, port_from_log=None, env=None):
        self.name = name
        self.argv = argv
        self.env = env or {}
        self.port = port
        self.port_from_log = port_from_log
        self.log_path = os.path.join(workdir, f"{name}.stderr")
        self.proc = None
        self.known_pids = set()

    @property
    def pid(self):
        return self.proc.pid

    def start(self, timeout=10.0):
        with open(self.log_path, "wb") as logf:
            self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=logf, stderr=logf,
                                         env={**clean_env(), **self.env})
        self.known_pids.add(self.proc.pid)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise BenchError(f"{self.name} exited with {self.proc.returncode} at start:\n{self.tail()}")
            if self.port is None and self.port_from_log:
                m = re.search(self.port_from_log, self.read_log())
                if m:
                    self.port = int(m.group(1))
            if self.port is not None and self.accepts():
                self.known_pids.update(process_tree(self.proc.pid))
                return
            time.sleep(0.05)
        raise BenchError(f"{self.name} did not open its port within {timeout:.0f} s:\n{self.tail()}")

    def accepts(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def read_log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def tail(self, lines=15):
        return "\n".join(self.read_log().splitlines()[-lines:])

    def stop(self):
        """SIGTERM, then SIGKILL, to the processes this server was seen to consist of."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.known_pids.update(process_tree(self.proc.pid))
            try:
                self.proc.send_signal(signal.SIGTERM)
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                log(f"{self.name} ignored SIGTERM; killing pid {self.proc.pid}")
                self.proc.kill()
                self.proc.wait(timeout=5)
            except ProcessLookupError:
                pass
        # Workers of ours (nginx's) that outlived their master: by the pids recorded above.
        for p in sorted(self.known_pids - {self.proc.pid}):
            try:
                if os.readlink(f"/proc/{p}/exe") != os.path.realpath(self.argv[0]):
                    continue  # the pid is someone else's by now
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass


# ------------------------------------------------------------------ measurements


def curl_fetch(url, proxy_port, timeout, out=None):
    argv = ["curl", "-s", "-S", "--max-time", str(timeout), "-o", out or "/dev/null",
            "-w", "%{http_code} %{size_download} %{speed_download}"]
    argv += ["-x", f"http://127.0.0.1:{proxy_port}"] if proxy_port else ["--noproxy", "*"]
    argv.append(url)
    r = subprocess.run(argv, capture_output=True, text=True, env=clean_env(), timeout=timeout + 10)
    fields = r.stdout.split()
    if r.returncode != 0 or len(fields) != 3:
        raise BenchError(f"curl {url} via {proxy_port or 'direct'} failed ({r.returncode}): {r.stderr.strip()}")
    return int(fields[0]), int(float(fields[1])), float(fields[2])


WRK_SIZE = {"B": 1, "KB": KIB, "MB": MIB, "GB": GIB, "TB": GIB * KIB}


def parse_wrk(text):
    # wrk counts a close it did not expect as a read error even after a complete response:
    # a proxy that answers HTTP/1.1 without passing on "Connection: close" shows about one
    # read error per request here. The figures are reported as wrk prints them.
    result = {"requests": 0, "rps": 0.0, "connect": 0, "read": 0, "write": 0, "timeout": 0, "non2xx": 0,
              "duration": 0.0, "raw": text}
    m = re.search(r"(\d+) requests in ([\d.]+)(m?s|m)\b", text)
    if m:
        result["requests"] = int(m.group(1))
        scale = {"ms": 0.001, "s": 1, "m": 60}[m.group(3)]
        result["duration"] = float(m.group(2)) * scale
    m = re.search(r"Requests/sec:\s+([\d.]+)", text)
    if m:
        result["rps"] = float(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        for key, value in zip(("connect", "read", "write", "timeout"), m.groups()):
            result[key] = int(value)
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if m:
        result["non2xx"] = int(m.group(1))
    result["socket_errors"] = result["connect"] + result["read"] + result["write"] + result["timeout"]
    return result


def run_wrk(workdir, target_port, origin_port, path, conns, threads, duration, timeout):
    script = render("absolute_form.lua.in", os.path.join(workdir, f"wrk-{target_port}-{conns}.lua"),
                    url=f"http://127.0.0.1:{origin_port}{path}", host=f"127.0.0.1:{origin_port}")
    argv = ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{duration}s", "--timeout", f"{timeout}s",
            "-s", script, f"http://127.0.0.1:{target_port}/"]
    r = subprocess.run(argv, capture_output=True, text=True, env=clean_env(), timeout=duration + timeout + 60)
    if r.returncode != 0 or "Requests/sec" not in r.stdout:
        raise BenchError(f"wrk failed ({r.returncode}): {r.stderr.strip()}\n{r.stdout}")
    return parse_wrk(r.stdout)


# ------------------------------------------------------------------ setup


def make_docroot(root, bulk_bytes):
    os.makedirs(root)
    os.chmod(root, 0o755)  # nginx's workers drop to an unprivileged user when started as root
    # Sparse: nothing is written to disk, and sendfile serves the holes from the page cache.
    with open(os.path.join(root, "1g.bin"), "wb") as f:
        f.truncate(bulk_bytes)
    for name, size in (("1k.bin", KIB), ("100k.bin", 100 * KIB)):
        with open(os.path.join(root, name), "wb") as f:
            f.write(os.urandom(size))
    for name in os.listdir(root):
        os.chmod(os.path.join(root, name), 0o644)


def start_servers(args, workdir, wanted, servers):
    """Fills `servers` as it goes, so the caller can stop whatever started before a failure."""
    prefix = os.path.join(workdir, "nginx")
    os.makedirs(os.path.join(prefix, "tmp"))
    os.makedirs(os.path.join(prefix, "logs"))  # nginx opens its default error log here before reading the config
    port = free_port()
    conf = render("nginx.conf.in", os.path.join(prefix, "nginx.conf"), prefix=prefix, port=port,
                  docroot=os.path.join(workdir, "www"), workers=args.nginx_workers)
    servers["nginx"] = Server("nginx", [args.nginx, "-p", prefix, "-c", conf], workdir, port=port)

    if "murkelerd" in wanted:
        # Its own settings and data directory: no stored port, and no other agent on this
        # machine that it would hand its command line to instead of starting. It listens on
        # all interfaces; the benchmark reaches it on 127.0.0.1 only.
        home = os.path.join(workdir, "murkeler-home")
        os.makedirs(home)
        servers["murkelerd"] = Server("murkelerd", [args.murkelerd, "--port", "0"], workdir,
                                      port_from_log=r"murkelerd: listening on port (\d+)",
                                      env={"MURKELER_HOME": home})
    if "tinyproxy" in wanted:
        d = os.path.join(workdir, "tinyproxy")
        os.makedirs(d)
        port = free_port()
        conf = render("tinyproxy.conf.in", os.path.join(d, "tinyproxy.conf"), prefix=d, port=port)
        servers["tinyproxy"] = Server("tinyproxy", [args.tinyproxy, "-d", "-c", conf], workdir, port=port)
    if "privoxy" in wanted:
        d = os.path.join(workdir, "privoxy")
        os.makedirs(d)
        port = free_port()
        conf = render("privoxy.conf.in", os.path.join(d, "config"), prefix=d, port=port)
        servers["privoxy"] = Server("privoxy", [args.privoxy, "--no-daemon", conf], workdir, port=port)

    for server in servers.values():
        server.start()
        log(f"{server.name} pid {server.pid} on 127.0.0.1:{server.port}")


def preflight(servers, targets, workdir, timeout):
    """Every target must hand back the origin's bytes unchanged before anything is timed."""
    origin = servers["nginx"].port
    for name in ("1k.bin", "100k.bin"):
        with open(os.path.join(workdir, "www", name), "rb") as f:
            expected = f.read()
        for t in targets:
            out = os.path.join(workdir, f"check-{t}-{name}")
            code, size, _ = curl_fetch(f"http://127.0.0.1:{origin}/{name}", proxy_port(servers, t), timeout, out)
            with open(out, "rb") as f:
                body = f.read()
            if code != 200 or body != expected:
                raise BenchError(f"{t}: /{name} came back as HTTP {code}, {size} bytes, "
                                 f"{'same' if body == expected else 'different'} content")


def proxy_port(servers, target):
    return None if target == "direct" else servers[target].port


def target_port(servers, target):
    return servers["nginx" if target == "direct" else target].port


# ------------------------------------------------------------------ the run


def measure(args, workdir, servers, targets):
    origin = servers["nginx"].port
    res = {t: {} for t in targets}

    # Bulk: the tries go round the targets, so a noisy moment on the machine hits each of them.
    bulk_url = f"http://127.0.0.1:{origin}/1g.bin"
    for t in targets:
        res[t]["bulk_tries"] = []
        res[t]["bulk_cpu"] = 0.0
        res[t]["bulk_bytes"] = 0
    for i in range(args.bulk_tries):
        for t in targets:
            pid = None if t == "direct" else servers[t].pid
            cpu0 = cpu_seconds(pid) if pid else 0.0
            t0 = time.monotonic()
            code, size, speed = curl_fetch(bulk_url, proxy_port(servers, t), args.bulk_timeout)
            wall = time.monotonic() - t0
            cpu1 = cpu_seconds(pid) if pid else 0.0
            if code != 200 or size != args.bulk_bytes:
                raise BenchError(f"{t}: bulk download gave HTTP {code}, {size} of {args.bulk_bytes} bytes")
            res[t]["bulk_tries"].append(speed)
            res[t]["bulk_cpu"] += cpu1 - cpu0
            res[t]["bulk_bytes"] += size
            log(f"bulk {i + 1}/{args.bulk_tries} {t:9s} {speed / MIB:8.1f} MiB/s  {wall:5.2f} s"
                + (f"  cpu {cpu1 - cpu0:5.2f} s" if pid else ""))
    for t in targets:
        res[t]["bulk_best"] = max(res[t]["bulk_tries"])
        res[t]["cpu_per_gib"] = (res[t]["bulk_cpu"] / (res[t]["bulk_bytes"] / GIB)) if t != "direct" else None

    for phase, path, conns, duration in (("rate", "/1k.bin", args.rate_conns, args.rate_duration),
                                         ("load", "/100k.bin", args.load_conns, args.load_duration)):
        for t in targets:
            time.sleep(args.settle)  # lets the previous run's sockets leave TIME_WAIT bursts behind
            pid = None if t == "direct" else servers[t].pid
            cpu0 = cpu_seconds(pid) if pid else 0.0
            w = run_wrk(workdir, target_port(servers, t), origin, path, conns, args.threads, duration,
                        args.wrk_timeout)
            # CPU per request moves less with other work on the machine than requests/s does.
            w["cpu_us_per_req"] = ((cpu_seconds(pid) - cpu0) * 1e6 / w["requests"]) if pid and w["requests"] else None
            res[t][phase] = w
            log(f"{phase} {t:9s} {w['rps']:9.1f} req/s  socket errors {w['socket_errors']}"
                f" (c{w['connect']} r{w['read']} w{w['write']} t{w['timeout']})  non-2xx {w['non2xx']}")
            if w["requests"] == 0:
                raise BenchError(f"{t}: wrk completed no request in the {phase} run")

    for t in targets:
        if t != "direct":
            res[t]["vm_hwm"] = (status_kib(servers[t].pid, "VmHWM") or 0) * KIB
            res[t]["threads_now"] = status_kib(servers[t].pid, "Threads")
    return res


# ------------------------------------------------------------------ report


def fmt_ratio(a, b):
    if a is None or b is None or b == 0:
        return "-"
    return f"{a / b:.2f}x"


def report(args, res, targets):
    def get(t, *keys):
        v = res.get(t)
        for k in keys:
            if v is None:
                return None
            v = v.get(k)
        return v

    cols = list(targets) + (["murk/tiny"] if "murkelerd" in targets and "tinyproxy" in targets else [])
    rows = []

    def add(label, fn, ratio=True, fmt="{:.1f}"):
        values = [fn(t) for t in targets]
        cells = [("-" if v is None else fmt.format(v)) for v in values]
        if "murk/tiny" in cols:
            cells.append(fmt_ratio(fn("murkelerd"), fn("tinyproxy")) if ratio else "")
        rows.append((label, cells))

    def add_vs_direct(fn):
        if "direct" not in targets:
            return
        cells = [fmt_ratio(fn(t), fn("direct")) for t in targets]
        if "murk/tiny" in cols:
            cells.append("")
        rows.append(("  vs direct", cells))

    bulk = lambda t: (get(t, "bulk_best") or 0) / MIB
    add(f"bulk MiB/s, best of {args.bulk_tries}", bulk)
    add_vs_direct(bulk)
    add("proxy CPU s per GiB", lambda t: get(t, "cpu_per_gib"), fmt="{:.2f}")
    for phase, title in (("rate", f"req/s {args.rate_conns} conn 1 KiB"),
                         ("load", f"req/s {args.load_conns} conn 100 KiB")):
        rps = lambda t, p=phase: get(t, p, "rps")
        add(title, rps)
        add_vs_direct(rps)
        add("  socket errors c/r/w/t",
            lambda t, p=phase: get(t, p) and "{connect}/{read}/{write}/{timeout}".format(**get(t, p)),
            ratio=False, fmt="{}")
        add("  non-2xx", lambda t, p=phase: get(t, p, "non2xx"), ratio=False, fmt="{}")
        add("  proxy CPU us per request", lambda t, p=phase: get(t, p, "cpu_us_per_req"), fmt="{:.0f}")
    add("peak RSS MiB (VmHWM)", lambda t: None if get(t, "vm_hwm") is None else get(t, "vm_hwm") / MIB)

    width0 = max(len(r[0]) for r in rows)
    widths = [max(len(c), *(len(r[1][i]) for r in rows)) for i, c in enumerate(cols)]
    lines = ["  ".join([" " * width0] + [c.rjust(w) for c, w in zip(cols, widths)])]
    for label, cells in rows:
        lines.append("  ".join([label.ljust(width0)] + [c.rjust(w) for c, w in zip(cells, widths)]))
    print("\n".join(lines))

    # Goals for murkelerd; each needs its comparison target to have run.
    goals = []

    def goal(text, needs, check):
        if not all(n in targets for n in needs):
            goals.append((None, text, "not measured"))
            return
        ok, detail = check()
        goals.append((ok, text, detail))

    def bulk_goal():
        r_t = bulk("murkelerd") / bulk("tinyproxy")
        r_d = bulk("murkelerd") / bulk("direct")
        return r_t >= 1.3 and r_d >= 0.4, f"{r_t:.2f}x tinyproxy, {r_d:.2f}x direct"

    def cpu_goal():
        m, t = get("murkelerd", "cpu_per_gib"), get("tinyproxy", "cpu_per_gib")
        if not t:
            return False, "tinyproxy used no measurable CPU"
        return m <= 0.7 * t, f"{m:.2f} s vs {t:.2f} s per GiB = {m / t:.2f}x"

    def rate_goal():
        m, t = res["murkelerd"]["rate"], res["tinyproxy"]["rate"]
        r = m["rps"] / t["rps"] if t["rps"] else 0
        clean = m["socket_errors"] == 0 and m["non2xx"] == 0
        return r >= 1.2 and clean, (f"{r:.2f}x tinyproxy, {m['socket_errors']} socket errors, "
                                    f"{m['non2xx']} non-2xx")

    def load_goal():
        m = res["murkelerd"]["load"]
        hwm = res["murkelerd"]["vm_hwm"] / MIB
        clean = m["socket_errors"] == 0 and m["non2xx"] == 0
        return clean and hwm < 32, (f"{m['socket_errors']} socket errors, {m['non2xx']} non-2xx, "
                                    f"peak {hwm:.1f} MiB")

    goal("bulk throughput >= 1.3x tinyproxy and >= 0.4x direct", ("murkelerd", "tinyproxy", "direct"), bulk_goal)
    goal("CPU per GiB <= 0.7x tinyproxy's", ("murkelerd", "tinyproxy"), cpu_goal)
    goal("request rate >= 1.2x tinyproxy, no socket errors", ("murkelerd", "tinyproxy"), rate_goal)
    goal(f"{args.load_conns} connections without errors, peak memory < 32 MiB", ("murkelerd",), load_goal)

    print("\ngoals for murkelerd:")
    for ok, text, detail in goals:
        mark = "skip" if ok is None else ("PASS" if ok else "MISS")
        print(f"  [{mark}] {text}: {detail}")
    return goals


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--murkelerd", required=True, help="the murkelerd binary to measure")
    p.add_argument("--targets", default=",".join(TARGETS), help="comma-separated subset of " + ",".join(TARGETS))
    p.add_argument("--bulk-mib", type=int, default=1024, help="size of the bulk download (default 1024)")
    p.add_argument("--bulk-tries", type=int, default=3)
    p.add_argument("--bulk-timeout", type=int, default=120, help="seconds one bulk download may take")
    p.add_argument("--rate-duration", type=int, default=10, help="seconds of the 1 KiB request-rate run")
    p.add_argument("--rate-conns", type=int, default=50)
    p.add_argument("--load-duration", type=int, default=10, help="seconds of the 100 KiB many-connection run")
    p.add_argument("--load-conns", type=int, default=1000)
    p.add_argument("--threads", type=int, default=2, help="wrk threads")
    p.add_argument("--wrk-timeout", type=int, default=5, help="seconds before wrk counts a request as timed out")
    p.add_argument("--settle", type=float, default=1.0, help="pause between wrk runs, seconds")
    p.add_argument("--nginx-workers", default="auto")
    p.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx")
    p.add_argument("--tinyproxy", default=shutil.which("tinyproxy") or "/usr/bin/tinyproxy")
    p.add_argument("--privoxy", default=shutil.which("privoxy") or "/usr/sbin/privoxy")
    p.add_argument("--json", help="also write every figure, wrk's output included, to this file")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory (configs, logs)")
    p.add_argument("--strict", action="store_true", help="exit with 3 when a goal is missed")
    args = p.parse_args(argv)
    args.bulk_bytes = args.bulk_mib * MIB
    return args


def main(argv):
    args = parse_args(argv)
    sys.stdout.reconfigure(line_buffering=True)  # the table and the progress lines stay in order
    targets = [t.strip() for t in args.targets.split(",") if t.strip()]
    unknown = [t for t in targets if t not in TARGETS]
    if unknown:
        raise SystemExit(f"bench-proxy: unknown target(s): {', '.join(unknown)}")
    for tool in ("curl", "wrk"):
        if not shutil.which(tool):
            raise SystemExit(f"bench-proxy: {tool} is missing; scripts/bootstrap --bench installs it")

    # 1000 connections through a proxy hold 2000+ descriptors in one process; every child inherits this.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536 if hard == resource.RLIM_INFINITY else min(65536, hard)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if nofile < 2 * args.load_conns + 64:
        log(f"warning: only {nofile} descriptors per process for {args.load_conns} connections")

    # SIGTERM and SIGHUP end the run like Ctrl-C does: through the finally below.
    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    load_start = load_average()
    workdir = tempfile.mkdtemp(prefix="murkeler-bench-proxy-")
    os.chmod(workdir, 0o755)
    servers = {}
    started = time.monotonic()
    try:
        make_docroot(os.path.join(workdir, "www"), args.bulk_bytes)
        start_servers(args, workdir, targets, servers)
        preflight(servers, targets, workdir, 30)
        log(f"descriptor limit {nofile}; targets {', '.join(targets)}")
        res = measure(args, workdir, servers, targets)
        for name, server in servers.items():
            if server.proc.poll() is not None:
                raise BenchError(f"{name} ended during the run ({server.proc.returncode}):\n{server.tail()}")
        log(f"measured in {time.monotonic() - started:.0f} s")
        # Other work on the machine moves these figures; the load says how much there was.
        print(f"\n{os.cpu_count()} cores; load average {load_start} at the start, {load_average()} at the end")
        goals = report(args, res, targets)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"config": {k: v for k, v in vars(args).items()}, "results": res,
                           "goals": [{"ok": ok, "goal": text, "detail": d} for ok, text, d in goals]}, f, indent=1)
        missed = any(ok is False for ok, _, _ in goals)
        return 3 if (missed and args.strict) else 0
    except BenchError as e:
        log(f"failed: {e}")
        return 1
    except KeyboardInterrupt as e:
        log(f"interrupted ({e})")
        return 130
    finally:
        for server in reversed(list(servers.values())):
            try:
                server.stop()
            except Exception as e:  # the others must still be stopped
                log(f"stopping {server.name}: {e}")
        if args.keep:
            log(f"kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
