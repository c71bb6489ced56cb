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
  package [arm64]
           build the Debian packages into build/release/package/ and print
           their paths; with arm64, into build/cross-arm64/package/, after
           installing the arm64 one in a fresh root and running it under qemu
  package-check
           as root: install both packages on this machine, check what they
           installed, purge them, then run piuparts on them
  bench    start-up benchmark against the load floor and the Python binding;
           records this release's figures and rewrites docs/benchmarks.md
  soak [SEQUENTIAL [PARALLEL [JOBS]]]
           run the probe SEQUENTIAL times one after another (10000), then
           PARALLEL times with JOBS at once (10000, 64), checking every run;
           records the result in docs/benchmarks.md
  lint     build and test with g++ and with clang++ (plus clang-tidy), warnings as errors
  newcomers [RELEASE]
           as root: run and test from a clone in a fresh root of RELEASE
           (bookworm) as newcomers do: an ordinary user with sudo under umask
           077 and a French locale, then root with the clone in /root
  matrix [--record] [--bench] [RELEASE...]
           test and lint the committed tree in a fresh minimal root of each
           Debian release (bookworm trixie sid), side by side; --record writes
           the table to docs/matrix.md, --bench also benchmarks each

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
# What packaging needs: dpkg-shlibdeps computes Depends and uses file.
packaging=(dpkg-dev file)
# What the test suite runs besides the probe: the shipping checks, and the
# real engine for the monitoring package (node_exporter, promtool,
# systemd-analyze); locales holds what a comma-decimal locale is made from.
testing=(libgtest-dev mandoc devscripts lintian locales "${packaging[@]}"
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

build_packages() {
    configure_and_build "$(preset release)"
    rm -rf "build/$(preset release)/package"
    # cpack makes the package's directories with the umask it runs under.
    (cd "build/$(preset release)" && umask 022 && cpack) >&2
}

case "${1:-}" in
run | package-check | bench | lint) (($# == 1)) || usage ;;
test | package) (($# == 1)) || { (($# == 2)) && [[ $2 == arm64 ]]; } || usage ;;
soak) (($# <= 4)) || usage; counts "${@:2}" ;;
newcomers) (($# <= 2)) || usage ;;
matrix) ;;
*) usage ;;
esac
lock_tree

# A cross build runs in a root of its own, unless this is that root.
arch=
[[ $1 == test || $1 == package ]] && arch=${2:-}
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
    need "${toolchain[@]}" "${packaging[@]}"
    build_packages
    printf '%s\n' "$PWD/build/$(preset release)/package"/*.deb
    ;;
bench)
    need "${toolchain[@]}" hyperfine valgrind time python3-cephfs
    configure_and_build bench
    /usr/bin/python3 bench/bench.py build/bench/cephfs-probe build/bench/bench/floor docs/figures
    /usr/bin/python3 bench/report.py render docs/figures docs/benchmarks.md
    ;;
soak)
    shift
    need "${toolchain[@]}" "${testing[@]}" python3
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
package-check)
    as_root "package-check installs packages on this machine"
    need "${toolchain[@]}" "${packaging[@]}" piuparts debootstrap prometheus-node-exporter systemd
    build_packages
    exec tools/package-check.sh "$PWD"/build/release/package/*.deb
    ;;
matrix)
    shift
    as_root "matrix makes and enters Debian roots"
    need debootstrap git
    exec tools/matrix.sh "$@"
    ;;
newcomers)
    as_root "newcomers makes and enters a Debian root"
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
