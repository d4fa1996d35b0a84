"""A long run of murkelerd under mixed clients and injected faults; see scripts/soak.

    soak.py --murkelerd PATH --directory PATH [--minutes N] [--json FILE]

Inside a loopback-only network namespace (as the end-to-end tests): a node directory, two
tinyproxies, a relay node and a direct node, and the murkelerd under test, whose surf mode
goes round Direct Net, Murkel Mode and SUPER Murkel Mode on a schedule while concurrent
clients of every kind use it (browsers over IPv4 and IPv6, programs speaking SOCKS, pages
of several sites, the console's page left open) and faults are injected on another
schedule. The report goes to standard output; the exit status is 1 when it shows a fault,
2 when the soak could not be set up."""

import argparse
import collections
import os
import shutil
import sys
import tempfile
import threading
import time
import traceback

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import harness  # noqa: E402
import sandbox  # noqa: E402
import test_services  # noqa: E402
from clients import IO_TIMEOUT, Clients, Tally, Worker  # noqa: E402
from console_watch import ConsoleWatcher  # noqa: E402
from origin import Content, EchoServer, Faults, Origin  # noqa: E402
import report as report_module  # noqa: E402
from world import MODE_NAMES, World  # noqa: E402

MODES = ("direct", "murkel", "super")
SAMPLE_EVERY_S = 10
DRAIN_TIMEOUT = 120
# The idle figures are taken once descriptors and threads have held still this long: idle
# upstream links wait in the agent's pool for up to 5 s before it drops them, and session
# threads (with their reactors' descriptors) wait 10 s in the thread park before they end.
SETTLE_S = 12
# A name of the origin with both its addresses, as the soak's resolver answers it.
DUAL_NAME = "origin.soak.test"
# What the agent's log says when it uses what the batch added; each must show in a run.
FEATURE_LINES = {
    "kernel_moves": b"P2 body moves in the kernel",
    "pooled_node_links": b"P2 an idle private link to the node is used again",
    "pooled_connections": b" is used again",
}


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


class Schedule:
    """Events at offsets (seconds) into the main phase, run in order as they fall due. An
    event that cannot be carried out (a proxy that does not come back) is logged and kept
    in `errors` for the report; the run goes on."""

    def __init__(self):
        self.events = []
        self.errors = []

    def at(self, offset, what, action):
        self.events.append((offset, what, action))

    def run_due(self, elapsed):
        self.events.sort(key=lambda e: e[0])
        while self.events and self.events[0][0] <= elapsed:
            _, what, action = self.events.pop(0)
            log(what)
            try:
                action()
            except Exception as e:
                log(f"could not carry out \"{what}\": {e}")
                self.errors.append(f"{what}: {str(e)[:300]}")


