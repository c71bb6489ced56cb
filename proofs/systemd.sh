#!/usr/bin/env bash
# The packages under a real systemd: a fresh Debian root (mmdebstrap) with
# node_exporter and the library, booted with systemd-nspawn on a private
# network (loopback only), the packages installed with apt while it runs, and
# a table of what an operator sees, through install, a reboot, remove,
# purge, and an install on a full disk.
# The container is stopped and removed at the end, however it ends.
#
#   proofs/systemd.sh RELEASE DEB...      (cephfs-probe's and cephfs-probe-prometheus's)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=cgroup.sh
. proofs/cgroup.sh
release=$1
shift
debs=()
for deb in "$@"; do debs+=("$(realpath -e "$deb")"); done

say() { printf 'systemd: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
((EUID == 0)) || die "run it as root: systemd-nspawn boots the container as root"

work=$PWD/build/systemd-$release
root=$work/root
nspawn=
leader=
# Reaping only: power_off has seen nspawn end.
stop() {
    if [[ -n $nspawn ]]; then
        power_off "$nspawn" "$leader"
        wait "$nspawn" 2>/dev/null || true
    fi
    nspawn='' leader=
}
cleanup() {
    stop
    remove_cgroups "cephfs-probe-systemd.$$" "$release"
    if [[ -d $root ]]; then
        awk -v d="$root" 'index($5, d) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo &&
            die "$root still has mounts; not removing it"
        rm -rf --one-file-system "$root"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cleanup
mkdir -p "$work"

mirror=$(proofs/root.sh archive)
options=()
[[ $release == sid ]] && options+=(--aptopt='Acquire::Check-Valid-Until "false"')
say "a $release root with systemd, node_exporter and libcephfs2"
# shellcheck disable=SC2016 # the hook's own shell expands $1, the root
mmdebstrap --variant=apt "${options[@]}" \
    --include=systemd,systemd-sysv,dbus,prometheus-node-exporter,libcephfs2 \
    --customize-hook='mkdir -p "$1/debs"' \
    "$release" "$root" "$mirror" >"$work/mmdebstrap.log" 2>&1 ||
    { tail -n 20 "$work/mmdebstrap.log" >&2; die "mmdebstrap failed"; }
cp "${debs[@]}" "$root/debs/"
# The container's own machine id and host name, and nothing that waits for
# a console that is not there.
: >"$root/etc/machine-id"
echo "cephfs-probe-test" >"$root/etc/hostname"

boot() {
    (
        enter_cgroup "cephfs-probe-systemd.$$" "$release"
        exec systemd-nspawn --quiet -b --keep-unit --register=no --private-network -D "$root"
    ) >>"$work/console.log" 2>&1 </dev/null &
    nspawn=$!
    leader=$(container_init "$nspawn") || die "the container did not start"
    # The state systemd reached, as it answered once it had: a second ask
    # can find its bus too slow to answer on a loaded machine.
    state=$(booted_state "$leader") || true
    [[ -n $state ]] || say "the container's systemd did not finish booting in $booted_within s"
}
inside() { nsenter --target "$leader" --all --root --wd -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
# Seconds until the collector's file exists, or nothing after LIMIT.
file_within() {
    local limit=$1 started=$SECONDS
    while ((SECONDS - started < limit)); do
        inside test -s /var/lib/prometheus/node-exporter/cephfs_probe.prom && { echo "$((SECONDS - started))"; return 0; }
        sleep 1
    done
    return 1
}
scrape() {
    inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/9100 &&
        printf "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" >&3 && timeout 30 cat <&3' |
        tr -d '\r' | grep -E '^(cephfs_probe_(library_usable|result|exit_status|expected)|node_textfile_scrape_error) '
}

# The info metric and whether the library was usable, as node_exporter serves them.
scrape_info() {
    inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/9100 &&
        printf "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" >&3 && timeout 30 cat <&3' |
        tr -d '\r' | grep -E '^cephfs_probe_(libcephfs_info|library_usable)[{ ]'
}

status=0
# A row: what is checked, what was seen, what is expected; seen passes when it
# equals expected, or when the fourth argument (a verdict already made) is 0.
row() {
    local what=$1 seen=$2 expected=$3 verdict=pass
    if [[ $# -ge 4 ]]; then (($4 == 0)) || verdict=FAIL; else [[ $seen == "$expected" ]] || verdict=FAIL; fi
    if [[ $verdict != pass ]]; then
        status=1
        inside bash -c 'systemctl list-timers --all; systemctl status cephfs-probe-textfile.timer cephfs-probe-textfile.service; journalctl -b --no-pager | tail -n 80' \
            >>"$work/failed.log" 2>&1 || true
    fi
    printf '| %s | %s | %s | %s |\n' "$what" "$seen" "$expected" "$verdict"
}

printf '| %s | %s | %s | %s |\n|---|---|---|---|\n' "$release: what" seen expected verdict
boot
row "system state after boot" "$state" running

# A booted system may run apt's own timers: every apt call waits for dpkg's lock.
apt_get=(apt-get -o DPkg::Lock::Timeout=300)
in_root=()
for deb in "${debs[@]}"; do in_root+=("/debs/$(basename "$deb")"); done
inside env DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" install -y "${in_root[@]}" \
    >"$work/install.log" 2>&1 ||
    { tail -n 20 "$work/install.log" >&2; die "apt-get install failed"; }
row "timer after install" "$(inside systemctl is-enabled cephfs-probe-textfile.timer), $(inside systemctl is-active cephfs-probe-textfile.timer)" "enabled, active"
if seconds=$(file_within 60); then
    row "first run after install" "after $seconds s" "within a minute" 0
else
    row "first run after install" "none in 60 s" "within a minute" 1
fi
row "service's last run" "$(inside systemctl show -P Result cephfs-probe-textfile.service), exit $(inside systemctl show -P ExecMainStatus cephfs-probe-textfile.service)" "success, exit 0"
row "node_exporter serves, under the unit's sandbox" "$(scrape | paste -sd ' ')" \
    "cephfs_probe_exit_status 0 cephfs_probe_expected 1 cephfs_probe_library_usable 1 cephfs_probe_result 0 node_textfile_scrape_error 0"

# systemd's own lines about each start and finish are info; the unit drops them.
row "healthy runs, journal lines at info or above" \
    "$(inside journalctl -u cephfs-probe-textfile.service -p info -q --no-pager -o cat | wc -l)" 0

exposure=$(inside systemd-analyze security cephfs-probe-textfile.service 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
row "systemd-analyze security, the loaded service" "${exposure:-?}" "2.0 or less" \
    "$(awk -v e="${exposure:-99}" 'BEGIN { print (e <= 2.0 ? 0 : 1) }')"

# The rows below start the service by hand, faster on a quick machine than
# systemd's default start limit (5 in 10 s) allows: each start resets it.
# A libcephfs.so.2 the loader cannot load, found first: the journal says why,
# and the metrics say the probe never started.
inside bash -c 'mkdir -p /broken /etc/systemd/system/cephfs-probe-textfile.service.d && : >/broken/libcephfs.so.2 &&
    printf "[Service]\nEnvironment=LD_LIBRARY_PATH=/broken\n" >/etc/systemd/system/cephfs-probe-textfile.service.d/broken.conf &&
    systemctl daemon-reload && systemctl reset-failed cephfs-probe-textfile.service && systemctl start cephfs-probe-textfile.service'
row "a broken library, as node_exporter serves it" "$(scrape | paste -sd ' ')" \
    "cephfs_probe_exit_status 127 cephfs_probe_expected 1 cephfs_probe_library_usable 0 node_textfile_scrape_error 0"
# journald writes what a service said as it reads it, which on a loaded
# machine can be after the service has ended: looked for for up to 30 s.
loader_lines() {
    local n started=$SECONDS
    while :; do
        n=$(inside journalctl -u cephfs-probe-textfile.service -o cat | grep -c 'error while loading shared libraries: .*libcephfs.so.2' || true)
        ((n > 0 || SECONDS - started >= 30)) && break
        sleep 1
    done
    printf '%s' "$n"
}
row "a broken library, in the journal" "$(loader_lines) line" "1 line"
inside bash -c 'rm -r /broken /etc/systemd/system/cephfs-probe-textfile.service.d && systemctl daemon-reload'

# Another directory, through the drop-in docs/monitoring.md gives.
inside bash -c 'mkdir -p /srv/textfile /etc/systemd/system/cephfs-probe-textfile.service.d &&
    printf "[Unit]\nConditionPathIsDirectory=\nConditionPathIsDirectory=/srv/textfile\n[Service]\nReadWritePaths=/srv/textfile\nExecStart=\nExecStart=/usr/libexec/cephfs-probe/textfile-collector -d /srv/textfile\n" \
        >/etc/systemd/system/cephfs-probe-textfile.service.d/directory.conf &&
    systemctl daemon-reload && systemctl reset-failed cephfs-probe-textfile.service && systemctl start cephfs-probe-textfile.service' >>"$work/failed.log" 2>&1 || true
row "another directory, by the documented drop-in" \
    "$(inside grep -x 'cephfs_probe_library_usable [01]' /srv/textfile/cephfs_probe.prom 2>/dev/null || echo 'no file')" \
    "cephfs_probe_library_usable 1"
inside bash -c 'rm -r /srv/textfile /etc/systemd/system/cephfs-probe-textfile.service.d && systemctl daemon-reload'

# Another build found first through a drop-in's LD_LIBRARY_PATH: the probe
# loads it, and the info metric names its path, with no version, as no
# package owns it.
inside bash -c 'mkdir -p /opt/ceph/lib /etc/systemd/system/cephfs-probe-textfile.service.d &&
    cp -L /usr/lib/*/libcephfs.so.2 /opt/ceph/lib/ &&
    printf "[Service]\nEnvironment=LD_LIBRARY_PATH=/opt/ceph/lib\n" >/etc/systemd/system/cephfs-probe-textfile.service.d/library.conf &&
    systemctl daemon-reload && systemctl reset-failed cephfs-probe-textfile.service && systemctl start cephfs-probe-textfile.service'
row "another build by a drop-in's LD_LIBRARY_PATH, as node_exporter serves it" \
    "$(scrape_info | paste -sd ' ')" \
    'cephfs_probe_libcephfs_info{path="/opt/ceph/lib/libcephfs.so.2"} 1 cephfs_probe_library_usable 1'
inside bash -c 'rm -r /opt/ceph /etc/systemd/system/cephfs-probe-textfile.service.d && systemctl daemon-reload'

# MemoryMax= in a drop-in: the kernel ends a probe that needs more, unless
# the container has no memory controller of its own to apply it with (a
# host on cgroup v1 shows it read-only), when the run is not limited at all.
inside bash -c 'mkdir -p /etc/systemd/system/cephfs-probe-textfile.service.d &&
    printf "[Service]\nMemoryMax=2M\n" >/etc/systemd/system/cephfs-probe-textfile.service.d/memory.conf &&
    systemctl daemon-reload && systemctl reset-failed cephfs-probe-textfile.service && systemctl start cephfs-probe-textfile.service'
memory=$(scrape | grep -E '^cephfs_probe_(exit_status|library_usable) ' | paste -sd ' ')
if inside test -w /sys/fs/cgroup/memory 2>/dev/null || inside grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
    limited=yes expected="cephfs_probe_exit_status 137 cephfs_probe_library_usable 0"
else
    limited=no expected="cephfs_probe_exit_status 0 cephfs_probe_library_usable 1"
fi
row "MemoryMax=2M by a drop-in (memory controller in the container: $limited)" "$memory" "$expected"
inside bash -c 'rm -r /etc/systemd/system/cephfs-probe-textfile.service.d && systemctl daemon-reload'

# The slow probe's processes, by their argument: the root has no pgrep, and the
# pattern is written so that it does not match the grep that looks.
slow_probes() { inside bash -c "grep -lzx '61[.]25' /proc/[0-9]*/cmdline 2>/dev/null | wc -l"; }
# systemctl stop in the middle of a run: the collector ends the probe, then
# itself by the TERM it got, which systemd counts as a clean stop; no failed
# unit is left. The run is held in the library by a probe that sleeps.
mid_run() {
    inside bash -c 'mkdir -p /etc/systemd/system/cephfs-probe-textfile.service.d &&
        printf "#!/bin/sh\nexec sleep 61.25\n" >/usr/local/bin/slow-probe && chmod 755 /usr/local/bin/slow-probe &&
        printf "[Service]\nExecStart=\nExecStart=/usr/libexec/cephfs-probe/textfile-collector -p /usr/local/bin/slow-probe -t 120\n" \
            >/etc/systemd/system/cephfs-probe-textfile.service.d/slow.conf &&
        systemctl daemon-reload && systemctl reset-failed && systemctl start --no-block cephfs-probe-textfile.service'
    local started=$SECONDS
    until [[ $(slow_probes) != 0 ]]; do
        ((SECONDS - started < 60)) || break
        sleep 0.2
    done
}
mid_run
inside systemctl stop cephfs-probe-textfile.service
row "systemctl stop in the middle of a run: the unit" \
    "$(inside systemctl is-failed cephfs-probe-textfile.service 2>/dev/null || true), $(inside systemctl show -P Result cephfs-probe-textfile.service)" \
    "inactive, success"
row "systemctl stop in the middle of a run: the probe" "$(slow_probes) left" "0 left"
inside bash -c 'rm -r /usr/local/bin/slow-probe /etc/systemd/system/cephfs-probe-textfile.service.d && systemctl daemon-reload'

# Without node_exporter's directory the service does not run, says why in its
# status, and writes nothing to the journal. The timer is stopped first, and
# the count starts after the journal's cursor: a timer's run that found its
# directory gone halfway, or an earlier line in the same second, is not this.
inside systemctl stop cephfs-probe-textfile.timer cephfs-probe-textfile.service
cursor=$(inside journalctl -n 1 --show-cursor -q --no-pager -o cat | sed -n 's/^-- cursor: //p')
inside bash -c 'mv /var/lib/prometheus/node-exporter /var/lib/prometheus/node-exporter.away &&
    systemctl reset-failed cephfs-probe-textfile.service && systemctl start cephfs-probe-textfile.service'
row "without node_exporter's directory, the service's condition" \
    "$(inside systemctl show -P ConditionResult cephfs-probe-textfile.service)" no
row "without node_exporter's directory, what status says" \
    "$({ inside systemctl status cephfs-probe-textfile.service --no-pager 2>/dev/null || true; } |
        grep -o 'ConditionPathIsDirectory=[^ ]* was not met' || echo nothing)" \
    "ConditionPathIsDirectory=/var/lib/prometheus/node-exporter was not met"
lines=$(inside journalctl --after-cursor="$cursor" -u cephfs-probe-textfile.service -p info -q --no-pager -o cat)
row "without node_exporter's directory, journal lines at info or above" \
    "$(grep -c . <<<"$lines")${lines:+: ${lines//$'\n'/; }}" 0
inside bash -c 'mv /var/lib/prometheus/node-exporter.away /var/lib/prometheus/node-exporter &&
    systemctl start cephfs-probe-textfile.timer'

# A reboot: the file from before is replaced within a minute of boot.
before=$(inside sed -n 's/^cephfs_probe_last_run_timestamp_seconds //p' /var/lib/prometheus/node-exporter/cephfs_probe.prom)
stop
sleep 1
boot
booted=$SECONDS
fresh=
while ((SECONDS - booted < 60)); do
    now=$(inside sed -n 's/^cephfs_probe_last_run_timestamp_seconds //p' /var/lib/prometheus/node-exporter/cephfs_probe.prom 2>/dev/null || true)
    if [[ -n $now && $now != "$before" ]]; then fresh=$((SECONDS - booted)); break; fi
    sleep 1
done
if [[ -n $fresh ]]; then
    row "first run after a reboot" "after $fresh s" "within a minute" 0
else
    row "first run after a reboot" "none in 60 s" "within a minute" 1
fi

# The package removed in the middle of a run, whose postrm stops the service.
mid_run
inside env DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" remove -y cephfs-probe-prometheus >"$work/remove.log" 2>&1
row "timer after remove in the middle of a run" "$(inside systemctl is-active cephfs-probe-textfile.timer 2>/dev/null || true)" inactive
row "failed units after remove in the middle of a run" "$(inside systemctl --failed --plain --no-legend | grep -c cephfs || true)" 0
inside bash -c 'rm -r /usr/local/bin/slow-probe /etc/systemd/system/cephfs-probe-textfile.service.d && systemctl daemon-reload'
# Removed, not purged: the package's own file stays, so the host still pages.
row "node_exporter serves after remove" "$(scrape | paste -sd ' ')" "cephfs_probe_expected 1 node_textfile_scrape_error 0"

inside env DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" purge -y cephfs-probe-prometheus cephfs-probe >"$work/purge.log" 2>&1
left=$(inside find / -xdev \( -path /debs -o -path /proc \) -prune -o \( -name '*cephfs-probe*' -o -name '*cephfs_probe*.prom*' \) -print | paste -sd ' ')
row "files left after purge" "${left:-none}" none
row "node_exporter serves after purge" "$(scrape | paste -sd ' ')" "node_textfile_scrape_error 0"

# Installed on a full disk: the configure fails and says so, node_exporter
# reads nothing half-written, and once there is room dpkg finishes the job.
textfile=/var/lib/prometheus/node-exporter
inside mount -t tmpfs -o size=64k tmpfs "$textfile"
inside sh -c "dd if=/dev/zero of=$textfile/fill bs=4k >/dev/null 2>&1; test -s $textfile/fill"
installed=succeeded
inside env DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" install -y "${in_root[@]}" >"$work/full.log" 2>&1 ||
    installed=failed
row "installed on a full disk: apt-get, the files node_exporter reads" \
    "$installed, $(inside find "$textfile" -name '*.prom' -printf '%f ' | sed 's/ $//' | grep . || echo none)" "failed, none"
row "node_exporter serves on the full disk" "$(scrape | paste -sd ' ')" "node_textfile_scrape_error 0"
inside rm "$textfile/fill"
configured=0
inside env DEBIAN_FRONTEND=noninteractive dpkg --configure -a >>"$work/full.log" 2>&1 || configured=$?
row "room made, dpkg --configure -a: its exit, the package's file, the timer" \
    "$configured, $(inside cmp -s /usr/share/cephfs-probe-prometheus/cephfs_probe_expected.prom "$textfile/cephfs_probe_expected.prom" && echo shipped || echo missing), $(inside systemctl is-active cephfs-probe-textfile.timer 2>/dev/null || true)" \
    "0, shipped, active"
inside env DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" purge -y cephfs-probe-prometheus cephfs-probe >>"$work/full.log" 2>&1
inside umount "$textfile"
stop
say "the container is stopped"
exit "$status"
