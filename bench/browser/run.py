#!/usr/bin/env python3
"""Browser benchmark: headless Chromium loads a local page of 100 resources (images of 10 KiB,
half from a second host) straight and through murkelerd (Direct Net), tinyproxy, privoxy
and squid, all on loopback; reports the median time to the page's load event per target and
its ratio to straight. Each load starts a new Chromium with an empty profile, so nothing is
cached and every load opens its own connections; the loads go round the targets, so a
noisy moment on the machine hits each of them.

scripts/bench-browser builds murkelerd and runs this. Not part of scripts/test: its figures
depend on the machine and on what else runs.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "proxy"))
import run as proxybench  # noqa: E402  (the servers and configs of the proxy benchmark)

TARGETS = ("direct", "murkelerd", "tinyproxy", "privoxy", "squid")
RESOURCES = 100
RESOURCE_BYTES = 10 << 10
# The second host: another loopback address, so the browser and the proxies see two origins.
SECOND_HOST = "127.0.0.2"
LOAD_MS = re.compile(r'<p id="load-ms">(\d+)</p>')


def log(msg):
    print(f"bench-browser: {msg}", file=sys.stderr, flush=True)


def write_site(docroot, second_origin):
    os.makedirs(docroot)
    os.chmod(docroot, 0o755)
    blob = bytes((i * 7 + 3) % 251 for i in range(RESOURCE_BYTES))
    for i in range(RESOURCES):
        with open(os.path.join(docroot, f"r{i}.bin"), "wb") as f:
            f.write(blob)
            os.fchmod(f.fileno(), 0o644)
    items = []
    for i in range(RESOURCES):
        # Every other resource from the second host; the query keeps each URL distinct.
        origin = second_origin if i % 2 else ""
        items.append(f'<img src="{origin}/r{i}.bin?{i}" width="8" height="8">')
    page = (
        "<!doctype html><html><head><title>bench</title>"
        "<script>addEventListener('load', function () {"
        " var t = performance.getEntriesByType('navigation')[0];"
        " document.getElementById('load-ms').textContent = Math.round(t.loadEventStart); });"
        "</script></head><body><p id=\"load-ms\"></p>\n" + "\n".join(items) + "\n</body></html>\n")
    with open(os.path.join(docroot, "index.html"), "w") as f:
        f.write(page)
        os.fchmod(f.fileno(), 0o644)


def nginx_conf(prefix, docroot, port, second_port):
    path = os.path.join(prefix, "nginx.conf")
    with open(path, "w") as f:
        f.write(f"""daemon off;
master_process on;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log error;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    sendfile on;
    tcp_nodelay on;
    keepalive_requests 100000;
    types {{ text/html html; }}
    default_type application/octet-stream;
    client_body_temp_path {prefix}/tmp/body;
    proxy_temp_path {prefix}/tmp/proxy;
    fastcgi_temp_path {prefix}/tmp/fastcgi;
    uwsgi_temp_path {prefix}/tmp/uwsgi;
    scgi_temp_path {prefix}/tmp/scgi;
    # Nothing may be cached between loads (each load has a new profile anyway).
    add_header Cache-Control no-store;
    server {{ listen 127.0.0.1:{port}; root {docroot}; location / {{ }} }}
    server {{ listen {SECOND_HOST}:{second_port}; root {docroot}; location / {{ }} }}
}}
""")
    return path


def squid_conf(d, port):
    path = os.path.join(d, "squid.conf")
    with open(path, "w") as f:
        f.write(f"""# A forwarding proxy only: no cache, no access log.
