#!/usr/bin/env bash
# The Zabbix template under a release's own Zabbix: Debian 12's 6.0 with
# zabbix-agent, or Debian 13's 7.0 with zabbix-agent2. A fresh root
# (mmdebstrap) with zabbix-server-pgsql on PostgreSQL, zabbix-frontend-php on
# Apache for the API, the agent and the packages given, booted with
# systemd-nspawn on a private network (loopback only), in a cgroup of its own
# with a memory limit, bounded in time. proofs/zabbix-in-root.py runs in it. The
# container is stopped and removed at the end, however it ends. Prints the
# table proofs/zabbix-in-root.py makes, and keeps it in build/zabbix-RELEASE/.
#
#   proofs/zabbix.sh [--record] [--release bookworm|trixie] DEB...
#       (cephfs-probe's and monitoring-plugins-cephfs-client's)
#
# --record also installs Chromium in the root for a picture of the problem
# view, and writes docs/figures/zabbix.md and docs/figures/zabbix-problems.png
# (for trixie, zabbix-7.0.md and zabbix-7.0-problems.png).
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
# shellcheck source=cgroup.sh
. proofs/cgroup.sh
record=0 release=bookworm
while (($#)); do
    case $1 in
    --record) record=1 ;;
    --release) release=${2:-}; shift ;;
    *) break ;;
    esac
    shift
done
say() { printf 'zabbix: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
((EUID == 0)) || die "run it as root: systemd-nspawn boots the container as root"
(($# > 0)) || die "usage: proofs/zabbix.sh [--record] [--release bookworm|trixie] DEB..."
# Each release's Zabbix, the agent it is proven with, and its record's name.
case $release in
bookworm) zabbix=6.0 agent=zabbix-agent agent_conf=zabbix_agentd.conf figure=zabbix ;;
trixie) zabbix=7.0 agent=zabbix-agent2 agent_conf=zabbix_agent2.conf figure=zabbix-7.0 ;;
*) die "no Zabbix proof for $release: bookworm (6.0) or trixie (7.0)" ;;
esac
debs=()
for deb in "$@"; do debs+=("$(realpath -e "$deb")"); done

