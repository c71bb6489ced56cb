#!/usr/bin/env bash
# check_cephfs_client under the real daemons: a fresh Debian root (mmdebstrap)
# with Debian's Nagios 4, Icinga 2 and Zabbix agent and the packages given,
# where proofs/daemons-in-root.sh runs on a private network (loopback only) under
# systemd-nspawn, bounded in time. The root is removed at the end, however it
# ends. Prints the table proofs/daemons-in-root.sh makes, and keeps it in
# build/daemons-RELEASE/table.md.
#
#   proofs/daemons.sh RELEASE DEB...   (cephfs-probe's and monitoring-plugins-cephfs-client's)
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
release=$1
shift
say() { printf 'daemons: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
((EUID == 0)) || die "run it as root: mmdebstrap and systemd-nspawn make and enter the root as root"
(($# > 0)) || die "usage: proofs/daemons.sh RELEASE DEB..."

work=$PWD/build/daemons-$release
root=$work/root
nspawn='' stage=''
cleanup() {
    if [[ -n $nspawn ]] && kill -0 "$nspawn" 2>/dev/null; then
        kill -TERM "$nspawn" 2>/dev/null || true
        timeout 30 tail --pid="$nspawn" -f /dev/null || kill -KILL "$nspawn" 2>/dev/null || true
    fi
    [[ -z $stage ]] || rm -rf "$stage"
    proofs/root.sh remove "$root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cleanup
mkdir -p "$work"
# The packages go in through a directory of the run's own, as the hooks'
# shell sees it: the tree's path may hold spaces.
stage=$(mktemp -d "${TMPDIR:-/tmp}/cephfs-probe-daemons.XXXXXX")
debs=()
for deb in "$@"; do
    cp "$(realpath -e "$deb")" "$stage/"
    debs+=("/tmp/debs/$(basename "$deb")")
done

mirror=$(proofs/root.sh archive)
say "a $release root with nagios4, icinga2 and zabbix-agent"
options=()
# The mirror serves unstable past its Release file's Valid-Until.
[[ $release != sid ]] || options+=(--aptopt='Acquire::Check-Valid-Until "false"')
# shellcheck disable=SC2016 # the hooks' own shell expands $1, the root
mmdebstrap --variant=apt "${options[@]}" \
    --include=nagios4-core,icinga2-bin,icinga2-common,zabbix-agent,libcephfs2,curl,jq,procps \
    --customize-hook="mkdir \"\$1/tmp/debs\" && cp $stage/*.deb \"\$1/tmp/debs/\"" \
    --customize-hook='chroot "$1" env DEBIAN_FRONTEND=noninteractive apt-get install -y '"${debs[*]}" \
    --customize-hook='rm -rf "$1/tmp/debs"' \
    "$release" "$root" "$mirror" >"$work/mmdebstrap.log" 2>&1 ||
    { tail -n 20 "$work/mmdebstrap.log" >&2; die "mmdebstrap failed"; }
# As they lie in the tree, so that the test finds what it sources.
mkdir -p "$root/usr/local/lib/cephfs-probe-test/proofs" "$root/usr/local/lib/cephfs-probe-test/tests"
cp proofs/daemons-in-root.sh "$root/usr/local/lib/cephfs-probe-test/proofs/"
cp tests/lib.sh "$root/usr/local/lib/cephfs-probe-test/tests/"
echo "cephfs-probe-test" >"$root/etc/hostname"

say "running the daemons in it (at most 900 s)"
status=0
timeout 900 systemd-nspawn --quiet --register=no --keep-unit --private-network --console=pipe \
    --hostname=cephfs-probe-test -D "$root" /usr/local/lib/cephfs-probe-test/proofs/daemons-in-root.sh >"$work/table.md" 2>"$work/log" </dev/null &
nspawn=$!
wait "$nspawn" || status=$?
nspawn=
cat "$work/table.md"
# Passed only on the test's own count of its rows, all of them.
count=$(sed -n 's|^daemons: \([0-9]*\)/\([0-9]*\) passed$|\1 \2|p' "$work/table.md")
read -r passed total <<<"${count:-0 0}"
if ((status != 0)) || ((total == 0)) || ((passed != total)); then
    grep -E ': fail: ' "$work/log" >&2 || tail -n 30 "$work/log" >&2
    die "not passed: ${passed}/${total} rows, exit $status"
fi
