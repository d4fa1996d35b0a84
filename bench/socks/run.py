#!/usr/bin/env python3
"""SOCKS 5 CONNECT through murkelerd beside Debian's microsocks and murkelerd's own HTTP
CONNECT, in one run against one local nginx: the bulk of a large file through the tunnel
(MiB/s, best of N) and the rate of tunnels that each carry one 1 KiB request (curl opens a
new connection, and so a new handshake, for every transfer), with each proxy's CPU time
per GiB and per tunnel. Prints one table, the ratios the agent must reach and, with
--json, writes the figures."""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "proxy"))
import run as proxy_bench  # noqa: E402  (the processes, nginx and murkelerd of the proxy benchmark)
from run import KIB, MIB, GIB, BenchError, Server, log, free_port, cpu_seconds  # noqa: E402

LOOPBACK = "127.0.0.1"
# How curl reaches the origin through each target; None: straight.
TARGETS = {
    "direct": None,
    "murkelerd-socks5": "--socks5-hostname",
    "microsocks": "--socks5-hostname",
    "murkelerd-connect": "--proxytunnel",
}


def curl_argv(target, port, timeout):
    argv = ["curl", "-s", "-S", "--max-time", str(timeout)]
    form = TARGETS[target]
    if form is None:
        return argv + ["--noproxy", "*"]
    if form == "--proxytunnel":
        return argv + ["--proxytunnel", "-x", f"http://{LOOPBACK}:{port}"]
    return argv + [form, f"{LOOPBACK}:{port}"]


def bulk(target, port, origin, tries):
    best = 0.0
    for _ in range(tries):
        argv = curl_argv(target, port, 120) + ["-o", "/dev/null", "-w", "%{http_code} %{size_download} %{speed_download}",
                                               f"http://{LOOPBACK}:{origin}/1g.bin"]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=180, env=proxy_bench.clean_env())
        fields = r.stdout.split()
        if r.returncode != 0 or len(fields) != 3 or fields[0] != "200" or int(fields[1]) != GIB:
            raise BenchError(f"bulk through {target} failed ({r.returncode}): {r.stderr.strip()} {r.stdout}")
        best = max(best, float(fields[2]))
    return best