work=$PWD/build/zabbix-$release
root=$work/root
group=cephfs-probe-zabbix.$$
# What the booted server may use: it needs about 300 MiB, Chromium more.
memory=$((2 * 1024 * 1024 * 1024))
limit=900
nspawn='' leader=''
# Reaping only: power_off has seen nspawn end.
stop() {
    if [[ -n $nspawn ]]; then
        power_off "$nspawn" "$leader"
        wait "$nspawn" 2>/dev/null || true
    fi
    nspawn='' leader=''
}
memory_cgroup=/sys/fs/cgroup/memory/$group
# The long steps run as jobs this shell waits for, so that a signal is acted
# on as it comes, not when the step ends; the job is ended with the run.
job=''
in_job() {
    "$@" &
    job=$!
    local status=0
    wait "$job" || status=$?
    job=''
    return "$status"
}
cleanup() {
    if [[ -n $job ]]; then
        kill -TERM "$job" 2>/dev/null || true
        timeout 30 tail --pid="$job" -f /dev/null || kill -KILL "$job" 2>/dev/null || true
        job=''
    fi
    stop
    remove_cgroups "$group" server
    [[ ! -d $memory_cgroup ]] || rmdir "$memory_cgroup" 2>/dev/null || true
    proofs/root.sh remove "$root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cleanup
mkdir -p "$work"
rm -f "$work/table.md" "$work/evidence.json" "$work/problems.png"

mirror=$(proofs/root.sh archive)
packages=systemd,systemd-sysv,dbus,procps,locales,python3,libcephfs2,postgresql,zabbix-server-pgsql,zabbix-frontend-php,php-pgsql,apache2,libapache2-mod-php,$agent
((record == 0)) || packages+=,chromium,fonts-dejavu-core
say "a $release root with Zabbix $zabbix's server on PostgreSQL, its frontend and $agent"
stage=$work/debs
rm -rf "$stage" && mkdir -p "$stage" && cp "${debs[@]}" "$stage/"
# Debian's frontend has no postinst: its Apache configuration is enabled by
# hand, as its README says. The server starts once its database is there. The
# agent's ServerActive names a server that would not know the host.
# shellcheck disable=SC2016 # the hooks' own shell expands $1, the root
in_job mmdebstrap --variant=apt --include="$packages" \
    --customize-hook="mkdir \"\$1/tmp/debs\" && cp \"$stage\"/*.deb \"\$1/tmp/debs/\"" \
    --customize-hook='chroot "$1" sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y /tmp/debs/*.deb"' \
    --customize-hook='rm -rf "$1/tmp/debs"' \
    --customize-hook='sed -i "s/^# *\(en_US.UTF-8\)/\1/" "$1/etc/locale.gen" && chroot "$1" locale-gen' \
    --customize-hook='chroot "$1" a2enconf -q zabbix-frontend-php' \
    --customize-hook='chroot "$1" systemctl disable -q zabbix-server' \
    --customize-hook='sed -i "s/^ServerActive=/# &/" "$1/etc/zabbix/'"$agent_conf"'"' \
    "$release" "$root" "$mirror" >"$work/mmdebstrap.log" 2>&1 ||
    { tail -n 20 "$work/mmdebstrap.log" >&2; die "mmdebstrap failed"; }
rm -rf "$stage"
: >"$root/etc/machine-id"
echo "cephfs-probe-test" >"$root/etc/hostname"
mkdir -p "$root/usr/local/lib/cephfs-probe-test"
cp proofs/zabbix-in-root.py "$root/usr/local/lib/cephfs-probe-test/"

boot() {
    (
        enter_cgroup "$group" server
        if [[ -d ${memory_cgroup%/*} ]]; then
            mkdir -p "$memory_cgroup"
            echo "$memory" >"$memory_cgroup/memory.limit_in_bytes"
            echo "$BASHPID" >"$memory_cgroup/cgroup.procs"
        elif [[ -f /sys/fs/cgroup/$group/server/memory.max ]]; then
            echo "$memory" >"/sys/fs/cgroup/$group/server/memory.max"
        fi
        exec systemd-nspawn --quiet -b --keep-unit --register=no --private-network -D "$root"
    ) >>"$work/console.log" 2>&1 </dev/null &
    nspawn=$!
    leader=$(container_init "$nspawn") || die "the container did not start"
    local state
    state=$(booted_state "$leader")
    if [[ $state != running ]]; then
        # What it was still doing, for CI's log.
        inside systemctl list-jobs --no-pager 2>&1 | head -n 20 >&2 || true
        tail -n 20 "$work/console.log" >&2 || true
        die "the container's systemd is ${state:-not answering after $booted_within s}, not running"
    fi
}
inside() { nsenter --target "$leader" --all --root --wd -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

started=$SECONDS
boot
say "booted in $((SECONDS - started)) s; running the test in it (at most $limit s)"
arguments=(/root/evidence.json)
((record == 0)) || arguments+=(/root/problems.png)
status=0
in_job timeout "$limit" nsenter --target "$leader" --all --root --wd -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    /usr/bin/python3 /usr/local/lib/cephfs-probe-test/zabbix-in-root.py "${arguments[@]}" >"$work/table.md" 2>"$work/log" || status=$?
cp "$root/root/evidence.json" "$work/" 2>/dev/null || true
cat "$work/table.md"
# Passed only on the test's own count of its rows, all of them.
count=$(sed -n 's|^zabbix: \([0-9]*\)/\([0-9]*\) passed$|\1 \2|p' "$work/table.md")
read -r passed total <<<"${count:-0 0}"
if ((status != 0)) || ((total == 0)) || ((passed != total)); then
    grep -E ': FAIL$|Error|Traceback' "$work/log" >&2 || tail -n 30 "$work/log" >&2
    inside journalctl -b --no-pager -u zabbix-server -u "$agent" 2>/dev/null | tail -n 30 >&2 || true
    die "not passed: ${passed}/${total} rows, exit $status"
fi
if ((record)); then
    [[ -s $root/root/problems.png ]] || die "no picture was taken"
    cp "$root/root/problems.png" "docs/figures/$figure-problems.png"
    command="./build.sh zabbix --record"
    [[ $release == bookworm ]] || command+=" $release"
    # shellcheck disable=SC2016 # dpkg-query's fields and Markdown's backquotes
    {
        printf '# Zabbix %s\n\n' "$zabbix"
        printf 'What `%s` printed on %s from commit %s: the\n' "$command" "$(date -u +%F)" "$(git rev-parse --short HEAD)"
        printf 'template for Zabbix %s imported into %s'"'"'s Zabbix %s server (PostgreSQL %s) through its\n' \
            "$zabbix" "$release" "$(inside dpkg-query -W -f '${Version}' zabbix-server-pgsql)" "$(inside dpkg-query -W -f '${Version}' postgresql)"
        printf 'API and linked to a host that its %s %s polls every 10 s, with no data after\n' \
            "$agent" "$(inside dpkg-query -W -f '${Version}' "$agent")"
        printf '30 s (the host'"'"'s macros); times are from the cause to the event'"'"'s clock.\n\n'
        cat "$work/table.md"
        printf '\n![The problem view with the open problem](%s-problems.png)\n' "$figure"
    } >"docs/figures/$figure.md"
fi
say "passed in $((SECONDS - started)) s after boot"
