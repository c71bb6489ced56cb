#!/usr/bin/env bash
# A fleet of hosts on one machine, with Debian 12's (--release trixie: 13's) own node_exporter,
# Prometheus (the packaged rules) and Alertmanager (the route
# docs/monitoring.md recommends) and a webhook receiver of its own: a Debian
# root with them and the packages given, and in it proofs/fleet.py as the first
# process of a network and process namespace of its own, so that every address
# is on its own loopback and everything it starts ends with it. Bounded in
# time, and in memory by a cgroup; the root is removed however it ends.
#
#   proofs/fleet.sh [--small] [--record] [--hosts N] [--cost N,N,...] [--work DIR] [--history DAYS] [--rules FILE] [--phases P,...] [--ha|--ha-defaults] [--shards N] [--release bookworm|trixie] DEB...
#
# --small: 25 hosts and every interval divided by 4 (the timer, the rules'
# durations, Prometheus's scrape and evaluation, Alertmanager's grouping),
# as CI runs it. The figures are in DIR/out (build/fleet/out); --record also
# writes them, and the rolling upgrade's timeline, to docs/figures/fleet*.
# --ha: an HA pair of Prometheus servers and two Alertmanagers in a cluster,
# with the settings the installed guide gives (--ha-defaults: the daemons'
# own), and the HA scenarios as phases (ha-break, ha-kill, ha-restart, ha-replace,
# ha-partition); --record then writes docs/figures/fleet-ha.md. --shards N
# (with --ha): N such pairs, each with its hashmod share of the hosts.
# The phase ready is the warm-up (warm) without its 3 minutes' watch of the
# healthy fleet, for runs beside one that watches the same fleet.
# --release trixie: Debian 13's daemons (the record: fleet-ha-trixie.md).
# --cost N,N,...: instead, a fleet of each size, warmed up and measured for
# 10 minutes; the cost at each, and a line through them carried on to 10,000
# and 100,000 hosts, in DIR/out/fleet-cost.md (--record:
# docs/figures/fleet-cost.md).
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
say() { printf 'fleet: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
((EUID == 0)) || die "run it as root: it makes a Debian root and namespaces"

hosts=250 scale=1 options=() work=$PWD/build/fleet record=0 costs='' ha='' shards=1 release=bookworm
while (($#)); do
    case $1 in
    --small) hosts=25 scale=4 ;;
    --record) record=1 ;;
    --hosts) hosts=$2; shift ;;
    --cost) costs=$2; shift ;;
    --work) work=$(realpath -m "$2"); shift ;;
    --history | --rules | --phases) options+=("$1" "$2"); shift ;;
    --shards) options+=("$1" "$2"); shards=$2; shift ;;
    --release) release=$2; shift ;;
    --ha | --ha-defaults) options+=("$1"); ha=$1 ;;
    --*) die "unknown option $1" ;;
    *) break ;;
    esac
    shift
