#!/usr/bin/env python3
"""Side-by-side proxy benchmark: a local nginx fetched directly, through murkelerd, through
tinyproxy, privoxy and squid, all started here on loopback with temporary configs; also
through murkelerd in Murkel Mode (over that tinyproxy, and over that squid), in SUPER Murkel
Mode (a second murkelerd as the node, listed by murkeler-directory), and through an older
murkelerd binary for before/after ratios.

Measures bulk throughput (curl, best of N) with the proxy's CPU time per GiB, the same over
HTTPS (nginx serves the file over TLS with a certificate made for the run; through a proxy
curl opens a tunnel with CONNECT, so the proxy relays the encrypted bytes), the request
rate with one request per connection (wrk), the same with connections kept alive, the same
under 1000 connections, and
murkelerd's peak memory; prints one table and the goals check. scripts/bench-proxy builds
murkelerd and murkeler-directory and runs this.

Targets:
  direct     nginx without a proxy
  murkelerd  murkelerd in Direct Net
  old        the murkelerd given by --old-murkelerd, in its defaults, measured like murkelerd
  tinyproxy  tinyproxy on its own
  murkel     murkelerd in Murkel Mode; its list holds the one tinyproxy twice, on 127.0.0.2
             and 127.0.0.3, as Murkel Mode never takes the same host twice in a row
  squid      squid on its own, caching nothing; unlike tinyproxy it keeps client
             connections alive
  murkel-squid
             murkelerd in Murkel Mode over that squid, listed twice the same way
  super      murkelerd in SUPER Murkel Mode -> a second murkelerd as the node -> nginx, over
             the private (TLS) node link
  scrambled  the same over the older scrambled node link (the node offers no TLS)
  privoxy    privoxy on its own
  window     the desktop murkeler in Direct Net with its logs on screen, on Xvfb
"""

import argparse
import json
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import string
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
KIB = 1 << 10
MIB = 1 << 20
GIB = 1 << 30
CLK_TCK = os.sysconf("SC_CLK_TCK")
TARGETS = ("direct", "murkelerd", "old", "tinyproxy", "murkel", "squid", "murkel-squid", "super", "scrambled",
           "privoxy", "window")
# Loopback addresses the tinyproxy and the squid also listen on, one list row each in Murkel Mode.
MURKEL_PROXY_ADDRESSES = ("127.0.0.2", "127.0.0.3")
# Where the client reaches the proxy under test and the origin: 127.0.0.1, or [::1] with
# --ipv6 (nginx and murkelerd listen on both).
LOOPBACK = "127.0.0.1"
# The processes whose CPU time a target costs, when more than the one the browser talks to.
CHAINS = {"murkel": ("murkel", "tinyproxy"), "murkel-squid": ("murkel-squid", "squid"),
          "super": ("super", "super-node"), "scrambled": ("scrambled", "scrambled-node")}
# Targets that are murkelerd in a surf mode, with the name its status gives that mode.
MODES = {"murkel": "Murkel Mode", "murkel-squid": "Murkel Mode", "super": "SUPER Murkel Mode",
         "scrambled": "SUPER Murkel Mode"}
# The name `--mode` takes for each of them.
MODE_ARGUMENTS = {"murkel": "murkel", "murkel-squid": "murkel", "super": "super", "scrambled": "super"}
# The proxy each Murkel Mode target's list holds.
MURKEL_PROXIES = {"murkel": "tinyproxy", "murkel-squid": "squid"}
# Third-party programs a target needs, by the option that names each.
PEERS = {"tinyproxy": "tinyproxy", "murkel": "tinyproxy", "squid": "squid", "murkel-squid": "squid",
         "privoxy": "privoxy"}
# Ratio columns of the table: (heading, numerator target, denominator target).
RATIO_COLUMNS = (("murk/tiny", "murkelerd", "tinyproxy"), ("murk/squid", "murkelerd", "squid"),
                 ("murk/old", "murkelerd", "old"), ("mkl/tiny", "murkel", "tinyproxy"),
                 ("mkl-sq/squid", "murkel-squid", "squid"), ("super/murk", "super", "murkelerd"),
                 ("tls/scr", "super", "scrambled"), ("win/murk", "window", "murkelerd"))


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
    if url.startswith("https:"):
        # The run's own self-signed certificate; HTTP/1.1 as over plain HTTP.
        argv += ["-k", "--http1.1"]
    argv += ["-x", f"http://{LOOPBACK}:{proxy_port}"] if proxy_port else ["--noproxy", "*"]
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


def run_wrk(workdir, target_port, origin_port, path, conns, threads, duration, timeout, keep_alive=False):
    # Kept alive, wrk sends request after request on each connection, as browsers do.
    script = render("absolute_form.lua.in", os.path.join(workdir, f"wrk-{target_port}-{conns}-{keep_alive}.lua"),
                    url=f"http://{LOOPBACK}:{origin_port}{path}", host=f"{LOOPBACK}:{origin_port}",
                    connection="keep-alive" if keep_alive else "close")
    argv = ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{duration}s", "--timeout", f"{timeout}s",
            "-s", script, f"http://{LOOPBACK}:{target_port}/"]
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


def murkelerd_env(home):
    # Settings, data and the single-instance rendezvous all in this run's own directory: no
    # stored port, and no other agent on this machine (or of this run) that it would hand
    # its command line to instead of starting.
    return {"MURKELER_HOME": home, "XDG_CONFIG_HOME": home, "XDG_DATA_HOME": home}


def edit_store(path, values):
    """Sets numbers in a settings store murkelerd wrote."""
    with open(path, "rb") as f:
        lines = f.read().decode().split("\r\n")
    for name, value in values.items():
        hits = [i for i, line in enumerate(lines) if line.startswith(f'"{name}"=')]
        if len(hits) != 1:
            raise BenchError(f"{path}: {len(hits)} lines set {name}")
        lines[hits[0]] = f'"{name}"=dword:{value:08x}'
    with open(path, "wb") as f:
        f.write("\r\n".join(lines).encode())


