"""The soak's report: what ran, what came back, how the murkelerd under test looked at the
start and at the end, and the verdict. Kept apart from the run so the verdict's rules can be
read (and tested) on their own."""

import json

MIB = 1024 * 1024

# Growth allowed between the idle sample after the warm-up and the idle sample at the end.
# Both are taken with no client connected and every session ended, so descriptors and
# threads must come back to where they were, but for a node-list or announcement exchange
# that may be under way (one thread, a socket or two). Resident memory does not come back
# all the way: the allocator keeps in its two arenas what the busiest moment took, and the
# main phase meets faults and mode changes the warm-up did not. In runs of a few minutes
# the agent's memory levels off some 4 MiB above a short warm-up's and stays in a band
# while busy; the allowance is three times that (or half the start, were the start larger),
# so a leak of about 150 bytes a request over a 30-minute run (some 80000 requests) shows.
FD_SLACK = 4
THREAD_SLACK = 2
RSS_SLACK_KIB = 12 * 1024
RSS_SLACK_SHARE = 0.5


def growth_bounds(start):
    return {
        "fds": start["fds"] + FD_SLACK,
        "threads": start["threads"] + THREAD_SLACK,
        "rss_kib": start["rss_kib"] + max(RSS_SLACK_KIB, int(start["rss_kib"] * RSS_SLACK_SHARE)),
    }


# What the batch added, as the agent's log and status tell that a run used it: a run that
# never reached one of them says nothing about it, whatever else it shows.
FEATURES = {
    "kernel_moves": "bodies moved in the kernel",
    "pooled_node_links": "idle private node links used again",
    "socks_sessions": "SOCKS sessions",
    "sites_holding_exits": "sites holding an exit",
    "rechecks": "background re-checks",
}
# The console's page is the agent's own: no injected fault lies between it and the watcher.
CONSOLE_KIND = "console_live"
# Samples shown in the series over time, at most.
SERIES_ROWS = 12

BOUND_TEXT = (f"end at most start + {FD_SLACK} descriptors, start + {THREAD_SLACK} threads, start + "
              f"max({RSS_SLACK_KIB // 1024} MiB, {int(RSS_SLACK_SHARE * 100)} %) resident memory; both samples idle "
              "(no client, every session ended), the start one after a warm-up in all three modes")


def faults_of(report):
    """The faults the report shows, as texts; none means a clean soak."""
    found = []
    totals = report["requests"]["totals"]
    if totals["wrong"]:
        found.append(f"{totals['wrong']} requests got wrong bytes")
    if totals["soak_error"]:
        found.append(f"{totals['soak_error']} requests ended in an error of the soak itself")
    if totals["done"] == 0:
        found.append("no request was done at all")
    else:
        for kind, k in sorted(report["requests"].get("kinds", {}).items()):
            if k["done"] == 0:
                found.append(f"{kind}: none of its {k['failed'] + k['wrong'] + k['soak_error']} requests was done")
    console = report["requests"].get("kinds", {}).get(CONSOLE_KIND)
    if console and console["failed"]:
        found.append(f"the console's live page failed {console['failed']} of "
                     f"{console['done'] + console['failed'] + console['wrong'] + console['soak_error']} fetches")
    features = report.get("features")
    if features is not None:
        missing = [text for key, text in FEATURES.items() if not features.get(key)]
        if missing:
            found.append("the run never reached: " + ", ".join(missing))
    for crash in report["crashes"]:
        found.append(f"crash: {crash}")
    for name, status in report["exit_statuses"].items():
        if status not in (0, None):
            found.append(f"{name} ended with status {status} on SIGTERM")
    start, end = report["agent"].get("start"), report["agent"].get("end")
    if start is None or end is None:
        found.append("the murkelerd under test was not measured at start and end")
    else:
        bounds = growth_bounds(start)
        for key in ("fds", "threads", "rss_kib"):
            if end[key] > bounds[key]:
                found.append(f"{key} grew from {start[key]} to {end[key]} (bound {bounds[key]})")
    if report["agent"].get("undrained"):
        found.append(f"sessions still running after the clients stopped: {report['agent']['undrained']}")
    return found


