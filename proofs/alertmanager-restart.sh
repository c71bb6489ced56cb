#!/usr/bin/env bash
# A restarted Alertmanager's first notification, with each release's own
# Prometheus and Alertmanager and the guide's HA settings: two shards' servers
# and a cluster of two, Alertmanager a KILLed and started again while one
# server's alerts come an evaluation late (proofs/alertmanager-restart.py says
# how). Debian 12's and 13's Alertmanagers, which have no start delay, send a
# false all-clear every time; unstable's does too without one, and holds its
# first notification back with the guide's --dispatch.start-delay. Each run
# in a root of its release, in a network namespace of its own, bounded in
# time and, by a cgroup, in memory; the roots are removed however it ends.
#
#   proofs/alertmanager-restart.sh [--record] [RELEASE...]   (bookworm trixie sid)
#
# Fails unless each run shows what the guide says of its release. --record
# writes docs/figures/alertmanager-restart.md.
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
say() { printf 'alertmanager-restart: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
((EUID == 0)) || die "run it as root: it makes Debian roots and namespaces"
record=0 releases=()
for argument in "$@"; do
    case $argument in
    --record) record=1 ;;
    bookworm | trixie | sid) releases+=("$argument") ;;
    *) die "usage: proofs/alertmanager-restart.sh [--record] [bookworm|trixie|sid]..." ;;
    esac
