#!/usr/bin/env bash
# Front door: installs the Debian packages a job needs when they are missing,
# builds, then runs the probe, its tests, the packaging or the compiler
# checks; jobs that need Debian roots of their own are in tools/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

usage() {
    cat >&2 <<'EOF'
usage: ./build.sh COMMAND

  run      build the probe and run it; its output is the last thing printed
  test [arm64]
           build the probe and its tests, and run the tests; with arm64,
           cross-built in a throwaway root and run under qemu-user
  package  build the Debian packages with dpkg-buildpackage, from a copy of
           this tree in build/package/, after installing the Build-Depends
           (apt-get build-dep); prints the paths of the .debs
  reproducible
           build the packages three times (reprotest's two builds, then one
           under umask 077 at another path, time, zone and locale) and check
           that every .deb is the same bytes
  bench    start-up benchmark against the smallest C program that does the job;
           records this release's figures and rewrites docs/benchmarks.md
  soak [SEQUENTIAL [PARALLEL [JOBS]]]
           run the probe SEQUENTIAL times one after another (10000), then
           PARALLEL times with JOBS at once (10000, 64), checking every run;
           records the result in docs/benchmarks.md
  lint     build and test with g++ and with clang++ (plus clang-tidy), warnings as errors
  newcomers [--bench] [RELEASE...]
           as root: in a fresh root of each release (bookworm trixie sid),
           side by side, run and test from a clone as newcomers do: an
           ordinary user with sudo under umask 077 and a French locale, then
           root with the clone in /root, who also lints; --bench then
           benchmarks each release, one at a time, and records the figures
  releases [--record] [RELEASE...]
           as root: the source package through Debian's tools on each release
           (bookworm trixie sid): sbuild, lintian, piuparts, autopkgtest; then
           an arm64 cross build run under qemu; --record writes docs/releases.md

Two build.sh commands in one tree take turns: the second waits for the first.
EOF
    exit 2
}

say() { printf 'build.sh: %s\n' "$*" >&2; }