def render(report):
    """The report as text."""
    out = []
    run = report["run"]
    out.append(f"soak: {run['minutes_run']:.1f} minutes of load ({run['minutes_asked']} asked), "
               f"{run['workers']} concurrent clients, seed {run['seed']}")
    out.append("")
    out.append("requests            done   failed   wrong   failure reasons")
    for kind, k in sorted(report["requests"]["kinds"].items()):
        reasons = ", ".join(f"{r} {n}" for r, n in sorted(k["reasons"].items(), key=lambda x: -x[1])[:4])
        out.append(f"  {kind:<16}{k['done']:>7}{k['failed']:>9}{k['wrong']:>8}   {reasons}")
    t = report["requests"]["totals"]
    out.append(f"  {'all':<16}{t['done']:>7}{t['failed']:>9}{t['wrong']:>8}")
    for status, example in sorted(report["requests"].get("examples", {}).items()):
        out.append(f"  {status}, e.g. {example}")
    out.append("by surf mode (as scheduled):")
    notes = report["requests"].get("notes", {})
    for mode, m in report["requests"]["modes"].items():
        visits = notes.get(mode, {})
        out.append(f"  {mode:<18} done {m['done']}, failed {m['failed']}, wrong {m['wrong']}; site visits "
                   f"{visits.get('site visits', 0)}, by several exits {visits.get('site visits by several exits', 0)}")
    out.append(f"bytes compared: {report['bytes']['compared']} ({report['bytes']['compared'] / MIB:.0f} MiB), "
               f"wrong: {report['bytes']['wrong_requests']} requests")
    for detail in report["requests"]["wrong_details"][:20]:
        out.append(f"  ! {detail}")
    out.append("")
    f = report["faults_injected"]
    out.append(f"faults injected: tinyproxy killed {f['proxy_kills']}x, node killed {f['node_kills']}x, "
               f"origin reset windows {f['reset_windows']} ({f['origin_resets']} answers reset), "
               f"surf mode changes {f['mode_changes']}")
    for error in report.get("schedule_errors", []):
        out.append(f"  not carried out: {error}")
    features = report.get("features")
    if features is not None:
        out.append("reached: " + ", ".join(f"{text} {features.get(key, 0)}" for key, text in FEATURES.items())
                   + f"; connections used again {features.get('pooled_connections', 0)}, "
                   f"site moves {features.get('site_moves', 0)}")
    r = report["routing"]
    out.append(f"retries: {r['retries']} (\"retry over another route\"; {r['resumed']} of them continued an answer "
               f"part-way, skipping what the client had), penalties: {r['penalties']} "
               f"(nodes and proxies put aside), proxy failures laid at the origin's door: "
               f"{r.get('excused', 0)}, most bad nodes at once: {r['max_bad']}, outgoing aborts: {r['aborts']}")
    out.append(f"fall-backs: no proxy to use {r['no_proxy']}x, no node to use {r['no_node']}x, "
               f"requests stopped at the question {r['questions']}x, scheduled mode set again "
               f"{r['mode_reasserted']}x; mode seen in the samples: "
               + ", ".join(f"{m} {n}" for m, n in sorted(r["observed_modes"].items(), key=str)))
    out.append("")
    a = report["agent"]
    out.append("murkelerd under test       start      end    bound")
    if a.get("start") and a.get("end"):
        bounds = growth_bounds(a["start"])
        for key, label in (("fds", "descriptors"), ("threads", "threads"), ("rss_kib", "RSS (KiB)")):
            out.append(f"  {label:<22}{a['start'][key]:>9}{a['end'][key]:>9}{bounds[key]:>9}")
        out.append(f"  peak while busy: {a['peak']['fds']} descriptors, {a['peak']['threads']} threads, "
                   f"{a['peak']['rss_kib']} KiB")
        for when in ("start", "end"):
            kinds = a[when].get("fd_kinds")
            if kinds:
                out.append(f"  descriptors at the {when}: "
                           + ", ".join(f"{k} {n}" for k, n in sorted(kinds.items(), key=lambda x: -x[1])))
    out += series(a.get("samples") or [])
    out.append(f"  bound: {BOUND_TEXT}")
    out.append(f"crashes: {len(report['crashes'])}; exit statuses on SIGTERM: "
               + ", ".join(f"{n} {s}" for n, s in report["exit_statuses"].items()))
    for crash in report["crashes"]:
        out.append(f"  ! {crash}")
    out.append("")
    faults = faults_of(report)
    out.append("verdict: " + ("clean" if not faults else "FAULT"))
    for fault in faults:
        out.append(f"  - {fault}")
    if report.get("workdir"):
        out.append(f"logs: {report['workdir']}")
    return "\n".join(out) + "\n"


def series(samples):
    """The samples taken while busy, as lines: at most SERIES_ROWS of them, evenly spread,
    the last always among them."""
    if not samples:
        return []
    step = max(1, -(-len(samples) // SERIES_ROWS))
    picked = samples[::step]
    if picked[-1] is not samples[-1]:
        picked.append(samples[-1])
    out = ["  over time (busy)  mode      descriptors  threads  RSS (KiB)  sessions"]
    for x in picked:
        out.append(f"  {x['t']:>9.0f} s    {x['mode']:<8}{x['fds']:>13}{x['threads']:>9}{x['rss_kib']:>11}"
                   f"{(x.get('status') or {}).get('connections') or 0:>10}")
    return out


def write_json(report, path):
    with open(path, "w") as f:
        json.dump({**report, "faults": faults_of(report)}, f, indent=2, sort_keys=True)
