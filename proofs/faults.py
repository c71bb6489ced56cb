#!/usr/bin/python3
"""The fault catalogue's record, for proofs/faults.sh: one case's observations
into JSON (with the alert promtool finds firing from the served series), a
line for the log, the table, the docs section, and the verdict.

    faults.py case OUT RELEASE ID GROUP TITLE COMMANDS   (JSON on stdout)
    faults.py brief CASE.json
    faults.py table|json RECORDS
    faults.py docs RECORDS DOC
    faults.py verdict RECORDS
"""

import datetime
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

RULES = os.path.abspath("prometheus/cephfs-probe.rules.yml")
BEGIN = "<!-- The fault catalogue, written by ./build.sh faults --record from its run: not edited by hand. -->"
END = "<!-- End of the fault catalogue. -->"

# What an operator does, by kind of case.
ADVICE = {
    "healthy": "Nothing.",
    "removed": "Install what is missing: `apt-get --fix-broken install` names and installs it.",
    "upgrade": "Finish or undo the upgrade, so that libcephfs2, librados2 and the libraries they need come from one "
               "release: `apt-get --fix-broken install`, then `apt-get upgrade`.",
    "damaged": "Free space, then `apt-get install --reinstall libcephfs2`; `dpkg --verify libcephfs2` names the "
               "damaged file.",
    "limits": "Raise or remove the limit in a drop-in for `cephfs-probe-textfile.service` (the packaged unit sets "
              "none of these); a check run by a daemon inherits the daemon's limits.",
    "memory": "The probe needs a few megabytes more than the collector: give the service more (or no) "
              "`MemoryMax=`; the kernel's log names the OOM kill.",
    "during": "Nothing: a run during an upgrade reads either the old files or the new ones; a failure that shows "
              "once is not paged (the alert waits for a minute of failed runs, two or more).",
    "other-build": "If that build is not meant to be used, remove it and run `ldconfig`: the info metric's `path` "
                   "names it, with no `version`, as no package owns it.",
}

HEALTHY = {"cephfs_probe_library_usable": "1", "cephfs_probe_exit_status": "0", "cephfs_probe_result": "0",
           "cephfs_probe_duration_seconds": "0.02", "node_textfile_scrape_error": "0"}
STEP = 15        # seconds between scrapes and evaluations
BROKEN_AT = 40   # the break is served from the 41st scrape (10 minutes) on
END_AT = 120     # and evaluated until 30 minutes


