#!/usr/bin/env bash
# From a broken library to a page, end to end, with a release's own packages
# (Debian 12's; with --release trixie Debian 13's Prometheus 2.53 and
# Alertmanager 0.28; with --release sid unstable's Prometheus 3.5 and
# Alertmanager 0.33, on a server run unbooted, as unstable's systemd refuses
# this host's cgroup v1, beside Debian 13's hosts): six hosts booted under systemd (systemd-nspawn), each with node_exporter and
# the packages given, and a seventh with two Prometheus servers (the packaged
# rules unchanged; one with Debian's 15 s scrape and evaluation, one with
# upstream's own 1-minute defaults), an Alertmanager for each (with the route
# docs/monitoring.md gives) and a webhook receiver of this test's own. Every daemon listens on
# 127.0.0.1 only, on a port of its own: the containers share the host's
# network namespace and nothing else. It breaks and repairs the library, lets
# one run fail, stops a timer, upgrades, removes and purges, retires two
# hosts, reboots one, and prints the timeline, each figure against its
# target; the table is kept in build/alerting/table.md (build/alerting-trixie/).
# Everything it started
# is stopped and removed at the end, however it ends.
#
#   proofs/alerting.sh [--fast] [--record] [--release bookworm|trixie|sid] DEB...
#       (cephfs-probe's and cephfs-probe-prometheus's)
#
# --fast divides every interval by 4: the timer, the rules' durations,
# Prometheus's scrape and evaluation and Alertmanager's grouping; its figures
# are held to the targets divided by 4, with twice the slack. --record writes
# the table to docs/figures/alerting.md, when every row passed.
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
say() { printf 'alerting: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
((EUID == 0)) || die "run it as root: mmdebstrap and systemd-nspawn make and boot the roots as root"
fast=0 record=0 release=bookworm
while [[ ${1:-} == --* ]]; do
    case $1 in
    --fast) fast=1 ;;
    --record) record=1 ;;
    --release) release=${2:-}; shift ;;
    *) die "unknown option $1" ;;
    esac
    shift
done
(($# == 2)) || die "usage: proofs/alerting.sh [--fast] [--record] [--release bookworm|trixie|sid] CEPHFS-PROBE-DEB CEPHFS-PROBE-PROMETHEUS-DEB"
# The hosts' release, which must boot here, and the server's. Unstable's
# systemd refuses this host's cgroup v1: its server runs its daemons as
# Debian's units start them, with no systemd, beside Debian 13's hosts.
hosts_release=$release booted_server=1 server_options=()
case $release in
bookworm) release_name="Debian 12" ;;
trixie) release_name="Debian 13" ;;
sid)
    release_name="unstable (server, unbooted) and Debian 13 (hosts)" hosts_release=trixie booted_server=0
    # The mirror serves unstable past its Release file's Valid-Until.
    server_options=(--aptopt='Acquire::Check-Valid-Until "false"')
    ;;
*) die "no alerting proof for $release: bookworm, trixie or sid" ;;
esac
debs=()
for deb in "$@"; do debs+=("$(realpath -e "$deb")"); done
# The whole run's bound; every wait below has its own, well inside it.
limit=$((fast ? 1200 : 3000))
started_at=$SECONDS

work=$PWD/build/alerting
[[ $release == bookworm ]] || work+=-$release
nodes=(break blip stale upgrade purge reboot)
hosts=("${nodes[@]}" server)

# ---- Intervals: the packaged ones, or a quarter of them ----
# The timer's, from the packaged unit itself: its period and random delay, in
# whole seconds.
timer_unit=$(dpkg-deb --fsys-tarfile "${debs[1]}" | tar -xOf - --wildcards '*/systemd/system/cephfs-probe-textfile.timer')
timer_setting() {
    local value
    value=$(sed -n "s/^$1=\([0-9]*\)s\{0,1\}$/\1/p" <<<"$timer_unit" | tail -n 1)
    [[ -n $value ]] || die "the packaged timer has no $1= in whole seconds"
    echo "$value"
}
period=$(timer_setting OnUnitActiveSec) spread=$(timer_setting RandomizedDelaySec)
if ((fast)); then
    scale=4 scrape=2s upstream_scrape=15s group=(group_wait: 8s group_interval: 15s)
else
    scale=1 scrape=15s upstream_scrape=1m group=(group_wait: 30s group_interval: 1m)
fi
timer=$((period / scale)) timer_spread=$((spread / scale))
# A target in seconds of the full form, as this form holds it: divided by the
# scale, with twice the slack when shortened.
target() { echo $(($1 / scale)); }
bound() { echo $(($1 * (fast ? 2 : 1) / scale)); }