done
((${#releases[@]})) || releases=(bookworm trixie sid)
work=$PWD/build/alertmanager-restart
# shellcheck source=cgroup.sh
. proofs/cgroup.sh
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
    trap '' INT TERM
    if [[ -n $memcg ]]; then
        echo $$ >"${memcg%/*}/cgroup.procs" 2>/dev/null || true
        local pids
        pids=$(cat "$memcg/cgroup.procs" 2>/dev/null) || true
        # shellcheck disable=SC2086 # one id a word
        [[ -z $pids ]] || kill -KILL $pids 2>/dev/null || true
    fi
    local release
    for release in "${releases[@]}"; do proofs/root.sh remove "$work/$release" || true; done
    [[ -z $memcg ]] || rmdir "$memcg" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The daemons take about 100 MiB a run; 2 GiB holds them all many times over.
enter_memory_cgroup cephfs-probe-restart 2048

# A root of RELEASE with its Prometheus and Alertmanager; none started by apt.
make_root() {
    local release=$1 root=$work/$1
    proofs/root.sh remove "$root"
    proofs/root.sh make "$release" "$root"
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    proofs/root.sh run "$root" bash -c 'apt-get -qq update && apt-get -qq install -y --no-install-recommends \
        prometheus prometheus-alertmanager python3 iproute2 >/dev/null' >"$work/$release.log" 2>&1 ||
        { tail -n 20 "$work/$release.log" >&2; die "installing $release's daemons failed"; }
    mkdir -p "$root/proof"
    cp proofs/alertmanager-restart.py docs/monitoring.md "$root/proof/"
}
mkdir -p "$work"
rm -f "$work"/*.json "$work"/*.log "$work/table.md"
declare -A job
for release in "${releases[@]}"; do
    make_root "$release" &
    job[$release]=$!
done
for release in "${releases[@]}"; do wait "${job[$release]}" || die "the $release root failed"; done

# Each run: its release, its scenario and its settings: the guide's (with
# unstable, its start delay), or one of them undone to show the fault it mends.
runs=()
for release in "${releases[@]}"; do
    runs+=("$release all-clear guide" "$release duplicate guide")
    [[ $release != sid ]] || runs+=("$release all-clear no-start-delay")
    [[ $release != bookworm ]] || runs+=("$release duplicate default-peer-timeout")
done
declare -A run_job
for run in "${runs[@]}"; do
    read -r release scenario settings <<<"$run"
    options=()
    [[ $release != sid || $settings == no-start-delay ]] || options+=(--start-delay)
    [[ $settings != default-peer-timeout ]] || options+=(--default-peer-timeout)
    # Its own steps are bounded; this bounds the whole, above the sum of
    # those bounds (about 800 s), as a slow machine can use each in turn.
    timeout -s KILL 900 proofs/root.sh isolate "$work/$release" \
        python3 /proof/alertmanager-restart.py "/proof/out/$scenario-$settings" /proof/monitoring.md "$scenario" "${options[@]}" \
        >"$work/$release-$scenario-$settings.json" 2>"$work/$release-$scenario-$settings.log" &
    run_job[$run]=$!
done
status=0
for run in "${runs[@]}"; do wait "${run_job[$run]}" || { say "$run: exit $?"; status=1; }; done
((status == 0)) || { tail -n 20 "$work"/*-*-*.log >&2; die "a run did not finish"; }

table=$(python3 - "$work" "${runs[@]}" <<'EOF'
import json, sys
work, runs = sys.argv[1], sys.argv[2:]
print("| release | packages | scenario | flags | what either Alertmanager sent after a's restart, seconds after a answered"
      " | false all-clears | duplicates | expected | verdict |")
print("|---|---|---|---|---|---|---|---|---|")
failed = 0
for run in runs:
    release, scenario, settings = run.split()
    r = json.load(open(f"{work}/{release}-{scenario}-{settings}.json"))
    sent = "; ".join(f"{n['after it answered']} s via {n['via']}: {n['status']}, firing {','.join(n['firing']) or 'none'},"
                     f" resolved {','.join(n['resolved']) or 'none'}"
                     for n in r.get("notifications after the restart", [])) or "nothing"
    if scenario == "all-clear":
        # The set-up held, or the run shows nothing.
        ready = all(r.get(k) not in (None, False) for k in ("cluster formed", "first page", "h8 resolved at the receiver",
                                                             "peers heard every notification", "answered",
                                                             "h8 (resolved) reached it", "h1 and h2 reached it"))
        delay = "dispatch.start-delay" in r["flags"]
        expected = "0 false all-clears" if delay else "≥ 1 false all-clear: no start delay"
        ok = ready and ((r["false all-clears"] == 0) if delay else (r["false all-clears"] >= 1))
        counts = (str(r.get("false all-clears", "")), "")
    else:
        ready = all(r.get(k) not in (None, False) for k in ("cluster formed", "first page", "peers heard every notification",
                                                             "answered", "a second in the cluster, b first", "h3 named"))
        default = settings == "default-peer-timeout"
        # With the default, a's check and b's send race within gossip's
        # 200 ms: a duplicate shows the fault, none is the race lost.
        expected = "a duplicate when a checks within gossip's 200 ms of b's send" if default else "0 duplicates"
        ok = ready and (default or r["duplicates"] == 0)
        counts = ("", str(r.get("duplicates", "")))
        if default and ok:
            verdict = "shown" if r["duplicates"] >= 1 else "not shown: a checked outside the 200 ms"
    failed += not ok
    flags = ", ".join(f"--{k}={v}" for k, v in r["flags"].items())
    if not (scenario == "duplicate" and settings == "default-peer-timeout" and ok):
        verdict = "pass" if ok else "FAIL" + ("" if ready else " (the set-up did not hold)")
    print(f"| {release} | {r['versions']} | {scenario} | {flags} | {sent} | {counts[0]} | {counts[1]} | {expected} |"
          f" {verdict} |")
sys.exit(1 if failed else 0)
EOF
) || status=$?
printf '%s\n' "$table"
printf '%s\n' "$table" >"$work/table.md"
((status == 0)) || die "a run did not show what the guide says"
if ((record)); then
    commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
    [[ -z $(git status --porcelain 2>/dev/null) ]] || commit="$commit with changes"
    {
        printf "### A restarted Alertmanager's first notifications (%s, commit %s)\n\n" "$(date -u +%Y-%m-%d)" "$commit"
        printf '%s\n' "$table"
    } >docs/figures/alertmanager-restart.md
    say "wrote docs/figures/alertmanager-restart.md"
fi