def read(out, name, limit=None):
    try:
        with open(os.path.join(out, name), errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return None
    return text if limit is None else text[:limit]


def alerts_in_rules():
    names = []
    with open(RULES) as f:
        for line in f:
            m = re.match(r"\s*- alert: (\S+)", line)
            if m:
                names.append(m.group(1))
    return names


def firing(series, alert, index, scratch):
    """Whether promtool finds ALERT firing at scrape INDEX: a test that
    expects no alert fails exactly when one fires."""
    test = {
        "rule_files": [RULES],
        "evaluation_interval": f"{STEP}s",
        "tests": [{
            "interval": f"{STEP}s",
            "input_series": [{"series": s, "values": v} for s, v in series.items()],
            "alert_rule_test": [{"eval_time": f"{index * STEP}s", "alertname": alert, "exp_alerts": []}],
        }],
    }
    path = os.path.join(scratch, "test.yml")
    with open(path, "w") as f:
        json.dump(test, f)   # JSON is YAML
    run = subprocess.run(["promtool", "test", "rules", path], capture_output=True, text=True)
    said = run.stdout + run.stderr
    # A test that promtool could not read fails too, but without the alerts it got.
    if run.returncode not in (0, 1) or run.returncode == 1 and "got:[" not in said:
        raise SystemExit(f"promtool could not judge the test: {said}")
    if run.returncode == 0:
        return None
    # What the page would say: the description promtool rendered.
    m = re.search(r'description="((?:[^"\\]|\\.)*)"', said)
    return m.group(1).replace('\\"', '"') if m else ""


def alert_for(metrics, served, rewrote):
    """Each alert of the rules that fires from a healthy host's series
    followed by this case's, and how long after the first broken scrape.
    A collector that could not write leaves the healthy run's file, whose
    time stamp then stands still."""
    if not served:
        return []
    case = {}
    for line in metrics:
        m = re.match(r"^([a-z_]+) (\S+)$", line)
        if m:
            case[m.group(1)] = m.group(2)
    labels = '{instance="host", job="node"}'
    # The package's own file, which says the host should serve the rest,
    # stays whatever the library does.
    series = {f"up{labels}": f"1x{END_AT}", f"cephfs_probe_expected{labels}": f"1x{END_AT}"}
    # A series the case no longer serves ends with a staleness marker, as
    # Prometheus writes one when a scrape no longer holds it.
    gone = f"stale _x{END_AT - BROKEN_AT - 1}"
    for name, healthy in HEALTHY.items():
        after = f"{case[name]}x{END_AT - BROKEN_AT}" if name in case else gone
        series[f"{name}{labels}"] = f"{healthy}x{BROKEN_AT - 1} {after}"
    stamp = "cephfs_probe_last_run_timestamp_seconds"
    if stamp not in case:
        after = gone
    elif rewrote:
        after = f"{BROKEN_AT * STEP}+{STEP}x{END_AT - BROKEN_AT}"
    else:
        after = f"{(BROKEN_AT - 1) * STEP}x{END_AT - BROKEN_AT}"
    series[f"{stamp}{labels}"] = f"0+{STEP}x{BROKEN_AT - 1} {after}"
    found = []
    with tempfile.TemporaryDirectory() as scratch:
        for alert in alerts_in_rules():
            if firing(series, alert, BROKEN_AT - 1, scratch) is not None:
                found.append({"alert": alert, "after_seconds": None, "note": "fires while healthy"})
                continue
            description = firing(series, alert, END_AT, scratch)
            if description is None:
                continue
            low, high = BROKEN_AT - 1, END_AT   # not firing at low, firing at high
            while high - low > 1:
                middle = (low + high) // 2
                if firing(series, alert, middle, scratch) is not None:
                    high = middle
                else:
                    low = middle
            # What the page says when it first fires.
            description = firing(series, alert, high, scratch)
            found.append({"alert": alert, "after_seconds": (high - BROKEN_AT) * STEP, "description": description})
    return found


def number(text):
    try:
        return int(text.strip())
    except (AttributeError, ValueError):
        return None


def case(out, release, ident, group, title, commands):
    metrics = [line for line in (read(out, "metrics") or "").splitlines() if line]
    served = read(out, "served") is not None
    record = {
        "id": ident, "release": release, "group": group, "title": title, "commands": commands,
        "made": number(read(out, "make.status")),
        "make_log": (read(out, "make.log") or "")[-600:],
        "versions": (read(out, "versions") or "").splitlines(),
        "probe": {"output": read(out, "probe.out", 64), "status": number(read(out, "probe.status")),
                  "message": (read(out, "probe.err") or "")[:600]},
        "collector": {"status": number(read(out, "collector.status")),
                      "message": (read(out, "collector.err") or "")[:600]},
        "served": served,
        "ldd_labels": (read(out, "ldd-labels") or "").strip(),
        "during": [line.strip() for line in (read(out, "during") or "").splitlines() if line.strip()],
        "metrics": metrics,
        "check": {"status": number(read(out, "check.status")), "line": (read(out, "check.out") or "").rstrip("\n")},
    }
    record["alerts"] = (alert_for(metrics, served, record["collector"]["status"] == 0)
                        if record["made"] == 0 else [])
    json.dump(record, sys.stdout, indent=1)
    print()


def syscalls(faults, release, unit):
    """The calls traced, and those the unit's SystemCallFilter= lines would
    deny, as this release's systemd-analyze expands its groups."""
    # systemd-analyze prints each group as its name, then its members
    # indented (syscalls and other groups).
    name = None
    groups = {}
    with open(os.path.join(faults, "groups")) as f:
        for raw in f:
            if not raw.strip() or raw.strip().startswith("#"):
                continue
            if not raw.startswith((" ", "\t")):
                name = raw.strip()
                groups[name] = []
            else:
                groups[name].append(raw.strip())

    def expand(item, seen=()):
        if not item.startswith("@"):
            return {item}
        out = set()
        for member in groups.get(item, []):
            if member not in seen:
                out |= expand(member, seen + (item,))
        return out

    allowed, denied_by = None, set()
    with open(unit) as f:
        for line in f:
            m = re.match(r"SystemCallFilter=(~?)(.*)", line.strip())
            if not m:
                continue
            items = set()
            for item in m.group(2).split():
                items |= expand(item)
            if m.group(1):
                denied_by |= items
            else:
                allowed = items if allowed is None else allowed | items
    traced = set()
    with open(os.path.join(faults, "trace")) as f:
        for line in f:
            m = re.match(r"^\d+\s+([a-z_0-9]+)\(", line)
            if m:
                traced.add(m.group(1))
    denied = sorted(c for c in traced if (allowed is not None and c not in allowed) or c in denied_by)
    record = {"syscalls": release, "library": read(faults, "library-version"),
              "systemd": read(faults, "systemd-version"), "traced": sorted(traced), "denied": denied}
    json.dump(record, sys.stdout, indent=1)
    print()


def load_syscalls(records):
    found = []
    for path in sorted(glob.glob(os.path.join(records, "syscalls-*.json"))):
        with open(path) as f:
            found.append(json.load(f))
    return found


def syscall_lines(records):
    lines = []
    for r in load_syscalls(records):
        denied = ", ".join(f"`{c}`" for c in r["denied"]) or "none"
        lines.append(f"- {r['syscalls']} (libcephfs2 {r['library']}, systemd {r['systemd']}): "
                     f"{len(r['traced'])} calls: {' '.join(r['traced'])}. Denied by the unit's filter: {denied}.")
    return "\n".join(lines) + "\n"


def load(records):
    cases = []
    for path in sorted(glob.glob(os.path.join(records, "*.json"))):
        if os.path.basename(path).startswith("syscalls-"):
            continue
        with open(path) as f:
            cases.append(json.load(f))
    return cases


def alert_text(c):
    if not c["alerts"]:
        return "none within 20 minutes"
    return "; ".join(f"{a['alert']} after {a['after_seconds']} s: \"{a.get('description', '')}\""
                     if a["after_seconds"] is not None
                     else f"{a['alert']} ({a['note']})" for a in c["alerts"])


def made_error(c):
    """Why a case could not be made: dpkg's or the command's own words."""
    lines = c["make_log"].strip().splitlines()
    said = [line for line in lines if re.search(r"error|refus|protected|cannot", line)]
    return (said or lines or ["?"])[0]


def brief(c):
    if c["made"] != 0:
        return f"could not be made: {made_error(c)}"
    message = c["probe"]["message"].strip().splitlines()
    return (f"probe exit {c['probe']['status']} output {c['probe']['output']!r}"
            f"{' (' + message[0][:120] + ')' if message else ''}; check: {c['check']['line'][:100]}; "
            f"alert: {alert_text(c)}")


def during_text(line):
    """ "  1234 0 0" (uniq -c of status and output) as "1234 runs: exit 0, printed 0"."""
    count, status, *said = line.split(" ", 2) + [""]
    said = said[0].strip()
    return f"{count} runs exit {status}{', said ' + code(said) if said else ''}"


def cell(text):
    return (text or "").replace("|", "\\|").replace("\n", "<br>")


def code(text):
    text = (text or "").strip()
    if not text:
        return ""
    return "<code>" + cell(text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")) + "</code>"


def table(cases):
    rows = ["| Case (made how) | libcephfs2, librados2 | Probe: output, exit, message | "
            "Collector: served metrics | Alert (promtool) | Check | What to do |",
            "|---|---|---|---|---|---|---|"]
    for c in cases:
        made = f"**{cell(c['title'])}** ({c['release']}'s root)<br>{code(c['commands'])}"
        versions = "<br>".join(cell(v) for v in c["versions"])
        if c["made"] != 0:
            last = made_error(c)
            rows.append(f"| {made} | {versions} | could not be made: {code(last)} | | | | |")
            continue
        p = c["probe"]
        probe = f"{code(repr(p['output']) if p['output'] else '(nothing)')}, exit {p['status']}"
        if p["message"].strip():
            probe += f"<br>{code(p['message'].strip()[:300])}"
        if c.get("during"):
            probe = ("while reinstalled: " + "; ".join(during_text(line) for line in c["during"])
                     + "<br>then: " + probe)
        metrics = [m for m in c["metrics"] if not m.startswith(("cephfs_probe_duration", "cephfs_probe_last_run"))]
        served = code("\n".join(metrics)) if c["served"] else "node_exporter served nothing"
        if c["collector"]["status"] != 0:
            served = f"collector exit {c['collector']['status']}: {code(c['collector']['message'][:200])}<br>{served}"
        check = f"exit {c['check']['status']}: {code(c['check']['line'].split('|')[0])}"
        rows.append(f"| {made} | {versions} | {probe} | {served} | {cell(alert_text(c))} | {check} | "
                    f"{cell(ADVICE.get(c['group'], ''))} |")
    return "\n".join(rows) + "\n"


def section(cases, records):
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    releases = sorted({c["release"] for c in cases})
    versions = {}
    for c in cases:
        if c["group"] == "healthy":
            # Package and version; dpkg's status letters are for the table.
            versions[c["release"]] = ", ".join(" ".join(v.split()[:2]) for v in c["versions"])
    head = [BEGIN, "",
            f"From `./build.sh faults --record` on {date}, commit {commit}: {len(cases)} cases in fresh roots of "
            f"{', '.join(releases)}, made with Debian's packages alone. The healthy roots had: "
            + "; ".join(f"{r}: {v}" for r, v in versions.items()) + ".",
            "",
            "Each case ran the collector once on the healthy root, then made its fault. Each alert is what "
            "promtool finds firing from the rules, given a healthy host's series for 10 minutes and then the "
            "case's as node_exporter served them (a collector that could not write leaves the healthy run's "
            "file, whose time stamp stands still), scraped and evaluated every 15 seconds from the epoch; the "
            "time is from the first broken scrape.",
            ""]
    calls = ["", "The system calls that one collector run makes, with the probe, the loader's list and `dpkg-query` "
             "it starts (no file from a last run, so it asks them all), traced with strace in each root, against "
             "the unit's `SystemCallFilter=` lines as that release's `systemd-analyze syscall-filter` expands "
             "them:", "", syscall_lines(records)]
    return "\n".join(head) + "\n" + table(cases) + "\n".join(calls) + "\n" + END + "\n"


def verdict(cases, records):
    """Every interface agrees with the probe in every case, and the healthy
    roots are healthy."""
    problems = []
    for c in cases:
        where = c["id"]
        if c["made"] != 0:
            continue
        p = c["probe"]
        if p["status"] is None:
            problems.append(f"{where}: the probe was not observed")
            continue
        usable = p["status"] == 0 and p["output"] == "0"
        # Under a memory limit each run is its own and may end otherwise (the
        # collector runs the probe beside itself): each is recorded, not held
        # against the others. Under limits the collector's own look at the
        # loader may fail too, and its label with it.
        alone = c["group"] == "memory"
        served = {}
        for line in c["metrics"]:
            m = re.match(r"^([a-z_]+) (\S+)$", line)
            if m:
                served[m.group(1)] = m.group(2)
        if not c["served"]:
            problems.append(f"{where}: node_exporter served nothing")
        elif c["collector"]["status"] == 0:
            if alone:
                pass
            elif served.get("cephfs_probe_library_usable") != ("1" if usable else "0"):
                problems.append(f"{where}: served usable {served.get('cephfs_probe_library_usable')}, probe {p}")
            if not alone and served.get("cephfs_probe_exit_status") != str(p["status"]):
                problems.append(f"{where}: served exit {served.get('cephfs_probe_exit_status')}, probe {p['status']}")
            if served.get("node_textfile_scrape_error") != "0":
                problems.append(f"{where}: node_exporter could not read the file")
            info = [m for m in c["metrics"] if m.startswith("cephfs_probe_libcephfs_info{")]
            want = f"cephfs_probe_libcephfs_info{{{c['ldd_labels']}}} 1" if c["ldd_labels"] else None
            if c["group"] not in ("limits", "memory") and (info[0] if info else None) != want:
                problems.append(f"{where}: the info metric is {info}, ldd and dpkg-query say {want}")
        if not alone and (c["check"]["status"] == 0) != usable:
            problems.append(f"{where}: check exit {c['check']['status']} for a probe that {'' if usable else 'not '}succeeded")
        fired = {a["alert"] for a in c["alerts"]}
        if not alone and usable == ("CephFSClientLibraryUnusable" in fired) and c["collector"]["status"] == 0:
            problems.append(f"{where}: alerts {sorted(fired)} for a probe that {'' if usable else 'not '}succeeded")
        if c["group"] == "healthy" and not usable:
            problems.append(f"{where}: the healthy root is not healthy: {p}")
    for r in load_syscalls(records):
        if r["denied"]:
            problems.append(f"{r['syscalls']}: the unit's filter would deny {r['denied']}")
        if len(r["traced"]) < 10:
            problems.append(f"{r['syscalls']}: the trace holds only {r['traced']}")
    for problem in problems:
        print(f"faults: FAIL: {problem}", file=sys.stderr)
    observed = sum(1 for c in cases if c["made"] == 0)
    print(f"faults: {len(cases)} cases, {observed} made and observed, {len(problems)} disagreements")
    return 1 if problems or observed == 0 else 0


def main():
    command = sys.argv[1]
    if command == "case":
        case(*sys.argv[2:8])
    elif command == "brief":
        with open(sys.argv[2]) as f:
            print(brief(json.load(f)))
    elif command == "syscalls":
        syscalls(*sys.argv[2:5])
    elif command == "table":
        sys.stdout.write(table(load(sys.argv[2])) + "\n" + syscall_lines(sys.argv[2]))
    elif command == "json":
        json.dump(load(sys.argv[2]), sys.stdout, indent=1)
        print()
    elif command == "docs":
        doc = sys.argv[3]
        with open(doc) as f:
            text = f.read()
        new = section(load(sys.argv[2]), sys.argv[2])
        if BEGIN in text and END in text:
            text = text[:text.index(BEGIN)] + new + text[text.index(END) + len(END) + 1:]
        else:
            text = text.rstrip("\n") + "\n\n" + new
        with open(doc + ".new", "w") as f:
            f.write(text)
        os.replace(doc + ".new", doc)
    elif command == "verdict":
        sys.exit(verdict(load(sys.argv[2]), sys.argv[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