# ---- Containers ----
pids=$work/pids
leader() { cat "$work/leader.$1"; }
inside() {
    local host=$1
    shift
    nsenter --target "$(leader "$host")" --all --root --wd -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
# shellcheck source=cgroup.sh
. proofs/cgroup.sh
# shellcheck source=../tests/lib.sh
. tests/lib.sh
# Each wait reads six containers and a server: twice a second is enough.
poll_every=0.5
boot() {
    local host=$1 nspawn found=
    (
        enter_cgroup "cephfs-probe-alerting.$$" "$host"
        if [[ $host == server ]] && ((!booted_server)); then
            exec systemd-nspawn --quiet --keep-unit --register=no --machine="cephfs-$host" -D "$work/$host" /usr/local/bin/serve
        fi
        exec systemd-nspawn --quiet -b --keep-unit --register=no --machine="cephfs-$host" -D "$work/$host"
    ) >>"$work/console.$host.log" 2>&1 </dev/null &
    nspawn=$!
    echo "$nspawn" >>"$pids"
    echo "$nspawn" >"$work/nspawn.$host"
    found=$(container_init "$nspawn") || die "$host did not start"
    echo "$found" >"$work/leader.$host"
    [[ $host == server ]] && ((!booted_server)) && return
    [[ -n $(booted_state "$found") ]] || die "$host did not finish booting in $booted_within s"
}
halt() {
    [[ -f $work/nspawn.$1 ]] || return 0
    power_off "$(cat "$work/nspawn.$1")" "$(leader "$1")"
    rm -f "$work/nspawn.$1"
}
cleanup() {
    local host pid halting=()
    # All at once: one at a time, seven would outlast an interrupted CI run's
    # grace. Reaped only.
    for host in "${hosts[@]}"; do
        halt "$host" &
        halting+=($!)
    done
    ((${#halting[@]} == 0)) || wait "${halting[@]}" 2>/dev/null || true
    if [[ -f $pids ]]; then
        while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$pids"
    fi
    if [[ -n ${watchdog:-} ]]; then kill "$watchdog" 2>/dev/null || true; fi
    for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    remove_cgroups "cephfs-probe-alerting.$$"
    for host in "${hosts[@]}" base; do
        [[ -d $work/$host ]] || continue
        awk -v d="$work/$host" 'index($5, d) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo &&
            die "$work/$host still has mounts; not removing it"
        rm -rf --one-file-system "${work:?}/$host"
    done
    rm -f "$pids"
}
# What an earlier run left is only removed: its process ids may be others' now.
rm -f "$work"/nspawn.* "$pids"
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cleanup
mkdir -p "$work"
# Ended by the cleanup, by its id: it ends its own sleep, so that neither shell
# reports a killed job.
(
    sleeper=
    trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
    sleep "$limit" &
    sleeper=$!
    wait "$sleeper" && say "over $limit s: stopping everything" && kill -TERM $$
) &
watchdog=$!
disown "$watchdog"
rm -f "$work"/*.log "$work"/rows.* "$work"/events "$work/table.md"

# ---- Ports: eleven free ones on loopback ----
listening() {
    local hex
    awk 'NR > 1 && $4 == "0A" { split($2, a, ":"); print a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null |
        while read -r hex; do echo $((16#$hex)); done
}
# Each release's run in a third of the range of its own, so that CI's runs
# of all at once never pick the same ports; all of it below the kernel's
# ephemeral ports, which an outgoing connection could take while a host is
# down and its node_exporter then fail to bind as it boots again.
ephemeral=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
third=$(((ephemeral - 10000) / 3))
((third > 100)) || die "too few ports below the ephemeral range ($ephemeral)"
declare -A thirds=([bookworm]=10000 [trixie]=$((10000 + third)) [sid]=$((10000 + 2 * third)))
for _ in $(seq 20); do
    base=$((thirds[$release] + RANDOM % (third - 11)))
    busy=$(listening | awk -v b="$base" '$1 >= b && $1 < b + 11' | head -n 1)
    [[ -z $busy ]] && break
done
declare -A port
i=0
for host in "${nodes[@]}"; do port[$host]=$((base + i)); i=$((i + 1)); done
prometheus_port=$((base + 6)) alertmanager_port=$((base + 7)) webhook_port=$((base + 8))
# The second pair: upstream's defaults.
upstream_port=$((base + 9)) upstream_alertmanager_port=$((base + 10))
declare -A instance
for host in "${nodes[@]}"; do instance[$host]=127.0.0.1:${port[$host]}; done

# ---- Roots: one for the hosts, copied six times, and the server's ----
mirror=$(proofs/root.sh archive)
say "$release_name roots: the hosts' (node_exporter, libcephfs2) and the server's (Prometheus, Alertmanager)"
mmdebstrap --variant=apt --include=systemd,systemd-sysv,dbus,prometheus-node-exporter,libcephfs2 \
    "$hosts_release" "$work/base" "$mirror" >"$work/mmdebstrap-base.log" 2>&1 &
base_job=$!
mmdebstrap --variant=apt "${server_options[@]}" \
    --include=systemd,systemd-sysv,dbus,prometheus,prometheus-alertmanager,python3,curl,jq \
    "$release" "$work/server" "$mirror" >"$work/mmdebstrap-server.log" 2>&1 &
server_job=$!
wait "$base_job" || { tail -n 20 "$work/mmdebstrap-base.log" >&2; die "mmdebstrap failed"; }
wait "$server_job" || { tail -n 20 "$work/mmdebstrap-server.log" >&2; die "mmdebstrap failed"; }

version=$(dpkg-deb -f "${debs[1]}" Version)
upgraded=$version+upgrade
mkdir -p "$work/base/debs/upgrade"
cp "${debs[@]}" "$work/base/debs/"
# The upgrade: the same collector package, with a higher version.
dpkg-deb -R "${debs[1]}" "$work/repack"
sed -i "s/^Version: .*/Version: $upgraded/" "$work/repack/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/repack" "$work/base/debs/upgrade/" >/dev/null
rm -rf "$work/repack"
: >"$work/base/etc/machine-id"
for host in "${nodes[@]}"; do
    cp -a "$work/base" "$work/$host"
    echo "cephfs-$host" >"$work/$host/etc/hostname"
    echo "ARGS=\"--web.listen-address=127.0.0.1:${port[$host]}\"" >>"$work/$host/etc/default/prometheus-node-exporter"
    if ((fast)); then
        # An empty setting clears every one of the timer's times, so the run
        # at start is named again.
        mkdir -p "$work/$host/etc/systemd/system/cephfs-probe-textfile.timer.d"
        printf '[Timer]\nOnUnitActiveSec=\nOnActiveSec=0\nOnUnitActiveSec=%ss\nRandomizedDelaySec=%s\n' "$timer" "$timer_spread" \
            >"$work/$host/etc/systemd/system/cephfs-probe-textfile.timer.d/fast.conf"
    fi
done
rm -rf --one-file-system "$work/base"

server=$work/server
: >"$server/etc/machine-id"
echo cephfs-server >"$server/etc/hostname"
echo "ARGS=\"--web.listen-address=127.0.0.1:$prometheus_port --web.enable-admin-api\"" >>"$server/etc/default/prometheus"
echo "ARGS=\"--web.listen-address=127.0.0.1:$alertmanager_port --cluster.listen-address=\"" \
    >>"$server/etc/default/prometheus-alertmanager"
rules=$server/etc/prometheus/cephfs-probe.rules.yml
dpkg-deb --fsys-tarfile "${debs[1]}" | tar -xOf - ./usr/share/cephfs-probe-prometheus/cephfs-probe.rules.yml >"$rules"
if ((fast)); then
    sed -i -e 's/for: 2m$/for: 30s/' -e 's/for: 1m$/for: 15s/' -e 's/> 2 \* 60$/> 30/' "$rules"
    ! grep -Eq 'for: [0-9]+m$|\* 60$' "$rules" || die "the rules' durations are not the ones this test shortens"
else
    dpkg-deb --fsys-tarfile "${debs[1]}" | tar -xOf - ./usr/share/cephfs-probe-prometheus/cephfs-probe.rules.yml |
        cmp -s - "$rules" || die "the rules are not the packaged ones"
fi
# A server's configuration: its scrape and evaluation interval (none:
# upstream's own defaults), and its Alertmanager's port.
prometheus_config() {
    [[ -z $1 ]] || printf 'global:\n  scrape_interval: %s\n  evaluation_interval: %s\n' "$1" "$1"
    printf 'alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: ["127.0.0.1:%s"]\n' "$2"
    printf 'rule_files:\n  - /etc/prometheus/cephfs-probe.rules.yml\n'
    printf 'scrape_configs:\n  - job_name: node\n    static_configs:\n      - targets:\n'
    for host in "${nodes[@]}"; do printf '          - "%s"\n' "${instance[$host]}"; done
}
# An Alertmanager's: the route the docs give, to the webhook, at a path that
# names the server.
alertmanager_config() {
    printf 'route:\n  receiver: webhook\n  group_by: [alertname]\n'
    printf '  %s %s\n' "${group[@]}"
    printf 'receivers:\n  - name: webhook\n    webhook_configs:\n      - url: "http://127.0.0.1:%s/%s"\n        send_resolved: true\n' "$webhook_port" "$1"
}
prometheus_config "$scrape" "$alertmanager_port" >"$server/etc/prometheus/prometheus.yml"
prometheus_config "$( ((fast)) && echo "$upstream_scrape")" "$upstream_alertmanager_port" >"$server/etc/prometheus/upstream.yml"
alertmanager_config "" >"$server/etc/prometheus/alertmanager.yml"
alertmanager_config upstream >"$server/etc/prometheus/alertmanager-upstream.yml"
# The second pair runs as Debian's units run the first (as prometheus, in a
# state directory systemd makes it), from units of its own.
printf '[Service]\nUser=prometheus\nStateDirectory=prometheus-upstream\nExecStart=/usr/bin/prometheus --config.file=/etc/prometheus/upstream.yml --storage.tsdb.path=/var/lib/prometheus-upstream --web.listen-address=127.0.0.1:%s\n[Install]\nWantedBy=multi-user.target\n' \
    "$upstream_port" >"$server/etc/systemd/system/prometheus-upstream.service"
printf '[Service]\nUser=prometheus\nStateDirectory=alertmanager-upstream\nExecStart=/usr/bin/prometheus-alertmanager --config.file=/etc/prometheus/alertmanager-upstream.yml --storage.path=/var/lib/alertmanager-upstream --web.listen-address=127.0.0.1:%s --cluster.listen-address=\n[Install]\nWantedBy=multi-user.target\n' \
    "$upstream_alertmanager_port" >"$server/etc/systemd/system/alertmanager-upstream.service"
# The receiver logs each alert of each notification: when, its status, its
# name and its host. The poller logs Prometheus's alerts once a second.
cat >"$server/usr/local/bin/webhook" <<'EOF'
#!/usr/bin/python3
import http.server, json, sys, time
class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        now = time.time()
        name = self.path.strip("/")
        with open(f"/var/log/webhook{'-' + name if name else ''}.log", "a") as log:
            for alert in json.loads(body).get("alerts", []):
                labels = alert.get("labels", {})
                log.write(f"{now:.3f} {alert.get('status')} {labels.get('alertname')} {labels.get('instance')}\n")
        self.send_response(200)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Receiver).serve_forever()
EOF
cat >"$server/usr/local/bin/poll-alerts" <<'EOF'
#!/bin/bash
# One line a second: the time, then each alert as NAME/INSTANCE/STATE, in
# the log named.
while :; do
    now=$(date +%s.%N)
    alerts=$(curl -sf --max-time 2 "http://127.0.0.1:$1/api/v1/alerts" |
        jq -r '.data.alerts[] | "\(.labels.alertname)/\(.labels.instance)/\(.state)"' | paste -sd ' ') &&
        echo "$now $alerts" >>"/var/log/$2.log"
    sleep 1
done
EOF
chmod 755 "$server/usr/local/bin/webhook" "$server/usr/local/bin/poll-alerts"
printf '[Service]\nExecStart=/usr/local/bin/webhook %s\n[Install]\nWantedBy=multi-user.target\n' "$webhook_port" \
    >"$server/etc/systemd/system/webhook.service"
for unit in poll-alerts:"$prometheus_port alerts" poll-upstream:"$upstream_port alerts-upstream"; do
    printf '[Service]\nExecStart=/usr/local/bin/poll-alerts %s\n[Install]\nWantedBy=multi-user.target\n' "${unit#*:}" \
        >"$server/etc/systemd/system/${unit%%:*}.service"
done
for unit in webhook poll-alerts poll-upstream prometheus-upstream alertmanager-upstream; do
    ln -s "/etc/systemd/system/$unit.service" "$server/etc/systemd/system/multi-user.target.wants/"
done
# Unbooted, the server's first process starts what those units and Debian's
# own start, as they start it: each as its unit's user, in its state
# directory, with its unit's command line and the ARGS of /etc/default. It
# ends them all when the container is powered off.
cat >"$server/usr/local/bin/serve" <<'EOF'
#!/bin/bash
trap 'kill $(jobs -p) 2>/dev/null; wait; exit 0' RTMIN+4 TERM INT
# Where Debian's units leave their daemons: a relative default is relative to it.
cd /var/lib/prometheus
start() {
    local user=$1
    shift
    if [[ $user == root ]]; then "$@" & else runuser -u "$user" -- "$@" & fi
}
ARGS=
. /etc/default/prometheus
start prometheus /usr/bin/prometheus $ARGS
ARGS=
. /etc/default/prometheus-alertmanager
start prometheus /usr/bin/prometheus-alertmanager $ARGS
for unit in prometheus-upstream alertmanager-upstream webhook poll-alerts poll-upstream; do
    file=/etc/systemd/system/$unit.service
    user=$(sed -n 's/^User=//p' "$file")
    state=$(sed -n 's/^StateDirectory=//p' "$file")
    if [[ -n $state ]]; then
        mkdir -p "/var/lib/$state"
        chown "${user:-root}:" "/var/lib/$state"
    fi
    read -ra command <<<"$(sed -n 's/^ExecStart=//p' "$file")"
    start "${user:-root}" "${command[@]}"
done
while :; do wait; done
EOF
chmod 755 "$server/usr/local/bin/serve"

say "booting seven containers"
jobs_run=()
for host in "${hosts[@]}"; do
    boot "$host" &
    jobs_run+=($!)
done
for job in "${jobs_run[@]}"; do wait "$job" || die "a container did not boot"; done
for host in "${hosts[@]}"; do [[ -s $work/leader.$host ]] || die "$host did not boot"; done

# ---- Readings ----
now() { date +%s.%N; }
# A metric from a host's file, or nothing.
from_file() { sed -n "s/^$2 //p" "$work/$1/var/lib/prometheus/node-exporter/cephfs_probe.prom" 2>/dev/null || true; }
# The seconds from $1 to $2, to one decimal.
since() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
# Waits for the next run on a host: its file's time stamp changes.
next_run() {
    local before
    before=$(from_file "$1" cephfs_probe_last_run_timestamp_seconds)
    until_true "$(bound 150)" ran_since "$1" "$before"
}
ran_since() { [[ $(from_file "$1" cephfs_probe_last_run_timestamp_seconds) != "${2:-}" && -n $(from_file "$1" cephfs_probe_last_run_timestamp_seconds) ]]; }
ran_after() { awk -v a="$(from_file "$1" cephfs_probe_last_run_timestamp_seconds)" -v t="$2" 'BEGIN { exit !(a != "" && a + 0 > t + 0) }'; }
file_shows() { [[ $(from_file "$1" "$2") == "$3" ]]; }
# Which server's readings: Debian's, or with view=-upstream, upstream's.
view=
# The first time after T that Prometheus's poll shows (or, with !, no longer
# shows) ALERT for a host in STATE; nothing when it has not.
alert_seen() {
    awk -v t="$1" -v k="$2/${instance[$3]}/" -v s="$4" '
        $1 < t { next }
        {
            hit = 0
            for (i = 2; i <= NF; i++) if ((s == "!" && index($i, k) == 1) || $i == k s) hit = 1
        }
        (s == "!" && !hit) || (s != "!" && hit) { print $1; found = 1; exit }
        END { exit !found }' "$server/var/log/alerts$view.log" 2>/dev/null
}
webhook_log() { cat "$server/var/log/webhook$view.log" 2>/dev/null || true; }
webhook_seen() {
    local t=$1 status=$2 name=$3 host=$4
    awk -v t="$t" -v s="$status" -v n="$name" -v i="${instance[$host]}" \
        '$1 >= t && $2 == s && $3 == n && $4 == i { print $1; found = 1; exit } END { exit !found }' \
        "$server/var/log/webhook$view.log" 2>/dev/null
}
# Waits for an alert_seen or webhook_seen reading, up to SECONDS; prints it.
wait_seen() {
    local seconds=$1 t=$SECONDS
    shift
    until "$@" 2>/dev/null; do
        ((SECONDS - t < seconds)) || return 1
        sleep 1
    done
}
# A row of host HOST's table: what, seen, target, and a verdict: pass when
# the seconds seen are within the bound, when given 0 as the fifth field, or
# when given = there and what was seen is the target.
row() {
    local host=$1 what=$2 seen=$3 wanted=$4 verdict=${5:-}
    if [[ $verdict == = ]]; then
        verdict=1
        [[ $seen == "$wanted" ]] && verdict=0
    fi
    [[ -n $verdict ]] || verdict=$(awk -v s="$seen" -v b="$6" 'BEGIN { print (s != "" && s + 0 <= b + 0) ? 0 : 1 }')
    if ((verdict == 0)); then verdict=pass; else verdict=FAIL; fi
    printf '| %s | %s | %s | %s | %s |\n' "$host" "$what" "${seen:-none}" "$wanted" "$verdict" >>"$work/rows.$host"
}
# A timed row: the seconds from T0 to a reading, against a target of the full form.
timed() {
    local host=$1 what=$2 t0=$3 full=$4 reading=$5
    if [[ -n $reading ]]; then
        row "$host" "$what" "$(since "$t0" "$reading") s" "≤ $(target "$full") s" "" "$(bound "$full")"
    else
        row "$host" "$what" "" "≤ $(target "$full") s" 1
    fi
}
# The service's state, its last run's result and exit status in one reading:
# three readings let the timer start a run between them.
service_state() {
    inside "$1" systemctl show -p ActiveState -p Result -p ExecMainStatus cephfs-probe-textfile.service |
        awk -F= '{ v[$1] = $2 } END { printf "%s, %s, exit %s", v["ActiveState"], v["Result"], v["ExecMainStatus"] }'
}
service_idle() { [[ $(service_state "$1") == inactive,* ]]; }
# The state once a run has ended: the one reading that showed it inactive.
service_row() {
    local seen t=$SECONDS
    seen=$(service_state "$1")
    while [[ $seen != inactive,* ]] && ((SECONDS - t < 30)); do
        sleep 0.5
        seen=$(service_state "$1")
    done
    row "$1" "$2" "$seen" "inactive, success, exit 0" =
}
library() { inside "$1" sh -c 'dpkg -L libcephfs2 | grep "/libcephfs\.so\.2$"'; }

# ---- Install, on every host at once ----
say "installing the packages on six hosts"
jobs_run=()
for host in "${nodes[@]}"; do
    (
        t=$(now)
        inside "$host" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y \
            "/debs/$(basename "${debs[0]}")" "/debs/$(basename "${debs[1]}")" >"$work/install.$host.log" 2>&1 ||
            { row "$host" "install" "apt-get failed" "installed" 1; exit; }
        done_at=$(now)
        row "$host" "timer after install" "$(inside "$host" systemctl is-enabled cephfs-probe-textfile.timer), $(inside "$host" systemctl is-active cephfs-probe-textfile.timer)" \
            "enabled, active" =
        until_true 120 ran_after "$host" "$t" || true
        # apt's own time is in this one: it is not divided in the fast form.
        timed "$host" "first run after install, from apt-get's start" "$t" $((30 * scale)) \
            "$(ran_after "$host" "$t" && from_file "$host" cephfs_probe_last_run_timestamp_seconds)"
        service_row "$host" "the service after its first run"
        : "$done_at"
    ) &
    jobs_run+=($!)
done
wait "${jobs_run[@]}"
# Every host healthy in Prometheus before anything breaks.
# Bounds for a hang, far past a loaded machine's slowest answer and start:
# on two cores that stress-ng shared, a 2 s query and 180 s were not enough.
healthy() {
    [[ $(inside server curl -sf --max-time 30 "http://127.0.0.1:$1/api/v1/query" \
        --data-urlencode 'query=count(cephfs_probe_library_usable == 1)' | inside server jq -r '.data.result[0].value[1] // 0') == "${#nodes[@]}" ]]
}
for port in "$prometheus_port" "$upstream_port"; do
    if ! until_true 600 healthy "$port"; then
        # Each target's health and last error, for CI's log: the work
        # directory goes with the run.
        inside server curl -s --max-time 30 "http://127.0.0.1:$port/api/v1/targets" |
            inside server jq -r '.data.activeTargets[] | "  \(.labels.instance) \(.health) \(.lastError)"' >&2 || true
        die "Prometheus on $port did not see six healthy hosts in 600 s"
    fi
done
say "six hosts healthy in both Prometheus servers; breaking things"

# ---- The scenarios, one a host, side by side ----
scenario_break() {
    local h=break lib t0 t1 seen
    lib=$(library $h)
    next_run $h
    t0=$(now)
    inside $h mv "$lib" /root/libcephfs.so.2
    until_true "$(bound 150)" file_shows $h cephfs_probe_exit_status 127 || true
    timed $h "library moved away → the collector records 127" "$t0" 75 \
        "$(file_shows $h cephfs_probe_exit_status 127 && stat -c %.3Y "$work/$h/var/lib/prometheus/node-exporter/cephfs_probe.prom")"
    seen=$(wait_seen "$(bound 600)" alert_seen "$t0" CephFSClientLibraryUnusable $h firing) || seen=
    timed $h "→ CephFSClientLibraryUnusable firing" "$t0" 270 "$seen"
    seen=$(wait_seen "$(bound 600)" webhook_seen "$t0" firing CephFSClientLibraryUnusable $h) || seen=
    timed $h "→ the webhook has it" "$t0" 300 "$seen"
    seen=$(view=-upstream wait_seen "$(bound 600)" alert_seen "$t0" CephFSClientLibraryUnusable $h firing) || seen=
    timed $h "→ firing under upstream's defaults ($upstream_scrape scrape and evaluation)" "$t0" 270 "$seen"
    seen=$(view=-upstream wait_seen "$(bound 600)" webhook_seen "$t0" firing CephFSClientLibraryUnusable $h) || seen=
    timed $h "→ the webhook has it from upstream's" "$t0" 300 "$seen"
    # The repair lands just after a run too: the longest wait for the next.
    next_run $h
    t1=$(now)
    inside $h mv /root/libcephfs.so.2 "$lib"
    until_true "$(bound 150)" file_shows $h cephfs_probe_library_usable 1 || true
    seen=$(wait_seen "$(bound 600)" alert_seen "$t1" CephFSClientLibraryUnusable $h '!') || seen=
    timed $h "library back → resolved in Prometheus" "$t1" 300 "$seen"
    seen=$(wait_seen "$(bound 900)" webhook_seen "$t1" resolved CephFSClientLibraryUnusable $h) || seen=
    timed $h "→ resolved at the webhook (Alertmanager's group_interval after)" "$t1" 600 "$seen"
    seen=$(view=-upstream wait_seen "$(bound 600)" alert_seen "$t1" CephFSClientLibraryUnusable $h '!') || seen=
    timed $h "→ resolved in upstream's" "$t1" 300 "$seen"
    inside $h journalctl -u cephfs-probe-textfile.service -o short-iso --no-pager >"$work/journal.$h.log" 2>&1 || true
}
# The file's time stamp, and when the run that wrote it ended.
written() { stat -c %.3Y "$work/$1/var/lib/prometheus/node-exporter/cephfs_probe.prom" 2>/dev/null; }
scenario_blip() {
    local h=blip lib t0 window bad bad_at good_at served try
    lib=$(library $h)
    # One bad run is one served for at most the timer's longest gap (40 s),
    # and a second more. A machine so loaded that the good run after it
    # comes later has made two bad runs' worth of it: that try does not
    # count, and the next one is made, up to three.
    for try in 1 2 3; do
        next_run $h
        t0=$(now)
        inside $h mv "$lib" /root/libcephfs.so.2
        next_run $h
        bad_at=$(written $h)
        inside $h mv /root/libcephfs.so.2 "$lib"
        bad=$(from_file $h cephfs_probe_exit_status)
        next_run $h
        good_at=$(written $h)
        served=$(since "$bad_at" "$good_at")
        awk -v s="$served" -v m="$(((40 + 1) * 1000 / scale))" 'BEGIN { exit !(s * 1000 <= m) }' && break
        say "blip: the bad run was served for $served s, over the timer's longest gap: try $try again"
        window=$(bound 300)
        sleep "$window"
    done
    window=$(bound 300)
    sleep "$window"
    local v fired pending verdict under
    for v in "" -upstream; do
        under=
        [[ -z $v ]] || under=", under upstream's defaults"
        fired=no
        view=$v alert_seen "$t0" CephFSClientLibraryUnusable $h firing >/dev/null && fired="firing in Prometheus"
        view=$v webhook_seen "$t0" firing CephFSClientLibraryUnusable $h >/dev/null && fired="$fired, at the webhook"
        pending=$(awk -v t="$t0" -v k=" CephFSClientLibraryUnusable/${instance[$h]}/pending" \
            '$1 >= t && index($0, k) { n++ } END { print n + 0 }' "$server/var/log/alerts$v.log" 2>/dev/null)
        verdict=1
        [[ $bad == 127 && $fired == no ]] && verdict=0
        row $h "one bad run (exit $bad, served $served s, try $try) → no page, for $window s after$under" \
            "pending in $pending polls, firing: $fired" "never firing" "$verdict"
    done
}
scenario_stale() {
    local h=stale last seen
    next_run $h
    inside $h systemctl stop cephfs-probe-textfile.timer
    last=$(from_file $h cephfs_probe_last_run_timestamp_seconds)
    seen=$(wait_seen "$(bound 600)" alert_seen "$last" CephFSProbeStale $h firing) || seen=
    timed $h "timer stopped → CephFSProbeStale firing, after the last run" "$last" 270 "$seen"
    seen=$(wait_seen "$(bound 600)" webhook_seen "$last" firing CephFSProbeStale $h) || seen=
    timed $h "→ the webhook has it" "$last" 300 "$seen"
    local t1
    t1=$(now)
    inside $h systemctl start cephfs-probe-textfile.timer
    seen=$(wait_seen "$(bound 300)" alert_seen "$t1" CephFSProbeStale $h '!') || seen=
    timed $h "timer started → resolved in Prometheus" "$t1" 60 "$seen"
}
# The names of the host's cephfs_probe_* series that Prometheus has now.
series_of() {
    inside server curl -sf --max-time 2 "http://127.0.0.1:$prometheus_port/api/v1/query" \
        --data-urlencode "query=group by (__name__) ({__name__=~\"cephfs_probe_.+\",instance=\"${instance[$1]}\"})" |
        inside server jq -r '[.data.result[].metric.__name__] | sort | join(" ") | if . == "" then "no cephfs_probe_* series" else . end'
}
serves() { [[ $(series_of "$1") == "$2" ]]; }
scenario_upgrade() {
    local h=upgrade t0 done_at seen
    next_run $h
    t0=$(now)
    inside $h env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y \
        "/debs/upgrade/cephfs-probe-prometheus_${upgraded}_$(dpkg-deb -f "${debs[1]}" Architecture).deb" >"$work/upgrade.$h.log" 2>&1 ||
        { row $h "upgrade" "apt-get failed" "upgraded" 1; return; }
    done_at=$(now)
    row $h "timer after upgrade" "$(inside $h systemctl is-enabled cephfs-probe-textfile.timer), $(inside $h systemctl is-active cephfs-probe-textfile.timer)" \
        "enabled, active" =
    until_true "$(bound 150)" ran_after $h "$t0" || true
    # apt's own time is in this one: it is not divided in the fast form.
    timed $h "upgraded → the new collector's first run, from apt-get's start" "$t0" $((30 * scale)) \
        "$(ran_after $h "$t0" && from_file $h cephfs_probe_last_run_timestamp_seconds)"
    service_row $h "the service after its first run on $upgraded"
    : "$done_at"
    # A while on the upgraded version, then the package removed: no page before.
    sleep "$(bound 120)"
    local t1
    t1=$(now)
    inside $h env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 remove -y cephfs-probe-prometheus \
        >"$work/remove.$h.log" 2>&1 || { row $h "remove" "apt-get failed" "removed" 1; return; }
    local pages
    pages=$(webhook_log |
        awk -v a="$t0" -v b="$t1" -v i="${instance[$h]}" '$1 >= a && $1 < b && $4 == i { n++ } END { print n + 0 }')
    row $h "upgrade → no page until the remove" "$pages pages" "0 pages" =
    # Removed, not purged: the package's own file stays, and says so.
    until_true "$(bound 60)" serves $h cephfs_probe_expected || true
    row $h "removed → what Prometheus serves of the host" "$(series_of $h)" "cephfs_probe_expected" =
    seen=$(wait_seen "$(bound 600)" alert_seen "$t1" CephFSProbeMissing $h firing) || seen=
    timed $h "→ CephFSProbeMissing firing" "$t1" 270 "$seen"
    seen=$(wait_seen "$(bound 600)" webhook_seen "$t1" firing CephFSProbeMissing $h) || seen=
    timed $h "→ the webhook has it" "$t1" 300 "$seen"
    # Retired by purging, as the docs say: the alert ends, on every server.
    local t2
    t2=$(now)
    inside $h env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 purge -y cephfs-probe-prometheus \
        >"$work/purge.$h.log" 2>&1 || { row $h "purge" "apt-get failed" "purged" 1; return; }
    seen=$(wait_seen "$(bound 300)" alert_seen "$t2" CephFSProbeMissing $h '!') || seen=
    timed $h "retired: purged → Missing resolved in Prometheus" "$t2" 60 "$seen"
    seen=$(wait_seen "$(bound 600)" webhook_seen "$t2" resolved CephFSProbeMissing $h) || seen=
    timed $h "→ the webhook has it resolved" "$t2" 150 "$seen"
}
scenario_purge() {
    local h=purge t0 pages
    # Retired on purpose: purged, with no silence and nothing on the server.
    t0=$(now)
    inside $h env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 purge -y cephfs-probe-prometheus cephfs-probe \
        >"$work/purge.$h.log" 2>&1 || { row $h "purge" "apt-get failed" "purged" 1; return; }
    until_true "$(bound 60)" serves $h "no cephfs_probe_* series" || true
    row $h "purged → what Prometheus serves of the host" "$(series_of $h)" "no cephfs_probe_* series" =
    # Well past the rule's 2 minutes and group_wait. Between dpkg's remove
    # and its purge the collector's file is gone and the package's is not:
    # a scrape then may see the alert pending, never for its 2 minutes.
    sleep "$(bound 240)"
    local state=none
    if alert_seen "$t0" CephFSProbeMissing $h firing >/dev/null; then
        state="CephFSProbeMissing firing"
    fi
    pages=$(webhook_log | awk -v a="$t0" -v i="${instance[$h]}" '$1 >= a && $4 == i { n++ } END { print n + 0 }')
    row $h "retired by the purge → alerts firing in Prometheus / pages" "$state, $pages pages" "none, 0 pages" =
}
scenario_reboot() {
    local h=reboot before up_at fresh_at lines
    next_run $h
    next_run $h
    # systemd's own complaints about the container are counted apart: it
    # gives the service no CAP_NET_ADMIN for its network namespace (systemd
    # 252 cannot configure its loopback; 257 makes none), and its cgroups are
    # the host's hybrid ones, now and then in a race.
    local network='^Failed to configure loopback network device|PrivateNetwork=yes is configured, but .* lack privileges for network namespace'
    local container="$network|compat systemd cgroup|Failed to kill control group"
    inside $h journalctl -u cephfs-probe-textfile.service -p info -q --no-pager -o cat >"$work/journal.$h.log" 2>&1 || true
    lines=$(grep -Evc "$container" "$work/journal.$h.log" || true)
    loopback=$(grep -Ec "$container" "$work/journal.$h.log" || true)
    local verdict=1
    ((lines != 0)) || verdict=0
    row $h "healthy runs since install → journal lines at info or above" \
        "$lines, and $loopback of systemd's about the container" "0, and any about the container" "$verdict"
    # The drop-in the docs give for such a container: the host's network,
    # still denied to the service.
    # One run of its own, with the timer stopped and no run going: only its
    # lines come after the journal's cursor.
    local cursor
    inside $h systemctl stop cephfs-probe-textfile.timer
    until_true 60 service_idle $h || true
    inside $h bash -c 'mkdir -p /etc/systemd/system/cephfs-probe-textfile.service.d &&
        printf "[Service]\nPrivateNetwork=no\n" >/etc/systemd/system/cephfs-probe-textfile.service.d/network.conf &&
        systemctl daemon-reload'
    cursor=$(inside $h journalctl -n 1 --show-cursor -q --no-pager -o cat | sed -n 's/^-- cursor: //p')
    inside $h systemctl start cephfs-probe-textfile.service
    loopback=$(inside $h journalctl --after-cursor="$cursor" -u cephfs-probe-textfile.service -q --no-pager -o cat |
        grep -Ec "$network" || true)
    inside $h systemctl start cephfs-probe-textfile.timer
    row $h "the documented PrivateNetwork=no drop-in → loopback lines, usable" "$loopback, $(from_file $h cephfs_probe_library_usable)" "0, 1" \
        =
    before=$(from_file $h cephfs_probe_last_run_timestamp_seconds)
    halt $h
    sleep "$(bound 120)"
    boot $h
    # node_exporter's own answer, from the host: the old file until the run at boot.
    local scraped=
    local t=$SECONDS
    while ((SECONDS - t < $(bound 300))); do
        scraped=$(timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/'"${port[$h]}"' && printf "GET /metrics HTTP/1.0\r\n\r\n" >&3 && cat <&3' 2>/dev/null |
            sed -n 's/^cephfs_probe_last_run_timestamp_seconds //p' | tr -d '\r') || scraped=
        if [[ -n $scraped ]]; then
            [[ -n ${up_at:-} ]] || up_at=$(now)
            if [[ $scraped != "$before" ]]; then fresh_at=$(now); break; fi
        fi
        sleep 0.5
    done
    if [[ -n ${up_at:-} && -n ${fresh_at:-} ]]; then
        timed $h "reboot → node_exporter serves the pre-shutdown file for" "$up_at" 30 "$fresh_at"
    else
        row $h "reboot → a fresh answer" "none" "≤ $(target 30) s" 1
    fi
    sleep "$(bound 120)"
}

jobs_run=()
for host in "${nodes[@]}"; do
    "scenario_$host" &
    jobs_run+=($!)
done
wait "${jobs_run[@]}"

# No host pages but those that should, and none more than its own alert.
expected="break/CephFSClientLibraryUnusable stale/CephFSProbeStale upgrade/CephFSProbeMissing"
pages() {
    for host in "${nodes[@]}"; do
        awk -v i="${instance[$host]}" -v h="$host" '$2 == "firing" && $4 == i { print h "/" $3 }' "$server/var/log/webhook$1.log" 2>/dev/null
    done | sort -u | paste -sd ' '
}
row all "every page the webhook had" "$(pages "")" "$expected" =
# Upstream's server is only timed on the break and the blip: the stale host's
# timer is back, and the upgraded host retired, before its slower page may
# come. So its pages are the break's and, at most, those two.
got=$(pages -upstream)
verdict=1
if [[ " $got " == *" break/CephFSClientLibraryUnusable "* ]] &&
    ! tr ' ' '\n' <<<"$got" | grep -qvxE 'break/CephFSClientLibraryUnusable|stale/CephFSProbeStale|upgrade/CephFSProbeMissing'; then
    verdict=0
fi
row all "every page the webhook had from upstream's" "$got" "the break's, and at most the stale and upgrade hosts'" "$verdict"

# ---- The table ----
{
    commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
    [[ -z $(git status --porcelain 2>/dev/null) ]] || commit="$commit with changes"
    printf '%s, commit %s, %s (%s, %s), %s form: %s\n\n' "$(date -u +%Y-%m-%d)" "$commit" "$release_name" \
        "prometheus $(dpkg-query --admindir="$server/var/lib/dpkg" -W -f='${Version}' prometheus)" \
        "prometheus-alertmanager $(dpkg-query --admindir="$server/var/lib/dpkg" -W -f='${Version}' prometheus-alertmanager)" \
        "$( ((fast)) && echo "fast (every interval divided by 4, said so; targets divided by 4, bounds twice that)" || echo full)" \
        "timer every $timer s + up to $timer_spread s, scrape and evaluation every $scrape (Debian) and every $upstream_scrape (upstream), Alertmanager's group_wait ${group[1]} and group_interval ${group[3]}"
    printf '| host | event | measured | target | verdict |\n|---|---|---|---|---|\n'
    for host in "${nodes[@]}" all; do cat "$work/rows.$host" 2>/dev/null || true; done
} >"$work/table.md"
cat "$work/table.md"
say "done in $((SECONDS - started_at)) s"
! grep -q '| FAIL |$' "$work/table.md" || exit 1
if ((record)); then
    figure=docs/figures/alerting.md
    [[ $release == bookworm ]] || figure=docs/figures/alerting-$release.md
    { printf '### ./build.sh alerting%s%s

' "$( ((fast)) && echo ' --fast')" "$([[ $release == bookworm ]] || echo " $release")"; cat "$work/table.md"; } >"$figure"
    say "$figure rewritten"
fi
