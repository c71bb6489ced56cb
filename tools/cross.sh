#!/usr/bin/env bash
# Another architecture's test suite: the working tree cross-built for it in a
# throwaway root of this host's Debian release with that architecture added
# to dpkg, and every test run under qemu-user, so that the host's own dpkg
# architectures and packages stay as they were. (The arm64 package itself is
# built by sbuild --host: tools/releases.sh.)
#   tools/cross.sh test ARCH        (ARCH: arm64)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
job=$1 arch=$2

say() { printf 'cross: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

[[ $arch == arm64 ]] || die "no cross build for $arch (known: arm64)"
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
work=$PWD/build/cross-$arch
cleanup() { tools/root.sh remove "$work/root"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
cleanup

tools/root.sh make "$release" "$work/root" "$arch"
mkdir "$work/root/src"
tar --exclude=./build --exclude=./.git -cf - . | tar -C "$work/root/src" -xf -
say "$job for $arch in a $release root"
inside="cd /src && CEPHFS_PROBE_IN_CROSS_ROOT=1 ./build.sh $job $arch"
tools/root.sh run "$work/root" bash -c "$inside"
