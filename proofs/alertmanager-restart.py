#!/usr/bin/python3
"""A restarted Alertmanager's first notifications, made certain.

Run inside a root of a release with its prometheus and
prometheus-alertmanager, as the first process of a network namespace of its
own (proofs/alertmanager-restart.sh does both):

    alertmanager-restart.py OUT GUIDE all-clear|duplicate [--start-delay] [--default-peer-timeout]

--start-delay: the Alertmanagers also get the guide's --dispatch.start-delay;
--default-peer-timeout: they get no --cluster.peer-timeout, so 15 s.

all-clear: two Prometheus servers (two shards, the guide's resend delay, Debian's 15 s
evaluation) send to two Alertmanagers in a cluster (the guide's route and
peer timeout). Shard 1 fires for h1 and h2 throughout; shard 2 fires for h8,
which is repaired. Then Alertmanager a is KILLed and started again while
shard 1's server is stopped (SIGSTOP), so that the first alert to reach it
is h8's, resolved (Prometheus resends a resolved alert for 15 minutes), and
shard 1's come one evaluation later. In a real fleet the order is a race
between the servers' sends, and between the alerts of one; here it is the
same every time.

A notification that names no firing alert while h1 and h2 fire is a false
all-clear.

duplicate: the same daemons, nothing repaired. Both servers are stopped,
Alertmanager a is KILLed and started again (it is then the cluster's second,
its name the newer), and the servers are let go at the moment that makes its
group's timer one evaluation ahead of b's: as when a restarted Alertmanager
makes its group from an evaluation that b's was not made from. Then h3
breaks. With a peer timeout of one evaluation, a checks whether b has sent
the news just as b sends it, and both send it; with half of one, a checks
half an evaluation before or after b sends. Two notifications with the same
alerts from the two within half a group interval are a duplicate.

Writes OUT/result.json and prints it as one line of JSON.
"""
import calendar
import http.server
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.request

EVALUATION = 15.0
GROUP_WAIT, GROUP_INTERVAL = 30.0, 60.0
# Before a KILL the peer must have heard of a's last notification, or it
# sends it again: the bound on that wait (gossip goes every 200 ms).
HEARD = 30.0
PROMETHEUS = {"1": 9090, "2": 9091}
ALERTMANAGERS = {"a": (9093, 9094), "b": (9193, 9194)}
WEBHOOK = 9095
FIRING = {"h1", "h2"}


def seconds_of(text):
    """A Go duration (10s, 7500ms, 1m) in seconds."""
    return sum(float(n) * {"ms": 0.001, "s": 1, "m": 60, "h": 3600}[u]
               for n, u in re.findall(r"([0-9.]+)(ms|s|m|h)", text))


def guide_flags(path, start_delay):
    """The guide's --rules.alert.resend-delay and --cluster.peer-timeout, and
    --dispatch.start-delay when asked."""
    with open(path) as f:
        guide = f.read()
    found = {}
    for flag in ("rules.alert.resend-delay", "cluster.peer-timeout") + (("dispatch.start-delay",) if start_delay else ()):
        match = re.search(r"--" + re.escape(flag) + r"=([0-9.]+(?:ms|s|m))", guide)
        if not match:
            raise SystemExit(f"alertmanager-restart: the guide gives no --{flag}")
        found[flag] = match.group(1)
    return found


def get(url):
    with urllib.request.urlopen(url, timeout=5) as response:
        return json.loads(response.read() or b"null")


def ready(url):
    with urllib.request.urlopen(url, timeout=5) as response:
        return response.status == 200


def until(what, check, bound, step=0.2):
    """Polls CHECK until it holds, for at most BOUND seconds; the time it took, or None."""
    start = time.time()
    while time.time() - start < bound:
        try:
            if check():
                return time.time() - start
        except OSError:
            pass
        time.sleep(step)
    print(f"alertmanager-restart: not within {bound:.0f} s: {what}", file=sys.stderr, flush=True)
    return None