class Soak:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.tally = Tally()
        self.faults = Faults()
        self.mode = "direct"
        self.running = threading.Event()
        self.stopping = threading.Event()
        self.crashes = []
        self.injected = {"proxy_kills": 0, "node_kills": 0, "reset_windows": 0, "mode_changes": 0}
        self.peak = {"fds": 0, "threads": 0, "rss_kib": 0}
        self.max_bad = 0
        self.aborts = 0
        self.samples = []
        self.schedule_errors = []
        self.load_seconds = 0.0

    # ---- the pieces

    def start(self):
        self.content = Content(64 << 20, self.args.seed)
        self.origin = Origin(self.content, self.faults)
        self.echo = EchoServer()
        sandbox.answer_name(DUAL_NAME, lambda n: ["::1", "127.0.0.1"])
        log("starting directory, proxies, nodes and the murkelerd under test")
        self.world = World(self.workdir, self.origin.port)
        agent = self.world.agent
        log(f"murkelerd under test: pid {agent.pid}, port {agent.port}; nodes on "
            + ", ".join(str(n.port) for n in self.world.nodes))
        self.workers = [
            Worker(i, self.args.seed,
                   lambda: Clients(agent.port, self.origin, self.echo.port, self.content, dual_name=DUAL_NAME),
                   self.tally, lambda: self.mode, self.running, self.stopping)
            for i in range(self.args.workers)
        ]
        self.workers.append(ConsoleWatcher(agent.port, self.tally, lambda: self.mode, self.running, self.stopping))
        for w in self.workers:
            w.start()

    def stop(self):
        self.stopping.set()
        self.running.clear()
        for w in getattr(self, "workers", []):
            w.join(harness.STOP_TIMEOUT + IO_TIMEOUT)
        statuses = self.world.stop() if getattr(self, "world", None) else {}
        for part in ("echo", "origin"):
            if getattr(self, part, None):
                getattr(self, part).close()
        return statuses

    def set_mode(self, name):
        self.world.set_mode(name)
        self.mode = name
        self.injected["mode_changes"] += 1

    # ---- load and measurement

    def load_for(self, seconds, schedule=None):
        """Runs the clients for `seconds`, with the schedule's events; checks health as it goes."""
        self.running.set()
        started = self.load_started = time.monotonic()
        next_sample = started
        try:
            while (elapsed := time.monotonic() - started) < seconds:
                if schedule:
                    schedule.run_due(elapsed)
                if time.monotonic() >= next_sample:
                    next_sample += SAMPLE_EVERY_S
                    self.sample()
                if not self.world.agent.up:
                    return  # the one under test is gone: nothing more to learn
                time.sleep(0.2)
        finally:
            self.running.clear()
            self.load_seconds += time.monotonic() - started

    def sample(self):
        """Health and growth figures, every few seconds while the load runs."""
        self.check_crashes()
        agent = self.world.agent
        if not agent.up:
            return
        try:
            m = self.measure()
        except (FileNotFoundError, ProcessLookupError):
            return
        for key in self.peak:
            self.peak[key] = max(self.peak[key], m[key])
        status = agent.status() or {}
        self.max_bad = max(self.max_bad, status.get("bad") or 0)
        self.aborts = max(self.aborts, status.get("aborts") or 0)
        self.samples.append({"t": round(self.load_seconds + time.monotonic() - self.load_started, 1), "mode": self.mode,
                             **m, "status": status})
        if status.get("mode") not in (None, MODE_NAMES[self.mode]):
            # The agent fell back to a less private mode (no proxy or node to use); the
            # user picks the scheduled one again, so each mode gets its share of the load.
            log(f"agent fell back to {status['mode']}; surf mode {self.mode} again")
            try:
                self.world.set_mode(self.mode)
                self.injected["mode_reasserted"] = self.injected.get("mode_reasserted", 0) + 1
            except RuntimeError as e:
                self.schedule_errors.append(f"surf mode {self.mode} again: {e}")

    def measure(self):
        a = self.world.agent.murkelerd
        return {"fds": a.fd_count(), "threads": a.thread_count(), "rss_kib": a.status_kib("VmRSS")}

    def fd_kinds(self):
        """The agent's descriptors by what they are: socket, pipe, file, or the kind of an
        anonymous one (eventfd, timerfd, ...); so that growth shows where it is."""
        kinds = collections.Counter()
        folder = f"/proc/{self.world.agent.pid}/fd"
        for fd in os.listdir(folder):
            try:
                target = os.readlink(os.path.join(folder, fd))
            except OSError:
                continue
            kind = target.split(":", 1)[0] if ":" in target else "file"
            kinds[target[len("anon_inode:"):].strip("[]") if kind == "anon_inode" else kind] += 1
        return dict(kinds)

    def check_crashes(self):
        for name in self.world.crashed():
            part = next((p for p in self.world.nodes + [self.world.agent] if p.name == name), None)
            status = part.murkelerd.process.returncode if part else self.world.directory.process.returncode
            self.crashes.append(f"{name} ended by itself with status {status}")
            log(f"CRASH: {name} ended by itself with status {status}")
            if part is not None:
                part.up = False
                if part is not self.world.agent:
                    part.restart()  # the soak goes on; the crash is in the report
            else:
                self.world.directory.up = False
        for proxy in self.world.proxies:
            if proxy.gone_by_itself():  # not ours to judge, but the load needs it
                log(f"{proxy.name} ended by itself; started again")
                proxy.restart()

    def drain(self):
        """Waits for the clients to finish what they do and the agent to end every session;
        the idle figures then, or None with the reason in self.undrained."""
        deadline = time.monotonic() + DRAIN_TIMEOUT
        while any(w.busy.is_set() for w in self.workers) and time.monotonic() < deadline:
            time.sleep(0.2)
        agent = self.world.agent
        last, since = None, None
        while time.monotonic() < deadline and agent.up and not agent.gone_by_itself():
            status = agent.status() or {}
            m = self.measure()
            counts = (m["fds"], m["threads"])
            now = time.monotonic()
            if status.get("connections") != 0 or counts != last:
                last, since = counts, now
            elif now - since >= SETTLE_S:
                self.undrained = None
                return {**m, "fd_kinds": self.fd_kinds()}
            time.sleep(1.0)
        self.undrained = f"{(agent.status() or {}).get('connections')} connections after {DRAIN_TIMEOUT} s"
        return None

    # ---- the run

    def run(self):
        total = self.args.minutes * 60
        warmup = min(max(total * 0.1, 30), 120)
        main = max(total - warmup, 30)
        # Warm-up: every mode once, no faults, so the start figures include what each
        # path allocates for good.
        log(f"warm-up for {warmup:.0f} s")
        for name in MODES:
            self.set_mode(name)
            self.load_for(warmup / 3)
        self.start_figures = self.drain()
        log(f"start figures: {self.start_figures}")
        if self.start_figures is None:
            return
        log(f"main phase for {main:.0f} s")
        schedule = self.main_schedule(main)
        self.load_for(main, schedule)
        self.schedule_errors += schedule.errors
        self.end_figures = self.drain()
        log(f"end figures: {self.end_figures}")

    def main_schedule(self, main):
        s = Schedule()
        # The surf mode goes round twice.
        period = main / 6
        for i in range(6):
            name = MODES[(i + 1) % 3]
            s.at(i * period, f"surf mode {name}", lambda name=name: self.set_mode(name))
        # A tinyproxy killed five times, one and then the other, each time down a while.
        down = min(20, main / 10)
        for i in range(5):
            proxy = self.world.proxies[i % 2]
            t = main * (i + 0.3) / 5
            s.at(t, f"killing {proxy.name}", lambda p=proxy: self.kill(p, "proxy_kills"))
            s.at(t + down, f"starting {proxy.name} again", proxy.restart)
        # A node killed four times, the relay node and the direct node in turn; it comes back
        # with a new key, which the agent learns only from its next node list.
        down = min(30, main / 8)
        for i in range(4):
            node = self.world.nodes[i % 2]
            t = main * (i + 0.6) / 4
            s.at(t, f"killing the {node.name}", lambda n=node: self.kill(n, "node_kills"))
            s.at(t + down, f"starting the {node.name} again", node.restart)
        # The origin resets a share of its answers part-way, twice a while in each period of
        # Direct Net and Murkel Mode. Not in SUPER Murkel Mode: a node link that ends with an
        # error puts its node on the bad list for minutes, so with two nodes a reset window
        # there would leave the mode to the fall-back and the node link mostly unused.
        window = min(30, main / 24)
        for i in range(6):
            if MODES[(i + 1) % 3] == "super":
                continue
            for share_of_period in (0.3, 0.7):
                t = period * (i + share_of_period)
                s.at(t, "origin resets answers part-way", lambda: self.reset_window(0.3))
                s.at(t + window, "origin answers whole again", lambda: self.faults.set_reset_share(0.0))
        return s

    def kill(self, part, counter):
        part.kill()
        self.injected[counter] += 1

    def reset_window(self, share):
        self.faults.set_reset_share(share)
        self.injected["reset_windows"] += 1

    # ---- the report

    def report(self, statuses):
        world = getattr(self, "world", None)
        counts = world.agent.count_log_lines({
            **FEATURE_LINES,
            "retries": b"P2 retry over another route",
            "resumed": b"P2 same document =>",
            "penalties": b"penalty: ",
            "excused": b"no penalty: ",
            "no_proxy": b"No proxies to use: Direct Net only if the user agrees",
            "no_node": b"No Murkel Proxies to Use",
            "questions": b"Do you want to perform the request for",
        })
        counts["penalties"] -= counts["excused"]  # "no penalty: " holds "penalty: " too
        exceptions = []
        for part in world.nodes + [world.agent]:
            text = part.exception_log()
            if text is not None:
                exceptions.append(f"{part.name} wrote _exception.log: {text.strip()[:300]}")
        totals = self.tally.totals()
        statuses_seen = [x["status"] for x in self.samples]

        def most(key):
            return max((s.get(key) or 0 for s in statuses_seen), default=0)

        features = {key: counts.pop(key) for key in FEATURE_LINES}
        features.update({"socks_sessions": most("socks_sessions"), "sites_holding_exits": most("sites"),
                         "site_moves": most("site_moves"), "rechecks": most("rechecks")})
        return {
            "run": {"minutes_asked": self.args.minutes, "minutes_run": self.load_seconds / 60,
                    "workers": self.args.workers, "seed": self.args.seed},
            "requests": {
                "kinds": {k: {**v, "reasons": dict(v["reasons"])} for k, v in self.tally.kinds.items()},
                "modes": {k: dict(v) for k, v in self.tally.modes.items()},
                "notes": {k: dict(v) for k, v in self.tally.notes.items()},
                "totals": totals,
                "wrong_details": list(self.tally.wrong_details),
                "examples": dict(self.tally.examples),
            },
            "bytes": {"compared": self.tally.bytes_compared, "wrong_requests": totals["wrong"]},
            "faults_injected": {**self.injected, "origin_resets": self.faults.resets_done},
            "features": features,
            "routing": {
                **counts,
                "max_bad": self.max_bad,
                "aborts": self.aborts,
                "mode_reasserted": self.injected.get("mode_reasserted", 0),
                "observed_modes": dict(collections.Counter(x["status"].get("mode") for x in self.samples)),
            },
            "agent": {"start": getattr(self, "start_figures", None), "end": getattr(self, "end_figures", None),
                      "peak": self.peak, "undrained": getattr(self, "undrained", None), "samples": self.samples},
            "crashes": self.crashes + exceptions,
            "schedule_errors": self.schedule_errors,
            "exit_statuses": statuses,
        }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--murkelerd", required=True)
    parser.add_argument("--directory", required=True)
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--workers", type=int, default=12, help="concurrent clients (default 12)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--json", help="also write the report as JSON to this file")
    parser.add_argument("--keep", action="store_true", help="keep the logs even when the soak is clean")
    args = parser.parse_args()
    harness.MURKELERD = os.path.abspath(args.murkelerd)
    test_services.DIRECTORY = os.path.abspath(args.directory)
    for path in (harness.MURKELERD, test_services.DIRECTORY):
        if not os.access(path, os.X_OK):
            sys.exit(f"not an executable: {path}")
    if args.json:
        args.json = os.path.abspath(args.json)
    sandbox.enter()
    harness.raise_fd_limit()

    workdir = tempfile.mkdtemp(prefix="murkeler-soak-")
    tempfile.tempdir = workdir  # every process's own folder goes in here, logs included
    soak = Soak(args, workdir)
    statuses = {}
    try:
        soak.start()
        soak.run()
    except Exception:
        log("the soak could not go on:\n" + traceback.format_exc())
        soak.setup_error = True
    finally:
        statuses = soak.stop()
    if getattr(soak, "world", None) is None:
        sys.exit(2)
    report = soak.report(statuses)
    faults = report_module.faults_of(report)
    keep = args.keep or faults or getattr(soak, "setup_error", False)
    report["workdir"] = workdir if keep else None
    sys.stdout.write(report_module.render(report))
    if args.json:
        report_module.write_json(report, args.json)
    if not keep:
        for part in soak.world.parts:
            if hasattr(part, "cleanup"):
                part.cleanup(keep=False)
        shutil.rmtree(workdir, ignore_errors=True)
    sys.exit(1 if faults or getattr(soak, "setup_error", False) else 0)


if __name__ == "__main__":
    main()
