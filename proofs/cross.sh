#!/usr/bin/env bash
# Another architecture's test suite or packages: the working tree cross-built
# for it in a throwaway root of this host's Debian release with that
# architecture added to dpkg, so that the host's own dpkg architectures and
# packages stay as they were. The tests run under qemu-user; the packages are
# copied out to build/package-ARCH/. (proofs/releases.sh builds the arm64
# package with sbuild --host too.)
#   proofs/cross.sh test|package ARCH        (ARCH: arm64)
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
job=$1 arch=$2

say() { printf 'cross: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

[[ $arch == arm64 ]] || die "no cross build for $arch (known: arm64)"
release=$(sed -n "s/^VERSION_CODENAME=//p" /etc/os-release)
work=$PWD/build/cross-$arch
cleanup() { proofs/root.sh remove "$work/root"; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cleanup

proofs/root.sh make "$release" "$work/root" "$arch"
mkdir "$work/root/src"
tar --exclude=./build --exclude=./.git -cf - . | tar -C "$work/root/src" -xf -
say "$job for $arch in a $release root"
inside="cd /src && CEPHFS_PROBE_IN_CROSS_ROOT=1 ./build.sh $job $arch"
if [[ $job == package ]]; then
    # Only the paths on this side mean anything to the caller.
    proofs/root.sh run "$work/root" bash -c "$inside" >/dev/null
    out=$PWD/build/package-$arch
    rm -rf "$out"
    mkdir -p "$out"
    debs=("$work/root/src/build/package"/*.deb)
    [[ -f ${debs[0]} ]] || die "the cross build made no .deb"
    cp "${debs[@]}" "$out/"
    printf '%s\n' "$out"/*.deb
else
    proofs/root.sh run "$work/root" bash -c "$inside"
fi
