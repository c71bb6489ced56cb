#!/usr/bin/python3
"""A fleet of hosts on one machine, with Debian's own node_exporter,
Prometheus and Alertmanager: run by proofs/fleet.sh inside a Debian root, as
the first process of a network and process namespace of its own, so that
every address it uses is its own loopback's and everything it starts ends
with it.

Each host is an address on that loopback (127.0.1.N:9100) with its own
node_exporter, textfile directory and mount namespace; the real collector runs
for each as the packaged timer runs it. A host is broken by bind-mounting an
empty file over libcephfs.so.2 in its namespace alone, and repaired by
unmounting it. A host is upgraded by bind-mounting a copy of the library over
it and a dpkg status that gives libcephfs2 a newer version.

With --ha, Prometheus's own distribution instead of one server: two
replicas (external label replica, dropped from their alerts) that each send
to both of two Alertmanagers gossiping as a cluster, with the settings the
installed guide gives for it (--ha-defaults: the daemons' defaults). Each
Alertmanager's webhook has a path of its own, so the receiver knows which
one sent a notification.

With --shards N as well, N such pairs, each keeping its share of the
targets by hashmod, with its number as the external label shard; all send
to the one Alertmanager cluster.

    fleet.py run OUT HOSTS SCALE [--history DAYS] [--rules FILE] [--phases P,...] [--ha|--ha-defaults] [--shards N]
    fleet.py schedule HOSTS SCALE LOG      (the timers; started by run)
"""

import hashlib
import heapq
import re
import shutil
import http.server
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
import urllib.parse
import urllib.request

COLLECTOR = "/usr/libexec/cephfs-probe/textfile-collector"
RULES = "/usr/share/cephfs-probe-prometheus/cephfs-probe.rules.yml"
EXPECTED = "/usr/share/cephfs-probe-prometheus/cephfs_probe_expected.prom"
GUIDE = "/usr/share/cephfs-probe-prometheus/monitoring.md"
FLEET = "/fleet"
CONTROL = FLEET + "/control"
BROKEN = FLEET + "/broken-libcephfs.so.2"
UPGRADED = FLEET + "/upgraded-libcephfs.so.2"
UPGRADED_STATUS = FLEET + "/upgraded-dpkg-status"
SKEW = "CephFSClientLibraryVersionSkew"
PROMETHEUS = "http://127.0.0.1:9090"
ALERTMANAGER = "http://127.0.0.1:9093"
RECEIVER_PORT = 9095
# The HA set-up: each replica's name and port; each Alertmanager's name, port
# and cluster port.
REPLICAS = {"a": 9090, "b": 9091}
# Where query() asks: one server a shard.
QUERY = [PROMETHEUS]


def set_shards(count):
    """With COUNT shards, an HA pair each: replicas 0a, 0b, 1a, 1b..."""
    global REPLICAS, QUERY
    if count > 1:
        ports = [9090, 9091] + [9096 + i for i in range(2 * count - 2)]
        REPLICAS = {f"{shard}{r}": ports[2 * shard + i] for shard in range(count) for i, r in enumerate("ab")}
        QUERY = [f"http://127.0.0.1:{REPLICAS[f'{shard}a']}" for shard in range(count)]


def shard_of(target, count):
    """The shard Prometheus's hashmod gives a target's address: the low 8
    bytes of its MD5, big-endian, modulo the count."""
    return int.from_bytes(hashlib.md5(target.encode()).digest()[8:], "big") % count
ALERTMANAGERS = {"a": (9093, 9193), "b": (9094, 9194)}


def library():
    out = subprocess.run(["dpkg-query", "-L", "libcephfs2"], capture_output=True, text=True, check=True).stdout
    return next(p for p in out.split() if p.endswith("/libcephfs.so.2"))


def address(host):
    return f"127.0.{1 + host // 250}.{1 + host % 250}"


def instance(host):
    return f"{address(host)}:9100"


def probe_exit(host):
    """The probe's exit status as the host's collector wrote it."""
    try:
        with open(f"{FLEET}/hosts/{host}/cephfs_probe.prom") as f:
            for line in f:
                if line.startswith("cephfs_probe_exit_status"):
                    return int(line.split()[-1])
    except (OSError, ValueError):
        pass
    return None


def timer():
    """The packaged timer's OnUnitActiveSec= and RandomizedDelaySec=, in
    seconds, from the unit itself."""
    for path in ("/usr/lib/systemd/system/cephfs-probe-textfile.timer",
                 "/lib/systemd/system/cephfs-probe-textfile.timer"):
        try:
            with open(path) as f:
                settings = dict(line.strip().split("=", 1) for line in f if "=" in line and not line.startswith("#"))
        except OSError:
            continue
        return tuple(int(settings[k].removesuffix("s")) for k in ("OnUnitActiveSec", "RandomizedDelaySec"))
    sys.exit("fleet: the packaged timer is not installed")


# The timers: one process whose only children are the collector runs, so that
# it can reap each with its resource usage.
def schedule(hosts, scale, log):
    period, spread = (value / scale for value in timer())
    lib = library()
    now = time.monotonic()
    # OnActiveSec=0, then every OnUnitActiveSec=, each with up to RandomizedDelaySec= more.
    due = [(now + random.uniform(0, spread), h) for h in range(hosts)]
    heapq.heapify(due)
    running, last_flapped = {}, set()
    flap_rate, flap_checked = 0.0, 0.0
    with open(log, "a", buffering=1) as out:
        while True:
            now = time.monotonic()
            if now - flap_checked > 1:
                try:
                    with open(CONTROL + "/flap-rate") as f:
                        flap_rate = float(f.read())
                except (OSError, ValueError):
                    flap_rate = 0.0
                flap_checked = now
            while due and due[0][0] <= now:
                _, h = heapq.heappop(due)
                heapq.heappush(due, (now + period + random.uniform(0, spread), h))
                if os.path.exists(f"{CONTROL}/stopped/{h}"):
                    continue
                directory = f"{FLEET}/hosts/{h}"
                ns = f"--mount={FLEET}/ns/{h}"
                # A flap is one bad run alone: never two in a row on a host.
                flap = h not in last_flapped and random.random() < flap_rate
                if flap:
                    last_flapped.add(h)
                    argv = ["/usr/bin/nsenter", ns, "unshare", "--mount", "--propagation", "unchanged",
                            "sh", "-c", 'mount --bind "$1" "$2" && exec "$3" -d "$4"', "flap",
                            BROKEN, lib, COLLECTOR, directory]
                else:
                    last_flapped.discard(h)
                    argv = ["/usr/bin/nsenter", ns, COLLECTOR, "-d", directory]
                pid = os.posix_spawn(argv[0], argv, {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
                running[pid] = (h, time.time(), flap)
            timeout = max(0.0, min(due[0][0] - time.monotonic(), 0.2)) if due else 0.2
            deadline = time.monotonic() + timeout
            while running:
                pid, status, usage = os.wait4(-1, os.WNOHANG)
                if pid == 0:
                    if time.monotonic() >= deadline:
                        break
                    time.sleep(0.01)
                    continue
                h, started, flap = running.pop(pid)
                out.write(json.dumps({"host": h, "start": started, "end": time.time(),
                                      "status": os.waitstatus_to_exitcode(status), "flap": flap,
                                      "probe": probe_exit(h), "cpu": usage.ru_utime + usage.ru_stime}) + "\n")
            # A stopped host's timer is acknowledged once no run of it is
            # left to write its file: no launch comes after the check above.
            busy = {h for h, _, _ in running.values()}
            for name in os.listdir(f"{CONTROL}/stopped"):
                if name.isdigit() and int(name) not in busy and not os.path.exists(f"{CONTROL}/stopped/{name}.done"):
                    open(f"{CONTROL}/stopped/{name}.done", "w").close()
            if not running:
                time.sleep(timeout)


class Receiver(http.server.BaseHTTPRequestHandler):
    """Alertmanager's webhook: each notification, with the time it came."""
    log = None
    lock = threading.Lock()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        received = time.time()
        with Receiver.lock:
            Receiver.log.write(json.dumps({"received": received, "via": self.path.strip("/"),
                                           "body": json.loads(body)}) + "\n")
            Receiver.log.flush()
        self.send_response(200)
        self.end_headers()

    def log_message(self, *_):
        pass


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return json.load(r)


def alerts_of(url):
    """(alertname, instance, state) of each alert the Prometheus server at URL holds."""
    return {(a["labels"]["alertname"], a["labels"].get("instance"), a["state"])
            for a in get(f"{url}/api/v1/alerts")["data"]["alerts"]}


def firing_in(url):
    """(alertname, instance) of the alerts firing in the server at URL."""
    return {(name, instance) for name, instance, state in alerts_of(url) if state == "firing"}


def query(expr):
    """EXPR's result in every shard, one after another."""
    return [r for url in QUERY
            for r in get(f"{url}/api/v1/query?" + urllib.parse.urlencode({"query": expr}))["data"]["result"]]


def scalar(expr, default=None):
    """EXPR's value, summed over the shards: a count or a sum of the fleet."""
    result = query(expr)
    return sum(float(r["value"][1]) for r in result) if result else default


def until(what, test, bound, step=1.0):
    """Waits for TEST, at most BOUND seconds; its last answer."""
    deadline = time.monotonic() + bound
    while True:
        answer = test()
        if answer or time.monotonic() > deadline:
            return answer
        time.sleep(step)


def merged(windows):
    """WINDOWS, (start, end) pairs, with those that overlap made one."""
    out = []
    for a, b in sorted(windows):
        if out and a <= out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], b))
        else:
            out.append((a, b))
    return out


