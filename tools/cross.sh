#!/usr/bin/env bash
# Another architecture: builds, tests or packages the working tree for it in a
# throwaway root of this host's Debian release with that architecture added
# to dpkg, cross-compiled and run under qemu-user, so that the host's own dpkg
# architectures and packages stay as they were.
#   tools/cross.sh test|package ARCH        (ARCH: arm64)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
job=$1 arch=$2

say() { printf 'cross: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

[[ $arch == arm64 ]] || die "no cross build for $arch (known: arm64)"
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
work=$PWD/build/cross-$arch
roots=("$work/root" "$work/check")
cleanup() { local root; for root in "${roots[@]}"; do tools/root.sh remove "$root"; done; }
trap cleanup EXIT
trap 'exit 130' INT TERM
cleanup

tools/root.sh make "$release" "$work/root" "$arch"
mkdir "$work/root/src"
tar --exclude=./build --exclude=./.git -cf - . | tar -C "$work/root/src" -xf -
say "$job for $arch in a $release root"
inside="cd /src && CEPHFS_PROBE_IN_CROSS_ROOT=1 ./build.sh $job $arch"
if [[ $job == test ]]; then
    tools/root.sh run "$work/root" bash -c "$inside"
    exit
fi
tools/root.sh run "$work/root" bash -c "$inside" >"$work/paths"

# The packages come out, then go into a fresh root with only apt's own
# dependencies of them, where the installed probe runs under qemu.
mkdir -p "$work/package"
rm -f "$work/package"/*.deb
while read -r deb; do cp "$work/root$deb" "$work/package/"; done <"$work/paths"
tools/root.sh make "$release" "$work/check" "$arch"
mkdir "$work/check/debs"
cp "$work/package"/*.deb "$work/check/debs/"
tools/root.sh run "$work/check" bash -c '
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        qemu-user-static /debs/cephfs-probe_*_'"$arch"'.deb >/dev/null' >&2
out=$(tools/root.sh run "$work/check" qemu-aarch64-static -L / /usr/bin/cephfs-probe) ||
    die "the installed $arch probe exited $?"
[[ $out == 0 ]] || die "the installed $arch probe printed '$out'"
say "installed with apt into a $release root with $arch added, run under qemu: printed $out"
printf '%s\n' "$work/package"/*.deb
