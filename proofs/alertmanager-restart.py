#!/usr/bin/python3
"""A restarted Alertmanager's first notification, made certain.

Run inside a root of a release with its prometheus and
prometheus-alertmanager, as the first process of a network namespace of its
own (proofs/alertmanager-restart.sh does both):

    alertmanager-restart.py OUT GUIDE [--start-delay]

--start-delay: the Alertmanagers also get the guide's --dispatch.start-delay.

Two Prometheus servers (two shards, the guide's resend delay, Debian's 15 s
evaluation) send to two Alertmanagers in a cluster (the guide's route and
peer timeout). Shard 1 fires for h1 and h2 throughout; shard 2 fires for h8,
which is repaired. Then Alertmanager a is KILLed and started again while
shard 1's server is stopped (SIGSTOP), so that the first alert to reach it
is h8's, resolved (Prometheus resends a resolved alert for 15 minutes), and
shard 1's come one evaluation later. In a real fleet the order is a race
between the servers' sends, and between the alerts of one; here it is the
same every time.

A notification that names no firing alert while h1 and h2 fire is a false
all-clear. Writes OUT/result.json and prints one line of JSON.
"""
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
    def __init__(self, out, guide, start_delay):
        self.out = out
        self.flags = guide_flags(guide, start_delay)
        self.extra = [f"--dispatch.start-delay={self.flags['dispatch.start-delay']}"] if start_delay else []
        self.notifications = []
        self.lock = threading.Lock()
        self.children = {}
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
        web, cluster = ALERTMANAGERS[name]
        peer = next(c for n, (_, c) in ALERTMANAGERS.items() if n != name)
        self.start(f"alertmanager-{name}", [
            "prometheus-alertmanager", f"--config.file={self.out}/alertmanager-{name}.yml",
            f"--storage.path={self.out}/alertmanager-{name}", f"--web.listen-address=127.0.0.1:{web}",
            f"--cluster.listen-address=127.0.0.1:{cluster}", f"--cluster.peer=127.0.0.1:{peer}",
            f"--cluster.peer-timeout={self.flags['cluster.peer-timeout']}", *self.extra])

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
        self.repaired_at = time.time() + 75
        rules = {
            "1": 'label_replace(vector(1), "instance", "h1", "", "") or label_replace(vector(1), "instance", "h2", "", "")',
            # Fires until a time set now: h8 is then repaired.
            "2": f'label_replace(vector(time()) < {self.repaired_at:.0f}, "instance", "h8", "", "")'}
        targets = ", ".join(f"'127.0.0.1:{web}'" for web, _ in ALERTMANAGERS.values())
        for shard, port in PROMETHEUS.items():
            with open(f"{self.out}/rules-{shard}.yml", "w") as f:
                f.write(f"groups:\n  - name: fixture\n    rules:\n      - alert: FixtureUnusable\n"
                        f"        expr: '{rules[shard]}'\n")
            with open(f"{self.out}/prometheus-{shard}.yml", "w") as f:
                f.write(f"global:\n  scrape_interval: {EVALUATION:.0f}s\n  evaluation_interval: {EVALUATION:.0f}s\n"
                        f"  external_labels:\n    shard: '{shard}'\n"
                        f"rule_files: ['{self.out}/rules-{shard}.yml']\n"
                        f"alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: [{targets}]\n")
            self.start(f"prometheus-{shard}", [
                "prometheus", f"--config.file={self.out}/prometheus-{shard}.yml",
                f"--storage.tsdb.path={self.out}/prometheus-{shard}", f"--web.listen-address=127.0.0.1:{port}",
                f"--rules.alert.resend-delay={self.flags['rules.alert.resend-delay']}"])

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
        result["first page"] = until("a page naming h1, h2 and h8", lambda: self.named(t0, FIRING | {"h8"}), 180)
        result["h8 resolved at the receiver"] = until(
            "h8 resolved at the receiver", lambda: self.named(t0, FIRING, {"h8"}), self.repaired_at - time.time() + 180)
        # Shard 1's server stopped, so that its alerts come one evaluation late.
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
        result["notifications after the restart"] = [
            {"after it answered": round(n["t"] - up, 1), "via": n["via"], "status": n["body"]["status"],
             "firing": sorted(a["labels"]["instance"] for a in n["body"]["alerts"] if a["status"] == "firing"),
             "resolved": sorted(a["labels"]["instance"] for a in n["body"]["alerts"] if a["status"] == "resolved")}
            for n in after]
        result["false all-clears"] = len(false)
        with open(f"{self.out}/result.json", "w") as f:
            json.dump(result, f, indent=1)
        print(json.dumps(result), flush=True)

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
    if len(sys.argv) not in (3, 4) or sys.argv[3:] not in ([], ["--start-delay"]):
        raise SystemExit(__doc__)
    proof = Proof(sys.argv[1], sys.argv[2], sys.argv[3:] == ["--start-delay"])
    try:
        proof.run()
    finally:
        proof.stop()


if __name__ == "__main__":
    main()
