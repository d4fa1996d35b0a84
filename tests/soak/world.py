"""The soak's processes: a node directory, two public proxies (tinyproxy on 127.0.0.2 and
127.0.0.3), two nodes (a relay node and a direct node, both murkelerd, announced to the
directory) and the murkelerd under test. Each can be killed and started again on the same
port; a process that ends while nobody stopped it is a crash.

The one under test runs with what a user's agent has on: one exit per site, nodes only
over the private link (whose idle links it pools), background re-checks of its proxies
(on a short period, so that a run sees many), and SOCKS on its port with plain HTTP taken
at the origin's port."""

import http.client
import os
import re
import shutil
import subprocess

import harness
import test_check
import test_services
from harness import wait_until

NODE_ROW = r"127\.0\.0\.1-{port}-[@A-Y]{{5,11}}-2\.7-0-0(?:-[0-9a-f]{{64}})?<br>"
MODE_NAMES = {"direct": "Direct Net", "murkel": "Murkel Mode", "super": "SUPER Murkel Mode"}


def list_rows(*proxies):
    return "".join(f"{p.address}\t{p.port}\t2026-01-01 00:00:00\tYes\tYES\t00:00:01\r\n" for p in proxies)


# Background re-checks every this many seconds: verdicts this old are checked again, in
# passes at most a minute apart.
RECHECK_AGE_S = 60


def agent_env(agent):
    return test_services.ServicesTest.agent_env(agent)


class Proxy:
    """A tinyproxy that can be killed and started again where it was."""

    def __init__(self, workdir, address):
        self.daemon = test_check.start_tinyproxy(workdir, via=False, address=address)
        self.address, self.port = address, self.daemon.port
        self.up = True
        self.restarts = 0

    @property
    def name(self):
        return f"tinyproxy {self.address}:{self.port}"

    def kill(self):
        self.up = False
        self.daemon.process.kill()
        self.daemon.process.wait(harness.STOP_TIMEOUT)
        self.daemon.log.close()

    def restart(self):
        d = self.daemon
        self.daemon = test_check.Daemon(d.name, ["tinyproxy", "-d", "-c", os.path.join(d.workdir, "tinyproxy.conf")],
                                        d.port, d.workdir, address=d.address)
        self.up = True
        self.restarts += 1

    def gone_by_itself(self):
        return self.up and self.daemon.process.poll() is not None

    def stop(self):
        if self.up:
            self.up = False
            self.daemon.stop()


class Agent:
    """A murkelerd: a node, or the one under test. Its log is kept over restarts."""

    def __init__(self, name, settings, files, args, verbosity):
        self.name = name
        self.murkelerd = harness.Murkelerd(verbosity=verbosity)
        self.murkelerd.prepare(settings=settings, files=files)
        self.murkelerd.args = list(args)  # not for the preparing run: it would announce
        self.murkelerd.start()
        self.port = self.murkelerd.port
        self.up = True
        self.restarts = 0

    @property
    def pid(self):
        return self.murkelerd.pid

    @property
    def workdir(self):
        return self.murkelerd.workdir

    def kill(self):
        self.up = False
        self.murkelerd.process.kill()
        self.murkelerd.process.wait(harness.STOP_TIMEOUT)

    def restart(self):
        """Starts again on the same port (with a new node key, as every start makes)."""
        log = self.murkelerd.log_path
        os.rename(log, f"{log}.{self.restarts}")
        self.murkelerd.args = [*self.murkelerd.args, "--port", str(self.port)]
        self.murkelerd.start()
        self.up = True
        self.restarts += 1

    def log_paths(self):
        """Every log this agent wrote, oldest first."""
        return [f"{self.murkelerd.log_path}.{i}" for i in range(self.restarts)] + [self.murkelerd.log_path]

    def count_log_lines(self, patterns):
        """{name: lines of all logs that contain the text}; read line by line, as a long
        run's log at -vv holds gigabytes."""
        counts = dict.fromkeys(patterns, 0)
        for path in self.log_paths():
            with open(path, "rb") as f:
                for line in f:
                    for name, text in patterns.items():
                        if text in line:
                            counts[name] += 1
        return counts

    def gone_by_itself(self):
        return self.up and self.murkelerd.process.poll() is not None

    def exception_log(self):
        """The exception log's text, or None when none was written."""
        path = os.path.join(self.workdir, "_exception.log")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def second_start(self, *args):
        """A second start with args, handed to the running agent."""
        return subprocess.run(harness.bound_to_us([harness.MURKELERD, *args]), env=agent_env(self.murkelerd),
                               cwd=self.workdir, capture_output=True, timeout=60)

    def status(self):
        """The running agent's --status as {"mode", "connections", "good", "untested", "bad",
        "aborts"}; None when it cannot be had."""
        done = subprocess.run(harness.bound_to_us([harness.MURKELERD, "--status"]), env=agent_env(self.murkelerd),
                              capture_output=True, timeout=60)
        if done.returncode != 0:
            return None
        return parse_status(done.stdout.decode(errors="replace"))

    def stop(self):
        """SIGTERM; the exit status (0 is a clean end), or None when it was not running."""
        if not self.up:
            return None
        self.up = False
        return self.murkelerd.stop()

    def cleanup(self, keep):
        self.stop()
        if not keep:
            shutil.rmtree(self.workdir, ignore_errors=True)