def tunnel_rate(target, port, origin, count, parallel):
    """Tunnels per second: `count` transfers of 1 KiB, `parallel` at a time, each on a
    connection of its own (the origin is asked to close after each)."""
    # The bodies go to standard output (thrown away), each transfer's status to standard error.
    argv = curl_argv(target, port, 120) + ["-Z", "--parallel-max", str(parallel), "-H", "Connection: close",
                                           "-w", "%{stderr}%{http_code}\\n", f"http://{LOOPBACK}:{origin}/1k.bin?[1-{count}]"]
    start = time.monotonic()
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=600,
                       env=proxy_bench.clean_env())
    elapsed = time.monotonic() - start
    codes = r.stderr.split()
    ok = codes.count("200")
    if r.returncode != 0 or ok != count:
        raise BenchError(f"tunnels through {target}: {ok} of {count} answered ({r.returncode}): "
                         f"{r.stderr.strip()[-500:]}")
    return count / elapsed


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--murkelerd", required=True)
    parser.add_argument("--bulk-tries", type=int, default=3)
    parser.add_argument("--tunnels", type=int, default=3000, help="transfers for the tunnel rate")
    parser.add_argument("--parallel", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=3, help="tunnel-rate runs per target; the median counts")
    parser.add_argument("--json")
    args = parser.parse_args(argv)
    for tool in ("nginx", "microsocks", "curl"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            raise SystemExit(f"bench-socks: {tool} is missing (scripts/bootstrap --bench)")

    workdir = tempfile.mkdtemp(prefix="bench-socks-")
    os.chmod(workdir, 0o755)  # nginx's workers read the files as an unprivileged user
    servers = {}
    try:
        docroot = os.path.join(workdir, "www")
        proxy_bench.make_docroot(docroot, GIB)
        origin_port = free_port()
        os.makedirs(os.path.join(workdir, "nginx", "tmp"))
        cert, key = proxy_bench.make_certificate(workdir)
        proxy_bench.render("nginx.conf.in", os.path.join(workdir, "nginx", "nginx.conf"), workers=1,
                           prefix=os.path.join(workdir, "nginx"), port=origin_port, tls_port=free_port(),
                           docroot=docroot, tls_cert=cert, tls_key=key)
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        servers["nginx"] = Server("nginx", [nginx, "-p", os.path.join(workdir, "nginx"), "-c",
                                            os.path.join(workdir, "nginx", "nginx.conf")], workdir, port=origin_port)
        # The agent with nothing written per request; the origin's port is no plain-HTTP
        # port for SOCKS, so its SOCKS 5 tunnels are tunnels as microsocks's are.
        servers["murkelerd"] = proxy_bench.murkelerd_server("murkelerd", os.path.abspath(args.murkelerd), workdir)
        socks_port = free_port()
        servers["microsocks"] = Server("microsocks", [shutil.which("microsocks") or "/usr/bin/microsocks", "-i",
                                                      LOOPBACK, "-p", str(socks_port)], workdir, port=socks_port)
        for server in servers.values():
            server.start()
        port_of = {"direct": None, "murkelerd-socks5": servers["murkelerd"].port,
                   "murkelerd-connect": servers["murkelerd"].port, "microsocks": socks_port}
        process_of = {"murkelerd-socks5": "murkelerd", "murkelerd-connect": "murkelerd", "microsocks": "microsocks"}
        results = {t: {} for t in TARGETS}
        for target in TARGETS:
            proc = servers[process_of[target]] if target in process_of else None
            cpu0 = cpu_seconds(proc.pid) if proc else 0
            results[target]["bulk_mib_s"] = bulk(target, port_of[target], origin_port, args.bulk_tries) / MIB
            if proc:
                results[target]["cpu_s_per_gib"] = (cpu_seconds(proc.pid) - cpu0) / args.bulk_tries
            log(f"{target}: bulk {results[target]['bulk_mib_s']:.0f} MiB/s")
        # The rates alternate between the targets, round after round, so that a quiet or
        # busy moment of the machine falls on all of them alike.
        rates = {t: [] for t in TARGETS}
        cpu = {t: 0.0 for t in TARGETS}
        for _ in range(args.rounds):
            for target in TARGETS:
                proc = servers[process_of[target]] if target in process_of else None
                cpu0 = cpu_seconds(proc.pid) if proc else 0
                rates[target].append(tunnel_rate(target, port_of[target], origin_port, args.tunnels, args.parallel))
                if proc:
                    cpu[target] += cpu_seconds(proc.pid) - cpu0
        for target in TARGETS:
            results[target]["tunnels_per_s"] = sorted(rates[target])[len(rates[target]) // 2]
            results[target]["tunnel_rates"] = rates[target]
            if target in process_of:
                results[target]["cpu_ms_per_tunnel"] = 1000 * cpu[target] / (args.tunnels * args.rounds)
    finally:
        for server in servers.values():
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)

    print(f"\n{'target':<20}{'bulk MiB/s':>12}{'CPU s/GiB':>11}{'tunnels/s':>11}{'CPU ms/tunnel':>15}")
    for target, r in results.items():
        cpu_gib = f"{r['cpu_s_per_gib']:.2f}" if "cpu_s_per_gib" in r else "-"
        cpu_tunnel = f"{r['cpu_ms_per_tunnel']:.3f}" if "cpu_ms_per_tunnel" in r else "-"
        print(f"{target:<20}{r['bulk_mib_s']:>12.0f}{cpu_gib:>11}{r['tunnels_per_s']:>11.0f}{cpu_tunnel:>15}")
    socks, micro, connect = results["murkelerd-socks5"], results["microsocks"], results["murkelerd-connect"]
    goals = [
        ("SOCKS 5 bulk vs microsocks", socks["bulk_mib_s"] / micro["bulk_mib_s"], 1.0),
        ("SOCKS 5 tunnel rate vs microsocks", socks["tunnels_per_s"] / micro["tunnels_per_s"], 1.0),
        ("SOCKS 5 bulk vs HTTP CONNECT", socks["bulk_mib_s"] / connect["bulk_mib_s"], 0.95),
        ("SOCKS 5 tunnel rate vs HTTP CONNECT", socks["tunnels_per_s"] / connect["tunnels_per_s"], 0.95),
    ]
    print()
    failed = False
    for text, ratio, needed in goals:
        met = ratio >= needed
        failed |= not met
        print(f"{text:<40}{ratio:>6.2f}x  (at least {needed:.2f}x) {'met' if met else 'NOT MET'}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results, "goals": {t: r for t, r, _ in goals}}, f, indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except BenchError as e:
        sys.exit(f"bench-socks: {e}")