# Installs whichever of the named Debian packages are not installed yet.
need() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$' ||
            missing+=("$pkg")
    done
    ((${#missing[@]} == 0)) && return 0

    local as=()
    if ((EUID != 0)); then
        if ! command -v sudo >/dev/null 2>&1; then
            say "missing Debian packages: ${missing[*]}"
            say "install them as root, then run this again:"
            say "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
            exit 1
        fi
        as=(sudo)
    fi
    say "installing ${missing[*]}"
    "${as[@]}" apt-get update >&2
    "${as[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "${missing[@]}" >&2
}

# What every job builds with; binutils brings readelf, which the tests use.
toolchain=(g++ cmake ninja-build binutils libcephfs-dev)
# What the test suite runs besides the probe: the shipping checks, and the
# real engine for the monitoring package (node_exporter, promtool,
# systemd-analyze); locales holds what a comma-decimal locale is made from.
testing=(libgtest-dev mandoc devscripts locales
    prometheus-node-exporter prometheus systemd)

# Whole numbers from 1 up; checked before anything is built or written.
counts() {
    local n
    for n in "$@"; do
        [[ $n =~ ^[1-9][0-9]*$ ]] || { say "not a count (a whole number from 1): $n"; usage; }
    done
}

# One build.sh at a time in this tree: the presets share build/, and a second
# run would rebuild what the first is testing.
lock_tree() {
    mkdir -p build
    exec 9>build/.lock
    if ! flock -n 9; then
        say "waiting for another build.sh in this tree"
        flock 9
    fi
}

# Jobs that make Debian roots or install packages on this machine.
as_root() {
    ((EUID == 0)) || { say "$1: run it as root"; exit 1; }
}

configure_and_build() {
    cmake --preset "$1" >&2
    cmake --build --preset "$1" >&2
}

preset() { printf '%s' "${arch:+$arch-}$1"; }

# Whatever Build-Depends are missing, the way a packager installs them.
need_build_depends() {
    dpkg-checkbuilddeps 2>/dev/null && return 0
    say "installing the Build-Depends"
    local as=()
    ((EUID == 0)) || as=(sudo)
    "${as[@]}" apt-get update >&2
    "${as[@]}" env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y ./ >&2
}

# The Debian packages from a copy of this tree, so that the build's own files
# stay out of the checkout; dpkg-buildpackage writes them beside the copy.
build_packages() {
    local out=build/package
    rm -rf "$out"
    mkdir -p "$out/cephfs-probe"
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -co --exclude-standard -z | tar --null -T - -cf -
    else
        tar --exclude=./build -cf - .
    fi | tar -C "$out/cephfs-probe" -xf -
    (cd "$out/cephfs-probe" && dpkg-buildpackage -us -uc -b) >&2
    printf '%s\n' "$PWD/$out"/*.deb
}

case "${1:-}" in
run | package | reproducible | bench | lint) (($# == 1)) || usage ;;
test) (($# == 1)) || { (($# == 2)) && [[ $2 == arm64 ]]; } || usage ;;
soak) (($# <= 4)) || usage; counts "${@:2}" ;;
newcomers | releases) ;;
*) usage ;;
esac
lock_tree

# A cross build runs in a root of its own, unless this is that root.
arch=
[[ $1 == test ]] && arch=${2:-}
if [[ -n $arch && -z ${CEPHFS_PROBE_IN_CROSS_ROOT:-} ]]; then
    as_root "$1 $arch makes and enters a Debian root"
    need debootstrap
    exec tools/cross.sh "$1" "$arch"
fi
# Inside it: Debian's cross compiler, the arm64 library and the emulator.
if [[ -n $arch ]]; then
    toolchain=(g++-aarch64-linux-gnu qemu-user-static cmake ninja-build binutils libcephfs-dev:arm64)
    testing=("${testing[@]/#libgtest-dev/libgtest-dev:arm64}")
fi

case "$1" in
run)
    need "${toolchain[@]}"
    configure_and_build release
    exec build/release/cephfs-probe 9>&-
    ;;
test)
    need "${toolchain[@]}" "${testing[@]}"
    configure_and_build "$(preset dev)"
    ctest --preset "$(preset dev)"
    ;;
package)
    need dpkg-dev debhelper
    need_build_depends
    build_packages
    ;;
reproducible)
    need dpkg-dev debhelper reprotest faketime diffoscope-minimal git
    need_build_depends
    exec tools/reproducible.sh
    ;;
bench)
    need "${toolchain[@]}" gcc valgrind time python3-cephfs git
    configure_and_build bench
    /usr/bin/python3 bench/bench.py build/bench docs/figures
    /usr/bin/python3 bench/report.py render docs/figures docs/benchmarks.md
    ;;
soak)
    shift
    need "${toolchain[@]}" "${testing[@]}" python3 git
    configure_and_build dev
    stage=build/dev/tests/stage
    cmake --install build/dev --prefix "$stage" >&2
    status=0
    build/dev/tests/soak "$stage/bin/cephfs-probe" "$@" | tee build/soak.txt || status=$?
    # A finished soak is recorded whatever it found; an unfinished one is not.
    /usr/bin/python3 bench/report.py soak build/soak.txt "./build.sh soak${*:+ $*}" \
        docs/figures docs/benchmarks.md || status=1
    exit "$status"
    ;;
releases)
    as_root "releases runs piuparts, which makes its roots as root"
    need git dpkg-dev sbuild mmdebstrap autopkgtest piuparts uidmap debootstrap systemd-container
    exec tools/releases.sh "${@:2}"
    ;;
newcomers)
    as_root "newcomers makes and enters Debian roots"
    need debootstrap git
    exec tools/newcomers.sh "${@:2}"
    ;;
lint)
    need "${toolchain[@]}" "${testing[@]}" clang clang-tidy
    for preset in ci-gcc ci-clang; do
        configure_and_build "$preset"
        ctest --preset "$preset"
    done
    ;;
esac