def murkelerd_server(name, binary, workdir, args=(), settings=None, files=None, env=None):
    """A murkelerd (or the desktop murkeler) on its own home. With settings, a first run
    writes the store, which is then edited: the settings are read at start only."""
    home = os.path.join(workdir, f"{name}-home")
    os.makedirs(home)
    env = {**murkelerd_env(home), **(env or {})}
    listening = r"murkelerd?: listening on port (\d+)"
    if settings:
        first = Server(f"{name}-first-run", [binary, "--port", "0"], workdir, port_from_log=listening, env=env)
        first.start()
        first.stop()
        if first.proc.returncode != 0:
            raise BenchError(f"{name}: the first run ended with {first.proc.returncode}:\n{first.tail()}")
        edit_store(os.path.join(home, "murkeler.reg"), settings)
    for file_name, text in (files or {}).items():
        with open(os.path.join(home, file_name), "w", newline="") as f:
            f.write(text)
    server = Server(name, [binary, "--port", "0", *args], workdir, port_from_log=listening, env=env)
    server.home = home
    return server


class VirtualDisplay:
    """An X server without a screen for the desktop program's window (Xvfb); it talks to
    its clients over a local socket only."""

    def __init__(self, workdir):
        self.name = "xvfb"
        self.number = next(n for n in range(90, 200) if not os.path.exists(f"/tmp/.X11-unix/X{n}")
                           and not os.path.exists(f"/tmp/.X{n}-lock"))
        self.display = f":{self.number}"
        self.log_path = os.path.join(workdir, "xvfb.stderr")
        self.proc = None

    @property
    def pid(self):
        return self.proc.pid

    def start(self, timeout=10.0):
        with open(self.log_path, "wb") as logf:
            self.proc = subprocess.Popen(["Xvfb", self.display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                         stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
        wait_for("X display socket", lambda: os.path.exists(f"/tmp/.X11-unix/X{self.number}")
                 or self.proc.poll() is not None, timeout)
        if self.proc.poll() is not None:
            raise BenchError(f"Xvfb ended at start ({self.proc.returncode})")

    def tail(self, lines=15):
        with open(self.log_path, errors="replace") as f:
            return "\n".join(f.read().splitlines()[-lines:])

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)


def murkelerd_status(binary, server):
    """What the running agent says about itself (mode, panels), or None when it cannot tell."""
    try:
        r = subprocess.run([binary, "--status"], capture_output=True, text=True, timeout=15,
                           env={**clean_env(), **murkelerd_env(server.home)}, cwd=server.home)
    except subprocess.TimeoutExpired:
        return None
    return r.stdout if r.returncode == 0 else None


def wait_for(what, predicate, timeout, detail=lambda: ""):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return
        if time.monotonic() >= deadline:
            raise BenchError(f"no {what} within {timeout:.0f} s\n{detail()}")
        time.sleep(0.2)


def directory_lists(port, node_port):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(f"http://127.0.0.1:{port}/cgi-bin/show.cgi", timeout=5) as r:
            page = r.read().decode(errors="replace")
    except OSError:
        return False
    return re.search(rf"\b127\.0\.0\.1-{node_port}-", page) is not None


def start(servers, server):
    servers[server.name] = server
    server.start()
    log(f"{server.name} pid {server.pid} on 127.0.0.1:{server.port}")


def make_certificate(directory):
    """A self-signed certificate for 127.0.0.1, valid for this run only; curl is told to
    take it as it is."""
    cert, key = os.path.join(directory, "origin.crt"), os.path.join(directory, "origin.key")
    argv = ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1,IP:::1"]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise BenchError(f"openssl could not make the origin's certificate ({r.returncode}):\n{r.stderr}")
    for path in (cert, key):
        os.chmod(path, 0o644)  # read by nginx's master, which may run as root; the key guards nothing
    return cert, key


def start_servers(args, workdir, wanted, servers):
    """Fills `servers` as it goes, so the caller can stop whatever started before a failure."""
    prefix = os.path.join(workdir, "nginx")
    os.makedirs(os.path.join(prefix, "tmp"))
    os.makedirs(os.path.join(prefix, "logs"))  # nginx opens its default error log here before reading the config
    port = free_port()
    tls_port = free_port()
    cert, key = make_certificate(prefix)
    conf = render("nginx.conf.in", os.path.join(prefix, "nginx.conf"), prefix=prefix, port=port,
                  tls_port=tls_port, tls_cert=cert, tls_key=key,
                  docroot=os.path.join(workdir, "www"), workers=args.nginx_workers)
    start(servers, Server("nginx", [args.nginx, "-p", prefix, "-c", conf], workdir, port=port))
    servers["nginx"].tls_port = tls_port

    # murkelerd listens on all interfaces; the benchmark reaches it on LOOPBACK only.
    if "murkelerd" in wanted:
        start(servers, murkelerd_server("murkelerd", args.murkelerd, workdir))
    if "old" in wanted:
        start(servers, murkelerd_server("old", args.old_murkelerd, workdir))
    if "tinyproxy" in wanted or "murkel" in wanted:
        d = os.path.join(workdir, "tinyproxy")
        os.makedirs(d)
        port = free_port()
        conf = render("tinyproxy.conf.in", os.path.join(d, "tinyproxy.conf"), prefix=d, port=port,
                      listen="".join(f"Listen {a}\n" for a in MURKEL_PROXY_ADDRESSES), tls_port=tls_port)
        start(servers, Server("tinyproxy", [args.tinyproxy, "-d", "-c", conf], workdir, port=port))
    if "murkel" in wanted:
        start_murkel(args, workdir, servers, "murkel")
    if "squid" in wanted or "murkel-squid" in wanted:
        start(servers, squid_server(args, workdir, tls_port))
    if "murkel-squid" in wanted:
        start_murkel(args, workdir, servers, "murkel-squid")
    for name in ("super", "scrambled"):
        if name in wanted:
            start_super(args, workdir, servers, name, tls=name == "super")
    if "window" in wanted:
        display = VirtualDisplay(workdir)
        servers["xvfb"] = display
        display.start()
        log(f"xvfb pid {display.pid} on display {display.display}")
        # The desktop program in Direct Net, its window open with the data-stream logs shown,
        # so that every request also goes through the views.
        start(servers, murkelerd_server("window", args.murkeler, workdir, args=["--show-logs"],
                                        env={"DISPLAY": display.display, "QT_QPA_PLATFORM": "xcb"}))
    if "privoxy" in wanted:
        d = os.path.join(workdir, "privoxy")
        os.makedirs(d)
        port = free_port()
        conf = render("privoxy.conf.in", os.path.join(d, "config"), prefix=d, port=port)
        start(servers, Server("privoxy", [args.privoxy, "--no-daemon", conf], workdir, port=port))


def start_murkel(args, workdir, servers, name):
    """murkelerd in Murkel Mode whose list holds its one proxy once per further loopback
    address the proxy listens on."""
    port = servers[MURKEL_PROXIES[name]].port
    rows = "".join(f"{a}\t{port}\t2026-01-01 00:00:00\tYes\tYES\t00:00:01\r\n" for a in MURKEL_PROXY_ADDRESSES)
    start(servers, murkelerd_server(name, args.murkelerd, workdir, settings={"httpproxy_typ": 1},
                                    files={"plist.dat": rows}))


class SquidServer(Server):
    """squid under a service name of its own: it names its shared memory segments after it,
    so another squid on the machine (a test's, say) never meets them."""

    def __init__(self, binary, conf, workdir, port):
        self.service = f"murkbench{os.getpid()}"
        self.cache_log = os.path.join(os.path.dirname(conf), "cache.log")
        super().__init__("squid", [binary, "-N", "-n", self.service, "-f", conf], workdir, port=port)

    def read_log(self):
        # Most of what squid has to say goes to its cache.log, not to its stderr.
        try:
            with open(self.cache_log, errors="replace") as f:
                cache_log = f.read()
        except OSError:
            cache_log = ""
        return super().read_log() + cache_log

    def stop(self):
        super().stop()
        # A squid that had to be killed left its segments behind.
        for name in os.listdir("/dev/shm") if os.path.isdir("/dev/shm") else ():
            if name.startswith(self.service + "-"):
                try:
                    os.remove(os.path.join("/dev/shm", name))
                except OSError:
                    pass


def squid_server(args, workdir, tls_port):
    """squid on its own folder. It refuses to work as root: started as root, it is told to
    drop to an unprivileged user, who then owns the folder; else it works as the current
    user, who owns it already."""
    d = os.path.join(workdir, "squid")
    os.makedirs(d)
    user = ""
    if os.geteuid() == 0:
        for name in ("proxy", "nobody"):
            try:
                entry = pwd.getpwnam(name)
            except KeyError:
                continue
            os.chown(d, entry.pw_uid, entry.pw_gid)
            user = f"cache_effective_user {name}\n"
            break
        else:
            raise BenchError("squid does not work as root, and there is neither a user proxy nor nobody to drop to")
    port = free_port()
    addresses = ("127.0.0.1", *MURKEL_PROXY_ADDRESSES) + (("[::1]",) if LOOPBACK == "[::1]" else ())
    conf = render("squid.conf.in", os.path.join(d, "squid.conf"), prefix=d, tls_port=tls_port, user=user,
                  listen="".join(f"http_port {a}:{port}\n" for a in addresses),
                  max_fds=resource.getrlimit(resource.RLIMIT_NOFILE)[0])
    return SquidServer(args.squid, conf, workdir, port)


def start_super(args, workdir, servers, name, tls):
    """A directory, a node announced to it, and the client `name` that took the node list
    from it. Each kind of link has its own directory, so that its client has no other node
    to choose. The directory keeps running: the client may ask it again."""
    key = "directory" if tls else f"{name}-directory"
    d = os.path.join(workdir, key)
    os.makedirs(d)
    directory = Server(key, [args.directory, "--bind", "127.0.0.1", "--port", "0",
                             "--db", os.path.join(d, "nodes.db"), "--probe-interval", "0.3"],
                       workdir, port_from_log=r"murkeler-directory: listening on port (\d+)")
    start(servers, directory)
    newhost = ["/NEWHOST", f"127.0.0.1:{directory.port}"]
    # The node's destination, nginx, is on loopback, which a node refuses unless told.
    node = murkelerd_server(f"{name}-node", args.murkelerd, workdir, settings={"state_ipp": 1, "node_tls": int(tls)},
                            args=[*newhost, "--announce", "--allow-private-destinations"])
    start(servers, node)
    wait_for("listing of the node by the directory", lambda: directory_lists(directory.port, node.port), 60,
             lambda: directory.tail() + "\n" + node.tail())
    # The scrambled client must not pass over its node for want of a pin.
    client = murkelerd_server(name, args.murkelerd, workdir,
                              settings={"httpproxy_typ": 2, "state_ipp": 0, "tls_nodes_only": int(tls)},
                              args=[*newhost, "--node-list"])
    start(servers, client)
    state = {"text": ""}

    def has_nodes():
        state["text"] = murkelerd_status(args.murkelerd, client) or ""
        return re.search(r"Node list:\s+successful! #[1-9]", state["text"]) is not None

    wait_for("node list at the client", has_nodes, 30, lambda: state["text"] + client.tail())


def preflight(servers, targets, workdir, timeout):
    """Every target must hand back the origin's bytes unchanged before anything is timed."""
    origin = servers["nginx"].port
    for name in ("1k.bin", "100k.bin"):
        with open(os.path.join(workdir, "www", name), "rb") as f:
            expected = f.read()
        for t in targets:
            out = os.path.join(workdir, f"check-{t}-{name}")
            code, size, _ = curl_fetch(f"http://{LOOPBACK}:{origin}/{name}", proxy_port(servers, t), timeout, out)
            with open(out, "rb") as f:
                body = f.read()
            if code != 200 or body != expected:
                raise BenchError(f"{t}: /{name} came back as HTTP {code}, {size} bytes, "
                                 f"{'same' if body == expected else 'different'} content")


def preflight_https(servers, targets, workdir, timeout):
    """The targets that hand back the origin's bytes over HTTPS, and why each other one does
    not: a target without tunnels (an older murkelerd, say) still has its other figures."""
    url = f"https://{LOOPBACK}:{servers['nginx'].tls_port}/100k.bin"
    with open(os.path.join(workdir, "www", "100k.bin"), "rb") as f:
        expected = f.read()
    working, failed = [], {}
    for t in targets:
        out = os.path.join(workdir, f"check-https-{t}")
        try:
            code, size, _ = curl_fetch(url, proxy_port(servers, t), timeout, out)
        except BenchError as e:
            failed[t] = str(e)
            continue
        with open(out, "rb") as f:
            body = f.read()
        if code != 200 or body != expected:
            failed[t] = (f"/100k.bin came back as HTTP {code}, {size} bytes, "
                         f"{'same' if body == expected else 'different'} content")
            continue
        working.append(t)
    for t, why in failed.items():
        log(f"{t}: no HTTPS figures, the check download failed: {why}")
    return working, failed


def proxy_port(servers, target):
    return None if target == "direct" else servers[target].port


def target_port(servers, target):
    return servers["nginx" if target == "direct" else target].port


# ------------------------------------------------------------------ the run


def chain(target):
    """The processes whose CPU time counts for a target: the proxy the browser talks to, and
    in Murkel Mode the tinyproxy behind it, in SUPER Murkel Mode the node."""
    return () if target == "direct" else CHAINS.get(target, (target,))


def chain_cpu(servers, target):
    return {name: cpu_seconds(servers[name].pid) for name in chain(target)}


def measure(args, workdir, servers, targets, https_targets):
    origin = servers["nginx"].port
    res = {t: {} for t in targets}

    def left_during(t, step, text):
        """A target that left its surf mode while a step was timed: that step's figures are
        flagged, its later steps skipped."""
        res[t]["left_mode"] = f"during the {step} run, {text[0]}"
        res[t]["left_mode_step"] = step
        res[t]["stopped"] = True
        log(f"{t} left {MODES[t]} during the {step} run; it says:\n  " + "\n  ".join(text[1].strip().splitlines()))

    def after_step(t, step, watch=None, timed_end=None):
        """False once the target is out of its surf mode for good."""
        if t not in MODES:
            return True
        if watch is None:
            left = mode_left(args, servers, t)
            if left:
                left_during(t, step, left)
            return not left
        if watch.left is None:
            return True
        if watch.last_in_mode is None or watch.last_in_mode < timed_end - ModeWatch.INTERVAL:
            left_during(t, step, watch.left)
            return False
        # Left once the timed part was over, as wrk's connections were torn down: the
        # figures stand; the mode is set again for the next step.
        log(f"{t} left {MODES[t]} after the timed part of the {step} run: {watch.left[0]}")
        res[t].setdefault("mode_set_again_after", []).append(step)
        if not set_mode_again(args, servers, t):
            res[t]["stopped"] = True
            res[t]["not_set_again"] = f"after the {step} run"
            log(f"{t}: {MODES[t]} could not be set again; its later steps are skipped")
            return False
        return True

    def bulk_phase(step, url, prefix, per_gib_key, phase_targets):
        """Best of N downloads of the bulk file and the chain's CPU time for them; the tries
        go round the targets, so a noisy moment on the machine hits each of them."""
        for t in phase_targets:
            res[t][f"{prefix}_tries"] = []
            res[t][f"{prefix}_cpu"] = {name: 0.0 for name in chain(t)}
            res[t][f"{prefix}_bytes"] = 0
        for i in range(args.bulk_tries):
            for t in phase_targets:
                if "stopped" in res[t]:
                    continue
                cpu0 = chain_cpu(servers, t)
                t0 = time.monotonic()
                code, size, speed = curl_fetch(url, proxy_port(servers, t), args.bulk_timeout)
                wall = time.monotonic() - t0
                cpu1 = chain_cpu(servers, t)
                if code != 200 or size != args.bulk_bytes:
                    raise BenchError(f"{t}: {step} download gave HTTP {code}, {size} of {args.bulk_bytes} bytes")
                res[t][f"{prefix}_tries"].append(speed)
                for name in cpu0:
                    res[t][f"{prefix}_cpu"][name] += cpu1[name] - cpu0[name]
                res[t][f"{prefix}_bytes"] += size
                used = sum(cpu1.values()) - sum(cpu0.values())
                log(f"{step} {i + 1}/{args.bulk_tries} {t:12s} {speed / MIB:8.1f} MiB/s  {wall:5.2f} s"
                    + (f"  cpu {used:5.2f} s" if cpu0 else ""))
                after_step(t, step)
        for t in phase_targets:
            if not res[t][f"{prefix}_tries"]:
                continue
            res[t][f"{prefix}_best"] = max(res[t][f"{prefix}_tries"])
            # A chain that did not relay would measure something else than it says: every
            # process of it must have worked for the bytes (a GiB costs any of them well
            # over a tick).
            idle = [name for name, used in res[t][f"{prefix}_cpu"].items() if used <= 0]
            if idle:
                raise BenchError(f"{t}: {', '.join(idle)} used no CPU time for the {step} downloads; "
                                 "the bytes did not go the way the target means")
            used = sum(res[t][f"{prefix}_cpu"].values())
            res[t][per_gib_key] = (used / (res[t][f"{prefix}_bytes"] / GIB)) if t != "direct" else None

    phases = set(args.phases.split(","))
    if "bulk" in phases:
        bulk_phase("bulk", f"http://{LOOPBACK}:{origin}/1g.bin", "bulk", "cpu_per_gib", targets)
    # The same bytes through a tunnel: the proxy relays them without reading any head.
    if "https" in phases:
        bulk_phase("https bulk", f"https://{LOOPBACK}:{servers['nginx'].tls_port}/1g.bin", "https_bulk",
                   "https_cpu_per_gib", https_targets)

    for phase, path, conns, duration in (("rate", "/1k.bin", args.rate_conns, args.rate_duration),
                                         ("keepalive", "/1k.bin", args.rate_conns, args.rate_duration),
                                         ("load", "/100k.bin", args.load_conns, args.load_duration)):
        if phase not in phases:
            continue
        for t in targets:
            if "stopped" in res[t]:
                log(f"{phase} {t:12s} skipped")
                continue
            time.sleep(args.settle)  # lets the previous run's sockets leave TIME_WAIT bursts behind
            cpu0 = sum(chain_cpu(servers, t).values())
            watch = ModeWatch(args, servers, t) if t in MODES else None
            t0 = time.monotonic()
            try:
                w = run_wrk(workdir, target_port(servers, t), origin, path, conns, args.threads, duration,
                            args.wrk_timeout, keep_alive=phase == "keepalive")
            finally:
                if watch:
                    watch.stop()
            # CPU per request moves less with other work on the machine than requests/s does.
            used = sum(chain_cpu(servers, t).values()) - cpu0
            w["cpu_us_per_req"] = (used * 1e6 / w["requests"]) if t != "direct" and w["requests"] else None
            res[t][phase] = w
            log(f"{phase} {t:12s} {w['rps']:9.1f} req/s  socket errors {w['socket_errors']}"
                f" (c{w['connect']} r{w['read']} w{w['write']} t{w['timeout']})  non-2xx {w['non2xx']}")
            if not after_step(t, phase, watch, t0 + duration):
                continue  # its requests were refused once it had left, which is not a failure of the run
            if w["requests"] == 0:
                raise BenchError(f"{t}: wrk completed no request in the {phase} run")
            if phase == "load" and t != "direct":
                # Read now: the tinyproxy behind Murkel Mode is loaded again after its own runs.
                res[t]["vm_hwm"] = (status_kib(servers[t].pid, "VmHWM") or 0) * KIB
                res[t]["threads_now"] = status_kib(servers[t].pid, "Threads")
    return res


def read_mode(args, servers, target):
    """(surf mode, reason of its last change, all the status says) of a surf-mode target's
    agent; the mode is None when the agent did not answer."""
    text = murkelerd_status(args.murkelerd, servers[target]) or ""
    mode = re.search(r"^Surf mode: (.*)$", text, re.M)
    reason = re.search(r"^Reason of the last change of the surfing mode: (.*)$", text, re.M)
    return (mode and mode.group(1)), (reason and reason.group(1)), text


def mode_left(args, servers, target):
    """None while the agent of a surf-mode target is still in its mode (or gives no answer);
    else (the mode it is in and why, all it says). An agent that fell back to Direct Net (its
    proxies or its node judged bad) measures something else from then on, or refuses
    requests."""
    if target not in MODES:
        return None
    mode, reason, text = read_mode(args, servers, target)
    if mode is None:
        log(f"{target} did not say its surf mode")
        return None
    if mode == MODES[target]:
        return None
    return f"now in {mode}" + (f" ({reason})" if reason else ""), text


class ModeWatch:
    """Asks the agent of a surf-mode target for its mode all through a timed run, to tell
    whether it left the mode while the run was timed or only as the run's connections were
    torn down."""

    INTERVAL = 0.25

    def __init__(self, args, servers, target):
        self.args, self.servers, self.target = args, servers, target
        self.last_in_mode = None  # monotonic time of the last answer "in the mode"
        self.left = None  # the first answer "out of it"
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.left is None:
            asked = time.monotonic()
            mode, reason, text = read_mode(self.args, self.servers, self.target)
            if mode == MODES[self.target]:
                self.last_in_mode = asked
            elif mode is not None:
                self.left = f"now in {mode}" + (f" ({reason})" if reason else ""), text
            if self.done.wait(self.INTERVAL):
                break

    def stop(self):
        self.done.set()
        self.thread.join()
        if self.left is None:
            # What happened between the last answer and the end of the run.
            self.left = mode_left(self.args, self.servers, self.target)


def set_mode_again(args, servers, target, timeout=30):
    """Hands `--mode` to the running agent until it is in the mode again: a node or proxy
    judged bad is out of the choice for a while (ten seconds after an abrupt close by the
    browser), and until then the agent falls back again at once."""
    server = servers[target]
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(2)
        subprocess.run([args.murkelerd, "--mode", MODE_ARGUMENTS[target]], capture_output=True, timeout=15,
                       env={**clean_env(), **murkelerd_env(server.home)}, cwd=server.home)
        time.sleep(0.5)
        if mode_left(args, servers, target) is None:
            log(f"{target} is in {MODES[target]} again")
            return True
    return False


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

    ratio_cols = [(head, a, b) for head, a, b in RATIO_COLUMNS if a in targets and b in targets]
    cols = list(targets) + [head for head, _, _ in ratio_cols]
    rows = []

    def mark(step, *ts):
        # "*": a figure of the step in which the target left its surf mode.
        return "*" if any(get(t, "left_mode_step") == step for t in ts) else ""

    def add(label, fn, step, ratio=True, fmt="{:.1f}"):
        values = [fn(t) for t in targets]
        cells = [("-" if v is None else fmt.format(v) + mark(step, t)) for t, v in zip(targets, values)]
        cells += [fmt_ratio(fn(a), fn(b)) + mark(step, a, b) if ratio else "" for _, a, b in ratio_cols]
        rows.append((label, cells))

    def add_vs_direct(fn, step):
        if "direct" not in targets:
            return
        cells = [fmt_ratio(fn(t), fn("direct")) + mark(step, t) for t in targets] + ["" for _ in ratio_cols]
        rows.append(("  vs direct", cells))

    bulk = lambda t: get(t, "bulk_best") and get(t, "bulk_best") / MIB
    cpu = lambda t: get(t, "cpu_per_gib")
    rate = lambda t: get(t, "rate", "rps")
    load = lambda t: get(t, "load", "rps")
    rss = lambda t: get(t, "vm_hwm") and get(t, "vm_hwm") / MIB
    kept_alive = lambda t: get(t, "keepalive", "rps")
    add(f"bulk MiB/s, best of {args.bulk_tries}", bulk, "bulk")
    add_vs_direct(bulk, "bulk")
    add("proxy CPU s per GiB", cpu, "bulk", fmt="{:.2f}")
    https_bulk = lambda t: get(t, "https_bulk_best") and get(t, "https_bulk_best") / MIB
    https_cpu = lambda t: get(t, "https_cpu_per_gib")
    https_kept = lambda t: https_bulk(t) and bulk(t) and https_bulk(t) / bulk(t)
    if not args.no_https:
        add(f"https bulk MiB/s, best of {args.bulk_tries}", https_bulk, "https bulk")
        add_vs_direct(https_bulk, "https bulk")
        add("  vs own http bulk", https_kept, "https bulk", ratio=False, fmt="{:.2f}x")
        add("tunnel CPU s per GiB", https_cpu, "https bulk", fmt="{:.2f}")
    for phase, title in (("rate", f"req/s {args.rate_conns} conn 1 KiB"),
                         ("keepalive", f"req/s {args.rate_conns} conn 1 KiB kept alive"),
                         ("load", f"req/s {args.load_conns} conn 100 KiB")):
        rps = lambda t, p=phase: get(t, p, "rps")
        add(title, rps, phase)
        add_vs_direct(rps, phase)
        add("  socket errors c/r/w/t",
            lambda t, p=phase: get(t, p) and "{connect}/{read}/{write}/{timeout}".format(**get(t, p)),
            phase, ratio=False, fmt="{}")
        add("  non-2xx", lambda t, p=phase: get(t, p, "non2xx"), phase, ratio=False, fmt="{}")
        add("  proxy CPU us per request", lambda t, p=phase: get(t, p, "cpu_us_per_req"), phase, fmt="{:.0f}")
    add("peak RSS MiB (VmHWM)", rss, "load")

    width0 = max(len(r[0]) for r in rows)
    widths = [max(len(c), *(len(r[1][i]) for r in rows)) for i, c in enumerate(cols)]
    lines = ["  ".join([" " * width0] + [c.rjust(w) for c, w in zip(cols, widths)])]
    for label, cells in rows:
        lines.append("  ".join([label.ljust(width0)] + [c.rjust(w) for c, w in zip(cells, widths)]))
    print("\n".join(lines))
    notes = []
    for t, proxy in MURKEL_PROXIES.items():
        if t in targets:
            notes.append(f"{t}: CPU figures count murkelerd and the {proxy} behind it; memory is murkelerd's")
    if "super" in targets:
        notes.append("super: CPU figures count the client murkelerd and the node; memory is the client's")
    for t in targets:
        if "left_mode" in res[t]:
            notes.append(f"{t} left {MODES[t]} {res[t]['left_mode']}: the figures of that step (*) are "
                         "partly of another mode, its later steps were skipped (-)")
        if res[t].get("mode_set_again_after"):
            notes.append(f"{t} left {MODES[t]} after the timed part of the "
                         f"{' and '.join(res[t]['mode_set_again_after'])} run(s) and was set to it again"
                         + (f", which failed {res[t]['not_set_again']} (later steps -)" if "not_set_again" in res[t]
                            else ""))
    for t in targets:
        if "https_failed" in res[t]:
            why = res[t]["https_failed"].strip().splitlines()[0][:160]
            notes.append(f"{t}: no HTTPS figures, its check download failed: {why}")
    if ratio_cols:
        notes.append("ratio columns divide the two columns' figures as they are: for CPU and memory, "
                     "below 1 is better")
    for note in notes:
        print(f"  {note}")

    # Goals; each needs its comparison targets to have run.
    goals = []

    def goal(text, needs, check):
        if not all(n in targets for n in needs):
            goals.append((None, text, "not measured"))
            return
        try:
            ok, detail = check()
        except (TypeError, KeyError):  # a figure of a step left out by --phases
            goals.append((None, text, "not measured"))
            return
        goals.append((ok, text, detail))

    def and_squid(fn):
        """murkelerd's figure against squid's as well, when squid ran: no goal of its own."""
        a, b = fn("murkelerd"), fn("squid")
        return f" ({a / b:.2f}x squid)" if a and b else ""

    def bulk_goal():
        r_t = bulk("murkelerd") / bulk("tinyproxy")
        r_d = bulk("murkelerd") / bulk("direct")
        return r_d >= 0.5, f"{r_d:.2f}x direct, {r_t:.2f}x tinyproxy{and_squid(bulk)}"

    def cpu_goal():
        m, t = get("murkelerd", "cpu_per_gib"), get("tinyproxy", "cpu_per_gib")
        if m is None or t is None:
            return None, "not measured"  # the bulk step left out by --phases
        if not t:
            return False, "tinyproxy used no measurable CPU"
        return m <= 0.5 * t, f"{m:.2f} s vs {t:.2f} s per GiB = {m / t:.2f}x{and_squid(cpu)}"

    def rate_goal():
        m, t = res["murkelerd"]["rate"], res["tinyproxy"]["rate"]
        r = m["rps"] / t["rps"] if t["rps"] else 0
        c = (m["cpu_us_per_req"] / t["cpu_us_per_req"]) if t.get("cpu_us_per_req") else float("inf")
        clean = m["socket_errors"] == 0 and m["non2xx"] == 0
        return r >= 1.5 and c <= 0.7 and clean, (f"{r:.2f}x tinyproxy{and_squid(rate)}, CPU per request {c:.2f}x, "
                                                 f"{m['socket_errors']} socket errors, {m['non2xx']} non-2xx")

    def keepalive_goal():
        m, p = res["murkelerd"]["keepalive"], res["privoxy"]["keepalive"]
        r = m["rps"] / p["rps"] if p["rps"] else 0
        clean = m["socket_errors"] == 0 and m["non2xx"] == 0
        return r >= 1.5 and clean, (f"{r:.2f}x privoxy{and_squid(kept_alive)}, {m['socket_errors']} socket errors, "
                                    f"{m['non2xx']} non-2xx")

    def load_goal():
        m, t = res["murkelerd"]["load"], res["tinyproxy"]["load"]
        r = m["rps"] / t["rps"] if t["rps"] else 0
        hwm = res["murkelerd"]["vm_hwm"] / MIB
        clean = m["socket_errors"] == 0 and m["non2xx"] == 0
        return clean and r >= 1.5 and hwm <= 24, (f"{r:.2f}x tinyproxy{and_squid(load)}, "
                                                  f"{m['socket_errors']} socket errors, "
                                                  f"{m['non2xx']} non-2xx, peak {hwm:.1f} MiB")

    def kept(new, base, fn, unit, floor, cost=False):
        """The share of the base's figure the new one keeps: new/base, or base/new for a cost."""
        def check():
            a, b = fn(new), fn(base)
            if "left_mode" in res[new]:
                return False, f"{new} left {MODES[new]} {res[new]['left_mode']}"
            if a is None and b is None:
                return None, "not measured"  # a step left out by --phases
            if not a or not b:
                return False, f"nothing to compare ({a} vs {b})"
            share = b / a if cost else a / b
            return share >= floor, f"{a:.2f} vs {b:.2f} {unit}, keeps {share:.2f}"
        return check

    goal("bulk throughput >= 0.5x direct", ("murkelerd", "tinyproxy", "direct"), bulk_goal)
    goal("CPU per GiB <= 0.5x tinyproxy's", ("murkelerd", "tinyproxy"), cpu_goal)
    goal("request rate (Connection: close) >= 1.5x tinyproxy at <= 0.7x its CPU per request, no errors",
         ("murkelerd", "tinyproxy"), rate_goal)
    goal("request rate kept alive >= 1.5x privoxy, no errors", ("murkelerd", "privoxy"), keepalive_goal)
    goal(f"{args.load_conns} connections >= 1.5x tinyproxy without errors, peak memory <= 24 MiB",
         ("murkelerd", "tinyproxy"), load_goal)

    def https_bulk_goal():
        h, p = https_bulk("murkelerd"), bulk("murkelerd")
        if not h:
            return False, "no HTTPS bulk figure: " + res["murkelerd"].get("https_failed", "skipped")
        # What TLS costs the two ends on this machine, with no proxy in between.
        ends = f" (direct itself {https_kept('direct'):.2f}x)" if https_kept("direct") else ""
        return h >= 0.9 * p, f"{h:.1f} vs {p:.1f} MiB/s = {h / p:.2f}x{ends}"

    def tunnel_cpu_goal():
        m, t = https_cpu("murkelerd"), https_cpu("tinyproxy")
        if m is None or t is None:
            return False, "no tunnel CPU figure for " + " and ".join(
                n for n, v in (("murkelerd", m), ("tinyproxy", t)) if v is None)
        if not t:
            return False, "tinyproxy used no measurable CPU"
        return m <= t, f"{m:.2f} s vs {t:.2f} s per GiB = {m / t:.2f}x{and_squid(https_cpu)}"

    phases = args.phases.split(",")
    if args.no_https or "https" not in phases:
        why = "--no-https" if args.no_https else "--phases"
        goals.append((None, "HTTPS bulk >= 0.9x its plain HTTP bulk", f"not measured ({why})"))
        goals.append((None, "tunnel CPU per GiB <= 1.0x tinyproxy's", f"not measured ({why})"))
    else:
        goal("HTTPS bulk >= 0.9x its plain HTTP bulk", ("murkelerd",), https_bulk_goal)
        goal("tunnel CPU per GiB <= 1.0x tinyproxy's", ("murkelerd", "tinyproxy"), tunnel_cpu_goal)
    # The session front in Direct Net against the binary before it: 0.9 of each figure.
    for text, fn, unit, cost in (("bulk throughput", bulk, "MiB/s", False),
                                 ("CPU per GiB", cpu, "s", True),
                                 (f"request rate at {args.rate_conns} connections", rate, "req/s", False),
                                 (f"request rate at {args.load_conns} connections", load, "req/s", False),
                                 ("peak memory", rss, "MiB", True)):
        goal(f"{text} keeps >= 0.9 of old's", ("murkelerd", "old"), kept("murkelerd", "old", fn, unit, 0.9, cost))
    # Murkel Mode over a proxy against a browser using that proxy itself.
    for t, proxy in MURKEL_PROXIES.items():
        for text, fn, unit in (("bulk throughput", bulk, "MiB/s"),
                               (f"request rate at {args.rate_conns} connections", rate, "req/s"),
                               (f"request rate kept alive at {args.rate_conns} connections", kept_alive, "req/s"),
                               (f"request rate at {args.load_conns} connections", load, "req/s")):
            goal(f"{t}: {text} keeps >= 0.9 of {proxy}'s", (t, proxy), kept(t, proxy, fn, unit, 0.9))
    # The desktop program with its logs on screen against the headless agent.
    for text, fn, unit in (("bulk throughput", bulk, "MiB/s"),
                           (f"request rate at {args.rate_conns} connections", rate, "req/s"),
                           (f"request rate at {args.load_conns} connections", load, "req/s")):
        goal(f"window: {text} keeps >= 0.9 of murkelerd's", ("window", "murkelerd"),
             kept("window", "murkelerd", fn, unit, 0.9))

    print("\ngoals for murkelerd:")
    for ok, text, detail in goals:
        mark = "skip" if ok is None else ("PASS" if ok else "MISS")
        print(f"  [{mark}] {text}: {detail}")

    if "super" in targets and "murkelerd" in targets:
        print("\nSUPER Murkel Mode against Direct Net (no goal):")
        for text, fn, unit in (("bulk throughput", bulk, "MiB/s"), ("CPU per GiB", cpu, "s"),
                               ("HTTPS bulk throughput", https_bulk, "MiB/s"),
                               ("tunnel CPU per GiB", https_cpu, "s"),
                               (f"request rate at {args.rate_conns} connections", rate, "req/s"),
                               (f"request rate at {args.load_conns} connections", load, "req/s"),
                               ("peak memory", rss, "MiB")):
            a, b = fn("super"), fn("murkelerd")
            show = lambda v: "-" if v is None else f"{v:.2f}"
            print(f"  {text}: {show(a)} vs {show(b)} {unit} = {fmt_ratio(a, b)}")
        if "left_mode" in res["super"]:
            print(f"  (super left SUPER Murkel Mode {res['super']['left_mode']})")
    return goals


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--murkelerd", required=True, help="the murkelerd binary to measure (also murkel and super)")
    p.add_argument("--old-murkelerd", help="a second murkelerd binary, the target old, for before/after ratios")
    p.add_argument("--directory", help="the murkeler-directory binary, needed by the target super")
    p.add_argument("--murkeler", help="the desktop murkeler binary, needed by the target window (run on Xvfb)")
    p.add_argument("--targets", help="comma-separated subset of " + ",".join(TARGETS)
                   + " (default: all of them that the binaries given allow)")
    p.add_argument("--bulk-mib", type=int, default=1024, help="size of the bulk download (default 1024)")
    p.add_argument("--bulk-tries", type=int, default=3)
    p.add_argument("--no-https", action="store_true", help="leave out the HTTPS bulk downloads")
    p.add_argument("--bulk-timeout", type=int, default=120, help="seconds one bulk download may take")
    p.add_argument("--phases", default="bulk,https,rate,keepalive,load",
                   help="comma-separated subset of the steps bulk,https,rate,keepalive,load (default all)")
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
    p.add_argument("--squid", default=shutil.which("squid") or "/usr/sbin/squid",
                   help="squid for the targets squid and murkel-squid")
    p.add_argument("--ipv6", action="store_true",
                   help="reach the proxies and the origin at [::1] instead of 127.0.0.1 (a proxy that "
                        "listens on IPv4 only, an older murkelerd say, cannot be a target then)")
    p.add_argument("--json", help="also write every figure, wrk's output included, to this file")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory (configs, logs)")
    p.add_argument("--strict", action="store_true", help="exit with 3 when a goal is missed")
    args = p.parse_args(argv)
    args.bulk_bytes = args.bulk_mib * MIB
    # The agents run in their own homes as working directories.
    for name in ("murkelerd", "old_murkelerd", "directory", "murkeler"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    return args


def stop_all(servers, workdir, keep):
    """Stops every server, last started first, and removes the run's folder unless kept."""
    for server in reversed(list(servers)):
        try:
            server.stop()
        except Exception as e:  # the others must still be stopped
            log(f"stopping {server.name}: {e}")
    if keep:
        log(f"kept {workdir}")
    else:
        shutil.rmtree(workdir, ignore_errors=True)


def main(argv):
    args = parse_args(argv)
    global LOOPBACK
    if args.ipv6:
        LOOPBACK = "[::1]"
    sys.stdout.reconfigure(line_buffering=True)  # the table and the progress lines stay in order
    needs = {"old": ("old_murkelerd", "--old-murkelerd"), "super": ("directory", "--directory"),
             "scrambled": ("directory", "--directory"),
             "window": ("murkeler", "--murkeler")}
    def missing_peer(t):
        return t in PEERS and not os.access(getattr(args, PEERS[t]), os.X_OK)

    if args.targets is None:
        targets = [t for t in TARGETS if (t not in needs or getattr(args, needs[t][0])) and not missing_peer(t)]
        for t in TARGETS:
            if t in targets:
                continue
            if missing_peer(t):
                log(f"target {t} left out: {getattr(args, PEERS[t])} is missing (--{PEERS[t]} PATH; "
                    "scripts/bootstrap --bench installs it)")
            else:
                log(f"target {t} left out: it needs {needs[t][1]}")
    else:
        targets = [t.strip() for t in args.targets.split(",") if t.strip()]
    unknown = [t for t in targets if t not in TARGETS]
    if unknown:
        raise SystemExit(f"bench-proxy: unknown target(s): {', '.join(unknown)}")
    for t in targets:
        if t in needs and not getattr(args, needs[t][0]):
            raise SystemExit(f"bench-proxy: target {t} needs {needs[t][1]} PATH")
        if missing_peer(t):
            raise SystemExit(f"bench-proxy: target {t} needs {PEERS[t]}, which is not at {getattr(args, PEERS[t])} "
                             f"(--{PEERS[t]} PATH; scripts/bootstrap --bench installs it)")
    for tool in ("curl", "wrk") + (() if args.no_https else ("openssl",)):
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
        https_targets, https_failed = ([], {}) if args.no_https else preflight_https(servers, targets, workdir, 30)
        for t in https_failed:
            # A tunnel that failed may have had its proxies or node judged bad.
            if t in MODES and mode_left(args, servers, t) and not set_mode_again(args, servers, t):
                raise BenchError(f"{t}: not in {MODES[t]} again after its failed HTTPS check")
        for t in targets:
            if t in MODES and read_mode(args, servers, t)[0] != MODES[t]:
                raise BenchError(f"{t}: not in {MODES[t]} before the run:\n{read_mode(args, servers, t)[2]}")
        log(f"descriptor limit {nofile}; targets {', '.join(targets)}")
        res = measure(args, workdir, servers, targets, https_targets)
        for t, why in https_failed.items():
            res[t]["https_failed"] = why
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
        stop_all(servers.values(), workdir, args.keep)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
