#!/usr/bin/env bash
# Front door: installs the Debian packages a job needs when they are missing,
# builds, then runs the probe, its tests or the compiler checks.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

usage() {
    cat >&2 <<'EOF'
usage: ./build.sh COMMAND

  run      build the probe and run it; its output is the last thing printed
  test     build the probe and its tests, and run the tests
  package  build the Debian package into build/release/package/
  lint     build and test with g++ and with clang++ (plus clang-tidy), warnings as errors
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
# What the test suite runs besides the probe.
testing=(libgtest-dev mandoc devscripts lintian "${packaging[@]}")

configure_and_build() {
    cmake --preset "$1" >&2
    cmake --build --preset "$1" >&2
}

case "${1:-}" in
run)
    need "${toolchain[@]}"
    configure_and_build release
    exec build/release/cephfs-probe
    ;;
test)
    need "${toolchain[@]}" "${testing[@]}"
    configure_and_build dev
    ctest --preset dev
    ;;
package)
    need "${toolchain[@]}" "${packaging[@]}"
    configure_and_build release
    rm -rf build/release/package
    (cd build/release && cpack) >&2
    printf '%s\n' "$PWD"/build/release/package/*.deb
    ;;
lint)
    need "${toolchain[@]}" "${testing[@]}" clang clang-tidy
    for preset in ci-gcc ci-clang; do
        configure_and_build "$preset"
        ctest --preset "$preset"
    done
    ;;
*)
    usage
    ;;
esac