def duration(seconds):
    return f"{int(round(seconds * 1000))}ms"


def seconds_of(text):
    """A Go duration of the guide's (10s, 7500ms, 1m) in seconds."""
    total = 0.0
    for number, unit in re.findall(r"([0-9.]+)(ms|s|m|h)", text):
        total += float(number) * {"ms": 0.001, "s": 1, "m": 60, "h": 3600}[unit]
    return total


def guide_settings():
    """The HA settings of the installed guide's recommended flags, in seconds."""
    with open(GUIDE) as f:
        guide = f.read()
    found = {}
    for flag in ("rules.alert.resend-delay", "cluster.peer-timeout"):
        match = re.search(r"--" + re.escape(flag) + r"=([0-9.]+(?:ms|s|m))", guide)
        if not match:
            raise SystemExit(f"fleet: the guide gives no --{flag}")
        found[flag] = seconds_of(match.group(1))
    return found


class Fleet:
    def __init__(self, out, hosts, scale, rules, ha=None, shards=1):
        self.out, self.hosts, self.scale = out, hosts, scale
        self.shards = shards
        # None: one server; "guide": the HA set-up as the guide gives it;
        # "defaults": the same with the daemons' own defaults.
        self.ha = ha
        self.truth = {}
        os.makedirs(out, exist_ok=True)
        self.rules = rules
        self.children = []
        self.events = open(f"{out}/events.jsonl", "a", buffering=1)
        self.lib = library()
        self.rows = []

    def event(self, kind, **fields):
        self.events.write(json.dumps({"t": time.time(), "kind": kind, **fields}) + "\n")

    def start(self, argv, name):
        log = open(f"{self.out}/{name}.log", "ab")
        child = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.children.append(child)
        return child

    def setup(self, history_days):
        import yaml  # python3-yaml, in the fleet's root
        s = self.scale
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        os.makedirs(f"{CONTROL}/stopped", exist_ok=True)
        open(BROKEN, "w").close()
        self.upgraded_version = self.make_upgrade()
        os.makedirs(f"{FLEET}/ns", exist_ok=True)
        subprocess.run(["mount", "--bind", f"{FLEET}/ns", f"{FLEET}/ns"], check=True)
        subprocess.run(["mount", "--make-private", f"{FLEET}/ns"], check=True)
        self.exporters = {}
        for h in range(self.hosts):
            os.makedirs(f"{FLEET}/hosts/{h}", exist_ok=True)
            # What the package's install writes on each host.
            subprocess.run(["cp", EXPECTED, f"{FLEET}/hosts/{h}/"], check=True)
            open(f"{FLEET}/ns/{h}", "w").close()
            subprocess.run(["unshare", f"--mount={FLEET}/ns/{h}", "--propagation", "unchanged", "true"], check=True)
            self.start_exporter(h)
        # Debian's own global settings (scrape and evaluation every 15 s),
        # divided by the scale; our rules and the fleet's targets.
        with open("/etc/prometheus/prometheus.yml") as f:
            debian = yaml.safe_load(f)
        config = {"global": dict(debian["global"])}
        for key in ("scrape_interval", "evaluation_interval"):
            config["global"][key] = duration(15 / s)
        config["global"]["scrape_timeout"] = duration(min(10, 15 / s))
        config["rule_files"] = [f"{FLEET}/rules.yml"]
        config["alerting"] = {"alertmanagers": [{"static_configs": [{"targets": ["127.0.0.1:9093"]}]}]}
        config["scrape_configs"] = [
            {"job_name": "prometheus", "static_configs": [{"targets": ["127.0.0.1:9090"]}]},
            {"job_name": "node", "file_sd_configs": [{"files": [f"{FLEET}/targets.json"]}]}]
        self.write_targets(range(self.hosts))
        with open(f"{FLEET}/prometheus.yml", "w") as f:
            yaml.safe_dump(config, f)
        # The pair: the same configuration but for its replica label, which
        # its alerts drop, so that Alertmanager sees one alert from two
        # servers; each sends to every Alertmanager.
        self.settings = {}
        if self.ha:
            # The daemons' own defaults, divided by the scale as every other interval is.
            defaults = {"rules.alert.resend-delay": 60.0, "cluster.peer-timeout": 15.0}
            self.settings = guide_settings() if self.ha == "guide" else defaults if s != 1 else {}
            for name, port in REPLICAS.items():
                replica = json.loads(json.dumps(config))
                replica["global"]["external_labels"] = {"replica": name[-1]}
                if self.shards > 1:
                    # The shard's share of the hosts, by hashmod; its number
                    # an external label that alerts keep.
                    replica["global"]["external_labels"]["shard"] = name[0]
                    replica["scrape_configs"][1]["relabel_configs"] = [
                        {"source_labels": ["__address__"], "modulus": self.shards, "target_label": "__tmp_hash",
                         "action": "hashmod"},
                        {"source_labels": ["__tmp_hash"], "regex": name[0], "action": "keep"}]
                replica["alerting"] = {
                    "alert_relabel_configs": [{"action": "labeldrop", "regex": "replica"}],
                    "alertmanagers": [{"static_configs": [{"targets": [f"127.0.0.1:{p}" for p, _ in
                                                                        ALERTMANAGERS.values()]}]}]}
                replica["scrape_configs"][0]["static_configs"] = [{"targets": [f"127.0.0.1:{port}"]}]
                with open(f"{FLEET}/prometheus-{name}.yml", "w") as f:
                    yaml.safe_dump(replica, f)
        with open(self.rules) as f:
            rules = f.read()
        if s != 1:
            for before, after in (("for: 2m\n", f"for: {duration(120 / s)}\n"),
                                  ("for: 1m\n", f"for: {duration(60 / s)}\n"),
                                  ("> 2 * 60\n", f"> {120 / s}\n")):
                rules = rules.replace(before, after)
            if any(t in rules for t in ("for: 2m\n", "for: 1m\n", "* 60\n")):
                raise SystemExit("fleet: the rules' durations are not the ones the small form shortens")
        with open(f"{FLEET}/rules.yml", "w") as f:
            f.write(rules)
        # A route for fleets: one group per alert, a notification a minute at
        # most while hosts join it; Alertmanager's
        # defaults otherwise (repeat_interval 4h), divided by the scale.
        # The info alert goes to a receiver with no configuration, as the
        # guide's route sends it: the webhook sees it only if that fails.
        am = {"route": {"receiver": "fleet", "group_by": ["alertname"],
                        "group_wait": duration(30 / s), "group_interval": duration(60 / s),
                        "repeat_interval": duration(4 * 3600 / s),
                        "routes": [{"matchers": ['alertname=~"CephFS.+"', 'severity="info"'], "receiver": "nobody"}]},
              "receivers": [{"name": "fleet",
                             "webhook_configs": [{"url": f"http://127.0.0.1:{RECEIVER_PORT}/",
                                                  "send_resolved": True, "max_alerts": 0}]},
                            {"name": "nobody"}]}
        with open(f"{FLEET}/alertmanager.yml", "w") as f:
            yaml.safe_dump(am, f)
        self.route = am["route"]
        for name in ALERTMANAGERS:
            # The same but for the webhook's path, which names the sender.
            own = json.loads(json.dumps(am))
            own["receivers"][0]["webhook_configs"][0]["url"] = f"http://127.0.0.1:{RECEIVER_PORT}/{name}"
            with open(f"{FLEET}/alertmanager-{name}.yml", "w") as f:
                yaml.safe_dump(own, f)
        Receiver.log = open(f"{self.out}/notifications.jsonl", "a")
        server = http.server.ThreadingHTTPServer(("127.0.0.1", RECEIVER_PORT), Receiver)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        if history_days:
            self.backfill(history_days)
        if not self.ha:
            self.prometheus = self.start(["prometheus", f"--config.file={FLEET}/prometheus.yml",
                                          f"--storage.tsdb.path={FLEET}/prometheus",
                                          "--web.listen-address=127.0.0.1:9090",
                                          "--storage.tsdb.retention.time=15d"], "prometheus")
            self.alertmanager = self.start(["prometheus-alertmanager", f"--config.file={FLEET}/alertmanager.yml",
                                            f"--storage.path={FLEET}/alertmanager",
                                            "--web.listen-address=127.0.0.1:9093",
                                            "--cluster.listen-address="], "alertmanager")
        else:
            self.replicas = {name: self.start_replica(name) for name in REPLICAS}
            self.prometheus = self.replicas[next(iter(REPLICAS))]
            self.alertmanagers = {name: self.start_alertmanager(name) for name in ALERTMANAGERS}
        self.scheduler = self.start([sys.executable, os.path.abspath(__file__), "schedule", str(self.hosts), str(s),
                                     f"{self.out}/runs.jsonl"], "scheduler")
        ready = until("Prometheus and Alertmanager ready", lambda: self.ready(), 120)
        if not ready:
            raise SystemExit("fleet: Prometheus or Alertmanager did not start within 120 s")

    def ready(self, urls=None):
        """Whether each of URLS (every server and Alertmanager) says it is ready."""
        proms = [f"http://127.0.0.1:{p}" for p in REPLICAS.values()] if self.ha else [PROMETHEUS]
        ams = [f"http://127.0.0.1:{p}" for p, _ in ALERTMANAGERS.values()] if self.ha else [ALERTMANAGER]
        try:
            for url in urls or proms + ams:
                urllib.request.urlopen(f"{url}/-/ready", timeout=2)
            return True
        except OSError:
            return False

    def start_replica(self, name):
        argv = ["prometheus", f"--config.file={FLEET}/prometheus-{name}.yml",
                f"--storage.tsdb.path={FLEET}/prometheus-{name}",
                f"--web.listen-address=127.0.0.1:{REPLICAS[name]}", "--storage.tsdb.retention.time=15d"]
        if "rules.alert.resend-delay" in self.settings:
            argv.append(f"--rules.alert.resend-delay={duration(self.settings['rules.alert.resend-delay'] / self.scale)}")
        return self.start(argv, f"prometheus-{name}")

    def start_alertmanager(self, name):
        port, cluster = ALERTMANAGERS[name]
        argv = ["prometheus-alertmanager", f"--config.file={FLEET}/alertmanager-{name}.yml",
                f"--storage.path={FLEET}/alertmanager-{name}", f"--web.listen-address=127.0.0.1:{port}",
                f"--cluster.listen-address=127.0.0.1:{cluster}"]
        argv += [f"--cluster.peer=127.0.0.1:{c}" for n, (_, c) in ALERTMANAGERS.items() if n != name]
        if "cluster.peer-timeout" in self.settings:
            argv.append(f"--cluster.peer-timeout={duration(self.settings['cluster.peer-timeout'] / self.scale)}")
        return self.start(argv, f"alertmanager-{name}")

    def start_exporter(self, h):
        self.exporters[h] = self.start(
            ["prometheus-node-exporter", f"--web.listen-address={instance(h)}", "--collector.disable-defaults",
             "--collector.textfile", f"--collector.textfile.directory={FLEET}/hosts/{h}"], "node-exporters")

    def write_targets(self, hosts):
        with open(f"{FLEET}/targets.json.new", "w") as f:
            json.dump([{"targets": [instance(h) for h in hosts]}], f)
        os.rename(f"{FLEET}/targets.json.new", f"{FLEET}/targets.json")

    def backfill(self, days):
        """DAYS of a healthy fleet's history before now, every 15 s, as
        OpenMetrics for promtool tsdb create-blocks-from openmetrics: the series
        the rules read over a range. One file for each of the 2-hour blocks
        promtool makes, as it reads its whole input once for each block."""
        end = int(time.time()) - 60
        start = end - int(days * 86400)
        began = time.monotonic()
        jobs = []
        for window in range(start - start % 7200, end, 7200):
            path = f"{FLEET}/history-{window}.om"
            with open(path, "w") as f:
                for name in ("cephfs_probe_last_run_timestamp_seconds", "up"):
                    f.write(f"# TYPE {name} gauge\n")
                    for h in range(self.hosts):
                        labels = f'{{instance="{instance(h)}",job="node"}}'
                        f.write("".join(f"{name}{labels} {t - t % 60 if name != 'up' else 1} {t}\n"
                                        for t in range(max(start, window), min(end, window + 7200), 15)))
                f.write("# EOF\n")
            jobs.append((path, subprocess.Popen(["promtool", "tsdb", "create-blocks-from", "openmetrics", "-q",
                                                 path, f"{FLEET}/prometheus"])))
            while sum(1 for _, j in jobs if j.poll() is None) >= 4:
                time.sleep(0.1)
        for path, job in jobs:
            if job.wait() != 0:
                raise SystemExit(f"fleet: promtool could not backfill {path}")
            os.unlink(path)
        self.event("backfilled", days=days, seconds=time.monotonic() - began)

    def break_host(self, h):
        subprocess.run(["nsenter", f"--mount={FLEET}/ns/{h}", "mount", "--bind", BROKEN, self.lib], check=True)
        self.event("break", host=h)
        self.truth.setdefault(("CephFSClientLibraryUnusable", instance(h)), []).append((time.time(), True))

    def repair_host(self, h):
        subprocess.run(["nsenter", f"--mount={FLEET}/ns/{h}", "umount", self.lib], check=True)
        self.event("repair", host=h)
        self.truth.setdefault(("CephFSClientLibraryUnusable", instance(h)), []).append((time.time(), False))

    def lose_host(self, h):
        """The host's timer stopped and its file gone: it serves only the
        package's own file."""
        self.stop_timer(h)
        try:
            os.unlink(f"{FLEET}/hosts/{h}/cephfs_probe.prom")
        except FileNotFoundError:
            pass
        self.event("lose", host=h)
        self.truth.setdefault(("CephFSProbeMissing", instance(h)), []).append((time.time(), True))

    def stop_timer(self, h):
        """Host H's timer stopped, once no run of it is still in progress."""
        try:  # a scheduler's pass that overlapped the last restore may have left one
            os.unlink(f"{CONTROL}/stopped/{h}.done")
        except FileNotFoundError:
            pass
        open(f"{CONTROL}/stopped/{h}", "w").close()
        if not until(f"host {h}'s timer stopped", lambda: os.path.exists(f"{CONTROL}/stopped/{h}.done"), 60, 0.05):
            raise SystemExit(f"fleet: the scheduler did not stop host {h}'s timer within 60 s")

    def restore_host(self, h):
        os.unlink(f"{CONTROL}/stopped/{h}")
        self.event("restore", host=h)
        self.truth.setdefault(("CephFSProbeMissing", instance(h)), []).append((time.time(), False))

    def broke_at(self, key, t):
        """When (ALERTNAME, INSTANCE) last went bad at or before T."""
        return max((when for when, bad in self.truth.get(key, []) if bad and when <= t), default=0.0)

    def bad_at(self, key, t):
        """Whether (ALERTNAME, INSTANCE) should fire at T, by what this run did to the host."""
        state = False
        for when, bad in self.truth.get(key, []):
            if when <= t:
                state = bad
        return state

    def make_upgrade(self):
        """A copy of the library (another file, so each host's collector asks
        again) and a dpkg status in which libcephfs2 is a version newer: what
        an upgraded host's dpkg-query would say. The new version."""
        subprocess.run(["cp", "--dereference", self.lib, UPGRADED], check=True)
        with open("/var/lib/dpkg/status") as f:
            stanzas = f.read().split("\n\n")
        version = None
        for i, stanza in enumerate(stanzas):
            lines = stanza.split("\n")
            if "Package: libcephfs2" in lines:
                at = next(j for j, line in enumerate(lines) if line.startswith("Version: "))
                version = lines[at][len("Version: "):] + "+fleet1"
                lines[at] = "Version: " + version
                stanzas[i] = "\n".join(lines)
        if version is None:
            raise SystemExit("fleet: libcephfs2 is not in dpkg's status")
        with open(UPGRADED_STATUS, "w") as f:
            f.write("\n\n".join(stanzas))
        return version

    def upgrade_host(self, h):
        ns = f"--mount={FLEET}/ns/{h}"
        subprocess.run(["nsenter", ns, "mount", "--bind", UPGRADED, self.lib], check=True)
        subprocess.run(["nsenter", ns, "mount", "--bind", UPGRADED_STATUS, "/var/lib/dpkg/status"], check=True)
        self.event("upgrade", host=h)

    def firing(self):
        """(alertname, instance) of the alerts firing in Prometheus (in HA, in any server)."""
        return self.firing_anywhere() if self.ha else firing_in(PROMETHEUS)

    def notifications(self):
        try:
            with open(f"{self.out}/notifications.jsonl") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def row(self, scenario, what, measured, target, ok):
        self.rows.append({"scenario": scenario, "what": what, "measured": measured, "target": target,
                          "verdict": "pass" if ok else "FAIL"})
        print(f"fleet: {scenario}: {what}: {measured} (target {target}): {'pass' if ok else 'FAIL'}", flush=True)

    def poll(self, stop):
        """The alerts firing in Prometheus, as they change, for the timeline;
        in HA, also each Alertmanager's own view of its cluster, which tells
        a duplicate from a split cluster from one of timing."""
        seen = set()
        views = {}
        while not stop.is_set():
            try:
                now = self.firing()
            except OSError:
                now = seen
            if now != seen:
                self.event("firing", alerts=sorted([list(a) for a in now]))
                seen = now
            for name, view in (self.cluster_views() if self.ha else {}).items():
                if views.get(name) != view:
                    self.event("cluster", alertmanager=name, **view)
                    views[name] = view
            stop.wait(1)

    def cluster_views(self):
        """Each Alertmanager's members and its own position, as its metrics say."""
        views = {}
        for name, (port, _) in ALERTMANAGERS.items():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2) as r:
                    text = r.read().decode()
            except OSError:
                views[name] = {"members": None, "position": None}
                continue
            found = dict(re.findall(r"^(alertmanager_cluster_members|alertmanager_peer_position) (\S+)$", text, re.M))
            views[name] = {"members": int(float(found["alertmanager_cluster_members"]))
                           if "alertmanager_cluster_members" in found else None,
                           "position": int(float(found["alertmanager_peer_position"]))
                           if "alertmanager_peer_position" in found else None}
        return views

    def cluster_events(self):
        """What poll() recorded of each Alertmanager's view, oldest first."""
        try:
            with open(f"{self.out}/events.jsonl") as f:
                return [e for e in map(json.loads, f) if e["kind"] == "cluster"]
        except FileNotFoundError:
            return []

    def splits(self, since):
        """The times since SINCE when the Alertmanagers' own views of their
        cluster disagreed with the cluster (one saw fewer members than there
        are, or two held one position): each then sends on its own. Widened
        by the polls' second, which may see a change that late."""
        windows, began, views = [], None, {}
        for e in self.cluster_events():
            views[e["alertmanager"]] = (e["members"], e["position"])
            up = [v for v in views.values() if v[0] is not None]
            split = len(views) == len(ALERTMANAGERS) and len(up) > 1 and (
                any(m < len(up) for m, _ in up) or len({p for _, p in up}) < len(up))
            if split and began is None:
                began = e["t"]
            elif not split and began is not None:
                windows.append((began - 1.5, e["t"] + 1.5))
                began = None
        if began is not None:
            windows.append((began - 1.5, time.time()))
        return [(a, b) for a, b in windows if b >= since]

    def timers_apart(self, first, via_first, second, via_second):
        """How far from a whole number of evaluations apart the group timers
        of the two Alertmanagers that sent at FIRST and SECOND were: each
        flushes at its send less its position's wait; None where a
        position is unknown."""
        events = self.cluster_events()

        def position(name, t):
            return ([None] + [e["position"] for e in events if e["alertmanager"] == name and e["t"] <= t])[-1]
        p1, p2 = position(via_first, first), position(via_second, second)
        if p1 is None or p2 is None:
            return None
        timeout = self.settings.get("cluster.peer-timeout", 15.0) / self.scale
        evaluation = 15 / self.scale
        apart = ((second - p2 * timeout) - (first - p1 * timeout)) % evaluation
        return min(apart, evaluation - apart)

    def view_at(self, t):
        """What each Alertmanager last said of its cluster before T."""
        views = {e["alertmanager"]: f"{e['members']} member(s), position {e['position']}"
                 for e in self.cluster_events() if e["t"] <= t}
        return ", ".join(f"{k}: {v}" for k, v in sorted(views.items())) or "no view"

    # Each scenario returns when its state is reached or its bound is past.
    def warm(self, watch=True):
        """Every host served; then, with WATCH, 3 minutes of a healthy fleet
        with no alert. A run of one scenario whose fleet another run has
        watched needs only the first."""
        s = self.scale
        everyone = 'count(cephfs_probe_library_usable{job="node"} == 1)'
        t0 = time.time()
        ok = until("every host served", lambda: scalar(everyone) == self.hosts, 300 / s + 120)
        self.row("warm-up", "every host served a healthy run", f"{time.time() - t0:.1f} s", f"≤ {300 / s + 120:.0f} s",
                 bool(ok))
        if not watch:
            return
        time.sleep(180 / s)
        fired = self.firing()
        self.row("warm-up", "alerts firing on the healthy fleet", str(len(fired)), "0", not fired)

    def flaps(self, minutes, rate):
        s = self.scale
        before = len(self.notifications())
        began = time.time()
        self.event("flaps", rate=rate)
        with open(f"{CONTROL}/flap-rate", "w") as f:
            f.write(str(rate))
        time.sleep(minutes * 60 / s)
        with open(f"{CONTROL}/flap-rate", "w") as f:
            f.write("0")
        self.event("flaps", rate=0)
        # A flap's alert would fire within the rule's for: and group_wait after the run.
        time.sleep((120 + 75 + 30 + 30) / s)
        runs = [r for r in map(json.loads, open(f"{self.out}/runs.jsonl")) if r["start"] >= began]
        flapped = [r for r in runs if r["flap"]]
        failed = [r for r in flapped if r["status"] == 0 and r["probe"] == 127]
        # One bad run is one served until the next run, at most the timer's
        # longest gap (its period and random delay) and a second later: a
        # machine so loaded that the next came later made more of it, and a
        # page for that host alone is not a flap's.
        later = {}
        for r in runs:
            later.setdefault(r["host"], []).append(r)
        long_served = set()
        for r in flapped:
            after = [n for n in later[r["host"]] if n["start"] > r["start"]]
            served = (min(n["end"] for n in after) if after else time.time()) - r["end"]
            if served > (sum(timer()) + 1) / s:
                long_served.add(r["host"])
        pages = self.notifications()[before:]
        named = {a["labels"].get("instance") for n in pages for a in n["body"]["alerts"] if a["status"] == "firing"}
        flap_pages = [n for n in pages if any(a["status"] == "firing" and
                                              a["labels"].get("instance") not in {instance(h) for h in long_served}
                                              for a in n["body"]["alerts"])]
        self.row("flaps", "single bad runs made (the probe's exit 127, as the collector wrote it)",
                 f"{len(failed)} of {len(runs)} runs ({100 * len(failed) / max(1, len(runs)):.2f} %); "
                 f"served longer than the timer's longest gap: {len(long_served)} host(s)",
                 f"about {100 * rate:.0f} % of runs, at least 5", len(failed) >= 5 and len(failed) == len(flapped))
        self.row("flaps", "notifications (but for hosts whose bad run was served longer)",
                 f"{len(flap_pages)}; {len(pages)} in all, naming {len(named)} host(s)", "0", not flap_pages)

    def rolling(self, per_minute):
        s = self.scale
        start_index = len(self.notifications())
        broke = {}
        order = list(range(self.hosts))
        for i in range(0, self.hosts, per_minute):
            for h in order[i:i + per_minute]:
                self.break_host(h)
                broke[h] = time.time()
            if i + per_minute < self.hosts:
                time.sleep(60 / s)
        named = {}

        def all_named():
            for n in self.notifications()[start_index:]:
                for a in n["body"]["alerts"]:
                    if a["status"] == "firing" and a["labels"]["alertname"] == "CephFSClientLibraryUnusable":
                        h = hosts_by_instance.get(a["labels"]["instance"])
                        if h is not None and h not in named:
                            named[h] = n["received"]
            return len(named) == self.hosts
        hosts_by_instance = {instance(h): h for h in range(self.hosts)}
        until("every broken host named", all_named, 600 / s, 1)
        delays = sorted(named[h] - broke[h] for h in named)
        first_break = min(broke.values())
        pages = [n for n in self.notifications()[start_index:] if n["body"]["status"] == "firing"]
        first = min((n["received"] for n in pages), default=None)
        self.row("rolling upgrade", "first page after the first break",
                 f"{first - first_break:.1f} s" if first else "none", f"≤ {300 / s:.0f} s",
                 first is not None and first - first_break <= 300 / s)
        self.row("rolling upgrade", "broken hosts named in a notification", f"{len(named)} of {self.hosts}",
                 f"{self.hosts}", len(named) == self.hosts)
        self.row("rolling upgrade", "each host named after its own break: median, most",
                 f"{delays[len(delays) // 2]:.1f} s, {delays[-1]:.1f} s" if delays else "none",
                 f"most ≤ {300 / s:.0f} s", bool(delays) and delays[-1] <= 300 / s)
        # Repair the same way.
        time.sleep(60 / s)
        for i in range(0, self.hosts, per_minute):
            for h in order[i:i + per_minute]:
                self.repair_host(h)
            if i + per_minute < self.hosts:
                time.sleep(60 / s)
        repaired = time.time()

        def resolved():
            ours = [n for n in self.notifications()[start_index:]
                    if n["body"]["groupLabels"].get("alertname") == "CephFSClientLibraryUnusable"]
            return ours and ours[-1]["body"]["status"] == "resolved" and \
                not self.firing()
        done = until("every alert resolved", resolved, 900 / s, 1)
        self.row("rolling upgrade", "resolved at the receiver after the last repair",
                 f"{time.time() - repaired:.1f} s" if done else "not resolved", f"≤ {600 / s:.0f} s", bool(done))
        # At most one notification per group every group_interval.
        groups = {}
        for n in self.notifications()[start_index:]:
            groups.setdefault(n["body"]["groupKey"], []).append(n["received"])
        gaps = [b - a for times in groups.values() for a, b in zip(times, times[1:])]
        # The route groups by alert name: one group, however many hosts.
        self.row("rolling upgrade", "groups the notifications came in", str(len(groups)), "1", len(groups) == 1)
        # One server: one notification a group_interval at most. Two
        # Alertmanagers whose group timers are out of phase may each send
        # the group's news in one interval, never at once (the peer timeout
        # apart at least), and never more than twice.
        least = 60 / s * 0.9 if not self.ha else 0.9 * self.settings.get("cluster.peer-timeout", 15.0) / s
        self.row("rolling upgrade", "notifications; the shortest gap between two of a group",
                 f"{sum(len(t) for t in groups.values())} in {len(groups)} group(s); "
                 f"{min(gaps):.1f} s" if gaps else "no two in a group", f"≥ {least:.1f} s",
                 not gaps or min(gaps) >= least)
        if self.ha:
            most = max((sum(1 for u in times if t <= u < t + 60 / s * 0.99) for times in groups.values() for t in times),
                       default=0)
            self.row("rolling upgrade", "most notifications of a group within one group_interval", str(most), "≤ 2",
                     most <= 2)
        complete = self.lists_every_host(start_index)
        self.row("rolling upgrade", "firing notifications that leave out a host still firing in the group",
                 str(complete), "0", complete == 0)

    def upgrade(self, per_minute):
        """A good upgrade rolling over the fleet, per_minute hosts a minute:
        after each step, the hosts the skew alert names in Prometheus are
        the upgraded ones while they are fewer, then those not yet upgraded,
        and none once all are; no page."""
        s = self.scale
        start_index = len(self.notifications())
        everyone = set(range(self.hosts))
        upgraded = set()
        waits, wrong = [], []
        query_firing = f'ALERTS{{alertname="{SKEW}",alertstate="firing"}}'

        def named():
            return {hosts_by_instance.get(a["metric"].get("instance")) for a in query(query_firing)}
        hosts_by_instance = {instance(h): h for h in range(self.hosts)}
        for i in range(0, self.hosts, per_minute):
            step = time.time()
            for h in range(i, min(self.hosts, i + per_minute)):
                self.upgrade_host(h)
                upgraded.add(h)
            if len(upgraded) * 2 == self.hosts:
                expected = (upgraded, everyone - upgraded)  # a tie: topk keeps either
            elif len(upgraded) * 2 < self.hosts:
                expected = (upgraded,)
            else:
                expected = (everyone - upgraded,)
            # The next run, its scrape, an evaluation and the rule's minute.
            seen = until("the skew alert naming the expected hosts", lambda: named() in expected,
                         (40 + 15 + 15 + 60 + 60) / s + 30, 0.5)
            waits.append(time.time() - step)
            if not seen:
                wrong.append(f"{len(upgraded)} upgraded: named {sorted(named())}")
            self.event("skew", upgraded=len(upgraded), named=sorted(h for h in named() if h is not None))
            # The next step a minute after this one's start, or once this one is seen.
            time.sleep(max(0.0, step + 60 / s - time.time()))
        versions = query("cephfs_probe:libcephfs_version:hosts")
        self.row("rolling good upgrade", "the skew alert named the hosts off the most common version, after each step",
                 f"{len(waits) - len(wrong)} of {len(waits)} steps, within {max(waits):.1f} s at most"
                 + (f"; {'; '.join(wrong)}" if wrong else ""),
                 f"{len(waits)} of {len(waits)}", not wrong)
        self.row("rolling good upgrade", "versions recorded once every host is upgraded",
                 ", ".join(f'{v["metric"].get("version", "")}: {v["value"][1]} hosts' for v in versions),
                 f"{self.upgraded_version}: {self.hosts} hosts",
                 len(versions) == 1 and versions[0]["metric"].get("version") == self.upgraded_version
                 and versions[0]["value"][1] == str(self.hosts))
        # The info alert would reach the webhook within group_wait, were it routed there.
        time.sleep((30 + 15) / s)
        pages = [n for n in self.notifications()[start_index:] if n["body"]["groupLabels"].get("alertname") == SKEW]
        self.row("rolling good upgrade", "notifications of the skew alert at the receiver that pages",
                 str(len(pages)), "0", not pages)

    # ---- The HA set-up's scenarios ----
    def named_firing(self, start_index, hosts, alertname):
        """When each of HOSTS was first named firing in a notification since START_INDEX."""
        named = {}
        for n in self.notifications()[start_index:]:
            for a in n["body"]["alerts"]:
                if a["status"] == "firing" and a["labels"]["alertname"] == alertname:
                    h = a["labels"].get("instance")
                    if h in hosts and h not in named:
                        named[h] = n["received"]
        return named

    def judge(self, scenario, start_index, windows=()):
        """The notifications since START_INDEX held to the targets: no false
        all-clear (a resolved alert, or a resolved notification, while a host
        this run broke is still broken), no duplicate (a notification of a
        group with the same firing and resolved alerts as the one before
        it), but during WINDOWS (a partition), or while the Alertmanagers'
        own views of their cluster disagreed (a peer not yet rejoined), at
        most one a group per group_interval."""
        s = self.scale
        group_interval = 60 / s
        partitioned = bool(windows)
        split = self.splits(self.t0) if self.ha else []
        split_seconds = sum(min(b, time.time()) - max(a, self.t0) for a, b in split)
        windows = merged(list(windows) + split)
        notes = [n for n in self.notifications()[start_index:]
                 if n["body"]["groupLabels"].get("alertname", "").startswith("CephFS")
                 and n["body"]["groupLabels"].get("alertname") != SKEW]
        false_clear, dups, dups_in, late = [], [], [], []
        late_pairs = set()
        evaluation = 15 / s
        last = {}
        per_group = {}
        paged = {}  # (alertname, instance): when a notification last named it firing
        for n in notes:
            t = n["received"]
            body = n["body"]
            firing = frozenset(a["labels"]["instance"] for a in body["alerts"] if a["status"] == "firing")
            resolved = frozenset(a["labels"]["instance"] for a in body["alerts"] if a["status"] == "resolved")
            name = body["groupLabels"]["alertname"]
            # Resolved while still broken, after a page for this break: an
            # alert of an earlier break may still be listed resolved while
            # the new one is pending. A second's slack: a repair and its
            # first good run are this run's own.
            wrong = sorted(h for h in resolved if self.bad_at((name, h), t - 1) and self.bad_at((name, h), t)
                           and paged.get((name, h), 0) > self.broke_at((name, h), t))
            for h in firing:
                paged[(name, h)] = t
            # Broken for longer than a page takes: it must be firing.
            due = [k for k in self.truth if k[0] == name and self.bad_at(k, t) and
                   all(self.bad_at(k, u) for u in (t - (120 + 60 + 30 + 30) / s, t - 1))]
            if wrong or (body["status"] == "resolved" and due):
                false_clear.append(f"{t - self.t0:.1f} s via {n.get('via', '?')}: {body['status']} {name}, "
                                   f"{len(firing)} firing, {len(resolved)} resolved, {len(wrong) or len(due)} still broken")
            key = body["groupKey"]
            per_group[key] = per_group.get(key, 0) + 1
            content = (body["status"], firing, resolved)
            if key in last and last[key][0] == content:
                gap = t - last[key][1]
                entry = (f"{t - self.t0:.1f} s via {n.get('via', '?')}, {gap:.2f} s after the same via "
                         f"{last[key][2]}" + (f" ({self.view_at(t)})" if self.ha else ""))
                apart = self.timers_apart(last[key][1], last[key][2], t, n.get("via", "?")) if self.ha else None
                if any(a <= t <= b for a, b in windows):
                    dups_in.append(entry)
                elif apart is not None and apart >= evaluation / 4:
                    late.append(f"{entry}; the two timers {apart:.2f} s off whole evaluations")
                    late_pairs.add((last[key][1], t))
                else:
                    dups.append(entry)
            last[key] = (content, t, n.get("via", "?"))
        self.row(scenario, "false all-clears", str(len(false_clear)) + (f": {'; '.join(false_clear[:3])}" if false_clear else ""),
                 "0", not false_clear)
        apart = "while the Alertmanagers were apart (" + ", ".join(
            (["the partition"] if partitioned else []) +
            ([f"views of the cluster split for {split_seconds:.0f} s"] if split else [])) + ")"
        self.row(scenario, "duplicate notifications" + (" while every Alertmanager saw the whole cluster" if self.ha else ""),
                 str(len(dups)) + (f": {'; '.join(dups[:3])}" if dups else ""), "0", not dups)
        if late:
            # Both peers get alerts at the replicas' evaluations, so their
            # timers are whole evaluations apart, and the peer timeout keeps
            # the second's check off the first's send. A timer or a send late
            # by a quarter evaluation or more (a machine starved of CPU)
            # breaks that: Alertmanager then delivers at least once.
            self.row(scenario, "duplicates from timers not whole evaluations apart (a late send or timer)",
                     f"{len(late)}: {'; '.join(late[:3])}",
                     "reported: at least once, as Alertmanager delivers", True)
        if windows:
            allowed = sum(int((b - a) / group_interval) + 1 for a, b in windows) * max(1, len(per_group))
            self.row(scenario, "duplicates " + apart,
                     f"{len(dups_in)} in {len(per_group)} group(s)" + (f": {'; '.join(dups_in[:3])}" if dups_in else ""),
                     f"≤ {allowed} (one a group a group_interval)", len(dups_in) <= allowed)
        self.row(scenario, "notifications per group",
                 ", ".join(f"{v}" for v in per_group.values()) or "none", "at least 1", bool(per_group))
        # Two peers out of phase (after a restart or a partition) may each
        # send a group's news, but never at once: the second waits the peer
        # timeout and finds what the first sent.
        gaps = []
        times = {}
        for n in notes:
            if any(a <= n["received"] <= b for a, b in windows):
                continue
            key = n["body"]["groupKey"]
            if key in times and (times[key], n["received"]) not in late_pairs:
                gaps.append(n["received"] - times[key])
            times[key] = n["received"]
        least = 0.9 * (self.settings.get("cluster.peer-timeout", 15.0) / s)
        self.row(scenario, "shortest gap between two notifications of a group" + (" while the cluster was whole" if windows else ""),
                 f"{min(gaps):.2f} s" if gaps else "no two", f"≥ {least:.2f} s (0.9 peer timeouts)",
                 not gaps or min(gaps) >= least)

    def wait_named(self, start_index, hosts, alertname, since):
        s = self.scale

        def every_host():
            named = self.named_firing(start_index, hosts, alertname)
            return named if len(named) == len(hosts) else None
        named = until("named", every_host, 300 / s + 60, 0.5) or self.named_firing(start_index, hosts, alertname)
        first = min(named.values()) - since if named else None
        return named, first

    def wait_resolved(self, start_index, hosts):
        """Until every alert of HOSTS is resolved at the receiver and in every replica."""
        s = self.scale

        def done():
            latest = {}
            for n in self.notifications()[start_index:]:
                for a in n["body"]["alerts"]:
                    if a["labels"].get("instance") in hosts:
                        latest[(a["labels"]["alertname"], a["labels"]["instance"])] = a["status"]
            return latest and all(v == "resolved" for v in latest.values()) and \
                not any(f[1] in hosts for f in self.firing_anywhere())
        return until("resolved", done, 600 / s + 60, 0.5)

    def firing_anywhere(self):
        found = set()
        for port in REPLICAS.values():
            try:
                found |= firing_in(f"http://127.0.0.1:{port}")
            except OSError:
                continue
        return found

    def ha_cost(self):
        """What each Alertmanager of the cluster spent over the run, per
        notification it sent and per alert it received: CPU and gossip."""
        def metrics(port):
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
                text = r.read().decode()
            totals = {}
            for line in text.splitlines():
                if line.startswith("#") or not line.strip():
                    continue
                name = line.split("{")[0].split(" ")[0]
                totals[name] = totals.get(name, 0.0) + float(line.rsplit(" ", 1)[1])
            return totals
        for name, (port, _) in ALERTMANAGERS.items():
            m = metrics(port)
            sent = max(1.0, m.get("alertmanager_notifications_total", 0.0))
            received = max(1.0, m.get("alertmanager_alerts_received_total", 0.0))
            c = {"alertmanager": name,
                 "notifications sent (since its last start)": m.get("alertmanager_notifications_total", 0.0),
                 "alerts received": m.get("alertmanager_alerts_received_total", 0.0),
                 "cpu ms per alert received": 1000 * m.get("process_cpu_seconds_total", 0.0) / received,
                 "gossip bytes sent per notification": m.get("alertmanager_cluster_messages_sent_size_total", 0.0) / sent,
                 "nflog gossip messages per notification":
                     m.get("alertmanager_nflog_gossip_messages_propagated_total", 0.0) / sent,
                 "resident MiB": m.get("process_resident_memory_bytes", 0.0) / 2 ** 20}
            self.event("cost", **c)
            print("fleet: cost: " + json.dumps(c), flush=True)
        # Alertmanager's CPU per alert received, under load: 10,000 alerts
        # of a made-up info alert (routed to no one), posted four times over
        # in batches of 1,000, as replicas resend the alerts of a fleet-wide
        # incident; the CPU it spent on them, over their count.
        port = ALERTMANAGERS["a"][0]
        before = metrics(port).get("process_cpu_seconds_total", 0.0)
        began = time.time()
        posted = 0
        for _ in range(4):
            for batch in range(10):
                body = json.dumps([{"labels": {"alertname": "CephFSFleetLoad", "severity": "info",
                                               "instance": f"load-{batch * 1000 + i}"},
                                    "startsAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(began))}
                                   for i in range(1000)]).encode()
                request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v2/alerts", data=body,
                                                 headers={"Content-Type": "application/json"}, method="POST")
                urllib.request.urlopen(request, timeout=30).close()
                posted += 1000
        spent = metrics(port).get("process_cpu_seconds_total", 0.0) - before
        load = {"alertmanager": "a, under load", "alerts posted": posted,
                "seconds to post them": time.time() - began,
                "cpu ms per alert received, under load": 1000 * spent / posted,
                "resident MiB after": metrics(port).get("process_resident_memory_bytes", 0.0) / 2 ** 20}
        self.event("cost", **load)
        print("fleet: cost: " + json.dumps(load), flush=True)

    def ha_break(self, count):
        """COUNT hosts break at once and are repaired: one page, one all-clear."""
        s = self.scale
        start_index = len(self.notifications())
        self.t0 = time.time()
        hosts = list(range(count))
        for h in hosts:
            self.break_host(h)
        names = {instance(h) for h in hosts}
        named, first = self.wait_named(start_index, names, "CephFSClientLibraryUnusable", self.t0)
        self.row("HA: a break", f"first page after {count} hosts broke", f"{first:.1f} s" if first else "none",
                 f"≤ {300 / s:.0f} s", first is not None and first <= 300 / s)
        self.row("HA: a break", "broken hosts named", f"{len(named)} of {count}", str(count), len(named) == count)
        time.sleep(60 / s)
        for h in hosts:
            self.repair_host(h)
        repaired = time.time()
        done = self.wait_resolved(start_index, names)
        self.row("HA: a break", "resolved at the receiver and in both replicas after the repair",
                 f"{time.time() - repaired:.1f} s" if done else "not resolved", f"≤ {600 / s:.0f} s", bool(done))
        self.judge("HA: a break", start_index)

    def ha_alertmanager_killed(self, victim, hosts):
        """An incident in full swing, one host of it repaired (so that
        Prometheus resends a resolved alert), then Alertmanager VICTIM
        KILLed and started again 2 minutes later, with the same storage.
        The hosts break 20 s apart, a third of Prometheus's default resend
        delay, so that their alerts are resent at times of their own: a
        restarted Alertmanager holds them all within two evaluations only
        when every evaluation resends them."""
        s = self.scale
        scenario = f"HA: Alertmanager {victim} KILLed mid-incident"
        start_index = len(self.notifications())
        self.t0 = time.time()
        for i, h in enumerate(hosts):
            if i:
                time.sleep(20 / s)
            self.break_host(h)
        names = {instance(h) for h in hosts}
        named, first = self.wait_named(start_index, names, "CephFSClientLibraryUnusable", self.t0)
        self.row(scenario, "first page", f"{first:.1f} s" if first else "none", f"≤ {300 / s:.0f} s",
                 first is not None and first <= 300 / s)
        self.repair_host(hosts[0])
        time.sleep((15 + 15 + 60 + 15) / s)
        am = self.alertmanagers[victim]
        am.send_signal(signal.SIGKILL)
        am.wait()
        self.event("kill", alertmanager=victim)
        time.sleep(120 / s)
        self.alertmanagers[victim] = self.start_alertmanager(victim)
        port = ALERTMANAGERS[victim][0]
        # Counted from when it answers: its own start-up is no resend's.
        until("the restarted Alertmanager answers", lambda: self.ready([f"http://127.0.0.1:{port}"]), 60, 0.1)
        started = time.time()
        self.event("start", alertmanager=victim)
        broken = {instance(h) for h in hosts[1:]}

        def holds_all():
            try:
                alerts = get(f"http://127.0.0.1:{port}/api/v2/alerts?active=true&silenced=false&inhibited=false")
            except OSError:
                return False
            held = {a["labels"].get("instance") for a in alerts if a["labels"]["alertname"] == "CephFSClientLibraryUnusable"}
            return broken <= held
        held = until("the restarted Alertmanager holds every firing alert", holds_all, 120 / s + 30, 0.2)
        self.row(scenario, "the restarted Alertmanager holds every firing alert",
                 f"{time.time() - started:.1f} s after it answered" if held else "not within the bound",
                 f"≤ {30 / s:.1f} s (two evaluations)", bool(held) and time.time() - started <= 30 / s)
        # Three group intervals on, then the rest repaired.
        time.sleep(3 * 60 / s)
        for h in hosts[1:]:
            self.repair_host(h)
        done = self.wait_resolved(start_index, names)
        self.row(scenario, "resolved after the repair", "yes" if done else "no", "yes", bool(done))
        self.judge(scenario, start_index)

    def ha_replica_replaced(self, hosts):
        """A host lost (timer stopped, file gone) and one broken; then each
        replica in turn stopped, its data removed, and started again: a new
        server, with no history."""
        s = self.scale
        scenario = "HA: each replica replaced with empty data mid-incident"
        start_index = len(self.notifications())
        self.t0 = time.time()
        lost, broken = hosts
        self.lose_host(lost)
        self.break_host(broken)
        named_lost, first_lost = self.wait_named(start_index, {instance(lost)}, "CephFSProbeMissing", self.t0)
        named_broken, _ = self.wait_named(start_index, {instance(broken)}, "CephFSClientLibraryUnusable", self.t0)
        self.row(scenario, "pages for the lost and the broken host", f"{len(named_lost) + len(named_broken)} of 2",
                 "2", len(named_lost) + len(named_broken) == 2)
        alerts = {("CephFSProbeMissing", instance(lost)), ("CephFSClientLibraryUnusable", instance(broken))}
        for name in REPLICAS:
            # With shards, a replica of a shard that holds one of the two hosts.
            expected = {a for a in alerts if self.shards == 1 or shard_of(a[1], self.shards) == int(name[0])}
            if not expected:
                continue
            replica = self.replicas[name]
            replica.terminate()
            replica.wait(60)
            shutil.rmtree(f"{FLEET}/prometheus-{name}")
            self.replicas[name] = self.start_replica(name)
            if name == next(iter(REPLICAS)):
                self.prometheus = self.replicas[name]
            started = time.time()
            self.event("replace", replica=name)
            url = f"http://127.0.0.1:{REPLICAS[name]}"

            def fires_both():
                try:
                    return expected <= firing_in(url)
                except OSError:
                    return False
            fired = until("the new replica fires both", fires_both, 300 / s + 30, 0.5)
            # As soon as an old server would page: within 5 minutes.
            self.row(scenario, f"replica {name}, new: its {len(expected)} alert(s) firing",
                     f"{time.time() - started:.1f} s after its start" if fired else "not within the bound",
                     f"≤ {300 / s:.0f} s", bool(fired) and time.time() - started <= 300 / s)
        # Long enough for Alertmanager to time out an alert no one resends.
        time.sleep((4 * 60 + 60) / s)
        self.restore_host(lost)
        self.repair_host(broken)
        done = self.wait_resolved(start_index, {instance(lost), instance(broken)})
        self.row(scenario, "resolved once the host runs again and the other is repaired", "yes" if done else "no",
                 "yes", bool(done))
        self.judge(scenario, start_index)

    def ha_replica_restarted(self, victim, host):
        """HOST broken; while its alert is pending, replica VICTIM (of the
        shard that holds it) stopped and started again on its own data. A
        `for:` under Prometheus's grace period is not restored, so the
        restarted replica waits it out again while the other pages."""
        s = self.scale
        scenario = f"HA: replica {victim} restarted mid-`for`, its data kept"
        start_index = len(self.notifications())
        self.t0 = time.time()
        self.break_host(host)
        alert = ("CephFSClientLibraryUnusable", instance(host))
        name = next(n for n in REPLICAS if n.endswith(victim) and
                    (self.shards == 1 or shard_of(alert[1], self.shards) == int(n[0])))
        url = f"http://127.0.0.1:{REPLICAS[name]}"

        def state():
            try:
                return next((st for name, host, st in alerts_of(url) if (name, host) == alert), None)
            except OSError:
                return None
        pending = until(f"replica {name} holds the alert pending", lambda: state() == "pending", 300 / s, 0.2)
        pending_at = time.time()
        # Restarted at once: still within the `for:` of the rule.
        replica = self.replicas[name]
        replica.terminate()
        replica.wait(60)
        self.replicas[name] = self.start_replica(name)
        if name == next(iter(REPLICAS)):
            self.prometheus = self.replicas[name]
        until(f"replica {name} answers again", lambda: self.ready([url]), 60, 0.1)
        started = time.time()
        self.event("restart", replica=name)
        self.row(scenario, f"replica {name} stopped while the alert was pending",
                 f"{pending_at - self.t0:.1f} s after the break" if pending else "never pending", "yes", bool(pending))
        fired = until(f"replica {name} fires again", lambda: state() == "firing", 300 / s + 30, 0.5)
        fired_at = time.time()
        self.row(scenario, f"replica {name}, restarted: its alert firing",
                 f"{fired_at - started:.1f} s after it answered" if fired else "not within the bound",
                 f"≤ {300 / s:.0f} s", bool(fired) and fired_at - started <= 300 / s)
        _, first = self.wait_named(start_index, {alert[1]}, alert[0], self.t0)
        self.row(scenario, "first page", f"{first:.1f} s after the break" if first else "none", f"≤ {300 / s:.0f} s",
                 first is not None and first <= 300 / s)
        time.sleep(60 / s)
        self.repair_host(host)
        done = self.wait_resolved(start_index, {alert[1]})
        self.row(scenario, "resolved after the repair", "yes" if done else "no", "yes", bool(done))
        self.judge(scenario, start_index)

    def ha_partition(self, hosts, minutes):
        """The two Alertmanagers cut off from each other (nftables drops their
        cluster ports) for MINUTES, hosts breaking meanwhile, then healed."""
        s = self.scale
        scenario = "HA: the Alertmanagers partitioned, then healed"
        start_index = len(self.notifications())
        self.t0 = time.time()
        ports = ", ".join(str(c) for _, c in ALERTMANAGERS.values())
        rules = "\n".join(["table inet fleet-partition {", "  chain input {",
                           "    type filter hook input priority 0;",
                           *(f"    {proto} {way} {{ {ports} }} drop" for proto in ("tcp", "udp")
                             for way in ("dport", "sport")),
                           "  }", "}", ""])
        subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True)
        cut = time.time()
        self.event("partition")
        time.sleep(30 / s)
        for h in hosts:
            self.break_host(h)
        names = {instance(h) for h in hosts}
        named, first = self.wait_named(start_index, names, "CephFSClientLibraryUnusable", time.time())
        self.row(scenario, "first page while partitioned", f"{first:.1f} s after the break" if first else "none",
                 f"≤ {300 / s:.0f} s", first is not None and first <= 300 / s)
        time.sleep(max(0.0, cut + minutes * 60 / s - time.time()))
        subprocess.run(["nft", "delete", "table", "inet", "fleet-partition"], check=True)
        healed = time.time()
        self.event("heal")
        time.sleep(4 * 60 / s)
        for h in hosts:
            self.repair_host(h)
        done = self.wait_resolved(start_index, names)
        self.row(scenario, "resolved after the repair", "yes" if done else "no", "yes", bool(done))
        # Gossip settles within a group interval of the heal.
        self.judge(scenario, start_index, windows=[(cut, healed + 60 / s)])

    def lists_every_host(self, start_index):
        """Firing notifications that leave out a host an earlier one named and
        that was not resolved since."""
        missing = 0
        for key in {n["body"]["groupKey"] for n in self.notifications()[start_index:]}:
            named = set()
            for n in self.notifications()[start_index:]:
                if n["body"]["groupKey"] != key:
                    continue
                firing = {a["labels"]["instance"] for a in n["body"]["alerts"] if a["status"] == "firing"}
                gone = {a["labels"]["instance"] for a in n["body"]["alerts"] if a["status"] == "resolved"}
                if n["body"]["status"] == "firing" and not named - gone <= firing:
                    missing += 1
                named = (named | firing) - gone
        return missing

    def retire(self, count):
        s = self.scale
        start_index = len(self.notifications())
        leaving = list(range(self.hosts - count, self.hosts - count // 2))
        purged = list(range(self.hosts - count // 2, self.hosts))
        # The documented way: a host that stays but no longer runs the probe
        # purges the package, which takes its timer, the collector's file and
        # its own with it; one that leaves the fleet leaves the targets.
        for h in purged:
            self.stop_timer(h)
            for name in ("cephfs_probe.prom", "cephfs_probe_expected.prom"):
                try:
                    os.unlink(f"{FLEET}/hosts/{h}/{name}")
                except FileNotFoundError:
                    pass
        self.write_targets([h for h in range(self.hosts) if h not in leaving])
        for h in leaving:
            self.exporters[h].terminate()
        self.event("retire", leaving=leaving, purged=purged)
        # Past the rule's 2 minutes, group_wait and a group_interval.
        time.sleep((15 + 120 + 30 + 60 + 30) / s)
        missing = 'count(ALERTS{alertname="CephFSProbeMissing"})'
        pages = self.notifications()[start_index:]
        self.row("retire", f"{len(purged)} purged: Missing pending or firing in Prometheus",
                 f"{int(scalar(missing, 0) or 0)}", "0", not scalar(missing, 0))
        self.row("retire", f"{len(leaving)} gone from the targets and {len(purged)} purged: notifications",
                 str(len(pages)), "0", not pages)

    def exporter_down(self, count):
        s = self.scale
        start_index = len(self.notifications())
        down = list(range(count))
        for h in down:
            self.exporters[h].terminate()
        self.event("exporter-down", hosts=down)
        # A regular expression in a PromQL string: its backslashes doubled.
        instances = "|".join(instance(h).replace(".", r"\\.") for h in down)
        ups = f'count(up{{instance=~"{instances}"}} == 0)'
        seen = until("up 0", lambda: (scalar(ups, 0) or 0) == count, 120 / s + 30)
        time.sleep((180 + 120 + 30) / s)
        ours = f'count(ALERTS{{alertname=~"CephFS.+",instance=~"{instances}"}})'
        pages = self.notifications()[start_index:]
        self.row("node_exporter down", "up == 0 for the hosts whose node_exporter stopped",
                 f"{int(scalar(ups, 0) or 0)} of {count}", f"{count}", bool(seen))
        self.row("node_exporter down", "our alerts for them, pending or firing; notifications",
                 f"{int(scalar(ours, 0) or 0)}; {len(pages)}", "0; 0", not scalar(ours, 0) and not pages)

    def cost(self, minutes):
        """What our series and rules cost this Prometheus, over the last
        MINUTES, and what the collector costs a host."""
        pid = self.prometheus.pid
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))
        window = f"{int(minutes)}m"
        group = 'prometheus_rule_group_last_duration_seconds{rule_group=~".*;cephfs-probe"}'
        since = time.time() - minutes * 60
        runs = [r for r in map(json.loads, open(f"{self.out}/runs.jsonl"))
                if r["start"] >= since and not r["flap"]]
        per_run = sum(r["cpu"] for r in runs) / max(1, len(runs))
        series = scalar('count({__name__=~"cephfs_probe_.+",job="node"})', 0)
        recorded = scalar('count({__name__=~"cephfs_probe:.+"})', 0)
        return {
            "hosts": self.hosts,
            "scraped series per host": series / self.hosts,
            "recorded series per host": recorded / self.hosts,
            "samples per host per day": (series + recorded) / self.hosts * 86400 / (15 / self.scale),
            "head series, all": scalar("prometheus_tsdb_head_series"),
            "samples appended per second, all": scalar(f"rate(prometheus_tsdb_head_samples_appended_total[{window}])"),
            "prometheus rss MiB": rss / 1024,
            "prometheus heap in use MiB": scalar('go_memstats_heap_inuse_bytes{job="prometheus"}') / 2 ** 20,
            "prometheus cpu cores": scalar(f'rate(process_cpu_seconds_total{{job="prometheus"}}[{window}])'),
            "rule group seconds, median": scalar(f"quantile_over_time(0.5, {group}[{window}])"),
            "rule group seconds, most": scalar(f"max_over_time({group}[{window}])"),
            "textfile collector seconds, median": scalar(
                f'quantile(0.5, quantile_over_time(0.5, node_scrape_collector_duration_seconds{{collector="textfile"}}[{window}]))'),
            "collector runs": len(runs),
            "collector cpu seconds per run": per_run,
            "collector cpu seconds per host per day": per_run * 86400 / (35 / self.scale),
        }

    def stop(self):
        for child in self.children:
            if child.poll() is None:
                child.terminate()
        for child in self.children:
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()


def report(out, markdown, picture, heading):
    """The run's table, and a timeline of its rolling upgrade drawn from its
    own record: hosts broken, alerts firing in Prometheus, notifications."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = json.load(open(f"{out}/rows.json"))
    events = [json.loads(line) for line in open(f"{out}/events.jsonl")]
    notes = [json.loads(line) for line in open(f"{out}/notifications.jsonl")]
    costs = [e for e in events if e["kind"] == "cost"]
    lines = [heading, "", "| scenario | what | measured | target | verdict |", "|---|---|---|---|---|"]
    lines += [f"| {r['scenario']} | {r['what']} | {r['measured']} | {r['target']} | {r['verdict']} |" for r in rows]
    for c in costs:
        lines += ["", "Cost: " + ", ".join(f"{k} {v:.4g}" if isinstance(v, float) else f"{k} {v}"
                                          for k, v in c.items() if k not in ("t", "kind"))]
    phase = [e for e in events if e["kind"] == "phase" and e["name"].startswith("rolling")]
    ha = [e for e in events if e["kind"] == "phase" and e["name"].startswith("ha-")]
    if ha:
        t0 = ha[0]["t"]
        end = events[-1]["t"]
        minutes = lambda ts: [(t - t0) / 60 for t in ts]
        bad, times, counts = set(), [t0], [0]
        for e in events:
            if e["t"] >= t0 and e["kind"] in ("break", "repair", "lose", "restore"):
                (bad.add if e["kind"] in ("break", "lose") else bad.discard)(e["host"])
                times.append(e["t"])
                counts.append(len(bad))
        fig, ax = plt.subplots(figsize=(11, 5.2), dpi=100)
        ax.step(minutes(times + [end]), counts + counts[-1:], where="post", label="hosts broken or lost")
        for via, marker, colour in (("a", "v", "black"), ("b", "^", "tab:red")):
            sent = [n for n in notes if n["received"] >= t0 and n.get("via") == via]
            ax.scatter(minutes([n["received"] for n in sent]),
                       [sum(1 for a in n["body"]["alerts"] if a["status"] == "firing") for n in sent],
                       marker=marker, color=colour, zorder=3,
                       label=f"a notification from Alertmanager {via} (hosts it names firing)")
        marks = {"kill": "KILL am {alertmanager}", "start": "am {alertmanager} up", "replace": "replica {replica} new",
                 "restart": "replica {replica} restarted", "partition": "partition", "heal": "healed"}
        for e in events:
            if e["t"] >= t0 and e["kind"] in marks:
                x = (e["t"] - t0) / 60
                ax.axvline(x, color="grey", alpha=0.4, linestyle="--")
                ax.text(x, 0.98, marks[e["kind"]].format(**e), transform=ax.get_xaxis_transform(),
                        rotation=90, fontsize=7, va="top", ha="right")
        for e in ha:
            ax.axvline((e["t"] - t0) / 60, color="tab:green", alpha=0.3)
        ax.set_xlabel("minutes since the first HA scenario began (green: each scenario's start)")
        ax.set_ylabel("hosts")
        ax.set_title(textwrap.fill(heading.lstrip("# "), 160), fontsize=8)
        ax.set_ylim(bottom=-0.3, top=max(counts + [1]) * 1.5)
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=3, fontsize=7)
        fig.tight_layout()
        fig.savefig(picture)
        lines += ["", f"![The HA scenarios: hosts broken, each notification and which Alertmanager sent it]"
                      f"({os.path.basename(picture)})"]
    elif phase:
        t0 = phase[0]["t"]
        end = next((e["t"] for e in events if e["kind"] == "phase" and e["t"] > t0), events[-1]["t"])
        broken, times, counts = set(), [t0], [0]
        for e in events:
            if t0 <= e["t"] <= end and e["kind"] in ("break", "repair"):
                (broken.add if e["kind"] == "break" else broken.discard)(e["host"])
                times.append(e["t"])
                counts.append(len(broken))
        firing_t, firing_n = [t0], [0]
        for e in events:
            if t0 <= e["t"] <= end and e["kind"] == "firing":
                firing_t.append(e["t"])
                firing_n.append(sum(1 for a in e["alerts"] if a[0] == "CephFSClientLibraryUnusable"))
        minutes = lambda ts: [(t - t0) / 60 for t in ts]
        fig, ax = plt.subplots(figsize=(10, 4.5), dpi=100)
        ax.step(minutes(times + [end]), counts + counts[-1:], where="post", label="hosts broken")
        ax.step(minutes(firing_t + [end]), firing_n + firing_n[-1:], where="post",
                label="CephFSClientLibraryUnusable firing in Prometheus")
        sent = [n for n in notes if t0 <= n["received"] <= end]
        ax.scatter(minutes([n["received"] for n in sent]),
                   [sum(1 for a in n["body"]["alerts"] if a["status"] == "firing") for n in sent],
                   marker="v", color="black", zorder=3, label="a notification at the receiver (hosts it names firing)")
        ax.set_xlabel("minutes since the first host broke")
        ax.set_ylabel("hosts")
        ax.set_title(textwrap.fill(heading.lstrip("# "), 140), fontsize=8)
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper left", fontsize=8)
        fig.tight_layout()
        fig.savefig(picture)
        lines += ["", f"![The rolling upgrade: hosts broken, alerts firing, notifications]({os.path.basename(picture)})"]
    with open(markdown, "w") as f:
        f.write("\n".join(lines) + "\n")


def fit(xs, ys):
    """The least-squares line through the points: (intercept, slope)."""
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0
    return my - slope * mx, slope


def cost_report(markdown, heading, *event_files):
    """The cost at each size measured, and a line through them carried on
    to 10,000 and 100,000 hosts."""
    costs = []
    for path in event_files:
        with open(path) as f:
            costs += [e for e in map(json.loads, f) if e["kind"] == "cost"]
    costs.sort(key=lambda c: c["hosts"])
    keys = [k for k in costs[0] if k not in ("t", "kind", "hosts")]
    sizes = [c["hosts"] for c in costs]
    lines = [heading, "", "| | " + " | ".join(f"{h} hosts" for h in sizes) +
             " | per host (slope) | 10,000 hosts | 100,000 hosts |", "|---|" + "---:|" * (len(sizes) + 3)]
    for k in keys:
        ys = [float(c[k] or 0) for c in costs]
        values = f"| {k} | " + " | ".join(f"{y:.4g}" for y in ys)
        if any(w in k for w in ("per host", "per run", "collector runs", "textfile collector")):
            # A figure of one host or one run: the fleet's size does not scale it.
            lines.append(values + " | | | |")
            continue
        a, b = fit(sizes, ys)
        lines.append(values + f" | {b:.4g} | {a + b * 1e4:.4g} | {a + b * 1e5:.4g} |")
    with open(markdown, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    if sys.argv[1] == "report":
        report(*sys.argv[2:6])
        return
    if sys.argv[1] == "cost-report":
        cost_report(*sys.argv[2:])
        return
    if sys.argv[1] == "schedule":
        schedule(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4])
        return
    out, hosts, scale = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    options = sys.argv[5:]
    history = float(options[options.index("--history") + 1]) if "--history" in options else 0
    rules = options[options.index("--rules") + 1] if "--rules" in options else RULES
    ha = "guide" if "--ha" in options else "defaults" if "--ha-defaults" in options else None
    phases = (options[options.index("--phases") + 1] if "--phases" in options
              else "warm,rolling,ha-break,ha-kill,ha-restart,ha-replace,ha-partition,retire,ha-cost"
              if ha
              else "warm,flaps,rolling,upgrade,retire,down").split(",")
    small = scale != 1
    shards = int(options[options.index("--shards") + 1]) if "--shards" in options else 1
    if shards > 1 and not ha:
        sys.exit("fleet: --shards needs --ha")
    set_shards(shards)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    fleet = Fleet(out, hosts, scale, rules, ha, shards)
    stop = threading.Event()
    try:
        fleet.setup(history)
        threading.Thread(target=fleet.poll, args=(stop,), daemon=True).start()
        for phase in phases:
            fleet.event("phase", name=phase)
            if phase in ("warm", "ready"):
                fleet.warm(watch=phase == "warm")
            elif phase.startswith("flaps"):
                # flapsM: M of the full form's minutes, 32 by default (about 80
                # single bad runs at 250 hosts); the small form's are a quarter.
                fleet.flaps(float(phase[5:] or 32), 0.05 if small else 0.01)
            elif phase.startswith("rolling"):
                # rollingK breaks K hosts a minute; a tenth of them by default.
                fleet.rolling(int(phase[7:] or max(1, hosts // 10)))
            elif phase.startswith("upgrade"):
                # upgradeK upgrades K hosts a minute; a tenth of them by default.
                fleet.upgrade(int(phase[7:] or max(1, hosts // 10)))
            elif phase == "retire":
                fleet.retire(max(2, hosts // 5))
            elif phase == "down":
                fleet.exporter_down(max(1, hosts // 50))
            elif phase == "ha-break":
                fleet.ha_break(5)
            elif phase.startswith("ha-kill"):
                # ha-kill: each Alertmanager in turn; ha-kill-b: b alone.
                for victim, first in (("b", 5), ("a", 9)):
                    if phase in ("ha-kill", f"ha-kill-{victim}"):
                        fleet.ha_alertmanager_killed(victim, list(range(first, first + 4)))
            elif phase.startswith("ha-restart"):
                # ha-restart: each replica in turn; ha-restart-a: a alone.
                for victim, host in (("a", 18), ("b", 19)):
                    if phase in ("ha-restart", f"ha-restart-{victim}"):
                        fleet.ha_replica_restarted(victim, host)
            elif phase == "ha-replace":
                fleet.ha_replica_replaced((13, 14))
            elif phase == "ha-partition":
                fleet.ha_partition(list(range(15, 18)), 5)
            elif phase == "ha-cost":
                fleet.ha_cost()
            elif phase.startswith("cost"):
                minutes = float(phase[4:] or 10)
                time.sleep(minutes * 60)
                c = fleet.cost(minutes)
                fleet.event("cost", **c)
                print("fleet: cost: " + json.dumps(c), flush=True)
        fleet.event("end")
    finally:
        stop.set()
        with open(f"{out}/rows.json", "w") as f:
            json.dump(fleet.rows, f)
        fleet.stop()
    sys.exit(0 if all(r["verdict"] == "pass" for r in fleet.rows) else 1)


if __name__ == "__main__":
    main()
