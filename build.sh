#!/usr/bin/env bash
# Front door: installs the Debian packages a job needs when they are missing,
# builds, then runs the probe, its tests, the packaging or the compiler
# checks; jobs that need Debian roots of their own are in proofs/.
set -euo pipefail
# The tree is where the script is, not where a symlink to it is.
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"

usage() {
    cat >&2 <<'EOF'
usage: ./build.sh COMMAND

  run      build the probe and run it; its output is the last thing printed
  test [arm64]
           build the probe and its tests, and run the tests; with arm64,
           cross-built in a throwaway root and run under qemu-user
  package [arm64]
           build the Debian packages with dpkg-buildpackage, from a copy of
           this tree in build/package/, after installing the Build-Depends
           (apt-get build-dep); prints the paths of the .debs; with arm64,
           cross-built (dpkg-buildpackage -a arm64, crossbuild-essential-arm64)
           in a throwaway root, into build/package-arm64/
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
  records  say which records in docs/ (docs/records.md lists them) still
           describe the tree, and for each that does not, what changed since
  lint     shellcheck every shell script and checkbashisms --posix every POSIX
           one; then build with g++ (the test command's build) and build and
           test with clang++ (plus clang-tidy), warnings as errors
  daemons  as root: build the packages, then run check_cephfs_client under
           Debian 12's Nagios 4, Icinga 2 and Zabbix agent in a fresh root on
           a private network, with the library there, moved aside, and a probe
           that hangs; prints what each daemon showed
  zabbix [--record] [bookworm|trixie]
           as root: build the packages, then import the Zabbix template into
           the release's Zabbix server (bookworm, the default: 6.0 and its
           agent; trixie: 7.0 and agent 2) with PostgreSQL and the frontend's
           API, in a fresh root on a private network, link it to the agent's
           host, and time the problems it opens and closes with the library
           moved aside and back and a probe that hangs (about 5 minutes);
           --record also takes a picture of the problem view and writes
           docs/figures/zabbix.md (trixie: zabbix-7.0.md)
  faults [--ci] [--record] [RELEASE[=DEBDIR]...]
           as root: build the packages, then break libcephfs in fresh roots of
           each release (bookworm trixie) and its next with Debian's own
           packages: removed libraries, partial upgrades both ways, damaged
           files, another build found first, the service's limits, a memory
           cgroup, a reinstall while the probe runs; prints what the probe,
           the collector through node_exporter, the alerts (promtool) and the
           check say in each case, and checks they agree; --ci runs one case or
           two of each kind on bookworm, --record rewrites docs/output.md's table;
           RELEASE=DEBDIR installs the packages in DEBDIR there, built elsewhere
  alerting [--fast] [--record] [trixie|sid]
           as root: build the packages, then boot six Debian 12 (or 13) hosts with
           node_exporter and them, and a server with two Prometheus servers
           (the packaged rules; Debian's configuration and upstream's
           defaults), an Alertmanager for each and a webhook, all on loopback;
           break and repair the library, stop a timer, upgrade, remove, purge,
           retire and reboot, and print when each alert fired and reached the
           webhook against its target (about 8 minutes; --fast divides every
           interval by 4, as CI runs it); --record writes the table to
           docs/figures/alerting.md (trixie: alerting-trixie.md); sid runs
           unstable's Prometheus 3 and Alertmanager unbooted beside Debian
           13's hosts (sid: alerting-sid.md)
  fleet [--small] [--record] [--ha|--ha-defaults] [--cost=N,N,...] [HOSTS]
           as root: build the packages, then simulate a fleet of HOSTS (250)
           Debian 12 hosts on one machine, each with node_exporter, its own
           address and mount namespace, and the collector on the packaged
           timer, with Prometheus (the packaged rules) and Alertmanager (the
           recommended route); flaps, a rolling bad upgrade, retirement and a
           node_exporter down, each held to its target (about 2 h 20 min);
           --small: 25 hosts, every interval divided by 4, as CI runs it;
           --record writes docs/figures/fleet.md and its timeline;
           --ha: instead an HA pair of Prometheus servers and a cluster of
           two Alertmanagers, with the guide's settings (--ha-defaults: the
           daemons' own), through a break, each Alertmanager killed, each
           replica restarted mid-for on its own data and replaced with
           empty data, and a partition (--record:
           docs/figures/fleet-ha.md);
           --cost=50,100,250 instead measures a fleet of each size for 10
           minutes and carries the cost on to 10,000 and 100,000 hosts
           (--record: docs/figures/fleet-cost.md)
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

# apt waits this long for another apt or dpkg (unattended-upgrades on a fresh
# machine, say) to let go of its locks, rather than failing at once. dpkg's
# lock apt waits for itself; the lock on its lists it does not, so an update
# that finds it held is tried again.
apt_lock_seconds=600
apt() {
    local as=() started=$SECONDS errors
    ((EUID == 0)) || as=(sudo)
    errors=$(mktemp)
    until "${as[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout="$apt_lock_seconds" "$@" 2>"$errors" >&2; do
        cat "$errors" >&2
        if [[ $1 == update ]] && grep -q '^E: Could not get lock' "$errors" &&
            ((SECONDS - started < apt_lock_seconds)); then
            say "another apt holds its lists; trying again in 5 s (for up to $apt_lock_seconds s)"
            sleep 5
            continue
        fi
        rm -f "$errors"
        say "apt-get $1 failed (it waits up to $apt_lock_seconds s for another apt or dpkg to finish)"
        exit 1
    done
    cat "$errors" >&2
    rm -f "$errors"
}

# Installs whichever of the named Debian packages are not installed yet.
need() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$' ||
            missing+=("$pkg")
    done
    ((${#missing[@]} == 0)) && return 0

    if ((EUID != 0)) && ! command -v sudo >/dev/null 2>&1; then
        say "missing Debian packages: ${missing[*]}"
        say "install them as root, then run this again:"
        say "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
        exit 1
    fi
    say "installing ${missing[*]}"
    apt update
    apt install -y --no-install-recommends "${missing[@]}"
}

# The names in debian/control's Build-Depends: with "check", those that only
# the tests need (<!nocheck>), otherwise the others. debhelper-compat stands
# for debhelper, which only the packaging needs.
build_depends() {
    sed -n '/^Build-Depends:/,/^[^ ]/{s/^Build-Depends://;/^[^ ]/d;p}' debian/control | tr ',' '\n' |
        awk -v want="$1" 'NF { check = /<!nocheck>/ ? "check" : "build" }
            NF && check == want && $1 != "debhelper-compat" { print $1 }'
}

# What every job builds with: the Build-Depends, and the compiler and binutils
# (readelf, which the tests use), which build-essential gives a packager.
mapfile -t toolchain < <(build_depends build)
toolchain+=(g++ binutils)
# What the test suite runs besides the probe.
mapfile -t testing < <(build_depends check)
((${#toolchain[@]} > 2 && ${#testing[@]} > 0)) || { say "no Build-Depends read from debian/control"; exit 1; }

# Whole numbers from 1 up; checked before anything is built or written.
counts() {
    local n
    for n in "$@"; do
        [[ $n =~ ^[1-9][0-9]*$ ]] || { say "not a count (a whole number from 1): $n"; usage; }
    done
}

# Run through sudo by the tree's owner (`sudo ./build.sh package` in a fresh
# clone, say), what it makes in build/ for the commands a user runs stays the
# owner's: root's, the user's next command could not write there.
owner=
if ((EUID == 0)) && [[ ${SUDO_UID:-0} =~ ^[1-9][0-9]*$ && $(stat -c %u .) == "$SUDO_UID" ]]; then
    owner=$SUDO_UID:${SUDO_GID:-$SUDO_UID}
fi
give_back() {
    [[ -n $owner ]] || return 0
    local path
    for path in "$@"; do
        [[ ! -e $path ]] || chown -R -- "$owner" "$path"
    done
}
# What the user's own commands build, however this one ends.
given_back() { give_back build/release build/dev build/ci-clang build/bench build/package build/soak.txt; }

# One build.sh at a time in this tree: the presets share build/, and a second
# run would rebuild what the first is testing.
lock_tree() {
    mkdir -p build
    exec 9>build/.lock
    give_back build build/.lock
    trap given_back EXIT
    if ! flock -n 9; then
        say "waiting for another build.sh in this tree"
        flock 9
    fi
}

# Every shell script in the tree, by its #! line: shellcheck at its default
# level, and checkbashisms --posix on those that promise a POSIX sh. Each check
# a script turns off says why where it does.
lint_shell() {
    local file line shell=() posix=() sourced=()
    while IFS= read -r -d '' file; do
        IFS= read -r line <"$file" 2>/dev/null || continue
        case $line in
        '#!/bin/sh'*) shell+=("$file") posix+=("$file") ;;
        '#!/bin/bash'* | '#!/usr/bin/env bash'*) shell+=("$file") ;;
        # A file that is only sourced says its shell in a directive.
        '# shellcheck shell=sh') shell+=("$file") sourced+=("$file") ;;
        '# shellcheck shell=bash') shell+=("$file") ;;
        esac
    done < <(find . -type d \( -path ./build -o -path ./.git -o -path './obj-*' -o -path ./debian/tmp \
        -o -path ./debian/.debhelper -o -path './debian/cephfs-probe*' \) -prune -o -type f -print0)
    ((${#shell[@]} > 0)) || { say "lint: no shell scripts found"; exit 1; }
    shellcheck "${shell[@]}" || { say "lint: shellcheck found the above"; exit 1; }
    local bashisms
    bashisms=$(checkbashisms --posix "${posix[@]}" 2>&1) || true
    # --force: it has no #! line to say it is a shell script, which it
    # still says.
    ((${#sourced[@]} == 0)) || bashisms+=$(checkbashisms --posix --force "${sourced[@]}" 2>&1 |
        grep -vE 'does not appear to have a #! interpreter line|you may get strange results') || true
    [[ -z $bashisms ]] || { printf '%s\n' "$bashisms" >&2; say "lint: checkbashisms found the above"; exit 1; }
    say "lint: shellcheck clean on ${#shell[@]} scripts, checkbashisms --posix on $((${#posix[@]} + ${#sourced[@]}))"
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
    apt update
    apt build-dep -y ./
}

# The Debian packages from a copy of this tree, so that the build's own files
# stay out of the checkout; dpkg-buildpackage writes them beside the copy.
build_packages() {
    local out=build/package
    rm -rf "$out" 2>/dev/null ||
        { say "cannot remove $out, which a build as another user left (root's, say);" \
            "remove it with: sudo rm -rf '$PWD/$out', then package as yourself"; exit 1; }
    mkdir -p "$out/cephfs-probe"
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -co --exclude-standard -z | tar --null -T - -cf -
    else
        tar --exclude=./build -cf - .
    fi | tar -C "$out/cephfs-probe" -xf -
    (cd "$out/cephfs-probe" && dpkg-buildpackage -us -uc -b "$@") >&2
    give_back "$out"
    printf '%s\n' "$PWD/$out"/*.deb
}

case "${1:-}" in
run | reproducible | bench | lint | daemons | records) (($# == 1)) || usage ;;
test | package) (($# == 1)) || { (($# == 2)) && [[ $2 == arm64 ]]; } || usage ;;
soak) (($# <= 4)) || usage; counts "${@:2}" ;;
alerting) for argument in "${@:2}"; do [[ $argument =~ ^(--fast|--record|trixie|sid)$ ]] || usage; done ;;
zabbix) for argument in "${@:2}"; do [[ $argument =~ ^(--record|bookworm|trixie)$ ]] || usage; done ;;
fleet) ;;
newcomers | releases | faults) ;;
*) usage ;;
esac
# A fault catalogue of packages built elsewhere (RELEASE=DEBDIR) builds
# nothing here, and runs beside the build.sh commands that do.
[[ $1 == faults && $* == *=* ]] || lock_tree

# A cross build runs in a root of its own, unless this is that root.
arch=
[[ $1 == test || $1 == package ]] && arch=${2:-}
if [[ -n $arch && -z ${CEPHFS_PROBE_IN_CROSS_ROOT:-} ]]; then
    as_root "$1 $arch makes and enters a Debian root"
    need debootstrap
    exec proofs/cross.sh "$1" "$arch"
fi
# Inside it: Debian's cross compiler, the arm64 library and the emulator.
# The libraries are the target's; the tools are the build machine's.
for_target() {
    local pkg
    for pkg in "$@"; do
        case $pkg in
        lib*-dev) printf '%s:%s\n' "$pkg" "$arch" ;;
        g++) printf '%s\n' g++-aarch64-linux-gnu qemu-user-static ;;
        *) printf '%s\n' "$pkg" ;;
        esac
    done
}
if [[ -n $arch ]]; then
    mapfile -t toolchain < <(for_target "${toolchain[@]}")
    mapfile -t testing < <(for_target "${testing[@]}")
fi

case "$1" in
run)
    need "${toolchain[@]}"
    configure_and_build release
    given_back
    exec build/release/cephfs-probe 9>&-
    ;;
test)
    need "${toolchain[@]}" "${testing[@]}"
    configure_and_build "$(preset dev)"
    ctest --preset "$(preset dev)"
    ;;
package)
    if [[ -n $arch ]]; then
        # The build-time tests need an emulator the package build does not
        # set up; ./build.sh test arm64 runs them.
        need dpkg-dev debhelper "crossbuild-essential-$arch"
        export DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES="cross nocheck"
        dpkg-checkbuilddeps -a "$arch" 2>/dev/null || apt build-dep -y -a "$arch" -P "${DEB_BUILD_PROFILES// /,}" ./
        build_packages -a "$arch"
    else
        need dpkg-dev debhelper
        need_build_depends
        build_packages
    fi
    ;;
reproducible)
    need dpkg-dev debhelper reprotest faketime diffoscope-minimal git
    need_build_depends
    exec proofs/reproducible.sh
    ;;
bench)
    need "${toolchain[@]}" gcc valgrind time python3-cephfs git
    configure_and_build bench
    /usr/bin/python3 bench/bench.py build/bench docs/figures
    /usr/bin/python3 bench/report.py render docs/figures docs/benchmarks.md
    /usr/bin/python3 bench/monitoring.py build/bench docs/figures
    ;;
records)
    need python3 git
    exec /usr/bin/python3 tests/records.py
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
daemons)
    as_root "daemons makes and enters a Debian root"
    need dpkg-dev debhelper mmdebstrap systemd-container
    need_build_depends
    DEB_BUILD_OPTIONS=nocheck build_packages >/dev/null
    exec proofs/daemons.sh bookworm build/package/cephfs-probe_*_"$(dpkg --print-architecture)".deb \
        build/package/monitoring-plugins-cephfs-client_*_"$(dpkg --print-architecture)".deb
    ;;
zabbix)
    as_root "zabbix makes and boots a Debian root"
    need dpkg-dev debhelper mmdebstrap systemd-container
    need_build_depends
    DEB_BUILD_OPTIONS=nocheck build_packages >/dev/null
    options=()
    for argument in "${@:2}"; do
        if [[ $argument == --record ]]; then options+=(--record); else options+=(--release "$argument"); fi
    done
    exec proofs/zabbix.sh "${options[@]}" build/package/cephfs-probe_*_"$(dpkg --print-architecture)".deb \
        build/package/monitoring-plugins-cephfs-client_*_"$(dpkg --print-architecture)".deb
    ;;
faults)
    as_root "faults makes Debian roots and mounts over them"
    need debootstrap prometheus python3
    options=() releases=()
    for argument in "${@:2}"; do
        case $argument in --*) options+=("$argument") ;; *) releases+=("$argument") ;; esac
    done
    ((${#releases[@]} > 0)) || releases=(bookworm trixie)
    if [[ $* != *=* ]]; then
        # The packages built here, on this release, in every release's root.
        need dpkg-dev debhelper
        need_build_depends
        DEB_BUILD_OPTIONS=nocheck build_packages >/dev/null
        releases=("${releases[@]/%/=build/package}")
    fi
    exec proofs/faults.sh "${options[@]}" "${releases[@]}"
    ;;
fleet)
    as_root "fleet makes a Debian root and namespaces"
    need dpkg-dev debhelper debootstrap
    need_build_depends
    options=()
    for argument in "${@:2}"; do
        case $argument in
        --small | --record | --ha | --ha-defaults) options+=("$argument") ;;
        --cost=*) options+=(--cost "${argument#--cost=}") ;;
        *) options+=(--hosts "$argument") ;;
        esac
    done
    DEB_BUILD_OPTIONS=nocheck build_packages >/dev/null
    exec proofs/fleet.sh "${options[@]}" build/package/cephfs-probe_*_"$(dpkg --print-architecture)".deb \
        build/package/cephfs-probe-prometheus_*_"$(dpkg --print-architecture)".deb
    ;;
alerting)
    as_root "alerting makes and boots Debian roots"
    need dpkg-dev debhelper mmdebstrap systemd-container
    need_build_depends
    DEB_BUILD_OPTIONS=nocheck build_packages >/dev/null
    options=()
    for argument in "${@:2}"; do
        if [[ $argument == trixie || $argument == sid ]]; then options+=(--release "$argument"); else options+=("$argument"); fi
    done
    exec proofs/alerting.sh "${options[@]}" build/package/cephfs-probe_*_"$(dpkg --print-architecture)".deb \
        build/package/cephfs-probe-prometheus_*_"$(dpkg --print-architecture)".deb
    ;;
releases)
    as_root "releases runs piuparts, which makes its roots as root"
    need git dpkg-dev sbuild mmdebstrap autopkgtest piuparts uidmap debootstrap systemd-container
    exec proofs/releases.sh "${@:2}"
    ;;
newcomers)
    as_root "newcomers makes and enters Debian roots"
    need debootstrap git
    exec proofs/newcomers.sh "${@:2}"
    ;;
lint)
    need "${toolchain[@]}" "${testing[@]}" clang clang-tidy shellcheck
    lint_shell
    # The g++ build is the test command's own, warnings as errors: built
    # here, its suite is the test command's to run. clang++ builds anew, and
    # its suite runs, as another compiler's program can differ.
    configure_and_build dev
    configure_and_build ci-clang
    ctest --preset ci-clang
    ;;
esac