done
(($# >= 2)) || die "usage: proofs/fleet.sh [--small] [--hosts N] [--history DAYS] [--rules FILE] [--phases P,...] DEB..."
((hosts >= 1 && hosts <= 2500)) || die "between 1 and 2500 hosts"
# The whole run's bound, and its memory: about 7 MiB a host (node_exporter's
# proportional share) and 1 GiB for the rest, twice over.
limit=$(((scale == 1 ? 10800 : 2400) + hosts))
memory=$(((1024 + 7 * hosts) * 2))

root=$work/root
out=$work/out
# shellcheck source=cgroup.sh
. proofs/cgroup.sh
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
    trap '' INT TERM
    if [[ -n $memcg ]]; then
        echo $$ >"${memcg%/*}/cgroup.procs" 2>/dev/null || true
        # What this run started and an interrupt left alive (timeout's own
        # process group) is ended, so that neither the root nor the group
        # is left busy: asked once (the fleet then writes what it found),
        # KILLed after 10 s; bounded, as a process in D state may not go.
        local pids i
        for i in $(seq 150); do
            pids=$(cat "$memcg/cgroup.procs" 2>/dev/null) || break
            [[ -n $pids ]] || break
            # shellcheck disable=SC2086 # one id a word
            if ((i == 1)); then kill -TERM $pids; elif ((i > 100)); then kill -KILL $pids; fi 2>/dev/null || true
            sleep 0.1
        done
    fi
    proofs/root.sh remove "$root" || true
    [[ -z $memcg ]] || rmdir "$memcg" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A memory cgroup for the whole run, v1's where the host has it, else v2's:
# what an interrupt leaves of it, the cleanup ends. Each long step runs in
# the background and is waited for, as bash runs a trap only once the
# command in the foreground is done.
enter_memory_cgroup cephfs-probe-fleet "$memory"

proofs/root.sh remove "$root"
rm -rf "$out"
mkdir -p "$work" "$out"
[[ $release == bookworm || $release == trixie ]] || die "--release bookworm or trixie"
proofs/root.sh make "$release" "$root" &
wait "$!"
mkdir -p "$root/fleet/debs" "$root/fleet/out"
cp "$@" "$root/fleet/debs/"
cp proofs/fleet.py "$root/fleet/"
for option in "${options[@]}"; do
    if [[ -f $option ]]; then cp "$option" "$root/fleet/"; fi
done
# Nothing the packages install starts a daemon of its own: the fleet starts them.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
say "installing $release's Prometheus, Alertmanager and node_exporter and the packages in a root"
{ proofs/root.sh run "$root" bash -c 'apt-get -qq update && apt-get -qq install -y --no-install-recommends \
    prometheus prometheus-alertmanager prometheus-node-exporter python3-yaml iproute2 util-linux nftables \
    '"$( ((record)) && echo python3-matplotlib)"' /fleet/debs/*.deb >/dev/null' & wait "$!"; } ||
    die "installing the packages in the root failed"
# shellcheck disable=SC2016 # dpkg-query's own format
versions=$(proofs/root.sh run "$root" dpkg-query -W -f='${Package} ${Version}, ' prometheus prometheus-alertmanager \
    prometheus-node-exporter libcephfs2)
say "${versions%, }"

args=()
for option in "${options[@]}"; do
    if [[ -f $option ]]; then args+=("/fleet/${option##*/}"); else args+=("$option"); fi
done
say "$hosts hosts, every interval divided by $scale; at most $limit s and $memory MiB"
status=0
if [[ -z $costs ]]; then
    timeout --kill-after=30 "$limit" proofs/root.sh isolate "$root" \
        python3 /fleet/fleet.py run /fleet/out "$hosts" "$scale" "${args[@]}" &
    wait "$!" || status=$?
else
    # One fleet for each size, each with a warm-up and then 10 minutes measured.
    for size in ${costs//,/ }; do
        say "cost: $size hosts"
        timeout --kill-after=30 "$limit" proofs/root.sh isolate "$root" \
            python3 /fleet/fleet.py run "/fleet/out/cost-$size" "$size" "$scale" "${args[@]}" --phases warm,cost10 &
        wait "$!" || status=$?
    done
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    proofs/root.sh run "$root" sh -c 'python3 /fleet/fleet.py cost-report /fleet/out/fleet-cost.md "$1" /fleet/out/cost-*/events.jsonl' \
        cost "### What the fleet costs one Prometheus ($(date -u +%F), commit $(git rev-parse --short HEAD)): ${versions%, }" ||
        status=$?
fi
cp -r "$root/fleet/out/." "$out/"
((status != 124)) || say "the run passed its bound of $limit s"
if ((record)) && [[ -n $costs && -s $out/fleet-cost.md ]]; then
    cp "$out/fleet-cost.md" docs/figures/fleet-cost.md
    say "docs/figures/fleet-cost.md rewritten"
fi
if ((record)) && [[ -z $costs && -s $out/rows.json ]]; then
    form=$( ((scale == 1)) && echo "full form: Debian's 15 s scrape and evaluation, the packaged timer and rules" ||
        echo "small form: every interval divided by $scale")
    name=fleet picture=fleet-rolling set_up=
    if [[ -n $ha ]]; then
        name=fleet-ha picture=fleet-ha
        [[ $release == bookworm ]] || name=fleet-ha-$release picture=fleet-ha-$release
        set_up="$( ((shards > 1)) && echo "$shards shards of an HA pair each" || echo "an HA pair") and two Alertmanagers in a cluster, $( [[ $ha == --ha ]] && echo "the guide's settings" || echo "the daemons' defaults"); "
    fi
    commit=$(git rev-parse --short HEAD)
    [[ -z $(git status --porcelain) ]] || commit="$commit with changes"
    proofs/root.sh run "$root" python3 /fleet/fleet.py report /fleet/out "/fleet/out/$name.md" "/fleet/out/$picture.png" \
        "### A fleet of $hosts hosts on one machine ($(date -u +%F), commit $commit): $form; $set_up${versions%, }"
    cp "$root/fleet/out/$name.md" "docs/figures/$name.md"
    cp "$root/fleet/out/$picture.png" "docs/figures/$picture.png"
    say "docs/figures/$name.md and $picture.png rewritten"
fi
# Also called here, not only by the trap: newer shellcheck counts no trap as a call.
cleanup
exit "$status"