def parse_status(text):
    def number(pattern):
        m = re.search(pattern, text)
        return int(m.group(1)) if m else None

    m = re.search(r"^Surf mode: (.*)$", text, re.M)
    return {
        "mode": m.group(1).strip() if m else None,
        "connections": number(r"Running Connections: (\d+)"),
        "good": number(r"Nodes: good (\d+)"),
        "untested": number(r"Nodes: good \d+ \| untested (\d+)"),
        "bad": number(r"Nodes: good \d+ \| untested \d+ \| bad (\d+)"),
        "aborts": number(r"Outgoing Connection Aborts: (\d+)"),
        "socks_sessions": number(r"SOCKS sessions: \d+ open, (\d+) since the start"),
        "sites": number(r"Site exits: (\d+) sites? holding"),
        "site_moves": number(r"Site exits: \d+ sites? holding a proxy, (\d+) moves?"),
        "rechecks": number(r"Background re-check: .* (\d+) started"),
    }


class World:
    """Starts everything, in order; stop() ends what is still running."""

    def __init__(self, workdir, http_port, agent_verbosity=2):
        """http_port: the origin's, where SOCKS clients speak plain HTTP."""
        self.workdir = workdir
        self.parts = []
        try:
            self._start(http_port, agent_verbosity)
        except BaseException:
            self.stop()
            raise

    def _start(self, http_port, agent_verbosity):
        self.proxies = [Proxy(self.workdir, "127.0.0.2"), Proxy(self.workdir, "127.0.0.3")]
        self.parts += self.proxies
        self.directory = test_services.Directory(self.workdir, list_rows(*self.proxies))
        self.directory.up = True
        newhost = ["/NEWHOST", f"127.0.0.1:{self.directory.port}"]
        quiet = {"httpproxy_autoloadlist": 0}  # the lists stay those the soak wrote
        plist = {"plist.dat": list_rows(*self.proxies)}
        node_args = [*newhost, "--announce", "--allow-private-destinations"]
        self.nodes = [
            Agent("relay node", {**quiet, "state_ipp": 2}, plist, node_args, verbosity=1),
            Agent("direct node", {**quiet, "state_ipp": 1}, plist, node_args, verbosity=1),
        ]
        self.parts += self.nodes
        for node in self.nodes:
            wait_until(lambda: self.lists(node), 60,
                       lambda: f"the directory to list the {node.name}:\n{self.directory.log()[-2000:]}")
        self.agent = Agent("murkelerd under test",
                           {**quiet, "state_ipp": 0, "httpproxy_typ": 0, "site_exits": 1, "tls_nodes_only": 1,
                            "recheck_age": RECHECK_AGE_S, "usefixedip": 1, "fixedip": "127.0.0.1",
                            "socks_http_ports": f"80 {http_port}"},
                           plist, [*newhost, "--node-list", "--check-port", "0"], verbosity=agent_verbosity)
        self.parts.append(self.agent)
        wait_until(lambda: "status: Node list: successful! #2" in self.agent.murkelerd.log(), 60,
                   lambda: "the node list with both nodes:\n" + self.agent.murkelerd.log_tail())

    def lists(self, node):
        """Whether the directory lists the node as answering, under its current key."""
        conn = http.client.HTTPConnection("127.0.0.1", self.directory.port, timeout=10)
        try:
            conn.request("GET", "/cgi-bin/show.cgi")
            body = conn.getresponse().read().decode(errors="replace")
        except OSError:
            return False
        finally:
            conn.close()
        return re.search(NODE_ROW.format(port=node.port), body) is not None

    def set_mode(self, name):
        done = self.agent.second_start("--mode", name)
        if done.returncode != 0:
            raise RuntimeError(f"--mode {name}: {done.stderr.decode(errors='replace')}")

    def crashed(self):
        """Names of the processes that ended without being stopped."""
        gone = [p.name for p in self.nodes + [self.agent] if p.gone_by_itself()]
        if self.directory.up and self.directory.process.poll() is not None:
            gone.append("murkeler-directory")
        return gone

    def stop(self):
        """Stops everything still running; the exit statuses of the murkelerd processes."""
        statuses = {}
        for part in reversed(self.parts):
            if isinstance(part, Agent):
                statuses[part.name] = part.stop()
            else:
                part.stop()
        if getattr(self, "directory", None) is not None and self.directory.up:
            self.directory.up = False
            self.directory.stop()
        return statuses