class Proof:
    def __init__(self, out, guide, scenario, start_delay, default_peer_timeout):
        self.out, self.scenario = out, scenario
        self.flags = guide_flags(guide, start_delay)
        self.extra = [f"--dispatch.start-delay={self.flags['dispatch.start-delay']}"] if start_delay else []
        if default_peer_timeout:
            self.flags["cluster.peer-timeout"] = "15s (the default)"
        else:
            self.extra.append(f"--cluster.peer-timeout={self.flags['cluster.peer-timeout']}")
        self.notifications = []
        self.lock = threading.Lock()
        self.children = {}
        self.started = {}
        os.makedirs(out, exist_ok=True)

    def webhook(self):
        proof = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                with proof.lock:
                    proof.notifications.append({"t": time.time(), "via": self.path.strip("/"), "body": body})
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass
        server = http.server.ThreadingHTTPServer(("127.0.0.1", WEBHOOK), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()

    def start(self, name, argv):
        log = open(f"{self.out}/{name}.log", "ab")
        self.children[name] = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def start_alertmanager(self, name):
        self.started[name] = time.time()
        web, cluster = ALERTMANAGERS[name]
        peer = next(c for n, (_, c) in ALERTMANAGERS.items() if n != name)
        self.start(f"alertmanager-{name}", [
            "prometheus-alertmanager", f"--config.file={self.out}/alertmanager-{name}.yml",
            f"--storage.path={self.out}/alertmanager-{name}", f"--web.listen-address=127.0.0.1:{web}",
            f"--cluster.listen-address=127.0.0.1:{cluster}", f"--cluster.peer=127.0.0.1:{peer}", *self.extra])

    def setup(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        self.webhook()
        for name in ALERTMANAGERS:
            # The guide's route for our alerts, to this test's webhook.
            with open(f"{self.out}/alertmanager-{name}.yml", "w") as f:
                f.write("route:\n  receiver: webhook\n  group_by: [alertname]\n"
                        f"  group_wait: {GROUP_WAIT:.0f}s\n  group_interval: {GROUP_INTERVAL:.0f}s\n"
                        "receivers:\n  - name: webhook\n    webhook_configs:\n"
                        f"      - url: http://127.0.0.1:{WEBHOOK}/{name}\n        send_resolved: true\n")
            self.start_alertmanager(name)
        # h8 is repaired at a time set now (all-clear); h3 breaks when the
        # duplicate scenario says.
        self.repaired_at = time.time() + (75 if self.scenario == "all-clear" else 86400)
        targets = ", ".join(f"'127.0.0.1:{web}'" for web, _ in ALERTMANAGERS.values())
        for shard, port in PROMETHEUS.items():
            self.write_rules(shard, h3=False)
            with open(f"{self.out}/prometheus-{shard}.yml", "w") as f:
                f.write(f"global:\n  scrape_interval: {EVALUATION:.0f}s\n  evaluation_interval: {EVALUATION:.0f}s\n"
                        f"  external_labels:\n    shard: '{shard}'\n"
                        f"rule_files: ['{self.out}/rules-{shard}.yml']\n"
                        f"alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: [{targets}]\n")
            self.start(f"prometheus-{shard}", [
                "prometheus", f"--config.file={self.out}/prometheus-{shard}.yml",
                f"--storage.tsdb.path={self.out}/prometheus-{shard}", f"--web.listen-address=127.0.0.1:{port}",
                f"--rules.alert.resend-delay={self.flags['rules.alert.resend-delay']}"])

    def write_rules(self, shard, h3):
        rules = {
            "1": 'label_replace(vector(1), "instance", "h1", "", "") or label_replace(vector(1), "instance", "h2", "", "")'
                 + (' or label_replace(vector(1), "instance", "h3", "", "")' if h3 else ""),
            # Fires until a time set now: h8 is then repaired.
            "2": f'label_replace(vector(time()) < {self.repaired_at:.0f}, "instance", "h8", "", "")'}
        with open(f"{self.out}/rules-{shard}.yml", "w") as f:
            f.write(f"groups:\n  - name: fixture\n    rules:\n      - alert: FixtureUnusable\n"
                    f"        expr: '{rules[shard]}'\n")

    def last_evaluation(self, shard):
        """When shard SHARD's server last evaluated its rules, in seconds since the epoch."""
        stamp = get(f"http://127.0.0.1:{PROMETHEUS[shard]}/api/v1/rules")["data"]["groups"][0]["lastEvaluation"]
        whole, _, fraction = stamp.rstrip("Z").partition(".")
        return calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + float("0." + (fraction or "0"))

    def metrics(self, name):
        with urllib.request.urlopen(f"http://127.0.0.1:{ALERTMANAGERS[name][0]}/metrics", timeout=5) as response:
            return {k: float(v) for k, v in re.findall(r"^(\S+) (\S+)$", response.read().decode(), re.M)}

    def gossiped(self):
        """Whether each Alertmanager's peer has heard all it gossiped: each
        notification it sent since its start is an update, sent at least
        once; none is left in its queue; and the peer has received as many
        updates as it sent (on loopback none is lost)."""
        m = {name: self.metrics(name) for name in ALERTMANAGERS}
        for name, peer in zip(ALERTMANAGERS, reversed(list(ALERTMANAGERS))):
            sent = m[name].get('alertmanager_cluster_messages_sent_total{msg_type="update"}', 0.0)
            with self.lock:
                sent_since = sum(1 for n in self.notifications if n["via"] == name and n["t"] >= self.started[name])
            if m[name].get("alertmanager_cluster_messages_queued", 1.0) or sent < sent_since or \
                    m[peer].get('alertmanager_cluster_messages_received_total{msg_type="update"}', 0.0) < sent:
                return False
        return True

    def resolved_received(self, name):
        """Resolved alerts Alertmanager NAME has received since its start (its
        API lists only unresolved ones)."""
        with urllib.request.urlopen(f"http://127.0.0.1:{ALERTMANAGERS[name][0]}/metrics", timeout=5) as response:
            text = response.read().decode()
        return sum(float(v) for v in re.findall(r'^alertmanager_alerts_received_total\{[^}]*status="resolved"[^}]*\} (\S+)$',
                                                text, re.M))

    def held(self, name):
        alerts = get(f"http://127.0.0.1:{ALERTMANAGERS[name][0]}/api/v2/alerts")
        return {a["labels"].get("instance"): a["status"]["state"] for a in alerts}

    def named(self, since, firing, resolved=frozenset()):
        """A notification since SINCE whose firing and resolved alerts are these."""
        with self.lock:
            return any(n["t"] >= since and
                       {a["labels"]["instance"] for a in n["body"]["alerts"] if a["status"] == "firing"} == set(firing) and
                       {a["labels"]["instance"] for a in n["body"]["alerts"] if a["status"] == "resolved"} >= set(resolved)
                       for n in self.notifications)

    def position(self, name):
        with urllib.request.urlopen(f"http://127.0.0.1:{ALERTMANAGERS[name][0]}/metrics", timeout=5) as response:
            found = re.search(r"^alertmanager_peer_position (\S+)$", response.read().decode(), re.M)
        return int(float(found.group(1))) if found else None

    def summary(self, notifications, since):
        return [{"after it answered": round(n["t"] - since, 1), "via": n["via"], "status": n["body"]["status"],
                 "firing": sorted(a["labels"]["instance"] for a in n["body"]["alerts"] if a["status"] == "firing"),
                 "resolved": sorted(a["labels"]["instance"] for a in n["body"]["alerts"] if a["status"] == "resolved")}
                for n in notifications]

    def run(self):
        result = {"versions": subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version}, ", "prometheus",
                                              "prometheus-alertmanager"], capture_output=True, text=True).stdout.strip(", "),
                  "flags": self.flags}
        self.setup()
        t0 = time.time()

        def cluster_whole():
            return all(len(get(f"http://127.0.0.1:{web}/api/v2/status")["cluster"]["peers"]) == 2
                       for web, _ in ALERTMANAGERS.values())
        result["cluster formed"] = until("the Alertmanagers see each other", cluster_whole, 60) is not None
        if result["cluster formed"]:
            (self.all_clear if self.scenario == "all-clear" else self.duplicate)(result, t0)
        with open(f"{self.out}/result.json", "w") as f:
            json.dump(result, f, indent=1)
        print(json.dumps(result), flush=True)

    def all_clear(self, result, t0):
        result["first page"] = until("a page naming h1, h2 and h8", lambda: self.named(t0, FIRING | {"h8"}), 180)
        result["h8 resolved at the receiver"] = until(
            "h8 resolved at the receiver", lambda: self.named(t0, FIRING, {"h8"}), self.repaired_at - time.time() + 180)
        result["peers heard every notification"] = until("each peer has heard every notification", self.gossiped,
                                                          HEARD, 0.1) is not None
        # Shard 1's server stopped a third of an interval after an evaluation
        # of its own, away from its sends, for an evaluation and a second:
        # its alerts then reach a 25 s after the stop, after h8's and inside
        # the start delay (stopped just after an evaluation, 30 s after).
        at = self.last_evaluation("1") + EVALUATION / 3
        at += EVALUATION * max(0, -(-(time.time() - at) // EVALUATION))
        time.sleep(max(0.0, at - time.time()))
        stopped = time.time()
        self.children["prometheus-1"].send_signal(signal.SIGSTOP)
        victim = self.children["alertmanager-a"]
        victim.send_signal(signal.SIGKILL)
        victim.wait()
        self.start_alertmanager("a")
        restarted = time.time()
        answered = until("the restarted Alertmanager answers",
                         lambda: ready(f"http://127.0.0.1:{ALERTMANAGERS['a'][0]}/-/ready"), 60, 0.1)
        up = time.time()
        result["h8 (resolved) reached it"] = until("h8's resolved alert reaches it", lambda: self.resolved_received("a") > 0,
                                                   2 * EVALUATION + 5)
        time.sleep(max(0.0, stopped + EVALUATION + 1 - time.time()))
        self.children["prometheus-1"].send_signal(signal.SIGCONT)
        resumed = time.time()
        result["h1 and h2 reached it"] = until("h1 and h2 reach it", lambda: FIRING <= set(self.held("a")),
                                               2 * EVALUATION + 5)
        if result["h1 and h2 reached it"] is not None:
            result["h1 and h2 reached it"] += resumed - up
        delay = seconds_of(self.flags.get("dispatch.start-delay", "0s"))
        # Past the start delay, the peer's wait and a group interval.
        time.sleep(max(0.0, up + delay + seconds_of(self.flags["cluster.peer-timeout"]) + GROUP_INTERVAL + 10 - time.time()))
        with self.lock:
            after = [n for n in self.notifications if n["t"] >= restarted]
        false = [n for n in after if not any(a["status"] == "firing" for a in n["body"]["alerts"])]
        result["answered"] = answered is not None
        result["notifications after the restart"] = self.summary(after, up)
        result["false all-clears"] = len(false)

    def duplicate(self, result, t0):
        first = until("a page naming h1, h2 and h8", lambda: self.named(t0, FIRING | {"h8"}), 180)
        result["first page"] = first
        if first is None:
            return
        with self.lock:
            # Both groups were made from the first evaluation: their timers
            # are one, and the first page went out when they fired.
            phase = min(n["t"] for n in self.notifications)
        result["peers heard every notification"] = until("each peer has heard every notification", self.gossiped,
                                                          HEARD, 0.1) is not None
        for shard in PROMETHEUS:
            self.children[f"prometheus-{shard}"].send_signal(signal.SIGSTOP)
        stopped = time.time()
        victim = self.children["alertmanager-a"]
        victim.send_signal(signal.SIGKILL)
        victim.wait()
        self.start_alertmanager("a")
        result["answered"] = until("the restarted Alertmanager answers",
                                   lambda: ready(f"http://127.0.0.1:{ALERTMANAGERS['a'][0]}/-/ready"), 60, 0.1) is not None
        up = time.time()
        whole = until("the cluster is whole again", lambda: self.position("a") == 1 and self.position("b") == 0, 60)
        result["a second in the cluster, b first"] = whole is not None
        # Let go one evaluation before b's timer fires, past a's start delay
        # and a stop of an evaluation (so that each server evaluates at once).
        delay = seconds_of(self.flags.get("dispatch.start-delay", "0s"))
        earliest = max(up + delay, stopped + EVALUATION) + 1
        # A little early: a's check then comes as b sends, within the 200 ms
        # gossip takes, less the time a's servers take to send it the alerts.
        go = phase - EVALUATION - 0.15
        go += GROUP_INTERVAL * max(0, -(-(earliest - go) // GROUP_INTERVAL))
        result["a's timer ahead of b's"] = f"{EVALUATION:.0f} s"
        time.sleep(max(0.0, go - time.time()))
        for shard in PROMETHEUS:
            self.children[f"prometheus-{shard}"].send_signal(signal.SIGCONT)
        # h3 breaks just after one of b's notifications, so that the next of
        # a's and of b's both hold it: shard 1's server reloads its rules.
        breaks = phase + 2
        breaks += GROUP_INTERVAL * max(0, -(-(go + 5 - breaks) // GROUP_INTERVAL))
        time.sleep(max(0.0, breaks - time.time()))
        self.write_rules("1", h3=True)
        self.children["prometheus-1"].send_signal(signal.SIGHUP)
        result["h3 breaks, after a answered"] = round(time.time() - up, 1)
        seen = until("a page naming h3", lambda: self.named(up, FIRING | {"h3", "h8"}), 2 * GROUP_INTERVAL + 30)
        result["h3 named"] = seen is not None
        # Another group interval, for a second notification to come.
        time.sleep(GROUP_INTERVAL + 10)
        with self.lock:
            after = [n for n in self.notifications if n["t"] >= stopped]
        def key(n):
            return n["body"]["status"], sorted((a["labels"]["instance"], a["status"]) for a in n["body"]["alerts"])
        result["duplicates"] = sum(1 for i, n in enumerate(after) for m in after[:i]
                                   if m["via"] != n["via"] and key(m) == key(n) and n["t"] - m["t"] < GROUP_INTERVAL / 2)
        result["notifications after the restart"] = self.summary(after, up)

    def stop(self):
        for child in self.children.values():
            if child.poll() is None:
                child.send_signal(signal.SIGCONT)
                child.terminate()
        for child in self.children.values():
            try:
                child.wait(30)
            except subprocess.TimeoutExpired:
                child.kill()


def main():
    options = sys.argv[4:]
    if len(sys.argv) < 4 or sys.argv[3] not in ("all-clear", "duplicate") or \
            not set(options) <= {"--start-delay", "--default-peer-timeout"}:
        raise SystemExit(__doc__)
    proof = Proof(sys.argv[1], sys.argv[2], sys.argv[3], "--start-delay" in options, "--default-peer-timeout" in options)
    try:
        proof.run()
    finally:
        proof.stop()


if __name__ == "__main__":
    main()