http_port 127.0.0.1:{port}
http_access allow all
cache deny all
cache_mem 8 MB
access_log none
cache_store_log none
cache_log {d}/cache.log
pid_filename {d}/squid.pid
coredump_dir {d}
shutdown_lifetime 0 seconds
""")
    return path


def load_once(chromium, url, proxy_port, timeout):
    """Milliseconds from navigation to the load event, as the page measured it."""
    with tempfile.TemporaryDirectory(prefix="bench-browser-profile-") as profile:
        argv = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={profile}", "--dump-dom"]
        if proxy_port is not None:
            argv += [f"--proxy-server=http://127.0.0.1:{proxy_port}", "--proxy-bypass-list=<-loopback>"]
        else:
            argv += ["--no-proxy-server"]
        r = subprocess.run(argv + [url], capture_output=True, text=True, timeout=timeout,
                           env=proxybench.clean_env())
    m = LOAD_MS.search(r.stdout)
    if not m:
        raise proxybench.BenchError(f"no load time in what Chromium gave ({r.returncode}):\n{r.stderr[-2000:]}")
    return int(m.group(1))


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--murkelerd", required=True)
    p.add_argument("--targets", default=",".join(TARGETS), help="comma-separated subset of " + ",".join(TARGETS))
    p.add_argument("--loads", type=int, default=15, help="loads per target (median of them; default 15)")
    p.add_argument("--timeout", type=int, default=60, help="seconds one load may take")
    p.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    p.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx")
    p.add_argument("--tinyproxy", default=shutil.which("tinyproxy") or "/usr/bin/tinyproxy")
    p.add_argument("--privoxy", default=shutil.which("privoxy") or "/usr/sbin/privoxy")
    p.add_argument("--squid", default=shutil.which("squid") or "/usr/sbin/squid")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = p.parse_args(argv)
    targets = [t for t in args.targets.split(",") if t]
    unknown = [t for t in targets if t not in TARGETS]
    if unknown:
        p.error(f"unknown targets: {', '.join(unknown)}")

    workdir = tempfile.mkdtemp(prefix="bench-browser-")
    os.chmod(workdir, 0o755)  # nginx's workers drop to an unprivileged user when started as root
    servers = {}
    try:
        prefix = os.path.join(workdir, "nginx")
        os.makedirs(os.path.join(prefix, "tmp"))
        os.makedirs(os.path.join(prefix, "logs"))
        port, second_port = proxybench.free_port(), proxybench.free_port()
        docroot = os.path.join(workdir, "www")
        write_site(docroot, f"http://{SECOND_HOST}:{second_port}")
        conf = nginx_conf(prefix, docroot, port, second_port)
        proxybench.start(servers, proxybench.Server("nginx", [args.nginx, "-p", prefix, "-c", conf], workdir, port=port))
        if "murkelerd" in targets:
            proxybench.start(servers, proxybench.murkelerd_server("murkelerd", args.murkelerd, workdir))
        if "tinyproxy" in targets:
            d = os.path.join(workdir, "tinyproxy")
            os.makedirs(d)
            tport = proxybench.free_port()
            conf = proxybench.render("tinyproxy.conf.in", os.path.join(d, "tinyproxy.conf"), prefix=d,
                                     port=tport, listen="", tls_port=443)
            proxybench.start(servers, proxybench.Server("tinyproxy", [args.tinyproxy, "-d", "-c", conf], workdir, port=tport))
        if "privoxy" in targets:
            d = os.path.join(workdir, "privoxy")
            os.makedirs(d)
            pport = proxybench.free_port()
            conf = proxybench.render("privoxy.conf.in", os.path.join(d, "config"), prefix=d, port=pport)
            proxybench.start(servers, proxybench.Server("privoxy", [args.privoxy, "--no-daemon", conf], workdir, port=pport))
        if "squid" in targets:
            d = os.path.join(workdir, "squid")
            os.makedirs(d)
            os.chmod(d, 0o777)  # squid started as root works as its own user
            sport = proxybench.free_port()
            conf = squid_conf(d, sport)
            proxybench.start(servers, proxybench.Server("squid", [args.squid, "-N", "-f", conf], workdir, port=sport))

        url = f"http://127.0.0.1:{port}/index.html"
        times = {t: [] for t in targets}
        for i in range(args.loads):
            for t in targets:
                ms = load_once(args.chromium, url, None if t == "direct" else servers[t].port, args.timeout)
                times[t].append(ms)
            log(f"round {i + 1}/{args.loads}: " + "  ".join(f"{t} {times[t][-1]} ms" for t in targets))
        load = os.getloadavg()
        med = {t: statistics.median(v) for t, v in times.items()}
        print(f"\n{os.cpu_count()} cores; load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} at the end")
        print(f"page of {RESOURCES} resources of {RESOURCE_BYTES >> 10} KiB from two hosts, {args.loads} loads each")
        print(f"{'target':10s} {'median ms':>10s} {'min':>6s} {'max':>6s} {'vs direct':>10s}")
        for t in targets:
            vs = f"{med[t] / med['direct']:.2f}x" if "direct" in med and med["direct"] else "-"
            print(f"{t:10s} {med[t]:10.0f} {min(times[t]):6d} {max(times[t]):6d} {vs:>10s}")
        if "murkelerd" in med:
            for t in targets:
                if t not in ("murkelerd", "direct") and med[t]:
                    print(f"murkelerd / {t}: {med['murkelerd'] / med[t]:.2f}x the time")
        return 0
    except proxybench.BenchError as e:
        log(f"failed: {e}")
        return 2
    finally:
        for s in reversed(list(servers.values())):
            try:
                s.stop()
            except Exception as e:  # stopping the rest matters more than this one's failure
                log(f"stopping {s.name}: {e}")
        if args.keep:
            log(f"kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
