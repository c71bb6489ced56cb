#!/usr/bin/env bash
# Installs both packages on this machine as an administrator would, checks
# what they put there, purges them and checks nothing is left; then piuparts
# tries install, removal and purge in a fresh root of this release.
#   tools/package-check.sh DEB...      (cephfs-probe's and cephfs-probe-prometheus's)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# apt takes a path for a file only when it looks like one; NAME/WORD is a release.
debs=()
for deb in "$@"; do debs+=("$(realpath -e "$deb")"); done

say() { printf 'package-check: %s\n' "$*"; }
fail() { say "FAIL: $*" >&2; exit 1; }

metrics=/var/lib/prometheus/node-exporter/cephfs_probe.prom
units=(/usr/lib/systemd/system/cephfs-probe-textfile.service /usr/lib/systemd/system/cephfs-probe-textfile.timer)

apt-get install -y "${debs[@]}" >&2
owned=$(dpkg -L cephfs-probe cephfs-probe-prometheus)

out=$(cephfs-probe) || fail "cephfs-probe exited $?"
[[ $out == 0 ]] || fail "cephfs-probe printed '$out'"
say "cephfs-probe printed 0"

report=$(systemd-analyze verify "${units[@]}" 2>&1) || fail "systemd-analyze verify: $report"
[[ -z $report ]] || fail "systemd-analyze verify: $report"
say "systemd-analyze verify ${units[*]}: clean"
enabled=$(systemctl --root=/ is-enabled cephfs-probe-textfile.timer || true)
[[ $enabled == disabled ]] || fail "the timer is $enabled, not disabled"
say "cephfs-probe-textfile.timer is installed and $enabled"

# What the service runs; node_exporter's package made the directory.
exec_start=$(sed -n 's/^ExecStart=//p' "${units[0]}")
$exec_start
[[ -s $metrics ]] || fail "the collector wrote no $metrics"
say "$metrics from a real run:"
cat "$metrics"

apt-get purge -y cephfs-probe-prometheus cephfs-probe >&2
[[ ! -e $metrics ]] || fail "$metrics is left after purge"
left=()
while read -r path; do
    [[ -f $path || -L $path ]] && left+=("$path")
done <<<"$owned"
((${#left[@]} == 0)) || fail "left after purge: ${left[*]}"
say "purged: no file of either package is left, nor $metrics"

release=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror="$(tools/root.sh archive) main"
# The probe's package alone, then both together (the second needs the first).
probe_only=()
for deb in "${debs[@]}"; do
    [[ $(dpkg-deb -f "$deb" Package) == cephfs-probe ]] && probe_only+=("$deb")
done
for set in probe_only debs; do
    declare -n chosen=$set
    say "piuparts on $release: $(for deb in "${chosen[@]}"; do dpkg-deb -f "$deb" Package; done | paste -sd ' ')"
    piuparts --distribution="$release" --mirror="$mirror" "${chosen[@]}" >build/piuparts.log 2>&1 ||
        { tail -n 40 build/piuparts.log >&2; fail "piuparts"; }
    grep -E 'PASS|WARN' build/piuparts.log
done
